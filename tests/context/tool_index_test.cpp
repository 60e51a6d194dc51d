// The tool interaction index.
#include <gtest/gtest.h>

#include "context/prompt_engine/tool_index.hpp"
#include "core/json/nlohmann.hpp"
#include "core/llm/message.hpp"

namespace quorvane::context {
namespace {

using core::llm::LlmContent;
using core::llm::LlmMessage;
using core::llm::LlmRole;

// Checks the index built from a message history: calls are looked up by id, results are listed in
// the order they appear. Four messages with clashing and odd data go in at once, and the checks
// below pick out one rule at a time.
TEST(ToolIndex, CallsByIdAndResultsInOrder) {
  LlmMessage a1;
  a1.role = LlmRole::Assistant;
  // The description is preferred as the label; in c2 it is a number, so subagent_type is used.
  a1.content = {LlmContent::tool_call("c1", "agent", {{"description", "audit"}, {"subagent_type", "x"}}),
                LlmContent::tool_call("c2", "agent", {{"description", 5}, {"subagent_type", "reviewer"}}),
                LlmContent::tool_call("c3", "read", {{"path", "/a"}})};
  LlmMessage a2;
  a2.role = LlmRole::Assistant;
  // Reuses id c3, so the later call replaces the earlier one, and an array as arguments gives no
  // path.
  a2.content = {LlmContent::tool_call("c3", "glob", nlohmann::json::array())};
  LlmMessage t;
  t.role = LlmRole::Tool;
  // Results take their tool name from this message, not from the call: c4 has no call at all.
  t.name = "read";
  t.content = {LlmContent::tool_result("c3", "one", false), LlmContent::tool_result("c4", "two", true)};
  LlmMessage u;
  u.role = LlmRole::User;
  // Results outside a tool message are left out, which is why two remain and not three.
  u.content = {LlmContent::tool_result("c9", "ignored", false)};

  auto index = index_tool_interactions({a1, a2, t, u});
  EXPECT_EQ(index.calls.at("c1").label, "audit");
  EXPECT_EQ(index.calls.at("c2").label, "reviewer");
  EXPECT_EQ(index.calls.at("c3").name, "glob");
  EXPECT_FALSE(index.calls.at("c3").path);
  ASSERT_EQ(index.results.size(), 2u);
  EXPECT_EQ(index.results[1].tool_call_id, "c4");
  EXPECT_EQ(index.results[1].tool_name, "read");
  EXPECT_TRUE(index.results[1].is_error);
  EXPECT_TRUE(index_tool_interactions({}).calls.empty());
}

}  // namespace
}  // namespace quorvane::context
