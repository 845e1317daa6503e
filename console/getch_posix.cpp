#include "console/getch.h"

#include <cerrno>
#include <cstddef>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

// For the wait, the terminal is put in non-canonical mode: no line editing, so that a read
// returns each byte as it comes, with echo, output flow control (IXON) and the dropping of
// carriage returns (IGNCR) off; the signal characters (Ctrl-C, Ctrl-\, Ctrl-Z) keep raising
// their signals. The terminal is given back on every way out: after the key, on any signal
// that ends the program, and while the program is stopped by Ctrl-Z, from the moment it is
// readied for the key (while the text that asks for the key is written, too) to the key.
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

// How long a signal that ends the program, or Ctrl-Z, goes on taking what arrives with it at
// the most: whatever keeps arriving (a held key's repeats, mouse reports, a noisy line), the
// program ends or stops within this.
constexpr int signal_drain_ms = 300;

using Action = struct sigaction;

// What the wait and its signal handlers share.
struct Wait {
    bool prepared = false;
    int tty = -1;  // the controlling terminal; -1: no console to wait at
    // Whether the terminal may be in non-canonical mode, and so `saved` is what it is to be
    // given back. Set before the terminal is changed and cleared after it is given back, so
    // that a handler never misses a change.
    volatile sig_atomic_t non_canonical = 0;
    termios saved{};          // the settings to give back
    termios wait_settings{};  // the wait's own, as it last set them
    bool set_once = false;    // the wait has set its own settings, and dropped type-ahead
    // False when whoever started the program ignores both SIGTTIN and SIGTTOU: nothing may
    // then stop it for its terminal, and in the background it does without it.
    bool may_stop_for_terminal = true;
    sigset_t caught{};      // the ending signals, SIGTSTP and SIGCONT
    sigset_t mask_found{};  // the signal mask that whoever started the program left
    // The mask outside the wait for a key's first byte: that one, with SIGTSTP and SIGCONT.
    sigset_t outside{};
    Action actions_found[NSIG]{};  // the actions of the signals caught, when the wait began
    bool replaced[NSIG]{};         // which of those the wait replaced by a handler of its own
};

Wait state;

// A group of 0 or less is none, or one that this program cannot see (from inside a PID
// namespace, a group outside it reads as 0): never its own.
bool in_foreground()
{
    const pid_t own = getpgrp();
    return own > 0 && tcgetpgrp(state.tty) == own;
}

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
// forward. False when that can never happen, and when the foreground group or the program's
// own is one that it cannot see (0, as from inside a PID namespace of its own).
bool reach_foreground()
{
    if (in_foreground()) return true;
    const pid_t own = getpgrp();
    if (own <= 0 || tcgetpgrp(state.tty) <= 0 || !state.may_stop_for_terminal) return false;
    // Claiming the terminal for the program's own group is the change that does it.
    return from_foreground([own] { return tcsetpgrp(state.tty, own); });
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

// What the wait changes: these flags cleared, and VMIN and VTIME set to these.
constexpr tcflag_t wait_clears_lflag = ICANON | ECHO;
constexpr tcflag_t wait_clears_iflag = IXON | IGNCR;
constexpr cc_t wait_min = 1;
constexpr cc_t wait_time = 0;

// Settings changed after a stop that no handler saw, by someone who left the wait's own mode
// in place (a shell that does not put its settings back, and a `stty erase ^H` typed blind):
// the fields that the wait sets and that still hold its values are the wait's, and go back
// to what they were before it; the rest is a change of the user's, and sticks.
termios without_the_wait(termios changed, const termios& before)
{
    changed.c_lflag |= before.c_lflag & wait_clears_lflag;
    changed.c_iflag |= before.c_iflag & wait_clears_iflag;
    if (changed.c_cc[VMIN] == wait_min) changed.c_cc[VMIN] = before.c_cc[VMIN];
    if (changed.c_cc[VTIME] == wait_time) changed.c_cc[VTIME] = before.c_cc[VTIME];
    return changed;
}

// In the foreground: takes the terminal's settings as the ones to give back, unless they are
// still the wait's own (after a stop that no handler saw, and that no one undid), and puts
// the terminal in non-canonical mode. Safe in a handler.
bool enter_non_canonical()
{
    termios now;
    if (tcgetattr(state.tty, &now) != 0) return false;
    sigset_t mask;
    sigprocmask(SIG_BLOCK, &state.caught, &mask);  // no handler sees `saved` half written
    if (state.non_canonical == 0) {
        state.saved = now;
    } else if (!same(now, state.wait_settings)) {
        // Line mode back on is a shell's settings, or the user's, put back whole.
        state.saved = (now.c_lflag & ICANON) != 0 ? now : without_the_wait(now, state.saved);
    }
    state.wait_settings = state.saved;
    // Ctrl-C and Ctrl-Z keep raising their signals; Ctrl-S and Ctrl-Q become keys, and so
    // does Enter, which IGNCR would drop.
    state.wait_settings.c_lflag &= ~wait_clears_lflag;
    state.wait_settings.c_iflag &= ~wait_clears_iflag;
    // A read waits for a byte. The mode outlives a SIGKILL, and a shell that then reads the
    // terminal must not take a read of nothing for its end, and exit.
    state.wait_settings.c_cc[VMIN] = wait_min;
    state.wait_settings.c_cc[VTIME] = wait_time;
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

long long now_ms()
{
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<long long>(now.tv_sec) * 1000) + (now.tv_nsec / 1'000'000);
}

// Reads and drops all that arrives until the terminal has been quiet for the gap: the rest
// of a key that sends several bytes, however it comes in pieces, or of a paste, of which
// nothing is then left for the shell to run. Given a limit, it stops there, whatever keeps
// arriving. Safe in a handler.
void drain_input(int limit_ms = -1)
{
    const long long until = now_ms() + limit_ms;
    unsigned char bytes[256];
    for (;;) {
        int quiet_ms = key_gap_ms;
        if (limit_ms >= 0) {
            const long long left = until - now_ms();
            if (left <= 0) return;
            if (left < quiet_ms) quiet_ms = static_cast<int>(left);
        }
        pollfd more{state.tty, POLLIN, 0};
        const int ready = poll(&more, 1, quiet_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
        const ssize_t n = read(state.tty, bytes, sizeof bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
    }
}

// A write that a stop interrupts (of the text that asks for the key, to a pipe that is not
// read, say) goes on once the program does, rather than fail.
void set_action(int sig, void (*handler)(int))
{
    Action action{};
    action.sa_handler = handler;
    action.sa_mask = state.caught;  // one handler at a time
    action.sa_flags = SA_RESTART;
    sigaction(sig, &action, nullptr);
}

// Ends the program by `sig`, with the default action, so that its parent sees the true
// cause. The first process of a PID namespace (a container's, as `docker run -it` starts
// it) is never ended so: the kernel drops the signals that it sends itself with their default
// action. It exits with 128 + `sig` instead, the status that a shell gives an end by `sig`,
// without sending the signal at all: an emulator that runs it there (qemu-user, for a
// container of another CPU) would wait for the dropped signal for ever.
[[noreturn]] void end_by(int sig)
{
    if (getpid() == 1) _exit(128 + sig);
    set_action(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    (void)raise(sig);                          // pending while its handler blocks it...
    sigprocmask(SIG_UNBLOCK, &only, nullptr);  // ...and taken here: the program ends
    _exit(128 + sig);
}

extern "C" void on_ending_signal(int sig)
{
    // In the background the terminal is its foreground owner's, as that owner has it; a
    // read or write from there would also stop the program for its terminal instead of
    // ending it. In the foreground, whatever is arriving with the key that raised the
    // signal goes with it, as with any key, up to the limit.
    if (state.non_canonical != 0 && in_foreground()) {
        drain_input(signal_drain_ms);
        from_foreground([] { return tcsetattr(state.tty, TCSAFLUSH, &state.saved); });
    }
    end_by(sig);
}

// Ctrl-Z, the way curses does it, right where it comes: give the terminal back and stop here
// with the default action, the ending signals open, so that a stopped job can be killed.
// The program goes on either when it is continued or at once, when its process group is
// orphaned (it leads a session of its own, as under `ssh -t` or `tmux new-session`) and the
// kernel drops the stop; it then takes the terminal again as it finds it. A write that it
// interrupted goes on then, in non-canonical mode; the wait, when it was waiting, goes on
// after this too.
extern "C" void on_stop(int /*sig*/)
{
    const int error = errno;
    sigprocmask(SIG_SETMASK, &state.outside, nullptr);
    // As with Ctrl-C: nothing of a paste that begins with Ctrl-Z is left for the shell to
    // run, nor taken for the key once the program goes on.
    if (state.non_canonical != 0 && in_foreground()) drain_input(signal_drain_ms);
    leave_non_canonical();
    set_action(SIGTSTP, SIG_DFL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    (void)raise(SIGTSTP);                      // pending while it is blocked...
    sigprocmask(SIG_UNBLOCK, &stop, nullptr);  // ...and taken here: the program stops
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    set_action(SIGTSTP, on_stop);
    if (reach_foreground()) (void)enter_non_canonical();
    errno = error;
}

// Caught, with nothing to do, so that it ends the wait for a key: after a stop that no
// handler saw (SIGSTOP, or SIGTTIN or SIGTTOU sent with `kill`), whoever continued the
// program may have changed the terminal and its foreground, and the wait takes the terminal
// again as it finds it. It continues the program all the same, so it is caught even when
// whoever started the program ignores it, and let through the wait even when they block it.
// Until the wait it is held, so that no write fails for it.
extern "C" void on_continue(int /*sig*/) {}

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
// while it waits for the key's first byte (`waiting`, the mask then), so that a key is read
// whole. Each time it goes on after a stop, it reaches the foreground again and takes the
// terminal as it finds it. ppoll, unlike select, takes a descriptor of any number: a parent
// may leave a thousand open.
int wait_for_key(const sigset_t& waiting)
{
    for (;;) {
        // Gone on after Ctrl-Z without the terminal, which it can never have again.
        if (state.non_canonical == 0) return -1;
        pollfd key{state.tty, POLLIN, 0};
        const int ready = ppoll(&key, 1, nullptr, &waiting);
        if (ready < 0 && errno != EINTR) return -1;
        if (ready > 0) {
            // A Ctrl-Z, or a continue, that came with the bytes, as a paste that begins with
            // Ctrl-Z brings it, comes first: its handler is let run here.
            sigset_t pending;
            if (sigpending(&pending) != 0 ||
                (sigismember(&pending, SIGTSTP) != 1 && sigismember(&pending, SIGCONT) != 1)) {
                return read_key();
            }
            sigset_t mask;
            sigprocmask(SIG_SETMASK, &waiting, &mask);
            sigprocmask(SIG_SETMASK, &mask, nullptr);
        }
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
    state.set_once = false;
}

}  // namespace

void console::prepare_getch()
{
    if (state.prepared) return;
    state.prepared = true;
    state.tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (state.tty < 0) return;  // no controlling terminal: no console to wait at

    // The handlers go in with no signal in between. Until the terminal is the wait's, a
    // stop waits; until the wait for the key's first byte, a continue does. The signals
    // that whoever started the program blocked stay blocked, but SIGCONT.
    collect_caught();
    sigprocmask(SIG_BLOCK, &state.caught, &state.mask_found);
    install_handlers();
    state.outside = state.mask_found;
    sigaddset(&state.outside, SIGTSTP);
    sigaddset(&state.outside, SIGCONT);
    sigprocmask(SIG_SETMASK, &state.outside, nullptr);
    if (!reach_foreground() || !enter_non_canonical()) {
        finish();
        return;
    }
    sigset_t until_the_wait = state.mask_found;
    sigaddset(&until_the_wait, SIGCONT);
    sigprocmask(SIG_SETMASK, &until_the_wait, nullptr);
}

int console::getch()
{
    prepare_getch();
    state.prepared = false;  // a later getch() readies the console again
    if (state.tty < 0) return -1;
    sigprocmask(SIG_SETMASK, &state.outside, nullptr);
    sigset_t waiting = state.mask_found;
    sigdelset(&waiting, SIGCONT);
    const int key = wait_for_key(waiting);
    finish();
    return key;
}
