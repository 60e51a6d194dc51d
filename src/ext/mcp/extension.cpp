// The MCP extension object: its session hook, tool lister, prompt hook and tool handler,
// the start-up warm-up task, the health check and shutdown (see mcp.hpp).
#include <fmt/format.h>

#include "ext/mcp/catalog.hpp"
#include "ext/mcp/mcp.hpp"
#include "extensions/builtin.hpp"
#include "extensions/extension.hpp"
#include "extensions/queued_hook.hpp"
#include "log/log.hpp"

namespace quorvane::ext::mcp {

using extensions::ExtResult;

namespace {

// Connects the MCP tools to the extension host. A start-up task and a session hook begin discovery
// early; the tool lister waits for it, or runs it, and turns the cached snapshot into a list
// headed by the search tool. Calls come back through one handler, which answers searches from the
// cache and sends the rest over the pool to the server named in the tool's route. All parts but
// the prompt hook share one McpSharedState, so shutting down the pool and clearing the cache
// affects them together.
constexpr std::string_view kSearchToolName = "tool_search_tool";
// The runner's wait for the lister: its own wait for a running warm-up, plus room for the
// discovery it then joins (each server bounded by the request time-out twice: pre-warm and
// listing).
constexpr std::chrono::milliseconds kListerTimeout{kWarmWait + 2 * kRequestTimeout + std::chrono::seconds(5)};

core::ToolCapabilities tool_search_capabilities() {
  core::ToolCapabilities caps = core::ToolCapabilities::of_kind(3);
  caps.caveats = {
      "After `tool_search_tool` returns, call the concrete `mcp__...` tool directly with the shown schema. Do not call "
      "`tool_search_tool` again with the same query.",
      "If the result reports zero matches, broaden the query or accept that no MCP tool fits \xE2\x80\x94 do not retry "
      "the same query."};
  // The concrete tools carry the same string as their deferred_group in build_mcp_tool_list, so
  // the two have to be changed together.
  caps.discovery_group = "mcp";
  return caps;
}

// Gives a failed call the form of an ordinary tool result with the error flag set, so the caller
// gets readable text plus the server and tool names rather than an extension error.
core::ToolResult call_failure(const std::string& server, const std::string& tool, const McpError& error) {
  std::string text = fmt::format("failed to call MCP tool '{}': {}", tool, error.text());
  return core::ToolResult::create(std::move(text), true, {{"server", server}, {"tool", tool}});
}

// Resolves a tool name to its route, makes sure the server is connected, sends one request and
// renders the answer. A name missing from the snapshot, or a workspace without a snapshot, is a
// not_found error; every later failure becomes an error result through call_failure.
support::Awaitable<ExtResult<core::ToolResult>> mcp_call_tool(std::shared_ptr<McpSharedState> state,
                                                              std::string tool_name, nlohmann::json arguments,
                                                              std::string working_dir,
                                                              std::optional<std::string> arguments_text) {
  // Handled before the routes are consulted, because the search tool has no route and needs no
  // server connection.
  if (tool_name == kSearchToolName) {
    co_return search_mcp_tools(state->tool_cache, arguments, working_dir, arguments_text);
  }
  // Holding this pointer for the whole coroutine keeps the route references valid across the
  // awaits, even if the cache entry is replaced or cleared meanwhile.
  auto tools = state->tool_cache.get(working_dir);
  if (!tools) co_return std::unexpected(core::ExtensionError::not_found(tool_name));
  auto route_it = tools->routes.find(tool_name);
  if (route_it == tools->routes.end()) co_return std::unexpected(core::ExtensionError::not_found(tool_name));
  const McpToolRoute& route = route_it->second;
  const std::string& server_name = route.server.name;

  // A call does not rely on the connection made during discovery still being there, so it asks the
  // pool to connect first.
  auto connecting = state->pool.connect(route.server);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return call_failure(server_name, route.tool_name, connected.error());
  auto looking = state->pool.lookup(route.server);
  auto connection = co_await std::move(looking);
  if (!connection) co_return call_failure(server_name, route.tool_name, McpError::not_in_pool(server_name));

  McpResult<nlohmann::json> answer;
  if (auto* stdio = std::get_if<std::shared_ptr<McpStdioServer>>(&*connection)) {
    auto server = *stdio;
    // The lock is held until the answer has arrived, so requests that take it go to this server
    // one at a time. A health probe of a stdio server waits behind a running call for the same
    // reason.
    support::AsyncMutexGuard guard = co_await server->request_lock.lock();
    std::uint64_t id = server->next_id.fetch_add(1);
    // The same id goes into the message and into request; the two must agree for the answer to be
    // matched to this call.
    auto requesting = server->request(build_tools_call_request(id, route.tool_name, std::move(arguments)), id);
    answer = co_await std::move(requesting);
  } else {
    auto server = std::get<std::shared_ptr<McpHttpServer>>(*connection);
    support::AsyncMutexGuard guard = co_await server->request_lock.lock();
    std::uint64_t id = server->next_id.fetch_add(1);
    auto requesting = server->request(build_tools_call_request(id, route.tool_name, std::move(arguments)), id);
    answer = co_await std::move(requesting);
  }
  // Failures come in three layers: no answer from the server, an answer that does not parse as a
  // call result, and a parsed result that itself reports an error, which is passed on below
  // through rendered.is_error.
  if (!answer) co_return call_failure(server_name, route.tool_name, answer.error());
  auto result = CallToolResult::deserialize(*answer);
  if (!result) co_return call_failure(server_name, route.tool_name, McpError::parse_result(result.error()));
  RenderedCallResult rendered = render_call_tool_result(*result, server_name, route.tool_name);
  std::map<std::string, nlohmann::json> metadata;
  for (auto& [key, value] : rendered.metadata.items()) metadata.emplace(key, value);
  co_return core::ToolResult::create(std::move(rendered.text), rendered.is_error, std::move(metadata));
}

// One handler object serves the search tool and all concrete tools of a list; the tool name passed
// to each call tells them apart.
class McpToolHandler final : public extensions::ToolHandler {
 public:
  explicit McpToolHandler(std::shared_ptr<McpSharedState> state) : state_(std::move(state)) {}
  support::Awaitable<ExtResult<core::ToolResult>> call(std::string tool_name, nlohmann::json arguments,
                                                       std::string working_dir,
                                                       extensions::ToolCallContext context) override {
    return mcp_call_tool(state_, std::move(tool_name), std::move(arguments), std::move(working_dir),
                         std::move(context.arguments_text));
  }

 private:
  std::shared_ptr<McpSharedState> state_;
};

std::vector<extensions::DiscoveredTool> build_mcp_tool_list(const McpWorkspaceTools& tools,
                                                            const std::shared_ptr<McpSharedState>& state) {
  log_catalogue_warnings(tools.warnings);
  std::vector<extensions::DiscoveredTool> list;
  // Without any MCP tool the search tool is not offered either, since it would have nothing to
  // find. The warnings have been logged by then.
  if (tools.tools.empty() && tools.routes.empty()) return list;
  auto handler = std::make_shared<McpToolHandler>(state);
  list.push_back({tool_search_definition(), handler, tool_search_capabilities()});
  for (const auto& tool : tools.tools) {
    core::ToolCapabilities caps;
    // Marks the concrete tool as deferred, whereas the search tool ahead of it in the list carries
    // the discovery side of the group.
    caps.deferred_group = "mcp";
    list.push_back({tool.definition, handler, std::move(caps)});
  }
  return list;
}

// Returns the cached list if there is one. Otherwise it gives a running discovery time to finish,
// calls ensure_mcp_discovery, and builds the list from whatever the cache then holds.
support::Awaitable<std::vector<extensions::DiscoveredTool>> mcp_tools_for_workspace(
    std::shared_ptr<McpSharedState> state, std::string workspace) {
  if (auto tools = state->tool_cache.get(workspace)) co_return build_mcp_tool_list(*tools, state);
  // Wait for a discovery already under way (the session hook or the start-up task) rather
  // than start a second one; with none under way, discover at once below.
  auto warm = mcp_warm_state(*state, workspace);
  // The cache is read again because a discovery may have ended since the first look. A discovery
  // that never started, or has already finished, gives nothing to wait for.
  if (!state->tool_cache.get(workspace) && warm->started && !warm->finished.is_cancelled()) {
    auto waiting = warm->finished.cancelled();
    auto waited = co_await support::with_timeout(std::chrono::milliseconds(kWarmWait), std::move(waiting));
    // Running out of time changes only the log. ensure_mcp_discovery below still queues on the
    // workspace's lock, so it joins the running discovery instead of starting a second one.
    if (!waited) {
      log::warn(kLogTarget, "MCP initial warm timed out; tool discovery may proceed with partial cache",
                {{"working_dir", workspace}, {"timeout_secs", std::to_string(kWarmWait.count())}});
    }
  }
  auto ensuring = ensure_mcp_discovery(state, workspace);
  co_await std::move(ensuring);
  if (auto tools = state->tool_cache.get(workspace)) co_return build_mcp_tool_list(*tools, state);
  // Reached when the snapshot is gone again by now, for example because a shutdown has cleared the
  // cache.
  co_return std::vector<extensions::DiscoveredTool>{};
}

class McpToolLister final : public extensions::ToolSource {
 public:
  explicit McpToolLister(std::shared_ptr<McpSharedState> state) : state_(std::move(state)) {}
  support::Awaitable<std::vector<extensions::DiscoveredTool>> list_tools(extensions::ToolSourceContext context) override {
    return mcp_tools_for_workspace(state_, std::move(context.working_dir));
  }
  std::optional<std::chrono::milliseconds> discovery_timeout() const override { return kListerTimeout; }

 private:
  std::shared_ptr<McpSharedState> state_;
};

// Starts discovery for the session's directory. It reports success whatever the servers do,
// because discovery returns nothing and leaves its problems in the log and in the snapshot's
// warnings.
class McpSessionHook final : public extensions::HookHandler {
 public:
  explicit McpSessionHook(std::shared_ptr<McpSharedState> state) : state_(std::move(state)) {}
  support::Awaitable<ExtResult<void>> call_lifecycle(extensions::HookEvent, extensions::HookContext input) override {
    auto ensuring = ensure_mcp_discovery(state_, input.working_dir);
    co_await std::move(ensuring);
    co_return ExtResult<void>{};
  }

 private:
  std::shared_ptr<McpSharedState> state_;
};

// Adds the workflow instruction only when the search tool is among the tools of this prompt, and
// stops at the first match so that the text appears once. It keeps no state.
class McpPromptHook final : public extensions::HookHandler, public extensions::DirectCallHook {
 public:
  support::Awaitable<ExtResult<extensions::PromptContributions>> call_prompt_build(
      extensions::PromptBuildInput input) override {
    extensions::PromptContributions contributions;
    for (const auto& tool : input.tools) {
      if (tool.name != kSearchToolName) continue;
      contributions.additional_instructions.push_back(
          "MCP discovery workflow: covered by `tool_search_tool` \xE2\x80\x94 discover schema first, then call the "
          "concrete `mcp__...` tool with returned arguments (never guess names).");
      break;
    }
    co_return contributions;
  }
};

support::Awaitable<void> mcp_discovery_task(std::shared_ptr<McpSharedState> state,
                                            std::optional<std::string> working_dir) {
  if (working_dir) {
    auto ensuring = ensure_mcp_discovery(state, *working_dir);
    co_await std::move(ensuring);
  } else {
    // Without a working directory there is no project to look in, so false limits the load to the
    // user's file.
    auto ensuring = ensure_mcp_discovery(state, "", false);
    co_await std::move(ensuring);
  }
}

// Asks one server for its tools and throws the list away; only whether a usable answer came back
// matters.
support::Awaitable<McpResult<void>> probe(McpConnection connection, std::chrono::milliseconds) {
  if (auto* http = std::get_if<std::shared_ptr<McpHttpServer>>(&connection)) {
    auto listing = (*http)->list_tools();
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    co_return McpResult<void>{};
  }
  auto server = std::get<std::shared_ptr<McpStdioServer>>(connection);
  // Checked before taking the lock, so a process that has ended is reported without queueing
  // behind other requests or sending one.
  if (!server->is_running()) co_return std::unexpected(McpError::process_gone());
  support::AsyncMutexGuard guard = co_await server->request_lock.lock();
  std::uint64_t id = server->next_id.fetch_add(1);
  auto requesting = server->request(build_tools_list_request(id), id);
  auto answer = co_await std::move(requesting);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // An answer alone is not enough: it must also parse as a tool list for the server to count as
  // healthy.
  auto listed = ListToolsResult::deserialize(*answer);
  if (!listed) co_return std::unexpected(McpError::parse_result(listed.error()));
  co_return McpResult<void>{};
}

class McpExtension final : public extensions::Extension {
 public:
  explicit McpExtension(std::shared_ptr<McpSharedState> state) : state_(std::move(state)) {}

  std::string id() const override { return std::string(descriptor().id); }
  std::vector<extensions::ExtensionCapability> required_capabilities() const override {
    return descriptor().capabilities;
  }
  void register_into(extensions::ExtensionRegistry& registry) override {
    // Start and resume share one hook object. Running it for both costs little, since a workspace
    // with a cached snapshot returns at once.
    auto session_hook = std::make_shared<McpSessionHook>(state_);
    registry.lifecycle_hooks.push_back(
        {0, extensions::HookEvent::SessionStart, extensions::HookMode::NonBlocking, session_hook});
    registry.lifecycle_hooks.push_back(
        {0, extensions::HookEvent::SessionResume, extensions::HookMode::NonBlocking, session_hook});
    registry.tool_providers.push_back(std::make_shared<McpToolLister>(state_));
    // The guidance is registered up front, before any server has answered, and comes from the same
    // function as the capabilities in the tool list, so the two agree.
    registry.merge_tool_guidance({{std::string(kSearchToolName), tool_search_capabilities()}});
    registry.prompt_build_hooks.push_back({0, std::make_shared<McpPromptHook>()});
  }

  support::Awaitable<ExtResult<void>> start(extensions::ExtensionContext context) override {
    // The warm-up runs in the background, so start does not wait for servers. Without a task set
    // nothing is warmed here, and the session hook or the lister does the discovery. A refused
    // spawn is only noted in the debug log.
    if (context.tasks && !context.tasks->spawn("mcp-warm", mcp_discovery_task(state_, context.context_dir))) {
      log::debug("quorvane_core::extension", "skip spawning extension task after shutdown");
    }
    co_return ExtResult<void>{};
  }

  // The connections go first, then the snapshots. Once the cache is cleared, a call to a concrete
  // tool ends in not_found until a new discovery fills it; a call already running keeps its own
  // snapshot.
  support::Awaitable<ExtResult<void>> shutdown(extensions::ExtensionStopReason) override {
    auto stopping = state_->pool.shutdown();
    co_await std::move(stopping);
    state_->tool_cache.clear();
    co_return ExtResult<void>{};
  }

  support::Awaitable<ExtResult<void>> health_check() override {
    auto listing = state_->pool.all();
    auto connections = co_await std::move(listing);
    // Probes run one after another and the first failure ends the check, so its text describes one
    // server only. What counts is the connections in the pool, not the configured servers: an
    // empty pool is healthy.
    for (auto& connection : connections) {
      auto probing = probe(connection, state_->pool.request_timeout());
      auto probed = co_await std::move(probing);
      if (!probed) co_return std::unexpected(core::ExtensionError::internal(probed.error().text()));
    }
    co_return ExtResult<void>{};
  }

 private:
  std::shared_ptr<McpSharedState> state_;
};

}  // namespace

// Each call makes a new state, so two extensions created this way share neither connections nor
// cached tools. The other overload lets the caller supply the state and keep access to it.
std::shared_ptr<extensions::Extension> create_mcp_extension() {
  return create_mcp_extension(std::make_shared<McpSharedState>());
}

std::shared_ptr<extensions::Extension> create_mcp_extension(std::shared_ptr<McpSharedState> state) {
  return std::make_shared<McpExtension>(std::move(state));
}

const extensions::BuiltinDescriptor& descriptor() {
  using C = extensions::ExtensionCapability;
  // Built on first use and kept for the rest of the program, so the returned reference stays
  // valid. id() and required_capabilities() read from it too, which keeps the extension object and
  // its descriptor in agreement.
  static const extensions::BuiltinDescriptor kDescriptor{
      kExtensionId,
      true,
      {C::WorkspaceRead, C::ProcessSpawn, C::NetworkClient},
      {},  // its tools (`tool_search_tool` first) come from its tool source once servers answer
      [] { return create_mcp_extension(); }};
  return kDescriptor;
}

}  // namespace quorvane::ext::mcp
