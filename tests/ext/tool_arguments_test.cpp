// The arguments of every built-in extension's tools, read through the record reader: a call
// missing its required keys is told about them in the record's order, and a key the model
// wrote twice is refused rather than silently collapsed into one value.
#include <gtest/gtest.h>

#include "bundled_extensions/bundled_source.hpp"
#include "core/json/json.hpp"
#include "ext/harness.hpp"
#include "ext/mcp/catalog.hpp"

namespace quorvane::ext::testing {
namespace {

// The text a failed call shows the model: the extension error's detail, or an error result's
// content. Empty when the call succeeded.
std::string failure_text(const extensions::ExtResult<core::ToolResult>& result) {
  if (!result) return result.error().detail;
  return result->is_error ? result->content : std::string();
}

std::shared_ptr<extensions::Extension> builtin(std::string_view id) {
  for (const auto& row : bundled_extensions::builtin_extension_rows())
    if (row.id == id) return row.create();
  ADD_FAILURE() << "no built-in " << id;
  return nullptr;
}

// The failure of a call of `tool` of the built-in `extension_id` with the arguments `text`:
// as the pipeline hands them over (the value and the model's text), or with the value alone
// (what a tool sees of arguments that a hook rewrote or that had to be repaired).
std::string call_failure(std::string_view extension_id, const std::string& tool, const std::string& text,
                         bool with_text) {
  auto value = core::json::parse_free(text);
  EXPECT_TRUE(value.has_value()) << text;
  std::optional<std::string> given = with_text ? std::optional<std::string>(text) : std::nullopt;
  if (tool == "tool_search_tool") {
    mcp::McpToolCache cache;
    return failure_text(mcp::search_mcp_tools(cache, *value, "/w", given));
  }
  Harness h{builtin(extension_id)};
  auto context = h.tool_context();
  context.arguments_text = given;
  return failure_text(h.call_tool(tool, *value, context));
}

struct Row {
  std::string_view extension_id;
  std::string tool;
  std::string arguments;
  // The reader's message as the tool words it, without the position that reading the
  // model's text adds.
  std::string expected;
};

TEST(BuiltinToolArguments, MissingFieldsInDeclaredOrderAndDuplicateKeysRefused) {
  const Row rows[] = {
      // The agent's record names `prompt` before `description`.
      {"quorvane-agent-tools", "agent", "{}", "invalid agent args: missing field `prompt`"},
      {"quorvane-agent-tools", "agent", R"({"prompt":"p"})", "invalid agent args: missing field `description`"},
      {"quorvane-agent-tools", "agent", R"({"prompt":"p","description":"d","prompt":"q"})",
       "invalid agent args: duplicate field `prompt`"},
      {"quorvane-skill", "Skill", "{}", "invalid Skill input: missing field `skill`"},
      {"quorvane-skill", "Skill", R"({"skill":"a","skill":"b"})", "invalid Skill input: duplicate field `skill`"},
      {"quorvane-todo-tool", "todoWrite", "{}", "invalid args for todoWrite: missing field `todos`"},
      {"quorvane-todo-tool", "todoWrite", R"({"todos":[],"todos":[]})",
       "invalid args for todoWrite: duplicate field `todos`"},
      {"quorvane-mode", "switchMode", "{}", "invalid args for switchMode: missing field `mode`"},
      {"quorvane-mode", "switchMode", R"({"mode":"plan","mode":"code"})",
       "invalid args for switchMode: duplicate field `mode`"},
      {"quorvane-mode", "upsertSessionPlan", "{}", "invalid args for upsertSessionPlan: missing field `content`"},
      {"quorvane-mode", "upsertSessionPlan", R"({"content":"a","content":"b"})",
       "invalid args for upsertSessionPlan: duplicate field `content`"},
      {"quorvane-mode", "askUser", "{}", "invalid args for askUser: missing field `questions`"},
      {"quorvane-mode", "askUser", R"({"questions":[],"questions":[]})",
       "invalid args for askUser: duplicate field `questions`"},
      {"quorvane.memory", "memory_save", "{}", "missing field `content`"},
      {"quorvane.memory", "memory_save", R"({"content":"a","category":"general","content":"b"})",
       "duplicate field `content`"},
      {"quorvane.memory", "memory_delete", "{}", "missing field `match`"},
      {"quorvane.memory", "memory_delete", R"({"match":"a","match":"b"})", "duplicate field `match`"},
      {"quorvane.memory", "memory_list", R"({"limit":1,"limit":2})", "duplicate field `limit`"},
      {"quorvane-web-tools", "web-search", "{}", "invalid args for web-search: missing field `query`"},
      {"quorvane-web-tools", "web-search", R"({"query":"a","query":"b"})",
       "invalid args for web-search: duplicate field `query`"},
      {"quorvane-web-tools", "fetch-url", "{}", "invalid args for fetch-url: missing field `url`"},
      {"quorvane-web-tools", "fetch-url", R"({"url":"https://a.example"})",
       "invalid args for fetch-url: missing field `prompt`"},
      {"quorvane-web-tools", "fetch-url", R"({"url":"https://a.example","prompt":"p","url":"https://b.example"})",
       "invalid args for fetch-url: duplicate field `url`"},
      {"quorvane-mcp", "tool_search_tool", "{}", "invalid tool_search_tool input: missing field `query`"},
      {"quorvane-mcp", "tool_search_tool", R"({"query":"a","query":"b"})",
       "invalid tool_search_tool input: duplicate field `query`"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tool + " " + row.arguments);
    // Read from the model's text, the message carries where the reader stood.
    std::string from_text = call_failure(row.extension_id, row.tool, row.arguments, true);
    EXPECT_TRUE(from_text.starts_with(row.expected + " at line 1 column ")) << from_text;
    // Read from the value, a missing field fails the same way, without a position. (A
    // duplicate cannot show in a value; such a call would run, so it is not made here.)
    if (row.expected.find("duplicate") == std::string::npos) {
      EXPECT_EQ(call_failure(row.extension_id, row.tool, row.arguments, false), row.expected);
    }
  }
}

}  // namespace
}  // namespace quorvane::ext::testing
