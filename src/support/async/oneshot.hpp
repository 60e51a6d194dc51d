// One-shot slots: a sender that delivers exactly one value and a receiver that awaits it.
// A sender dropped without sending makes the receiver report AsyncError::closed_without_value
// ("closed without value"); a receiver dropped first makes the send fail with receiver_gone,
// handing the value back. The sender can poll `is_closed()` or await `closed()` to learn
// that nobody waits any more (a caller gave up on a reply).
#pragma once

#include "support/async/queue.hpp"

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "support/async/errors.hpp"
#include "support/async/runtime.hpp"
#include "support/async/unique_end.hpp"
#include "support/async/waiter.hpp"

namespace quorvane::support {

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_open = true;
  bool receiver_open = true;
  std::shared_ptr<Waiter> receiver;
  WaiterList closed_waiters;

  // Caller holds the mutex.
  void wake_receiver() {
    if (receiver) {
      auto waiter = std::move(receiver);
      receiver.reset();
      waiter->wake();
    }
  }

  // Caller holds the mutex: the sender is gone (sent or dropped).
  void close_sender() {
    sender_open = false;
    wake_receiver();
  }

  // Caller holds the mutex: the value is refused from now on.
  void close_receiver() {
    receiver_open = false;
    wake_all(closed_waiters);
  }

  void sender_gone() {
    std::lock_guard lock(mutex);
    close_sender();
  }

  void receiver_gone() {
    std::optional<T> dropped;  // destroyed once the lock is released
    std::lock_guard lock(mutex);
    close_receiver();
    dropped.swap(value);
  }
};

}  // namespace detail

/// The sending end of a one-shot slot (move-only; sends at most once).
template <class T>
class OneshotSender : public detail::UniqueEnd<detail::OneshotState<T>, &detail::OneshotState<T>::sender_gone> {
 public:
  using detail::UniqueEnd<detail::OneshotState<T>, &detail::OneshotState<T>::sender_gone>::UniqueEnd;

  /// Delivers `value` and spends the sender; receiver_gone (value handed back) when the
  /// receiver was dropped, or when this sender was already spent.
  std::expected<void, SendError<T>> send(T value) {
    auto state = this->take_state();
    if (!state) return std::unexpected(SendError<T>{AsyncError::receiver_gone, std::move(value)});
    std::lock_guard lock(state->mutex);
    const bool delivered = state->receiver_open;
    if (delivered) state->value.emplace(std::move(value));
    state->close_sender();
    if (!delivered) return std::unexpected(SendError<T>{AsyncError::receiver_gone, std::move(value)});
    return {};
  }

  /// Whether the receiver is gone (a send would fail).
  bool is_closed() const {
    const auto& state = this->state_;
    if (!state) return true;
    std::lock_guard lock(state->mutex);
    return !state->receiver_open;
  }

  /// Completes once the receiver is gone.
  Awaitable<void> closed() const {
    auto state = this->state_;
    if (!state) co_return;
    auto waiter = std::make_shared<detail::Waiter>();
    auto enlist = [state, waiter] {
      std::lock_guard lock(state->mutex);
      if (!state->receiver_open) {
        waiter->wake();
      } else {
        detail::enlist_waiter(state->closed_waiters, waiter);
      }
    };
    co_await detail::Waiter::wait(waiter, std::move(enlist));
  }
};

/// The receiving end of a one-shot slot (move-only).
template <class T>
class OneshotReceiver
    : public detail::UniqueEnd<detail::OneshotState<T>, &detail::OneshotState<T>::receiver_gone> {
  using Base = detail::UniqueEnd<detail::OneshotState<T>, &detail::OneshotState<T>::receiver_gone>;
  using Base::state_;

 public:
  using Base::Base;

  /// The value, or closed_without_value once the sender is gone without sending.
  Awaitable<std::expected<T, AsyncError>> recv() {
    auto state = state_;
    auto waiter = std::make_shared<detail::Waiter>();
    auto enlist = [state, waiter] {
      std::lock_guard lock(state->mutex);
      if (state->value || !state->sender_open) {
        waiter->wake();
      } else {
        state->receiver = waiter;
      }
    };
    co_await detail::Waiter::wait(waiter, std::move(enlist));
    std::expected<T, AsyncError> outcome = take();
    co_return std::move(outcome);
  }

  /// The value if it was sent: empty while the sender may still send, closed_without_value
  /// once it cannot.
  std::expected<T, AsyncError> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (!state_->value && state_->sender_open) return std::unexpected(AsyncError::empty);
    return take_locked();
  }

  /// Refuses the value from now on; the sender sees receiver_gone.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->close_receiver();
  }

 private:
  std::expected<T, AsyncError> take() {
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

  std::expected<T, AsyncError> take_locked() {
    if (!state_->value) return std::unexpected(AsyncError::closed_without_value);
    T value = std::move(*state_->value);
    state_->value.reset();
    return value;
  }
};

/// The two ends of a new one-shot slot.
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace quorvane::support
