// The command actor: its handle, its loop with the recap timer, the per-command handling,
// the background work it tracks, and its start with the supervisor.
#include "server/handler/actor.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/shared_constants.hpp"
#include "log/log.hpp"
#include "server/api/config_change.hpp"
#include "server/api/core_lifecycle.hpp"
#include "server/api/extension_view.hpp"
#include "server/api/model_service.hpp"
#include "server/api/session_access.hpp"
#include "server/handler/handlers.hpp"
#include "server/handler/slash.hpp"
#include "server/session_manager.hpp"
#include "server/task_utils.hpp"
#include "server/turn_scheduler.hpp"
#include "support/async/cancel.hpp"

namespace quorvane::server::handler {
namespace {

// Runs front-end commands one after another on a single loop fed by one bounded queue. ActorHandle
// posts commands that carry their own reply sender; handle_command checks that a named session
// exists and picks the handler by the operation's type. A handler replies at once or returns
// deferred work, which runs as a tracked background task and replies when it ends, so long work
// does not hold up the queue. Queued slash commands, recap ticks and turn clean-ups travel through
// the same queue. Shutdown stops the turns, waits for tracked work within a budget and ends the
// loop.
constexpr std::string_view kActorTarget = "quorvane_server::handler::actor";

HandlerError unavailable() { return HandlerError{HandlerError::ActorUnavailable{}}; }

// Sends a reply; a caller that stopped waiting is ignored.
template <class T>
void send_reply(ReplySender<T>& reply, HandlerResult<T> result) {
  (void)reply.send(std::move(result));
}

// Both parameters are taken by value so that they live in the coroutine frame: finish() has
// returned long before the work ends.
template <class T>
support::Awaitable<void> finish_later(ReplySender<T> reply, support::Awaitable<HandlerResult<T>> work) {
  HandlerResult<T> result = co_await std::move(work);
  (void)reply.send(std::move(result));
}

// Replies now, or starts the deferred work as a tracked background task that replies when
// it ends.
template <class T>
void finish(const std::shared_ptr<CommandActor>& actor, ReplySender<T> reply, Handled<T> handled) {
  // Alternative 0 is a result that is ready now; alternative 1 is work still to be run.
  if (auto* result = std::get_if<0>(&handled.value)) {
    send_reply(reply, std::move(*result));
    return;
  }
  auto& later = std::get<1>(handled.value);
  // Tracking the task is what lets Shutdown wait for it through join_all(); an untracked one could
  // be cut off in the middle of a write.
  auto task = task_utils::spawn_logged("command_background_work", finish_later<T>(std::move(reply), std::move(later.work)));
  actor->background->track(std::move(task));
}

// No caller waits for an automatic recap, so its failure goes to the debug log instead of to a
// reply.
support::Awaitable<void> log_auto_recap(support::Awaitable<HandlerResult<void>> work) {
  HandlerResult<void> result = co_await std::move(work);
  if (!result) log::debug(kActorTarget, "auto-recap skipped", {{"error", result.error().to_string()}});
}

// Hands a queued slash command back to the actor; false when the actor is gone.
support::Awaitable<bool> post_queued_command(std::weak_ptr<support::BoundedSender<ActorMessage>> self,
                                             std::string session_id, std::string text) {
  // The sender is held strongly only while this message is posted. The scheduler stores the
  // runner, and a strong reference there would keep the sender alive after the last ActorHandle is
  // gone.
  auto sender = self.lock();
  if (!sender) co_return false;
  auto posting = sender->send(ActorMessage{QueuedCommand{std::move(session_id), std::move(text)}});
  auto posted = co_await std::move(posting);
  co_return posted.has_value();
}

// Builds the callback that spawn_actor installs in the scheduler. A call only posts to the actor's
// queue, so the command itself runs later on the loop; a true result means it was accepted, not
// that it has run.
QueuedCommandRunner queued_command_runner(std::weak_ptr<support::BoundedSender<ActorMessage>> self) {
  return [self](std::string session_id, std::string text) {
    return post_queued_command(self, std::move(session_id), std::move(text));
  };
}

// What a queued command came to: its failure is told to the clients (its sender was
// answered "queued for next turn" long ago); true when it started a turn, whose follower
// then takes the rest of the queue.
bool settle_queued_command(const CommandActor& actor, const std::string& session_id,
                           const HandlerResult<SlashCommandOutcome>& result) {
  // A failure returns false, just like a command that finished without starting a turn. The caller
  // then resumes the queue, so one failing command does not block the entries behind it.
  if (!result) {
    log::warn(kActorTarget, "queued command failed", {{"session_id", session_id}, {"error", result.error().to_string()}});
    actor.publish_error(core::kInternalErrorCode, result.error().to_string());
    return false;
  }
  return std::holds_alternative<SlashCommandOutcome::TurnStarted>(result->value);
}

// The deferred counterpart of the immediate branch in run_queued_command. It already runs as a
// background task, so it can await resume_queue() directly without holding up the loop that has to
// accept the next posted command.
support::Awaitable<void> finish_queued_command(std::shared_ptr<CommandActor> actor, std::string session_id,
                                               support::Awaitable<HandlerResult<SlashCommandOutcome>> work) {
  HandlerResult<SlashCommandOutcome> result = co_await std::move(work);
  if (settle_queued_command(*actor, session_id, result)) co_return;
  auto resuming = actor->core.scheduler->resume_queue(session_id);
  co_await std::move(resuming);
}

// A slash command that waited behind a turn runs as that command (a name no command has is
// an ordinary prompt, as when typed), then the rest of the session's queue follows.
support::Awaitable<void> run_queued_command(std::shared_ptr<CommandActor> actor, QueuedCommand queued) {
  auto scheduler = actor->core.scheduler;
  // A turn started meanwhile: the command waits for it, first in line.
  auto requeueing = scheduler->queue_command_if_busy(queued.session_id, queued.text, true);
  // A value means the scheduler has taken the command back into its queue. The text was passed
  // without a move because it is still needed below when the session turns out to be free.
  auto requeued = co_await std::move(requeueing);
  if (requeued) co_return;
  // The session id is copied, since settling the command and resuming the queue need it
  // afterwards; the text is used for the last time and can be moved.
  auto prompting = handle_prompt(actor, queued.session_id, std::move(queued.text), {});
  Handled<SlashCommandOutcome> handled = co_await std::move(prompting);
  if (auto* result = std::get_if<0>(&handled.value)) {
    if (settle_queued_command(*actor, queued.session_id, *result)) co_return;
    // Off the actor: the next entry may be another command, posted back to this queue.
    actor->background->track(
        task_utils::spawn_logged("queued_input", scheduler->resume_queue(std::move(queued.session_id))));
    co_return;
  }
  // The queue is not resumed here, because the next entry would then overtake this command's
  // unfinished work. finish_queued_command resumes it once that work ends.
  auto& later = std::get<1>(handled.value);
  actor->background->track(task_utils::spawn_logged(
      "command_background_work", finish_queued_command(actor, std::move(queued.session_id), std::move(later.work))));
}

// Deletes the sessions of one working directory and returns how many went. A failed deletion is
// logged and skipped: with three matching sessions and one failure the result is 2. Only a failure
// to list the sessions makes the whole call an error, and no match gives 0.
support::Awaitable<HandlerResult<std::size_t>> delete_project(std::shared_ptr<CommandActor> actor,
                                                             std::string working_dir) {
  auto listing = actor->core.session_manager->list_sessions();
  auto sessions = co_await std::move(listing);
  if (!sessions) co_return std::unexpected(handler_error<HandlerError::SessionManager>(std::move(sessions.error())));
  std::size_t deleted = 0;
  for (const auto& summary : *sessions) {
    // The directories are compared exactly as given, without normalising, so /a and /a/ count as
    // different projects.
    if (summary.working_dir != working_dir) continue;
    auto deleting = delete_session_request(actor, summary.session_id);
    HandlerResult<void> result = co_await std::move(deleting);
    if (result) {
      ++deleted;
    } else {
      log::warn(kActorTarget, "delete_project: failed to delete session, continuing",
                {{"session_id", summary.session_id}, {"error", result.error().to_string()}});
    }
  }
  co_return deleted;
}

// The session a front-end command works on, for the commands that name one and need it to
// exist first. An abort is judged by its outcome: a finished child is still aborted by its
// own id after its session was recycled.
std::optional<std::string> named_session(const ActorCommand& command) {
  // An operation not listed here yields nullopt and reaches its handler without the existence
  // check. A new operation that needs its session to exist has to be added to one of these
  // branches.
  return std::visit(
      [](const auto& c) -> std::optional<std::string> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Call<op::SubmitPrompt>> || std::is_same_v<C, Call<op::InjectInput>> ||
                      std::is_same_v<C, Call<op::CompactSession>> || std::is_same_v<C, Call<op::SessionCommands>> ||
                      std::is_same_v<C, Call<op::StartTurn>>) {
          return c.session_id;
        } else if constexpr (std::is_same_v<C, Call<op::ForkSession>>) {
          return c.source_session_id;
        } else {
          return std::nullopt;
        }
      },
      command.value);
}

// Whether `id` names no session at all: neither live nor stored. A storage failure other
// than a missing session is left to the command's own handling.
support::Awaitable<bool> session_missing(std::shared_ptr<CommandActor> actor, std::string id) {
  auto& manager = actor->core.session_manager;
  // A live session settles the question without a storage lookup.
  if (manager->find_live(id)) co_return false;
  auto locating = manager->repository()->locate_session(id);
  auto located = co_await std::move(locating);
  // A missing session can show up in two ways: as a NotFound error, or as a successful lookup with
  // an empty result. Both count as missing.
  if (!located) co_return located.error().kind == core::StorageError::Kind::NotFound;
  co_return !located->has_value();
}

// Answers `command` with "Session not found: {id}": one answer for a missing session, the
// same from every command and so from every front end and route.
void answer_session_not_found(ActorCommand& command, const std::string& id) {
  // One generic lambda serves all operations because their replies differ only in the value type;
  // the error side is HandlerError throughout.
  std::visit(
      [&](auto& c) {
        (void)c.reply.send(std::unexpected(HandlerError{HandlerError::SessionNotFound{id}}));
      },
      command.value);
}

}  // namespace

// ---- BackgroundWork ----

bool BackgroundWork::try_enter(const std::string& session_id, Kind kind) {
  // emplace() inserts only if the session has no entry yet, and second tells whether it did, so
  // checking and claiming are one step under the lock. A session has at most one job at a time:
  // while a compaction holds it, a second try_enter() returns false whatever its kind. A true
  // result has to be matched by leave(), or the session stays busy.
  std::lock_guard lock(mutex_);
  return busy_.emplace(session_id, kind).second;
}

// Erases the entry without asking who made it, so it is for the caller whose try_enter() returned
// true; anyone else would release another job's claim. An id without an entry is ignored.
void BackgroundWork::leave(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  busy_.erase(session_id);
}

// A session that is busy with another kind of work gives false here, although try_enter() would
// refuse it too.
bool BackgroundWork::compacting(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  auto it = busy_.find(session_id);
  return it != busy_.end() && it->second == Kind::Compaction;
}

void BackgroundWork::track(support::TaskHandle<void> task) {
  std::lock_guard lock(mutex_);
  // Dropping finished handles on each call keeps the list from growing over the life of the
  // server.
  std::erase_if(tasks_, [](const support::TaskHandle<void>& t) { return t.is_finished(); });
  tasks_.push_back(std::move(task));
}

support::Awaitable<void> BackgroundWork::join_all() {
  std::vector<support::TaskHandle<void>> tasks;
  {
    // The handles are moved out under the lock and awaited after it is released. Holding the mutex
    // across a co_await would block track() and compacting() for as long as the tasks run. Work
    // tracked after the swap is not part of this wait.
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) {
    // A task that ended with an error does not stop the wait for the remaining ones.
    auto joined = co_await task.join();
    (void)joined;
  }
}

// ---- CommandActor ----

void CommandActor::publish(core::ServerMessage message) const { bus->client_fanout()->publish(std::move(message)); }

void CommandActor::publish_error(std::int32_t code, std::string text) const {
  publish(core::ServerMessage{core::ServerErrorPayload{code, std::move(text)}});
}

std::string CommandActor::current_dir_or_dot() const {
  std::optional<std::string> dir;
  // When a current_dir function is set, it replaces the process's directory altogether: if it
  // returns nothing the answer is ".", and the real directory is not tried.
  if (options.current_dir) {
    dir = options.current_dir();
  } else {
    // Without the error_code, current_path() would throw, for instance when the directory has been
    // deleted.
    std::error_code ec;
    auto path = std::filesystem::current_path(ec);
    if (!ec) dir = base::utf8_lossy(path.native());
  }
  return dir ? *dir : std::string(".");
}

// ---- ActorHandle ----

namespace {

// The accessors return references, so a handle without an Impl needs an object that outlives the
// call. The static empty set provides it, and a temporary in its place would leave the reference
// dangling.
const ActorServices& services_of(const std::shared_ptr<const ActorHandle::Impl>& impl) {
  static const ActorServices none;
  return impl ? impl->services : none;
}

ActorOutlet outlet_of(const std::shared_ptr<const ActorHandle::Impl>& impl) {
  return impl ? impl->outlet : ActorOutlet{};
}

// The outlet is taken by value, so the coroutine keeps the sender alive until the message is
// posted. False covers both a handle without an actor and a queue that no longer accepts messages.
support::Awaitable<bool> post_command(ActorOutlet sender, ActorCommand command) {
  if (!sender) co_return false;
  auto sending = sender->send(ActorMessage{std::move(command)});
  auto sent = co_await std::move(sending);
  co_return sent.has_value();
}

}  // namespace

ActorHandle::ActorHandle(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

const std::shared_ptr<const SessionAccess>& ActorHandle::sessions() const { return services_of(impl_).sessions; }
const std::shared_ptr<const ModelService>& ActorHandle::models() const { return services_of(impl_).models; }
const std::shared_ptr<const ConfigService>& ActorHandle::config() const { return services_of(impl_).config; }
const std::shared_ptr<const CoreLifecycle>& ActorHandle::lifecycle() const { return services_of(impl_).lifecycle; }
const std::shared_ptr<const ExtensionView>& ActorHandle::extensions() const { return services_of(impl_).extensions; }

// Handles share a const Impl, so the change is made on a copy and handles already given out keep
// their old session access. The copy carries the same outlet and therefore posts to the same
// actor.
ActorHandle ActorHandle::with_sessions(std::shared_ptr<const SessionAccess> sessions) const {
  auto impl = std::make_shared<Impl>(impl_ ? *impl_ : Impl{});
  impl->services.sessions = std::move(sessions);
  return ActorHandle(std::move(impl));
}

// This is a plain function, not a coroutine: the outlet is read from impl_ during the call, so the
// handle may be gone by the time the returned awaitable runs.
support::Awaitable<bool> ActorHandle::post(ActorCommand command) const {
  return post_command(outlet_of(impl_), std::move(command));
}

// The qualified name matters, because a plain unavailable() would find this member first and call
// itself without end.
HandlerError ActorHandle::unavailable() { return handler::unavailable(); }

// Like the methods that follow, this only packs its arguments into an operation. The handle()
// overload for that operation's type does the work on the actor's side.
support::Awaitable<std::expected<std::string, HandlerError>> ActorHandle::create_session(std::string working_dir) const {
  return call(op::CreateSession{std::move(working_dir)});
}

support::Awaitable<std::expected<SlashCommandOutcome, HandlerError>> ActorHandle::submit_prompt(
    std::string session_id, std::string text, std::vector<core::MessageAttachment> attachments,
    WhileBusy while_busy) const {
  return call(op::SubmitPrompt{std::move(session_id), std::move(text), std::move(attachments), while_busy});
}

support::Awaitable<std::expected<SlashCommandOutcome, HandlerError>> ActorHandle::inject(std::string session_id,
                                                                                         std::string text) const {
  return call(op::InjectInput{std::move(session_id), std::move(text)});
}

support::Awaitable<std::expected<CompactOutcome, HandlerError>> ActorHandle::compact(std::string session_id,
                                                                                     CompactOptions options) const {
  return call(op::CompactSession{std::move(session_id), options});
}

support::Awaitable<std::expected<void, HandlerError>> ActorHandle::abort_turn(std::string session_id) const {
  return call(op::AbortTurn{std::move(session_id)});
}

support::Awaitable<std::expected<std::vector<SlashCommandEntry>, HandlerError>> ActorHandle::list_commands(
    std::string session_id) const {
  return call(op::SessionCommands{std::move(session_id)});
}

support::Awaitable<std::expected<StartedTurn, HandlerError>> ActorHandle::start_turn(
    std::string session_id, std::string text, std::vector<core::MessageAttachment> attachments) const {
  return call(op::StartTurn{std::move(session_id), std::move(text), std::move(attachments)});
}

support::Awaitable<std::expected<void, HandlerError>> ActorHandle::repair_stale_turn(std::string session_id) const {
  return call(op::RepairStaleTurn{std::move(session_id)});
}

support::Awaitable<std::expected<std::string, HandlerError>> ActorHandle::fork_session(
    std::string session_id, std::optional<std::string> cursor) const {
  return call(op::ForkSession{std::move(session_id), std::move(cursor)});
}

support::Awaitable<std::expected<void, HandlerError>> ActorHandle::delete_session(std::string session_id) const {
  return call(op::DeleteSession{std::move(session_id)});
}

support::Awaitable<std::expected<std::size_t, HandlerError>> ActorHandle::delete_project(std::string working_dir) const {
  return call(op::DeleteProject{std::move(working_dir)});
}

support::Awaitable<std::expected<ToolAnswerOutcome, HandlerError>> ActorHandle::answer_tool_call(ToolAnswer answer) const {
  return call(op::AnswerToolCall{std::move(answer)});
}

support::Awaitable<std::expected<void, HandlerError>> ActorHandle::shutdown() const { return call(op::Shutdown{}); }

// ---- handle_command ----

namespace {

// One handler per operation; `handle_command` visits the command, so a new operation fails
// to compile until it has its handler here.

// The in-process requests on the active session: the router serves them (handlers.hpp).
template <class Op>
  requires requires(std::shared_ptr<CommandActor> actor, Op operation) { handle_request(actor, std::move(operation)); }
// The constraint limits this template to operations that handle_request() accepts; the others need
// an overload of their own below.
support::Awaitable<void> handle(std::shared_ptr<CommandActor> actor, Call<Op> c) {
  // Call<Op> derives from Op, so the cast moves out just the operation part and leaves c.reply
  // intact for finish().
  Op operation = std::move(static_cast<Op&>(c));
  auto dispatching = handle_request(actor, std::move(operation));
  Handled<void> handled = co_await std::move(dispatching);
  finish(actor, std::move(c.reply), std::move(handled));
}

support::Awaitable<void> handle(std::shared_ptr<CommandActor> actor, Call<op::CreateSession> c) {
  auto creating = handle_create_session(actor, std::move(c.working_dir));
  auto result = co_await std::move(creating);
  send_reply(c.reply, std::move(result));
}

support::Awaitable<void> handle(std::shared_ptr<CommandActor> actor, Call<op::SubmitPrompt> c) {
  auto& scheduler = actor->core.scheduler;
  // A slash command behind a running turn waits in the queue as that command.
  std::optional<std::size_t> queued_command;
  // An ordinary prompt skips this step. The queueing may still come back without a value, and the
  // branches below then ask again whether a turn is running instead of relying on this first
  // check. The text is passed as a copy because they need it.
  if (scheduler->has_active_turn(c.session_id) && parse_slash_prompt(c.text)) {
    auto queueing = scheduler->queue_command_if_busy(c.session_id, c.text);
    queued_command = co_await std::move(queueing);
  }
  if (queued_command) {
    send_reply(c.reply, HandlerResult<SlashCommandOutcome>{SlashCommandOutcome::message("queued for next turn")});
  } else if (scheduler->has_active_turn(c.session_id) && c.while_busy == WhileBusy::Refuse) {
    // This is tested after the slash-command branch, so a slash command that was queued is
    // accepted even for a caller that asked to be refused while busy.
    send_reply(c.reply,
               HandlerResult<SlashCommandOutcome>{std::unexpected(HandlerError{HandlerError::TurnAlreadyRunning{}})});
  } else if (scheduler->has_active_turn(c.session_id)) {
    auto delivering =
        scheduler->deliver_input(c.session_id, std::move(c.text), std::move(c.attachments), DeliveryMode::Queue);
    auto delivered = co_await std::move(delivering);
    HandlerResult<SlashCommandOutcome> result;
    if (!delivered) {
      result = std::unexpected(HandlerError::from(std::move(delivered.error())));
    } else if (auto* started = std::get_if<DeliveryOutcome::Started>(&delivered->value)) {
      // Delivery can start a turn of its own, and the caller then gets that turn's id just as if
      // the session had been idle.
      result = SlashCommandOutcome::turn_started(started->turn_id);
    } else if (std::holds_alternative<DeliveryOutcome::Queued>(delivered->value)) {
      result = SlashCommandOutcome::message("queued for next turn");
    } else {
      result = SlashCommandOutcome::message("injected into active turn");
    }
    send_reply(c.reply, std::move(result));
  } else {
    // With no turn running, the prompt may lead to deferred work, so its answer goes through
    // finish() rather than send_reply(), which needs a ready result.
    auto prompting = handle_prompt(actor, std::move(c.session_id), std::move(c.text), std::move(c.attachments));
    Handled<SlashCommandOutcome> handled = co_await std::move(prompting);
    finish(actor, std::move(c.reply), std::move(handled));
  }
}

support::Awaitable<void> handle(std::shared_ptr<CommandActor> actor, Call<op::InjectInput> c) {
  auto injecting = handle_inject(actor, std::move(c.session_id), std::move(c.text));
  auto result = co_await std::move(injecting);
  send_reply(c.reply, std::move(result));
}

support::Awaitable<void> handle(std::shared_ptr<CommandActor> actor, Call<op::CompactSession> c) {
  Handled<CompactOutcome> handled = run_manual_compact(actor, std::move(c.session_id), c.options.keep_recent_turns);
  finish(actor, std::move(c.reply), std::move(handled));
  // Nothing in the body is awaited, so this statement is what makes the function a coroutine that
  // can return the Awaitable handle_command expects.
  co_return;
}

support::Awaitable<void> handle(std::shared_ptr<CommandActor> actor, Call<op::AbortTurn> c) {
  // Copied first, because the next step moves the id away and the missing-session check below
  // still needs it.
  std::string id = c.session_id;
  auto aborting = handle_abort_turn(actor, std::move(c.session_id));
  auto result = co_await std::move(aborting);
  // The lookup is made only after the abort found no turn. An idle session that exists keeps the
  // NoActiveTurn answer, while an unknown id gets SessionNotFound.
  if (!result && std::holds_alternative<HandlerError::NoActiveTurn>(result.error().value)) {
    auto checking = session_missing(actor, id);
    const bool missing = co_await std::move(checking);
    if (missing) result = std::unexpected(HandlerError{HandlerError::SessionNotFound{id}});
  }
  send_reply(c.reply, std::move(result));
}

support::Awaitable<void> handle(std::shared_ptr<CommandActor> actor, Call<op::SessionCommands> c) {
  auto listing = list_session_commands(actor, std::move(c.session_id));
  auto result = co_await std::move(listing);
  send_reply(c.reply, std::move(result));
}

support::Awaitable<void> handle(std::shared_ptr<CommandActor> actor, Call<op::StartTurn> c) {
  // The sending end goes with the turn and the receiving end goes back in StartedTurn. The caller
  // is therefore answered as soon as the turn starts and learns the outcome later through the
  // receiver.
  auto [done_tx, done_rx] = support::oneshot<TurnOutcome>();
  auto starting =
      start_turn(actor, std::move(c.session_id), std::move(c.text), std::move(c.attachments), std::move(done_tx));
  auto started = co_await std::move(starting);
  if (started) {
    send_reply(c.reply, HandlerResult<StartedTurn>{StartedTurn{std::move(*started), std::move(done_rx)}});
  } else {
    send_reply(c.reply, HandlerResult<StartedTurn>{std::unexpected(std::move(started.error()))});
  }
}

support::Awaitable<void> handle(std::shared_ptr<CommandActor> actor, Call<op::RepairStaleTurn> c) {
  auto repairing = handle_repair_stale_turn(actor, std::move(c.session_id));
  auto result = co_await std::move(repairing);
  send_reply(c.reply, std::move(result));
}

support::Awaitable<void> handle(std::shared_ptr<CommandActor> actor, Call<op::ForkSession> c) {
  auto forking = fork_session(actor, std::move(c.source_session_id), std::move(c.cursor));
  auto result = co_await std::move(forking);
  send_reply(c.reply, std::move(result));
}

support::Awaitable<void> handle(std::shared_ptr<CommandActor> actor, Call<op::DeleteProject> c) {
  auto deleting = delete_project(actor, std::move(c.working_dir));
  auto result = co_await std::move(deleting);
  send_reply(c.reply, std::move(result));
}

support::Awaitable<void> handle(std::shared_ptr<CommandActor> actor, Call<op::AnswerToolCall> c) {
  auto answering = handle_tool_answer(actor, std::move(c.answer));
  auto outcome = co_await std::move(answering);
  send_reply(c.reply, HandlerResult<ToolAnswerOutcome>{std::move(outcome)});
}

support::Awaitable<void> handle(std::shared_ptr<CommandActor> actor, Call<op::Shutdown> c) {
  auto& scheduler = actor->core.scheduler;
  // Fixed before anything is stopped, so the time spent on turns counts against the wait for
  // background work. With a budget of 5 seconds and 3 spent on the turns, 2 are left; once the
  // deadline has passed, the remainder is raised to zero instead of going negative.
  const auto deadline = std::chrono::steady_clock::now() + actor->options.shutdown_budget;
  // Running turns are stopped and their end stored, not left for the next start to repair.
  auto stopping = scheduler->stop_all_turns();
  co_await std::move(stopping);
  auto joining = scheduler->join_detached_tasks_for(actor->options.shutdown_budget);
  auto joined = co_await std::move(joining);
  (void)joined;  // turns still running are left to the process's end
  // A recap or compaction still writing to its session finishes before the actor stops,
  // within what is left of the budget.
  auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
  auto background = support::with_timeout(left, actor->background->join_all());
  auto finished = co_await std::move(background);
  (void)finished;
  // The reply reports success whether or not the waits above ran out of time.
  send_reply(c.reply, HandlerResult<void>{});
}

}  // namespace

support::Awaitable<void> handle_command(std::shared_ptr<CommandActor> actor, ActorCommand command) {
  // The check has to come before the dispatch, which moves the command and its reply sender into
  // the handler; after that there would be nothing left here to answer with.
  if (auto target = named_session(command)) {
    auto checking = session_missing(actor, *target);
    const bool missing = co_await std::move(checking);
    if (missing) {
      answer_session_not_found(command, *target);
      co_return;
    }
  }
  // The visit only picks the overload and creates its coroutine. The waiting happens outside the
  // lambda, which is an ordinary function and cannot suspend this one.
  auto handling = std::visit([&](auto& c) { return handle(actor, std::move(c)); }, command.value);
  co_await std::move(handling);
}

// ---- the loop ----

support::Awaitable<void> run_actor_loop(std::shared_ptr<CommandActor> actor) {
  // The recap timer: armed when `armed`; its wake-up carries `generation`, so a wake-up of
  // a timer that was disarmed or re-armed since is ignored.
  bool armed = false;
  std::uint64_t generation = 0;
  support::AbortHandle timer;
  // Aborting the timer is not enough, since its tick may already be waiting in the inbox. Raising
  // the number makes that tick stale: one sent with generation 4 is skipped once the counter
  // stands at 5.
  auto disarm = [&] {
    armed = false;
    ++generation;
    timer.abort();
  };
  // Disarming first leaves at most one valid timer and gives the new one a number that earlier
  // ticks do not carry.
  auto arm = [&] {
    disarm();
    armed = true;
    // The lambda captures nothing and takes its inputs as parameters. A coroutine's parameters are
    // stored in its frame, whereas captures would stay in the closure, which is destroyed as soon
    // as arm() returns while the timer is still sleeping.
    auto sleeper = [](std::weak_ptr<support::BoundedSender<ActorMessage>> self,
                      std::chrono::steady_clock::duration delay, std::uint64_t gen) -> support::Awaitable<void> {
      co_await support::sleep_for(delay);
      // The sender is held weakly during the sleep, so a pending timer does not keep the queue's
      // sender alive by itself.
      auto sender = self.lock();
      if (!sender) co_return;
      auto posting = sender->send(ActorMessage{RecapTick{gen}});
      auto posted = co_await std::move(posting);
      (void)posted;
    };
    auto task = support::spawn_named("command_actor_recap_timer",
                                     sleeper(actor->self, actor->options.recap_delay, generation));
    timer = task.abort_handle();
  };

  for (;;) {
    auto receiving = actor->inbox.recv();
    std::optional<ActorMessage> next = co_await std::move(receiving);
    // No value means that no further message will come; the loop then ends through the same
    // clean-up as after a Shutdown.
    if (!next) break;

    if (auto* queued = std::get_if<QueuedCommand>(&*next)) {
      disarm();  // it may start a turn
      auto running = run_queued_command(actor, std::move(*queued));
      co_await std::move(running);
      continue;
    }
    if (auto* tick = std::get_if<RecapTick>(&*next)) {
      if (!armed || tick->generation != generation) continue;
      // One arming gives at most one recap. Only the clean-up of a later completed turn arms the
      // timer again.
      armed = false;
      // The session is read now, not when the timer was armed, so it may have been closed, changed
      // or given a new turn in the meantime.
      if (!actor->active_session || actor->core.scheduler->has_active_turn(*actor->active_session)) continue;
      auto recapping = generate_recap(actor);
      Handled<void> handled = co_await std::move(recapping);
      if (auto* result = std::get_if<0>(&handled.value)) {
        if (!*result) log::debug(kActorTarget, "auto-recap skipped", {{"error", result->error().to_string()}});
      } else {
        auto& later = std::get<1>(handled.value);
        // The loop goes on while the recap is written, and tracking lets a Shutdown wait for it.
        actor->background->track(task_utils::spawn_logged("command_background_work", log_auto_recap(std::move(later.work))));
      }
      continue;
    }

    if (auto* cleanup = std::get_if<TurnCleanup>(&*next)) {
      // The recap is meant for a pause, so the timer starts only if the turn completed, belongs to
      // the session that is active now and has not been followed by another turn. In the other
      // cases an existing timer is left as it is.
      const bool rearm = std::holds_alternative<TurnOutcome::Completed>(cleanup->completion.value) &&
                         actor->active_session && *actor->active_session == cleanup->session_id &&
                         !actor->core.scheduler->has_active_turn(cleanup->session_id);
      log::debug(kActorTarget, "agent turn cleanup",
                 {{"session_id", cleanup->session_id},
                  {"turn_id", cleanup->turn_id},
                  {"completion", cleanup->completion.debug_string()}});
      if (rearm) arm();
      continue;
    }

    // The kinds handled above have all left the loop body by now. std::get throws on a mismatch,
    // so a new kind of message needs its own branch before this line.
    ActorCommand command = std::move(std::get<ActorCommand>(*next));
    // Read before the command is moved into handle_command below.
    bool shutdown = std::holds_alternative<Call<op::Shutdown>>(command.value);
    // The operations that start turns disarm the timer.
    if (std::holds_alternative<Call<op::Prompt>>(command.value) ||
        std::holds_alternative<Call<op::SubmitPrompt>>(command.value) ||
        std::holds_alternative<Call<op::StartTurn>>(command.value)) {
      disarm();
    }

    auto handling = handle_command(actor, std::move(command));
    co_await std::move(handling);
    // Leaving only after the handler was awaited means the Shutdown caller has its reply before
    // the queue closes.
    if (shutdown) break;
  }
  timer.abort();
  // Commands still queued are dropped with the receiver: their callers see the actor gone.
  actor->inbox.close();
  // Assigning an empty receiver destroys the waiting messages, and the reply senders in them,
  // right away. Background tasks can still hold the actor, and without this step those callers
  // would wait until the last such task let go.
  actor->inbox = support::Receiver<ActorMessage>();
}

// Owning the actor's task handle and joining it is how an abnormal end reaches the log. The actor
// is not started again.
support::Awaitable<void> supervise_actor(support::TaskHandle<void> actor_task) {
  auto ended = co_await actor_task.join();
  if (!ended) log::error(kActorTarget, fmt::format("command handler actor panicked: {}", ended.error().message()));
}

ActorHandle spawn_actor(std::shared_ptr<ServerCore> core, std::shared_ptr<ClientFanout> client_fanout,
                        ActorOptions options) {
  auto bus = std::make_shared<ServerEventBus>(std::move(client_fanout));
  // The session manager gets the bus before the loop exists, so the first command already finds it
  // set.
  core->session_manager->set_event_bus(bus);
  auto [tx, rx] = support::bounded_queue<ActorMessage>(kActorQueueCapacity);
  auto actor = std::make_shared<CommandActor>();
  actor->core = *core;
  actor->bus = std::move(bus);
  auto impl = std::make_shared<ActorHandle::Impl>();
  impl->outlet = std::make_shared<support::BoundedSender<ActorMessage>>(std::move(tx));
  impl->services = ActorServices{make_session_access(*core), make_model_service(*core), make_config_service(*core),
                                 make_core_lifecycle(*core), make_extension_view(*core)};
  // The actor refers to its own queue only weakly. A strong reference would let the actor keep its
  // own sender alive after the last handle was dropped. It is taken here because the next
  // statement moves impl away.
  actor->self = impl->outlet;
  ActorHandle handle(std::move(impl));
  // A core without a scheduler is accepted at this point; queued commands then simply have no
  // runner.
  if (core->scheduler) core->scheduler->set_queued_command_runner(queued_command_runner(actor->self));
  // The inbox and the options have to be in place before the loop is spawned below, since it reads
  // both from the shared actor.
  actor->inbox = std::move(rx);
  actor->options = std::move(options);
  auto task = support::spawn_named("command_actor", run_actor_loop(actor));
  support::spawn_named("command_actor_supervisor", supervise_actor(std::move(task)));
  return handle;
}

}  // namespace quorvane::server::handler
