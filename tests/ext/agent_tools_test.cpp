// The agent-tools extension through the extension interface: the definition parser and the
// catalogue's precedence, the list text, and the `agent` tool against a fake session API
// (synchronous, background, failures, and a call dropped while its child runs).
#include <gtest/gtest.h>

#include "ext/agent_tools/agent_tools.hpp"
#include "ext/harness.hpp"
#include "support/async/cancel.hpp"
#include "testing/eventually.hpp"

namespace quorvane::ext::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::vector<std::string> names(const std::vector<agent_tools::AgentDefinition>& catalog) {
  std::vector<std::string> out;
  for (const auto& d : catalog) out.push_back(d.name);
  return out;
}

class AgentTest : public ::testing::Test {
 protected:
  Harness h{agent_tools::create_agent_tools_extension()};
  std::shared_ptr<FakeSessionControl> control = std::make_shared<FakeSessionControl>();
  extensions::ToolCallContext context() {
    auto c = h.tool_context();
    c.small_model_id = "small-1";
    c.session_control = control;
    return c;
  }
  extensions::ExtResult<core::ToolResult> agent(json args) { return h.call_tool("agent", std::move(args), context()); }
  std::vector<agent_tools::AgentDefinition> catalog() {
    return agent_tools::build_agent_catalog(h.project.path().string(), h.home.path());
  }
};

TEST_F(AgentTest, ParserReadsMarkdownAndYamlDefinitions) {
  struct Case {
    std::string source;
    std::string text;
    std::string expected;  // "id|name|description|prompt" or the error
  };
  std::vector<Case> cases = {
      {"/a/Code Reviewer!.md", "---\ndescription: d\n---\n  Body  \n", "code-reviewer|Code Reviewer!|d|Body"},
      {"/a/x.md", "---\nname: __\ndescription: ''\nsystemPrompt: sys\n---\n \n", "|__||sys"},
      {"/a/helper.yaml", "description: only\n", "helper|helper|only|"},
      {"/a/w.md", "\xEF\xBB\xBF---\r\ndescription: win\r\nprompt: p\r\n---\r\n", "w|w|win|p"},
      {"/a/n.md", "---\nname: 7\ndescription: d\n---\nb\n", "n|n|d|b"},
      {"/a/n.md", "plain text\n", "/a/n.md: missing YAML frontmatter"},
      {"/a/n.md", "---\nname: x\n---\nb\n", "/a/n.md: description is required"},
      {"/a/n.md", "---\ndescription: 12\n---\nb\n", "/a/n.md: description is required"},
      {"/a/n.yml", "- a\n", "/a/n.yml: expected YAML mapping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " " + c.text);
    auto parsed = agent_tools::parse_agent_file(c.source, c.text);
    if (parsed) {
      EXPECT_EQ(parsed->id + "|" + parsed->name + "|" + parsed->description + "|" + parsed->prompt, c.expected);
    } else {
      EXPECT_EQ(parsed.error(), c.expected);
    }
  }
  auto broken = agent_tools::parse_agent_file("/a/b.yaml", "key: [unclosed\n");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().rfind("/a/b.yaml: parse YAML: ", 0), 0u);
}

TEST_F(AgentTest, CatalogueKeepsBuiltInsFirstAndProjectFilesReplaceById) {
  EXPECT_EQ(names(catalog()), (std::vector<std::string>{"explore", "reviewer", "execute"}));
  EXPECT_EQ(agent_tools::render_agent_list({}), "No agents configured.");
  std::string list = agent_tools::render_agent_list(catalog());
  EXPECT_EQ(list.rfind("Available agents (use the name before the colon as subagentType):\n- explore: Codebase", 0), 0u);
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 3);

  write_file(h.home / ".quorvane/agents/explore.md", "---\ndescription: user explore\n---\nbody\n");
  write_file(h.home / ".quorvane/agents/notes.txt", "ignored");
  write_file(h.home / ".quorvane/agents/.md", "---\ndescription: hidden\n---\nx\n");
  EXPECT_EQ(names(catalog()), (std::vector<std::string>{"explore", "reviewer", "execute", "explore"}));

  write_file(h.project / ".claude/agents/explore.md", "---\nname: Explore\ndescription: project\n---\nbody\n");
  EXPECT_EQ(names(catalog()), (std::vector<std::string>{"reviewer", "execute", "Explore"}));
  write_file(h.project / ".quorvane/agents/other.md", "---\nname: explore\ndescription: nearest\n---\nbody\n");
  auto last = catalog();
  EXPECT_EQ(names(last), (std::vector<std::string>{"reviewer", "execute", "explore"}));
  EXPECT_EQ(last.back().description, "nearest");

  // The hook lists the cached catalogue of the working directory.
  auto contributions = h.prompt_build({});
  ASSERT_TRUE(contributions.has_value());
  ASSERT_EQ(contributions->agents.size(), 1u);
  EXPECT_NE(contributions->agents[0].find("- explore: nearest"), std::string::npos);
  write_file(h.project / ".quorvane/agents/late.md", "---\ndescription: late\n---\nx\n");
  EXPECT_EQ(h.prompt_build({})->agents[0].find("late"), std::string::npos);
}

TEST_F(AgentTest, SynchronousRunReturnsTheAnswerAndDisposesTheChild) {
  auto result = agent({{"description", "Find auth"}, {"prompt", "Look for the auth code"}, {"subagentType", "explore"}});
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(result->content, "child answer");
  EXPECT_FALSE(result->is_error);
  EXPECT_EQ(result->metadata.at("child_session_id"), "child-1");
  json render = result->metadata.at("ui_render");
  EXPECT_EQ(render["children"][0]["entries"][3], (json{{"key", "mode"}, {"value", "sync"}, {"tone", "muted"}}));
  EXPECT_EQ(render["children"][1]["text"], "prompt: Look for the auth code");

  ASSERT_EQ(control->created.size(), 1u);
  const auto& [parent, spec] = control->created[0];
  EXPECT_EQ(parent, "s1");
  EXPECT_EQ(spec.name, "explore");
  EXPECT_EQ(spec.tool_call_id, "call_1");
  EXPECT_EQ(spec.denied_tools, std::vector<std::string>{"agent"});
  EXPECT_EQ(spec.model_preference, "small-1");
  EXPECT_EQ(spec.source_extension_id, "quorvane-agent-tools");
  EXPECT_TRUE(spec.ephemeral);
  EXPECT_FALSE(spec.working_dir.has_value());
  ASSERT_TRUE(spec.system_prompt.has_value());
  EXPECT_NE(spec.system_prompt->find("\n\n---\n\nNotes:\n"), std::string::npos);
  EXPECT_NE(spec.system_prompt->find("Environment: working directory is " + h.project.path().string() + ", OS is linux"),
            std::string::npos);
  ASSERT_EQ(control->submitted.size(), 1u);
  EXPECT_TRUE(control->submitted[0].wait_for_result);
  EXPECT_FALSE(control->submitted[0].recycle_on_complete);
  EXPECT_FALSE(control->submitted[0].notify_parent_on_complete.has_value());
  EXPECT_EQ(control->submitted[0].user_prompt, "Look for the auth code");
  EXPECT_EQ(control->disposed, (std::vector<std::pair<std::string, std::string>>{{"s1", "child-1"}}));
}

TEST_F(AgentTest, BackgroundRunAnswersAtOnceAndLeavesTheChildToTheSystem) {
  control->submit_answer = [](const tools::SubmitTurnRequest& r) -> std::expected<tools::SubmitTurnOutcome, core::SessionControlError> {
    return tools::SubmitTurnOutcome{tools::SubmitTurnOutcome::Backgrounded{"task-9", r.target_session_id}};
  };
  auto result = agent({{"description", " Scan tests "}, {"prompt", "p"}, {"subagentType", ""}, {"waitForResult", false}});
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(result->content.rfind("task_id: task-9\nstatus: running\nchild_session_id: child-1\nautomatic_notification: "
                                  "true\n\ndescription: Scan tests\n\nnext_step: ",
                                  0),
            0u)
      << result->content;
  EXPECT_EQ(result->metadata.at("backgrounded"), true);
  EXPECT_EQ(result->metadata.at("task_id"), "task-9");
  EXPECT_EQ(result->metadata.at("ui_render")["children"][0]["entries"][3]["value"], "async");
  EXPECT_EQ(control->created[0].second.name, "explore");  // "" picks the first definition
  EXPECT_EQ(control->submitted[0].notify_parent_on_complete, "Background agent \" Scan tests \" completed");
  EXPECT_TRUE(control->submitted[0].recycle_on_complete);
  EXPECT_TRUE(control->disposed.empty());
}

TEST_F(AgentTest, RefusalsComeBeforeAnyChildExists) {
  struct Case {
    std::string name;
    json args;
    std::function<void(extensions::ToolCallContext&)> change;
    std::string expected_start;
  };
  json ok = {{"description", "d"}, {"prompt", "p"}, {"subagentType", "explore"}};
  std::vector<Case> cases = {
      {"missing prompt", {{"description", "d"}}, {}, "extension error: invalid agent args: missing field `prompt`"},
      {"no type", {{"description", "d"}, {"prompt", "p"}}, {},
       "extension error: subagentType is required.\n\nAvailable agents"},
      {"case differs", {{"description", "d"}, {"prompt", "p"}, {"subagentType", "Explore"}}, {},
       "extension error: agent 'Explore' not found.\n\nAvailable agents"},
      {"no small model", ok, [](extensions::ToolCallContext& c) { c.small_model_id.reset(); },
       "extension error: 子 Agent 需要已配置的小模型"},
      {"no session API", ok, [](extensions::ToolCallContext& c) { c.session_control.reset(); },
       "extension error: session operations not available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = context();
    if (c.change) c.change(ctx);
    auto result = h.call_tool("agent", c.args, ctx);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string().rfind(c.expected_start, 0), 0u) << result.error().to_string();
  }
  EXPECT_TRUE(control->created.empty());

  control->create_answer = std::unexpected(core::SessionControlError::max_depth_exceeded(3, 3));
  auto deep = agent(ok);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().detail, "create_session: max depth exceeded: current=3, max=3");

  control->create_answer = std::string("child-2");
  control->submit_answer = [](const tools::SubmitTurnRequest&) -> std::expected<tools::SubmitTurnOutcome, core::SessionControlError> {
    return std::unexpected(core::SessionControlError::session_busy("child-2"));
  };
  auto busy = agent(ok);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().detail, "submit_turn: session busy: child-2");
  EXPECT_EQ(control->disposed.back(), (std::pair<std::string, std::string>{"s1", "child-2"}));
}

TEST_F(AgentTest, ACallDroppedWhileItsChildRunsDisposesTheChild) {
  control->submit_delay = 60s;
  support::CancellationToken turn;
  auto dropping = [&]() -> support::Awaitable<void> {
    auto call = h.registry.tools[0].handler->call(
        "agent", json{{"description", "d"}, {"prompt", "p"}, {"subagentType", "explore"}}, h.project.path().string(),
        context());
    auto raced = co_await support::with_cancellation(turn, std::move(call));
    EXPECT_FALSE(raced.has_value());
  };
  std::thread aborter([&] {
    quorvane::testing::eventually([&] {
      std::lock_guard lock(control->mutex);
      return !control->submitted.empty();
    }, 30s);
    turn.cancel();
  });
  h.runtime.block_on(dropping());
  aborter.join();
  EXPECT_TRUE(quorvane::testing::eventually([&] { return control->disposed_count() == 1; }, 30s));
  EXPECT_EQ(control->disposed.at(0), (std::pair<std::string, std::string>{"s1", "child-1"}));
}

}  // namespace
}  // namespace quorvane::ext::testing
