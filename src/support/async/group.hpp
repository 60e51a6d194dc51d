// Task groups: a set of named child tasks that a parent waits for together or stops
// together. `spawn` starts a child (a named task like spawn_named, with its own handle for
// its result); `wait_all` parks until every child has ended, those spawned while waiting
// included; `cancel_all` cancels the group's token and aborts every running child, and a
// child spawned after that is aborted before it runs. Dropping the group aborts whatever
// still runs, so no child outlives the work that started it.
#pragma once

#include "support/async/waiter.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/async/cancel.hpp"
#include "support/async/runtime.hpp"
#include "support/async/task.hpp"

namespace quorvane::support {

namespace detail {

/// What a group shares with the finish hooks of its children.
struct GroupState {
  std::mutex mutex;
  std::vector<std::shared_ptr<TaskControl>> running;
  std::vector<std::shared_ptr<Waiter>> idle_waiters;
  bool cancelled = false;
  CancellationToken token;

  /// Counts a started child as running (unless it already ended); aborts it when the
  /// group was cancelled meanwhile.
  void enter(std::shared_ptr<TaskControl> child);
  /// Removes an ended child; wakes the waiters once none runs.
  void leave(TaskControl* child);
};

}  // namespace detail

/// Children started together, waited for together, stopped together (move-only).
class TaskGroup {
 public:
  TaskGroup();
  /// A group whose token is a child of `parent` (cancelling the parent cancels the token;
  /// aborting the children is still up to cancel_all).
  explicit TaskGroup(const CancellationToken& parent);
  TaskGroup(TaskGroup&&) noexcept = default;
  TaskGroup& operator=(TaskGroup&& other) noexcept;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  /// Aborts every child still running.
  ~TaskGroup();

  /// Starts `task` on `executor` as a child named `name`; its handle gives its result.
  template <class T>
  TaskHandle<T> spawn(Executor executor, std::string name, Awaitable<T> task) {
    auto group = state_;
    auto child = detail::start_task<T>(std::move(executor), std::move(name), std::move(task), is_cancelled(),
                                       [group](detail::TaskControl* ended) { group->leave(ended); });
    group->enter(child);
    return TaskHandle<T>(std::move(child));
  }

  /// Starts `task` as a child on the ambient runtime (see spawn_named).
  template <class T>
  TaskHandle<T> spawn(std::string name, Awaitable<T> task) {
    return spawn(detail::ambient_executor("TaskGroup::spawn"), std::move(name), std::move(task));
  }

  /// Completes once no child runs (at once for an empty group). Children spawned while
  /// waiting are waited for too.
  Awaitable<void> wait_all() const;
  /// Cancels the group's token and aborts every running child; children spawned later
  /// are aborted before they run. Idempotent.
  void cancel_all() const;
  /// Whether cancel_all was called.
  bool is_cancelled() const;
  /// The number of children that have not ended yet.
  std::size_t running() const;
  /// The group's token, cancelled by cancel_all: hand children `token().child()` so the
  /// work they do sees the stop as a value too.
  const CancellationToken& token() const { return state_->token; }

 private:
  void abort_running() const;
  std::shared_ptr<detail::GroupState> state_;
};

}  // namespace quorvane::support
