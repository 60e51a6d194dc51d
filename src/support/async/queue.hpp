// Multi-producer, single-consumer queues with an async receive.
//
// `unbounded_queue<T>()` gives an UnboundedSender (send never waits; it fails only when the
// receiver is gone, handing the value back) and a Receiver. `bounded_queue<T>(n)` gives a
// BoundedSender whose `co_await send(v)` waits for room, with `try_send` beside it. Senders
// are copyable; the queue ends for the receiver (recv gives nullopt) once every sender is
// gone and the buffered items are drained. Dropping or closing the receiver makes every
// later send fail with AsyncError::receiver_gone; senders can ask `is_closed()` or await
// `closed()` to notice. Only one coroutine may receive at a time.
#pragma once

#include "support/async/unique_end.hpp"

#include <algorithm>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "support/async/errors.hpp"
#include "support/async/fifo.hpp"
#include "support/async/runtime.hpp"
#include "support/async/waiter.hpp"

namespace quorvane::support {

/// What a receiver can hand its queue's items to as they are sent, in place of receiving
/// them with a coroutine that waits (`Receiver::forward_to`). Both calls are made under the
/// queue's lock, on the sender's thread: they must neither wait nor touch the queue.
template <class T>
class QueueSink {
 public:
  virtual ~QueueSink() = default;
  /// Takes one item; false closes the queue for senders (as `Receiver::close` would).
  virtual bool take(T& item) = 0;
  /// Every sender is gone: nothing more will come.
  virtual void ended() = 0;
};

namespace detail {

template <class T>
struct RecvWaiter : Waiter {
  std::optional<T> item;
};

/// The state shared by the ends of one queue.
template <class T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  Fifo<T> items;
  std::size_t capacity;  // 0: unbounded
  std::size_t senders = 1;
  bool receiver_open = true;
  std::shared_ptr<RecvWaiter<T>> receiver;
  std::shared_ptr<QueueSink<T>> sink;
  WaiterQueue room_waiters;
  WaiterList closed_waiters;

  bool has_room() const { return capacity == 0 || items.size() < capacity; }

  // Hands the value to a parked receiver, or buffers it. Caller holds the mutex and has
  // checked receiver_open and room.
  void deliver(T& value) {
    if (sink) {
      if (!sink->take(value)) close_receiver();
      return;
    }
    if (receiver) {
      auto waiter = std::move(receiver);
      receiver.reset();
      if (waiter->wake_with([&] { waiter->item.emplace(std::move(value)); })) return;
    }
    items.push_back(std::move(value));
  }

  // Caller holds the mutex: an item left the buffer, so one waiting sender may go on.
  void wake_one_room_waiter() { wake_first(room_waiters); }

  // Caller holds the mutex.
  void close_receiver() {
    receiver_open = false;
    sink.reset();
    wake_all(room_waiters);
    wake_all(closed_waiters);
  }

  // The receiver is gone: senders are refused, and what is buffered is dropped.
  void receiver_gone() {
    Fifo<T> dropped;  // destroyed once the lock is released
    std::lock_guard lock(mutex);
    close_receiver();
    receiver.reset();
    dropped.swap(items);
  }

  void add_sender() {
    std::lock_guard lock(mutex);
    ++senders;
  }

  void drop_sender() {
    std::lock_guard lock(mutex);
    if (--senders == 0 && sink) {
      auto ending = std::move(sink);
      sink.reset();
      ending->ended();
      return;
    }
    if (senders == 0 && receiver) {
      auto waiter = std::move(receiver);
      receiver.reset();
      waiter->wake();
    }
  }

  // Parks until the receiver is gone.
  static Awaitable<void> closed(std::shared_ptr<QueueState> self) {
    auto waiter = std::make_shared<Waiter>();
    auto enlist = [self, waiter] {
      std::lock_guard lock(self->mutex);
      if (!self->receiver_open) {
        waiter->wake();
      } else {
        enlist_waiter(self->closed_waiters, waiter);
      }
    };
    co_await Waiter::wait(waiter, std::move(enlist));
  }
};

/// The sending side shared by both queue kinds: copy counts senders, drop releases.
template <class T>
class SenderBase {
 public:
  SenderBase() = default;
  explicit SenderBase(std::shared_ptr<QueueState<T>> state) : state_(std::move(state)) {}
  SenderBase(const SenderBase& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  SenderBase(SenderBase&& other) noexcept : state_(std::move(other.state_)) {}
  SenderBase& operator=(SenderBase other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~SenderBase() {
    if (state_) state_->drop_sender();
  }

  /// Whether the receiver is gone (every send would fail).
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_open;
  }
  /// Completes once the receiver is gone.
  Awaitable<void> closed() const { return QueueState<T>::closed(state_); }

 protected:
  std::shared_ptr<QueueState<T>> state_;
};

}  // namespace detail

/// The receiving end of a queue (move-only; dropping it closes the queue for senders).
template <class T>
class Receiver : public detail::UniqueEnd<detail::QueueState<T>, &detail::QueueState<T>::receiver_gone> {
  using Base = detail::UniqueEnd<detail::QueueState<T>, &detail::QueueState<T>::receiver_gone>;
  using Base::state_;

 public:
  using Base::Base;

  /// The next item; nullopt once every sender is gone (or the receiver was closed) and
  /// the buffer is drained.
  Awaitable<std::optional<T>> recv() {
    auto state = state_;
    std::optional<T> ready = take(*state);
    if (ready || finished(*state)) co_return std::move(ready);
    auto waiter = std::make_shared<detail::RecvWaiter<T>>();
    auto enlist = [state, waiter] {
      std::lock_guard lock(state->mutex);
      if (!state->items.empty()) {
        waiter->wake_with([&] {
          waiter->item.emplace(std::move(state->items.front()));
          state->items.pop_front();
          state->wake_one_room_waiter();
        });
      } else if (state->senders == 0 || !state->receiver_open) {
        waiter->wake();
      } else {
        state->receiver = waiter;
      }
    };
    co_await detail::Waiter::wait(waiter, std::move(enlist));
    co_return std::move(waiter->item);
  }

  /// The next item if one is buffered: AsyncError::empty when none is, disconnected when
  /// none will come.
  std::expected<T, AsyncError> try_recv() {
    std::optional<T> ready = take(*state_);
    if (ready) return std::move(*ready);
    if (finished(*state_)) return std::unexpected(AsyncError::disconnected);
    return std::unexpected(AsyncError::empty);
  }

  /// Hands what is buffered, then every item as it is sent, to `sink` instead of `recv`
  /// (which must not be waiting); `sink` hears at once when the queue has ended already.
  /// Closing or dropping the receiver lets go of the sink.
  void forward_to(std::shared_ptr<QueueSink<T>> sink) {
    auto& state = *state_;
    std::lock_guard lock(state.mutex);
    while (!state.items.empty() && state.receiver_open) {
      bool more = sink->take(state.items.front());
      state.items.pop_front();
      if (!more) state.close_receiver();
    }
    state.wake_one_room_waiter();
    if (state.senders == 0 || !state.receiver_open) {
      sink->ended();
      return;
    }
    state.sink = std::move(sink);
  }

  /// Refuses further sends; items already buffered can still be received.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->close_receiver();
  }

  /// The number of buffered items.
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

 private:
  static std::optional<T> take(detail::QueueState<T>& state) {
    std::lock_guard lock(state.mutex);
    if (state.items.empty()) return std::nullopt;
    std::optional<T> item(std::move(state.items.front()));
    state.items.pop_front();
    state.wake_one_room_waiter();
    return item;
  }

  static bool finished(detail::QueueState<T>& state) {
    std::lock_guard lock(state.mutex);
    return state.items.empty() && (state.senders == 0 || !state.receiver_open);
  }

};

/// Unbounded receivers are plain receivers.
template <class T>
using UnboundedReceiver = Receiver<T>;

/// The sending end of an unbounded queue; copyable, `send` never waits.
template <class T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  /// Queues `value`; fails with receiver_gone (handing the value back) when the receiver
  /// was dropped or closed.
  std::expected<void, SendError<T>> send(T value) const {
    auto& state = *this->state_;
    std::lock_guard lock(state.mutex);
    if (!state.receiver_open) return std::unexpected(SendError<T>{AsyncError::receiver_gone, std::move(value)});
    state.deliver(value);
    return {};
  }
};

/// The sending end of a bounded queue; copyable.
template <class T>
class BoundedSender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  /// Queues `value` now: full when there is no room, receiver_gone when it is gone.
  std::expected<void, SendError<T>> try_send(T value) const {
    auto& state = *this->state_;
    std::lock_guard lock(state.mutex);
    if (!state.receiver_open) return std::unexpected(SendError<T>{AsyncError::receiver_gone, std::move(value)});
    if (!state.receiver && !state.has_room()) return std::unexpected(SendError<T>{AsyncError::full, std::move(value)});
    state.deliver(value);
    return {};
  }

  /// Queues `value`, waiting for room; fails with receiver_gone when the receiver goes.
  Awaitable<std::expected<void, SendError<T>>> send(T value) const {
    auto state = this->state_;
    for (;;) {
      std::expected<void, SendError<T>> attempt = try_send(std::move(value));
      if (attempt || attempt.error().reason != AsyncError::full) co_return std::move(attempt);
      value = std::move(attempt.error().value);
      auto waiter = std::make_shared<detail::Waiter>();
      auto enlist = [state, waiter] {
        std::lock_guard lock(state->mutex);
        if (!state->receiver_open || state->has_room()) {
          waiter->wake();
        } else {
          detail::enlist_waiter(state->room_waiters, waiter);
        }
      };
      co_await detail::Waiter::wait(waiter, std::move(enlist));
    }
  }
};

/// The two ends of a new unbounded queue.
template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_queue() {
  auto state = std::make_shared<detail::QueueState<T>>(0);
  return {UnboundedSender<T>(state), Receiver<T>(state)};
}

/// The two ends of a new queue holding at most `capacity` (at least 1) items.
template <class T>
std::pair<BoundedSender<T>, Receiver<T>> bounded_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(std::max<std::size_t>(1, capacity));
  return {BoundedSender<T>(state), Receiver<T>(state)};
}

}  // namespace quorvane::support
