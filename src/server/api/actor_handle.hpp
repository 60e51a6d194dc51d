// The handle on the command actor that every front end holds: the one face of the core. Its
// operations (server/api/operations.hpp) go through the actor's queue, one at a time, each
// with its one reply type; `call` sends any of them, and the named operations below wrap the
// ones front ends use. Its services answer beside the actor's loop, for what a front end
// reads or drives without a trip through it. The queue and the actor stay behind the handle
// (server/handler/actor.hpp); this header knows only the operation and reply records.
//
//   operations (the actor answers)            services (beside the loop)
//   call(op::X)                -> X::Reply    sessions()   the sessions, read only
//   create_session             -> id          models()     the models on offer and in use
//   submit_prompt, inject      -> outcome     config()     the configuration: read, change,
//   compact                    -> outcome                  reload the extensions
//   abort_turn                 -> void        extensions() the extensions' key bindings and
//   list_commands              -> catalogue                status items
//   start_turn                 -> started     lifecycle()  the shutdown token and budget, the
//   repair_stale_turn          -> void                     joins, the extensions' stop
//   fork_session               -> id
//   delete_session             -> void
//   delete_project             -> count
//   answer_tool_call           -> outcome
//   shutdown                   -> void
#pragma once

#include "server/api/operations.hpp"

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "server/errors.hpp"
#include "support/async/awaitable.hpp"
#include "support/async/oneshot.hpp"

namespace quorvane::server {
class ConfigService;
class CoreLifecycle;
class ExtensionView;
class ModelService;
class SessionAccess;
}  // namespace quorvane::server

namespace quorvane::server::handler {

/// An operation's reply sender: the reply's value or the handler's failure.
template <class T>
using ReplySender = support::OneshotSender<std::expected<T, HandlerError>>;
/// The receiving side of a reply.
template <class T>
using ReplyReceiver = support::OneshotReceiver<std::expected<T, HandlerError>>;

/// An operation on the actor's queue with the sender of its reply; the operation's fields
/// stay reachable by name.
template <class Op>
struct Call : Op {
  ReplySender<ReplyOf<Op>> reply;
};

namespace detail {
template <class Variant>
struct CallsOf;
template <class... Ops>
struct CallsOf<std::variant<Ops...>> {
  using type = std::variant<Call<Ops>...>;
};
}  // namespace detail

/// One operation for the actor, with its reply sender: one kind per kind of `Operation`.
struct ActorCommand {
  using Variant = detail::CallsOf<Operation::Variant>::type;
  Variant value;
};

/// The services a handle hands out beside the actor's loop; each may be none (a core
/// assembled in part, a front end's tests without an actor).
struct ActorServices {
  std::shared_ptr<const SessionAccess> sessions;
  std::shared_ptr<const ModelService> models;
  std::shared_ptr<const ConfigService> config;
  std::shared_ptr<const CoreLifecycle> lifecycle;
  std::shared_ptr<const ExtensionView> extensions;
};

/// A cloneable handle on the actor; the clones share the one sending end of its queue, which
/// ends (and with it the actor) once the last handle is gone. A handle made by default
/// reaches no actor: its operations fail with "Command actor is unavailable".
class ActorHandle {
 public:
  /// The sending end of the actor's queue and the services (defined with the actor).
  struct Impl;

  ActorHandle() = default;
  explicit ActorHandle(std::shared_ptr<const Impl> impl);

  /// What a front end reads of the sessions without a trip through the actor's loop.
  const std::shared_ptr<const SessionAccess>& sessions() const;
  /// What a front end reads of the models in use and on offer.
  const std::shared_ptr<const ModelService>& models() const;
  /// The configuration as a front end reads and changes it.
  const std::shared_ptr<const ConfigService>& config() const;
  /// The core's stop: its shutdown token and budget, the joins, the extensions' stop.
  const std::shared_ptr<const CoreLifecycle>& lifecycle() const;
  /// What a front end reads of the extensions' registrations (key bindings, status items).
  const std::shared_ptr<const ExtensionView>& extensions() const;
  /// This handle with `sessions` as its session access (a front end's tests without an actor).
  ActorHandle with_sessions(std::shared_ptr<const SessionAccess> sessions) const;

  /// Sends `operation` and awaits its reply. Nothing is sent until the result is awaited;
  /// an actor that is gone, or that drops the operation unanswered, is "Command actor is
  /// unavailable".
  template <class Op>
  support::Awaitable<std::expected<ReplyOf<Op>, HandlerError>> call(Op operation) const {
    auto [sender, receiver] = support::oneshot<std::expected<ReplyOf<Op>, HandlerError>>();
    auto posting = post(ActorCommand{Call<Op>{{std::move(operation)}, std::move(sender)}});
    return await_reply<ReplyOf<Op>>(std::move(posting), std::move(receiver));
  }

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
  /// Deletes a stored session; a failure is published to the clients, the reply is success.
  support::Awaitable<std::expected<void, HandlerError>> delete_session(std::string session_id) const;
  support::Awaitable<std::expected<std::size_t, HandlerError>> delete_project(std::string working_dir) const;
  /// Hands a user's answer to the tool call waiting for it; every front end answers here.
  support::Awaitable<std::expected<ToolAnswerOutcome, HandlerError>> answer_tool_call(ToolAnswer answer) const;
  /// The actor stops the running turns, joins its work within its budget, answers and ends.
  support::Awaitable<std::expected<void, HandlerError>> shutdown() const;

 private:
  /// Queues `command` on the actor's queue; false when the actor is gone.
  support::Awaitable<bool> post(ActorCommand command) const;
  /// The failure of an operation whose actor is gone.
  static HandlerError unavailable();

  template <class T>
  static support::Awaitable<std::expected<T, HandlerError>> await_reply(support::Awaitable<bool> posting,
                                                                        ReplyReceiver<T> receiver) {
    const bool posted = co_await std::move(posting);
    if (!posted) co_return std::unexpected(unavailable());
    // A reply dropped unanswered (the actor stopped first) is the actor gone.
    auto receiving = receiver.recv();
    auto received = co_await std::move(receiving);
    if (!received) co_return std::unexpected(unavailable());
    co_return std::move(*received);
  }

  std::shared_ptr<const Impl> impl_;
};

}  // namespace quorvane::server::handler
