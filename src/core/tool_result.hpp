// What every tool execution yields (`ToolResult`: output for the model, error flag and text,
// metadata for front ends, duration) and how a tool presents itself to the model
// (`ToolDefinition`). A result is stored as the `result` of a `tool_call_completed` event and
// handed to extensions as a JSON value; its metadata may carry a render tree under
// `ui_render` and a one-line summary under `ui_summary`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/json/json.hpp"
#include "core/json/nlohmann.hpp"

namespace quorvane::core {

/// Metadata key of a result's render tree (a `tool_ui::UiNode` as a JSON object).
inline constexpr const char* kUiRenderKey = "ui_render";
/// Metadata key of a result's one-line summary text.
inline constexpr const char* kUiSummaryKey = "ui_summary";

/// The outcome of one tool execution.
struct ToolResult {
  /// Id of the tool call this result answers (empty until the pipeline sets it).
  std::string call_id;
  /// The output handed back to the model.
  std::string content;
  /// Whether the call failed.
  bool is_error = false;
  /// The error description.
  std::optional<std::string> error;
  /// Data for front ends and extensions, in ascending byte order of the keys.
  std::map<std::string, nlohmann::json> metadata;
  /// How long the execution took, in milliseconds.
  std::optional<std::uint64_t> duration_ms;

  /// A result with an empty `call_id`, no duration, and `error` a copy of `content` when
  /// `is_error` is set.
  static ToolResult create(std::string content, bool is_error,
                           std::map<std::string, nlohmann::json> metadata = {});

  /// The record as a JSON object value (absent `error` and `duration_ms` left out).
  nlohmann::json to_json_value() const;

  bool operator==(const ToolResult&) const = default;
};

/// Who contributes a tool (one byte).
enum class ToolOrigin : std::uint8_t {
  /// The program's own tool set (read, write, edit, patch, glob, grep, shell, terminal).
  Builtin = 0,
  /// Registered by one of the extensions built into the program ("bundled").
  Bundled = 1,
  /// Registered by an extension process.
  Extension = 2,
  /// A further kind of contributed tool ("sdk"), always listed among the extension tools.
  Contributed = 3,
};

/// A tool as offered to the model.
struct ToolDefinition {
  /// The tool's name, compared byte for byte.
  std::string name;
  /// The model-facing description.
  std::string description;
  /// The JSON schema of the arguments, sent to providers unchanged.
  nlohmann::json parameters = nlohmann::json::object();
  /// Whether the tool only reads (never sent to a provider).
  bool read_only = false;
  /// Where the tool comes from.
  ToolOrigin origin = ToolOrigin::Builtin;

  bool operator==(const ToolDefinition&) const = default;
};

}  // namespace quorvane::core

// JSON description of the tool result (written in this order inside event lines).
namespace quorvane::core::json {

template <>
struct Record<ToolResult> {
  static constexpr std::string_view name = "ToolResult";
  static constexpr auto fields = std::make_tuple(field("call_id", &ToolResult::call_id),
                                                 field("content", &ToolResult::content),
                                                 field("is_error", &ToolResult::is_error),
                                                 field("error", &ToolResult::error),
                                                 field("metadata", &ToolResult::metadata),
                                                 field("duration_ms", &ToolResult::duration_ms));
};

// Compiled once, in tool_result.cpp.
extern template struct Codec<ToolResult>;

}  // namespace quorvane::core::json
