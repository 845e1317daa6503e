// The terminal's settings compared field by field, for same_settings: each difference in the
// names of termios(3) and stty(1), with its state now and before it: a flag ("c_lflag: ECHO
// off, was on"), a field of several bits ("c_oflag: TABDLY TAB3, was TAB0"), a control
// character as stty shows it ("c_cc[VERASE]: ^H, was ^?") and a speed.
#include <array>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "process.h"

namespace process {
namespace {

struct Name {
    const char* name;
    tcflag_t value;
};

// A field of several bits, such as CSIZE, with the names of its values.
struct Field {
    const char* name;
    tcflag_t mask;
    std::vector<Name> values;
};

// One of termios's words of flags.
struct Flags {
    const char* name;
    std::vector<Name> flags;  // each one bit, on or off
    std::vector<Field> fields;
};

// The speeds' codes, which are also the values of c_cflag's CBAUD.
const std::vector<Name>& speeds()
{
    static const std::vector<Name> codes = {
        {"B0", B0},         {"B50", B50},         {"B75", B75},         {"B110", B110},
        {"B134", B134},     {"B150", B150},       {"B200", B200},       {"B300", B300},
        {"B600", B600},     {"B1200", B1200},     {"B1800", B1800},     {"B2400", B2400},
        {"B4800", B4800},   {"B9600", B9600},     {"B19200", B19200},   {"B38400", B38400},
        {"B57600", B57600}, {"B115200", B115200}, {"B230400", B230400}, {"B460800", B460800},
    };
    return codes;
}

// The words of flags, in the order of words_of.
const std::vector<Flags>& flag_words()
{
    static const std::vector<Flags> words = {
        {"c_iflag",
         {{"IGNBRK", IGNBRK},
          {"BRKINT", BRKINT},
          {"IGNPAR", IGNPAR},
          {"PARMRK", PARMRK},
          {"INPCK", INPCK},
          {"ISTRIP", ISTRIP},
          {"INLCR", INLCR},
          {"IGNCR", IGNCR},
          {"ICRNL", ICRNL},
          {"IUCLC", IUCLC},
          {"IXON", IXON},
          {"IXANY", IXANY},
          {"IXOFF", IXOFF},
          {"IMAXBEL", IMAXBEL},
          {"IUTF8", IUTF8}},
         {}},
        {"c_oflag",
         {{"OPOST", OPOST},
          {"OLCUC", OLCUC},
          {"ONLCR", ONLCR},
          {"OCRNL", OCRNL},
          {"ONOCR", ONOCR},
          {"ONLRET", ONLRET},
          {"OFILL", OFILL},
          {"OFDEL", OFDEL}},
         {{"NLDLY", NLDLY, {{"NL0", NL0}, {"NL1", NL1}}},
          {"CRDLY", CRDLY, {{"CR0", CR0}, {"CR1", CR1}, {"CR2", CR2}, {"CR3", CR3}}},
          {"TABDLY", TABDLY, {{"TAB0", TAB0}, {"TAB1", TAB1}, {"TAB2", TAB2}, {"TAB3", TAB3}}},
          {"BSDLY", BSDLY, {{"BS0", BS0}, {"BS1", BS1}}},
          {"VTDLY", VTDLY, {{"VT0", VT0}, {"VT1", VT1}}},
          {"FFDLY", FFDLY, {{"FF0", FF0}, {"FF1", FF1}}}}},
        {"c_cflag",
         {{"CSTOPB", CSTOPB},
          {"CREAD", CREAD},
          {"PARENB", PARENB},
          {"PARODD", PARODD},
          {"HUPCL", HUPCL},
          {"CLOCAL", CLOCAL},
          {"CMSPAR", CMSPAR},
          {"CRTSCTS", CRTSCTS}},
         {{"CSIZE", CSIZE, {{"CS5", CS5}, {"CS6", CS6}, {"CS7", CS7}, {"CS8", CS8}}},
          {"CBAUD", CBAUD | CBAUDEX, speeds()}}},
        {"c_lflag",
         {{"ISIG", ISIG},
          {"ICANON", ICANON},
          {"XCASE", XCASE},
          {"ECHO", ECHO},
          {"ECHOE", ECHOE},
          {"ECHOK", ECHOK},
          {"ECHONL", ECHONL},
          {"NOFLSH", NOFLSH},
          {"TOSTOP", TOSTOP},
          {"ECHOCTL", ECHOCTL},
          {"ECHOPRT", ECHOPRT},
          {"ECHOKE", ECHOKE},
          {"FLUSHO", FLUSHO},
          {"PENDIN", PENDIN},
          {"IEXTEN", IEXTEN},
          {"EXTPROC", EXTPROC}},
         {}},
    };
    return words;
}

std::array<tcflag_t, 4> words_of(const termios& t)
{
    return {t.c_iflag, t.c_oflag, t.c_cflag, t.c_lflag};
}

struct ControlCharacter {
    const char* name;
    int index;
};

const ControlCharacter control_characters[] = {
    {"VINTR", VINTR},       {"VQUIT", VQUIT},       {"VERASE", VERASE},   {"VKILL", VKILL},
    {"VEOF", VEOF},         {"VTIME", VTIME},       {"VMIN", VMIN},       {"VSWTC", VSWTC},
    {"VSTART", VSTART},     {"VSTOP", VSTOP},       {"VSUSP", VSUSP},     {"VEOL", VEOL},
    {"VREPRINT", VREPRINT}, {"VDISCARD", VDISCARD}, {"VWERASE", VWERASE}, {"VLNEXT", VLNEXT},
    {"VEOL2", VEOL2},
};

std::string hex(unsigned long bits)
{
    std::ostringstream text;
    text << "0x" << std::hex << bits;
    return text.str();
}

// The name of the value that `bits` holds in `field`.
std::string value_name(const Field& field, tcflag_t bits)
{
    for (const Name& value : field.values) {
        if ((bits & field.mask) == value.value) return value.name;
    }
    return hex(bits & field.mask);
}

std::string index_name(int index)
{
    for (const ControlCharacter& c : control_characters) {
        if (c.index == index) return c.name;
    }
    return std::to_string(index);
}

// A control character as stty shows it: ^C, ^? for DEL, M- before a byte past 127, and
// <undef> for none. VMIN and VTIME are counts.
std::string character(int index, cc_t c)
{
    if (index == VMIN || index == VTIME) return std::to_string(c);
    if (c == static_cast<cc_t>(_POSIX_VDISABLE)) return "<undef>";
    std::string text;
    if (c >= 0x80) {
        text = "M-";
        c = static_cast<cc_t>(c - 0x80);
    }
    if (c == 0x7f) return text + "^?";
    if (c < 0x20) return text + '^' + static_cast<char>(c + '@');
    return text + static_cast<char>(c);
}

std::string speed(speed_t code)
{
    for (const Name& s : speeds()) {
        if (s.value == code) return s.name;
    }
    return hex(code);
}

const char* on(bool set) { return set ? "on" : "off"; }

std::vector<std::string> differences(const termios& now, const termios& was)
{
    std::vector<std::string> lines;
    const std::array<tcflag_t, 4> now_words = words_of(now);
    const std::array<tcflag_t, 4> was_words = words_of(was);
    for (std::size_t i = 0; i < now_words.size(); ++i) {
        const Flags& word = flag_words()[i];
        const tcflag_t a = now_words[i];
        const tcflag_t b = was_words[i];
        tcflag_t told = 0;
        for (const Name& flag : word.flags) {
            told |= flag.value;
            if (((a ^ b) & flag.value) == 0) continue;
            lines.push_back(std::string(word.name) + ": " + flag.name + " " +
                            on((a & flag.value) != 0) + ", was " + on((b & flag.value) != 0));
        }
        for (const Field& field : word.fields) {
            told |= field.mask;
            if (((a ^ b) & field.mask) == 0) continue;
            lines.push_back(std::string(word.name) + ": " + field.name + " " +
                            value_name(field, a) + ", was " + value_name(field, b));
        }
        if (const tcflag_t other = ~told; ((a ^ b) & other) != 0) {
            lines.push_back(std::string(word.name) + ": other bits " + hex(a & other) + ", was " +
                            hex(b & other));
        }
    }
    for (int i = 0; i < NCCS; ++i) {
        if (now.c_cc[i] == was.c_cc[i]) continue;
        lines.push_back("c_cc[" + index_name(i) + "]: " + character(i, now.c_cc[i]) + ", was " +
                        character(i, was.c_cc[i]));
    }
    // The speeds as the C library reads them, where CBAUD has not told of a change: they
    // may be kept apart from it.
    if (((now.c_cflag ^ was.c_cflag) & (CBAUD | CBAUDEX)) != 0) return lines;
    if (cfgetispeed(&now) != cfgetispeed(&was)) {
        lines.push_back("ispeed: " + speed(cfgetispeed(&now)) + ", was " +
                        speed(cfgetispeed(&was)));
    }
    if (cfgetospeed(&now) != cfgetospeed(&was)) {
        lines.push_back("ospeed: " + speed(cfgetospeed(&now)) + ", was " +
                        speed(cfgetospeed(&was)));
    }
    return lines;
}

}  // namespace

testing::AssertionResult same_settings(const char* now_expression, const char* was_expression,
                                       const termios& now, const termios& was)
{
    const std::vector<std::string> lines = differences(now, was);
    if (lines.empty()) return testing::AssertionSuccess();
    testing::AssertionResult failure = testing::AssertionFailure();
    failure << "Terminal settings " << now_expression << " differ from " << was_expression << ":";
    for (const std::string& line : lines) failure << "\n  " << line;
    return failure;
}

}  // namespace process
