// The MCP client extension ("quorvane-mcp"): it reads the servers of `mcp.json`, connects
// them over standard streams or HTTP, and offers their tools to sessions as deferred tools
// of the group "mcp" behind `tool_search_tool`, which returns their schemas on request.
// Discovery runs once per working directory (at start-up, at session start or resume, or
// when a session's tools are gathered) and its result stays until the extension shuts down.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

namespace quorvane::extensions {
class Extension;
struct BuiltinDescriptor;
}

namespace quorvane::ext::mcp {

struct McpSharedState;

/// The extension's id.
inline constexpr std::string_view kExtensionId = "quorvane-mcp";

/// A new MCP extension with an empty state whose pool uses the 20 s request time-out.
std::shared_ptr<extensions::Extension> create_mcp_extension();
/// What the extension says about itself (id, default, capabilities, tools, constructor).
const extensions::BuiltinDescriptor& descriptor();
/// A new MCP extension over `state` (tests).
std::shared_ptr<extensions::Extension> create_mcp_extension(std::shared_ptr<McpSharedState> state);

}  // namespace quorvane::ext::mcp
