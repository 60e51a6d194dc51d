// A SessionControl for the process tool tests that records every delivered input and lets a
// test wait for the next one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/session_control.hpp"

namespace quorvane::tools::testing {

/// One `deliver_input` call.
struct Delivery {
  std::string caller;
  std::string target;
  std::string text;
};

/// Records deliveries; optionally answers them with an error.
class FakeSessionControl : public SessionControl {
 public:
  std::optional<std::string> fail_with;

  boost::asio::awaitable<std::expected<void, SessionControlError>> deliver_input(std::string caller, std::string target,
                                                                                 std::string text) override {
    {
      std::lock_guard lock(mutex_);
      deliveries_.push_back(Delivery{std::move(caller), std::move(target), std::move(text)});
    }
    cv_.notify_all();
    if (fail_with) co_return std::unexpected(SessionControlError::other(*fail_with));
    co_return std::expected<void, SessionControlError>{};
  }

  /// Waits until at least `count` deliveries arrived; returns them.
  std::vector<Delivery> wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return deliveries_.size() >= count; });
    return deliveries_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Delivery> deliveries_;
};

}  // namespace quorvane::tools::testing
