// Input texts made at random, and a model of how numflip and quotally read n from a text,
// for the property tests of both: each runs its program on generated texts and holds what it
// writes to what the model says n is.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include "process.h"

namespace reading {

// n as the programs' one read takes it from `text`: white space (blank, tab, line feed,
// vertical tab, form feed, carriage return) skipped, one sign taken, then decimal digits,
// leading zeros included, up to the first byte that is not one, however many there are; a
// value past the 32-bit range held at the range's end; 0 where no digit follows, and where
// the text ends before anything but white space.
inline std::int32_t n_from(std::string_view text)
{
    std::size_t at = text.find_first_not_of(" \t\n\v\f\r");
    if (at == std::string_view::npos) return 0;
    const bool negative = text[at] == '-';
    if (text[at] == '-' || text[at] == '+') ++at;
    // The value's size, held at 2^31 once it gets there: more digits only make it larger.
    constexpr std::int64_t past = std::int64_t{1} << 31;
    std::int64_t size = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        size = std::min(past, (size * 10) + (text[at] - '0'));
    }
    return static_cast<std::int32_t>(negative ? -size : std::min(size, past - 1));
}

// The longest run of digits generated, leading zeros included.
constexpr int most_digits = 200'000;

// A text to read n from, at random. Most are a number as someone might type it: white space
// of every kind before it, or now and then a byte that is not white space; a sign, or two;
// leading zeros; one to twenty digits, so that many are past the 32-bit range; and after
// it, now and then, white space, a letter, a sign, another number, a NUL byte, a byte past
// ASCII or a character of UTF-8 that looks like a space or a digit. One in twenty has
// leading zeros or digits by the hundred thousand, up to 200,000 in all; one in ten is
// bytes of those kinds, few, in any order.
inline std::string generated_text(std::mt19937& random)
{
    const auto count = [&random](int most) {
        return std::uniform_int_distribution<int>(0, most)(random);
    };
    const auto pick = [&random](std::string_view from) {
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
    };
    constexpr std::string_view white_space = " \t\n\v\f\r";
    constexpr std::string_view digits = "0123456789";
    // Neither white space nor a digit to the read: letters, signs, NUL, DEL, bytes past ASCII.
    constexpr std::string_view others("ab.x+-\0\x7f\x80\xa0\xff", 11);
    // UTF-8 for a no-break space, an em space, a fullwidth 1 and an Arabic-Indic 3.
    constexpr std::string_view lookalikes[] = {"\xc2\xa0", "\xe2\x80\x83", "\xef\xbc\x91",
                                               "\xd9\xa3"};
    // One byte or UTF-8 character of a kind: white space, another byte, a lookalike, a digit.
    enum Kind : unsigned char { space, other, lookalike, digit };
    const auto add = [&](std::string& text, int kind) {
        switch (kind) {
        case space: text += pick(white_space); break;
        case other: text += pick(others); break;
        case lookalike: text += lookalikes[static_cast<std::size_t>(count(3))]; break;
        default: text += pick(digits); break;
        }
    };
    const auto add_digits = [&](std::string& text, int length, bool zeros) {
        for (int i = 0; i < length; ++i) text += zeros ? '0' : pick(digits);
    };

    std::string text;
    if (count(9) == 0) {
        for (int i = count(12); i > 0; --i) add(text, count(3));
        return text;
    }

    for (int i = count(3); i > 0; --i) add(text, space);
    if (count(9) == 0) add(text, 1 + count(1));  // another byte, or a lookalike
    if (const int sign = count(3); sign > 0) text += sign == 1 ? '-' : '+';
    if (count(19) == 0) text += pick("+-");

    const bool long_run = count(19) == 0;
    if (long_run && count(1) == 0) {
        // Zeros by the hundred thousand, then a number of a few digits: it fits.
        const int value_digits = 1 + count(9);
        add_digits(text, most_digits - value_digits, true);
        add_digits(text, value_digits, false);
    } else if (long_run) {
        add_digits(text, count(1) == 0 ? most_digits : 1 + count(most_digits - 1), false);
    } else if (count(19) != 0) {  // or no digit at all
        add_digits(text, count(3) - 1, true);
        add_digits(text, 1 + count(19), false);
    }

    if (const int after = count(7); after < 3) {
        add(text, after);
    } else if (after == 3) {  // another number, after a separator
        text += pick(std::string_view(" \n\0-", 4));
        add_digits(text, 1 + count(9), false);
    }  // else the text ends with the number, as a file may
    return text;
}

// A text for a test's message, its middle left out when it is long.
inline std::string abridged(std::string_view text)
{
    constexpr std::size_t kept = 60;
    if (text.size() <= 3 * kept) return std::string(text);
    return std::string(text.substr(0, kept)) + "[... " + std::to_string(text.size() - (2 * kept)) +
           " bytes ...]" + std::string(text.substr(text.size() - kept));
}

// How many texts to generate: 2000, or PROPERTY_INPUTS, which a run under emulation sets
// lower, since every program start there costs some milliseconds.
inline int property_inputs()
{
    const char* const setting = std::getenv("PROPERTY_INPUTS");
    return setting != nullptr ? std::atoi(setting) : 2000;  // NOLINT(cert-err34-c)
}

// Runs `program`, without a console, on property_inputs() texts generated from `seed` (fixed,
// so that a failing text comes back on every run): for each, it must write `expected(text)`,
// nothing on standard error, and exit with 0. The first text that fails ends the row.
template <typename Expected>
void expect_on_generated_texts(const process::Program& program, std::uint32_t seed,
                               Expected expected)
{
    std::mt19937 random(seed);  // NOLINT(cert-msc32-c,cert-msc51-cpp)
    const int inputs = property_inputs();
    ASSERT_GT(inputs, 0) << "PROPERTY_INPUTS must be a positive count";
    for (int i = 0; i < inputs; ++i) {
        const std::string input = generated_text(random);
        const process::Result result = process::run(program, input);
        const std::string shown = testing::PrintToString(abridged(input));
        ASSERT_FALSE(result.timed_out) << "input: " << shown;
        ASSERT_EQ(result.out, expected(input)) << "input: " << shown;
        ASSERT_EQ(result.err, "") << "input: " << shown;
        ASSERT_PRED1(testing::ExitedWithCode(0), result.status)
            << "input: " << shown << ", " << process::wait_status_text(result.status);
    }
}

}  // namespace reading
