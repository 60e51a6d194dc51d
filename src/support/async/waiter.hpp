// The one wake-up primitive under every waiting operation of the toolkit (queues, one-shot
// slots, locks, cancellation tokens, task joins, blocking-pool results).
//
// A waiter is woken at most once. The waiting coroutine parks on an Asio timer that never
// expires; a wake cancels that timer. Parking on a real Asio operation gives two things for
// free: per-operation cancellation (a task abort or the losing branch of a select ends the
// wait with operation_aborted) and clean shutdown (a runtime that stops destroys the parked
// coroutine with the timer's pending operation, so nothing leaks). A waiter that was
// abandoned that way refuses later wakes, so whoever wakes it can hand the value (or the
// lock) to the next one instead.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/async/fifo.hpp"

namespace quorvane::support::detail {

/// A single wake-up for a single waiting coroutine.
class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  virtual ~Waiter();

  /// Runs `fill` and wakes the waiter, unless it was already woken or abandoned; returns
  /// whether the wake took effect (`fill` runs only then, under the waiter's lock).
  template <class Fill>
  bool wake_with(Fill&& fill) {
    return wake_running([](void* f) { (*static_cast<std::remove_reference_t<Fill>*>(f))(); }, &fill);
  }

  /// Wakes the waiter; false when it was already woken or abandoned.
  bool wake();

  /// Whether the waiter was woken or abandoned (so it needs no further wake).
  bool ended();

  /// Abandons a waiter that is told of its wake instead of parking (see `woken`): later
  /// wakes are refused. False when a wake took effect first.
  bool retire();

  /// What runs at the moment of parking: registers the waiter where a waker finds it, or
  /// wakes it at once.
  using Enlist = std::move_only_function<void()>;

  /// Parks until woken. `enlist` runs at the moment of parking (never if the caller is
  /// already cancelled) and must register the waiter where a waker finds it, or wake it
  /// at once. Throws system_error(operation_aborted) when the wait is cancelled first.
  static boost::asio::awaitable<bool> wait(std::shared_ptr<Waiter> self, Enlist enlist);

  /// Parks like `wait`, but a cancelled wait is the value false instead of an exception
  /// (true: woken). For the side of a race that only signals, so that losing costs nothing.
  static boost::asio::awaitable<bool> wait_quietly(std::shared_ptr<Waiter> self, Enlist enlist);

  /// Parks like `wait` until woken or until `deadline`, whichever comes first: true when
  /// woken, false when the deadline passed (the waiter is then ended: later wakes are
  /// refused). A wait that needs a time-out and nothing else costs no race this way.
  static boost::asio::awaitable<bool> wait_until(std::shared_ptr<Waiter> self, Enlist enlist,
                                                 std::chrono::steady_clock::time_point deadline);

 protected:
  /// Runs under the waiter's lock once a wake took effect. A waiter that nobody parks on
  /// (the token side of a race) hears of its wake here; it must not take the lock again.
  virtual void woken() {}

 private:
  // The one parking coroutine behind both waits, compiled once (waiter.cpp).
  static boost::asio::awaitable<bool> park(std::shared_ptr<Waiter> self, Enlist enlist, bool throws,
                                           std::chrono::steady_clock::time_point deadline);
  // The wake itself, compiled once: `fill(context)` runs under the lock when it takes effect.
  bool wake_running(void (*fill)(void*), void* context);

  // The Asio timer that the parked coroutine waits on, built in place while it is parked
  // (waiter.cpp), so that this header needs none of Asio's timers.
  class Timer;
  Timer* timer();
  void end_parking();

  std::mutex mutex_;
  bool done_ = false;
  bool woken_ = false;
  bool parked_ = false;
  alignas(16) unsigned char timer_storage_[128];
};

/// Lists of parked waiters. Their handling is compiled once (waiter.cpp), so that a queue,
/// slot or lock of a new type adds none of it. The caller holds the lock that guards the list.
using WaiterList = std::vector<std::shared_ptr<Waiter>>;
using WaiterQueue = Fifo<std::shared_ptr<Waiter>>;

/// Removes ended waiters once the list has grown, so abandoned waits cannot pile up.
void prune_waiters(WaiterList& waiters);
void prune_waiters(WaiterQueue& waiters);

/// Prunes the list, then adds `waiter` at its end.
void enlist_waiter(WaiterList& waiters, std::shared_ptr<Waiter> waiter);
void enlist_waiter(WaiterQueue& waiters, std::shared_ptr<Waiter> waiter);

/// Wakes every waiter of the list and empties it.
void wake_all(WaiterList& waiters);
void wake_all(WaiterQueue& waiters);

/// Takes waiters from the front until one wake takes effect; false when none did.
bool wake_first(WaiterQueue& waiters);

}  // namespace quorvane::support::detail
