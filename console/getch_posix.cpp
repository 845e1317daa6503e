#include "console/getch.h"

#include <cerrno>
#include <cstddef>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

// The terminal is put in key mode (no line editing, no echo, no flow control) for the wait
// only, and given back on every way out: after the key, on any signal that ends the
// program, and while the program is stopped by Ctrl-Z.
//
// The program touches the terminal only while its process group is the terminal's
// foreground group, as a job of a job-control shell must. A job that needs the terminal
// while it is in the background stops until the shell brings it forward; one whose group
// nothing can bring forward does without the terminal. Signals that end the program are
// taken at any moment of the wait, so a stopped or background job can always be killed.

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
#ifdef SIGEMT
    SIGEMT,  // MIPS, SPARC and others
#endif
};

// How long the rest of a key that sends several bytes may take between two of them.
constexpr int key_gap_ms = 50;

int tty = -1;
// Whether the terminal may be in key mode, and so `saved` is what it is to be given back.
// Set before the terminal is changed and cleared after it is given back, so that a handler
// never misses a change.
volatile sig_atomic_t in_key_mode = 0;
termios saved;                         // the settings to give back
termios key_mode;                      // the settings of the wait, as it last set them
volatile sig_atomic_t stop_asked = 0;  // Ctrl-Z
volatile sig_atomic_t continued = 0;   // SIGCONT, after any stop
// False when whoever started the program ignores both SIGTTIN and SIGTTOU: nothing may then
// stop it for its terminal, and in the background it does without it.
bool may_stop_for_terminal = true;

sigset_t handled;              // the ending signals, SIGTSTP and SIGCONT
struct sigaction found[NSIG];  // their actions when the wait began
bool replaced[NSIG];           // whether the wait put a handler of its own in place

bool in_foreground() { return tcgetpgrp(tty) == getpgrp(); }

// Runs `change`, a call that changes the terminal, in such a way that it takes effect only
// in the foreground: with SIGTTOU at its default action and unblocked for just this step,
// the call from the background stops the program until it is brought forward, when the
// kernel runs it again, and in a group that nothing can bring forward it fails. Only when
// nothing may stop the program is the foreground checked instead. Safe in a handler.
template <typename Change> bool from_foreground(Change change)
{
    if (!may_stop_for_terminal) return in_foreground() && change() == 0;
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    struct sigaction before {};
    sigaction(SIGTTOU, &default_action, &before);
    sigset_t ttou;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigset_t mask;
    sigprocmask(SIG_UNBLOCK, &ttou, &mask);
    int result = 0;
    do {
        result = change();
    } while (result != 0 && errno == EINTR);
    const int error = errno;
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    sigaction(SIGTTOU, &before, nullptr);
    errno = error;
    return result == 0;
}

// Returns once the program's group is the terminal's foreground group: at once, or after it
// has stopped, as a background job that needs its terminal does, and been brought forward.
// False when that can never happen.
bool reach_foreground()
{
    const pid_t foreground = tcgetpgrp(tty);
    if (foreground == getpgrp()) return true;
    if (foreground <= 0 || !may_stop_for_terminal) return false;
    // Claiming the terminal for the program's own group is the change that does it.
    return from_foreground([] { return tcsetpgrp(tty, getpgrp()); });
}

bool same(const termios& a, const termios& b)
{
    for (std::size_t i = 0; i < NCCS; ++i) {
        if (a.c_cc[i] != b.c_cc[i]) return false;
    }
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b);
}

// In the foreground: takes the terminal's settings as the ones to give back, unless they are
// still the wait's own (after a stop that no handler saw, and that no one undid), and puts
// the terminal in key mode.
bool enter_key_mode()
{
    termios now;
    if (tcgetattr(tty, &now) != 0) return false;
    sigset_t mask;
    sigprocmask(SIG_BLOCK, &handled, &mask);  // no handler sees `saved` half written
    if (in_key_mode == 0 || !same(now, key_mode)) saved = now;
    key_mode = saved;
    // Ctrl-C and Ctrl-Z keep raising their signals; Ctrl-S and Ctrl-Q become keys.
    key_mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    key_mode.c_iflag &= static_cast<tcflag_t>(~IXON);
    key_mode.c_cc[VMIN] = 1;
    key_mode.c_cc[VTIME] = 0;
    in_key_mode = 1;
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    // Keys typed ahead of the wait are not the key. TCSAFLUSH drops them and then changes
    // the mode, in one step, so that no key typed once key mode shows is dropped.
    return from_foreground([] { return tcsetattr(tty, TCSAFLUSH, &key_mode); });
}

// Gives the terminal back, from the foreground. Nor is what is left of a key that sent more
// bytes than were read the shell's: it goes too.
void leave_key_mode()
{
    if (in_key_mode == 0) return;
    from_foreground([] { return tcsetattr(tty, TCSAFLUSH, &saved); });
    in_key_mode = 0;
}

void set_action(int sig, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_mask = handled;  // one handler at a time
    sigaction(sig, &action, nullptr);
}

extern "C" void on_ending_signal(int sig)
{
    // In the background the terminal is its foreground owner's, as that owner has it.
    if (in_key_mode != 0 && in_foreground()) {
        from_foreground([] { return tcsetattr(tty, TCSAFLUSH, &saved); });
    }
    set_action(sig, SIG_DFL);
    (void)raise(sig);  // delivered as this handler returns, and ends the program
}

// These two are taken only while the wait waits for a key; the wait does the rest.
extern "C" void on_stop(int /*sig*/) { stop_asked = 1; }
extern "C" void on_continue(int /*sig*/) { continued = 1; }

// Ctrl-Z, the way curses does it: give the terminal back and stop right here with the
// default action. The program goes on either when it is continued or at once, when its
// process group is orphaned (it leads a session of its own, as under `ssh -t` or
// `tmux new-session`) and the kernel drops the stop.
void stop_here()
{
    stop_asked = 0;
    leave_key_mode();
    set_action(SIGTSTP, SIG_DFL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    (void)raise(SIGTSTP);                      // pending while the wait blocks it...
    sigprocmask(SIG_UNBLOCK, &stop, nullptr);  // ...and taken here: the program stops
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    set_action(SIGTSTP, on_stop);
}

// Forgets a SIGCONT that arrived before this point: whatever stop it ended is behind.
void forget_continue()
{
    set_action(SIGCONT, SIG_IGN);  // which discards it where it is still pending
    set_action(SIGCONT, on_continue);
    continued = 0;
}

void collect_handled()
{
    sigemptyset(&handled);
    for (const int sig : ending_signals) sigaddset(&handled, sig);
#ifdef SIGRTMIN
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&handled, sig);
#endif
    sigaddset(&handled, SIGTSTP);
    sigaddset(&handled, SIGCONT);
}

bool ignored(int sig)
{
    struct sigaction action {};
    return sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

void install_handlers()
{
    for (int sig = 1; sig < NSIG; ++sig) {
        replaced[sig] = false;
        if (sigismember(&handled, sig) != 1 || sigaction(sig, nullptr, &found[sig]) != 0) {
            continue;
        }
        // A signal that whoever started the program ignores stays ignored. Catching SIGCONT
        // changes nothing of what it does: it continues the program all the same.
        if (found[sig].sa_handler == SIG_IGN && sig != SIGCONT) continue;
        if (sig == SIGTSTP) {
            set_action(sig, on_stop);
        } else if (sig == SIGCONT) {
            set_action(sig, on_continue);
        } else {
            set_action(sig, on_ending_signal);
        }
        replaced[sig] = true;
    }
    may_stop_for_terminal = !(ignored(SIGTTIN) && ignored(SIGTTOU));
}

void restore_handlers()
{
    for (int sig = 1; sig < NSIG; ++sig) {
        if (replaced[sig]) sigaction(sig, &found[sig], nullptr);
    }
}

// How many bytes follow the first of a key: a UTF-8 lead byte says how many; an ESC may
// begin a sequence of any length (an arrow, a function key), which ends when the terminal
// falls quiet.
constexpr std::size_t until_quiet = static_cast<std::size_t>(-1);

std::size_t bytes_after(unsigned char first)
{
    if (first == 0x1b) return until_quiet;
    if ((first & 0xe0U) == 0xc0U) return 1;
    if ((first & 0xf0U) == 0xe0U) return 2;
    if ((first & 0xf8U) == 0xf0U) return 3;
    return 0;
}

// Reads one key, whose bytes can arrive in pieces, as over a slow link: the rest of it is
// taken as long as each piece comes within the gap, so that none is left for whatever reads
// the terminal next. Returns its first byte, or -1 when the terminal is gone.
int read_key()
{
    unsigned char key[32];
    ssize_t got = 0;
    do {
        got = read(tty, key, sizeof key);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return -1;
    std::size_t rest = bytes_after(key[0]);
    std::size_t have = static_cast<std::size_t>(got) - 1;
    while (rest == until_quiet || have < rest) {
        pollfd more{tty, POLLIN, 0};
        const int ready = poll(&more, 1, key_gap_ms);
        if (ready < 0 && errno == EINTR) continue;
        unsigned char piece[32];
        if (ready <= 0) break;
        const ssize_t n = read(tty, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
    }
    return key[0];
}

// The wait itself, with the ending signals open throughout and SIGTSTP and SIGCONT only
// while it waits for the key's first byte (`waiting`, the mask then), so that a stop is
// taken whole and a key is read whole. Each time it goes on after a stop, it reaches the
// foreground again and takes the terminal as it finds it.
int wait_for_key(const sigset_t& waiting)
{
    for (;;) {
        if (!reach_foreground()) return -1;
        forget_continue();
        if (!enter_key_mode()) return -1;
        fd_set keys;
        FD_ZERO(&keys);
        FD_SET(tty, &keys);
        const int ready = pselect(tty + 1, &keys, nullptr, nullptr, nullptr, &waiting);
        if (ready > 0) return read_key();
        if (errno != EINTR) return -1;
        if (stop_asked != 0) stop_here();
        // Otherwise it was continued after a stop that it did not ask for.
    }
}

}  // namespace

int console::getch()
{
    tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) return -1;  // no controlling terminal: no console to wait at

    // The handlers go in with no signal in between. Outside the wait for the key's first
    // byte, a stop or continue waits; the signals that whoever started the program blocked
    // stay blocked, but SIGCONT, which must reach the wait after any stop.
    collect_handled();
    sigset_t original;
    sigprocmask(SIG_BLOCK, &handled, &original);
    install_handlers();
    sigset_t outside = original;
    sigaddset(&outside, SIGTSTP);
    sigaddset(&outside, SIGCONT);
    sigset_t waiting = original;
    sigdelset(&waiting, SIGCONT);
    sigprocmask(SIG_SETMASK, &outside, nullptr);

    const int key = wait_for_key(waiting);

    // Given back with the ending signals still open, so that a stop on the way (in the
    // background) can still be ended by them.
    leave_key_mode();
    sigprocmask(SIG_BLOCK, &handled, nullptr);
    restore_handlers();
    sigprocmask(SIG_SETMASK, &original, nullptr);  // a Ctrl-Z within a key is taken here
    close(tty);
    return key;
}
