// The exhaustive check: numflip and quotally on every 32-bit n, or on the values from LO to
// HI, each program given the input "n\n".
//
// Each program is its own source file, compiled unchanged but for the name of its main, and
// run in this process: std::cin reads the input from memory, std::cout and std::cerr write
// into memory, and quotally's console is a stand-in that notes when the key wait came. What
// each run does is held to a model of the output written from the man pages, numflip(1) and
// quotally(1), and the model is held to those pages' own examples before it judges anything.
// The standard streams belong to the whole process, so the values are shared out among one
// worker process per CPU that this process may run on.
//
//   exhaustive [LO:HI]

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <iterator>
#include <new>
#include <optional>
#include <regex>
#include <streambuf>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "console/getch.h"

// The programs' own mains, renamed as they were compiled for this check.
int numflip_main();
int quotally_main();

namespace {

// Bytes shown in quotes, a line break as \n, a tab as \t, other control bytes in hex.
std::string quoted(std::string_view bytes)
{
    std::string shown = "\"";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            shown += "\\n";
        } else if (c == '\t') {
            shown += "\\t";
        } else if (c == '"' || c == '\\') {
            shown.append("\\").append(1, c);
        } else if (byte < 0x20 || byte >= 0x7f) {
            constexpr std::string_view hex = "0123456789abcdef";
            shown.append("\\x").append(1, hex.at(byte / 16)).append(1, hex.at(byte % 16));
        } else {
            shown += c;
        }
    }
    return shown + "\"";
}

// "1 value", "2 values".
std::string counted(std::int64_t count, std::string_view one, std::string_view more)
{
    return std::to_string(count) + " " + std::string(count == 1 ? one : more);
}

// ---------------------------------------------------------------------------------------
// The model, from the man pages.

// One run's expected output, built in place: no allocation for each value.
class Text {
public:
    void clear() { size_ = 0; }
    void add(std::string_view piece)
    {
        const std::size_t taken = std::min(piece.size(), bytes_.size() - size_);
        piece.copy(bytes_.data() + size_, taken);
        size_ += taken;
    }
    void add(char c) { add(std::string_view(&c, 1)); }
    void add_number(std::int64_t value)
    {
        std::array<char, 24> digits{};
        const char* const end =
            std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
        add(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
    }
    std::size_t size() const { return size_; }
    std::string_view view() const { return {bytes_.data(), size_}; }

private:
    std::array<char, 256> bytes_{};  // the longest, numflip's for a ten-digit n, is 67
    std::size_t size_ = 0;
};

// Both programs' first line.
constexpr std::string_view prompt = "enter n\n";

// numflip(1): the line "enter n"; four spaces, then what is left of n once its digits have
// been taken, 0 for a positive number and the number itself for zero or a negative one; one
// line for each digit, units digit first, holding the digit, a tab and the digit's place,
// its position in the reversed number counted from the right with the units position as 1;
// a line holding a single space; and the reversed number, whose digits are those of n in
// reverse order, the leading zeros of the reversal falling away, with no line break after
// it. Zero and negative numbers have no digits to list and reverse to 0.
void numflip_model(std::int32_t n, Text& out)
{
    // n as it is written, turned round: the units digit comes first.
    std::array<char, 16> reversed{};
    std::size_t k = 0;
    if (n > 0) {
        const char* const end =
            std::to_chars(reversed.data(), reversed.data() + reversed.size(), n).ptr;
        k = static_cast<std::size_t>(end - reversed.data());
        std::reverse(reversed.begin(), reversed.begin() + static_cast<std::ptrdiff_t>(k));
    }
    out.clear();
    out.add(prompt);
    out.add("    ");
    out.add_number(n > 0 ? 0 : n);
    for (std::size_t i = 0; i < k; ++i) {
        out.add('\n');
        out.add(reversed.at(i));
        out.add('\t');
        out.add_number(static_cast<std::int64_t>(k - i));
    }
    out.add("\n \n");
    const std::string_view reversal(reversed.data(), k);
    const std::size_t first = reversal.find_first_not_of('0');
    out.add(first == std::string_view::npos ? "0" : reversal.substr(first));
}

// quotally(1): the line "enter n", then the label "sum of n terms= " and the total of the
// integer quotients 1 / i, truncated toward zero, for i = 1 to n, with no line break after
// it. 1 / 1 is 1, and 1 / i for any larger i lies below 1 and truncates to 0, so the total
// counts the terms for i = 1 that 1 ... n holds: one for any n of 1 or more, none
// otherwise. Returns where the total begins.
std::size_t quotally_model(std::int32_t n, Text& out)
{
    out.clear();
    out.add(prompt);
    out.add("sum of n terms= ");
    const std::size_t total_at = out.size();
    out.add_number(n >= 1 ? 1 : 0);
    return total_at;
}

// A man page, whole; empty when it cannot be read.
std::string page(const char* path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A number that a page or the command line gives, if it is one and fits.
template <typename Number> std::optional<Number> number_in(std::string_view text)
{
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The page's example: the number the user types in its session, and the bytes written for
// it, as its text gives them with "\(rsn" for a line break and "\(rst" for a tab.
struct Example {
    std::int32_t typed = 0;
    std::string bytes;
};

std::optional<Example> example_in(const std::string& page)
{
    std::string joined = page;
    std::replace(joined.begin(), joined.end(), '\n', ' ');
    std::smatch typed;
    if (!std::regex_search(joined, typed, std::regex("the user typing ([0-9]+)"))) return {};
    const auto n = number_in<std::int32_t>(typed.str(1));
    if (!n) return {};
    Example example;
    example.typed = *n;

    std::size_t at = page.find("enter n\\(rsn");
    if (at == std::string::npos) return {};
    while (at < page.size() && page[at] != '\n' && page[at] != '"') {
        if (page.compare(at, 5, "\\(rsn") == 0) {
            example.bytes += '\n';
            at += 5;
        } else if (page.compare(at, 5, "\\(rst") == 0) {
            example.bytes += '\t';
            at += 5;
        } else if (page[at] == '\\') {
            return {};  // an escape that this does not read
        } else {
            example.bytes += page[at++];
        }
    }
    return example;
}

// What the model says that the man pages do not, one line each; empty when they agree. Each
// page's example is checked, and every "N gives R" of numflip(1), N's reversal.
std::vector<std::string> model_against_pages()
{
    std::vector<std::string> problems;
    Text model;
    const std::string numflip_page = page(NUMFLIP_PAGE);
    const std::string quotally_page = page(QUOTALLY_PAGE);

    // A page's example of the bytes written against the model's for the number it types.
    const auto check_example = [&](const char* program, const char* path, const std::string& text,
                                   auto write_model) {
        const auto example = example_in(text);
        if (!example) {
            problems.push_back(std::string("no example of the bytes written found in ") + path);
            return;
        }
        write_model(example->typed, model);
        if (model.view() != example->bytes) {
            problems.push_back(std::string(program) + "(1)'s example for " +
                               std::to_string(example->typed) + " is " + quoted(example->bytes) +
                               ", the model's " + quoted(model.view()));
        }
    };
    check_example("numflip", NUMFLIP_PAGE, numflip_page, numflip_model);
    check_example("quotally", QUOTALLY_PAGE, quotally_page, quotally_model);

    std::string joined = numflip_page;
    std::replace(joined.begin(), joined.end(), '\n', ' ');
    const std::regex gives("([0-9]+) gives ([0-9]+)");
    int claims = 0;
    for (auto claim = std::sregex_iterator(joined.begin(), joined.end(), gives);
         claim != std::sregex_iterator(); ++claim) {
        ++claims;
        const auto n = number_in<std::int32_t>(claim->str(1));
        if (!n) {
            problems.push_back("numflip(1) says that " + claim->str(1) +
                               ", which is no 32-bit number, gives " + claim->str(2));
            continue;
        }
        numflip_model(*n, model);
        const std::string_view out = model.view();
        if (const std::string_view reversal = out.substr(out.rfind('\n') + 1);
            reversal != claim->str(2)) {
            problems.push_back("numflip(1) says that " + claim->str(1) + " gives " + claim->str(2) +
                               ", the model that it gives " + std::string(reversal));
        }
    }
    if (claims == 0) problems.emplace_back("no \"N gives R\" found in " NUMFLIP_PAGE);
    return problems;
}

// ---------------------------------------------------------------------------------------
// The programs' world, in this process.

// Standard output or error: what a program writes, kept, and how much of it it flushed.
class Capture : public std::streambuf {
public:
    Capture() { restart(); }
    void restart()
    {
        setp(bytes_.data(), bytes_.data() + bytes_.size());
        flushed_ = 0;
        overflowed_ = false;
    }
    std::string_view written() const
    {
        return {pbase(), static_cast<std::size_t>(pptr() - pbase())};
    }
    std::size_t flushed() const { return flushed_; }
    bool overflowed() const { return overflowed_; }

protected:
    int sync() override
    {
        flushed_ = written().size();
        return 0;
    }
    // Only far past any right output: the stream fails the write, as at a full disk.
    int_type overflow(int_type /*c*/) override
    {
        overflowed_ = true;
        return traits_type::eof();
    }

private:
    std::array<char, 4096> bytes_{};
    std::size_t flushed_ = 0;
    bool overflowed_ = false;
};

// Standard input: one run's input, from memory, handed over at the first read, when it
// notes how much of standard output had been flushed by then.
class Input : public std::streambuf {
public:
    void hold(char* first, std::size_t size, const Capture& out)
    {
        setg(nullptr, nullptr, nullptr);
        first_ = first;
        size_ = size;
        out_ = &out;
        flushed_at_read_.reset();
    }
    // How much of standard output was flushed when the program first read; nothing if it
    // never read.
    std::optional<std::size_t> flushed_at_read() const { return flushed_at_read_; }

protected:
    int_type underflow() override
    {
        if (flushed_at_read_ || size_ == 0) return traits_type::eof();
        flushed_at_read_ = out_->flushed();
        setg(first_, first_, first_ + size_);
        return traits_type::to_int_type(*first_);
    }

private:
    char* first_ = nullptr;
    std::size_t size_ = 0;
    const Capture* out_ = nullptr;
    std::optional<std::size_t> flushed_at_read_;
};

// What quotally's console saw of one run, through the stand-in below.
struct Console {
    const Capture* out = nullptr;  // the run's standard output
    int prepares = 0;
    int waits = 0;
    std::size_t written_at_prepare = 0;
    std::size_t written_at_wait = 0;
    std::size_t flushed_at_wait = 0;
};

Console console_seen;

}  // namespace

// The console as quotally meets it here: readying it and waiting for the key note when they
// came, and the key is pressed at once.
void console::prepare_getch()
{
    ++console_seen.prepares;
    console_seen.written_at_prepare = console_seen.out->written().size();
}

int console::getch()
{
    ++console_seen.waits;
    console_seen.written_at_wait = console_seen.out->written().size();
    console_seen.flushed_at_wait = console_seen.out->flushed();
    return 'y';
}

namespace {

// Bytes written to a descriptor, so far.
std::int64_t written_to(int fd)
{
    struct stat status = {};
    return fstat(fd, &status) == 0 ? static_cast<std::int64_t>(status.st_size) : -1;
}

enum class Program : unsigned char { numflip, quotally };

// Runs the programs, one value at a time, in this process's standard streams. It takes them
// over for good: a worker process makes one and never gives them back.
class Runs {
public:
    Runs()
    {
        std::cin.rdbuf(&in_);
        std::cout.rdbuf(&out_);
        std::cerr.rdbuf(&err_);
        std::clog.rdbuf(&err_);
        console_seen.out = &out_;
        for (std::size_t i = 0; i < streams_.size(); ++i) {
            std::ios& stream = *streams_.at(i);
            pristine_.at(i) = {stream.flags(), stream.precision(), stream.fill(), stream.tie(),
                               stream.exceptions()};
        }
    }
    Runs(const Runs&) = delete;
    Runs& operator=(const Runs&) = delete;
    Runs(Runs&&) = delete;
    Runs& operator=(Runs&&) = delete;
    ~Runs() = default;

    // What `program` did on the input "n\n" that it should not, one line to each fault;
    // empty when nothing. `watch_descriptors` adds what it wrote to standard output or
    // error itself, past std::cout and std::cerr (which costs two system calls).
    std::string faults(Program program, std::int32_t n, bool watch_descriptors);

private:
    Input in_;
    Capture out_;
    Capture err_;
    std::array<char, 16> input_{};
    Text expected_;
    // The streams' state as the process began, which every run begins with.
    struct State {
        std::ios_base::fmtflags flags;
        std::streamsize precision;
        char fill;
        std::ostream* tie;
        std::ios_base::iostate exceptions;
    };
    const std::array<std::ios*, 4> streams_{&std::cin, &std::cout, &std::cerr, &std::clog};
    std::array<State, 4> pristine_{};
};

std::string Runs::faults(Program program, std::int32_t n, bool watch_descriptors)
{
    char* const end = std::to_chars(input_.data(), input_.data() + input_.size() - 1, n).ptr;
    *end = '\n';
    std::size_t total_at = 0;  // where quotally's total begins
    if (program == Program::numflip) {
        numflip_model(n, expected_);
    } else {
        total_at = quotally_model(n, expected_);
    }

    for (std::size_t i = 0; i < streams_.size(); ++i) {
        std::ios& stream = *streams_.at(i);
        const State& state = pristine_.at(i);
        stream.clear();
        stream.exceptions(state.exceptions);
        stream.flags(state.flags);
        stream.width(0);
        stream.precision(state.precision);
        stream.fill(state.fill);
        stream.tie(state.tie);
    }
    in_.hold(input_.data(), static_cast<std::size_t>(end + 1 - input_.data()), out_);
    out_.restart();
    err_.restart();
    console_seen = Console{&out_};
    const std::int64_t descriptors_before = watch_descriptors ? written_to(STDOUT_FILENO) : 0;

    std::optional<int> status;
    try {
        status = program == Program::numflip ? numflip_main() : quotally_main();
    } catch (...) {
        status.reset();
    }

    std::string faults;  // empty, and so never allocated, while nothing goes wrong
    const auto fault = [&faults](const std::string& what) {
        faults.append("  ").append(what) += '\n';
    };
    const std::string_view out = out_.written();
    if (!status) {
        fault("main ended by an exception");
    } else if (*status != 0) {
        fault("exit status " + std::to_string(*status) + ", not 0");
    }
    if (out != expected_.view()) {
        fault("standard output " + quoted(out) + (out_.overflowed() ? " and more" : "") +
              ",\n    not " + quoted(expected_.view()));
    }
    if (!err_.written().empty()) fault("standard error " + quoted(err_.written()) + ", not empty");
    if (const std::optional<std::size_t> flushed = in_.flushed_at_read(); !flushed) {
        fault("standard input never read");
    } else if (*flushed < prompt.size()) {
        fault("n read with " + std::to_string(*flushed) + " bytes flushed, not the prompt's " +
              std::to_string(prompt.size()));
    }
    if (program == Program::quotally) {
        const Console& seen = console_seen;
        if (seen.waits != 1) {
            fault("the key wait came " + counted(seen.waits, "time", "times") + ", not once");
        } else if (seen.written_at_wait < out.size()) {
            fault(counted(static_cast<std::int64_t>(out.size() - seen.written_at_wait), "byte",
                          "bytes") +
                  " of standard output written after the key wait");
        } else if (seen.flushed_at_wait < out.size()) {
            fault("the key wait came with " + std::to_string(seen.flushed_at_wait) + " of the " +
                  std::to_string(out.size()) + " bytes of standard output flushed");
        }
        // The wait begins as the total shows: the console is ready for the key before then.
        if (seen.prepares != 1) {
            fault("the console readied for the key " + counted(seen.prepares, "time", "times") +
                  ", not once");
        } else if (seen.written_at_prepare > total_at) {
            fault("the console readied with " + std::to_string(seen.written_at_prepare) +
                  " bytes written, past the " + std::to_string(total_at) + " before the total");
        }
    }
    if (watch_descriptors) {
        std::fflush(stdout);  // NOLINT(cert-err33-c): what it holds is what is looked for
        std::fflush(stderr);  // NOLINT(cert-err33-c)
        if (const std::int64_t around = written_to(STDOUT_FILENO) - descriptors_before;
            around != 0) {
            fault(counted(around, "byte", "bytes") +
                  " written to standard output or error past std::cout and std::cerr");
        }
    }
    if (faults.empty()) return faults;
    return (program == Program::numflip ? "numflip" : "quotally") + (", n = " + std::to_string(n)) +
           ":\n" + faults;
}

// ---------------------------------------------------------------------------------------
// The work, shared out among worker processes.

// The values, in chunks: each worker takes the next chunk that no worker has taken.
struct Plan {
    std::int64_t first = 0;
    std::int64_t count = 0;
    std::int64_t chunk = 1;
    std::int64_t chunks = 0;

    std::int64_t chunk_first(std::int64_t c) const { return first + (c * chunk); }
    std::int64_t chunk_last(std::int64_t c) const
    {
        return std::min(first + count, first + ((c + 1) * chunk)) - 1;
    }
};

constexpr int most_workers = 1024;

// Memory that all the workers share with this process.
struct Shared {
    std::atomic<std::int64_t> next_chunk{0};
    std::array<std::atomic<std::int64_t>, most_workers> at{};  // each worker's chunk
};
static_assert(std::atomic<std::int64_t>::is_always_lock_free,
              "a lock-free atomic is the same in every process that maps it");

// What a worker tells this process, in one write to the pipe, which no other write splits:
// a chunk checked (its values, and how many each program passed), or a fault in words.
struct Report {
    std::int64_t values = 0;
    std::int64_t numflip_passed = 0;
    std::int64_t quotally_passed = 0;
    std::uint32_t text_size = 0;
};
constexpr std::size_t most_text = PIPE_BUF - sizeof(Report);

void send(int fd, Report report, std::string_view text)
{
    std::array<char, PIPE_BUF> record{};
    text = text.substr(0, most_text);
    report.text_size = static_cast<std::uint32_t>(text.size());
    std::memcpy(record.data(), &report, sizeof report);
    text.copy(record.data() + sizeof report, text.size());
    const std::size_t size = sizeof report + text.size();
    if (write(fd, record.data(), size) != static_cast<ssize_t>(size)) _exit(3);
}

// Each worker sends the words of its first few faults of each program; the rest are counted.
constexpr int faults_told = 3;

struct Checked {
    Report report;
    std::vector<std::string> faults;
};

Checked check_chunk(Runs& runs, std::int64_t first, std::int64_t last, bool watch_descriptors,
                    std::array<int, 2>& told)
{
    Checked checked;
    checked.report.values = last - first + 1;
    for (std::int64_t value = first; value <= last; ++value) {
        const auto n = static_cast<std::int32_t>(value);
        for (const Program program : {Program::numflip, Program::quotally}) {
            std::string faults = runs.faults(program, n, watch_descriptors);
            const bool numflip = program == Program::numflip;
            if (faults.empty()) {
                ++(numflip ? checked.report.numflip_passed : checked.report.quotally_passed);
            } else if (int& so_far = told.at(numflip ? 0 : 1); so_far < faults_told) {
                ++so_far;
                checked.faults.push_back(std::move(faults));
            }
        }
    }
    return checked;
}

[[noreturn]] void work(const Plan& plan, Shared& shared, int worker, int report_fd)
{
    Runs runs;
    std::array<int, 2> told{};
    for (;;) {
        const std::int64_t chunk = shared.next_chunk.fetch_add(1);
        if (chunk >= plan.chunks) break;
        shared.at.at(static_cast<std::size_t>(worker)).store(chunk);
        const std::int64_t first = plan.chunk_first(chunk);
        const std::int64_t last = plan.chunk_last(chunk);

        const std::int64_t descriptors_before = written_to(STDOUT_FILENO);
        std::array<int, 2> told_before = told;
        Checked checked = check_chunk(runs, first, last, false, told);
        std::fflush(stdout);  // NOLINT(cert-err33-c): what it holds is what is looked for
        std::fflush(stderr);  // NOLINT(cert-err33-c)
        if (written_to(STDOUT_FILENO) != descriptors_before) {
            // Something wrote past the streams: again, value by value, to say which.
            told = told_before;
            checked = check_chunk(runs, first, last, true, told);
        }
        for (const std::string& fault : checked.faults) send(report_fd, Report{}, fault);
        send(report_fd, checked.report, "");
    }
    _exit(0);
}

// The CPUs that this process may run on, as `taskset` or a container's limit leaves them.
int cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(1, CPU_COUNT(&set));
}

bool read_whole(int fd, void* to, std::size_t size)
{
    auto* bytes = static_cast<char*>(to);
    while (size > 0) {
        const ssize_t got = read(fd, bytes, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

struct Worker {
    pid_t pid = -1;
    int output = -1;  // its standard output and error, a file in memory
};

// What a worker wrote to standard output or error, shown when it ended badly.
std::string output_of(const Worker& worker)
{
    std::array<char, 1024> bytes{};
    const ssize_t got = pread(worker.output, bytes.data(), bytes.size(), 0);
    return got > 0 ? std::string(bytes.data(), static_cast<std::size_t>(got)) : "";
}

// A time in seconds, to a tenth.
std::string seconds(std::chrono::steady_clock::duration d)
{
    const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 100;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

// A worker that finishes no chunk for this long has hung.
constexpr int stall_limit_ms = 600'000;
// A line of progress at most this often.
constexpr auto progress_every = std::chrono::seconds(10);
// Faults shown in words, of all the workers; the rest are counted.
constexpr int faults_shown = 20;

int check(const Plan& plan)
{
    const int workers =
        static_cast<int>(std::min<std::int64_t>({cpus(), most_workers, plan.chunks}));
    std::cout << "checking numflip and quotally on each n from " << plan.first << " to "
              << plan.first + plan.count - 1 << " (" << counted(plan.count, "value", "values")
              << ") in " << counted(workers, "worker process", "worker processes") << "\n"
              << std::flush;

    void* const memory =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        std::cerr << "exhaustive: mmap: " << std::strerror(errno) << "\n";
        return 1;
    }
    Shared& shared = *new (memory) Shared;
    std::array<int, 2> reports{};
    if (pipe(reports.data()) != 0) {
        std::cerr << "exhaustive: pipe: " << std::strerror(errno) << "\n";
        return 1;
    }
    const pid_t parent = getpid();
    std::vector<Worker> started;
    for (int w = 0; w < workers; ++w) {
        Worker worker;
        worker.output = memfd_create("exhaustive-worker-output", MFD_CLOEXEC);
        if (worker.output >= 0) worker.pid = fork();
        if (worker.output < 0 || worker.pid < 0) {
            // The workers begun so far go with this process.
            std::cerr << "exhaustive: " << (worker.output < 0 ? "memfd_create" : "fork") << ": "
                      << std::strerror(errno) << "\n";
            return 1;
        }
        if (worker.pid == 0) {
            // Gone with this process, however it ends; reading nothing of the terminal, and
            // writing where this process sees what a program wrote past its streams.
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(4);
            const int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (nothing < 0 || dup2(nothing, STDIN_FILENO) < 0 ||
                dup2(worker.output, STDOUT_FILENO) < 0 || dup2(worker.output, STDERR_FILENO) < 0) {
                _exit(5);
            }
            close(reports[0]);
            work(plan, shared, w, reports[1]);
        }
        started.push_back(worker);
    }
    close(reports[1]);

    const auto began = std::chrono::steady_clock::now();
    auto last_shown = began;
    std::int64_t values = 0;
    std::int64_t numflip_passed = 0;
    std::int64_t quotally_passed = 0;
    int faults = 0;
    bool stalled = false;
    for (;;) {
        pollfd ready{reports[0], POLLIN, 0};
        const int events = poll(&ready, 1, stall_limit_ms);
        if (events < 0 && errno == EINTR) continue;
        if (events == 0) {
            stalled = true;
            break;
        }
        Report report;
        if (!read_whole(reports[0], &report, sizeof report)) break;  // every worker is done
        std::string text(report.text_size, '\0');
        if (!read_whole(reports[0], text.data(), text.size())) break;
        if (!text.empty()) {
            if (++faults <= faults_shown) std::cout << text << std::flush;
            continue;
        }
        values += report.values;
        numflip_passed += report.numflip_passed;
        quotally_passed += report.quotally_passed;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_shown >= progress_every && values < plan.count) {
            last_shown = now;
            const std::chrono::duration<double> so_far = now - began;
            const auto to_go = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                so_far * static_cast<double>(plan.count - values) / static_cast<double>(values));
            std::cout << "checked " << values << " of " << plan.count << " values ("
                      << values * 100 / plan.count << "%) in " << seconds(now - began) << ", about "
                      << seconds(to_go) << " to go\n"
                      << std::flush;
        }
    }

    bool workers_ended_well = true;
    if (stalled) {
        std::cout << "no chunk of values was checked for " << stall_limit_ms / 1000
                  << " s: a program hangs, or the machine is stuck\n";
        for (const Worker& worker : started) kill(worker.pid, SIGKILL);
    }
    for (std::size_t w = 0; w < started.size(); ++w) {
        int status = 0;
        while (waitpid(started[w].pid, &status, 0) < 0 && errno == EINTR) {}
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) continue;
        workers_ended_well = false;
        const std::int64_t chunk = shared.at.at(w).load();
        std::cout << "the worker process checking the values from " << plan.chunk_first(chunk)
                  << " to " << plan.chunk_last(chunk) << " ended "
                  << (WIFSIGNALED(status) ? "by signal " + std::to_string(WTERMSIG(status)) + " (" +
                                                strsignal(WTERMSIG(status)) + ")"
                                          : "with status " + std::to_string(WEXITSTATUS(status)))
                  << "; it wrote " << quoted(output_of(started[w])) << "\n";
    }
    if (faults > faults_shown) {
        std::cout << "(" << counted(faults - faults_shown, "fault", "faults")
                  << " more told by the workers, not shown; the counts below hold all)\n";
    }

    std::cout << "numflip: " << numflip_passed << " of " << plan.count << " values passed\n"
              << "quotally: " << quotally_passed << " of " << plan.count << " values passed\n"
              << "in " << seconds(std::chrono::steady_clock::now() - began) << " with "
              << counted(workers, "worker process", "worker processes") << "\n"
              << std::flush;
    const bool passed = workers_ended_well && !stalled && values == plan.count &&
                        numflip_passed == plan.count && quotally_passed == plan.count;
    return passed ? 0 : 1;
}

int checked(int argc, char** argv)
{
    std::int64_t lo = INT32_MIN;
    std::int64_t hi = INT32_MAX;
    if (argc > 2) {
        std::cerr << "usage: exhaustive [LO:HI]\n";
        return 2;
    }
    if (argc == 2) {
        const std::string_view range = argv[1];
        const std::size_t colon = range.find(':', 1);
        const auto from = number_in<std::int64_t>(range.substr(0, colon));
        const auto to = colon == std::string_view::npos
                            ? std::nullopt
                            : number_in<std::int64_t>(range.substr(colon + 1));
        if (!from || !to || *from < INT32_MIN || *to > INT32_MAX || *from > *to) {
            std::cerr << "exhaustive: not a range LO:HI of 32-bit values, LO at most HI: " << range
                      << "\n";
            return 2;
        }
        lo = *from;
        hi = *to;
    }

    const std::vector<std::string> problems = model_against_pages();
    if (!problems.empty()) {
        std::cout << "the model does not agree with the man pages:\n";
        for (const std::string& problem : problems) std::cout << "  " << problem << "\n";
        return 1;
    }
    std::cout << "the model gives the man pages' examples and numflip(1)'s reversals\n"
              << std::flush;

    Plan plan;
    plan.first = lo;
    plan.count = hi - lo + 1;
    // Small enough that every worker has many to take, for a balanced end and timely
    // progress; large enough that reporting them costs nothing.
    plan.chunk = std::clamp<std::int64_t>(plan.count / (static_cast<std::int64_t>(cpus()) * 16), 1,
                                          std::int64_t{1} << 20);
    plan.chunks = (plan.count + plan.chunk - 1) / plan.chunk;
    return check(plan);
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        return checked(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "exhaustive: " << error.what() << "\n";
        return 1;
    }
}
