// The counting semaphore: permits handed over to waiters in arrival order.
#include "support/async/semaphore.hpp"

#include <algorithm>
#include <utility>

#include "support/async/queue.hpp"

namespace quorvane::support {

namespace detail {

void SemaphoreState::release() {
  std::lock_guard lock(mutex);
  // The permit goes straight to the first waiter still waiting; abandoned ones are skipped.
  while (!waiters.empty()) {
    auto waiter = std::move(waiters.front());
    waiters.pop_front();
    if (waiter->wake()) return;
  }
  // Reached only with an empty queue, so a free permit and a queued waiter never coexist. With an
  // abandoned waiter ahead of a live one, the first wake fails, the second takes the permit and
  // `available` stays 0.
  ++available;
}

}  // namespace detail

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    // The permit held so far goes back first; overwriting `state_` would drop the pointer without
    // returning the unit.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void SemaphorePermit::release() {
  // Emptying `state_` first makes a second call do nothing, and the local pointer keeps the mutex
  // alive until the release returns.
  if (auto state = std::exchange(state_, nullptr)) state->release();
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits)
    : state_(std::make_shared<detail::SemaphoreState>(std::max<std::size_t>(1, permits))) {}

Awaitable<SemaphorePermit> AsyncSemaphore::acquire() {
  auto state = state_;
  if (auto now = try_acquire()) co_return std::move(*now);
  auto waiter = std::make_shared<detail::Waiter>();
  auto enlist = [state, waiter] {
    std::lock_guard lock(state->mutex);
    // Checked again under the lock: a permit returned since `try_acquire` failed found no waiter
    // to wake, so queueing regardless could wait forever.
    if (state->available > 0 && state->waiters.empty()) {
      --state->available;
      waiter->wake();
    } else {
      detail::prune_waiters(state->waiters);
      state->waiters.push_back(waiter);
    }
  };
  co_await detail::Waiter::wait(waiter, std::move(enlist));
  // The unit is already accounted for, by the decrement above or the handover in `release`, so it
  // is only wrapped here.
  co_return SemaphorePermit(std::move(state));
}

std::optional<SemaphorePermit> AsyncSemaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (state_->available == 0 || !state_->waiters.empty()) return std::nullopt;
  --state_->available;
  return SemaphorePermit(state_);
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

std::size_t AsyncSemaphore::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

}  // namespace quorvane::support
