// The command handlers the actor calls, one module each: session creation (session_lifecycle),
// turn start and its completion watcher (turn), prompts, injects, abort and repair (prompt),
// fork (fork), slash commands (slash_execute), manual compaction (compact), recap (recap)
// and the in-process requests on the active session (router). They run on the actor's task, one at
// a time, and change the actor's state without a lock.
//
// A handler whose work includes a model call (a recap, a manual compaction) checks what it
// must on the actor, marks the session busy and hands back the rest as deferred work: the
// actor runs it as a background task and replies when it ends. Deferred work never touches
// the actor's state; it only publishes to clients and works on the session.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "support/async/awaitable.hpp"

namespace quorvane::core {
struct MessageAttachment;
}
namespace quorvane::session {
class Session;
}
namespace quorvane::support {
template <class T>
class OneshotSender;
}
namespace quorvane::server {
struct HandlerError;
struct SessionManagerError;
struct TurnOutcome;
class SessionManager;
}  // namespace quorvane::server

namespace quorvane::server::handler {

struct CommandActor;
struct CompactOutcome;
struct SlashCommandEntry;
struct SlashCommandOutcome;
struct ToolAnswer;
struct ToolAnswerOutcome;
namespace op {
struct ResumeSession;
struct DeleteSession;
struct ListSessions;
struct LoadSession;
struct ReloadSession;
struct Prompt;
struct Inject;
struct Recap;
struct Abort;
struct SelectModel;
struct Compact;
struct ListCommands;
struct ExecuteCommand;
struct UiResponse;
struct ToolApproval;
}  // namespace op

template <class T>
using HandlerResult = std::expected<T, HandlerError>;

/// A handler's result: at hand now, or work to finish in the background.
template <class T>
struct Handled {
  struct Later {
    support::Awaitable<HandlerResult<T>> work;
  };
  std::variant<HandlerResult<T>, Later> value;

  static Handled now(HandlerResult<T> result) { return Handled{std::move(result)}; }
  static Handled later(support::Awaitable<HandlerResult<T>> work) { return Handled{Later{std::move(work)}}; }
  bool is_later() const { return value.index() == 1; }
};

namespace detail {
template <class T, class U, class F>
support::Awaitable<HandlerResult<U>> then(support::Awaitable<HandlerResult<T>> work, F f) {
  HandlerResult<T> done = co_await std::move(work);
  co_return f(std::move(done));
}
}  // namespace detail

/// `f` applied to the result, now or once the deferred work has ended; `f` must not touch the
/// actor's state.
template <class U, class T, class F>
Handled<U> map_handled(Handled<T> handled, F f) {
  if (auto* result = std::get_if<0>(&handled.value)) return Handled<U>::now(f(std::move(*result)));
  auto& later = std::get<1>(handled.value);
  return Handled<U>::later(detail::then<T, U, F>(std::move(later.work), std::move(f)));
}

/// A handler failure of kind `Kind`. (`Error` is always HandlerError; naming it through a
/// parameter lets this header leave it undefined until a caller instantiates this.)
template <class Kind, class... Args, class Error = HandlerError>
Error handler_error(Args&&... args) {
  return Error{Kind{std::forward<Args>(args)...}};
}

// ---- session_lifecycle ----
/// Creates a session in `working_dir`, makes it active, announces its first event, prepares it.
support::Awaitable<HandlerResult<std::string>> handle_create_session(std::shared_ptr<CommandActor> actor,
                                                                     std::string working_dir);
/// The active session, created in the current directory when none is set.
support::Awaitable<HandlerResult<std::string>> ensure_active_session(std::shared_ptr<CommandActor> actor);

// ---- turn ----
/// Starts a turn when none runs and follows it with the task "turn_completion_watcher";
/// `done` (if any) receives the first turn's outcome.
support::Awaitable<HandlerResult<std::string>> start_turn(std::shared_ptr<CommandActor> actor, std::string session_id,
                                                          std::string text,
                                                          std::vector<core::MessageAttachment> attachments,
                                                          std::optional<support::OneshotSender<TurnOutcome>> done);

// ---- prompt ----
support::Awaitable<Handled<SlashCommandOutcome>> handle_prompt(std::shared_ptr<CommandActor> actor,
                                                               std::string session_id, std::string text,
                                                               std::vector<core::MessageAttachment> attachments);
support::Awaitable<HandlerResult<SlashCommandOutcome>> handle_inject(std::shared_ptr<CommandActor> actor,
                                                                     std::string session_id, std::string text);
support::Awaitable<HandlerResult<SlashCommandOutcome>> handle_inject_request(std::shared_ptr<CommandActor> actor,
                                                                             std::string session_id,
                                                                             std::string text);
support::Awaitable<HandlerResult<void>> handle_abort(std::shared_ptr<CommandActor> actor, std::string session_id);
/// The abort command of a named session: "No active turn" (published as 40400) when no turn
/// runs and none is left open in the log, "Session not found" for a missing session, else
/// `handle_abort`.
support::Awaitable<HandlerResult<void>> handle_abort_turn(std::shared_ptr<CommandActor> actor, std::string session_id);
/// Hands `answer` to the call waiting for it (the session answers for itself, or for a
/// sub-agent it started); the one road of every front end's answers to tool calls.
support::Awaitable<ToolAnswerOutcome> handle_tool_answer(std::shared_ptr<CommandActor> actor, ToolAnswer answer);
support::Awaitable<HandlerResult<void>> handle_repair_stale_turn(std::shared_ptr<CommandActor> actor,
                                                                 std::string session_id);

// ---- fork ----
/// The storage half of a fork: a new top-level session holding the source's conversation
/// (up to `cursor`), registered and recorded with `session_forked`.
support::Awaitable<std::expected<std::pair<std::shared_ptr<session::Session>, std::string>, SessionManagerError>>
fork_in_storage(std::shared_ptr<SessionManager> manager, std::string source_id, std::optional<std::string> cursor);
/// Forks, makes the new session active, prepares it and announces it with `session_resumed`.
support::Awaitable<HandlerResult<std::string>> fork_session(std::shared_ptr<CommandActor> actor,
                                                            std::string source_id, std::optional<std::string> cursor);

// ---- slash_execute ----
/// Runs one slash command for the session (`model`, `compact`, or an extension's).
support::Awaitable<Handled<SlashCommandOutcome>> execute_extension_command(std::shared_ptr<CommandActor> actor,
                                                                           std::string session_id, std::string name,
                                                                           std::string arguments,
                                                                           std::string command_line);
/// The catalogue for the session's working directory.
support::Awaitable<HandlerResult<std::vector<SlashCommandEntry>>> list_session_commands(
    std::shared_ptr<CommandActor> actor, std::string session_id);

// ---- compact ----
/// A manual compaction of the session: refused while a turn (or another recap or
/// compaction of the session) runs; the model work is deferred.
Handled<CompactOutcome> run_manual_compact(std::shared_ptr<CommandActor> actor, std::string session_id,
                                           std::optional<std::uint64_t> keep_recent_turns);

// ---- recap ----
/// A recap of the active session; the model work is deferred.
support::Awaitable<Handled<void>> generate_recap(std::shared_ptr<CommandActor> actor);

// ---- router ----
/// Deletes a session (its turn state and queued input first); clears the active session
/// when it was that one. A failed deletion is published (40401) and returned.
support::Awaitable<HandlerResult<void>> delete_session_request(std::shared_ptr<CommandActor> actor, std::string id);
/// The in-process requests on the active session, one per operation (operations.hpp says
/// what each does); the actor serves every operation that has one here.
support::Awaitable<Handled<void>> handle_request(std::shared_ptr<CommandActor> actor, op::ResumeSession r);
support::Awaitable<Handled<void>> handle_request(std::shared_ptr<CommandActor> actor, op::DeleteSession r);
support::Awaitable<Handled<void>> handle_request(std::shared_ptr<CommandActor> actor, op::ListSessions r);
support::Awaitable<Handled<void>> handle_request(std::shared_ptr<CommandActor> actor, op::LoadSession r);
support::Awaitable<Handled<void>> handle_request(std::shared_ptr<CommandActor> actor, op::ReloadSession r);
support::Awaitable<Handled<void>> handle_request(std::shared_ptr<CommandActor> actor, op::Prompt r);
support::Awaitable<Handled<void>> handle_request(std::shared_ptr<CommandActor> actor, op::Inject r);
support::Awaitable<Handled<void>> handle_request(std::shared_ptr<CommandActor> actor, op::Recap r);
support::Awaitable<Handled<void>> handle_request(std::shared_ptr<CommandActor> actor, op::Abort r);
support::Awaitable<Handled<void>> handle_request(std::shared_ptr<CommandActor> actor, op::SelectModel r);
support::Awaitable<Handled<void>> handle_request(std::shared_ptr<CommandActor> actor, op::Compact r);
support::Awaitable<Handled<void>> handle_request(std::shared_ptr<CommandActor> actor, op::ListCommands r);
support::Awaitable<Handled<void>> handle_request(std::shared_ptr<CommandActor> actor, op::ExecuteCommand r);
support::Awaitable<Handled<void>> handle_request(std::shared_ptr<CommandActor> actor, op::UiResponse r);
support::Awaitable<Handled<void>> handle_request(std::shared_ptr<CommandActor> actor, op::ToolApproval r);

}  // namespace quorvane::server::handler
