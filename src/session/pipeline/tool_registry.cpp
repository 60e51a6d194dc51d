// Registration and the child-session policy filter of the tool registry.
#include "session/pipeline/tool_registry.hpp"

#include <set>

#include <fmt/format.h>

#include "log/log.hpp"

namespace quorvane::session::pipeline {

namespace {
// Keeps tools in a name-keyed map and derives the filtered copy that a child session's policy
// leaves. Registration takes a snapshot of each tool's definition and capabilities, so lookups and
// listings here read the stored entry and do not ask the tool again. Filtering edits a copy whose
// entries share their tool objects with the source registry, which stays unchanged.
constexpr std::string_view kToolRegistryTarget = "quorvane_tools::registry";
}

void ToolRegistry::register_tool(std::shared_ptr<const tools::Tool> tool) {
  if (!tool) return;
  ToolRegistryEntry entry{tool->definition(), tool->capabilities(), tool};
  entry.definition.read_only = tool->is_read_only();
  // Copied rather than moved, because `entry` still needs its definition's name when it goes into
  // the map.
  std::string name = entry.definition.name;
  auto it = entries_.find(name);
  if (it != entries_.end()) {
    log::warn(kToolRegistryTarget, fmt::format("Tool '{}' already registered, overwriting", name));
    it->second = std::move(entry);
    return;
  }
  entries_.emplace(std::move(name), std::move(entry));
}

const ToolRegistryEntry* ToolRegistry::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<core::ToolDefinition> ToolRegistry::definitions() const {
  std::vector<core::ToolDefinition> out;
  out.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) out.push_back(entry.definition);
  return out;
}

ToolMap empty_tool_map() {
  // The local static is built once, on the first call, even when threads race for it; later calls
  // share the same object.
  static const ToolMap empty = std::make_shared<const ToolRegistry>();
  return empty;
}

bool ToolRegistry::remove(std::string_view name) {
  auto it = entries_.find(name);
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

ToolRegistry apply_tool_policy(const ToolRegistry& registry, const std::optional<core::ChildToolPolicy>& policy) {
  ToolRegistry copy = registry;
  if (!policy) return copy;
  if (const auto* allow = std::get_if<core::ToolPolicyAllow>(&*policy)) {
    const std::set<std::string, std::less<>> listed(allow->tools.begin(), allow->tools.end());
    // Names are gathered first, since erasing inside the loop would invalidate its iterator. With
    // tools a, b, c and an allow list of b, x, this removes a and c; x is ignored without a log
    // line.
    std::vector<std::string> unlisted;
    for (const auto& [name, entry] : copy.entries()) {
      if (!listed.contains(name)) unlisted.push_back(name);
    }
    for (const auto& name : unlisted) copy.remove(name);
    return copy;
  }
  const auto& deny = std::get<core::ToolPolicyDeny>(*policy);
  for (const auto& name : deny.tools) {
    // A name listed twice is logged as unknown the second time.
    if (!copy.remove(name)) log::debug(kToolRegistryTarget, "deny policy mentions unknown tool, skipping", {{"tool", name}});
  }
  return copy;
}

}  // namespace quorvane::session::pipeline
