// The model routes' one piece with behaviour of its own: the provider test, which sends a
// one-word conversation and reports whether the provider answered, within a time limit.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "support/async/awaitable.hpp"

namespace quorvane::ai {
class LlmProvider;
}

namespace quorvane::http::routes {

/// How long a provider test may take before it counts as failed; the stream is dropped
/// (which stops the request) when it runs out.
inline constexpr std::chrono::seconds kModelTestTimeout{60};

/// The outcome of a provider test: `success` and a text ("ok (12ms)" or why it failed).
struct ModelTestResult {
  bool success = false;
  std::string message;
  bool operator==(const ModelTestResult&) const = default;
};

/// Sends the user message "Hi" without tools and reads the stream to its end. The test
/// succeeds only when the stream ended without an error event; the first error event's
/// text, the refused call's text, or the time-out is the failure's message.
support::Awaitable<ModelTestResult> test_provider(std::shared_ptr<ai::LlmProvider> provider,
                                                  std::chrono::steady_clock::duration timeout = kModelTestTimeout);

}  // namespace quorvane::http::routes
