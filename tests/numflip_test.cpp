#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "process.h"
#include "reading.h"
#include "rows.h"
#include "stream_errors.h"

namespace {

using rows::operator<<;

const process::Program program = process::program_under_test(PROGRAM_PATH);

struct Case {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    std::string input;
    std::string expected;
};

class Numflip : public testing::TestWithParam<Case> {};

TEST_P(Numflip, WritesExactBytes)
{
    const Case& c = GetParam();
    const process::Result result = process::run(program, c.input);
    ASSERT_FALSE(result.timed_out) << "input: " << testing::PrintToString(c.input);
    EXPECT_EQ(result.out, program.bytes(c.expected))
        << "input: " << testing::PrintToString(c.input);
    EXPECT_EQ(result.err, "");
    EXPECT_PRED1(testing::ExitedWithCode(0), result.status)
        << process::wait_status_text(result.status);
}

// Runs for n <= 0 have no digit lines and a reversal of 0.
std::string no_digits(const std::string& n) { return "enter n\n    " + n + "\n \n0"; }

const std::string zero = no_digits("0");
// The 0 after the four spaces is n itself, printed once the digit loop has divided it down; a
// negative n skips that loop and shows unchanged.
const std::string twelve = "enter n\n    0\n2\t2\n1\t1\n \n21";
const std::string largest =  // 2147483647, whose reversal passes the 32-bit range
    "enter n\n    0\n7\t10\n4\t9\n6\t8\n3\t7\n8\t6\n4\t5\n7\t4\n4\t3\n1\t2\n2\t1\n \n7463847412";

// Input outside the 32-bit range counts as the nearest limit, as operator>> stores it: 2147483648
// gives the listing of 2147483647.
const Case cases[] = {
    {"Zero", "0\n", zero},
    {"Negative", "-45\n", no_digits("-45")},
    {"OneDigit", "7\n", "enter n\n    0\n7\t1\n \n7"},
    {"TrailingZerosVanish", "1200\n", "enter n\n    0\n0\t4\n0\t3\n2\t2\n1\t1\n \n21"},
    {"TenDigits", "1000000000\n",
     "enter n\n    0\n0\t10\n0\t9\n0\t8\n0\t7\n0\t6\n0\t5\n0\t4\n0\t3\n0\t2\n1\t1\n \n1"},
    {"ReversalThatFits", "2147483641\n",
     "enter n\n    0\n1\t10\n4\t9\n6\t8\n3\t7\n8\t6\n4\t5\n7\t4\n4\t3\n1\t2\n2\t1\n \n"
     "1463847412"},
    {"ReversalPastRangeEndingIn2", "2147483642\n",
     "enter n\n    0\n2\t10\n4\t9\n6\t8\n3\t7\n8\t6\n4\t5\n7\t4\n4\t3\n1\t2\n2\t1\n \n"
     "2463847412"},
    {"Largest", "2147483647\n", largest},
    {"LettersAfterNumber", "12ab\n", twelve},
    {"SecondNumberNotRead", "12 34\n", twelve},
    {"EveryKindOfLeadingWhiteSpace", " \t\n\v\f\r\n\n  12\n", twelve},
    {"PlusSign", "+12\n", twelve},
    {"MinusSign", "-12\n", no_digits("-12")},
    {"LeadingZeros", "0012\n", twelve},
    {"NoLineBreakAtEnd", "12", twelve},
    {"LoneMinus", "-\n", zero},
    {"LonePlus", "+", zero},
    {"SignThenSpace", "- 5\n", zero},
    {"Letters", "abc\n", zero},
    {"HexStopsAtX", "0x1A\n", zero},
    {"JustPastRange", "2147483648\n", largest},
    {"TwentyDigitsClamp", "99999999999999999999\n", largest},
    {"TwentyNegativeDigitsClamp", "-99999999999999999999\n", no_digits("-2147483648")},
    {"Smallest", "-2147483648\n", no_digits("-2147483648")},
    {"EmptyInput", "", zero},
    {"OnlyWhiteSpace", " \n\n\t ", zero},
};

INSTANTIATE_TEST_SUITE_P(Values, Numflip, testing::ValuesIn(cases), rows::ByName());

// A model built from the text instead of arithmetic: n as the read takes it, the listing read
// off its digits as written, and the reversal as those digits turned round.
std::string model(const std::string& input)
{
    const std::int32_t n = reading::n_from(input);
    if (n <= 0) return no_digits(std::to_string(n));
    const std::string digits = std::to_string(n);
    std::string out = "enter n\n    0";
    for (std::size_t i = 0; i < digits.size(); ++i) {
        out += "\n";
        out += digits[digits.size() - 1 - i];
        out += "\t" + std::to_string(digits.size() - i);
    }
    std::string reversed(digits.rbegin(), digits.rend());
    reversed.erase(0, reversed.find_first_not_of('0'));
    return out + "\n \n" + reversed;
}

TEST(NumflipProperty, MatchesTextModelOnGeneratedInputs)
{
    reading::expect_on_generated_texts(program, 20261220, model);
}

class NumflipStreamError : public testing::TestWithParam<rows::StreamErrorCase> {};

// A failed read or write is reported with status 1; a failed read leaves the run of n = 0.
TEST_P(NumflipStreamError, IsReportedWithStatusOne)
{
    rows::expect_stream_error(program, "1200\n", GetParam(), zero);
}

INSTANTIATE_TEST_SUITE_P(Streams, NumflipStreamError,
                         testing::ValuesIn(rows::stream_error_cases("numflip")), rows::ByName());

// A program that leaves most of a large input unread still ends in time.
TEST(NumflipLargeInput, RestIsLeftUnread)
{
    const std::string input = "12\n" + std::string(1 << 20, 'x');
    const process::Result result = process::run(program, input);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.out, program.bytes(twelve));
    EXPECT_PRED1(testing::ExitedWithCode(0), result.status)
        << process::wait_status_text(result.status);
}

}  // namespace
