// The session control service's operations: authorisation first, then the scheduler, the
// child-session hub or the registry.
#include "server/session_operations.hpp"

#include "core/payload_tool.hpp"
#include "core/session_state.hpp"
#include "log/log.hpp"
#include "server/child_session.hpp"
#include "server/session_manager.hpp"
#include "server/task_utils.hpp"
#include "server/turn_scheduler.hpp"

namespace quorvane::server {

namespace {

using Error = core::SessionControlError;

// The phase's wire name ("idle", "calling_tool", ...).
std::string_view phase_name(core::SessionPhase phase) {
  // The enumerator's numeric value is the index, so the name table must hold one name for each
  // phase, in the order of the enum's values.
  return core::json::EnumNames<core::SessionPhase>::names[static_cast<std::size_t>(phase)];
}

}  // namespace

// All three collaborators are held by shared ownership, so they live at least as long as this
// service.
SessionOperations::SessionOperations(std::shared_ptr<SessionManager> manager, std::shared_ptr<TurnScheduler> scheduler,
                                     std::shared_ptr<ChildSessionHub> hub)
    : manager_(std::move(manager)), scheduler_(std::move(scheduler)), hub_(std::move(hub)) {}

// No target exists yet, so there is nothing to authorise. The second parameter has no name because
// its value is ignored; a failure comes back as Error::other with the manager's text.
SessionOperations::Result<std::string> SessionOperations::create_session(std::string working_dir,
                                                                         std::optional<std::string>) {
  auto creating = manager_->create_session(std::move(working_dir));
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(Error::other(created.error().to_string()));
  co_return created->first->id();
}

// There is no hub check here: the caller names itself as the parent, so the new session falls
// below it. The result of child_session, id or error, is passed on unchanged.
SessionOperations::Result<std::string> SessionOperations::create_child(std::string caller_session_id,
                                                                       ChildSessionSpec spec) {
  auto creating = child_session::create_child_session(manager_, std::move(caller_session_id), std::move(spec));
  auto created = co_await std::move(creating);
  co_return created;
}

// Authorises first, so a refused caller causes no event and no turn in the target. The ids are
// by-value parameters and stay valid in the coroutine frame across each suspension.
SessionOperations::Result<void> SessionOperations::deliver(std::string caller_session_id,
                                                           std::string target_session_id, std::string text) {
  auto authorising = hub_->authorize_target(caller_session_id, target_session_id);
  auto allowed = co_await std::move(authorising);
  if (!allowed) co_return std::unexpected(std::move(allowed.error()));
  // Inject joins a running turn that still reads input. If the turn reads no more, or one is only
  // being started, the scheduler queues the text; if the session is idle, it starts a turn. The
  // caller is not told which of these happened.
  auto delivering = scheduler_->deliver_input(target_session_id, std::move(text), {}, DeliveryMode::Inject);
  auto delivered = co_await std::move(delivering);
  if (!delivered) co_return std::unexpected(Error::other(delivered.error().to_string()));
  // Reached only after a successful delivery; the caller gets its answer once this step has
  // finished.
  auto syncing = manager_->sync_durable_events(target_session_id);
  co_await std::move(syncing);
  co_return std::expected<void, Error>{};
}

// Starts one turn in the target and then takes one of three ways: the caller's own session, a
// child that is waited for, or a child left running under a completion guard. Only the two child
// ways involve the hub's bookkeeping and the parent's notification.
SessionOperations::Result<tools::SubmitTurnOutcome> SessionOperations::submit(tools::SubmitTurnRequest request) {
  std::string caller = request.caller_session_id;
  std::string target = request.target_session_id;
  auto authorising = hub_->authorize_target(caller, target);
  auto allowed = co_await std::move(authorising);
  if (!allowed) co_return std::unexpected(std::move(allowed.error()));
  // The setup is reloaded before the turn is started, because the scheduler reads the session's
  // tools and prompt while it prepares the turn. If the reload fails, no turn has begun.
  auto reloading = hub_->reload_session_setup(target);
  auto reloaded = co_await std::move(reloading);
  if (!reloaded) co_return std::unexpected(std::move(reloaded.error()));
  // A busy target is refused, not queued behind. This also covers a session that submits to itself
  // from its own running turn: it gets the refusal and so can't end up waiting for itself.
  auto starting = scheduler_->start_turn_if_idle(target, request.user_prompt, {});
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(Error::other(started.error().to_string()));

  // A session is never its own child: its turn is followed like delivered input, with no
  // outcome recorded in itself and nothing recycled.
  if (caller == target) {
    // The id is copied out first, since both ways below move the started turn or its handle away.
    std::string turn_id = started->turn_id;
    if (!request.wait_for_result) {
      // The detached follower waits for the turn and starts whatever is queued behind it, the work
      // that the waiting way below does by hand. The last argument is only a label for its log
      // lines.
      scheduler_->spawn_detached_turn(target, std::move(*started), "session_control:self");
      co_return tools::SubmitTurnOutcome{tools::SubmitTurnOutcome::Backgrounded{std::move(turn_id), target}};
    }
    auto waiting = session::TurnHandle::wait(std::move(started->handle));
    auto ended = co_await std::move(waiting);
    // This comes before the result is looked at, so the queue behind the turn is also served when
    // the turn failed or its task ended without a result.
    auto following = scheduler_->submit_next_queued(target, turn_id);
    auto next = co_await std::move(following);
    if (next) scheduler_->spawn_detached_turn(target, std::move(*next), "queued");
    if (!ended) co_return std::unexpected(Error::other("turn task panicked"));
    if (!ended->result) co_return std::unexpected(Error::other(ended->result.error().to_string()));
    co_return tools::SubmitTurnOutcome{tools::SubmitTurnOutcome::Completed{ended->result->assistant_text.to_string()}};
  }

  if (request.wait_for_result) {
    std::string turn_id = started->turn_id;
    // Waiting consumes the handle, so the token is copied beforehand. The abort test below needs
    // it when the task leaves no result that could tell a requested stop from a panic.
    support::CancellationToken stop_requested = started->handle.cancel;
    auto waiting = session::TurnHandle::wait(std::move(started->handle));
    auto ended = co_await std::move(waiting);
    // As for a self-submitted turn, the queue is served before the outcome is judged. The next
    // turn runs detached, and this call still reports only the turn it started.
    auto following = scheduler_->submit_next_queued(target, turn_id);
    auto next = co_await std::move(following);
    if (next) scheduler_->spawn_detached_turn(target, std::move(*next), "queued");
    // An abort that stopped the child (its own, or its parent's cascade) may have recorded
    // the end already; the outcome is recorded once, by whichever saw it first.
    const bool record = hub_->claim_turn_outcome(target, turn_id);
    // A turn stopped on request ends as aborted, whether it stopped by itself or its task
    // was ended for it; only a task that ended unasked is a panic.
    const bool aborted = ended ? !ended->result && ended->result.error().is_aborted() : stop_requested.is_cancelled();
    // Worked cases: a result with an abort error counts as aborted even if the token was never
    // cancelled; a result with another error does not, even if the token was cancelled; no result
    // with a cancelled token counts as aborted; no result with an untouched token falls through to
    // the panic case.
    if (aborted) {
      if (record) {
        auto recording = child_session::record_child_failed(manager_, caller, target, "aborted");
        co_await std::move(recording);
      }
      // The caller gets the abort error whether or not this call was the one to record the
      // outcome.
      co_return std::unexpected(Error::other(session::TurnError::aborted().to_string()));
    }
    // Only an unrequested end gets here, because a missing result with a cancelled token has
    // returned above. From the next check on, ended can be dereferenced.
    if (!ended) {
      if (record) {
        auto recording = child_session::record_child_failed(manager_, caller, target, "turn task panicked");
        co_await std::move(recording);
      }
      co_return std::unexpected(Error::other("turn task panicked"));
    }
    if (!ended->result) {
      // The same text goes into the parent's record and into the caller's error, so both describe
      // the failure alike.
      std::string text = ended->result.error().to_string();
      if (record) {
        auto recording = child_session::record_child_failed(manager_, caller, target, text);
        co_await std::move(recording);
      }
      co_return std::unexpected(Error::other(text));
    }
    // The text is taken once: the record gets a copy and the returned outcome takes the string
    // itself, so the move has to stay last.
    std::string content = ended->result->assistant_text.to_string();
    if (record) {
      auto recording = child_session::record_child_completed(manager_, caller, target, content);
      co_await std::move(recording);
    }
    // Reached on success only, since the aborted, panicked and failed exits have returned. It does
    // not depend on record, so the parent is also notified when the outcome was claimed elsewhere.
    auto notifying = child_session::notify_parent(hub_, scheduler_, caller);
    co_await std::move(notifying);
    co_return tools::SubmitTurnOutcome{tools::SubmitTurnOutcome::Completed{std::move(content)}};
  }

  // Stays empty unless the request asks for a notice; when it does, the notice is paired with the
  // id of the tool call that started the child.
  std::optional<ParentNotice> notice;
  if (request.notify_parent_on_complete) notice = ParentNotice{*request.notify_parent_on_complete, request.tool_call_id};
  std::string turn_id = started->turn_id;
  // The request says whether to recycle and the run takes the opposite, hence the negation:
  // recycle_on_complete = true passes false. The run also copies the cancel and abort controls,
  // which must happen before the handle is moved into the guard below.
  auto run = std::make_shared<ChildRun>(target, caller, std::move(notice), !request.recycle_on_complete,
                                        started->handle.cancel, started->handle.abort);
  // The guard takes over the handle, so nothing else here can wait for the turn. The returned task
  // handle is dropped on purpose and the guard runs on by itself.
  task_utils::spawn_logged("child_session_completion_guard",
                           child_session::run_completion_guard(std::move(started->handle), run,
                                                               hub_->completion_sender()));
  hub_->add_run(run);
  auto notifying = child_session::notify_parent(hub_, scheduler_, caller);
  co_await std::move(notifying);
  // This is the last use of both ids, so they can be moved. The reply means that the turn was
  // started, not that it ended well.
  co_return tools::SubmitTurnOutcome{tools::SubmitTurnOutcome::Backgrounded{std::move(turn_id), std::move(target)}};
}

// Combines two sources: the scheduler's table for the running turn and the stored read model for
// the message count.
SessionOperations::Result<SessionStatus> SessionOperations::status(std::string caller_session_id,
                                                                   std::string target_session_id) {
  auto authorising = hub_->authorize_target(caller_session_id, target_session_id);
  auto allowed = co_await std::move(authorising);
  if (!allowed) co_return std::unexpected(std::move(allowed.error()));
  // Only a registered turn counts. One still being set up reads as inactive, while one that has
  // finished but is still registered reads as active. The flag is taken before the read model is
  // awaited, so the two values can stem from slightly different moments.
  bool active = scheduler_->active_turn_id(target_session_id).has_value();
  auto reading = manager_->read_model(target_session_id);
  auto model = co_await std::move(reading);
  if (!model) {
    // The scheduler's error type is used just for its wording; the text carries the session id and
    // the reason the read failed.
    auto missing = TurnSchedulerError::session_not_found(target_session_id + ": " + model.error().to_string());
    co_return std::unexpected(Error::session_not_found(missing.to_string()));
  }
  // The exists field is true in each reply built here, because a session that can't be read has
  // already been answered with an error.
  co_return SessionStatus{std::nullopt, model->messages.size(), true, active};
}

SessionOperations::Result<void> SessionOperations::dispose(std::string caller_session_id,
                                                           std::string target_session_id) {
  // This test is needed on top of the hub's check, which lets a caller act on itself: without it a
  // session could recycle itself.
  if (caller_session_id == target_session_id) {
    co_return std::unexpected(
        Error::permission_denied("session " + target_session_id + " is not a child of itself"));
  }
  auto authorising = hub_->authorize_target(caller_session_id, target_session_id);
  auto allowed = co_await std::move(authorising);
  if (!allowed) co_return std::unexpected(std::move(allowed.error()));
  // A child disposed of while its turn still runs (its caller was dropped) stops that turn
  // too; a finished child has none.
  scheduler_->request_abort(target_session_id);
  // The abort is requested before the recycling starts. Nothing from this step changes the answer,
  // which is success once it has finished.
  auto recycling = child_session::recycle_child_session(hub_, scheduler_, caller_session_id, target_session_id);
  co_await std::move(recycling);
  co_return std::expected<void, Error>{};
}

// The order matters: turns are stopped first, then the scheduler's state for the session is
// cleaned up, and the session itself is deleted last, when the scheduler should no longer need it.
SessionOperations::Result<void> SessionOperations::delete_session(std::string caller_session_id,
                                                                  std::string target_session_id) {
  auto authorising = hub_->authorize_target(caller_session_id, target_session_id);
  auto allowed = co_await std::move(authorising);
  if (!allowed) co_return std::unexpected(std::move(allowed.error()));
  auto aborting = child_session::cascade_abort(scheduler_, target_session_id);
  auto aborted = co_await std::move(aborting);
  // A failed abort does not end the deletion; it is logged and the clean-up goes on.
  if (!aborted) {
    log::warn("quorvane_server::session_operations", "abort failed before session delete",
              {{"target_sid", target_session_id}, {"error", aborted.error().to_string()}});
  }
  auto cleaning = scheduler_->cleanup_session(target_session_id);
  co_await std::move(cleaning);
  auto deleting = manager_->delete_session(target_session_id);
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return std::unexpected(Error::other(deleted.error().to_string()));
  co_return std::expected<void, Error>{};
}

// Unlike delete_session, this goes straight to the manager's repository: it stops no turn and does
// no scheduler clean-up.
SessionOperations::Result<void> SessionOperations::purge_session(std::string caller_session_id,
                                                                 std::string target_session_id) {
  auto authorising = hub_->authorize_target(caller_session_id, target_session_id);
  auto allowed = co_await std::move(authorising);
  if (!allowed) co_return std::unexpected(std::move(allowed.error()));
  // The store's removal of a session's files is its purge.
  auto purging = manager_->repository()->delete_session(target_session_id);
  auto purged = co_await std::move(purging);
  // The store's error is wrapped as a manager error only to give the message the manager's
  // wording.
  if (!purged) co_return std::unexpected(Error::other(SessionManagerError::storage(purged.error()).to_string()));
  co_return std::expected<void, Error>{};
}

namespace {

// Takes the waiting call's answer channel out of its table; a later answer for the same call finds
// nothing.
template <class Mutex, class Table>
std::optional<typename Table::mapped_type> take_pending(Mutex& mutex, Table& table, const std::string& id) {
  // The lookup, the move and the erase share one hold of the lock, so of two answers arriving
  // together just one gets the sender. The lock is gone before the caller sends.
  std::lock_guard lock(mutex);
  auto found = table.find(id);
  if (found == table.end()) return std::nullopt;
  // The sender is moved out before the erase, which destroys the table's entry.
  std::optional<typename Table::mapped_type> sender(std::move(found->second));
  table.erase(found);
  return sender;
}

// The target session, loaded once the caller is allowed to act on it.
support::Awaitable<std::expected<SessionPtr, Error>> load_authorized(std::shared_ptr<ChildSessionHub> hub,
                                                                     std::shared_ptr<SessionManager> manager,
                                                                     std::string caller_session_id,
                                                                     std::string target_session_id) {
  // Authorisation comes before loading, so a caller without rights can't cause another session to
  // be loaded.
  auto authorising = hub->authorize_target(caller_session_id, target_session_id);
  auto allowed = co_await std::move(authorising);
  if (!allowed) co_return std::unexpected(std::move(allowed.error()));
  auto loading = manager->get_or_load(target_session_id);
  auto loaded = co_await std::move(loading);
  // The reason for the failed load is dropped; the caller sees one fixed text.
  if (!loaded) co_return std::unexpected(Error::session_not_found("session not found"));
  co_return std::move(*loaded);
}

}  // namespace

SessionOperations::Result<void> SessionOperations::respond_tool_approval(std::string caller_session_id,
                                                                         std::string target_session_id,
                                                                         std::string tool_call_id,
                                                                         core::ApprovalDecision decision) {
  // Both ids are given away because nothing below needs them: the later errors name the tool call
  // instead.
  auto loading = load_authorized(hub_, manager_, std::move(caller_session_id), std::move(target_session_id));
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  // This is only a reference into the session's live state; loaded stays in the coroutine frame
  // and holds the session meanwhile.
  auto& live = *(*loaded)->live();
  auto sender = take_pending(live.approvals_mutex, live.pending_approvals, tool_call_id);
  // Covers an unknown call id as well as a second answer to a call that has already been answered.
  if (!sender) co_return std::unexpected(Error::session_not_found("no pending approval for call_id " + tool_call_id));
  // Sending fails when nobody waits for the answer any more. The entry has already left the table
  // by then, so repeating the answer gives "no pending approval" and not this error.
  if (!sender->send(decision)) {
    co_return std::unexpected(Error::session_busy("approval receiver dropped for call_id " + tool_call_id));
  }
  co_return std::expected<void, Error>{};
}

SessionOperations::Result<void> SessionOperations::respond_tool_ui(std::string caller_session_id,
                                                                   std::string target_session_id,
                                                                   std::string tool_call_id,
                                                                   std::map<std::string, std::string> answers) {
  auto loading = load_authorized(hub_, manager_, std::move(caller_session_id), std::move(target_session_id));
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  // Same steps as for approvals, but with a mutex and a table of their own, so an approval and a
  // question under the same call id don't collide.
  auto& live = *(*loaded)->live();
  auto sender = take_pending(live.tool_ui_mutex, live.pending_tool_ui, tool_call_id);
  if (!sender) {
    co_return std::unexpected(Error::session_not_found("no pending tool UI response for call_id " + tool_call_id));
  }
  if (!sender->send(std::move(answers))) {
    co_return std::unexpected(Error::session_busy("tool UI response receiver dropped for call_id " + tool_call_id));
  }
  co_return std::expected<void, Error>{};
}

// ---- tools::SessionControl ----

support::Awaitable<std::expected<void, tools::SessionControlError>> SessionOperations::deliver_input(
    std::string caller_session_id, std::string target_session_id, std::string text) {
  auto delivering = deliver(std::move(caller_session_id), std::move(target_session_id), std::move(text));
  auto delivered = co_await std::move(delivering);
  co_return std::move(delivered);
}

support::Awaitable<std::expected<std::string, tools::SessionControlError>> SessionOperations::create_session(
    tools::CreateSessionRequest request) {
  // Takes the manager's two-argument form, so the source extension is passed along, which the
  // working-directory overload above does not do.
  auto creating = manager_->create_session(std::move(request.working_dir), std::move(request.source_extension));
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(Error::other(created.error().to_string()));
  co_return created->first->id();
}

support::Awaitable<std::expected<void, tools::SessionControlError>> SessionOperations::abort_turn(
    std::string caller_session_id, std::string target_session_id) {
  auto authorising = hub_->authorize_target(caller_session_id, target_session_id);
  auto allowed = co_await std::move(authorising);
  if (!allowed) co_return std::unexpected(allowed.error());
  // Asks for the stop and returns without waiting for the turn to end. It uses the scheduler's
  // request for this one session, not the cascade that delete_session uses.
  scheduler_->request_abort(target_session_id);
  co_return std::expected<void, tools::SessionControlError>{};
}

support::Awaitable<std::expected<std::string, tools::SessionControlError>> SessionOperations::create_child_session(
    std::string parent_session_id, tools::ChildSessionRequest request) {
  ChildSessionSpec spec;
  spec.agent_name = std::move(request.name);
  spec.tool_call_id = std::move(request.tool_call_id);
  spec.working_dir = std::move(request.working_dir);
  spec.system_prompt = std::move(request.system_prompt);
  spec.model_preference = std::move(request.model_preference);
  spec.small_model = request.small_model;
  // An empty id means that none was given; the field then keeps its default and no empty name is
  // stored.
  if (!request.source_extension_id.empty()) spec.source_extension = std::move(request.source_extension_id);
  // With two denied tools the child gets a deny policy holding both names; with an empty list the
  // spec keeps its default policy.
  if (!request.denied_tools.empty()) spec.tool_policy = core::ToolPolicyDeny{std::move(request.denied_tools)};
  auto creating = create_child(std::move(parent_session_id), std::move(spec));
  auto created = co_await std::move(creating);
  co_return std::move(created);
}

support::Awaitable<std::expected<tools::SubmitTurnOutcome, tools::SessionControlError>> SessionOperations::submit_turn(
    tools::SubmitTurnRequest request) {
  auto submitting = submit(std::move(request));
  auto submitted = co_await std::move(submitting);
  co_return std::move(submitted);
}

support::Awaitable<std::expected<std::string, tools::SessionControlError>> SessionOperations::session_status(
    std::string caller_session_id, std::string target_session_id) {
  auto authorising = hub_->authorize_target(caller_session_id, target_session_id);
  auto allowed = co_await std::move(authorising);
  if (!allowed) co_return std::unexpected(allowed.error());
  // The phase comes from the read model and not from the scheduler's table, so it can differ for a
  // moment from the turn_active flag that status reports.
  auto reading = manager_->read_model(target_session_id);
  auto model = co_await std::move(reading);
  if (!model) co_return std::unexpected(Error::session_not_found(model.error().to_string()));
  co_return std::string(phase_name(model->phase));
}

support::Awaitable<std::expected<void, tools::SessionControlError>> SessionOperations::dispose_session(
    std::string caller_session_id, std::string target_session_id) {
  auto disposing = dispose(std::move(caller_session_id), std::move(target_session_id));
  auto disposed = co_await std::move(disposing);
  co_return std::move(disposed);
}

support::Awaitable<std::expected<std::size_t, tools::SessionControlError>> SessionOperations::pending_approvals(
    std::string caller_session_id, std::string target_session_id) {
  auto loading = load_authorized(hub_, manager_, std::move(caller_session_id), std::move(target_session_id));
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto& live = *(*loaded)->live();
  // The lock is taken after the last suspension point, so it is never held across an await. The
  // size is read before the guard releases it.
  std::lock_guard lock(live.approvals_mutex);
  co_return live.pending_approvals.size();
}

bool SessionOperations::accepts_turns() const { return !scheduler_->closing(); }

}  // namespace quorvane::server
