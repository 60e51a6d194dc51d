// Request bodies written by extending the last one: byte for byte the body each protocol
// writes afresh, along turns that grow and where the history, the system text or the tools
// change under them.
#include "ai/request_body_cache.hpp"

#include <gtest/gtest.h>

#include "ai/anthropic.hpp"
#include "ai/google.hpp"
#include "ai_test_support.hpp"
#include "ai/openai.hpp"

namespace quorvane::ai {
namespace {

using core::ToolDefinition;
using core::llm::LlmContent;
using core::llm::LlmMessage;
using core::llm::LlmRole;
using nlohmann::json;

// The tool name is fixed to "read", the same name tool_step gives its call, so a result built here
// fits such a call once the ids match.
LlmMessage result_message(std::string id, std::string text) {
  LlmMessage result;
  result.role = LlmRole::Tool;
  result.name = "read";
  result.content = {LlmContent::tool_result(std::move(id), std::move(text), false)};
  return result;
}

// One step is two messages: an assistant turn with a text and a call, then the result that carries
// the same id. The id is copied at each use because the lines after it still need it; the text is
// used once and can be moved.
std::vector<LlmMessage> tool_step(std::string id, std::string text) {
  LlmMessage assistant;
  assistant.role = LlmRole::Assistant;
  assistant.content = {LlmContent::text(std::move(text)), LlmContent::tool_call(id, "read", json{{"path", id}})};
  return {assistant, result_message(id, "contents of " + id)};
}

// The ids depend on nothing but the step number, so growing one history by 1 and by 4 gives two
// lists where the shorter is a prefix of the longer. That is what makes one row of the table an
// extension of another. Odd steps get an empty text: three steps add six messages whose assistant
// texts are "step", "" and "step".
std::vector<LlmMessage> grown_by(std::vector<LlmMessage> messages, int steps) {
  for (int i = 0; i < steps; ++i)
    for (auto& m : tool_step("s" + std::to_string(i), i % 2 ? "" : "step")) messages.push_back(std::move(m));
  return messages;
}

std::vector<LlmMessage> joined_with(std::vector<LlmMessage> messages, std::vector<LlmMessage> more) {
  for (auto& m : more) messages.push_back(std::move(m));
  return messages;
}

// Each row holds the complete request, not the difference from the row before. The name serves the
// failure trace alone.
struct BodyStep {
  std::string name;
  std::vector<LlmMessage> messages;
  std::vector<ToolDefinition> tools;
};

// One cache is taken through these rows from top to bottom, so what a row tests is its relation to
// the rows before it. Moving or removing a row changes what its neighbours cover.
std::vector<BodyStep> body_steps() {
  const auto base = test::sample_conversation();
  // Compaction keeps the system message and puts a summary in place of the rest, so the list
  // shares just its first message with the histories before it.
  auto compacted = joined_with({base[0], LlmMessage::text(LlmRole::User, "Summary of the work so far")}, tool_step("after", "go on"));
  auto plan_mode = grown_by(base, 3);
  // From index 1 on the messages equal those of a history grown by three steps. The system text
  // alone differs, which a comparison of the later messages would miss.
  plan_mode[0] = LlmMessage::text(LlmRole::System, "S\n\nPlan mode: read only.");
  auto replaced = grown_by(base, 3);
  // The byte 0xFF cannot occur in valid UTF-8, so the extended body and the fresh one must also
  // treat broken text alike. The comma after it ends the hex escape.
  replaced[1] = LlmMessage::text(LlmRole::User, "hi \xFF, changed by a hook");
  LlmMessage empty_tool;
  empty_tool.role = LlmRole::Tool;
  auto odd = joined_with(grown_by(base, 1), {LlmMessage::text(LlmRole::System, "a system message in the middle"), empty_tool,
                                   LlmMessage::text(LlmRole::User, "<system-reminder>appended</system-reminder>")});
  auto more_tools = test::sample_tools();
  // Appending an element of the vector to itself is allowed even when the vector has to
  // reallocate. The sample list must hold at least one tool, or both indexes here would be out of
  // range.
  more_tools.push_back(more_tools[0]);
  more_tools[1].name = "write";
  // The number sets both the first user text and the count of steps: session 3 has three steps.
  // Step ids repeat between sessions, so message 1 is what tells two of them apart where their
  // steps overlap.
  auto other_session = [&](int n) {
    auto messages = base;
    messages[1] = LlmMessage::text(LlmRole::User, "session " + std::to_string(n));
    return grown_by(messages, n);
  };
  // Results that follow one another join one entry of the body (the user turn holding tool
  // results, a run of tool messages).
  LlmMessage results_as_user;
  results_as_user.role = LlmRole::User;
  results_as_user.content = {LlmContent::tool_result("u1", "from the user turn", false)};
  // The step before ends in a result of its own, so four results follow one another here: s0, u1
  // from the user turn, t1 and t2.
  auto joined = joined_with(grown_by(base, 1), {results_as_user, result_message("t1", "one"), result_message("t2", "two")});
  auto joined_on = joined_with(joined, tool_step("after-joined", "next"));
  auto joined_changed = joined_on;
  // The longer list starts with the whole of the shorter one, so this index is still that of t2.
  // The change therefore lies before the last two messages, inside a run of results.
  joined_changed[joined.size() - 1] = result_message("t2", "two, changed");
  auto system_last = joined_with(grown_by(base, 2), {LlmMessage::text(LlmRole::System, "a system message at the end")});
  LlmMessage deep;
  deep.role = LlmRole::Assistant;
  json nested = json::object();
  // Each pass wraps the value so far in one more object, ending with 200 levels around an empty
  // one. The new object is complete before it is assigned, so moving from the variable it replaces
  // is fine.
  for (int i = 0; i < 200; ++i) nested = json{{"n", std::move(nested)}};
  deep.content = {LlmContent::tool_call("deep", "read", std::move(nested))};
  auto too_deep = joined_with(grown_by(base, 2), {deep, result_message("deep", "deep result")});

  // The rows go forward, repeat, shrink and return. Session 1 comes back after four other
  // sessions, when a cache may or may not still hold it; the body must be right in both cases.
  // That row grows a list that already has step s0, so its ids run s0, s0, s1. "shorter" is a
  // plain prefix of the row before it.
  return {
      {"empty", {}, {}},
      {"first request", base, test::sample_tools()},
      {"one tool step more", grown_by(base, 1), test::sample_tools()},
      {"three more", grown_by(base, 4), test::sample_tools()},
      {"the same again", grown_by(base, 4), test::sample_tools()},
      {"compacted", compacted, test::sample_tools()},
      {"grown from the old history again", grown_by(base, 5), test::sample_tools()},
      {"another system text", plan_mode, test::sample_tools()},
      {"other tools", plan_mode, more_tools},
      {"no tools", plan_mode, {}},
      {"a message replaced in the middle", replaced, test::sample_tools()},
      {"messages without items", odd, test::sample_tools()},
      {"session 1", other_session(1), test::sample_tools()},
      {"session 2", other_session(2), test::sample_tools()},
      {"session 3", other_session(3), test::sample_tools()},
      {"session 4", other_session(4), test::sample_tools()},
      {"session 5", other_session(5), test::sample_tools()},
      {"session 1 goes on", grown_by(other_session(1), 2), test::sample_tools()},
      {"the first turn goes on", grown_by(base, 6), test::sample_tools()},
      {"shorter", base, test::sample_tools()},
      {"results that join", joined, test::sample_tools()},
      {"after the joined results", joined_on, test::sample_tools()},
      {"a joined result changed", joined_changed, test::sample_tools()},
      {"two steps", grown_by(base, 2), test::sample_tools()},
      {"a system message after the last", system_last, test::sample_tools()},
      {"going on after it", joined_with(system_last, tool_step("after-system", "more")), test::sample_tools()},
      {"back before it", grown_by(base, 2), test::sample_tools()},
      {"nested too deep", too_deep, test::sample_tools()},
      {"only a system message", {base[0]}, test::sample_tools()},
      {"grown once more", grown_by(base, 7), test::sample_tools()},
  };
}

// Nothing is sent with these settings, the tests build body text alone, so the address and the key
// need not work. Provider kind and API mode are the two values that vary between callers.
ProviderSettings body_settings(std::string kind, OpenAiApiMode mode) {
  ProviderSettings s;
  s.provider_kind = std::move(kind);
  s.base_url = "https://api.openai.com/v1";
  s.api_key = "key";
  s.model_id = "m";
  s.max_tokens = 100;
  s.api_mode = mode;
  s.supports_prompt_cache_key = true;
  s.prompt_cache_retention = PromptCacheRetention::hours_24;
  return s;
}

// The expected text is built by the layout from the whole request for each row, without the cache,
// so an error the cache carries over from an earlier row shows as a difference.
TEST(RequestBodyCache, AnExtendedBodyEqualsAFullRebuild) {
  const auto chat = body_settings("openai", OpenAiApiMode::chat_completions);
  const auto responses = body_settings("openai", OpenAiApiMode::responses);
  const auto anthropic = body_settings("anthropic", OpenAiApiMode::chat_completions);
  const OpenAiBodyLayout chat_layout(chat);
  const OpenAiBodyLayout responses_layout(responses);
  const AnthropicBodyLayout anthropic_layout(anthropic);
  const GoogleBodyLayout google_layout(100);
  const std::pair<std::string, const BodyLayout*> layouts[] = {
      {"chat", &chat_layout}, {"responses", &responses_layout}, {"anthropic", &anthropic_layout}, {"google", &google_layout}};
  const auto table = body_steps();
  for (const auto& [name, layout] : layouts) {
    // A new cache for each protocol keeps the rows of one from becoming the history of the next.
    RequestBodyCache cache;
    for (const BodyStep& step : table) {
      // The comparison fails on the same source line for any row, so the trace has to say which
      // row and protocol it was. EXPECT lets the later rows run on after a failure.
      SCOPED_TRACE(step.name + " (" + name + ")");
      EXPECT_EQ(cache.body_text(*layout, step.messages, step.tools), dump_body_text(layout->body(step.messages, step.tools)));
    }
  }
}

// A turn hands one shared list to request after request and a new one when its tools change;
// a list equal to the last but another object, and plain lists in between, come too. The
// bodies stay those written afresh: a changed list is never taken for the kept one.
TEST(RequestBodyCache, ASharedToolListGivesTheSameBodies) {
  const auto chat = body_settings("openai", OpenAiApiMode::chat_completions);
  const auto anthropic = body_settings("anthropic", OpenAiApiMode::chat_completions);
  const OpenAiBodyLayout chat_layout(chat);
  const AnthropicBodyLayout anthropic_layout(anthropic);
  const GoogleBodyLayout google_layout(100);
  const std::pair<std::string, const BodyLayout*> layouts[] = {
      {"chat", &chat_layout}, {"anthropic", &anthropic_layout}, {"google", &google_layout}};
  const auto table = body_steps();
  for (const auto& [name, layout] : layouts) {
    RequestBodyCache cache;
    // Starts out null for each protocol, so the test for null below must come before the list is
    // dereferenced.
    SharedToolList shared;
    for (std::size_t i = 0; i < table.size(); ++i) {
      const BodyStep& step = table[i];
      SCOPED_TRACE(step.name + " (" + name + ")");
      // A new object is made when the tools differ, and also at rows 3, 10, 17 and 24. At 3, 17
      // and 24 the tools equal those of the row before, which gives the case of an equal list in
      // another object.
      if (!shared || *shared != step.tools || i % 7 == 3) {
        shared = std::make_shared<const std::vector<ToolDefinition>>(step.tools);
      }
      // Rows 4, 9, 14, 19, 24 and 29 pass the plain list. At row 24 a new shared object has just
      // been made but is not handed over until row 25, so the cache first meets it after a plain
      // list.
      const std::string text = i % 5 == 4 ? cache.body_text(*layout, step.messages, step.tools)
                                          : cache.body_text(*layout, step.messages, shared);
      EXPECT_EQ(text, dump_body_text(layout->body(step.messages, step.tools)));
    }
  }
}

}  // namespace
}  // namespace quorvane::ai
