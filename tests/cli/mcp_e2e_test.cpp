// The MCP client end to end: the built binary over a temporary home and the scripted model
// server. A scripted `exec` turn finds an MCP tool with `tool_search_tool` and calls it, over
// a scripted stdio server and over the reference MCP server (stdio and streamable HTTP,
// installed by scripts/setup.sh); the project file's opt-in; `server` stopping every MCP
// process it started.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "cli/server_fixture.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::string fixture_server() { return data_dir() + "/mcp/fixture_server.py"; }

// A stdio entry running the scripted server on the system interpreter (quickest to start).
json fixture_entry(std::vector<std::string> args) {
  json a = json::array({"-I", "-S", fixture_server()});
  for (auto& x : args) a.push_back(x);
  return {{"command", fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"}, {"args", a}};
}

fs::path reference_server() {
  return fs::path(data_dir()) / "../../.cache/npm/mcp/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

std::string latest_log_text(const fs::path& home) {
  auto pointer = home / ".quorvane/logs/latest.logpath";
  if (!fs::exists(pointer)) return "";
  std::string path = read_file(pointer);
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  return fs::exists(path) ? read_file(path) : "";
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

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

void write_mcp(const fs::path& file, json servers) { write_file(file, json{{"mcpServers", servers}}.dump(2)); }

// Runs search-then-call of `tool` with `arguments` in one exec turn; the stored result of the call.
json search_and_call(ExecFixture& fx, const std::string& tool, const std::string& arguments,
                     std::string* search_content = nullptr) {
  fx.enqueue({.tool_calls = {{"call_search", "tool_search_tool", json{{"query", "select:" + tool}}.dump()}}});
  fx.enqueue({.tool_calls = {{"call_tool", tool, arguments}}});
  fx.enqueue({.text = "done"});
  auto run = fx.run({"exec", "--jsonl", "--prompt", "use the mcp tool"});
  EXPECT_EQ(run.status, 0) << run.err << run.out;
  auto events = fx.stored_events();
  json search = completed_result(events, "call_search");
  if (search_content) *search_content = search.value("content", "");
  return completed_result(events, "call_tool");
}

TEST(McpEndToEnd, ExecSearchesAndCallsAToolOfAScriptedStdioServer) {
  ExecFixture fx;
  fx.configure("openai_chat");
  auto log = fx.home / "server-stdin.log";
  write_mcp(fx.home / ".quorvane/mcp.json",
            {{"fx", fixture_entry({"--log", log.string()})}});
  std::string search;
  json result = search_and_call(fx, "mcp__fx__echo", R"({"text":"hi"})", &search);
  EXPECT_TRUE(search.starts_with("Matched 1 MCP tool(s) for query 'select:mcp__fx__echo' out of 1 total.\n<functions>\n"
                                 "<function>{\"description\":\"MCP tool from server 'fx': Echo echo\",\"name\":"
                                 "\"mcp__fx__echo\","))
      << search;
  EXPECT_FALSE(result.value("is_error", true)) << result;
  EXPECT_EQ(result.value("content", ""), "echo:{\"text\": \"hi\"}");
  // The tool went to the model only after the search named it.
  auto requests = fx.model.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body.find("\"name\":\"mcp__fx__echo\""), std::string::npos);
  EXPECT_NE(requests[0].body.find("mcp__fx__echo"), std::string::npos);  // listed by name
  EXPECT_NE(requests[1].body.find("\"name\":\"mcp__fx__echo\""), std::string::npos);

  auto lines = read_file(log);
  std::vector<json> seen;
  for (std::size_t at = 0; at < lines.size();) {
    std::size_t nl = lines.find('\n', at);
    seen.push_back(json::parse(lines.substr(at, nl - at)));
    at = nl + 1;
  }
  ASSERT_EQ(seen.size(), 4u) << lines;
  EXPECT_EQ(seen[0]["method"], "initialize");
  EXPECT_EQ(seen[1].dump(), R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
  EXPECT_EQ(seen[2].dump(), R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})");
  EXPECT_EQ(lines.substr(lines.find("{\"id\":3")),
            R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"text":"hi"},"name":"echo"}})" "\n");
}

TEST(McpEndToEnd, TheProjectFileNeedsTheExactOptIn) {
  for (std::string value : {"", "true", "1"}) {
    ExecFixture fx;
    fx.configure("openai_chat");
    auto pid = fx.home / "project-server.pid";
    write_mcp(fx.project / ".quorvane/mcp.json",
              {{"proj", fixture_entry({"--pidfile", pid.string()})}});
    fx.enqueue({.text = "done"});
    auto options = fx.options({"exec", "--prompt", "hi"});
    options.env.erase(std::remove_if(options.env.begin(), options.env.end(),
                                     [](const auto& kv) { return kv.first == "QUORVANE_LOG"; }),
                      options.env.end());
    if (!value.empty()) options.env.emplace_back("QUORVANE_ENABLE_PROJECT_MCP", value);
    ::unsetenv("QUORVANE_ENABLE_PROJECT_MCP");
    auto run = run_quorvane(options);
    ASSERT_EQ(run.status, 0) << run.err;
    std::string warning = "project MCP config " + (fx.project / ".quorvane/mcp.json").string() +
                          " ignored; set QUORVANE_ENABLE_PROJECT_MCP=1 to enable";
    std::string logged = latest_log_text(fx.home.path());
    if (value == "1") {
      EXPECT_EQ(count(logged, warning), 0u);
      EXPECT_TRUE(fs::exists(pid)) << "the project server was not started";
    } else {
      EXPECT_EQ(count(logged, warning), 1u) << value << "\n" << logged;
      EXPECT_NE(logged.find("WARN"), std::string::npos);
      EXPECT_FALSE(fs::exists(pid));
    }
  }
}

TEST(McpEndToEnd, ServerShutdownEndsEveryMcpProcess) {
  ServerFixture fx;
  fx.configure("openai_chat");
  auto polite = fx.home / "polite.pid", stubborn = fx.home / "stubborn.pid";
  write_mcp(fx.home / ".quorvane/mcp.json",
            {{"polite", fixture_entry({"--pidfile", polite.string()})},
             {"stubborn", fixture_entry({"--pidfile", stubborn.string(), "--ignore-eof"})}});
  fx.start();
  auto created = fx.call("POST", "/api/sessions", json{{"workingDir", fx.project.string()}}.dump());
  ASSERT_EQ(created.status, 200u) << created.body;
  for (int i = 0; i < 1000 && !(fs::exists(polite) && fs::exists(stubborn)); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(polite) && fs::exists(stubborn));
  std::this_thread::sleep_for(200ms);
  int p1 = std::stoi(read_file(polite)), p2 = std::stoi(read_file(stubborn));
  EXPECT_EQ(::kill(p1, 0), 0);
  EXPECT_EQ(::kill(p2, 0), 0);
  fx.stop();
  EXPECT_NE(::kill(p1, 0), 0);
  EXPECT_NE(::kill(p2, 0), 0);
}

class ReferenceServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(reference_server())) GTEST_SKIP() << "scripts/setup.sh installs the reference MCP server";
  }
};

TEST_F(ReferenceServer, EchoOverStdio) {
  ExecFixture fx;
  fx.configure("openai_chat");
  write_mcp(fx.home / ".quorvane/mcp.json",
            {{"everything", {{"command", "node"}, {"args", {fs::canonical(reference_server()).string(), "stdio"}}}}});
  json result = search_and_call(fx, "mcp__everything__echo", R"({"message":"hello over stdio"})");
  EXPECT_FALSE(result.value("is_error", true)) << result;
  EXPECT_NE(result.value("content", "").find("hello over stdio"), std::string::npos) << result;
}

TEST_F(ReferenceServer, EchoOverStreamableHttp) {
  int port = free_port();
  ProgramOptions server;
  server.args = {fs::canonical(reference_server()).string(), "streamableHttp"};
  server.env = {{"PORT", std::to_string(port)}};
  server.limit = 120s;
  RunningProgram node("/usr/bin/env", [&] {
    ProgramOptions o = server;
    o.args.insert(o.args.begin(), "node");
    return o;
  }());
  // Wait until it listens.
  bool up = false;
  for (int i = 0; i < 300 && !up; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (!up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up);
  ExecFixture fx;
  fx.configure("openai_chat");
  write_mcp(fx.home / ".quorvane/mcp.json",
            {{"everything", {{"type", "http"}, {"url", "http://127.0.0.1:" + std::to_string(port) + "/mcp"}}}});
  json result = search_and_call(fx, "mcp__everything__echo", R"({"message":"hello over http"})");
  EXPECT_FALSE(result.value("is_error", true)) << result;
  EXPECT_NE(result.value("content", "").find("hello over http"), std::string::npos) << result;
  node.kill(SIGKILL);
}

}  // namespace
}  // namespace quorvane::testing
