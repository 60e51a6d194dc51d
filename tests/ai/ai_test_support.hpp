// Helpers shared by the provider tests: reading events from a receiver off the runtime,
// and readable forms of event lists.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ai/provider.hpp"

namespace quorvane::ai::test {

/// The next event of `receiver`, or nullopt at the end of the stream or after `timeout`.
inline std::optional<LlmEvent> next(LlmEventReceiver& receiver, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto item = receiver.try_recv();
    if (item) return std::move(*item);
    if (item.error() == support::AsyncError::disconnected) return std::nullopt;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

/// Every event of `receiver` until the end of the stream (at most `timeout` in all).
inline std::vector<LlmEvent> collect(LlmEventReceiver& receiver,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  std::vector<LlmEvent> events;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto event = next(receiver, left);
    if (!event) break;
    events.push_back(std::move(*event));
  }
  return events;
}

/// The debug forms of `events`, for readable comparisons.
inline std::vector<std::string> describe(const std::vector<LlmEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.debug_string());
  return out;
}

}  // namespace quorvane::ai::test
