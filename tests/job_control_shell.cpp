// The job-control shell that a TerminalRun's job runs under, as a user's shell runs a job at
// its terminal, and the namespaces that a job may start in, as a container starts a program.
#include "job_control_shell.h"

#include <csignal>
#include <exception>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>

namespace process {
namespace {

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

// What start_through_a_parent() started: the parent, gone by then, and the program, or -1.
struct Started {
    pid_t parent = -1;
    pid_t program = -1;
};

// Starts `program` through a parent forked for it, which first does `prepare` (false: it
// starts nothing), then starts it and leaves; returns once the parent is gone. The program
// is then the nearest subreaper's to wait for. Nothing unwinds out of the forked parent into
// the process that forked it.
template <typename Prepare>
Started start_through_a_parent(Spawn& program_start, const Program& program, Prepare prepare)
{
    Pipe parent;
    Started started;
    started.parent = fork();
    if (started.parent < 0) return started;
    if (started.parent == 0) {
        pid_t pid = -1;
        try {
            if (prepare()) pid = program_start.start(program);
        } catch (const std::exception&) {
            pid = -1;
        }
        (void)!write(parent.write, &pid, sizeof pid);
        _exit(0);
    }
    close_fd(parent.write);
    if (!read_all(parent.read, &started.program, sizeof started.program,
                  Clock::now() + default_timeout)) {
        started.program = -1;
    }
    waitpid(started.parent, nullptr, 0);
    return started;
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

void job_control_shell(int tty, Spawn& program_start, const Program& program, Place place,
                       Unseen unseen, int report, int commands)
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
        // Reported once its parent is gone, and its group orphaned: only then does the test
        // write the input that it waits for.
        const pid_t pid =
            start_through_a_parent(program_start, program, [] { return true; }).program;
        send(Report::job_group, pid);
        send(Report::program_pid, pid);
        close_all_but(std::array{commands});
        char gone = 0;
        while (read(commands, &gone, 1) > 0) {  // until the test has gone
        }
        _exit(0);
    }

    pid_t child = -1;
    pid_t group = -1;  // the job's process group
    if (unseen == Unseen::own_group) {
        // The parent leads the job's group; the program, left by it, is the shell's to wait for.
        if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) _exit(125);
        const Started started = start_through_a_parent(program_start, program, [&] {
            setpgid(0, 0);
            if (place == Place::foreground) tcsetpgrp(tty, getpgrp());
            return isolate(unseen);
        });
        child = started.program;
        group = started.parent;
    } else if (unseen == Unseen::nothing || isolate(unseen)) {
        child = start();
        group = child;
    }
    if (child <= 0) {
        send(Report::program_pid, -1);
        _exit(0);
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

pid_t start_in_pid_namespace(Spawn& program_start, const Program& program)
{
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail("prctl");
    const Started started = start_through_a_parent(
        program_start, program, [] { return isolate(Unseen::foreground_group); });
    if (started.parent < 0) fail("fork");
    if (started.program <= 0) {
        throw std::runtime_error("could not start a program in a PID namespace");
    }
    return started.program;
}

}  // namespace process
