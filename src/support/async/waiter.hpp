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

  /// Parks until woken. `enlist` runs at the moment of parking (never if the caller is
  /// already cancelled) and must register the waiter where a waker finds it, or wake it
  /// at once. Throws system_error(operation_aborted) when the wait is cancelled first.
  template <class Enlist>
  static boost::asio::awaitable<bool> wait(std::shared_ptr<Waiter> self, Enlist enlist) {
    return park<true>(std::move(self), std::move(enlist));
  }

  /// Parks like `wait`, but a cancelled wait is the value false instead of an exception
  /// (true: woken). For the side of a race that only signals, so that losing costs nothing.
  template <class Enlist>
  static boost::asio::awaitable<bool> wait_quietly(std::shared_ptr<Waiter> self, Enlist enlist) {
    return park<false>(std::move(self), std::move(enlist));
  }

 private:
  template <bool Throws, class Enlist>
  static boost::asio::awaitable<bool> park(std::shared_ptr<Waiter> self, Enlist enlist);

  std::mutex mutex_;
  bool done_ = false;
  bool woken_ = false;
  std::optional<boost::asio::steady_timer> timer_;
};

template <bool Throws, class Enlist>
boost::asio::awaitable<bool> Waiter::park(std::shared_ptr<Waiter> self, Enlist enlist) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto initiation = [self, executor, enlist = std::move(enlist)](auto handler) mutable {
    enlist();
    std::lock_guard lock(self->mutex_);
    self->timer_.emplace(executor, boost::asio::steady_timer::time_point::max());
    self->timer_->async_wait(std::move(handler));
    if (self->done_) self->timer_->cancel();
  };
  // Ends the wait however the frame goes away: resumed, or destroyed unresumed when the
  // runtime stops (the timer must not outlive the io_context's timer service).
  struct Parked {
    Waiter* waiter;
    ~Parked() {
      std::lock_guard lock(waiter->mutex_);
      waiter->timer_.reset();
      waiter->done_ = true;
    }
  };
  Parked parked{self.get()};
  auto completion = co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      std::move(initiation), token);
  (void)completion;
  bool woken = false;
  {
    std::lock_guard lock(self->mutex_);
    woken = self->woken_;
    self->done_ = true;
  }
  if constexpr (Throws) {
    if (!woken) throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  co_return woken;
}

}  // namespace quorvane::support::detail
