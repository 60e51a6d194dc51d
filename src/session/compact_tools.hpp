// The records of a step that compaction reads: the step's two message lists and the tools
// of the step as compaction and the post-compaction restore see them (deferral and
// discovery parts, tools loaded during the turn, tools that became available meanwhile).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/llm/message.hpp"

namespace quorvane::session {

using core::llm::LlmMessage;

/// The two message lists of one model step, in the order the model sees them.
struct StepRequestContext {
  std::vector<LlmMessage> context_messages;
  std::vector<LlmMessage> messages;
};

/// The extension-contributed part of a tool entry.
struct ToolExtensionPart {
  /// Present for a tool listed by name only until discovered.
  std::optional<std::string> deferral;
  /// Present for a tool that discovers deferred tools.
  std::optional<std::string> discovery;
};

/// One tool of a step.
struct ToolEntry {
  std::string name;
  std::optional<ToolExtensionPart> extension;
};

/// Where a tool in the availability delta comes from.
enum class ToolSourceKind { Builtin, Bundled, Extension, Sdk };
/// "builtin", "bundled", "extension" or "sdk".
std::string_view tool_source_text(ToolSourceKind kind);

/// One tool that became available during the session.
struct ToolDeltaEntry {
  std::string name;
  ToolSourceKind source = ToolSourceKind::Builtin;
};

/// The tools of one step.
struct StepToolContext {
  std::vector<ToolEntry> tools;
  /// Deferred tools already loaded in this turn.
  std::set<std::string> loaded_deferred;
  std::vector<ToolDeltaEntry> tool_delta;
};

}  // namespace quorvane::session
