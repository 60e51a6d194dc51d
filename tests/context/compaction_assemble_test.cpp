// Preparing a conversation for compaction, the summary message and the fallback summary.
#include <gtest/gtest.h>

#include "context/compaction/assemble.hpp"

namespace quorvane::context::compaction {
namespace {

using core::llm::LlmRole;

// Conversations built from four small message helpers are passed straight to the compaction
// functions, with no model and no state shared between tests. `prepare_compaction` splits a
// conversation into a part to summarise and a part to keep, and flattens tool traffic into plain
// text for the request. `parse_compact_response` wraps a model's answer into the summary message,
// and `deterministic_compact_summary` builds one from the messages alone. A wrapped summary can
// come back as input to a later compaction, so its layout matters to both sides.
LlmMessage user(std::string text) { return LlmMessage::text(LlmRole::User, std::move(text)); }
LlmMessage assistant(std::string text) { return LlmMessage::text(LlmRole::Assistant, std::move(text)); }
// The message holds a tool call and no text. Its id is what pairs it with a `result()` of the same
// id; a call without one counts as open.
LlmMessage call(std::string id) {
  LlmMessage m;
  m.role = LlmRole::Assistant;
  m.content.push_back(LlmContent::tool_call(std::move(id), "read", {{"path", "/a"}}));
  return m;
}
// The tool name is set on the message, while the content item carries the id and the body.
LlmMessage result(std::string id, std::optional<std::string> name = "read") {
  LlmMessage m;
  m.role = LlmRole::Tool;
  m.name = std::move(name);
  m.content.push_back(LlmContent::tool_result(std::move(id), "file body", false));
  return m;
}

TEST(PrepareCompaction, SkipReasons) {
  EXPECT_EQ(prepare_compaction({}, std::nullopt, std::nullopt).error(), CompactSkipReason::Empty);
  // Even with zero turns to keep, user messages that have no answer are not summarised.
  EXPECT_EQ(prepare_compaction({user("a"), user("b")}, std::nullopt, 0).error(), CompactSkipReason::NothingToCompact);
  // Without an explicit count the latest turn is kept, and here it is the whole conversation. The
  // same messages with a count of 0 are all summarised.
  EXPECT_EQ(prepare_compaction({user("q"), assistant("a")}, std::nullopt, std::nullopt).error(),
            CompactSkipReason::NothingToCompact);
  auto all = prepare_compaction({user("q"), assistant("a")}, std::nullopt, 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->to_summarize.size(), 2u);
  EXPECT_TRUE(all->kept_messages.empty());
}

TEST(PrepareCompaction, SplitMovesBackOverOpenToolCallsAndUnansweredUsers) {
  // The message before the last turn is an assistant tool call: the split moves one turn back.
  std::vector<LlmMessage> messages = {user("one"), assistant("a1"), user("two"), call("c1"), user("three")};
  // Keeping one turn would split at `three`, index 4. The open call at index 3 moves the split to
  // `two`, index 2, so 2 messages are summarised and 3 kept.
  auto p = prepare_compaction(messages, std::nullopt, 1);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->to_summarize.size(), 2u);
  EXPECT_EQ(p->kept_messages.size(), 3u);

  // Two user messages in a row stay together.
  std::vector<LlmMessage> unanswered = {user("one"), assistant("a1"), user("two"), user("three")};
  auto q = prepare_compaction(unanswered, std::nullopt, 1);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->kept_messages.front(), user("two"));

  std::vector<LlmMessage> no_earlier = {user("one"), call("c1"), user("two")};
  // Moving back from `two` over the open call reaches index 0, which leaves nothing to summarise.
  EXPECT_EQ(prepare_compaction(no_earlier, std::nullopt, 1).error(), CompactSkipReason::NothingToCompact);
}

TEST(PrepareCompaction, CompactionMessagesAreNeitherTurnsNorRequestMessages) {
  // This is the full wrapped form of a summary message. The earlier summary is what stands between
  // `Summary:` and the closing paragraph, here `old facts`.
  auto summary = user("<compact_summary>\nThis session is being continued from a previous conversation that ran out "
                      "of context. The summary below covers the earlier portion of the conversation.\n\nSummary:\nold "
                      "facts\n\nIf you need specific details from before compaction (like exact code snippets, error "
                      "messages, or content you generated), read the full transcript at /t.jsonl\n</compact_summary>");
  auto restored = user("<post_compact_context>\nfiles\n</post_compact_context>");
  std::vector<LlmMessage> messages = {summary, restored, user("q1"), call("c1"), result("c1"), assistant("done"),
                                      user("q2"), assistant("ok")};
  auto p = prepare_compaction(messages, std::string("sys"), 1);
  ASSERT_TRUE(p);
  // The split falls before `q2`, at index 6. Of the six messages ahead of it, the summary and the
  // restored context are not counted as removed, which gives 4.
  EXPECT_EQ(p->to_summarize.size(), 6u);
  EXPECT_EQ(p->messages_removed, 4u);
  EXPECT_EQ(p->previous_summary, "old facts");
  ASSERT_EQ(p->request_messages.size(), 4u);
  EXPECT_EQ(std::get<LlmContent::Text>(p->request_messages[1].content[0].value).text,
            "requested tool read with {\"path\":\"/a\"}");
  // A flattened tool result is plain text and so is sent under the user role, not the tool role.
  EXPECT_EQ(p->request_messages[2].role, LlmRole::User);
  EXPECT_EQ(std::get<LlmContent::Text>(p->request_messages[2].content[0].value).text,
            "tool read result (c1):\nfile body");
}

TEST(FlattenForSummary, ToolMessageWithoutResultOrName) {
  LlmMessage m;
  m.role = LlmRole::Tool;
  m.content.push_back(LlmContent::text("plain"));
  auto out = flatten_for_summary({m});
  ASSERT_EQ(out.size(), 1u);
  // Without a name the word `tool` stands in for it, hence the doubled word, and without a result
  // id the parentheses are left out.
  EXPECT_EQ(std::get<LlmContent::Text>(out[0].content[0].value).text, "tool tool result:\nplain");
}

TEST(ParseCompactResponse, WrapsSummaryWithTranscriptAndInstructions) {
  // The spaces test two different rules: the transcript path is trimmed, while an instruction is
  // kept as given, so ` spaced ` is listed as `-  spaced `.
  CompactExtras extras{{"keep plan", " spaced "}, std::string(" /t/x.jsonl ")};
  auto r = parse_compact_response("<summary>facts</summary>", {assistant("kept")}, 10, 2, std::nullopt, extras);
  ASSERT_EQ(r.summary_messages.size(), 1u);
  const auto& text = std::get<LlmContent::Text>(r.summary_messages[0].content[0].value).text;
  EXPECT_TRUE(text.starts_with("<compact_summary>\nThis session is being continued"));
  EXPECT_NE(text.find("\n\nSummary:\nfacts\n\nIf you need specific details"), std::string::npos);
  EXPECT_NE(text.find("read the full transcript at /t/x.jsonl\n\nExtension instructions to preserve:\n- keep "
                      "plan\n-  spaced \n</compact_summary>"),
            std::string::npos);
  // The raw response, tags included, is kept here; only the message text has the tags removed.
  EXPECT_EQ(r.summary, "<summary>facts</summary>");
  EXPECT_EQ(r.pre_tokens, 10u);
  EXPECT_GT(r.post_tokens, 0u);

  // A path of spaces counts as no path, and an empty list adds no heading.
  CompactExtras blank{{}, std::string("   ")};
  auto plain = parse_compact_response("x", {}, 0, 0, std::nullopt, blank);
  const auto& t2 = std::get<LlmContent::Text>(plain.summary_messages[0].content[0].value).text;
  EXPECT_EQ(t2.find("transcript"), std::string::npos);
  EXPECT_EQ(t2.find("Extension instructions"), std::string::npos);
}

TEST(ContextOverflow, PhrasesAndExclusions) {
  EXPECT_TRUE(is_context_overflow_error("This exceeds the MAXIMUM CONTEXT length"));
  // Mention of a rate limit wins over the overflow phrase beside it.
  EXPECT_FALSE(is_context_overflow_error("prompt too long; rate limit exceeded"));
  EXPECT_FALSE(is_context_overflow_error("server error"));
}

TEST(DeterministicSummary, ListsRecentMessagesAndCutsLongOnes) {
  // At 321 characters the first text is one over the limit, so it is cut to 320 and gets `...`.
  std::vector<LlmMessage> messages = {user(std::string(321, 'x')), assistant("answer"), user("next"),
                                      assistant("ok")};
  // Keeping one turn leaves `next` and `ok` in place, so the summary reports 2 earlier messages.
  auto r = deterministic_compact_summary(messages, std::nullopt, {}, 1);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->summary.starts_with("1. Primary Request and Intent:\n   - Compacted 2 earlier messages.\n"));
  EXPECT_NE(r->summary.find("6. All user messages:\n   - " + std::string(320, 'x') + "...\n   - assistant: answer\n"),
            std::string::npos);
  EXPECT_TRUE(r->summary.ends_with("9. Optional Next Step:\n   - (none)"));
  const auto& text = std::get<LlmContent::Text>(r->summary_messages[0].content[0].value).text;
  EXPECT_NE(text.find("\n\nSummary:\n1. Primary Request and Intent:"), std::string::npos);
  EXPECT_EQ(truncate_for_fallback("  short  "), "short");
}

// The factor applies to the total, rounded up once. Rounding the parts separately would give 10 +
// 2 = 12 in the second case, not 11.
TEST(ConversationEstimate, ScalesByFourThirds) {
  // One message with a 4-character text: 1 + 6 = 7 tokens; ceil(28 / 3) = 10.
  EXPECT_EQ(estimate_conversation_tokens({user("abcd")}, std::nullopt), 10u);
  // An empty system prompt still counts 1: ceil(32 / 3) = 11.
  EXPECT_EQ(estimate_conversation_tokens({user("abcd")}, std::string()), 11u);
}

}  // namespace
}  // namespace quorvane::context::compaction
