// The `agent` tool through the built binary: `quorvane exec` in a temporary home whose
// configuration selects a small model, against the scripted model server. A synchronous call
// runs the child's turn on the small model and hands its answer back, the child disposed; a
// background call answers at once with the running task. Through `quorvane server`: reads
// of the parent leave a running background child alone, and an abort of the parent stops a
// waited-for child with one recorded end.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cli/exec_fixture.hpp"
#include "cli/server_fixture.hpp"
#include "testing/eventually.hpp"

namespace quorvane::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The path the small profile's requests take on the model server.
const std::string kSmallPath = "/small/v1/chat/completions";

// Adds the model "scripted-small" to the fixture's profile and, when `select` is set, makes
// it the small model.
void configure_small_model(ExecFixture& fx, bool select) {
  auto config = json::parse(read_file(fx.home / ".quorvane/config.json"));
  config["profiles"][0]["models"].push_back({{"id", "scripted-small"}});
  if (select) {
    config["activeSmallProfile"] = "scripted";
    config["activeSmallModel"] = "scripted-small";
  }
  write_file(fx.home / ".quorvane/config.json", config.dump(2));
}

// The stored payloads of `type`.
std::vector<json> payloads_of(const ExecFixture& fx, const std::string& type) {
  std::vector<json> out;
  for (const auto& e : fx.stored_events()) {
    if (e["payload"].value("type", "") == type) out.push_back(e["payload"]);
  }
  return out;
}

// Adds the profile "small" (its own path on the model server, its model `model_id`) and
// selects it as the small model.
void configure_small_profile(ExecFixture& fx, const std::string& model_id) {
  auto config = json::parse(read_file(fx.home / ".quorvane/config.json"));
  json small = config["profiles"][0];
  small["name"] = "small";
  small["baseUrl"] = fx.model.base_url() + "/small/v1";
  small["models"] = json::array({{{"id", model_id}}});
  config["profiles"].push_back(small);
  config["activeSmallProfile"] = "small";
  config["activeSmallModel"] = model_id;
  config["runtime"]["approvalMode"] = "yolo";
  write_file(fx.home / ".quorvane/config.json", config.dump(2));
}

// The stored payloads of `type` in the log of `session_id`.
std::vector<json> session_payloads(const ExecFixture& fx, const std::string& session_id, const std::string& type) {
  std::vector<json> out;
  for (const auto& e : fx.stored_events()) {
    if (e.value("session_id", "") == session_id && e["payload"].value("type", "") == type) out.push_back(e["payload"]);
  }
  return out;
}

bool small_model_asked(const ExecFixture& fx) {
  for (const auto& r : fx.model.requests())
    if (r.path() == kSmallPath) return true;
  return false;
}

const std::string kAgentCall = R"({"description":"Find the entry","prompt":"Where is main?","subagentType":"explore"})";

TEST(AgentToolEndToEnd, ASynchronousCallRunsTheChildOnTheSmallModelAndDisposesIt) {
  ExecFixture fx;
  fx.configure("openai_chat");
  configure_small_model(fx, true);
  fx.enqueue({.tool_calls = {{"c_agent", "agent", kAgentCall}}});
  fx.enqueue({.text = "main is in src/main.cpp"});
  fx.enqueue({.text = "done"});
  auto run = fx.run({"exec", "--prompt", "delegate"});
  ASSERT_EQ(run.status, 0) << run.err.substr(0, 3000);
  EXPECT_EQ(run.out, "done\n");

  ASSERT_EQ(fx.model.request_count(), 3u);
  const auto child_request = fx.model.requests()[1];
  EXPECT_EQ(child_request.json().value("model", ""), "scripted-small");
  const std::string child_system = system_text(child_request);
  EXPECT_NE(child_system.find("You are a codebase exploration agent"), std::string::npos) << child_system;
  EXPECT_NE(child_system.find("OS is linux, shell is "), std::string::npos) << child_system;
  EXPECT_EQ(fx.model.requests()[0].json().value("model", ""), "scripted-model");
  EXPECT_EQ(fx.model.requests()[2].json().value("model", ""), "scripted-model");

  const json result = completed_result(fx.stored_events(), "c_agent");
  EXPECT_EQ(result.value("content", ""), "main is in src/main.cpp") << result.dump();
  EXPECT_FALSE(result.value("is_error", true));
  const std::string child = result["metadata"].value("child_session_id", "");
  ASSERT_FALSE(child.empty()) << result.dump();

  auto spawned = payloads_of(fx, "agent_session_spawned");
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0].value("child_session_id", ""), child);
  EXPECT_EQ(spawned[0].value("agent_name", ""), "explore");
  auto recycled = payloads_of(fx, "agent_session_recycled");
  ASSERT_EQ(recycled.size(), 1u);
  EXPECT_EQ(recycled[0].value("child_session_id", ""), child);
}

TEST(AgentToolEndToEnd, ABackgroundCallAnswersAtOnceWithTheRunningTask) {
  ExecFixture fx;
  fx.configure("openai_chat");
  configure_small_model(fx, true);
  // The parent's next step and the child's turn run at the same time: whichever asks first,
  // both are answered the same.
  fx.enqueue({.tool_calls = {{"c_agent", "agent",
                              R"({"description":" Find the entry ","prompt":"Where is main?","subagentType":"",)"
                              R"("waitForResult":false})"}}});
  fx.model.set_fallback(scripted::for_format("openai_chat", {.text = "done"}));
  auto run = fx.run({"exec", "--prompt", "delegate"});
  ASSERT_EQ(run.status, 0) << run.err.substr(0, 3000);
  // The child's completion notice may reach the parent while its turn still runs, and then
  // takes one more step of that turn ("donedone"), or after it.
  EXPECT_TRUE(run.out.starts_with("done\n") || run.out.starts_with("donedone\n")) << run.out;

  const json result = completed_result(fx.stored_events(), "c_agent");
  const std::string content = result.value("content", "");
  const std::string child = result["metadata"].value("child_session_id", "");
  const std::string task = result["metadata"].value("task_id", "");
  ASSERT_FALSE(child.empty()) << result.dump();
  EXPECT_TRUE(result["metadata"].value("backgrounded", false));
  EXPECT_TRUE(content.starts_with("task_id: " + task + "\nstatus: running\nchild_session_id: " + child +
                                  "\nautomatic_notification: true\n\ndescription: Find the entry\n\n"))
      << content;
  EXPECT_EQ(result["metadata"]["ui_render"]["children"][0]["entries"][3].value("value", ""), "async")
      << result.dump();
}

// Without a small model of its own in the configuration the call fails before any child
// exists, and the turn goes on.
TEST(AgentToolEndToEnd, NoSmallModelFailsBeforeAChildExists) {
  ExecFixture fx;
  fx.configure("openai_chat");
  configure_small_model(fx, false);
  fx.enqueue({.tool_calls = {{"c_agent", "agent", kAgentCall}}});
  fx.enqueue({.text = "done"});
  auto run = fx.run({"exec", "--prompt", "delegate"});
  ASSERT_EQ(run.status, 0) << run.err.substr(0, 3000);
  EXPECT_EQ(run.out, "done\n");
  const json result = completed_result(fx.stored_events(), "c_agent");
  EXPECT_TRUE(result.value("is_error", false));
  EXPECT_NE(result.value("content", "").find("activeSmallProfile + activeSmallModel"), std::string::npos)
      << result.dump();
  EXPECT_TRUE(payloads_of(fx, "agent_session_spawned").empty());
  EXPECT_EQ(fx.model.request_count(), 2u);
}

// The small selection names its profile: a model id that the main profile lists too is
// still run on the small profile.
TEST(AgentToolEndToEnd, TheChildRunsOnTheSmallProfileEvenWhenItsModelIdIsTheMainOnes) {
  ExecFixture fx;
  fx.configure("openai_chat");
  configure_small_profile(fx, "scripted-model");
  fx.enqueue({.tool_calls = {{"c_agent", "agent", kAgentCall}}});
  fx.model.enqueue_for(kSmallPath, scripted::openai_chat({.text = "main is in src/main.cpp"}));
  fx.enqueue({.text = "done"});
  auto run = fx.run({"exec", "--prompt", "delegate"});
  ASSERT_EQ(run.status, 0) << run.err.substr(0, 3000);
  EXPECT_EQ(run.out, "done\n");
  auto requests = fx.model.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path(), "/v1/chat/completions");
  EXPECT_EQ(requests[1].path(), kSmallPath);
  EXPECT_EQ(requests[2].path(), "/v1/chat/completions");
  EXPECT_EQ(completed_result(fx.stored_events(), "c_agent").value("content", ""), "main is in src/main.cpp");
}

// Reading a parent's conversation while its background agent works never stops the agent:
// the child's turn runs to its own end and the parent records it as completed.
TEST(AgentToolEndToEnd, ABackgroundAgentKeepsRunningWhileItsParentIsRead) {
  ServerFixture fx;
  fx.configure("openai_chat");
  configure_small_profile(fx, "scripted-small");
  fx.enqueue({.tool_calls = {{"c_agent", "agent",
                              R"({"description":"Find the entry","prompt":"Where is main?","subagentType":"explore",)"
                              R"("waitForResult":false})"}}});
  fx.model.set_fallback(scripted::openai_chat({.text = "done"}));
  // The child answers slowly, in pieces a second apart, so it is still at work while the
  // parent, its own turn ended, is read.
  fx.model.enqueue_for(kSmallPath,
                       scripted::openai_chat({.text = "main is in src/main.cpp"}).with_chunk_delay(1000ms));
  fx.model.set_fallback_for(kSmallPath, scripted::openai_chat({.text = "nothing more"}));
  fx.start();
  auto created = fx.call("POST", "/api/sessions", json{{"workingDir", fx.project.string()}}.dump());
  const std::string parent = created.json().value("sessionId", "");
  ASSERT_FALSE(parent.empty()) << created.body;
  ASSERT_EQ(fx.call("POST", "/api/sessions/" + parent + "/prompt", R"({"text":"delegate"})").status, 200u);
  ASSERT_TRUE(eventually([&] { return !session_payloads(fx, parent, "turn_completed").empty(); }, 60s));
  ASSERT_TRUE(eventually([&] { return small_model_asked(fx); }, 60s));
  auto spawned = session_payloads(fx, parent, "agent_session_spawned");
  ASSERT_EQ(spawned.size(), 1u);
  const std::string child = spawned[0].value("child_session_id", "");

  for (int i = 0; i < 10; ++i) {
    auto read = fx.call("GET", "/api/sessions/" + parent + "/conversation");
    ASSERT_EQ(read.status, 200u) << read.body;
  }
  ASSERT_TRUE(eventually([&] { return !session_payloads(fx, parent, "agent_session_completed").empty(); }, 120s))
      << "failed: " << json(session_payloads(fx, parent, "agent_session_failed")).dump();
  fx.stop();

  EXPECT_TRUE(session_payloads(fx, parent, "agent_session_failed").empty());
  EXPECT_TRUE(session_payloads(fx, child, "turn_aborted_context").empty());
  auto child_ends = session_payloads(fx, child, "turn_completed");
  ASSERT_EQ(child_ends.size(), 1u);
  EXPECT_EQ(child_ends[0].value("finish_reason", ""), "stop") << child_ends[0].dump();
  auto completed = session_payloads(fx, parent, "agent_session_completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].value("summary", ""), "main is in src/main.cpp");
}

// An abort of the parent while it waits for its agent stops the child: the call answers as
// aborted, and the parent records the child's end once and recycles it once.
TEST(AgentToolEndToEnd, AnAbortedAgentCallRecordsOneEndAndOneRecycling) {
  ServerFixture fx;
  fx.configure("openai_chat");
  configure_small_profile(fx, "scripted-small");
  fx.enqueue({.tool_calls = {{"c_agent", "agent", kAgentCall}}});
  fx.model.set_fallback(scripted::openai_chat({.text = "done"}));
  // The child's answer starts and then stalls: it runs until it is stopped.
  fx.model.enqueue_for(kSmallPath, scripted::openai_chat({.text = "main is in src/main.cpp"}).stall_after(1, 120s));
  fx.start();
  auto created = fx.call("POST", "/api/sessions", json{{"workingDir", fx.project.string()}}.dump());
  const std::string parent = created.json().value("sessionId", "");
  ASSERT_FALSE(parent.empty()) << created.body;
  ASSERT_EQ(fx.call("POST", "/api/sessions/" + parent + "/prompt", R"({"text":"delegate"})").status, 200u);
  ASSERT_TRUE(eventually([&] { return small_model_asked(fx); }, 60s));
  auto aborted = fx.call("POST", "/api/sessions/" + parent + "/abort");
  EXPECT_EQ(aborted.status, 204u) << aborted.body;
  ASSERT_TRUE(eventually([&] { return !session_payloads(fx, parent, "turn_completed").empty(); }, 60s));
  // The child is recycled once its end is recorded, which may come after the parent's turn
  // ended: wait for it, then count what the stopped server left.
  EXPECT_TRUE(eventually([&] { return !session_payloads(fx, parent, "agent_session_recycled").empty(); }, 60s));
  fx.stop();

  auto spawned = session_payloads(fx, parent, "agent_session_spawned");
  ASSERT_EQ(spawned.size(), 1u);
  const std::string child = spawned[0].value("child_session_id", "");
  auto failed = session_payloads(fx, parent, "agent_session_failed");
  ASSERT_EQ(failed.size(), 1u) << json(failed).dump();
  EXPECT_EQ(failed[0].value("child_session_id", ""), child);
  EXPECT_EQ(failed[0].value("error", ""), "aborted");
  auto recycled = session_payloads(fx, parent, "agent_session_recycled");
  ASSERT_EQ(recycled.size(), 1u) << json(recycled).dump();
  EXPECT_EQ(recycled[0].value("child_session_id", ""), child);
  const json result = completed_result(fx.stored_events(), "c_agent");
  ASSERT_FALSE(result.is_null());
  EXPECT_EQ(result.dump().find("panicked"), std::string::npos) << result.dump();
  EXPECT_TRUE(result.value("is_error", false)) << result.dump();
}

}  // namespace
}  // namespace quorvane::testing
