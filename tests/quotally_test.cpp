#include <gtest/gtest.h>

#include <algorithm>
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

// The cases whose standard output is a file or a pipe that is read to its end.
std::vector<StreamErrorCase> stream_errors_at_terminal()
{
    std::vector<StreamErrorCase> cases = stream_error_cases("quotally");
    cases.erase(std::remove_if(cases.begin(), cases.end(),
                               [](const StreamErrorCase& c) { return c.reader_leaves; }),
                cases.end());
    return cases;
}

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

// The program ends, with status `code`; `still` says what it is doing if it does not.
void expect_exit(process::TerminalRun& run, int code, std::string_view still)
{
    const std::optional<int> status = run.wait_for_exit();
    ASSERT_TRUE(status) << still;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == code) << "wait status " << *status;
}

// The program ends by the signal `sig`.
void expect_ended_by(process::TerminalRun& run, int sig)
{
    const std::optional<int> status = run.wait_for_exit();
    ASSERT_TRUE(status) << "still running after the signal";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == sig) << "wait status " << *status;
}

void expect_key_ends_it(process::TerminalRun& run, std::string_view key)
{
    run.type(key);
    expect_exit(run, 0, "the key " + process::escaped(key) + " did not end the wait");
}

// The program ended as it should, leaving the terminal as it was and nothing in it unread.
void expect_terminal_as_found(process::TerminalRun& run)
{
    expect_settings_as_found(run);
    ASSERT_TRUE(run.wait_for_exit(0ms));
    EXPECT_EQ(process::escaped(run.unread_input()), "");
}

class QuotallyStreamErrorAtTerminal : public testing::TestWithParam<StreamErrorCase> {};

// At a terminal the message comes first, then the wait, and the status is 1 all the same.
TEST_P(QuotallyStreamErrorAtTerminal, ReportsThenWaitsForTheKey)
{
    const StreamErrorCase& c = GetParam();
    process::Start start = piped_five();
    start.stdin_path = c.stdin_path;
    start.stdin_closed = c.stdin_closed;
    start.stdout_path = c.stdout_path;
    process::TerminalRun run(program, start);
    ASSERT_TRUE(run.started());
    // Standard error and a piped standard output share the fixture's pipe.
    const std::string shown =
        c.stdout_path.empty() ? "enter n\n" + c.err + "sum of n terms= 0" : c.err;
    ASSERT_EQ(process::escaped(run.wait_for_output(shown)), process::escaped(shown));
    ASSERT_TRUE(run.wait_for_key_mode()) << "did not wait for a key";
    ASSERT_TRUE(still_running(run)) << "ended without a key";
    run.type("k");
    ASSERT_NO_FATAL_FAILURE(expect_exit(run, 1, "the key did not end the wait"));
    expect_terminal_as_found(run);
}

INSTANTIATE_TEST_SUITE_P(Streams, QuotallyStreamErrorAtTerminal,
                         testing::ValuesIn(stream_errors_at_terminal()), CaseName());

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
    ASSERT_NO_FATAL_FAILURE(expect_exit(run, 0, "still waiting"));
    expect_terminal_as_found(run);
}

const KeyCase keys[] = {
    {"UpArrowInTwoPieces", {"\x1b", "[A"}},
    {"UpArrowByteByByte", {"\x1b", "[", "A"}},
    {"F5ByteByByte", {"\x1b", "[", "1", "5", "~"}},
    {"LoneEscape", {"\x1b"}},
    {"PasteLongerThanOneRead", {std::string(100, 'x')}},
    // One UTF-8 character of several bytes is one key.
    {"EAcuteInTwoPieces", {"\xc3", "\xa9"}},
    {"EmojiByteByByte", {"\xf0", "\x9f", "\x98", "\x80"}},
    // Flow control is off for the wait: Ctrl-S is a key, not a pause of the output.
    {"CtrlS", {"\x13"}},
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
    ASSERT_NO_FATAL_FAILURE(expect_ended_by(run, c.sig));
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
#ifdef SIGEMT
    {"Emt", "", SIGEMT},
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
    int times;  // stopped and brought back this often
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class QuotallyStop : public testing::TestWithParam<StopCase> {};

// Stopped, it gives the terminal back; brought forward (`fg`), it takes it again and waits on.
TEST_P(QuotallyStop, RestoresTerminalWhileStoppedAndWaitsAgain)
{
    const StopCase& c = GetParam();
    process::TerminalRun run(program, piped_five(process::Place::foreground, c.ignored_signals));
    ASSERT_NO_FATAL_FAILURE(bring_to_wait(run));
    for (int i = 0; i < c.times; ++i) {
        deliver(run, {c.name, c.keys, c.sig});
        ASSERT_TRUE(run.wait_until_stopped()) << "did not stop, time " << i + 1;
        expect_settings_as_found(run);
        run.foreground();
        ASSERT_TRUE(run.wait_for_key_mode()) << "did not take the terminal again";
    }
    ASSERT_TRUE(still_running(run)) << "ended without a key";
    ASSERT_NO_FATAL_FAILURE(expect_key_ends_it(run, "k"));
    expect_terminal_as_found(run);
}

const StopCase stops[] = {
    {"CtrlZ", "\x1a", SIGTSTP, {}, 1},
    {"Tstp", "", SIGTSTP, {}, 1},
    {"CtrlZWithSigcontIgnored", "\x1a", SIGTSTP, {SIGCONT}, 1},
    {"CtrlZTwice", "\x1a", SIGTSTP, {}, 2},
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

// What a user changes with `stty` while the program is stopped sticks: the wait goes on
// with those settings and leaves them in place.
TEST(QuotallyStoppedSettings, ChangesMadeMeanwhileStick)
{
    process::TerminalRun run(program, piped_five());
    ASSERT_NO_FATAL_FAILURE(bring_to_wait(run));
    run.type("\x1a");
    ASSERT_TRUE(run.wait_until_stopped()) << "did not stop";
    termios changed = run.settings();
    changed.c_cc[VERASE] = '\b';                      // stty erase ^H
    changed.c_cc[VINTR] = '\x0b';                     // stty intr ^K
    changed.c_iflag &= ~static_cast<tcflag_t>(IXON);  // stty -ixon
    run.set_settings(changed);

    run.foreground();
    ASSERT_TRUE(run.wait_for_key_mode()) << "did not take the terminal again";
    ASSERT_NO_FATAL_FAILURE(expect_key_ends_it(run, "k"));
    EXPECT_TRUE(process::same_settings(run.settings(), changed)) << "the changes were undone";
    EXPECT_EQ(process::escaped(run.unread_input()), "");
}

// Ctrl-Z between the bytes of a key: the key stays whole, and the stop comes once it is in,
// with the terminal given back.
TEST(QuotallyStopWithinAKey, KeyStaysWholeAndTheStopComesAfter)
{
    process::TerminalRun run(program, piped_five());
    ASSERT_NO_FATAL_FAILURE(bring_to_wait(run));
    run.type("\x1b");
    std::this_thread::sleep_for(10ms);
    run.type("\x1a");
    std::this_thread::sleep_for(10ms);
    run.type("[A");
    ASSERT_TRUE(run.wait_until_stopped()) << "the stop was lost";
    expect_settings_as_found(run);
    run.foreground();
    ASSERT_NO_FATAL_FAILURE(expect_exit(run, 0, "still running once brought forward"));
    expect_terminal_as_found(run);
}

struct JobKillCase {
    const char* name;
    bool backgrounded;  // `bg` before the kill
    int sig;
};

void PrintTo(const JobKillCase& c, std::ostream* os) { *os << c.name; }

class QuotallyStoppedJob : public testing::TestWithParam<JobKillCase> {};

// A stopped job, or one continued in the background, dies by the signal that the shell
// sends it, and leaves the terminal to the shell as the shell has it.
TEST_P(QuotallyStoppedJob, DiesByTheSignalItIsSent)
{
    const JobKillCase& c = GetParam();
    process::TerminalRun run(program, piped_five());
    ASSERT_NO_FATAL_FAILURE(bring_to_wait(run));
    run.type("\x1a");
    ASSERT_TRUE(run.wait_until_stopped()) << "did not stop";
    if (c.backgrounded) {
        run.background();
        // In the background it needs its terminal, and stops for it.
        const std::optional<int> stop = run.wait_until_stopped();
        ASSERT_TRUE(stop) << "did not stop in the background";
        EXPECT_EQ(*stop, SIGTTOU);
    }
    run.kill_job(c.sig);
    ASSERT_NO_FATAL_FAILURE(expect_ended_by(run, c.sig));
    expect_settings_as_found(run);
}

const JobKillCase job_kills[] = {
    {"KillPercentOne", false, SIGTERM},
    // What bash sends its stopped jobs when it exits.
    {"Hup", false, SIGHUP},
    {"Int", false, SIGINT},
    {"KillAfterBg", true, SIGTERM},
};

INSTANTIATE_TEST_SUITE_P(Kills, QuotallyStoppedJob, testing::ValuesIn(job_kills), CaseName());

struct UnaskedStopCase {
    const char* name;
    int sig;
    // The shell puts its own settings back when the job stops, as bash does; dash does not.
    bool shell_restores;
};

void PrintTo(const UnaskedStopCase& c, std::ostream* os) { *os << c.name; }

class QuotallyUnaskedStop : public testing::TestWithParam<UnaskedStopCase> {};

// A stop that no handler sees leaves key mode on, and the shell may undo it; brought
// forward, the wait takes the terminal again, and one key ends it, unechoed.
TEST_P(QuotallyUnaskedStop, TakesTheTerminalAgainWhenBroughtForward)
{
    const UnaskedStopCase& c = GetParam();
    process::TerminalRun run(program, piped_five());
    ASSERT_NO_FATAL_FAILURE(bring_to_wait(run));
    run.signal(c.sig);
    const std::optional<int> stop = run.wait_until_stopped();
    ASSERT_TRUE(stop) << "did not stop";
    EXPECT_EQ(*stop, c.sig);
    if (c.shell_restores) run.set_settings(run.initial_settings());

    run.foreground();
    ASSERT_TRUE(run.wait_for_key_mode()) << "did not take the terminal again";
    ASSERT_TRUE(still_running(run)) << "ended without a key";
    const std::string screen_before_key = run.screen();
    ASSERT_NO_FATAL_FAILURE(expect_key_ends_it(run, "k"));
    EXPECT_EQ(process::escaped(run.screen()), process::escaped(screen_before_key))
        << "the key was echoed";
    expect_terminal_as_found(run);
}

const UnaskedStopCase unasked_stops[] = {
    {"Stop", SIGSTOP, true},
    {"StopShellLeavesKeyMode", SIGSTOP, false},
    {"TtinByKill", SIGTTIN, true},
    {"TtouByKill", SIGTTOU, true},
};

INSTANTIATE_TEST_SUITE_P(Stops, QuotallyUnaskedStop, testing::ValuesIn(unasked_stops), CaseName());

struct BackgroundCase {
    const char* name;
    std::vector<int> ignored_signals;
    std::vector<int> blocked_signals;
};

void PrintTo(const BackgroundCase& c, std::ostream* os) { *os << c.name; }

class QuotallyInBackground : public testing::TestWithParam<BackgroundCase> {};

// Started in the background, it stops before it touches the terminal, whatever whoever
// started it did with SIGTTOU; brought forward, it takes the settings it finds then.
TEST_P(QuotallyInBackground, StopsUntilBroughtForward)
{
    const BackgroundCase& c = GetParam();
    process::Start start = piped_five(process::Place::background, c.ignored_signals);
    start.blocked_signals = c.blocked_signals;
    process::TerminalRun run(program, start);
    ASSERT_TRUE(run.started());
    ASSERT_EQ(process::escaped(run.wait_for_output(result_for("1"))),
              process::escaped(result_for("1")));
    ASSERT_TRUE(run.wait_until_stopped()) << "did not stop in the background";
    expect_settings_as_found(run);

    // The shell's settings when it brings the job forward are the ones to come back to.
    termios shell_settings = run.settings();
    shell_settings.c_cc[VERASE] = '\b';
    run.set_settings(shell_settings);
    run.foreground();
    ASSERT_TRUE(run.wait_for_key_mode()) << "did not take the terminal once brought forward";
    ASSERT_TRUE(still_running(run)) << "ended without a key";
    ASSERT_NO_FATAL_FAILURE(expect_key_ends_it(run, "k"));
    EXPECT_TRUE(process::same_settings(run.settings(), shell_settings))
        << "did not give back the settings it found in the foreground";
    EXPECT_EQ(process::escaped(run.unread_input()), "");
}

const BackgroundCase backgrounds[] = {
    {"Plain", {}, {}},
    {"TtouIgnored", {SIGTTOU}, {}},
    {"TtouBlocked", {}, {SIGTTOU}},
    {"TtinIgnored", {SIGTTIN}, {}},
};

INSTANTIATE_TEST_SUITE_P(Starts, QuotallyInBackground, testing::ValuesIn(backgrounds), CaseName());

struct NoForegroundCase {
    const char* name;
    process::Place place;
    std::vector<int> ignored_signals;
    bool typed_input;  // the number typed at the terminal, its standard input; else piped
};

void PrintTo(const NoForegroundCase& c, std::ostream* os) { *os << c.name; }

class QuotallyWithoutForeground : public testing::TestWithParam<NoForegroundCase> {};

// Where it can never have the terminal's foreground, the wait returns at once, as without
// a console, and the terminal is untouched.
TEST_P(QuotallyWithoutForeground, ReturnsAtOnce)
{
    const NoForegroundCase& c = GetParam();
    process::Start start = piped_five(c.place, c.ignored_signals);
    if (c.typed_input) {
        start.input.reset();
        start.type_ahead = "5\r";
    }
    process::TerminalRun run(program, start);
    ASSERT_TRUE(run.started());
    ASSERT_NO_FATAL_FAILURE(expect_exit(run, 0, "still waiting"));
    EXPECT_EQ(process::escaped(run.all_output()), process::escaped(result_for("1")));
    expect_settings_as_found(run);
}

const NoForegroundCase no_foregrounds[] = {
    // Nothing may stop it for its terminal.
    {"BackgroundWithTtinAndTtouIgnored", process::Place::background, {SIGTTIN, SIGTTOU}, false},
    // Nothing in the session can bring its group forward.
    {"OrphanedInBackground", process::Place::orphaned_background, {}, false},
    // `setsid quotally`: the terminal is its standard input, but not its console.
    {"NoControllingTerminal", process::Place::no_controlling_terminal, {}, true},
};

INSTANTIATE_TEST_SUITE_P(Places, QuotallyWithoutForeground, testing::ValuesIn(no_foregrounds),
                         CaseName());

}  // namespace
