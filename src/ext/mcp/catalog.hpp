// The MCP tool catalogue of each workspace (a working-directory text used exactly as given):
// discovery connects every configured server, lists its tools and publishes them under
// `mcp__<server>__<tool>` names with the route back to the server; `tool_search_tool`
// searches the published catalogue; tool calls follow its routes. Also the extension's
// shared state: the catalogue cache, the per-workspace discovery locks and warm-up markers,
// and the server pool.
#pragma once

#include "ext/mcp/transport.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/nlohmann.hpp"
#include "core/tool_result.hpp"
#include "ext/mcp/config.hpp"
#include "support/async/cancel.hpp"
#include "support/async/sync.hpp"

namespace quorvane::ext::mcp {

/// How long a tool listing waits for a running discovery of its workspace.
inline constexpr std::chrono::seconds kWarmWait{90};
/// The deepest input schema a tool may have: its schema goes into model requests and is
/// copied and written by code that walks it level by level.
inline constexpr std::size_t kMaxSchemaDepth = 64;
/// The longest input schema (as compact JSON) a tool may have: it goes into every model
/// request once the tool was found.
inline constexpr std::size_t kMaxSchemaBytes = std::size_t{256} << 10;

/// One offered MCP tool.
struct DiscoveredMcpTool {
  core::ToolDefinition definition;
  /// The configured server name, as written.
  std::string server;
  /// The tool's own name on its server.
  std::string tool_name;
};

/// Where a full tool name leads.
struct McpToolRoute {
  McpServerConfig server;
  std::string tool_name;
};

/// The discovery result of one workspace; never changed once published.
struct McpWorkspaceTools {
  std::vector<DiscoveredMcpTool> tools;
  /// Configuration warnings first, then discovery warnings.
  std::vector<std::string> warnings;
  std::map<std::string, McpToolRoute> routes;
  /// The servers whose tool list was cut at kMaxToolListPages pages (the search says so).
  std::vector<std::string> cut_servers;
};

/// Workspace text to its published result, behind a blocking mutex held for one step.
class McpToolCache {
 public:
  std::shared_ptr<const McpWorkspaceTools> get(const std::string& workspace) const;
  void insert(const std::string& workspace, std::shared_ptr<const McpWorkspaceTools> tools);
  void clear();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const McpWorkspaceTools>> entries_;
};

/// A workspace's warm-up marker: `finished` fires once and stays fired, so a waiter that
/// comes late still sees it. `started` is set once a discovery of the workspace is under
/// way: a listing waits only for a discovery that runs, never for one nobody started.
struct McpWarmState {
  support::CancellationToken finished;
  std::atomic<bool> started{false};
};

/// The state the extension object and its handlers share.
struct McpSharedState {
  McpToolCache tool_cache;
  std::mutex maps_mutex;
  std::map<std::string, std::shared_ptr<support::AsyncMutex>> discovery_locks;
  std::map<std::string, std::shared_ptr<McpWarmState>> warm_states;
  McpServerPool pool;
  /// Counts configuration loads (tests).
  std::atomic<std::size_t> loads{0};

  explicit McpSharedState(std::chrono::milliseconds request_timeout = kRequestTimeout) : pool(request_timeout) {}
};

/// Lower-case ASCII letters and digits; every run of other code points one "_"; no "_" at
/// either end.
std::string normalize_mcp_name(std::string_view name);

/// Discovers the tools of `servers` for `workspace` and publishes them.
support::Awaitable<void> discover_mcp_tools(std::vector<McpServerConfig> servers, std::vector<std::string> warnings,
                                            std::shared_ptr<McpSharedState> state, std::string workspace);
/// The tools of one server (connecting it first), or its error.
support::Awaitable<McpResult<McpToolListing>> list_mcp_server_tools(std::shared_ptr<McpSharedState> state,
                                                                         McpServerConfig config);
/// The warm-up marker of `workspace`, created when missing.
std::shared_ptr<McpWarmState> mcp_warm_state(McpSharedState& state, const std::string& workspace);
/// Marks the warm-up of `workspace` finished.
void finish_mcp_warm(McpSharedState& state, const std::string& workspace);
/// Completes once `workspace` has a result: discovers it under its lock unless another
/// caller did. `consider_project` is clear only for the start-up task without a directory.
support::Awaitable<void> ensure_mcp_discovery(std::shared_ptr<McpSharedState> state, std::string workspace,
                                              bool consider_project = true);

/// Logs each text at WARN under kLogTarget.
void log_catalogue_warnings(const std::vector<std::string>& warnings);

/// The definition of `tool_search_tool`.
core::ToolDefinition tool_search_definition();
/// Answers one `tool_search_tool` call from the cached catalogue of `working_dir`.
/// (`arguments_text`: the call's own text, when it still reads as `arguments`.)
core::ToolResult search_mcp_tools(const McpToolCache& cache, const nlohmann::json& arguments,
                                  const std::string& working_dir,
                                  const std::optional<std::string>& arguments_text = {});

}  // namespace quorvane::ext::mcp
