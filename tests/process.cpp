#include "process.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace process {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const char* what)
{
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

void close_fd(int& fd)
{
    if (fd >= 0) close(fd);
    fd = -1;
}

// Readable when a child of this process ends, stops or is continued: SIGCHLD, blocked in this
// process (every child starts with a mask of its own) and taken through a signalfd. Set up
// once, before any test, with the rest of what this process leaves its children: a child that
// stops reading its input must not kill the test with SIGPIPE, and a program killed by
// SIGQUIT leaves no core file behind. Standard descriptors that whoever ran the tests left
// closed are opened on /dev/null, so that no pipe or terminal of a test takes their place.
const int child_events = [] {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) < 0) (void)open("/dev/null", O_RDWR);
    }
    (void)std::signal(SIGPIPE, SIG_IGN);
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child, nullptr);
    return signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK);
}();

// Empties a signalfd; what it stood for is then looked up.
void drain(int signals)
{
    signalfd_siginfo info[8];
    while (read(signals, info, sizeof info) > 0) {}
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

void check(int error, const char* what)
{
    if (error == 0) return;
    errno = error;
    fail(what);
}

using Action = struct sigaction;

// A program's start by posix_spawn: its standard streams and other descriptors, its session
// or process group, and its signals as whoever starts it may leave them. Every descriptor of
// this process is close-on-exec, so the program has only those placed here.
class Spawn {
public:
    Spawn()
    {
        check(posix_spawnattr_init(&attributes_), "posix_spawnattr_init");
        check(posix_spawn_file_actions_init(&actions_), "posix_spawn_file_actions_init");
    }
    ~Spawn()
    {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attributes_);
    }
    Spawn(const Spawn&) = delete;
    Spawn& operator=(const Spawn&) = delete;

    void new_session() { flags_ |= POSIX_SPAWN_SETSID; }
    void own_process_group()
    {
        flags_ |= POSIX_SPAWN_SETPGROUP;
        check(posix_spawnattr_setpgroup(&attributes_, 0), "posix_spawnattr_setpgroup");
    }
    // The program's group becomes the foreground group of `tty` before it starts.
    void foreground(int tty)
    {
        check(posix_spawn_file_actions_addtcsetpgrp_np(&actions_, tty), "addtcsetpgrp_np");
    }
    void place(int fd, int target)
    {
        check(posix_spawn_file_actions_adddup2(&actions_, fd, target), "adddup2");
    }
    void open(int target, const std::string& path, int flags)
    {
        const std::string& kept = paths_.emplace_back(path);
        check(posix_spawn_file_actions_addopen(&actions_, target, kept.c_str(), flags, 0),
              "addopen");
    }
    void close(int fd) { check(posix_spawn_file_actions_addclose(&actions_, fd), "addclose"); }

    // Standard input is `input`, or the file `stdin_path`, or none at all; standard output
    // is `output`, or the file `stdout_path`; standard error is `error`.
    void standard_streams(int input, int output, int error, const std::string& stdin_path,
                          bool stdin_closed, const std::string& stdout_path)
    {
        if (!stdin_path.empty()) {
            open(STDIN_FILENO, stdin_path, O_RDONLY);
        } else if (stdin_closed) {
            close(STDIN_FILENO);
        } else {
            place(input, STDIN_FILENO);
        }
        if (!stdout_path.empty()) {
            open(STDOUT_FILENO, stdout_path, O_WRONLY);
        } else {
            place(output, STDOUT_FILENO);
        }
        place(error, STDERR_FILENO);
    }

    // Descriptors 3 up to `last` open on /dev/null, past the usual limit of 1024 if need
    // be: the limit is raised here, and the program inherits it.
    void descriptors_open_until(int last)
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

    // Every signal at its default action and none blocked, but as asked.
    void signals(std::vector<int> ignored, const std::vector<int>& blocked)
    {
        ignored_ = std::move(ignored);
        sigset_t defaults;
        sigfillset(&defaults);
        for (const int sig : ignored_) sigdelset(&defaults, sig);
        sigset_t mask;
        sigemptyset(&mask);
        for (const int sig : blocked) sigaddset(&mask, sig);
        check(posix_spawnattr_setsigdefault(&attributes_, &defaults), "setsigdefault");
        check(posix_spawnattr_setsigmask(&attributes_, &mask), "setsigmask");
        flags_ |= POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    }

    // Starts `program`, through its launcher if it has one; the program has started, or
    // failed to, when this returns.
    pid_t start(const Program& program)
    {
        check(posix_spawnattr_setflags(&attributes_, flags_), "posix_spawnattr_setflags");
        // A signal can be left ignored only by a process that ignores it: this one does, for
        // the moment of the start.
        std::vector<Action> before(ignored_.size());
        Action ignore{};
        ignore.sa_handler = SIG_IGN;
        for (std::size_t i = 0; i < ignored_.size(); ++i) {
            sigaction(ignored_[i], &ignore, &before[i]);
        }
        std::string path = program.path;
        std::string launcher = program.launcher;
        std::vector<char*> argv;
        if (!launcher.empty()) argv.push_back(launcher.data());
        argv.push_back(path.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        const int error = launcher.empty() ? posix_spawn(&pid, path.c_str(), &actions_,
                                                         &attributes_, argv.data(), environ)
                                           : posix_spawnp(&pid, launcher.c_str(), &actions_,
                                                          &attributes_, argv.data(), environ);
        for (std::size_t i = 0; i < ignored_.size(); ++i) {
            sigaction(ignored_[i], &before[i], nullptr);
        }
        check(error, ("start " + (launcher.empty() ? path : launcher)).c_str());
        return pid;
    }

private:
    posix_spawnattr_t attributes_{};
    posix_spawn_file_actions_t actions_{};
    short flags_ = 0;
    std::vector<int> ignored_;
    std::list<std::string> paths_;  // what the file actions name, kept until the start
};

// In a forked child: closes every descriptor but those it keeps, so that no copy of a
// pipe's end or of the terminal outlives the use it was given for.
template <std::size_t N> void close_all_but(std::array<int, N> kept)
{
    std::sort(kept.begin(), kept.end());
    unsigned int first = 0;
    for (const int fd : kept) {
        if (fd < 0) continue;
        const auto until = static_cast<unsigned int>(fd);
        if (until > first) close_range(first, until - 1, 0);
        first = until + 1;
    }
    close_range(first, UINT_MAX, 0);
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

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
        const ssize_t n = read(fd, bytes, size);
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Checks `holds` until it does or the deadline passes, with pauses that grow from 0.1 ms to
// 5 ms: soon enough after a change, and little load for a long wait.
template <typename Holds> bool settle(Holds holds, Duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    std::chrono::microseconds pause(100);
    while (!holds()) {
        const auto now = Clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::microseconds(5000));
    }
    return true;
}

// In a forked child: `text` written to the file `path`, as the kernel's files for namespaces
// take it.
bool write_file(const char* path, const std::string& text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
}

// In a forked child: namespaces of its own for what it starts next, as `unseen` asks: a
// mount namespace where /dev is an empty folder, or a PID namespace whose first process is
// the next one started. But for root, a user namespace comes first, in which it is root.
bool isolate(Unseen unseen)
{
    const std::string uid = std::to_string(getuid());
    const std::string gid = std::to_string(getgid());
    int flags = unseen == Unseen::dev_tty ? CLONE_NEWNS : CLONE_NEWPID;
    if (geteuid() != 0) flags |= CLONE_NEWUSER;
    if (unshare(flags) != 0) return false;
    if ((flags & CLONE_NEWUSER) != 0 && !(write_file("/proc/self/setgroups", "deny") &&
                                          write_file("/proc/self/uid_map", "0 " + uid + " 1") &&
                                          write_file("/proc/self/gid_map", "0 " + gid + " 1"))) {
        return false;
    }
    if (unseen != Unseen::dev_tty) return true;
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") == 0;
}

}  // namespace

bool namespaces_available()
{
    static const bool available = [] {
        const pid_t probe = fork();
        if (probe < 0) return false;
        if (probe == 0) {
            _exit(isolate(Unseen::dev_tty) && isolate(Unseen::foreground_group) ? 0 : 1);
        }
        int status = 0;
        return waitpid(probe, &status, 0) == probe && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }();
    return available;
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

bool Result::exited_with(int code) const
{
    return !timed_out && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

Result run(const Program& program, std::string_view input, const Options& options)
{
    Pipe in;
    Pipe out;
    Pipe err;
    Spawn spawn;
    spawn.new_session();
    spawn.signals(options.ignored_signals, {});
    spawn.standard_streams(in.read, out.write, err.write, options.stdin_path, options.stdin_closed,
                           options.stdout_path);
    const pid_t pid = spawn.start(program);
    close_fd(in.read);
    close_fd(out.write);
    close_fd(err.write);

    Result result;
    bool ended = false;
    const auto deadline = Clock::now() + options.timeout;
    std::size_t written = 0;
    // A program may leave its input unread; the rest is then never written, and no write
    // waits for it.
    set_nonblocking(in.write);
    if (input.empty() || !options.stdin_path.empty() || options.stdin_closed) close_fd(in.write);
    bool reader_left = options.reader_leaves_after.empty();
    while (out.read >= 0 || err.read >= 0 || !ended) {
        if (!reader_left && result.out.find(options.reader_leaves_after) != std::string::npos) {
            close_fd(out.read);
            reader_left = true;
        }
        pollfd fds[4] = {{out.read, POLLIN, 0},
                         {err.read, POLLIN, 0},
                         {reader_left ? in.write : -1, POLLOUT, 0},
                         {ended ? -1 : child_events, POLLIN, 0}};
        const int ready = poll(fds, 4, remaining_ms(deadline));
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
        if (fds[3].revents != 0) {
            drain(child_events);
            ended = waitpid(pid, &result.status, WNOHANG) == pid;
        }
    }
    if (!ended) {
        kill(-pid, SIGKILL);
        waitpid(pid, &result.status, 0);
    }
    return result;
}

namespace {

// What the shell tells the test, one record at a time.
struct Report {
    enum Kind : unsigned char { program_pid, job_group, wait_status, move_done };
    Kind kind;
    int value;
};

// The one move the test asks of the shell, as `fg` does.
constexpr char foreground_move = 'f';

// The job-control shell: it leads the terminal's session, starts the program as a job in a
// process group of its own, and then follows it, each change a report to the test, until
// the program ends. When the program stops, the shell takes the terminal back; at the
// test's `fg`, it gives it to the job again and continues it. For a job in the background
// with its parent gone, the shell starts a parent that starts the program and leaves; for
// one in the group of the parent that made its PID namespace (Unseen::own_group), a parent
// that leads the job's group, starts the program and leaves it to the shell.
[[noreturn]] void job_control_shell(int tty, Spawn& program_start, const Program& program,
                                    Place place, Unseen unseen, int report, int commands)
{
    // Nothing may unwind out of a forked child into the test that forked it.
    const auto start = [&] {
        try {
            return program_start.start(program);
        } catch (const std::exception&) {
            _exit(127);
        }
    };
    for (int sig = 1; sig < NSIG; ++sig) (void)std::signal(sig, SIG_DFL);
    (void)std::signal(SIGTTOU, SIG_IGN);  // it takes the terminal back from the background
    setsid();
    if (ioctl(tty, TIOCSCTTY, 0) != 0) _exit(125);
    const auto send = [&](Report::Kind kind, int value) {
        const Report r{kind, value};
        (void)!write(report, &r, sizeof r);
    };

    if (place == Place::orphaned_background) {
        Pipe parent;
        const pid_t middle = fork();
        if (middle == 0) {
            const pid_t pid = start();
            (void)!write(parent.write, &pid, sizeof pid);
            _exit(0);
        }
        pid_t pid = -1;
        const bool got = read(parent.read, &pid, sizeof pid) == sizeof pid;
        // Reported once its parent is gone, and its group orphaned: only then does the test
        // write the input that it waits for.
        waitpid(middle, nullptr, 0);
        send(Report::job_group, got ? pid : -1);
        send(Report::program_pid, got ? pid : -1);
        close_all_but(std::array{commands});
        char gone = 0;
        while (read(commands, &gone, 1) > 0) {  // until the test has gone
        }
        _exit(0);
    }

    pid_t child = -1;
    pid_t group = -1;
    if (unseen == Unseen::own_group) {
        // The program, left by its parent, is the shell's to wait for.
        if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) _exit(125);
        Pipe parent;
        group = fork();
        if (group == 0) {
            setpgid(0, 0);
            if (place == Place::foreground) tcsetpgrp(tty, getpgrp());
            const pid_t pid = isolate(unseen) ? start() : -1;
            (void)!write(parent.write, &pid, sizeof pid);
            _exit(0);
        }
        if (read(parent.read, &child, sizeof child) != sizeof child) child = -1;
        waitpid(group, nullptr, 0);
    } else if (unseen != Unseen::nothing && !isolate(unseen)) {
        send(Report::program_pid, -1);
        _exit(0);
    } else {
        child = start();
        group = child;
    }
    close_all_but(std::array{tty, report, commands});
    send(Report::job_group, group);
    send(Report::program_pid, child);
    sigset_t child_signal;
    sigemptyset(&child_signal);
    sigaddset(&child_signal, SIGCHLD);  // blocked, as in the test that forked the shell
    pollfd events[2] = {{commands, POLLIN, 0},
                        {signalfd(-1, &child_signal, SFD_CLOEXEC | SFD_NONBLOCK), POLLIN, 0}};
    for (;;) {
        if (poll(events, 2, -1) < 0) continue;
        if (events[0].revents != 0) {
            char move = 0;
            if (read(commands, &move, 1) != 1) {
                events[0].fd = -1;  // the test has gone
            } else if (move == foreground_move) {
                tcsetpgrp(tty, group);
                kill(-group, SIGCONT);
                send(Report::move_done, 0);
            }
        }
        if (events[1].revents == 0) continue;
        drain(events[1].fd);
        int status = 0;
        while (waitpid(child, &status, WNOHANG | WUNTRACED | WCONTINUED) == child) {
            if (WIFSTOPPED(status)) tcsetpgrp(tty, getpgrp());
            send(Report::wait_status, status);
            if (WIFEXITED(status) || WIFSIGNALED(status)) _exit(0);
        }
    }
}

// Starts the program as the first process of a PID namespace of its own, through a parent
// that makes the namespace and leaves; the program is then this process's to wait for.
pid_t start_in_pid_namespace(Spawn& program_start, const Program& program)
{
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail("prctl");
    Pipe parent;
    const pid_t middle = fork();
    if (middle < 0) fail("fork");
    if (middle == 0) {
        pid_t pid = -1;
        try {
            if (isolate(Unseen::foreground_group)) pid = program_start.start(program);
        } catch (const std::exception&) {
            pid = -1;  // nothing may unwind out of a forked child into the test that forked it
        }
        (void)!write(parent.write, &pid, sizeof pid);
        _exit(0);
    }
    close_fd(parent.write);
    pid_t pid = -1;
    const bool got = read_all(parent.read, &pid, sizeof pid, Clock::now() + default_timeout);
    waitpid(middle, nullptr, 0);
    if (!got || pid <= 0) throw std::runtime_error("could not start a program in a PID namespace");
    return pid;
}

}  // namespace

TerminalRun::TerminalRun(const Program& program, const Start& start) : launcher_(program.launcher)
{
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) fail("openpty");
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    set_nonblocking(master_);  // so that typing into a terminal that no one reads fails
    if (start.terminal_settings) {
        termios changed = settings();
        start.terminal_settings(changed);
        set_settings(changed);
    }
    initial_ = settings();
    type(start.type_ahead);

    Pipe in;
    Pipe out;
    Spawn spawn;
    const bool own_session = start.place == Place::session_leader ||
                             start.place == Place::no_controlling_terminal ||
                             start.place == Place::container_entrypoint;
    if (own_session) {
        spawn.new_session();
        // Opened by a session leader that has none, a terminal becomes its controlling
        // terminal; standard error's place, here, is taken by the streams below.
        char name[256];
        if (ttyname_r(slave_, name, sizeof name) != 0) fail("ttyname_r");
        const int no_ctty = start.place == Place::no_controlling_terminal ? O_NOCTTY : 0;
        spawn.open(STDERR_FILENO, name, O_RDWR | no_ctty);
    } else if (start.unseen != Unseen::own_group) {  // the shell places that one
        spawn.own_process_group();
        if (start.place == Place::foreground) spawn.foreground(slave_);
    }
    spawn.signals(start.ignored_signals, start.blocked_signals);
    const int output = start.output_at_terminal ? slave_ : out.write;
    spawn.standard_streams(start.input ? in.read : slave_, output, output, start.stdin_path,
                           start.stdin_closed, start.stdout_path);
    if (start.descriptors_open_until > STDERR_FILENO) {
        spawn.descriptors_open_until(start.descriptors_open_until);
    }

    if (start.place == Place::container_entrypoint) {
        pid_ = start_in_pid_namespace(spawn, program);
        child_ = true;
    } else if (own_session) {
        pid_ = spawn.start(program);
        child_ = true;
    } else {
        if (start.place == Place::orphaned_background) {
            // The program outlives its parent; the test takes it in, from outside the
            // session, and waits for it itself.
            if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail("prctl");
            child_ = true;
        }
        Pipe report;
        Pipe commands;
        shell_ = fork();
        if (shell_ < 0) fail("fork");
        if (shell_ == 0) {
            close_all_but(std::array{slave_, in.read, out.write, report.write, commands.read});
            job_control_shell(slave_, spawn, program, start.place, start.unseen, report.write,
                              commands.read);
        }
        std::swap(report_, report.read);
        std::swap(commands_, commands.write);
    }
    close_fd(in.read);
    close_fd(out.write);
    std::swap(out_, out.read);
    descriptors_open_until_ = start.descriptors_open_until;

    const auto deadline = Clock::now() + default_timeout;
    if (shell_ > 0) follow([this] { return pid_ > 0; }, Duration(remaining_ms(deadline)));
    if (group_ <= 0) group_ = pid_;   // a program in a session of its own leads its group
    if (child_) take_child_events();  // what happened before its pid was known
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
}

void TerminalRun::take_child_events()
{
    drain(child_events);
    if (pid_ <= 0) return;
    int status = 0;
    while (!status_ && waitpid(pid_, &status, WNOHANG | WUNTRACED | WCONTINUED) == pid_) {
        if (WIFSTOPPED(status)) {
            stopped_ = WSTOPSIG(status);
        } else if (!WIFCONTINUED(status)) {
            status_ = status;
        }
    }
}

template <typename Done> bool TerminalRun::follow(Done done, Duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        pollfd events[2] = {{report_, POLLIN, 0}, {child_ ? child_events : -1, POLLIN, 0}};
        const int ready = poll(events, 2, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return done();
        if (events[1].revents != 0) take_child_events();
        if (events[0].revents == 0) continue;
        Report report{};
        if (!read_all(report_, &report, sizeof report, deadline)) {
            close_fd(report_);  // the shell has gone
            continue;
        }
        switch (report.kind) {
        case Report::program_pid: pid_ = report.value; break;
        case Report::job_group: group_ = report.value; break;
        case Report::wait_status:
            if (WIFSTOPPED(report.value)) {
                stopped_ = WSTOPSIG(report.value);
            } else if (!WIFCONTINUED(report.value)) {
                status_ = report.value;
            }
            break;
        case Report::move_done: ++moves_done_; break;
        }
    }
    return true;
}

TerminalRun::~TerminalRun()
{
    if (group_ > 0 && !status_) kill(-group_, SIGKILL);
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

void TerminalRun::type(std::string_view keys)
{
    if (pid_ > 0) read_before_typing_ = bytes_read();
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
    if (group_ <= 0 || kill(-group_, SIGCONT) != 0) fail("kill");
}

void TerminalRun::kill_job(int sig)
{
    stopped_.reset();
    if (group_ <= 0 || kill(-group_, sig) != 0 || kill(-group_, SIGCONT) != 0) fail("kill");
}

void TerminalRun::fill_descriptor_table() const
{
    rlimit limit{};
    if (prlimit(pid_, RLIMIT_NOFILE, nullptr, &limit) != 0) fail("prlimit");
    limit.rlim_cur = static_cast<rlim_t>(std::max(descriptors_open_until_, STDERR_FILENO)) + 1;
    if (prlimit(pid_, RLIMIT_NOFILE, &limit, nullptr) != 0) fail("prlimit");
}

void TerminalRun::set_settings(const termios& settings) const
{
    if (tcsetattr(slave_, TCSANOW, &settings) != 0) fail("tcsetattr");
}

void TerminalRun::hold_output()
{
    read_output([] { return false; }, 0ms);  // what came before goes before
    const int fill =
        open(("/proc/self/fd/" + std::to_string(out_)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fill < 0) fail("open standard output's pipe");
    // Pages while they fit, then single bytes: full to the byte, a write of one waits.
    const std::string page(4096, '-');
    for (const std::size_t size : {page.size(), std::size_t{1}}) {
        ssize_t n = 0;
        while ((n = write(fill, page.data(), size)) > 0) held_ += static_cast<std::size_t>(n);
    }
    close(fill);
}

termios TerminalRun::settings() const
{
    termios t{};
    if (tcgetattr(slave_, &t) != 0) fail("tcgetattr");
    return t;
}

template <typename Holds> bool TerminalRun::while_running_until(Holds holds, Duration timeout)
{
    return settle([&] { return holds() || follow([this] { return status_.has_value(); }, 0ms); },
                  timeout) &&
           holds();
}

bool TerminalRun::wait_for_non_canonical_mode(Duration timeout)
{
    return while_running_until([this] { return (settings().c_lflag & ICANON) == 0; }, timeout);
}

std::uint64_t TerminalRun::bytes_read() const
{
    std::ifstream io("/proc/" + std::to_string(pid_) + "/io");
    std::string field;
    std::uint64_t count = 0;
    while (io >> field >> count) {
        if (field == "rchar:") return count;
    }
    return 0;
}

bool TerminalRun::wait_until_read(Duration timeout)
{
    // The queue is empty also before the kernel has passed the bytes on: the program's own
    // count of bytes read says that it has read them.
    return while_running_until(
        [this] {
            int queued = 0;
            if (ioctl(slave_, FIONREAD, &queued) != 0) fail("ioctl FIONREAD");
            return queued == 0 && bytes_read() > read_before_typing_;
        },
        timeout);
}

bool TerminalRun::wait_until_queued(std::size_t count, Duration timeout) const
{
    return settle(
        [&] {
            int queued = 0;
            if (ioctl(slave_, FIONREAD, &queued) != 0) fail("ioctl FIONREAD");
            return static_cast<std::size_t>(queued) >= count;
        },
        timeout);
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
    return settle([this] { return same_settings(settings(), initial_); }, timeout);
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
        std::string_view got(buffer, static_cast<std::size_t>(n));
        const std::size_t filler = std::min(held_, got.size());
        held_ -= filler;
        got.remove_prefix(filler);
        output_.append(got);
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
    return wait_for_screen([](const std::string&) { return true; }, 0ms);
}

std::string TerminalRun::wait_for_screen(const std::function<bool(const std::string&)>& shown,
                                         Duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    char buffer[4096];
    for (;;) {
        ssize_t n = 0;
        while ((n = read(master_, buffer, sizeof buffer)) > 0) {
            screen_.append(buffer, static_cast<std::size_t>(n));
        }
        if (shown(screen_)) return screen_;
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, remaining_ms(deadline)) <= 0 || (p.revents & POLLIN) == 0) return screen_;
    }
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
