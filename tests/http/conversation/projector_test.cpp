// The conversation projector: which client fan-out items reach a session's stream, and as
// which events.
#include <gtest/gtest.h>

#include <atomic>

#include "http/conversation/conversation_fixture.hpp"
#include "http/conversation/projector.hpp"
#include "http/conversation/sse.hpp"
#include "support/async/runtime.hpp"

namespace quorvane::http::conversation {
namespace {

using testing::as_message;
using testing::event_of;
using testing::events_data;

// Drives the projector's coroutine from plain test code and returns what reached the stream as
// JSON text. The projector keeps state between calls, so the order of calls within a test is part
// of the test.
struct ProjectorFixture {
  support::Runtime runtime{2};
  // Atomic because the callback adds to it inside a coroutine, which may run on another thread
  // than the test that reads it. It is declared before the projector, whose callback refers to it.
  std::atomic<int> cursor_reads{0};
  ConversationProjector projector;

  // The callback holds `this`, so the fixture must stay where it was built; the atomic member
  // already rules out copying and moving it.
  explicit ProjectorFixture(ProjectorSeed seed)
      : projector(std::move(seed), [this]() -> support::Awaitable<std::string> {
          // No event in these tests has the number 99, so a cursor of "99" in an expected text
          // proves that it came from this callback.
          ++cursor_reads;
          co_return std::string("99");
        }) {}

  // Waits for the projection and joins the data of its chunks with line feeds. An empty result
  // stands for nothing sent.
  std::string project(core::ServerMessage message) {
    return events_data(runtime.block_on(projector.project(std::move(message))));
  }
  std::string project(core::Event event) { return project(as_message(std::move(event))); }
};

// A stream of "s1" with one running child, "k1". No phase is recorded for the child, so its first
// phase counts as a change. Without a replay number the projector starts with no cursor of its
// own.
ProjectorSeed seed_with_child(std::optional<std::uint64_t> last_replayed = std::nullopt) {
  ProjectorSeed seed;
  seed.session_id = "s1";
  seed.last_replayed_seq = last_replayed;
  // Both directions have to be seeded and agree, since child events are looked up by their session
  // and reported under the first id.
  seed.tracking.current["k1"] = "k1";
  seed.tracking.owner["k1"] = "k1";
  return seed;
}

TEST(ConversationProjector, OwnEventsAfterTheReplayWithTheirCursor) {
  ProjectorFixture f(seed_with_child(5));
  const std::string user = R"({"type":"user_message","message_id":"u1","text":"hi","attachments":[]})";
  // The bound is inclusive: 5 was already replayed and is dropped, and 6 is the first to pass.
  EXPECT_EQ(f.project(event_of(user, 5)), "");
  EXPECT_EQ(f.project(event_of(user, 6)),
            R"({"sessionId":"s1","cursor":{"value":"6"},"delta":{"kind":"appendBlock","block":{"kind":"user","id":"u1","text":"hi"}}})");
  // The user message made the conversation non-empty: a later idle state allows compaction.
  EXPECT_EQ(f.project(event_of(R"({"type":"turn_completed","finish_reason":"stop"})", 7, "t1")),
            R"({"sessionId":"s1","cursor":{"value":"7"},"delta":{"kind":"updateControlState","control":{"phase":"idle","canSubmitPrompt":true,"canRequestCompact":true,"compactPending":false,"compacting":false}}})");
  // An event never stored carries the cursor of the last stored one; storage is not read.
  EXPECT_EQ(f.project(event_of(R"({"type":"assistant_text_delta","message_id":"m","delta":"x"})", std::nullopt)),
            R"({"sessionId":"s1","cursor":{"value":"7"},"delta":{"kind":"patchBlock","blockId":"m","textDelta":"x"}})");
  EXPECT_EQ(f.cursor_reads, 0);
}

// With neither a replay nor a stored event before it, the projector has no cursor to attach and
// must ask for one. The answer is kept, so the second delta does not ask again.
TEST(ConversationProjector, UnstoredEventReadsTheLatestCursorOnce) {
  ProjectorFixture f(seed_with_child());
  const std::string delta = R"({"type":"assistant_text_delta","message_id":"m","delta":"x"})";
  EXPECT_EQ(f.project(event_of(delta)),
            R"({"sessionId":"s1","cursor":{"value":"99"},"delta":{"kind":"patchBlock","blockId":"m","textDelta":"x"}})");
  f.project(event_of(delta));
  EXPECT_EQ(f.cursor_reads, 1);
}

TEST(ConversationProjector, ChildSessionsReportPhaseChanges) {
  ProjectorFixture f(seed_with_child());
  // Child events carry the number 3, yet the expected cursor is "99". The number belongs to the
  // child's own log and must not be used as a position in the log of "s1".
  auto child = [](std::string payload) { return event_of(payload, 3, "ct", "k1"); };
  // Stops inside the agentSession object, so each case adds the members that vary and three
  // closing braces, for the agent session, the delta and the envelope.
  const std::string prefix = R"({"sessionId":"s1","cursor":{"value":"99"},"delta":{"kind":"agentSessionUpdated","agentSession":{"childSessionId":"k1",)";
  EXPECT_EQ(f.project(child(R"({"type":"turn_started"})")), prefix + R"("phase":"thinking"}}})");
  // The phase is still thinking, so the repeat is not sent.
  EXPECT_EQ(f.project(child(R"({"type":"turn_started"})")), "");
  EXPECT_EQ(f.project(child(R"({"type":"tool_call_started","call_id":"c","tool_name":"grep"})")),
            prefix + R"("phase":"calling_tool","currentTool":"grep"}}})");
  // Unlike the repeated turn start, this is sent although phase and tool are unchanged.
  EXPECT_EQ(f.project(child(R"({"type":"tool_call_requested","call_id":"c","tool_name":"grep","arguments":{}})")),
            prefix + R"("phase":"calling_tool","currentTool":"grep"}}})");
  // The session's own stream has a compacting phase, but a child's compaction is not reported.
  EXPECT_EQ(f.project(child(R"({"type":"compaction_started"})")), "");
  EXPECT_EQ(f.project(child(R"({"type":"user_message","message_id":"u","text":"t","attachments":[]})")), "");
  EXPECT_EQ(f.project(child(
                R"({"type":"tool_call_completed","call_id":"c","tool_name":"grep","result":{"call_id":"c","content":"","is_error":false,"metadata":{}}})")),
            prefix + R"("phase":"thinking"}}})");
  // A session that is neither ours nor a tracked child.
  EXPECT_EQ(f.project(event_of(R"({"type":"turn_started"})", 1, "t", "other")), "");

  // The child continues in a new session after a compaction: reported under its first id.
  EXPECT_EQ(f.project(event_of(
                R"({"type":"session_continued_from_compaction","parent_session_id":"k1","parent_cursor":"3","summary":"S","context_messages":[],"retained_messages":[]})",
                0, std::nullopt, "k1b")),
            "");
  // The event comes from "k1b" but the prefix still says "k1", so the client keeps updating the
  // same agent entry.
  EXPECT_EQ(f.project(event_of(R"({"type":"assistant_message_started","message_id":"m"})", 1, "t", "k1b")),
            prefix + R"("phase":"streaming"}}})");
  // Streaming to thinking would be a change worth sending. Nothing comes out because the old
  // session id no longer leads to the child after the move.
  EXPECT_EQ(f.project(event_of(R"({"type":"turn_started"})", 2, "t", "k1")), "");
}

// Messages that belong to no session log: those with a place in the conversation are sent under
// "s1" with the cursor read from the callback, the rest are dropped.
TEST(ConversationProjector, ServerWideMessages) {
  ProjectorFixture f(seed_with_child());
  // The result text is only white space and the command failed, so the error falls back to
  // "/deploy failed".
  auto failed = events_data(f.runtime.block_on(
      f.projector.project(core::ServerMessage{core::ExtensionCommandResultPayload{"deploy", " \n ", true}})));
  EXPECT_NE(failed.find(R"("delta":{"kind":"appendBlock","block":{"kind":"error","id":"cmd-)"), std::string::npos)
      << failed;
  EXPECT_NE(failed.find(R"(,"message":"/deploy failed"}})"), std::string::npos) << failed;
  // The id is not known in advance, so its form is checked instead: after the four characters of
  // "cmd-" come 36 more, with a hyphen at index 8 as in the text form of a UUID.
  auto id_start = failed.find("cmd-") + 4;
  EXPECT_EQ(failed.substr(id_start, 36).size(), 36u);
  EXPECT_EQ(failed[id_start + 8], '-');

  // A success gets no fallback text: the note is sent with an empty text.
  auto note = f.project(core::ServerMessage{core::ExtensionCommandResultPayload{"deploy", "", false}});
  EXPECT_NE(note.find(R"("kind":"systemNote","id":"cmd-)"), std::string::npos) << note;
  EXPECT_NE(note.find(R"(,"text":""}})"), std::string::npos) << note;

  EXPECT_EQ(f.project(core::ServerMessage{core::StatusItemUpdatePayload{"git", "main"}}),
            R"({"sessionId":"s1","cursor":{"value":"99"},"delta":{"kind":"statusItemUpdate","id":"git","text":"main"}})");
  EXPECT_EQ(f.project(core::ServerMessage{core::ExtensionRegistryChanged{}}),
            R"({"sessionId":"s1","cursor":{"value":"99"},"delta":{"kind":"extensionRegistryChanged"}})");
  // From here on the kinds have no delta in a conversation and must leave the stream silent.
  EXPECT_EQ(f.project(core::ServerMessage{core::ServerErrorPayload{40400, "No active turn"}}), "");
  EXPECT_EQ(f.project(core::ServerMessage{core::SessionListPayload{}}), "");
  EXPECT_EQ(f.project(core::ServerMessage{core::UiRequest{}}), "");
  EXPECT_EQ(f.project(core::ServerMessage{core::SessionResumedPayload{}}), "");
  EXPECT_EQ(f.project(core::ServerMessage{core::ExtensionCommandListPayload{}}), "");
}

TEST(ConversationProjector, EnvelopeFraming) {
  auto text = sse_envelope_event(ConversationEnvelope{"s1", Cursor{"42"}, delta::RehydrateRequired{}});
  EXPECT_EQ(text,
            "event: conversation\n"
            R"(data: {"sessionId":"s1","cursor":{"value":"42"},"delta":{"kind":"rehydrateRequired"}})"
            "\n\n");
  // In server-sent events a line break ends a field, so each line of the data needs its own "data:
  // " prefix. The blank line then closes the event.
  EXPECT_EQ(sse_event("conversation", "a\nb"), "event: conversation\ndata: a\ndata: b\n\n");
}

}  // namespace
}  // namespace quorvane::http::conversation
