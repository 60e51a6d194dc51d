// Named long-lived tasks. `spawn_named` starts a coroutine as a task of its own (on its own
// strand of the runtime) and returns a handle to abort it or await its end. An exception
// that escapes the task is logged as "background task panicked" and an aborted task as
// "background task cancelled" (target quorvane_support::task, field `task` with the name);
// the handle's join reports either as a TaskError. Dropping the handle detaches the task.
// A task aborted before it got to run never runs. A handle (and a task group) must not
// outlive the runtime its task runs on.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "support/async/errors.hpp"
#include "support/async/runtime.hpp"
#include "support/async/waiter.hpp"

namespace quorvane::support {

namespace detail {

/// The type-independent part of a task's shared state.
class TaskControl : public std::enable_shared_from_this<TaskControl> {
 public:
  TaskControl(std::string name, Executor strand) : name_(std::move(name)), strand_(std::move(strand)) {}
  virtual ~TaskControl() = default;

  /// Asks the task to stop at its next await (no effect once it finished).
  void abort();
  /// Whether the task has ended (with a value, a panic or a cancellation).
  bool is_finished() const { return finished_.load(); }
  /// Whether abort() was called.
  bool abort_requested() const { return abort_requested_.load(); }
  const std::string& name() const { return name_; }
  /// Marks the task aborted before it was started: it will not run (set before start).
  void abort_before_start() { abort_requested_.store(true); }
  /// Runs `hook` once the task has ended, after its joiner was woken (set before start).
  void on_finish(std::function<void(TaskControl*)> hook) { on_finish_ = std::move(hook); }
  boost::asio::cancellation_slot slot() { return signal_.slot(); }
  const Executor& strand() const { return strand_; }

  /// Records the end of the task: logs a failure, wakes the joiner. Runs on the strand.
  void finish(std::exception_ptr error);
  /// Parks until the task has ended with its outcome stored (the one joiner's wait).
  static Awaitable<void> wait_finished(std::shared_ptr<TaskControl> self);

 protected:
  /// Stores the failure as the task's outcome (under mutex_).
  virtual void store_failure(TaskError error) = 0;

  std::mutex mutex_;
  std::shared_ptr<Waiter> joiner_;
  bool has_outcome_ = false;

 private:
  std::string name_;
  Executor strand_;
  boost::asio::cancellation_signal signal_;
  std::function<void(TaskControl*)> on_finish_;
  std::atomic<bool> abort_requested_{false};
  std::atomic<bool> finished_{false};
};

/// A task's shared state, holding its outcome until it is joined.
template <class T>
class TaskState final : public TaskControl {
 public:
  using TaskControl::TaskControl;

  void store_value(std::expected<T, TaskError> outcome) {
    std::lock_guard lock(mutex_);
    outcome_.emplace(std::move(outcome));
    has_outcome_ = true;
  }

  /// Parks until the task ends and takes its outcome.
  Awaitable<std::expected<T, TaskError>> join(std::shared_ptr<TaskState> self) {
    auto ending = wait_finished(self);
    co_await std::move(ending);
    std::lock_guard lock(self->mutex_);
    if (!self->outcome_) throw std::logic_error("TaskHandle::join: outcome already taken");
    std::expected<T, TaskError> outcome = std::move(*self->outcome_);
    self->outcome_.reset();
    co_return std::move(outcome);
  }

 private:
  void store_failure(TaskError error) override {
    outcome_.emplace(std::unexpected(std::move(error)));
    has_outcome_ = true;
  }

  std::optional<std::expected<T, TaskError>> outcome_;
};

template <class T>
Awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, Awaitable<T> task) {
  if (state->abort_requested()) throw boost::system::system_error(boost::asio::error::operation_aborted);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    state->store_value({});
  } else {
    T value = co_await std::move(task);
    state->store_value(std::move(value));
  }
}

/// A strand of its own on `executor`, for one task.
Executor task_strand(const Executor& executor);

/// Starts `body` on the task's strand, bound to its abort signal; `state->finish` runs once
/// it has ended. The one spawn of every named task, compiled once (task.cpp).
void launch_task(std::shared_ptr<TaskControl> state, Awaitable<void> body);

/// Starts `task` on its own strand of `executor` and gives its state. With
/// `abort_at_start` the task never runs and ends as cancelled; `on_end` runs once it ended.
template <class T>
std::shared_ptr<TaskState<T>> start_task(Executor executor, std::string name, Awaitable<T> task,
                                         bool abort_at_start, std::function<void(TaskControl*)> on_end) {
  auto state = std::make_shared<TaskState<T>>(std::move(name), task_strand(executor));
  if (on_end) state->on_finish(std::move(on_end));
  if (abort_at_start) state->abort_before_start();
  launch_task(state, run_task<T>(state, std::move(task)));
  return state;
}

/// The ambient runtime's executor; throws std::logic_error naming `who` when none runs.
Executor ambient_executor(const char* who);

}  // namespace detail

/// Aborts a task from anywhere; copyable, outlives nothing it points to.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::TaskControl> control) : control_(std::move(control)) {}
  /// Asks the task to stop at its next await; no effect once it finished.
  void abort() const {
    if (control_) control_->abort();
  }
  /// Whether the task has ended.
  bool is_finished() const { return !control_ || control_->is_finished(); }

 private:
  std::shared_ptr<detail::TaskControl> control_;
};

/// The handle of a spawned task: abort it, ask whether it ended, await its outcome once.
template <class T>
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&&) noexcept = default;
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;

  /// Asks the task to stop at its next await; no effect once it finished.
  void abort() const {
    if (state_) state_->abort();
  }
  /// Whether the task has ended (with a value, a panic or a cancellation).
  bool is_finished() const { return !state_ || state_->is_finished(); }
  /// The name given at spawn.
  const std::string& name() const { return state_->name(); }
  /// A copyable handle that can only abort.
  AbortHandle abort_handle() const { return AbortHandle(state_); }
  /// Waits for the task's end: its value, or how it failed. Call at most once.
  Awaitable<std::expected<T, TaskError>> join() { return state_->join(state_); }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

/// Starts `task` on `executor` as a task named `name`.
template <class T>
TaskHandle<T> spawn_named(Executor executor, std::string name, Awaitable<T> task) {
  return TaskHandle<T>(detail::start_task<T>(std::move(executor), std::move(name), std::move(task), false, {}));
}

/// Starts `task` as a task named `name` on the ambient runtime (the caller's, or the
/// program's one); throws std::logic_error when no runtime exists.
template <class T>
TaskHandle<T> spawn_named(std::string name, Awaitable<T> task) {
  return spawn_named(detail::ambient_executor("spawn_named"), std::move(name), std::move(task));
}

}  // namespace quorvane::support
