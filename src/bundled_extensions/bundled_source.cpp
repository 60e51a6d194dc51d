// The built-in extension list and its source.
#include "bundled_extensions/bundled_source.hpp"

#include <utility>

#include "ext/agent_tools/agent_tools.hpp"
#include "ext/channels/channels.hpp"
#include "ext/mcp/mcp.hpp"
#include "ext/memory/memory.hpp"
#include "ext/mode/mode.hpp"
#include "ext/skill/skill.hpp"
#include "ext/todo/todo.hpp"
#include "ext/web_tools/web_tools.hpp"

namespace quorvane::bundled_extensions {

namespace {

using C = ExtensionCapability;

std::shared_ptr<Extension> agent_tools() { return ext::agent_tools::create_agent_tools_extension(); }
std::shared_ptr<Extension> mcp() { return ext::mcp::create_mcp_extension(); }
std::shared_ptr<Extension> skill() { return ext::skill::create_skill_extension(); }
std::shared_ptr<Extension> todo_tool() { return ext::todo::create_todo_extension(); }
std::shared_ptr<Extension> mode() { return ext::mode::create_mode_extension(); }
std::shared_ptr<Extension> memory() { return ext::memory::create_memory_extension(); }
std::shared_ptr<Extension> channels() { return ext::channels::create_channels_extension(); }
std::shared_ptr<Extension> web_tools() { return ext::web_tools::create_web_tools_extension(); }

}  // namespace

const std::vector<BuiltinExtensionRow>& builtin_extension_rows() {
  static const std::vector<BuiltinExtensionRow> rows = {
      {"quorvane-agent-tools", true, {C::SessionControl, C::SmallModel, C::SessionState}, agent_tools},
      {"quorvane-mcp", true, {C::WorkspaceRead, C::ProcessSpawn, C::NetworkClient}, mcp},
      {"quorvane-skill", true, {C::WorkspaceRead}, skill},
      {"quorvane-todo-tool", true, {C::SessionState}, todo_tool},
      {"quorvane-mode", true, {C::SessionState}, mode},
      {"quorvane.memory", false, {C::SmallModel, C::SessionHistory, C::EmitEvents}, memory},
      {"quorvane-channels", false, {C::SessionControl, C::NetworkClient}, channels},
      {"quorvane-web-tools", true, {C::NetworkClient, C::SmallModel}, web_tools},
  };
  return rows;
}

std::vector<std::shared_ptr<Extension>> bundled_extensions(const std::map<std::string, bool>& enable) {
  std::vector<std::shared_ptr<Extension>> result;
  for (const BuiltinExtensionRow& row : builtin_extension_rows()) {
    auto found = enable.find(std::string(row.id));
    bool enabled = row.on_by_default ? (found == enable.end() || found->second)
                                     : (found != enable.end() && found->second);
    if (enabled) result.push_back(row.create());
  }
  return result;
}

BundledExtensionSource::BundledExtensionSource(std::map<std::string, bool> enable) : enable_(std::move(enable)) {}

support::Awaitable<extensions::LoadedExtensions> BundledExtensionSource::load(extensions::LoadContext) {
  co_return extensions::LoadedExtensions{bundled_extensions(enable_), {}};
}

}  // namespace quorvane::bundled_extensions
