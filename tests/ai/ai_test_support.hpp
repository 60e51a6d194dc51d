// Helpers shared by the provider tests: reading a whole event stream, and settings that
// point a provider at the scripted model server with short retry delays.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "ai/provider.hpp"

namespace quorvane::ai::test {

/// Every event of `receiver` until the end of the stream (at most `timeout`).
inline std::vector<LlmEvent> collect(LlmEventReceiver& receiver,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  std::vector<LlmEvent> events;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    RecvStatus status;
    auto event = receiver.recv_for(left, status);
    if (status != RecvStatus::item) break;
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
