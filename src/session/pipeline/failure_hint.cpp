// Failure hints by error kind, and the tool-name alias table.
#include "session/pipeline/failure_hint.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace quorvane::session::pipeline {

namespace {

// Builds the error results of tool calls in two shapes. failure_hint switches on the error kind to
// pick a message and a suggestion and joins them into one text, while error_result wraps a ready
// message and adds no advice. For an unknown tool the suggestion comes from not_found_suggestion,
// which asks resolve_tool_alias for a known target before it falls back to general advice. Nothing
// is kept between calls; the table is constant and holds string literals, so the views returned
// from it stay valid.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kAliases = {{
    {"find", "glob"},
    {"list_files", "glob"},
    {"glob_file_search", "glob"},
    {"readfile", "read"},
    {"read_file", "read"},
    {"writefile", "write"},
    {"write_file", "write"},
}};

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds A to Z by arithmetic, without the locale, so bytes of multi-byte characters have to
    // match exactly.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string not_found_suggestion(std::string_view name) {
  // The alias test ignores case and comes first: "Read_File" yields the advice to use `read`. The
  // prefix test below is case-sensitive and sees just the names without an alias.
  if (auto target = resolve_tool_alias(name)) {
    return fmt::format("Use `{}` instead (exact name from the provider tool list).", *target);
  }
  if (name.starts_with("mcp__")) {
    return "Call `tool_search_tool` first to load the MCP tool schema, then retry with the exact `mcp__...` name "
           "from the search result.";
  }
  return "Use an exact tool name from the provider tool list. Match file paths with `glob` (`pattern` arg) and "
         "search contents with `grep`. For external MCP tools, call `tool_search_tool` first.";
}

}  // namespace

std::optional<std::string_view> resolve_tool_alias(std::string_view name) {
  for (const auto& [alias, target] : kAliases) {
    if (equals_ascii_ci(alias, name)) return target;
  }
  return std::nullopt;
}

core::ToolResult failure_hint(std::string call_id, std::string_view tool_name, core::ToolError error,
                              std::chrono::nanoseconds elapsed) {
  using K = core::ToolError::Kind;
  std::string message;
  std::string suggestion;
  switch (error.kind) {
    case K::NotFound:
      // For this kind the detail serves as the name of the missing tool, in the message and in the
      // alias lookup; tool_name goes into the metadata alone.
      message = fmt::format("Tool `{}` not found.", error.detail);
      suggestion = not_found_suggestion(error.detail);
      break;
    case K::InvalidArguments:
      message = fmt::format("Invalid arguments for `{}`: {}", tool_name, error.detail);
      suggestion = "Re-read the parameter schema and retry with corrected arguments. Do not retry with the same "
                   "arguments.";
      break;
    case K::Execution:
      message = fmt::format("`{}` failed: {}", tool_name, error.detail);
      suggestion = "Inspect the error above. Adjust arguments or pick a different approach. Do not retry the "
                   "identical call.";
      break;
    case K::Blocked:
      message = fmt::format("`{}` was blocked: {}", tool_name, error.detail);
      suggestion = "A hook policy prevented this. Read the reason and adjust your approach instead of retrying.";
      break;
    case K::Timeout:
      message = fmt::format("`{}` timed out after {}ms.", tool_name, error.millis);
      suggestion = "Retry with a smaller scope or a longer timeout if the command legitimately needs more time.";
      break;
  }
  core::ToolResult result;
  result.call_id = std::move(call_id);
  result.content = fmt::format("{}\nSuggestion: {}", message, suggestion);
  result.error = result.content;
  result.is_error = true;
  result.metadata.emplace("suggestion", suggestion);
  result.metadata.emplace("toolName", std::string(tool_name));
  if (error.kind == K::Timeout) result.metadata.emplace("timeoutMs", error.millis);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // The field is unsigned, so a negative elapsed time is stored as 0 instead of wrapping to a huge
  // number. The cast above truncates: 1,999,999 ns gives 1.
  result.duration_ms = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  return result;
}

core::ToolResult error_result(std::string call_id, std::string message) {
  core::ToolResult result;
  result.call_id = std::move(call_id);
  // This copy has to come before the move on the next line, which gives the text away.
  result.error = message;
  result.content = std::move(message);
  result.is_error = true;
  return result;
}

}  // namespace quorvane::session::pipeline
