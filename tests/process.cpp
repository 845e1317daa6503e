#include "process.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <climits>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace process {
namespace {

using Clock = std::chrono::steady_clock;

// A child that stops reading its input must not kill the test with SIGPIPE.
const bool sigpipe_ignored = [] {
    (void)std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

[[noreturn]] void fail(const char* what)
{
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

void close_fd(int& fd)
{
    if (fd >= 0) close(fd);
    fd = -1;
}

// Both ends are closed with it, but for an end that was handed on (and set to -1).
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
        read = fds[0];
        write = fds[1];
    }
    ~Pipe()
    {
        close_fd(read);
        close_fd(write);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
};

int remaining_ms(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// In a forked child: what the test runner set for signals must not leak into the program,
// and a program killed by SIGQUIT leaves no core file behind.
void reset_signals(const std::vector<int>& ignored = {})
{
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    for (int sig = 1; sig < NSIG; ++sig) (void)std::signal(sig, SIG_DFL);
    for (const int sig : ignored) (void)std::signal(sig, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// In a forked child: closes every descriptor but those it keeps, so that no copy of a
// pipe's end or of the terminal outlives the use it was given for.
template <std::size_t N> void close_all_but(std::array<int, N> kept)
{
    std::sort(kept.begin(), kept.end());
    unsigned int first = 0;
    for (const int fd : kept) {
        const auto until = static_cast<unsigned int>(fd);
        if (until > first) close_range(first, until - 1, 0);
        first = until + 1;
    }
    close_range(first, UINT_MAX, 0);
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

[[noreturn]] void exec(const Program& program)
{
    const char* const path = program.path.c_str();
    if (program.launcher.empty()) {
        execl(path, path, static_cast<char*>(nullptr));
    } else {
        const char* const launcher = program.launcher.c_str();
        execl(launcher, launcher, path, static_cast<char*>(nullptr));
    }
    _exit(127);
}

std::string environment(const char* name)
{
    const char* const value = std::getenv(name);
    return value != nullptr ? value : "";
}

bool read_all(int fd, void* data, std::size_t size, Clock::time_point deadline)
{
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, remaining_ms(deadline)) <= 0) return false;
        const ssize_t got = read(fd, bytes, size);
        if (got <= 0) return false;
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

Program program_under_test(const std::string& built)
{
    Program program{environment("PROGRAM_UNDER_TEST"), environment("PROGRAM_LAUNCHER"),
                    environment("PROGRAM_LINE_BREAKS") == "crlf"};
    if (program.path.empty()) program.path = built;
    return program;
}

std::string Program::bytes(std::string_view text) const
{
    std::string out;
    for (const char c : text) {
        if (c == '\n' && crlf) out += '\r';
        out += c;
    }
    return out;
}

bool Result::exited_with(int code) const
{
    return !timed_out && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

Result run(const Program& program, std::string_view input, const Options& options)
{
    Pipe in;
    Pipe out;
    Pipe err;
    const pid_t pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        setsid();
        reset_signals();
        int stdin_fd = in.read;
        if (!options.stdin_path.empty()) {
            stdin_fd = open(options.stdin_path.c_str(), O_RDONLY);
            if (stdin_fd < 0) _exit(126);
        }
        int stdout_fd = out.write;
        if (!options.stdout_path.empty()) {
            stdout_fd = open(options.stdout_path.c_str(), O_WRONLY);
            if (stdout_fd < 0) _exit(126);
        }
        if (options.stdin_closed) {
            close(STDIN_FILENO);
        } else {
            dup2(stdin_fd, STDIN_FILENO);
        }
        dup2(stdout_fd, STDOUT_FILENO);
        dup2(err.write, STDERR_FILENO);
        exec(program);
    }
    close_fd(in.read);
    close_fd(out.write);
    close_fd(err.write);

    Result result;
    const auto deadline = Clock::now() + options.timeout;
    std::size_t written = 0;
    // A program may leave its input unread; the rest is then never written, and no write
    // waits for it.
    set_nonblocking(in.write);
    if (input.empty() || !options.stdin_path.empty() || options.stdin_closed) close_fd(in.write);
    while (out.read >= 0 || err.read >= 0) {
        pollfd fds[3] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}, {in.write, POLLOUT, 0}};
        const int ready = poll(fds, 3, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            result.timed_out = true;
            break;
        }
        if (fds[2].revents != 0) {
            const ssize_t n = write(in.write, input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            if ((n < 0 && errno != EAGAIN) || written == input.size()) close_fd(in.write);
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
            } else {
                close_fd(i == 0 ? out.read : err.read);
            }
        }
    }
    close_fd(in.write);
    close_fd(out.read);
    close_fd(err.read);

    // Its output is closed, but the program may still be running: give it the rest of the time.
    while (!result.timed_out) {
        const pid_t done = waitpid(pid, &result.status, WNOHANG);
        if (done == pid) return result;
        if (remaining_ms(deadline) == 0) {
            result.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(2ms);
    }
    kill(-pid, SIGKILL);
    waitpid(pid, &result.status, 0);
    return result;
}

TerminalRun::TerminalRun(const Program& program, const Start& start)
{
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) fail("openpty");
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    initial_ = settings();
    type(start.type_ahead);

    Pipe in;
    Pipe out;
    Pipe report;
    // In the program's process: the terminal as its standard input, unless input is piped.
    const auto exec_at_terminal = [&] {
        reset_signals(start.ignored_signals);
        dup2(start.input ? in.read : slave_, STDIN_FILENO);
        dup2(out.write, STDOUT_FILENO);
        dup2(out.write, STDERR_FILENO);
        exec(program);
    };

    if (start.leads_session) {
        pid_ = fork();
        if (pid_ < 0) fail("fork");
        if (pid_ == 0) {
            close_all_but(std::array{slave_, in.read, out.write});
            setsid();
            if (ioctl(slave_, TIOCSCTTY, 0) != 0) _exit(125);
            exec_at_terminal();
        }
    } else {
        leader_ = fork();
        if (leader_ < 0) fail("fork");
        if (leader_ == 0) {
            // The session leader: it owns the terminal and waits for the program, then
            // reports the program's pid and wait status through the pipe.
            close_all_but(std::array{slave_, in.read, out.write, report.write});
            reset_signals();
            setsid();
            if (ioctl(slave_, TIOCSCTTY, 0) != 0) _exit(125);
            const pid_t child = fork();
            if (child == 0) {
                (void)std::signal(SIGTTOU, SIG_IGN);  // taking the foreground from the background
                setpgid(0, 0);
                tcsetpgrp(slave_, getpid());
                exec_at_terminal();
            }
            close_all_but(std::array{report.write});
            int status = 0;
            if (child > 0) {
                (void)!write(report.write, &child, sizeof child);
                while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
                (void)!write(report.write, &status, sizeof status);
            }
            _exit(0);
        }
        report_ = report.read;
        report.read = -1;
    }
    close_fd(in.read);
    close_fd(out.write);
    close_fd(report.write);
    out_ = out.read;
    out.read = -1;

    const auto deadline = Clock::now() + default_timeout;
    if (start.input) {
        // The program reads its input at once; still, no write waits past the deadline.
        set_nonblocking(in.write);
        std::string_view rest = *start.input;
        while (!rest.empty() && remaining_ms(deadline) > 0) {
            pollfd p{in.write, POLLOUT, 0};
            if (poll(&p, 1, remaining_ms(deadline)) <= 0) continue;
            const ssize_t n = write(in.write, rest.data(), rest.size());
            if (n < 0 && errno != EAGAIN && errno != EINTR) break;
            if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
        }
        input_written_ = rest.empty();
    }
    close_fd(in.write);
    pid_t child = -1;
    if (leader_ > 0 && read_all(report_, &child, sizeof child, deadline)) pid_ = child;
}

TerminalRun::~TerminalRun()
{
    if (pid_ > 0 && !status_) kill(-pid_, SIGKILL);
    int status = 0;
    if (leader_ > 0) {
        kill(leader_, SIGKILL);
        waitpid(leader_, &status, 0);
    } else if (pid_ > 0 && !status_) {
        waitpid(pid_, &status, 0);
    }
    close_fd(master_);
    close_fd(slave_);
    close_fd(out_);
    close_fd(report_);
}

void TerminalRun::type(std::string_view keys) const
{
    while (!keys.empty()) {
        const ssize_t n = write(master_, keys.data(), keys.size());
        if (n < 0) fail("write to terminal");
        keys.remove_prefix(static_cast<std::size_t>(n));
    }
}

void TerminalRun::signal(int sig) const
{
    if (pid_ > 0) kill(pid_, sig);
}

termios TerminalRun::settings() const
{
    termios t{};
    if (tcgetattr(slave_, &t) != 0) fail("tcgetattr");
    return t;
}

bool TerminalRun::wait_for_key_mode(Duration timeout) const
{
    const auto deadline = Clock::now() + timeout;
    while ((settings().c_lflag & ICANON) != 0) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::string TerminalRun::wait_for_output(std::string_view text, Duration timeout)
{
    return read_output([&] { return output_.find(text) != std::string::npos; }, timeout);
}

std::string TerminalRun::all_output(Duration timeout)
{
    return read_output([] { return false; }, timeout);
}

bool TerminalRun::wait_for_initial_settings(Duration timeout) const
{
    const auto deadline = Clock::now() + timeout;
    while (!same_settings(settings(), initial_)) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

template <typename Done> std::string TerminalRun::read_output(Done done, Duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!done() && out_ >= 0) {
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, remaining_ms(deadline)) <= 0) break;
        char buffer[4096];
        const ssize_t n = read(out_, buffer, sizeof buffer);
        if (n <= 0) {
            close_fd(out_);
            break;
        }
        output_.append(buffer, static_cast<std::size_t>(n));
    }
    return output_;
}

bool TerminalRun::wait_until_stopped(Duration timeout) const
{
    const auto deadline = Clock::now() + timeout;
    const std::string path = "/proc/" + std::to_string(pid_) + "/stat";
    for (;;) {
        std::ifstream stat(path);
        std::string line;
        std::getline(stat, line);
        // The state follows the parenthesised command name.
        const auto paren = line.rfind(')');
        if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'T') {
            return true;
        }
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
}

std::optional<int> TerminalRun::wait_for_exit(Duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    int status = 0;
    if (status_ || pid_ <= 0) {
        // Known already, or there is no program to wait for.
    } else if (leader_ > 0) {
        if (read_all(report_, &status, sizeof status, deadline)) status_ = status;
    } else {
        for (;;) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = status;
                break;
            }
            if (Clock::now() >= deadline) break;
            std::this_thread::sleep_for(1ms);
        }
    }
    return status_;
}

std::string TerminalRun::unread_input() const
{
    if (!status_) throw std::logic_error("unread_input() while the program may read the terminal");
    // A descriptor of its own that never blocks; in line mode the queue shows only whole
    // lines, so it is looked at byte by byte meanwhile.
    char name[256];
    if (ttyname_r(slave_, name, sizeof name) != 0) fail("ttyname_r");
    int peek = open(name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (peek < 0) fail("open terminal");
    const termios found = settings();
    termios raw = found;
    raw.c_lflag &= static_cast<tcflag_t>(~ICANON);
    tcsetattr(peek, TCSANOW, &raw);
    std::string bytes;
    char buffer[256];
    ssize_t n = 0;
    while ((n = read(peek, buffer, sizeof buffer)) > 0) {
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    tcsetattr(peek, TCSANOW, &found);
    close_fd(peek);
    return bytes;
}

std::string TerminalRun::screen()
{
    pollfd p{master_, POLLIN, 0};
    char buffer[4096];
    while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0) {
        const ssize_t n = read(master_, buffer, sizeof buffer);
        if (n <= 0) break;
        screen_.append(buffer, static_cast<std::size_t>(n));
    }
    return screen_;
}

bool same_settings(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::equal(std::begin(a.c_cc), std::end(a.c_cc), b.c_cc) &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

std::string escaped(std::string_view bytes)
{
    constexpr char hex_digits[] = "0123456789abcdef";
    std::string text;
    for (const char c : bytes) {
        switch (c) {
        case '\\': text += "\\\\"; break;
        case '\n': text += "\\n"; break;
        case '\t': text += "\\t"; break;
        case '\r': text += "\\r"; break;
        case '\v': text += "\\v"; break;
        case '\f': text += "\\f"; break;
        default:
            if (const auto byte = static_cast<unsigned char>(c); byte < 0x20 || byte >= 0x7f) {
                text += "\\x";
                text += hex_digits[byte >> 4U];
                text += hex_digits[byte & 0xfU];
            } else {
                text += c;
            }
        }
    }
    return text;
}

}  // namespace process
