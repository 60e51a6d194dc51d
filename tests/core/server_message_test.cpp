// Client-facing server messages and the `exec --jsonl` line form.
#include "core/server_message.hpp"

#include "core/keys.hpp"

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>
#include "testing/temp_dir.hpp"

namespace quorvane::core {
namespace {

// A missing fixture gives an empty list rather than an error; the comparisons in the callers then
// fail.
std::vector<std::string> golden_lines() {
  std::ifstream in(quorvane::testing::data_dir() + "/core/server_messages.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

Event turn_completed_event() {
  // The sequence number, id and timestamp are pinned below, because the event is compared byte for
  // byte with a stored line.
  auto event = Event::create("s1", "t1", EventPayload{payload::TurnCompleted{"stop"}});
  event.seq = 7;
  event.id = "0b7e6c1e-1d2f-4c4e-9a53-3f2a1c9d8e70";
  event.timestamp = *Timestamp::parse("2026-12-15T06:00:00.500Z");
  return event;
}

// The order must follow the lines of the fixture, since the tests compare by position. A new kind
// needs an entry here and a line there at the same place.
std::vector<ServerMessage> every_kind() {
  using llm::LlmContent;
  using llm::LlmMessage;
  using llm::LlmRole;
  ResumeSnapshot snapshot;
  snapshot.session_id = "s1";
  snapshot.cursor = cursor_to_string(42);
  snapshot.messages = {
      SnapshotMessage::from_message(LlmMessage::text(LlmRole::User, "hi")),
      SnapshotMessage::from_message(LlmMessage{LlmRole::Assistant,
                                               {LlmContent::text("Reading."),
                                                LlmContent::tool_call("c", "read", nlohmann::json::object())},
                                               std::nullopt,
                                               std::nullopt}),
      SnapshotMessage::from_message(LlmMessage::text(LlmRole::User, "  <compact_summary>gist</compact_summary>")),
  };
  snapshot.model_id = "deepseek-chat";
  snapshot.working_dir = "/w";
  // The fields are filled by position, so one inserted in the middle of the struct would shift the
  // values after it.
  AgentSessionView full{"c2",   "call_9", "explorer",           "Find \"x\"", AgentSessionStatus::Failed,
                        "c2b", "none",   "boom",               SessionPhase::CallingTool, "grep"};
  // The first view sets only its id and the second sets all the listed fields, so both the
  // shortest and the full form are written.
  snapshot.agent_sessions = {AgentSessionView{"c1"}, full};

  // The two entries differ in their last two fields, absent in one and set in the other; the
  // backslash in the title also exercises escaping.
  SessionListPayload list{{
      {"s1", "2026-12-15T06:00:00+00:00", "2026-12-15T06:05:00+00:00", "/w", std::nullopt, std::nullopt},
      {"s2", "2026-12-15T07:00:00+00:00", "2026-12-15T07:00:00+00:00", "/w", "s1", "Fix \\ bug"},
  }};
  ExtensionCommandListPayload commands{{{"compact", "Compact the conversation", false, "builtin"}},
                                       {{"ctrl+p", "plan", "", "Plan mode"}},
                                       {{"mode", "code", -1}}};
  return {
      {turn_completed_event()},
      {SessionResumedPayload{"s1", snapshot}},
      {list},
      {UiRequest{"r1", UiRequestKind::Select, "Pick", std::vector<std::string>{"a", "b"}, 30}},
      {ServerErrorPayload{-32603, "Config: bad"}},
      {commands},
      {ExtensionCommandResultPayload{"todo", "1 open\n", false}},
      {StatusItemUpdatePayload{"mode", "plan"}},
      {ExtensionRegistryChanged{}},
  };
}

TEST(ServerMessage, GoldenLinesForEveryKind) {
  auto lines = golden_lines();
  auto messages = every_kind();
  // Must hold before the loop, which uses one index for both lists.
  ASSERT_EQ(lines.size(), messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    std::string out;
    ASSERT_TRUE(write_server_message_json(out, messages[i]).has_value());
    EXPECT_EQ(out, lines[i]) << messages[i].event_name();
  }
}

// The event's own JSON is embedded unchanged as data, so stored and sent events cannot drift apart
// in format.
TEST(ServerMessage, EventDataIsTheStoredLine) {
  auto event = Event::create("s9", std::nullopt, EventPayload{payload::TurnStarted{}});
  std::string stored;
  ASSERT_TRUE(event.write_json(stored).has_value());
  std::string out;
  ASSERT_TRUE(write_server_message_json(out, ServerMessage{event}).has_value());
  EXPECT_EQ(out, "{\"event\":\"event\",\"data\":" + stored + "}");
  // An event with no sequence number or turn leaves those keys out instead of writing null.
  EXPECT_EQ(out.find("\"seq\""), std::string::npos);
  EXPECT_EQ(out.find("\"turn_id\""), std::string::npos);
}

// Absent and empty differ: options set to std::nullopt omits the key, while an empty list writes
// []. A timeout of 0 is still written, and a snapshot with only its id shows the cursor as "0" and
// the other strings and lists as empty.
TEST(ServerMessage, OptionalKeysAndEdgeValues) {
  const std::pair<ServerMessage, std::string> cases[] = {
      {{UiRequest{"r", UiRequestKind::Notify, "m", std::nullopt, 0}},
       R"({"event":"ui_request","data":{"request_id":"r","kind":"notify","message":"m","timeout_secs":0}})"},
      {{UiRequest{"r", UiRequestKind::Confirm, "m", std::vector<std::string>{}, 5}},
       R"({"event":"ui_request","data":{"request_id":"r","kind":"confirm","message":"m","options":[],"timeout_secs":5}})"},
      {{SessionListPayload{}}, R"({"event":"session_list","data":{"sessions":[]}})"},
      {{ServerErrorPayload{40402, "Unknown command: /nope"}},
       R"({"event":"error","data":{"code":40402,"message":"Unknown command: /nope"}})"},
      {{ServerErrorPayload{40400, "No active turn"}}, R"({"event":"error","data":{"code":40400,"message":"No active turn"}})"},
      {{SessionResumedPayload{"s", ResumeSnapshot{"s"}}},
       R"({"event":"session_resumed","data":{"session_id":"s","snapshot":{"session_id":"s","cursor":"0","messages":[],"model_id":"","working_dir":"","agent_sessions":[]}}})"},
  };
  for (const auto& [message, text] : cases) {
    std::string out;
    ASSERT_TRUE(write_server_message_json(out, message).has_value());
    EXPECT_EQ(out, text);
  }
}

// A refused event produces no output at all: the check runs before the envelope is written.
TEST(ServerMessage, RefusedEventWritesNothing) {
  // The custom data has its own top-level seq, which would collide with the envelope's key; that
  // alone causes the refusal.
  auto event = Event::create("s1", std::nullopt,
                             EventPayload{payload::Custom{"note", nlohmann::json{{"ok", 1}, {"seq", 2}}}});
  // Filled beforehand so that a partial write, or a clearing of the string, would show up below.
  std::string out = "kept";
  auto written = write_server_message_json(out, ServerMessage{event});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().to_string(), "Custom data contains reserved Event envelope key `seq` at its top level");
  EXPECT_EQ(out, "kept");

  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* stream = open_memstream(&buffer, &size);
  ASSERT_NE(stream, nullptr);
  auto line = write_jsonl_line(stream, ServerMessage{event});
  // The buffer and size of a memory stream are up to date only after a flush or close, so closing
  // comes before both are checked.
  std::fclose(stream);
  ASSERT_FALSE(line.has_value());
  EXPECT_EQ(line.error(), "serialize jsonl: Custom data contains reserved Event envelope key `seq` at its top level");
  EXPECT_EQ(size, 0u);
  // The stream allocates the buffer, but freeing it is left to the caller.
  std::free(buffer);
}

TEST(ServerMessage, JsonlLinesAndTheEndOfARun) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* stream = open_memstream(&buffer, &size);
  ASSERT_NE(stream, nullptr);
  auto messages = every_kind();
  for (const auto& m : messages) ASSERT_TRUE(write_jsonl_line(stream, m).has_value());
  // Has to precede the copy into text, as the pointer and size may be stale until then.
  std::fclose(stream);
  std::string text(buffer, size);
  std::free(buffer);
  std::string expected;
  for (const auto& line : golden_lines()) expected += line + "\n";
  EXPECT_EQ(text, expected);

  std::vector<std::string> ending;
  for (const auto& m : messages) {
    // Of the nine messages only the completed turn and the server error end a run.
    if (m.ends_exec_run()) ending.emplace_back(m.event_name());
  }
  EXPECT_EQ(ending, (std::vector<std::string>{"event", "error"}));
  // For events the payload decides: an error event ends the run, while a text delta does not.
  auto error_event = Event::create("s", std::nullopt, EventPayload{payload::ErrorOccurred{1, "x", true}});
  EXPECT_TRUE(ServerMessage{error_event}.ends_exec_run());
  auto delta = Event::create("s", "t", EventPayload{payload::AssistantTextDelta{"m", "d"}});
  EXPECT_FALSE(ServerMessage{delta}.ends_exec_run());
}

// Writing to /dev/full fails for lack of space. Unbuffered, the write itself fails; buffered, a
// short line fits into memory and fails only when flushed. The second round therefore passes only
// if write_jsonl_line flushes before it returns.
TEST(ServerMessage, WriteFailuresAreReported) {
  for (bool buffered : {false, true}) {
    std::FILE* full = std::fopen("/dev/full", "w");
    if (!full) GTEST_SKIP() << "no /dev/full";
    // The buffering mode must be set before anything is written to the stream.
    if (!buffered) std::setvbuf(full, nullptr, _IONBF, 0);
    auto line = write_jsonl_line(full, ServerMessage{StatusItemUpdatePayload{"a", "b"}});
    // Closed before the assertions, because a failing ASSERT leaves the test at once and would
    // leak the stream.
    std::fclose(full);
    ASSERT_FALSE(line.has_value());
    EXPECT_TRUE(line.error().starts_with("serialize jsonl: No space left on device")) << line.error();
  }
}

}  // namespace
}  // namespace quorvane::core
