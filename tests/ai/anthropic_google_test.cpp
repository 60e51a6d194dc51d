// The Anthropic and Google providers: request bodies and headers as sent to the scripted
// model server, URL rules, the cache-marker limit, grouping of tool results, and their
// stream decoders, in-stream errors included.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/anthropic.hpp"
#include "ai/google.hpp"
#include "ai/openai.hpp"
#include "ai_test_support.hpp"
#include "testing/scripted_model_server.hpp"

namespace quorvane::ai {
namespace {

using ::testing::ElementsAre;
using nlohmann::json;
using core::llm::LlmContent;
using core::llm::LlmMessage;
using core::llm::LlmRole;
using quorvane::testing::ScriptedModelServer;
using quorvane::testing::ScriptedReply;
namespace scripted = quorvane::testing::scripted;

// Checks the Anthropic and Google adapters at two levels. Some tests call the body, URL and
// decoder functions directly; others run a whole round trip, in which a reply is queued on a
// scripted server, a provider is built from settings that point at it, the stream is read to its
// end, and the recorded request is compared byte for byte. The reply has to be queued before
// streaming, and the request is read after the events. The last test covers how the provider kind
// picks the class. Settings and conversation come from shared builders, so changing one of them
// shifts several expected bodies.
ProviderSettings settings_for(std::string kind, const std::string& base_url) {
  ProviderSettings s;
  s.provider_kind = std::move(kind);
  s.base_url = base_url;
  s.api_key = "key-1";
  s.model_id = "m1";
  s.max_tokens = 8192;
  s.retry_base_delay_ms = 1;
  return s;
}

// Two tools rather than one, so that the Anthropic body can show the cache marker on the last tool
// alone.
std::vector<core::ToolDefinition> two_tools() {
  core::ToolDefinition a{"read", "Read a file", json{{"type", "object"}}};
  core::ToolDefinition b{"grep", "Search", json{{"type", "object"}}};
  return {a, b};
}

std::vector<LlmMessage> tool_exchange() {
  LlmMessage assistant;
  assistant.role = LlmRole::Assistant;
  // The second call's arguments are a JSON string, not an object: json("not json") wraps the text
  // and parses nothing. Both adapters are expected to send an empty object for it, as their APIs
  // take an object there.
  assistant.content = {LlmContent::text("ok"), LlmContent::tool_call("c1", "read", json{{"path", "a"}}),
                       LlmContent::tool_call("c2", "grep", json("not json"))};
  LlmMessage tool;
  tool.role = LlmRole::Tool;
  // The Google body names a function response after this field, so both results go out as read.
  // Without a name the call id is used instead, as the grouping test shows.
  tool.name = "read";
  tool.content = {LlmContent::tool_result("c1", "A", false), LlmContent::tool_result("c2", "B", true)};
  return {LlmMessage::text(LlmRole::System, "S"), LlmMessage::text(LlmRole::User, "hi"), assistant, tool};
}

// Fits adapters that stream a call as a start followed by argument deltas. The Google test spells
// out its own list because there the arguments arrive inside the start event.
const std::vector<std::string> kExpectedTurn = test::sample_turn_events("tool_use");

TEST(AnthropicProvider, TurnWithThinkingTextAndTwoToolCalls) {
  ScriptedModelServer server;
  server.enqueue(scripted::anthropic(test::sample_turn()));
  // The base URL ends in a slash on purpose; the target checked below must still come out as
  // /v1/messages, with no doubled slash.
  auto provider = build_llm_provider(settings_for("anthropic", server.base_url() + "/v1/")).value();
  auto receiver = provider->stream(tool_exchange(), two_tools()).value();
  auto events = test::collect(receiver);
  // Joining neighbouring deltas keeps the comparison independent of where the scripted reply was
  // cut into pieces.
  EXPECT_EQ(test::coalesce(events), kExpectedTurn);
  // Read after the stream has ended, when the request has certainly been recorded. If none was,
  // at(0) throws and the test fails there.
  auto req = server.requests().at(0);
  EXPECT_EQ(req.target, "/v1/messages");
  EXPECT_EQ(req.header("x-api-key"), "key-1");
  EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
  // Keys appear in alphabetical order because nlohmann::json sorts object members. The system text
  // moves out of messages into its own array, and the tool message becomes a user message holding
  // both results. Three cache markers are expected: on the last system block, on the last tool and
  // on the last block of the final message.
  EXPECT_EQ(req.body,
            R"({"max_tokens":8192,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"},)"
            R"({"content":[{"text":"ok","type":"text"},{"id":"c1","input":{"path":"a"},"name":"read","type":"tool_use"},)"
            R"({"id":"c2","input":{},"name":"grep","type":"tool_use"}],"role":"assistant"},)"
            R"({"content":[{"content":"A","is_error":false,"tool_use_id":"c1","type":"tool_result"},)"
            R"({"cache_control":{"type":"ephemeral"},"content":"B","is_error":true,"tool_use_id":"c2","type":"tool_result"}],"role":"user"}],)"
            R"("model":"m1","stream":true,"system":[{"cache_control":{"type":"ephemeral"},"text":"S","type":"text"}],)"
            R"("tools":[{"description":"Read a file","input_schema":{"type":"object"},"name":"read"},)"
            R"({"cache_control":{"type":"ephemeral"},"description":"Search","input_schema":{"type":"object"},"name":"grep"}]})");
}

TEST(AnthropicProvider, MinimalBodyUrlsAndCacheMarkerLimit) {
  auto s = settings_for("anthropic", "");
  // With no system text and no tools, those members are left out entirely, and the single marker
  // falls on the user's text block.
  EXPECT_EQ(anthropic_request_body(s, {LlmMessage::text(LlmRole::User, "hi")}, {}).dump(),
            R"({"max_tokens":8192,"messages":[{"content":[{"cache_control":{"type":"ephemeral"},"text":"hi","type":"text"}],"role":"user"}],"model":"m1","stream":true})");
  std::vector<LlmMessage> many;
  // Four system blocks, the last tool and the last message would ask for six markers, but four is
  // the most a request may carry. The system blocks give way from the front: s1 and s2 lose
  // theirs, s3 and s4 keep them, the last tool keeps one, and one is left for the rest of the
  // body.
  for (auto t : {"s1", "s2", "s3", "s4"}) many.push_back(LlmMessage::text(LlmRole::System, t));
  many.push_back(LlmMessage::text(LlmRole::User, "hi"));
  auto body = anthropic_request_body(s, many, two_tools());
  auto count = body.dump();
  std::size_t markers = 0;
  // Counts occurrences in the dumped text, so a marker is found at whatever depth it sits. This
  // works because no text or tool in the input contains the word itself.
  for (std::size_t p = count.find("cache_control"); p != std::string::npos; p = count.find("cache_control", p + 1)) ++markers;
  EXPECT_EQ(markers, 4u);
  EXPECT_FALSE(body["system"][0].contains("cache_control"));
  EXPECT_FALSE(body["system"][1].contains("cache_control"));
  EXPECT_TRUE(body["system"][2].contains("cache_control"));
  EXPECT_TRUE(body["system"][3].contains("cache_control"));
  EXPECT_TRUE(body["tools"][1].contains("cache_control"));

  // Trailing slashes go first. A base that already ends in /messages is kept, and a last segment
  // of v plus digits gets just /messages. Other bases get /v1/messages, which is why v1beta and a
  // bare v, neither of them a plain version number, end up with a second version segment.
  const std::pair<std::string, std::string> urls[] = {
      {"https://h", "https://h/v1/messages"},        {"https://h///", "https://h/v1/messages"},
      {"https://h/v2/", "https://h/v2/messages"},    {"https://h/v1/messages//", "https://h/v1/messages"},
      {"https://h/v1beta", "https://h/v1beta/v1/messages"}, {"https://h/v", "https://h/v/v1/messages"},
      {"", "/v1/messages"}};
  for (const auto& [base, url] : urls) EXPECT_EQ(anthropic_request_url(base), url) << base;
}

TEST(AnthropicStream, DecoderEdgeCases) {
  test::SinkFixture f;
  AnthropicStreamState state;
  // All events share one state and one sink, so the order of the calls below is part of the test.
  // Each event's outcome may depend on those before it.
  auto ev = [&](std::string_view name, const char* data) { decode_anthropic_event(state, name, json::parse(data), f.sink); };
  ev("content_block_start", R"({"index":0,"content_block":{"type":"text","text":"He"}})");
  // Each delta is passed on as it is. Hel after He is not taken for a running total with the known
  // prefix cut off, and the shorter H that follows is not dropped.
  ev("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"Hel"}})");
  ev("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"Hello"}})");
  ev("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"H"}})");
  // No content_block_start was seen for index 3, so there is no call id to look up and the index
  // itself, as text, serves as the id.
  ev("content_block_delta", R"({"index":3,"delta":{"type":"input_json_delta","partial_json":"{}"}})");
  ev("ping", R"({"type":"ping"})");
  // The null reason, the message_stop and the late end_turn together give a single Stop. A null
  // must not be passed on as a reason, and a reply must not end twice.
  ev("message_delta", R"({"delta":{"stop_reason":null}})");
  ev("message_stop", "{}");
  ev("message_delta", R"({"delta":{"stop_reason":"end_turn"}})");
  EXPECT_THAT(f.drain(), ElementsAre("TextDelta(\"He\")", "TextDelta(\"Hel\")", "TextDelta(\"Hello\")", "TextDelta(\"H\")",
                                     R"(ToolCallDelta("3", "{}"))", "Stop(\"stop\")"));
}

TEST(AnthropicStream, InStreamErrorIsReportedAndNoStopFollows) {
  ScriptedModelServer server;
  server.enqueue(ScriptedReply::sse({"event: message_start\ndata: {\"type\":\"message_start\"}\n\n",
                                     "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\n\n"}));
  // Replies are used up in order, one for each stream call. If the first error caused a retry,
  // this reply would be consumed too early and the second expectation would fail. It has no error
  // object, which brings out the fallback text.
  server.enqueue(ScriptedReply::sse({"event: error\ndata: {\"type\":\"error\"}\n\n"}));
  auto provider = build_llm_provider(settings_for("anthropic", server.base_url())).value();
  auto first = provider->stream({}, {}).value();
  EXPECT_THAT(test::describe(test::collect(first)), ElementsAre("Error(\"Overloaded\")"));
  auto second = provider->stream({}, {}).value();
  EXPECT_THAT(test::describe(test::collect(second)), ElementsAre("Error(\"unknown Anthropic error\")"));
}

TEST(GoogleProvider, TurnWithThinkingTextAndTwoToolCalls) {
  ScriptedModelServer server;
  auto turn = test::sample_turn();
  // Google often sends calls without ids; a generated id never repeats one it did send.
  turn.tool_calls[1].id.clear();
  server.enqueue(scripted::google(turn));
  auto provider = build_llm_provider(settings_for("gemini", server.base_url() + "/v1beta/")).value();
  auto receiver = provider->stream(tool_exchange(), two_tools()).value();
  // The grep call without an id comes out as call_2, clear of the call_1 that was sent. Its keys
  // are in sorted order because the arguments are parsed and written out again. The empty
  // TextDelta before Stop is an empty text part, which is forwarded and not swallowed.
  EXPECT_THAT(test::coalesce(test::collect(receiver)),
              ElementsAre("ThinkingDelta(\"Let me look at both files.\")", "TextDelta(\"I'll read them — now.\")",
                          R"(ToolCallStart("call_1", "read", "{\"path\":\"a.txt\"}"))",
                          R"(ToolCallStart("call_2", "grep", "{\"path\":\"src\",\"pattern\":\"x\"}"))",
                          "TextDelta(\"\")", "Stop(\"STOP\")"));
  auto req = server.requests().at(0);
  EXPECT_EQ(req.target, "/v1beta/models/m1:streamGenerateContent?alt=sse");
  EXPECT_EQ(req.header("x-goog-api-key"), "key-1");
  // The assistant's role is sent as model, and the system text goes into systemInstruction. Call
  // ids do not appear in this body at all.
  EXPECT_EQ(req.body,
            R"({"contents":[{"parts":[{"text":"hi"}],"role":"user"},)"
            R"({"parts":[{"text":"ok"},{"functionCall":{"args":{"path":"a"},"name":"read"}},{"functionCall":{"args":{},"name":"grep"}}],"role":"model"},)"
            R"({"parts":[{"functionResponse":{"name":"read","response":{"error":false,"output":"A"}}},)"
            R"({"functionResponse":{"name":"read","response":{"error":true,"output":"B"}}}],"role":"user"}],)"
            R"("generationConfig":{"maxOutputTokens":8192},"systemInstruction":{"parts":[{"text":"S"}]},)"
            R"("tools":[{"functionDeclarations":[{"description":"Read a file","name":"read","parameters":{"type":"object"}},)"
            R"({"description":"Search","name":"grep","parameters":{"type":"object"}}]}]})");
}

TEST(GoogleProvider, UrlsAndGrouping) {
  // The model id goes in unescaped, so the slash in a/b stays a path separator. On the next line
  // the base already names a method, so only its trailing slash is removed: neither the model m
  // nor the alt=sse query is added.
  EXPECT_EQ(google_request_url("https://g/v1beta//", "a/b"), "https://g/v1beta/models/a/b:streamGenerateContent?alt=sse");
  EXPECT_EQ(google_request_url("https://g/v1beta/models/x:generateContent/", "m"), "https://g/v1beta/models/x:generateContent");
  LlmMessage t1;
  t1.role = LlmRole::Tool;
  t1.content = {LlmContent::tool_result("id1", core::llm::ReadToolInlinePayload::serialize("image/png", "QQ=="), false)};
  // The blank system message between the two tool messages adds nothing and does not split them,
  // so their four parts share one user entry. The real user message stays an entry of its own
  // although the role is the same. Each image result gives two parts, a placeholder text and then
  // the inline data.
  auto body = build_google_body(10, {t1, LlmMessage::text(LlmRole::System, "  "), t1, LlmMessage::text(LlmRole::User, "u")}, {});
  EXPECT_EQ(body["contents"].dump(),
            R"([{"parts":[{"functionResponse":{"name":"id1","response":{"error":false,"output":"Read image file."}}},)"
            R"({"inlineData":{"data":"QQ==","mimeType":"image/png"}},)"
            R"({"functionResponse":{"name":"id1","response":{"error":false,"output":"Read image file."}}},)"
            R"({"inlineData":{"data":"QQ==","mimeType":"image/png"}}],"role":"user"},{"parts":[{"text":"u"}],"role":"user"}])");
  // System text made up of spaces counts as absent.
  EXPECT_FALSE(body.contains("systemInstruction"));
}

TEST(GoogleStream, ChunksErrorsAndStops) {
  test::SinkFixture f;
  GoogleStreamState state;
  auto chunk = [&](const char* data) { return parse_google_chunk(state, json::parse(data), f.sink); };
  // A chunk without candidates is accepted, shown by the true result, and adds no event.
  EXPECT_TRUE(chunk(R"({"usageMetadata":{}})"));
  // Equal neighbouring texts are both kept, since a model may well repeat itself.
  chunk(R"({"candidates":[{"content":{"parts":[{"text":"A"},{"text":"A"},{"text":"","thought":false}]}}]})");
  chunk(R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"n"}},{"functionCall":{"name":"m","id":"x"}}]}}]})");
  // A finish reason without content still ends the reply (there is no other end marker).
  chunk(R"({"candidates":[{"finishReason":"MAX_TOKENS"}]})");
  // The reply has already ended with MAX_TOKENS, so this second reason yields no further Stop.
  chunk(R"({"candidates":[{"content":{"parts":[]},"finishReason":"OTHER"}]})");
  EXPECT_THAT(f.drain(), ElementsAre("TextDelta(\"A\")", "TextDelta(\"A\")", "TextDelta(\"\")",
                                     "ToolCallStart(\"call_1\", \"n\", \"{}\")", "ToolCallStart(\"x\", \"m\", \"{}\")",
                                     "Stop(\"MAX_TOKENS\")"));

  // An error object in the stream becomes an Error, and the driver adds no Stop after it.
  ScriptedModelServer server;
  server.enqueue(ScriptedReply::sse({"data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"x\"}]}}]}\r\n\r\n",
                                     "data: {\"error\":{\"code\":429,\"message\":\"Resource exhausted\",\"status\":\"RESOURCE_EXHAUSTED\"}}\r\n\r\n"}));
  auto provider = build_llm_provider(settings_for("google_genai", server.base_url())).value();
  auto receiver = provider->stream({}, {}).value();
  EXPECT_THAT(test::describe(test::collect(receiver)), ElementsAre("TextDelta(\"x\")", "Error(\"Resource exhausted\")"));
}

TEST(ProviderFactory, KindSelectsTheProviderAndLimitsAreKept) {
  struct Case {
    std::string kind;
    bool openai, anthropic, google;
  };
  // The kind is matched exactly. A capital letter or a leading space is enough to miss, and every
  // kind in the table that is not matched, the empty one included, gets the OpenAI-compatible
  // provider.
  const Case cases[] = {{"anthropic", false, true, false}, {"Anthropic", true, false, false}, {" anthropic", true, false, false},
                        {"gemini", false, false, true},    {"google_genai", false, false, true}, {"", true, false, false},
                        {"deepseek", true, false, false}};
  for (const auto& c : cases) {
    auto s = settings_for(c.kind, "http://127.0.0.1:1");
    s.context_limit = 65536;
    s.max_tokens = 8192;
    auto p = DefaultLlmProviderFactory{}.build(s).value();
    EXPECT_EQ(dynamic_cast<OpenAiProvider*>(p.get()) != nullptr, c.openai) << c.kind;
    EXPECT_EQ(dynamic_cast<AnthropicProvider*>(p.get()) != nullptr, c.anthropic) << c.kind;
    EXPECT_EQ(dynamic_cast<GoogleGenAiProvider*>(p.get()) != nullptr, c.google) << c.kind;
    // The extra parentheses are needed: the macro would otherwise take the comma inside the braces
    // as an argument separator.
    EXPECT_EQ(p->model(), (ModelLimits{65536, 8192})) << c.kind;
  }
}

}  // namespace
}  // namespace quorvane::ai
