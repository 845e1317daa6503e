// What the fixture's parts share to start a program and to follow it: errors as exceptions,
// descriptors and pipes, reads and writes with a deadline, the signalfd of the children's
// events, and Spawn, a program's start by posix_spawn. The tests themselves use process.h.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <list>
#include <string>
#include <string_view>
#include <vector>

#include <spawn.h>
#include <unistd.h>

#include "process.h"

namespace process {

using Clock = std::chrono::steady_clock;

// A failed call, with errno's reason: the test that made it fails.
[[noreturn]] void fail(const char* what);
// The same for a call that returns its error number, as posix_spawn's calls do.
void check(int error, const char* what);

void close_fd(int& fd);
void set_nonblocking(int fd);

// Both ends are close-on-exec, and closed with it, but for an end that was handed on (and set
// to -1).
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe();
    ~Pipe();
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
};

// Milliseconds left until `deadline`, for poll: never less than 0.
int remaining_ms(Clock::time_point deadline);

// Writes `bytes` to `fd`, which does not block, waiting for room in it until `deadline` (a
// deadline of now takes what fits at once); stops early when the reader has gone. Returns
// what is left unwritten.
std::string_view write_all(int fd, std::string_view bytes, Clock::time_point deadline);
// Appends to `text` all that `fd`, which does not block, holds now. False once `fd` has ended
// (or fails, as a terminal whose other side has gone does).
bool read_available(int fd, std::string& text);
// Reads exactly `size` bytes, a record, within the deadline; false if they do not all come.
bool read_all(int fd, void* data, std::size_t size, Clock::time_point deadline);

// Readable when a child of this process ends, stops or is continued (Setup makes it).
int child_events();
// Empties a signalfd; what it stood for is then looked up.
void drain(int signals);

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

// A program's start by posix_spawn: its standard streams and other descriptors, its session
// or process group, and its signals as whoever starts it may leave them. Every descriptor of
// this process is close-on-exec, so the program has only those placed here.
class Spawn {
public:
    Spawn();
    ~Spawn();
    Spawn(const Spawn&) = delete;
    Spawn& operator=(const Spawn&) = delete;

    void new_session() { flags_ |= POSIX_SPAWN_SETSID; }
    void own_process_group();
    // The program's group becomes the foreground group of `tty` before it starts.
    void foreground(int tty);
    void place(int fd, int target);
    void open(int target, const std::string& path, int flags);
    void close(int fd);

    // Standard input is `input`, standard output `output` and standard error `error`, but
    // where `streams` gives input or output another place.
    void standard_streams(int input, int output, int error, const Streams& streams);
    // Descriptors 3 up to `last` open on /dev/null, past the usual limit of 1024 if need
    // be: the limit is raised here, and the program inherits it.
    void descriptors_open_until(int last);
    // Every signal at its default action and none blocked, but as `signals` says.
    void signals(const Signals& signals);

    // Starts `program`, through its launcher if it has one; the program has started, or
    // failed to, when this returns.
    pid_t start(const Program& program);

private:
    posix_spawnattr_t attributes_{};
    posix_spawn_file_actions_t actions_{};
    short flags_ = 0;
    std::vector<int> ignored_;
    std::list<std::string> paths_;  // what the file actions name, kept until the start
};

}  // namespace process
