#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/wait.h>

#include "case_name.h"
#include "process.h"
#include "stream_errors.h"

namespace {

using namespace std::chrono_literals;

const process::Program program = process::program_under_test(PROGRAM_PATH);

std::string result_for(const char* sum) { return std::string("enter n\nsum of n terms= ") + sum; }

struct SumCase {
    const char* name;
    std::string input;
    const char* sum;
};

void PrintTo(const SumCase& c, std::ostream* os) { *os << c.name; }

class QuotallyWithoutConsole : public testing::TestWithParam<SumCase> {};

// No controlling terminal, as under cron or CI: the key wait returns at once.
TEST_P(QuotallyWithoutConsole, WritesTheSumAndEnds)
{
    const SumCase& c = GetParam();
    const process::Result result = process::run(program, c.input);
    ASSERT_FALSE(result.timed_out) << "hung on input: " << process::escaped(c.input);
    EXPECT_EQ(process::escaped(result.out), process::escaped(program.bytes(result_for(c.sum))))
        << "input: " << process::escaped(c.input);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.exited_with(0)) << "wait status " << result.status;
}

const SumCase sums[] = {
    {"One", "1\n", "1"},
    {"Two", "2\n", "1"},
    {"Zero", "0\n", "0"},
    {"Negative", "-5\n", "0"},
    {"Largest", "2147483647\n", "1"},
    {"PastRangeClamps", "99999999999\n", "1"},
    {"PastNegativeRangeClamps", "-99999999999\n", "0"},
    {"Letters", "abc\n", "0"},
    {"LoneMinus", "-\n", "0"},
    {"EmptyInput", "", "0"},
};

INSTANTIATE_TEST_SUITE_P(Sums, QuotallyWithoutConsole, testing::ValuesIn(sums), CaseName());

class QuotallyStreamError : public testing::TestWithParam<StreamErrorCase> {};

// A failed read or write is reported with status 1; the run goes on as for n = 0.
TEST_P(QuotallyStreamError, IsReportedWithStatusOne)
{
    expect_stream_error(program, "5\n", GetParam(), result_for("0"));
}

INSTANTIATE_TEST_SUITE_P(Streams, QuotallyStreamError,
                         testing::ValuesIn(stream_error_cases("quotally")), CaseName());

// quotally at a terminal, given 5 through a pipe.
process::Start piped_five(process::Place place = process::Place::foreground,
                          std::vector<int> ignored_signals = {})
{
    process::Start start;
    start.input = "5\n";
    start.place = place;
    start.ignored_signals = std::move(ignored_signals);
    return start;
}

// How long a waiting program is watched to see that it really waits.
constexpr auto pause = 300ms;

bool still_running(process::TerminalRun& run)
{
    std::this_thread::sleep_for(pause);
    return !run.wait_for_exit(0ms);
}

// Starts quotally at a terminal and brings it to its key wait, the result shown.
void bring_to_wait(process::TerminalRun& run)
{
    ASSERT_TRUE(run.started());
    const std::string shown = run.wait_for_output(result_for("1"));
    ASSERT_EQ(process::escaped(shown), process::escaped(result_for("1")));
    ASSERT_TRUE(run.wait_for_key_mode()) << "never began waiting for a key";
}

void expect_settings_as_found(const process::TerminalRun& run)
{
    EXPECT_TRUE(process::same_settings(run.settings(), run.initial_settings()))
        << "terminal settings changed";
}

void expect_key_ends_it(process::TerminalRun& run, std::string_view key)
{
    run.type(key);
    const std::optional<int> status = run.wait_for_exit();
    ASSERT_TRUE(status) << "the key " << process::escaped(key) << " did not end the wait";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
}

// The program ended as it should, leaving the terminal as it was and nothing in it unread.
void expect_terminal_as_found(process::TerminalRun& run)
{
    expect_settings_as_found(run);
    ASSERT_TRUE(run.wait_for_exit(0ms));
    EXPECT_EQ(process::escaped(run.unread_input()), "");
}

struct WaitCase {
    const char* name;
    std::optional<std::string> input;  // through a pipe; absent: typed at the terminal
    std::string type_ahead;
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class QuotallyAtTerminal : public testing::TestWithParam<WaitCase> {};

// Neither standard input nor keys typed before the wait end it; one key does, unechoed.
TEST_P(QuotallyAtTerminal, WaitsForOneKeyAndLeavesTerminalAsFound)
{
    const WaitCase& c = GetParam();
    process::Start start;
    start.input = c.input;
    start.type_ahead = c.type_ahead;
    process::TerminalRun run(program, start);
    ASSERT_NO_FATAL_FAILURE(bring_to_wait(run));
    ASSERT_TRUE(still_running(run)) << "ended without a key";
    const std::string screen_before_key = run.screen();

    ASSERT_NO_FATAL_FAILURE(expect_key_ends_it(run, "k"));
    EXPECT_EQ(process::escaped(run.screen()), process::escaped(screen_before_key))
        << "the key was echoed";
    expect_terminal_as_found(run);
}

const WaitCase inputs[] = {
    {"NumberFromPipe", "5\n", ""},
    {"MoreLinesInPipe", "5\n6\nq\n", ""},
    {"NumberWithoutLineBreakFromPipe", "5", ""},
    {"NumberTypedAtTerminal", std::nullopt, "5\r"},
    {"TextAfterNumberOnTheLine", std::nullopt, "5 and more\r"},
    {"TypedAheadOfTheWait", std::nullopt, "5\rxy\r"},
};

INSTANTIATE_TEST_SUITE_P(Inputs, QuotallyAtTerminal, testing::ValuesIn(inputs), CaseName());

struct KeyCase {
    const char* name;
    std::vector<std::string> pieces;  // typed 10 ms apart, as over a slow link
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class QuotallyKey : public testing::TestWithParam<KeyCase> {};

// However its bytes arrive, one key ends the wait and leaves nothing for the shell.
TEST_P(QuotallyKey, EndsTheWaitAsOneKey)
{
    const KeyCase& c = GetParam();
    process::TerminalRun run(program, piped_five());
    ASSERT_NO_FATAL_FAILURE(bring_to_wait(run));
    for (const std::string& piece : c.pieces) {
        if (&piece != &c.pieces.front()) std::this_thread::sleep_for(10ms);
        run.type(piece);
    }
    const std::optional<int> status = run.wait_for_exit();
    ASSERT_TRUE(status) << "still waiting";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    expect_terminal_as_found(run);
}

const KeyCase keys[] = {
    {"UpArrowInTwoPieces", {"\x1b", "[A"}},
    {"UpArrowByteByByte", {"\x1b", "[", "A"}},
    {"F5ByteByByte", {"\x1b", "[", "1", "5", "~"}},
    {"LoneEscape", {"\x1b"}},
    {"PasteLongerThanOneRead", {std::string(100, 'x')}},
};

INSTANTIATE_TEST_SUITE_P(Keys, QuotallyKey, testing::ValuesIn(keys), CaseName());

struct SignalCase {
    const char* name;
    std::string keys;  // typed at the terminal, or else
    int sig;           // sent to the program
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

void deliver(process::TerminalRun& run, const SignalCase& c)
{
    if (c.keys.empty()) {
        run.signal(c.sig);
    } else {
        run.type(c.keys);
    }
}

class QuotallySignal : public testing::TestWithParam<SignalCase> {};

// Each signal that ends a program gives the terminal back first, then ends it as it would.
TEST_P(QuotallySignal, EndsByItWithTerminalAsFound)
{
    const SignalCase& c = GetParam();
    process::TerminalRun run(program, piped_five());
    ASSERT_NO_FATAL_FAILURE(bring_to_wait(run));
    deliver(run, c);
    const std::optional<int> status = run.wait_for_exit();
    ASSERT_TRUE(status) << "still running after the signal";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.sig) << "wait status " << *status;
    expect_settings_as_found(run);
}

const SignalCase signals[] = {
    {"CtrlC", "\x03", SIGINT},
    {"CtrlBackslash", "\x1c", SIGQUIT},
    {"Hup", "", SIGHUP},
    {"Int", "", SIGINT},
    {"Quit", "", SIGQUIT},
    {"Ill", "", SIGILL},
    {"Trap", "", SIGTRAP},
    {"Abrt", "", SIGABRT},
    {"Bus", "", SIGBUS},
    {"Fpe", "", SIGFPE},
    {"Usr1", "", SIGUSR1},
    {"Segv", "", SIGSEGV},
    {"Usr2", "", SIGUSR2},
    {"Pipe", "", SIGPIPE},
    {"Alrm", "", SIGALRM},
    {"Term", "", SIGTERM},
    {"Xcpu", "", SIGXCPU},
    {"Xfsz", "", SIGXFSZ},
    {"Vtalrm", "", SIGVTALRM},
    {"Prof", "", SIGPROF},
    {"Sys", "", SIGSYS},
#ifdef SIGSTKFLT
    {"Stkflt", "", SIGSTKFLT},
#endif
#ifdef SIGPOLL
    {"Poll", "", SIGPOLL},
#endif
#ifdef SIGPWR
    {"Pwr", "", SIGPWR},
#endif
    {"RealtimeFirst", "", SIGRTMIN},
    {"RealtimeLast", "", SIGRTMAX},
};

INSTANTIATE_TEST_SUITE_P(Signals, QuotallySignal, testing::ValuesIn(signals), CaseName());

// A signal ignored when the program starts stays ignored through the wait.
TEST(QuotallyIgnoredSignal, StaysIgnored)
{
    process::TerminalRun run(program, piped_five(process::Place::foreground, {SIGTERM, SIGUSR1}));
    ASSERT_NO_FATAL_FAILURE(bring_to_wait(run));
    run.signal(SIGTERM);
    run.signal(SIGUSR1);
    ASSERT_TRUE(still_running(run)) << "ended by an ignored signal";
    ASSERT_NO_FATAL_FAILURE(expect_key_ends_it(run, "k"));
    expect_terminal_as_found(run);
}

struct StopCase {
    const char* name;
    std::string keys;  // typed at the terminal, or else
    int sig;           // sent to the program
    std::vector<int> ignored_signals;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class QuotallyStop : public testing::TestWithParam<StopCase> {};

// Stopped, it gives the terminal back; continued, it takes it again and waits on.
TEST_P(QuotallyStop, RestoresTerminalWhileStoppedAndWaitsAgain)
{
    const StopCase& c = GetParam();
    process::TerminalRun run(program, piped_five(process::Place::foreground, c.ignored_signals));
    ASSERT_NO_FATAL_FAILURE(bring_to_wait(run));
    deliver(run, {c.name, c.keys, c.sig});
    ASSERT_TRUE(run.wait_until_stopped()) << "did not stop";
    expect_settings_as_found(run);

    run.foreground();
    ASSERT_TRUE(run.wait_for_key_mode()) << "did not take the terminal again";
    ASSERT_TRUE(still_running(run)) << "ended without a key";
    ASSERT_NO_FATAL_FAILURE(expect_key_ends_it(run, "k"));
    expect_terminal_as_found(run);
}

const StopCase stops[] = {
    {"CtrlZ", "\x1a", SIGTSTP, {}},
    {"Tstp", "", SIGTSTP, {}},
    {"CtrlZWithSigcontIgnored", "\x1a", SIGTSTP, {SIGCONT}},
};

INSTANTIATE_TEST_SUITE_P(Stops, QuotallyStop, testing::ValuesIn(stops), CaseName());

// First in a session of its own, as under `ssh -t` or `tmux new-session`, its process group
// is orphaned and the kernel drops the stop: the wait goes on at once, in key mode.
TEST(QuotallyStopInOwnSession, WaitsOnForOneKey)
{
    process::TerminalRun run(program, piped_five(process::Place::session_leader));
    ASSERT_NO_FATAL_FAILURE(bring_to_wait(run));
    run.type("\x1a");
    ASSERT_TRUE(still_running(run)) << "ended without a key";
    ASSERT_FALSE(run.wait_until_stopped(0ms)) << "stopped, though nothing could continue it";
    ASSERT_TRUE(run.wait_for_key_mode()) << "did not take the terminal again";
    ASSERT_NO_FATAL_FAILURE(expect_key_ends_it(run, "k"));
    expect_terminal_as_found(run);
}

}  // namespace
