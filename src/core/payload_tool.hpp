// Event payload kinds of one tool call: the model opening it and streaming its arguments, the
// complete call, output of the running call, an approval asked and settled, a question put to
// the user, and the final result; with the enumerations they use.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/json/json.hpp"
#include "core/json/nlohmann.hpp"
#include "core/tool_result.hpp"

namespace quorvane::core {

/// Outcome of an approval.
enum class ApprovalDecision { allow_once, deny_once, allow_always, deny_always };
/// Whether the asking rule is an extension's or the core's own.
enum class ApprovalSource { extension, core };
/// Which output stream a piece of tool output comes from.
enum class ToolOutputStream { stdout_stream, stderr_stream };

namespace payload {

/// The model's stream opened a tool call.
struct ToolCallStarted {
  std::string call_id;
  std::string tool_name;
  bool operator==(const ToolCallStarted&) const = default;
};

/// A piece of a tool call's argument text.
struct ToolCallArgumentsDelta {
  std::string call_id;
  std::string delta;
  bool operator==(const ToolCallArgumentsDelta&) const = default;
};

/// A complete tool call with its prepared arguments.
struct ToolCallRequested {
  std::string call_id;
  std::string tool_name;
  nlohmann::json arguments;
  bool operator==(const ToolCallRequested&) const = default;
};

/// A piece of a running tool's output.
struct ToolOutputDelta {
  std::string call_id;
  ToolOutputStream stream = ToolOutputStream::stdout_stream;
  std::string delta;
  bool operator==(const ToolOutputDelta&) const = default;
};

/// The user was asked to approve a tool call.
struct ToolApprovalRequested {
  std::string call_id;
  std::string tool_name;
  std::string prompt;
  std::optional<std::string> rule_key;
  ApprovalSource source = ApprovalSource::core;
  nlohmann::json arguments;
  bool operator==(const ToolApprovalRequested&) const = default;
};

/// The approval was settled.
struct ToolApprovalResolved {
  std::string call_id;
  ApprovalDecision decision = ApprovalDecision::deny_once;
  std::optional<std::string> detail;
  bool operator==(const ToolApprovalResolved&) const = default;
};

/// A tool call waits for the user's answer.
struct ToolCallInteractionPending {
  std::string call_id;
  std::string content;
  std::map<std::string, nlohmann::json> metadata;
  bool operator==(const ToolCallInteractionPending&) const = default;
};

/// A tool call finished, with its result.
struct ToolCallCompleted {
  std::string call_id;
  std::string tool_name;
  ToolResult result;
  std::string arguments;
  std::optional<nlohmann::json> arguments_json;
  bool operator==(const ToolCallCompleted&) const = default;
};

}  // namespace payload
}  // namespace quorvane::core

namespace quorvane::core::json {

template <>
struct EnumNames<ApprovalDecision> {
  static constexpr std::array<std::string_view, 4> names{"allow_once", "deny_once", "allow_always", "deny_always"};
};
template <>
struct EnumNames<ApprovalSource> {
  static constexpr std::array<std::string_view, 2> names{"extension", "core"};
};
template <>
struct EnumNames<ToolOutputStream> {
  static constexpr std::array<std::string_view, 2> names{"stdout", "stderr"};
};

template <>
struct Record<payload::ToolCallStarted> {
  static constexpr std::string_view name = "ToolCallStarted";
  static constexpr auto fields = std::make_tuple(field("call_id", &payload::ToolCallStarted::call_id),
                                                 field("tool_name", &payload::ToolCallStarted::tool_name));
};
template <>
struct Record<payload::ToolCallArgumentsDelta> {
  static constexpr std::string_view name = "ToolCallArgumentsDelta";
  static constexpr auto fields = std::make_tuple(field("call_id", &payload::ToolCallArgumentsDelta::call_id),
                                                 field("delta", &payload::ToolCallArgumentsDelta::delta));
};
template <>
struct Record<payload::ToolCallRequested> {
  using T = payload::ToolCallRequested;
  static constexpr std::string_view name = "ToolCallRequested";
  static constexpr auto fields = std::make_tuple(field("call_id", &T::call_id), field("tool_name", &T::tool_name),
                                                 field("arguments", &T::arguments));
};
template <>
struct Record<payload::ToolOutputDelta> {
  using T = payload::ToolOutputDelta;
  static constexpr std::string_view name = "ToolOutputDelta";
  static constexpr auto fields =
      std::make_tuple(field("call_id", &T::call_id), field("stream", &T::stream), field("delta", &T::delta));
};
template <>
struct Record<payload::ToolApprovalRequested> {
  using T = payload::ToolApprovalRequested;
  static constexpr std::string_view name = "ToolApprovalRequested";
  static constexpr auto fields =
      std::make_tuple(field("call_id", &T::call_id), field("tool_name", &T::tool_name), field("prompt", &T::prompt),
                      field("rule_key", &T::rule_key), field("source", &T::source), field("arguments", &T::arguments));
};
template <>
struct Record<payload::ToolApprovalResolved> {
  using T = payload::ToolApprovalResolved;
  static constexpr std::string_view name = "ToolApprovalResolved";
  static constexpr auto fields = std::make_tuple(field("call_id", &T::call_id), field("decision", &T::decision),
                                                 field("detail", &T::detail, defaulted));
};
template <>
struct Record<payload::ToolCallInteractionPending> {
  using T = payload::ToolCallInteractionPending;
  static constexpr std::string_view name = "ToolCallInteractionPending";
  static constexpr auto fields =
      std::make_tuple(field("call_id", &T::call_id), field("content", &T::content), field("metadata", &T::metadata));
};
template <>
struct Record<payload::ToolCallCompleted> {
  using T = payload::ToolCallCompleted;
  static constexpr std::string_view name = "ToolCallCompleted";
  static constexpr auto fields = std::make_tuple(
      field("call_id", &T::call_id), field("tool_name", &T::tool_name), field("result", &T::result),
      field("arguments", &T::arguments, defaulted), field("arguments_json", &T::arguments_json, defaulted));
};

}  // namespace quorvane::core::json
