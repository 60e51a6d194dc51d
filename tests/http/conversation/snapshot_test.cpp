// The conversation snapshot document built from a read model: the whole document for one
// conversation with every block kind, then the title and control rules.
#include <gtest/gtest.h>

#include "core/event.hpp"
#include "core/payload.hpp"
#include "http/conversation/deltas.hpp"
#include "http/conversation/snapshot.hpp"
#include "server/server_event_bus.hpp"
#include "storage/read_model.hpp"

namespace quorvane::http::conversation {
namespace {

namespace llm = core::llm;
using storage::SequencedLlmMessage;

// Builds one read-model message for the cases below. `source` and `name` stay unset unless a case
// needs them, and the other fields keep their defaults.
SequencedLlmMessage message(llm::LlmRole role, std::vector<llm::LlmContent> content,
                            std::optional<std::string> source = std::nullopt,
                            std::optional<std::string> name = std::nullopt) {
  SequencedLlmMessage m;
  m.message.role = role;
  m.message.content = std::move(content);
  m.message.name = std::move(name);
  m.source = std::move(source);
  return m;
}

TEST(ConversationSnapshot, WholeDocumentInMemberOrder) {
  auto model = storage::SessionReadModel::create("s1");
  model.working_dir = "/home/u/proj";
  // Comes out as the string "42" in the cursor, not as a number.
  model.latest_seq = 42;
  model.phase = SessionPhase::CallingTool;
  // Block ids come from the position in this list, and messages without a block still count: the
  // named tool text at index 4 becomes snapshot-message-4. The blank assistant text and the
  // message with source turn_aborted give no block. The result for c1 is folded into its call's
  // block, while c7, which has no call, gets a block of its own with the name "tool" and status
  // error.
  model.messages = {
      message(llm::LlmRole::User, {llm::LlmContent::text("fix it"), llm::LlmContent::image("QQ==", "image/png")}),
      message(llm::LlmRole::Assistant, {llm::LlmContent::text("  "),
                                        llm::LlmContent::tool_call("c1", "read", {{"path", "a.txt"}}),
                                        llm::LlmContent::tool_call("c2", "shell", {{"command", "make"}})}),
      message(llm::LlmRole::User, {llm::LlmContent::text("stopped")}, "turn_aborted"),
      message(llm::LlmRole::Tool, {llm::LlmContent::tool_result("c1", "body", false),
                                   llm::LlmContent::tool_result("c7", "orphan", true)}),
      message(llm::LlmRole::Tool, {llm::LlmContent::text("plain")}, std::nullopt, "grep"),
      message(llm::LlmRole::System, {llm::LlmContent::text("note")}),
  };
  storage::CompactBoundaryView older;
  older.seq = 5;
  older.summary = "old";
  older.trigger = "auto_threshold";
  storage::CompactBoundaryView newer;
  newer.seq = 9;
  newer.summary = "new";
  newer.trigger = "manual_command";
  newer.pre_tokens = 10;
  newer.post_tokens = 2;
  newer.transcript_path = "/t.md";
  // The newer boundary stands first in the list. Two boundaries still give a single compactSummary
  // block, the one with seq 9, and it goes ahead of the messages.
  model.compact_boundaries = {newer, older};
  storage::PendingToolInteractionView pending;
  pending.content = "Choose";
  pending.metadata.value = nlohmann::json{{"q", 1}};
  // Keyed by the call id. As c2 has no result yet, its block stays streaming and takes its text
  // and metadata from this view.
  model.pending_tool_interactions["c2"] = pending;
  storage::AgentSessionLinkView link;
  link.child_session_id = "k1";
  link.agent_name = "explorer";
  link.task = "look";
  // No status is set on the link, so the document's "running" comes from the default.
  model.agent_sessions = {link};

  // The message still being written is not in the model. It is passed separately and becomes the
  // last block, with status streaming.
  server::LiveMessageView live{"m9", "par", std::nullopt};
  auto json = conversation_snapshot_json(build_conversation_snapshot(model, live));
  // The comparison is on the raw string, so a change in member order fails here as well as a
  // change in a value.
  EXPECT_EQ(json,
            R"({"sessionId":"s1","sessionTitle":"fix it","cursor":{"value":"42"},"phase":"calling_tool",)"
            R"("control":{"phase":"calling_tool","canSubmitPrompt":false,"canRequestCompact":false,"compactPending":false,"compacting":false},)"
            R"("blocks":[)"
            R"({"kind":"compactSummary","id":"compact-current","summary":"new","trigger":"manual_command","preTokens":10,"postTokens":2,"transcriptPath":"/t.md"},)"
            R"({"kind":"user","id":"snapshot-message-0","text":"fix it","attachments":[{"filename":"image-2.png","content":"QQ==","mediaType":"image/png"}]},)"
            R"({"kind":"toolCall","id":"c1","name":"read","arguments":"a.txt","text":"body","status":"complete","argumentsJson":{"path":"a.txt"}},)"
            R"({"kind":"toolCall","id":"c2","name":"shell","arguments":"$ make","text":"Choose","status":"streaming","metadata":{"q":1},"argumentsJson":{"command":"make"}},)"
            R"({"kind":"toolCall","id":"c7","name":"tool","arguments":"","text":"orphan","status":"error"},)"
            R"({"kind":"toolCall","id":"snapshot-message-4","name":"grep","arguments":"","text":"plain","status":"complete"},)"
            R"({"kind":"systemNote","id":"snapshot-message-5","text":"note"},)"
            R"({"kind":"assistant","id":"m9","text":"par","status":"streaming"}],)"
            R"("agentSessions":[{"childSessionId":"k1","agentName":"explorer","task":"look","status":"running"}]})");
}

// The snapshot shows an approval that waits exactly as the stream patched it into the block,
// and stops showing it once the approval is answered or its turn ends without an answer.
TEST(ConversationSnapshot, AnOpenApprovalShowsOnItsBlockAsTheStreamSentIt) {
  namespace pl = core::payload;
  auto model = storage::SessionReadModel::create("s1");
  // Applies the event to the model and hands the same event back, so that the test can also run it
  // through the stream's delta code.
  auto fold = [&](core::EventPayload payload) {
    auto event = core::Event::create("s1", std::string("t1"), std::move(payload));
    model.apply_event(event);
    return event;
  };
  // Builds a new snapshot on each call, so it shows the model as folded so far. A block without
  // metadata and a missing block both return nullopt; the recorded failure tells them apart.
  auto metadata_of = [&](const std::string& call_id) -> std::optional<nlohmann::json> {
    const auto snapshot = build_conversation_snapshot(model, std::nullopt);
    for (const auto& entry : snapshot.blocks)
      if (const auto* tool = std::get_if<block::ToolCall>(&entry); tool && tool->id == call_id) return tool->metadata;
    ADD_FAILURE() << "no block for " << call_id;
    return std::nullopt;
  };
  fold(pl::UserMessage{"u1", "build it", {}});
  fold(pl::ToolCallRequested{"c1", "shell", {{"command", "make"}}});
  auto asked = fold(pl::ToolApprovalRequested{"c1", "shell", "Run shell command?\nmake", "shell:shell",
                                              core::ApprovalSource::core, {{"command", "make"}}});
  // A second approval opens while the first still waits, so the two must be kept apart by call id.
  fold(pl::ToolCallRequested{"c2", "read", {{"path", ".env"}}});
  fold(pl::ToolApprovalRequested{"c2", "read", "Access sensitive path `.env`?", std::nullopt,
                                 core::ApprovalSource::extension, {{"path", ".env"}}});

  // The ASSERT on the size protects the access to the first element below.
  auto streamed = deltas_for_event(asked, true);
  ASSERT_EQ(streamed.size(), 1u);
  EXPECT_EQ(metadata_of("c1"), std::get<delta::PatchToolMetadata>(streamed[0]).metadata);
  // The request for c2 had no rule key, which is written as an explicit null and not left out.
  EXPECT_EQ(metadata_of("c2"), nlohmann::json::parse(
                                   R"({"toolGateApproval":{"pending":true,"prompt":"Access sensitive path `.env`?","ruleKey":null}})"));

  // Answering c2 clears its own block and leaves the approval on c1 open.
  fold(pl::ToolApprovalResolved{"c2", core::ApprovalDecision::allow_once, std::nullopt});
  EXPECT_EQ(metadata_of("c2"), std::nullopt);
  EXPECT_TRUE(metadata_of("c1"));
  // Nobody answered c1. The end of the turn alone has to clear it, or the snapshot would go on
  // asking for a decision on a finished turn.
  fold(pl::TurnCompleted{"aborted"});
  EXPECT_EQ(metadata_of("c1"), std::nullopt);
}

TEST(ConversationSnapshot, TitleFallsBackToTheWorkingDirectory) {
  struct Case {
    std::vector<SequencedLlmMessage> messages;
    std::string working_dir;
    std::string expected;
  };
  // An image without text gives no title, so the last directory name is used. A trailing slash is
  // ignored, while "/" and a path ending in ".." are shown whole. In the last case the message
  // with a source is passed over, and the empty text of the next one counts as the title: the
  // result is "" and not "w".
  const Case cases[] = {
      {{message(llm::LlmRole::User, {llm::LlmContent::image("QQ==", "image/png")})}, "/home/u/proj", "proj"},
      {{}, "/", "/"},
      {{}, "/home/u/proj/", "proj"},
      {{}, "/home/u/..", "/home/u/.."},
      {{message(llm::LlmRole::User, {llm::LlmContent::text("from ext")}, "telegram"),
        message(llm::LlmRole::User, {llm::LlmContent::text("")})},
       "/w",
       ""},
  };
  for (const auto& c : cases) {
    auto model = storage::SessionReadModel::create("s");
    model.messages = c.messages;
    model.working_dir = c.working_dir;
    EXPECT_EQ(session_title(model), c.expected) << c.working_dir;
  }
}

// Walks one model through the states that decide the control flags: empty, with a message,
// compacting, and after an error.
TEST(ConversationSnapshot, ControlAndCursorOfAnEmptyOrCompactingSession) {
  auto model = storage::SessionReadModel::create("s");
  auto idle = build_conversation_snapshot(model, std::nullopt);
  EXPECT_EQ(idle.cursor.value, "0");
  EXPECT_TRUE(idle.control.can_submit_prompt);
  // A session without messages accepts a prompt but has nothing to compact.
  EXPECT_FALSE(idle.control.can_request_compact);
  model.messages = {message(llm::LlmRole::User, {llm::LlmContent::text("x")})};
  EXPECT_TRUE(snapshot_control(model).can_request_compact);
  model.phase = SessionPhase::Compacting;
  auto compacting = snapshot_control(model);
  EXPECT_FALSE(compacting.can_submit_prompt);
  EXPECT_FALSE(compacting.can_request_compact);
  EXPECT_TRUE(compacting.compacting);
  // The message is still in the model, so after an error compaction can be requested again.
  model.phase = SessionPhase::Error;
  EXPECT_TRUE(snapshot_control(model).can_request_compact);
}

}  // namespace
}  // namespace quorvane::http::conversation
