// The turn scheduler: for one session at a time it decides what happens to a piece of user
// input (joins the running turn, waits in the session's queue for the next turn, or starts
// a turn), submits new turns to the turn engine, keeps each session's active turn and queue,
// and follows every turn it started by input delivery with a detached task that hands over
// to the queued-input step. Its other half stops turns: a cooperative cancel with a forced
// stop 1.5 s later, the closing events of an aborted turn, the session clean-up, and the
// repair of a session whose log says a turn runs although none does ("interrupted").
//
//   auto outcome = co_await scheduler->deliver_input("s1", "hello", {}, DeliveryMode::Inject);
//   auto turn = co_await scheduler->start_turn_if_idle("s1", "hello", {});   // caller follows it
//   scheduler->request_abort("s1");
//
// Locks: each session has one asynchronous lock, taken before the short map mutexes and
// never after them; no await happens under a map mutex; a decision taken under one lock is
// tested again under the next by comparing the turn id.
#pragma once

#include "session/turn_runner.hpp"

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/payload_turn.hpp"
#include "server/api/turn_outcome.hpp"
#include "server/errors.hpp"
#include "server/session_manager.hpp"
#include "session/turn_context.hpp"
#include "storage/read_model.hpp"
#include "support/async/cancel.hpp"
#include "support/async/runtime.hpp"
#include "support/async/sync.hpp"
#include "support/async/task.hpp"
#include "tools/session_control.hpp"
#include "tools/tool.hpp"

namespace quorvane::server {

class ChildSessionHub;

/// The record of a session's running turn.
struct ActiveTurn {
  std::string turn_id;
  /// Cancelling it asks the turn to stop.
  support::CancellationToken cancel_token;
  /// Aborts the turn task; also tells whether it has finished.
  support::AbortHandle task;
  /// The session the turn runs in.
  SessionPtr session;
};

/// Input waiting for the session's next turn.
struct PendingInput {
  std::string text;
  std::vector<core::MessageAttachment> attachments;
  /// A slash command: run as that command when its turn comes, never sent as a prompt.
  bool command = false;
};

/// Takes a queued slash command of a session to run it (and to resume the session's queue
/// once it is done); false when it can take nothing any more.
using QueuedCommandRunner = std::function<support::Awaitable<bool>(std::string session_id, std::string text)>;

/// How input is delivered to a session that may be running a turn.
enum class DeliveryMode {
  /// Join the running turn; start a turn when there is none.
  Inject,
  /// Wait for the next turn; start a turn when there is none.
  Queue,
};

/// What input delivery did.
struct DeliveryOutcome {
  struct Started {
    std::string turn_id;
    bool operator==(const Started&) const = default;
  };
  struct Injected {
    std::string turn_id;
    bool operator==(const Injected&) const = default;
  };
  struct Queued {
    std::size_t queue_len = 0;
    bool operator==(const Queued&) const = default;
  };
  std::variant<Started, Injected, Queued> value;
  bool operator==(const DeliveryOutcome&) const = default;
};

/// A turn handed to the turn engine.
struct SubmittedTurn {
  std::string turn_id;
  session::TurnHandle handle;
};

/// What the turn task is started with; tests replace the launcher and the context builder.
struct TurnLaunch {
  SessionPtr session;
  /// The read model as refreshed by the submission (shared, read-only).
  session::SharedReadModel read_model;
  std::optional<std::string> storage_dir;
  session::ModelBinding binding;
  support::CancellationToken cancel;
  std::string text;
  std::string turn_id;
};

/// The scheduler's seams and time limits.
struct TurnSchedulerOptions {
  /// How long a cancelled turn may take to stop before it is force-stopped.
  std::chrono::milliseconds force_stop_grace{1500};
  /// Builds the turn's run context (default: the turn engine's context of the session as it
  /// is now, with the tool pipeline and the permission state).
  std::function<support::Awaitable<session::TurnContext>(TurnLaunch)> build_context;
  /// Starts the turn task (default: the turn engine's `spawn_turn`).
  std::function<session::TurnHandle(session::TurnContext, std::string text, std::string turn_id)> launch;
};

/// The per-server turn scheduler; shared by reference.
class TurnScheduler : public std::enable_shared_from_this<TurnScheduler> {
 public:
  TurnScheduler(std::shared_ptr<SessionManager> session_manager, std::shared_ptr<ChildSessionHub> child_sessions,
                TurnSchedulerOptions options = {});

  const std::shared_ptr<SessionManager>& session_manager() const { return session_manager_; }
  const std::shared_ptr<ChildSessionHub>& child_sessions() const { return child_sessions_; }
  /// Sets the session control handed to turns (assembly, once the service exists); held weakly.
  void set_session_control(std::shared_ptr<tools::SessionControl> control);

  // ---- tables ----
  /// Whether the session has an active-turn record (a finished one counts until removed).
  bool has_active_turn(const std::string& session_id) const;
  /// Whether the session's active-turn record belongs to a task that has ended.
  bool active_turn_finished(const std::string& session_id) const;
  /// The active turn's id.
  std::optional<std::string> active_turn_id(const std::string& session_id) const;
  /// Whether a turn of the session is being submitted (its opening events may already be
  /// stored while it has no active-turn record yet).
  bool turn_starting(const std::string& session_id) const;
  /// Removes and drops the session's record, if any (neither cancels nor aborts).
  void clear_active_turn(const std::string& session_id);
  /// Removes the session's queue and returns it.
  std::optional<std::deque<PendingInput>> take_pending_queue(const std::string& session_id);
  /// The number of inputs queued for the session.
  std::size_t pending_count(const std::string& session_id) const;
  /// Appends a detached task to the list joined at shutdown.
  void push_detached_task(support::TaskHandle<void> task);
  /// The session's asynchronous lock (created on first use).
  support::Awaitable<std::shared_ptr<support::AsyncMutex>> session_lock(std::string session_id);
  /// Makes the session's appended events durable (failures are logged by the manager).
  support::Awaitable<void> sync_durable_events(std::string session_id);

  // ---- submission and delivery ----
  /// Joins, queues or starts, by mode.
  support::Awaitable<std::expected<DeliveryOutcome, TurnSchedulerError>> deliver_input(
      std::string session_id, std::string text, std::vector<core::MessageAttachment> attachments, DeliveryMode mode);
  /// Starts a turn unless one is active; the caller follows it with the handle.
  support::Awaitable<std::expected<SubmittedTurn, TurnSchedulerError>> start_turn_if_idle(
      std::string session_id, std::string text, std::vector<core::MessageAttachment> attachments);
  /// Writes the turn's opening events, spawns the turn task and registers the turn.
  support::Awaitable<std::expected<SubmittedTurn, TurnSchedulerError>> submit_turn(
      std::string session_id, std::string text, std::vector<core::MessageAttachment> attachments);
  /// Follows a submitted turn (and the queued turns chained after it) on a detached task.
  void spawn_detached_turn(std::string session_id, SubmittedTurn turn, std::string source);

  // ---- stopping, repair, queued input ----
  /// Cancels the running turn and arms its forced stop; nothing when none runs.
  void request_abort(const std::string& session_id);
  /// Writes the end of a stopped turn: settled tool calls, the aborted context,
  /// `turn_completed` "aborted", the transient `agent_run_completed`; logs each failure.
  support::Awaitable<void> abort_turn(std::string turn_id, SessionPtr session, std::string session_id);
  /// Aborts a running turn, drops the queued input and releases the session's lock entry.
  support::Awaitable<void> cleanup_session(std::string session_id);
  /// Closes a turn the log says is running although none is active ("interrupted").
  support::Awaitable<std::expected<void, TurnSchedulerError>> repair_stale(std::string session_id);
  /// After a turn ended: drops its record, hands over child outcomes, starts the next queued
  /// input as a new turn.
  support::Awaitable<std::optional<SubmittedTurn>> submit_next_queued(std::string session_id,
                                                                      std::string ended_turn_id);
  /// Unless a turn runs or starts: takes the session's next queued input and starts it as a
  /// turn (the caller follows it), or hands a queued command to the command runner.
  support::Awaitable<std::optional<SubmittedTurn>> start_queued(std::string session_id);
  /// `start_queued`, the started turn followed like delivered input.
  support::Awaitable<void> resume_queue(std::string session_id);
  /// Queues the slash command `text` behind the session's running (or starting) turn, last
  /// or (`first`) ahead of everything; its place in the queue, or none when the session is
  /// idle (nothing is queued then).
  support::Awaitable<std::optional<std::size_t>> queue_command_if_busy(std::string session_id, std::string text,
                                                                      bool first = false);
  /// Sets who runs queued slash commands (the command actor); held until replaced.
  void set_queued_command_runner(QueuedCommandRunner runner);
  /// For shutdown: no turn starts any more, every running turn is asked to stop and writes
  /// its own end; one still running after the forced-stop grace is ended and its end
  /// written for it.
  support::Awaitable<void> stop_all_turns();
  /// Whether shutdown began (no turn starts any more).
  bool closing() const;
  /// One interrupted result per tool call without a result; the count written.
  support::Awaitable<std::expected<std::size_t, TurnSchedulerError>> settle_pending_tool_calls(
      storage::SessionReadModel read_model, SessionPtr session, std::optional<std::string> turn_id);
  /// Appends `turn_aborted_context`.
  support::Awaitable<std::expected<void, TurnSchedulerError>> write_turn_aborted_context(
      SessionPtr session, std::optional<std::string> turn_id);

  // ---- shutdown ----
  /// Awaits every detached task listed now (no time limit, cancels nothing).
  support::Awaitable<void> join_detached_tasks();
  /// The same, but waits at most `limit` overall; the tasks still running are left running.
  /// True when every task ended.
  support::Awaitable<bool> join_detached_tasks_for(std::chrono::milliseconds limit);
  /// The session clean-up hook: runs `cleanup_session` on the task "turn_scheduler_cleanup".
  std::shared_ptr<tools::SessionCleanupHook> cleanup_hook();

 private:
  // Appends `input` to the session's queue and logs it; the queue's new length.
  std::size_t queue_pending(const std::string& session_id, PendingInput input);
  support::Awaitable<void> shutdown_turn(std::string session_id, std::string turn_id);
  support::Awaitable<void> run_detached_turn(std::string session_id, SubmittedTurn turn, std::string source);

  std::shared_ptr<SessionManager> session_manager_;
  mutable std::mutex active_mutex_;
  std::map<std::string, ActiveTurn> active_turns_;
  // Sessions with a submission between its first stored event and its registration (count).
  std::map<std::string, std::size_t> starting_turns_;
  // Set once shutdown began: no turn starts any more (under active_mutex_).
  bool closing_ = false;
  std::shared_ptr<ChildSessionHub> child_sessions_;
  mutable std::mutex pending_mutex_;
  std::map<std::string, std::deque<PendingInput>> pending_inputs_;
  support::AsyncMutex session_locks_mutex_;
  std::map<std::string, std::shared_ptr<support::AsyncMutex>> session_locks_;
  std::mutex detached_mutex_;
  std::vector<support::TaskHandle<void>> detached_tasks_;
  TurnSchedulerOptions options_;
  std::mutex control_mutex_;
  // Weak: the control service holds the scheduler.
  std::weak_ptr<tools::SessionControl> session_control_;
  // Runs queued slash commands (under control_mutex_).
  QueuedCommandRunner queued_command_runner_;
  // What each session's file tools have read (kept across its turns, under control_mutex_).
  std::map<std::string, std::shared_ptr<tools::FileReadState>> file_states_;
};

}  // namespace quorvane::server
