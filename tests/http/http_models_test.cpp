// The provider test behind the model test routes: an error inside the stream, or a stream
// that ends without its stop, is a failed test, and a stream that never ends is cut off at
// the time limit.
#include <gtest/gtest.h>

#include "http/routes/models.hpp"
#include "support/async.hpp"
#include "ai/provider.hpp"

namespace quorvane::http::routes {
namespace {

// Answers each request with the given events; `hold` keeps the stream open after them.
class CannedProvider final : public ai::LlmProvider {
 public:
  CannedProvider(std::vector<ai::LlmEvent> events, bool hold) : events_(std::move(events)), hold_(hold) {}
  std::expected<ai::LlmEventReceiver, ai::LlmError> stream(std::vector<core::llm::LlmMessage> messages,
                                                           std::vector<core::ToolDefinition> tools) override {
    seen_messages = messages.size();
    seen_tools = tools.size();
    if (refuse) return std::unexpected(core::LlmError::transport("no route to host"));
    auto [tx, rx] = ai::make_event_queue();
    for (const auto& event : events_) tx.send(event);
    if (hold_) held_.push_back(std::move(tx));
    return std::move(rx);
  }
  ai::ModelLimits model() const override { return {}; }

  bool refuse = false;
  std::size_t seen_messages = 0;
  std::size_t seen_tools = 0;

 private:
  std::vector<ai::LlmEvent> events_;
  bool hold_;
  std::vector<ai::LlmEventSender> held_;
};

TEST(ModelTest, ReportsWhatTheStreamCarried) {
  support::Runtime runtime(2);
  using E = ai::LlmEvent;
  struct Case {
    std::string name;
    std::vector<E> events;
    bool refuse;
    bool success;
    std::string message_prefix;
  };
  const std::vector<Case> cases = {
      {"answered", {E{E::TextDelta{"Hello"}}, E{E::Stop{"stop"}}}, false, true, "ok ("},
      {"error inside the stream", {E{E::Error{"Client error (401): bad key"}}}, false, false, "Client error (401): bad key"},
      {"first error wins", {E{E::TextDelta{"x"}}, E{E::Error{"first"}}, E{E::Error{"second"}}}, false, false, "first"},
      {"call refused", {}, true, false, "Transport error: no route to host"},
      {"cut before its end", {E{E::TextDelta{"Hel"}}}, false, false, "LLM stream ended unexpectedly"},
      {"cut before any event", {}, false, false, "LLM stream ended unexpectedly"},
  };
  for (const auto& c : cases) {
    auto provider = std::make_shared<CannedProvider>(c.events, false);
    provider->refuse = c.refuse;
    auto result = runtime.block_on(test_provider(provider));
    EXPECT_EQ(result.success, c.success) << c.name;
    EXPECT_TRUE(result.message.starts_with(c.message_prefix)) << c.name << ": " << result.message;
    if (c.success) { EXPECT_TRUE(result.message.ends_with("ms)")) << result.message; }
    EXPECT_EQ(provider->seen_messages, 1u);
    EXPECT_EQ(provider->seen_tools, 0u);
  }
}

TEST(ModelTest, AStreamThatNeverEndsFailsAtTheTimeLimit) {
  support::Runtime runtime(2);
  auto provider = std::make_shared<CannedProvider>(std::vector<ai::LlmEvent>{ai::LlmEvent{ai::LlmEvent::TextDelta{"…"}}}, true);
  const auto start = std::chrono::steady_clock::now();
  auto result = runtime.block_on(test_provider(provider, std::chrono::milliseconds(200)));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Model test timed out after 200ms");
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_GT(kModelTestTimeout, std::chrono::seconds(0));
}

}  // namespace
}  // namespace quorvane::http::routes
