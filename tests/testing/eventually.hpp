// Waiting in tests for something another thread brings about: a condition polled until it
// holds or a limit passes, so that a slow machine only makes a test slower, not flaky.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace quorvane::testing {

/// Polls `done` every `poll` until it holds or `limit` passes; whether it held (checked once
/// more at the end).
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit,
                       std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(poll);
  }
  return done();
}

}  // namespace quorvane::testing
