// The HTTP transport against a loopback server that answers from a script: JSON and
// event-stream replies, the session id and protocol version it carries, error texts (status,
// body cut, URL without user info and query), time-outs, an event stream left open, and the
// session renewal after a 404. Against the hostile peer of tests/testing: primed streams,
// the server's own requests in a call's stream, ids refused when used twice.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "ext/mcp/transport.hpp"
#include "support/async/runtime.hpp"
#include "testing/mcp_http_peer.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::ext::mcp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// One request as LoopbackHttp::handle parsed it. Header names are lower-cased there, so the tests
// must look them up in lower case; a header sent twice keeps its last value.
struct SeenRequest {
  std::map<std::string, std::string> headers;  // lower-case names
  // Holds nlohmann's discarded value when the bytes were not JSON, because handle() parses without
  // exceptions.
  json body;
};

// What the script answers: the whole response text, and how long to keep the connection
// open after writing it.
struct Reply {
  // Sent byte for byte, so a script can leave out Content-Length to imitate an open stream, or
  // leave this empty to send nothing.
  std::string raw;
  std::chrono::milliseconds hold{0};
};

// Builds a complete response whose Content-Length is counted from the body. An empty type leaves
// the Content-Type header out, and each entry of extra is a whole header line without its line
// end.
Reply reply(int status, const std::string& type, const std::string& body, std::vector<std::string> extra = {}) {
  // The reason phrase on the wire is just "X", so a text such as "401 Unauthorized" in a client
  // error must come from the client's own status table.
  std::string raw = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  if (!type.empty()) raw += "Content-Type: " + type + "\r\n";
  for (auto& h : extra) raw += h + "\r\n";
  // handle() serves one request per connection and then closes it, which "Connection: close"
  // announces to the client.
  raw += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return {raw};
}

// Text of a successful JSON-RPC response. The id must equal that of the request being answered,
// unless a mismatch is what the test wants.
std::string rpc(std::uint64_t id, json result) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}.dump();
}

// One thread accepts and a further thread handles each connection: it reads a request, records it
// in seen_, asks the script and sends the reply. The script runs on handler threads and outside
// mutex_, so state it captures gets no protection from this class.
class LoopbackHttp {
 public:
  // The socket listens and port_ is known before the constructor returns, so url() can be used at
  // once and an early connection waits in the backlog.
  explicit LoopbackHttp(std::function<Reply(const SeenRequest&)> script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialised, so sin_port is 0 and the kernel picks a free port; tests running side by
    // side do not collide.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // getsockname overwrites addr with the address really bound, which is the way to learn the
    // chosen port.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    // Started last because serve() reads fd_. The other members exist by now too, since the
    // constructor body runs after all of them are initialised.
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown wakes an accept() that is still blocking, so that serve() can return. Handlers
  // are waited for as well, so a reply with a hold of 1500 ms can delay destruction by that long.
  ~LoopbackHttp() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // This join must come before the loop over handlers_: serve() appends to that vector, and
    // after the join nobody else touches it.
    thread_.join();
    for (auto& t : handlers_) t.join();
  }
  std::string url(const std::string& path = "/mcp") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Returns a copy taken under the lock, as handler threads may still be appending. A request is
  // recorded before its reply is sent, so whatever the client has an answer to is already in here.
  std::vector<SeenRequest> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      // A negative result is how the thread learns that the destructor has shut the listening
      // socket down.
      if (c < 0) return;
      handlers_.emplace_back([this, c] { handle(c); });
    }
  }

  void handle(int c) {
    {
      std::string data;
      char buf[4096];
      std::size_t header_end = std::string::npos;
      // TCP may deliver the header in pieces, so reading goes on until the blank line turns up.
      // The last read may already contain the start of the body, which stays in data.
      while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, n);
      }
      SeenRequest request;
      std::size_t length = 0;
      // Skips the request line; method and path are not recorded.
      std::size_t pos = data.find("\r\n") + 2;
      // The last header's line end is the start of the blank-line marker, so eol equals header_end
      // there, pos becomes header_end + 2 and the loop stops.
      while (pos < header_end) {
        std::size_t eol = data.find("\r\n", pos);
        std::string line = data.substr(pos, eol - pos);
        std::size_t colon = line.find(':');
        std::string name = line.substr(0, colon);
        for (auto& ch : name) ch = static_cast<char>(std::tolower(ch));
        // Expects the form "name: value" with one space. For "accept: x" the colon is at 6 and the
        // value starts at 8.
        std::string value = line.substr(colon + 2);
        request.headers[name] = value;
        if (name == "content-length") length = std::stoul(value);
        pos = eol + 2;
      }
      // Steps over the four bytes of the blank-line marker; the loop below fetches what
      // Content-Length says is still to come.
      std::string body = data.substr(header_end + 4);
      while (body.size() < length) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        body.append(buf, n);
      }
      // Parsing without exceptions matters here, because one escaping from this thread would end
      // the whole test program.
      request.body = json::parse(body, nullptr, false);
      {
        std::lock_guard lock(mutex_);
        // Recorded before the script runs, so that seen() is complete once the client has its
        // reply.
        seen_.push_back(request);
      }
      Reply r = script_(request);
      ::send(c, r.raw.data(), r.raw.size(), MSG_NOSIGNAL);
      // Sleeping between send and close lets the client see a connection that is open but silent.
      if (r.hold.count() > 0) std::this_thread::sleep_for(r.hold);
      ::close(c);
    }
  }

  std::function<Reply(const SeenRequest&)> script_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor writes it while the accepting thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Filled by the accepting thread and read by the destructor after that thread has been joined,
  // hence no lock.
  std::vector<std::thread> handlers_;
  // Guards seen_ alone.
  std::mutex mutex_;
  std::vector<SeenRequest> seen_;
};

// A well-behaved server: initialize gives a session id and version 2025-03-26; the
// notification 202; requests are answered by `answer`.
std::function<Reply(const SeenRequest&)> server(std::function<Reply(const SeenRequest&)> answer,
                                                std::string session = "sess-1") {
  // Captures by copy, since the returned function outlives the parameters of this call.
  return [answer, session](const SeenRequest& r) {
    // Expects an object body: value() throws on other JSON types. A missing method gives "", which
    // falls through to the test's own answer.
    std::string method = r.body.value("method", "");
    if (method == "initialize") {
      // The session id travels in the header of this reply alone; the client has to remember it
      // for later requests. The id 1 is the one the initialize request carries.
      return reply(200, "application/json", rpc(1, {{"protocolVersion", "2025-03-26"}}), {"Mcp-Session-Id: " + session});
    }
    if (method == "notifications/initialized") return reply(202, "", "");
    return answer(r);
  };
}

// Runs the asynchronous client from plain test code: block_on waits for the coroutine to finish
// and hands back its result. A successful connect() includes the initialize exchange and the
// initialized notification, so scripts see two requests before the first call.
class McpHttpTest : public ::testing::Test {
 protected:
  support::Runtime runtime{2};
  McpResult<std::shared_ptr<McpHttpServer>> connect(const std::string& url, std::chrono::milliseconds timeout = 2000ms,
                                                   std::map<std::string, std::string> headers = {}) {
    McpServerConfig config{.name = "h", .url = url, .headers = std::move(headers), .transport = McpTransport::Http};
    return runtime.block_on(McpHttpServer::connect(config, timeout));
  }
  // Sends a tools/call with the fixed id 2, which is why the scripts answer with rpc(2, ...). The
  // id is passed twice: inside the message and as the one expected in the response.
  McpResult<json> call(const std::shared_ptr<McpHttpServer>& s) {
    return runtime.block_on(s->request(build_tools_call_request(2, "echo", json::object()), 2));
  }
};

TEST_F(McpHttpTest, JsonAndEventStreamRepliesCarryTheSessionAndVersion) {
  // Counts the requests that get past server(), so the handshake does not shift the numbering.
  int calls = 0;
  LoopbackHttp http(server([&](const SeenRequest&) {
    ++calls;
    if (calls == 1) return reply(200, "application/json", rpc(2, {{"via", "json"}}));
    // Two events in one body. The first is a notification with CRLF line ends and must be passed
    // over. The second uses LF, spreads its JSON over two data lines and ends with the body
    // instead of a blank line.
    std::string sse = "event: message\r\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\r\n\r\n"
                      "id: 9\ndata: {\"jsonrpc\":\"2.0\",\n" "data: \"id\":2,\"result\":{\"via\":\"sse\"}}";
    // The odd capitals and the charset parameter check that the media type is compared without
    // regard to case or parameters.
    return reply(200, "Text/Event-Stream; charset=utf-8", sse);
  }));
  auto s = connect(http.url(), 2000ms, {{"Authorization", "Bearer t"}});
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(call(*s).value()["via"], "json");
  EXPECT_EQ(call(*s).value()["via"], "sse");
  auto seen = http.seen();
  // The initialize request, the initialized notification and the two calls, in that order.
  ASSERT_EQ(seen.size(), 4u);
  // The first request offers the client's own version and has no session yet. From the second one
  // on, the version and session id from the server's reply must be used.
  EXPECT_EQ(seen[0].headers["mcp-protocol-version"], "2025-06-18");
  EXPECT_FALSE(seen[0].headers.contains("mcp-session-id"));
  EXPECT_EQ(seen[0].headers["accept"], "application/json, text/event-stream");
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer t");
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].headers["mcp-session-id"], "sess-1");
    EXPECT_EQ(seen[i].headers["mcp-protocol-version"], "2025-03-26");
  }
  EXPECT_EQ(seen[2].body, json::parse(compact_json(build_tools_call_request(2, "echo", json::object()))));
}

TEST_F(McpHttpTest, ErrorTextsNameTheStatusACutBodyAndARedactedUrl) {
  // Longer than the body excerpt an error text may quote; the bound of 2200 below leaves room for
  // the status and URL around the cut.
  std::string big(5000, 'x');
  int n = 0;
  LoopbackHttp http(server([&](const SeenRequest&) {
    // Each call() below uses up one case in turn, so the order of the expectations must match the
    // order of the cases.
    switch (++n) {
      case 1: return reply(401, "text/plain", "no token");
      case 2: return reply(500, "text/html", big);
      case 3: return reply(599, "application/json", "");
      // The two id errors differ: in a plain JSON body a wrong id is a mismatch, while in the next
      // case's event stream a foreign id is passed over and the expected response is reported as
      // not found.
      case 4: return reply(200, "application/json", rpc(7, 1));
      case 5: return reply(200, "text/event-stream", "data: {\"jsonrpc\":\"2.0\",\"id\":5,\"result\":1}\n\n");
      // Has both an error and a result; the last expectation shows that the error wins.
      default: return reply(200, "application/json", "{\"id\":2,\"error\":{\"code\":-1,\"message\":\"no\"},\"result\":1}");
    }
  }));
  std::string url = http.url();
  std::string secret_url = "http://user:pw@" + url.substr(7) + "?key=secret";
  auto s = connect(secret_url);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(call(*s).error().text(), "HTTP request failed: HTTP 401 Unauthorized from " + url + "; body: no token");
  auto cut = call(*s).error().text();
  EXPECT_TRUE(cut.starts_with("HTTP request failed: HTTP 500 Internal Server Error from " + url + "; body: xxx"));
  EXPECT_LT(cut.size(), 2200u);
  EXPECT_EQ(cut.find("secret"), std::string::npos);
  EXPECT_EQ(call(*s).error().text(), "HTTP request failed: HTTP 599 <unknown status code> from " + url +
                                         "; body: ");
  EXPECT_EQ(call(*s).error().text(), "MCP response id mismatch: expected 2, got Some(7); stderr tail: ");
  EXPECT_EQ(call(*s).error().text(), "HTTP request failed: SSE response from " + url +
                                         " did not contain the expected JSON-RPC response");
  EXPECT_EQ(call(*s).error().text(), "MCP server returned JSON-RPC error -1: no; stderr tail: ");
}

TEST_F(McpHttpTest, TheTimeOutBoundsTheExchangeAndAnOpenStreamEndsAtItsAnswer) {
  int n = 0;
  LoopbackHttp http(server([&](const SeenRequest&) {
    ++n;
    if (n == 1) {
      // The answer, then the stream stays open (no length, no close) for longer than the time-out.
      std::string raw = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n"
                        "data: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"open\":true}}\n\n";
      return Reply{raw, 1500ms};
    }
    std::string raw = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n: keep-alive\n\n";
    return Reply{raw, 1500ms};
  }));
  auto s = connect(http.url(), 700ms);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(call(*s).value()["open"], true);
  // 600 ms is below both the 700 ms time-out and the 1500 ms hold, so this passes only if the
  // client returns at its answer, without waiting for the stream to end.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 600ms);
  // The header and a keep-alive comment do arrive this time, so the failure is reported as one of
  // reading the body.
  auto silent = call(*s);
  ASSERT_FALSE(silent.has_value());
  EXPECT_TRUE(silent.error().text().starts_with("HTTP request failed: read response body: ")) << silent.error().text();

  // Accepts the request but sends no byte, so the time-out strikes while the client still waits
  // for a header.
  LoopbackHttp mute([](const SeenRequest&) { return Reply{"", 1500ms}; });
  auto began2 = std::chrono::steady_clock::now();
  auto never = connect(mute.url(), 500ms);
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(never.error().text(), "HTTP request to " + mute.url() + " timed out");
  // Below the 1500 ms hold, which shows that the client gave up by itself and was not released by
  // the server closing.
  EXPECT_LT(std::chrono::steady_clock::now() - began2, 1400ms);
}

// The first initialize yields "s1", which the script treats as unknown. The call gets a 404, the
// client initializes again, receives "s2" and repeats the request, so the caller sees just the
// success.
TEST_F(McpHttpTest, AForgottenSessionIsRenewedOnceAndTheRequestRepeated) {
  std::atomic<int> inits{0};
  LoopbackHttp http([&](const SeenRequest& r) {
    std::string method = r.body.value("method", "");
    if (method == "initialize") {
      // Numbers the sessions, so that the id held at the end tells how many times the client
      // initialized.
      int k = ++inits;
      return reply(200, "application/json", rpc(1, json::object()), {"Mcp-Session-Id: s" + std::to_string(k)});
    }
    if (method == "notifications/initialized") return reply(202, "", "");
    auto sid = r.headers.find("mcp-session-id");
    if (sid == r.headers.end() || sid->second != "s2") return reply(404, "text/plain", "unknown session");
    return reply(200, "application/json", rpc(2, {{"ok", true}}));
  });
  auto s = connect(http.url());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(call(*s).value()["ok"], true);
  EXPECT_EQ(inits.load(), 2);
  EXPECT_EQ((*s)->session_id(), "s2");
}

// The server's requests in the stream of a call are answered at once with posts of their own
// (a ping with an empty result, anything else "Method not found"), the call goes on to its
// answer, and no id is used twice in the session.
TEST_F(McpHttpTest, RequestsInTheStreamAreAnsweredAndNoIdIsUsedTwice) {
  quorvane::testing::McpHttpPeer peer;
  auto s = connect(peer.url(), 20000ms);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  auto listed = runtime.block_on((*s)->list_tools());
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  ASSERT_EQ(listed->tools.size(), 1u);
  for (int i = 0; i < 2; ++i) {
    // Takes the id from the session's own counter. Initialize used 1 and tools/list 2, so the two
    // rounds get 3 and 4.
    std::uint64_t id = (*s)->next_id.fetch_add(1);
    auto answer = runtime.block_on((*s)->request(build_tools_call_request(id, "echo", json{{"n", i}}), id));
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    EXPECT_EQ((*answer)["content"][0]["text"], "echo:{\"n\":" + std::to_string(i) + "}");
  }
  EXPECT_EQ(peer.requests(), (std::vector<std::string>{"initialize 1", "tools/list 2", "tools/call 3", "tools/call 4"}));
  EXPECT_EQ(peer.reused_ids(), 0u);
  // Each reply returns the peer's id in its own JSON type: "peer-ping-1" stays a string and 7001 a
  // number.
  EXPECT_EQ(peer.replies(), (std::vector<std::string>{
                                R"({"id":"peer-ping-1","jsonrpc":"2.0","result":{}})",
                                R"({"error":{"code":-32601,"message":"Method not found"},"id":7001,"jsonrpc":"2.0"})",
                                R"({"id":"peer-ping-2","jsonrpc":"2.0","result":{}})",
                                R"({"error":{"code":-32601,"message":"Method not found"},"id":7002,"jsonrpc":"2.0"})"}));
}

// Only http and https are spoken: another scheme is refused before anything is read.
TEST_F(McpHttpTest, OtherSchemesAreRefused) {
  quorvane::testing::TempDir dir;
  auto secret = dir / "secret.txt";
  // The file really exists, so a refusal cannot be mistaken for a failed open. The upper-case
  // variant checks that changing the case of the scheme does not get past the refusal.
  quorvane::testing::write_file(secret, "top secret contents");
  for (std::string url : std::vector<std::string>{"file://" + secret.string(), "FILE://" + secret.string(),
                                                  "ftp://127.0.0.1/x", "gopher://h/"}) {
    auto s = connect(url);
    ASSERT_FALSE(s.has_value()) << url;
    EXPECT_EQ(s.error().text(), "HTTP request failed: send request to " + url + ": the URL scheme is not http or https");
  }
}

// Event streams follow the event-stream rules: comments, retry and other fields are ignored,
// an event without data (priming, keep-alive) is no message, "data" alone is an empty field.
TEST(McpHttpParts, EventStreamFields) {
  struct Case {
    std::string body;
    std::optional<json> result;  // none: the expected response was not found
  };
  const std::string answer = R"({"jsonrpc":"2.0","id":4,"result":"ok"})";
  // Wrong answers are planted before the right one: a comment line that contains "data:", and a
  // response whose id is the string "4" where the number 4 is expected. One case ends without a
  // blank line, so the end of the body must close the last event.
  const std::vector<Case> cases = {
      {"id: 0\ndata:\n\n" "data: " + answer + "\n\n", json("ok")},
      {"data: \n\ndata:   \ndata:\n\n" "data:" + answer + "\n\n", json("ok")},
      {": keep-alive\n\nretry: 1000\n\nevent: message\ndata: " + answer + "\n\n", json("ok")},
      {"data\n\n" "data: " + answer, json("ok")},
      {":data: {\"id\":4,\"result\":\"no\"}\n\ndata: " + answer + "\n\n", json("ok")},
      {R"(data: {"jsonrpc":"2.0","id":"x","method":"ping"})" "\n\n" "data: " + answer + "\n\n", json("ok")},
      {R"(data: {"jsonrpc":"2.0","id":"4","result":"string id"})" "\n\n" "data: " + answer + "\n\n", json("ok")},
      {"retry: 5\n\n: only comments\n\ndata:\n\n", std::nullopt},
  };
  for (const auto& c : cases) {
    // The 4 is the id to look for, and "u" is the URL that the error text repeats.
    auto outcome = parse_sse_body(c.body, 4, false, "u");
    if (c.result) {
      ASSERT_TRUE(outcome.has_value()) << c.body << "\n" << outcome.error().text();
      EXPECT_EQ(outcome->result, *c.result) << c.body;
    } else {
      ASSERT_FALSE(outcome.has_value()) << c.body;
      EXPECT_EQ(outcome.error().text(), "HTTP request failed: SSE response from u did not contain the expected JSON-RPC response");
    }
  }
}

TEST(McpHttpParts, RedactionAndBodies) {
  // User info, query and fragment go; scheme, host, port and path stay.
  EXPECT_EQ(redact_url("https://u:p@h.example:8443/a/b?token=1#f"), "https://h.example:8443/a/b");
  EXPECT_EQ(redact_url("http://h/mcp"), "http://h/mcp");
  EXPECT_EQ(status_text(404), "404 Not Found");
  // The data lines are joined before parsing, so JSON may be split between two members. A single
  // line end closes the body, without the blank line.
  auto split = parse_sse_body("data: {\"id\":1,\ndata: \"result\":3}\n", 1, false, "u");
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->result, json(3));
  // Data that is not JSON ends the search with a parse error; it is not skipped the way a foreign
  // message is.
  auto bad = parse_sse_body("data: nope\n\n", 1, false, "u");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with("HTTP request failed: parse SSE JSON-RPC response from u: "));
}

}  // namespace
}  // namespace quorvane::ext::mcp
