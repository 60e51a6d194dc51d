// Turn submission and input delivery: the scheduler's tables, `deliver_input`,
// `start_turn_if_idle`, `submit_turn` and the detached follower of delivered turns.
#include "server/turn_scheduler.hpp"

#include "base/uuid.hpp"
#include "core/payload.hpp"
#include "log/log.hpp"
#include "server/child_session.hpp"
#include "session/pipeline/step_pipeline.hpp"
#include "session/session_setup.hpp"
#include "session/turn_inbox.hpp"

namespace quorvane::server {

namespace {

// Two log targets are in use: this one for scheduling and failed submissions, the next for
// warnings about a session's model id and system prompt.
constexpr std::string_view kSchedulerTarget = "quorvane_server::turn_scheduler";
constexpr std::string_view kSessionTarget = "quorvane_session::session";
// A delivery that finds the session idle starts a turn; when another start wins the race it
// decides again (joins or queues behind the winner). Each retry means another turn started
// meanwhile, so a few are plenty.
constexpr int kDeliveryAttempts = 8;

// The turn's run context from the session as it is now (the default builder): the turn
// engine's context with the tool pipeline and the turn's permission state.
support::Awaitable<session::TurnContext> default_context(TurnLaunch launch,
                                                         std::shared_ptr<tools::SessionControl> control,
                                                         std::shared_ptr<tools::FileReadState> files) {
  session::TurnSubmission submission;
  submission.storage_dir = launch.storage_dir;
  // A launch without a read model counts as having no parent.
  submission.has_parent_session = launch.read_model && launch.read_model->parent_session_id.has_value();
  submission.cancel = launch.cancel;
  submission.session_control = std::move(control);
  submission.file_read_state = std::move(files);
  auto building = session::build_turn_context(launch.session, std::move(submission));
  auto context = co_await std::move(building);
  // The builder's choice is replaced by the binding captured at submission, so the turn runs with
  // the model that submit_turn compared with the session's record.
  context.provider = launch.binding.main;
  context.model_id = launch.binding.model_id;
  // The stored prompt wins when there is one; otherwise the prompt set by the context builder
  // stays.
  if (launch.read_model && launch.read_model->system_prompt) context.system_prompt = *launch.read_model->system_prompt;
  co_return context;
}

}  // namespace

// Gives, for example, Completed { finish_reason: "stop" }. The inner strings are put in as they
// are, and whatever is neither completed nor failed reads as Dropped.
std::string TurnOutcome::debug_string() const {
  if (auto* c = std::get_if<Completed>(&value)) return "Completed { finish_reason: \"" + c->finish_reason + "\" }";
  if (auto* f = std::get_if<Failed>(&value)) return "Failed { error: \"" + f->error + "\" }";
  return "Dropped";
}

TurnScheduler::TurnScheduler(std::shared_ptr<SessionManager> session_manager,
                             std::shared_ptr<ChildSessionHub> child_sessions, TurnSchedulerOptions options)
    : session_manager_(std::move(session_manager)),
      child_sessions_(std::move(child_sessions)),
      options_(std::move(options)) {
  // Filling the default here lets submit_turn call the launcher without a test. The build_context
  // option may stay empty and is tested there.
  if (!options_.launch) options_.launch = session::spawn_turn;
}

void TurnScheduler::set_session_control(std::shared_ptr<tools::SessionControl> control) {
  std::lock_guard lock(control_mutex_);
  // Only a weak reference is kept: SessionOperations owns this scheduler through a shared pointer,
  // so a strong one back to it would keep both alive for good.
  session_control_ = control;
}

// Tells whether a record exists, not whether the turn still runs: a finished turn counts until its
// record is removed.
bool TurnScheduler::has_active_turn(const std::string& session_id) const {
  std::lock_guard lock(active_mutex_);
  return active_turns_.count(session_id) > 0;
}

bool TurnScheduler::turn_starting(const std::string& session_id) const {
  std::lock_guard lock(active_mutex_);
  // The mark is set by submit_turn and guarded by the same mutex as the active table, so a check
  // of both can be made in one step.
  return starting_turns_.count(session_id) > 0;
}

bool TurnScheduler::active_turn_finished(const std::string& session_id) const {
  std::lock_guard lock(active_mutex_);
  auto found = active_turns_.find(session_id);
  // False means either that no turn is registered or that the registered one still runs; callers
  // can't tell the two apart from this alone.
  return found != active_turns_.end() && found->second.task.is_finished();
}

std::optional<std::string> TurnScheduler::active_turn_id(const std::string& session_id) const {
  std::lock_guard lock(active_mutex_);
  auto found = active_turns_.find(session_id);
  if (found == active_turns_.end()) return std::nullopt;
  return found->second.turn_id;
}

void TurnScheduler::clear_active_turn(const std::string& session_id) {
  // Declared before the lock, so it is destroyed after the lock: whatever the record releases,
  // such as its session reference, is released outside active_mutex_.
  std::optional<ActiveTurn> dropped;
  std::lock_guard lock(active_mutex_);
  auto found = active_turns_.find(session_id);
  if (found == active_turns_.end()) return;
  dropped.emplace(std::move(found->second));
  active_turns_.erase(found);
}

// Takes the whole queue in one step; input arriving later starts a new queue. No entry gives
// nullopt, which is distinct from a queue that is present.
std::optional<std::deque<PendingInput>> TurnScheduler::take_pending_queue(const std::string& session_id) {
  std::lock_guard lock(pending_mutex_);
  auto found = pending_inputs_.find(session_id);
  if (found == pending_inputs_.end()) return std::nullopt;
  auto queue = std::move(found->second);
  pending_inputs_.erase(found);
  return queue;
}

std::size_t TurnScheduler::pending_count(const std::string& session_id) const {
  std::lock_guard lock(pending_mutex_);
  auto found = pending_inputs_.find(session_id);
  return found == pending_inputs_.end() ? 0 : found->second.size();
}

void TurnScheduler::push_detached_task(support::TaskHandle<void> task) {
  std::lock_guard lock(detached_mutex_);
  detached_tasks_.push_back(std::move(task));
}

// Hands out the session's mutex without locking it; that is left to the caller. The shared pointer
// keeps the mutex valid for as long as a caller holds it.
support::Awaitable<std::shared_ptr<support::AsyncMutex>> TurnScheduler::session_lock(std::string session_id) {
  auto locking = session_locks_mutex_.lock();
  auto guard = co_await std::move(locking);
  // The first request for a session creates an empty slot and fills it, and later ones get the
  // same mutex. The guard on the table makes this one step.
  auto& lock = session_locks_[session_id];
  if (!lock) lock = std::make_shared<support::AsyncMutex>();
  co_return lock;
}

support::Awaitable<void> TurnScheduler::sync_durable_events(std::string session_id) {
  auto syncing = session_manager_->sync_durable_events(std::move(session_id));
  co_await std::move(syncing);
}

support::Awaitable<std::expected<DeliveryOutcome, TurnSchedulerError>> TurnScheduler::deliver_input(
    std::string session_id, std::string text, std::vector<core::MessageAttachment> attachments, DeliveryMode mode) {
  using Result = std::expected<DeliveryOutcome, TurnSchedulerError>;
  // Each pass takes the session lock afresh and decides from the current state. At most eight
  // submissions are tried: a refusal in passes 1 to 7 loops, while one in pass 8 is returned.
  for (int attempt = 1;; ++attempt) {
    auto getting = session_lock(session_id);
    auto lock = co_await std::move(getting);
    auto locking = lock->lock();
    auto guard = co_await std::move(locking);

    // Behind a turn that is being started the input waits for the next turn, whatever the
    // mode: the starting turn has no record to join yet, and its follower takes the queue.
    if ((mode == DeliveryMode::Queue && has_active_turn(session_id)) || turn_starting(session_id)) {
      // The input can be moved because this way returns. The session lock is still held, which
      // keeps the decision to queue and the queueing together.
      std::size_t length = queue_pending(session_id, PendingInput{std::move(text), std::move(attachments)});
      guard.unlock();
      co_return Result(DeliveryOutcome{DeliveryOutcome::Queued{length}});
    }
    const char* source = "deliver_input:queue";
    if (mode == DeliveryMode::Inject) {
      enum class Case { Finished, Running, Idle } state = Case::Idle;
      std::string turn_id;
      SessionPtr session;
      {
        // As in clear_active_turn, the record is declared ahead of the lock so that it is
        // destroyed only after the mutex is free.
        std::optional<ActiveTurn> removed;
        std::lock_guard map_lock(active_mutex_);
        auto found = active_turns_.find(session_id);
        if (found != active_turns_.end()) {
          turn_id = found->second.turn_id;
          if (found->second.task.is_finished()) {
            // The finished turn's record has to go now: submit_turn refuses any session that still
            // has one, even if its task is over.
            removed.emplace(std::move(found->second));
            active_turns_.erase(found);
            state = Case::Finished;
          } else {
            // The session pointer is copied, so the append below can run without the table's mutex
            // and even if the record is removed in the meantime.
            session = found->second.session;
            state = Case::Running;
          }
        }
      }
      // An idle or finished session goes on to submit_turn, which makes its own check and doesn't
      // need this lock. With a running turn the lock stays held until the input is stored or
      // queued.
      if (state != Case::Running) guard.unlock();
      source = "deliver_input:inject";
      if (state == Case::Finished) {
        log::debug(kSchedulerTarget, "finished active turn was still registered; starting injected input as a new turn",
                   {{"session_id", session_id}, {"turn_id", turn_id}});
        // The finished turn's events are synced before the new turn is submitted.
        auto syncing = sync_durable_events(session_id);
        co_await std::move(syncing);
        source = "deliver_input:inject-after-finished";
      } else if (state == Case::Running && session) {
        // Stored only while the turn still looks for it; after its last look the input waits
        // for the next turn (the session lock, still held, keeps the turn's follower from
        // taking the queue before the input is in it).
        auto inbox = session::turn_inbox(turn_id);
        auto locking_inbox = inbox->lock();
        auto inbox_guard = co_await std::move(locking_inbox);
        // The inbox lock is held from this check until the append has finished, so the inbox can't
        // be checked under one hold of the lock and written under another.
        if (inbox->is_open()) {
          core::payload::UserMessage message{base::new_uuid_v4(), text, attachments};
          // The message is stored under the running turn's id, which makes it part of that turn
          // and not the opening of a new one.
          auto appending = session->append_payload(std::move(message), turn_id);
          auto appended = co_await std::move(appending);
          if (!appended) {
            // A failed store is reported to the sender; the input is neither queued nor retried.
            // Both locks are released on the way out.
            co_return std::unexpected(
                TurnSchedulerError::event_emit(session::SessionError::storage(std::move(appended.error()))));
          }
          co_return Result(DeliveryOutcome{DeliveryOutcome::Injected{turn_id}});
        }
        // The inbox is no longer needed, but the session lock stays held until the return so that
        // the input is in the queue first.
        inbox_guard.unlock();
        log::debug(kSchedulerTarget, "turn reads no more input; keeping the injected input for the next turn",
                   {{"session_id", session_id}, {"turn_id", turn_id}});
        std::size_t length = queue_pending(session_id, PendingInput{std::move(text), std::move(attachments)});
        co_return Result(DeliveryOutcome{DeliveryOutcome::Queued{length}});
      } else if (state == Case::Running) {
        source = "deliver_input:inject-fallback";
      }
    }
    // In queue mode the lock is still held at this point, while the inject ways for an idle or
    // finished session have released it already.
    if (guard.owns_lock()) guard.unlock();
    // Text and attachments are copied, not moved, because a lost race goes round the loop and
    // needs them again.
    auto submitting = submit_turn(session_id, text, attachments);
    auto submitted = co_await std::move(submitting);
    if (!submitted) {
      // Another start won the race: decide again, now joining or queueing behind it.
      if (std::holds_alternative<TurnSchedulerError::TurnAlreadyRunning>(submitted.error().value) &&
          attempt < kDeliveryAttempts) {
        // Only a refusal because of another turn is worth a new pass; an unknown session or a
        // storage error is returned at once.
        continue;
      }
      co_return std::unexpected(std::move(submitted.error()));
    }
    std::string started_id = submitted->turn_id;
    spawn_detached_turn(session_id, std::move(*submitted), source);
    co_return Result(DeliveryOutcome{DeliveryOutcome::Started{std::move(started_id)}});
  }
}

// Returns the length including the new input: with two waiting, the result is 3. The queue is
// created on first use, and deliver_input calls this under the session lock so that the turn's
// follower can't slip in between.
std::size_t TurnScheduler::queue_pending(const std::string& session_id, PendingInput input) {
  std::size_t length = 0;
  {
    std::lock_guard map_lock(pending_mutex_);
    auto& queue = pending_inputs_[session_id];
    queue.push_back(std::move(input));
    length = queue.size();
  }
  log::info(kSchedulerTarget, "message queued for next turn", {{"session_id", session_id}, {"queue_len", length}});
  return length;
}

bool TurnScheduler::closing() const {
  std::lock_guard lock(active_mutex_);
  return closing_;
}

support::Awaitable<std::expected<SubmittedTurn, TurnSchedulerError>> TurnScheduler::start_turn_if_idle(
    std::string session_id, std::string text, std::vector<core::MessageAttachment> attachments) {
  {
    auto getting = session_lock(session_id);
    auto lock = co_await std::move(getting);
    auto locking = lock->lock();
    auto guard = co_await std::move(locking);
    // An early answer only. The lock ends with this block, so two callers may both pass;
    // submit_turn makes the binding decision and also sees turns that are still being started.
    // Taking the lock first means waiting for a delivery in progress on this session.
    if (has_active_turn(session_id)) co_return std::unexpected(TurnSchedulerError::turn_already_running());
  }
  auto submitting = submit_turn(std::move(session_id), std::move(text), std::move(attachments));
  auto submitted = co_await std::move(submitting);
  co_return submitted;
}

// Marks the session as starting, loads it, brings model id, tools and prompt up to date, builds
// the context, stores the opening events, launches the turn and registers it. The caller gets the
// handle and has to see to waiting for the turn and serving the queue afterwards.
support::Awaitable<std::expected<SubmittedTurn, TurnSchedulerError>> TurnScheduler::submit_turn(
    std::string session_id, std::string text, std::vector<core::MessageAttachment> attachments) {
  // Whether a turn may start and its start are one step under one lock: a session has at
  // most one turn that runs or is being started, so a submission that loses stores nothing.
  // From here until the turn is registered its opening events may be in the log without an
  // active-turn record; the mark also keeps the stale-turn repair from closing it meanwhile.
  {
    // The closing flag, the active table and the starting marks share this mutex, so shutdown
    // can't begin between the check and the mark.
    std::lock_guard lock(active_mutex_);
    // Shutdown began: no turn starts any more.
    if (closing_) co_return std::unexpected(TurnSchedulerError::turn(session::TurnError::aborted()));
    if (active_turns_.count(session_id) > 0 || starting_turns_.count(session_id) > 0) {
      co_return std::unexpected(TurnSchedulerError::turn_already_running());
    }
    starting_turns_[session_id] = 1;
  }
  struct StartingMark {
    TurnScheduler* scheduler;
    std::string session_id;
    // Removes the mark on each way out, errors included. It is created after the refusals above,
    // so a losing submission never removes the winner's mark. On success the active record is
    // already in place when this runs, which leaves no moment with the session in neither table.
    ~StartingMark() {
      std::lock_guard lock(scheduler->active_mutex_);
      scheduler->starting_turns_.erase(session_id);
    }
  } starting_mark{this, session_id};
  log::info(kSchedulerTarget, "scheduler: submit turn",
            {{"session_id", session_id}, {"text_len", text.size()}, {"attachment_count", attachments.size()}});
  auto loading = session_manager_->get_or_load(session_id);
  auto loaded = co_await std::move(loading);
  if (!loaded) {
    co_return std::unexpected(TurnSchedulerError::session_not_found(session_id + ": " + loaded.error().to_string()));
  }
  SessionPtr session = *loaded;
  std::string turn_id = base::new_uuid_v4();

  // Used for failures that must end the submission: reading the session and storing the opening
  // events. Trouble with the model id or the prompt refresh is only logged, and the turn goes on.
  auto fail = [&](core::StorageError error) {
    auto turn_error = session::TurnError::storage(std::move(error));
    log::error(kSchedulerTarget, "session.submit failed", {{"session_id", session_id}, {"error", turn_error.to_string()}});
    return std::unexpected(TurnSchedulerError::turn(std::move(turn_error)));
  };

  // Set-up first (the model id, the tools, the system prompt, the turn's context), so that
  // the turn's opening events follow the prompt the turn runs with.
  session::ModelBinding binding = session->model_binding();
  {
    auto reading = session->shared_read_model(true);
    auto model = co_await std::move(reading);
    if (!model) {
      log::warn(kSessionTarget, "failed to update session model_id",
                {{"session_id", session_id}, {"error", model.error().to_string()}});
    } else if ((*model)->model_id != binding.model_id) {
      // The snapshot is let go before the append. The append itself happens only when the id
      // differs, so turns with an unchanged model add no event here.
      model->reset();
      auto changing = session->append_payload(core::payload::ModelIdChanged{binding.model_id}, std::nullopt);
      auto changed = co_await std::move(changing);
      if (!changed) {
        log::warn(kSessionTarget, "failed to update session model_id",
                  {{"session_id", session_id}, {"error", changed.error().to_string()}});
      }
    }
  }

  // Read again because the step above may just have changed the model id. Unlike there, a failure
  // here is final.
  auto reading = session->shared_read_model(true);
  auto model = co_await std::move(reading);
  if (!model) co_return fail(std::move(model.error()));
  std::string working_dir = (*model)->working_dir;
  std::optional<std::string> fingerprint = (*model)->system_prompt_fingerprint;
  std::optional<std::uint64_t> seq_before = (*model)->latest_seq;
  // A copy of its own goes to the prompt refresh, so the shared snapshot can be released before
  // tools are discovered.
  storage::SessionReadModel model_copy = **model;
  model->reset();
  // Discovery is skipped once the session has tool definitions; a session without any goes through
  // it again at its next turn.
  if (session->tools()->definitions().empty()) {
    auto discovering = session::discover_tools(session, working_dir);
    co_await std::move(discovering);
  }
  auto refreshing =
      session::refresh_system_prompt(session, fingerprint, working_dir, binding.model_id, std::move(model_copy));
  auto refreshed = co_await std::move(refreshing);
  if (!refreshed) {
    // If the refresh fails, the turn continues with the prompt found by the next read.
    log::warn(kSessionTarget, "configure system prompt failed",
              {{"session_id", session_id}, {"error", refreshed.error().to_string()}});
  }
  // The third read picks up what discovery and refresh have changed. This is the model handed to
  // the launch, from which default_context takes the system prompt.
  auto rereading = session->shared_read_model(true);
  auto fresh = co_await std::move(rereading);
  if (!fresh) co_return fail(std::move(fresh.error()));
  (void)seq_before;

  auto locating = session->locate_storage();
  auto storage_dir = co_await std::move(locating);
  support::CancellationToken cancel;

  std::shared_ptr<tools::SessionControl> control;
  {
    std::lock_guard lock(control_mutex_);
    // Gives null when the control service is unset or already gone; the context is then built
    // without one.
    control = session_control_.lock();
  }
  TurnLaunch launch{session, *fresh, storage_dir, binding, cancel, text, turn_id};
  session::TurnContext context;
  if (options_.build_context) {
    auto building = options_.build_context(std::move(launch));
    context = co_await std::move(building);
  } else {
    std::shared_ptr<tools::FileReadState> files;
    {
      std::lock_guard lock(control_mutex_);
      // One file-read state is kept for each session and shared by its successive turns. Only the
      // default builder gets it.
      auto& slot = file_states_[session_id];
      if (!slot) slot = std::make_shared<tools::FileReadState>();
      files = slot;
    }
    auto building = default_context(std::move(launch), control, std::move(files));
    context = co_await std::move(building);
  }
  // Set after building, so the turn obeys this token even if a custom builder put in another. The
  // control service, by contrast, is only filled in where the builder left it empty.
  context.cancel = cancel;
  if (!context.session_control) context.session_control = control;

  // The start event goes in ahead of the message, and both must be stored before the launch: a
  // storage failure in either returns without launching anything.
  auto starting = session->append_payload(core::payload::TurnStarted{}, turn_id);
  auto started = co_await std::move(starting);
  if (!started) co_return fail(std::move(started.error()));
  auto messaging = session->append_payload(core::payload::UserMessage{base::new_uuid_v4(), text, attachments}, turn_id);
  auto messaged = co_await std::move(messaging);
  if (!messaged) co_return fail(std::move(messaged.error()));
  session->publish_transient(core::payload::AgentRunStarted{}, turn_id);
  session::TurnHandle handle = options_.launch(std::move(context), text, turn_id);

  {
    // The block is closed before the function ends, so the mutex is free again when the starting
    // mark's destructor locks it.
    std::lock_guard lock(active_mutex_);
    if (active_turns_.count(session_id) > 0) {
      handle.cancel.cancel();
      handle.abort.abort();
      co_return std::unexpected(TurnSchedulerError::turn_already_running());
    }
    // Shutdown began while this turn was being set up: it stops at once and writes its end.
    if (closing_) handle.cancel.cancel();
    // The record keeps copies of the id, the stop controls and the session, while the handle
    // itself goes to the caller. This is how others can stop the turn although only one party
    // waits for it.
    active_turns_.emplace(session_id, ActiveTurn{turn_id, handle.cancel, handle.abort, session});
  }
  co_return SubmittedTurn{std::move(turn_id), std::move(handle)};
}

void TurnScheduler::spawn_detached_turn(std::string session_id, SubmittedTurn turn, std::string source) {
  auto task = support::spawn_named(
      "detached_turn", run_detached_turn(std::move(session_id), std::move(turn), std::move(source)));
  // The task's handle is kept in the scheduler's list and not dropped.
  push_detached_task(std::move(task));
}

support::Awaitable<void> TurnScheduler::run_detached_turn(std::string session_id, SubmittedTurn turn,
                                                          std::string source) {
  // Keeps the scheduler alive while the follower waits, and requires that the scheduler itself is
  // owned by a shared pointer.
  auto self = shared_from_this();
  for (;;) {
    std::string turn_id = turn.turn_id;
    auto waiting = session::TurnHandle::wait(std::move(turn.handle));
    auto ended = co_await std::move(waiting);
    if (!ended) {
      // A turn without a result is only logged; the input queued behind it still gets its turn.
      log::warn(kSchedulerTarget, "detached turn task ended without completion",
                {{"session_id", session_id}, {"turn_id", turn_id}, {"source", source}});
    }
    // With inputs waiting behind turn A, this may start turn B, which the loop then follows in the
    // same way; when no next turn comes back, the follower ends. The source label stays that of
    // the first turn.
    auto next_up = self->submit_next_queued(session_id, turn_id);
    auto next = co_await std::move(next_up);
    if (!next) co_return;
    turn = std::move(*next);
  }
}

}  // namespace quorvane::server
