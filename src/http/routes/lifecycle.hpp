// The server's own life-cycle route, POST /api/shutdown, and the shutdown sequence it
// starts.
#pragma once

#include <chrono>
#include <memory>

#include "core/shared_constants.hpp"
#include "support/async/awaitable.hpp"

namespace quorvane::server::handler {
class ActorHandle;
}
namespace quorvane::http {
struct HttpState;
struct Response;
}

namespace quorvane::http::routes {

/// The waits of the shutdown sequence (tests shorten them).
struct ShutdownTimings {
  /// How long the sequence waits before cancelling, so the 204 reply is written first.
  std::chrono::milliseconds reply_grace{100};
  /// How long the detached turns may take to end.
  std::chrono::milliseconds join_budget = core::kShutdownBudget;
};

/// Waits `reply_grace`, cancels the core's shutdown token, stops the actor (waiting for its
/// answer), joins the detached turns, stops the extensions (all through `actor`'s handle).
support::Awaitable<void> run_shutdown_sequence(server::handler::ActorHandle actor, ShutdownTimings timings);

/// Starts the sequence as a task with a supervisor (which logs "shutdown task panicked: {}"
/// when it fails) and returns at once.
void start_shutdown_sequence(server::handler::ActorHandle actor, ShutdownTimings timings);

/// Waits, at most `limit`, for every sequence started so far to end.
support::Awaitable<void> join_shutdown_sequences(std::chrono::milliseconds limit);

/// Logs "shutdown requested via HTTP", starts the sequence and its supervisor, answers 204.
support::Awaitable<Response> shutdown_route(HttpState state);

}  // namespace quorvane::http::routes
