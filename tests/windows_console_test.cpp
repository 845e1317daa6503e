// The Windows programs at a console of their own: wine, started with a pseudo-terminal as
// standard input, makes that terminal the program's console (with standard input a pipe, a
// key typed at the terminal would never reach the program). Its console takes the terminal
// over, line editing off, a moment after wine starts, and gives it back as it found it when
// the program ends; Enter at the console is a carriage return.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstddef>
#include <string>

#include <sys/wait.h>
#include <termios.h>

#include "process.h"
#include "rows.h"

namespace {

using namespace std::chrono_literals;
using rows::operator<<;

process::Program windows_program(const char* name)
{
    return {std::string(WINDOWS_PROGRAMS) + "/" + name + ".exe", WINE, true};
}

const process::Program numflip = windows_program("numflip");
const process::Program quotally = windows_program("quotally");

// Keys typed before wine's console has the terminal are lost: wait for it first.
void wait_for_console(process::TerminalRun& run)
{
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.wait_for_non_canonical_mode()) << "wine's console never took the terminal";
}

// wine's console gives the terminal back a moment after the program has ended.
void wait_for_settings_as_found(const process::TerminalRun& run)
{
    EXPECT_TRUE(run.wait_for_initial_settings());
}

// How long a program is watched to see that it waits for a key.
constexpr auto pause = 300ms;

// The major version of the wine that runs the programs ("wine-10.0 (Debian ...)" gives 10),
// or 0 when it says something else.
int wine_major_version()
{
    // `wine --version`, run as the fixture runs a program through its launcher.
    const process::Result version = process::run({"--version", WINE, false}, "");
    const std::string prefix = "wine-";
    if (version.out.compare(0, prefix.size(), prefix) != 0) return 0;
    int major = 0;
    for (std::size_t i = prefix.size();
         i < version.out.size() && std::isdigit(static_cast<unsigned char>(version.out[i])) != 0;
         ++i) {
        major = (major * 10) + (version.out[i] - '0');
    }
    return major;
}

TEST(WindowsConsole, NumflipReadsANumberTypedAtTheConsole)
{
    process::TerminalRun run(numflip);
    ASSERT_NO_FATAL_FAILURE(wait_for_console(run));
    run.type("1200\r");
    ASSERT_NO_FATAL_FAILURE(rows::expect_exit(run, testing::ExitedWithCode(0), "still running"));
    EXPECT_EQ(run.all_output(), "enter n\r\n    0\r\n0\t4\r\n0\t3\r\n2\t2\r\n1\t1\r\n \r\n21");
    wait_for_settings_as_found(run);
}

struct KeyCase {
    const char* name;
    std::string line;  // typed at the console, Enter included, before the result shows
    std::string key;   // then typed once the result shows, and the program still waits
};

class QuotallyAtConsole : public testing::TestWithParam<KeyCase> {};

// What the line holds past the number, and keys typed ahead of the wait, leave it waiting;
// the one key ends it.
TEST_P(QuotallyAtConsole, WaitsForOneKey)
{
    const KeyCase& c = GetParam();
    process::TerminalRun run(quotally);
    ASSERT_NO_FATAL_FAILURE(wait_for_console(run));
    run.type(c.line);
    const std::string result = "enter n\r\nsum of n terms= 1";
    ASSERT_EQ(run.wait_for_output(result), result);
    ASSERT_TRUE(run.still_running_after(pause)) << "ended without a key";

    run.type(c.key);
    ASSERT_NO_FATAL_FAILURE(rows::expect_exit(run, testing::ExitedWithCode(0), "still running"));
    EXPECT_EQ(run.all_output(), result);
    wait_for_settings_as_found(run);
}

const KeyCase keys[] = {
    {"KeyAfterTheResult", "5\r", "k"},
    {"TextAfterNumberOnTheLine", "5 and more\r", "k"},
    {"TypedAheadOfTheWait", "5\rxy", "k"},
    {"ArrowKeyIsOneKey", "5\r", "\x1b[A"},
};

INSTANTIATE_TEST_SUITE_P(Keys, QuotallyAtConsole, testing::ValuesIn(keys), rows::ByName());

// A real Windows console's key read takes Ctrl-C as a key like any other, which ends the
// wait with status 0. wine's console at a Unix terminal does not, and what it does instead
// depends on its version. wine 8 leaves the terminal's signal keys on: the terminal makes
// Ctrl-C a SIGINT for wine, which ends the program with status 0. wine 10 turns them off and
// reads Ctrl-C itself, and drops it: the wait goes on, and the next key ends it.
TEST(WindowsConsole, CtrlCAtTheTerminalAsThisWineTakesIt)
{
    const int wine = wine_major_version();
    process::TerminalRun run(quotally);
    ASSERT_NO_FATAL_FAILURE(wait_for_console(run));
    run.type("5\r");
    const std::string result = "enter n\r\nsum of n terms= 1";
    ASSERT_EQ(run.wait_for_output(result), result);
    ASSERT_TRUE(run.still_running_after(pause)) << "ended without a key";

    const bool signal_keys_on = (run.settings().c_lflag & ISIG) != 0;
    if (wine <= 8) {
        EXPECT_TRUE(signal_keys_on) << "wine " << wine << " turned the signal keys off";
    } else if (wine >= 10) {
        EXPECT_FALSE(signal_keys_on) << "wine " << wine << " left the signal keys on";
    }
    run.type("\x03");
    if (!signal_keys_on) {
        ASSERT_TRUE(run.still_running_after(500ms)) << "Ctrl-C ended it under wine " << wine;
        run.type("k");
    }
    ASSERT_NO_FATAL_FAILURE(rows::expect_exit(run, testing::ExitedWithCode(0), "still running"));
    EXPECT_EQ(run.all_output(), result);
    wait_for_settings_as_found(run);
}

// What the console shows, less the terminal's control sequences (ESC [ ... and a final
// letter) with which wine draws it, and less blanks, which it draws as such a sequence.
std::string visible(const std::string& screen)
{
    std::string text;
    for (std::size_t i = 0; i < screen.size(); ++i) {
        if (screen[i] != '\x1b' || i + 1 == screen.size() || screen[i + 1] != '[') {
            if (screen[i] != ' ') text += screen[i];
            continue;
        }
        i += 2;
        while (i < screen.size() && (screen[i] < '@' || screen[i] > '~')) ++i;
    }
    return text;
}

// With its output at the console, as at a real one, the result shows there, and the key
// does not.
TEST(WindowsConsole, QuotallyDoesNotEchoTheKey)
{
    process::Start start;
    start.output_at_terminal = true;
    process::TerminalRun run(quotally, start);
    ASSERT_NO_FATAL_FAILURE(wait_for_console(run));
    run.type("5\r");
    const std::string screen = run.wait_for_screen([](const std::string& shown) {
        return visible(shown).find("sumofnterms=1") != std::string::npos;
    });
    ASSERT_NE(visible(screen).find("sumofnterms=1"), std::string::npos)
        << "the result never showed: " << testing::PrintToString(screen);
    ASSERT_TRUE(run.still_running_after(pause)) << "ended without a key";

    const std::size_t before_key = run.screen().size();
    run.type("k");
    ASSERT_NO_FATAL_FAILURE(rows::expect_exit(run, testing::ExitedWithCode(0), "still running"));
    const std::string shown = visible(run.screen().substr(before_key));
    EXPECT_EQ(shown.find('k'), std::string::npos)
        << "the key was echoed: " << testing::PrintToString(shown);
    wait_for_settings_as_found(run);
}

}  // namespace
