// Tool-call summary lines: one row per rule and per edge that a front end would show wrong.
#include <gtest/gtest.h>

#include <string>

#include "core/json/json.hpp"
#include "http/conversation/summary.hpp"

namespace quorvane::http::conversation {
namespace {

// Runs a table of tool names and JSON argument texts through tool_call_summary and compares the
// resulting line exactly. A row holds its arguments as text, so the loop first parses them and
// then passes the parsed value on. Long inputs are built at run time because the lengths at which
// a line is cut are part of what is checked.
struct SummaryCase {
  std::string tool;
  std::string arguments;  // JSON text
  std::string expected;
};

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ToolCallSummary, EachToolAndTheGenericRule) {
  const std::string long_word = repeat("x", 150);
  // The cut counts characters, not bytes: 150 of these take 300 bytes, and the agent row expects
  // 140 of them before the ellipsis. Counting bytes would keep fewer and could split a character.
  const std::string long_umlaut = repeat("ü", 150);  // 2 bytes per character
  // Tool names match exactly, so "Read" and "read " fall to the generic key=value rule. That rule
  // goes in key order and stops after four entries: b, a, c, d, e gives a, b, c, d. For shell the
  // 140 characters include the "$ ", which leaves 138 for the command.
  const SummaryCase cases[] = {
      {"read", R"({"path":"  src/main.cpp \n"})", "src/main.cpp"},
      {"edit", R"({"path":"a.txt"})", "a.txt"},
      {"write", R"({"path":"   "})", "path="},
      {"shell", R"({"command":"ls -la\n  | grep x"})", "$ ls -la | grep x"},
      {"shell", R"({"command":")" + long_word + R"("})", "$ " + repeat("x", 138) + "…"},
      {"shell", R"({"cmd":"ls"})", "cmd=ls"},
      {"patch", "null", "workspace patch"},
      {"patch", R"({"patch":"*** Begin"})", "workspace patch"},
      {"glob", R"({"pattern":"**/*.rs"})", "pattern: **/*.rs"},
      {"grep", R"({"query":"needle","glob":"*.cpp"})", "needle in *.cpp"},
      {"grep", R"({"pattern":"p","query":"q","path":"src"})", "p in src"},
      {"grep", R"({"pattern":"p"})", "pattern: p"},
      {"grep", R"({"path":"src"})", "src"},
      {"agent", R"({"description":"Find bugs","subagentType":"explorer"})", "Find bugs (explorer)"},
      {"agent", R"({"description":"","subagent_type":"explorer"})", "subagent: explorer"},
      {"agent", R"({"description":"Only"})", "Only"},
      {"agent", R"({"prompt":")" + long_umlaut + R"("})", repeat("ü", 140) + "…"},
      {"todoWrite",
       R"({"todos":[{"status":"pending"},{"status":"completed"},{"status":"pending"},{"status":"Pending"},{},3]})",
       "todoWrite · 2 pending · 1 done"},
      {"todoWrite", R"({"todos":[{"status":"in_progress"}]})", "todoWrite · 1 in-progress"},
      {"todoWrite", R"({"todos":[]})", "todoWrite · no items"},
      {"todoWrite", R"({"todos":[{"status":"blocked"}]})", "todoWrite"},
      {"todoWrite", R"({"todos":"none"})", "todos=none"},
      {"other", R"({"b":[1,2],"a":"x","c":true,"d":null,"e":5})", "a=x, b=[1,2], c=true, d=null"},
      {"other", R"({"k":")" + long_umlaut + R"("})", "k=" + repeat("ü", 48) + "…"},
      {"other", R"({"k":"a\n b"})", "k=a b"},
      {"other", "{}", ""},
      {"other", "null", ""},
      {"read", "null", ""},
      {"other", R"("  spaced  text ")", "spaced text"},
      {"other", "[1,\"a\"]", "[1,\"a\"]"},
      {"other", "true", "true"},
      {"other", "12.5", "12.5"},
      {"Read", R"({"path":"a"})", "path=a"},
      {"read ", R"({"path":"a"})", "path=a"},
  };
  for (const auto& c : cases) {
    auto args = core::json::parse_free(c.arguments);
    // The text "null" parses to a JSON null and passes here. Only text that does not parse stops
    // the test, before the dereference below.
    ASSERT_TRUE(args) << c.arguments;
    EXPECT_EQ(tool_call_summary(c.tool, *args), c.expected) << c.tool << " " << c.arguments;
  }
}

}  // namespace
}  // namespace quorvane::http::conversation
