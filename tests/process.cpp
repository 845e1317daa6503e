#include "process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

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
};

void close_fd(int& fd)
{
    if (fd >= 0) close(fd);
    fd = -1;
}

int remaining_ms(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// In a forked child: what the test runner set for signals must not leak into the program,
// and a program killed by SIGQUIT leaves no core file behind.
void reset_signals()
{
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    for (int sig = 1; sig < NSIG; ++sig) (void)std::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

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
        int stdout_fd = out.write;
        if (!options.stdout_path.empty()) {
            stdout_fd = open(options.stdout_path.c_str(), O_WRONLY);
            if (stdout_fd < 0) _exit(126);
        }
        dup2(in.read, STDIN_FILENO);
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
    if (input.empty()) close_fd(in.write);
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
            if (n < 0 || written == input.size()) close_fd(in.write);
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

TerminalRun::TerminalRun(const Program& program, std::optional<std::string_view> input,
                         std::string_view type_ahead)
{
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) fail("openpty");
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    initial_ = settings();
    type(type_ahead);

    Pipe in;
    Pipe out;
    Pipe report;
    leader_ = fork();
    if (leader_ < 0) fail("fork");
    if (leader_ == 0) {
        // The session leader: it owns the terminal and waits for the program, then reports
        // the program's pid and wait status through the pipe.
        reset_signals();
        setsid();
        if (ioctl(slave_, TIOCSCTTY, 0) != 0) _exit(125);
        const pid_t child = fork();
        if (child == 0) {
            (void)std::signal(SIGTTOU, SIG_IGN);  // taking the foreground from the background
            setpgid(0, 0);
            tcsetpgrp(slave_, getpid());
            (void)std::signal(SIGTTOU, SIG_DFL);
            dup2(input ? in.read : slave_, STDIN_FILENO);
            dup2(out.write, STDOUT_FILENO);
            dup2(out.write, STDERR_FILENO);
            exec(program);
        }
        int status = 0;
        if (child > 0) {
            (void)!write(report.write, &child, sizeof child);
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
            (void)!write(report.write, &status, sizeof status);
        }
        _exit(0);
    }
    close_fd(in.read);
    close_fd(out.write);
    close_fd(report.write);
    out_ = out.read;
    report_ = report.read;
    if (input) {
        // Input for a program that reads it at once; a pipe buffer holds it whole.
        (void)!write(in.write, input->data(), input->size());
    }
    close_fd(in.write);
    pid_t child = -1;
    if (read_all(report_, &child, sizeof child, Clock::now() + default_timeout)) pid_ = child;
}

TerminalRun::~TerminalRun()
{
    if (pid_ > 0 && !status_) kill(-pid_, SIGKILL);
    if (leader_ > 0) {
        int status = 0;
        kill(leader_, SIGKILL);
        waitpid(leader_, &status, 0);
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
    const auto deadline = Clock::now() + timeout;
    while (output_.find(text) == std::string::npos && out_ >= 0) {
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
    if (!status_) {
        int status = 0;
        if (read_all(report_, &status, sizeof status, Clock::now() + timeout)) status_ = status;
    }
    return status_;
}

std::string TerminalRun::unread_input() const
{
    // In line mode the queue shows only whole lines; look at it byte by byte instead.
    const termios found = settings();
    termios raw = found;
    raw.c_lflag &= static_cast<tcflag_t>(~ICANON);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    tcsetattr(slave_, TCSANOW, &raw);
    std::string bytes;
    char buffer[256];
    ssize_t n = 0;
    while ((n = read(slave_, buffer, sizeof buffer)) > 0) {
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    tcsetattr(slave_, TCSANOW, &found);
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
