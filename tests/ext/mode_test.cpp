// The mode extension through the extension interface: what it registers, the `mode`
// command, the state file's forms, the tool gate, the plan tools with the transition
// injector, and `askUser`'s checks and awaiting-input result.
#include <gtest/gtest.h>

#include <thread>

#include "ext/harness.hpp"
#include "ext/mode/mode.hpp"

namespace quorvane::ext::testing {
namespace {

namespace fs = std::filesystem;
namespace ex = extensions;
using nlohmann::json;

// Fixture for the tests of the state, the gate and the plan tools. GoogleTest builds a new fixture
// object for each test, so no mode carries over from one test to the next. Within a test, calls
// are linked by `mode-state.json` below the session store: commands and tools write it, and the
// gate and the request hook read it. That is why a test can overwrite the file and see the next
// call act on the new text.
class ModeTest : public ::testing::Test {
 protected:
  Harness h{mode::create_mode_extension()};
  fs::path state_file() const { return mode::mode_dir(h.store.path()) / "mode-state.json"; }
  fs::path plan_file() const { return mode::plan_dir(h.store.path()) / "plan.md"; }
  // Folds the gate's outcome into one string: the reason when it blocks, "" when it lets the tool
  // run. A failed call gives "<error>", so it can't pass for either. The checks are EXPECT, since
  // ASSERT needs a function that returns void.
  std::string block_reason(const std::string& tool) {
    auto outcome = h.pre_tool_use(tool);
    EXPECT_TRUE(outcome.has_value());
    if (!outcome) return "<error>";
    if (auto* block = std::get_if<ex::PreToolUseOutcome::Block>(&outcome->value)) return block->reason;
    EXPECT_TRUE(std::holds_alternative<ex::PreToolUseOutcome::Continue>(outcome->value));
    return "";
  }
  // For calls that must go through, even if the tool then refuses: a refusal is a result with
  // `is_error` set, not a missing result. A call that fails is recorded here and yields a default
  // result, so the caller can carry on without a null check. Tests that expect the call itself to
  // fail use `h.call_tool` directly.
  core::ToolResult tool(const std::string& name, json args) {
    auto result = h.call_tool(name, std::move(args));
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().to_string());
    return result ? *result : core::ToolResult{};
  }
};

TEST_F(ModeTest, RegistersItsToolsHooksCommandBindingAndStatusItem) {
  EXPECT_EQ(h.extension->id(), "quorvane-mode");
  EXPECT_EQ(h.extension->required_capabilities(), std::vector<ex::ExtensionCapability>{ex::ExtensionCapability::SessionState});
  std::vector<std::string> names;
  for (const auto& t : h.registry.tools) {
    names.push_back(t.definition.name);
    EXPECT_FALSE(t.definition.read_only) << t.definition.name;  // sequential
    EXPECT_EQ(t.definition.origin, core::ToolOrigin::Bundled);
    EXPECT_EQ(h.registry.tool_guidance.at(t.definition.name), core::ToolCapabilities::of_kind(2));
  }
  // Compared as a list, so the order of registration counts as well as the names.
  EXPECT_EQ(names, (std::vector<std::string>{"switchMode", "upsertSessionPlan", "askUser"}));
  EXPECT_EQ(h.registry.tool_ui_specs.at("askUser").render_kind, "questionnaire");
  // ASSERT rather than EXPECT, because the next line indexes the list and must not run on an empty
  // one.
  ASSERT_EQ(h.registry.pre_tool_use_hooks.size(), 1u);
  EXPECT_EQ(h.registry.pre_tool_use_hooks[0].priority, 100);
  ASSERT_EQ(h.registry.provider_hooks.size(), 1u);
  EXPECT_EQ(h.registry.provider_hooks[0].priority, 50);
  EXPECT_EQ(h.registry.provider_hooks[0].mode, ex::HookMode::Blocking);
  EXPECT_EQ(h.registry.keybindings,
            (std::vector<core::extension::Keybinding>{{"shift+tab", "mode", "", "Toggle plan/code mode"}}));
  ASSERT_EQ(h.registry.status_items.size(), 1u);
  // No state file has been written at this point; the status item starts out on "code".
  EXPECT_EQ(h.registry.status_items[0].text, "code");
  ASSERT_EQ(h.registry.commands.size(), 1u);
  EXPECT_EQ(h.registry.commands[0].definition.name, "mode");
  EXPECT_EQ(h.definition("askUser").parameters["properties"]["questions"]["items"]["properties"]["header"]["description"],
            "Short chip label (max 12 chars).");
}

TEST_F(ModeTest, ModeCommandTogglesSetsAndRefusesUnknownNames) {
  // An empty argument toggles. With no state file the session counts as being in code mode, so the
  // first toggle goes to plan.
  auto first = h.run_command("mode", "");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->content, "Switched to plan mode");
  EXPECT_FALSE(first->is_error);
  EXPECT_EQ(first->status_update, (ex::CommandStatusUpdate{"mode", "plan"}));
  // The file is compared byte for byte: key order, two-space indent, null for unset fields and no
  // final newline. `previous_mode` stays null although the session came from code; the command
  // doesn't record it, while the `switchMode` tool does.
  EXPECT_EQ(read_file(state_file()),
            "{\n  \"current_mode\": \"plan\",\n  \"previous_mode\": null,\n  \"pending_transition_context\": null,\n"
            "  \"user_initiated\": true\n}");
  // The temporary sibling must be gone once the save is done.
  EXPECT_FALSE(fs::exists(state_file().string() + ".tmp"));

  // Naming the current mode is not an error, and the status update is still sent.
  auto again = h.run_command("mode", "plan");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->content, "Already in plan mode");
  EXPECT_EQ(again->status_update, (ex::CommandStatusUpdate{"mode", "plan"}));

  // Names match by exact case, so "Plan" is unknown. The argument is trimmed at the ends but not
  // split into words: " plan x" is looked up as "plan x" and doesn't count as "plan".
  for (std::string bad : {"Plan", "design", " plan x"}) {
    SCOPED_TRACE(bad);
    std::string before = read_file(state_file());
    auto refused = h.run_command("mode", bad);
    ASSERT_TRUE(refused.has_value());
    std::string trimmed = bad == " plan x" ? "plan x" : bad;
    EXPECT_EQ(refused->content, "Unknown mode '" + trimmed + "'. Available: code, plan");
    EXPECT_TRUE(refused->is_error);
    EXPECT_FALSE(refused->status_update.has_value());
    // A refused name must leave the saved state as it was.
    EXPECT_EQ(read_file(state_file()), before);
  }

  // Blanks trim down to the empty argument, so this toggles from plan back to code.
  auto back = h.run_command("mode", "   ");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->content, "Switched to code mode");
  // Switching to code keeps the user's flag; no transition text is queued by the command.
  auto state = mode::load_mode_state(mode::mode_dir(h.store.path()));
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(*state, (mode::ModeState{"code", std::nullopt, std::nullopt, true}));

  // Without a session directory the call fails outright. Compare the unknown name above, which
  // gives a normal result with `is_error` set.
  ex::CommandContext without = h.command_context();
  without.session_dir.reset();
  auto no_store = h.run_command("mode", "", without);
  ASSERT_FALSE(no_store.has_value());
  EXPECT_EQ(no_store.error().to_string(), "extension error: session state capability not available");
}

TEST_F(ModeTest, StateFileFormsAndDamagedFilesSetAside) {
  struct Case {
    std::string text;
    std::string expected;  // "mode previous pending user_initiated"
    bool damaged = false;  // set aside, read as the fresh state
  };
  // The first three load: keys may be in snake or camel case, absent optional fields take their
  // defaults, an unknown key is ignored and a mode outside the catalogue is kept as written. The
  // rest are damaged: no current mode, a key given twice, the same key in both spellings, a flag
  // of the wrong type, text cut short, and a byte that is not valid UTF-8.
  std::vector<Case> cases = {
      {R"({"currentMode":"plan"})", "plan - - 0"},
      {R"({"current_mode":"plan","previousMode":"code","pendingTransitionContext":null,"user_initiated":true,"x":1})",
       "plan code - 1"},
      {R"({"current_mode":"review"})", "review - - 0"},
      {"{}", "code - - 0", true},
      {R"({"current_mode":"plan","current_mode":"code"})", "code - - 0", true},
      {R"({"current_mode":"plan","currentMode":"code"})", "code - - 0", true},
      {R"({"current_mode":"plan","user_initiated":"yes"})", "code - - 0", true},
      {R"({"current_mo)", "code - - 0", true},
      {"{\"current_mode\":\"pl\xff\"}", "code - - 0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(state_file(), c.text);
    auto state = mode::load_mode_state(mode::mode_dir(h.store.path()));
    // A damaged file is not a failed load: the caller still gets a state, the fresh one.
    ASSERT_TRUE(state) << state.error();
    // Joins the four fields into one string to compare. The second case gives "plan code - 1":
    // mode plan, previous code, no pending text, flag set.
    std::string summary = state->current_mode + " " + state->previous_mode.value_or("-") + " " +
                          (state->pending_transition_context ? "text" : "-") + " " +
                          (state->user_initiated ? "1" : "0");
    EXPECT_EQ(summary, c.expected);
    // A damaged file is moved away, and loading does not write a new one in its place.
    EXPECT_EQ(fs::exists(state_file()), !c.damaged);
    auto copies = set_aside_texts(state_file());
    // The copy must hold the original bytes, so nothing the file contained is lost.
    EXPECT_EQ(copies, c.damaged ? std::vector<std::string>{c.text} : std::vector<std::string>{});
    // Removes the copies before the next case. Otherwise the second damaged case would find two
    // texts where it expects one.
    for (const auto& entry : fs::directory_iterator(state_file().parent_path()))
      if (entry.path() != state_file()) fs::remove(entry.path());
  }
  // Two damaged versions in a row are both kept, and a directory in the file's place goes aside too.
  write_file(state_file(), "{");
  ASSERT_TRUE(mode::load_mode_state(mode::mode_dir(h.store.path())));
  write_file(state_file(), "[");
  ASSERT_TRUE(mode::load_mode_state(mode::mode_dir(h.store.path())));
  EXPECT_EQ(set_aside_texts(state_file()).size(), 2u);
  // The load before this moved the damaged file away, so the name is free to become a directory.
  // `inner` makes it non-empty, which a plain file removal couldn't clear.
  fs::create_directories(state_file() / "inner");
  auto over_directory = mode::load_mode_state(mode::mode_dir(h.store.path()));
  ASSERT_TRUE(over_directory) << over_directory.error();
  EXPECT_FALSE(fs::exists(state_file()));
}

TEST_F(ModeTest, GateWithholdsMutatingToolsInPlanModeAndFailsClosed) {
  // With no state file the session is in code mode, so even the tools that plan mode withholds go
  // through.
  for (std::string name : {"write", "shell", "read", "agent"}) EXPECT_EQ(block_reason(name), "") << name;
  ASSERT_TRUE(h.run_command("mode", "plan").has_value());
  for (std::string name : {"write", "edit", "patch", "shell", "terminal"}) {
    EXPECT_EQ(block_reason(name), "Tool '" + name + "' is not available in Plan mode");
  }
  // The tool name is compared by exact case, which is why "Write" passes where "write" is blocked.
  // `askUser` and `agent` stay usable while planning.
  for (std::string name : {"read", "grep", "askUser", "agent", "Write"}) EXPECT_EQ(block_reason(name), "") << name;
  // A session that runs without approvals is gated all the same.
  auto yolo = h.pre_tool_use("write", core::config::ApprovalMode::yolo);
  ASSERT_TRUE(yolo.has_value());
  ASSERT_TRUE(std::holds_alternative<ex::PreToolUseOutcome::Block>(yolo->value));
  EXPECT_EQ(std::get<ex::PreToolUseOutcome::Block>(yolo->value).reason, "Tool 'write' is not available in Plan mode");

  // A mode outside the catalogue gates nothing; a state that cannot be read is set aside and
  // the session is back in code mode.
  write_file(state_file(), R"({"current_mode":"review"})");
  EXPECT_EQ(block_reason("write"), "");
  write_file(state_file(), "{not json");
  EXPECT_EQ(block_reason("write"), "");
  EXPECT_EQ(set_aside_texts(state_file()), std::vector<std::string>{"{not json"});
  // An input with no session store leaves the gate unable to tell the mode, so it blocks the tool
  // and gives the cause as the reason. The hook call itself still succeeds. This differs from a
  // damaged file, which puts the session back in code mode and lets the tool through.
  ex::PreToolUseInput no_store;
  no_store.tool_name = "write";
  auto blocked = h.pre_tool_use(std::move(no_store));
  ASSERT_TRUE(blocked.has_value());
  EXPECT_EQ(std::get<ex::PreToolUseOutcome::Block>(blocked->value).reason, "session state capability not available");
}

// Follows one session from code to plan and back. Each step relies on the state left by the one
// before, so the order of the calls matters.
TEST_F(ModeTest, PlanWorkflowQueuesEachTransitionTextForOneRequest) {
  auto entered = tool("switchMode", {{"mode", "plan"}});
  EXPECT_FALSE(entered.is_error);
  EXPECT_EQ(entered.content, "Switched from code to Plan mode. Restricted tools: write, edit, patch, shell, terminal.");
  EXPECT_EQ(entered.metadata, (std::map<std::string, json>{{"fromMode", "code"}, {"toMode", "plan"}}));
  auto state = mode::load_mode_state(mode::mode_dir(h.store.path()));
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->current_mode, "plan");
  EXPECT_EQ(state->previous_mode, "code");
  // `requireApproval` was left out, so the flag stays false. It decides which exit text is queued
  // later.
  EXPECT_FALSE(state->user_initiated);

  // The switch only stored the entry text; the request hook is what delivers it, as a single user
  // message.
  auto first = h.before_request();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].role, core::llm::LlmRole::User);
  std::string entry = message_texts(*first)[0];
  // `rfind` with position 0 can only match at the very start, so this is a prefix test.
  EXPECT_EQ(entry.rfind("The session has entered plan mode.\n\nYou are in plan mode.", 0), 0u);
  // The plan file is named by its real path.
  EXPECT_NE(entry.find("`" + plan_file().string() + "`"), std::string::npos) << entry;
  // The placeholder path from the text's template must not reach the model.
  EXPECT_EQ(entry.find("sessions/<id>"), std::string::npos);
  EXPECT_NE(entry.find("\n-----------------------\n"), std::string::npos);
  EXPECT_TRUE(h.before_request()->empty());  // once only
  // The text is also cleared from the file, so a later load can't deliver it again.
  EXPECT_EQ(read_file(state_file()).find("entered plan mode"), std::string::npos);

  auto already = tool("switchMode", {{"mode", "plan"}});
  EXPECT_EQ(already.content, "Already in Plan mode.");
  EXPECT_EQ(already.metadata, (std::map<std::string, json>{{"currentMode", "plan"}, {"targetMode", "plan"}}));

  // Leaving plan mode through the tool needs a plan file. The refusal keeps the session in plan
  // mode, which the next call depends on, since `upsertSessionPlan` is refused elsewhere.
  auto gated = tool("switchMode", {{"mode", "code"}});
  EXPECT_TRUE(gated.is_error);
  EXPECT_EQ(gated.content, "Cannot exit Plan mode: no plan artifact found. Create one with upsertSessionPlan first.");
  EXPECT_EQ(gated.metadata, (std::map<std::string, json>{{"gateBlocked", "no_plan_artifact"}}));

  // No plan file exists yet, so this is a "create". The second call finds the file and reports an
  // "update".
  auto created = tool("upsertSessionPlan", {{"content", "# Plan\n"}});
  EXPECT_FALSE(created.is_error);
  EXPECT_EQ(created.content, "Plan artifact created at " + plan_file().string() + ".");
  EXPECT_EQ(created.metadata.at("operation"), "create");
  EXPECT_EQ(created.metadata.at("path"), plan_file().string());
  EXPECT_EQ(created.metadata.at("ui_render"),
            json::parse(R"({"type":"box","title":"Plan create","tone":"success",
                            "children":[{"type":"markdown","text":"# Plan\n","tone":"default"}]})"));
  EXPECT_EQ(read_file(plan_file()), "# Plan\n");
  auto updated = tool("upsertSessionPlan", {{"content", "# Plan v2"}});
  EXPECT_EQ(updated.content, "Plan artifact updated at " + plan_file().string() + ".");
  EXPECT_EQ(updated.metadata.at("operation"), "update");

  // The same request that was refused above now passes, because the plan file exists.
  auto left = tool("switchMode", {{"mode", "code"}});
  EXPECT_EQ(left.content, "Switched from plan to Code mode.");
  auto exit = h.before_request();
  ASSERT_TRUE(exit.has_value());
  // As the user didn't ask for the plan, the text tells the model to go ahead and does not include
  // the plan.
  EXPECT_EQ(message_texts(*exit),
            std::vector<std::string>{"The session has exited plan mode and is now back in code mode.\n\nProceed with "
                                     "implementing the plan directly. No user approval is needed."});

  auto in_code = tool("upsertSessionPlan", {{"content", "x"}});
  EXPECT_TRUE(in_code.is_error);
  EXPECT_EQ(in_code.content, "upsertSessionPlan is only available in plan mode. Current mode: code.");
  EXPECT_EQ(in_code.metadata, (std::map<std::string, json>{{"currentMode", "code"}}));
}

// Both ways of entering on the user's behalf must lead to the exit text that asks for approval and
// carries the plan.
TEST_F(ModeTest, PlanAskedForByTheUserEndsWithTheApprovalTextAndThePlan) {
  struct Case {
    std::string name;
    std::function<void()> enter;
  };
  std::vector<Case> cases = {
      {"switchMode with requireApproval", [&] { tool("switchMode", {{"mode", "plan"}, {"requireApproval", true}}); }},
      {"mode command", [&] { ASSERT_TRUE(h.run_command("mode", "plan").has_value()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts the second case without the mode state and plan file left by the first.
    fs::remove_all(h.store.path() / "extension_data");
    c.enter();
    // Takes the entry text out of the queue, so that the request after the exit holds the exit
    // text alone.
    h.before_request();
    tool("upsertSessionPlan", {{"content", "1. Do it\n2. Test it"}});
    tool("switchMode", {{"mode", "code"}});
    auto exit = h.before_request();
    ASSERT_TRUE(exit.has_value());
    ASSERT_EQ(exit->size(), 1u);
    std::string text = message_texts(*exit)[0];
    EXPECT_EQ(text.rfind("The session has exited plan mode and is now back in code mode.\n\nA plan was produced", 0), 0u);
    const std::string tail = "You must not implement until the user approves the plan.\n\n1. Do it\n2. Test it";
    // Guards the subtraction below: with a shorter text the unsigned difference would wrap and
    // `substr` would throw.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  }
}

TEST_F(ModeTest, PlanToolArgumentErrors) {
  struct Case {
    std::string tool;
    json args;
    std::string expected_start;
  };
  // Fields outside the schema are refused rather than ignored, and null is not accepted for the
  // optional `requireApproval`; it has to be a boolean or absent.
  std::vector<Case> cases = {
      {"switchMode", {{"mode", "review"}}, "unknown target mode 'review'"},
      {"switchMode", {{"mode", "plan"}, {"extra", 1}}, "invalid args for switchMode: unknown field `extra`"},
      {"switchMode", {{"mode", "plan"}, {"requireApproval", nullptr}}, "invalid args for switchMode: invalid type"},
      {"switchMode", json::object(), "invalid args for switchMode: missing field `mode`"},
      {"upsertSessionPlan", {{"content", 3}}, "invalid args for upsertSessionPlan: invalid type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto result = tool(c.tool, c.args);
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.content.rfind(c.expected_start, 0), 0u) << result.content;
    // The metadata repeats the whole message, although the check above compares just its start.
    EXPECT_EQ(result.metadata, (std::map<std::string, json>{{"error", result.content}}));
  }
  // None of the refused calls may have saved a state: the arguments are checked before anything is
  // written.
  EXPECT_FALSE(fs::exists(state_file()));

  // A missing store is a failed call, not a tool result with `is_error`, so the `tool` helper
  // can't be used here.
  auto context = h.tool_context();
  context.session_store_dir.reset();
  auto no_store = h.call_tool("switchMode", {{"mode", "plan"}}, context);
  ASSERT_FALSE(no_store.has_value());
  EXPECT_EQ(no_store.error().detail, "session state capability not available");
}

TEST_F(ModeTest, ConcurrentUpdatesOfOneSessionAreNotLost) {
  // Each round queues an entry text and consumes it; with every read-change-save under the
  // file's lock the final state is consistent, and no handler sees a half-written file.
  std::vector<std::thread> threads;
  // Atomic because four threads may add to it at once.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Neighbouring threads ask for opposite modes in the same round: at i = 0, thread 0 asks
        // for code and thread 1 for plan. No plan is ever written, so leaving plan mode is
        // refused, but that is still a result and doesn't count as a failure.
        auto result = h.call_tool("switchMode", {{"mode", (i + t) % 2 ? "plan" : "code"}});
        if (!result) failures++;
        if (!h.before_request()) failures++;
        auto read = mode::load_mode_state(mode::mode_dir(h.store.path()));
        if (!read) failures++;
      }
    });
  }
  // The threads hold references to `failures` and the fixture, so they must be joined before the
  // count is read and the test returns.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(AskUser, ChecksTheQuestionsInOrder) {
  Harness h{mode::create_mode_extension()};
  auto option = [](std::string label) { return json{{"label", label}, {"description", "d"}}; };
  // A braced list of pairs that start with a string becomes a JSON object in nlohmann's library.
  // Lists of questions and options are therefore built with `json::array`, which keeps them
  // arrays.
  auto question = [&](std::string text, std::string header, json options) {
    return json{{"question", text}, {"header", header}, {"options", options}};
  };
  json two = json::array({option("A"), option("B")});
  struct Case {
    std::string name;
    json args;
    std::string expected;  // empty: passes
  };
  // The limits are tried on both sides where it matters. Header length counts characters, not
  // bytes: twelve "é" take 24 bytes in UTF-8 and pass, while thirteen fail. Question texts must
  // differ within the call, but option labels only within their own question. Empty texts are
  // allowed.
  std::vector<Case> cases = {
      {"no questions", {{"questions", json::array()}}, "questions must contain at least one item"},
      {"five questions",
       {{"questions", json::array({question("1", "h", two), question("2", "h", two), question("3", "h", two),
                                   question("4", "h", two), question("5", "h", two)})}},
       "at most 4 questions allowed"},
      {"header of 12", {{"questions", json::array({question("q", "123456789012", two)})}}, ""},
      {"header of 13", {{"questions", json::array({question("q", "1234567890123", two)})}},
       "header '1234567890123' exceeds 12 characters"},
      {"header of 12 wide characters", {{"questions", json::array({question("q", "éééééééééééé", two)})}}, ""},
      {"header of 13 wide characters", {{"questions", json::array({question("q", "ééééééééééééé", two)})}},
       "header 'ééééééééééééé' exceeds 12 characters"},
      {"same text twice", {{"questions", json::array({question("q", "a", two), question("q", "b", two)})}},
       "question texts must be unique"},
      {"one option", {{"questions", json::array({question("q", "h", json::array({option("A")}))})}},
       "question 'q' must have 2-4 options"},
      {"same label", {{"questions", json::array({question("q", "h", json::array({option("Yes"), option("Yes")}))})}},
       "option labels must be unique within question 'q'"},
      {"same label in two questions", {{"questions", json::array({question("q", "h", two), question("r", "h", two)})}},
       ""},
      {"preview in multi-select",
       {{"questions",
         json::array({{{"question", "q"},
                       {"header", "h"},
                       {"multiSelect", true},
                       {"options", json::array({option("A"), {{"label", "B"}, {"description", "d"}, {"preview", "p"}}})}}})}},
       "preview is not supported for multiSelect questions"},
      {"unknown key in a question",
       {{"questions", json::array({{{"question", "q"}, {"header", "h"}, {"options", two}, {"x", 1}}})}},
       "invalid args for askUser: "},
      {"empty texts", {{"questions", json::array({question("", "", json::array({option(""), option("B")}))})}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = h.call_tool("askUser", c.args);
    ASSERT_TRUE(result.has_value());
    if (c.expected.empty()) {
      EXPECT_FALSE(result->is_error) << result->content;
    } else {
      EXPECT_TRUE(result->is_error);
      // Compared as a prefix, since the case with an unknown key gives just the opening of its
      // message.
      EXPECT_EQ(result->content.rfind(c.expected, 0), 0u) << result->content;
      EXPECT_EQ(result->metadata, (std::map<std::string, json>{{"error", result->content}}));
    }
  }
}

TEST(AskUser, ValidCallAwaitsTheUserWithSortedCompactQuestions) {
  Harness h{mode::create_mode_extension()};
  // Leaves out `multiSelect` and the second option's `preview`, to show how absent fields come
  // back in the result.
  json args = {{"questions",
                json::array({{{"question", "Which?"},
                              {"header", "Pick"},
                              {"options", json::array({{{"label", "A"}, {"description", "first"}, {"preview", "# A"}},
                                                       {{"label", "B"}, {"description", "second"}}})}}})},
               {"metadata", {{"source", "plan"}}}};
  auto result = h.call_tool("askUser", args);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->call_id, "call_1");
  EXPECT_FALSE(result->is_error);
  EXPECT_FALSE(result->error.has_value());
  // The content is compact JSON with sorted keys. The missing `multiSelect` comes back as false,
  // the missing `preview` stays out, and the caller's `metadata` is not echoed. The status says
  // the answer is still to come, so this is a success and not an error.
  EXPECT_EQ(result->content,
            R"({"questions":[{"header":"Pick","multiSelect":false,"options":[{"description":"first","label":"A",)"
            R"("preview":"# A"},{"description":"second","label":"B"}],"question":"Which?"}],)"
            R"("status":"awaiting_user_input"})");
  // The result's metadata holds the interface hints alone; the `source` passed by the caller
  // doesn't appear here either.
  EXPECT_EQ(result->metadata, (std::map<std::string, json>{
                                  {"extensionId", "quorvane-mode"},
                                  {"toolUi", {{"kind", "builtin"}, {"variant", "questionnaire"}}},
                                  {"toolUiPhase", "approval"}}));
}

}  // namespace
}  // namespace quorvane::ext::testing
