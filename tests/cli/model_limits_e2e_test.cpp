// The built executable against hostile models: a stream that never ends (fast or slow), and
// one that stops without the provider's end of reply. Memory is read from /proc.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/event_sink.hpp"
#include "cli/exec_fixture.hpp"
#include "core/json/nlohmann.hpp"
#include "testing/hostile_peers.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMebibyte = 1024 * 1024;
using ai::kMaxReplyBytes;

// Points the fixture's home at `base_url` (an OpenAI-compatible endpoint) with `retries`.
void configure_endpoint(ExecFixture& fx, const std::string& base_url, int retries = 0) {
  nlohmann::json profile = {{"name", "hostile"},
                            {"apiKey", "test-key"},
                            {"models", {{{"id", "hostile-model"}}}},
                            {"providerKind", "openai"},
                            {"baseUrl", base_url + "/v1"},
                            {"apiMode", "chat_completions"}};
  nlohmann::json config = {{"activeProfile", "hostile"},
                           {"activeModel", "hostile-model"},
                           {"runtime", {{"llmMaxRetries", retries}, {"llmRetryBaseDelayMs", 1}}},
                           {"profiles", {profile}}};
  write_file(fx.home / ".quorvane/config.json", config.dump(2));
}

// Whatever the stream does (a flood of keep-alive comments faster than it is read, text that
// trickles on for good), the process ends within a second or two of the time-out.
TEST(HostileModel, ExecTimeoutEndsTheProcessWhateverTheStreamDoes) {
  struct Case {
    const char* name;
    std::string chunk;
    std::chrono::microseconds pause;
  };
  std::string comments;
  for (int i = 0; i < 4096; ++i) comments += ": keep-alive\n\n";
  std::vector<Case> cases = {
      {"comment flood", comments, 0us},
      {"trickling text", openai_text_chunk("tick "), 20000us},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EndlessStreamServer model(c.chunk, c.pause);
    ExecFixture fx;
    configure_endpoint(fx, model.base_url());
    auto options = fx.options({"exec", "--timeout", "2", "--prompt", "hi"});
    options.limit = 90s;
    RunningProgram exec(quorvane_binary(), options);
    auto result = exec.wait();
    auto ended = std::chrono::steady_clock::now();
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_TRUE(result.err.ends_with("Exec error: exec timed out after 2s\n")) << result.err;
    auto asked = model.first_request();
    ASSERT_TRUE(asked);
    // The deadline starts once the prompt is submitted, just before the model is asked.
    EXPECT_LT(ended - *asked, 2s + 3s);
  }
}

// A model that streams text without end makes one step fail with the size error once the
// reply passes its limit; memory stays bounded, and `exec` ends. The pieces are all alike:
// each one is text of its own and counts against the limit.
TEST(HostileModel, EndlessTextEndsTheStepAtTheReplyLimit) {
  EndlessStreamServer model(openai_text_chunk(std::string(16 * 1024, 'x')));
  ExecFixture fx;
  configure_endpoint(fx, model.base_url());
  auto options = fx.options({"exec", "--prompt", "hi"});
  options.limit = 170s;
  RunningProgram exec(quorvane_binary(), options);
  std::uint64_t peak = 0;
  {
    PeakResidentSampler sampler(exec.pid());
    auto result = exec.wait();
    peak = sampler.peak();
    EXPECT_NE(result.err.find("Error: model reply exceeds the size limit (67108864 bytes"), std::string::npos)
        << result.err.substr(0, 2000);
    EXPECT_LE(result.out.size(), kMaxReplyBytes);
    EXPECT_EQ(result.status, 1) << result.err.substr(0, 2000);
  }
  // Whole, the reply is 64 MiB; its text is held by the turn, the printed deltas and the
  // stored message, under the sanitizers' overhead. Without the limit the process grew by
  // gigabytes.
  EXPECT_LT(peak, 1600 * kMebibyte);
  std::size_t stored_text = 0;
  for (const auto& event : fx.stored_events()) {
    if (event.value("type", "") == "turn_completed") {
      EXPECT_EQ(event["payload"].value("finish_reason", ""), "error") << event.dump().substr(0, 300);
    }
    stored_text += event.dump().size();
  }
  EXPECT_LT(stored_text, 80 * kMebibyte);
}

// A body that ends without the provider's end of reply is an error, never a finished answer
// with "stop"; before anything was shown it is retried like a cut connection.
TEST(HostileModel, StreamWithoutTheProvidersEndIsAnErrorAndRetriedWhileNothingWasShown) {
  for (const auto& format : kWireFormats) {
    SCOPED_TRACE(format);
    ExecFixture fx;
    fx.configure(format);
    fx.enqueue({.text = "half an answer", .send_finish = false});
    auto run = fx.run({"exec", "--prompt", "hi"});
    EXPECT_NE(run.err.find("stream ended before the reply was complete"), std::string::npos) << run.err;
    for (const auto& event : fx.stored_events()) {
      if (event.value("type", "") == "assistant_message_completed") {
        EXPECT_NE(event["payload"].value("finish_reason", ""), "stop") << event.dump();
      }
      if (event.value("type", "") == "turn_completed") {
        EXPECT_EQ(event["payload"].value("finish_reason", ""), "error");
      }
    }
  }
  // Nothing shown yet (an empty body): the next attempt's answer is the turn's.
  ExecFixture fx;
  fx.configure("openai_chat");
  auto config = nlohmann::json::parse(read_file(fx.home / ".quorvane/config.json"));
  config["runtime"]["llmMaxRetries"] = 1;
  config["runtime"]["llmRetryBaseDelayMs"] = 1;
  write_file(fx.home / ".quorvane/config.json", config.dump(2));
  fx.model.enqueue(ScriptedReply::sse({}));
  fx.enqueue({.text = "whole answer"});
  auto run = fx.run({"exec", "--prompt", "hi"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "whole answer\n");
  EXPECT_EQ(fx.model.request_count(), 2u);
}

}  // namespace
}  // namespace quorvane::testing
