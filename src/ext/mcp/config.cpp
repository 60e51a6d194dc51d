// Reading and validating `mcp.json` (see config.hpp). The files are read with the strict JSON
// reader: a known key of the wrong type, or a key given twice, rejects the whole file.
#include "ext/mcp/config.hpp"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/json/json.hpp"
#include "support/fs.hpp"
#include "support/home.hpp"
#include "support/paths.hpp"

namespace quorvane::ext::mcp {
namespace {

// Turns the text of an mcp.json into checked server entries in two stages. The JSON reader fills
// the raw structs, where settings may be absent, and parse_mcp_config then checks each raw entry
// and puts the good ones into a map keyed by server name. load_mcp_configs runs this over the
// user's file first and the project's second, with the same map and warning list both times, so
// the order of the two calls decides which entry wins. The fingerprint is separate from loading:
// it reduces one finished entry to text that can be compared.
struct RawMcpServerConfig {
  std::optional<std::string> type;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> cwd;
  std::optional<std::string> url;
  std::map<std::string, std::string> headers;
};

struct RawMcpConfig {
  std::map<std::string, RawMcpServerConfig> mcp_servers;
};

}  // namespace
}  // namespace quorvane::ext::mcp

namespace quorvane::core::json {

// The specialization has to sit in the reader's namespace and come before parse_mcp_config uses
// read. A new setting needs a member in the raw struct and an entry in this tuple. Rules between
// settings, such as url for http, are checked later, entry by entry.
template <>
struct Record<ext::mcp::RawMcpServerConfig> {
  using R = ext::mcp::RawMcpServerConfig;
  static constexpr std::string_view name = "RawMcpServerConfig";
  static constexpr auto fields = std::make_tuple(
      field("type", &R::type), field("command", &R::command), field("args", &R::args, defaulted),
      field("env", &R::env, defaulted), field("cwd", &R::cwd), field("url", &R::url),
      field("headers", &R::headers, defaulted));
};

template <>
struct Record<ext::mcp::RawMcpConfig> {
  using R = ext::mcp::RawMcpConfig;
  static constexpr std::string_view name = "RawMcpConfig";
  static constexpr auto fields = std::make_tuple(field("mcpServers", &R::mcp_servers, defaulted));
};

}  // namespace quorvane::core::json

namespace quorvane::ext::mcp {
namespace {

bool blank(std::string_view text) { return base::trim_white_space(text).empty(); }

bool project_file_enabled() {
  // getenv needs a terminated C string, which a string_view does not promise, hence the temporary
  // std::string.
  const char* value = std::getenv(std::string(kProjectMcpVariable).c_str());
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace

std::string McpServerConfig::fingerprint() const {
  // A canonical, unambiguous text of the connection settings: every piece is length-prefixed.
  std::string key;
  auto put = [&key](std::string_view text) {
    key += std::to_string(text.size());
    key += ':';
    key += text;
  };
  // Only the settings of the entry's own transport go into the text, although parsing copies env
  // and headers for both. A stdio server with command npx, the one argument -y, no env and no cwd
  // gives 5:stdio3:npx1:12:-y1:01:0.
  if (transport == McpTransport::Stdio) {
    put("stdio");
    put(command);
    // The count marks where the arguments end and env begins. Without it, the arguments a and b
    // with no env would read the same as no arguments and an env of a=b.
    put(std::to_string(args.size()));
    for (const auto& a : args) put(a);
    put(std::to_string(env.size()));
    // The map iterates in key order, so the order of the variables in the file does not change the
    // text.
    for (const auto& [k, v] : env) {
      put(k);
      put(v);
    }
    put(cwd ? "1" : "0");
    if (cwd) put(cwd->generic_string());
  } else {
    put("http");
    put(url ? "1" : "0");
    if (url) put(*url);
    put(std::to_string(headers.size()));
    for (const auto& [k, v] : headers) {
      put(k);
      put(v);
    }
  }
  return key;
}

void parse_mcp_config(const std::filesystem::path& path, bool is_project, const std::string& workspace,
                      std::map<std::string, McpServerConfig>& servers, std::vector<std::string>& warnings) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;  // no file (or no access to it): nothing configured
  auto text = support::read_file(path);
  if (!text) {
    warnings.push_back(fmt::format("read MCP config {}: {}", path.string(), text.error().message()));
    return;
  }
  auto raw = core::json::read<RawMcpConfig>(*text);
  if (!raw) {
    warnings.push_back(fmt::format("parse MCP config {}: {}", path.string(), raw.error().to_string()));
    return;
  }
  std::filesystem::path base = path.parent_path();
  // A bare file name has no parent path, so the current directory stands in as the base for a
  // relative cwd.
  if (base.empty()) base = ".";
  for (auto& [name, entry] : raw->mcp_servers) {
    if (blank(name)) {
      warnings.push_back("skip MCP server with empty name");
      continue;
    }
    // An entry without a type is treated as stdio even if it has a url, and is then skipped if it
    // lacks a command.
    McpTransport transport = McpTransport::Stdio;
    if (entry.type && *entry.type == "http") {
      transport = McpTransport::Http;
    } else if (entry.type && *entry.type != "stdio") {
      warnings.push_back(
          fmt::format("skip MCP server {}: unknown type '{}', expected 'stdio' or 'http'", name, *entry.type));
      continue;
    }
    McpServerConfig config;
    config.name = name;
    config.transport = transport;
    config.env = entry.env;
    config.headers = entry.headers;
    if (transport == McpTransport::Http) {
      if (!entry.url || blank(*entry.url)) {
        warnings.push_back(fmt::format("skip MCP server {}: url is required for http transport", name));
        continue;
      }
      config.url = entry.url;
    } else {
      if (!entry.command || blank(*entry.command)) {
        warnings.push_back(fmt::format("skip MCP server {}: command is required for stdio transport", name));
        continue;
      }
      config.command = *entry.command;
      config.args = entry.args;
      // A blank cwd counts as not given. A relative one is resolved against the directory of the
      // mcp.json, not the workspace: tools in the user's file becomes <home>/.quorvane/tools.
      if (entry.cwd && !blank(*entry.cwd)) {
        std::filesystem::path cwd =
            entry.cwd->starts_with("/") ? std::filesystem::path(*entry.cwd) : base / *entry.cwd;
        // This limit applies to the project's file only; a cwd from the user's file may lie
        // anywhere.
        if (is_project && !support::path_is_within(cwd, workspace)) {
          warnings.push_back(
              fmt::format("skip MCP server {}: cwd {} is outside workspace {}", name, cwd.string(), workspace));
          continue;
        }
        config.cwd = std::move(cwd);
      }
    }
    // Reached only after every check has passed, so a rejected project entry leaves the user's
    // entry of the same name in place.
    servers.insert_or_assign(name, std::move(config));
  }
}

McpConfigLoad load_mcp_configs(const std::string& workspace, bool consider_project) {
  std::map<std::string, McpServerConfig> servers;
  McpConfigLoad load;
  std::filesystem::path user_file = support::resolve_home_dir() / ".quorvane" / "mcp.json";
  parse_mcp_config(user_file, false, workspace, servers, load.warnings);
  if (consider_project) {
    std::filesystem::path project_file = std::filesystem::path(workspace) / ".quorvane" / "mcp.json";
    std::error_code ec;
    // Tested before the opt-in, so the hint about the variable appears only when there is a
    // project file to ignore.
    if (std::filesystem::exists(project_file, ec)) {
      if (project_file_enabled()) {
        parse_mcp_config(project_file, true, workspace, servers, load.warnings);
      } else {
        load.warnings.push_back(fmt::format(
            "project MCP config {} ignored; set QUORVANE_ENABLE_PROJECT_MCP=1 to enable", project_file.string()));
      }
    }
  }
  // Walking the map gives the ascending name order that the result promises.
  for (auto& [name, config] : servers) load.servers.push_back(std::move(config));
  return load;
}

}  // namespace quorvane::ext::mcp
