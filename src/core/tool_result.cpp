// Construction and JSON value form of tool results.
#include "core/tool_result.hpp"

namespace quorvane::core {

ToolResult ToolResult::create(std::string content, bool is_error, std::map<std::string, nlohmann::json> metadata) {
  ToolResult result;
  result.content = std::move(content);
  result.is_error = is_error;
  if (is_error) result.error = result.content;
  result.metadata = std::move(metadata);
  return result;
}

nlohmann::json ToolResult::to_json_value() const { return json::to_value(*this); }

}  // namespace quorvane::core

namespace quorvane::core::json {

template struct Codec<ToolResult>;

}  // namespace quorvane::core::json
