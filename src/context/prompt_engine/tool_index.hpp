// The tool interaction index: which tool calls a message list made (with their path or
// task label) and what they returned, built in one pass for the post-compaction restore.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvane::core::llm {
struct LlmMessage;  // core/llm/message.hpp
}

namespace quorvane::context {

/// One tool call of an assistant message.
struct ToolCallEntry {
  std::string name;
  std::optional<std::string> path;
  std::optional<std::string> label;
};

/// One tool result of a tool message.
struct ToolResultEntry {
  std::string content;
  std::optional<std::string> tool_name;
  std::string tool_call_id;
  bool is_error = false;
};

/// Results in message and content order; calls by call id (a later call replaces an earlier one).
struct ToolCallIndex {
  std::vector<ToolResultEntry> results;
  std::unordered_map<std::string, ToolCallEntry> calls;
};

/// Indexes the tool calls of assistant messages and the results of tool messages.
ToolCallIndex index_tool_interactions(const std::vector<core::llm::LlmMessage>& messages);

}  // namespace quorvane::context
