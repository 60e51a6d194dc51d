// The core's life as a front end drives it: starting the core with its command actor, and
// the pieces of its stop (the shutdown token, its budget, the joins of the detached turns,
// the stop of the extensions). The actor's handle hands the service out
// (`ActorHandle::lifecycle()`); a front end holds no part of the core itself.
//
//   auto started = co_await start_core(options, fanout);    // the actor's handle
//   auto life = started->lifecycle();
//   life->shutdown_token().cancel();                        // the server's stop begins
//   co_await started->shutdown();                           // the actor answers, then ends
//   co_await life->stop_after_actor(life->shutdown_budget());
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>

#include "server/api/client_fanout.hpp"
#include "support/async/awaitable.hpp"
#include "support/async/cancel.hpp"

namespace quorvane::server {

struct BootstrapError;
struct BootstrapOptions;
struct ServerCore;

namespace handler {
class ActorHandle;
}

/// The stop of the core, in the pieces the front ends put together.
class CoreLifecycle {
 public:
  virtual ~CoreLifecycle() = default;
  /// Cancelling it starts the server's graceful shutdown (and ends the HTTP serving).
  virtual support::CancellationToken shutdown_token() const = 0;
  /// The longest the graceful shutdown waits for the detached turns (the extensions' stop
  /// budget): a turn waiting for an answer that never comes must not keep the server up.
  virtual std::chrono::milliseconds shutdown_budget() const = 0;
  /// Waits for every detached turn, however long they take.
  virtual support::Awaitable<void> join_detached_turns() const = 0;
  /// Stops every registered extension (each failure is logged as "extension shutdown error:
  /// …"), then ends every terminal the tools left open.
  virtual support::Awaitable<void> stop() const = 0;
  /// Joins the detached turns for at most `join_budget`, then `stop`.
  virtual support::Awaitable<void> stop_after_actor(std::chrono::milliseconds join_budget) const = 0;
  /// Waits for the shutdown token, then stops the running turns, joins the detached ones
  /// within the budget and stops the extensions; none when the core has no turns or
  /// extensions to stop.
  virtual std::optional<support::Awaitable<void>> graceful_shutdown() const = 0;
};

/// The service over `core`.
std::shared_ptr<const CoreLifecycle> make_core_lifecycle(const ServerCore& core);

/// Assembles the core with `options`, applies what the rest of the process takes from its
/// configuration (the secret variables commands are started without), and starts the command
/// actor over `fanout` (its server event bus offered to the session manager). Runs on the
/// runtime, once per process.
support::Awaitable<std::expected<handler::ActorHandle, BootstrapError>> start_core(BootstrapOptions options,
                                                                                 std::shared_ptr<ClientFanout> fanout);

/// Waits, at most `limit`, for what `start_core` set going in the background beside the
/// start (the opening of the HTTP client library); true at once when nothing was started,
/// false when the limit passed first. A process calls it before its exit handlers run: they
/// would tear down the TLS library under a set-up still in progress.
bool finish_core_background_setup(std::chrono::milliseconds limit);

}  // namespace quorvane::server
