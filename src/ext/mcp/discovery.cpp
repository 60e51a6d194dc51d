// Tool discovery and its cache (see catalog.hpp). A discovery pre-warms every server at
// once, then lists every server at once, so it takes about as long as the slowest server.
// What the model is offered it can call: a tool whose full name cannot be registered, or
// whose input schema passes the bounds, is left out with one warning per server, and a
// tool list cut at its page limit says so.
#include <cctype>
#include <set>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/json/json.hpp"
#include "ext/mcp/catalog.hpp"
#include "log/log.hpp"
#include "tools/tool_names.hpp"
#include "support/async/blocking.hpp"
#include "support/async/task.hpp"

namespace quorvane::ext::mcp {

// Finds out which tools the configured servers offer and keeps the answer per workspace.
// ensure_mcp_discovery is the way in: it returns at once on a cached answer, otherwise takes the
// workspace's lock, loads the configuration and hands it to discover_mcp_tools, which connects,
// lists, filters and renames the tools. The result is stored as a read-only snapshot, and only
// then is the workspace's warm state marked finished, so a waiter that wakes finds the cache
// filled. McpSharedState carries the pool, the cache and the per-workspace maps between these
// steps, and maps_mutex guards the maps.
std::shared_ptr<const McpWorkspaceTools> McpToolCache::get(const std::string& workspace) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(workspace);
  if (found == entries_.end()) return nullptr;
  return found->second;
}

// Locals are destroyed in reverse order, so old must stay declared before the lock: the mutex is
// then released before a replaced snapshot, possibly a large one, is freed. Readers that still
// hold the old snapshot keep it alive.
void McpToolCache::insert(const std::string& workspace, std::shared_ptr<const McpWorkspaceTools> tools) {
  std::shared_ptr<const McpWorkspaceTools> old;  // released outside the lock
  std::lock_guard lock(mutex_);
  auto& slot = entries_[workspace];
  old = std::move(slot);
  slot = std::move(tools);
}

// Swapping empties the cache in one short step, and the snapshots are freed after the lock is
// gone, by the same declaration order as in insert.
void McpToolCache::clear() {
  std::map<std::string, std::shared_ptr<const McpWorkspaceTools>> old;
  std::lock_guard lock(mutex_);
  old.swap(entries_);
}

// ASCII letters and digits are kept in lower case, each run of anything else becomes one
// underscore, and underscores at the ends are cut. "My  Server-é!" becomes my_server. An
// underscore in the input counts as a separator too, so the result never holds two in a row. A
// name with no ASCII letter or digit gives an empty string.
std::string normalize_mcp_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool last_underscore = false;
  std::size_t i = 0;
  while (i < name.size()) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      ++i;
      if (std::isalnum(c)) {
        out += static_cast<char>(std::tolower(c));
        last_underscore = false;
        continue;
      }
    } else {
      // One code point of any other kind: skip its continuation bytes.
      ++i;
      while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) ++i;
    }
    if (!last_underscore) out += '_';
    last_underscore = true;
  }
  std::size_t begin = out.find_first_not_of('_');
  if (begin == std::string::npos) return {};
  std::size_t end = out.find_last_not_of('_');
  return out.substr(begin, end - begin + 1);
}

void log_catalogue_warnings(const std::vector<std::string>& warnings) {
  for (const auto& w : warnings) log::warn(kLogTarget, w);
}

// Creates the state on first use. The shared pointer lets a caller go on waiting on it after
// maps_mutex is released.
std::shared_ptr<McpWarmState> mcp_warm_state(McpSharedState& state, const std::string& workspace) {
  std::lock_guard lock(state.maps_mutex);
  auto& slot = state.warm_states[workspace];
  if (!slot) slot = std::make_shared<McpWarmState>();
  return slot;
}

void finish_mcp_warm(McpSharedState& state, const std::string& workspace) {
  // The cancellation serves as a one-time signal that discovery is over; it stops no work.
  mcp_warm_state(state, workspace)->finished.cancel();
}

support::Awaitable<McpResult<McpToolListing>> list_mcp_server_tools(std::shared_ptr<McpSharedState> state,
                                                                         McpServerConfig config) {
  auto connecting = state->pool.connect(config);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  auto looking = state->pool.lookup(config);
  auto connection = co_await std::move(looking);
  // Connecting and looking up are two separate awaits, so the connection may have left the pool in
  // between.
  if (!connection) co_return std::unexpected(McpError::not_in_pool(config.name));
  if (auto* http = std::get_if<std::shared_ptr<McpHttpServer>>(&*connection)) {
    auto listing = (*http)->list_tools();
    auto listed = co_await std::move(listing);
    co_return listed;
  }
  auto listing = stdio_list_tools(std::get<std::shared_ptr<McpStdioServer>>(*connection));
  auto listed = co_await std::move(listing);
  co_return listed;
}

namespace {

// A tool name as a warning shows it: a server may send names of any length.
constexpr std::size_t kMaxShownNameBytes = 100;

std::string shown_name(std::string_view name) {
  if (name.size() <= kMaxShownNameBytes) return std::string(name);
  // The cut falls on a code point boundary, so the shown text stays valid UTF-8. The ellipsis
  // comes on top of the 100 bytes.
  return std::string(base::utf8_prefix(name, kMaxShownNameBytes)) + "\u2026";
}

// Tools left out for one reason: how many, and the first few names a warning shows.
struct LeftOutTools {
  static constexpr std::size_t kShown = 3;
  std::size_t count = 0;
  std::vector<std::string> shown;

  void add(std::string_view name) {
    // The count goes up for each tool, while names are kept for the first three only. Five tools
    // give a count of 5 and a text of three names followed by an ellipsis.
    if (count++ < kShown) shown.push_back(shown_name(name));
  }
  std::string names() const {
    std::string out;
    for (const auto& name : shown) out += (out.empty() ? "" : ", ") + name;
    if (count > kShown) out += ", \u2026";
    return out;
  }
};

// Whether an input schema is within kMaxSchemaDepth and kMaxSchemaBytes (both measured
// without recursion).
bool schema_fits(const nlohmann::json& schema) {
  if (core::json::nests_deeper_than(schema, kMaxSchemaDepth)) return false;
  // The size is that of the compact text, so white space in the server's own formatting does not
  // count.
  return core::json::value_to_compact(schema).size() <= kMaxSchemaBytes;
}

// Only brings the connection into the pool and reports whether that worked; the listing step
// connects again with the same settings and picks it up there.
support::Awaitable<McpResult<void>> prewarm(std::shared_ptr<McpSharedState> state, McpServerConfig config) {
  auto connecting = state->pool.connect(std::move(config));
  auto connected = co_await std::move(connecting);
  co_return connected;
}

}  // namespace

support::Awaitable<void> discover_mcp_tools(std::vector<McpServerConfig> servers, std::vector<std::string> warnings,
                                            std::shared_ptr<McpSharedState> state, std::string workspace) {
  {
    std::vector<support::TaskHandle<McpResult<void>>> warming;
    for (const auto& config : servers) {
      warming.push_back(support::spawn_named("mcp pre-warm " + config.name, prewarm(state, config)));
    }
    // All pre-warm tasks are joined before any listing starts. A failure here is only logged,
    // because the listing below tries the same server again and its failure is the one recorded in
    // the snapshot.
    for (std::size_t i = 0; i < warming.size(); ++i) {
      auto joining = warming[i].join();
      auto joined = co_await std::move(joining);
      // Two levels of failure: the outer one means the task itself did not complete, the inner one
      // that the server could not be connected.
      if (!joined) {
        log::warn(kLogTarget, fmt::format("MCP server '{}' pre-warm failed: {}", servers[i].name, joined.error().message()));
      } else if (!*joined) {
        log::warn(kLogTarget, fmt::format("MCP server '{}' pre-warm failed: {}", servers[i].name, joined->error().text()));
      }
    }
  }
  std::vector<support::TaskHandle<McpResult<McpToolListing>>> listing;
  for (const auto& config : servers) {
    listing.push_back(support::spawn_named("mcp list tools " + config.name, list_mcp_server_tools(state, config)));
  }
  auto workspace_tools = std::make_shared<McpWorkspaceTools>();
  // The configuration warnings come first, and those of discovery are appended behind them.
  workspace_tools->warnings = std::move(warnings);
  std::set<std::string> seen;
  auto warn = [&](std::string text) {
    log::warn(kLogTarget, text);
    workspace_tools->warnings.push_back(std::move(text));
  };
  // The tasks run at the same time but are joined in the order of servers, so the tool order, and
  // which of two clashing tools wins, do not depend on which server answers first.
  for (std::size_t i = 0; i < listing.size(); ++i) {
    const std::string& server = servers[i].name;
    auto joining = listing[i].join();
    auto joined = co_await std::move(joining);
    if (!joined) {
      warn(fmt::format("discover MCP tools from server {}: {}", server, joined.error().message()));
      continue;
    }
    if (!*joined) {
      warn(fmt::format("discover MCP tools from server {}: {}", server, joined->error().text()));
      continue;
    }
    McpToolListing& listed = **joined;
    // Tools left out for their size come in numbers: one warning per server and reason.
    LeftOutTools unregistrable, oversized;
    for (auto& tool : listed.tools) {
      std::string s = normalize_mcp_name(server);
      std::string t = normalize_mcp_name(tool.name);
      if (s.empty() || t.empty()) {
        warn(fmt::format("skip MCP tool with empty normalized name: server={}, tool={}", server,
                         shown_name(tool.name)));
        continue;
      }
      // Neither part can hold a double underscore or end in one, so the joins stay unambiguous and
      // two full names are equal only if both parts are.
      std::string full = fmt::format("mcp__{}__{}", s, t);
      if (!tools::is_valid_tool_name(full)) {
        unregistrable.add(full);
        continue;
      }
      if (tool.input_schema && !schema_fits(*tool.input_schema)) {
        oversized.add(full);
        continue;
      }
      // Checked last, so a tool left out above does not reserve its name. Servers "My Git" and
      // "my-git" both become my_git; if both offer status, the first one listed keeps
      // mcp__my_git__status.
      if (!seen.insert(full).second) {
        warn(fmt::format("skip duplicate MCP tool name after normalization: {}", full));
        continue;
      }
      DiscoveredMcpTool discovered;
      discovered.definition.name = full;
      if (tool.description && !base::trim_white_space(*tool.description).empty()) {
        discovered.definition.description = fmt::format("MCP tool from server '{}': {}", server, *tool.description);
      } else {
        discovered.definition.description = fmt::format("MCP tool from server '{}'.", server);
      }
      if (tool.input_schema && !tool.input_schema->is_null()) {
        discovered.definition.parameters = std::move(*tool.input_schema);
      } else {
        // A tool without a schema, or with a null one, is offered as taking an object with no
        // declared properties.
        discovered.definition.parameters = {{"type", "object"}, {"properties", nlohmann::json::object()}};
      }
      discovered.definition.read_only = false;
      discovered.definition.origin = core::ToolOrigin::Bundled;
      discovered.server = server;
      // The name as the server sent it, which a later call has to use; the normalized name is for
      // the model only.
      discovered.tool_name = tool.name;
      workspace_tools->tools.push_back(std::move(discovered));
    }
    if (unregistrable.count > 0) {
      warn(fmt::format("skip {} MCP tool(s) from server {} whose names cannot be registered (a tool name is 1 to {} "
                       "letters, digits, '_' or '-'): {}",
                       unregistrable.count, server, tools::kMaxToolNameBytes, unregistrable.names()));
    }
    if (oversized.count > 0) {
      warn(fmt::format("skip {} MCP tool(s) from server {} whose input schemas nest deeper than {} levels or are "
                       "longer than {} bytes: {}",
                       oversized.count, server, kMaxSchemaDepth, kMaxSchemaBytes, oversized.names()));
    }
    // The tools from the pages that were read stay on offer.
    if (listed.cut) {
      warn(fmt::format("the tool list of MCP server {} was cut at {} pages; the tools of later pages are not offered",
                       server, kMaxToolListPages));
      workspace_tools->cut_servers.push_back(server);
    }
  }
  std::map<std::string, const McpServerConfig*> by_name;
  for (const auto& config : servers) by_name[config.name] = &config;
  for (const auto& tool : workspace_tools->tools) {
    auto found = by_name.find(tool.server);
    if (found == by_name.end()) continue;
    // A route holds its own copy of the server's settings, since by_name points into servers,
    // which ends with this coroutine.
    workspace_tools->routes.insert_or_assign(tool.definition.name, McpToolRoute{*found->second, tool.tool_name});
  }
  // Storing must come before finishing. The snapshot is stored even when no server answered, so
  // later calls return that result instead of trying the servers again until the cache is cleared.
  state->tool_cache.insert(workspace, std::move(workspace_tools));
  finish_mcp_warm(*state, workspace);
}

support::Awaitable<void> ensure_mcp_discovery(std::shared_ptr<McpSharedState> state, std::string workspace,
                                              bool consider_project) {
  if (state->tool_cache.get(workspace)) {
    finish_mcp_warm(*state, workspace);
    co_return;
  }
  // Set before waiting for the lock, so that the tool lister can see that a discovery is under
  // way.
  mcp_warm_state(*state, workspace)->started = true;
  std::shared_ptr<support::AsyncMutex> lock;
  {
    // maps_mutex is a plain blocking mutex, so it is held only long enough to fetch the
    // workspace's lock and never across a co_await.
    std::lock_guard guard(state->maps_mutex);
    auto& slot = state->discovery_locks[workspace];
    if (!slot) slot = std::make_shared<support::AsyncMutex>();
    lock = slot;
  }
  support::AsyncMutexGuard held = co_await lock->lock();
  // Another caller may have completed the discovery while this one waited for the lock; it has
  // then also signalled the end.
  if (state->tool_cache.get(workspace)) co_return;
  ++state->loads;
  auto loading = support::run_blocking([workspace, consider_project] { return load_mcp_configs(workspace, consider_project); });
  auto loaded = co_await std::move(loading);
  McpConfigLoad load;
  // If the blocking job fails, the load stays empty and discovery still runs, which caches an
  // empty result and releases the waiters.
  if (loaded) load = std::move(*loaded);
  auto discovering = discover_mcp_tools(std::move(load.servers), std::move(load.warnings), state, workspace);
  co_await std::move(discovering);
}

}  // namespace quorvane::ext::mcp
