// `quorvane server` as a black box: the built executable in a temporary home with the
// scripted model server configured, reached over loopback by a small HTTP client.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <regex>
#include <thread>

#include "cli/exec_fixture.hpp"
#include "cli/server_fixture.hpp"
#include "core/json/nlohmann.hpp"
#include "testing/eventually.hpp"
#include "testing/http_client.hpp"
#include "testing/process_probes.hpp"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

// Each test gets a home directory of its own and runs the built server in it. The tests ask for
// port 0, so the real port and the token are known only from run.json: a test starts a server,
// waits for that file, and then makes its calls with what it read. The server ends through the
// shutdown route or a signal, and its log can be checked once wait() has returned.
class ServerEndToEnd : public ::testing::Test {
 protected:
  ServerEndToEnd() { fixture.configure("openai_chat"); }

  std::filesystem::path run_file() const { return fixture.home / ".quorvane/run.json"; }

  std::unique_ptr<RunningProgram> start(std::vector<std::string> args = {"server", "--addr", "127.0.0.1:0"},
                                        std::vector<std::pair<std::string, std::string>> env = {}) {
    auto options = fixture.options(std::move(args));
    for (auto& [k, v] : options.env) {
      // The tests look for start and stop messages in the output, so the level already in the
      // options is replaced in place. Entries from `env` are appended afterwards.
      if (k == "QUORVANE_LOG") v = "info";
    }
    for (auto& e : env) options.env.push_back(e);
    options.limit = std::chrono::seconds(60);
    return std::make_unique<RunningProgram>(quorvane_binary(), options);
  }

  // Waits until the server has published its discovery file.
  RunFile wait_for_run_file() {
    // The full qualification is needed: inside the class the plain name finds this member, which
    // takes no argument, and not the free function.
    auto written = quorvane::testing::wait_for_run_file(fixture.home.path());
    // ASSERT macros cannot be used in a function that returns a value, so a missing file is
    // recorded as a failure and the test goes on with an empty RunFile. That is why callers check
    // the port against 0 before using it.
    if (!written) ADD_FAILURE() << "run.json did not appear";
    return written.value_or(RunFile{});
  }

  // Only builds the request; nothing is sent until it is passed to http_call or to a connection's
  // send.
  HttpCall call(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return HttpCall{std::move(method), std::move(target), std::move(headers), {}};
  }

  // Every server a test starts shares this home, and so competes for the same run.json.
  ExecFixture fixture;
};

TEST_F(ServerEndToEnd, ServesBehindTheTokenAndStopsThroughTheShutdownRoute) {
  auto server = start();
  auto info = wait_for_run_file();
  ASSERT_NE(info.port, 0);
  // regex_match must cover the whole text, so extra keys, another key order or a trailing newline
  // would fail here.
  EXPECT_TRUE(std::regex_match(info.raw, std::regex(R"(\{"authToken":"[0-9a-f]{32}","port":[0-9]+\})"))) << info.raw;
  struct stat st {};
  ASSERT_EQ(::stat(run_file().c_str(), &st), 0);
  // The mask drops the file type bits. The file holds the token, so only its owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(run_file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string bearer = "Bearer " + info.token;
  const std::string refusal = R"({"code":"unauthorized","message":"Invalid or missing auth token"})";
  // No header, a lower-case scheme, two spaces, and a wrong header ahead of the right one: the
  // last case shows that a valid second header does not make up for a bad first.
  for (const auto& headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {},
           {{"Authorization", "bearer " + info.token}},
           {{"Authorization", "Bearer  " + info.token}},
           {{"Authorization", "Bearer nope"}, {"Authorization", bearer}},
       }) {
    // GET is the wrong method for this route and gets 405 with a token, as seen below. The 401
    // here shows that the token is checked before the method.
    auto reply = http_call(info.port, call("GET", "/api/shutdown", headers));
    EXPECT_EQ(reply.status, 401u);
    EXPECT_EQ(reply.body, refusal);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
  }
  HttpConnection kept(info.port);  // one connection, several requests
  auto missing = kept.send(call("GET", "/api/nothing", {{"Authorization", bearer}}));
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, "");
  auto wrong_method = kept.send(call("GET", "/api/shutdown", {{"Authorization", bearer}}));
  EXPECT_EQ(wrong_method.status, 405u);
  EXPECT_EQ(wrong_method.body, "");
  // Browsers send a preflight without credentials, so it has to be answered without a token.
  auto preflight = kept.send(call("OPTIONS", "/api/sessions", {{"Origin", "http://127.0.0.1:5173"}}));
  EXPECT_EQ(preflight.status, 200u);
  EXPECT_EQ(preflight.body, "");
  EXPECT_EQ(preflight.header("access-control-allow-origin"), "http://127.0.0.1:5173");
  EXPECT_EQ(preflight.header("access-control-allow-methods"), "GET,POST,DELETE,OPTIONS");
  EXPECT_EQ(preflight.header("access-control-allow-headers"), "content-type,authorization,cache-control");

  auto stopping = kept.send(call("POST", "/api/shutdown", {{"Authorization", bearer}}));
  EXPECT_EQ(stopping.status, 204u);
  EXPECT_EQ(stopping.body, "");
  EXPECT_FALSE(stopping.header("Content-Length"));
  auto result = server->wait();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(std::filesystem::exists(run_file()));
  auto log = result.out + result.err;
  EXPECT_NE(log.find("HTTP server ready at http://127.0.0.1:" + std::to_string(info.port)), std::string::npos) << log;
  // The token has 32 characters, so substr(28) is its last four; the log shows eight characters in
  // all.
  EXPECT_NE(log.find("Auth token: " + info.token.substr(0, 4) + "..." + info.token.substr(28)), std::string::npos);
  EXPECT_EQ(log.find(info.token), std::string::npos);
  EXPECT_NE(log.find("shutdown requested via HTTP"), std::string::npos);
  EXPECT_NE(log.find("graceful shutdown triggered"), std::string::npos);
}

TEST_F(ServerEndToEnd, InterruptAndTerminateStopLikeTheShutdownRoute) {
  for (int signal : {SIGINT, SIGTERM}) {
    auto server = start();
    auto info = wait_for_run_file();
    ASSERT_NE(info.port, 0);
    // Status 0, and not 128 plus the signal number, shows that the server handled the signal and
    // was not ended by it.
    server->kill(signal);
    auto result = server->wait();
    EXPECT_EQ(result.status, 0) << signal << result.err;
    EXPECT_FALSE(std::filesystem::exists(run_file())) << signal;
    EXPECT_NE((result.out + result.err).find("graceful shutdown triggered"), std::string::npos);
  }
}

TEST_F(ServerEndToEnd, ShortTokenIsNeverLoggedAndAForeignRunFileStays) {
  // At six characters, showing the first four and last four ("Zq8x" and "8xW2") would give away
  // the whole token, so the log must redact it entirely.
  auto server = start({"server", "--addr", "127.0.0.1:0"}, {{"QUORVANE_HTTP_TOKEN", "Zq8xW2"}});
  auto info = wait_for_run_file();
  EXPECT_EQ(info.token, "Zq8xW2");
  // Another server took the file over in the meantime.
  write_file(run_file(), R"({"authToken":"someone-else","port":1})");
  // The port and token were read before the file was overwritten, so the call still reaches this
  // server.
  EXPECT_EQ(http_call(info.port, call("POST", "/api/shutdown", {{"Authorization", "Bearer Zq8xW2"}})).status, 204u);
  auto result = server->wait();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(read_file(run_file()), R"({"authToken":"someone-else","port":1})");
  auto log = result.out + result.err;
  EXPECT_NE(log.find("Auth token: <redacted>"), std::string::npos) << log;
  EXPECT_EQ(log.find("Zq8x"), std::string::npos);
}

TEST_F(ServerEndToEnd, NonLoopbackAddressWarnsAndBusyAddressFails) {
  auto open = start({"server", "--addr", "0.0.0.0:0"});
  auto info = wait_for_run_file();
  ASSERT_NE(info.port, 0);
  // There is no wait for run.json here: the first server's file is already in place and would be
  // taken for this one's.
  auto busy = start({"server", "--addr", "127.0.0.1:" + std::to_string(info.port)});
  auto refused = busy->wait();
  EXPECT_EQ(refused.status, 1);
  auto busy_log = refused.out + refused.err;
  EXPECT_NE(busy_log.find("failed to bind HTTP server at 127.0.0.1:" + std::to_string(info.port)), std::string::npos)
      << busy_log;
  EXPECT_NE(busy_log.find("Server failed: "), std::string::npos);
  // The first server's file is untouched by the one that failed.
  EXPECT_EQ(read_file(run_file()), info.raw);

  EXPECT_EQ(http_call(info.port, call("POST", "/api/shutdown", {{"Authorization", "Bearer " + info.token}})).status,
            204u);
  auto result = open->wait();
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.err.find("warning: HTTP server listens on 0.0.0.0:"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("tool execution"), std::string::npos);
}

// A server that cannot bind ends at once, possibly while the HTTP client library is still
// being set up on a thread of its own; its exit waits for that set-up instead of tearing the
// TLS library down under it (which crashed the process). The set-up is held up here by a
// TLS configuration file that is a pipe nobody has opened for writing yet.
TEST_F(ServerEndToEnd, AFailedStartWaitsForTheLibrarySetUpBeforeItExits) {
  auto open = start();
  auto info = wait_for_run_file();
  ASSERT_NE(info.port, 0);
  const auto fifo = fixture.home / "tls.cnf";
  // Opening a pipe for reading blocks until someone opens it for writing, which keeps the set-up
  // waiting for as long as the test wants.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto busy = start({"server", "--addr", "127.0.0.1:" + std::to_string(info.port)}, {{"OPENSSL_CONF", fifo.string()}});
  // Gives the second server time to fail its bind and reach its exit while the set-up is still
  // blocked.
  std::this_thread::sleep_for(1500ms);
  EXPECT_GT(busy->resident_kib(), 0u) << "the process ended while its set-up was still running";
  // Opening the pipe for writing (and closing it) lets the set-up read an empty configuration
  // and finish; without a reader left there is nothing to let go.
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  // With O_NONBLOCK, opening for writing fails at once when there is no reader, so the descriptor
  // may be -1.
  if (writer >= 0) ::close(writer);
  auto refused = busy->wait();
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_NE((refused.out + refused.err).find("failed to bind HTTP server"), std::string::npos) << refused.err;

  EXPECT_EQ(http_call(info.port, call("POST", "/api/shutdown", {{"Authorization", "Bearer " + info.token}})).status,
            204u);
  EXPECT_EQ(open->wait().status, 0);
}

TEST_F(ServerEndToEnd, AnOpenConversationStreamDoesNotHoldUpTheShutdown) {
  fixture.enqueue({.text = "Hello"});
  // This run leaves a stored session in the shared home, which the server started below can then
  // stream.
  ASSERT_EQ(fixture.run({"exec", "--prompt", "hi"}).status, 0);
  std::string session_id;
  for (const auto& event : fixture.stored_events()) {
    if (event.contains("session_id")) session_id = event["session_id"];
  }
  ASSERT_FALSE(session_id.empty());

  auto server = start();
  auto info = wait_for_run_file();
  HttpConnection stream(info.port);
  stream.write_raw("GET /api/sessions/" + session_id + "/stream HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                   info.token + "\r\n\r\n");
  // The stream stays open after its headers, so only the head is read before the shutdown is
  // requested.
  auto head = stream.read_until("\r\n\r\n");
  ASSERT_NE(head.find("200 OK"), std::string::npos) << head;
  EXPECT_NE(head.find("text/event-stream"), std::string::npos);

  auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(http_call(info.port, call("POST", "/api/shutdown", {{"Authorization", "Bearer " + info.token}})).status,
            204u);
  // The client has not closed its stream, so the server has to end it by itself to exit.
  auto result = server->wait();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
  EXPECT_NE(stream.read_until_close().find("0\r\n\r\n"), std::string::npos);  // the chunked body was ended
  EXPECT_FALSE(std::filesystem::exists(run_file()));
}

// A terminal a turn left open ends with the shutdown route: the server exits cleanly and the
// terminal's shell does not outlive it.
TEST(ServerTerminals, ATerminalLeftOpenEndsWithTheShutdown) {
  ServerFixture fx;
  fx.configure("openai_chat");
  auto config = fx.config_file();
  // Nobody answers approval questions in this test, so a tool call that asked would keep the turn
  // from completing.
  config["runtime"]["approvalMode"] = "yolo";
  write_file(fx.home / ".quorvane/config.json", config.dump(2));
  for (const auto& turn : open_terminal_turns(fx.project)) fx.enqueue(turn);
  fx.start();
  auto created = fx.call("POST", "/api/sessions", nlohmann::json{{"workingDir", fx.project.string()}}.dump());
  ASSERT_EQ(created.status, 200u) << created.body;
  const std::string id = created.json().value("sessionId", "");
  auto accepted = fx.call("POST", "/api/sessions/" + id + "/prompt", R"({"text":"open a terminal and leave it"})");
  ASSERT_EQ(accepted.status, 200u) << accepted.body;
  // The prompt request is accepted before the turn is over, so the end of the turn is read from
  // the stored events. The home holds a single session, so the first turn_completed found belongs
  // to it.
  auto turn_completed = [&] {
    for (const auto& e : fx.stored_events())
      if (e["payload"].value("type", "") == "turn_completed") return true;
    return false;
  };
  ASSERT_TRUE(eventually(turn_completed, 60s)) << fx.server->output_so_far();
  pid_t shell = read_pid(fx.project / "term.pid");
  ASSERT_GT(shell, 0);
  auto result = fx.stop();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(process_ended(shell, 10s)) << "terminal shell " << shell << " outlived the server";
}

}  // namespace
}  // namespace quorvane::testing
