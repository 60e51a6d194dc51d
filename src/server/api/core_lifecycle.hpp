// The core's life as a front end drives it: stopping it, waiting for its shutdown token, and
// loading the extensions again after a configuration change.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/async/task.hpp"

namespace quorvane::server {

struct ServerCore;

/// Stops every registered extension (each failure is logged as "extension shutdown error: …"),
/// then ends every terminal the tools left open.
support::Awaitable<void> shutdown(ServerCore core);

/// Joins the detached turns for at most `join_budget`, then stops the extensions.
support::Awaitable<void> stop_after_actor(ServerCore core, std::chrono::milliseconds join_budget);

/// Loads the extension sources again under the current configuration and reconciles the
/// runner with what they yield (replaced extensions restart, removed ones stop, new ones
/// start); one text per failed step, empty when nothing failed. Never fails as a whole.
support::Awaitable<std::vector<std::string>> reload_extensions(ServerCore core);

/// Waits for the shutdown token, then joins the detached turns and stops the extensions.
support::Awaitable<void> graceful_shutdown(ServerCore core);

}  // namespace quorvane::server
