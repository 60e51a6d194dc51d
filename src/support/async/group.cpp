// Task groups: the running set shared with the children's end hooks, waiting for it to
// empty, aborting it.
#include "support/async/group.hpp"

#include <algorithm>

#include "support/async/queue.hpp"

namespace quorvane::support {

namespace detail {

void GroupState::enter(std::shared_ptr<TaskControl> child) {
  bool abort_now = false;
  {
    std::lock_guard lock(mutex);
    // The end hook takes this mutex after marking the child finished, so a child that
    // ended before this point is never counted.
    if (child->is_finished()) return;
    running.push_back(child);
    abort_now = cancelled;
  }
  if (abort_now) child->abort();
}

void GroupState::leave(TaskControl* child) {
  std::vector<std::shared_ptr<Waiter>> to_wake;
  {
    std::lock_guard lock(mutex);
    auto at = std::find_if(running.begin(), running.end(),
                           [child](const std::shared_ptr<TaskControl>& c) { return c.get() == child; });
    if (at == running.end()) return;
    running.erase(at);
    if (running.empty()) to_wake.swap(idle_waiters);
  }
  for (auto& waiter : to_wake) waiter->wake();
}

}  // namespace detail

TaskGroup::TaskGroup() : state_(std::make_shared<detail::GroupState>()) {}

TaskGroup::TaskGroup(const CancellationToken& parent) : TaskGroup() { state_->token = parent.child(); }

TaskGroup& TaskGroup::operator=(TaskGroup&& other) noexcept {
  if (this != &other) {
    if (state_) abort_running();
    state_ = std::move(other.state_);
  }
  return *this;
}

TaskGroup::~TaskGroup() {
  if (!state_) return;
  abort_running();
  // Children that never finish (their runtime went away) must not keep the state alive
  // through their end hooks.
  std::lock_guard lock(state_->mutex);
  state_->running.clear();
}

void TaskGroup::abort_running() const {
  std::vector<std::shared_ptr<detail::TaskControl>> children;
  {
    std::lock_guard lock(state_->mutex);
    children = state_->running;
  }
  for (auto& child : children) child->abort();
}

Awaitable<void> TaskGroup::wait_all() const {
  auto state = state_;
  auto waiter = std::make_shared<detail::Waiter>();
  auto enlist = [state, waiter] {
    std::lock_guard lock(state->mutex);
    if (state->running.empty()) {
      waiter->wake();
    } else {
      detail::prune_waiters(state->idle_waiters);
      state->idle_waiters.push_back(waiter);
    }
  };
  co_await detail::Waiter::wait(waiter, std::move(enlist));
}

void TaskGroup::cancel_all() const {
  {
    std::lock_guard lock(state_->mutex);
    state_->cancelled = true;
  }
  state_->token.cancel();
  abort_running();
}

bool TaskGroup::is_cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running.size();
}

}  // namespace quorvane::support
