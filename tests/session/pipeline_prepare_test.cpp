// Tests of tool-call preparation: unknown tools and aliases, truncated arguments, the
// pre-tool-use hooks against the permission rules, and the stored `tool_call_requested`.
#include <gtest/gtest.h>

#include "session/pipeline_fixture.hpp"

namespace pl = quorvane::session::pipeline;
namespace core = quorvane::core;
using namespace quorvane::session::pipeline::testing;

TEST(ToolPreparation, UnknownToolsGetExplanations) {
  Step s;
  for (const char* name : {"glob", "grep", "read"}) s.add(name, true, answer("ok"));
  s.seal();
  // `FIND` matches an alias of `glob` despite its case, `nosuch` matches nothing and has a
  // trailing comma in its JSON, and `Read` differs from a registered name only by case.
  auto plans = s.prepare({{"c1", "FIND", "{}"}, {"c2", "nosuch", R"({"a":1},)"}, {"c3", "Read", "{}"}});
  ASSERT_TRUE(plans);
  ASSERT_EQ(plans->size(), 3u);
  // A completed plan already carries its result, so an unknown tool is answered during
  // preparation. The content explains to the model what to use instead, while the error is a short
  // reason.
  EXPECT_EQ((*plans)[0].kind, pl::PlanKind::Completed);
  EXPECT_EQ((*plans)[0].result->content,
            "Tool `FIND` does not exist in this session. Use `glob` instead and read its schema from the provider tool "
            "list.");
  EXPECT_EQ((*plans)[0].result->error, "tool 'FIND' is not available");
  EXPECT_EQ((*plans)[1].result->content,
            "Tool `nosuch` is not available in this session. Available tools: glob, grep, read. Use exact tool names "
            "from the provider tool list.");
  // Names match exactly; only aliases are case-insensitive.
  EXPECT_EQ((*plans)[2].result->content.substr(0, 45), "Tool `Read` is not available in this session.");
  // Unknown calls still store their request, with the repaired arguments.
  auto requested = s.host->of<core::payload::ToolCallRequested>();
  ASSERT_EQ(requested.size(), 3u);
  EXPECT_EQ(requested[1].arguments, (json{{"a", 1}}));
  // The pre-tool-use hook is not asked about tools that cannot run.
  EXPECT_TRUE(s.host->pre_inputs.empty());
}

TEST(ToolPreparation, ListingOfManyToolsAndRegisteredButHidden) {
  Step s;
  // Registers `ta` to `tm`. With 13 tools the message names the first ten and gives the total,
  // whereas the three tools of the previous test were all listed.
  for (int i = 0; i < 13; ++i) s.add("t" + std::string(1, static_cast<char>('a' + i)), true, answer("ok"));
  s.add("read_file", true, answer("ok"));
  s.seal();
  std::vector<core::ToolDefinition> exposed;
  // Leaves `read_file` registered in the environment but out of the offered list. The expected
  // total of 13 shows that the message counts offered tools, not the 14 registered ones.
  for (const auto& d : s.env->tools->definitions()) {
    if (d.name != "read_file") exposed.push_back(d);
  }
  // Called directly because this test supplies its own list of offered tools.
  auto plans = s.runtime.block_on(pl::prepare_tool_calls(
      s.host, s.env, s.state(), {{"c1", "zzz", "{}"}, {"c2", "read_file", "{}"}},
      std::make_shared<const std::vector<core::ToolDefinition>>(exposed)));
  ASSERT_TRUE(plans);
  EXPECT_EQ((*plans)[0].result->content,
            "Tool `zzz` is not available in this session. Available tools include: ta, tb, tc, td, te, tf, tg, th, ti, "
            "tj (13 total). Use exact tool names from the provider tool list.");
  // Registered but not offered in this step: the hidden-tool text, although the name is an alias.
  EXPECT_EQ((*plans)[1].result->content.substr(0, 57), "Tool `read_file` is registered but not loaded for this tu");

  // With no tools at all, the sentence listing the available ones is dropped.
  Step none;
  none.seal();
  auto alone = none.prepare({{"c1", "zzz", "{}"}});
  EXPECT_EQ((*alone)[0].result->content,
            "Tool `zzz` is not available in this session. Use exact tool names from the provider tool list.");
}

TEST(ToolPreparation, TruncatedArgumentsAreNotExecuted) {
  Step s;
  auto shell = s.add("shell", false, answer("ran"));
  // Approval must not be what stops the call, so that the zero count below is due to the truncated
  // arguments alone.
  s.config.approval_mode = core::config::ApprovalMode::yolo;
  s.seal();
  // The JSON ends inside the command string. Closing it would give a valid but different command,
  // here a delete of `build/tmp` where a longer path may have been meant, so the call gets an
  // error result instead.
  auto ran = s.run({{"c1", "shell", R"({"command":"rm -rf build/tmp)"}});
  ASSERT_TRUE(ran);
  EXPECT_EQ(shell->calls.load(), 0);
  ASSERT_EQ(s.results.size(), 1u);
  EXPECT_TRUE(s.results[0].is_error);
  EXPECT_EQ(s.results[0].error, "tool call arguments were truncated");
  EXPECT_NE(s.results[0].content.find("were truncated"), std::string::npos);
  EXPECT_TRUE(s.host->pre_inputs.empty());
}

TEST(ToolPreparation, HooksAgainstRulesAndArguments) {
  Step s;
  s.add("write", false, answer("ok"));
  // The rule applies to `write` calls whose path matches `*.lock`. Of the four calls below only
  // `x.lock` does.
  s.config.permissions.deny.push_back({"write", std::nullopt, std::string("*.lock")});
  s.seal();
  // Changed arguments, then a block: the plan keeps the repaired arguments.
  s.host->pre_answers.push_back(pl::PreToolUseOutcome{pl::PreToolUseOutcome::Block{"no writes today"}});
  // Changed arguments of an allowed call: the rules, the request and the key see them.
  s.host->pre_answers.push_back(pl::PreToolUseOutcome{pl::PreToolUseOutcome::ModifyInput{json{{"path", "b.txt"}}}});
  // A hook asking the user does not pass the deny rules.
  s.host->pre_answers.push_back(pl::PreToolUseOutcome{pl::PreToolUseOutcome::RequireApproval{"ok?", std::nullopt}});
  // The answers are taken in call order, so this fourth one belongs to `c4`. It brings its own
  // rule key, which the plan must carry over.
  s.host->pre_answers.push_back(
      pl::PreToolUseOutcome{pl::PreToolUseOutcome::RequireApproval{"sure?", std::string("hook:k")}});
  auto plans = s.prepare({{"c1", "write", R"({"path":"a.txt"})"},
                          {"c2", "write", R"({"path":"a.txt"})"},
                          {"c3", "write", R"({"path":"x.lock"})"},
                          {"c4", "write", R"({"path":"y.txt"})"}});
  ASSERT_TRUE(plans);
  EXPECT_EQ((*plans)[0].kind, pl::PlanKind::Completed);
  EXPECT_EQ((*plans)[0].result->content, "Tool execution blocked by hook: no writes today");
  EXPECT_EQ((*plans)[0].result->error, "no writes today");
  EXPECT_EQ((*plans)[1].kind, pl::PlanKind::Run);
  EXPECT_EQ((*plans)[1].arguments, (json{{"path", "b.txt"}}));
  // Requests are stored in call order, so index 1 is `c2`. It holds `b.txt` from the hook, not the
  // `a.txt` the model sent.
  EXPECT_EQ(s.host->of<core::payload::ToolCallRequested>()[1].arguments, (json{{"path", "b.txt"}}));
  EXPECT_EQ((*plans)[2].kind, pl::PlanKind::Completed);
  // The hook only asked for approval of `c3`, but the deny rule wins and the call is refused
  // without a prompt.
  EXPECT_EQ((*plans)[2].result->content, "Denied by user rule for tool `write`");
  EXPECT_EQ((*plans)[3].kind, pl::PlanKind::NeedsApproval);
  // The approval is attributed to the hook rather than to the permission rules, and `hook:k` is
  // kept as its key.
  EXPECT_EQ((*plans)[3].source, core::ApprovalSource::extension);
  EXPECT_EQ((*plans)[3].rule_key, "hook:k");
}

TEST(ToolPreparation, DuplicatesAndHookFailures) {
  Step s;
  s.add("shell", false, answer("ok"));
  s.seal();
  // Both calls have the same members in a different order. Duplicates are found by the parsed
  // arguments, not the raw text, so the second is marked even though the first is still waiting
  // for approval.
  auto plans = s.prepare({{"c1", "shell", R"({"command":"ls","cwd":"."})"}, {"c2", "shell", R"({"cwd":".","command":"ls"})"}});
  ASSERT_TRUE(plans);
  EXPECT_EQ((*plans)[0].kind, pl::PlanKind::NeedsApproval);
  EXPECT_EQ((*plans)[1].kind, pl::PlanKind::Duplicate);

  Step f;
  f.add("read", true, answer("ok"));
  f.seal();
  // An outcome with no decision set is used up by `c1`, so that the timeout reaches `c2` and the
  // rewrite reaches `c3`.
  f.host->pre_answers.push_back(pl::PreToolUseOutcome{});
  f.host->pre_answers.push_back(std::unexpected(core::ExtensionError::timeout(30000)));
  // The path value alone is 4194304 bytes long, so the key, quotes and braces around it push the
  // arguments over the limit.
  f.host->pre_answers.push_back(pl::PreToolUseOutcome{pl::PreToolUseOutcome::ModifyInput{
      nlohmann::json{{"path", std::string(pl::kToolArgumentLimitBytes, 'x')}}}});
  auto failed = f.prepare({{"c1", "read", "{}"}, {"c2", "read", R"({"path":"x"})"}, {"c3", "read", R"({"path":"y"})"}});
  ASSERT_TRUE(failed);
  // A guard that times out fails closed: the call is refused with the reason, the step goes on.
  ASSERT_EQ(failed->size(), 3u);
  EXPECT_EQ((*failed)[1].kind, pl::PlanKind::Completed);
  EXPECT_EQ((*failed)[1].result->content, "Tool execution blocked by hook: Hook timed out after 30000ms");
  EXPECT_TRUE((*failed)[1].result->is_error);
  // Arguments a hook rewrote meet the same size limit as the model's.
  EXPECT_EQ((*failed)[2].kind, pl::PlanKind::Completed);
  EXPECT_EQ((*failed)[2].result->content, "Stream parse error: tool call arguments exceed limit (4194304 bytes)");
  // Calls refused because of a hook still have their request stored.
  EXPECT_EQ(f.host->of<core::payload::ToolCallRequested>().size(), 3u);

  Step g;
  g.add("read", true, answer("ok"));
  g.seal();
  // Makes the host fail its first publish. Unlike a hook failure, which refuses one call, a
  // request that cannot be stored fails the whole preparation with a session error, and no plans
  // are returned.
  g.host->publishes_left = 0;
  auto unstored = g.prepare({{"c1", "read", "{}"}});
  ASSERT_FALSE(unstored);
  EXPECT_EQ(unstored.error().kind, pl::PipelineError::Kind::Session);
}

TEST(ToolPreparation, UnreadableResourcesCountAsExclusive) {
  Step s;
  auto read = s.add("read", true, answer("ok"));
  // The tool cannot say which resources the call touches, as with a path that is the number 1
  // instead of a string.
  read->accesses = [](const json&, const std::string&) {
    return std::expected<std::vector<quorvane::tools::ResourceAccess>, core::ToolError>(
        std::unexpected(core::ToolError::invalid_arguments("bad")));
  };
  s.seal();
  auto plans = s.prepare({{"c1", "read", R"({"path":1})"}});
  ASSERT_TRUE(plans);
  // The failure does not refuse the call or let it run. Unknown access is treated as possibly
  // outside the working directory, so even this `read` call needs approval, under the
  // `cwd-outside` key.
  EXPECT_EQ((*plans)[0].kind, pl::PlanKind::NeedsApproval);
  EXPECT_EQ((*plans)[0].prompt, "Tool `read` may access paths outside the working directory");
  EXPECT_EQ((*plans)[0].rule_key, "cwd-outside");
}
