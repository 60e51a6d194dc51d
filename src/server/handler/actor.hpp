// The command actor: one long-lived task that serves every front-end command (the
// in-process transport of `exec` and `tui`, the ACP agent, the HTTP routes) one at a time,
// from a bounded queue of 256, each with a one-shot reply. Turns run on tasks of their own
// and post their clean-up back through the same queue; recaps and manual compactions run as
// background tasks the actor tracks (one per session at a time), so a model call never
// holds up the other commands. The actor alone owns the in-process front end's active
// session and the step of an interactive model selection. A recap timer (300 s after a turn
// of the active session completes normally) asks the main model for a recap.
//
//   ActorHandle actor = spawn_actor(core, client_fanout);   // core: shared_ptr<ServerCore>
//   auto id = co_await actor.create_session(".");
//   auto ok = co_await actor.call(op::Prompt{"hello", {}});
//
// Callers see HandlerError "Command actor is unavailable" once the actor has stopped.
#pragma once

#include "server/api/actor_handle.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/shared_constants.hpp"
#include "server/api/turn_outcome.hpp"
#include "server/errors.hpp"
#include "server/server_core.hpp"
#include "server/server_event_bus.hpp"
#include "support/async/queue.hpp"
#include "support/async/runtime.hpp"
#include "support/async/task.hpp"

namespace quorvane::server::handler {

/// How many commands may wait in the actor's queue.
inline constexpr std::size_t kActorQueueCapacity = 256;

/// The end of a turn, posted by the turn completion watcher; answered by nobody.
struct TurnCleanup {
  std::string session_id;
  std::string turn_id;
  TurnOutcome completion;
};

/// The recap timer's wake-up, posted by the timer task; stale generations are ignored.
struct RecapTick {
  std::uint64_t generation = 0;
};

/// A slash command that waited in a session's queue behind its turn, handed back by the
/// turn scheduler to be run as that command.
struct QueuedCommand {
  std::string session_id;
  std::string text;
};

/// What travels through the actor's queue: an operation with its reply sender, the end of a
/// turn, the recap timer's wake-up, or a queued slash command whose turn has come.
using ActorMessage = std::variant<ActorCommand, TurnCleanup, RecapTick, QueuedCommand>;

/// The one sender of the actor's queue, shared by every outside handle; the queue ends (and
/// with it the actor) once the last handle is gone.
using ActorOutlet = std::shared_ptr<support::BoundedSender<ActorMessage>>;

/// What stands behind every clone of a handle: the queue's one sender and the services.
struct ActorHandle::Impl {
  ActorOutlet outlet;
  ActorServices services;
};

/// The actor's settings; tests shorten the recap delay.
struct ActorOptions {
  /// How long after a qualifying turn completion the automatic recap runs.
  std::chrono::steady_clock::duration recap_delay = std::chrono::seconds(300);
  /// The process's current directory as text; none when it cannot be read (default: the
  /// real one). Sessions created on demand use it, or "." when it is none.
  std::function<std::optional<std::string>()> current_dir;
  /// How long an extension command's handler may take; then the command fails as timed out.
  std::chrono::milliseconds extension_command_timeout = core::kExtensionCallBudget;
  /// How long the shutdown command waits, in all, for the detached turns and the background
  /// work; a turn waiting for an answer that never comes must not keep the server up.
  std::chrono::milliseconds shutdown_budget = core::kShutdownBudget;
};

/// The background work (recaps, manual compactions) the actor started: at most one per
/// session at a time. Shared with the tasks, which leave when they end.
class BackgroundWork {
 public:
  enum class Kind { Recap, Compaction };
  /// Marks the session busy; false when it already is.
  bool try_enter(const std::string& session_id, Kind kind);
  /// Clears the session's mark.
  void leave(const std::string& session_id);
  /// Whether a compaction runs for the session.
  bool compacting(const std::string& session_id) const;
  /// Keeps the task's handle until shutdown.
  void track(support::TaskHandle<void> task);
  /// Awaits every task tracked so far.
  support::Awaitable<void> join_all();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Kind> busy_;
  std::vector<support::TaskHandle<void>> tasks_;
};

/// Leaves the session's busy mark when destroyed (moved into the background task).
class BusyGuard {
 public:
  BusyGuard() = default;
  BusyGuard(std::shared_ptr<BackgroundWork> work, std::string session_id)
      : work_(std::move(work)), session_id_(std::move(session_id)) {}
  BusyGuard(BusyGuard&& other) noexcept : work_(std::move(other.work_)), session_id_(std::move(other.session_id_)) {}
  BusyGuard& operator=(BusyGuard&&) = delete;
  BusyGuard(const BusyGuard&) = delete;
  ~BusyGuard() {
    if (work_) work_->leave(session_id_);
  }

 private:
  std::shared_ptr<BackgroundWork> work_;
  std::string session_id_;
};

/// Where an interactive model selection stands: the answer the actor waits for next.
enum class ModelSelectionStep : std::uint8_t {
  /// No model selection in progress.
  Idle,
  /// Waiting for the target (main or small model).
  AwaitingTarget,
  /// Waiting for the main model.
  AwaitingMainModel,
  /// Waiting for the small model.
  AwaitingSmallModel,
};

/// The actor's state, handed to every handler; touched only on the actor's task.
struct CommandActor {
  /// The active session of the in-process front end.
  std::optional<std::string> active_session;
  /// The server core.
  ServerCore core;
  /// The step of the interactive model selection in progress, if any.
  ModelSelectionStep model_selection_step = ModelSelectionStep::Idle;
  /// The server event bus; its client fan-out carries what the handlers publish.
  std::shared_ptr<ServerEventBus> bus;
  /// The actor's own queue, for the tasks it starts: held weakly, so that it does not keep
  /// the queue open and the actor ends once every outside handle is gone.
  std::weak_ptr<support::BoundedSender<ActorMessage>> self;
  /// The receiving side of the queue.
  support::Receiver<ActorMessage> inbox;
  /// Recaps and manual compactions running in the background.
  std::shared_ptr<BackgroundWork> background = std::make_shared<BackgroundWork>();
  ActorOptions options;

  /// Publishes `message` on the client fan-out.
  void publish(core::ServerMessage message) const;
  /// Publishes an `error` {code, text} on the client fan-out.
  void publish_error(std::int32_t code, std::string text) const;
  /// The current directory for sessions created on demand ("." when unreadable).
  std::string current_dir_or_dot() const;
};

/// The actor task's body; returns after answering `Shutdown`.
support::Awaitable<void> run_actor_loop(std::shared_ptr<CommandActor> actor);

/// Handles one command and sends its reply.
support::Awaitable<void> handle_command(std::shared_ptr<CommandActor> actor, ActorCommand command);

/// The supervisor: logs an actor task that panicked or was cancelled.
support::Awaitable<void> supervise_actor(support::TaskHandle<void> actor_task);

/// Builds the server event bus over `client_fanout` and offers it to the session manager
/// (an earlier bus stays), creates the queue, spawns the actor task and its supervisor, and
/// returns a handle. Runs on the runtime.
ActorHandle spawn_actor(std::shared_ptr<ServerCore> core, std::shared_ptr<ClientFanout> client_fanout,
                        ActorOptions options = {});

}  // namespace quorvane::server::handler
