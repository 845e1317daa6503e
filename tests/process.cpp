#include "process.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <climits>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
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
void reset_signals(const std::vector<int>& ignored = {}, const std::vector<int>& blocked = {})
{
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    for (int sig = 1; sig < NSIG; ++sig) (void)std::signal(sig, SIG_DFL);
    for (const int sig : ignored) (void)std::signal(sig, SIG_IGN);
    sigset_t mask;
    sigemptyset(&mask);
    for (const int sig : blocked) sigaddset(&mask, sig);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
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

// In a forked child: `fd` as the standard descriptor `target`, kept across exec; a dup2 onto
// itself would keep its close-on-exec flag.
void place_fd(int fd, int target)
{
    if (fd == target) {
        fcntl(fd, F_SETFD, 0);
    } else {
        dup2(fd, target);
    }
}

// In a forked child: `path` opened above the standard descriptors, so that placing one
// standard descriptor never closes another that is still to be placed.
int open_above_standard(const std::string& path, int flags)
{
    const int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

// In a forked child: the standard streams as a run asks for them. Standard input is `input`,
// or the file `stdin_path`, or none at all; standard output is `output`, or the file
// `stdout_path`; standard error is `error`.
void place_standard_streams(int input, int output, int error, const std::string& stdin_path,
                            bool stdin_closed, const std::string& stdout_path)
{
    if (!stdin_path.empty()) input = open_above_standard(stdin_path, O_RDONLY);
    if (!stdout_path.empty()) output = open_above_standard(stdout_path, O_WRONLY);
    if (input < 0 || output < 0) _exit(126);
    if (stdin_closed) {
        close(STDIN_FILENO);
    } else {
        place_fd(input, STDIN_FILENO);
    }
    place_fd(output, STDOUT_FILENO);
    place_fd(error, STDERR_FILENO);
}

// In a forked child: descriptors 3 up to `last` open on /dev/null, past the usual limit of
// 1024 if need be.
void open_descriptors_until(int last)
{
    rlimit limit{};
    const auto needed = static_cast<rlim_t>(last) + 64;  // and some for the program's own
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(124);
    if (limit.rlim_cur < needed) {
        limit.rlim_cur = needed;
        limit.rlim_max = std::max(limit.rlim_max, needed);
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(124);
    }
    const int null = open("/dev/null", O_RDWR);
    if (null < 0) _exit(124);
    for (int fd = STDERR_FILENO + 1; fd <= last; ++fd) {
        if (fd != null && dup2(null, fd) != fd) _exit(124);
    }
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

[[noreturn]] void exec(const Program& program)
{
    const char* const path = program.path.c_str();
    if (program.launcher.empty()) {
        execl(path, path, static_cast<char*>(nullptr));
    } else {
        const char* const launcher = program.launcher.c_str();
        execlp(launcher, launcher, path, static_cast<char*>(nullptr));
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
    if (const std::string folder = environment("PROGRAMS_UNDER_TEST");
        program.path.empty() && !folder.empty()) {
        program.path = folder + built.substr(built.rfind('/'));
    }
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
        reset_signals(options.ignored_signals);
        place_standard_streams(in.read, out.write, err.write, options.stdin_path,
                               options.stdin_closed, options.stdout_path);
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
    bool reader_left = options.reader_leaves_after.empty();
    while (out.read >= 0 || err.read >= 0) {
        if (!reader_left && result.out.find(options.reader_leaves_after) != std::string::npos) {
            close_fd(out.read);
            reader_left = true;
        }
        pollfd fds[3] = {{out.read, POLLIN, 0},
                         {err.read, POLLIN, 0},
                         {reader_left ? in.write : -1, POLLOUT, 0}};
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

TerminalRun::TerminalRun(const Program& program, const Start& start) : launcher_(program.launcher)
{
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) fail("openpty");
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    set_nonblocking(master_);  // so that typing into a terminal that no one reads fails
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    initial_ = settings();
    type(start.type_ahead);

    Pipe in;
    Pipe out;
    // In the program's process: the terminal as its standard input, unless input is piped
    // or another file is named.
    const auto exec_at_terminal = [&] {
        reset_signals(start.ignored_signals, start.blocked_signals);
        const int output = start.output_at_terminal ? slave_ : out.write;
        place_standard_streams(start.input ? in.read : slave_, output, output, start.stdin_path,
                               start.stdin_closed, start.stdout_path);
        if (start.descriptors_open_until > STDERR_FILENO) {
            open_descriptors_until(start.descriptors_open_until);
        }
        exec(program);
    };

    if (start.place == Place::session_leader || start.place == Place::no_controlling_terminal) {
        pid_ = fork();
        if (pid_ < 0) fail("fork");
        if (pid_ == 0) {
            close_all_but(std::array{slave_, in.read, out.write});
            setsid();
            if (start.place == Place::session_leader && ioctl(slave_, TIOCSCTTY, 0) != 0) {
                _exit(125);
            }
            exec_at_terminal();
        }
        child_ = true;
    } else {
        start_job(start, {in.read, out.write}, exec_at_terminal);
    }
    close_fd(in.read);
    close_fd(out.write);
    out_ = out.read;
    out.read = -1;

    const auto deadline = Clock::now() + default_timeout;
    // Piped input that standard input does not take is not written.
    if (start.input && start.stdin_path.empty() && !start.stdin_closed) {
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
    if (shell_ > 0) follow([this] { return pid_ > 0; }, Duration(remaining_ms(deadline)));
}

namespace {

// What the shell tells the test, one record at a time.
struct Report {
    enum Kind : unsigned char { program_pid, wait_status, move_done };
    Kind kind;
    int value;
};

// The one move the test asks of the shell, as `fg` does.
constexpr char foreground_move = 'f';

}  // namespace

void TerminalRun::start_job(const Start& start, std::pair<int, int> start_fds,
                            const std::function<void()>& exec_at_terminal)
{
    if (start.place == Place::orphaned_background) {
        // The program outlives its parent; the test takes it in, from outside the session,
        // and waits for it itself.
        if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail("prctl");
        child_ = true;
    }
    Pipe report;
    Pipe commands;
    shell_ = fork();
    if (shell_ < 0) fail("fork");
    if (shell_ > 0) {
        report_ = report.read;
        report.read = -1;
        commands_ = commands.write;
        commands.write = -1;
        return;
    }

    // The shell: it leads the terminal's session, starts the program as a job and follows
    // it, reporting each change, until it ends.
    close_all_but(
        std::array{slave_, start_fds.first, start_fds.second, report.write, commands.read});
    reset_signals();
    setsid();
    if (ioctl(slave_, TIOCSCTTY, 0) != 0) _exit(125);
    (void)std::signal(SIGTTOU, SIG_IGN);  // it takes the terminal back from the background
    const auto send = [&](Report::Kind kind, int value) {
        const Report r{kind, value};
        (void)!write(report.write, &r, sizeof r);
    };

    if (start.place == Place::orphaned_background) {
        const pid_t middle = fork();
        if (middle == 0) {
            const pid_t parent = getpid();
            const pid_t program = fork();
            if (program == 0) {
                while (getppid() == parent) usleep(1000);
                setpgid(0, 0);
                exec_at_terminal();
            }
            send(Report::program_pid, program);
            _exit(0);
        }
        close_all_but(std::array{commands.read});
        waitpid(middle, nullptr, 0);
        for (;;) pause();
    }

    const bool foreground = start.place == Place::foreground;
    const pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        if (foreground) tcsetpgrp(slave_, getpid());
        exec_at_terminal();
    }
    // Both sides set the group and the foreground, so that neither waits for the other.
    setpgid(child, child);
    if (foreground) tcsetpgrp(slave_, child);
    close_all_but(std::array{slave_, report.write, commands.read});
    send(Report::program_pid, child);

    pollfd moves{commands.read, POLLIN, 0};
    for (;;) {
        if (poll(&moves, 1, 1) > 0) {
            char move = 0;
            if (read(commands.read, &move, 1) != 1) {
                moves.fd = -1;  // the test has gone
            } else if (move == foreground_move) {
                tcsetpgrp(slave_, child);
                kill(-child, SIGCONT);
                send(Report::move_done, 0);
            }
        }
        int status = 0;
        if (waitpid(child, &status, WNOHANG | WUNTRACED | WCONTINUED) != child) continue;
        if (WIFSTOPPED(status)) tcsetpgrp(slave_, getpgrp());
        send(Report::wait_status, status);
        if (WIFEXITED(status) || WIFSIGNALED(status)) _exit(0);
    }
}

template <typename Done> bool TerminalRun::follow(Done done, Duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    const auto take = [this](int status) {
        if (WIFSTOPPED(status)) {
            stopped_ = WSTOPSIG(status);
        } else if (!WIFCONTINUED(status)) {
            status_ = status;
        }
    };
    while (!done()) {
        if (child_ && pid_ > 0) {
            int status = 0;
            if (!status_ && waitpid(pid_, &status, WNOHANG | WUNTRACED | WCONTINUED) == pid_) {
                take(status);
                continue;
            }
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(1ms);
            continue;
        }
        Report report{};
        if (!read_all(report_, &report, sizeof report, deadline)) return done();
        switch (report.kind) {
        case Report::program_pid: pid_ = report.value; break;
        case Report::wait_status: take(report.value); break;
        case Report::move_done: ++moves_done_; break;
        }
    }
    return true;
}

TerminalRun::~TerminalRun()
{
    if (pid_ > 0 && !status_) kill(-pid_, SIGKILL);
    int status = 0;
    if (shell_ > 0) {
        kill(shell_, SIGKILL);
        waitpid(shell_, &status, 0);
    }
    if (child_ && pid_ > 0 && !status_) waitpid(pid_, &status, 0);
    close_fd(master_);
    close_fd(slave_);
    close_fd(out_);
    close_fd(report_);
    close_fd(commands_);
}

void TerminalRun::type(std::string_view keys) const
{
    const auto deadline = Clock::now() + default_timeout;
    while (!keys.empty()) {
        const ssize_t n = write(master_, keys.data(), keys.size());
        if (n < 0 && errno != EAGAIN && errno != EINTR) fail("write to terminal");
        if (n > 0) {
            keys.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        // The terminal's input queue is full: nothing reads it.
        pollfd p{master_, POLLOUT, 0};
        if (poll(&p, 1, remaining_ms(deadline)) == 0) {
            throw std::runtime_error("typed keys that nothing reads: " + escaped(keys));
        }
    }
}

void TerminalRun::signal(int sig)
{
    if (pid_ <= 0 || kill(pid_, sig) != 0) fail("kill");
    if (sig == SIGCONT) stopped_.reset();
}

void TerminalRun::foreground()
{
    if (commands_ < 0 || child_) throw std::logic_error("foreground() of a program that is no job");
    stopped_.reset();
    const int before = moves_done_;
    if (write(commands_, &foreground_move, 1) != 1) fail("write to the shell");
    if (!follow([&] { return moves_done_ > before; }, default_timeout)) {
        throw std::runtime_error("the shell did not bring the job to the foreground");
    }
}

void TerminalRun::background()
{
    stopped_.reset();
    if (pid_ <= 0 || kill(-pid_, SIGCONT) != 0) fail("kill");
}

void TerminalRun::kill_job(int sig)
{
    stopped_.reset();
    if (pid_ <= 0 || kill(-pid_, sig) != 0 || kill(-pid_, SIGCONT) != 0) fail("kill");
}

void TerminalRun::set_settings(const termios& settings) const
{
    if (tcsetattr(slave_, TCSANOW, &settings) != 0) fail("tcsetattr");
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

bool TerminalRun::wait_until_read(Duration timeout) const
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int queued = 0;
        if (ioctl(slave_, FIONREAD, &queued) != 0) fail("ioctl FIONREAD");
        if (queued == 0) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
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

std::optional<int> TerminalRun::wait_until_stopped(Duration timeout)
{
    follow([this] { return stopped_ || status_; }, timeout);
    return stopped_;
}

std::optional<int> TerminalRun::wait_for_exit(Duration timeout)
{
    follow([this] { return status_.has_value(); }, timeout);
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

std::string TerminalRun::ending(int status)
{
    all_output(1s);  // what the program, and an emulator, wrote last
    std::string text = wait_status_text(status) + " (wait status " + std::to_string(status) + ")";
    if (launcher_.empty() || !WIFSIGNALED(status)) return text;
    // qemu-user, when the program it runs dies by a signal that dumps core, says so on
    // standard error (which the output holds) before it ends itself by that signal. Without
    // those words, such an end is the emulator's own: it died before the program did.
    const int sig = WTERMSIG(status);
    const bool dumps_core = sig == SIGQUIT || sig == SIGILL || sig == SIGTRAP || sig == SIGABRT ||
                            sig == SIGBUS || sig == SIGFPE || sig == SIGSEGV || sig == SIGSYS;
    const bool program_died =
        output_.find("uncaught target signal " + std::to_string(sig) + " ") != std::string::npos;
    text += ", under " + launcher_ + ": ";
    if (program_died) return text + "the program died by it, the emulator says";
    if (dumps_core) return text + "the emulator itself died, not the program, which it never said";
    return text + "the emulator says nothing of an end by this signal";
}

std::string wait_status_text(int status)
{
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        return "ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
               strsignal(WTERMSIG(status)) + ")";
    }
    if (WIFSTOPPED(status)) return "stopped by signal " + std::to_string(WSTOPSIG(status));
    return "continued";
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
