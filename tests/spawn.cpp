// A program's start: Spawn, by posix_spawn, with the process-wide Setup that every start
// relies on, and run(), a program with no console at all, its standard streams pipes of the
// test's (or files), followed to its end. Also what the other parts share to read, write
// and wait (spawn.h).
#include "spawn.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>

namespace process {
namespace {

int child_signals = -1;  // the signalfd that Setup makes

using Action = struct sigaction;

std::string environment(const char* name)
{
    const char* const value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

void Setup::SetUp()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) < 0) (void)::open("/dev/null", O_RDWR);
    }
    (void)std::signal(SIGPIPE, SIG_IGN);
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    // Blocked here, so that it is taken only through the signalfd; every child starts with a
    // mask of its own.
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child, nullptr);
    child_signals = signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK);
    ASSERT_GE(child_signals, 0) << "signalfd: " << std::strerror(errno);
}

int child_events()
{
    if (child_signals < 0) {
        throw std::logic_error("process::Setup has not been set up: the tests' main adds it");
    }
    return child_signals;
}

void drain(int signals)
{
    signalfd_siginfo info[8];
    while (read(signals, info, sizeof info) > 0) {}
}

void fail(const char* what)
{
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

void check(int error, const char* what)
{
    if (error == 0) return;
    errno = error;
    fail(what);
}

void close_fd(int& fd)
{
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

Pipe::Pipe()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
    read = fds[0];
    write = fds[1];
}

Pipe::~Pipe()
{
    close_fd(read);
    close_fd(write);
}

int remaining_ms(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

std::string_view write_all(int fd, std::string_view bytes, Clock::time_point deadline)
{
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) break;  // the reader has gone
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, remaining_ms(deadline)) <= 0) break;
    }
    return bytes;
}

bool read_available(int fd, std::string& text)
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return n < 0 && errno == EAGAIN;
        }
    }
}

bool read_all(int fd, void* data, std::size_t size, Clock::time_point deadline)
{
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, remaining_ms(deadline)) <= 0) return false;
        const ssize_t n = read(fd, bytes, size);
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

Spawn::Spawn()
{
    check(posix_spawnattr_init(&attributes_), "posix_spawnattr_init");
    check(posix_spawn_file_actions_init(&actions_), "posix_spawn_file_actions_init");
}

Spawn::~Spawn()
{
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
}

void Spawn::own_process_group()
{
    flags_ |= POSIX_SPAWN_SETPGROUP;
    check(posix_spawnattr_setpgroup(&attributes_, 0), "posix_spawnattr_setpgroup");
}

void Spawn::foreground(int tty)
{
    check(posix_spawn_file_actions_addtcsetpgrp_np(&actions_, tty), "addtcsetpgrp_np");
}

void Spawn::place(int fd, int target)
{
    check(posix_spawn_file_actions_adddup2(&actions_, fd, target), "adddup2");
}

void Spawn::open(int target, const std::string& path, int flags)
{
    const std::string& kept = paths_.emplace_back(path);
    check(posix_spawn_file_actions_addopen(&actions_, target, kept.c_str(), flags, 0), "addopen");
}

void Spawn::close(int fd) { check(posix_spawn_file_actions_addclose(&actions_, fd), "addclose"); }

void Spawn::standard_streams(int input, int output, int error, const Streams& streams)
{
    if (!streams.stdin_path.empty()) {
        open(STDIN_FILENO, streams.stdin_path, O_RDONLY);
    } else if (streams.stdin_closed) {
        close(STDIN_FILENO);
    } else {
        place(input, STDIN_FILENO);
    }
    if (!streams.stdout_path.empty()) {
        open(STDOUT_FILENO, streams.stdout_path, O_WRONLY);
    } else {
        place(output, STDOUT_FILENO);
    }
    place(error, STDERR_FILENO);
}

void Spawn::descriptors_open_until(int last)
{
    rlimit limit{};
    const auto needed = static_cast<rlim_t>(last) + 64;  // and some for the program's own
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) fail("getrlimit");
    if (limit.rlim_cur < needed) {
        limit.rlim_cur = needed;
        limit.rlim_max = std::max(limit.rlim_max, needed);
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) fail("setrlimit");
    }
    open(last, "/dev/null", O_RDWR);
    for (int fd = STDERR_FILENO + 1; fd < last; ++fd) place(last, fd);
}

void Spawn::signals(const Signals& signals)
{
    ignored_ = signals.ignored;
    sigset_t defaults;
    sigfillset(&defaults);
    for (const int sig : ignored_) sigdelset(&defaults, sig);
    sigset_t mask;
    sigemptyset(&mask);
    for (const int sig : signals.blocked) sigaddset(&mask, sig);
    check(posix_spawnattr_setsigdefault(&attributes_, &defaults), "setsigdefault");
    check(posix_spawnattr_setsigmask(&attributes_, &mask), "setsigmask");
    flags_ |= POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
}

pid_t Spawn::start(const Program& program)
{
    check(posix_spawnattr_setflags(&attributes_, flags_), "posix_spawnattr_setflags");
    // A signal can be left ignored only by a process that ignores it: this one does, for
    // the moment of the start.
    std::vector<Action> before(ignored_.size());
    Action ignore{};
    ignore.sa_handler = SIG_IGN;
    for (std::size_t i = 0; i < ignored_.size(); ++i) sigaction(ignored_[i], &ignore, &before[i]);
    std::string path = program.path;
    std::string launcher = program.launcher;
    std::vector<char*> argv;
    if (!launcher.empty()) argv.push_back(launcher.data());
    argv.push_back(path.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int error =
        launcher.empty()
            ? posix_spawn(&pid, path.c_str(), &actions_, &attributes_, argv.data(), environ)
            : posix_spawnp(&pid, launcher.c_str(), &actions_, &attributes_, argv.data(), environ);
    for (std::size_t i = 0; i < ignored_.size(); ++i) sigaction(ignored_[i], &before[i], nullptr);
    check(error, ("start " + (launcher.empty() ? path : launcher)).c_str());
    return pid;
}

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

Result run(const Program& program, std::string_view input, const Options& options)
{
    Pipe in;
    Pipe out;
    Pipe err;
    Spawn spawn;
    spawn.new_session();
    spawn.signals(options.signals);
    spawn.standard_streams(in.read, out.write, err.write, options.streams);
    const pid_t pid = spawn.start(program);
    close_fd(in.read);
    close_fd(out.write);
    close_fd(err.write);
    for (const int fd : {in.write, out.read, err.read}) set_nonblocking(fd);

    Result result;
    bool ended = false;
    const auto deadline = Clock::now() + options.timeout;
    // A program may leave its input unread; the rest is then never written, and no write
    // waits for it.
    std::string_view unwritten = input;
    if (input.empty() || !options.streams.stdin_path.empty() || options.streams.stdin_closed) {
        close_fd(in.write);
    }
    const std::string leave_after = program.bytes(options.streams.reader_leaves_after);
    bool reader_left = leave_after.empty();
    while (out.read >= 0 || err.read >= 0 || !ended) {
        if (!reader_left && result.out.find(leave_after) != std::string::npos) {
            close_fd(out.read);
            reader_left = true;
        }
        pollfd fds[4] = {{out.read, POLLIN, 0},
                         {err.read, POLLIN, 0},
                         {reader_left ? in.write : -1, POLLOUT, 0},
                         {ended ? -1 : child_events(), POLLIN, 0}};
        const int ready = poll(fds, 4, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            result.timed_out = true;
            break;
        }
        if (fds[0].revents != 0 && !read_available(out.read, result.out)) close_fd(out.read);
        if (fds[1].revents != 0 && !read_available(err.read, result.err)) close_fd(err.read);
        if (fds[2].revents != 0) {
            // What the pipe takes now; the loop comes back for the rest.
            unwritten = write_all(in.write, unwritten, Clock::now());
            if (unwritten.empty() || (fds[2].revents & POLLERR) != 0) close_fd(in.write);
        }
        if (fds[3].revents != 0) {
            drain(child_events());
            ended = waitpid(pid, &result.status, WNOHANG) == pid;
        }
    }
    if (!ended) {
        kill(-pid, SIGKILL);
        waitpid(pid, &result.status, 0);
    }
    return result;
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

}  // namespace process
