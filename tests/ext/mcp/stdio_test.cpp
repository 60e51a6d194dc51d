// The stdio transport against a scripted server process: the exact lines it receives, ids,
// time-outs bounded from the send, late replies, stderr tails, stopping and reaping, dead
// servers, and pagination of tools/list. The server also plays the hostile peer: it floods
// standard output with lines that are no messages, sends requests of its own in the middle
// of a call, and dies while idle.
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "ext/mcp/transport.hpp"
#include "log/log.hpp"
#include "support/async/runtime.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::ext::mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using quorvane::testing::read_file;
using quorvane::testing::ScopedEnv;
using quorvane::testing::TempDir;

std::string fixture() { return quorvane::testing::data_dir() + "/mcp/fixture_server.py"; }

// The system interpreter, isolated: it starts quickest.
std::string python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

McpServerConfig stdio_server(std::vector<std::string> args, const std::string& name = "fx") {
  McpServerConfig config;
  config.name = name;
  config.command = python();
  config.args = {"-I", "-S", fixture()};
  config.args.insert(config.args.end(), args.begin(), args.end());
  return config;
}

bool alive(int pid) { return ::kill(pid, 0) == 0; }

int read_pid(const fs::path& file) {
  for (int i = 0; i < 500 && !fs::exists(file); ++i) std::this_thread::sleep_for(10ms);
  return std::stoi(read_file(file));
}

class McpStdioTest : public ::testing::Test {
 protected:
  support::Runtime runtime{2};
  TempDir dir;

  // Starts and handshakes with a generous time-out (a loaded machine starts processes
  // slowly), then applies `timeout` to the requests that follow.
  std::shared_ptr<McpStdioServer> start(const McpServerConfig& config, std::chrono::milliseconds timeout = 20000ms) {
    auto started = McpStdioServer::start(config, 20000ms);
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().text());
    auto server = *started;
    auto shaken = runtime.block_on(server->handshake());
    EXPECT_TRUE(shaken.has_value()) << (shaken ? "" : shaken.error().text());
    server->set_request_timeout(timeout);
    return server;
  }
  McpResult<json> call(const std::shared_ptr<McpStdioServer>& s, json arguments) {
    return runtime.block_on([](std::shared_ptr<McpStdioServer> s, json arguments) -> support::Awaitable<McpResult<json>> {
      support::AsyncMutexGuard guard = co_await s->request_lock.lock();
      std::uint64_t id = s->next_id.fetch_add(1);
      auto requesting = s->request(build_tools_call_request(id, "echo", std::move(arguments)), id);
      auto answer = co_await std::move(requesting);
      co_return answer;
    }(s, std::move(arguments)));
  }
};

TEST_F(McpStdioTest, TheServerReceivesExactlyTheHandshakeThenListAndCallLines) {
  auto log = dir / "stdin.log";
  auto s = start(stdio_server({"--log", log.string()}));
  auto tools = runtime.block_on(stdio_list_tools(s));
  ASSERT_TRUE(tools.has_value());
  ASSERT_EQ(tools->tools.size(), 1u);
  auto answer = call(s, json{{"text", "hi"}});
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ((*answer)["content"][0]["text"], "echo:{\"text\": \"hi\"}");
  runtime.block_on(s->stop());
  EXPECT_EQ(read_file(log),
            compact_json(build_initialize_request()) + "\n" +
                R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})" "\n"
                R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})" "\n"
                R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"text":"hi"},"name":"echo"}})" "\n");
}

TEST_F(McpStdioTest, ALateReplyIsSkippedByTheNextRequest) {
  auto s = start(stdio_server({"--late-call", "1", "--stderr", "warming up"}), 500ms);
  auto first = call(s, json{{"n", 1}});
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().text(), "MCP request 2 timed out after 500ms; stderr tail: warming up");
  // The held reply to id 2 arrives first, then the reply to id 3.
  auto second = call(s, json{{"n", 2}});
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ((*second)["content"][0]["text"], "echo:{\"n\": 2}");
  runtime.block_on(s->stop());
}

TEST_F(McpStdioTest, NotificationsDoNotExtendTheTimeOut) {
  // Three notifications 300 ms apart: each would restart a 500 ms wait; the whole request
  // still ends at 500 ms after its send.
  auto s = start(stdio_server({"--notify-call", "0.3"}), 500ms);
  auto began = std::chrono::steady_clock::now();
  auto answer = call(s, json::object());
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, McpError::Kind::Timeout);
  EXPECT_LT(took, 850ms);
  runtime.block_on(s->stop());
}

TEST_F(McpStdioTest, ServerFailuresBecomeErrorsOfTheRequest) {
  {
    auto s = start(stdio_server({"--call-error"}));
    auto answer = call(s, json::object());
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().text(), "MCP server returned JSON-RPC error -32601: Method not found; stderr tail: ");
    runtime.block_on(s->stop());
  }
  {
    // A line that is no message answers nothing: the request waits for its own reply.
    auto s = start(stdio_server({"--junk-call"}), 500ms);
    auto answer = call(s, json::object());
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, McpError::Kind::Timeout) << answer.error().text();
    runtime.block_on(s->stop());
  }
  {
    // A server that dies: the request fails, a later write is an error (no SIGPIPE), and the
    // server no longer counts as running.
    auto s = start(stdio_server({"--exit-on-call", "--stderr", "bye"}));
    auto answer = call(s, json::object());
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().text(), "MCP stdout closed before response 2; stderr tail: bye");
    for (int i = 0; i < 200 && s->is_running(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(s->is_running());
    auto again = call(s, json::object());
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().kind == McpError::Kind::Write || again.error().kind == McpError::Kind::StdoutClosed)
        << again.error().text();
    runtime.block_on(s->stop());
  }
  auto missing = McpStdioServer::start(McpServerConfig{.name = "nope", .command = "/no/such/program"}, 20000ms);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().text().starts_with("spawn MCP server 'nope': ")) << missing.error().text();
}

TEST_F(McpStdioTest, StoppingClosesInputThenKillsAfterTheGraceAndReaps) {
  auto polite_pid = dir / "polite.pid";
  auto stubborn_pid = dir / "stubborn.pid";
  auto polite = start(stdio_server({"--pidfile", polite_pid.string()}));
  auto stubborn = start(stdio_server({"--pidfile", stubborn_pid.string(), "--ignore-eof"}));
  int p1 = read_pid(polite_pid), p2 = read_pid(stubborn_pid);

  auto began = std::chrono::steady_clock::now();
  runtime.block_on(polite->stop());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 450ms);  // it exited at end of input
  EXPECT_FALSE(alive(p1));                                     // and was reaped (no zombie)

  began = std::chrono::steady_clock::now();
  runtime.block_on(stubborn->stop());
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 2000ms);
  EXPECT_FALSE(alive(p2));

  // A failed handshake and a dropped last handle leave nothing behind either.
  auto refused_pid = dir / "refused.pid";
  McpServerPool pool(20000ms);
  auto refused = runtime.block_on(pool.connect(stdio_server({"--init-error", "--pidfile", refused_pid.string(), "--ignore-eof"})));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "MCP server returned JSON-RPC error -32000: init refused; stderr tail: ");
  EXPECT_FALSE(alive(read_pid(refused_pid)));

  auto dropped_pid = dir / "dropped.pid";
  {
    auto dropped = start(stdio_server({"--pidfile", dropped_pid.string(), "--ignore-eof"}));
    read_pid(dropped_pid);
  }
  int p3 = read_pid(dropped_pid);
  for (int i = 0; i < 300 && alive(p3); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(p3));
}

TEST_F(McpStdioTest, PoolSharesEqualSettingsReplacesDeadServersAndFollowsPages) {
  McpServerPool pool(20000ms);
  auto pid_file = dir / "pid";
  auto a = stdio_server({"--pidfile", pid_file.string(), "--tools", "t1,t2,t3,t4,t5", "--pages", "3"}, "a");
  auto b = a;
  b.name = "b";
  ASSERT_TRUE(runtime.block_on(pool.connect(a)).has_value());
  ASSERT_TRUE(runtime.block_on(pool.connect(b)).has_value());
  EXPECT_EQ(runtime.block_on(pool.all()).size(), 1u);
  auto connection = runtime.block_on(pool.lookup(b));
  ASSERT_TRUE(connection.has_value());
  auto stdio = std::get<std::shared_ptr<McpStdioServer>>(*connection);
  auto tools = runtime.block_on(stdio_list_tools(stdio));
  ASSERT_TRUE(tools.has_value());
  std::vector<std::string> names;
  for (const auto& t : tools->tools) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"t1", "t2", "t3", "t4", "t5"}));
  EXPECT_FALSE(tools->cut);

  int first = read_pid(pid_file);
  ::kill(first, SIGKILL);
  for (int i = 0; i < 200 && stdio->is_running(); ++i) std::this_thread::sleep_for(10ms);
  fs::remove(pid_file);
  ASSERT_TRUE(runtime.block_on(pool.connect(a)).has_value());
  int second = read_pid(pid_file);
  EXPECT_NE(first, second);
  runtime.block_on(pool.shutdown());
  EXPECT_TRUE(runtime.block_on(pool.all()).empty());
  EXPECT_FALSE(alive(second));
}

// Standard output full of lines that are no messages (a server printing its log there, broken
// JSON, responses to ids that are not ours, bare values) is dropped as it arrives: nothing of
// it waits in the queue to fail a later call, and only the first lines get a log record.
TEST_F(McpStdioTest, LinesThatAreNoMessagesAreDroppedAndLoggedCut) {
  log::ScopedCapture capture;
  auto s = start(stdio_server({"--flood", std::to_string(8 << 20), "--junk-call-lines", "40"}));
  for (int round = 0; round < 2; ++round) {
    auto answer = call(s, json{{"round", round}});
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    EXPECT_EQ((*answer)["content"][0]["text"], "echo:{\"round\": " + std::to_string(round) + "}");
  }
  runtime.block_on(s->stop());
  std::size_t dropped = 0, closing = 0;
  std::string first;
  for (const auto& record : capture.sink().records()) {
    if (record.message.starts_with("MCP server 'fx' wrote a line that is no JSON-RPC message")) {
      if (first.empty()) first = record.message;
      EXPECT_LT(record.message.size(), kMaxLoggedLineBytes + 200) << record.message.substr(0, 400);
      ++dropped;
    }
    if (record.message.starts_with("MCP server 'fx' keeps writing lines that are no JSON-RPC messages")) ++closing;
  }
  EXPECT_EQ(dropped, kMaxLoggedDroppedLines);
  EXPECT_EQ(closing, 1u);
  EXPECT_TRUE(first.starts_with("MCP server 'fx' wrote a line that is no JSON-RPC message (not a JSON object); "
                                "dropped: server log: xxx"))
      << first;
  EXPECT_NE(first.find("bytes in all)"), std::string::npos) << first;
}

// A request of the server in the middle of a call is answered at once on its standard input,
// whatever its id, and the call goes on to its own reply.
TEST_F(McpStdioTest, RequestsOfTheServerAreAnsweredAndTheCallGoesOn) {
  auto log = dir / "stdin.log";
  auto s = start(stdio_server({"--ask-client", "--log", log.string()}), 5000ms);
  auto answer = call(s, json{{"text", "hi"}});
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ((*answer)["content"][0]["text"], "echo:{\"text\": \"hi\"}");
  std::string seen = read_file(log);
  EXPECT_NE(seen.find("reply: {\"id\":\"ping-1\",\"jsonrpc\":\"2.0\",\"result\":{}}\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("reply: {\"error\":{\"code\":-32601,\"message\":\"Method not found\"},\"id\":9001,"
                      "\"jsonrpc\":\"2.0\"}\n"),
            std::string::npos)
      << seen;
  runtime.block_on(s->stop());
}

// A server that exits while idle is reaped (no zombie) and logged with its status when it
// exits, not at the next call; the next connect starts a new one.
TEST_F(McpStdioTest, AServerThatExitsIsReapedAndLoggedWhenItExits) {
  log::ScopedCapture capture;
  auto pid_file = dir / "pid";
  McpServerPool pool(20000ms);
  auto config = stdio_server({"--pidfile", pid_file.string(), "--exit-after", "1"});
  ASSERT_TRUE(runtime.block_on(pool.connect(config)).has_value());
  int first = read_pid(pid_file);
  const std::string line = "MCP server 'fx' exited (exit status 7); the next call starts it again";
  for (int i = 0; i < 1000 && !capture.sink().contains(log::Level::warn, line); ++i) std::this_thread::sleep_for(10ms);
  std::string logged;
  for (const auto& record : capture.sink().records()) logged += record.message + "\n";
  EXPECT_NE(logged.find(line + "\n"), std::string::npos) << logged;
  // kill(pid, 0) succeeds on a zombie: it fails only once the process was reaped.
  EXPECT_FALSE(alive(first)) << "the exited server was not reaped";
  fs::remove(pid_file);
  ASSERT_TRUE(runtime.block_on(pool.connect(config)).has_value());
  EXPECT_NE(read_pid(pid_file), first);
  runtime.block_on(pool.shutdown());
}

// A server gets the environment shell commands get: this program's secrets are left out,
// unless the entry names one back.
TEST_F(McpStdioTest, TheEnvironmentLeavesOutSecretsTheEntryDoesNotNameBack) {
  ScopedEnv openai("OPENAI_API_KEY", "sk-parent");
  ScopedEnv anthropic("ANTHROPIC_API_KEY", "sk-ant-parent");
  ScopedEnv token("QUORVANE_HTTP_TOKEN", "http-token");
  ScopedEnv plain("MCP_TEST_PLAIN", "kept");
  auto dump = dir / "env.json";
  auto config = stdio_server({"--env-dump", dump.string()});
  config.env = {{"OPENAI_API_KEY", "sk-named-back"}, {"MCP_TEST_OWN", "own"}};
  auto s = start(config);
  runtime.block_on(s->stop());
  json env = json::parse(read_file(dump));
  EXPECT_FALSE(env.contains("ANTHROPIC_API_KEY")) << env.dump();
  EXPECT_FALSE(env.contains("QUORVANE_HTTP_TOKEN")) << env.dump();
  EXPECT_FALSE(env.contains("QUORVANE_TOOL_PROCESS")) << env.dump();
  EXPECT_EQ(env.value("OPENAI_API_KEY", ""), "sk-named-back");
  EXPECT_EQ(env.value("MCP_TEST_OWN", ""), "own");
  EXPECT_EQ(env.value("MCP_TEST_PLAIN", ""), "kept");
  EXPECT_TRUE(env.contains("PATH"));
}

TEST(McpToolPages, AListThatNeverEndsIsCutAtThePageLimit) {
  support::Runtime runtime{1};
  std::size_t asked = 0;
  auto listing = runtime.block_on(collect_tool_pages([&](std::optional<std::string>) -> support::Awaitable<McpResult<json>> {
    ++asked;
    co_return json{{"tools", {{{"name", "t" + std::to_string(asked)}}}}, {"nextCursor", "more"}};
  }));
  ASSERT_TRUE(listing.has_value());
  EXPECT_TRUE(listing->cut);
  EXPECT_EQ(asked, kMaxToolListPages);
  EXPECT_EQ(listing->tools.size(), kMaxToolListPages);
}

}  // namespace
}  // namespace quorvane::ext::mcp
