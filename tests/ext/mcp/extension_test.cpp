// The MCP extension through the extension interface, over scripted stdio servers: what it
// registers, the tool list it offers, discovery (names, warnings, concurrency), routed calls
// and their failures, the health check and shutdown.
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "ext/harness.hpp"
#include "ext/mcp/catalog.hpp"
#include "ext/mcp/mcp.hpp"

namespace quorvane::ext::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Runs the MCP extension against real child processes: a Python script whose flags choose its
// tools, delays, silence and output files. A test writes server entries with `configure`, `list`
// then makes the extension load them and collect the tools, and `call` sends a tool name through
// the listed handler. `configure` has to come before the first `list`, because the tool list is
// cached in `state` per workspace until shutdown. Process ids and time stamps come back through
// files in the harness's store directory.
std::string fixture() { return quorvane::testing::data_dir() + "/mcp/fixture_server.py"; }

std::string python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// Interpreter flags have to stand before the script path; what follows the path goes to the
// script. `{"--tools", "x"}` gives the args `-I -S <script> --tools x`. `-I` and `-S` keep the
// user's Python environment and site packages out of the run.
json stdio_entry(std::vector<std::string> args) {
  json a = json::array({"-I", "-S", fixture()});
  for (auto& x : args) a.push_back(x);
  return {{"command", python()}, {"args", a}};
}

class McpExtensionTest : public ::testing::Test {
 protected:
  // Declared before `h`, whose initializer uses it. The 5000 ms are the request timeout that a
  // test below finds in an error text.
  std::shared_ptr<mcp::McpSharedState> state = std::make_shared<mcp::McpSharedState>(5000ms);
  Harness h{mcp::create_mcp_extension(state)};
  std::string workspace() const { return h.project.path().string(); }
  void configure(json servers) { write_file(h.home / ".quorvane/mcp.json", json{{"mcpServers", servers}}.dump()); }
  // `at(0)` throws if the extension registered no tool provider, so a missing registration shows
  // up as a test failure.
  std::vector<extensions::DiscoveredTool> list() {
    return h.runtime.block_on(h.registry.tool_providers.at(0)->list_tools({"s1", workspace()}));
  }
  // Lists first and uses the first tool's handler whatever `name` is, since the tools share one
  // handler that routes by name. Without a configured server the list is empty and `at(0)` throws.
  // The temporary list lives until the call has finished, which keeps the handler alive.
  extensions::ExtResult<core::ToolResult> call(const std::string& name, json args) {
    return h.runtime.block_on(list().at(0).handler->call(name, std::move(args), workspace(), h.tool_context()));
  }
  // Runs before the members are destroyed, while the runtime can still drive the shutdown. Tests
  // that shut down themselves reach this a second time, so shutdown has to allow being repeated.
  ~McpExtensionTest() override { h.runtime.block_on(h.extension->shutdown(extensions::ExtensionStopReason::Removed)); }
};

TEST_F(McpExtensionTest, RegistersHooksListerAndSearchGuidanceOnly) {
  using C = extensions::ExtensionCapability;
  EXPECT_EQ(h.extension->id(), "quorvane-mcp");
  EXPECT_EQ(h.extension->required_capabilities(), (std::vector<C>{C::WorkspaceRead, C::ProcessSpawn, C::NetworkClient}));
  EXPECT_TRUE(h.registry.tools.empty());
  ASSERT_EQ(h.registry.lifecycle_hooks.size(), 2u);
  EXPECT_EQ(h.registry.lifecycle_hooks[0].event, extensions::HookEvent::SessionStart);
  EXPECT_EQ(h.registry.lifecycle_hooks[1].event, extensions::HookEvent::SessionResume);
  EXPECT_EQ(h.registry.lifecycle_hooks[0].mode, extensions::HookMode::NonBlocking);
  EXPECT_EQ(h.registry.tool_providers.size(), 1u);
  // The guidance is keyed by tool name and sets a discovery group; the listed MCP tools carry the
  // same "mcp" as their deferred group, which ties them to the search tool.
  const auto& caps = h.registry.tool_guidance.at("tool_search_tool");
  EXPECT_EQ(caps.kinds, std::vector<std::uint8_t>{3});
  EXPECT_EQ(caps.discovery_group, "mcp");
  EXPECT_FALSE(caps.deferred_group.has_value());
  EXPECT_EQ(caps.caveats.size(), 2u);
  // The extra instruction depends on the search tool being offered: with "read" alone there is
  // none.
  EXPECT_TRUE(h.prompt_build({"read"})->additional_instructions.empty());
  EXPECT_EQ(h.prompt_build({"tool_search_tool"})->additional_instructions.size(), 1u);
  EXPECT_TRUE(h.runtime.block_on(h.extension->health_check()).has_value());
  EXPECT_TRUE(h.runtime.block_on(h.extension->configure(nullptr)).has_value());
  // No configuration: nothing is offered.
  EXPECT_TRUE(list().empty());
}

TEST_F(McpExtensionTest, OffersTheSearchToolThenDeferredToolsAndRoutesCalls) {
  // Both name parts are normalized: "My Server!" becomes `my_server` and "Get-Item" becomes
  // `get_item`. The description and the result metadata keep the original names.
  configure({{"My Server!", stdio_entry({"--tools", "Get-Item,echo"})}});
  auto tools = list();
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].definition.name, "tool_search_tool");
  // Pins the length of the description in characters, so an edit of that text has to change this
  // number as well.
  EXPECT_EQ(base::utf8_count(tools[0].definition.description), 611u);
  // `get_item` precedes `echo`, so the tools keep the server's order and are not sorted by name.
  EXPECT_EQ(tools[1].definition.name, "mcp__my_server__get_item");
  EXPECT_EQ(tools[1].definition.description, "MCP tool from server 'My Server!': Echo Get-Item");
  EXPECT_EQ(tools[2].definition.name, "mcp__my_server__echo");
  EXPECT_EQ(tools[1].capabilities->deferred_group, "mcp");
  EXPECT_EQ(tools[0].capabilities->discovery_group, "mcp");
  EXPECT_EQ(tools[0].handler, tools[2].handler);
  EXPECT_EQ(state->loads.load(), 1u);

  auto found = call("tool_search_tool", {{"query", "select:mcp__my_server__echo"}});
  ASSERT_TRUE(found.has_value());
  // The total of 2 counts the server's tools and leaves out the search tool itself.
  EXPECT_TRUE(found->content.starts_with("Matched 1 MCP tool(s) for query 'select:mcp__my_server__echo' out of 2 "
                                         "total.\n<functions>\n<function>"))
      << found->content;

  // An argument missing from the tool's schema still reaches the server, as the echo shows.
  auto echoed = call("mcp__my_server__echo", {{"text", "hello"}, {"undeclared", 1}});
  ASSERT_TRUE(echoed.has_value());
  EXPECT_FALSE(echoed->is_error);
  EXPECT_EQ(echoed->content, "echo:{\"text\": \"hello\", \"undeclared\": 1}");
  EXPECT_EQ(echoed->metadata.at("server"), "My Server!");
  EXPECT_EQ(echoed->metadata.at("tool"), "echo");

  // Lookup is case-sensitive on the normalized name, so `ECHO` is as unknown as a server that does
  // not exist. Both give an error, not a result marked as failed.
  for (std::string name : {"mcp__my_server__ECHO", "mcp__nobody__x"}) {
    auto missing = call(name, json::object());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, core::ExtensionError::Kind::NotFound);
  }
  EXPECT_TRUE(h.runtime.block_on(h.extension->health_check()).has_value());
}

TEST_F(McpExtensionTest, FailuresBecomeFailedResultsAndDiscoveryWarnings) {
  // "a-b" and "a_b" both normalize to `a_b`. JSON object keys are sorted and "-" comes before "_",
  // so "a-b" claims `mcp__a_b__x` first; the second server loses its `x` but keeps its `y`.
  configure({{"slow", stdio_entry({"--silent-call", "1", "--stderr", "thinking"})},
             {"broken", {{"command", "/no/such/mcp-server"}}},
             {"a-b", stdio_entry({"--tools", "x"})},
             {"a_b", stdio_entry({"--tools", "x,y", "--stderr", "second"})}});
  auto tools = list();
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t.definition.name);
  EXPECT_EQ(names, (std::vector<std::string>{"tool_search_tool", "mcp__a_b__x", "mcp__a_b__y", "mcp__slow__echo"}));
  // The query matches nothing on purpose: the call is made for the discovery warnings in its
  // metadata.
  auto result = call("tool_search_tool", {{"query", "nothing-matches-this"}});
  ASSERT_TRUE(result.has_value());
  const json& diagnostics = result->metadata.at("diagnostics");
  ASSERT_EQ(diagnostics.size(), 2u) << diagnostics;
  EXPECT_EQ(diagnostics[0], "skip duplicate MCP tool name after normalization: mcp__a_b__x");
  // Only the start is compared, because the system's reason for the failed spawn follows.
  EXPECT_TRUE(diagnostics[1].get<std::string>().starts_with(
      "discover MCP tools from server broken: spawn MCP server 'broken': "))
      << diagnostics;

  auto timed_out = call("mcp__slow__echo", json::object());
  // A timeout is a value with `is_error` set, in contrast to the unknown names above, which give
  // no value.
  ASSERT_TRUE(timed_out.has_value());
  EXPECT_TRUE(timed_out->is_error);
  // The fixed request number also shows that the listings repeated by `call` sent nothing more on
  // this connection; otherwise it would be higher.
  EXPECT_EQ(timed_out->content,
            "failed to call MCP tool 'echo': MCP request 3 timed out after 5000ms; stderr tail: thinking");
  EXPECT_EQ(timed_out->error, timed_out->content);
  EXPECT_EQ(timed_out->metadata.at("server"), "slow");
  // The connection stays usable: the next call gets its own answer.
  auto next = call("mcp__slow__echo", {{"n", 2}});
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(next->is_error) << next->content;
}

// A schema too deep or too long for every request is left out with its tool (one warning
// for the server), and so is a name that cannot be registered; the rest is offered.
TEST_F(McpExtensionTest, ToolsPastTheBoundsAreLeftOutWithOneWarningPerServer) {
  json deep = {{"type", "string"}};
  // Wraps the string schema six times more than the limit, clearly too deep however levels are
  // counted.
  for (std::size_t i = 0; i < mcp::kMaxSchemaDepth + 6; ++i) deep = {{"type", "array"}, {"items", deep}};
  json fits = {{"type", "string"}};
  // Wraps limit minus 2 times: with a limit of 5, `i` runs over 0, 1, 2 and gives four nested
  // objects, just inside the bound. Adding 2 to `i` avoids an unsigned wrap for a tiny limit.
  for (std::size_t i = 0; i + 2 < mcp::kMaxSchemaDepth; ++i) fits = {{"type", "array"}, {"items", fits}};
  // The description alone has the maximum length, so the schema around it is longer than allowed.
  json huge = {{"type", "object"}, {"description", std::string(mcp::kMaxSchemaBytes, 'x')}};
  auto schemas = h.store / "schemas.json";
  write_file(schemas, json{{"deep", deep}, {"huge", huge}, {"fits", fits}}.dump());
  // `mcp__fx__` has 9 characters, so the full name has 69 and exceeds 64, though the tool's own
  // name would fit.
  std::string long_name(60, 'n');
  configure({{"fx", stdio_entry({"--tools", "echo,deep,huge,fits," + long_name, "--schemas-file", schemas.string()})}});
  auto tools = list();
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t.definition.name);
  EXPECT_EQ(names, (std::vector<std::string>{"tool_search_tool", "mcp__fx__echo", "mcp__fx__fits"}));
  auto result = call("tool_search_tool", {{"query", "echo"}});
  ASSERT_TRUE(result.has_value());
  // One text per reason: the names that cannot be registered come first, then the two schemas
  // together.
  EXPECT_EQ(result->metadata.at("diagnostics"),
            json::array({"skip 1 MCP tool(s) from server fx whose names cannot be registered (a tool name is 1 to 64 "
                         "letters, digits, '_' or '-'): mcp__fx__" + long_name,
                         fmt::format("skip 2 MCP tool(s) from server fx whose input schemas nest deeper than {} levels or "
                                     "are longer than {} bytes: mcp__fx__deep, mcp__fx__huge",
                                     mcp::kMaxSchemaDepth, mcp::kMaxSchemaBytes)}));
}

TEST_F(McpExtensionTest, ServersAreDiscoveredSideBySideAndStoppedAtShutdown) {
  auto pid1 = h.store / "1.pid", pid2 = h.store / "2.pid";
  auto stamp1 = h.store / "1.stamp", stamp2 = h.store / "2.stamp";
  // "one" also ignores the end of its input, so closing the pipe is not enough to stop it at
  // shutdown.
  configure({{"one", stdio_entry({"--init-delay", "1.5", "--stamp", stamp1.string(), "--pidfile", pid1.string(),
                                  "--ignore-eof"})},
             {"two", stdio_entry({"--init-delay", "1.5", "--stamp", stamp2.string(), "--pidfile", pid2.string()})}});
  // The search tool and one tool from each server.
  EXPECT_EQ(list().size(), 3u);
  // Both handshakes were under way at once: the second initialize arrived before the first
  // could have been answered.
  double t1 = std::stod(read_file(stamp1)), t2 = std::stod(read_file(stamp2));
  // Had the servers been started in turn, the second stamp would be at least the 1.5 s delay
  // later.
  EXPECT_LT(std::abs(t1 - t2), 1.5);
  int p1 = std::stoi(read_file(pid1)), p2 = std::stoi(read_file(pid2));
  EXPECT_TRUE(h.runtime.block_on(h.extension->health_check()).has_value());

  ::kill(p2, SIGKILL);
  // Gives the killed process time to end before the health check looks.
  std::this_thread::sleep_for(200ms);
  auto unhealthy = h.runtime.block_on(h.extension->health_check());
  ASSERT_FALSE(unhealthy.has_value());
  EXPECT_EQ(unhealthy.error().detail, "a pooled MCP stdio server process is no longer running");

  ASSERT_TRUE(h.runtime.block_on(h.extension->shutdown(extensions::ExtensionStopReason::ServerShutdown)).has_value());
  // Signal 0 sends nothing and merely tests whether the process exists. An ended child that was
  // not waited for would still be found, so this checks the reaping too.
  EXPECT_NE(::kill(p1, 0), 0);
  EXPECT_NE(::kill(p2, 0), 0);
  EXPECT_EQ(state->tool_cache.get(workspace()), nullptr);
  // The next listing loads the configuration anew.
  list();
  // One load before the shutdown and one after it: the cleared cache forces a second reading.
  EXPECT_EQ(state->loads.load(), 2u);
}

TEST_F(McpExtensionTest, ShutdownGivesEveryStubbornServerItsGraceAtTheSameTime) {
  // Four servers that keep running after their input ends: each is killed after its 500 ms
  // grace. One after another that would take two seconds.
  json servers = json::object();
  std::vector<fs::path> pid_files;
  for (int i = 0; i < 4; ++i) {
    pid_files.push_back(h.store / fmt::format("{}.pid", i));
    servers[fmt::format("s{}", i)] = stdio_entry({"--ignore-eof", "--pidfile", pid_files.back().string()});
  }
  configure(servers);
  // The search tool and one per server, which confirms that the four processes run before the
  // clock starts.
  ASSERT_EQ(list().size(), 5u);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(h.runtime.block_on(h.extension->shutdown(extensions::ExtensionStopReason::ServerShutdown)).has_value());
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound, slightly under 500 ms for timer slack, shows that the grace was really given.
  // The upper one stays well below the 4 × 500 = 2000 ms of a shutdown in turn.
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 1500ms);
  for (const auto& file : pid_files) EXPECT_NE(::kill(std::stoi(read_file(file)), 0), 0) << file;
}

}  // namespace
}  // namespace quorvane::ext::testing
