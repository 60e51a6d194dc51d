// The conversation stream of `quorvane server` as a black box: the built executable in a
// temporary home with the scripted model server, a session created and prompted through the
// API while a client reads its stream over loopback.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "cli/exec_fixture.hpp"
#include "cli/server_fixture.hpp"
#include "core/json/nlohmann.hpp"
#include "testing/http_client.hpp"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

// The data of every "conversation" event in what a stream sent, in order (the chunked
// framing around them is skipped: each event travels in one chunk).
std::vector<nlohmann::json> conversation_events(const std::string& raw) {
  std::vector<nlohmann::json> out;
  const std::string head = "event: conversation\ndata: ";
  for (std::size_t at = raw.find(head); at != std::string::npos; at = raw.find(head, at + 1)) {
    std::size_t start = at + head.size();
    std::size_t end = raw.find('\n', start);
    if (end == std::string::npos) break;
    out.push_back(nlohmann::json::parse(raw.substr(start, end - start), nullptr, false));
  }
  return out;
}

class StreamEndToEnd : public ::testing::Test {
 protected:
  StreamEndToEnd() { fixture.configure("openai_chat"); }

  // `limit` is how long the server may run before it is killed.
  void start(std::chrono::seconds limit = 60s) {
    auto options = fixture.options({"server", "--addr", "127.0.0.1:0"});
    options.env.emplace_back("QUORVANE_TEST_SSE_KEEPALIVE_MS", "150");
    options.limit = limit;
    server = std::make_unique<RunningProgram>(quorvane_binary(), options);
    auto written = wait_for_run_file(fixture.home.path());
    ASSERT_TRUE(written) << "run.json did not appear";
    token = written->token;
    port = written->port;
  }

  HttpReply post(const std::string& target, const std::string& body) {
    return http_call(port, HttpCall{"POST", target,
                                    {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                                    body});
  }

  std::string stream_request(const std::string& id, const std::string& query) {
    return "GET /api/sessions/" + id + "/stream" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
           token + "\r\n\r\n";
  }

  ExecFixture fixture;
  std::unique_ptr<RunningProgram> server;
  std::string token;
  std::uint16_t port = 0;
};

TEST_F(StreamEndToEnd, UnusableCursorThenKeepAlivesThenTheTurnsDeltasInOrder) {
  start();
  auto created = post("/api/sessions", nlohmann::json{{"workingDir", fixture.project.string()}}.dump());
  ASSERT_EQ(created.status, 200u) << created.body;
  std::string id = nlohmann::json::parse(created.body)["sessionId"];

  HttpConnection stream(port);
  stream.write_raw(stream_request(id, "?cursor=abc"));
  auto opening = stream.read_until(":\n\n");
  EXPECT_NE(opening.find("HTTP/1.1 200"), std::string::npos) << opening;
  EXPECT_TRUE(std::regex_search(opening, std::regex("content-type: text/event-stream", std::regex::icase))) << opening;
  EXPECT_TRUE(std::regex_search(opening, std::regex("cache-control: no-cache", std::regex::icase))) << opening;
  auto first = conversation_events(opening);
  ASSERT_EQ(first.size(), 1u) << opening;
  EXPECT_EQ(first[0].dump(), R"({"cursor":{"value":"0"},"delta":{"kind":"rehydrateRequired"},"sessionId":")" + id + R"("})");
  // Another keep-alive follows while nothing happens.
  auto quiet = stream.read_until(":\n\n");
  EXPECT_TRUE(conversation_events(quiet).empty()) << quiet;

  fixture.enqueue(scripted::Turn{.text = "Hello there"});
  auto prompted = post("/api/sessions/" + id + "/prompt", R"({"text":"hi","attachments":[]})");
  ASSERT_EQ(prompted.status, 200u) << prompted.body;

  // The turn ends with the session idle again.
  auto raw = stream.read_until(R"("phase":"idle")");
  auto events = conversation_events(raw);
  ASSERT_GE(events.size(), 1u) << raw;
  std::uint64_t last_cursor = 0;
  int user_at = -1, started_at = -1, finalized_at = -1, idle_at = -1;
  std::string message_id, streamed;
  for (int i = 0; i < static_cast<int>(events.size()); ++i) {
    const auto& e = events[i];
    EXPECT_EQ(e["sessionId"], id);
    auto cursor = std::stoull(e["cursor"]["value"].get<std::string>());
    EXPECT_GE(cursor, last_cursor) << e.dump();
    last_cursor = cursor;
    const auto& d = e["delta"];
    std::string kind = d["kind"];
    if (kind == "appendBlock" && d["block"]["kind"] == "user") {
      EXPECT_EQ(d["block"]["text"], "hi");
      user_at = i;
    } else if (kind == "appendBlock" && d["block"]["kind"] == "assistant") {
      EXPECT_EQ(d["block"]["status"], "streaming");
      EXPECT_EQ(d["block"]["text"], "");
      message_id = d["block"]["id"];
      started_at = i;
    } else if (kind == "patchBlock") {
      EXPECT_EQ(d["blockId"], message_id);
      EXPECT_GT(started_at, -1);
      EXPECT_EQ(finalized_at, -1);
      streamed += d["textDelta"].get<std::string>();
    } else if (kind == "finalizeBlock") {
      EXPECT_EQ(d["block"].dump(),
                R"({"id":")" + message_id + R"(","kind":"assistant","status":"complete","text":"Hello there"})");
      finalized_at = i;
    } else if (kind == "updateControlState" && d["control"]["phase"] == "idle") {
      EXPECT_EQ(d["control"]["canSubmitPrompt"], true);
      EXPECT_EQ(d["control"]["canRequestCompact"], true);
      idle_at = i;
    }
  }
  EXPECT_EQ(streamed, "Hello there");
  EXPECT_GT(user_at, -1) << raw;
  EXPECT_GT(started_at, user_at) << raw;
  EXPECT_GT(finalized_at, started_at) << raw;
  EXPECT_GT(idle_at, finalized_at) << raw;

  // An open stream does not hold up the server's exit.
  auto stopping = post("/api/shutdown", "");
  EXPECT_EQ(stopping.status, 204u);
  stream.read_until_close();
  auto result = server->wait();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_LT(result.wall, std::chrono::microseconds(30s));
}

// An abort interrupts an answer mid-stream: the stream tells the client to reload, and the
// snapshot it then loads ends the interrupted answer as the stream does (no partial block,
// nothing left streaming).
TEST_F(StreamEndToEnd, AnAbortEndsTheInterruptedAnswerInTheStreamAsInTheSnapshot) {
  start();
  auto created = post("/api/sessions", nlohmann::json{{"workingDir", fixture.project.string()}}.dump());
  ASSERT_EQ(created.status, 200u) << created.body;
  std::string id = nlohmann::json::parse(created.body)["sessionId"];
  HttpConnection stream(port);
  stream.write_raw(stream_request(id, ""));
  stream.read_until(":\n\n");

  fixture.model.enqueue(scripted::openai_chat({.text = "the start of an answer that never ends"}).stall_after(2, 30s));
  ASSERT_EQ(post("/api/sessions/" + id + "/prompt", R"({"text":"go"})").status, 200u);
  auto streaming = stream.read_until("patchBlock");
  ASSERT_NE(streaming.find("patchBlock"), std::string::npos) << streaming;
  EXPECT_EQ(post("/api/sessions/" + id + "/abort", "").status, 204u);

  auto ended = stream.read_until(R"("phase":"idle")");
  auto events = conversation_events(streaming + ended);
  int rehydrate_at = -1, idle_at = -1;
  for (int i = 0; i < static_cast<int>(events.size()); ++i) {
    const auto& d = events[i]["delta"];
    if (d["kind"] == "rehydrateRequired") rehydrate_at = i;
    if (d["kind"] == "updateControlState" && d["control"]["phase"] == "idle") idle_at = i;
    EXPECT_FALSE(d["kind"] == "finalizeBlock" && d["block"]["kind"] == "assistant") << d.dump();
  }
  EXPECT_GT(rehydrate_at, -1) << streaming + ended;
  EXPECT_GT(idle_at, rehydrate_at) << streaming + ended;

  auto snapshot = http_call(port, HttpCall{"GET", "/api/sessions/" + id + "/conversation",
                                           {{"Authorization", "Bearer " + token}}, ""});
  ASSERT_EQ(snapshot.status, 200u) << snapshot.body;
  const auto document = nlohmann::json::parse(snapshot.body);
  for (const auto& block : document["blocks"]) {
    EXPECT_NE(block.value("status", ""), "streaming") << snapshot.body;
    EXPECT_NE(block.value("kind", ""), "assistant") << snapshot.body;
  }
  EXPECT_NE(snapshot.body.find(R"("phase":"idle")"), std::string::npos) << snapshot.body;
  post("/api/shutdown", "");
  stream.read_until_close();
  EXPECT_EQ(server->wait().status, 0);
}

// One reply as large as the reply limit allows, while one client reads its stream and another
// has stopped reading: the reading client gets the whole answer, the stalled one is told to
// reload once it reads again and its stream is closed (its backlog was not kept), and the
// log and the conversation snapshot hold the whole answer.
TEST_F(StreamEndToEnd, AMaximalReplyReachesAReaderWholeAndAStalledReaderIsToldToReload) {
  // Streaming, storing and reading back 64 MiB three times takes a minute on a slow machine.
  start(600s);
  auto created = post("/api/sessions", nlohmann::json{{"workingDir", fixture.project.string()}}.dump());
  ASSERT_EQ(created.status, 200u) << created.body;
  std::string id = nlohmann::json::parse(created.body)["sessionId"];

  // Just under the reply limit (64 MiB of text), with a mark at three eighths that the reading
  // client waits for before the stalled one reads again: by then the stalled stream is past
  // its bound (a few MiB beyond what the sockets hold), and not long enough ago for the
  // stream to have given up on it.
  const std::string mark = "RESUME-HERE-MARK";
  std::string text;
  {
    const std::string line = "the quick brown fox jumps over the lazy dog, again and again\n";
    const std::size_t size = 64u * 1024u * 1024u - 4096u;
    text.reserve(size);
    while (text.size() < size) text += line;
    text.resize(size);
    text.replace(size / 8 * 3 + 100, mark.size(), mark);
  }

  HttpConnection reading(port);
  reading.write_raw(stream_request(id, ""));
  reading.read_until(":\n\n");
  HttpConnection stalled(port);
  stalled.write_raw(stream_request(id, ""));
  auto stalled_head = stalled.read_until(":\n\n");
  ASSERT_NE(stalled_head.find("HTTP/1.1 200"), std::string::npos) << stalled_head;

  // The model sends about 12 MiB a second: a reader that reads keeps up on a busy machine,
  // while the stalled stream passes its bound within a second.
  fixture.model.enqueue(scripted::openai_chat(scripted::Turn{.text = text, .piece = 64 * 1024})
                            .with_chunk_delay(std::chrono::milliseconds(5)));
  ASSERT_EQ(post("/api/sessions/" + id + "/prompt", R"({"text":"go"})").status, 200u);
  auto before_mark = reading.read_until(mark);
  ASSERT_NE(before_mark.find(mark), std::string::npos);
  std::string stalled_rest;
  std::thread resumed([&] { stalled_rest = stalled.read_until_close(512u << 20); });
  auto after_mark = reading.read_until(R"("phase":"idle")");
  resumed.join();

  std::string streamed, finalized;
  for (const auto& e : conversation_events(before_mark + after_mark)) {
    const auto& d = e["delta"];
    if (d["kind"] == "patchBlock") streamed += d["textDelta"].get<std::string>();
    if (d["kind"] == "finalizeBlock" && d["block"]["kind"] == "assistant") finalized = d["block"]["text"];
    EXPECT_NE(d["kind"], "rehydrateRequired");
  }
  EXPECT_TRUE(streamed == text) << streamed.size() << " of " << text.size() << " bytes streamed";
  EXPECT_TRUE(finalized == text) << finalized.size() << " of " << text.size() << " bytes in the finished block";

  auto behind = conversation_events(stalled_head + stalled_rest);
  ASSERT_FALSE(behind.empty());
  EXPECT_EQ(behind.back()["delta"]["kind"], "rehydrateRequired") << behind.back().dump().substr(0, 300);
  EXPECT_LT(stalled_rest.size(), text.size()) << "the stalled stream was sent the whole reply";

  std::string stored;
  for (const auto& event : fixture.stored_events()) {
    if (event["payload"].value("type", "") == "assistant_message_completed") stored = event["payload"]["text"];
  }
  EXPECT_TRUE(stored == text) << stored.size() << " of " << text.size() << " bytes stored";
  auto snapshot = http_call(port, HttpCall{"GET", "/api/sessions/" + id + "/conversation",
                                           {{"Authorization", "Bearer " + token}}, ""});
  ASSERT_EQ(snapshot.status, 200u);
  std::string shown;
  const auto document = nlohmann::json::parse(snapshot.body);
  for (const auto& block : document["blocks"]) {
    if (block.value("kind", "") == "assistant") shown = block["text"];
  }
  EXPECT_TRUE(shown == text) << shown.size() << " of " << text.size() << " bytes in the snapshot";

  EXPECT_EQ(post("/api/shutdown", "").status, 204u);
  reading.read_until_close();
  EXPECT_EQ(server->wait().status, 0);
}

TEST_F(StreamEndToEnd, UnknownOrInvalidSessionIsRefused) {
  start();
  HttpCall call{"GET", "/api/sessions/nope/stream", {{"Authorization", "Bearer " + token}}, {}};
  auto missing = http_call(port, call);
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"code":"session_not_found","message":"Session not found"})");
  call.target = "/api/sessions/a%2F..%2Fb/stream";
  auto invalid = http_call(port, call);
  EXPECT_EQ(invalid.status, 400u);
  EXPECT_NE(invalid.body.find("invalid_session_id"), std::string::npos) << invalid.body;
  EXPECT_EQ(post("/api/shutdown", "").status, 204u);
  EXPECT_EQ(server->wait().status, 0);
}

}  // namespace
}  // namespace quorvane::testing
