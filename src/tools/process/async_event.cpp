// The sticky wake-all event of the process tools.
#include "tools/process/async_event.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvane::tools::process {

namespace asio = boost::asio;

// Wakes coroutines through one channel per waiter, registered in a list under the mutex. Setting
// the event flips the flag and takes the list in one locked step, then sends outside the lock.
// Waiters are held weakly, so one that gave up is skipped.
void AsyncEvent::set() {
  std::vector<std::weak_ptr<Channel>> waiters;
  {
    std::lock_guard lock(mutex_);
    if (set_) return;
    set_ = true;
    waiters.swap(waiters_);
  }
  for (auto& weak : waiters) {
    if (auto channel = weak.lock()) channel->try_send(boost::system::error_code{});
  }
}

bool AsyncEvent::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

asio::awaitable<bool> AsyncEvent::wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  // Room for one message keeps a wake-up sent after registration but before the receive starts.
  auto channel = std::make_shared<Channel>(executor, 1);
  {
    std::lock_guard lock(mutex_);
    // Checking and registering under one lock leaves no gap in which set() could miss this waiter.
    if (set_) co_return true;
    std::erase_if(waiters_, [](const std::weak_ptr<Channel>& w) { return w.expired(); });
    waiters_.push_back(channel);
  }
  if (deadline) {
    asio::steady_timer timer(executor);
    timer.expires_at(*deadline);
    auto outcome = co_await (channel->async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
    (void)outcome;
  } else {
    boost::system::error_code ec;
    co_await channel->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  }
  // The flag decides, even if the timer finished first.
  co_return is_set();
}

asio::awaitable<bool> AsyncEvent::wait_for(std::chrono::steady_clock::duration timeout) {
  auto result = co_await wait(std::chrono::steady_clock::now() + timeout);
  co_return result;
}

}  // namespace quorvane::tools::process
