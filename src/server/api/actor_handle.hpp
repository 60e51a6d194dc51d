// The handle on the command actor that every front end holds: the messages of the actor's
// queue and the typed requests with their replies (see server/handler/actor.hpp for the
// actor itself). A handle also hands out the session access (server/api/session_access.hpp),
// for what a front end reads without a trip through the actor's loop.
#pragma once

#include "server/errors.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/shared_constants.hpp"
#include "server/handler/commands.hpp"
#include "server/server_core.hpp"
#include "server/server_event_bus.hpp"
#include "support/async/queue.hpp"
#include "support/async/task.hpp"

namespace quorvane::server {
class ConfigService;
class CoreLifecycle;
class ExtensionView;
class ModelService;
class SessionAccess;
}

namespace quorvane::server::handler {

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

/// What travels through the actor's queue: a command, the recap timer's wake-up, or a queued
/// slash command whose turn has come.
using ActorMessage = std::variant<ActorCommand, RecapTick, QueuedCommand>;

/// The one sender of the actor's queue, shared by every outside handle; the queue ends (and
/// with it the actor) once the last handle is gone.
using ActorOutlet = std::shared_ptr<support::BoundedSender<ActorMessage>>;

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

/// A cloneable handle on the actor's queue; the clones share its one outlet.
class ActorHandle {
 public:
  ActorHandle() = default;
  explicit ActorHandle(support::BoundedSender<ActorMessage> sender, std::shared_ptr<const SessionAccess> sessions = {},
                       std::shared_ptr<const ModelService> models = {},
                       std::shared_ptr<const ConfigService> config = {},
                       std::shared_ptr<const CoreLifecycle> lifecycle = {},
                       std::shared_ptr<const ExtensionView> extensions = {})
      : sender_(std::make_shared<support::BoundedSender<ActorMessage>>(std::move(sender))),
        sessions_(std::move(sessions)),
        models_(std::move(models)),
        config_(std::move(config)),
        lifecycle_(std::move(lifecycle)),
        extensions_(std::move(extensions)) {}

  /// What a front end reads of the sessions without a trip through the actor's loop.
  const std::shared_ptr<const SessionAccess>& sessions() const { return sessions_; }
  /// What a front end reads of the models in use and on offer.
  const std::shared_ptr<const ModelService>& models() const { return models_; }
  /// The configuration as a front end reads and changes it.
  const std::shared_ptr<const ConfigService>& config() const { return config_; }
  /// The core's stop: its shutdown token and budget, the joins, the extensions' stop.
  const std::shared_ptr<const CoreLifecycle>& lifecycle() const { return lifecycle_; }
  /// What a front end reads of the extensions' registrations (key bindings, status items).
  const std::shared_ptr<const ExtensionView>& extensions() const { return extensions_; }
  /// This handle with `sessions` as its session access (a front end's tests without an actor).
  ActorHandle with_sessions(std::shared_ptr<const SessionAccess> sessions) const {
    ActorHandle copy = *this;
    copy.sessions_ = std::move(sessions);
    return copy;
  }

  /// Enqueues `command`, waiting for room; "Command actor is unavailable" once the actor
  /// stopped (the command is dropped, which closes its reply).
  support::Awaitable<std::expected<void, HandlerError>> send_command(ActorCommand command) const;
  /// The reply, or "Command actor is unavailable" when it was dropped unanswered.
  template <class T>
  static support::Awaitable<std::expected<T, HandlerError>> await_reply(ReplyReceiver<T> receiver);

  /// A `Request` carrying `request`.
  support::Awaitable<std::expected<void, HandlerError>> request(ClientRequest request) const;
  support::Awaitable<std::expected<std::string, HandlerError>> create_session(std::string working_dir) const;
  support::Awaitable<std::expected<SlashCommandOutcome, HandlerError>> submit_prompt(
      std::string session_id, std::string text, std::vector<core::MessageAttachment> attachments,
      WhileBusy while_busy = WhileBusy::Queue) const;
  support::Awaitable<std::expected<SlashCommandOutcome, HandlerError>> inject(std::string session_id,
                                                                              std::string text) const;
  support::Awaitable<std::expected<CompactOutcome, HandlerError>> compact(std::string session_id,
                                                                          CompactOptions options) const;
  support::Awaitable<std::expected<void, HandlerError>> abort_turn(std::string session_id) const;
  support::Awaitable<std::expected<std::vector<SlashCommandEntry>, HandlerError>> list_commands(
      std::string session_id) const;
  support::Awaitable<std::expected<StartedTurn, HandlerError>> start_turn(
      std::string session_id, std::string text, std::vector<core::MessageAttachment> attachments) const;
  support::Awaitable<std::expected<void, HandlerError>> repair_stale_turn(std::string session_id) const;
  support::Awaitable<std::expected<std::string, HandlerError>> fork_session(std::string session_id,
                                                                            std::optional<std::string> cursor) const;
  support::Awaitable<std::expected<std::size_t, HandlerError>> delete_project(std::string working_dir) const;
  /// Hands a user's answer to the tool call waiting for it; every front end answers here.
  support::Awaitable<std::expected<ToolAnswerOutcome, HandlerError>> answer_tool_call(ToolAnswer answer) const;
  support::Awaitable<std::expected<void, HandlerError>> shutdown() const;

  /// The shared outlet of the queue (for the actor's own weak hold on it).
  const ActorOutlet& outlet() const { return sender_; }

 private:
  ActorOutlet sender_;
  std::shared_ptr<const SessionAccess> sessions_;
  std::shared_ptr<const ModelService> models_;
  std::shared_ptr<const ConfigService> config_;
  std::shared_ptr<const CoreLifecycle> lifecycle_;
  std::shared_ptr<const ExtensionView> extensions_;
};

/// Builds the server event bus over `client_fanout` and offers it to the session manager
/// (an earlier bus stays), creates the queue, spawns the actor task and its supervisor, and
/// returns a handle. Runs on the runtime.
ActorHandle spawn_actor(std::shared_ptr<ServerCore> core, std::shared_ptr<ClientFanout> client_fanout,
                        ActorOptions options = {});

template <class T>
support::Awaitable<std::expected<T, HandlerError>> ActorHandle::await_reply(ReplyReceiver<T> receiver) {
  auto received = co_await receiver.recv();
  if (!received) co_return std::unexpected(HandlerError{HandlerError::ActorUnavailable{}});
  co_return std::move(*received);
}

}  // namespace quorvane::server::handler
