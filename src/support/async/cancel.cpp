// The cancellation token tree and the timer-based sleep.
#include "support/async/cancel.hpp"

#include <atomic>
#include <mutex>
#include <vector>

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

}  // namespace quorvane::support
