// Whole turns end to end: the turn engine with the real tool pipeline, the eight built-in
// tools and the extension runner, against the scripted model server over loopback HTTP in the
// Chat Completions wire format, with a temporary home and the file session store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "served_turn_fixture.hpp"
#include "session/pipeline/approval_memory.hpp"
#include "session/pipeline/failure_hint.hpp"
#include "session/unknown_tool_replies.hpp"
#include "support/text.hpp"

namespace ext = quorvane::extensions;
namespace core = quorvane::core;
namespace support = quorvane::support;
using namespace quorvane::session;
using namespace quorvane::session::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using nlohmann::json;

namespace {

// The tests use this list as a negative check: none of these kinds may turn up among the stored
// ones. The fixture publishes `agent_run_started` as a transient event in each turn, so a store
// that kept transient events would be caught even by a plain text turn. The list is kept by hand;
// a live kind left out of it is not checked.
const std::vector<std::string> kLiveOnly = {"assistant_text_delta",      "thinking_delta",    "tool_call_started",
                                            "tool_call_arguments_delta", "tool_output_delta", "agent_run_started",
                                            "agent_run_completed"};

// An empty `kinds` gives false, so this check says something only next to one that events were
// stored at all.
bool any_live_only(const std::vector<std::string>& kinds) {
  return std::any_of(kinds.begin(), kinds.end(), [](const std::string& k) {
    return std::find(kLiveOnly.begin(), kLiveOnly.end(), k) != kLiveOnly.end();
  });
}

}  // namespace

// Two text turns on one session. The replies are queued first because `turn` blocks until the turn
// has ended.
TEST(ServedTurns, NewSessionRecordsItsPromptOnceAndATextTurnStoresOnlyDurableEvents) {
  ServedTurns h;
  h.server.enqueue(says("Hello there"));
  h.server.enqueue(says("Again"));
  auto first = h.turn("hi");
  // The outer value is missing when the turn was dropped and the inner one when it ended with an
  // error, so both are tested before the result is read.
  ASSERT_TRUE(first && first->result) << (first ? first->result.error().to_string() : "dropped");
  EXPECT_EQ(first->result->finish_reason, "stop");
  EXPECT_EQ(first->result->assistant_text, "Hello there");
  auto second = h.turn("once more");
  ASSERT_TRUE(second && second->result);

  auto kinds = h.stored_kinds();
  // Two events come from the setup and five from each turn: 2 + 5 + 5 = 12. `ElementsAre` also
  // fails on an extra element, so a second prompt record or a stored delta would break the match.
  EXPECT_THAT(kinds, ElementsAre("session_started", "system_prompt_configured", "turn_started", "user_message",
                                 "assistant_message_started", "assistant_message_completed", "turn_completed",
                                 "turn_started", "user_message", "assistant_message_started",
                                 "assistant_message_completed", "turn_completed"));
  EXPECT_FALSE(any_live_only(kinds));
  auto prompts = h.stored_of<core::payload::SystemPromptConfigured>();
  ASSERT_EQ(prompts.size(), 1u);  // the unchanged second turn records nothing
  // The fingerprint has to belong to exactly this text, since `turn` passes the read model's
  // fingerprint to `refresh_system_prompt` before each turn.
  EXPECT_EQ(prompts[0].fingerprint, support::fnv1a_fingerprint(prompts[0].text));
  // The working directory lies in a temporary home, so finding it here shows that the prompt was
  // built for this session.
  EXPECT_THAT(prompts[0].text, HasSubstr(h.work.string()));

  // The request went out in the provider's wire format with the recorded prompt and the
  // built-in tools.
  auto request = h.server.requests().at(0).json();
  EXPECT_EQ(request["messages"][0]["role"], "system");
  std::vector<std::string> tool_names;
  for (const auto& tool : request["tools"]) tool_names.push_back(tool["function"]["name"]);
  // The order counts too: the names arrive sorted. An extension's tool is sorted in among them, as
  // the last test shows with `probe_echo` between `patch` and `read`.
  EXPECT_THAT(tool_names, ElementsAre("edit", "glob", "grep", "patch", "read", "shell", "terminal", "write"));
}

// Over HTTP the provider's driver ends every stream with the provider's stop or an error: a
// body that ends cleanly without the provider's end of reply, like a connection cut in the
// middle, is an error event: stored once, as it came, and the turn's own closing error (its
// stream-parse text) is not stored again; the partial text is never a finished answer. (A model stream
// that closes with neither is the turn engine's own case, covered with an in-process
// provider.)
TEST(ServedTurns, StreamsThatEndWithoutTheProvidersStop) {
  scripted::Turn unfinished;
  unfinished.text = "partial";
  unfinished.send_finish = false;
  scripted::Turn cut;
  cut.text = "partial answer";
  // The elements of an initializer list are const, so the loop takes a copy that can be moved into
  // the server. Each reply gets a fixture of its own, which keeps the counts below to one turn.
  for (auto reply : {scripted::openai_chat(unfinished), scripted::openai_chat(cut).cut_after(2)}) {
    ServedTurns h;
    h.server.enqueue(std::move(reply));
    auto done = h.turn("hi");
    ASSERT_TRUE(done);
    ASSERT_FALSE(done->result);
    // The started message has no `assistant_message_completed`; `error_occurred` stands in its
    // place. `turn_completed` still comes last, so the log shows a closed turn.
    EXPECT_THAT(h.turn_kinds("t1"), ElementsAre("turn_started", "user_message", "assistant_message_started",
                                                "error_occurred", "turn_completed"));
    auto errors = h.stored_of<core::payload::ErrorOccurred>();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, -32603);
    EXPECT_FALSE(errors[0].recoverable);
    // The stored event holds the bare message and the caller gets the same message behind a
    // prefix. Building the expected text from the stored one ties the two together without fixing
    // the wording of the message.
    EXPECT_EQ(done->result.error().to_string(), "Stream parse error: " + errors[0].message);
    EXPECT_EQ(h.stored_of<core::payload::TurnCompleted>().back().finish_reason, "error");
  }
}

// Each limit is tried at its last accepted value and one above it. The calls name a tool that does
// not exist, so the accepted ones need no approval and run nothing.
TEST(ServedTurns, ToolCallCountAndArgumentSizeLimits) {
  // Builds a valid JSON object of exactly `bytes` bytes. The head takes 12 and the tail 2, so
  // 4194304 leaves 4194290 letters of filler. `bytes` must be at least 14, or the unsigned
  // subtraction wraps round to a huge length.
  auto args_of = [](std::size_t bytes) {
    const std::string head = R"({"pattern":")", tail = R"("})";
    return head + std::string(bytes - head.size() - tail.size(), 'a') + tail;
  };
  // `error` is the full text of the turn's error; left empty, it means that the turn has to
  // succeed. It selects the branch of checks in the loop.
  struct Case {
    std::string name;
    std::vector<scripted::ToolCall> calls;
    std::optional<std::string> error;
  };
  std::vector<scripted::ToolCall> many;
  for (int i = 0; i < 65; ++i) many.push_back({"c" + std::to_string(i), "nope", "{}"});
  // The ids run from c0 to c64 in `many` and from c0 to c63 here, so the first two cases differ by
  // a single call.
  std::vector<scripted::ToolCall> sixty_four(many.begin(), many.begin() + 64);
  const std::vector<Case> cases = {
      {"64 calls", sixty_four, std::nullopt},
      {"65 calls", many, "Stream parse error: tool call count exceeds limit (64)"},
      {"4,194,304 argument bytes", {{"big", "nope", args_of(4194304)}}, std::nullopt},
      {"4,194,305 argument bytes", {{"big", "nope", args_of(4194305)}},
       "Stream parse error: tool call arguments exceed limit (4194304 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServedTurns h;
    h.server.enqueue(calls(c.calls, 1 << 16));
    // This reply serves the cases within the limits: their tool results go back to the model,
    // which must answer once more to end the turn. A refused reply ends the turn before a second
    // request.
    h.server.enqueue(says("done"));
    auto done = h.turn("go");
    ASSERT_TRUE(done);
    if (c.error) {
      ASSERT_FALSE(done->result);
      EXPECT_EQ(done->result.error().to_string(), *c.error);
      // Over the limit the reply is refused as a whole: not even the 64 calls that would have
      // fitted are recorded.
      EXPECT_TRUE(h.stored_of<core::payload::ToolCallRequested>().empty());
      EXPECT_EQ(h.stored_of<core::payload::ErrorOccurred>().size(), 1u);
    } else {
      ASSERT_TRUE(done->result) << done->result.error().to_string();
      // Each accepted call is closed by a result, though no tool of that name exists.
      EXPECT_EQ(h.stored_of<core::payload::ToolCallCompleted>().size(), c.calls.size());
    }
  }
}

// The abort arrives while c1 waits for approval and before c2 has asked for one. Both requests are
// already stored by then, so both need a completion or the log would keep calls without a result.
TEST(ServedTurns, AnAbortedTurnSettlesEveryUnresolvedCall) {
  ServedTurns h;  // manual approvals: the first shell call waits for an answer
  h.server.enqueue(calls({{"c1", "shell", R"({"command":"echo one"})"}, {"c2", "shell", R"({"command":"echo two"})"}}));
  // The answer's sender is held until the turn ended: the call is stopped by the abort, not
  // by an answer that went away.
  std::optional<support::OneshotSender<core::ApprovalDecision>> held;
  // The callback runs on the side thread while `turn` blocks this one. `take_approval` waits for
  // c1's request, which puts the abort at a known point. Capturing `held` by reference works
  // because `turn` joins the thread before it returns.
  auto done = h.turn("go", [&held](ServedTurns& t) {
    if (auto sender = t.take_approval("c1")) {
      held = std::move(sender);
      // `turn` puts a new token into `cancel` before it starts this thread, so the call stops the
      // running turn and not an earlier one.
      t.cancel.cancel();
    }
  });
  ASSERT_TRUE(done);
  ASSERT_FALSE(done->result);
  EXPECT_TRUE(done->result.error().is_aborted());
  // Both requests are stored before the first approval is asked for. There is one approval request
  // but two completions, as c2 never got that far, and no `tool_approval_resolved`, as nobody
  // answered.
  EXPECT_THAT(h.turn_kinds("t1"),
              ElementsAre("turn_started", "user_message", "assistant_message_started", "assistant_message_completed",
                          "tool_call_requested",
                          "tool_call_requested", "tool_approval_requested", "tool_call_completed",
                          "tool_call_completed", "turn_aborted_context", "turn_completed"));
  auto completed = h.stored_of<core::payload::ToolCallCompleted>();
  ASSERT_EQ(completed.size(), 2u);
  EXPECT_EQ(completed[0].call_id, "c1");
  EXPECT_EQ(completed[1].call_id, "c2");
  for (const auto& c : completed) {
    // The form the repair of a never-closed turn stores too: the failure hint with its metadata.
    EXPECT_EQ(c.result, pipeline::failure_hint(c.call_id, "shell",
                                               core::ToolError::execution(std::string(pipeline::kInterruptedText)),
                                               std::chrono::nanoseconds(0)));
    EXPECT_TRUE(c.result.is_error);
    // The comparison above builds its expected value with the same helper and constant, so it
    // would follow a change of wording unnoticed. The text is spelled out here to pin it.
    EXPECT_THAT(c.result.content, HasSubstr("tool execution interrupted before completion\nSuggestion: "));
    EXPECT_EQ(c.result.metadata.at("toolName"), "shell");
    EXPECT_TRUE(c.result.metadata.contains("suggestion"));
  }
  // An abort has a finish reason of its own and stores no `error_occurred`, unlike the broken
  // streams above, which end with "error".
  EXPECT_EQ(h.stored_of<core::payload::TurnCompleted>().back().finish_reason, "aborted");
  EXPECT_TRUE(h.stored_of<core::payload::ErrorOccurred>().empty());
}

// Three turns run three different commands, and only the first is asked about. The remembered key
// is `shell:shell`, which does not contain the command, so allowing `echo hi` covers the later
// ones too.
TEST(ServedTurns, AllowAlwaysIsRememberedOnDiskAndAcrossARestart) {
  ServedTurns h;
  h.server.enqueue(calls({{"c1", "shell", R"({"command":"echo hi"})"}}));
  h.server.enqueue(says("done"));
  auto done = h.turn("run it", [](ServedTurns& t) {
    if (auto sender = t.take_approval("c1")) (void)sender->send(core::ApprovalDecision::allow_always);
  });
  ASSERT_TRUE(done && done->result);
  // The whole line is compared, so a renamed, added or reordered field shows up as a change of the
  // stored form.
  EXPECT_EQ(h.stored_json("tool_approval_requested"),
            R"({"type":"tool_approval_requested","call_id":"c1","tool_name":"shell","prompt":"Run shell command?\necho hi","rule_key":"shell:shell","source":"core","arguments":{"command":"echo hi"}})");
  EXPECT_EQ(h.stored_json("tool_approval_resolved"),
            R"({"type":"tool_approval_resolved","call_id":"c1","decision":"allow_always"})");
  // The file lies under the session's storage directory and not in the live state, which `restart`
  // drops. The empty list is written out as well, and no newline ends the file.
  EXPECT_EQ(read_file(h.storage_dir() / "extension_data" / "quorvane-session" / "approval-history.json"),
            "{\n  \"allowedAlways\": [\n    \"shell:shell\"\n  ],\n  \"deniedAlways\": []\n}");
  EXPECT_EQ(h.stored_of<core::payload::ToolCallCompleted>().at(0).result.content, "hi\n");

  // The same session and a later one after a restart ask nothing more.
  h.server.enqueue(calls({{"c2", "shell", R"({"command":"echo again"})"}}));
  h.server.enqueue(says("done"));
  // No callback is passed, so nobody would answer a question. If the rule were forgotten, the call
  // would wait for the fixture's 300 seconds.
  ASSERT_TRUE(h.turn("again")->result);
  // The session is loaded into a fresh live state, so the approval of c3 must come from what the
  // store kept.
  h.restart();
  h.server.enqueue(calls({{"c3", "shell", R"({"command":"echo restarted"})"}}));
  h.server.enqueue(says("done"));
  ASSERT_TRUE(h.turn("after restart")->result);
  // This counts over the whole log, all three turns included; the one request is that of c1.
  EXPECT_EQ(h.stored_of<core::payload::ToolApprovalRequested>().size(), 1u);
  auto completed = h.stored_of<core::payload::ToolCallCompleted>();
  ASSERT_EQ(completed.size(), 3u);
  EXPECT_EQ(completed[2].result.content, "restarted\n");
}

// The two calls come in separate replies, so c2 is asked about in a later step than c1. Neither
// refusal ends the turn: each becomes a tool result, and the model goes on to "done".
TEST(ServedTurns, DenialTimeOutAndLateAnswerTexts) {
  ServedTurns h;
  // `turn` copies this value into the turn's context, so it has to be set before the call. One
  // second keeps the unanswered wait short but leaves the side thread time to answer c1, and it
  // appears in the texts below.
  h.approval_timeout = std::chrono::seconds(1);
  h.server.enqueue(calls({{"c1", "shell", R"({"command":"echo a"})"}}));
  h.server.enqueue(calls({{"c2", "shell", R"({"command":"echo b"})"}}));
  h.server.enqueue(says("done"));
  // c1 is denied; c2 is left unanswered until the wait gives up.
  auto done = h.turn("go", [](ServedTurns& t) {
    if (auto sender = t.take_approval("c1")) (void)sender->send(core::ApprovalDecision::deny_once);
  });
  ASSERT_TRUE(done && done->result);
  auto completed = h.stored_of<core::payload::ToolCallCompleted>();
  ASSERT_EQ(completed.size(), 2u);
  EXPECT_EQ(completed[0].result.content, "Tool execution denied by user (Core): Run shell command?\necho a");
  EXPECT_EQ(completed[1].result.content,
            "Tool execution denied (approval timed out after 1s, Core): Run shell command?\necho b");
  auto resolved = h.stored_of<core::payload::ToolApprovalResolved>();
  // A timeout is resolved by an event too, so two requests have two resolutions; `detail` carries
  // the reason.
  ASSERT_EQ(resolved.size(), 2u);
  EXPECT_EQ(resolved[1].detail, "approval timed out after 1s");
  // The late answer finds the entry, but nobody waits for it any more.
  auto sender = h.take_approval("c2");
  ASSERT_TRUE(sender);
  // False tells the sender that its answer had no effect, so a late "allow" cannot start the
  // command.
  EXPECT_FALSE(sender->send(core::ApprovalDecision::allow_once));
}

// Yolo mode lets shell commands run without asking, yet a deny rule still wins over it.
TEST(ServedTurns, ADenyRuleDeniesAlsoInYolo) {
  core::config::RuntimeConfig config;
  config.approval_mode = core::config::ApprovalMode::yolo;
  // `rm -r x` contains the rule's text with its space and is denied; `echo ok` does not and runs.
  config.permissions.deny.push_back({"shell", std::string("rm "), std::nullopt});
  ServedTurns h(config);
  h.server.enqueue(calls({{"c1", "shell", R"({"command":"rm -r x"})"}, {"c2", "shell", R"({"command":"echo ok"})"}}));
  h.server.enqueue(says("done"));
  ASSERT_TRUE(h.turn("go")->result);
  auto completed = h.stored_of<core::payload::ToolCallCompleted>();
  ASSERT_EQ(completed.size(), 2u);
  // The denied call gets a result like any other, so c2 still runs and the turn ends normally.
  EXPECT_EQ(completed[0].result.content, "Denied by user rule for tool `shell`");
  EXPECT_EQ(completed[1].result.content, "ok\n");
  // Neither call leads to a question: the rule settles the first and the mode the second.
  EXPECT_TRUE(h.stored_of<core::payload::ToolApprovalRequested>().empty());
}

// Approvals are manual here and nobody answers, but neither name belongs to one of the eight
// tools, so the turn ends without a wait.
TEST(ServedTurns, UnknownToolsAndTheReadFileAlias) {
  ServedTurns h;
  h.server.enqueue(calls({{"c1", "read_file", R"({"path":"a"})"}, {"c2", "nope", "{}"}}));
  h.server.enqueue(says("ok"));
  ASSERT_TRUE(h.turn("go")->result);
  // A fatal check inside a called function leaves just that function. The macro makes the test
  // stop as well, before it goes on with results of the wrong shape.
  ASSERT_NO_FATAL_FAILURE(expect_alias_and_unknown_tool_replies(h.stored_of<core::payload::ToolCallCompleted>(),
                                                                "edit, glob, grep, patch, read, shell, terminal, write"));
  // The model's next request carries both results.
  auto second = h.server.requests().at(1).json();
  std::vector<std::string> tool_results;
  for (const auto& m : second["messages"]) {
    if (m["role"] == "tool") tool_results.push_back(m["tool_call_id"]);
  }
  // The Chat Completions format expects a tool message for each call of the assistant message
  // before it, so calls that failed must be answered too.
  EXPECT_THAT(tool_results, ElementsAre("c1", "c2"));
}

// One reply carries two pairs of calls: the first pair tries the size limit, the second the
// handling of equal calls.
TEST(ServedTurns, LargeShellResultsArePersistedAndSameStepDuplicatesRunOnce) {
  core::config::RuntimeConfig config;
  config.approval_mode = core::config::ApprovalMode::yolo;
  ServedTurns h(config);
  // The command prints exactly `n` letters and no newline, so the result's size is known to the
  // byte. `dump` escapes the backslash again for the JSON text.
  auto bytes = [](int n) { return json{{"command", "head -c " + std::to_string(n) + " /dev/zero | tr '\\0' o"}}.dump(); };
  // `big` is one byte over the limit and `fits` exactly on it. `one` and `twin` have the same
  // arguments with the keys in a different order, so comparing the raw argument texts would not
  // find them equal.
  h.server.enqueue(calls({{"big", "shell", bytes(30001)},
                          {"fits", "shell", bytes(30000)},
                          {"one", "shell", R"({"command":"echo x >> count.txt","timeout":30})"},
                          {"twin", "shell", R"({"timeout":30,"command":"echo x >> count.txt"})"}}));
  h.server.enqueue(says("ok"));
  auto done = h.turn("go");
  ASSERT_TRUE(done && done->result) << (done ? done->result.error().to_string() : "dropped");
  auto completed = h.stored_of<core::payload::ToolCallCompleted>();
  ASSERT_EQ(completed.size(), 4u);

  // The file name joins the tool's name and the call id.
  const auto artifact = h.storage_dir() / "tool-results" / "shell-big.txt";
  EXPECT_THAT(completed[0].result.content,
              StartsWith("Tool result was persisted because it is large (30001 bytes).\nFull output saved to: " +
                         artifact.string()));
  EXPECT_EQ(read_file(artifact), std::string(30001, 'o'));
  EXPECT_EQ(completed[1].result.content, std::string(30000, 'o'));
  EXPECT_FALSE(std::filesystem::exists(h.storage_dir() / "tool-results" / "shell-fits.txt"));

  EXPECT_EQ(completed[3].call_id, "twin");
  // The command prints nothing, so both results would match even after two runs. The file decides:
  // a second run would append another line and leave "x\nx\n".
  EXPECT_EQ(completed[3].result.content, completed[2].result.content);
  EXPECT_EQ(read_file(h.work / "count.txt"), "x\n");  // ran once
}

namespace {

/// A test extension: a tool of its own, a `pre_tool_use` gate that blocks one command and
/// rewrites another, and a record of the lifecycle events it saw.
class Probe final : public ext::Extension,
                    public ext::HookHandler,
                    public ext::ToolHandler,
                    public std::enable_shared_from_this<Probe> {
 public:
  // Guards `seen`: the hooks append to it while a turn runs, possibly on a runtime thread, and the
  // test takes the same lock to read it.
  std::mutex mutex;
  std::vector<std::string> seen;

  std::string id() const override { return "probe"; }
  std::vector<ext::ExtensionCapability> required_capabilities() const override { return {}; }
  // One object fills all three roles: tool, gate and lifecycle recorder. The registry gets handles
  // to it, so all of them share the one `seen`.
  void register_into(ext::ExtensionRegistry& registry) override {
    core::ToolDefinition definition;
    definition.name = "probe_echo";
    definition.description = "Echoes its text.";
    // The schema does not list `text` as required, which is why `call` falls back to an empty
    // string.
    definition.parameters = json{{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}};
    definition.read_only = true;
    // The pointer shares ownership with the existing owner of the Probe and points at its tool
    // handler part, so the registry keeps the whole object alive. A `shared_ptr` made from `this`
    // alone would be a second owner and delete the object twice.
    registry.tools.push_back({definition, std::shared_ptr<ext::ToolHandler>(shared(), this)});
    registry.pre_tool_use_hooks.push_back({0, ext::HookMode::Blocking, std::shared_ptr<ext::HookHandler>(shared(), this)});
    // Just these three events are recorded, so the expected list in the test leaves out all other
    // lifecycle events.
    for (auto event : {ext::HookEvent::TurnStart, ext::HookEvent::StepStart, ext::HookEvent::TurnEnd}) {
      registry.lifecycle_hooks.push_back({0, event, ext::HookMode::Blocking, std::shared_ptr<ext::HookHandler>(shared(), this)});
    }
  }

  support::Awaitable<ext::ExtResult<void>> call_lifecycle(ext::HookEvent event, ext::HookContext input) override {
    // No `co_await` may come between this line and the end: the coroutine could resume on another
    // thread, and a `std::mutex` must be unlocked by the thread that locked it.
    std::lock_guard lock(mutex);
    seen.push_back(std::string(hook_event_name(event)) + (input.event_sender ? "+sender" : ""));
    co_return ext::ExtResult<void>{};
  }
  support::Awaitable<ext::ExtResult<ext::PreToolUseOutcome>> call_pre_tool_use(ext::PreToolUseInput input) override {
    // Input without a `command`, such as that of `probe_echo`, gives the empty string and falls
    // through to Continue. `value` throws if the input is not a JSON object.
    const auto command = input.tool_input.value("command", std::string());
    if (command == "rm -rf /") co_return ext::PreToolUseOutcome{ext::PreToolUseOutcome::Block{"not here"}};
    if (command == "echo before") co_return ext::PreToolUseOutcome{ext::PreToolUseOutcome::ModifyInput{json{{"command", "echo after"}}}};
    co_return ext::PreToolUseOutcome{ext::PreToolUseOutcome::Continue{}};
  }
  support::Awaitable<ext::ExtResult<core::ToolResult>> call(std::string, json arguments, std::string,
                                                            ext::ToolCallContext) override {
    co_return core::ToolResult::create("echo:" + arguments.value("text", std::string()), false);
  }

 private:
  // Throws `std::bad_weak_ptr` unless a `shared_ptr` already owns the object, so a Probe has to be
  // made with `make_shared` before it is registered.
  std::shared_ptr<Probe> shared() { return shared_from_this(); }
};

}  // namespace

// Three calls take the three ways through the gate: c1 passes unchanged, c2 is blocked and c3 is
// rewritten. Yolo mode keeps approvals out of it, so the results show the work of the hook alone.
TEST(ServedTurns, HooksAndToolsOfExtensionsGoThroughTheRunner) {
  auto probe = std::make_shared<Probe>();
  core::config::RuntimeConfig config;
  config.approval_mode = core::config::ApprovalMode::yolo;
  // The constructor registers the extensions before it opens the session, so tool discovery
  // already finds `probe_echo`.
  ServedTurns h(config, {probe});
  h.server.enqueue(calls({{"c1", "probe_echo", R"({"text":"ping"})"},
                          {"c2", "shell", R"({"command":"rm -rf /"})"},
                          {"c3", "shell", R"({"command":"echo before"})"}}));
  h.server.enqueue(says("done"));
  auto done = h.turn("go");
  ASSERT_TRUE(done && done->result) << (done ? done->result.error().to_string() : "dropped");

  auto request = h.server.requests().at(0).json();
  std::vector<std::string> tool_names;
  for (const auto& tool : request["tools"]) tool_names.push_back(tool["function"]["name"]);
  EXPECT_THAT(tool_names, ElementsAre("edit", "glob", "grep", "patch", "probe_echo", "read", "shell", "terminal",
                                      "write"));
  auto completed = h.stored_of<core::payload::ToolCallCompleted>();
  ASSERT_EQ(completed.size(), 3u);
  EXPECT_EQ(completed[0].result.content, "echo:ping");
  EXPECT_EQ(completed[1].result.content, "Tool execution blocked by hook: not here");
  EXPECT_EQ(completed[2].result.content, "after\n");
  std::lock_guard lock(probe->mutex);
  // There are two steps because there were two model replies: the one with the three calls and
  // "done". The number of calls in a step adds no entries.
  EXPECT_THAT(probe->seen, ElementsAre("turn_start+sender", "step_start+sender", "step_start+sender",
                                       "turn_end+sender"));
}
