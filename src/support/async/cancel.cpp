// The cancellation token tree, the timer-based sleep, and the one compiled race behind
// select, with_cancellation and with_timeout.
#include "support/async/cancel.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async/queue.hpp"
#include "support/async/waiter.hpp"

namespace quorvane::support {

struct CancellationToken::State {
  std::mutex mutex;
  std::atomic<bool> cancelled{false};
  std::vector<std::weak_ptr<State>> children;
  std::vector<std::shared_ptr<detail::Waiter>> waiters;

  // Registers `waiter` to be woken by the cancellation (at once if it happened).
  void enlist(const std::shared_ptr<detail::Waiter>& waiter) {
    std::lock_guard lock(mutex);
    if (cancelled.load()) {
      waiter->wake();
    } else {
      detail::prune_waiters(waiters);
      waiters.push_back(waiter);
    }
  }

  void cancel() {
    std::vector<std::weak_ptr<State>> to_cancel;
    std::vector<std::shared_ptr<detail::Waiter>> to_wake;
    {
      std::lock_guard lock(mutex);
      if (cancelled.exchange(true)) return;
      to_cancel.swap(children);
      to_wake.swap(waiters);
    }
    for (auto& waiter : to_wake) waiter->wake();
    for (auto& weak : to_cancel) {
      if (auto child = weak.lock()) child->cancel();
    }
  }
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken::CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}

CancellationToken CancellationToken::child() const {
  auto child = std::make_shared<State>();
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load()) {
      auto& children = state_->children;
      if (children.size() >= 16 && (children.size() & (children.size() - 1)) == 0) {
        std::erase_if(children, [](const std::weak_ptr<State>& c) { return c.expired(); });
      }
      children.push_back(child);
      return CancellationToken(child);
    }
  }
  child->cancelled.store(true);
  return CancellationToken(child);
}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(); }

Awaitable<void> CancellationToken::cancelled() const {
  if (state_->cancelled.load()) co_return;
  auto waiter = std::make_shared<detail::Waiter>();
  auto enlist = [state = state_, waiter] { state->enlist(waiter); };
  co_await detail::Waiter::wait(waiter, std::move(enlist));
}

Awaitable<bool> CancellationToken::fired() const {
  if (state_->cancelled.load()) co_return true;
  auto waiter = std::make_shared<detail::Waiter>();
  auto enlist = [state = state_, waiter] { state->enlist(waiter); };
  bool woken = co_await detail::Waiter::wait_quietly(waiter, std::move(enlist));
  co_return woken;
}

Awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

namespace detail {

namespace {

// Starts `side` as a task of its own on `executor`, as an operation for a parallel group
// that completes with the exception it ended with (or none).
auto spawn_side(const boost::asio::any_io_executor& executor, Awaitable<void> side) {
  return boost::asio::co_spawn(executor, std::move(side), boost::asio::deferred);
}

// Awaits both operations side by side until one has finished, then cancels the other and
// waits until it has stopped as well; gives the finishing order and each side's results.
template <class First, class Second>
auto race(First first, Second second) {
  auto group = boost::asio::experimental::make_parallel_group(std::move(first), std::move(second));
  return group.async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
}

}  // namespace

Awaitable<RaceEnd> race_both(Awaitable<void> first, Awaitable<void> second) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto racing = race(spawn_side(executor, std::move(first)), spawn_side(executor, std::move(second)));
  auto raced = co_await std::move(racing);
  auto& [order, first_failure, second_failure] = raced;
  RaceEnd end;
  end.first_won = order[0] == 0;
  end.first_failure = first_failure;
  end.second_failure = second_failure;
  co_return end;
}

Awaitable<RaceEnd> race_token(Awaitable<void> work, CancellationToken token) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto signal = boost::asio::co_spawn(executor, token.fired(), boost::asio::deferred);
  auto racing = race(spawn_side(executor, std::move(work)), std::move(signal));
  auto raced = co_await std::move(racing);
  auto& [order, failure, signal_failure, fired] = raced;
  RaceEnd end;
  end.first_won = order[0] == 0;
  end.first_failure = failure;
  end.second_failure = signal_failure;
  end.signalled = !end.first_won && !signal_failure && fired;
  co_return end;
}

Awaitable<RaceEnd> race_timer(Awaitable<void> work, std::chrono::steady_clock::duration duration) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, duration);
  auto racing = race(spawn_side(executor, std::move(work)), timer.async_wait(boost::asio::deferred));
  auto raced = co_await std::move(racing);
  auto& [order, failure, timer_error] = raced;
  RaceEnd end;
  end.first_won = order[0] == 0;
  end.first_failure = failure;
  end.signalled = !end.first_won && !timer_error;
  co_return end;
}

}  // namespace detail

}  // namespace quorvane::support
