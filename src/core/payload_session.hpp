// Event payload kinds about the session itself and its child sessions: session start, model
// and system-prompt changes, deletion, the live-only run brackets, and the life of child
// sessions (spawned, completed, failed, recycled), plus ChildToolPolicy, the limit on the tools
// a child session may use.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/json.hpp"

namespace quorvane::core {

/// The child may use every tool except those named.
struct ToolPolicyDeny {
  std::vector<std::string> tools;
  bool operator==(const ToolPolicyDeny&) const = default;
};

/// The child may use only the tools named.
struct ToolPolicyAllow {
  std::vector<std::string> tools;
  bool operator==(const ToolPolicyAllow&) const = default;
};

/// Limit on the tools of a child session, tagged by "mode" ("deny" or "allow").
using ChildToolPolicy = std::variant<ToolPolicyDeny, ToolPolicyAllow>;

namespace payload {

/// A session began (first line of every session log).
struct SessionStarted {
  std::string working_dir;
  std::string model_id;
  std::optional<std::string> parent_session_id;
  std::optional<ChildToolPolicy> tool_policy;
  std::optional<std::string> source_extension;
  bool operator==(const SessionStarted&) const = default;
};

/// The session's model was changed.
struct ModelIdChanged {
  std::string model_id;
  bool operator==(const ModelIdChanged&) const = default;
};

/// The system prompt in force from here on, with its fingerprint.
struct SystemPromptConfigured {
  std::string text;
  std::string fingerprint;
  std::optional<std::string> extra_system_prompt;
  bool operator==(const SystemPromptConfigured&) const = default;
};

/// The session was deleted.
struct SessionDeleted {
  bool operator==(const SessionDeleted&) const = default;
};

/// A child session was started for a task (recorded in the parent's log).
struct AgentSessionSpawned {
  std::string child_session_id;
  std::string agent_name;
  std::string task;
  std::optional<ChildToolPolicy> tool_policy;
  std::string tool_call_id;
  bool operator==(const AgentSessionSpawned&) const = default;
};

/// The run of a turn began (published live only).
struct AgentRunStarted {
  bool operator==(const AgentRunStarted&) const = default;
};

/// The run of a turn ended (published live only).
struct AgentRunCompleted {
  std::string reason;
  bool operator==(const AgentRunCompleted&) const = default;
};

/// A child session finished.
struct AgentSessionCompleted {
  std::string child_session_id;
  std::string final_session_id;
  std::string summary;
  bool operator==(const AgentSessionCompleted&) const = default;
};

/// A child session failed.
struct AgentSessionFailed {
  std::string child_session_id;
  std::string final_session_id;
  std::string error;
  bool operator==(const AgentSessionFailed&) const = default;
};

/// A child session was recycled.
struct AgentSessionRecycled {
  std::string child_session_id;
  bool operator==(const AgentSessionRecycled&) const = default;
};

}  // namespace payload
}  // namespace quorvane::core

namespace quorvane::core::json {

template <>
struct Record<ToolPolicyDeny> {
  static constexpr std::string_view name = "Deny";
  static constexpr auto fields = std::make_tuple(field("tools", &ToolPolicyDeny::tools));
};
template <>
struct Record<ToolPolicyAllow> {
  static constexpr std::string_view name = "Allow";
  static constexpr auto fields = std::make_tuple(field("tools", &ToolPolicyAllow::tools));
};
template <>
struct Union<ChildToolPolicy> {
  static constexpr std::string_view name = "ChildToolPolicy";
  static constexpr std::string_view tag_key = "mode";
  static constexpr std::array<std::string_view, 2> tags{"deny", "allow"};
};

template <>
struct Record<payload::SessionStarted> {
  using T = payload::SessionStarted;
  static constexpr std::string_view name = "SessionStarted";
  static constexpr auto fields = std::make_tuple(
      field("working_dir", &T::working_dir), field("model_id", &T::model_id),
      field("parent_session_id", &T::parent_session_id), field("tool_policy", &T::tool_policy, defaulted),
      field("source_extension", &T::source_extension, defaulted));
};
template <>
struct Record<payload::ModelIdChanged> {
  static constexpr std::string_view name = "ModelIdChanged";
  static constexpr auto fields = std::make_tuple(field("model_id", &payload::ModelIdChanged::model_id));
};
template <>
struct Record<payload::SystemPromptConfigured> {
  using T = payload::SystemPromptConfigured;
  static constexpr std::string_view name = "SystemPromptConfigured";
  static constexpr auto fields = std::make_tuple(field("text", &T::text), field("fingerprint", &T::fingerprint),
                                                 field("extra_system_prompt", &T::extra_system_prompt, defaulted));
};
template <>
struct Record<payload::SessionDeleted> {
  static constexpr std::string_view name = "SessionDeleted";
  static constexpr auto fields = std::make_tuple();
};
template <>
struct Record<payload::AgentSessionSpawned> {
  using T = payload::AgentSessionSpawned;
  static constexpr std::string_view name = "AgentSessionSpawned";
  static constexpr auto fields = std::make_tuple(
      field("child_session_id", &T::child_session_id), field("agent_name", &T::agent_name),
      field("task", &T::task), field("tool_policy", &T::tool_policy, null_when_none | defaulted),
      field("tool_call_id", &T::tool_call_id));
};
template <>
struct Record<payload::AgentRunStarted> {
  static constexpr std::string_view name = "AgentRunStarted";
  static constexpr auto fields = std::make_tuple();
};
template <>
struct Record<payload::AgentRunCompleted> {
  static constexpr std::string_view name = "AgentRunCompleted";
  static constexpr auto fields = std::make_tuple(field("reason", &payload::AgentRunCompleted::reason));
};
template <>
struct Record<payload::AgentSessionCompleted> {
  using T = payload::AgentSessionCompleted;
  static constexpr std::string_view name = "AgentSessionCompleted";
  static constexpr auto fields = std::make_tuple(field("child_session_id", &T::child_session_id),
                                                 field("final_session_id", &T::final_session_id),
                                                 field("summary", &T::summary));
};
template <>
struct Record<payload::AgentSessionFailed> {
  using T = payload::AgentSessionFailed;
  static constexpr std::string_view name = "AgentSessionFailed";
  static constexpr auto fields = std::make_tuple(field("child_session_id", &T::child_session_id),
                                                 field("final_session_id", &T::final_session_id),
                                                 field("error", &T::error));
};
template <>
struct Record<payload::AgentSessionRecycled> {
  static constexpr std::string_view name = "AgentSessionRecycled";
  static constexpr auto fields =
      std::make_tuple(field("child_session_id", &payload::AgentSessionRecycled::child_session_id));
};

}  // namespace quorvane::core::json
