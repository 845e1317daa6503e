// Runs a built program as a separate process, the way a user would: bytes on its standard
// input, its standard output and error captured whole, and either no console at all or a
// pseudo-terminal of its own. Every wait has a deadline, so a program that hangs fails
// the test instead of stalling the suite, and every wait sleeps until something happens:
// the program's output, its end or stop (SIGCHLD, through a signalfd), a report of the
// job-control shell. Only the terminal's settings and input queue, of which the kernel
// gives no news, are looked at again and again, with growing pauses.
//
// This header is all that the tests use. Behind it, each file has one job:
//   spawn.cpp              a program's start (posix_spawn) and run(), a program without a
//                          console; the process-wide Setup that every start relies on
//   terminal_run.cpp       TerminalRun, a program at a pseudo-terminal of its own
//   job_control_shell.cpp  the job-control shell that a TerminalRun's job runs under
//   terminal_settings.cpp  the terminal's settings compared, each difference in words
//   main.cpp               the tests' main, which sets up Setup
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>
#include <termios.h>

namespace process {

using namespace std::chrono_literals;
using Duration = std::chrono::milliseconds;

// Long enough for a loaded machine under the sanitizers; only a hang reaches it.
inline constexpr Duration default_timeout = 20s;

// What a test process sets up once, before its first test, for every program it starts: the
// standard descriptors that whoever ran the tests left closed opened on /dev/null, so that no
// pipe or terminal of a test takes their place; SIGPIPE ignored, so that a program that stops
// reading its input does not kill the test; no core files, so that a program killed by
// SIGQUIT leaves none behind; and SIGCHLD blocked and taken through a signalfd, so that a
// wait for a child sleeps until it ends, stops or is continued. The tests' main (main.cpp)
// adds it to GoogleTest's environments.
class Setup : public testing::Environment {
public:
    void SetUp() override;
};

// The program a test runs: the one this build made, unless PROGRAM_UNDER_TEST names
// another build of it (a Windows one, say) or PROGRAMS_UNDER_TEST a folder that holds
// another build of each program (one cross-built for another CPU, or the installed
// package's /usr/bin), started through PROGRAM_LAUNCHER (wine, qemu-aarch64, valgrind),
// found on PATH, when that is set. PROGRAM_LINE_BREAKS=crlf says that each "\n" it writes
// comes out as "\r\n", as Windows' text mode writes it.
struct Program {
    std::string path;
    std::string launcher;
    bool crlf = false;

    // `text` as the program writes it.
    std::string bytes(std::string_view text) const;
};

Program program_under_test(const std::string& built);

// Standard input and output where whoever starts the program does not leave them to the
// test (a pipe of its own, or the terminal).
struct Streams {
    std::string stdin_path;     // a file to open as standard input
    bool stdin_closed = false;  // no standard input at all
    std::string stdout_path;    // a file to open as standard output; standard error stays
    // Standard output's reader goes away once it has read this text (as the program writes
    // it: Program::bytes), as `| head -n1` does; piped input is written only then.
    std::string reader_leaves_after;
};

// The signals that whoever starts the program leaves ignored or blocked; every other is at
// its default action and unblocked.
struct Signals {
    std::vector<int> ignored;
    std::vector<int> blocked;
};

struct Result {
    std::string out;
    std::string err;
    int status = 0;          // as waitpid reports it
    bool timed_out = false;  // the program was killed at the deadline
};

struct Options {
    Streams streams;
    Signals signals;
    Duration timeout = default_timeout;
};

// Runs `program` in a session of its own, so it has no controlling terminal; `input` goes
// through a pipe, unless `options.streams` gives standard input another place.
Result run(const Program& program, std::string_view input, const Options& options = {});

// Where a program runs at its terminal.
enum class Place : unsigned char {
    // A job of a job-control shell that the fixture plays: the shell leads the terminal's
    // session, puts the program in a process group of its own and takes the terminal back
    // whenever the program stops. The program starts in the terminal's foreground group...
    foreground,
    // ...or in the background, as `quotally &` starts it...
    background,
    // ...or in the background with its parent gone, as `(quotally &)` leaves it: nothing in
    // the session can bring its group forward, so the group is orphaned. Its input comes
    // through a pipe, which it reads only once it is orphaned.
    orphaned_background,
    // It leads a session of its own, as under `ssh -t`, `tmux new-session` or `xterm -e`.
    // Its process group has no parent within the session: it is orphaned, and the kernel
    // drops a stop signal sent to it.
    session_leader,
    // A session of its own without a controlling terminal, as `setsid` starts it.
    no_controlling_terminal,
    // It leads a session of its own as the first process of a PID namespace of its own, as a
    // container's entrypoint with a terminal (`docker run -it`) starts: the kernel drops the
    // signals that it sends itself with their default action. Only where
    // namespaces_available().
    container_entrypoint,
};

// What a program started in namespaces of its own, as a container starts it, cannot see.
enum class Unseen : unsigned char {
    nothing,
    // /dev is an empty folder, in a mount namespace of its own: /dev/tty cannot be opened,
    // though the terminal is its controlling terminal (and may be its standard input).
    dev_tty,
    // It is the first process of a PID namespace of its own, in a process group of its own
    // there: the terminal's foreground group, outside, reads as 0.
    foreground_group,
    // It is the first process of a PID namespace of its own, in the process group of the
    // parent that made the namespace, as `unshare --pid --fork` starts it: its own group and
    // the terminal's foreground group both lie outside, and read as 0.
    own_group,
};

// Whether this machine lets the tests start a program in namespaces of its own: not in a
// chroot, and, but for root, only where user namespaces are open to every user.
bool namespaces_available();

// How a program starts at its terminal.
struct Start {
    std::optional<std::string> input;  // through a pipe; absent: the terminal itself
    std::string type_ahead;            // typed before the program starts
    Place place = Place::foreground;
    Streams streams;  // in place of the pipe or the terminal above
    Signals signals;
    // Standard output and error go to the terminal itself, as at a console: what the
    // program writes is then on the screen, not in the output.
    bool output_at_terminal = false;
    // Descriptors 3 up to this one are open (on /dev/null) as the program starts, as a
    // parent that leaves many open starts it: the program's own next one is past it.
    int descriptors_open_until = 0;
    Unseen unseen = Unseen::nothing;  // for a job (Place::foreground or background)
    // Changes the terminal's settings before the program starts, as `stty` may have left them.
    std::function<void(termios&)> terminal_settings;
};

// `program` at a pseudo-terminal that is its controlling terminal (but for
// Place::no_controlling_terminal), started as `Start` says. Standard output and error share
// one pipe, so their bytes are exact and in order. No call blocks past its deadline.
class TerminalRun {
public:
    explicit TerminalRun(const Program& program, const Start& start = {});
    ~TerminalRun();
    TerminalRun(const TerminalRun&) = delete;
    TerminalRun& operator=(const TerminalRun&) = delete;

    // The program is running, and its piped input has all been written.
    bool started() const { return pid_ > 0 && input_written_; }
    void type(std::string_view keys);
    // Sends `sig` to the program itself, as `kill` does.
    void signal(int sig);

    // The moves of the shell, for a job (Place::foreground or background):
    // `fg`: the terminal to the job's process group, then SIGCONT to it.
    void foreground();
    // `bg`: SIGCONT to the job's process group; the terminal stays the shell's.
    void background();
    // `kill %1`: the signal to the job's process group, then SIGCONT, so that a stopped
    // job takes it.
    void kill_job(int sig);
    // The program may open no more descriptors than it has: its limit is set to its highest
    // one, as Start::descriptors_open_until gave it, plus one. Its dynamic loader needs one
    // to start, so this is done once it is running.
    void fill_descriptor_table() const;
    // `stty`: new settings for the terminal, as a user may make while the program is stopped.
    void set_settings(const termios& settings) const;
    // Fills the pipe of standard output (for a run whose output is not at the terminal), as a
    // reader that stops reading leaves it: the program's next write waits until
    // wait_for_output() or all_output() reads on. What fills it is not part of the output.
    void hold_output();

    // The terminal's settings now, and as they were before the program started.
    termios settings() const;
    const termios& initial_settings() const { return initial_; }
    // Waits until the terminal leaves canonical (line) mode: the program waits for a key.
    // False at the deadline, or at once when the program has ended.
    bool wait_for_non_canonical_mode(Duration timeout = default_timeout);
    // Waits until the program has read what was typed last, and the terminal holds nothing
    // unread; false as above.
    bool wait_until_read(Duration timeout = default_timeout);
    // Waits until the terminal's input queue holds `count` bytes that a read could take
    // (whole lines only, in line mode): typed keys reach it a moment after type() returns,
    // and only once there can a flush drop them. False at the deadline.
    bool wait_until_queued(std::size_t count, Duration timeout = default_timeout) const;
    // Waits until standard output holds `text`; returns what it holds then.
    std::string wait_for_output(std::string_view text, Duration timeout = default_timeout);
    // Waits until standard output is closed, as when the program has ended; returns all of it.
    std::string all_output(Duration timeout = default_timeout);
    // Waits until the terminal's settings are again those it had before the program started;
    // a failure names what differs still.
    testing::AssertionResult wait_for_initial_settings(Duration timeout = default_timeout) const;
    // The signal that stopped the program, once it is stopped (and the shell has taken the
    // terminal back); nothing if it is not stopped at the deadline.
    std::optional<int> wait_until_stopped(Duration timeout = default_timeout);
    // The wait status once the program ends; nothing if it is still running at the deadline.
    std::optional<int> wait_for_exit(Duration timeout = default_timeout);
    // Watches the program for `duration`: true if it has not ended by then.
    bool still_running_after(Duration duration) { return !wait_for_exit(duration); }
    // How the program ended, for a test's message: its wait status and what that means, and
    // under an emulator, whether it was the program that died or the emulator itself.
    std::string ending(int status);
    // Bytes still in the terminal's input queue, which the shell would read next. Only
    // once the program has ended, so that the test never reads what the program may.
    std::string unread_input() const;
    // What the terminal has shown so far, echo included (standard output is not there).
    std::string screen();
    // Waits until what the terminal has shown satisfies `shown`; returns it then.
    std::string wait_for_screen(const std::function<bool(const std::string&)>& shown,
                                Duration timeout = default_timeout);

private:
    // Reads standard output until `done()` or its end, for at most `timeout`.
    template <typename Done> std::string read_output(Done done, Duration timeout);
    // Takes in what has become of the program, until `done()` or the deadline.
    template <typename Done> bool follow(Done done, Duration timeout);
    // Takes in the ends, stops and continues of the program that is our own child.
    void take_child_events();
    // Takes in one wait status of the program, the shell's or our own: a stop or its end.
    void take_status(int status);
    // The bytes that the program has read so far, of any file, as the kernel counts them.
    std::uint64_t bytes_read() const;
    // The bytes in the terminal's input queue that a read could take now.
    std::size_t queued() const;
    // Checks `holds` until it does, the program ends, or the deadline passes.
    template <typename Holds> bool while_running_until(Holds holds, Duration timeout);

    int master_ = -1;
    int slave_ = -1;
    int out_ = -1;
    int report_ = -1;     // the shell's reports: the program's pid, its changes, acknowledgements
    int commands_ = -1;   // to the shell
    pid_t shell_ = -1;    // none when the program is not a job: it is then our child
    bool child_ = false;  // the program is our child, and we wait for it ourselves
    pid_t pid_ = -1;
    pid_t group_ = -1;  // the job's process group, which the program's own may not be
    std::string launcher_;
    bool input_written_ = true;
    termios initial_{};
    std::string output_;
    std::size_t held_ = 0;  // bytes of hold_output()'s still to be read, and dropped
    std::string screen_;
    std::optional<int> stopped_;  // the signal that stopped it, while it is stopped
    std::optional<int> status_;
    int moves_done_ = 0;  // the shell's moves, as it has reported them done
    std::uint64_t read_before_typing_ = 0;
    int descriptors_open_until_ = 0;
};

// A wait status in words: "exited with status 1", "ended by signal 11 (Segmentation fault)".
std::string wait_status_text(int status);

// For EXPECT_PRED_FORMAT2: the terminal's settings `now` are those `was`, in every field that
// a program may change. A failure names each flag, multi-bit field, control character and
// speed that differs, as `c_lflag: ECHO off, was on` or `c_cc[VERASE]: ^H, was ^?`.
testing::AssertionResult same_settings(const char* now_expression, const char* was_expression,
                                       const termios& now, const termios& was);

}  // namespace process
