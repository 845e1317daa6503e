#include "console/getch.h"

#include <cerrno>
#include <cstddef>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

// For the wait, the terminal is put in non-canonical mode: no line editing, so that a read
// returns each byte as it comes, with echo and output flow control (IXON) off; the signal
// characters (Ctrl-C, Ctrl-\, Ctrl-Z) keep raising their signals. The terminal is given
// back on every way out: after the key, on any signal that ends the program, and while the
// program is stopped by Ctrl-Z.
//
// The program touches the terminal only while its process group is the terminal's
// foreground process group, as a job of a job-control shell must. A job that needs the
// terminal while it is in the background stops, as SIGTTOU stops it, until the shell brings
// it forward; one whose group nothing can bring forward does without the terminal. Signals
// that end the program are taken at any moment of the wait, so a stopped or background job
// can always be killed.

namespace {

// Every catchable signal whose default action ends the program. Each one that arrives while
// the terminal is in non-canonical mode gives the terminal back first, then ends the program
// by that same signal, so that its parent sees the true cause. The realtime signals, which
// end a program too, are added to these where the platform has them.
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

// How long the terminal may fall quiet within one key: between two pieces of a key that
// sends several bytes, as over a slow link, or of a paste.
constexpr int key_gap_ms = 50;

using Action = struct sigaction;

// What the wait and its signal handlers share.
struct Wait {
    bool prepared = false;
    int tty = -1;  // the controlling terminal; -1: no console to wait at
    // Whether the terminal may be in non-canonical mode, and so `saved` is what it is to be
    // given back. Set before the terminal is changed and cleared after it is given back, so
    // that a handler never misses a change.
    volatile sig_atomic_t non_canonical = 0;
    volatile sig_atomic_t stop_requested = 0;  // Ctrl-Z, while the wait waits for a key
    termios saved{};                           // the settings to give back
    termios wait_settings{};                   // the wait's own, as it last set them
    bool set_once = false;  // the wait has set its own settings, and dropped type-ahead
    // False when whoever started the program ignores both SIGTTIN and SIGTTOU: nothing may
    // then stop it for its terminal, and in the background it does without it.
    bool may_stop_for_terminal = true;
    sigset_t caught{};             // the ending signals, SIGTSTP and SIGCONT
    sigset_t mask_found{};         // the signal mask that whoever started the program left
    Action actions_found[NSIG]{};  // the actions of the signals caught, when the wait began
    bool replaced[NSIG]{};         // which of those the wait replaced by a handler of its own
};

Wait state;

bool in_foreground() { return tcgetpgrp(state.tty) == getpgrp(); }

// Runs `change`, a call that changes the terminal, in such a way that it takes effect only
// in the foreground: with SIGTTOU at its default action and unblocked for just this step,
// the call from the background stops the program until it is brought forward, when the
// kernel runs it again, and in a group that nothing can bring forward it fails. When
// nothing may stop the program, the foreground is checked instead: SIGTTOU ignored, a call
// from the background would go through and overwrite what the shell has set. Safe in a
// handler.
template <typename Change> bool from_foreground(Change change)
{
    if (!state.may_stop_for_terminal) return in_foreground() && change() == 0;
    Action default_action{};
    default_action.sa_handler = SIG_DFL;
    Action before{};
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

// Returns once the program's group is the terminal's foreground process group: at once, or
// after it has stopped, as a background job that needs its terminal does, and been brought
// forward. False when that can never happen, and when the foreground group is one that this
// program cannot see (0, as from inside a PID namespace of its own).
bool reach_foreground()
{
    const pid_t foreground = tcgetpgrp(state.tty);
    if (foreground == getpgrp()) return true;
    if (foreground <= 0 || !state.may_stop_for_terminal) return false;
    // Claiming the terminal for the program's own group is the change that does it.
    return from_foreground([] { return tcsetpgrp(state.tty, getpgrp()); });
}

// Every field, the control characters too: a shell's `stty erase ^H` while the program was
// stopped changes nothing else.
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
// the terminal in non-canonical mode.
bool enter_non_canonical()
{
    termios now;
    if (tcgetattr(state.tty, &now) != 0) return false;
    sigset_t mask;
    sigprocmask(SIG_BLOCK, &state.caught, &mask);  // no handler sees `saved` half written
    if (state.non_canonical == 0 || !same(now, state.wait_settings)) state.saved = now;
    state.wait_settings = state.saved;
    // Ctrl-C and Ctrl-Z keep raising their signals; Ctrl-S and Ctrl-Q become keys.
    state.wait_settings.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    state.wait_settings.c_iflag &= static_cast<tcflag_t>(~IXON);
    // A read waits for a byte. The mode outlives a SIGKILL, and a shell that then reads the
    // terminal must not take a read of nothing for its end, and exit.
    state.wait_settings.c_cc[VMIN] = 1;
    state.wait_settings.c_cc[VTIME] = 0;
    state.non_canonical = 1;
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    // The first time, keys typed ahead of the wait are not the key: TCSAFLUSH drops them and
    // then changes the mode, in one step, so that no key typed once the mode is set is
    // dropped. After a stop, what is there is a key the shell did not read, typed with its
    // `fg`: it is the key.
    const int when = state.set_once ? TCSANOW : TCSAFLUSH;
    state.set_once = true;
    return from_foreground([when] { return tcsetattr(state.tty, when, &state.wait_settings); });
}

// Gives the terminal back, from the foreground, dropping what is typed and unread.
void leave_non_canonical()
{
    if (state.non_canonical == 0) return;
    from_foreground([] { return tcsetattr(state.tty, TCSAFLUSH, &state.saved); });
    state.non_canonical = 0;
}

// Reads and drops all that arrives until the terminal has been quiet for the gap: the rest
// of a key that sends several bytes, however it comes in pieces, or of a paste, of which
// nothing is then left for the shell to run. Safe in a handler.
void drain_input()
{
    unsigned char bytes[256];
    for (;;) {
        pollfd more{state.tty, POLLIN, 0};
        const int ready = poll(&more, 1, key_gap_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
        const ssize_t n = read(state.tty, bytes, sizeof bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
    }
}

void set_action(int sig, void (*handler)(int))
{
    Action action{};
    action.sa_handler = handler;
    action.sa_mask = state.caught;  // one handler at a time
    sigaction(sig, &action, nullptr);
}

extern "C" void on_ending_signal(int sig)
{
    // In the background the terminal is its foreground owner's, as that owner has it; a
    // read or write from there would also stop the program for its terminal instead of
    // ending it. In the foreground, whatever is arriving with the key that raised the
    // signal goes with it, as with any key.
    if (state.non_canonical != 0 && in_foreground()) {
        drain_input();
        from_foreground([] { return tcsetattr(state.tty, TCSAFLUSH, &state.saved); });
    }
    set_action(sig, SIG_DFL);
    (void)raise(sig);  // delivered as this handler returns, and ends the program
}

// Taken only while the wait waits for a key's first byte; the wait does the rest.
extern "C" void on_stop(int /*sig*/) { state.stop_requested = 1; }

// Caught, with nothing to do, so that it ends the wait for a key: after a stop that no
// handler saw (SIGSTOP, or SIGTTIN or SIGTTOU sent with `kill`), whoever continued the
// program may have changed the terminal and its foreground, and the wait takes the terminal
// again as it finds it. It continues the program all the same, so it is caught even when
// whoever started the program ignores it, and let through the wait even when they block it.
extern "C" void on_continue(int /*sig*/) {}

// Ctrl-Z, the way curses does it: give the terminal back and stop right here with the
// default action. The program goes on either when it is continued or at once, when its
// process group is orphaned (it leads a session of its own, as under `ssh -t` or
// `tmux new-session`) and the kernel drops the stop.
void stop_here()
{
    state.stop_requested = 0;  // or a mere SIGCONT later would stop it again
    leave_non_canonical();
    set_action(SIGTSTP, SIG_DFL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    (void)raise(SIGTSTP);                      // pending while the wait blocks it...
    sigprocmask(SIG_UNBLOCK, &stop, nullptr);  // ...and taken here: the program stops
    // Blocked again, so that a Ctrl-Z within the next key waits for the key to be whole.
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    set_action(SIGTSTP, on_stop);
}

void collect_caught()
{
    sigemptyset(&state.caught);
    for (const int sig : ending_signals) sigaddset(&state.caught, sig);
#ifdef SIGRTMIN
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&state.caught, sig);
#endif
    sigaddset(&state.caught, SIGTSTP);
    sigaddset(&state.caught, SIGCONT);
}

bool ignored(int sig)
{
    Action action{};
    return sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

void install_handlers()
{
    for (int sig = 1; sig < NSIG; ++sig) {
        state.replaced[sig] = false;
        if (sigismember(&state.caught, sig) != 1 ||
            sigaction(sig, nullptr, &state.actions_found[sig]) != 0) {
            continue;
        }
        // A signal that whoever started the program ignores stays ignored.
        if (state.actions_found[sig].sa_handler == SIG_IGN && sig != SIGCONT) continue;
        if (sig == SIGTSTP) {
            set_action(sig, on_stop);
        } else if (sig == SIGCONT) {
            set_action(sig, on_continue);
        } else {
            set_action(sig, on_ending_signal);
        }
        state.replaced[sig] = true;
    }
    state.may_stop_for_terminal = !(ignored(SIGTTIN) && ignored(SIGTTOU));
}

void restore_handlers()
{
    for (int sig = 1; sig < NSIG; ++sig) {
        if (state.replaced[sig]) sigaction(sig, &state.actions_found[sig], nullptr);
    }
}

// Reads one key, and with it all that follows within the gap, whatever its first byte.
// Returns the first byte, or -1 when the terminal is gone.
int read_key()
{
    unsigned char key = 0;
    ssize_t got = 0;
    do {
        got = read(state.tty, &key, 1);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return -1;
    drain_input();
    return key;
}

// The wait itself, with the ending signals open throughout and SIGTSTP and SIGCONT only
// while it waits for the key's first byte (`waiting`, the mask then), so that a stop is
// taken whole and a key is read whole. Each time it goes on after a stop, it reaches the
// foreground again and takes the terminal as it finds it. ppoll, unlike select, takes a
// descriptor of any number: a parent may leave a thousand open.
int wait_for_key(const sigset_t& waiting)
{
    for (;;) {
        pollfd key{state.tty, POLLIN, 0};
        const int ready = ppoll(&key, 1, nullptr, &waiting);
        if (ready > 0) return read_key();
        if (errno != EINTR) return -1;
        if (state.stop_requested != 0) stop_here();
        // Otherwise it was continued after a stop that it did not ask for.
        if (!reach_foreground() || !enter_non_canonical()) return -1;
    }
}

// Gives the terminal back with the ending signals still open, so that a stop on the way (in
// the background) can still be ended by them, then the signals as the wait found them.
void finish()
{
    leave_non_canonical();
    sigprocmask(SIG_BLOCK, &state.caught, nullptr);
    restore_handlers();
    sigprocmask(SIG_SETMASK, &state.mask_found, nullptr);  // a Ctrl-Z within a key is taken here
    close(state.tty);
    state.tty = -1;
}

}  // namespace

void console::prepare_getch()
{
    if (state.prepared) return;
    state.prepared = true;
    state.tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (state.tty < 0) return;  // no controlling terminal: no console to wait at

    // The handlers go in with no signal in between. Until the wait for the key's first
    // byte, a stop or continue waits; the signals that whoever started the program blocked
    // stay blocked, but SIGCONT.
    collect_caught();
    sigprocmask(SIG_BLOCK, &state.caught, &state.mask_found);
    install_handlers();
    sigset_t outside = state.mask_found;
    sigaddset(&outside, SIGTSTP);
    sigaddset(&outside, SIGCONT);
    sigprocmask(SIG_SETMASK, &outside, nullptr);
    if (!reach_foreground() || !enter_non_canonical()) finish();
}

int console::getch()
{
    prepare_getch();
    if (state.tty < 0) return -1;
    sigset_t waiting = state.mask_found;
    sigdelset(&waiting, SIGCONT);
    const int key = wait_for_key(waiting);
    finish();
    return key;
}
