// Watch channels: one current value that one sender replaces and any number of receivers
// read. Each receiver remembers the version it last saw, so `changed()` completes once a
// newer value is there (at once if one already is) and reports false when the sender is
// gone without a newer value. Receivers are copyable; a copy starts from the same seen
// version. Nothing is queued: a receiver that looks late sees only the latest value.
//
//   auto [tx, rx] = watch_channel<Status>(Status::starting);
//   tx.send(Status::ready);
//   Status now = rx.borrow();                 // ready
//   bool newer = co_await rx.changed();       // true: ready was not seen yet
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "support/async/queue.hpp"
#include "support/async/runtime.hpp"
#include "support/async/unique_end.hpp"
#include "support/async/waiter.hpp"

namespace quorvane::support {

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_open = true;
  WaiterList waiters;

  // Caller holds the mutex.
  void wake_all() { detail::wake_all(waiters); }

  void sender_gone() {
    std::lock_guard lock(mutex);
    sender_open = false;
    wake_all();
  }
};

}  // namespace detail

/// The one writing end of a watch channel (move-only; dropping it closes the channel).
template <class T>
class WatchSender : public detail::UniqueEnd<detail::WatchState<T>, &detail::WatchState<T>::sender_gone> {
 public:
  using detail::UniqueEnd<detail::WatchState<T>, &detail::WatchState<T>::sender_gone>::UniqueEnd;

  /// Replaces the current value and wakes every waiting receiver.
  void send(T value) {
    auto& state = this->state_;
    std::lock_guard lock(state->mutex);
    state->value = std::move(value);
    ++state->version;
    state->wake_all();
  }
};

/// A reading end of a watch channel.
template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

  /// A copy of the current value; marks it as seen.
  T borrow() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  /// Waits for a value newer than the last one seen: true when there is one, false when the
  /// sender is gone without one. The receiver must outlive the wait.
  Awaitable<bool> changed() {
    auto state = state_;
    auto seen = seen_;
    auto waiter = std::make_shared<detail::Waiter>();
    auto enlist = [state, waiter, seen] {
      std::lock_guard lock(state->mutex);
      if (state->version != seen || !state->sender_open) {
        waiter->wake();
      } else {
        detail::enlist_waiter(state->waiters, waiter);
      }
    };
    co_await detail::Waiter::wait(waiter, std::move(enlist));
    std::lock_guard lock(state->mutex);
    if (state->version == seen) co_return false;
    seen_ = state->version;
    co_return true;
  }

  /// Whether the sender is gone.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->sender_open;
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

/// The two ends of a new watch channel holding `initial`.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

}  // namespace quorvane::support
