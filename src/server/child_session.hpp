// Child sessions (sub-agents): creation under a parent (depth limit, working directory and
// model inherited, the parent's tools under the child's policy, the link event in the
// parent), the hub of watched child turns with their single-value status channels, the
// completion guard and watcher that report a finished child to its parent (outcome event,
// release or recycling, the `<background-agent-notification>` text delivered as input), and
// the cascade abort that stops a session together with all its descendants.
#pragma once

#include "server/session_manager.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/payload_session.hpp"
#include "server/errors.hpp"
#include "session/turn_runner.hpp"
#include "support/async/cancel.hpp"
#include "support/async/queue.hpp"
#include "support/async/runtime.hpp"
#include "support/async/task.hpp"

namespace quorvane::server {

class TurnScheduler;

/// What a child session is made with.
struct ChildSessionSpec {
  std::optional<core::ChildToolPolicy> tool_policy;
  std::string agent_name;
  std::string tool_call_id;
  /// Absent: the parent's. Must lie inside the parent's working directory.
  std::optional<std::string> working_dir;
  /// Kept as the child's extra system prompt.
  std::optional<std::string> system_prompt;
  /// A configured model id; absent, empty or "inherit" means the parent's.
  std::optional<std::string> model_preference;
  /// Runs the child on the small selection (its profile's provider and its model id) when
  /// the configuration has one of its own; `model_preference` is then not looked at.
  bool small_model = false;
  /// The extension that creates the child (storage files it under that extension).
  std::optional<std::string> source_extension;
};

/// How a watched child turn ended.
struct ChildStatus {
  struct Completed {
    std::string output;
    bool operator==(const Completed&) const = default;
  };
  struct Failed {
    std::string error;
    bool operator==(const Failed&) const = default;
  };
  struct Aborted {
    bool operator==(const Aborted&) const = default;
  };
  struct TimedOut {
    bool operator==(const TimedOut&) const = default;
  };
  std::variant<Completed, Failed, Aborted, TimedOut> value;
  bool operator==(const ChildStatus&) const = default;
  /// "completed", "failed", "aborted" or "timed_out".
  std::string_view status_text() const;
};

/// The parent's wish to be told when a child's run ends.
struct ParentNotice {
  std::string description;
  std::optional<std::string> tool_call_id;
};

/// One watched turn of one child session.
class ChildRun {
 public:
  ChildRun(std::string child_session_id, std::string parent_session_id, std::optional<ParentNotice> notice,
           bool keep_session, support::CancellationToken cancel, support::AbortHandle task);

  const std::string& child_session_id() const { return child_session_id_; }
  const std::string& parent_session_id() const { return parent_session_id_; }
  const std::optional<ParentNotice>& notice() const { return notice_; }
  bool keep_session() const { return keep_session_; }
  const support::CancellationToken& cancel() const { return cancel_; }
  const support::AbortHandle& task() const { return task_; }

  /// Stores the status unless one is stored (the first wins) and wakes every waiter.
  void publish_status(ChildStatus status);
  /// The stored status, if any, without waiting.
  std::optional<ChildStatus> status() const;
  /// Waits for the status; `Aborted` once the publishing side is gone without one.
  support::Awaitable<ChildStatus> wait_status();
  /// The publishing side is gone (its guard ended).
  void close_publisher();

 private:
  std::string child_session_id_;
  std::string parent_session_id_;
  std::optional<ParentNotice> notice_;
  bool keep_session_ = false;
  support::CancellationToken cancel_;
  support::AbortHandle task_;
  mutable std::mutex mutex_;
  std::optional<ChildStatus> status_;
  bool publisher_closed_ = false;
  support::CancellationToken changed_;  // cancelled once a status is stored or the publisher left
};

/// The child sessions' shared state: watched runs by parent, the completion channel.
class ChildSessionHub {
 public:
  /// Room for 256 parent ids in the completion channel.
  static constexpr std::size_t kCompletionCapacity = 256;

  explicit ChildSessionHub(std::shared_ptr<SessionManager> session_manager);

  const std::shared_ptr<SessionManager>& session_manager() const { return session_manager_; }
  /// A sender of the completion channel.
  support::BoundedSender<std::string> completion_sender() const { return completion_tx_; }
  /// Takes the completion receiver out (once; none afterwards).
  std::optional<support::Receiver<std::string>> take_receiver();

  /// Appends a watched run to its parent's list.
  void add_run(std::shared_ptr<ChildRun> run);
  /// Takes the parent's runs whose status is set, leaving the others listed.
  std::vector<std::shared_ptr<ChildRun>> take_finished(const std::string& parent_session_id);
  /// Empties the parent's list, cancelling each run's turn token; the taken runs.
  std::vector<std::shared_ptr<ChildRun>> drain(const std::string& parent_session_id);
  /// The runs listed for a parent (copies of the pointers).
  std::vector<std::shared_ptr<ChildRun>> runs_of(const std::string& parent_session_id) const;

  /// Claims the recording of how the child's turn `turn_id` ended: true for the first caller
  /// only. The caller that waits for a child's turn and an abort that stops it may both see
  /// its end; the parent's log gets one outcome.
  bool claim_turn_outcome(const std::string& child_session_id, const std::string& turn_id);
  /// Claims the recycling of the child: true for the first caller only, so a child is
  /// recycled once whoever else disposes of it.
  bool claim_recycle(const std::string& child_session_id);

  /// Allows the caller to act on the target: the caller itself or one of its descendants.
  support::Awaitable<std::expected<void, core::SessionControlError>> authorize_target(std::string caller_session_id,
                                                                                     std::string target_session_id);
  /// Reloads the target's set-up (tools, system prompt) before it takes a turn.
  support::Awaitable<std::expected<void, core::SessionControlError>> reload_session_setup(std::string session_id);

 private:
  std::shared_ptr<SessionManager> session_manager_;
  support::BoundedSender<std::string> completion_tx_;
  mutable std::mutex children_mutex_;
  std::map<std::string, std::vector<std::shared_ptr<ChildRun>>> children_;
  std::set<std::pair<std::string, std::string>> claimed_outcomes_;
  std::set<std::string> claimed_recycles_;
  std::mutex receiver_mutex_;
  std::optional<support::Receiver<std::string>> completion_rx_;
};

namespace child_session {

/// Creates a child session of `parent_session_id`; its id.
support::Awaitable<std::expected<std::string, core::SessionControlError>> create_child_session(
    std::shared_ptr<SessionManager> manager, std::string parent_session_id, ChildSessionSpec spec);

/// Starts the task "child_session_completion_watcher" (once per hub).
void start_completion_watcher(std::shared_ptr<ChildSessionHub> hub, std::shared_ptr<TurnScheduler> scheduler);
/// Waits for the child turn's end, publishes its status and posts the parent's id.
support::Awaitable<void> run_completion_guard(session::TurnHandle handle, std::shared_ptr<ChildRun> run,
                                              support::BoundedSender<std::string> completion);
/// Processes the parent's finished runs: outcome events, release or recycling, notification.
support::Awaitable<void> notify_parent(std::shared_ptr<ChildSessionHub> hub, std::shared_ptr<TurnScheduler> scheduler,
                                       std::string parent_session_id);
/// Appends `agent_session_completed` to the parent.
support::Awaitable<void> record_child_completed(std::shared_ptr<SessionManager> manager, std::string parent_session_id,
                                                std::string child_session_id, std::string output);
/// Appends `agent_session_failed` to the parent.
support::Awaitable<void> record_child_failed(std::shared_ptr<SessionManager> manager, std::string parent_session_id,
                                             std::string child_session_id, std::string error);
/// What ended a run that did not complete: the failure's error, "aborted", or
/// `timed_out_text` for a timeout.
std::string child_failure_text(const ChildStatus& status, std::string_view timed_out_text);
/// Records a finished run's outcome in its parent (a timeout as `timed_out_text`), then
/// releases the child: a kept session has its turn cleared, any other is recycled.
support::Awaitable<void> settle_child_run(std::shared_ptr<ChildSessionHub> hub, std::shared_ptr<TurnScheduler> scheduler,
                                          std::shared_ptr<SessionManager> manager, std::shared_ptr<ChildRun> run,
                                          ChildStatus status, std::string timed_out_text);
/// The `<background-agent-notification>` text.
std::string render_child_notification(const std::string& child_session_id, const std::optional<std::string>& tool_call_id,
                                      std::string_view status_text, const std::optional<std::string>& error_text,
                                      const std::optional<std::string>& summary, const std::string& result_text,
                                      bool truncated);
/// The last 16384 bytes of `output` (decoded leniently) and whether it was cut.
std::pair<std::string, bool> notification_tail(const std::string& output);
/// Releases a child for good: shutdown hook, recycled in storage, closed, linked event.
support::Awaitable<void> recycle_child_session(std::shared_ptr<ChildSessionHub> hub,
                                               std::shared_ptr<TurnScheduler> scheduler, std::string parent_session_id,
                                               std::string child_session_id);

/// The deadlines of a cascade abort.
struct CascadeOptions {
  std::chrono::milliseconds children_deadline{10000};
  std::chrono::milliseconds self_deadline{2000};
  std::chrono::milliseconds poll_interval{50};
};
/// Stops the session's turn and every descendant's, records and recycles the children.
support::Awaitable<std::expected<void, TurnSchedulerError>> cascade_abort(std::shared_ptr<TurnScheduler> scheduler,
                                                                         std::string session_id,
                                                                         CascadeOptions options = {});
/// Cleans the session up when it has an active turn.
support::Awaitable<void> clear_queue_if_active(std::shared_ptr<TurnScheduler> scheduler, std::string session_id);

}  // namespace child_session

}  // namespace quorvane::server
