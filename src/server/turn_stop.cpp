// Turn abort, forced stop, session clean-up, stale repair, the queued-input step and the
// joins of detached tasks at shutdown.
#include <chrono>
#include <set>

#include "base/utf8.hpp"
#include "core/payload.hpp"
#include "log/log.hpp"
#include "server/child_session.hpp"
#include "server/task_utils.hpp"
#include "server/turn_scheduler.hpp"
#include "session/interrupted_calls.hpp"
#include "session/turn_inbox.hpp"

namespace quorvane::server {

namespace {

constexpr std::string_view kTurnStopTarget = "quorvane_server::turn_scheduler";
// How often shutdown looks whether the turns it asked to stop have ended.
constexpr std::chrono::milliseconds kStopPollInterval{20};

// Names the phase for the repair log line. The return after the switch only serves a value outside
// the listed enumerators, which then reads as "Idle".
std::string_view phase_debug(storage::SessionPhase phase) {
  switch (phase) {
    case storage::SessionPhase::Idle: return "Idle";
    case storage::SessionPhase::Thinking: return "Thinking";
    case storage::SessionPhase::Streaming: return "Streaming";
    case storage::SessionPhase::CallingTool: return "CallingTool";
    case storage::SessionPhase::Compacting: return "Compacting";
    case storage::SessionPhase::Error: return "Error";
  }
  return "Idle";
}

// Decides which branch repair_stale takes. Idle and Error count as ended, so a session left in
// either gets no closing turn event from the repair.
bool turn_in_progress(storage::SessionPhase phase) {
  return phase == storage::SessionPhase::Thinking || phase == storage::SessionPhase::Streaming ||
         phase == storage::SessionPhase::CallingTool || phase == storage::SessionPhase::Compacting;
}

// Whether `text` holds nothing but Unicode white space.
bool blank(const std::string& text) {
  return base::is_blank(text);
}

// The scheduler's clean-up of a released or deleted session, on a task of its own.
class SchedulerCleanupHook final : public tools::SessionCleanupHook {
 public:
  explicit SchedulerCleanupHook(std::weak_ptr<TurnScheduler> scheduler) : scheduler_(std::move(scheduler)) {}

  void cleanup(const std::string& session_id) override {
    // The hook holds the scheduler weakly, so it does not keep it alive; once the scheduler is
    // gone the clean-up quietly does nothing. When it is still there, the strong pointer moves
    // into the task and keeps the scheduler alive until the clean-up has ended.
    auto scheduler = scheduler_.lock();
    if (!scheduler) return;
    task_utils::spawn_logged("turn_scheduler_cleanup", run(std::move(scheduler), session_id));
  }

 private:
  static support::Awaitable<void> run(std::shared_ptr<TurnScheduler> scheduler, std::string session_id) {
    auto cleaning = scheduler->cleanup_session(session_id);
    co_await std::move(cleaning);
    log::debug("quorvane_server::bootstrap", "turn scheduler cleanup finished", {{"session_id", session_id}});
  }

  std::weak_ptr<TurnScheduler> scheduler_;
};

}  // namespace

void TurnScheduler::request_abort(const std::string& session_id) {
  std::string turn_id;
  {
    std::lock_guard lock(active_mutex_);
    auto found = active_turns_.find(session_id);
    if (found == active_turns_.end()) return;
    // Only the token is cancelled here and the record stays in the table, so the turn can still
    // end by itself within the grace time. The id is copied under the same lock to tie the forced
    // stop to this turn and not to a later one of the session.
    found->second.cancel_token.cancel();
    turn_id = found->second.turn_id;
  }
  auto task = support::spawn_named("turn_force_stop", shutdown_turn(session_id, std::move(turn_id)));
  // Listing the task lets the shutdown joins wait for a forced stop that is still sleeping through
  // its grace time.
  push_detached_task(std::move(task));
}

support::Awaitable<void> TurnScheduler::shutdown_turn(std::string session_id, std::string turn_id) {
  auto self = shared_from_this();
  auto sleeping = support::sleep_for(options_.force_stop_grace);
  co_await std::move(sleeping);
  std::optional<ActiveTurn> record;
  {
    std::lock_guard lock(active_mutex_);
    auto found = active_turns_.find(session_id);
    // The session may have moved on during the sleep. If turn A ended after 200 ms and turn B runs
    // when the 1500 ms are over, the ids differ and B is left alone. A missing record or a
    // finished task likewise means there is nothing to force.
    if (found == active_turns_.end() || found->second.turn_id != turn_id || found->second.task.is_finished()) {
      co_return;
    }
    // Taking the record out under the mutex makes this path the owner of the turn's end: clean-up
    // and shutdown look for the same record and write an end only if they find it. The mutex is
    // released before abort_turn, which awaits.
    record.emplace(std::move(found->second));
    active_turns_.erase(found);
    record->cancel_token.cancel();
    record->task.abort();
  }
  log::warn(kTurnStopTarget, "turn did not stop after cooperative shutdown; forced kill",
            {{"session_id", session_id}, {"turn_id", turn_id}});
  auto aborting = abort_turn(record->turn_id, record->session, session_id);
  co_await std::move(aborting);
}

// Works through the closing steps in log order and never returns an error. A failed read or
// settlement skips the steps that depend on it, but turn_completed is still attempted, as are the
// transient event and the sync.
support::Awaitable<void> TurnScheduler::abort_turn(std::string turn_id, SessionPtr session, std::string session_id) {
  auto reading = session->read_model();
  auto model = co_await std::move(reading);
  if (!model) {
    log::warn(kTurnStopTarget, "failed to read session state during abort",
              {{"session_id", session_id},
               {"turn_id", turn_id},
               {"error", session::SessionError::storage(model.error()).to_string()}});
  } else {
    auto settling = settle_pending_tool_calls(std::move(*model), session, turn_id);
    auto settled = co_await std::move(settling);
    if (!settled) {
      log::warn(kTurnStopTarget, "failed to settle pending tool calls during abort",
                {{"session_id", session_id}, {"turn_id", turn_id}, {"error", settled.error().to_string()}});
    } else {
      // Written only after the settlement succeeded, so the aborted context never follows tool
      // calls that this step failed to give a result.
      auto writing = write_turn_aborted_context(session, turn_id);
      auto written = co_await std::move(writing);
      if (!written) {
        log::warn(kTurnStopTarget, "failed to write turn-aborted provider context",
                  {{"session_id", session_id}, {"turn_id", turn_id}, {"error", written.error().to_string()}});
      }
    }
  }
  auto completing = session->append_payload(core::payload::TurnCompleted{"aborted"}, turn_id);
  auto completed = co_await std::move(completing);
  if (!completed) {
    log::error(kTurnStopTarget, "failed to write TurnCompleted during abort",
               {{"session_id", session_id},
                {"turn_id", turn_id},
                {"error", session::SessionError::storage(completed.error()).to_string()}});
  }
  session->publish_transient(core::payload::AgentRunCompleted{"aborted"}, turn_id);
  // Comes last so that the sync covers the events appended above.
  auto syncing = session_manager_->sync_durable_events(session_id);
  co_await std::move(syncing);
}

support::Awaitable<std::expected<std::size_t, TurnSchedulerError>> TurnScheduler::settle_pending_tool_calls(
    storage::SessionReadModel read_model, SessionPtr session, std::optional<std::string> turn_id) {
  // The model is consumed by the call, so a caller that needs anything from it afterwards must
  // copy that first, as repair_stale does with the child links. A failure comes back as an
  // event_emit error; the count on success tells the repair whether anything was left open.
  auto settling = session::settle_interrupted_tool_calls(std::move(session), std::move(read_model), std::move(turn_id));
  auto settled = co_await std::move(settling);
  if (!settled) {
    co_return std::unexpected(TurnSchedulerError::event_emit(session::SessionError::storage(std::move(settled.error()))));
  }
  co_return *settled;
}

support::Awaitable<std::expected<void, TurnSchedulerError>> TurnScheduler::write_turn_aborted_context(
    SessionPtr session, std::optional<std::string> turn_id) {
  auto appending = session->append_payload(core::payload::TurnAbortedContext{}, std::move(turn_id));
  auto appended = co_await std::move(appending);
  if (!appended) {
    co_return std::unexpected(
        TurnSchedulerError::event_emit(session::SessionError::storage(std::move(appended.error()))));
  }
  co_return std::expected<void, TurnSchedulerError>{};
}

support::Awaitable<void> TurnScheduler::cleanup_session(std::string session_id) {
  // The queue goes first: once the turn task is stopped its follower looks for queued input,
  // and must not start it in a session that is being closed.
  auto queue = take_pending_queue(session_id);
  bool finished = false;
  std::optional<std::string> turn_id;
  {
    std::lock_guard lock(active_mutex_);
    auto found = active_turns_.find(session_id);
    if (found != active_turns_.end()) {
      // A finished task needs no abort and no closing events from here, so its record is just
      // dropped below. For a live one only the id is kept, because the mutex is released before
      // the record is taken.
      if (found->second.task.is_finished()) {
        finished = true;
      } else {
        turn_id = found->second.turn_id;
      }
    }
  }
  if (finished) {
    clear_active_turn(session_id);
  } else if (turn_id) {
    std::optional<ActiveTurn> record;
    {
      std::lock_guard lock(active_mutex_);
      auto found = active_turns_.find(session_id);
      // The mutex was released since the first look, so the id is compared again. If the turn's
      // record was removed or replaced in between, record stays empty and no end is written.
      if (found != active_turns_.end() && found->second.turn_id == *turn_id) {
        record.emplace(std::move(found->second));
        active_turns_.erase(found);
        record->cancel_token.cancel();
        record->task.abort();
      }
    }
    if (record) {
      auto aborting = abort_turn(record->turn_id, record->session, session_id);
      co_await std::move(aborting);
    }
  }
  if (queue) {
    log::info(kTurnStopTarget, "cleaned up pending message queue", {{"session_id", session_id}, {"dropped", queue->size()}});
  }
  // The clean-up does not wait for the lock table: if someone holds it, the session's entry simply
  // stays. Erasing the entry does not destroy a lock in use, since whoever fetched it holds a
  // shared pointer to it.
  if (auto guard = session_locks_mutex_.try_lock()) {
    session_locks_.erase(session_id);
  }
  {
    std::lock_guard lock(control_mutex_);
    file_states_.erase(session_id);
  }
}

support::Awaitable<std::expected<void, TurnSchedulerError>> TurnScheduler::repair_stale(std::string session_id) {
  using Result = std::expected<void, TurnSchedulerError>;
  // A session with an active record or a submission under way is left untouched, and that counts
  // as success. A finished record that has not been removed yet also counts as active here.
  if (has_active_turn(session_id) || turn_starting(session_id)) co_return Result{};
  auto loading = session_manager_->get_or_load(session_id);
  auto loaded = co_await std::move(loading);
  if (!loaded) {
    co_return std::unexpected(TurnSchedulerError::session_not_found(session_id + ": " + loaded.error().to_string()));
  }
  SessionPtr session = *loaded;
  auto reading = session->read_model();
  auto model = co_await std::move(reading);
  if (!model) co_return std::unexpected(TurnSchedulerError::session(session::SessionError::storage(model.error())));
  // Copied now because both branches below move the model away, while the child links are needed
  // after them.
  auto links = model->agent_sessions;
  // A turn that started while the log was read is live, not stale.
  if (has_active_turn(session_id) || turn_starting(session_id)) co_return Result{};
  if (turn_in_progress(model->phase)) {
    log::info(kTurnStopTarget, "repairing stale turn phase", {{"session_id", session_id}, {"phase", phase_debug(model->phase)}});
    auto settling = settle_pending_tool_calls(std::move(*model), session, std::nullopt);
    auto settled = co_await std::move(settling);
    // Unlike abort_turn, the repair stops at the first failure and returns it, so neither the
    // context nor the turn_completed event is written after a failed settlement.
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    auto writing = write_turn_aborted_context(session, std::nullopt);
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(std::move(written.error()));
    auto completing = session->append_payload(core::payload::TurnCompleted{"interrupted"}, std::nullopt);
    auto completed = co_await std::move(completing);
    if (!completed) {
      co_return std::unexpected(
          TurnSchedulerError::event_emit(session::SessionError::storage(std::move(completed.error()))));
    }
    session->publish_transient(core::payload::AgentRunCompleted{"interrupted"}, std::nullopt);
  } else {
    auto settling = settle_pending_tool_calls(std::move(*model), session, std::nullopt);
    auto settled = co_await std::move(settling);
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    // Outside a running phase only leftover tool calls are closed. With phase Idle and two calls
    // without a result, two results and one aborted context are written but no turn_completed;
    // with none left, this branch adds no context, so repeating the repair does not pile up
    // events.
    if (*settled > 0) {
      auto writing = write_turn_aborted_context(session, std::nullopt);
      auto written = co_await std::move(writing);
      if (!written) co_return std::unexpected(std::move(written.error()));
    }
  }
  // A child that a live task still owns (its turn runs or starts, or the hub watches its
  // background run to record its end) is left alone: a repair stops no work, it only closes
  // what nothing runs any more.
  std::set<std::string> watched;
  // Without a hub nothing is watched, and the active and starting tables alone decide whether a
  // child is still live.
  if (child_sessions_) {
    for (const auto& run : child_sessions_->runs_of(session_id)) watched.insert(run->child_session_id());
  }
  for (const auto& link : links) {
    if (link.status != storage::AgentSessionStatus::Running) continue;
    const std::string& child = link.child_session_id;
    // Tested anew for each link, because the append below suspends and a child's turn may start in
    // the meantime.
    if (watched.contains(child) || has_active_turn(child) || turn_starting(child)) continue;
    core::payload::AgentSessionFailed failed{link.child_session_id, link.child_session_id, "interrupted"};
    auto appending = session->append_payload(std::move(failed), std::nullopt);
    auto appended = co_await std::move(appending);
    if (!appended) {
      co_return std::unexpected(
          TurnSchedulerError::event_emit(session::SessionError::storage(std::move(appended.error()))));
    }
  }
  auto syncing = session_manager_->sync_durable_events(session_id);
  co_await std::move(syncing);
  co_return Result{};
}

support::Awaitable<std::optional<SubmittedTurn>> TurnScheduler::submit_next_queued(std::string session_id,
                                                                                   std::string ended_turn_id) {
  auto self = shared_from_this();
  {
    // Declared before the lock so that it is destroyed after it: the record's token, task handle
    // and session pointer are released with the mutex already free.
    std::optional<ActiveTurn> dropped;
    std::lock_guard lock(active_mutex_);
    auto found = active_turns_.find(session_id);
    // Only the ended turn's own record is removed. If a newer turn has already registered, its
    // record stays and start_queued below finds the session busy.
    if (found != active_turns_.end() && found->second.turn_id == ended_turn_id) {
      dropped.emplace(std::move(found->second));
      active_turns_.erase(found);
    }
  }
  // The ended turn's events are synced before the parent is notified, and both happen before any
  // queued input can start the next turn.
  auto syncing = session_manager_->sync_durable_events(session_id);
  co_await std::move(syncing);
  if (child_sessions_) {
    auto notifying = child_session::notify_parent(child_sessions_, self, session_id);
    co_await std::move(notifying);
  }
  {
    auto getting = session_lock(session_id);
    auto lock = co_await std::move(getting);
    auto locking = lock->lock();
    auto guard = co_await std::move(locking);
    // Done under the session lock, so it waits for whoever is deciding about this session's input.
    // The block must close before start_queued, which takes the same lock and would otherwise wait
    // for its own caller.
    session::forget_turn_inbox(ended_turn_id);
  }
  auto starting = start_queued(session_id);
  auto started = co_await std::move(starting);
  co_return started;
}

support::Awaitable<std::optional<SubmittedTurn>> TurnScheduler::start_queued(std::string session_id) {
  // Under the session lock: a delivery that queues input does so under it too, so the queue
  // is looked at whole, and no start slips in between the look and the submission.
  auto getting = session_lock(session_id);
  auto lock = co_await std::move(getting);
  auto locking = lock->lock();
  auto guard = co_await std::move(locking);
  // Queued input waits for a turn that runs or is being started: that turn's follower takes
  // it when it ends.
  if (has_active_turn(session_id) || turn_starting(session_id)) co_return std::nullopt;
  // The queue is left as it is during shutdown; only its length is logged.
  if (closing()) {
    if (std::size_t left = pending_count(session_id); left > 0) {
      log::info(kTurnStopTarget, "shutting down; queued input not started", {{"session_id", session_id}, {"queued", left}});
    }
    co_return std::nullopt;
  }
  // A further round happens only when a command was dropped for want of a runner; every other path
  // returns.
  for (;;) {
    // Blank entries are dropped, but never at the cost of what waits behind them: the first
    // entry that holds something is the one taken.
    std::optional<PendingInput> next;
    {
      std::lock_guard map_lock(pending_mutex_);
      auto found = pending_inputs_.find(session_id);
      if (found == pending_inputs_.end()) co_return std::nullopt;
      auto& queue = found->second;
      while (!queue.empty()) {
        PendingInput input = std::move(queue.front());
        queue.pop_front();
        // An entry with attachments counts as input even when its text is blank. From "  ", "",
        // "hi", "ok" the first two are dropped, "hi" is taken and "ok" stays queued.
        if (blank(input.text) && input.attachments.empty()) {
          log::debug(kTurnStopTarget, "dropped blank queued input", {{"session_id", session_id}});
          continue;
        }
        next.emplace(std::move(input));
        break;
      }
      // An emptied queue is removed from the map, so a session without waiting input has no entry.
      // The iterator must not be used after this.
      if (queue.empty()) pending_inputs_.erase(found);
    }
    if (!next) co_return std::nullopt;
    if (next->command) {
      // A slash command runs as that command: the runner takes it and resumes the queue once
      // the command is done.
      QueuedCommandRunner runner;
      {
        std::lock_guard control_lock(control_mutex_);
        // The runner is copied out and called after the mutex is released, since calling it
        // awaits.
        runner = queued_command_runner_;
      }
      if (!runner) {
        log::warn(kTurnStopTarget, "dropped queued command: nothing runs commands", {{"session_id", session_id}});
        continue;
      }
      // Released before the hand-over because the runner resumes the queue, and that path needs
      // this same session lock.
      guard.unlock();
      log::info(kTurnStopTarget, "running queued command", {{"session_id", session_id}});
      auto handing = runner(session_id, std::move(next->text));
      bool taken = co_await std::move(handing);
      if (!taken) log::warn(kTurnStopTarget, "dropped queued command: the command runner is gone", {{"session_id", session_id}});
      // No turn was started here, so the caller gets nothing to follow, whether or not the command
      // was taken.
      co_return std::nullopt;
    }
    log::info(kTurnStopTarget, "auto-submitting next queued message for new turn", {{"session_id", session_id}});
    std::size_t text_len = next->text.size();
    // Runs with the session lock held. Text and attachments are passed as copies, so the entry is
    // still whole if it has to go back to the queue below.
    auto submitting = submit_turn(session_id, next->text, next->attachments);
    auto submitted = co_await std::move(submitting);
    // Only this error puts the input back, and at the front: with "a" taken and "b" waiting, the
    // queue is "a", "b" again. After any other failure the input is dropped with a warning.
    if (!submitted && std::holds_alternative<TurnSchedulerError::TurnAlreadyRunning>(submitted.error().value)) {
      // A turn started meanwhile (not through a delivery): the input waits for it, first in line.
      std::lock_guard map_lock(pending_mutex_);
      pending_inputs_[session_id].push_front(std::move(*next));
      co_return std::nullopt;
    }
    guard.unlock();
    if (!submitted) {
      log::warn(kTurnStopTarget, "failed to auto-submit queued message",
                {{"session_id", session_id}, {"error", submitted.error().to_string()}, {"text_len", text_len}});
      co_return std::nullopt;
    }
    co_return std::move(*submitted);
  }
}

support::Awaitable<void> TurnScheduler::resume_queue(std::string session_id) {
  auto starting = start_queued(session_id);
  auto next = co_await std::move(starting);
  // start_queued leaves following the turn to its caller; the detached follower started here is
  // what later moves on to the rest of the queue.
  if (next) spawn_detached_turn(std::move(session_id), std::move(*next), "queued");
}

support::Awaitable<std::optional<std::size_t>> TurnScheduler::queue_command_if_busy(std::string session_id,
                                                                                    std::string text, bool first) {
  auto getting = session_lock(session_id);
  auto lock = co_await std::move(getting);
  auto locking = lock->lock();
  auto guard = co_await std::move(locking);
  // The test and the push share one hold of the session lock. start_queued needs that lock too, so
  // the ending turn's follower cannot look at the queue between them and miss the command.
  if (!has_active_turn(session_id) && !turn_starting(session_id)) co_return std::nullopt;
  PendingInput input{std::move(text), {}, true};
  if (first) {
    std::lock_guard map_lock(pending_mutex_);
    // Each such command goes ahead of earlier ones: queueing A and then B this way gives B, A. The
    // place returned is therefore 1 whatever the queue already holds.
    pending_inputs_[session_id].push_front(std::move(input));
    co_return std::size_t{1};
  }
  std::size_t length = queue_pending(session_id, std::move(input));
  co_return length;
}

void TurnScheduler::set_queued_command_runner(QueuedCommandRunner runner) {
  std::lock_guard lock(control_mutex_);
  // Setting an empty function is allowed; start_queued then drops queued commands with a warning
  // and goes on to the next entry.
  queued_command_runner_ = std::move(runner);
}

support::Awaitable<void> TurnScheduler::stop_all_turns() {
  // No turn starts from here on; each running one is asked to stop and writes its own end.
  std::vector<std::pair<std::string, std::string>> running;
  {
    std::lock_guard lock(active_mutex_);
    // Set in the same locked section that lists the running turns, so code that tests the flag and
    // registers a turn under this mutex is either in the list or sees the shutdown.
    closing_ = true;
    for (auto& [session_id, turn] : active_turns_) {
      if (turn.task.is_finished()) continue;
      turn.cancel_token.cancel();
      running.emplace_back(session_id, turn.turn_id);
    }
  }
  if (running.empty()) co_return;
  log::info(kTurnStopTarget, "stopping running turns for shutdown", {{"turns", running.size()}});
  auto still_running = [this](const std::string& session_id, const std::string& turn_id) {
    std::lock_guard lock(active_mutex_);
    auto found = active_turns_.find(session_id);
    return found != active_turns_.end() && found->second.turn_id == turn_id && !found->second.task.is_finished();
  };
  // One deadline serves all turns, since they were all cancelled together: five stubborn turns
  // cost about 1.5 s with the default grace, not 7.5 s.
  const auto deadline = std::chrono::steady_clock::now() + options_.force_stop_grace;
  for (const auto& [session_id, turn_id] : running) {
    while (still_running(session_id, turn_id) && std::chrono::steady_clock::now() < deadline) {
      auto pausing = support::sleep_for(kStopPollInterval);
      co_await std::move(pausing);
    }
  }
  // One that did not stop in time is ended here, and its end written for it.
  for (const auto& [session_id, turn_id] : running) {
    std::optional<ActiveTurn> record;
    {
      std::lock_guard lock(active_mutex_);
      auto found = active_turns_.find(session_id);
      // Looked up again by id, as a turn may have ended, or its forced stop may have taken the
      // record, since the last poll. The token was already cancelled above, so only the abort is
      // left.
      if (found != active_turns_.end() && found->second.turn_id == turn_id && !found->second.task.is_finished()) {
        record.emplace(std::move(found->second));
        active_turns_.erase(found);
        record->task.abort();
      }
    }
    if (record) {
      log::warn(kTurnStopTarget, "turn did not stop for shutdown; forced kill", {{"session_id", session_id}, {"turn_id", turn_id}});
      auto aborting = abort_turn(record->turn_id, record->session, session_id);
      co_await std::move(aborting);
    }
    // Runs for each listed session, including those whose turn wrote its own end, so these events
    // are durable before the shutdown goes on.
    auto syncing = session_manager_->sync_durable_events(session_id);
    co_await std::move(syncing);
  }
}

support::Awaitable<void> TurnScheduler::join_detached_tasks() {
  std::vector<support::TaskHandle<void>> tasks;
  {
    std::lock_guard lock(detached_mutex_);
    // Swapping the list out keeps the mutex free during the waits. A task pushed meanwhile lands
    // in the new list and is not awaited by this call.
    tasks.swap(detached_tasks_);
  }
  for (auto& task : tasks) {
    auto joining = task.join();
    auto joined = co_await std::move(joining);
    (void)joined;
  }
}

support::Awaitable<bool> TurnScheduler::join_detached_tasks_for(std::chrono::milliseconds limit) {
  std::vector<support::TaskHandle<void>> tasks;
  {
    std::lock_guard lock(detached_mutex_);
    tasks.swap(detached_tasks_);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool all = true;
  for (auto& task : tasks) {
    // Each task gets what is left of the common limit: with 100 ms and a first task that takes 70
    // ms, the second has 30 ms. Once nothing is left, the remaining tasks are only asked whether
    // they have finished.
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      all = all && task.is_finished();
      continue;
    }
    auto joining = support::with_timeout(left, task.join());
    auto joined = co_await std::move(joining);
    // Only a timeout counts as still running; a task that ended with another error has ended all
    // the same. Tasks that timed out are no longer in the list, so a later join does not wait for
    // them.
    if (!joined && joined.error() == support::AsyncError::timed_out) all = false;
  }
  co_return all;
}

std::shared_ptr<tools::SessionCleanupHook> TurnScheduler::cleanup_hook() {
  return std::make_shared<SchedulerCleanupHook>(weak_from_this());
}

}  // namespace quorvane::server
