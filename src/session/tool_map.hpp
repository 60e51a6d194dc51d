// A session's tools by name: `ToolRegistry` is built once per tool discovery and then only
// read; `ToolMap` is the shared, immutable form the live session stores and every turn
// takes a reference to, so storing a new map never changes the tools of a running turn.
// `apply_tool_policy` narrows a registry to what a child session's policy allows.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/payload_session.hpp"
#include "core/tool_result.hpp"
#include "tools/tool.hpp"

namespace quorvane::session {

/// Tools by name, in byte order of the names.
class ToolRegistry {
 public:
  using Entries = std::map<std::string, std::shared_ptr<tools::Tool>, std::less<>>;

  /// Adds `tool` under its definition's name; an earlier tool of that name is replaced
  /// (WARN "Tool '{}' already registered, overwriting").
  void register_tool(std::shared_ptr<tools::Tool> tool);
  /// The tool named `name`, or null.
  std::shared_ptr<tools::Tool> get(std::string_view name) const;
  /// Every tool, by name.
  const Entries& entries() const { return tools_; }
  /// The definitions of every tool, in name order.
  std::vector<core::ToolDefinition> definitions() const;
  /// The number of tools.
  std::size_t size() const { return tools_.size(); }
  /// Whether there is no tool.
  bool empty() const { return tools_.empty(); }

 private:
  Entries tools_;
};

/// The shared, read-only registry a session offers.
using ToolMap = std::shared_ptr<const ToolRegistry>;

/// An empty map.
ToolMap empty_tool_map();

/// The tools of `registry` that `policy` lets run: for "allow" only the listed names, for
/// "deny" every tool but the listed ones (listed names without a tool are logged at DEBUG).
ToolRegistry apply_tool_policy(const ToolRegistry& registry, const core::ChildToolPolicy& policy);

}  // namespace quorvane::session
