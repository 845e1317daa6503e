// Read and write errors, which numflip and quotally report alike: `PROG: read error: ...` or
// `PROG: write error: ...` on standard error and status 1, the run going on as for n = 0.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "process.h"

struct StreamErrorCase {
    std::string name;
    std::string stdin_path;   // "": the input through a pipe
    bool stdin_closed;        // or no standard input at all
    std::string stdout_path;  // "": a captured pipe
    std::string err;
};

inline void PrintTo(const StreamErrorCase& c, std::ostream* os) { *os << c.name; }

// The cases for the program called `name`.
inline std::vector<StreamErrorCase> stream_error_cases(const std::string& name)
{
    const std::string read_error = name + ": read error: ";
    const std::string write_error = name + ": write error: ";
    return {
        {"WriteToFullDisk", "", false, "/dev/full", write_error + "No space left on device\n"},
        {"ReadOfDirectory", "/", false, "", read_error + "Is a directory\n"},
        {"NoStandardInput", "", true, "", read_error + "Bad file descriptor\n"},
        // The write fails first (the prompt, at the flush before the read), then the read.
        {"WriteErrorKeepsItsReason", "/", false, "/dev/full",
         read_error + "Is a directory\n" + write_error + "No space left on device\n"},
    };
}

// Runs `program` on `input` as the case has it; `run_of_zero` is its output for n = 0.
inline void expect_stream_error(const process::Program& program, const std::string& input,
                                const StreamErrorCase& c, const std::string& run_of_zero)
{
    process::Options options;
    options.stdin_path = c.stdin_path;
    options.stdin_closed = c.stdin_closed;
    options.stdout_path = c.stdout_path;
    const process::Result result = process::run(program, input, options);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.err, c.err);
    if (options.stdout_path.empty()) {
        EXPECT_EQ(process::escaped(result.out), process::escaped(program.bytes(run_of_zero)));
    }
    EXPECT_TRUE(result.exited_with(1)) << "wait status " << result.status;
}
