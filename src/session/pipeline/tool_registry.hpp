// The name-ordered table of the tools one session offers. Tool discovery registers the
// built-in tools and then the extension tools (a later registration of a name replaces the
// earlier one), applies the session's child tool policy with `apply_tool_policy`, and stores
// the result as the session's shared `ToolMap`, which is never changed once published: the
// step loop reads it to expose tools, the tool pipeline to find a called tool by name.
#pragma once

#include "core/payload_session.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tool_result.hpp"
#include "session/pipeline/tool_registry_fwd.hpp"
#include "tools/tool.hpp"

namespace quorvane::session::pipeline {

/// One registered tool.
struct ToolRegistryEntry {
  /// The tool's definition, its read-only flag replaced by `Tool::is_read_only`.
  core::ToolDefinition definition;
  /// The tool's capability record as it answered at registration.
  std::optional<tools::ToolCapabilities> capabilities;
  /// The tool object, shared with filtered copies of the registry.
  std::shared_ptr<const tools::Tool> tool;
};

/// Tools by name, ordered byte by byte.
class ToolRegistry {
 public:
  /// Adds `tool` under its definition's name; an existing entry of that name is replaced
  /// (logged "Tool '{}' already registered, overwriting").
  void register_tool(std::shared_ptr<const tools::Tool> tool);

  /// The entry of `name` (exact), or null.
  const ToolRegistryEntry* find(std::string_view name) const;
  /// The tool of `name` (exact), or null.
  std::shared_ptr<const tools::Tool> get(std::string_view name) const {
    const ToolRegistryEntry* entry = find(name);
    return entry ? entry->tool : nullptr;
  }

  /// Every definition, in name order.
  std::vector<core::ToolDefinition> definitions() const;

  /// The entries by name.
  const std::map<std::string, ToolRegistryEntry, std::less<>>& entries() const { return entries_; }

  /// Removes the entry of `name`; true when there was one.
  bool remove(std::string_view name);

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

 private:
  std::map<std::string, ToolRegistryEntry, std::less<>> entries_;
};

/// The shared empty map (a session before its first tool discovery).
ToolMap empty_tool_map();

/// A filtered copy of `registry`: without a policy every tool; an allow policy keeps only
/// the listed tools; a deny policy removes the listed ones (logging unknown names at DEBUG).
ToolRegistry apply_tool_policy(const ToolRegistry& registry, const std::optional<core::ChildToolPolicy>& policy);

}  // namespace quorvane::session::pipeline
