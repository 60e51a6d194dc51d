// One pass over a message list collecting tool calls and results.
#include "context/prompt_engine/tool_index.hpp"

#include <variant>

#include "core/json/nlohmann.hpp"
#include "core/llm/message.hpp"

namespace quorvane::context {
namespace {

// Walks a conversation once and records what the assistant asked of its tools and what came back.
// Calls are keyed by call id and results kept in order, so a reader joins the two through
// `tool_call_id`; nothing here checks that a result has a matching call. Arguments are read
// leniently: a missing or non-string member gives none, because `get` would throw on another type.
std::optional<std::string> string_member(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

ToolCallIndex index_tool_interactions(const std::vector<core::llm::LlmMessage>& messages) {
  ToolCallIndex index;
  for (const auto& message : messages) {
    if (message.role == core::llm::LlmRole::Assistant) {
      for (const auto& part : message.content) {
        const auto* call = std::get_if<core::llm::LlmContent::ToolCall>(&part.value);
        if (!call) continue;
        auto label = string_member(call->arguments, "description");
        // Used only when `description` is missing or not a string; an empty description still
        // counts and wins.
        if (!label) label = string_member(call->arguments, "subagent_type");
        index.calls[call->call_id] = ToolCallEntry{call->name, string_member(call->arguments, "path"), label};
      }
    } else if (message.role == core::llm::LlmRole::Tool) {
      for (const auto& part : message.content) {
        const auto* result = std::get_if<core::llm::LlmContent::ToolResult>(&part.value);
        if (!result) continue;
        // The tool name comes from the message, not the part, so results sharing a message share
        // it.
        index.results.push_back(ToolResultEntry{result->content, message.name, result->tool_call_id, result->is_error});
      }
    }
  }
  return index;
}

}  // namespace quorvane::context
