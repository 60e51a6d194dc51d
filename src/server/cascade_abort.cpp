// Cascade abort: stops a session's turn together with the turns of all its descendant child
// sessions (one deadline for all of them), records each child's end in its parent, releases
// the children, and settles the session's own turn.
#include <chrono>
#include <set>

#include "log/log.hpp"
#include "server/child_session.hpp"
#include "server/turn_scheduler.hpp"

namespace quorvane::server::child_session {

namespace {

constexpr std::string_view kTarget = "quorvane_server::child_session";

bool turn_in_progress(storage::SessionPhase phase) {
  return phase == storage::SessionPhase::Thinking || phase == storage::SessionPhase::Streaming ||
         phase == storage::SessionPhase::CallingTool || phase == storage::SessionPhase::Compacting;
}

}  // namespace

support::Awaitable<void> clear_queue_if_active(std::shared_ptr<TurnScheduler> scheduler, std::string session_id) {
  if (!scheduler->has_active_turn(session_id)) co_return;
  auto cleaning = scheduler->cleanup_session(std::move(session_id));
  co_await std::move(cleaning);
}

support::Awaitable<std::expected<void, TurnSchedulerError>> cascade_abort(std::shared_ptr<TurnScheduler> scheduler,
                                                                         std::string session_id,
                                                                         CascadeOptions options) {
  using Result = std::expected<void, TurnSchedulerError>;
  auto hub = scheduler->child_sessions();
  auto manager = scheduler->session_manager();

  // Phase 1: every watched descendant is asked to stop; one deadline for all of them.
  const auto deadline = std::chrono::steady_clock::now() + options.children_deadline;
  std::vector<std::shared_ptr<ChildRun>> collected;
  {
    std::vector<std::string> stack{session_id};
    std::set<std::string> visited{session_id};
    while (!stack.empty()) {
      std::string id = std::move(stack.back());
      stack.pop_back();
      for (auto& run : hub->drain(id)) {
        if (visited.insert(run->child_session_id()).second) stack.push_back(run->child_session_id());
        collected.push_back(std::move(run));
      }
    }
  }
  for (auto it = collected.rbegin(); it != collected.rend(); ++it) {
    auto& run = *it;
    auto left = deadline - std::chrono::steady_clock::now();
    bool in_time = false;
    if (left > std::chrono::steady_clock::duration::zero()) {
      auto waiting = support::with_timeout(left, run->wait_status());
      auto waited = co_await std::move(waiting);
      in_time = waited.has_value();
    } else {
      in_time = run->status().has_value();
    }
    if (!in_time) {
      log::warn(kTarget, "cascade abort: child session timed out",
                {{"child_session_id", run->child_session_id()}, {"timeout_ms", options.children_deadline.count()}});
      run->cancel().cancel();
      run->task().abort();
      run->publish_status(ChildStatus{ChildStatus::TimedOut{}});
    }
  }

  // Phase 2: record each child's end in its own parent and release it. A child that had
  // already completed or failed keeps that outcome; one kept by its parent stays stored.
  for (auto it = collected.rbegin(); it != collected.rend(); ++it) {
    auto& run = *it;
    auto clearing = clear_queue_if_active(scheduler, run->child_session_id());
    co_await std::move(clearing);
    auto waiting = run->wait_status();
    ChildStatus status = co_await std::move(waiting);
    auto settling = settle_child_run(hub, scheduler, manager, run, std::move(status), "abort timed out");
    co_await std::move(settling);
  }

  // Phase 3: children whose stored link still says running but that nobody watches.
  std::set<std::string> guarded;
  for (const auto& run : collected) guarded.insert(run->child_session_id());
  std::vector<std::pair<std::string, std::string>> pairs;
  {
    std::vector<std::string> stack{session_id};
    std::set<std::string> visited{session_id};
    while (!stack.empty()) {
      std::string id = std::move(stack.back());
      stack.pop_back();
      auto reading = manager->read_model(id);
      auto model = co_await std::move(reading);
      if (!model) continue;
      for (const auto& link : model->agent_sessions) {
        if (link.status != storage::AgentSessionStatus::Running) continue;
        if (guarded.count(link.child_session_id) > 0 || !visited.insert(link.child_session_id).second) continue;
        stack.push_back(link.child_session_id);
        pairs.emplace_back(id, link.child_session_id);
      }
    }
  }
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
    const auto& [parent, child] = *it;
    // A caller waiting for this turn sees it end too; whichever of the two comes first
    // records it.
    const std::optional<std::string> child_turn = scheduler->active_turn_id(child);
    scheduler->request_abort(child);
    auto clearing = clear_queue_if_active(scheduler, child);
    co_await std::move(clearing);
    if (!child_turn || hub->claim_turn_outcome(child, *child_turn)) {
      auto recording = record_child_failed(manager, parent, child, "aborted");
      co_await std::move(recording);
    }
    auto recycling = recycle_child_session(hub, scheduler, parent, child);
    co_await std::move(recycling);
  }

  // Phase 4: the session itself. The input queued behind its turn goes with the turn: an
  // abort stops the session's work, it does not start the next piece of it at once.
  if (auto dropped = scheduler->take_pending_queue(session_id); dropped && !dropped->empty()) {
    log::info(kTarget, "abort dropped queued input", {{"session_id", session_id}, {"dropped", dropped->size()}});
  }
  const std::optional<std::string> stopped_turn = scheduler->active_turn_id(session_id);
  scheduler->request_abort(session_id);
  if (stopped_turn) {
    auto still_running = [&] { return scheduler->active_turn_id(session_id) == stopped_turn; };
    const auto until = std::chrono::steady_clock::now() + options.self_deadline;
    while (still_running() && std::chrono::steady_clock::now() < until) {
      auto sleeping = support::sleep_for(options.poll_interval);
      co_await std::move(sleeping);
    }
    // Still running: the abort did not take effect yet, which the caller must know. A turn
    // started since is not the one this abort stopped.
    if (still_running()) co_return std::unexpected(TurnSchedulerError::turn_already_running());
  }
  auto loading = manager->get_or_load(session_id);
  auto loaded = co_await std::move(loading);
  if (!loaded) {
    // The stopped turn took its session with it (a child is released when its turn ends).
    if (stopped_turn) co_return Result{};
    co_return std::unexpected(TurnSchedulerError::session_not_found(session_id));
  }
  auto reading = (*loaded)->read_model();
  auto model = co_await std::move(reading);
  if (!model) co_return std::unexpected(TurnSchedulerError::session(session::SessionError::storage(model.error())));
  if (turn_in_progress(model->phase)) {
    auto repairing = scheduler->repair_stale(session_id);
    auto repaired = co_await std::move(repairing);
    co_return repaired;
  }
  co_return Result{};
}

}  // namespace quorvane::server::child_session
