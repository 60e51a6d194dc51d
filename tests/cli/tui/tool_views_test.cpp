// Tool names, call and result summaries and the result views.
#include <gtest/gtest.h>

#include "cli/tui/tool_views.hpp"
#include "core/json/nlohmann.hpp"
#include "core/tool_result.hpp"
#include "core/tool_ui/ui_node.hpp"

namespace quorvane::cli::tui {
namespace {

using core::ToolResult;
using core::tool_ui::UiNode;

// Pins down the text that tool calls and results turn into, both the one-line summaries and the
// larger views, which are flattened with plain_text() for comparison. view() looks the tool up in
// the default registry, built once and shared by the tests, and gives nothing when the tool has no
// view or its view declines the result. lines() supplies numbered output, so an expected string
// shows exactly where a view cuts it off.
std::optional<UiNode> view(const std::string& tool, const ToolResult& result) {
  static const ToolViewRegistry registry = default_tool_views();
  const ToolCallView* v = registry.find(tool);
  return v ? v->render(result, tool) : std::nullopt;
}

std::string lines(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

TEST(ToolSummaries, NamesCallsAndResults) {
  EXPECT_EQ(tool_display_name("grep"), "Search");
  EXPECT_EQ(tool_display_name("custom"), "custom");
  // Both keys are present in one object, so the checks also show that each tool picks its own
  // argument. The command has a second line that must not appear in the summary.
  nlohmann::json args = {{"command", "ls -la\nsecond"}, {"query", "needle"}};
  EXPECT_EQ(tool_call_summary("shell", &args), "Running  $ ls -la");
  EXPECT_EQ(tool_call_summary("grep", &args), "Searching needle");
  // Without arguments the summary falls back to a fixed text and must not read through the null
  // pointer.
  EXPECT_EQ(tool_call_summary("agent", nullptr), "Task: subtask");
  EXPECT_EQ(tool_call_summary("custom", nullptr), "custom...");
  // Empty output counts as one line for read, while glob counts the lines that are not blank:
  // "a\n\nb\n" gives 2.
  EXPECT_EQ(tool_result_summary("read", ""), "● Read 1 line(s)");
  EXPECT_EQ(tool_result_summary("glob", "a\n\nb\n"), "● Found 2 file(s)");
  EXPECT_EQ(tool_result_summary("shell", ""), "● Ran (no output)");
  EXPECT_EQ(tool_result_summary("shell", lines(3)), "● (3 lines of output)");
  // Output of nothing but spaces is reported as if there were none.
  EXPECT_EQ(tool_result_summary("other", "  "), "● Done");
}

TEST(ToolViews, ShellBoxesTheFirstEightLines) {
  ToolResult r = ToolResult::create(lines(20), false, {{"exitCode", 0}});
  r.duration_ms = 1500;
  auto node = view("shell", r);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->plain_text(), lines(8).substr(0, lines(8).size() - 1) + "\n… 12 more lines\n1.5s");
  ToolResult no_code = ToolResult::create("", false);
  no_code.duration_ms = 20;
  // A result without an exit code shows as -1, and a time under a second stays in milliseconds.
  EXPECT_EQ(view("shell", no_code)->plain_text(), "exit -1 · 20ms");
}

TEST(ToolViews, ReadSizesAndLineCounts) {
  auto image = [](std::optional<int> bytes) {
    std::map<std::string, nlohmann::json> meta{{"fileType", "image"}, {"path", "a.png"}};
    if (bytes) meta["bytes"] = *bytes;
    return view("read", ToolResult::create("", false, meta))->plain_text();
  };
  // Sizes are cut down, not rounded: 1536 / 1024 is 1.5 and shows as 1KB. One byte short of 1024
  // stays in bytes, and a missing size shows as 0B.
  EXPECT_EQ(image(1536), "Read image (1KB) — a.png");
  EXPECT_EQ(image(1023), "Read image (1023B) — a.png");
  EXPECT_EQ(image(std::nullopt), "Read image (0B) — a.png");
  EXPECT_EQ(view("read", ToolResult::create("", false, {{"path", "x"}}))->plain_text(), "x (1 lines)");
}

TEST(ToolViews, GrepPatchAndPlanViews) {
  // Six matches fit without a remainder line; the seventh gives "1 more".
  EXPECT_EQ(view("grep", ToolResult::create(lines(6), false, {{"returned", 6}}))->plain_text().find("more"), std::string::npos);
  EXPECT_NE(view("grep", ToolResult::create(lines(7), false, {{"returned", 7}}))->plain_text().find("… 1 more"), std::string::npos);
  // Twelve lines of a patch result are shown, so 15 leave 3, while the heading still counts all
  // 15.
  std::string patched = view("patch", ToolResult::create(lines(15), false))->plain_text();
  EXPECT_TRUE(patched.starts_with("⎿ result: 15\n⎿ line 1")) << patched;
  EXPECT_TRUE(patched.ends_with("⎿ line 12\n⎿ … 3 more")) << patched;
  EXPECT_FALSE(view("switchMode", ToolResult::create("", false)));
  auto plan = view("upsertSessionPlan", ToolResult::create("", false, {{"planContent", "# plan"}, {"operation", "create"}}));
  ASSERT_TRUE(plan);
  // If the node held another kind of value, std::get would throw and fail the test.
  EXPECT_EQ(std::get<UiNode::Box>(plan->value).title, "Plan create");
  // A failed result gets no read view, even though it has content.
  EXPECT_FALSE(view("read", ToolResult::create("x", true)));
}

}  // namespace
}  // namespace quorvane::cli::tui
