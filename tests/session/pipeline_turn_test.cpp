// End-to-end tests of the tool pipeline inside whole turns of the turn engine: approvals
// asked, answered and remembered across a restart, unknown tools and aliases, large shell
// output persisted, and same-step duplicates.
#include <gtest/gtest.h>

#include <thread>

#include "core/json/json.hpp"
#include "session/pipeline/approval_memory.hpp"
#include "session/pipeline/step_pipeline.hpp"
#include "session/pending_approvals.hpp"
#include "session/pipeline_fixture.hpp"
#include "session/turn_fixture.hpp"
#include "session/unknown_tool_replies.hpp"

namespace pl = quorvane::session::pipeline;
namespace core = quorvane::core;
namespace support = quorvane::support;
using namespace quorvane::session;
using namespace quorvane::session::testing;
using nlohmann::json;

namespace {

// Joins the turn harness to the pipeline: a test registers tools, scripts the model's replies,
// runs a turn with `submitted()` and then checks the stored events. The events of all turns stay
// in one store, so counts add up over a test.
struct PipelineTurn : TurnHarness {
  explicit PipelineTurn(core::config::RuntimeConfig config = {}) : TurnHarness(std::move(config)) {}

  /// Registers `tools` as the session's tool map.
  void tools(std::vector<std::shared_ptr<quorvane::tools::Tool>> list) {
    // Builds a fresh registry and swaps it in whole as a const map, so a later call replaces the
    // earlier tools instead of adding to them.
    ToolRegistry registry;
    for (auto& t : list) registry.register_tool(t);
    session->store_tools(std::make_shared<const ToolRegistry>(std::move(registry)));
  }

  /// A turn context as the scheduler builds it, over this harness's model and hooks. Every
  /// turn gets a token of its own: the turn task cancels its token when the turn ends.
  TurnContext submitted() {
    cancel = support::CancellationToken();
    TurnSubmission submission;
    submission.storage_dir = run(session->locate_storage());
    submission.cancel = cancel;
    // The context is built from the session first; the model, hooks and prompt are then
    // overwritten. Doing it the other way round would lose the harness's own.
    auto c = run(build_turn_context(session, std::move(submission)));
    c.provider = model;
    c.hooks = recorded;
    c.system_prompt = "You are helpful.";
    return c;
  }

  /// Answers the approval of `call_id` from another thread once it is asked.
  std::thread answer_when_asked(std::string call_id, core::ApprovalDecision decision) {
    // The thread takes `live` and the id by copy and does not touch the harness while the turn
    // runs. If no approval can be taken, nothing is sent. The caller must join the returned
    // thread, because destroying a joinable one ends the process.
    return std::thread([live = session->live(), call_id, decision] {
      if (auto sender = take_pending_approval(live, call_id, 1000)) (void)sender->send(decision);
    });
  }

  template <class P>
  std::vector<P> stored_of() {
    // Reads the whole store and not just the last turn, which lets a test show that a second turn
    // added no further request.
    return payloads_of<P>(stored());
  }

  // Gives the first stored payload with this tag as JSON text, so that field names, field order
  // and left-out fields can be compared exactly.
  std::string stored_line_of(std::string_view tag) { return first_payload_json(stored(), tag); }
};

using quorvane::testing::read_file;

}  // namespace

TEST(PipelineTurns, ManualShellApprovalIsRememberedAcrossARestart) {
  PipelineTurn h;
  auto shell = std::make_shared<pl::testing::ScriptTool>("shell", false, pl::testing::answer("hi\n"));
  h.tools({shell});
  // A turn with a tool call needs two scripted replies: this one asks for the tool, and the next,
  // sent after the tool's result, ends the turn.
  h.model->push({start("c1", "shell", R"({"command":"echo hi"})"), stop("tool_calls")});
  h.model->push({text("done"), stop()});
  // Started before the turn because `turn` blocks until the turn is over, and the turn cannot end
  // before the approval is answered.
  auto answering = h.answer_when_asked("c1", core::ApprovalDecision::allow_always);
  auto done = h.turn("run it", h.submitted());
  answering.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(h.stored_line_of("tool_approval_requested"),
            R"({"type":"tool_approval_requested","call_id":"c1","tool_name":"shell","prompt":"Run shell command?\necho hi","rule_key":"shell:shell","source":"core","arguments":{"command":"echo hi"}})");
  // An answer without a detail leaves the field out of the stored JSON instead of writing null.
  EXPECT_EQ(h.stored_line_of("tool_approval_resolved"),
            R"({"type":"tool_approval_resolved","call_id":"c1","decision":"allow_always"})");
  auto dir = h.run(h.session->locate_storage());
  ASSERT_TRUE(dir);
  EXPECT_EQ(read_file(pl::approval_history_path(*dir)),
            "{\n  \"allowedAlways\": [\n    \"shell:shell\"\n  ],\n  \"deniedAlways\": []\n}");
  EXPECT_EQ(shell->calls.load(), 1);

  // A fresh live state (a restart) takes the remembered answer from the file: no question.
  h.session->live()->approval_memory = std::make_shared<pl::ApprovalMemory>();
  h.model->push({start("c2", "shell", R"({"command":"ls"})"), stop("tool_calls")});
  h.model->push({text("done"), stop()});
  ASSERT_TRUE(h.turn("again", h.submitted()));
  // The count covers both turns: the one request is from the first, so the second command ran
  // without asking.
  EXPECT_EQ(h.stored_of<core::payload::ToolApprovalRequested>().size(), 1u);
  EXPECT_EQ(shell->calls.load(), 2);
}

TEST(PipelineTurns, DenyRulesHoldInYoloAndDenialTextIsExact) {
  core::config::RuntimeConfig config;
  config.approval_mode = core::config::ApprovalMode::yolo;
  // A deny rule for shell commands with "rm ". The mode is `yolo`, which asks no approvals, so the
  // refusal of `rm -r x` can come from this rule alone.
  config.permissions.deny.push_back({"shell", std::string("rm "), std::nullopt});
  PipelineTurn h(config);
  auto shell = std::make_shared<pl::testing::ScriptTool>("shell", false, pl::testing::answer("x"));
  h.tools({shell});
  h.model->push({start("c1", "shell", R"({"command":"rm -r x"})"), stop("tool_calls")});
  h.model->push({text("ok"), stop()});
  ASSERT_TRUE(h.turn("go", h.submitted()));
  // The body never ran, yet the call gets a completion below, so the model sees the refusal and
  // the turn can go on to its second reply.
  EXPECT_EQ(shell->calls.load(), 0);
  auto completed = h.stored_of<core::payload::ToolCallCompleted>();
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].result.content, "Denied by user rule for tool `shell`");

  // A second harness in the default mode, where the same kind of call is put to the user; its
  // denial text differs from that of a rule.
  PipelineTurn m;
  m.tools({std::make_shared<pl::testing::ScriptTool>("shell", false, pl::testing::answer("x"))});
  m.model->push({start("c1", "shell", R"({"command":"ls"})"), stop("tool_calls")});
  m.model->push({text("ok"), stop()});
  auto answering = m.answer_when_asked("c1", core::ApprovalDecision::deny_once);
  ASSERT_TRUE(m.turn("go", m.submitted()));
  answering.join();
  EXPECT_EQ(m.stored_of<core::payload::ToolCallCompleted>()[0].result.content,
            "Tool execution denied by user (Core): Run shell command?\nls");
}

TEST(PipelineTurns, UnknownToolsAndAliases) {
  PipelineTurn h;
  auto read = std::make_shared<pl::testing::ScriptTool>("read", true, pl::testing::answer("text"));
  h.tools({read});
  // One call uses another name for `read`, the other a name that is not registered. Both come in a
  // single step, so the replies have to be told apart by call.
  h.model->push({start("c1", "read_file", R"({"path":"a"})"), start("c2", "nope", "{}"), stop("tool_calls")});
  h.model->push({text("ok"), stop()});
  ASSERT_TRUE(h.turn("go", h.submitted()));
  // The wrapper is needed because a failed ASSERT inside a helper leaves only the helper; this
  // stops the test as well.
  ASSERT_NO_FATAL_FAILURE(expect_alias_and_unknown_tool_replies(h.stored_of<core::payload::ToolCallCompleted>(), "read"));
  // The call by the other name was answered with a reply and was not passed on to `read`.
  EXPECT_EQ(read->calls.load(), 0);
}

TEST(PipelineTurns, LargeShellOutputAndSameStepDuplicates) {
  core::config::RuntimeConfig config;
  config.approval_mode = core::config::ApprovalMode::yolo;
  PipelineTurn h(config);
  auto shell = std::make_shared<pl::testing::ScriptTool>(
      "shell", false, [](json args, quorvane::tools::ToolContext) -> support::Awaitable<quorvane::tools::ToolOutcome> {
        co_return core::ToolResult::create(std::string(args["n"].get<std::size_t>(), 'o'), false);
      });
  h.tools({shell});
  // `twin` has the arguments of `fits` with other spacing, so it must be seen as a duplicate by
  // value. `big` is one byte over the threshold.
  h.model->push({start("big", "shell", R"({"n":30001})"), start("fits", "shell", R"({"n":30000})"),
                 start("twin", "shell", R"({ "n" : 30000 })"), stop("tool_calls")});
  h.model->push({text("ok"), stop()});
  ASSERT_TRUE(h.turn("go", h.submitted()));
  auto completed = h.stored_of<core::payload::ToolCallCompleted>();
  ASSERT_EQ(completed.size(), 3u);
  EXPECT_TRUE(completed[0].result.content.starts_with(
      "Tool result was persisted because it is large (30001 bytes).\nFull output saved to: "));
  EXPECT_NE(completed[0].result.content.find("/tool-results/shell-big.txt"), std::string::npos);
  EXPECT_EQ(completed[1].result.content.size(), 30000u);
  // The duplicate has a completion of its own, under its own id, with the content of `fits`.
  EXPECT_EQ(completed[2].call_id, "twin");
  EXPECT_EQ(completed[2].result.content, completed[1].result.content);
  // Three calls, two runs: `big` and `fits` ran, and `twin` took its result from `fits`.
  EXPECT_EQ(shell->calls.load(), 2);
}
