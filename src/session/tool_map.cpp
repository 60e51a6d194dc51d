// The tool registry and the child-session tool policy.
#include "session/tool_map.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "log/log.hpp"

namespace quorvane::session {

namespace {
// Holds a session's tools under the names their own definitions give and cuts a registry down to
// what a child session may use. Lookups and listings read one map, and the policy builds its
// result through the same registration path, so the source registry is left unchanged and both
// registries share the tool objects.
constexpr const char* kRegistryTarget = "quorvane_tools::registry";
}

void ToolRegistry::register_tool(std::shared_ptr<tools::Tool> tool) {
  if (!tool) return;
  // The name is copied out first because the tool itself is moved into the map below. A later
  // registration under the same name replaces the earlier one.
  auto name = tool->definition().name;
  if (tools_.contains(name)) {
    log::warn(kRegistryTarget, fmt::format("Tool '{}' already registered, overwriting", name), {});
  }
  tools_.insert_or_assign(std::move(name), std::move(tool));
}

std::shared_ptr<tools::Tool> ToolRegistry::get(std::string_view name) const {
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : it->second;
}

std::vector<core::ToolDefinition> ToolRegistry::definitions() const {
  std::vector<core::ToolDefinition> out;
  out.reserve(tools_.size());
  for (const auto& [name, tool] : tools_) out.push_back(tool->definition());
  return out;
}

ToolMap empty_tool_map() {
  static const ToolMap empty = std::make_shared<const ToolRegistry>();
  return empty;
}

// With tools read and edit, allowing read and foo gives read, and the unknown foo is passed over
// silently; denying read and foo gives edit and logs foo. An empty allow list yields no tools, an
// empty deny list all of them.
ToolRegistry apply_tool_policy(const ToolRegistry& registry, const core::ChildToolPolicy& policy) {
  ToolRegistry out;
  if (const auto* allow = std::get_if<core::ToolPolicyAllow>(&policy)) {
    for (const auto& [name, tool] : registry.entries()) {
      if (std::find(allow->tools.begin(), allow->tools.end(), name) != allow->tools.end()) out.register_tool(tool);
    }
    return out;
  }
  const auto& deny = std::get<core::ToolPolicyDeny>(policy);
  for (const auto& name : deny.tools) {
    if (!registry.get(name)) log::debug(kRegistryTarget, "deny policy names an unknown tool", {{"tool", name}});
  }
  for (const auto& [name, tool] : registry.entries()) {
    if (std::find(deny.tools.begin(), deny.tools.end(), name) == deny.tools.end()) out.register_tool(tool);
  }
  return out;
}

}  // namespace quorvane::session
