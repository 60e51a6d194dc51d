// The permission part of a turn's context, built at turn submission: the turn's policies
// (compiled from the configuration of that moment), the session's shared approval memory
// and where its file lives, the approval mode and the child-session facts the policies read.
#pragma once

#include "session/pipeline/permissions.hpp"

#include <filesystem>
#include <memory>
#include <optional>

#include "core/config/resolve.hpp"
#include "core/payload_session.hpp"
#include "session/pipeline/approval_memory.hpp"

namespace quorvane::session {

/// The permission part of one turn's context.
struct TurnPermissionContext {
  /// The session's child tool policy, copied at submission.
  std::optional<core::ChildToolPolicy> tool_policy;
  /// The turn's policies, sorted by priority.
  std::shared_ptr<const pipeline::PermissionPolicies> policies;
  /// The session's approval memory (shared with the live session).
  std::shared_ptr<pipeline::ApprovalMemory> memory;
  /// The session's storage directory, the base of `approval-history.json`; none: the memory
  /// lives in memory only.
  std::optional<std::filesystem::path> history_base;
  /// The configured approval mode.
  core::config::ApprovalMode approval_mode = core::config::ApprovalMode::manual;
  /// The session is a child session.
  bool child_session = false;
};

/// Reloads `memory` from the session's file and builds the turn's permission context from
/// `config` (rules and approval mode).
support::Awaitable<std::shared_ptr<TurnPermissionContext>> build_turn_permissions(
    std::shared_ptr<const core::config::RuntimeConfig> config, std::shared_ptr<pipeline::ApprovalMemory> memory,
    std::optional<std::filesystem::path> storage_dir, std::optional<core::ChildToolPolicy> tool_policy,
    bool child_session);

}  // namespace quorvane::session
