// Stored events to conversation deltas: each event kind to its exact JSON, and the
// bookkeeping of child agent sessions.
#include <gtest/gtest.h>

#include "http/conversation/deltas.hpp"
#include "http/conversation/conversation_fixture.hpp"

namespace quorvane::http::conversation {
namespace {

using testing::deltas_json;
using testing::event_of;

// One row of the table below. The payload is parsed into an event, run through deltas_for_event
// and compared with the expected text byte for byte. The fields are filled by position, so a row
// that sets has_content has to spell out the sequence number and the turn before it, as the
// turn_completed row does with 7, "t1", true.
struct DeltaCase {
  std::string payload;
  std::string expected;
  // The number surfaces in the compact boundary rows: it becomes the parentCursor, so the default
  // gives "7". The row that passes no number gets "0", the value for an event that was never
  // stored.
  std::optional<std::uint64_t> seq = 7;
  // A control state names this turn as activeTurnId while the turn runs. It also decides where a
  // compaction ends: compaction_completed under "t1" goes back to thinking, while
  // compaction_failed without a turn goes to idle.
  std::optional<std::string> turn = "t1";
  // Tells deltas_for_event whether the conversation holds anything to compact. The two rows that
  // set it expect an idle state with canRequestCompact true; the busy phases in the table expect
  // false there.
  bool has_content = false;
};

// Whole array texts are compared, so member order, left-out members and the order of deltas all
// count. A started assistant message, for instance, must append its block before it reports the
// streaming phase. Free-form JSON comes out with sorted keys, {"path":"a.txt","limit":3} becoming
// {"limit":3,"path":"a.txt"}, whereas attachments stay in the order given, b.png before a.png. An
// expected "[]" means the client is told nothing.
TEST(ConversationDeltas, EachEventKindGivesItsExactDeltas) {
  // Shared by two rows, because a turn that starts and a compaction that completes inside a turn
  // must leave the client in the same state.
  const std::string thinking_t1 =
      R"({"kind":"updateControlState","control":{"phase":"thinking","canSubmitPrompt":false,"canRequestCompact":false,"compactPending":false,"compacting":false,"activeTurnId":"t1"}})";
  // The fixture gives its events the id "e1" and the session "s1", and several rows rest on that.
  // Recaps and errors carry no id in their payload, so their blocks take "e1". A boundary that
  // continues into "s1" itself yields nothing, while one into "s2" yields a summary block and then
  // the move. For session_continued_from_compaction the parent is compared instead: parent "s1" is
  // reported and parent "s0" is ignored. An empty metadata object is left out of the block, while
  // {"lines":2} is kept.
  const DeltaCase cases[] = {
      {R"({"type":"session_started","working_dir":"/w","model_id":"m","parent_session_id":null})", "[]"},
      {R"({"type":"custom","name":"n","data":{}})", "[]"},
      {R"({"type":"tool_call_arguments_delta","call_id":"c1","delta":"{"})", "[]"},
      // An interrupted turn's unfinished answer is not kept: the client reloads the snapshot.
      {R"({"type":"turn_aborted_context"})", R"([{"kind":"rehydrateRequired"}])"},
      {R"({"type":"turn_started"})", "[" + thinking_t1 + "]"},
      {R"({"type":"turn_completed","finish_reason":"stop"})",
       R"([{"kind":"updateControlState","control":{"phase":"idle","canSubmitPrompt":true,"canRequestCompact":true,"compactPending":false,"compacting":false}}])",
       7, "t1", true},
      {R"({"type":"user_message","message_id":"u1","text":"hi","attachments":[]})",
       R"([{"kind":"appendBlock","block":{"kind":"user","id":"u1","text":"hi"}}])"},
      {R"({"type":"user_message","message_id":"u1","text":"see","attachments":[{"filename":"b.png","content":"QQ==","mediaType":"image/png"},{"filename":"a.png","content":"Qg==","mediaType":"image/png"}]})",
       R"([{"kind":"appendBlock","block":{"kind":"user","id":"u1","text":"see","attachments":[{"filename":"b.png","content":"QQ==","mediaType":"image/png"},{"filename":"a.png","content":"Qg==","mediaType":"image/png"}]}}])"},
      {R"({"type":"recap_generated","text":"So far","source":"auto"})",
       R"([{"kind":"appendBlock","block":{"kind":"systemNote","id":"e1","text":"So far"}}])"},
      {R"({"type":"error_occurred","code":1,"message":"boom","recoverable":false})",
       R"([{"kind":"appendBlock","block":{"kind":"error","id":"e1","message":"boom"}}])"},
      {R"({"type":"assistant_message_started","message_id":"m1"})",
       R"([{"kind":"appendBlock","block":{"kind":"assistant","id":"m1","text":"","status":"streaming"}},{"kind":"updateControlState","control":{"phase":"streaming","canSubmitPrompt":false,"canRequestCompact":false,"compactPending":false,"compacting":false,"activeTurnId":"t1"}}])"},
      {R"({"type":"assistant_text_delta","message_id":"m1","delta":"He\"llo"})",
       R"([{"kind":"patchBlock","blockId":"m1","textDelta":"He\"llo"}])"},
      {R"({"type":"thinking_delta","message_id":"m1","delta":"hmm"})",
       R"([{"kind":"thinkingDelta","blockId":"m1","delta":"hmm"}])"},
      {R"({"type":"assistant_message_completed","message_id":"m1","text":"Hello","reasoning_content":"r"})",
       R"([{"kind":"finalizeBlock","block":{"kind":"assistant","id":"m1","text":"Hello","reasoningContent":"r","status":"complete"}}])"},
      {R"({"type":"tool_call_started","call_id":"c1","tool_name":"read"})",
       R"([{"kind":"appendBlock","block":{"kind":"toolCall","id":"c1","name":"read","arguments":"","text":"","status":"streaming"}},{"kind":"updateControlState","control":{"phase":"calling_tool","canSubmitPrompt":false,"canRequestCompact":false,"compactPending":false,"compacting":false,"activeTurnId":"t1"}}])"},
      {R"({"type":"tool_call_requested","call_id":"c1","tool_name":"read","arguments":{"path":"a.txt","limit":3}})",
       R"([{"kind":"patchArguments","blockId":"c1","arguments":"a.txt","argumentsJson":{"limit":3,"path":"a.txt"}}])"},
      {R"({"type":"tool_output_delta","call_id":"c1","stream":"stderr","delta":"err"})",
       R"([{"kind":"toolOutput","callId":"c1","stream":"stderr","delta":"err"}])"},
      {R"({"type":"tool_approval_requested","call_id":"c1","tool_name":"shell","prompt":"Run?","rule_key":null,"source":"core","arguments":{}})",
       R"([{"kind":"patchToolMetadata","blockId":"c1","metadata":{"toolGateApproval":{"pending":true,"prompt":"Run?","ruleKey":null}}}])"},
      {R"({"type":"tool_approval_requested","call_id":"c1","tool_name":"shell","prompt":"Run?","rule_key":"shell:ls","source":"core","arguments":{}})",
       R"([{"kind":"patchToolMetadata","blockId":"c1","metadata":{"toolGateApproval":{"pending":true,"prompt":"Run?","ruleKey":"shell:ls"}}}])"},
      {R"({"type":"tool_approval_resolved","call_id":"c1","decision":"allow_once"})",
       R"([{"kind":"patchToolMetadata","blockId":"c1","metadata":{"toolGateApproval":{"pending":false}}}])"},
      {R"({"type":"tool_call_interaction_pending","call_id":"c1","content":"Pick","metadata":{}})",
       R"([{"kind":"patchToolCall","blockId":"c1","text":"Pick"}])"},
      {R"({"type":"tool_call_interaction_pending","call_id":"c1","content":"Pick","metadata":{"z":1,"a":[true]}})",
       R"([{"kind":"patchToolCall","blockId":"c1","text":"Pick","metadata":{"a":[true],"z":1}}])"},
      {R"({"type":"tool_call_completed","call_id":"c1","tool_name":"read","result":{"call_id":"c1","content":"body","is_error":true,"metadata":{}},"arguments":"{\"path\":\"a\"}"})",
       R"([{"kind":"finalizeBlock","block":{"kind":"toolCall","id":"c1","name":"read","arguments":"{\"path\":\"a\"}","text":"body","status":"error"}}])"},
      {R"({"type":"tool_call_completed","call_id":"c1","tool_name":"read","result":{"call_id":"c1","content":"ok","is_error":false,"metadata":{"lines":2}},"arguments":"{}","arguments_json":{"path":"a"}})",
       R"([{"kind":"finalizeBlock","block":{"kind":"toolCall","id":"c1","name":"read","arguments":"{}","text":"ok","status":"complete","metadata":{"lines":2},"argumentsJson":{"path":"a"}}}])"},
      {R"({"type":"compaction_started"})",
       R"([{"kind":"updateControlState","control":{"phase":"compacting","canSubmitPrompt":false,"canRequestCompact":false,"compactPending":false,"compacting":true,"activeTurnId":"t1"}}])"},
      {R"({"type":"compaction_completed","messages_removed":3})", "[" + thinking_t1 + "]"},
      {R"({"type":"compaction_failed","reason":"x"})",
       R"([{"kind":"updateControlState","control":{"phase":"idle","canSubmitPrompt":true,"canRequestCompact":true,"compactPending":false,"compacting":false}}])",
       7, std::nullopt, true},
      {R"({"type":"compact_boundary_created","trigger":"manual_command","pre_tokens":900,"post_tokens":100,"summary":"S","continued_session_id":"s2","base_event_seq":3,"strategy":{"type":"auto"}})",
       R"([{"kind":"appendBlock","block":{"kind":"compactSummary","id":"compact-current","summary":"S","trigger":"manual_command","preTokens":900,"postTokens":100}},{"kind":"sessionContinued","parentSessionId":"s1","newSessionId":"s2","parentCursor":{"value":"7"}}])"},
      {R"({"type":"compact_boundary_created","trigger":"auto_threshold","pre_tokens":1,"post_tokens":0,"summary":"S","transcript_path":"/t.md","continued_session_id":"s2","base_event_seq":3,"strategy":{"type":"auto"}})",
       R"([{"kind":"appendBlock","block":{"kind":"compactSummary","id":"compact-current","summary":"S","trigger":"auto_threshold","preTokens":1,"postTokens":0,"transcriptPath":"/t.md"}},{"kind":"sessionContinued","parentSessionId":"s1","newSessionId":"s2","parentCursor":{"value":"0"}}])",
       std::nullopt},
      {R"({"type":"compact_boundary_created","trigger":"auto_threshold","pre_tokens":1,"post_tokens":0,"summary":"S","continued_session_id":"s1","base_event_seq":3,"strategy":{"type":"auto"}})",
       "[]"},
      {R"({"type":"session_continued_from_compaction","parent_session_id":"s1","parent_cursor":"41","summary":"S","context_messages":[],"retained_messages":[]})",
       R"([{"kind":"sessionContinued","parentSessionId":"s1","newSessionId":"s1","parentCursor":{"value":"41"}}])"},
      {R"({"type":"session_continued_from_compaction","parent_session_id":"s0","parent_cursor":"41","summary":"S","context_messages":[],"retained_messages":[]})",
       "[]"},
      {R"({"type":"agent_session_spawned","child_session_id":"k1","agent_name":"explorer","task":"look","tool_policy":null,"tool_call_id":"c9"})",
       R"([{"kind":"agentSessionUpdated","agentSession":{"childSessionId":"k1","toolCallId":"c9","agentName":"explorer","task":"look","status":"running","phase":"thinking"}}])"},
      {R"({"type":"agent_session_completed","child_session_id":"k1","final_session_id":"k2","summary":"done"})",
       R"([{"kind":"agentSessionUpdated","agentSession":{"childSessionId":"k1","status":"completed","finalSessionId":"k2","summary":"done"}}])"},
      {R"({"type":"agent_session_failed","child_session_id":"k1","final_session_id":"k1","error":"bad"})",
       R"([{"kind":"agentSessionUpdated","agentSession":{"childSessionId":"k1","status":"failed","finalSessionId":"k1","error":"bad"}}])"},
      {R"({"type":"agent_session_recycled","child_session_id":"k1"})",
       R"([{"kind":"agentSessionRemoved","childSessionId":"k1"}])"},
  };
  // Rows have no names, so the payload is printed on a mismatch to tell which one failed.
  for (const auto& c : cases) {
    // A payload that does not parse is reported inside event_of, which then carries on with a
    // default payload. A typo in a row therefore shows as a parse failure, possibly followed by a
    // mismatch.
    auto event = event_of(c.payload, c.seq, c.turn);
    // An expectation rather than an assertion, so one broken row does not hide the results of
    // those after it.
    EXPECT_EQ(deltas_json(deltas_for_event(event, c.has_content)), c.expected) << c.payload;
  }
}

// Asks for the control state directly, which reaches cases the table cannot show. An
// error_occurred event, for example, yields just an error block there and no control delta, so its
// phase is visible only through this call.
TEST(ConversationDeltas, ControlStateFollowsTheTurnAndTheContentFlag) {
  // Outside a turn a finished compaction rests the session; the flag decides compaction.
  auto resting = control_state_for_event(event_of(R"({"type":"compaction_skipped","reason":"r"})", 1, std::nullopt),
                                         false);
  EXPECT_EQ(resting.phase, SessionPhase::Idle);
  // Submitting a prompt does not depend on the content flag: an empty conversation at rest accepts
  // a prompt although it has nothing to compact.
  EXPECT_TRUE(resting.can_submit_prompt);
  EXPECT_FALSE(resting.can_request_compact);
  auto error = control_state_for_event(
      event_of(R"({"type":"error_occurred","code":1,"message":"m","recoverable":true})", 1, "t1"), true);
  // An error is not treated as a busy phase. With content present compaction may be requested,
  // even though the turn is still named as active.
  EXPECT_EQ(error.phase, SessionPhase::Error);
  EXPECT_TRUE(error.can_request_compact);
  EXPECT_EQ(error.active_turn_id, "t1");
  auto run_end = control_state_for_event(event_of(R"({"type":"agent_run_completed","reason":"x"})", 1, "t1"), true);
  // The event carries "t1", yet the state names no turn. The id is therefore not simply copied
  // from the event: the end of a run clears it, whereas the error above keeps it.
  EXPECT_FALSE(run_end.active_turn_id);
}

// The tracking is three maps that must change together. `current` leads from the child's first id
// to the session it runs in now, `owner` leads back from that session to the first id, and `phase`
// is kept under the first id. A spawn fills all three and an end has to empty all three, or events
// of a finished child would still find an owner.
TEST(ConversationDeltas, AgentTrackingFollowsSpawnAndEnd) {
  // One object is passed through all the calls, so each step starts from what the steps before it
  // left.
  AgentTracking tracking;
  track_agent_session(tracking, event_of(R"({"type":"agent_session_spawned","child_session_id":"k1","agent_name":"a","task":"t","tool_policy":null,"tool_call_id":"c"})"));
  // A new child has not moved yet, so both directions map "k1" to itself.
  EXPECT_EQ(tracking.current.at("k1"), "k1");
  EXPECT_EQ(tracking.owner.at("k1"), "k1");
  // The spawn records a phase before the child has sent any event of its own. It matches the
  // "thinking" that the spawn delta in the table sends to the client, so both sides start from the
  // same phase.
  EXPECT_EQ(tracking.phase.at("k1"), SessionPhase::Thinking);
  // The child moved on into a continued session; its end removes the moved entry too.
  tracking.owner.erase("k1");
  // The move is set up by hand. The key in `current` stays "k1" and just its value changes, while
  // `owner` gets a new key, "k1b", in place of the old one. The phase entry stays where it is,
  // since its key is the first id.
  tracking.current["k1"] = "k1b";
  tracking.owner["k1b"] = "k1";
  // The end event names the child by its first id, "k1", but the owner entry now sits under "k1b".
  // Removing owner["k1"] alone would leave that entry behind and fail the check on `owner` below.
  track_agent_session(tracking, event_of(R"({"type":"agent_session_completed","child_session_id":"k1","final_session_id":"k1b","summary":"s"})"));
  EXPECT_TRUE(tracking.current.empty());
  EXPECT_TRUE(tracking.owner.empty());
  EXPECT_TRUE(tracking.phase.empty());
  // An event that concerns no child session must not add an entry. The maps are empty at this
  // point, so an entry added to `current` would show.
  track_agent_session(tracking, event_of(R"({"type":"turn_started"})"));
  EXPECT_TRUE(tracking.current.empty());
}

}  // namespace
}  // namespace quorvane::http::conversation
