// Reading a tool call's arguments into the tool's declared argument record. The arguments
// arrive as a parsed value, which cannot show a key that the model wrote twice; when the
// call still carries the model's own text, the record is read from that text instead, so a
// repeated key fails ("duplicate field `x`") just as the record reader's other errors do.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/json/json.hpp"
#include "extensions/extension.hpp"

namespace quorvane::extensions {

/// `arguments` read as a `T` (from the call's argument text when the context carries it;
/// errors read from the text end with the position, those read from the value carry none).
template <class T>
std::expected<T, core::json::JsonError> read_tool_arguments(const nlohmann::json& arguments,
                                                            const std::optional<std::string>& arguments_text) {
  if (arguments_text) return core::json::read<T>(*arguments_text);
  return core::json::from_value<T>(arguments);
}

/// The same, with the text taken from the call's context.
template <class T>
std::expected<T, core::json::JsonError> read_tool_arguments(const nlohmann::json& arguments,
                                                            const ToolCallContext& context) {
  return read_tool_arguments<T>(arguments, context.arguments_text);
}

}  // namespace quorvane::extensions
