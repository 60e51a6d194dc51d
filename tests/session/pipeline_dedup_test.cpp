// Tests of the call key and duplicate table, the argument limit, the failure hints with the
// alias table, and the tool registry with its child-session filter.
#include <gtest/gtest.h>

#include <chrono>

#include "session/pipeline/deduplicator.hpp"
#include "session/pipeline/failure_hint.hpp"
#include "session/pipeline/tool_registry.hpp"
#include "support/async.hpp"

namespace pl = quorvane::session::pipeline;
namespace core = quorvane::core;
namespace support = quorvane::support;
using nlohmann::json;

// Checks that equal tool calls within a step share one result: name and arguments become a key,
// the first call with that key owns the work, and later ones subscribe and wait until the owner
// publishes. Clearing the table begins a new step and releases those still waiting. The remaining
// tests cover the argument size limit, the hints built from tool errors, and a registry whose
// policies return filtered copies.
TEST(ToolDeduplicator, KeysAndSameStepDuplicates) {
  const json a = json::parse(R"({"b":{"y":1,"x":[2,1]},"a":"q"})");
  const json b = json::parse(R"({ "a" : "q", "b" : { "x" : [2, 1], "y" : 1 } })");
  // Object members are sorted at each level and spacing is dropped, so both spellings give one
  // key. Arrays keep their order, because there the order carries meaning.
  EXPECT_EQ(pl::call_key("read", a), R"(read:{"a":"q","b":{"x":[2,1],"y":1}})");
  EXPECT_EQ(pl::call_key("read", a), pl::call_key("read", b));
  EXPECT_NE(pl::call_key("read", json{{"x", {1, 2}}}), pl::call_key("read", json{{"x", {2, 1}}}));

  pl::ToolDeduplicator dedup;
  EXPECT_FALSE(dedup.register_call("c1", "read", a));
  // True means the call is a duplicate. The grep call below has the same arguments but another
  // name, so its key differs and it counts as new.
  EXPECT_TRUE(dedup.register_call("c2", "read", b));
  EXPECT_FALSE(dedup.register_call("c3", "grep", b));
  // An id that was never registered has no result to wait for, so there is no subscription.
  EXPECT_FALSE(dedup.subscribe("c9"));
  dedup.clear();
  EXPECT_FALSE(dedup.register_call("c4", "read", a));  // a new step runs it again
}

namespace {

support::Awaitable<void> publish_later(pl::ToolDeduplicator* dedup) {
  // The delay gives the waiter time to start waiting, so the test exercises the wake-up and not
  // only a result that is already there. The pointer must stay valid across this pause.
  co_await support::sleep_for(std::chrono::milliseconds(20));
  core::ToolResult result = core::ToolResult::create("body", false);
  result.call_id = "c1";
  dedup->publish_result("c1", result);
}

// Takes the subscription by value so that the coroutine owns it for as long as it waits.
support::Awaitable<std::optional<core::ToolResult>> wait_for(pl::ResultSubscription subscription) {
  auto got = co_await subscription.wait();
  co_return got;
}

}  // namespace

TEST(ToolDeduplicator, DuplicatesWaitForTheOwnersResult) {
  support::Runtime runtime(2);
  pl::ToolDeduplicator dedup;
  dedup.register_call("c1", "read", json{{"path", "a"}});
  dedup.register_call("c2", "read", json{{"path", "a"}});
  // Subscribing with the duplicate's id leads to the owner's cell: the result published for c1
  // answers c2.
  auto subscription = dedup.subscribe("c2");
  ASSERT_TRUE(subscription);
  auto publisher = support::spawn_named(runtime.executor(), "publish", publish_later(&dedup));
  auto got = runtime.block_on(wait_for(std::move(*subscription)));
  // The waiter can wake while the publisher is still inside the deduplicator on a worker
  // thread: let it leave before the test uses the deduplicator again.
  ASSERT_TRUE(runtime.block_on(publisher.join()));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->content, "body");
  // Two calls were registered but only one signature is listed, since the duplicate adds none.
  EXPECT_EQ(dedup.step_call_signatures, std::vector<std::string>{R"(read:{"path":"a"})"});

  // A cell stored already answers at once; a cell whose writer went away answers none.
  auto again = dedup.subscribe("c2");
  EXPECT_EQ(runtime.block_on(wait_for(std::move(*again)))->content, "body");
  dedup.register_call("c5", "grep", json::object());
  dedup.register_call("c6", "grep", json::object());
  // Subscribed before the clear, while c5 still owns an unpublished cell. Clearing drops the
  // writer, and the wait ends with none instead of hanging.
  auto orphan = dedup.subscribe("c6");
  dedup.clear();
  EXPECT_FALSE(runtime.block_on(wait_for(std::move(*orphan))));
}

TEST(ToolArgumentLimit, FourMebibytesExactly) {
  // 4 x 1024 x 1024 is 4194304, and the limit itself is still accepted; one byte more is refused.
  // The message names the limit, not the size that was passed.
  EXPECT_TRUE(pl::check_argument_size(4'194'304));
  auto over = pl::check_argument_size(4'194'305);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "Stream parse error: tool call arguments exceed limit (4194304 bytes)");
}

TEST(FailureHints, MessagesSuggestionsAndMetadata) {
  auto alias = pl::failure_hint("c1", "read_file", core::ToolError::not_found("read_file"), std::chrono::milliseconds(7));
  const std::string suggestion = "Use `read` instead (exact name from the provider tool list).";
  EXPECT_EQ(alias.content, "Tool `read_file` not found.\nSuggestion: " + suggestion);
  EXPECT_EQ(alias.error, alias.content);
  EXPECT_TRUE(alias.is_error);
  EXPECT_EQ(alias.duration_ms, 7u);
  EXPECT_EQ(alias.metadata, (std::map<std::string, json>{{"suggestion", suggestion}, {"toolName", "read_file"}}));

  // The hint is chosen by the name inside the error, not by the tool name argument, which is plain
  // x here. The prefix match is case-sensitive, so the upper-case form gets the general advice.
  auto mcp = pl::failure_hint("c", "x", core::ToolError::not_found("mcp__srv__t"), {});
  EXPECT_NE(mcp.content.find("Call `tool_search_tool` first"), std::string::npos);
  auto upper = pl::failure_hint("c", "x", core::ToolError::not_found("MCP__srv__t"), {});
  EXPECT_NE(upper.content.find("Use an exact tool name"), std::string::npos);

  auto timeout = pl::failure_hint("c", "shell", core::ToolError::timeout(120000), {});
  EXPECT_EQ(timeout.content,
            "`shell` timed out after 120000ms.\nSuggestion: Retry with a smaller scope or a longer timeout if the "
            "command legitimately needs more time.");
  EXPECT_EQ(timeout.metadata.at("timeoutMs"), json(120000));
  // The expected text is 19 characters: 6 for the quoted name, 9 for the middle part and 4 for
  // boom. Whatever follows is left unchecked.
  EXPECT_EQ(pl::failure_hint("c", "edit", core::ToolError::execution("boom"), {}).content.substr(0, 19),
            "`edit` failed: boom");

  // Aliases are matched on the whole name without regard to case, so finder does not match through
  // its first four letters.
  EXPECT_EQ(pl::resolve_tool_alias("FIND"), "glob");
  EXPECT_EQ(pl::resolve_tool_alias("Write_File"), "write");
  EXPECT_FALSE(pl::resolve_tool_alias("finder"));
}

namespace {

// Keeps the read-only flag of the definition apart from the tool's own answer, so a test can make
// the two disagree.
class FakeTool final : public quorvane::tools::Tool {
 public:
  FakeTool(std::string name, bool declared_read_only, bool read_only)
      : definition_{std::move(name), "d", json::object(), declared_read_only}, read_only_(read_only) {}
  const core::ToolDefinition& definition() const override { return definition_; }
  bool is_read_only() const override { return read_only_; }
  std::expected<std::vector<quorvane::tools::ResourceAccess>, core::ToolError> resource_accesses(
      const json&, const quorvane::tools::ToolContext&) const override {
    return std::vector<quorvane::tools::ResourceAccess>{};
  }
  std::optional<quorvane::tools::ToolCapabilities> capabilities() const override { return std::nullopt; }
  support::Awaitable<quorvane::tools::ToolOutcome> execute(json, quorvane::tools::ToolContext) const override {
    co_return core::ToolResult::create("ok", false);
  }

 private:
  core::ToolDefinition definition_;
  bool read_only_;
};

std::vector<std::string> names(const pl::ToolRegistry& registry) {
  std::vector<std::string> out;
  // Entries come in byte order, which puts upper-case Read before glob.
  for (const auto& [name, entry] : registry.entries()) out.push_back(name);
  return out;
}

}  // namespace

TEST(ToolRegistry, RegistrationAndPolicies) {
  pl::ToolRegistry registry;
  for (const char* name : {"shell", "read", "Read", "glob"}) registry.register_tool(std::make_shared<FakeTool>(name, false, false));
  auto second = std::make_shared<FakeTool>("read", true, false);
  // Registering a name again replaces the earlier tool, so five registrations leave four entries.
  registry.register_tool(second);
  EXPECT_EQ(names(registry), (std::vector<std::string>{"Read", "glob", "read", "shell"}));
  EXPECT_EQ(registry.find("read")->tool, second);
  EXPECT_FALSE(registry.find("read")->definition.read_only);  // the tool's own answer wins

  // Repeated and unknown names in a policy are ignored. Matching is case-sensitive, so allowing
  // read does not let Read through.
  auto allow = pl::apply_tool_policy(registry, core::ChildToolPolicy{core::ToolPolicyAllow{{"read", "read", "nope"}}});
  EXPECT_EQ(names(allow), std::vector<std::string>{"read"});
  auto deny = pl::apply_tool_policy(registry, core::ChildToolPolicy{core::ToolPolicyDeny{{"shell", "nope"}}});
  EXPECT_EQ(names(deny), (std::vector<std::string>{"Read", "glob", "read"}));
  // An empty allow list lets nothing through, while an empty deny list keeps all four.
  EXPECT_TRUE(pl::apply_tool_policy(registry, core::ChildToolPolicy{core::ToolPolicyAllow{}}).empty());
  EXPECT_EQ(pl::apply_tool_policy(registry, core::ChildToolPolicy{core::ToolPolicyDeny{}}).size(), 4u);
  EXPECT_EQ(registry.size(), 4u);  // the input is left as it was
}
