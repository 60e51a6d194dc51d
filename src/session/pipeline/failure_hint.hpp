// What the model reads when a tool call fails: the error result of a failed call with a
// message, a suggestion of what to do next and metadata for front ends; and the table of
// tool names models commonly use for our tools ("read_file" for `read`, "find" for `glob`).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/tool_result.hpp"

namespace quorvane::session::pipeline {

/// The text carried by the execution error of a call stopped by cancellation.
inline constexpr std::string_view kInterruptedText = "tool execution interrupted before completion";

/// The tool an alias stands for ("find" → "glob", "read_file" → "read", ...), matched
/// ASCII case-insensitively on the whole name; none for other names.
std::optional<std::string_view> resolve_tool_alias(std::string_view name);

/// The error result of a call of `tool_name` that failed with `error` after `elapsed`:
/// "{message}\nSuggestion: {suggestion}" as content and error, metadata `suggestion`,
/// `toolName` (and `timeoutMs` for a time-out).
core::ToolResult failure_hint(std::string call_id, std::string_view tool_name, core::ToolError error,
                              std::chrono::nanoseconds elapsed);

/// A plain error result: `message` as content and error, empty metadata, no duration.
core::ToolResult error_result(std::string call_id, std::string message);

}  // namespace quorvane::session::pipeline
