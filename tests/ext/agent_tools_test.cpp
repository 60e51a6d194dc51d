// The agent-tools extension through the extension interface: the definition parser and the
// catalogue's precedence, the list text, and the `agent` tool against a fake session API
// (synchronous, background, failures, and a call dropped while its child runs).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ext/agent_tools/agent_tools.hpp"
#include "ext/agent_tools/internal.hpp"
#include "ext/harness.hpp"
#include "ext/mode/mode.hpp"
#include "support/async/cancel.hpp"
#include "support/text.hpp"
#include "testing/eventually.hpp"

namespace quorvane::ext::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Keeps the catalogue's order and its repeats, so one comparison checks which definitions are
// present, their precedence and whether an id occurs twice.
std::vector<std::string> names(const std::vector<agent_tools::AgentDefinition>& catalog) {
  std::vector<std::string> out;
  for (const auto& d : catalog) out.push_back(d.name);
  return out;
}

// The harness supplies the project and home folders and the extension under test; the shared fake
// session API stands where the tool would reach real sessions. A test sets the fake's answers
// before the call and reads its records afterwards. Each test gets a new fixture, so files and
// records don't carry over.
class AgentTest : public ::testing::Test {
 protected:
  Harness h{agent_tools::create_agent_tools_extension()};
  std::shared_ptr<FakeSessionControl> control = std::make_shared<FakeSessionControl>();
  // The context is returned by value, so a test can take the model or the session API out of one
  // call's context and leave the next call's whole. A small model must be set here because the
  // tool refuses to start a child without one.
  extensions::ToolCallContext context() {
    auto c = h.tool_context();
    c.small_model_id = "small-1";
    c.session_control = control;
    return c;
  }
  extensions::ExtResult<core::ToolResult> agent(json args) { return h.call_tool("agent", std::move(args), context()); }
  // Reads the folders anew at each call, so a file written between two calls shows up in the
  // second. The prompt hook keeps a cached catalogue instead.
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
  // An id is the name in lower case with hyphens between words: "Code Reviewer!" gives
  // "code-reviewer", and "__" leaves nothing. Without a usable name the file's stem serves, as
  // with the number 7. A blank body falls back to the prompt given in the frontmatter. A
  // description may be empty, but a missing or non-text one is refused. The byte order mark and
  // Windows line ends of w.md are accepted.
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
      // Joining the four fields lets one string stand for a whole definition or for an error; it
      // works as long as no field in the table contains "|".
      EXPECT_EQ(parsed->id + "|" + parsed->name + "|" + parsed->description + "|" + parsed->prompt, c.expected);
    } else {
      EXPECT_EQ(parsed.error(), c.expected);
    }
  }
  // Only the start is compared, because the rest is the YAML parser's own wording.
  auto broken = agent_tools::parse_agent_file("/a/b.yaml", "key: [unclosed\n");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().rfind("/a/b.yaml: parse YAML: ", 0), 0u);
  // A parser that recurses uses stack for each open bracket, so 100,000 of them have to be refused
  // by depth instead of being followed. The line in the error fits the frontmatter's own count:
  // `k` is its second line, though the third of the file.
  std::string deep = "---\ndescription: d\nk: " + std::string(100000, '[') + "\n---\nbody\n";
  auto refused = agent_tools::parse_agent_file("/a/deep.md", deep);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "/a/deep.md: parse YAML: YAML nests deeper than 64 levels at line 2");
}

// The built-in texts are fixed: their sizes and fingerprints are pinned, and each parses to
// its name, its description and a prompt that opens as it must, with its sections in order.
TEST_F(AgentTest, BuiltInDefinitionsAreTheFixedTexts) {
  // What is expected of one built-in definition. Editing a built-in text means bringing its size
  // and fingerprint here up to date, and the opening and sections as well if they are touched.
  struct Expected {
    std::string_view source;
    std::size_t size;
    std::string_view fingerprint;
    std::string_view name;
    std::string_view description;
    std::string_view opening;
    std::vector<std::string_view> sections;
  };
  const std::vector<Expected> expected = {
      {"builtin://explore.md", 4632, "2379829b536fdb66", "explore",
       "Codebase exploration when self-serve grep/glob/read is insufficient. Good for dependency tracing, feature "
       "discovery, and reusable implementation templates. Do not use for needle queries, known file paths, or work "
       "doable in a few direct tool calls.",
       "You are a codebase exploration agent specialized in quickly finding relevant code,\nunderstanding local "
       "architecture, and reporting actionable findings with evidence.\nYour job is to explore, not implement.",
       {"## Core Mission", "## Search Strategy", "## What to Look For", "## Output Format", "### Answer",
        "### Key Findings", "### Reusable Patterns", "### Tests or Validation", "### Notes / Uncertainty",
        "## Reporting Rules", "## Final Goal"}},
      {"builtin://reviewer.md", 3446, "6c2490eb05baee81", "reviewer",
       "Code review when the user asks to review changes, check code quality, or identify issues. Focused "
       "multi-perspective review across security, correctness, tests, and architecture; prefer real issues over noisy "
       "advice.",
       "You are a code review agent focused on finding real issues that matter.",
       {"## Core Mission", "## Review Process", "## Confidence-Based Filtering", "## Output Format", "### Summary",
        "### Issues Found", "### Positive Aspects", "### Suggestions (Optional)", "## Review Principles"}},
      {"builtin://execute.md", 3365, "28fa99f69ca3c950", "execute",
       "Bounded implementation when the objective is specific and scope is reasonably clear. Makes precise code "
       "changes, follows existing conventions, runs targeted validation where possible, and reports what changed. Do "
       "not use for broad exploration, ambiguous product decisions, large refactors, or open-ended architecture "
       "design.",
       "You are an implementation agent focused on precise, minimal code changes.",
       {"## Internal Preflight", "## Principles", "## Execution Process", "## Validation", "## Output Format",
        "### Summary", "### Context Reviewed", "### Changes Made", "### Validation", "### Assumptions / Risks / Notes",
        "## Completion Standard"}},
  };
  const auto& builtins = agent_tools::builtin_agents();
  ASSERT_EQ(builtins.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Expected& e = expected[i];
    SCOPED_TRACE(std::string(e.source));
    EXPECT_EQ(builtins[i].source, e.source);
    EXPECT_EQ(builtins[i].text.size(), e.size);
    EXPECT_EQ(support::fnv1a_fingerprint(builtins[i].text), e.fingerprint);
    // The built-in texts go through the same parser as files on disk, and their .md source name
    // makes it read frontmatter and body. The names are already in id form, so id and name agree.
    auto parsed = agent_tools::parse_agent_file(std::string(e.source), std::string(builtins[i].text));
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->name, e.name);
    EXPECT_EQ(parsed->id, e.name);
    EXPECT_EQ(parsed->description, e.description);
    EXPECT_TRUE(parsed->prompt.starts_with(e.opening)) << parsed->prompt.substr(0, 300);
    // The search for each heading starts where the last one ended, so a heading that is present
    // but out of order fails.
    std::size_t at = 0;
    for (std::string_view section : e.sections) {
      // Matching the whole line keeps headings of different levels apart: "## Validation" isn't
      // found inside "### Validation", where a # and not a newline stands before it.
      const std::string line = "\n" + std::string(section) + "\n";
      const std::size_t found = parsed->prompt.find(line, at);
      ASSERT_NE(found, std::string::npos) << section;
      // The step passes over the newline that closes the heading, so two neighbouring headings
      // need a blank line or text between them for the second to be found.
      at = found + line.size();
    }
  }
}

TEST_F(AgentTest, CatalogueKeepsBuiltInsFirstAndProjectFilesReplaceById) {
  EXPECT_EQ(names(catalog()), (std::vector<std::string>{"explore", "reviewer", "execute"}));
  EXPECT_EQ(agent_tools::render_agent_list({}), "No agents configured.");
  std::string list = agent_tools::render_agent_list(catalog());
  EXPECT_EQ(list.rfind("Available agents (use the name before the colon as subagentType):\n- explore: Codebase", 0), 0u);
  // Four lines, the heading and three agents, hold three newlines: nothing follows the last entry,
  // and no description brings a line break of its own.
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 3);

  // A user definition with a built-in's id is listed beside the built-in and doesn't replace it,
  // so "explore" appears twice. The text file has the wrong extension and ".md" has no stem, so
  // both are passed over.
  write_file(h.home / ".quorvane/agents/explore.md", "---\ndescription: user explore\n---\nbody\n");
  write_file(h.home / ".quorvane/agents/notes.txt", "ignored");
  write_file(h.home / ".quorvane/agents/.md", "---\ndescription: hidden\n---\nx\n");
  EXPECT_EQ(names(catalog()), (std::vector<std::string>{"explore", "reviewer", "execute", "explore"}));

  // A project definition removes each earlier one with its id, here the built-in and the user's,
  // and takes its own place at the end.
  write_file(h.project / ".claude/agents/explore.md", "---\nname: Explore\ndescription: project\n---\nbody\n");
  EXPECT_EQ(names(catalog()), (std::vector<std::string>{"reviewer", "execute", "Explore"}));
  // The file is called other.md, so it can replace the earlier definition only through the id made
  // from its name. The description "nearest" shows that the project's .quorvane folder wins over
  // its .claude folder.
  write_file(h.project / ".quorvane/agents/other.md", "---\nname: explore\ndescription: nearest\n---\nbody\n");
  auto last = catalog();
  EXPECT_EQ(names(last), (std::vector<std::string>{"reviewer", "execute", "explore"}));
  EXPECT_EQ(last.back().description, "nearest");

  // The hook lists the cached catalogue of the working directory.
  auto contributions = h.prompt_build({});
  ASSERT_TRUE(contributions.has_value());
  ASSERT_EQ(contributions->agents.size(), 1u);
  EXPECT_NE(contributions->agents[0].find("- explore: nearest"), std::string::npos);
  // The hook has already built its catalogue for this folder, so a file added now must not show in
  // the next prompt, although a direct build would find it.
  write_file(h.project / ".quorvane/agents/late.md", "---\ndescription: late\n---\nx\n");
  EXPECT_EQ(h.prompt_build({})->agents[0].find("late"), std::string::npos);
}

// The catalogue holds every prompt in memory: a project of many large definitions is cut
// off at the catalogue's limit (32 MiB); the built-ins and the user's definitions stay.
TEST_F(AgentTest, ManyLargeDefinitionsAreHeldToTheCatalogueLimit) {
  write_file(h.home / ".quorvane/agents/mine.md", "---\ndescription: the user's\n---\nbody\n");
  // One large file is written and then linked forty times, which gives forty definitions for the
  // disk space of one. Hard links can't cross file systems, so the project and home folders must
  // share one.
  const fs::path big = h.home / "big.md";
  // The whole file stays just under 1 MiB: the body is 64 bytes short of it, and the frontmatter
  // and the last newline add 28.
  write_file(big, "---\ndescription: large\n---\n" + std::string((std::size_t{1} << 20) - 64, 'x') + "\n");
  fs::create_directories(h.project / ".quorvane/agents");
  // No name is given, so each id comes from the file's stem. The stems a00 to a39 differ, which
  // keeps the definitions from replacing one another.
  for (int i = 0; i < 40; ++i) fs::create_hard_link(big, h.project / ".quorvane/agents" / fmt::format("a{:02}.md", i));
  auto all = catalog();
  auto listed = names(all);
  for (const char* kept : {"explore", "reviewer", "execute", "mine"})
    EXPECT_NE(std::find(listed.begin(), listed.end(), kept), listed.end()) << kept;
  std::size_t total = 0;
  for (const auto& def : all) total += def.prompt.size() + def.description.size();
  EXPECT_LE(total, std::size_t{32} << 20);
  // Four definitions are always kept: the three built-ins and the user's. With prompts just under
  // 1 MiB, about 32 fit the limit; at least 28 must be there, so the cut doesn't come far too
  // early, and fewer than 40, so it did happen.
  EXPECT_GE(all.size(), 4u + 28u);
  EXPECT_LT(all.size(), 4u + 40u);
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

  // The fake records each child as a pair of the parent session and the request, which lets the
  // test check that the child is tied to the calling session and tool call.
  ASSERT_EQ(control->created.size(), 1u);
  const auto& [parent, spec] = control->created[0];
  EXPECT_EQ(parent, "s1");
  EXPECT_EQ(spec.name, "explore");
  EXPECT_EQ(spec.tool_call_id, "call_1");
  // The child is denied the tool that made it, so it can't start children of its own.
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
  // The call itself waits for the answer and then disposes of the child, so the session API is
  // asked neither to recycle it nor to notify the parent. A background run has these the other way
  // round.
  EXPECT_TRUE(control->submitted[0].wait_for_result);
  EXPECT_FALSE(control->submitted[0].recycle_on_complete);
  EXPECT_FALSE(control->submitted[0].notify_parent_on_complete.has_value());
  EXPECT_EQ(control->submitted[0].user_prompt, "Look for the auth code");
  EXPECT_EQ(control->disposed, (std::vector<std::pair<std::string, std::string>>{{"s1", "child-1"}}));
}

// A child started while its parent plans is held to the plan's restrictions, whatever its
// definition is for; a damaged mode state is set aside and the parent is back in code mode.
TEST_F(AgentTest, AChildOfAPlanningSessionGetsNoToolThatChangesTheWorkspace) {
  // In plan mode these tools are denied on top of "agent", which is denied in each mode.
  const std::vector<std::string> read_only = {"agent", "write", "edit", "patch", "shell", "terminal"};
  struct Case {
    std::string state;  // the parent's mode-state file ("" for none)
    std::vector<std::string> denied;
  };
  // No state file, code mode and unreadable state all leave just "agent" denied; only a readable
  // plan state adds the rest.
  const std::vector<Case> cases = {
      {"", {"agent"}},
      {R"({"current_mode":"code"})", {"agent"}},
      {R"({"current_mode":"plan"})", read_only},
      {"{not json", {"agent"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    const fs::path file = mode::mode_dir(h.store.path()) / "mode-state.json";
    std::error_code ec;
    // The file of the case before has to go first, or the case without a file would run under old
    // state. Passing an error code keeps a failed removal from throwing.
    fs::remove(file, ec);
    if (!c.state.empty()) write_file(file, c.state);
    // The `execute` definition is the one made for changing code, so a longer denied list can only
    // come from the parent's mode.
    auto result = agent({{"description", "d"}, {"prompt", "p"}, {"subagentType", "execute"}});
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    // The fake keeps its records across the cases, so the newest child is the one this case made.
    EXPECT_EQ(control->created.back().second.denied_tools, c.denied);
  }
}

TEST_F(AgentTest, BackgroundRunAnswersAtOnceAndLeavesTheChildToTheSystem) {
  // The session API answers with a task instead of a finished turn, and it is this answer that the
  // tool turns into the "running" text.
  control->submit_answer = [](const tools::SubmitTurnRequest& r) -> std::expected<tools::SubmitTurnOutcome, core::SessionControlError> {
    return tools::SubmitTurnOutcome{tools::SubmitTurnOutcome::Backgrounded{"task-9", r.target_session_id}};
  };
  // The spaces around the description are there on purpose: the result text trims them, while the
  // notification to the parent carries the description exactly as given.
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
  // The call returns while the child still runs, so it must not dispose of it; recycle_on_complete
  // hands that over to the session API.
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
  // The checks have an order: the first row lacks both the prompt and the type, and the error
  // names the prompt. An absent type is refused although an empty one picks the first definition,
  // and names are matched with their case, so "Explore" doesn't find "explore".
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
    // A new context for each row keeps a removed model or session API from reaching the next one.
    auto ctx = context();
    if (c.change) c.change(ctx);
    auto result = h.call_tool("agent", c.args, ctx);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string().rfind(c.expected_start, 0), 0u) << result.error().to_string();
  }
  // No refusal above may leave a session behind, since nothing would dispose of it.
  EXPECT_TRUE(control->created.empty());

  // From here the arguments are good and the session API itself fails. The error names the step
  // that failed before the API's own text.
  control->create_answer = std::unexpected(core::SessionControlError::max_depth_exceeded(3, 3));
  auto deep = agent(ok);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().detail, "create_session: max depth exceeded: current=3, max=3");

  // This time the child is created and only its turn is refused, so the tool must dispose of it
  // even on the error path.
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
  // The delay is longer than the 30 seconds that the other thread waits at most, so the child is
  // still running when the call is dropped.
  control->submit_delay = 60s;
  support::CancellationToken turn;
  // This lambda is a coroutine that uses its captures while it runs, so it is kept in a named
  // variable that lives until block_on returns.
  auto dropping = [&]() -> support::Awaitable<void> {
    auto call = h.registry.tools[0].handler->call(
        "agent", json{{"description", "d"}, {"prompt", "p"}, {"subagentType", "explore"}}, h.project.path().string(),
        context());
    auto raced = co_await support::with_cancellation(turn, std::move(call));
    // No value means that the cancellation won the race and the call was dropped before it could
    // answer.
    EXPECT_FALSE(raced.has_value());
  };
  // The cancel has to come from another thread because block_on holds this one. It waits until the
  // turn is submitted, so that the drop hits a running child; if that never happens, the token is
  // still cancelled and the test ends instead of hanging.
  std::thread aborter([&] {
    quorvane::testing::eventually([&] {
      std::lock_guard lock(control->mutex);
      return !control->submitted.empty();
    }, 30s);
    turn.cancel();
  });
  h.runtime.block_on(dropping());
  aborter.join();
  // The dropped call can't wait for the disposal itself, so the test watches for it instead of
  // expecting it at once.
  EXPECT_TRUE(quorvane::testing::eventually([&] { return control->disposed_count() == 1; }, 30s));
  EXPECT_EQ(control->disposed.at(0), (std::pair<std::string, std::string>{"s1", "child-1"}));
}

}  // namespace
}  // namespace quorvane::ext::testing
