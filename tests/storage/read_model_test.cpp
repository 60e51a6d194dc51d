// Tests of the read-model fold: message building, tool-call grouping, phases, continuation
// cursors, child links, extension index, deletion reset and the unresolved-call query.
#include "storage/read_model.hpp"

#include <gtest/gtest.h>

#include "core/llm/prepare.hpp"

namespace quorvane::storage {
namespace {

namespace pl = core::payload;
using core::llm::LlmContent;
using core::llm::LlmMessage;
using core::llm::LlmRole;

// Feeds hand-built events one at a time into a SessionReadModel through apply_event and checks the
// state the fold leaves behind. Events get a chosen sequence number, or none, and one fixed
// timestamp, so stamps and dates can be compared exactly. A requested call and its completion are
// tied together by the call id alone. Each test starts from a fresh model, and the order of its
// events matters: the expected phase, grouping and stamps depend on all that was applied before.
core::Event ev(std::optional<std::uint64_t> seq, core::EventPayload payload) {
  auto e = core::Event::create("s", std::nullopt, std::move(payload));
  e.seq = seq;
  e.timestamp = core::Timestamp{1740821405, 120000000};
  return e;
}

// The default tool name is the same as in `requested`, so a test can pair a call with its result
// by giving just the id.
pl::ToolCallCompleted completed(std::string id, std::string tool = "read") {
  pl::ToolCallCompleted p;
  p.call_id = std::move(id);
  p.tool_name = std::move(tool);
  p.result.content = "out";
  return p;
}

// The arguments are fixed, which lets the grouping test compare a whole tool-call part, arguments
// included.
pl::ToolCallRequested requested(std::string id, std::string tool = "read") {
  return pl::ToolCallRequested{std::move(id), std::move(tool), nlohmann::json{{"path", "a"}}};
}

TEST(ReadModelFold, UserMessageParts) {
  using A = core::MessageAttachment;
  // `want` is the complete content list in order, so an extra or misplaced part fails the case
  // too.
  struct Case {
    std::string text;
    std::vector<A> attachments;
    std::vector<LlmContent> want;
  };
  // Empty text gives an empty part only when nothing else is there; beside an attachment it is
  // dropped. An image goes before the text. Media types are matched strictly: upper-case IMAGE/PNG
  // and a bare "image" both fall back to a text attachment. In the file name, quotes and
  // ampersands are escaped but an opening angle bracket is not, and an escaped quote must not have
  // its own ampersand escaped again. The body is copied unchanged.
  const std::vector<Case> cases = {
      {"", {}, {LlmContent::text("")}},
      {"hi", {{"a.png", "QUJD", "image/png"}}, {LlmContent::image("QUJD", "image/png", "a.png"), LlmContent::text("hi")}},
      {"", {{"x\"&quot;<y", "body & \"q\"", "IMAGE/PNG"}},
       {LlmContent::text("<attachment filename=\"x&quot;&amp;quot;<y\" media_type=\"IMAGE/PNG\">\nbody & \"q\"\n"
                         "</attachment>")}},
      {"", {{"f", "c", "image"}}, {LlmContent::text("<attachment filename=\"f\" media_type=\"image\">\nc\n</attachment>")}},
  };
  for (const auto& c : cases) {
    auto model = SessionReadModel::create("s");
    pl::UserMessage p;
    p.text = c.text;
    p.attachments = c.attachments;
    model.apply_event(ev(3, p));
    ASSERT_EQ(model.messages.size(), 1u);
    EXPECT_EQ(model.messages[0].message.role, LlmRole::User);
    EXPECT_EQ(model.messages[0].message.content, c.want);
    EXPECT_EQ(model.messages[0].updated_seq, 3u);
    EXPECT_EQ(model.phase, SessionPhase::Thinking);
  }
}

TEST(ReadModelFold, ToolCallsGroupAndPhasesFollowPendingCalls) {
  auto model = SessionReadModel::create("s");
  model.apply_event(ev(0, pl::SessionStarted{"/w", "m", std::nullopt, std::nullopt, std::nullopt}));
  // The creation time comes from the event's own timestamp: 1740821405 seconds plus 120,000,000
  // nanoseconds prints with the fraction .120.
  EXPECT_EQ(model.created_at, "2025-03-01T09:30:05.120+00:00");
  model.apply_event(ev(1, pl::ToolCallRequested{"c0", "read", nullptr}));  // on a conversation without a reply
  model.apply_event(ev(2, pl::AssistantMessageCompleted{"m1", "let me look", std::string("r")}));
  model.apply_event(ev(3, requested("a")));
  model.apply_event(ev(4, requested("b", "grep")));
  // Message 0 was opened by c0, which had no reply to join. Calls a and b join m1 as parts 1 and 2
  // behind its text, and each moves the reply's stamp on, from 2 to 4.
  ASSERT_EQ(model.messages.size(), 2u);
  const auto& reply = model.messages[1];
  EXPECT_EQ(reply.updated_seq, 4u);
  ASSERT_EQ(reply.message.content.size(), 3u);
  EXPECT_EQ(reply.message.content[2], LlmContent::tool_call("b", "grep", nlohmann::json{{"path", "a"}}));
  EXPECT_EQ(reply.message.reasoning_content, "r");
  EXPECT_EQ(model.phase, SessionPhase::CallingTool);

  // Three calls are pending here: c0, a and b. One result, or a compaction that ends in between,
  // must not leave CallingTool; that happens only when c0, the last of them, completes at 8.
  model.apply_event(ev(5, completed("a")));
  EXPECT_EQ(model.phase, SessionPhase::CallingTool);
  model.apply_event(ev(6, pl::CompactionCompleted{}));
  EXPECT_EQ(model.phase, SessionPhase::CallingTool);
  model.apply_event(ev(7, completed("b", "grep")));
  model.apply_event(ev(8, completed("c0")));
  EXPECT_EQ(model.phase, SessionPhase::Thinking);
  model.apply_event(ev(9, requested("d")));  // after a tool message: a new reply
  EXPECT_EQ(model.messages.back().message.role, LlmRole::Assistant);
  EXPECT_EQ(model.messages.back().message.content.size(), 1u);

  model.apply_event(ev(10, pl::CompactionStarted{}));
  EXPECT_EQ(model.phase, SessionPhase::Compacting);
  pl::CompactBoundaryCreated boundary;
  boundary.trigger = "auto_threshold";
  // Copied so that the comparison below proves that boundaries leave the conversation untouched.
  const auto before = model.messages;
  // The trigger decides the phase: an automatic boundary stays in Compacting, a manual one goes to
  // Idle. Both are recorded with the sequence number of their event.
  model.apply_event(ev(11, boundary));
  EXPECT_EQ(model.phase, SessionPhase::Compacting);
  boundary.trigger = "manual_command";
  model.apply_event(ev(12, boundary));
  EXPECT_EQ(model.phase, SessionPhase::Idle);
  EXPECT_EQ(model.messages, before);
  ASSERT_EQ(model.compact_boundaries.size(), 2u);
  EXPECT_EQ(model.compact_boundaries[1].seq, 12u);

  model.apply_event(ev(13, pl::TurnAbortedContext{}));
  EXPECT_EQ(model.messages.back().source, "turn_aborted");
  // Pins the length of the note: the empty frame with its two line breaks plus 187 bytes, so a
  // change of wording shows up here.
  EXPECT_EQ(turn_aborted_note().size(), std::string("<turn_aborted>\n\n</turn_aborted>").size() + 187);
  model.apply_event(ev(14, pl::TurnCompleted{"stop"}));
  // Call d never got a result, yet nothing may be pending once the turn has completed.
  EXPECT_TRUE(model.pending_tool_calls.empty());
  EXPECT_EQ(model.phase, SessionPhase::Idle);
  EXPECT_EQ(model.latest_seq, 14u);
}

// Input injected while a reply's calls run is stored between the calls and their results;
// the conversation places it after the results, so the exchange survives request cleaning.
TEST(ReadModelFold, InputStoredWhileCallsRunFollowsTheirResults) {
  auto user = [](std::string text) {
    pl::UserMessage p;
    p.text = std::move(text);
    return p;
  };
  auto model = SessionReadModel::create("s");
  model.apply_event(ev(1, user("go")));
  model.apply_event(ev(2, pl::AssistantMessageCompleted{"m1", "", std::nullopt}));
  model.apply_event(ev(3, requested("a")));
  model.apply_event(ev(4, user("notice 1")));
  model.apply_event(ev(5, requested("b")));
  model.apply_event(ev(6, completed("a")));
  model.apply_event(ev(7, user("notice 2")));
  model.apply_event(ev(8, completed("b")));
  model.apply_event(ev(9, user("after the results")));

  // Each message becomes one string of role, texts or call ids, and stamp, so a single comparison
  // covers order, grouping and sequence numbers.
  std::vector<std::string> shape;
  for (const auto& m : model.messages) {
    std::string item = m.message.role == LlmRole::User ? "user:" : m.message.role == LlmRole::Tool ? "tool:" : "reply:";
    for (const auto& part : m.message.content) {
      if (const auto* text = part.get_if<LlmContent::Text>()) item += std::string(text->text.view());
      if (const auto* call = part.get_if<LlmContent::ToolCall>()) item += call->call_id;
      if (const auto* result = part.get_if<LlmContent::ToolResult>()) item += result->tool_call_id;
    }
    shape.push_back(item + "@" + std::to_string(m.updated_seq));
  }
  // The reply stays open past notice 1, so b still joins it at 5. Both notices end up behind the
  // last result and take its number 8 instead of their own 4 and 7, which keeps the stamps from
  // running backwards along the list.
  EXPECT_EQ(shape, (std::vector<std::string>{"user:go@1", "reply:ab@5", "tool:a@6", "tool:b@8", "user:notice 1@8",
                                             "user:notice 2@8", "user:after the results@9"}));
  std::vector<LlmMessage> plain;
  for (const auto& m : model.messages) plain.push_back(m.message);
  // An equal count shows that the cleaning dropped or merged none of the seven messages.
  EXPECT_EQ(core::llm::normalize_messages(plain).size(), model.messages.size());

  // A result for a call of no open reply is appended as before.
  model.apply_event(ev(10, completed("z")));
  EXPECT_EQ(model.messages.back().message.role, LlmRole::Tool);
  EXPECT_EQ(model.messages.size(), 8u);
}

TEST(ReadModelFold, ContinuationKeepsMessagesAfterCursor) {
  // The stored messages have numbers 5, 13 and 20. Cursor 12, with or without a plus sign, drops 5
  // and keeps two. A cursor that is not a whole unsigned 64-bit number cuts nothing: negative,
  // empty, trailing letters, a lone sign, or 18446744073709551616, which is one too large.
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"+12", 2}, {"12", 2}, {"-5", 3}, {"", 3}, {"12a", 3}, {"18446744073709551616", 3}, {"+", 3}};
  for (const auto& [cursor, kept] : cases) {
    auto model = SessionReadModel::create("s");
    for (std::uint64_t seq : {5u, 13u, 20u}) model.apply_event(ev(seq, pl::UserMessage{"", "u", {}}));
    pl::SessionContinuedFromCompaction p;
    p.parent_cursor = cursor;
    p.context_messages = {LlmMessage::text(LlmRole::User, "ctx")};
    p.retained_messages = {LlmMessage::text(LlmRole::User, "kept")};
    model.apply_event(ev(30, p));
    // One message from the continuation event itself, stamped 30, stands ahead of the kept ones,
    // which retain their own numbers.
    ASSERT_EQ(model.messages.size(), 1 + kept) << cursor;
    EXPECT_EQ(model.messages[0].updated_seq, 30u);
    EXPECT_EQ(model.messages.back().updated_seq, 20u);
    ASSERT_EQ(model.context_messages.size(), 1u);
    EXPECT_EQ(model.context_messages[0].updated_seq, 30u);
  }
}

TEST(ReadModelFold, LinksIndexDeletionAndSequenceNumbers) {
  auto model = SessionReadModel::create("s");
  model.apply_event(ev(0, pl::SessionStarted{"/w", "m", "p", std::nullopt, "ext"}));
  // A completion for a child that was never spawned must not create a link.
  model.apply_event(ev(std::nullopt, pl::AgentSessionCompleted{"ghost", "f", "sum"}));
  EXPECT_TRUE(model.agent_sessions.empty());
  model.apply_event(ev(2, pl::AgentSessionSpawned{"c1", "agent", "task", std::nullopt, "call"}));
  model.apply_event(ev(3, pl::AgentSessionFailed{"c1", "f1", "bad"}));
  // The later outcome replaces the earlier one: the summary is set and the error cleared, while
  // the tool call id from the spawn stays.
  model.apply_event(ev(4, pl::AgentSessionCompleted{"c1", "f2", "done"}));
  ASSERT_EQ(model.agent_sessions.size(), 1u);
  EXPECT_EQ(model.agent_sessions[0].status, AgentSessionStatus::Completed);
  EXPECT_EQ(model.agent_sessions[0].summary, "done");
  EXPECT_EQ(model.agent_sessions[0].error, std::nullopt);
  EXPECT_EQ(model.agent_sessions[0].tool_call_id, "call");
  model.apply_event(ev(5, pl::AgentSessionRecycled{"c1"}));
  EXPECT_TRUE(model.agent_sessions.empty());

  for (const char* ext : {"x", "y", "x"}) model.apply_event(ev(9, pl::ExtensionEvent{ext, "t", 1, nullptr}));
  // The index holds positions in the entry list, not sequence numbers: all three events carry 9,
  // yet x is found at 0 and 2.
  EXPECT_EQ(model.extension_events.by_extension,
            (std::map<std::string, std::vector<std::uint64_t>>{{"x", {0, 2}}, {"y", {1}}}));
  model.apply_event(ev(7, pl::UserMessage{"", "late", {}}));  // out of order: latest_seq stays
  model.apply_event(ev(std::nullopt, pl::UserMessage{"", "none", {}}));
  EXPECT_EQ(model.latest_seq, 9u);
  // A message whose event has no number is stamped 0.
  EXPECT_EQ(model.messages.back().updated_seq, 0u);

  model.apply_event(ev(10, pl::SystemPromptConfigured{"sys", "fp", std::nullopt}));
  model.apply_event(ev(11, pl::SessionDeleted{}));
  // Deletion empties the conversation, extension entries and prompt but keeps the session's
  // identity: directory, parent and creation time. The deletion event still advances latest_seq.
  EXPECT_TRUE(model.messages.empty());
  EXPECT_TRUE(model.extension_events.entries.empty());
  EXPECT_EQ(model.system_prompt, std::nullopt);
  EXPECT_EQ(model.working_dir, "/w");
  EXPECT_EQ(model.parent_session_id, "p");
  EXPECT_EQ(model.latest_seq, 11u);
  EXPECT_FALSE(model.created_at.empty());
}

TEST(ReadModelFold, UnresolvedToolCalls) {
  auto base = [] {
    auto m = SessionReadModel::create("s");
    m.apply_event(ev(1, pl::AssistantMessageCompleted{"", "", std::nullopt}));
    m.apply_event(ev(2, requested("A")));
    m.apply_event(ev(3, requested("B")));
    // Clearing the pending set by hand leaves the messages as the only place where open calls can
    // be found.
    m.pending_tool_calls.clear();
    return m;
  };
  auto answered = base();
  answered.apply_event(ev(4, completed("A")));
  EXPECT_EQ(answered.unresolved_tool_calls(), (std::vector<UnresolvedToolCall>{{"B", "read"}}));

  auto after_user = answered;
  // A later user message closes the matter: B still has no result but is no longer reported.
  after_user.apply_event(ev(5, pl::UserMessage{"", "next", {}}));
  EXPECT_TRUE(after_user.unresolved_tool_calls().empty());

  auto both = base();
  both.pending_tool_calls.insert("B");
  // Pending calls come first, then the rest of the reply's calls, and B is not listed twice.
  EXPECT_EQ(both.unresolved_tool_calls(), (std::vector<UnresolvedToolCall>{{"B", "read"}, {"A", "read"}}));
}

}  // namespace
}  // namespace quorvane::storage
