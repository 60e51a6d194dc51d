// The OpenAI-compatible provider: request bodies and headers as sent to the scripted model
// server, URL rules, the prompt-cache key, and the decoding of Chat Completions chunks and
// Responses events into model events.
#include "ai/openai.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai_test_support.hpp"
#include "log/log.hpp"
#include "testing/scripted_model_server.hpp"

namespace quorvane::ai {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using nlohmann::json;
using core::llm::LlmRole;
using quorvane::testing::ScriptedModelServer;
using quorvane::testing::ScriptedReply;
namespace scripted = quorvane::testing::scripted;

// Checks the OpenAI-compatible adapter in its two modes, Chat Completions and Responses. Full
// round trips go through stream_once, which plays a queued reply and hands back both the events
// and the recorded request. Body, URL, cache-key and message functions are called directly and
// compared as dumped JSON. The decoder is fed line by line through decode_lines, with a new state
// for each call, and a few tests run a whole provider to see what is added or withheld when a
// stream ends badly.
ProviderSettings openai_settings_for(const std::string& base_url, OpenAiApiMode mode) {
  ProviderSettings s;
  s.provider_kind = "openai";
  s.base_url = base_url;
  s.api_key = "sk-test";
  s.model_id = "m";
  s.max_tokens = 100;
  s.api_mode = mode;
  s.retry_base_delay_ms = 1;
  return s;
}

struct Streamed {
  std::vector<LlmEvent> events;
  quorvane::testing::RecordedRequest request;
};

// Plays one request against a server whose reply has already been queued. It returns the server's
// first recorded request, so each call needs a fresh server; with a reused one, the request would
// belong to an earlier call.
Streamed stream_once(const ProviderSettings& s, ScriptedModelServer& server, std::vector<LlmMessage> messages,
                     std::vector<ToolDefinition> tool_list) {
  auto provider = build_llm_provider(s).value();
  auto receiver = provider->stream(std::move(messages), std::move(tool_list)).value();
  // The events are collected first and the request is filled in afterwards, because reading to the
  // end of the stream guarantees that the request has reached the server.
  Streamed out{test::collect(receiver), {}};
  out.request = server.requests().at(0);
  return out;
}

TEST(OpenAiProvider, ChatCompletionsTurnWithThinkingTextAndTwoToolCalls) {
  ScriptedModelServer server;
  server.enqueue(scripted::openai_chat(test::sample_turn()));
  auto s = openai_settings_for(server.base_url() + "/v1/", OpenAiApiMode::chat_completions);
  s.supports_prompt_cache_key = true;
  s.prompt_cache_retention = PromptCacheRetention::in_memory;
  auto got = stream_once(s, server, test::sample_conversation(), test::sample_tools());

  EXPECT_THAT(test::coalesce(got.events),
              ElementsAreArray(test::sample_turn_events("tool_calls")));
  // Argument pieces arrive as they came; text and reasoning pieces read together are joined.
  EXPECT_GT(got.events.size(), 12u);

  EXPECT_EQ(got.request.target, "/v1/chat/completions");
  EXPECT_EQ(got.request.header("authorization"), "Bearer sk-test");
  EXPECT_EQ(got.request.headers.at(1).first, "content-type");  // right after Host
  // Recomputed from the system text S and the tools in their Chat Completions form. This shows
  // that the body carries the key for these inputs; its literal value is pinned in a separate
  // test.
  const std::string key = openai_prompt_cache_key("m", "S", openai_chat_tools(test::sample_tools()));
  // The system text stays an ordinary message here and the assistant's reasoning is sent back with
  // its reply. Each tool result becomes a message of its own, and the error flag of the second
  // result is not sent.
  EXPECT_EQ(got.request.body,
            R"({"max_tokens":100,"messages":[{"content":"S","role":"system"},{"content":"hi","role":"user"},)"
            R"({"content":"ok","reasoning_content":"r","role":"assistant","tool_calls":[{"function":{"arguments":)"
            R"("{\"path\":\"a\"}","name":"read"},"id":"c1","type":"function"}]},)"
            R"({"content":"A","role":"tool","tool_call_id":"c1"},{"content":"B","role":"tool","tool_call_id":"c2"}],)"
            R"("model":"m","prompt_cache_key":")" + key + R"(","prompt_cache_retention":"in_memory","stream":true,)"
            R"("tool_choice":"auto","tools":[{"function":{"description":"Read a file","name":"read",)"
            R"("parameters":{"type":"object"}},"type":"function"}]})");
}

TEST(OpenAiProvider, ResponsesTurnWithThinkingTextAndTwoToolCalls) {
  ScriptedModelServer server;
  server.enqueue(scripted::openai_responses(test::sample_turn()));
  // The base has no version segment and none is added, so the target below is plain /responses.
  auto s = openai_settings_for(server.base_url(), OpenAiApiMode::responses);
  s.supports_prompt_cache_key = true;
  s.prompt_cache_retention = PromptCacheRetention::in_memory;
  s.thinking_level = ThinkingLevel::high;
  auto got = stream_once(s, server, test::sample_conversation(), test::sample_tools());

  EXPECT_THAT(test::coalesce(got.events),
              ElementsAreArray(test::sample_turn_events("stop")));
  EXPECT_EQ(got.request.target, "/responses");
  // The tools enter the key in the form this mode sends, so the Responses builder is used here and
  // not the chat one.
  const std::string key = openai_prompt_cache_key("m", "S", openai_responses_tools(test::sample_tools()));
  // The system text moves to instructions, and the assistant's turn splits into a text item and a
  // function_call item, with its reasoning left out. The retention value is spelled in-memory with
  // a hyphen here, while the chat body has in_memory with an underscore.
  EXPECT_EQ(got.request.body,
            R"({"input":[{"content":[{"text":"hi","type":"input_text"}],"role":"user"},)"
            R"({"content":[{"text":"ok","type":"output_text"}],"role":"assistant"},)"
            R"({"arguments":"{\"path\":\"a\"}","call_id":"c1","name":"read","type":"function_call"},)"
            R"({"call_id":"c1","output":"A","type":"function_call_output"},)"
            R"({"call_id":"c2","output":"B","type":"function_call_output"}],"instructions":"S",)"
            R"("max_output_tokens":100,"model":"m","parallel_tool_calls":true,"prompt_cache_key":")" + key +
            R"(","prompt_cache_retention":"in-memory","reasoning":{"effort":"high"},"stream":true,)"
            R"("tools":[{"description":"Read a file","name":"read","parameters":{"type":"object"},"strict":false,)"
            R"("type":"function"}]})");
}

TEST(OpenAiProvider, PromptCacheKeyAndMinimalBodies) {
  // A literal value pins the derivation: a change to how the key is formed would fail here, while
  // tests that recompute the key would go on passing.
  EXPECT_EQ(openai_prompt_cache_key("m", "", json::array()), "quorvane-73834387e9a79dcb");
  auto chat = openai_settings_for("https://example.test/v1", OpenAiApiMode::chat_completions);
  chat.supports_prompt_cache_key = true;
  // An empty tool list leaves out both tools and tool_choice. The Responses body further down
  // still sends instructions when it is empty.
  EXPECT_EQ(openai_request_body(chat, {}, {}).dump(),
            R"({"max_tokens":100,"messages":[],"model":"m","prompt_cache_key":"quorvane-73834387e9a79dcb","stream":true})");
  auto responses = chat;
  responses.api_mode = OpenAiApiMode::responses;
  EXPECT_EQ(openai_request_body(responses, {}, {}).dump(),
            R"({"input":[],"instructions":"","max_output_tokens":100,"model":"m",)"
            R"("prompt_cache_key":"quorvane-73834387e9a79dcb","stream":true})");
  // Only the system text, the tools and the model enter the key.
  auto a = openai_prompt_cache_key("m", openai_system_text(test::sample_conversation()), openai_chat_tools(test::sample_tools()));
  // Index 1 is the user's message in the sample conversation. Replacing it must leave the key
  // alone, so that conversations with the same system text, tools and model share one.
  auto other = test::sample_conversation();
  other[1] = LlmMessage::text(LlmRole::User, "something else");
  EXPECT_EQ(a, openai_prompt_cache_key("m", openai_system_text(other), openai_chat_tools(test::sample_tools())));
  auto changed = test::sample_tools();
  changed[0].description = "Read one file";
  // S is exactly the system text of the sample conversation, so the tool's new description is the
  // sole difference from the first key.
  EXPECT_NE(a, openai_prompt_cache_key("m", "S", openai_chat_tools(changed)));
}

TEST(OpenAiProvider, UsageOptionsOnlyForOpenAisOwnHost) {
  // The host is written in capitals because host names compare without regard to case.
  auto s = openai_settings_for("https://API.OPENAI.COM/v1", OpenAiApiMode::chat_completions);
  EXPECT_TRUE(openai_request_body(s, {}, {}).contains("stream_options"));
  // The middle entry is no URL at all; building the body must cope with it and simply leave the
  // option out.
  for (auto base : {"https://api.deepseek.com", "not a url", "http://127.0.0.1:8080/v1"}) {
    s.base_url = base;
    EXPECT_FALSE(openai_request_body(s, {}, {}).contains("stream_options")) << base;
  }
}

TEST(OpenAiProvider, RequestUrls) {
  struct Case {
    std::string base;
    OpenAiApiMode mode;
    std::string url;
  };
  // The ending that is recognised depends on the mode. A base ending in /chat/completions is kept
  // in chat mode, but in Responses mode it is treated like any other path and gets /responses
  // appended. Trailing slashes are dropped before the comparison.
  const Case cases[] = {
      {"https://h/v1", OpenAiApiMode::chat_completions, "https://h/v1/chat/completions"},
      {"https://h/v1///", OpenAiApiMode::chat_completions, "https://h/v1/chat/completions"},
      {"https://h/v1/chat/completions/", OpenAiApiMode::chat_completions, "https://h/v1/chat/completions"},
      {"https://h/v1/", OpenAiApiMode::responses, "https://h/v1/responses"},
      {"https://h/v1/responses", OpenAiApiMode::responses, "https://h/v1/responses"},
      {"https://h/v1/chat/completions", OpenAiApiMode::responses, "https://h/v1/chat/completions/responses"},
      {"", OpenAiApiMode::chat_completions, "/chat/completions"},
  };
  for (const auto& c : cases) EXPECT_EQ(openai_request_url(c.base, c.mode), c.url) << c.base;
}

TEST(OpenAiSerialization, MessagesAndContentForms) {
  LlmMessage user;
  user.role = LlmRole::User;
  // Text, image, text: the order must survive in both forms. Chat nests the data URL in an object,
  // while Responses takes it as a plain string. The file name f.png appears in neither.
  user.content = {LlmContent::text("A"), LlmContent::image("D", "image/png", "f.png"), LlmContent::text("B")};
  EXPECT_EQ(json(openai_chat_messages({user})).dump(),
            R"([{"content":[{"text":"A","type":"text"},{"image_url":{"url":"data:image/png;base64,D"},"type":"image_url"},)"
            R"({"text":"B","type":"text"}],"role":"user"}])");
  EXPECT_EQ(json(serialize_openai_messages({user})).dump(),
            R"([{"content":[{"text":"A","type":"input_text"},{"image_url":"data:image/png;base64,D","type":"input_image"},)"
            R"({"text":"B","type":"input_text"}],"role":"user"}])");

  // An assistant message with only a tool call carries empty content; string arguments keep their quotes.
  LlmMessage call;
  call.role = LlmRole::Assistant;
  // The argument is a JSON string that happens to contain JSON. Writing it out adds one layer of
  // quotes, and dumping the message around it escapes that layer again, hence the triple
  // backslashes expected below.
  call.content = {LlmContent::tool_call("C", "N", json("{\"x\":1}"))};
  EXPECT_EQ(json(openai_chat_messages({call})).dump(),
            R"([{"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"\"{\\\"x\\\":1}\"","name":"N"},"id":"C","type":"function"}]}])");

  // The read tool's inline image becomes an image; an empty media type keeps it text.
  auto image_result = core::llm::ReadToolInlinePayload::serialize("image/png", "QQ==");
  auto bad_image = core::llm::ReadToolInlinePayload::serialize("", "QQ==");
  LlmMessage tool;
  tool.role = LlmRole::Tool;
  tool.content = {LlmContent::tool_result("t1", image_result, false), LlmContent::tool_result("t2", bad_image, false)};
  auto chat = json(openai_chat_messages({tool}));
  // Chat allows one result for each tool message, so the two results of this single message are
  // split in two.
  ASSERT_EQ(chat.size(), 2u);
  EXPECT_EQ(chat[0]["content"].dump(),
            R"([{"text":"Read image file.","type":"text"},{"image_url":{"url":"data:image/png;base64,QQ=="},"type":"image_url"}])");
  // The payload without a media type goes through whole, as the text it was serialized to.
  EXPECT_EQ(chat[1]["content"], bad_image);
  auto items = json(serialize_openai_messages({tool}));
  EXPECT_EQ(items[0]["output"].dump(),
            R"([{"text":"Read image file.","type":"input_text"},{"image_url":"data:image/png;base64,QQ==","type":"input_image"}])");
  // A tool message without results differs by mode: chat still sends a message, with empty content
  // and an empty call id, while Responses sends no item.
  LlmMessage empty_tool;
  empty_tool.role = LlmRole::Tool;
  EXPECT_EQ(json(openai_chat_messages({empty_tool})).dump(), R"([{"content":"","role":"tool","tool_call_id":""}])");
  EXPECT_TRUE(serialize_openai_messages({empty_tool}).empty());

  LlmMessage sys;
  sys.role = LlmRole::System;
  sys.content = {LlmContent::text("A"), LlmContent::text("B")};
  // The same blank line separates parts within one message and the texts of different messages, so
  // the result does not show where one message ended.
  EXPECT_EQ(openai_system_text({sys, LlmMessage::text(LlmRole::System, "C")}), "A\n\nB\n\nC");
}

/// Feeds data lines to the decoder and returns the events.
std::vector<std::string> decode_lines(OpenAiApiMode mode, const std::vector<std::string>& lines) {
  test::SinkFixture f;
  // One state covers all the lines of a call, which lets tool-call fragments and the end of the
  // reply carry over from line to line. No driver runs here, so an unfinished list of lines simply
  // gives fewer events, not an error.
  OpenAiStreamState state;
  for (const auto& line : lines) handle_openai_sse_line(line, state, mode, f.sink);
  return f.drain();
}

// Follows the chat decoder's state across lines. In the longest case the fragment {"a" arrives
// without a name and waits; once N arrives, the start is sent, then the held fragment, then :1}.
// The older function_call form has a fixed id, and its object arguments are written out as text.
// That case also has two finish reasons and a [DONE], yet gives one Stop, carrying the first
// reason.
TEST(OpenAiStream, ChatDeltasToolCallsAndStops) {
  const auto chat = OpenAiApiMode::chat_completions;
  // The brace depth matters: nlohmann::json takes a list of pairs that begin with a string as an
  // object and other lists as arrays. The extra level makes choices an array with one object in
  // it, so P gives {"choices":[{"delta":{"content":"P"}}]}.
  auto content = [](std::string text) {
    return "data: " + json{{"choices", {{{"delta", {{"content", text}}}}}}}.dump();
  };
  EXPECT_THAT(decode_lines(chat, {content("P"), content("Q")}), ElementsAre("TextDelta(\"P\")", "TextDelta(\"Q\")"));
  // PQ after P comes out whole; the decoder does not treat content as a growing total and cut off
  // the known prefix.
  EXPECT_THAT(decode_lines(chat, {content("P"), content("PQ")}), ElementsAre("TextDelta(\"P\")", "TextDelta(\"PQ\")"));
  // A reasoning_content of null gives no event, even with a filled reasoning member beside it.
  EXPECT_THAT(decode_lines(chat, {R"(data: {"choices":[{"delta":{"reasoning_content":null,"reasoning":"x"}}]})"}),
              ElementsAre());
  // The texts of one chunk are joined into a single event, and the entry without a text is passed
  // over.
  EXPECT_THAT(decode_lines(chat, {R"(data: {"choices":[{"delta":{"reasoning_details":[{"text":"A"},{"x":1},{"text":"B"}]}}]})"}),
              ElementsAre("ThinkingDelta(\"AB\")"));
  // Fragments before the name are held back; calls without ids are named by their index.
  EXPECT_THAT(decode_lines(chat, {R"(data: {"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"{\"a\""}}]}}]})",
                                  R"(data: {"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"name":"N","arguments":":1}"}}]}}]})",
                                  R"(data: {"choices":[{"delta":{"function_call":{"name":"F","arguments":{"k":2}}}}]})",
                                  R"(data: {"choices":[{"finish_reason":"tool_calls"},{"finish_reason":"stop"}]})",
                                  "data:   [DONE]"}),
              ElementsAre("ToolCallStart(\"1\", \"N\", \"\")", R"(ToolCallDelta("1", "{\"a\""))", R"(ToolCallDelta("1", ":1}"))",
                          "ToolCallStart(\"function_call\", \"F\", \"\")", R"(ToolCallDelta("function_call", "{\"k\":2}"))",
                          "Stop(\"tool_calls\")"));
  // Ignored lines, and a raw control character removed before parsing.
  EXPECT_THAT(decode_lines(chat, {"event: x", ": comment", "", "data: {\"choices\":[{\"delta\":{\"content\":\"a\x01" "b\"}}]}"}),
              ElementsAre("TextDelta(\"ab\")"));
}

// The common text chunk is read without a document; whatever it reads, and whatever it
// leaves to the full parser, gives the events the full parser gives.
TEST(OpenAiStream, TextChunksGiveWhatTheFullParserGives) {
  const auto chat = OpenAiApiMode::chat_completions;
  // The reference for the comparison. It hands a parsed document straight to decode_openai_event
  // and so goes around the line handler and its quick reading. Like decode_lines, it starts with a
  // new state for each payload.
  auto by_full_parser = [&](std::string_view payload) {
    test::SinkFixture f;
    OpenAiStreamState state;
    // The last argument turns off exceptions, so bad JSON comes back as a discarded value. The
    // text is then tried once more without control characters, and if that fails too, no event is
    // produced.
    auto value = json::parse(payload, nullptr, false);
    if (value.is_discarded()) value = json::parse(strip_control_characters(payload), nullptr, false);
    if (!value.is_discarded()) decode_openai_event(value, state, chat, f.sink);
    return f.drain();
  };
  const std::vector<std::string> payloads = {
      R"({"id":"c","object":"chat.completion.chunk","created":1700000000,"model":"m","system_fingerprint":"fp",)"
      R"("choices":[{"index":0,"delta":{"content":"line 1\n"},"finish_reason":null,"logprobs":null}]})",
      R"({"choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})",
      R"({"choices":[{"delta":{"content":null}}]})",
      R"({"choices":[{"delta":{}}]})",
      R"({"choices":[]})",
      R"( { "choices" : [ { "delta" : { "content" : "a b" } } ] , "created" : -0.5e+3 } )",
      // Escapes, characters written out and as escapes, a NUL, a surrogate pair.
      R"({"choices":[{"delta":{"content":"q\" s\\ \/ \b\f\n\r\t \u00e9\u4E2D\u0000!"}}]})",
      R"({"choices":[{"delta":{"content":"café 中文 👨‍👩‍👧"}}]})",
      R"({"choices":[{"delta":{"content":"\ud83d\ude00"}}]})",
      R"({"choices":[{"delta":{"content":"\ud83d"}}]})",
      R"({"choices":[{"delta":{"content":"\x"}}]})",
      "{\"choices\":[{\"delta\":{\"content\":\"a\x01" "b\x7f" "c\"}}]}",
      // What the plain reading declines: a finish reason, other members, two choices, a
      // repeated member, tool calls, reasoning, a number that is no JSON number, garbage.
      R"({"choices":[{"delta":{"content":"end"},"finish_reason":"stop"}]})",
      R"({"choices":[{"delta":{"content":"u"}}],"usage":{"prompt_tokens":3}})",
      R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})",
      R"({"choices":[{"delta":{"content":"a","content":"b"}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"N","arguments":"{}"}}]}}]})",
      R"({"choices":[{"delta":{"reasoning_content":"r","content":"t"}}]})",
      R"({"choices":[{"index":01,"delta":{"content":"n"}}]})",
      R"({"choices":[{"delta":{"content":"g"}}]}x)",
      R"({"choices":[{"delta":{"content":"g"}})",
      R"({"error":{"message":"M"},"choices":[{"delta":{"content":"e"}}]})",
  };
  for (const auto& payload : payloads) {
    EXPECT_EQ(decode_lines(chat, {"data: " + payload}), by_full_parser(payload)) << payload;
  }
}

TEST(OpenAiStream, InStreamErrorsEndTheAnswerWithoutStop) {
  const auto chat = OpenAiApiMode::chat_completions;
  // The [DONE] that follows must not turn the failed answer into a finished one, so Error is the
  // last event.
  EXPECT_THAT(decode_lines(chat, {R"(data: {"error":{"message":"M"}})", "data: [DONE]"}), ElementsAre("Error(\"M\")"));
  EXPECT_THAT(decode_lines(chat, {R"(data: {"error":"M"})"}), ElementsAre("Error(\"M\")"));
  // Without a message to show, the whole document is written out as the error text, so the code in
  // it is not lost.
  EXPECT_THAT(decode_lines(chat, {R"(data: {"error":{"code":1}})"}), ElementsAre(R"(Error("{\"error\":{\"code\":1}}"))"));
  EXPECT_THAT(decode_lines(OpenAiApiMode::responses, {R"(data: {"type":"response.failed","response":{"error":{"message":"bad"}}})"}),
              ElementsAre("Error(\"bad\")"));

  // Through the whole reading step: no final stop after the error.
  ScriptedModelServer server;
  server.enqueue(ScriptedReply::sse({"data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n",
                                     "data: {\"error\":{\"message\":\"overloaded\"}}\n\n"}));
  auto provider = build_llm_provider(openai_settings_for(server.base_url(), chat)).value();
  auto receiver = provider->stream({}, {}).value();
  EXPECT_THAT(test::describe(test::collect(receiver)), ElementsAre("TextDelta(\"x\")", "Error(\"overloaded\")"));
}

TEST(OpenAiStream, ResponsesFunctionCallEvents) {
  const auto r = OpenAiApiMode::responses;
  // Argument events name the item F, while the events sent on use the call id C; the link is
  // remembered from the item's opening event. The done event repeats the full arguments, which
  // must not be sent again after the deltas.
  EXPECT_THAT(decode_lines(r, {R"(data: {"type":"response.output_item.added","item":{"type":"function_call","id":"F","call_id":"C","name":"N","arguments":""}})",
                               R"(data: {"type":"response.function_call_arguments.delta","item_id":"F","delta":"{\"a\""})",
                               R"(data: {"type":"response.function_call_arguments.delta","item_id":"F","delta":":1}"})",
                               R"(data: {"type":"response.function_call_arguments.done","item_id":"F","arguments":"{\"a\":1}"})",
                               R"(data: {"type":"response.completed"})"}),
              ElementsAre("ToolCallStart(\"C\", \"N\", \"\")", R"(ToolCallDelta("C", "{\"a\""))", R"(ToolCallDelta("C", ":1}"))",
                          "Stop(\"stop\")"));
  // Nothing was announced or streamed for G, so the done event has to supply everything: its name
  // gives the start, its arguments one delta, and the item id stands in for the call id. In the
  // next case there is no name either, so the start is left out and the arguments still get
  // through.
  EXPECT_THAT(decode_lines(r, {R"(data: {"type":"response.function_call_arguments.done","item_id":"G","name":"N","arguments":"{}"})"}),
              ElementsAre("ToolCallStart(\"G\", \"N\", \"\")", R"(ToolCallDelta("G", "{}"))"));
  EXPECT_THAT(decode_lines(r, {R"(data: {"type":"response.function_call_arguments.done","item_id":"G","arguments":"{}"})"}),
              ElementsAre(R"(ToolCallDelta("G", "{}"))"));
}

TEST(OpenAiStream, UnparsableDataIsLoggedWithACutPreview) {
  log::ScopedCapture capture;
  // The length is 79 + 2 + 118 = 199 bytes, as é takes two bytes in UTF-8. A cut at 80 bytes would
  // leave half a character, so the preview stops at 79.
  std::string payload = std::string(79, 'x') + "é" + std::string(118, 'y');  // byte 80 inside "é"
  // The empty data line is logged as well, with 0 bytes and an empty preview, which accounts for
  // the second record.
  decode_lines(OpenAiApiMode::chat_completions, {"data: " + payload, "data:"});
  auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "Failed to parse Chat Completions SSE data: 199 bytes, preview: \"" + std::string(79, 'x') + "\"");
  EXPECT_EQ(records[0].target, "quorvane_ai::providers::openai");
  EXPECT_EQ(records[1].message, "Failed to parse Chat Completions SSE data: 0 bytes, preview: \"\"");
}

TEST(OpenAiStream, NonSseSuccessIsAFailureNotAStop) {
  ScriptedModelServer server;
  // The status is a success but the body has no data lines, as when something between client and
  // model answers with a page of its own. Treating that as an empty reply would hide the problem,
  // so the error quotes the content type, the size (18 bytes) and the start of the body.
  server.enqueue(ScriptedReply::not_sse("<html>proxy</html>"));
  auto provider = build_llm_provider(openai_settings_for(server.base_url(), OpenAiApiMode::chat_completions)).value();
  auto receiver = provider->stream({}, {}).value();
  EXPECT_THAT(test::describe(test::collect(receiver)),
              ElementsAre("Error(\"Stream parse error: LLM returned 200 but response is not valid SSE (no data: lines "
                          "found). Content-Type: text/html, bytes: 18, preview: <html>proxy</html>\")"));
}

TEST(OpenAiStream, AnswerWithoutFinishReasonOrDoneIsAnError) {
  ScriptedModelServer server;
  auto turn = scripted::Turn{};
  turn.text = "hello";
  // The scripted reply now breaks off after its text. The text already received is still
  // delivered, followed by an error in place of a Stop, so that a cut-off answer is not taken for
  // a complete one.
  turn.send_finish = false;
  server.enqueue(scripted::openai_chat(turn));
  auto provider = build_llm_provider(openai_settings_for(server.base_url(), OpenAiApiMode::chat_completions)).value();
  auto receiver = provider->stream({}, {}).value();
  EXPECT_THAT(test::coalesce(test::collect(receiver)),
              ElementsAre("TextDelta(\"hello\")", "Error(\"Transport error: stream ended before the reply was complete\")"));
}

}  // namespace
}  // namespace quorvane::ai
