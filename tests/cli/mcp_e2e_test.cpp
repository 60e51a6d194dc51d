// The MCP client end to end: the built binary over a temporary home and the scripted model
// server. A scripted `exec` turn finds an MCP tool with `tool_search_tool` and calls it, over
// a scripted stdio server and over the reference MCP server (stdio and streamable HTTP,
// installed by scripts/setup.sh); the project file's opt-in; `server` stopping every MCP
// process it started. Hostile peers of our own: a stdio server that floods its output,
// asks the client questions in the middle of a call, dies, or lists what cannot be offered,
// and an HTTP server that primes its event streams, asks questions in them and refuses an
// id used twice.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "cli/server_fixture.hpp"
#include "testing/hostile_peers.hpp"
#include "testing/mcp_http_peer.hpp"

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

// The tool calls of one exec turn, one model step each, then "done"; the run's stored events.
std::vector<json> run_calls(ExecFixture& fx, const std::vector<std::pair<std::string, std::string>>& calls,
                            std::chrono::seconds limit = 120s) {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    fx.enqueue({.tool_calls = {{"call_" + std::to_string(i), calls[i].first, calls[i].second}}});
  }
  fx.enqueue({.text = "done"});
  auto options = fx.options({"exec", "--jsonl", "--prompt", "use the mcp tools"});
  options.limit = limit;
  auto run = run_quorvane(options);
  EXPECT_EQ(run.status, 0) << run.err.substr(0, 2000) << run.out.substr(0, 2000);
  return fx.stored_events();
}

std::string select_all(const std::vector<std::string>& tools) {
  std::string query = "select:";
  for (std::size_t i = 0; i < tools.size(); ++i) query += (i ? "," : "") + tools[i];
  return json{{"query", query}}.dump();
}

// Waits (up to `limit`) until the latest log of `home` holds `needle`; the log then.
std::string wait_for_log(const fs::path& home, const std::string& needle, std::chrono::seconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string text = latest_log_text(home);
  while (text.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    text = latest_log_text(home);
  }
  return text;
}

// Runs two echo calls of server fx (started with `args`) in one exec turn; the peak resident
// set of quorvane, and the stored events.
std::pair<std::uint64_t, std::vector<json>> echo_twice_measured(ExecFixture& fx, std::vector<std::string> args) {
  write_mcp(fx.home / ".quorvane/mcp.json", {{"fx", fixture_entry(std::move(args))}});
  fx.enqueue({.tool_calls = {{"call_search", "tool_search_tool", select_all({"mcp__fx__echo"})}}});
  fx.enqueue({.tool_calls = {{"call_0", "mcp__fx__echo", R"({"n":0})"}}});
  fx.enqueue({.tool_calls = {{"call_1", "mcp__fx__echo", R"({"n":1})"}}});
  fx.enqueue({.text = "done"});
  auto options = fx.options({"exec", "--jsonl", "--prompt", "use the mcp tools"});
  options.limit = 240s;
  // The sanitizer holds freed memory back for a while (256 MiB by default): with that
  // quarantine the resident set would measure how much was freed, not what is held.
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.env.emplace_back("ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") +
                                               "quarantine_size_mb=4");
  RunningProgram exec(quorvane_binary(), options);
  std::uint64_t peak = 0;
  {
    PeakResidentSampler sampler(exec.pid());
    auto run = exec.wait();
    peak = sampler.peak();
    EXPECT_EQ(run.status, 0) << run.err.substr(0, 2000);
  }
  return {peak, fx.stored_events()};
}

// A server that prints its log to standard output (256 MiB while idle, more lines of every
// kind that is no message during the calls): nothing of it is kept, quorvane grows no more
// than beside a quiet server, each call gets its own reply, and the log shows the first
// dropped lines cut and then says the rest go unrecorded.
TEST(HostileMcpStdio, OutputThatIsNoMessagesIsDroppedAndMemoryStaysBounded) {
  ExecFixture quiet;
  quiet.configure("openai_chat");
  auto [quiet_peak, quiet_events] = echo_twice_measured(quiet, {});
  ExecFixture fx;
  fx.configure("openai_chat");
  auto [peak, events] = echo_twice_measured(fx, {"--flood", std::to_string(256 << 20), "--junk-call-lines", "64"});
  for (int i = 0; i < 2; ++i) {
    json result = completed_result(events, "call_" + std::to_string(i));
    EXPECT_FALSE(result.value("is_error", true)) << result.dump().substr(0, 500);
    EXPECT_EQ(result.value("content", ""), "echo:{\"n\": " + std::to_string(i) + "}");
  }
  // Queued, the flood alone held more than 256 MiB.
  EXPECT_LT(peak, quiet_peak + (std::uint64_t{64} << 20))
      << "peak resident set " << (peak >> 20) << " MiB, beside a quiet server " << (quiet_peak >> 20) << " MiB";
  std::string logged = latest_log_text(fx.home.path());
  EXPECT_EQ(count(logged, "MCP server 'fx' wrote a line that is no JSON-RPC message"), 20u) << logged.substr(0, 3000);
  EXPECT_EQ(count(logged, "MCP server 'fx' keeps writing lines that are no JSON-RPC messages"), 1u);
  EXPECT_LT(logged.size(), std::size_t{64} << 10);
}

// A server that asks the client something in the middle of a call (a ping with a string id,
// a roots/list with a numeric id, a notification), over stdio and over HTTP: each request is
// answered at once and the call goes on to its own answer.
TEST(HostileMcpPeers, RequestsOfTheServerAreAnsweredAndTheCallGoesOn) {
  McpHttpPeer http;
  ExecFixture fx;
  fx.configure("openai_chat");
  auto log = fx.home / "stdin.log";
  write_mcp(fx.home / ".quorvane/mcp.json", {{"fx", fixture_entry({"--ask-client", "--log", log.string()})},
                                             {"peer", {{"type", "http"}, {"url", http.url()}}}});
  auto began = std::chrono::steady_clock::now();
  auto events = run_calls(fx, {{"tool_search_tool", select_all({"mcp__fx__echo", "mcp__peer__echo"})},
                               {"mcp__fx__echo", R"({"over":"stdio"})"},
                               {"mcp__peer__echo", R"({"over":"http"})"}});
  auto took = std::chrono::steady_clock::now() - began;
  json stdio = completed_result(events, "call_1");
  EXPECT_FALSE(stdio.value("is_error", true)) << stdio;
  EXPECT_EQ(stdio.value("content", ""), "echo:{\"over\": \"stdio\"}");
  json over_http = completed_result(events, "call_2");
  EXPECT_FALSE(over_http.value("is_error", true)) << over_http;
  EXPECT_EQ(over_http.value("content", ""), "echo:{\"over\":\"http\"}");
  std::string seen = read_file(log);
  EXPECT_NE(seen.find("reply: {\"id\":\"ping-1\",\"jsonrpc\":\"2.0\",\"result\":{}}\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("reply: {\"error\":{\"code\":-32601,\"message\":\"Method not found\"},\"id\":9001,"
                      "\"jsonrpc\":\"2.0\"}\n"),
            std::string::npos)
      << seen;
  EXPECT_EQ(http.replies(), (std::vector<std::string>{
                                R"({"id":"peer-ping-1","jsonrpc":"2.0","result":{}})",
                                R"({"error":{"code":-32601,"message":"Method not found"},"id":7001,"jsonrpc":"2.0"})"}));
  // Unanswered, each would have held its call for the whole request time-out.
  EXPECT_LT(took, 60s);
}

// Event streams that start with empty events, comments and retry fields (as many servers
// prime them) carry their answers; no empty event is taken for a message.
TEST(HostileMcpPeers, PrimedEventStreamsCarryTheirAnswers) {
  McpHttpPeer http(McpHttpPeer::Options{.tools = {"echo"}, .prime_streams = true, .ask_during_calls = false});
  ExecFixture fx;
  fx.configure("openai_chat");
  write_mcp(fx.home / ".quorvane/mcp.json", {{"peer", {{"type", "http"}, {"url", http.url()}}}});
  std::string search;
  json result = search_and_call(fx, "mcp__peer__echo", R"({"primed":true})", &search);
  EXPECT_TRUE(search.starts_with("Matched 1 MCP tool(s) for query 'select:mcp__peer__echo' out of 1 total.")) << search;
  EXPECT_FALSE(result.value("is_error", true)) << result;
  EXPECT_EQ(result.value("content", ""), "echo:{\"primed\":true}");
}

// Every request of an HTTP session has an id of its own (the peer refuses one used twice),
// and every item of a result reaches the model as a short text.
TEST(HostileMcpPeers, EveryRequestHasItsOwnIdAndEveryResultItemReachesTheModel) {
  McpHttpPeer http(McpHttpPeer::Options{.tools = {"echo", "rich"}, .ask_during_calls = false});
  ExecFixture fx;
  fx.configure("openai_chat");
  write_mcp(fx.home / ".quorvane/mcp.json", {{"peer", {{"type", "http"}, {"url", http.url()}}}});
  auto events = run_calls(fx, {{"tool_search_tool", select_all({"mcp__peer__echo", "mcp__peer__rich"})},
                               {"mcp__peer__echo", R"({"n":1})"},
                               {"mcp__peer__echo", R"({"n":2})"},
                               {"mcp__peer__rich", "{}"}});
  for (int i = 1; i <= 2; ++i) {
    json result = completed_result(events, "call_" + std::to_string(i));
    EXPECT_EQ(result.value("content", ""), "echo:{\"n\":" + std::to_string(i) + "}") << result;
  }
  EXPECT_EQ(http.reused_ids(), 0u);
  EXPECT_EQ(http.requests(),
            (std::vector<std::string>{"initialize 1", "tools/list 2", "tools/call 3", "tools/call 4", "tools/call 5"}));
  const std::string rich_text =
      "Here are 2 resource links\n[resource link: Resource 1 (test://static/resource/1)]\n"
      "[resource link: Resource 2 (test://static/resource/2)]\nembedded text\n[image: image/png, 8 bytes]";
  json rich = completed_result(events, "call_3");
  EXPECT_EQ(rich.value("content", ""), rich_text) << rich;
  auto requests = fx.model.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_NE(requests[4].body.find("test://static/resource/2"), std::string::npos) << requests[4].body.substr(0, 3000);
}

// A stdio server that exits while idle is reaped and logged with its status as it exits,
// while `server` runs on (no zombie waits for the next call).
TEST(HostileMcpStdio, AServerThatExitsIsReapedAndLoggedWhenItExits) {
  ServerFixture fx;
  fx.configure("openai_chat");
  auto pid_file = fx.home / "fx.pid";
  // Long enough after its start to be past the handshake and the listing on a slow machine.
  write_mcp(fx.home / ".quorvane/mcp.json", {{"fx", fixture_entry({"--pidfile", pid_file.string(), "--exit-after", "3"})}});
  fx.start();
  auto created = fx.call("POST", "/api/sessions", json{{"workingDir", fx.project.string()}}.dump());
  ASSERT_EQ(created.status, 200u) << created.body;
  for (int i = 0; i < 1500 && (!fs::exists(pid_file) || read_file(pid_file).empty()); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(pid_file));
  int pid = std::stoi(read_file(pid_file));
  const std::string line = "MCP server 'fx' exited (exit status 7); the next call starts it again";
  std::string logged = wait_for_log(fx.home.path(), line);
  EXPECT_NE(logged.find(line), std::string::npos) << logged.substr(0, 3000);
  // kill(pid, 0) succeeds on a zombie; it fails once the process was reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "the exited server " << pid << " is still a zombie";
  fx.stop();
}

// The next call after a server died starts it again and succeeds.
TEST(HostileMcpStdio, TheCallAfterAServerDiedStartsItAgain) {
  ExecFixture fx;
  fx.configure("openai_chat");
  auto log = fx.home / "stdin.log";
  write_mcp(fx.home / ".quorvane/mcp.json", {{"fx", fixture_entry({"--exit-after-call", "--log", log.string()})}});
  auto events = run_calls(fx, {{"tool_search_tool", select_all({"mcp__fx__echo"})},
                               {"mcp__fx__echo", R"({"n":1})"},
                               {"mcp__fx__echo", R"({"n":2})"}});
  for (int i = 1; i <= 2; ++i) {
    json result = completed_result(events, "call_" + std::to_string(i));
    EXPECT_FALSE(result.value("is_error", true)) << result;
    EXPECT_EQ(result.value("content", ""), "echo:{\"n\": " + std::to_string(i) + "}") << result;
  }
  EXPECT_EQ(count(read_file(log), "\"method\":\"initialize\""), 2u);
  EXPECT_NE(latest_log_text(fx.home.path()).find("MCP server 'fx' exited (exit status 7)"), std::string::npos);
}

// What the model is offered, it can call: a name over 64 characters is left out with one
// warning naming the server; each name goes into a request once; a tool list cut at its page
// limit says so in the log and in the search result.
TEST(HostileMcpStdio, OnlyToolsThatCanBeCalledAreOfferedEachOnce) {
  ExecFixture fx;
  fx.configure("openai_chat");
  std::string long_a(70, 'a'), long_b(80, 'b');
  std::string tools = "echo," + long_a + "," + long_b;
  for (int i = 0; i < 101; ++i) tools += ",t" + std::to_string(i);
  auto tools_file = fx.home / "tools.txt";
  write_file(tools_file, tools);
  write_mcp(fx.home / ".quorvane/mcp.json",
            {{"fx", fixture_entry({"--tools-file", tools_file.string(), "--pages", "104"})}});
  std::string search;
  search_and_call(fx, "mcp__fx__echo", R"({"text":"hi"})", &search);
  auto requests = fx.model.requests();
  ASSERT_FALSE(requests.empty());
  const std::string& first = requests[0].body;
  auto around = [&first](const std::string& needle) {
    std::string shown;
    for (std::size_t at = first.find(needle); at != std::string::npos; at = first.find(needle, at + 1)) {
      shown += "..." + first.substr(at < 200 ? 0 : at - 200, 400) + "...\n";
    }
    return shown;
  };
  EXPECT_EQ(count(first, "mcp__fx__echo"), 1u) << around("mcp__fx__echo");
  EXPECT_EQ(count(first, "mcp__fx__t0\\n"), 1u) << around("mcp__fx__t0");
  EXPECT_EQ(first.find(long_a), std::string::npos);
  EXPECT_EQ(first.find("mcp__fx__t99"), std::string::npos);  // on a page past the limit
  std::string logged = latest_log_text(fx.home.path());
  EXPECT_NE(logged.find("skip 2 MCP tool(s) from server fx whose names cannot be registered (a tool name is 1 to 64 "
                        "letters, digits, '_' or '-'): mcp__fx__" + long_a + ", mcp__fx__" + long_b),
            std::string::npos)
      << logged.substr(0, 3000);
  const std::string cut = "the tool list of MCP server fx was cut at 100 pages; the tools of later pages are not offered";
  EXPECT_NE(logged.find(cut), std::string::npos);
  EXPECT_TRUE(search.ends_with("\nThe tool list of MCP server fx was cut at 100 pages: tools of later pages cannot be found."))
      << search.substr(search.size() > 400 ? search.size() - 400 : 0);
  EXPECT_TRUE(search.starts_with("Matched 1 MCP tool(s) for query 'select:mcp__fx__echo' out of 98 total.")) << search.substr(0, 200);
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
