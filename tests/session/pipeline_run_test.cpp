// Tests of running a step's plan: batches and the parallel limit, duplicates, approvals
// (answers, time-out, cancellation, remembered answers), tool-UI questions, post-tool-use
// hooks, deferred tools, failure hints and large results.
#include <gtest/gtest.h>

#include <chrono>

#include "extensions/tool_adapter.hpp"
#include "session/pipeline/approval_memory.hpp"
#include "session/pipeline/failure_hint.hpp"
#include "session/pipeline_fixture.hpp"

namespace pl = quorvane::session::pipeline;
namespace core = quorvane::core;
namespace support = quorvane::support;
namespace extensions = quorvane::extensions;
using namespace quorvane::session::pipeline::testing;
using namespace std::chrono_literals;

namespace {

/// A body that records how many calls run at once and sleeps a little.
struct Overlap {
  // Calls inside the body right now: raised on entry, lowered after the sleep.
  std::atomic<int> running{0};
  // Highest value `running` has reached. It is never lowered, so a test reads it after the run has
  // ended.
  std::atomic<int> peak{0};

  ScriptTool::Body body() {
    // The closure holds `this`, so the Overlap must outlive the calls made through the body.
    return [this](json args, quorvane::tools::ToolContext) -> support::Awaitable<quorvane::tools::ToolOutcome> {
      int now = running.fetch_add(1) + 1;
      int seen = peak.load();
      // Raises `peak` to `now` without a lock. A failed exchange reloads `seen`, so the loop ends
      // once another call has stored a value at least as high: with `now` 3 and `seen` 2, a
      // rival's 4 makes the exchange fail, `seen` becomes 4 and nothing is written.
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      // Keeps the call counted while its neighbours start. Without the pause a call could finish
      // before the next one begins, and `peak` would stay at 1 even in a parallel batch.
      co_await support::sleep_for(30ms);
      running.fetch_sub(1);
      // The text is built from the argument, so a result can be matched to the call that made it:
      // id "3" gives "r3".
      co_return core::ToolResult::create("r" + args.value("id", ""), false);
    };
  }
};

// Builds calls c0, c1 and so on with arguments such as {"id":"0"}. The ids differ on purpose:
// calls with equal arguments would be treated as duplicates and run once.
std::vector<pl::ToolCallEntry> reads(int n) {
  std::vector<pl::ToolCallEntry> calls;
  for (int i = 0; i < n; ++i) {
    calls.push_back({"c" + std::to_string(i), "read", R"({"id":")" + std::to_string(i) + R"("})"});
  }
  return calls;
}

using quorvane::testing::read_file;

}  // namespace

TEST(ToolBatch, ParallelLimitAndResultOrder) {
  // Seven calls exceed the limit of 5, so the limit has to bite. A limit of 0 does not block the
  // step or lift the bound: the calls run one at a time.
  for (std::uint64_t limit : {5u, 0u}) {
    Step s;
    Overlap overlap;
    s.add("read", true, overlap.body());
    s.env->max_parallel_calls = limit;
    s.seal();
    ASSERT_TRUE(s.run(reads(7)));
    // An exact peak checks both sides: the limit is not passed, and the calls really do overlap up
    // to it.
    EXPECT_EQ(overlap.peak.load(), limit == 0 ? 1 : 5) << limit;
    ASSERT_EQ(s.results.size(), 7u);
    // Results stand in the order of the calls, whichever call finished first.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(s.results[i].content, "r" + std::to_string(i));
    auto completed = s.host->of<core::payload::ToolCallCompleted>();
    ASSERT_EQ(completed.size(), 7u);
    // The completion events follow the same order, so what is stored does not depend on timing.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(completed[i].call_id, "c" + std::to_string(i));
  }
}

TEST(ToolBatch, AnEntryOutsideTheBatchSplitsIt) {
  Step s;
  Overlap overlap;
  s.add("read", true, overlap.body());
  s.add("todo", false, answer("done"));
  s.seal();
  auto calls = reads(2);
  calls.push_back({"t", "todo", "{}"});
  calls.push_back({"c3", "read", R"({"id":"3"})"});
  ASSERT_TRUE(s.run(calls));
  EXPECT_EQ(overlap.peak.load(), 2);
  std::vector<std::string> order;
  for (const auto& r : s.results) order.push_back(r.call_id);
  EXPECT_EQ(order, (std::vector<std::string>{"c0", "c1", "t", "c3"}));
  // The batch's results are finished by the batch: every `Run` passes the hook.
  EXPECT_EQ(s.host->post_inputs.size(), 4u);
}

TEST(ToolBatch, DuplicatesRunOnceAndShareTheResult) {
  Step s;
  auto tool = s.add("todo", false, answer("once"));
  s.seal();
  // The two argument texts differ in key order and spacing but hold the same values, so duplicates
  // are matched by parsed value and not by text.
  ASSERT_TRUE(s.run({{"a", "todo", R"({"x":1,"y":[1,2]})"}, {"b", "todo", R"({"y":[1,2], "x":1})"}}));
  EXPECT_EQ(tool->calls.load(), 1);
  ASSERT_EQ(s.results.size(), 2u);
  EXPECT_EQ(s.results[0].call_id, "a");
  // The shared result is given out under the duplicate's own call id, so both calls get a reply.
  EXPECT_EQ(s.results[1].call_id, "b");
  EXPECT_EQ(s.results[1].content, "once");
  EXPECT_EQ(s.host->post_inputs.size(), 1u);  // the duplicate passes no hook
}

TEST(ToolApproval, AllowAlwaysIsRememberedAndSaved) {
  Step s;
  auto shell = s.add("shell", false, answer("listed"));
  // The directory given to `seal` is where the remembered answer is written; the file is read back
  // from it below.
  s.seal(s.dir / "session-dir");
  // `run` blocks the test's thread, so the answer comes from another one. That thread is detached
  // and therefore takes copies of `host` and `id` instead of references into the callback.
  s.host->on_pending = [&](const std::string& id) {
    std::thread([host = s.host, id] { host->answer(id, core::ApprovalDecision::allow_always); }).detach();
  };
  ASSERT_TRUE(s.run({{"c1", "shell", R"({"command":"ls"})"}}));
  EXPECT_EQ(shell->calls.load(), 1);
  auto asked = s.host->of<core::payload::ToolApprovalRequested>();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].prompt, "Run shell command?\nls");
  // The key names the tool and not the command, which is why the answer given for `ls` also covers
  // `pwd` below.
  EXPECT_EQ(asked[0].rule_key, "shell:shell");
  // An answer from the user carries no detail; compare the time-out, which stores its reason
  // there.
  EXPECT_EQ(s.host->of<core::payload::ToolApprovalResolved>()[0],
            (core::payload::ToolApprovalResolved{"c1", core::ApprovalDecision::allow_always, std::nullopt}));
  // The file is compared byte for byte: two-space indent, both lists present even when one is
  // empty, and no newline at the end.
  EXPECT_EQ(read_file(pl::approval_history_path(s.dir / "session-dir")),
            "{\n  \"allowedAlways\": [\n    \"shell:shell\"\n  ],\n  \"deniedAlways\": []\n}");
  EXPECT_EQ(s.results[0].content, "listed");
  EXPECT_TRUE(s.host->post_inputs.empty());  // approved calls pass no post-tool-use hook

  // The next shell call of the session asks nothing.
  s.dedup.clear();
  // Nobody would answer a second question now, so a forgotten approval could not pass unnoticed.
  s.host->on_pending = nullptr;
  ASSERT_TRUE(s.run({{"c2", "shell", R"({"command":"pwd"})"}}));
  EXPECT_EQ(shell->calls.load(), 2);
  // The host keeps the events of both runs, so a count of 1 means the second run added no request.
  EXPECT_EQ(s.host->of<core::payload::ToolApprovalRequested>().size(), 1u);
}

TEST(ToolApproval, DenialTimeoutAndLateAnswerTexts) {
  Step s;
  s.add("shell", false, answer("never"));
  s.seal();
  s.host->on_pending = [&](const std::string& id) {
    std::thread([host = s.host, id] { host->answer(id, core::ApprovalDecision::deny_once); }).detach();
  };
  ASSERT_TRUE(s.run({{"c1", "shell", R"({"command":"ls"})"}}));
  // The denial reaches the model as the call's result, and the step itself still succeeds. The
  // prompt is repeated in the text.
  EXPECT_EQ(s.results[0].content, "Tool execution denied by user (Core): Run shell command?\nls");
  EXPECT_EQ(s.host->of<core::payload::ToolApprovalResolved>()[0].detail, std::nullopt);

  Step t;
  t.add("shell", false, answer("never"));
  // No `on_pending` is set on this step, so the wait can end only by the time-out.
  t.env->approval_timeout = 50ms;
  t.seal();
  ASSERT_TRUE(t.run({{"c1", "shell", R"({"command":"ls"})"}}));
  // The time is given in whole seconds, rounded down: 50ms reads as 0s.
  EXPECT_EQ(t.results[0].content, "Tool execution denied (approval timed out after 0s, Core): Run shell command?\nls");
  // The entry stays behind; an answer after the time-out reaches nobody.
  EXPECT_FALSE(t.host->answer("c1", core::ApprovalDecision::allow_once));
}

TEST(ToolApproval, TimeoutTextUsesTheConfiguredSeconds) {
  Step t;
  t.add("shell", false, answer("never"));
  t.env->approval_timeout = 1s;
  t.seal();
  ASSERT_TRUE(t.run({{"c1", "shell", R"({"command":"ls"})"}}));
  // A time-out is stored as `deny_once` with a detail, which is what tells it apart from a denial
  // by the user.
  EXPECT_EQ(t.host->of<core::payload::ToolApprovalResolved>()[0],
            (core::payload::ToolApprovalResolved{"c1", core::ApprovalDecision::deny_once,
                                                 std::string("approval timed out after 1s")}));
}

TEST(ToolApproval, CancellationEndsTheWaitWithoutResolution) {
  Step s;
  s.add("shell", false, answer("never"));
  s.seal();
  // Cancels through a copy of the step's token 20ms after the question becomes pending, so the
  // wait is already under way or about to begin.
  s.host->on_pending = [&](const std::string&) {
    std::thread([token = s.env->cancel] {
      std::this_thread::sleep_for(20ms);
      token.cancel();
    }).detach();
  };
  auto ran = s.run({{"c1", "shell", R"({"command":"ls"})"}});
  // Unlike a denial or a time-out, cancellation ends the run with an error instead of giving the
  // call a result.
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().to_string(), "turn aborted");
  // The request is left without a resolution and the call without a completion; no denial is
  // invented for a turn that was aborted.
  EXPECT_TRUE(s.host->of<core::payload::ToolApprovalResolved>().empty());
  EXPECT_TRUE(s.host->of<core::payload::ToolCallCompleted>().empty());
}

// An extension's handler that answers every call with `content`.
class AnsweringHandler final : public extensions::ToolHandler {
 public:
  explicit AnsweringHandler(std::string content) : content_(std::move(content)) {}
  // Ignores its arguments. The coroutine reads `content_` from the handler, so the handler must
  // stay alive until the call is done.
  support::Awaitable<extensions::ExtResult<core::ToolResult>> call(std::string, json, std::string,
                                                                   extensions::ToolCallContext) override {
    co_return core::ToolResult::create(content_, false);
  }

 private:
  std::string content_;
};

// Registers an extension's tool `name` answering `content` (only such tools ask questions).
void add_extension_tool(Step& step, const std::string& name, const std::string& content) {
  // The adapter owns the handler through a shared pointer. It declares no capabilities and no
  // events, so the answer text is the part the tests vary.
  step.registry.register_tool(std::make_shared<extensions::ExtensionToolAdapter>(
      core::ToolDefinition{name, "asks", json::object(), false}, step.work.string(), "ext",
      std::vector<extensions::ExtensionCapability>{}, std::vector<extensions::ManifestExtensionEvent>{}, std::nullopt,
      std::make_shared<AnsweringHandler>(content)));
}

TEST(ToolUi, QuestionsWaitForAnswers) {
  Step s;
  // The answer carries the question's own array (what the tool filled in, such as
  // `multiSelect`), not the call's arguments.
  add_extension_tool(s, "askUser",
                     R"(  {"questions":[{"id":"q1","multiSelect":false}],"status":"awaiting_user_input"} )");
  // With `yolo` no approval is asked, so the pending callback below fires for the tool's question
  // alone.
  s.config.approval_mode = core::config::ApprovalMode::yolo;
  s.seal();
  s.host->on_pending = [&](const std::string& id) {
    // Answers are keyed by question id: "q1" here is the id in the tool's own `questions` array.
    std::thread([host = s.host, id] { host->answer_ui(id, {{"q1", "yes"}}); }).detach();
  };
  ASSERT_TRUE(s.run({{"c1", "askUser", R"({"questions":[{"id":"q1"}]})"}}));
  EXPECT_EQ(s.host->of<core::payload::ToolCallInteractionPending>().size(), 1u);
  // The tool's text is replaced by the answers and its questions, and `status` is gone.
  // `multiSelect` shows where the array came from, since the call's arguments do not have it. The
  // blanks around the tool's JSON did no harm.
  EXPECT_EQ(s.results[0].content, R"({"answers":{"q1":"yes"},"questions":[{"id":"q1","multiSelect":false}]})");
  EXPECT_FALSE(s.results[0].is_error);

  Step t;
  // A text with the awaiting status but no `questions` is still treated as a question and waits.
  add_extension_tool(t, "askUser", R"({"status":"awaiting_user_input"})");
  t.config.approval_mode = core::config::ApprovalMode::yolo;
  t.env->tool_ui_timeout = 30ms;
  t.seal();
  ASSERT_TRUE(t.run({{"c1", "askUser", "{}"}}));
  // As with approvals, the time-out is shown in whole seconds, so 30ms reads as 0s. This one is an
  // error: the same text also stands in `error`.
  EXPECT_EQ(t.results[0].content, "tool UI response timed out after 0s");
  EXPECT_EQ(t.results[0].error, t.results[0].content);

  // A tool that cannot ask questions (every built-in one) passes such a text on as its result.
  Step u;
  u.add("shell", false, answer(R"({"status":"awaiting_user_input"})"));
  u.config.approval_mode = core::config::ApprovalMode::yolo;
  u.seal();
  ASSERT_TRUE(u.run({{"c1", "shell", R"({"command":"cat q.json"})"}}));
  EXPECT_TRUE(u.host->of<core::payload::ToolCallInteractionPending>().empty());
  EXPECT_EQ(u.results[0].content, R"({"status":"awaiting_user_input"})");
  EXPECT_FALSE(u.results[0].is_error);

  // Near misses that must pass as ordinary results: another status, a status that is not a string,
  // text in front of the JSON, and JSON that does not parse.
  for (std::string content : {R"({"status":"done"})", R"({"status":1})", R"(x {"status":"awaiting_user_input"})",
                              "{not json"}) {
    core::ToolResult r = core::ToolResult::create(content, false);
    EXPECT_FALSE(pl::is_tool_ui_question(r)) << content;
  }
}

TEST(PostToolUse, HooksFailuresMissingResultsAndDeferredNames) {
  Step s;
  s.add("a", false, answer("plain"));
  s.add("b", false, [](json, quorvane::tools::ToolContext) -> support::Awaitable<quorvane::tools::ToolOutcome> {
    co_return std::unexpected(core::ToolError::execution("boom"));
  });
  s.add("c", false, [](json, quorvane::tools::ToolContext) -> support::Awaitable<quorvane::tools::ToolOutcome> {
    auto r = core::ToolResult::create("found", false);
    // The names found by a tool travel in its metadata. The 1 among the matches is not a string
    // and is skipped, so the run returns x and y.
    r.metadata["deferredTools"] = json{{"matches", {"x", 1, "y"}}};
    co_return r;
  });
  s.config.approval_mode = core::config::ApprovalMode::yolo;
  s.seal();
  // The queued answers are used in call order: the block meets call 1, the replacement call 2, and
  // call 3 finds the queue empty and keeps its result.
  s.host->post_answers.push_back(pl::PostToolUseOutcome{pl::PostToolUseOutcome::Block{"secret"}});
  s.host->post_answers.push_back(pl::PostToolUseOutcome{pl::PostToolUseOutcome::ReplaceContent{"replaced"}});
  auto names = s.run({{"1", "a", "{}"}, {"2", "b", "{}"}, {"3", "c", "{}"}});
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"x", "y"}));
  // A block turns a successful result into an error. The content gets the prefix, while `error`
  // holds the bare reason.
  EXPECT_EQ(s.results[0].content, "Tool result blocked by hook: secret");
  EXPECT_EQ(s.results[0].error, "secret");
  EXPECT_TRUE(s.results[0].is_error);
  EXPECT_EQ(s.results[1].content, "replaced");
  // Replacing the content of a failed result replaces its error text too, so the two do not drift
  // apart.
  EXPECT_EQ(s.results[1].error, "replaced");
  EXPECT_EQ(s.results[2].content, "found");
  // Failure hooks ran for the blocked call as well as for the one whose body failed.
  ASSERT_EQ(s.host->failure_inputs.size(), 2u);
  EXPECT_EQ(s.host->failure_inputs[0].error, "secret");
  // The hook saw the failure with its hint already added, so hints are applied before the hook may
  // replace the text.
  EXPECT_EQ(s.host->post_inputs[1].result.content, "`b` failed: boom\nSuggestion: Inspect the error above. Adjust "
                                                   "arguments or pick a different approach. Do not retry the identical "
                                                   "call.");

  // A result missing from the map.
  auto missing = s.runtime.block_on(pl::run_post_tool_use(s.host, s.env, s.state(),
                                                          {pl::ToolCallPlan{pl::PlanKind::Run, "9", "shell"}}, {}));
  ASSERT_TRUE(missing);
  // With an empty result map the call still gets a reply, built from the tool's name. `back` is
  // used because `results` still holds the three from the run above.
  EXPECT_EQ(s.results.back().content, "Tool 'shell' did not produce a result");

  // A failing hook ends the invocation before anything is published.
  const auto before = s.host->events.size();
  s.host->post_answers.push_back(std::unexpected(core::ExtensionError::timeout(30000)));
  // The hook's error is returned to the caller, and the event count shows that neither a
  // completion nor anything else was published for call 10.
  auto failed = s.runtime.block_on(pl::run_post_tool_use(s.host, s.env, s.state(),
                                                         {pl::ToolCallPlan{pl::PlanKind::Run, "10", "a"}}, {}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(s.host->events.size(), before);
}

TEST(PostToolUse, PublicationFailureKeepsWhatWasStored) {
  Step s;
  s.add("a", false, answer("x"));
  s.config.approval_mode = core::config::ApprovalMode::yolo;
  s.seal();
  // Prepares the plans without running the tools. The differing `n` keeps the second and third
  // call from becoming duplicates of the first.
  auto plans = s.prepare({{"1", "a", R"({"n":1})"}, {"2", "a", R"({"n":2})"}, {"3", "a", R"({"n":3})"}});
  ASSERT_TRUE(plans);
  std::map<std::uint64_t, core::ToolResult> results;
  // Results are keyed by the position of their plan, 0 to 2, not by call id.
  for (std::uint64_t k = 0; k < 3; ++k) results.emplace(k, core::ToolResult::create("r", false));
  // Lets one publication through and makes the next fail. It is set just before the call below so
  // that it applies to that call.
  s.host->publishes_left = 1;
  auto done = s.runtime.block_on(pl::run_post_tool_use(s.host, s.env, s.state(), *plans, results));
  ASSERT_FALSE(done);
  EXPECT_EQ(s.host->of<core::payload::ToolCallCompleted>().size(), 1u);
  // A result joins the step's results only along with its published event, so after the failure
  // both hold exactly the first call.
  EXPECT_EQ(s.results.size(), 1u);
}

TEST(ToolExecution, ResultsHintsAndInterruption) {
  Step s;
  s.add("slow", false, [](json, quorvane::tools::ToolContext) -> support::Awaitable<quorvane::tools::ToolOutcome> {
    co_await support::sleep_for(10s);
    co_return core::ToolResult::create("late", false);
  });
  s.add("quick", false, [](json, quorvane::tools::ToolContext) -> support::Awaitable<quorvane::tools::ToolOutcome> {
    auto r = core::ToolResult::create("q", false);
    // The tool returns a blank call id and a false duration; `execute_tool` must overwrite both,
    // with the plan's id and the time it measured.
    r.call_id = "";
    r.duration_ms = 99999;
    co_return r;
  });
  s.seal();
  auto quick = s.runtime.block_on(pl::execute_tool(s.host, s.env, pl::ToolCallPlan{pl::PlanKind::Run, "c1", "quick"}));
  EXPECT_EQ(quick.call_id, "c1");
  EXPECT_LT(*quick.duration_ms, 5000u);
  EXPECT_EQ(s.host->flushes, 1);
  // An unknown tool yields a result with an explanation, not an exception or a failed step.
  auto unknown = s.runtime.block_on(pl::execute_tool(s.host, s.env, pl::ToolCallPlan{pl::PlanKind::Run, "c2", "nope"}));
  EXPECT_EQ(unknown.content.substr(0, 22), "Tool `nope` not found.");

  std::thread([token = s.env->cancel] {
    std::this_thread::sleep_for(30ms);
    token.cancel();
  }).detach();
  // The token is cancelled about 30ms into a sleep of 10s. `execute_tool` does not wait for the
  // body and reports the interruption as a failed result.
  auto slow = s.runtime.block_on(pl::execute_tool(s.host, s.env, pl::ToolCallPlan{pl::PlanKind::Run, "c3", "slow"}));
  EXPECT_EQ(slow.content.substr(0, 60), "`slow` failed: tool execution interrupted before completion\n");
  // The token stays cancelled, so a later call on the same step ends at once with a duration of 0.
  auto after = s.runtime.block_on(pl::execute_tool(s.host, s.env, pl::ToolCallPlan{pl::PlanKind::Run, "c4", "slow"}));
  EXPECT_EQ(after.duration_ms, 0u);
}

TEST(ToolBatch, CancellationStopsTheBatchWithoutCompletions) {
  Step s;
  s.add("read", true, [](json, quorvane::tools::ToolContext) -> support::Awaitable<quorvane::tools::ToolOutcome> {
    co_await support::sleep_for(10s);
    co_return core::ToolResult::create("late", false);
  });
  s.seal();
  std::thread([token = s.env->cancel] {
    std::this_thread::sleep_for(30ms);
    token.cancel();
  }).detach();
  auto ran = s.run(reads(3));
  // Run as a batch, the interrupted calls do not become failed results as in a direct
  // `execute_tool`: the whole run returns `Aborted` and stores no completion.
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().kind, pl::PipelineError::Kind::Aborted);
  EXPECT_TRUE(s.host->of<core::payload::ToolCallCompleted>().empty());
}

TEST(LargeResults, ShellOutputPastItsThresholdIsPersisted) {
  Step s;
  s.add("shell", false, [](json args, quorvane::tools::ToolContext) -> support::Awaitable<quorvane::tools::ToolOutcome> {
    // The output is exactly `n` bytes long, so the arguments choose the side of the threshold.
    co_return core::ToolResult::create(std::string(args["n"].get<std::size_t>(), 'o'), false);
  });
  s.config.approval_mode = core::config::ApprovalMode::yolo;
  s.seal();
  // The two sizes sit on either side of the limit: 30000 bytes are passed on as they are, 30001
  // are saved to a file.
  ASSERT_TRUE(s.run({{"big", "shell", R"({"n":30001})"}, {"fits", "shell", R"({"n":30000})"}}));
  EXPECT_TRUE(s.results[0].content.starts_with("Tool result was persisted because it is large (30001 bytes)."));
  const auto path = s.results[0].metadata.at("persistedToolResult").at("path").get<std::string>();
  // The file name joins the tool's name and the call id, so calls of one tool do not overwrite
  // each other.
  EXPECT_NE(path.find("/tool-results/shell-big.txt"), std::string::npos);
  EXPECT_EQ(read_file(path).size(), 30001u);
  EXPECT_EQ(s.results[1].content.size(), 30000u);
  // The stored event carries the note, not the output.
  EXPECT_EQ(s.host->of<core::payload::ToolCallCompleted>()[0].result.content, s.results[0].content);
}
