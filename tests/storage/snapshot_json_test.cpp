// Tests of the projection snapshot JSON form: the exact pretty text of an empty model, a
// full round trip, and what the strict reader accepts and rejects.
#include "storage/snapshot_json.hpp"

#include <gtest/gtest.h>

namespace quorvane::storage {
namespace {

using core::llm::LlmMessage;
using core::llm::LlmRole;

// Pins the snapshot text down to key order, two-space indentation and explicit nulls, then feeds
// the reader hand-built documents. The first test compares the whole text of a freshly created
// model. The second sends a populated model through the writer and back, then searches the text
// for fragments of its nested records. The last two wrap member lists with a small helper, mostly
// starting from one shared list of basic members, and check the resulting model or the error
// message. A deliberate change to the written layout has to be matched in the literals here.
TEST(SnapshotJson, EmptyModelText) {
  SessionProjectionSnapshot snapshot{2, "2025-03-01T09:30:05+00:00", SessionReadModel::create("s1")};
  EXPECT_EQ(write_snapshot_text(snapshot),
            "{\n"
            "  \"version\": 2,\n"
            "  \"created_at\": \"2025-03-01T09:30:05+00:00\",\n"
            "  \"model\": {\n"
            "    \"session_id\": \"s1\",\n"
            "    \"messages\": [],\n"
            "    \"context_messages\": [],\n"
            "    \"working_dir\": \"\",\n"
            "    \"model_id\": \"\",\n"
            "    \"phase\": \"idle\",\n"
            "    \"system_prompt\": null,\n"
            "    \"extra_system_prompt\": null,\n"
            "    \"system_prompt_fingerprint\": null,\n"
            "    \"pending_tool_calls\": [],\n"
            "    \"pending_tool_interactions\": {},\n"
            "    \"pending_approvals\": {},\n"
            "    \"created_at\": \"\",\n"
            "    \"updated_at\": \"\",\n"
            "    \"parent_session_id\": null,\n"
            "    \"tool_policy\": null,\n"
            "    \"source_extension\": null,\n"
            "    \"agent_sessions\": [],\n"
            "    \"compact_boundaries\": [],\n"
            "    \"latest_seq\": null,\n"
            "    \"extension_events\": {\n"
            "      \"entries\": [],\n"
            "      \"by_extension\": {}\n"
            "    }\n"
            "  }\n"
            "}");
}

// Gives most fields a value unlike their default, so that losing one in the round trip breaks the
// model comparison. What is not set, such as parent_session_id, goes through as null or empty.
SessionReadModel full_model() {
  auto m = SessionReadModel::create("s1");
  // The quote and the U+0001 control character are only legal in JSON when escaped, so this
  // message exercises escaping both ways.
  m.messages.push_back({LlmMessage::text(LlmRole::User, "hi \"\u0001"), 3, std::nullopt});
  m.context_messages.push_back({LlmMessage::text(LlmRole::Assistant, "ctx"), 4, std::string("turn_aborted")});
  m.working_dir = "/w";
  m.model_id = "m";
  m.phase = SessionPhase::CallingTool;
  m.system_prompt = "sys";
  m.pending_tool_calls = {"a", "b"};
  // Inserted out of order on purpose: "b" before "a" here, and "z" before "a" in the metadata. The
  // layout checks can then tell sorted output from insertion order.
  m.pending_tool_interactions["b"] = {"q", JsonObject{nlohmann::json{{"z", 1}, {"a", {1, 2}}}}};
  m.pending_tool_interactions["a"] = {"q2", {}};
  m.pending_approvals["a"] = {"Run shell command?", std::string("shell:shell")};
  m.pending_approvals["c"] = {"?", std::nullopt};
  m.tool_policy = core::ToolPolicyAllow{{"read"}};
  AgentSessionLinkView link;
  link.child_session_id = "c";
  link.agent_name = "n";
  link.task = "t";
  link.phase = SessionPhase::Error;
  m.agent_sessions.push_back(link);
  m.compact_boundaries.push_back({"manual_command", 10, 2, "sum", std::nullopt, 7, 5, core::CompactManual{}});
  m.latest_seq = 9;
  // 4294967295 is the largest schema_version that fits 32 bits; the rejection cases use the next
  // number up.
  m.extension_events.entries.push_back({9, "x", "t", 4294967295u});
  // The 0 matches the position of the entry just pushed, not its seq of 9.
  m.extension_events.by_extension["x"] = {0};
  return m;
}

TEST(SnapshotJson, RoundTripAndLayoutOfNestedRecords) {
  SessionProjectionSnapshot snapshot{2, "t", full_model()};
  const auto text = write_snapshot_text(snapshot);
  auto back = read_snapshot_text(text);
  // Stops here on failure, since the lines below dereference the result.
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->model, snapshot.model);
  // Compares lengths only; that the content survived is shown by the model comparison above.
  EXPECT_EQ(write_snapshot_text(*back).size(), text.size());
  // Interactions in id order, metadata members in name order, absent source written as null.
  EXPECT_LT(text.find("\"a\": {\n        \"content\": \"q2\",\n        \"metadata\": {}"), text.find("\"b\": {"));
  EXPECT_NE(text.find("\"metadata\": {\n          \"a\": [\n            1,\n            2\n          ],\n          \"z\": 1"),
            std::string::npos);
  EXPECT_NE(text.find("\"source\": null"), std::string::npos);
  EXPECT_NE(text.find("\"c\": {\n        \"prompt\": \"?\",\n        \"rule_key\": null"), std::string::npos) << text;
  EXPECT_NE(text.find("\"strategy\": {\n          \"type\": \"manual\"\n        }"), std::string::npos);
  EXPECT_NE(text.find("\"tool_policy\": {\n      \"mode\": \"allow\",\n      \"tools\": [\n        \"read\"\n      ]"),
            std::string::npos);
  // Searches the whole document, so the member may not appear at any level, not even as null.
  EXPECT_EQ(text.find("tool_call_id"), std::string::npos);
  // Only the agent session link has this phase; the model itself is in CallingTool, so a match has
  // to come from the nested record.
  EXPECT_NE(text.find("\"phase\": \"error\""), std::string::npos);
}

std::string with_model(const std::string& members) {
  return "{\"version\":2,\"created_at\":\"t\",\"model\":{" + members + "}}";
}

// Has no trailing comma, so additions start with one. The duplicate-call document below shows that
// these nine members are enough for a model to be read.
const std::string kRequired =
    "\"session_id\":\"s\",\"messages\":[],\"context_messages\":[],\"working_dir\":\"\",\"model_id\":\"\","
    "\"phase\":\"idle\",\"pending_tool_calls\":[],\"created_at\":\"\",\"updated_at\":\"\"";

TEST(SnapshotJson, ReaderAcceptsDefaultsAndSkipsUnknownMembers) {
  // In tool_policy and strategy the deciding member ("mode", "type") comes last, so the reader
  // cannot rely on seeing it first. "pending_tool_calls2" checks that names are matched whole, not
  // by prefix.
  auto r = read_snapshot_text(with_model(kRequired + ",\"latest_seq\":null,\"extra\":{\"x\":[1]},"
                                                     "\"pending_tool_calls2\":1,\"tool_policy\":{\"tools\":[\"read\"],"
                                                     "\"mode\":\"allow\"},\"agent_sessions\":[{\"child_session_id\":"
                                                     "\"c\",\"agent_name\":\"a\",\"task\":\"t\",\"phase\":null}],"
                                                     "\"compact_boundaries\":[{\"trigger\":\"t\",\"pre_tokens\":1,"
                                                     "\"post_tokens\":1,\"summary\":\"\",\"seq\":1,\"base_event_seq\":0,"
                                                     "\"strategy\":{\"keep_recent_turns\":2,\"type\":\"auto\"}}]"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->model.latest_seq, std::nullopt);
  EXPECT_TRUE(r->model.pending_tool_interactions.empty());
  // The document gives no status, so Running is the default.
  EXPECT_EQ(r->model.agent_sessions.at(0).status, AgentSessionStatus::Running);
  EXPECT_TRUE(std::holds_alternative<core::CompactAuto>(r->model.compact_boundaries.at(0).strategy));
  EXPECT_TRUE(std::holds_alternative<core::ToolPolicyAllow>(*r->model.tool_policy));

  // Repeated ids inside the array collapse to one, whereas a repeated object member is an error,
  // as the `phase` case below shows.
  auto dup = read_snapshot_text(with_model(
      "\"session_id\":\"s\",\"messages\":[],\"context_messages\":[],\"working_dir\":\"\",\"model_id\":\"\","
      "\"phase\":\"idle\",\"pending_tool_calls\":[\"a\",\"a\"],\"created_at\":\"\",\"updated_at\":\"\""));
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->model.pending_tool_calls.size(), 1u);
}

TEST(SnapshotJson, ReaderRejections) {
  // Leaves created_at out of the model only; the wrapper still writes the outer one, so the error
  // must come from the inner record.
  const std::string no_created =
      "\"session_id\":\"s\",\"messages\":[],\"context_messages\":[],\"working_dir\":\"\",\"model_id\":\"\","
      "\"phase\":\"idle\",\"pending_tool_calls\":[],\"updated_at\":\"\"";
  // Each row pairs a document with a fragment of its error. Null is refused for agent_sessions
  // although latest_seq takes it. For latest_seq, -1 is an invalid value, while 1.5 and "7" are
  // invalid types: nothing is rounded or parsed from a string. The "Idle" row cuts the valid phase
  // out of the basic list, because appending a second one would fail as a duplicate instead.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {with_model(no_created), "missing field `created_at`"},
      {with_model(kRequired + ",\"agent_sessions\":null"), "invalid type: null"},
      {with_model(kRequired + ",\"phase\":\"x\""), "duplicate field `phase`"},
      {with_model(kRequired.substr(0, kRequired.find("\"phase\"")) + "\"phase\":\"Idle\"," +
                  kRequired.substr(kRequired.find("\"pending_tool_calls\""))),
       "unknown variant `Idle`, expected one of `idle`, `thinking`, `streaming`, `calling_tool`, `compacting`, "
       "`error`"},
      {with_model(kRequired + ",\"pending_tool_interactions\":{\"a\":{\"content\":\"\",\"metadata\":null}}"),
       "invalid type: null, expected a map"},
      {with_model(kRequired + ",\"tool_policy\":{\"mode\":\"allow\"}"), "missing field `tools`"},
      {with_model(kRequired + ",\"latest_seq\":-1"), "invalid value"},
      {with_model(kRequired + ",\"latest_seq\":1.5"), "invalid type"},
      {with_model(kRequired + ",\"latest_seq\":\"7\""), "invalid type"},
      {with_model(kRequired + ",\"extension_events\":{\"entries\":[{\"seq\":0,\"extension_id\":\"x\","
                              "\"event_type\":\"t\",\"schema_version\":4294967296}],\"by_extension\":{}}"),
       "u32"},
      {with_model(kRequired + ",\"compact_boundaries\":[{\"trigger\":\"t\",\"pre_tokens\":1,\"post_tokens\":1,"
                              "\"summary\":\"\",\"seq\":1,\"strategy\":{\"type\":\"auto\"}}]"),
       "missing field `base_event_seq`"},
  };
  for (const auto& [text, want] : cases) {
    auto r = read_snapshot_text(text);
    // Ends the test at the first document wrongly accepted, because error() is read next; later
    // rows then do not run.
    ASSERT_FALSE(r) << text;
    const auto message = r.error().to_string();
    EXPECT_NE(message.find(want), std::string::npos) << message;
    EXPECT_NE(message.find(" at line 1 column "), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace quorvane::storage
