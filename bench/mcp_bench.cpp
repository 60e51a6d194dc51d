// The MCP client's call path and tool search, through the extension interface as the host
// calls them:
//   - one call of the reference server's `echo` tool (server-everything, installed by
//     scripts/setup.sh) over standard streams and over streamable HTTP on a loopback port:
//     the tool handler's routing, the pool look-up, the request and the rendering of its
//     result. Counters: calls per second and the 50th and 99th percentile of one call.
//   - `tool_search_tool` over a catalogue of 10,000 tools of 20 servers: an exact pick with
//     "select:", an exact name, a keyword query and a query that matches nothing.
//   - a discovery of one scripted server offering 10,000 tools in pages of 1,000.
// The start-up cost of discovery as the user sees it is measured from outside by
// bench/mcp_bench.py.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ext/mcp/catalog.hpp"
#include "ext/mcp/mcp.hpp"
#include "extensions/extension.hpp"
#include "support/async/runtime.hpp"
#include "testing/temp_dir.hpp"

// Times MCP calls, tool searches and discovery on one shared runtime. The call benchmarks each
// fill in a server configuration and hand it to run_echo_calls, which connects once through
// Connected, looks up the echo handler and times each blocking call itself to get percentiles. The
// search benchmarks need no server: they query a generated cache directly. The discovery benchmark
// builds and destroys a whole Connected in each iteration, so registration and shutdown are part
// of its time.
extern char** environ;

namespace {

using namespace quorvane;
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Built on first use and kept until exit, so it outlives each Connected, whose destructor still
// blocks on it.
support::Runtime& runtime() {
  static support::Runtime rt(2);
  return rt;
}

fs::path reference_server() {
  return fs::path(quorvane::testing::data_dir()) /
         "../../.cache/npm/mcp/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

std::string python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// Port 0 from the zeroed address lets the kernel pick a port, and getsockname reads the choice
// back. The socket is closed before returning so that the server can bind the number.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Probes by connecting and hanging up without sending anything; a refused connection means the
// server is not up yet.
bool listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return up;
}

// The reference server in its streamable HTTP mode, for the life of the benchmark program.
struct HttpReferenceServer {
  pid_t pid = -1;
  int port = 0;

  HttpReferenceServer() {
    port = free_port();
    std::vector<std::string> env_text;
    for (char** e = environ; e && *e; ++e) env_text.emplace_back(*e);
    // All strings must be in place before pointers to them are taken below, because growing the
    // vector moves them.
    env_text.push_back(fmt::format("PORT={}", port));
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Throws if the script is missing, so callers check that it exists before constructing this
    // type.
    std::string script = fs::canonical(reference_server()).string();
    std::vector<std::string> argv_text{"node", script, "streamableHttp"};
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's output is discarded so that it does not mix with the benchmark report.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // On failure pid is reset to -1, which both the wait below and the destructor take as "no
    // child".
    if (::posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Polls up to 300 times, 50 ms apart, so about 15 seconds. Running out of time is not reported
    // here; the caller probes the port again.
    for (int i = 0; i < 300 && pid > 0 && !listening(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~HttpReferenceServer() {
    // Needed because kill with 0 or -1 would signal a whole group of processes instead of one
    // child.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/mcp", port); }
};

// One extension over `servers`, discovered for a workspace, with its offered tools.
struct Connected {
  // Declared before the extension, whose initializer uses it. Discovery writes to this same state.
  std::shared_ptr<ext::mcp::McpSharedState> state = std::make_shared<ext::mcp::McpSharedState>();
  std::shared_ptr<extensions::Extension> extension = ext::mcp::create_mcp_extension(state);
  extensions::ExtensionRegistry registry;
  std::string workspace = fs::temp_directory_path().string();
  std::vector<extensions::DiscoveredTool> tools;

  explicit Connected(std::vector<ext::mcp::McpServerConfig> servers) {
    // Registration comes first because the provider read below is one that it adds. Discovery and
    // listing must name the same workspace.
    extension->register_into(registry);
    runtime().block_on(ext::mcp::discover_mcp_tools(std::move(servers), {}, state, workspace));
    tools = runtime().block_on(registry.tool_providers.at(0)->list_tools({"bench", workspace}));
  }
  // Runs before the members are destroyed, so the state and registry still exist during shutdown.
  ~Connected() { runtime().block_on(extension->shutdown(extensions::ExtensionStopReason::Removed)); }

  // The pointer refers into `tools`, so it is valid only while this object lives.
  const extensions::DiscoveredTool* find(const std::string& name) const {
    for (const auto& t : tools)
      if (t.definition.name == name) return &t;
    return nullptr;
  }
};

void report_latencies(benchmark::State& state, std::vector<double>& micros) {
  // An empty list would make size() - 1 wrap around below.
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  // The index is truncated and capped at the last element: with 250 samples, 0.50 gives index 125
  // and 0.99 gives 247.
  auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(micros.size()), benchmark::Counter::kIsRate);
}

void run_echo_calls(benchmark::State& state, ext::mcp::McpServerConfig server) {
  // Connecting happens before the loop, so start-up and discovery are not timed.
  Connected connected({std::move(server)});
  // The middle part is the configured server name, so both callers must use "everything".
  const auto* echo = connected.find("mcp__everything__echo");
  if (!echo) {
    state.SkipWithError("the reference server offered no echo tool");
    return;
  }
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = Clock::now();
    auto result = runtime().block_on(echo->handler->call("mcp__everything__echo", json{{"message", "hello bench"}},
                                                         connected.workspace, {}));
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!result || result->is_error) {
      state.SkipWithError("the echo call failed");
      return;
    }
  }
  report_latencies(state, micros);
}

void BM_McpEchoCallStdio(benchmark::State& state) {
  if (!fs::exists(reference_server())) {
    state.SkipWithError("scripts/setup.sh installs the reference MCP server");
    return;
  }
  ext::mcp::McpServerConfig server;
  server.name = "everything";
  server.command = "node";
  server.args = {fs::canonical(reference_server()).string(), "stdio"};
  run_echo_calls(state, std::move(server));
}
// Real time is used because the work is done in another process and on runtime threads, which the
// CPU time of this thread would miss.
BENCHMARK(BM_McpEchoCallStdio)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();

void BM_McpEchoCallHttp(benchmark::State& state) {
  if (!fs::exists(reference_server())) {
    state.SkipWithError("scripts/setup.sh installs the reference MCP server");
    return;
  }
  // Static because the library may call this function several times while it settles the iteration
  // count; the server starts once. It must follow the existence check above.
  static HttpReferenceServer http;
  if (http.pid <= 0 || !listening(http.port)) {
    state.SkipWithError("the reference server did not listen");
    return;
  }
  ext::mcp::McpServerConfig server;
  server.name = "everything";
  server.transport = ext::mcp::McpTransport::Http;
  server.url = http.url();
  run_echo_calls(state, std::move(server));
}
BENCHMARK(BM_McpEchoCallHttp)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();

// 10,000 tools of 20 servers with names and descriptions of a few words each.
std::shared_ptr<ext::mcp::McpToolCache> large_catalogue(const std::string& workspace) {
  static const std::vector<std::string> verbs = {"get", "list", "create", "update", "delete", "search", "sync", "read"};
  static const std::vector<std::string> nouns = {"issue", "repo", "file", "user", "page", "ticket", "build", "record",
                                                 "message", "event", "branch", "label", "comment"};
  auto tools = std::make_shared<ext::mcp::McpWorkspaceTools>();
  for (int i = 0; i < 10000; ++i) {
    // The verb changes with each tool and the noun every 8. For i = 9987: 9987 % 8 = 3 is
    // "update", 1248 % 13 = 0 is "issue" and 9987 % 20 = 7 is server07, the tool the exact queries
    // ask for.
    const auto& verb = verbs[i % verbs.size()];
    const auto& noun = nouns[(i / verbs.size()) % nouns.size()];
    ext::mcp::DiscoveredMcpTool tool;
    std::string server = fmt::format("server{:02d}", i % 20);
    tool.server = server;
    tool.tool_name = fmt::format("{}_{}_{}", verb, noun, i);
    tool.definition.name = fmt::format("mcp__{}__{}", server, tool.tool_name);
    tool.definition.description =
        fmt::format("MCP tool from server '{}': {} a {} of the workspace by its id ({})", server, verb, noun, i);
    tool.definition.parameters = {{"type", "object"},
                                  {"properties", {{"id", {{"type", "string"}}}, {"limit", {{"type", "integer"}}}}}};
    tools->tools.push_back(std::move(tool));
  }
  auto cache = std::make_shared<ext::mcp::McpToolCache>();
  cache->insert(workspace, std::move(tools));
  return cache;
}

void BM_ToolSearch10k(benchmark::State& state, std::string query) {
  // Shared by the four queries and built before timing starts; the key must match the workspace
  // passed to the search.
  static auto cache = large_catalogue("ws");
  json arguments = {{"query", query}};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto result = ext::mcp::search_mcp_tools(*cache, arguments, "ws");
    bytes = result.content.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK_CAPTURE(BM_ToolSearch10k, select, std::string("select:mcp__server07__update_issue_9987"))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ToolSearch10k, exact_name, std::string("mcp__server07__update_issue_9987"))
    ->Unit(benchmark::kMicrosecond);
// "repo" and "branch" are among the nouns, while "github" occurs in no generated name or
// description.
BENCHMARK_CAPTURE(BM_ToolSearch10k, keywords, std::string("github repo branch"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ToolSearch10k, miss, std::string("kubernetes"))->Unit(benchmark::kMicrosecond);

void BM_DiscoverOneServerOf10kTools(benchmark::State& state) {
  std::string names;
  for (int i = 0; i < 10000; ++i) names += fmt::format("{}tool_{}", i ? "," : "", i);
  quorvane::testing::TempDir dir;
  quorvane::testing::write_file(dir / "tools.txt", names);
  ext::mcp::McpServerConfig server;
  server.name = "big";
  server.command = python();
  // -I and -S keep Python from reading environment settings and loading site packages at start-up.
  server.args = {"-I", "-S", quorvane::testing::data_dir() + "/mcp/fixture_server.py", "--tools-file",
                 (dir / "tools.txt").string(), "--pages", "10"};
  for (auto _ : state) {
    // The destructor runs inside the iteration, so shutdown is timed too.
    Connected connected({server});
    // One more than the 10,000 names written to the file, so a lost page or a missing extra tool
    // stops the run.
    if (connected.tools.size() != 10001) {
      state.SkipWithError("discovery did not offer every tool");
      return;
    }
  }
}
BENCHMARK(BM_DiscoverOneServerOf10kTools)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
