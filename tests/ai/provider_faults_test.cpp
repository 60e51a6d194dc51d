// What every provider must survive the same way: events and stored calls nested far past
// the JSON limit, a connection cut after the provider's own stop, a body without framing
// cut inside a line, replies past their size or call limit however they get there, and
// time-out settings of 0 or far too large.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ai/event_sink.hpp"
#include "ai/http_client.hpp"
#include "ai/provider.hpp"
#include "ai_test_support.hpp"
#include "core/json/nlohmann.hpp"
#include "testing/scripted_model_server.hpp"

namespace quorvane::ai {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using core::llm::LlmContent;
using core::llm::LlmMessage;
using core::llm::LlmRole;
using nlohmann::json;
using quorvane::testing::ScriptedModelServer;
using quorvane::testing::ScriptedReply;
namespace scripted = quorvane::testing::scripted;

struct Format {
  std::string wire;  // the scripted server's format name
  std::string kind;
  OpenAiApiMode mode = OpenAiApiMode::chat_completions;
};

const std::vector<Format> kFormats = {
    {"openai_chat", "openai", OpenAiApiMode::chat_completions},
    {"openai_responses", "openai", OpenAiApiMode::responses},
    {"anthropic", "anthropic"},
    {"google", "google_genai"},
};

ProviderSettings settings_of_format(const Format& f, const std::string& base_url) {
  ProviderSettings s;
  s.provider_kind = f.kind;
  s.base_url = base_url;
  s.api_key = "k";
  s.model_id = "m";
  s.max_tokens = 100;
  s.api_mode = f.mode;
  s.max_retries = 0;
  s.retry_base_delay_ms = 1;
  return s;
}

std::vector<LlmMessage> hello() {
  std::vector<LlmMessage> messages;
  messages.push_back(LlmMessage::text(LlmRole::User, "hi"));
  return messages;
}

std::vector<LlmEvent> stream_llm_events(const Format& f, ScriptedModelServer& server,
                                        std::vector<LlmMessage> messages = hello()) {
  auto provider = build_llm_provider(settings_of_format(f, server.base_url())).value();
  auto receiver = provider->stream(std::move(messages), {}).value();
  return test::collect(receiver);
}

std::vector<std::string> stream_events(const Format& f, ScriptedModelServer& server,
                                       std::vector<LlmMessage> messages = hello()) {
  return test::describe(stream_llm_events(f, server, std::move(messages)));
}

std::size_t terminal_events(const std::vector<std::string>& events) {
  std::size_t n = 0;
  for (const auto& e : events) n += e.starts_with("Stop(") || e.starts_with("Error(");
  return n;
}

std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// One data line of `f` that carries `inner` where the format puts a call's arguments.
std::string call_event(const Format& f, const std::string& inner) {
  if (f.wire == "anthropic")
    return "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
           "{\"type\":\"tool_use\",\"id\":\"t1\",\"name\":\"read\",\"input\":{\"a\":" + inner + "}}}\n\n";
  if (f.wire == "google")
    return "data: {\"candidates\":[{\"content\":{\"parts\":[{\"functionCall\":{\"name\":\"read\",\"args\":{\"a\":" +
           inner + "}}}]}}]}\n\n";
  if (f.wire == "openai_responses")
    return "data: {\"type\":\"response.output_item.added\",\"item\":{\"type\":\"function_call\",\"id\":\"i1\","
           "\"call_id\":\"c1\",\"name\":\"read\",\"arguments\":" + inner + "}}\n\n";
  return "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c1\",\"function\":{\"name\":\"read\","
         "\"arguments\":" + inner + "}}]}}]}\n\n";
}

std::string error_event(const std::string& inner) { return "data: {\"error\":" + inner + "}\n\n"; }

TEST(ProviderFaults, StreamedEventsNestedPastTheLimitEndTheStreamWithAnError) {
  const std::string deep = nested_arrays(80000);  // a 160 KB line
  const std::string refused = "Error(\"Stream parse error: stream event nests deeper than 128 levels\")";
  for (const auto& f : kFormats) {
    for (const std::string& payload : {call_event(f, deep), error_event(deep)}) {
      ScriptedModelServer server;
      server.enqueue(ScriptedReply::sse({"data: {\"x\":1}\n\n", payload, call_event(f, "{}")}));
      EXPECT_THAT(stream_events(f, server), ElementsAre(refused)) << f.wire;
    }
  }
  // Nesting within the limit is decoded as usual.
  const Format google = kFormats[3];
  ScriptedModelServer server;
  server.enqueue(ScriptedReply::sse({call_event(google, nested_arrays(100)),
                                     "data: {\"candidates\":[{\"finishReason\":\"STOP\"}]}\n\n"}));
  auto events = stream_events(google, server);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_THAT(events[0], StartsWith("ToolCallStart("));
  EXPECT_EQ(events[1], "Stop(\"STOP\")");
}

TEST(ProviderFaults, StoredCallNestedPastTheLimitIsSentAsAnEmptyObject) {
  const std::string deep_text = nested_arrays(80000);
  for (const auto& f : kFormats) {
    for (bool as_text : {false, true}) {
      // Parsing builds the value without recursion; copying or dumping it would recurse.
      json arguments = as_text ? json(deep_text) : json::parse(deep_text);
      LlmMessage assistant;
      assistant.role = LlmRole::Assistant;
      assistant.content.push_back(LlmContent::tool_call("c1", "read", std::move(arguments)));
      LlmMessage result;
      result.role = LlmRole::Tool;
      result.name = "read";
      result.content.push_back(LlmContent::tool_result("c1", "A", false));
      auto messages = hello();
      messages.push_back(std::move(assistant));
      messages.push_back(std::move(result));

      ScriptedModelServer server;
      server.enqueue(scripted::for_format(f.wire, scripted::Turn{.text = "ok"}));
      auto events = stream_events(f, server, std::move(messages));
      ASSERT_EQ(server.request_count(), 1u) << f.wire;
      EXPECT_EQ(terminal_events(events), 1u) << f.wire;
      EXPECT_THAT(events.back(), StartsWith("Stop(")) << f.wire;
      const auto body = server.requests().at(0).body;
      // A text form goes out as the text it is (OpenAI sends argument text as is).
      if (!(as_text && f.kind == "openai")) { EXPECT_EQ(body.find("[[["), std::string::npos) << f.wire; }
    }
  }
}

TEST(ProviderFaults, ConnectionCutAfterTheProvidersStopEndsWithThatStopOnly) {
  for (const auto& f : kFormats) {
    // Every chunk arrives, then the connection closes before the chunked body's end: a
    // transport failure after the provider's own stop.
    auto reply = scripted::for_format(f.wire, test::sample_turn());
    const auto chunks = reply.chunks.size();
    ScriptedModelServer server;
    server.enqueue(std::move(reply).cut_after(chunks));
    auto events = stream_events(f, server);
    ASSERT_FALSE(events.empty()) << f.wire;
    EXPECT_EQ(terminal_events(events), 1u) << f.wire << ": " << ::testing::PrintToString(events);
    EXPECT_THAT(events.back(), StartsWith("Stop(")) << f.wire;
  }
}

TEST(ProviderFaults, UnframedBodyCutInsideALineIsAnError) {
  struct Case {
    std::string name;
    Format format;
    std::vector<std::string> chunks;
    std::string last;  // the last event, or its beginning for errors
  };
  const std::string chat_a = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n";
  const std::string anthropic_a =
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
      "\"delta\":{\"type\":\"text_delta\",\"text\":\"a\"}}\n\n";
  const std::string cut_error = "Error(\"Transport error: read streaming response body failed for ";
  const std::vector<Case> cases = {
      {"chat cut mid-line", kFormats[0], {chat_a, "data: {\"choices\":[{\"delta\":{\"content\":\"b"}, cut_error},
      {"anthropic cut mid-line", kFormats[2], {anthropic_a, "event: content_block_delta\ndata: {\"type\":\"content_bl"},
       cut_error},
      {"chat stop then cut", kFormats[0],
       {chat_a, "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n", "data: {\"cho"}, "Stop(\"stop\")"},
      {"anthropic stop then cut", kFormats[2], {anthropic_a, "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n", "data: {"},
       "Stop(\"stop\")"},
      {"chat ends at a line end without its end of reply", kFormats[0], {chat_a},
       "Error(\"Transport error: stream ended before the reply was complete\")"},
  };
  for (const auto& c : cases) {
    ScriptedModelServer server;
    server.enqueue(ScriptedReply::sse(c.chunks).until_close());
    auto events = stream_events(c.format, server);
    ASSERT_EQ(events.size(), 2u) << c.name << ": " << ::testing::PrintToString(events);
    EXPECT_EQ(events[0], "TextDelta(\"a\")") << c.name;
    EXPECT_THAT(events[1], StartsWith(c.last)) << c.name;
    if (c.last == cut_error) { EXPECT_THAT(events[1], HasSubstr("connection closed in the middle of a line")) << c.name; }
  }
}

// One data event of `f` carrying a text (or reasoning) delta, and the event that ends a reply.
std::string delta_event(const Format& f, const std::string& text, bool thinking) {
  const json t = text;
  if (f.wire == "anthropic")
    return "event: content_block_delta\ndata: " +
           json{{"type", "content_block_delta"},
                {"index", thinking ? 0 : 1},
                {"delta", {{"type", thinking ? "thinking_delta" : "text_delta"}, {thinking ? "thinking" : "text", t}}}}
               .dump() +
           "\n\n";
  if (f.wire == "google") {
    json part = {{"text", t}};
    if (thinking) part["thought"] = true;
    return "data: " + json{{"candidates", {{{"content", {{"parts", {part}}}}}}}}.dump() + "\n\n";
  }
  if (f.wire == "openai_responses")
    return "data: " +
           json{{"type", thinking ? "response.reasoning_text.delta" : "response.output_text.delta"}, {"delta", t}}.dump() +
           "\n\n";
  return "data: " + json{{"choices", {{{"delta", {{thinking ? "reasoning_content" : "content", t}}}}}}}.dump() + "\n\n";
}

std::string end_event(const Format& f) {
  if (f.wire == "anthropic") return "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  if (f.wire == "google") return "data: {\"candidates\":[{\"finishReason\":\"STOP\"}]}\n\n";
  if (f.wire == "openai_responses") return "data: {\"type\":\"response.completed\"}\n\n";
  return "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
}

// A delta is text however it relates to the text before it: one that repeats it, or the
// text so far and more, is kept whole on every wire (pieces that arrive together may reach
// the consumer joined, never shortened).
TEST(ProviderFaults, EveryTextDeltaIsKeptWhateverItRepeats) {
  struct Case {
    std::vector<std::string> deltas;
    bool thinking;
  };
  const std::vector<Case> cases = {
      {{"ab", "ab", "ab"}, false},
      {{"-", "-", "-"}, false},
      {{"Hel", "Hello"}, false},
      {{"Hello", "He", "Hello"}, false},
      {{"x", "x"}, true},
      {{"think", "thinking"}, true},
  };
  for (const auto& f : kFormats) {
    for (const auto& c : cases) {
      std::vector<std::string> chunks;
      std::string joined;
      for (const auto& d : c.deltas) {
        chunks.push_back(delta_event(f, d, c.thinking));
        joined += d;
      }
      chunks.push_back(end_event(f));
      ScriptedModelServer server;
      server.enqueue(ScriptedReply::sse(chunks));
      auto events = test::coalesce(stream_llm_events(f, server));
      ASSERT_FALSE(events.empty()) << f.wire;
      EXPECT_THAT(events.back(), StartsWith("Stop(")) << f.wire;
      events.pop_back();
      EXPECT_THAT(events, ElementsAre((c.thinking ? "ThinkingDelta(" : "TextDelta(") + json(joined).dump() + ")")) << f.wire;
    }
  }
}

// One event of `f` that starts call `id` of tool `name` in slot `index`, without arguments.
std::string start_event(const Format& f, std::size_t index, const std::string& id, const std::string& name) {
  json event;
  if (f.wire == "anthropic") {
    event = {{"type", "content_block_start"},
             {"index", index},
             {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", json::object()}}}};
    return "event: content_block_start\ndata: " + event.dump() + "\n\n";
  }
  if (f.wire == "google") {
    json part = {{"functionCall", {{"id", id}, {"name", name}}}};
    event = {{"candidates", json::array({json{{"content", {{"parts", json::array({part})}}}}})}};
  } else if (f.wire == "openai_responses") {
    event = {{"type", "response.output_item.added"},
             {"item", {{"type", "function_call"}, {"id", "i" + std::to_string(index)}, {"call_id", id}, {"name", name}}}};
  } else {
    json call = {{"index", index}, {"id", id}, {"function", {{"name", name}}}};
    event = {{"choices", json::array({json{{"delta", {{"tool_calls", json::array({call})}}}}})}};
  }
  return "data: " + event.dump() + "\n\n";
}

// Argument text for a call whose name never comes: Chat Completions slot 0, or a Responses
// item that was never added.
std::string unnamed_arguments_event(const Format& f, std::size_t index, const std::string& arguments) {
  json event;
  if (f.wire == "openai_responses") {
    event = {{"type", "response.function_call_arguments.delta"}, {"item_id", "g" + std::to_string(index)}, {"delta", arguments}};
  } else {
    json call = {{"index", index}, {"function", {{"arguments", arguments}}}};
    event = {{"choices", json::array({json{{"delta", {{"tool_calls", json::array({call})}}}}})}};
  }
  return "data: " + event.dump() + "\n\n";
}

// Everything of a reply that stays in memory counts toward its size, not its texts alone:
// the names and ids of its calls, and the argument text an OpenAI decoder keeps for a call
// whose name has not come. Past the limit the reply ends with the size error. The names and
// ids are counted where every wire's calls start (the request driver's size test counts
// them exactly), so one wire each shows it here; each case streams past the whole limit.
TEST(ProviderFaults, NamesIdsAndKeptArgumentsCountTowardTheReplySize) {
  const std::string big(4u << 20, 'n');
  const std::size_t pieces = kMaxReplyBytes / big.size() + 1;
  struct Case {
    std::string name;
    Format format;
    bool in_name;  // the big text is each call's name (else its id, or its arguments when unnamed)
    bool unnamed = false;
  };
  const std::vector<Case> cases = {
      {"chat names", kFormats[0], true},
      {"anthropic ids", kFormats[2], false},
      {"chat arguments before the name", kFormats[0], false, true},
      {"responses arguments of an unknown item", kFormats[1], false, true},
  };
  // The big text is plain letters, so it goes into each event in place of a marker instead
  // of through the JSON writer once per piece.
  const std::string marker = "@big@";
  auto with_big = [&](std::string event) {
    event.replace(event.find(marker), marker.size(), big);
    return event;
  };
  for (const auto& c : cases) {
    std::vector<std::string> chunks;
    for (std::size_t i = 0; i < pieces; ++i) {
      if (c.unnamed) {
        chunks.push_back(with_big(unnamed_arguments_event(c.format, c.format.wire == "openai_chat" ? 0 : i, marker)));
      } else {
        chunks.push_back(with_big(c.in_name ? start_event(c.format, i, "c" + std::to_string(i), marker)
                                            : start_event(c.format, i, marker + std::to_string(i), "read")));
      }
    }
    chunks.push_back(end_event(c.format));
    ScriptedModelServer server;
    server.enqueue(ScriptedReply::sse(std::move(chunks)));
    auto events = stream_llm_events(c.format, server);
    ASSERT_FALSE(events.empty()) << c.name;
    std::size_t starts = 0;
    for (const auto& e : events) starts += e.is<LlmEvent::ToolCallStart>();
    EXPECT_LT(starts, pieces) << c.name;
    ASSERT_TRUE(events.back().is<LlmEvent::Error>()) << c.name;
    EXPECT_EQ(events.back().get_if<LlmEvent::Error>()->message, reply_too_large_text()) << c.name;
  }
}

// What a reply that was cut before it showed anything kept counts no more once the request
// is retried: the next reply has the whole limit to itself.
TEST(ProviderFaults, ARetriedReplyStartsItsSizeAfresh) {
  const Format chat = kFormats[0];
  const std::string big(4u << 20, 'n');
  const std::size_t pieces = kMaxReplyBytes / big.size() * 5 / 8;  // 40 MiB, twice past the limit
  std::vector<std::string> kept, shown;
  for (std::size_t i = 0; i < pieces; ++i) {
    kept.push_back(unnamed_arguments_event(chat, 0, big));
    shown.push_back(delta_event(chat, big, false));
  }
  shown.push_back(end_event(chat));
  ScriptedModelServer server;
  server.enqueue(ScriptedReply::sse(kept).cut_after(pieces));
  server.enqueue(ScriptedReply::sse(shown));
  auto s = settings_of_format(chat, server.base_url());
  s.max_retries = 1;
  auto provider = build_llm_provider(s).value();
  auto receiver = provider->stream(hello(), {}).value();
  auto events = test::collect(receiver);
  EXPECT_EQ(server.request_count(), 2u);
  std::size_t text = 0;
  for (const auto& e : events)
    if (auto* t = e.get_if<LlmEvent::TextDelta>()) text += t->text.size();
  EXPECT_EQ(text, pieces * big.size());
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().is<LlmEvent::Stop>());
}

// A reply that opens more calls than kMaxToolCallsPerReply ends with the call limit's error,
// also where the calls carry nothing (OpenAI slots without a name, which no event reports).
TEST(ProviderFaults, CallsPastTheCallLimitEndTheReply) {
  const std::size_t calls = kMaxToolCallsPerReply + 1;
  struct Case {
    std::string name;
    Format format;
    bool empty_slots;
  };
  std::vector<Case> cases;
  for (const auto& f : kFormats) cases.push_back({f.wire, f, false});
  cases.push_back({"chat slots without a name", kFormats[0], true});
  cases.push_back({"responses items never added", kFormats[1], true});
  for (const auto& c : cases) {
    std::string body;
    for (std::size_t i = 0; i < calls; ++i) {
      if (!c.empty_slots) {
        body += start_event(c.format, i, "c" + std::to_string(i), "read");
      } else if (c.format.wire == "openai_chat") {
        body += "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":" + std::to_string(i) + ",\"function\":{}}]}}]}\n\n";
      } else {
        body += unnamed_arguments_event(c.format, i, "x");
      }
    }
    ScriptedModelServer server;
    server.enqueue(ScriptedReply::sse({body, end_event(c.format)}));
    auto events = stream_llm_events(c.format, server);
    std::size_t starts = 0;
    for (const auto& e : events) starts += e.is<LlmEvent::ToolCallStart>();
    EXPECT_EQ(starts, c.empty_slots ? 0 : kMaxToolCallsPerReply) << c.name;
    ASSERT_FALSE(events.empty()) << c.name;
    ASSERT_TRUE(events.back().is<LlmEvent::Error>()) << c.name;
    EXPECT_EQ(events.back().get_if<LlmEvent::Error>()->message, too_many_tool_calls_text()) << c.name;
  }
}

TEST(ProviderFaults, TimeOutSettingsOfZeroOrHugeStillStream) {
  struct Case {
    std::uint64_t connect, read;
    std::uint64_t effective_connect, effective_read;
  };
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  const std::vector<Case> cases = {
      {0, 0, 10, 90},
      {huge, huge, HttpClient::kMaxTimeoutSecs, HttpClient::kMaxTimeoutSecs},
      {std::uint64_t{1} << 62, 18446744073709552ULL, HttpClient::kMaxTimeoutSecs, HttpClient::kMaxTimeoutSecs},
      {3, 7, 3, 7},
  };
  for (const auto& c : cases) {
    auto client = HttpClient::create(c.connect, c.read).value();
    EXPECT_EQ(client->connect_timeout_secs(), c.effective_connect);
    EXPECT_EQ(client->read_timeout_secs(), c.effective_read);

    auto s = settings_of_format(kFormats[0], "");
    s.connect_timeout_secs = c.connect;
    s.read_timeout_secs = c.read;
    ScriptedModelServer server;
    server.enqueue(scripted::openai_chat(scripted::Turn{.text = "hi"}).with_chunk_delay(std::chrono::milliseconds(5)));
    s.base_url = server.base_url();
    auto provider = build_llm_provider(s).value();
    auto receiver = provider->stream(hello(), {}).value();
    EXPECT_THAT(test::coalesce(test::collect(receiver)), ElementsAre("TextDelta(\"hi\")", "Stop(\"stop\")"))
        << c.connect << "/" << c.read;
  }
}

}  // namespace
}  // namespace quorvane::ai
