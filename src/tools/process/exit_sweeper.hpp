// The exit sweeper: a small process, forked once, that outlives this one only to end what the
// process tools started. It waits on a pipe whose only writer is this process; when the pipe
// ends (this process exited, was killed with SIGKILL or crashed) it kills every process whose
// environment carries an owner tag of this process (`QUORVANE_TOOL_PROCESS=<pid>.…`), so the
// commands and everything they started, in whatever group or session, go too. What cleared
// or rewrote its environment, or changed user, is not found.
#pragma once

#include <sys/types.h>

namespace quorvane::tools::process {

/// Starts the sweeper of this process unless it runs already (idempotent, thread-safe). A
/// failure to start it leaves the other containment in place and is not reported.
void start_exit_sweeper();

/// Lets the sweeper go without a sweep: this process is exiting after it ended its commands
/// itself. Called last at a clean exit.
void dismiss_exit_sweeper();

/// The pid of this process's sweeper while it runs; 0 when there is none or it has exited.
/// It starts nothing and carries no owner tag of this process, so a look for what a command
/// left behind passes over it.
pid_t running_exit_sweeper();

}  // namespace quorvane::tools::process
