// A sticky wake-all signal for coroutines of the process tools: once set it stays set, and
// every coroutine waiting on it (with or without a deadline) resumes. Safe to set from any
// thread; waiters resume on their own executor.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace quorvane::tools::process {

/// A one-way, wake-all event.
class AsyncEvent {
 public:
  /// Sets the event and wakes every waiter.
  void set();
  /// Whether the event has been set.
  bool is_set() const;
  /// Waits until the event is set or `deadline` passes; returns whether it is set.
  boost::asio::awaitable<bool> wait(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  /// Waits at most `timeout`; returns whether the event is set.
  boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout);

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  mutable std::mutex mutex_;
  bool set_ = false;
  std::vector<std::weak_ptr<Channel>> waiters_;
};

}  // namespace quorvane::tools::process
