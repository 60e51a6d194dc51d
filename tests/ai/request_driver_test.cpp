// The request driver against the scripted model server: retries and their warnings, final
// error texts, transport failures in the middle of a body, the not-SSE check, the dropped
// consumer, connection reuse, back-off delays and text-delta de-duplication.
#include "ai/request_driver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "ai_test_support.hpp"
#include "support/async/runtime.hpp"
#include "log/log.hpp"
#include "testing/scripted_model_server.hpp"

namespace quorvane::ai {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using quorvane::testing::ScriptedModelServer;
using quorvane::testing::ScriptedReply;

/// A handler that turns each payload {"t": text} into a text delta, {"k": text} into a
/// thinking delta, {"a": arguments} into a tool-call start, {"d": [call id, piece]} into an
/// argument piece, {"s": reason} into the provider's stop and {"e": text} into an error.
SseEventHandler text_handler() {
  // The keys are tried in order and the first match returns, so a payload yields at most one
  // event. The result of emit is passed on to the caller, and a payload with none of the keys
  // returns true without an event. A call started here has the id "c" and the name "n", so
  // argument pieces meant for it must use "c".
  return [](std::string_view, const nlohmann::json& data, EventSink& sink) {
    if (data.contains("t")) return sink.emit(LlmEvent{LlmEvent::TextDelta{data["t"].get<std::string>()}});
    if (data.contains("k")) return sink.emit(LlmEvent{LlmEvent::ThinkingDelta{data["k"].get<std::string>()}});
    if (data.contains("a")) return sink.emit(LlmEvent{LlmEvent::ToolCallStart{"c", "n", data["a"].get<std::string>()}});
    if (data.contains("d"))
      return sink.emit(LlmEvent{LlmEvent::ToolCallDelta{data["d"][0].get<std::string>(), data["d"][1].get<std::string>()}});
    if (data.contains("s")) return sink.emit(LlmEvent{LlmEvent::Stop{data["s"].get<std::string>()}});
    if (data.contains("e")) return sink.emit(LlmEvent{LlmEvent::Error{data["e"].get<std::string>()}});
    return true;
  };
}

/// The provider's end of reply in the test handler's terms.
const std::string kEnd = "data: {\"s\":\"stop\"}\n\n";

// Holds what requests of one test share. The client lives as long as the driver, so a second
// request through the same driver can use the connection of the first.
struct Driver {
  std::shared_ptr<HttpClient> client = HttpClient::create(5, 5).value();
  // The first delay is 1 ms, doubling up to 30000 ms, with two retries for statuses and two for
  // transport failures. A request that keeps failing is thus sent three times and costs a few
  // milliseconds of waiting.
  RetryPolicy retry{1, 30000, 2, 2};

  // Returns while the request runs in the background: the task owns the sending end of the queue
  // and the caller gets the receiving end. The retry policy is copied into the request here, so a
  // test has to change it before this call.
  LlmEventReceiver start(const std::string& url, std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto [sender, receiver] = make_event_queue();
    LlmHttpRequest request{url, std::move(headers), nlohmann::json{{"model", "m"}}, client, retry};
    spawn_request_task(std::move(request), std::move(sender), sse_reply_reader(text_handler(), false));
    // A structured binding is not moved implicitly on return, so without the explicit move this
    // would ask for a copy.
    return std::move(receiver);
  }
};

// Blocks until the reply has been collected, then gives the events as debug strings that can be
// compared as text. Tests that need to act in the middle of a reply use start instead.
std::vector<std::string> run(Driver& d, const std::string& url) {
  auto receiver = d.start(url);
  return test::describe(test::collect(receiver));
}

TEST(RequestDriver, RetriesRetryableStatusesWithWarningsThenStreams) {
  // Set up before the request starts, so that warnings from the background task are caught from
  // the first one on.
  log::ScopedCapture capture;
  ScriptedModelServer server;
  server.enqueue(ScriptedReply::status_reply(503, "busy 1"));
  server.enqueue(ScriptedReply::status_reply(503, "busy 2"));
  server.enqueue(ScriptedReply::sse({"data: {\"t\":\"Hi\"}\n\n", kEnd}));
  Driver d;
  EXPECT_THAT(run(d, server.base_url() + "/x"), ::testing::ElementsAre("TextDelta(\"Hi\")", "Stop(\"stop\")"));
  EXPECT_EQ(server.request_count(), 3u);
  std::vector<std::string> warnings;
  // Records of other levels are skipped, so the list below has to match the retry warnings alone.
  // The delays can be compared exactly because a quarter of 1 or 2 ms rounds down to no jitter.
  for (const auto& r : capture.sink().records())
    if (r.level == log::Level::warn) warnings.push_back(r.message);
  EXPECT_THAT(warnings, ::testing::ElementsAre("LLM request failed with 503 Service Unavailable, retrying (attempt 1/2) after 1ms",
                                             "LLM request failed with 503 Service Unavailable, retrying (attempt 2/2) after 2ms"));
  EXPECT_EQ(capture.sink().records().front().target, "quorvane_ai::common");
}

TEST(RequestDriver, FinalErrorStatusesCarryTheBody) {
  // One server reply is queued for each status, and its body carries its number. "body 3" in the
  // error therefore shows that the text comes from the last attempt, not the first.
  struct Case {
    std::vector<int> statuses;
    std::size_t requests;
    std::string error;
  };
  // Whether a status is retried does not follow from its class: 501 fails at once though it is a
  // server error, and 429 is tried three times though it is a client error. The class decides just
  // the wording.
  const Case cases[] = {
      {{503, 503, 503}, 3, "Error(\"Server error (503): body 3\")"},
      {{400}, 1, "Error(\"Client error (400): body 1\")"},
      {{501}, 1, "Error(\"Server error (501): body 1\")"},
      {{404}, 1, "Error(\"Client error (404): body 1\")"},
      {{429, 429, 429}, 3, "Error(\"Client error (429): body 3\")"},
  };
  for (const auto& c : cases) {
    ScriptedModelServer server;
    for (std::size_t i = 0; i < c.statuses.size(); ++i)
      server.enqueue(ScriptedReply::status_reply(c.statuses[i], "body " + std::to_string(i + 1)));
    Driver d;
    EXPECT_THAT(run(d, server.base_url()), ::testing::ElementsAre(c.error)) << c.error;
    EXPECT_EQ(server.request_count(), c.requests) << c.error;
  }
}

// A provider that quotes the key it was sent, in an error body or an error event, has it
// replaced before the error reaches anyone: it would be shown, logged and stored in the
// session otherwise. Values too short to be keys are left alone.
TEST(RequestDriver, ErrorsQuotingTheRequestsKeyHaveItRedacted) {
  struct Case {
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    ScriptedReply reply;
    std::string error;
  };
  const std::string key = "sk-test-0123456789";
  // The key may be sent in a header or in the query, and may come back in an error status or in an
  // event of a 200 reply. When the whole value "Bearer " plus key is quoted, it becomes one mark
  // with the scheme gone, while the key alone is replaced wherever it stands, twice in the third
  // case.
  const Case cases[] = {
      {"", {{"Authorization", "Bearer " + key}}, ScriptedReply::status_reply(401, "Incorrect API key provided: " + key),
       "Error(\"Client error (401): Incorrect API key provided: <redacted>\")"},
      {"", {{"Authorization", "Bearer " + key}}, ScriptedReply::status_reply(401, "got header Bearer " + key + "."),
       "Error(\"Client error (401): got header <redacted>.\")"},
      {"", {{"x-goog-api-key", key}}, ScriptedReply::status_reply(400, key + " and " + key),
       "Error(\"Client error (400): <redacted> and <redacted>\")"},
      {"?key=" + key, {}, ScriptedReply::status_reply(403, "key " + key + " is not valid"),
       "Error(\"Client error (403): key <redacted> is not valid\")"},
      {"", {{"x-api-key", key}}, ScriptedReply::sse({"data: {\"e\":\"bad key " + key + "\"}\n\n"}),
       "Error(\"bad key <redacted>\")"},
      {"", {{"x-api-key", "short"}}, ScriptedReply::status_reply(401, "short is wrong"),
       "Error(\"Client error (401): short is wrong\")"},
  };
  for (const auto& c : cases) {
    ScriptedModelServer server;
    server.enqueue(c.reply);
    Driver d;
    // Each server has a single reply queued, so a retry would find nothing scripted for it.
    d.retry.max_status_retries = d.retry.max_transport_retries = 0;
    auto receiver = d.start(server.base_url() + "/v1" + c.query, c.headers);
    EXPECT_THAT(test::describe(test::collect(receiver)), ::testing::ElementsAre(c.error)) << c.error;
  }
}

// The 503 used here is retried under the default policy, so the single request shows that a limit
// of zero means one attempt and no more.
TEST(RequestDriver, NoRetriesWhenTheLimitIsZero) {
  ScriptedModelServer server;
  server.enqueue(ScriptedReply::status_reply(503, "x"));
  Driver d;
  d.retry.max_status_retries = d.retry.max_transport_retries = 0;
  EXPECT_THAT(run(d, server.base_url()), ::testing::ElementsAre("Error(\"Server error (503): x\")"));
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(RequestDriver, ErrorBodiesAreCutToABoundedPreview) {
  ScriptedModelServer server;
  server.enqueue(ScriptedReply::status_reply(400, std::string(200000, 'e')));
  Driver d;
  auto receiver = d.start(server.base_url());
  auto events = test::collect(receiver);
  ASSERT_EQ(events.size(), 1u);
  const auto& message = events[0].get_if<LlmEvent::Error>()->message;
  EXPECT_THAT(message, StartsWith("Client error (400): eeee"));
  // The 100 bytes on top leave room for the "Client error (400): " prefix and the notice about the
  // cut, which are added to the preview. The body itself has 200000 bytes, so an uncut one fails
  // by far.
  EXPECT_LT(message.size(), kErrorBodyPreviewLimit + 100);
  EXPECT_THAT(message, HasSubstr("error body cut at 4096 bytes"));
}

TEST(RequestDriver, BodyFailureAfterEventsIsReportedNotRetried) {
  // A retry would repeat the text already shown; the request fails instead, without Stop.
  for (auto fault : {quorvane::testing::Fault::cut, quorvane::testing::Fault::reset}) {
    ScriptedModelServer server;
    auto reply = ScriptedReply::sse({"data: {\"t\":\"a\"}\n\n", "data: {\"t\":\"b\"}\n\n"});
    reply.fault = fault;
    reply.fault_after = 1;
    server.enqueue(reply);
    // Not expected to be used. It is queued so that a wrong retry would succeed and show up as the
    // text "again" and a second request.
    server.enqueue(ScriptedReply::sse({"data: {\"t\":\"again\"}\n\n"}));
    Driver d;
    auto events = run(d, server.base_url() + "/v1/x?key=secret");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "TextDelta(\"a\")");
    // The 17 bytes are the first chunk: 6 for "data: ", 9 for the JSON and 2 for the line ends.
    // The mark for the key is percent-encoded since it stands in a URL. The match stops at the
    // byte count because the reason after it comes from the transport and may differ between the
    // two faults.
    EXPECT_THAT(events[1], StartsWith("Error(\"Transport error: read streaming response body failed for http://127.0.0.1:" +
                                      std::to_string(server.port()) +
                                      "/v1/x?key=%3Credacted%3E: status=200, content-type=text/event-stream, "
                                      "content-encoding=<missing>, bytes-read=17: "));
    EXPECT_EQ(server.request_count(), 1u);
  }
}

TEST(RequestDriver, BodyFailureBeforeAnyEventIsRetried) {
  log::ScopedCapture capture;
  ScriptedModelServer server;
  // The part sent before the cut is an SSE comment, which gives no event. What decides about a
  // retry is whether the consumer has been given something, not whether bytes have arrived.
  server.enqueue(ScriptedReply::sse({": comment\n\n", "data: {\"t\":\"lost\"}\n\n"}).cut_after(1));
  server.enqueue(ScriptedReply::sse({"data: {\"t\":\"ok\"}\n\n", kEnd}));
  Driver d;
  EXPECT_THAT(run(d, server.base_url()), ::testing::ElementsAre("TextDelta(\"ok\")", "Stop(\"stop\")"));
  EXPECT_EQ(server.request_count(), 2u);
  bool warned = false;
  // Matched in parts, since the message also holds the server's port, which changes from run to
  // run.
  for (const auto& r : capture.sink().records())
    warned |= r.message.starts_with("LLM stream read failed with transport error (attempt 1/2), retrying after ") &&
              r.message.find(": read streaming response body failed for ") != std::string::npos;
  EXPECT_TRUE(warned);
}

// The server stalls for 5 s while the client waits at most 300 ms for data. Ending within 3 s
// shows that the timeout ended the wait and not the end of the stall. One delta is already out by
// then, so the failure is reported without a retry and there are two events.
TEST(RequestDriver, ReadTimeoutFailsTheRequest) {
  ScriptedModelServer server;
  server.enqueue(ScriptedReply::sse({"data: {\"t\":\"a\"}\n\n", "data: {\"t\":\"b\"}\n\n"})
                     .stall_after(1, std::chrono::seconds(5)));
  Driver d;
  d.client->set_read_timeout_ms(300);
  auto started = std::chrono::steady_clock::now();
  auto events = run(d, server.base_url());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_THAT(events[1], StartsWith("Error(\"Transport error: read streaming response body failed for "));
  EXPECT_THAT(events[1], HasSubstr("operation timed out"));
}

// The timeout limits each wait for data and not the whole reply. Thirteen chunks 100 ms apart take
// more than a second in total, yet no gap between them comes near 500 ms.
TEST(RequestDriver, SlowButSteadyStreamOutlivesTheReadTimeout) {
  ScriptedModelServer server;
  std::vector<std::string> chunks;
  for (int i = 0; i < 12; ++i) chunks.push_back("data: {\"t\":\"x\"}\n\n");
  chunks.push_back(kEnd);
  server.enqueue(ScriptedReply::sse(chunks).with_chunk_delay(std::chrono::milliseconds(100)));
  Driver d;
  // The whole reply takes over twice this long, while a single wait stays well inside it even
  // on a loaded machine.
  d.client->set_read_timeout_ms(500);
  auto events = run(d, server.base_url());
  // Twelve deltas and the stop: chunks that arrive this far apart are handed on one by one and not
  // joined.
  ASSERT_EQ(events.size(), 13u);
  EXPECT_EQ(events.back(), "Stop(\"stop\")");
}

TEST(RequestDriver, StreamParseFailures) {
  {
    ScriptedModelServer server;
    // A complete answer of the wrong type is no transfer failure, so it is not tried again. The
    // error quotes the start of the body, here all 5 bytes of it.
    server.enqueue(ScriptedReply::not_sse("hello"));
    Driver d;
    EXPECT_THAT(run(d, server.base_url()),
                ::testing::ElementsAre("Error(\"Stream parse error: LLM returned 200 but response is not valid SSE (no data: "
                                     "lines found). Content-Type: text/html, bytes: 5, preview: hello\")"));
    EXPECT_EQ(server.request_count(), 1u);
  }
  {
    // A body that ends without the provider's end of reply is a cut transfer: retried while
    // nothing was shown, then the failure.
    ScriptedModelServer server;
    // The fallback answers any number of requests, so the count below is set by the driver: one
    // attempt and two retries.
    server.set_fallback(ScriptedReply::sse({}));
    Driver d;
    EXPECT_THAT(run(d, server.base_url()),
                ::testing::ElementsAre("Error(\"Transport error: stream ended before the reply was complete\")"));
    EXPECT_EQ(server.request_count(), 3u);
  }
  {
    ScriptedModelServer server;
    // The same early end, but with a delta already delivered. The error follows the text, and the
    // second reply stays in the queue.
    server.enqueue(ScriptedReply::sse({"data: {\"t\":\"half\"}\n\n"}));
    server.enqueue(ScriptedReply::sse({"data: {\"t\":\"again\"}\n\n", kEnd}));
    Driver d;
    EXPECT_THAT(run(d, server.base_url()),
                ::testing::ElementsAre("TextDelta(\"half\")",
                                       "Error(\"Transport error: stream ended before the reply was complete\")"));
    EXPECT_EQ(server.request_count(), 1u);
  }
}

// Text, reasoning and tool calls (their ids, names and arguments) of one reply count
// together: exactly the limit passes, one byte more ends the reply with the size error, and
// nothing after it is read.
TEST(RequestDriver, ReplyPastTheSizeLimitEndsWithTheSizeError) {
  ScriptedModelServer server;
  constexpr std::size_t kPiece = 1024u * 1024u;
  constexpr std::size_t kPieces = kMaxReplyBytes / kPiece;
  // The number of indexes below kPieces that divide by 4, rounded up: for 8 pieces they are 0 and
  // 4, and (8 + 3) / 4 gives 2.
  constexpr std::size_t kStarts = (kPieces + 3) / 4;  // each with the id "c" and the name "n"
  std::vector<std::string> chunks;
  for (std::size_t i = 0; i < kPieces; ++i) {
    const char* key = i % 4 == 0 ? "a" : i % 4 == 1 ? "k" : "t";
    // Each start adds 2 bytes for its id and name, so the last piece is made shorter by that sum.
    // With 8 pieces it would lose 4 bytes, and the total would again be exactly 8 MiB.
    const std::string x(i + 1 == kPieces ? kPiece - 2 * kStarts : kPiece, 'x');
    chunks.push_back("data: {\"" + std::string(key) + "\":\"" + x + "\"}\n\n");
  }
  // This single byte is the one past the limit. It must not be delivered: the error takes its
  // place, and the two chunks after it must leave no event.
  chunks.push_back("data: {\"t\":\"y\"}\n\n");
  chunks.push_back("data: {\"t\":\"never\"}\n\n");
  chunks.push_back(kEnd);
  server.enqueue(ScriptedReply::sse(std::move(chunks)));
  Driver d;
  auto receiver = d.start(server.base_url());
  // The reply is filled up to the size limit, so collecting it is given far more time than the
  // short replies of the other tests.
  auto events = test::collect(receiver, std::chrono::seconds(240));
  ASSERT_EQ(events.size(), kPieces + 1);
  std::size_t bytes = 0;
  // Adds up what the consumer got, counting a call's id and name as well as its arguments. The
  // total has to reach the limit exactly, which shows that no piece was lost before the error.
  for (std::size_t i = 0; i < kPieces; ++i) {
    if (auto* t = events[i].get_if<LlmEvent::TextDelta>()) bytes += t->text.size();
    if (auto* k = events[i].get_if<LlmEvent::ThinkingDelta>()) bytes += k->text.size();
    if (auto* a = events[i].get_if<LlmEvent::ToolCallStart>()) bytes += a->call_id.size() + a->name.size() + a->arguments.size();
  }
  EXPECT_EQ(bytes, kMaxReplyBytes);
  ASSERT_TRUE(events.back().get_if<LlmEvent::Error>());
  EXPECT_EQ(events.back().get_if<LlmEvent::Error>()->message, reply_too_large_text());
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(wait_for_request_tasks(std::chrono::seconds(10)));
}

// Needs no server: nothing is expected to listen on port 1 of the local machine, so connecting
// fails. However many attempts are made, the consumer sees one error, with the key in the query
// replaced.
TEST(RequestDriver, SendFailuresAreRetriedThenReported) {
  Driver d;
  auto events = run(d, "http://127.0.0.1:1/v1?api_key=k");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(events[0], StartsWith("Error(\"Transport error: send request failed for http://127.0.0.1:1/v1?api_key=%3Credacted%3E: "));
  // Sent as it stands, the line break would end this header and begin another one. The request is
  // refused instead, and the error names the header.
  auto bad = d.start("http://127.0.0.1:1/", {{"x-api-key", "a\r\nInjected: 1"}});
  auto bad_events = test::describe(test::collect(bad));
  ASSERT_EQ(bad_events.size(), 1u);
  EXPECT_THAT(bad_events[0], HasSubstr("invalid header value for x-api-key"));
}

// Pieces read together reach the consumer joined, each run of one kind in its place: text
// never joins across reasoning, a call or the stop. Argument pieces stay as they came, but
// empty ones join their neighbour of the same call: a flood of them is no flood of events.
TEST(RequestDriver, PiecesOfOneChunkAreJoinedInOrder) {
  ScriptedModelServer server;
  std::string empty_pieces;
  // All of these go into the same chunk as the pieces around them. Unjoined they would give 1000
  // more events between "1" and "2", while the expected list has none there.
  for (int i = 0; i < 1000; ++i) empty_pieces += "data: {\"d\":[\"c\",\"\"]}\n\n";
  server.enqueue(ScriptedReply::sse({"data: {\"t\":\"a\"}\n\ndata: {\"t\":\"b\"}\n\ndata: {\"k\":\"x\"}\n\n"
                                     "data: {\"k\":\"y\"}\n\ndata: {\"t\":\"c\"}\n\ndata: {\"a\":\"{}\"}\n\n"
                                     "data: {\"d\":[\"c\",\"1\"]}\n\n" + empty_pieces + "data: {\"d\":[\"c\",\"2\"]}\n\n"
                                     "data: {\"d\":[\"e\",\"3\"]}\n\n"
                                     "data: {\"t\":\"d\"}\n\ndata: {\"s\":\"stop\"}\n\n"}));
  Driver d;
  EXPECT_THAT(run(d, server.base_url()),
              ::testing::ElementsAre("TextDelta(\"ab\")", "ThinkingDelta(\"xy\")", "TextDelta(\"c\")",
                                     "ToolCallStart(\"c\", \"n\", \"{}\")", "ToolCallDelta(\"c\", \"1\")", "ToolCallDelta(\"c\", \"2\")",
                                     "ToolCallDelta(\"e\", \"3\")", "TextDelta(\"d\")", "Stop(\"stop\")"));
}

// Joining stops at a bound: a long run of pieces read together still arrives in pieces of
// at most that size, with every byte once.
TEST(RequestDriver, JoinedPiecesStayWithinTheirBound) {
  // Three of these make 120000 bytes in one chunk. The bound is checked on each event and the sum
  // over all of them, so a piece dropped or repeated where a run is split fails the test.
  const std::string piece(40000, 'x');
  std::string body;
  for (int i = 0; i < 3; ++i) body += "data: {\"t\":\"" + piece + "\"}\n\n";
  ScriptedModelServer server;
  server.enqueue(ScriptedReply::sse({body, kEnd}));
  Driver d;
  auto receiver = d.start(server.base_url());
  std::size_t total = 0;
  for (const auto& event : test::collect(receiver)) {
    if (const auto* text = event.get_if<LlmEvent::TextDelta>()) {
      EXPECT_LE(text->text.size(), kMaxJoinedPieceBytes);
      total += text->text.size();
    }
  }
  EXPECT_EQ(total, 3 * piece.size());
}

TEST(RequestDriver, DroppedReceiverEndsTheRequestPromptly) {
  ScriptedModelServer server;
  // After the first chunk the server is silent for 30 s, so the task can't learn from new data
  // that its consumer is gone. It has to notice while it waits.
  server.enqueue(ScriptedReply::sse({"data: {\"t\":\"a\"}\n\n", "data: {\"t\":\"b\"}\n\n"})
                     .stall_after(1, std::chrono::seconds(30)));
  Driver d;
  {
    // Leaving this scope destroys the receiver. One event is taken first, so that the transfer is
    // known to be under way by then.
    auto receiver = d.start(server.base_url());
    ASSERT_TRUE(test::next(receiver, std::chrono::seconds(5)));
  }
  auto dropped = std::chrono::steady_clock::now();
  // Both ends are checked: the task has finished, and the server sees its connection closed. The 2
  // s limits keep a failing test from hanging, while the time check below sets the stricter bound
  // of one second for both together.
  EXPECT_TRUE(wait_for_request_tasks(std::chrono::seconds(2)));
  EXPECT_TRUE(server.wait_for_no_connections(std::chrono::seconds(2)));
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, std::chrono::milliseconds(1000));
}

TEST(RequestDriver, ConnectionsAreReusedByOneClient) {
  ScriptedModelServer server;
  server.enqueue(ScriptedReply::sse({"data: {\"t\":\"1\"}\n\n", kEnd}));
  server.enqueue(ScriptedReply::sse({"data: {\"t\":\"2\"}\n\n", kEnd}));
  Driver d;
  // Returns after the first reply has ended, so its connection is idle when the second request
  // looks for one. Started side by side, the two would need a connection each.
  run(d, server.base_url());
  run(d, server.base_url());
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.accepted_connections(), 1u);
  EXPECT_EQ(d.client->connections_opened(), 1u);
}

TEST(RequestDriver, SendsJsonContentTypeFirstThenHeadersInOrder) {
  ScriptedModelServer server;
  server.enqueue(ScriptedReply::sse({kEnd}));
  Driver d;
  auto receiver = d.start(server.base_url() + "/p", {{"Authorization", "Bearer "}, {"x-extra", "1"}});
  test::collect(receiver);
  auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/p");
  EXPECT_EQ(req.body, R"({"model":"m"})");
  std::vector<std::string> names;
  // Host and Content-Length are left out because the comparison is about the headers the driver
  // sets and their order. "Bearer " arrives without its trailing space, as white space around a
  // header value is not part of it in HTTP.
  for (const auto& [n, v] : req.headers)
    if (n != "Host" && n != "Content-Length") names.push_back(n + ": " + v);
  EXPECT_THAT(names, ::testing::ElementsAre("content-type: application/json", "Authorization: Bearer", "x-extra: 1"));
}

// Header names are compared without regard to case, so the driver's own content type and the two
// given here count as one header. The last value given wins, with its spelling, and is sent first,
// before x-extra.
TEST(RequestDriver, SendsOneContentTypeWhenTheCallerGivesItsOwn) {
  ScriptedModelServer server;
  server.enqueue(ScriptedReply::sse({kEnd}));
  Driver d;
  auto receiver = d.start(server.base_url() + "/p", {{"Content-Type", "application/json"},
                                                      {"x-extra", "1"},
                                                      {"CONTENT-TYPE", "application/json; charset=utf-8"}});
  test::collect(receiver);
  // Kept in a local variable so that the headers walked by the loop stay alive while it runs.
  const auto requests = server.requests();
  std::vector<std::string> names;
  for (const auto& [n, v] : requests.at(0).headers)
    if (n != "Host" && n != "Content-Length") names.push_back(n + ": " + v);
  EXPECT_THAT(names, ::testing::ElementsAre("CONTENT-TYPE: application/json; charset=utf-8", "x-extra: 1"));
}

// The delay is 250 ms times 2 for each attempt after the first: attempt 8 would be 250 * 128 =
// 32000 and is held at 30000. Attempt 4000000000 must give the limit too, so the doubling may not
// overflow. The jitter is a whole quarter either way: 250 / 4 = 62 gives 188 to 312, and 500 / 4 =
// 125 gives 375 to 625.
TEST(RetryDelay, DoublesUpToTheLimitWithQuarterJitter) {
  RetryPolicy p{250, 30000, 2, 2};
  EXPECT_EQ(base_retry_delay_ms(p, 1), 250u);
  EXPECT_EQ(base_retry_delay_ms(p, 2), 500u);
  EXPECT_EQ(base_retry_delay_ms(p, 8), 30000u);
  EXPECT_EQ(base_retry_delay_ms(p, 4000000000u), 30000u);
  for (int i = 0; i < 200; ++i) {
    auto first = retry_delay_ms(p, 1);
    auto second = retry_delay_ms(p, 2);
    EXPECT_GE(first, 188u);
    EXPECT_LE(first, 312u);
    EXPECT_GE(second, 375u);
    EXPECT_LE(second, 625u);
    EXPECT_GE(retry_delay_ms(p, 100), 22500u);
  }
  // 3 / 4 is 0 in whole numbers, so a delay this short has no jitter and comes out exact.
  EXPECT_EQ(retry_delay_ms(RetryPolicy{3, 30000, 2, 2}, 1), 3u);
}

}  // namespace
}  // namespace quorvane::ai

namespace quorvane::ai {
namespace {

// Takes the receiver by value so that it lives in the coroutine's own frame across each
// suspension. An empty optional marks the end of the stream.
support::Awaitable<std::vector<std::string>> read_all(LlmEventReceiver receiver) {
  std::vector<std::string> out;
  for (;;) {
    std::optional<LlmEvent> event = co_await receiver.recv();
    if (!event) break;
    out.push_back(event->debug_string());
  }
  co_return out;
}

// Adjacent text deltas of plain text (as the debug strings print them) taken as one.
std::vector<std::string> merged_deltas(const std::vector<std::string>& events) {
  const std::string open = "TextDelta(\"", close = "\")";
  std::vector<std::string> out;
  for (const auto& e : events) {
    const bool delta = e.starts_with(open) && e.ends_with(close);
    // The new text goes in just before the closing quote of the last entry: with "a1" there,
    // adding "a2" gives TextDelta("a1a2"). Another event in between becomes the last entry, so
    // texts on its two sides stay apart.
    if (delta && !out.empty() && out.back().starts_with(open))
      out.back().insert(out.back().size() - close.size(), e.substr(open.size(), e.size() - open.size() - close.size()));
    else
      out.push_back(e);
  }
  return out;
}

TEST(RequestDriver, ConcurrentStreamsReachTheirOwnAsyncConsumers) {
  ScriptedModelServer server;
  auto slow = [](std::string t) {
    return ScriptedReply::sse({"data: {\"t\":\"" + t + "1\"}\n\n", "data: {\"t\":\"" + t + "2\"}\n\n", kEnd})
        .with_chunk_delay(std::chrono::milliseconds(30));
  };
  server.enqueue(slow("a"));
  server.enqueue(slow("b"));
  Driver d;
  auto first = d.start(server.base_url());
  // Replies are handed out in the order requests arrive. Waiting for the first one to arrive
  // before starting the second makes sure that "a" goes to the first receiver and "b" to the
  // second.
  ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(5)));
  auto second = d.start(server.base_url());
  support::Runtime runtime(2);
  // The first stream is read to its end before the second is touched, so the second one's events
  // have to wait in its queue without being lost.
  auto a = runtime.block_on(read_all(std::move(first)));
  auto b = runtime.block_on(read_all(std::move(second)));
  // Deltas that wait for a consumer still busy with the other stream may arrive merged: what
  // counts is that each consumer gets its own stream's text, whole and in order.
  EXPECT_THAT(merged_deltas(a), ::testing::ElementsAre("TextDelta(\"a1a2\")", "Stop(\"stop\")"));
  EXPECT_THAT(merged_deltas(b), ::testing::ElementsAre("TextDelta(\"b1b2\")", "Stop(\"stop\")"));
}

TEST(RequestDriver, DroppedReceiverDuringRetryWaitStopsRetrying) {
  ScriptedModelServer server;
  server.set_fallback(ScriptedReply::status_reply(503, "busy"));
  Driver d;
  // With a quarter of jitter the first wait lasts at least 1500 ms. The task must be gone within
  // 500 ms of the drop, so it has to leave the wait early and not find out after it.
  d.retry = RetryPolicy{2000, 30000, 5, 5};
  {
    auto receiver = d.start(server.base_url());
    ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(5)));
  }
  EXPECT_TRUE(wait_for_request_tasks(std::chrono::milliseconds(500)));
  EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
}  // namespace quorvane::ai

namespace quorvane::ai {
namespace {

TEST(RequestDriver, TransfersRunOffTheRuntimeWorkersSoStreamsProceedTogether) {
  // The test runtime has two workers; eight slow streams at once finish in about the time
  // of one, because each transfer waits on the blocking pool, not on a worker.
  ScriptedModelServer server;
  constexpr int kStreams = 8;
  for (int i = 0; i < kStreams; ++i) {
    server.enqueue(ScriptedReply::sse({"data: {\"t\":\"a\"}\n\n", "data: {\"t\":\"b\"}\n\n", "data: {\"t\":\"c\"}\n\n", kEnd})
                       .with_chunk_delay(std::chrono::milliseconds(150)));
  }
  Driver d;
  auto started = std::chrono::steady_clock::now();
  std::vector<LlmEventReceiver> receivers;
  // All requests are started before the first is collected, so the streams overlap although the
  // loop below reads them one after another.
  for (int i = 0; i < kStreams; ++i) receivers.push_back(d.start(server.base_url()));
  for (auto& r : receivers) {
    EXPECT_THAT(test::describe(test::collect(r)),
                ::testing::ElementsAre("TextDelta(\"a\")", "TextDelta(\"b\")", "TextDelta(\"c\")", "Stop(\"stop\")"));
  }
  // The bound is 1350 ms. With two streams at a time the eight would need four rounds of at least
  // 450 ms each, 1800 ms in all, and the check would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(450 * 3));
}

}  // namespace
}  // namespace quorvane::ai
