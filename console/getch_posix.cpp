#include "console/getch.h"

#include <cerrno>
#include <iterator>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

// The terminal is put in key mode (no line editing, no echo) for the wait only, and given
// back as it was found on every way out: after the key, on a signal that ends the program,
// and while the program is stopped by Ctrl-Z.

namespace {

int tty = -1;
termios saved;

void enter_key_mode()
{
    termios key_mode = saved;
    // Ctrl-C and Ctrl-Z keep raising their signals; Ctrl-S and Ctrl-Q become keys.
    key_mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    key_mode.c_iflag &= static_cast<tcflag_t>(~IXON);
    key_mode.c_cc[VMIN] = 1;
    key_mode.c_cc[VTIME] = 0;
    tcsetattr(tty, TCSANOW, &key_mode);
    tcflush(tty, TCIFLUSH);  // keys typed ahead of the wait are not the key
}

void leave_key_mode()
{
    tcflush(tty, TCIFLUSH);  // nor is anything left of a key that sends several bytes
    tcsetattr(tty, TCSANOW, &saved);
}

extern "C" void on_ending_signal(int sig);
extern "C" void on_stop(int sig);
extern "C" void on_continue(int sig);

struct Handled {
    int sig;
    void (*handler)(int);
};
constexpr Handled handled[] = {
    {SIGINT, on_ending_signal},  {SIGTERM, on_ending_signal}, {SIGHUP, on_ending_signal},
    {SIGQUIT, on_ending_signal}, {SIGTSTP, on_stop},          {SIGCONT, on_continue},
};
struct sigaction previous[std::size(handled)];
bool stop_handled = false;  // SIGTSTP was not ignored when the wait began

sigset_t handled_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (const Handled& h : handled) sigaddset(&set, h.sig);
    return set;
}

void set_handler(int sig, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    action.sa_mask = handled_set();  // one handler at a time
    sigaction(sig, &action, nullptr);
}

extern "C" void on_ending_signal(int sig)
{
    leave_key_mode();
    set_handler(sig, SIG_DFL);
    (void)raise(sig);  // delivered as this handler returns, and ends the program
}

extern "C" void on_stop(int /*sig*/)
{
    const int saved_errno = errno;
    leave_key_mode();
    set_handler(SIGTSTP, SIG_DFL);
    (void)raise(SIGTSTP);  // the program stops as this handler returns
    errno = saved_errno;
}

extern "C" void on_continue(int /*sig*/)
{
    const int saved_errno = errno;
    if (stop_handled) set_handler(SIGTSTP, on_stop);
    enter_key_mode();
    errno = saved_errno;
}

void install_handlers()
{
    for (std::size_t i = 0; i < std::size(handled); ++i) {
        sigaction(handled[i].sig, nullptr, &previous[i]);
        // A signal that whoever started the program ignores stays ignored.
        const bool ignored = previous[i].sa_handler == SIG_IGN;
        if (handled[i].sig == SIGTSTP) stop_handled = !ignored;
        if (!ignored) set_handler(handled[i].sig, handled[i].handler);
    }
}

void restore_handlers()
{
    for (std::size_t i = 0; i < std::size(handled); ++i) {
        sigaction(handled[i].sig, &previous[i], nullptr);
    }
}

int read_key()
{
    unsigned char bytes[32];
    ssize_t got = 0;
    do {
        got = read(tty, bytes, sizeof bytes);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return -1;  // the terminal hung up
    // A lone ESC may be the first byte of a sequence whose rest is still on its way;
    // give it a moment to arrive, so that leaving key mode drops it too.
    if (got == 1 && bytes[0] == 0x1b) {
        pollfd rest{tty, POLLIN, 0};
        poll(&rest, 1, 50);
    }
    return bytes[0];
}

}  // namespace

int console::getch()
{
    tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) return -1;  // no controlling terminal: no console to wait at
    if (tcgetattr(tty, &saved) != 0) {
        close(tty);
        return -1;
    }

    // The handlers and the terminal change together, with no signal in between.
    const sigset_t signals = handled_set();
    sigset_t unblocked;
    sigprocmask(SIG_BLOCK, &signals, &unblocked);
    install_handlers();
    enter_key_mode();
    sigprocmask(SIG_SETMASK, &unblocked, nullptr);

    const int key = read_key();

    sigprocmask(SIG_BLOCK, &signals, nullptr);
    leave_key_mode();
    restore_handlers();
    sigprocmask(SIG_SETMASK, &unblocked, nullptr);
    close(tty);
    return key;
}
