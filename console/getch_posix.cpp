#include "console/getch.h"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

// The terminal is put in key mode (no line editing, no echo) for the wait only, and given
// back as it was found on every way out: after the key, on any signal that ends the
// program, and while the program is stopped by Ctrl-Z.

namespace {

// Every catchable signal whose default action ends the program. Each one that arrives while
// the terminal is in key mode gives the terminal back first, then ends the program by that
// same signal, so that its parent sees the true cause. The realtime signals, which end a
// program too, are added to these where the platform has them.
constexpr int ending_signals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1, SIGSEGV,
    SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

// How long the rest of a key that begins with ESC may take between two of its bytes.
constexpr int key_gap_ms = 50;

int tty = -1;
termios saved;
sigset_t handled;              // the ending signals and SIGTSTP
struct sigaction found[NSIG];  // their actions when the wait began
bool replaced[NSIG];           // whether the wait put a handler of its own in place

void enter_key_mode()
{
    termios key_mode = saved;
    // Ctrl-C and Ctrl-Z keep raising their signals; Ctrl-S and Ctrl-Q become keys.
    key_mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    key_mode.c_iflag &= static_cast<tcflag_t>(~IXON);
    key_mode.c_cc[VMIN] = 1;
    key_mode.c_cc[VTIME] = 0;
    // Keys typed ahead of the wait are not the key. TCSAFLUSH drops them and then changes
    // the mode, in one step, so that no key typed once key mode shows is dropped.
    tcsetattr(tty, TCSAFLUSH, &key_mode);
}

void leave_key_mode()
{
    // Nor is what is left of a key that sent more bytes than were read: it goes too.
    tcsetattr(tty, TCSAFLUSH, &saved);
}

void set_action(int sig, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    action.sa_mask = handled;  // one handler at a time
    sigaction(sig, &action, nullptr);
}

extern "C" void on_ending_signal(int sig)
{
    leave_key_mode();
    set_action(sig, SIG_DFL);
    (void)raise(sig);  // delivered as this handler returns, and ends the program
}

// Ctrl-Z, the way curses does it: give the terminal back, stop right here with the default
// action, and take the terminal again once the program goes on. The program goes on either
// when it is continued or at once, when its process group is orphaned (it leads a session
// of its own, as under `ssh -t` or `tmux new-session`) and the kernel drops the stop.
extern "C" void on_stop(int /*sig*/)
{
    const int saved_errno = errno;
    leave_key_mode();
    set_action(SIGTSTP, SIG_DFL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    (void)raise(SIGTSTP);                      // pending while this handler blocks it...
    sigprocmask(SIG_UNBLOCK, &stop, nullptr);  // ...and taken here: the program stops
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    set_action(SIGTSTP, on_stop);
    enter_key_mode();
    errno = saved_errno;
}

void collect_handled()
{
    sigemptyset(&handled);
    for (const int sig : ending_signals) sigaddset(&handled, sig);
#ifdef SIGRTMIN
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&handled, sig);
#endif
    sigaddset(&handled, SIGTSTP);
}

void install_handlers()
{
    for (int sig = 1; sig < NSIG; ++sig) {
        replaced[sig] = false;
        if (sigismember(&handled, sig) != 1 || sigaction(sig, nullptr, &found[sig]) != 0) {
            continue;
        }
        // A signal that whoever started the program ignores stays ignored.
        if (found[sig].sa_handler == SIG_IGN) continue;
        set_action(sig, sig == SIGTSTP ? on_stop : on_ending_signal);
        replaced[sig] = true;
    }
}

void restore_handlers()
{
    for (int sig = 1; sig < NSIG; ++sig) {
        if (replaced[sig]) sigaction(sig, &found[sig], nullptr);
    }
}

int read_key()
{
    unsigned char key[32];
    ssize_t got = 0;
    do {
        got = read(tty, key, sizeof key);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return -1;  // the terminal hung up
    if (key[0] == 0x1b) {
        // ESC may begin a key that sends a sequence (an arrow, a function key), whose bytes
        // can arrive in pieces, as over a slow link. Take them until the terminal has been
        // quiet for a moment, so that none is left for whatever reads the terminal next.
        pollfd rest{tty, POLLIN, 0};
        unsigned char more[32];
        for (;;) {
            const int ready = poll(&rest, 1, key_gap_ms);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0 || read(tty, more, sizeof more) <= 0) break;
        }
    }
    return key[0];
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

    // The handlers and the terminal change together, with no signal in between. SIGTTOU
    // stays open: started in the background, the program stops at the change until it is
    // brought to the foreground, instead of taking a terminal that is not its own.
    collect_handled();
    sigset_t unblocked;
    sigprocmask(SIG_BLOCK, &handled, &unblocked);
    install_handlers();
    enter_key_mode();
    sigprocmask(SIG_SETMASK, &unblocked, nullptr);

    const int key = read_key();

    sigprocmask(SIG_BLOCK, &handled, nullptr);
    leave_key_mode();
    restore_handlers();
    sigprocmask(SIG_SETMASK, &unblocked, nullptr);
    close(tty);
    return key;
}
