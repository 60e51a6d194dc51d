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

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace quorvane::support::detail {

/// A single wake-up for a single waiting coroutine.
class Waiter {
 public:
  virtual ~Waiter() = default;

  /// Runs `fill` and wakes the waiter, unless it was already woken or abandoned; returns
  /// whether the wake took effect (`fill` runs only then, under the waiter's lock).
  template <class Fill>
  bool wake_with(Fill&& fill) {
    std::lock_guard lock(mutex_);
    if (done_) return false;
    fill();
    done_ = woken_ = true;
    if (timer_) timer_->cancel();
    woken();
    return true;
  }

  /// Wakes the waiter; false when it was already woken or abandoned.
  bool wake() {
    return wake_with([] {});
  }

  /// Whether the waiter was woken or abandoned (so it needs no further wake).
  bool ended() {
    std::lock_guard lock(mutex_);
    return done_;
  }

  /// Abandons a waiter that is told of its wake instead of parking (see `woken`): later
  /// wakes are refused. False when a wake took effect first.
  bool retire() {
    std::lock_guard lock(mutex_);
    if (done_) return false;
    done_ = true;
    return true;
  }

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

 protected:
  /// Runs under the waiter's lock once a wake took effect. A waiter that nobody parks on
  /// (the token side of a race) hears of its wake here; it must not take the lock again.
  virtual void woken() {}

 private:
  // The one parking coroutine behind both waits, compiled once (waiter.cpp).
  static boost::asio::awaitable<bool> park(std::shared_ptr<Waiter> self, Enlist enlist, bool throws);

  std::mutex mutex_;
  bool done_ = false;
  bool woken_ = false;
  std::optional<boost::asio::steady_timer> timer_;
};

}  // namespace quorvane::support::detail
