// Read and write errors, which numflip and quotally report alike: `PROG: read error: ...` or
// `PROG: write error: ...` on standard error and status 1, the run going on as for n = 0.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "process.h"
#include "rows.h"

namespace rows {

struct StreamErrorCase {
    std::string name;
    // Where standard input and output are, where not the test's pipes. Standard output's
    // reader may go away once the prompt is in, as `| head -n1` may, with SIGPIPE ignored
    // or at its default action.
    process::Streams streams;
    bool sigpipe_ignored;
    std::string err;
    int ended_by;  // the signal that ends the program; 0: it exits with status 1

    bool reader_leaves() const { return !streams.reader_leaves_after.empty(); }
    // The case's standard output; `run_of_zero` is the program's output for n = 0.
    std::string out(const std::string& run_of_zero) const
    {
        return reader_leaves() ? streams.reader_leaves_after : run_of_zero;
    }
};

// The cases for the program called `name`.
inline std::vector<StreamErrorCase> stream_error_cases(const std::string& name)
{
    const std::string read_error = name + ": read error: ";
    const std::string write_error = name + ": write error: ";
    // Where standard input and output are: a file or none (stdin_path, stdin_closed), a file
    // (stdout_path), and how long standard output's reader stays.
    const process::Streams full_disk{"", false, "/dev/full", ""};
    const process::Streams directory{"/", false, "", ""};
    const process::Streams no_input{"", true, "", ""};
    const process::Streams directory_and_full_disk{"/", false, "/dev/full", ""};
    const process::Streams reader_leaves{"", false, "", "enter n\n"};
    return {
        {"WriteToFullDisk", full_disk, false, write_error + "No space left on device\n", 0},
        {"ReadOfDirectory", directory, false, read_error + "Is a directory\n", 0},
        {"NoStandardInput", no_input, false, read_error + "Bad file descriptor\n", 0},
        // The write fails first (the prompt, at the flush before the read), then the read.
        {"WriteErrorKeepsItsReason", directory_and_full_disk, false,
         read_error + "Is a directory\n" + write_error + "No space left on device\n", 0},
        // The prompt went through; the result fails at the last flush.
        {"ReaderGoneSigpipeIgnored", reader_leaves, true, write_error + "Broken pipe\n", 0},
        {"ReaderGoneSigpipeDefault", reader_leaves, false, "", SIGPIPE},
    };
}

// Runs `program` on `input` as the case has it; `run_of_zero` is its output for n = 0.
inline void expect_stream_error(const process::Program& program, const std::string& input,
                                const StreamErrorCase& c, const std::string& run_of_zero)
{
    process::Options options;
    options.streams = c.streams;
    if (c.sigpipe_ignored) options.signals.ignored = {SIGPIPE};
    const process::Result result = process::run(program, input, options);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.err, c.err);
    if (c.streams.stdout_path.empty()) {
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

}  // namespace rows
