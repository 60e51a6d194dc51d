// The MCP server configuration: the user's `<home>/.quorvane/mcp.json` and, when the user opts
// in with QUORVANE_ENABLE_PROJECT_MCP=1, the project's `<workspace>/.quorvane/mcp.json`. Loading
// never fails as a whole: every problem becomes a warning text and the entries that pass
// validation are returned, ordered by name. A project entry overrides a user entry of the
// same name; a project stdio server must run inside the workspace.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::ext::mcp {

/// How a server is reached.
enum class McpTransport : std::uint8_t { Stdio = 0, Http = 1 };

/// One validated server entry.
struct McpServerConfig {
  /// The key in `mcpServers`, as written.
  std::string name;
  /// The program of a stdio server (empty for http).
  std::string command;
  std::vector<std::string> args;
  /// The resolved working directory of a stdio server.
  std::optional<std::filesystem::path> cwd;
  /// The endpoint of an http server, as written.
  std::optional<std::string> url;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> headers;
  McpTransport transport = McpTransport::Stdio;

  /// The text identifying the connection settings (the name left out): two servers with
  /// equal settings have equal fingerprints. It is the canonical text of those settings, so
  /// unequal settings never share a key.
  std::string fingerprint() const;
  bool operator==(const McpServerConfig&) const = default;
};

/// The outcome of loading: servers in ascending byte order of name, warnings in the order
/// they arose (user file first).
struct McpConfigLoad {
  std::vector<McpServerConfig> servers;
  std::vector<std::string> warnings;
};

/// The environment variable that enables the project file; only the exact value "1" does.
inline constexpr std::string_view kProjectMcpVariable = "QUORVANE_ENABLE_PROJECT_MCP";

/// Loads the user file and, with `consider_project`, the project file of `workspace`.
/// Blocking (file reads).
McpConfigLoad load_mcp_configs(const std::string& workspace, bool consider_project);

/// Reads one file into `servers` (by name, later entries replacing earlier ones) and
/// appends its warnings. A missing file is silently nothing.
void parse_mcp_config(const std::filesystem::path& path, bool is_project, const std::string& workspace,
                      std::map<std::string, McpServerConfig>& servers, std::vector<std::string>& warnings);

}  // namespace quorvane::ext::mcp
