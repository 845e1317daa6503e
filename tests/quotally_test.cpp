#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "process.h"
#include "reading.h"
#include "rows.h"
#include "stream_errors.h"

namespace {

using namespace std::chrono_literals;
using rows::operator<<;

const process::Program program = process::program_under_test(PROGRAM_PATH);

std::string result_for(const char* sum) { return std::string("enter n\nsum of n terms= ") + sum; }

struct SumCase {
    const char* name;
    std::string input;
    const char* sum;
};

class QuotallyWithoutConsole : public testing::TestWithParam<SumCase> {};

// No controlling terminal, as under cron or CI: the key wait returns at once.
TEST_P(QuotallyWithoutConsole, WritesTheSumAndEnds)
{
    const SumCase& c = GetParam();
    const process::Result result = process::run(program, c.input);
    ASSERT_FALSE(result.timed_out) << "hung on input: " << testing::PrintToString(c.input);
    EXPECT_EQ(result.out, program.bytes(result_for(c.sum)))
        << "input: " << testing::PrintToString(c.input);
    EXPECT_EQ(result.err, "");
    EXPECT_PRED1(testing::ExitedWithCode(0), result.status)
        << process::wait_status_text(result.status);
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

INSTANTIATE_TEST_SUITE_P(Sums, QuotallyWithoutConsole, testing::ValuesIn(sums), rows::ByName());

class QuotallyStreamError : public testing::TestWithParam<rows::StreamErrorCase> {};

// A failed read or write is reported with status 1; the run goes on as for n = 0.
TEST_P(QuotallyStreamError, IsReportedWithStatusOne)
{
    rows::expect_stream_error(program, "5\n", GetParam(), result_for("0"));
}

INSTANTIATE_TEST_SUITE_P(Streams, QuotallyStreamError,
                         testing::ValuesIn(rows::stream_error_cases("quotally")), rows::ByName());

// The sum follows from n as the read takes it, whatever the text: 1 for any n of 1 or more.
TEST(QuotallyProperty, SumFollowsTheNumberReadOnGeneratedInputs)
{
    reading::expect_on_generated_texts(program, 20270102, [](const std::string& input) {
        return program.bytes(result_for(reading::n_from(input) >= 1 ? "1" : "0"));
    });
}

// The cases whose standard output is a file or a pipe that is read to its end.
std::vector<rows::StreamErrorCase> stream_errors_at_terminal()
{
    std::vector<rows::StreamErrorCase> cases = rows::stream_error_cases("quotally");
    cases.erase(std::remove_if(cases.begin(), cases.end(),
                               [](const rows::StreamErrorCase& c) { return c.reader_leaves(); }),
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
    start.signals.ignored = std::move(ignored_signals);
    return start;
}

// How long a waiting program is watched to see that it really waits.
constexpr auto pause = 300ms;

// For a message: how the program ended, if it has.
std::string end_if_ended(process::TerminalRun& run)
{
    const std::optional<int> status = run.wait_for_exit(0ms);
    return status ? run.ending(*status) : "still running";
}

// Starts quotally at a terminal and brings it to its key wait, the result shown.
void bring_to_wait(process::TerminalRun& run)
{
    ASSERT_TRUE(run.started());
    const std::string shown = run.wait_for_output(result_for("1"));
    ASSERT_EQ(shown, result_for("1"));
    ASSERT_TRUE(run.wait_for_non_canonical_mode())
        << "never began waiting for a key; " << end_if_ended(run);
}

// The terminal's settings now, without waiting, are those it had before the program started.
void expect_settings_as_found_now(const process::TerminalRun& run)
{
    EXPECT_PRED_FORMAT2(process::same_settings, run.settings(), run.initial_settings());
}

void expect_key_ends_it(process::TerminalRun& run, std::string_view key)
{
    run.type(key);
    rows::expect_exit(run, testing::ExitedWithCode(0),
                      "the key " + testing::PrintToString(key) + " did not end the wait");
}

// The program ended as it should, leaving the terminal as it was and nothing in it unread.
void expect_terminal_as_found(process::TerminalRun& run)
{
    expect_settings_as_found_now(run);
    ASSERT_TRUE(run.wait_for_exit(0ms));
    EXPECT_EQ(run.unread_input(), "");
}

using Clock = std::chrono::steady_clock;

// Pieces of one key reach the program within its 50 ms gap only if no two of them are
// further apart than this by the test's own clock, which leaves the kernel some time to
// pass them on. A run whose typing was held up longer, as a busy machine holds a process up,
// shows nothing of what its row is about.
constexpr auto held_up_past = 40ms;
// A signal that a key raises takes what arrives with it for 300 ms at the most: all of one
// run's typing comes within this, by the test's clock, or the run shows nothing.
constexpr auto all_typed_within = 200ms;

// How a run's typing went: the widest span from the start of one piece to the end of the
// next, and the whole of it.
struct Timing {
    Clock::duration widest{};
    Clock::duration whole{};
    bool held() const { return widest < held_up_past && whole < all_typed_within; }
};

// Types the pieces of one key into a run, timing them.
class Typing {
public:
    Typing(process::TerminalRun& run, Timing& timing) : run_(run), timing_(timing) {}
    void type(std::string_view piece)
    {
        const Clock::time_point start = Clock::now();
        if (!typed_) first_start_ = start;
        run_.type(piece);
        count_until_now();
        typed_ = true;
        previous_start_ = start;
    }
    // What the test did since the last piece began counts too: the next piece must still
    // come in time, and the program may not have waited for it.
    void count_until_now()
    {
        if (!typed_) return;
        const Clock::time_point now = Clock::now();
        timing_.widest = std::max(timing_.widest, now - previous_start_);
        timing_.whole = now - first_start_;
    }

private:
    process::TerminalRun& run_;
    Timing& timing_;
    bool typed_ = false;
    Clock::time_point previous_start_;
    Clock::time_point first_start_;
};

// Starts a run with `attempt`, which also types into it, and starts another for as long as
// the machine held that typing up, at most `attempts` runs. Returns the first run whose
// typing held, for the row to judge; none after a failure to start one, or when no run's
// typing held, which fails the row, saying so: a run that was not seen never passes.
template <typename Attempt> std::unique_ptr<process::TerminalRun> first_run_on_time(Attempt attempt)
{
    constexpr int attempts = 10;
    for (int i = 1; i <= attempts; ++i) {
        std::unique_ptr<process::TerminalRun> run;
        Timing timing;
        attempt(run, timing);
        if (testing::Test::HasFatalFailure()) return nullptr;
        if (timing.held()) return run;
        const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(timing.widest);
        const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(timing.whole);
        std::cout << "[  RETRY   ] run " << i << " of at most " << attempts
                  << ": this test was held up, two pieces of one key " << late.count()
                  << " ms apart, not within " << held_up_past.count() << " ms, or all typed in "
                  << whole.count() << " ms, not within " << all_typed_within.count() << " ms\n";
    }
    ADD_FAILURE() << "in " << attempts << " runs this test was held up every time, past "
                  << held_up_past.count() << " ms between two pieces of one key or past "
                  << all_typed_within.count()
                  << " ms for all of them: the machine was too busy to test it";
    return nullptr;
}

class QuotallyStreamErrorAtTerminal : public testing::TestWithParam<rows::StreamErrorCase> {};

// At a terminal the message comes first, then the wait, and the status is 1 all the same.
TEST_P(QuotallyStreamErrorAtTerminal, ReportsThenWaitsForTheKey)
{
    const rows::StreamErrorCase& c = GetParam();
    process::Start start = piped_five();
    start.streams = c.streams;
    process::TerminalRun run(program, start);
    ASSERT_TRUE(run.started());
    // Standard error and a piped standard output share the fixture's pipe.
    const std::string shown =
        c.streams.stdout_path.empty() ? "enter n\n" + c.err + "sum of n terms= 0" : c.err;
    ASSERT_EQ(run.wait_for_output(shown), shown);
    ASSERT_TRUE(run.wait_for_non_canonical_mode()) << "did not wait for a key";
    ASSERT_TRUE(run.still_running_after(pause)) << "ended without a key: " << end_if_ended(run);
    run.type("k");
    ASSERT_NO_FATAL_FAILURE(
        rows::expect_exit(run, testing::ExitedWithCode(1), "the key did not end the wait"));
    expect_terminal_as_found(run);
}

INSTANTIATE_TEST_SUITE_P(Streams, QuotallyStreamErrorAtTerminal,
                         testing::ValuesIn(stream_errors_at_terminal()), rows::ByName());

// What a user may change with `stty` while the job is stopped: a control character, an
// input flag and a local flag.
void stty_erase(termios& t) { t.c_cc[VERASE] = '\b'; }
void stty_no_icrnl(termios& t) { t.c_iflag &= ~static_cast<tcflag_t>(ICRNL); }
void stty_no_iexten(termios& t) { t.c_lflag &= ~static_cast<tcflag_t>(IEXTEN); }
void stty_no_ixon(termios& t) { t.c_iflag &= ~static_cast<tcflag_t>(IXON); }
// ...an output flag, and what a user may have set before the program starts.
void stty_no_opost(termios& t) { t.c_oflag &= ~static_cast<tcflag_t>(OPOST); }
void stty_igncr(termios& t) { t.c_iflag |= IGNCR; }

struct WaitCase {
    const char* name;
    std::optional<std::string> input;  // through a pipe; absent: typed at the terminal
    std::string type_ahead;
    int descriptors_open_until = 0;    // left open by its parent
    void (*stty)(termios&) = nullptr;  // as the terminal's settings were left before
    std::string key = "k";
};

class QuotallyAtTerminal : public testing::TestWithParam<WaitCase> {};

// Neither standard input nor keys typed before the wait end it; one key does, unechoed.
TEST_P(QuotallyAtTerminal, WaitsForOneKeyAndLeavesTerminalAsFound)
{
    const WaitCase& c = GetParam();
    process::Start start;
    start.input = c.input;
    start.type_ahead = c.type_ahead;
    start.descriptors_open_until = c.descriptors_open_until;
    start.terminal_settings = c.stty;
    process::TerminalRun run(program, start);
    ASSERT_NO_FATAL_FAILURE(bring_to_wait(run));
    ASSERT_TRUE(run.still_running_after(pause)) << "ended without a key: " << end_if_ended(run);
    const std::string screen_before_key = run.screen();

    ASSERT_NO_FATAL_FAILURE(expect_key_ends_it(run, c.key));
    EXPECT_EQ(run.screen(), screen_before_key) << "the key was echoed";
    expect_terminal_as_found(run);
}

const WaitCase inputs[] = {
    {"NumberFromPipe", "5\n", ""},
    {"MoreLinesInPipe", "5\n6\nq\n", ""},
    {"NumberWithoutLineBreakFromPipe", "5", ""},
    {"NumberTypedAtTerminal", std::nullopt, "5\r"},
    {"TextAfterNumberOnTheLine", std::nullopt, "5 and more\r"},
    {"TypedAheadOfTheWait", std::nullopt, "5\rxy\r"},
    // Its terminal's descriptor, past 1100, is past what select can wait on.
    {"ManyDescriptorsLeftOpen", "5\n", "", 1100},
    // Enter is a key, also where the terminal drops carriage returns; so given back.
    {"EnterUnderIgncr", "5\n", "", 0, stty_igncr, "\r"},
};

INSTANTIATE_TEST_SUITE_P(Inputs, QuotallyAtTerminal, testing::ValuesIn(inputs), rows::ByName());

// A file that holds `text` for as long as it lives. (Under an emulator a start by posix_spawn
// may return before the program has opened its files: they stay until the row ends.)
class TextFile {
public:
    TextFile(std::string path, const std::string& text) : path_(std::move(path))
    {
        std::ofstream(path_) << text;
    }
    ~TextFile() { (void)std::remove(path_.c_str()); }
    TextFile(const TextFile&) = delete;
    TextFile& operator=(const TextFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Leading a session of its own, as a terminal emulator starts it, with the number from a file
// and its output at the terminal: the terminal shows the prompt and the sum, its line break
// made \r\n on the way, and nothing of the key that ends the wait.
TEST(QuotallyOutputAtTerminal, ShowsTheSumThenWaitsForOneKeyUnechoed)
{
    const TextFile number(testing::TempDir() + "quotally-number-" + std::to_string(getpid()),
                          "5\n");
    process::Start start;
    start.place = process::Place::session_leader;
    start.streams.stdin_path = number.path();
    start.output_at_terminal = true;
    process::TerminalRun run(program, start);
    ASSERT_TRUE(run.started());
    const std::string shown = "enter n\r\nsum of n terms= 1";
    const auto sum_shown = [&](const std::string& screen) {
        return screen.find(shown) != std::string::npos;
    };
    ASSERT_EQ(run.wait_for_screen(sum_shown), shown);
    ASSERT_TRUE(run.wait_for_non_canonical_mode())
        << "never began waiting for a key; " << end_if_ended(run);
    ASSERT_TRUE(run.still_running_after(pause)) << "ended without a key: " << end_if_ended(run);
    ASSERT_NO_FATAL_FAILURE(expect_key_ends_it(run, "k"));
    EXPECT_EQ(run.screen(), shown) << "the key was echoed";
    expect_terminal_as_found(run);
}

// From the user's side the wait begins when the sum shows: a key typed the moment it shows
// ends the wait, unechoed, and nothing is left. The moment is short, so it is tried often.
TEST(QuotallyKeyAsTheSumShows, EndsTheWaitUnechoed)
{
    for (int i = 1; i <= 20; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        process::TerminalRun run(program, piped_five());
        ASSERT_TRUE(run.started());
        ASSERT_EQ(run.wait_for_output(result_for("1")), result_for("1"));
        run.type("k");
        ASSERT_NO_FATAL_FAILURE(rows::expect_exit(run, testing::ExitedWithCode(0),
                                                  "the key was lost, and the wait went on"));
        EXPECT_EQ(run.screen().find('k'), std::string::npos) << "the key was echoed";
        expect_terminal_as_found(run);
    }
}

struct KeyCase {
    const char* name;
    std::vector<std::string> pieces;  // typed this far apart, as over a slow link:
    std::chrono::milliseconds gap = 10ms;
    int ended_by = 0;  // the signal that a key of them raises, which ends the program
};

// `text` pasted at the terminal, which sends it 512 bytes every 2 ms: many pieces, each
// more than the program reads at once, and few enough that a busy machine seldom holds the
// typing up.
KeyCase paste(const char* name, const std::string& text, int ended_by = 0)
{
    KeyCase c{name, {}, 2ms, ended_by};
    for (std::size_t at = 0; at < text.size(); at += 512) c.pieces.push_back(text.substr(at, 512));
    return c;
}

// 600 short lines for a shell to run, with `key` in the first, and a last that would show
// that the shell ran them.
std::string lines(const std::string& key = "")
{
    std::string text = "echo one" + key + "\n";
    for (int i = 2; i <= 600; ++i) text += "echo " + std::to_string(i) + "\n";
    return text + "touch pasted\n";
}

// quotally waiting for its key, and the key's pieces typed `c.gap` apart: the first run in
// which the machine let the typing keep to its gaps, or none, the row then having failed.
std::unique_ptr<process::TerminalRun> typed_on_time(const KeyCase& c)
{
    return first_run_on_time([&](std::unique_ptr<process::TerminalRun>& attempt, Timing& timing) {
        attempt = std::make_unique<process::TerminalRun>(program, piped_five());
        ASSERT_NO_FATAL_FAILURE(bring_to_wait(*attempt));
        Typing typing(*attempt, timing);
        for (const std::string& piece : c.pieces) {
            if (&piece != &c.pieces.front()) std::this_thread::sleep_for(c.gap);
            typing.type(piece);
        }
    });
}

class QuotallyKey : public testing::TestWithParam<KeyCase> {};

// However its bytes arrive, one key ends the wait and leaves nothing for the shell; so does
// a key that ends the program by its signal.
TEST_P(QuotallyKey, EndsTheWaitAsOneKey)
{
    const KeyCase& c = GetParam();
    const auto run = typed_on_time(c);
    if (!run) return;
    if (c.ended_by != 0) {
        ASSERT_NO_FATAL_FAILURE(rows::expect_exit(*run, testing::KilledBySignal(c.ended_by),
                                                  "still running after the signal"));
    } else {
        ASSERT_NO_FATAL_FAILURE(
            rows::expect_exit(*run, testing::ExitedWithCode(0), "still waiting"));
    }
    expect_terminal_as_found(*run);
}

const KeyCase keys[] = {
    // All that arrives within 50 ms of the byte before goes with the key.
    {"UpArrowInTwoPieces", {"\x1b", "[A"}},
    {"UpArrowByteByByte", {"\x1b", "[", "A"}},
    {"UpArrowByteByByteFarApart", {"\x1b", "[", "A"}, 35ms},
    {"F5ByteByByte", {"\x1b", "[", "1", "5", "~"}},
    {"LoneEscape", {"\x1b"}},
    {"PasteLongerThanOneRead", {std::string(100, 'x')}},
    // One UTF-8 character of several bytes is one key.
    {"EAcuteInTwoPieces", {"\xc3", "\xa9"}},
    {"EuroSignByteByByte", {"\xe2", "\x82", "\xac"}},
    {"EmojiByteByByte", {"\xf0", "\x9f", "\x98", "\x80"}},
    // Nothing of a paste is left for the shell to run, however the program ends.
    paste("PasteOfManyLines", lines()),
    paste("PasteWithCtrlC", lines("\x03"), SIGINT),
    paste("PasteWithCtrlBackslash", lines("\x1c"), SIGQUIT),
    // Flow control is off for the wait: Ctrl-S is a key, not a pause of the output.
    {"CtrlS", {"\x13"}},
};

INSTANTIATE_TEST_SUITE_P(Keys, QuotallyKey, testing::ValuesIn(keys), rows::ByName());

// A paste that begins with Ctrl-Z stops the program, and all of it goes with the stop, as
// with Ctrl-C: nothing is left for the shell to run, and nothing is taken for the key once
// the program is brought back, where it waits for the key again.
TEST(QuotallyPasteBeginningWithCtrlZ, StopsAndLeavesNothing)
{
    const KeyCase c = paste("PasteBeginningWithCtrlZ", "\x1a" + lines());
    const auto run = typed_on_time(c);
    if (!run) return;
    ASSERT_TRUE(run->wait_until_stopped()) << "did not stop; " << end_if_ended(*run);
    expect_settings_as_found_now(*run);
    run->foreground();
    ASSERT_TRUE(run->wait_for_non_canonical_mode())
        << "did not take the terminal again; " << end_if_ended(*run);
    ASSERT_TRUE(run->still_running_after(pause))
        << "the rest of the paste was the key: " << end_if_ended(*run);
    ASSERT_NO_FATAL_FAILURE(expect_key_ends_it(*run, "k"));
    expect_terminal_as_found(*run);
}

struct SignalCase {
    const char* name;
    std::string keys;  // typed at the terminal, or else
    int sig;           // sent to the program, or else
    // raised by the write of the sum, standard output's reader having gone once the prompt
    // was in, before the wait
    bool raised_by_the_sums_write = false;
};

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
    process::Start start = piped_five();
    if (c.raised_by_the_sums_write) start.streams.reader_leaves_after = "enter n\n";
    process::TerminalRun run(program, start);
    if (c.raised_by_the_sums_write) {
        ASSERT_TRUE(run.started());
    } else {
        ASSERT_NO_FATAL_FAILURE(bring_to_wait(run));
        deliver(run, c);
    }
    ASSERT_NO_FATAL_FAILURE(
        rows::expect_exit(run, testing::KilledBySignal(c.sig), "still running after the signal"));
    EXPECT_PRED_FORMAT2(process::same_settings, run.settings(), run.initial_settings());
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
    // The terminal is the wait's already as the sum is written.
    {"PipeRaisedByTheSumsWrite", "", SIGPIPE, true},
};

INSTANTIATE_TEST_SUITE_P(Signals, QuotallySignal, testing::ValuesIn(signals), rows::ByName());

class QuotallySignalWhileInputGoesOn : public testing::TestWithParam<SignalCase> {};

// A byte every 20 ms, as a held key's repeats or mouse reports come, never lets the terminal
// fall quiet: a signal that ends the program ends it all the same, while they go on.
TEST_P(QuotallySignalWhileInputGoesOn, EndsItWhileBytesKeepComing)
{
    const SignalCase& c = GetParam();
    constexpr auto every = 20ms;
    // The first bytes are a key, which the program takes while they keep coming: they do
    // so only where the machine did not hold them up. A Ctrl-Z within a key waits for the
    // key to be whole, so it comes first, and the bytes after it.
    const int key_bytes = c.sig == SIGTSTP ? 0 : 4;
    const auto run =
        first_run_on_time([&](std::unique_ptr<process::TerminalRun>& attempt, Timing& timing) {
            attempt = std::make_unique<process::TerminalRun>(program, piped_five());
            ASSERT_NO_FATAL_FAILURE(bring_to_wait(*attempt));
            Typing typing(*attempt, timing);
            for (int i = 0; i < key_bytes; ++i) {
                if (i > 0) std::this_thread::sleep_for(every);
                typing.type("x");
            }
            if (key_bytes > 0) std::this_thread::sleep_for(every);
            // Held up past the key's gap, the program may have taken the bytes for a whole key
            // and ended: nothing is sent to it then, and the run is made again.
            typing.count_until_now();
            if (!timing.held()) return;
            deliver(*attempt, c);
            typing.count_until_now();
        });
    if (!run) return;
    const Clock::time_point delivered = Clock::now();
    // Ctrl-Z stops it, the rest end it.
    const auto done = [&] {
        return c.sig == SIGTSTP ? run->wait_until_stopped(every).has_value()
                                : run->wait_for_exit(every).has_value();
    };
    bool ended = false;
    while (!(ended = done()) && Clock::now() < delivered + process::default_timeout) {
        run->type("x");
    }
    if (!ended) FAIL() << "still running while bytes kept coming";
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - delivered);
    std::cout << "ended or stopped " << took.count() << " ms after the signal\n";
    expect_settings_as_found_now(*run);
    if (c.sig == SIGTSTP) {
        EXPECT_EQ(run->wait_until_stopped(0ms), SIGTSTP) << end_if_ended(*run);
        return;
    }
    const std::optional<int> status = run->wait_for_exit(0ms);
    if (!status) FAIL() << "stopped, not ended";
    EXPECT_PRED1(testing::KilledBySignal(c.sig), *status) << run->ending(*status);
}

const SignalCase signals_while_input_goes_on[] = {
    {"CtrlC", "\x03", SIGINT},
    {"Term", "", SIGTERM},
    {"CtrlZ", "\x1a", SIGTSTP},
};

INSTANTIATE_TEST_SUITE_P(Signals, QuotallySignalWhileInputGoesOn,
                         testing::ValuesIn(signals_while_input_goes_on), rows::ByName());

struct HeldSignalCase {
    const char* name;
    std::vector<int> ignored_signals;  // by whoever started the program
    std::vector<int> blocked_signals;
    std::vector<int> sent = {SIGTERM, SIGUSR1};
};

class QuotallyHeldSignal : public testing::TestWithParam<HeldSignalCase> {};

// A signal ignored or blocked when the program starts stays so through the wait.
TEST_P(QuotallyHeldSignal, DoesNotEndTheWait)
{
    const HeldSignalCase& c = GetParam();
    process::Start start = piped_five(process::Place::foreground, c.ignored_signals);
    start.signals.blocked = c.blocked_signals;
    process::TerminalRun run(program, start);
    ASSERT_NO_FATAL_FAILURE(bring_to_wait(run));
    for (const int sig : c.sent) run.signal(sig);
    ASSERT_TRUE(run.still_running_after(pause)) << "ended by the signal: " << end_if_ended(run);
    ASSERT_FALSE(run.wait_until_stopped(0ms)) << "stopped by the signal";
    ASSERT_NO_FATAL_FAILURE(expect_key_ends_it(run, "k"));
    expect_terminal_as_found(run);
}

const HeldSignalCase held_signals[] = {
    {"Ignored", {SIGTERM, SIGUSR1}, {}},
    {"Blocked", {}, {SIGTERM, SIGUSR1}},
    // The wait sets SIGTTOU to stop it while it changes the terminal, and no longer.
    {"TtouIgnored", {SIGTTOU}, {}, {SIGTTOU}},
};

INSTANTIATE_TEST_SUITE_P(Signals, QuotallyHeldSignal, testing::ValuesIn(held_signals),
                         rows::ByName());

struct StopCase {
    const char* name;
    std::string keys;  // typed at the terminal, or else
    int sig;           // sent to the program
    std::vector<int> ignored_signals;
    int times;                     // stopped and brought back this often
    bool continued_again = false;  // then sent SIGCONT, as `kill -CONT` does
    // The key typed with the last `fg`, before the wait has taken the terminal again: the
    // shell read the line `fg` and left what came after it, which is the key.
    bool key_typed_with_fg = false;
};

class QuotallyStop : public testing::TestWithParam<StopCase> {};

// Stopped, it gives the terminal back; brought forward (`fg`), it takes it again and waits on.
TEST_P(QuotallyStop, RestoresTerminalWhileStoppedAndWaitsAgain)
{
    const StopCase& c = GetParam();
    process::TerminalRun run(program, piped_five(process::Place::foreground, c.ignored_signals));
    ASSERT_NO_FATAL_FAILURE(bring_to_wait(run));
    for (int i = 1; i <= c.times; ++i) {
        deliver(run, {c.name, c.keys, c.sig});
        ASSERT_TRUE(run.wait_until_stopped()) << "did not stop, time " << i;
        expect_settings_as_found_now(run);
        if (i == c.times && c.key_typed_with_fg) {
            run.type("k");
            run.foreground();
            ASSERT_NO_FATAL_FAILURE(rows::expect_exit(run, testing::ExitedWithCode(0),
                                                      "the key typed with fg was dropped"));
            expect_terminal_as_found(run);
            return;
        }
        run.foreground();
        ASSERT_TRUE(run.wait_for_non_canonical_mode()) << "did not take the terminal again";
    }
    if (c.continued_again) {
        run.signal(SIGCONT);
        ASSERT_FALSE(run.wait_until_stopped(pause)) << "stopped again, unasked";
    }
    ASSERT_TRUE(run.still_running_after(pause)) << "ended without a key: " << end_if_ended(run);
    ASSERT_NO_FATAL_FAILURE(expect_key_ends_it(run, "k"));
    expect_terminal_as_found(run);
}

const StopCase stops[] = {
    {"CtrlZ", "\x1a", SIGTSTP, {}, 1},
    {"Tstp", "", SIGTSTP, {}, 1},
    {"CtrlZWithSigcontIgnored", "\x1a", SIGTSTP, {SIGCONT}, 1},
    {"CtrlZTwice", "\x1a", SIGTSTP, {}, 2},
    {"CtrlZThenCont", "\x1a", SIGTSTP, {}, 1, true},
    {"CtrlZThenKeyTypedWithFg", "\x1a", SIGTSTP, {}, 1, false, true},
};

INSTANTIATE_TEST_SUITE_P(Stops, QuotallyStop, testing::ValuesIn(stops), rows::ByName());

// First in a session of its own, as under `ssh -t` or `tmux new-session`, its process group
// is orphaned and the kernel drops the stop: the wait goes on at once, in non-canonical mode.
TEST(QuotallyStopInOwnSession, WaitsOnForOneKey)
{
    process::TerminalRun run(program, piped_five(process::Place::session_leader));
    ASSERT_NO_FATAL_FAILURE(bring_to_wait(run));
    run.type("\x1a");
    ASSERT_TRUE(run.still_running_after(pause)) << "ended without a key: " << end_if_ended(run);
    ASSERT_FALSE(run.wait_until_stopped(0ms)) << "stopped, though nothing could continue it";
    ASSERT_TRUE(run.wait_for_non_canonical_mode()) << "did not take the terminal again";
    ASSERT_NO_FATAL_FAILURE(expect_key_ends_it(run, "k"));
    expect_terminal_as_found(run);
}

struct EntrypointCase {
    const char* name;
    std::string keys;  // typed at the terminal, or else
    int sig;           // sent to the program
    // How it ends: with this status, as a shell reports an end by the signal; 0: the wait
    // goes on, and a key ends it.
    int status;
};

class QuotallyContainerEntrypoint : public testing::TestWithParam<EntrypointCase> {};

// As a container's entrypoint with a terminal, the first process of its PID namespace, it
// waits as anywhere; the kernel drops the signals that it sends itself with their default
// action, so one that ends it ends it with the status of an end by that signal, and a stop,
// as where nothing could continue it, lets the wait go on.
TEST_P(QuotallyContainerEntrypoint, EndsOrGoesOnPromptly)
{
    if (!process::namespaces_available()) {
        GTEST_SKIP() << "this machine lets no test start a program in namespaces of its own";
    }
    const EntrypointCase& c = GetParam();
    process::TerminalRun run(program, piped_five(process::Place::container_entrypoint));
    ASSERT_NO_FATAL_FAILURE(bring_to_wait(run));
    deliver(run, {c.name, c.keys, c.sig});
    if (c.status == 0) {
        ASSERT_TRUE(run.still_running_after(pause)) << "ended without a key: " << end_if_ended(run);
        ASSERT_TRUE(run.wait_for_non_canonical_mode()) << "did not take the terminal again";
        ASSERT_NO_FATAL_FAILURE(expect_key_ends_it(run, "k"));
    } else {
        ASSERT_NO_FATAL_FAILURE(rows::expect_exit(run, testing::ExitedWithCode(c.status),
                                                  "still waiting after the signal"));
    }
    expect_terminal_as_found(run);
}

const EntrypointCase entrypoints[] = {
    // Typed...
    {"CtrlC", "\x03", SIGINT, 128 + SIGINT},
    {"CtrlBackslash", "\x1c", SIGQUIT, 128 + SIGQUIT},
    // ...or sent from outside, as `docker stop` and `docker kill -s HUP` send them.
    {"Term", "", SIGTERM, 128 + SIGTERM},
    {"Hup", "", SIGHUP, 128 + SIGHUP},
    // The stop is dropped.
    {"CtrlZ", "\x1a", SIGTSTP, 0},
};

INSTANTIATE_TEST_SUITE_P(Places, QuotallyContainerEntrypoint, testing::ValuesIn(entrypoints),
                         rows::ByName());

struct HeldOutputCase {
    const char* name;
    std::string keys;  // typed at the terminal, or else
    int sig;           // sent to the program
    // Stopped by it, then brought forward, the shell's settings put back for a stop that
    // no handler sees; else it goes on, or ends by `sig`.
    bool stops;
    // Continued in the background (`bg`) instead, where, with SIGTTIN and SIGTTOU ignored
    // by whoever started it, nothing can stop it for its terminal: the wait returns at once.
    bool backgrounded = false;
};

class QuotallyHeldOutput : public testing::TestWithParam<HeldOutputCase> {};

// While the sum's write waits for a reader that has stopped reading, the terminal is already
// the wait's: Ctrl-Z stops the program there with the terminal given back, and brought
// forward, it takes it again; SIGCONT fails nothing; and Ctrl-C ends it.
TEST_P(QuotallyHeldOutput, StopsOrEndsWhileTheSumWaitsToBeWritten)
{
    const HeldOutputCase& c = GetParam();
    process::Start start;
    if (c.backgrounded) start.signals.ignored = {SIGTTIN, SIGTTOU};
    process::TerminalRun run(program, start);
    ASSERT_TRUE(run.started());
    ASSERT_EQ(run.wait_for_output("enter n\n"), "enter n\n");
    run.hold_output();
    run.type("5\r");
    ASSERT_TRUE(run.wait_for_non_canonical_mode()) << "never readied the terminal for the key";
    deliver(run, {c.name, c.keys, c.sig});
    if (c.stops) {
        const std::optional<int> stop = run.wait_until_stopped();
        if (!stop) FAIL() << "did not stop while the sum waited to be written";
        EXPECT_EQ(*stop, c.sig);
        if (c.sig != SIGTSTP) run.set_settings(run.initial_settings());
        expect_settings_as_found_now(run);
        if (c.backgrounded) {
            run.background();
            EXPECT_EQ(run.all_output(), result_for("1"));
            ASSERT_NO_FATAL_FAILURE(rows::expect_exit(run, testing::ExitedWithCode(0),
                                                      "still waiting in the background"));
            expect_settings_as_found_now(run);
            return;
        }
        run.foreground();
    } else if (c.sig != SIGCONT) {
        ASSERT_NO_FATAL_FAILURE(rows::expect_exit(run, testing::KilledBySignal(c.sig),
                                                  "still running after the signal"));
        expect_settings_as_found_now(run);
        return;
    }
    EXPECT_EQ(run.wait_for_output(result_for("1")), "enter n\n" + result_for("1").substr(8));
    ASSERT_TRUE(run.wait_for_non_canonical_mode()) << "did not take the terminal again";
    ASSERT_TRUE(run.still_running_after(pause)) << "ended without a key: " << end_if_ended(run);
    ASSERT_NO_FATAL_FAILURE(expect_key_ends_it(run, "k"));
    EXPECT_EQ(run.all_output(), result_for("1")) << "the write failed";
    expect_terminal_as_found(run);
}

const HeldOutputCase held_outputs[] = {
    {"CtrlZ", "\x1a", SIGTSTP, true},
    {"CtrlZThenBgWithTtinAndTtouIgnored", "\x1a", SIGTSTP, true, true},
    {"Stop", "", SIGSTOP, true},
    {"Cont", "", SIGCONT, false},
    {"CtrlC", "\x03", SIGINT, false},
};

INSTANTIATE_TEST_SUITE_P(Writes, QuotallyHeldOutput, testing::ValuesIn(held_outputs),
                         rows::ByName());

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
    ASSERT_TRUE(run.wait_for_non_canonical_mode()) << "did not take the terminal again";
    ASSERT_NO_FATAL_FAILURE(expect_key_ends_it(run, "k"));
    EXPECT_PRED_FORMAT2(process::same_settings, run.settings(), changed)
        << "the changes were undone";
    EXPECT_EQ(run.unread_input(), "");
}

struct StopWithinAKeyCase {
    const char* name;
    int stops_before;  // Ctrl-Z and `fg` before the key this often
};

class QuotallyStopWithinAKey : public testing::TestWithParam<StopWithinAKeyCase> {};

// Ctrl-Z between the bytes of a key: the key stays whole, and the stop comes once it is in,
// with the terminal given back.
TEST_P(QuotallyStopWithinAKey, KeyStaysWholeAndTheStopComesAfter)
{
    const auto run =
        first_run_on_time([&](std::unique_ptr<process::TerminalRun>& attempt, Timing& timing) {
            attempt = std::make_unique<process::TerminalRun>(program, piped_five());
            process::TerminalRun& terminal = *attempt;
            ASSERT_NO_FATAL_FAILURE(bring_to_wait(terminal));
            for (int i = 0; i < GetParam().stops_before; ++i) {
                terminal.type("\x1a");
                ASSERT_TRUE(terminal.wait_until_stopped()) << "did not stop";
                terminal.foreground();
                ASSERT_TRUE(terminal.wait_for_non_canonical_mode())
                    << "did not take the terminal again";
            }
            Typing typing(terminal, timing);
            typing.type("\x1b");
            // Ctrl-Z drops what is typed and unread: the key has begun once its first byte is read.
            const bool read = terminal.wait_until_read();
            typing.count_until_now();
            if (!timing.held()) return;  // the program may have taken a key of one byte
            ASSERT_TRUE(read) << "the key's first byte was never read";
            terminal.type("\x1a");
            std::this_thread::sleep_for(10ms);
            typing.type("[A");
        });
    if (!run) return;
    ASSERT_TRUE(run->wait_until_stopped()) << "the stop was lost";
    expect_settings_as_found_now(*run);
    run->foreground();
    ASSERT_NO_FATAL_FAILURE(
        rows::expect_exit(*run, testing::ExitedWithCode(0), "still running once brought forward"));
    expect_terminal_as_found(*run);
}

const StopWithinAKeyCase stops_within_a_key[] = {
    {"First", 0},
    {"AfterCtrlZAndFg", 1},
};

INSTANTIATE_TEST_SUITE_P(Stops, QuotallyStopWithinAKey, testing::ValuesIn(stops_within_a_key),
                         rows::ByName());

// Stopped by SIGSTOP within a key and continued in the background (`bg`), the program stops
// for its terminal as it gives it back; brought forward, it drops what was typed at the
// terminal meanwhile, as it drops all that is typed and unread when it ends.
TEST(QuotallyGivingBackFromTheBackground, DropsWhatWasTypedMeanwhile)
{
    const auto run =
        first_run_on_time([&](std::unique_ptr<process::TerminalRun>& attempt, Timing& timing) {
            attempt = std::make_unique<process::TerminalRun>(program, piped_five());
            process::TerminalRun& terminal = *attempt;
            ASSERT_NO_FATAL_FAILURE(bring_to_wait(terminal));
            Typing typing(terminal, timing);
            typing.type("\x1b");
            // Stopped once the key has begun, and before it is whole.
            const bool read = terminal.wait_until_read();
            terminal.signal(SIGSTOP);
            typing.count_until_now();
            if (!timing.held()) return;
            ASSERT_TRUE(read) << "the key's first byte was never read";
        });
    if (!run) return;
    std::optional<int> stop = run->wait_until_stopped();
    if (!stop) FAIL() << "did not stop; " << end_if_ended(*run);
    EXPECT_EQ(*stop, SIGSTOP);
    run->background();
    stop = run->wait_until_stopped();
    if (!stop) FAIL() << "did not stop to give the terminal back; " << end_if_ended(*run);
    EXPECT_EQ(*stop, SIGTTOU);
    const std::string line = "echo typed meanwhile\r";
    run->type(line);
    ASSERT_TRUE(run->wait_until_queued(line.size())) << "the line never reached the terminal";
    run->foreground();
    ASSERT_NO_FATAL_FAILURE(
        rows::expect_exit(*run, testing::ExitedWithCode(0), "still running once brought forward"));
    expect_terminal_as_found(*run);
}

struct JobKillCase {
    const char* name;
    bool backgrounded;  // `bg` before the kill
    int sig;
    // Stopped by SIGSTOP, which no handler sees, in non-canonical mode; the shell puts its own
    // settings back, as bash does. Else by Ctrl-Z.
    bool unasked_stop = false;
    // Then, while it is stopped, a change made with `stty`, and what is typed at the shell.
    void (*stty)(termios&) = nullptr;
    const char* typed = "";
    // The signal sent to it alone, with no SIGCONT (as `kill -TERM PID`), then `fg`; else
    // as `kill %1`.
    bool then_fg = false;
};

class QuotallyStoppedJob : public testing::TestWithParam<JobKillCase> {};

// A stopped job, or one continued in the background, dies by the signal that the shell
// sends it, and leaves the terminal to the shell as the shell has it.
TEST_P(QuotallyStoppedJob, DiesByTheSignalItIsSent)
{
    const JobKillCase& c = GetParam();
    process::TerminalRun run(program, piped_five());
    ASSERT_NO_FATAL_FAILURE(bring_to_wait(run));
    if (c.unasked_stop) {
        run.signal(SIGSTOP);
    } else {
        run.type("\x1a");
    }
    ASSERT_TRUE(run.wait_until_stopped()) << "did not stop";
    if (c.unasked_stop) run.set_settings(run.initial_settings());
    termios expected = run.initial_settings();
    if (c.stty != nullptr) {
        c.stty(expected);
        run.set_settings(expected);
    }
    if (*c.typed != '\0') {
        run.type(c.typed);
        // Echoed once the terminal's line editing holds it, where a flush can drop it.
        const auto echoed = [&](const std::string& screen) {
            return screen.find(c.typed) != std::string::npos;
        };
        ASSERT_TRUE(echoed(run.wait_for_screen(echoed))) << "what was typed never reached it";
    }
    if (c.then_fg) {
        run.signal(c.sig);
        run.foreground();
        ASSERT_NO_FATAL_FAILURE(rows::expect_exit(run, testing::KilledBySignal(c.sig),
                                                  "still running after the signal"));
        EXPECT_PRED_FORMAT2(process::same_settings, run.settings(), expected)
            << "did not leave the settings that the shell had";
        EXPECT_EQ(run.unread_input(), "");
        return;
    }
    if (c.backgrounded) {
        run.background();
        // In the background it needs its terminal, and stops for it.
        const std::optional<int> stop = run.wait_until_stopped();
        if (!stop) FAIL() << "did not stop in the background";
        EXPECT_EQ(*stop, SIGTTOU);
    }
    run.kill_job(c.sig);
    ASSERT_NO_FATAL_FAILURE(
        rows::expect_exit(run, testing::KilledBySignal(c.sig), "still running after the signal"));
    expect_settings_as_found_now(run);
}

const JobKillCase job_kills[] = {
    {"KillPercentOne", false, SIGTERM},
    // What bash sends its stopped jobs when it exits.
    {"Hup", false, SIGHUP},
    {"Int", false, SIGINT},
    {"KillAfterBg", true, SIGTERM},
    // Its handler, in the background, leaves the terminal alone: it dies, not stops for it.
    {"KillAfterUnaskedStop", false, SIGTERM, true},
    // Given back at Ctrl-Z, the terminal is the shell's until the wait takes it again: the
    // handler leaves it alone.
    {"TermThenFgAfterCtrlZAndStty", false, SIGTERM, false, stty_erase, "", true},
    // The wait's mode may still be on, and is put back, dropping what is unread: here a
    // part of a line that the line discipline holds.
    {"TermThenFgAfterUnaskedStopAndAPartLine", false, SIGTERM, true, nullptr, "ab", true},
};

INSTANTIATE_TEST_SUITE_P(Kills, QuotallyStoppedJob, testing::ValuesIn(job_kills), rows::ByName());

struct UnaskedStopCase {
    const char* name;
    int sig;
    // The shell puts its own settings back when the job stops, as bash does; dash does not.
    bool shell_restores;
    void (*stty)(termios&);  // then a change made while the job is stopped, or none
    bool backgrounded;       // `bg`; else `fg`
    std::vector<int> ignored_signals;
    std::vector<int> blocked_signals;
};

class QuotallyUnaskedStop : public testing::TestWithParam<UnaskedStopCase> {};

// A stop that no handler sees leaves the terminal in non-canonical mode, and the shell may undo it;
// brought forward, the wait takes the terminal again, and one key ends it, unechoed.
TEST_P(QuotallyUnaskedStop, TakesTheTerminalAgainWhenBroughtForward)
{
    const UnaskedStopCase& c = GetParam();
    process::Start start = piped_five(process::Place::foreground, c.ignored_signals);
    start.signals.blocked = c.blocked_signals;
    process::TerminalRun run(program, start);
    ASSERT_NO_FATAL_FAILURE(bring_to_wait(run));
    run.signal(c.sig);
    const std::optional<int> stop = run.wait_until_stopped();
    if (!stop) FAIL() << "did not stop";
    EXPECT_EQ(*stop, c.sig);
    if (c.shell_restores) run.set_settings(run.initial_settings());
    // The settings to be left in the end: those the program found, with the change. Where
    // the shell left the wait's own in place, what the wait set goes back as it was.
    termios shell_settings = run.settings();
    termios expected = run.initial_settings();
    if (c.stty != nullptr) {
        c.stty(shell_settings);
        run.set_settings(shell_settings);
        c.stty(expected);
    }

    if (c.backgrounded) {
        // It can never have the terminal now: the wait returns at once.
        run.background();
        ASSERT_NO_FATAL_FAILURE(
            rows::expect_exit(run, testing::ExitedWithCode(0), "still waiting in the background"));
        EXPECT_PRED_FORMAT2(process::same_settings, run.settings(), expected)
            << "changed the shell's settings from the background";
        return;
    }
    run.foreground();
    ASSERT_TRUE(run.wait_for_non_canonical_mode()) << "did not take the terminal again";
    ASSERT_TRUE(run.still_running_after(pause)) << "ended without a key: " << end_if_ended(run);
    const std::string screen_before_key = run.screen();
    ASSERT_NO_FATAL_FAILURE(expect_key_ends_it(run, "k"));
    EXPECT_EQ(run.screen(), screen_before_key) << "the key was echoed";
    EXPECT_PRED_FORMAT2(process::same_settings, run.settings(), expected)
        << "did not give back the settings it found when brought forward";
    EXPECT_EQ(run.unread_input(), "");
}

const UnaskedStopCase unasked_stops[] = {
    {"Stop", SIGSTOP, true, nullptr, false, {}, {}},
    {"StopShellLeavesNonCanonical", SIGSTOP, false, nullptr, false, {}, {}},
    {"TtinByKill", SIGTTIN, true, nullptr, false, {}, {}},
    {"TtouByKill", SIGTTOU, true, nullptr, false, {}, {}},
    // The change sticks, though the rest of the settings are still the wait's own.
    {"StopShellLeavesNonCanonicalSttyErase", SIGSTOP, false, stty_erase, false, {}, {}},
    {"StopShellLeavesNonCanonicalSttyNoIcrnl", SIGSTOP, false, stty_no_icrnl, false, {}, {}},
    {"StopShellLeavesNonCanonicalSttyNoIexten", SIGSTOP, false, stty_no_iexten, false, {}, {}},
    {"StopShellLeavesNonCanonicalSttyNoOpost", SIGSTOP, false, stty_no_opost, false, {}, {}},
    // Where the shell put line mode back, a change of what the wait too sets sticks.
    {"StopSttyNoIxon", SIGSTOP, true, stty_no_ixon, false, {}, {}},
    // SIGCONT, blocked by whoever started it, still reaches the wait.
    {"StopWithSigcontBlocked", SIGSTOP, true, nullptr, false, {}, {SIGCONT}},
    // ...and so does SIGCONT ignored by whoever started it.
    {"StopWithSigcontIgnored", SIGSTOP, true, nullptr, false, {SIGCONT}, {}},
    // Nothing may stop it for its terminal, nor does it write the terminal from there.
    {"StopBgWithTtinTtouIgnored", SIGSTOP, true, stty_erase, true, {SIGTTIN, SIGTTOU}, {}},
};

INSTANTIATE_TEST_SUITE_P(Stops, QuotallyUnaskedStop, testing::ValuesIn(unasked_stops),
                         rows::ByName());

// SIGKILL leaves the terminal in non-canonical mode, but a read of the terminal still waits for a
// byte: the shell that reads it next (dash, which does not put its settings back) does not take a
// read of nothing for the end of its input, and exit.
TEST(QuotallyKilled, LeavesTerminalThatWaitsForAByte)
{
    process::Start start = piped_five();
    // Where the terminal's reads would return with nothing after a tenth of a second, key
    // mode sets them to wait for a byte.
    start.terminal_settings = [](termios& t) {
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 1;
    };
    process::TerminalRun run(program, start);
    ASSERT_NO_FATAL_FAILURE(bring_to_wait(run));
    run.signal(SIGKILL);
    ASSERT_NO_FATAL_FAILURE(
        rows::expect_exit(run, testing::KilledBySignal(SIGKILL), "still running after the signal"));
    const termios left = run.settings();
    EXPECT_EQ(left.c_cc[VMIN], 1) << "a read returns at once, with nothing";
    EXPECT_EQ(left.c_cc[VTIME], 0) << "a read returns after a time, with nothing";
}

struct BackgroundCase {
    const char* name;
    std::vector<int> ignored_signals;
    std::vector<int> blocked_signals;
};

class QuotallyInBackground : public testing::TestWithParam<BackgroundCase> {};

// Started in the background, it stops before it touches the terminal, whatever whoever
// started it did with SIGTTOU, and before the sum shows; brought forward, it takes the
// settings it finds then, and the sum shows as the wait begins.
TEST_P(QuotallyInBackground, StopsUntilBroughtForward)
{
    const BackgroundCase& c = GetParam();
    process::Start start = piped_five(process::Place::background, c.ignored_signals);
    start.signals.blocked = c.blocked_signals;
    process::TerminalRun run(program, start);
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.wait_until_stopped()) << "did not stop in the background";
    EXPECT_EQ(run.wait_for_output("enter n\n", 0ms), "enter n\n");
    expect_settings_as_found_now(run);

    // The shell's settings when it brings the job forward are the ones to come back to.
    termios shell_settings = run.settings();
    shell_settings.c_cc[VERASE] = '\b';
    run.set_settings(shell_settings);
    run.foreground();
    ASSERT_EQ(run.wait_for_output(result_for("1")), result_for("1"));
    ASSERT_TRUE(run.wait_for_non_canonical_mode())
        << "did not take the terminal once brought forward";
    ASSERT_TRUE(run.still_running_after(pause)) << "ended without a key: " << end_if_ended(run);
    ASSERT_NO_FATAL_FAILURE(expect_key_ends_it(run, "k"));
    EXPECT_PRED_FORMAT2(process::same_settings, run.settings(), shell_settings)
        << "did not give back the settings it found in the foreground";
    EXPECT_EQ(run.unread_input(), "");
}

const BackgroundCase backgrounds[] = {
    {"Plain", {}, {}},
    {"TtouIgnored", {SIGTTOU}, {}},
    {"TtouBlocked", {}, {SIGTTOU}},
    {"TtinIgnored", {SIGTTIN}, {}},
};

INSTANTIATE_TEST_SUITE_P(Starts, QuotallyInBackground, testing::ValuesIn(backgrounds),
                         rows::ByName());

struct NoForegroundCase {
    const char* name;
    process::Place place;
    std::vector<int> ignored_signals;
    bool typed_input;  // the number typed at the terminal, its standard input; else piped
    process::Unseen unseen = process::Unseen::nothing;
    bool descriptor_table_full = false;
};

class QuotallyWithoutForeground : public testing::TestWithParam<NoForegroundCase> {};

// Where it can never have the terminal's foreground, the wait returns at once, as without
// a console, and the terminal is untouched.
TEST_P(QuotallyWithoutForeground, ReturnsAtOnce)
{
    const NoForegroundCase& c = GetParam();
    if (c.unseen != process::Unseen::nothing && !process::namespaces_available()) {
        GTEST_SKIP() << "this machine lets no test start a program in namespaces of its own";
    }
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers' runtime opens descriptors of its own as it checks, and reports a fault
    // where it cannot.
    if (c.descriptor_table_full) GTEST_SKIP() << "a sanitized program needs free descriptors";
#endif
    process::Start start = piped_five(c.place, c.ignored_signals);
    if (c.typed_input) {
        start.input.reset();
        start.type_ahead = "5\r";
    }
    start.unseen = c.unseen;
    if (c.descriptor_table_full) {
        start.descriptors_open_until = 20;
        start.type_ahead.clear();  // typed once the table is full
    }
    process::TerminalRun run(program, start);
    ASSERT_TRUE(run.started());
    if (c.descriptor_table_full) {
        ASSERT_EQ(run.wait_for_output("enter n\n"), "enter n\n");
        run.fill_descriptor_table();
        run.type("5\r");
    }
    ASSERT_NO_FATAL_FAILURE(rows::expect_exit(run, testing::ExitedWithCode(0), "still waiting"));
    EXPECT_EQ(run.all_output(), result_for("1"));
    expect_settings_as_found_now(run);
}

const NoForegroundCase no_foregrounds[] = {
    // Nothing may stop it for its terminal.
    {"BackgroundWithTtinAndTtouIgnored", process::Place::background, {SIGTTIN, SIGTTOU}, false},
    // Nothing in the session can bring its group forward.
    {"OrphanedInBackground", process::Place::orphaned_background, {}, false},
    // `setsid quotally`: the terminal is its standard input, but not its console.
    {"NoControllingTerminal", process::Place::no_controlling_terminal, {}, true},
    // A console that cannot be opened is none: the wait never falls back on standard input,
    // though that is the terminal.
    {"NoDevTty", process::Place::foreground, {}, true, process::Unseen::dev_tty},
    {"FullDescriptorTable", process::Place::foreground, {}, true, process::Unseen::nothing, true},
    // A foreground group that it cannot see, from a PID namespace of its own, is not its own,
    // and nothing it can do brings it forward.
    {"ForegroundGroupOutOfSight",
     process::Place::background,
     {},
     false,
     process::Unseen::foreground_group},
    // Nor is its own group one, out of sight too, as `unshare --pid --fork` leaves it, where
    // both read as 0: neither in the foreground, where the wait cannot tell...
    {"OwnGroupOutOfSightInForeground",
     process::Place::foreground,
     {},
     false,
     process::Unseen::own_group},
    // ...nor in the background, where it cannot stop for its terminal (the kernel drops the
    // stop of a namespace's first process)...
    {"OwnGroupOutOfSightInBackground",
     process::Place::background,
     {},
     false,
     process::Unseen::own_group},
    // ...nor with nothing to stop it, where it would take the terminal from the shell.
    {"OwnGroupOutOfSightInBackgroundWithTtinAndTtouIgnored",
     process::Place::background,
     {SIGTTIN, SIGTTOU},
     false,
     process::Unseen::own_group},
};

INSTANTIATE_TEST_SUITE_P(Places, QuotallyWithoutForeground, testing::ValuesIn(no_foregrounds),
                         rows::ByName());

}  // namespace
