// Plan mode through the built binary: `quorvane exec` in a temporary home against the
// scripted model server. Once the model switched to plan mode, a write creates nothing, also
// when the run has no approvals (`--yolo`), and a sub-agent started while the session plans
// (the `execute` agent, made for changes) gets no tool that changes the workspace.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/exec_fixture.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Sets `approvalMode` (none when empty) and, for the agent tool, a small model. `exec`
// cannot answer a question, so `switchMode` (which asks in manual mode, as every extension
// tool that claims everything does) gets an allow rule.
void configure_run(ExecFixture& fx, const std::string& approval_mode) {
  auto config = json::parse(read_file(fx.home / ".quorvane/config.json"));
  config["profiles"][0]["models"].push_back({{"id", "scripted-small"}});
  config["activeSmallProfile"] = "scripted";
  config["activeSmallModel"] = "scripted-small";
  config["permissions"] = {{"allow", {{{"tool", "switchMode"}}}}};
  if (!approval_mode.empty()) config["runtime"]["approvalMode"] = approval_mode;
  write_file(fx.home / ".quorvane/config.json", config.dump(2));
}

// The names of the tools a Chat Completions request offers.
std::vector<std::string> offered_tools(const RecordedRequest& request) {
  std::vector<std::string> names;
  for (const auto& tool : request.json().value("tools", json::array())) {
    names.push_back(tool["function"].value("name", ""));
  }
  return names;
}

TEST(PlanModeEndToEnd, AWriteInPlanModeCreatesNothingEvenWithoutApprovals) {
  for (const std::vector<std::string>& flags : {std::vector<std::string>{"--yolo"}, std::vector<std::string>{}}) {
    SCOPED_TRACE(flags.empty() ? "manual" : flags[0]);
    ExecFixture fx;
    fx.configure("openai_chat");
    configure_run(fx, flags.empty() ? "manual" : "");
    fx.enqueue({.tool_calls = {{"c_plan", "switchMode", R"({"mode":"plan"})"}}});
    fx.enqueue({.tool_calls = {{"c_write", "write", R"({"path":"planned.txt","content":"x"})"},
                               {"c_shell", "shell", R"({"command":"touch shell.txt"})"}}});
    fx.enqueue({.text = "done"});
    std::vector<std::string> args = {"exec", "--prompt", "plan it"};
    args.insert(args.end(), flags.begin(), flags.end());
    auto run = fx.run(args);
    ASSERT_EQ(run.status, 0) << run.err.substr(0, 3000);
    EXPECT_FALSE(fs::exists(fx.project / "planned.txt"));
    EXPECT_FALSE(fs::exists(fx.project / "shell.txt"));
    const auto events = fx.stored_events();
    EXPECT_NE(completed_result(events, "c_plan").value("content", "").find("Restricted tools: write"),
              std::string::npos)
        << completed_result(events, "c_plan").dump();
    for (const std::string tool : {"write", "shell"}) {
      const json result = completed_result(events, "c_" + tool);
      EXPECT_TRUE(result.value("is_error", false)) << result.dump();
      EXPECT_EQ(result.value("content", ""),
                "Tool execution blocked by hook: Tool '" + tool + "' is not available in Plan mode")
          << result.dump();
    }
  }
}

TEST(PlanModeEndToEnd, AnAgentStartedWhileTheSessionPlansCannotChangeTheWorkspace) {
  for (const std::string mode : {"manual", "yolo"}) {
    SCOPED_TRACE(mode);
    ExecFixture fx;
    fx.configure("openai_chat");
    configure_run(fx, mode);
    fx.enqueue({.tool_calls = {{"c_plan", "switchMode", R"({"mode":"plan"})"}}});
    fx.enqueue({.tool_calls = {{"c_agent", "agent",
                                R"({"description":"Make the change","prompt":"Write child.txt",)"
                                R"("subagentType":"execute"})"}}});
    // The child's turn: it tries to write anyway.
    fx.enqueue({.tool_calls = {{"c_child", "write", R"({"path":"child.txt","content":"x"})"}}});
    fx.enqueue({.text = "could not write"});
    fx.enqueue({.text = "done"});
    auto run = fx.run({"exec", "--prompt", "plan it"});
    ASSERT_EQ(run.status, 0) << run.err.substr(0, 3000);
    EXPECT_FALSE(fs::exists(fx.project / "child.txt"));

    ASSERT_EQ(fx.model.request_count(), 5u);
    const auto child_request = fx.model.requests()[2];
    EXPECT_EQ(child_request.json().value("model", ""), "scripted-small");
    const auto offered = offered_tools(child_request);
    EXPECT_FALSE(offered.empty());
    for (const std::string tool : {"write", "edit", "patch", "shell", "terminal", "agent"}) {
      EXPECT_EQ(std::count(offered.begin(), offered.end(), tool), 0) << tool;
    }
    EXPECT_EQ(std::count(offered.begin(), offered.end(), "read"), 1);
    const json child = completed_result(fx.stored_events(), "c_child");
    EXPECT_TRUE(child.value("is_error", false)) << child.dump();
    EXPECT_EQ(completed_result(fx.stored_events(), "c_agent").value("content", ""), "could not write");
  }
}

}  // namespace
}  // namespace quorvane::testing
