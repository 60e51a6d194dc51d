// The one way the server core starts its long-lived named tasks ("server_event_bus_fanout",
// "turn_completion_watcher", "child_session_completion_guard",
// "child_session_completion_watcher", "turn_scheduler_cleanup"): a task of its own whose
// panic is logged as "background task panicked" and whose cancellation as "background task
// cancelled", with the task's name. Callers may drop the handle; the task then runs detached.
#pragma once

#include <string>

#include "support/async/runtime.hpp"
#include "support/async/task.hpp"

namespace quorvane::server::task_utils {

/// Starts `body` as the named task on the ambient runtime. The toolkit's named tasks already
/// log a panic (error level) or a cancellation (warning level) once, with field `task`.
inline support::TaskHandle<void> spawn_logged(std::string name, support::Awaitable<void> body) {
  return support::spawn_named(std::move(name), std::move(body));
}

}  // namespace quorvane::server::task_utils
