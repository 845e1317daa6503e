// The job-control shell under which a TerminalRun's job runs, and what it and the test say to
// each other: the shell's reports, one record at a time, and the test's moves, one byte each.
#pragma once

#include "process.h"
#include "spawn.h"

namespace process {

// What the shell tells the test.
struct Report {
    enum Kind : unsigned char { program_pid, job_group, wait_status, move_done };
    Kind kind;
    int value;
};

// The one move the test asks of the shell, as `fg` does.
constexpr char foreground_move = 'f';

// In a forked child, which it never returns from: the shell. It leads the session of the
// terminal `tty`, starts `program` as `program_start` says, as a job in a process group of
// its own, and then follows it, each change a report on `report` to the test, until the
// program ends. When the program stops, the shell takes the terminal back; at the test's
// `fg`, read from `commands`, it gives it to the job again and continues it. For a job in
// the background with its parent gone, the shell starts a parent that starts the program and
// leaves. A job that `unseen` asks namespaces for starts in them; for one in the group of the
// parent that made its PID namespace (Unseen::own_group), a parent leads the job's group,
// starts the program and leaves it to the shell. The job's group is reported before the
// program's pid.
[[noreturn]] void job_control_shell(int tty, Spawn& program_start, const Program& program,
                                    Place place, Unseen unseen, int report, int commands);

// Starts `program` as `program_start` says, as the first process of a PID namespace of its
// own, through a parent that makes the namespace and leaves: the program is then this
// process's to wait for. Its pid; it throws if it could not start.
pid_t start_in_pid_namespace(Spawn& program_start, const Program& program);

}  // namespace process
