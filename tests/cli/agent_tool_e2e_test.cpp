// The `agent` tool through the built binary: `quorvane exec` in a temporary home whose
// configuration selects a small model, against the scripted model server. A synchronous call
// runs the child's turn on the small model and hands its answer back, the child disposed; a
// background call answers at once with the running task.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/exec_fixture.hpp"

namespace quorvane::testing {
namespace {

using nlohmann::json;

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

}  // namespace
}  // namespace quorvane::testing
