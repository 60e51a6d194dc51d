// Helpers shared by the provider tests: reading events from a receiver off the runtime,
// and readable forms of event lists.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ai/event_sink.hpp"
#include "ai/provider.hpp"
#include "testing/scripted_model_server.hpp"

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

/// A short conversation with every kind of message: a system text, a user text, an
/// assistant reply with reasoning and a tool call, and a tool message with two results.
inline std::vector<core::llm::LlmMessage> sample_conversation() {
  using core::llm::LlmContent;
  using core::llm::LlmMessage;
  using core::llm::LlmRole;
  LlmMessage assistant;
  assistant.role = LlmRole::Assistant;
  assistant.content = {LlmContent::text("ok"), LlmContent::tool_call("c1", "read", nlohmann::json{{"path", "a"}})};
  assistant.reasoning_content = "r";
  LlmMessage tool;
  tool.role = LlmRole::Tool;
  tool.content = {LlmContent::tool_result("c1", "A", false), LlmContent::tool_result("c2", "B", true)};
  return {LlmMessage::text(LlmRole::System, "S"), LlmMessage::text(LlmRole::User, "hi"), assistant, tool};
}

/// One tool, `read`, with an empty object schema.
inline std::vector<core::ToolDefinition> sample_tools() {
  core::ToolDefinition t;
  t.name = "read";
  t.description = "Read a file";
  t.parameters = nlohmann::json{{"type", "object"}};
  return {t};
}

/// The debug forms of `events`, for readable comparisons.
inline std::vector<std::string> describe(const std::vector<LlmEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.debug_string());
  return out;
}

/// `events` with neighbouring pieces of one text, one reasoning text or one call's
/// arguments joined, so that streams cut differently compare equal.
inline std::vector<std::string> coalesce(const std::vector<LlmEvent>& events) {
  std::vector<LlmEvent> out;
  for (const auto& e : events) {
    if (!out.empty()) {
      auto& last = out.back();
      if (auto* t = e.get_if<LlmEvent::TextDelta>(); t && last.is<LlmEvent::TextDelta>()) {
        std::get<LlmEvent::TextDelta>(last.value).text += t->text;
        continue;
      }
      if (auto* t = e.get_if<LlmEvent::ThinkingDelta>(); t && last.is<LlmEvent::ThinkingDelta>()) {
        std::get<LlmEvent::ThinkingDelta>(last.value).text += t->text;
        continue;
      }
      if (auto* d = e.get_if<LlmEvent::ToolCallDelta>()) {
        if (auto* prev = std::get_if<LlmEvent::ToolCallDelta>(&last.value); prev && prev->call_id == d->call_id) {
          prev->arguments_delta += d->arguments_delta;
          continue;
        }
      }
    }
    out.push_back(e);
  }
  return describe(out);
}

/// A sink whose events can be drained synchronously, for decoder tests.
struct SinkFixture {
  std::pair<LlmEventSender, LlmEventReceiver> queue = make_event_queue();
  EventSink sink{queue.first};

  /// The events queued since the last drain.
  std::vector<std::string> drain() {
    std::vector<LlmEvent> events;
    while (auto e = queue.second.try_recv()) events.push_back(std::move(*e));
    return describe(events);
  }
};

/// The turn every adapter test streams: reasoning, text and two tool calls.
inline quorvane::testing::scripted::Turn sample_turn() {
  quorvane::testing::scripted::Turn turn;
  turn.thinking = "Let me look at both files.";
  turn.text = "I'll read them — now.";
  turn.tool_calls = {{"call_1", "read", R"({"path":"a.txt"})"}, {"call_2", "grep", R"({"pattern":"x","path":"src"})"}};
  return turn;
}

/// The sample turn's events as `coalesce` shows them, for the adapters that stream a tool call
/// as its start and then its arguments, ending in a stop with the provider's `reason`.
inline std::vector<std::string> sample_turn_events(const std::string& reason) {
  return {"ThinkingDelta(\"Let me look at both files.\")", "TextDelta(\"I'll read them — now.\")",
          "ToolCallStart(\"call_1\", \"read\", \"\")", R"(ToolCallDelta("call_1", "{\"path\":\"a.txt\"}"))",
          "ToolCallStart(\"call_2\", \"grep\", \"\")",
          R"(ToolCallDelta("call_2", "{\"pattern\":\"x\",\"path\":\"src\"}"))", "Stop(\"" + reason + "\")"};
}

}  // namespace quorvane::ai::test
