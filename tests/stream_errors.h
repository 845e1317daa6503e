// Read and write errors, which numflip and quotally report alike: `PROG: read error: ...` or
// `PROG: write error: ...` on standard error and status 1, the run going on as for n = 0.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <ostream>
#include <string>
#include <vector>

#include "process.h"

struct StreamErrorCase {
    std::string name;
    std::string stdin_path;   // "": the input through a pipe
    bool stdin_closed;        // or no standard input at all
    std::string stdout_path;  // "": a pipe
    // Standard output's reader goes away once the prompt is in, as `| head -n1` may, with
    // SIGPIPE ignored or at its default action.
    bool reader_leaves;
    bool sigpipe_ignored;
    std::string err;
    int ended_by;  // the signal that ends the program; 0: it exits with status 1

    // The case's standard output; `run_of_zero` is the program's output for n = 0.
    std::string out(const std::string& run_of_zero) const
    {
        return reader_leaves ? "enter n\n" : run_of_zero;
    }
};

inline void PrintTo(const StreamErrorCase& c, std::ostream* os) { *os << c.name; }

// The cases for the program called `name`.
inline std::vector<StreamErrorCase> stream_error_cases(const std::string& name)
{
    const std::string read_error = name + ": read error: ";
    const std::string write_error = name + ": write error: ";
    return {
        {"WriteToFullDisk", "", false, "/dev/full", false, false,
         write_error + "No space left on device\n", 0},
        {"ReadOfDirectory", "/", false, "", false, false, read_error + "Is a directory\n", 0},
        {"NoStandardInput", "", true, "", false, false, read_error + "Bad file descriptor\n", 0},
        // The write fails first (the prompt, at the flush before the read), then the read.
        {"WriteErrorKeepsItsReason", "/", false, "/dev/full", false, false,
         read_error + "Is a directory\n" + write_error + "No space left on device\n", 0},
        // The prompt went through; the result fails at the last flush.
        {"ReaderGoneSigpipeIgnored", "", false, "", true, true, write_error + "Broken pipe\n", 0},
        {"ReaderGoneSigpipeDefault", "", false, "", true, false, "", SIGPIPE},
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
    if (c.reader_leaves) options.reader_leaves_after = program.bytes("enter n\n");
    if (c.sigpipe_ignored) options.ignored_signals = {SIGPIPE};
    const process::Result result = process::run(program, input, options);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.err, c.err);
    if (options.stdout_path.empty()) {
        EXPECT_EQ(result.out, program.bytes(c.out(run_of_zero)));
    }
    if (c.ended_by != 0) {
        EXPECT_PRED1(testing::KilledBySignal(c.ended_by), result.status)
            << process::wait_status_text(result.status);
    } else {
        EXPECT_PRED1(testing::ExitedWithCode(1), result.status)
            << process::wait_status_text(result.status);
    }
}
