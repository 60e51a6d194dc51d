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

nlohmann::json ToolResult::to_json_value() const {
  nlohmann::json out = nlohmann::json::object();
  out["call_id"] = call_id;
  out["content"] = content;
  out["is_error"] = is_error;
  if (error) out["error"] = *error;
  nlohmann::json meta = nlohmann::json::object();
  for (const auto& [key, value] : metadata) meta[key] = value;
  out["metadata"] = std::move(meta);
  if (duration_ms) out["duration_ms"] = *duration_ms;
  return out;
}

}  // namespace quorvane::core
