// TerminalRun: a program at a pseudo-terminal of its own, as a job of the job-control shell
// (job_control_shell.cpp) or as a child of the test, and all that a test watches of it: what
// it writes, what the terminal shows and holds, the terminal's settings, its stops and its end.
#include "process.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "job_control_shell.h"
#include "spawn.h"

namespace process {
namespace {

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
    spawn.signals(start.signals);
    const int output = start.output_at_terminal ? slave_ : out.write;
    spawn.standard_streams(start.input ? in.read : slave_, output, output, start.streams);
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
    set_nonblocking(out_);
    descriptors_open_until_ = start.descriptors_open_until;

    const auto deadline = Clock::now() + default_timeout;
    if (shell_ > 0) follow([this] { return pid_ > 0; }, Duration(remaining_ms(deadline)));
    if (group_ <= 0) group_ = pid_;   // a program in a session of its own leads its group
    if (child_) take_child_events();  // what happened before its pid was known
    if (const std::string leave_after = program.bytes(start.streams.reader_leaves_after);
        !leave_after.empty()) {
        input_written_ =
            wait_for_output(leave_after, Duration(remaining_ms(deadline))).find(leave_after) !=
            std::string::npos;
        close_fd(out_);
    }
    // Piped input that standard input does not take is not written. The program reads its
    // input at once; still, no write waits past the deadline.
    if (start.input && start.streams.stdin_path.empty() && !start.streams.stdin_closed) {
        set_nonblocking(in.write);
        input_written_ = input_written_ && write_all(in.write, *start.input, deadline).empty();
    }
}

void TerminalRun::take_status(int status)
{
    if (WIFSTOPPED(status)) {
        stopped_ = WSTOPSIG(status);
    } else if (!WIFCONTINUED(status)) {
        status_ = status;
    }
}

void TerminalRun::take_child_events()
{
    drain(child_events());
    if (pid_ <= 0) return;
    int status = 0;
    while (!status_ && waitpid(pid_, &status, WNOHANG | WUNTRACED | WCONTINUED) == pid_) {
        take_status(status);
    }
}

template <typename Done> bool TerminalRun::follow(Done done, Duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        pollfd events[2] = {{report_, POLLIN, 0}, {child_ ? child_events() : -1, POLLIN, 0}};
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
        case Report::wait_status: take_status(report.value); break;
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
    // When the terminal's input queue stays full, nothing reads it.
    if (const std::string_view rest = write_all(master_, keys, Clock::now() + default_timeout);
        !rest.empty()) {
        throw std::runtime_error("typed keys that nothing reads: " +
                                 testing::PrintToString(std::string(rest)));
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
    // Pages while they fit, then single bytes: full to the byte, a write of one waits. Each
    // write is one of PIPE_BUF bytes or fewer, which a pipe takes whole or not at all.
    const std::string page(PIPE_BUF, '-');
    for (const std::size_t size : {page.size(), std::size_t{1}}) {
        const std::string_view piece(page.data(), size);
        while (write_all(fill, piece, Clock::now()).empty()) held_ += size;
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

std::size_t TerminalRun::queued() const
{
    int count = 0;
    if (ioctl(slave_, FIONREAD, &count) != 0) fail("ioctl FIONREAD");
    return static_cast<std::size_t>(count);
}

bool TerminalRun::wait_until_queued(std::size_t count, Duration timeout) const
{
    return settle([&] { return queued() >= count; }, timeout);
}

bool TerminalRun::wait_until_read(Duration timeout)
{
    // The queue is empty also before the kernel has passed the bytes on: the program's own
    // count of bytes read says that it has read them.
    return while_running_until(
        [this] { return queued() == 0 && bytes_read() > read_before_typing_; }, timeout);
}

std::string TerminalRun::wait_for_output(std::string_view text, Duration timeout)
{
    return read_output([&] { return output_.find(text) != std::string::npos; }, timeout);
}

std::string TerminalRun::all_output(Duration timeout)
{
    return read_output([] { return false; }, timeout);
}

testing::AssertionResult TerminalRun::wait_for_initial_settings(Duration timeout) const
{
    const auto as_found = [this] {
        return same_settings("the terminal's settings", "those it had before the program started",
                             settings(), initial_);
    };
    settle([&] { return static_cast<bool>(as_found()); }, timeout);
    return as_found();
}

template <typename Done> std::string TerminalRun::read_output(Done done, Duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!done() && out_ >= 0) {
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, remaining_ms(deadline)) <= 0) break;
        const std::size_t before = output_.size();
        if (!read_available(out_, output_)) close_fd(out_);
        // What hold_output() filled the pipe with comes first, and is dropped.
        const std::size_t filler = std::min(held_, output_.size() - before);
        output_.erase(before, filler);
        held_ -= filler;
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
    read_available(peek, bytes);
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
    for (;;) {
        read_available(master_, screen_);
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

}  // namespace process
