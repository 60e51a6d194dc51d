// The ACP agent's pieces that need no connection: session events to `session/update`
// notifications, content blocks to prompt text, the answer for each way a turn ends, the
// following of a turn whose completion notice overtakes its last events, and the permission
// requests of a turn's approvals.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/event.hpp"
#include "core/json/nlohmann.hpp"
#include "core/payload_tool.hpp"
#include "core/server_message.hpp"
#include "acp/agent.hpp"
#include "acp/connection.hpp"
#include "server/api/actor_handle.hpp"
#include "server/errors.hpp"
#include "server/server_event_bus.hpp"
#include "acp/permission.hpp"
#include "acp/prompt.hpp"
#include "acp/updates.hpp"
#include "support/async.hpp"
#include "support/event_fanout.hpp"
#include "testing/eventually.hpp"

namespace quorvane::acp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace payload = core::payload;

// Wraps a payload as an event of session `s1` and turn `t1` unless the caller says otherwise.
// Passing std::nullopt for the turn gives an event without a turn id, which is not the same as
// leaving the argument out.
core::Event event_of(core::EventPayload p, std::string session = "s1", std::optional<std::string> turn = "t1") {
  return core::Event::create(std::move(session), std::move(turn), std::move(p));
}

// Runs a table of payloads through session_update_for and compares the whole JSON value, so a
// missing key fails a case just as an extra one does. The last part checks the envelope that
// session_update_params puts around an update.
TEST(AcpUpdates, EachShownKindBecomesItsUpdateAndTheRestNothing) {
  core::ToolResult failed = core::ToolResult::create("boom", true);
  // With the error text cleared and no duration set, the update must carry both as null. Its
  // status is still "failed", so that status cannot depend on an error text being there.
  failed.error.reset();
  core::ToolResult ok = core::ToolResult::create("fine", false, {{"lines", 3}});
  ok.duration_ms = 12;
  struct Case {
    std::string name;
    core::EventPayload payload;
    json expected;  // null: no update
  };
  // Some rows pin down edges: an empty delta still gives an update, an error is shown as message
  // text behind "[Error] ", and stderr output is marked "stderr: " in the shown content while
  // `rawOutput` keeps the bare "oops" beside its stream name.
  std::vector<Case> cases = {
      {"text delta", payload::AssistantTextDelta{"m", "Hi"},
       {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "Hi"}}}}},
      {"empty text delta", payload::AssistantTextDelta{"m", ""},
       {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", ""}}}}},
      {"thinking", payload::ThinkingDelta{"m", "hmm"},
       {{"sessionUpdate", "agent_thought_chunk"}, {"content", {{"type", "text"}, {"text", "hmm"}}}}},
      {"error", payload::ErrorOccurred{500, "it broke", false},
       {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "[Error] it broke"}}}}},
      {"tool started", payload::ToolCallStarted{"c1", "shell"},
       {{"sessionUpdate", "tool_call"}, {"toolCallId", "c1"}, {"title", "shell"}, {"kind", "other"}, {"status", "pending"}}},
      {"tool requested", payload::ToolCallRequested{"c1", "shell", json{{"command", "ls"}}},
       {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "c1"}, {"title", "shell"}, {"rawInput", {{"command", "ls"}}}}},
      {"tool output", payload::ToolOutputDelta{"c1", core::ToolOutputStream::stderr_stream, "oops"},
       {{"sessionUpdate", "tool_call_update"},
        {"toolCallId", "c1"},
        {"status", "in_progress"},
        {"content", json::array({{{"type", "content"}, {"content", {{"type", "text"}, {"text", "stderr: oops"}}}}})},
        {"rawOutput", {{"stream", "stderr"}, {"delta", "oops"}}}}},
      {"tool failed without error text or duration", payload::ToolCallCompleted{"c1", "shell", failed, "{}", {}},
       {{"sessionUpdate", "tool_call_update"},
        {"toolCallId", "c1"},
        {"status", "failed"},
        {"rawOutput",
         {{"content", "boom"}, {"is_error", true}, {"error", nullptr}, {"metadata", json::object()}, {"duration_ms", nullptr}}}}},
      {"tool completed", payload::ToolCallCompleted{"c2", "read", ok, "{}", {}},
       {{"sessionUpdate", "tool_call_update"},
        {"toolCallId", "c2"},
        {"status", "completed"},
        {"rawOutput",
         {{"content", "fine"}, {"is_error", false}, {"error", nullptr}, {"metadata", {{"lines", 3}}}, {"duration_ms", 12}}}}},
      {"turn completed", payload::TurnCompleted{"stop"}, nullptr},
      {"approval request", payload::ToolApprovalRequested{"c1", "shell", "run?", std::nullopt}, nullptr},
      {"user message", payload::UserMessage{"m0", "hello", {}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto update = session_update_for(event_of(c.payload));
    // A null `expected` asks for no update at all, not for an update holding JSON null. The dump
    // in the failure message is evaluated only when the check fails, which is when there is a
    // value to dump.
    if (c.expected.is_null()) {
      EXPECT_FALSE(update.has_value()) << update->dump();
    } else {
      // The assertion ends the test here, because the next line dereferences the optional.
      ASSERT_TRUE(update.has_value());
      EXPECT_EQ(*update, c.expected);
    }
  }
  // The notification carries the prompt's session id, not the event's own.
  auto params = session_update_params(event_of(payload::AssistantTextDelta{"m", "x"}, "child"), "parent");
  // The event belongs to "child" and the caller passes "parent"; an editor that knows only the
  // prompt's session must see the latter.
  ASSERT_TRUE(params);
  EXPECT_EQ((*params)["sessionId"], "parent");
}

// Each row gives either the text built from the blocks or the `data` of the refusal. Refusal is
// all or nothing: a good text block before an image block does not save the prompt.
TEST(AcpPrompt, ContentBlocksBecomeOnePromptText) {
  json text_a = {{"type", "text"}, {"text", "first"}};
  json text_b = {{"type", "text"}, {"text", "second"}};
  json empty = {{"type", "text"}, {"text", ""}};
  // The two links show the optional parts: without a title the heading falls back to the name,
  // "main.cpp", and with one it becomes "Entry point". Description and MIME type add a line each
  // when given.
  json bare_link = {{"type", "resource_link"}, {"name", "main.cpp"}, {"uri", "file:///p/main.cpp"}};
  json full_link = {{"type", "resource_link"},   {"name", "main.cpp"},        {"uri", "file:///p/main.cpp"},
                    {"title", "Entry point"},    {"description", "the start"}, {"mimeType", "text/x-c++"}};
  struct Case {
    json blocks;
    std::optional<std::string> text;  // none: refused with `data`
    std::string data;
  };
  // Parts are joined by one blank line, and an empty text block adds no part: {empty, bare_link}
  // starts directly with "[Resource: main.cpp]". A prompt of only empty text is therefore refused
  // in the same words as an empty array.
  std::vector<Case> cases = {
      {json::array({text_a, text_b}), "first\n\nsecond", ""},
      {json::array({empty, bare_link}), "[Resource: main.cpp]\nURI: file:///p/main.cpp", ""},
      {json::array({full_link}),
       "[Resource: Entry point]\nURI: file:///p/main.cpp\nDescription: the start\nMIME: text/x-c++", ""},
      {json::array({empty}), std::nullopt, "prompt must contain text or resource links"},
      {json::array(), std::nullopt, "prompt must contain text or resource links"},
      {json::array({text_a, {{"type", "image"}, {"data", "AA"}, {"mimeType", "image/png"}}}), std::nullopt,
       "ACP prompt image blocks are not supported"},
      {json::array({{{"type", "audio"}, {"data", "AA"}, {"mimeType", "audio/wav"}}}), std::nullopt,
       "ACP prompt audio blocks are not supported"},
      {json::array({{{"type", "resource"}, {"resource", {{"uri", "x"}, {"text", "y"}}}}}), std::nullopt,
       "ACP prompt embedded resource blocks are not supported"},
      // Blocks are read as records: what is wrong is named, with the block it is in.
      {json::array({text_a, {{"type", "resource_link"}, {"name", "main.cpp"}}}), std::nullopt,
       "missing field `uri` at `prompt[1]`"},
      {json::array({{{"type", "video"}}}), std::nullopt,
       "unknown variant `video`, expected one of `text`, `image`, `audio`, `resource_link`, `resource` at `prompt[0]`"},
      {json::array({{{"text", "no kind"}}}), std::nullopt, "missing field `type` at `prompt[0]`"},
      {json{{"type", "text"}, {"text", "not a list"}}, std::nullopt, "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocks.dump());
    auto text = prompt_text_from_blocks(c.blocks);
    if (c.text) {
      // The error is read only when the assertion fails, which is the one case where `text` holds
      // an error.
      ASSERT_TRUE(text.has_value()) << text.error().data.value_or("");
      EXPECT_EQ(*text, *c.text);
    } else {
      ASSERT_FALSE(text.has_value());
      // Comparing with the error that invalid_params builds checks the rest of the error along
      // with `data`.
      EXPECT_EQ(text.error(), RpcError::invalid_params(c.data));
    }
  }
}

// prompt_answer weighs three sources: the outcome from the turn's handle, the finish reason seen
// in the event stream, and whether the editor asked to cancel. The table fixes which of them wins
// when they disagree or are missing.
TEST(AcpPrompt, TheAnswerForEachWayATurnEnds) {
  auto completed = [](std::string reason) { return server::TurnOutcome{server::TurnOutcome::Completed{std::move(reason)}}; };
  server::TurnOutcome failed{server::TurnOutcome::Failed{"LLM error: overloaded"}};
  struct Case {
    std::string name;
    FollowedTurn followed;
    bool cancel_requested;
    // Holds the stop reason sent to the editor, or the error the prompt request is answered with.
    std::expected<std::string, RpcError> answer;
  };
  // A failure is an error unless a cancel was requested or the stored reason is "aborted"; either
  // turns it into "cancelled". With no outcome the stored reason decides, so {none, "length"}
  // gives "max_tokens", and with neither the answer is "end_turn". Reasons are matched exactly:
  // "Length" is not "length" and ends as "end_turn".
  std::vector<Case> cases = {
      {"length", {completed("length"), "length"}, false, "max_tokens"},
      {"max_tokens", {completed("max_tokens"), "max_tokens"}, false, "max_tokens"},
      {"refusal", {completed("refusal"), "refusal"}, false, "refusal"},
      {"stop", {completed("stop"), "stop"}, false, "end_turn"},
      {"interrupted", {completed("interrupted"), "interrupted"}, false, "cancelled"},
      {"case matters", {completed("Length"), "Length"}, false, "end_turn"},
      {"failed", {failed, "error"}, false, std::unexpected(RpcError::internal("LLM error: overloaded"))},
      {"failed after a cancel", {failed, "error"}, true, "cancelled"},
      {"failed and stored as aborted", {failed, "aborted"}, false, "cancelled"},
      {"dropped", {server::TurnOutcome{server::TurnOutcome::Dropped{}}, std::nullopt}, false, "cancelled"},
      {"handle closed, end seen", {std::nullopt, "length"}, false, "max_tokens"},
      {"handle closed, nothing seen", {std::nullopt, std::nullopt}, false, "end_turn"},
      {"subscription ended", {std::nullopt, std::nullopt, true}, false, "end_turn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prompt_answer(c.followed, c.cancel_requested), c.answer);
  }
}

// Errors that stop a turn from starting map to fixed codes for the busy, no-session and
// unknown-session cases, and to the general invalid-params or internal errors for the others. The
// third member of the literal errors is `data`, absent there.
TEST(AcpPrompt, TurnStartErrorsByHandlerError) {
  struct Case {
    server::HandlerError error;
    RpcError expected;
  };
  std::vector<Case> cases = {
      {{server::HandlerError::TurnAlreadyRunning{}}, {40900, "A turn is already running", std::nullopt}},
      {{server::HandlerError::NoActiveSession{}}, {40400, "No active session", std::nullopt}},
      // The scheduler's text adds the load error; the reply names the id once.
      {{server::HandlerError::SessionNotFound{"abc: Storage error: Session not found: abc"}},
       {40401, "Session not found: abc", std::nullopt}},
      {{server::HandlerError::UnknownCommand{"x"}}, RpcError::invalid_params("Unknown command: /x")},
      {{server::HandlerError::NoActiveTurn{}}, RpcError::internal("No active turn")},
      {{server::HandlerError::ActorUnavailable{}}, RpcError::internal("Command actor is unavailable")},
  };
  // Every case is given the same session id, "abc", though only the SessionNotFound reply shows
  // it. The expected message serves as the label when a row fails.
  for (const auto& c : cases) EXPECT_EQ(prompt_start_error(c.error, "abc"), c.expected) << c.expected.message;
}

// A turn's events on their way through the client fan-out, with the completion notice
// coming first: what the follower forwarded, and how it ended.
class AcpFollow : public ::testing::Test {
 protected:
  // Publishes an event the way a client's subscription receives it, wrapped in a ServerMessage.
  // The tests subscribe before the first call, so the events are already waiting when follow_turn
  // starts.
  void publish(core::EventPayload p, std::string session = "s1", std::optional<std::string> turn = "t1") {
    fanout.publish(core::ServerMessage{event_of(std::move(p), std::move(session), std::move(turn))});
  }

  support::Runtime runtime{2};
  support::EventFanout<core::ServerMessage> fanout;
};

// The outcome is sent before follow_turn runs, so it is ready from the start, while the turn's
// remaining events come 100 ms later. A follower that returned on the outcome alone would forward
// just the "early" delta.
TEST_F(AcpFollow, EventsAfterTheCompletionNoticeStillReachTheEditor) {
  // Subscribing must come before the first publish, since "early" is expected among the forwarded
  // events.
  auto subscription = fanout.subscribe();
  auto [done_tx, done_rx] = support::oneshot<server::TurnOutcome>();
  std::vector<std::string> forwarded;
  // Records the payload tag with the session id, for example "turn_completed:s3", so one list
  // shows both the order and which session each event came from.
  auto forward = [&forwarded](const core::Event& e) {
    forwarded.push_back(std::string(core::payload_tag(e.payload)) + ":" + e.session_id);
  };
  // Only this one of the three events fits session s1 and turn t1. The next two differ in session
  // or in turn and must not appear in `forwarded`.
  publish(payload::AssistantTextDelta{"m", "early"});
  publish(payload::AssistantTextDelta{"m", "other session"}, "s2");
  publish(payload::AssistantTextDelta{"m", "older turn"}, "s1", "t0");
  (void)done_tx.send(server::TurnOutcome{server::TurnOutcome::Completed{"stop"}});
  std::thread late([this] {
    std::this_thread::sleep_for(100ms);
    // The compaction boundary moves the turn from s1 to s3. From here on events of s3 are
    // accepted, including one that has no turn id.
    publish(payload::CompactBoundaryCreated{.continued_session_id = "s3"});
    publish(payload::AssistantTextDelta{"m", "continued"}, "s3");
    publish(payload::AssistantTextDelta{"m", "no turn id"}, "s3", std::nullopt);
    // This is the event that ends the following; its session is s3, so a follower still bound to
    // s1 would miss it and wait out the whole limit.
    publish(payload::TurnCompleted{"stop"}, "s3");
  });
  // The 20 seconds are only an upper limit on the wait. In the expected run the call returns soon
  // after the late thread publishes the turn's completion.
  auto followed = runtime.block_on(
      follow_turn(std::move(subscription), std::move(done_rx), "s1", "t1", forward, std::chrono::seconds(20)));
  // The thread publishes through the fixture's fan-out, so it has to finish before the fixture
  // goes away; destroying a joinable std::thread would also terminate the program.
  late.join();
  EXPECT_EQ(forwarded, (std::vector<std::string>{"assistant_text_delta:s1", "compact_boundary_created:s1",
                                                 "assistant_text_delta:s3", "assistant_text_delta:s3",
                                                 "turn_completed:s3"}));
  ASSERT_TRUE(followed.outcome);
  // The outcome came over the oneshot, whereas this reason was picked up from the TurnCompleted
  // event in s3. Having both shows that the follower waited for the second.
  EXPECT_EQ(followed.stored_finish_reason, "stop");
  EXPECT_EQ(prompt_answer(followed, false), std::string("end_turn"));
}

// No TurnCompleted event is ever published here, so once the outcome is known only the 200 ms
// limit can end the wait.
TEST_F(AcpFollow, TheWaitForTheTurnsLastEventsIsBounded) {
  auto subscription = fanout.subscribe();
  auto [done_tx, done_rx] = support::oneshot<server::TurnOutcome>();
  int forwarded = 0;
  publish(payload::AssistantTextDelta{"m", "text"});
  (void)done_tx.send(server::TurnOutcome{server::TurnOutcome::Completed{"length"}});
  auto started = std::chrono::steady_clock::now();
  auto followed = runtime.block_on(follow_turn(std::move(subscription), std::move(done_rx), "s1", "t1",
                                               [&](const core::Event&) { ++forwarded; }, 200ms));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(forwarded, 1);
  // The lower bound proves that the follower did wait for late events, with 50 ms of slack below
  // the 200 ms limit. The upper bound is wide so that a slow machine does not fail the test.
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 5s);
  // With no final event there is no stored reason, so "max_tokens" below can only come from the
  // outcome's "length".
  EXPECT_FALSE(followed.stored_finish_reason);
  EXPECT_EQ(prompt_answer(followed, false), std::string("max_tokens"));
}

// The connection over in-memory lines: what goes back for messages that never reach a handler
// that needs the actor.
class ScriptedLines final : public LineSource {
 public:
  // Takes lines with their `too_long` flag already set, which lets a test play an over-long line
  // without producing one. The other constructor marks every line as within the limit.
  explicit ScriptedLines(std::vector<InputLine> lines) : lines_(std::move(lines)) {}
  explicit ScriptedLines(const std::vector<std::string>& lines) {
    for (const auto& line : lines) lines_.push_back(InputLine{line, false});
  }
  // Hands out the scripted lines in order and then reports the end of input as a success holding
  // an empty optional. It never returns the error branch.
  support::Awaitable<std::expected<std::optional<InputLine>, std::string>> next_line() override {
    // Like a pipe, the next line comes in a later turn of the runtime.
    auto executor = co_await boost::asio::this_coro::executor;
    // Posting to the executor makes every read suspend, so other work of the connection can run
    // between two lines even though the lines are all in memory.
    auto later = boost::asio::post(executor, boost::asio::use_awaitable);
    co_await std::move(later);
    // `next_` is not advanced at the end, so asking again gives the end again.
    if (next_ == lines_.size()) co_return std::optional<InputLine>();
    // The count is stored before the line is returned, so it covers the line being handed over.
    // After the first line it reads 1.
    served_ = next_ + 1;
    co_return std::optional<InputLine>(lines_[next_++]);
  }
  /// Lines handed out so far.
  std::size_t served() const { return served_; }

 private:
  std::vector<InputLine> lines_;
  std::size_t next_ = 0;
  // Atomic because a test polls served() from its own thread while the connection reads lines on
  // the runtime; `next_` is used by next_line alone.
  std::atomic<std::size_t> served_{0};
};

// Gathers everything the connection writes into one string. The tests read `out` without the lock,
// which they do only after serve has returned.
class CollectedOutput final : public LineSink {
 public:
  support::Awaitable<std::expected<void, std::string>> write(std::string text) override {
    std::lock_guard lock(mutex);
    out += text;
    co_return std::expected<void, std::string>{};
  }
  std::mutex mutex;
  std::string out;
};

// The actor handle is default-constructed, so each line must be answered, or passed over, before
// an actor would be needed. The script mixes requests, a notification, a response, a blank line
// and malformed messages, and the connection ends when the script does.
TEST(AcpConnection, MessagesOutsideTheMethodTableGetTheirJsonRpcAnswer) {
  support::Runtime runtime(2);
  auto sink = std::make_shared<CollectedOutput>();
  // Of these fourteen lines the unknown notification, the response with id 7 and the blank line
  // get no reply, which leaves eleven.
  auto source = std::make_shared<ScriptedLines>(std::vector<std::string>{
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}})",
      R"({"jsonrpc":"2.0","id":"two","method":"session/cancel","params":{"sessionId":"s"}})",
      R"({"jsonrpc":"2.0","method":"no/such/notification","params":{}})",
      R"({"jsonrpc":"2.0","id":7,"result":{}})",
      "",
      "[1,2]",
      R"({"jsonrpc":"2.0","id":3,"method":"session/new","params":[1]})",
      R"({"jsonrpc":"2.0","id":4,"method":"session/new","params":{}})",
      "{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"initialize\"}",
      R"({"id":8,"method":"initialize","params":{}})",
      R"({"jsonrpc":"1.0","id":9,"method":"initialize","params":{}})",
      R"({"jsonrpc":"2.0","id":10,"method":"session/new","params":{"cwd":7}})",
      R"({"jsonrpc":"2.0","id":11,"method":"session/prompt","params":{"prompt":[]}})",
      R"({"jsonrpc":"2.0","id":12,"method":"session/prompt","params":{"sessionId":"s1"}})",
  });
  auto fanout = std::make_shared<server::ClientFanout>();
  auto ended = runtime.block_on(serve(server::handler::ActorHandle{}, fanout, source, sink, AgentOptions{}));
  ASSERT_TRUE(ended.has_value()) << ended.error();
  std::map<std::string, json> replies;
  std::size_t count = 0;
  std::istringstream lines(sink->out);
  for (std::string line; std::getline(lines, line); ++count) {
    auto reply = json::parse(line);
    // The key is the id as JSON text, so the number 1 is found under `1`, the string id under
    // `"two"` with its quotes, and a null id under `null`. A second reply with the same id would
    // overwrite the first, which is why the lines are counted separately.
    replies[reply["id"].dump()] = reply;
  }
  EXPECT_EQ(count, 11u) << sink->out;  // the notification, the response and the blank line get nothing
  EXPECT_EQ(replies["1"]["result"], initialize_result());
  EXPECT_EQ(replies["5"]["result"], initialize_result()) << "an initialize without params is still answered";
  EXPECT_EQ(replies["\"two\""]["error"], RpcError::method_not_found().to_json()) << "cancel is a notification only";
  // This is the reply to `[1,2]`: an array is no request and has no id to repeat, so the id is
  // null.
  EXPECT_EQ(replies["null"]["error"]["code"], kInvalidRequest);
  // An array as `params` is refused as such, before any field is looked for; the object without
  // `cwd` under id 4 gets as far as the missing field.
  EXPECT_EQ(replies["3"]["error"], RpcError::invalid_params("params must be an object").to_json());
  // Parameters are read as the method's record: the reader's message says what is wrong.
  EXPECT_EQ(replies["4"]["error"], RpcError::invalid_params("missing field `cwd`").to_json());
  EXPECT_EQ(replies["10"]["error"], RpcError::invalid_params("invalid type: integer `7`, expected a string").to_json());
  EXPECT_EQ(replies["11"]["error"], RpcError::invalid_params("missing field `sessionId`").to_json());
  EXPECT_EQ(replies["12"]["error"], RpcError::invalid_params("missing field `prompt`").to_json());
  // Id 8 leaves the version out and id 9 says "1.0". Both get the same error, each under its own
  // id.
  for (const char* id : {"8", "9"}) {
    EXPECT_EQ(replies[id]["error"], RpcError::invalid_request("jsonrpc must be \"2.0\"").to_json()) << id;
  }
}

// ---- asking the editor before a tool runs ----

payload::ToolApprovalRequested shell_question(std::string call_id, std::optional<std::string> rule_key = "shell:shell") {
  return payload::ToolApprovalRequested{std::move(call_id), "shell", "Run shell command?\nls", std::move(rule_key),
                                        core::ApprovalSource::core, json{{"command", "ls"}}};
}

// The editor's reply picking `option`. Its own id is always 1 and plays no part here: the tests
// pass the id being answered separately to ClientRequests::answer.
json selected(std::string option) {
  return json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"outcome", {{"outcome", "selected"}, {"optionId", option}}}}}};
}

// Covers both directions: the parameters sent to the editor for a question, then the decision read
// from each kind of reply. Anything that is not a clear pick of an offered option counts as
// deny_once.
TEST(AcpPermission, TheRequestOffersWhatTheCoreCanRememberAndEachAnswerIsItsDecision) {
  // The session id is the one passed in, not the event's. Options are compared as an array, so
  // their order is part of the expectation.
  EXPECT_EQ(permission_request_params(shell_question("call_1"), "s-prompt"), json::parse(R"({
    "sessionId": "s-prompt",
    "toolCall": {"toolCallId": "call_1", "title": "shell", "kind": "other", "status": "pending",
                 "content": [{"type": "content", "content": {"type": "text", "text": "Run shell command?\nls"}}],
                 "rawInput": {"command": "ls"}},
    "options": [{"optionId": "allow_once", "name": "Allow once", "kind": "allow_once"},
                {"optionId": "allow_always", "name": "Allow always", "kind": "allow_always"},
                {"optionId": "reject_once", "name": "Reject once", "kind": "reject_once"},
                {"optionId": "reject_always", "name": "Reject always", "kind": "reject_always"}]})"));
  // A question without a rule key has nothing an "always" answer could be remembered under.
  for (const auto& keyless : {shell_question("c", std::nullopt), shell_question("c", "")}) {
    json ids = json::array();
    // The parameters are kept in a named variable because the loop refers to a part of them;
    // looping over a member of a temporary could leave it dangling.
    const json params = permission_request_params(keyless, "s");
    for (const auto& option : params["options"]) ids.push_back(option["optionId"]);
    EXPECT_EQ(ids, json({"allow_once", "reject_once"}));
  }

  using D = core::ApprovalDecision;
  struct Case {
    std::string name;
    json response;
    // Tells the decoder whether the question carried the "always" options, since the reply itself
    // does not say what was offered.
    bool always_offered;
    D decision;
  };
  // An "allow_always" that was not offered becomes deny_once, not a weaker allow_once. Unknown
  // ids, a cancelled dialog, an error reply and values of the wrong JSON type end the same way, so
  // a malformed reply cannot let a tool run.
  const std::vector<Case> cases = {
      {"allow once", selected("allow_once"), true, D::allow_once},
      {"allow always", selected("allow_always"), true, D::allow_always},
      {"reject once", selected("reject_once"), true, D::deny_once},
      {"reject always", selected("reject_always"), true, D::deny_always},
      {"allow always where it was not offered", selected("allow_always"), false, D::deny_once},
      {"allow once without the always options", selected("allow_once"), false, D::allow_once},
      {"an option never offered", selected("allow_forever"), true, D::deny_once},
      {"cancelled", json{{"id", 1}, {"result", {{"outcome", {{"outcome", "cancelled"}}}}}}, true, D::deny_once},
      {"an error", json{{"id", 1}, {"error", {{"code", -32601}, {"message", "Method not found"}}}}, true, D::deny_once},
      {"an outcome that is not an object", json{{"id", 1}, {"result", {{"outcome", "selected"}}}}, true, D::deny_once},
      {"an option id that is not a text", json{{"id", 1}, {"result", {{"outcome", {{"outcome", "selected"}, {"optionId", 0}}}}}},
       true, D::deny_once},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decision_for_permission_response(c.response, c.always_offered), c.decision) << c.name;
  }
}

// One prompt's asks over an outbox the test reads as the editor would.
class AcpPermissionAsks : public ::testing::Test {
 protected:
  // Wires PermissionAsks to an outbox whose receiving end the test holds, and to a recorder in
  // place of the core's answer function. What the agent asks is then read from `written`, and what
  // it decides from `answers`.
  AcpPermissionAsks() {
    auto [lines, queued] = support::unbounded_queue<std::string>();
    outbox = Outbox(std::move(lines));
    written = std::move(queued);
    ApprovalAnswer record = [this](std::string session_id, std::string call_id,
                                   core::ApprovalDecision decision) -> support::Awaitable<bool> {
      // The recorder is called from the runtime while the test thread looks at `answers`, so both
      // sides take the mutex.
      std::lock_guard lock(mutex);
      // One entry reads "session call decision", with the decision as its enum number: "s-child
      // call_1 0" is allow_once and "s-continued call_b 3" is deny_always.
      answers.push_back(session_id + " " + call_id + " " + std::to_string(static_cast<int>(decision)));
      co_return true;
    };
    asks = std::make_shared<PermissionAsks>(outbox, requests, std::move(record), "s-prompt");
  }

  // The next request the agent wrote, waiting for it.
  json next_request() {
    // Polls for up to 10 seconds and returns JSON null if nothing came. EXPECT is used because the
    // ASSERT macros need a function that returns void. Each call takes one line off the queue, so
    // calls must follow the order of the questions.
    std::optional<std::string> line;
    EXPECT_TRUE(testing::eventually(
        [&] {
          auto got = written.try_recv();
          if (got) line = std::move(*got);
          return line.has_value();
        },
        10s));
    return line ? json::parse(*line) : json();
  }

  // Returns a copy made under the lock, so callers can compare it while the runtime may still be
  // adding entries.
  std::vector<std::string> recorded() {
    std::lock_guard lock(mutex);
    return answers;
  }

  support::Runtime runtime{2};
  Outbox outbox;
  support::Receiver<std::string> written;
  std::shared_ptr<ClientRequests> requests = std::make_shared<ClientRequests>();
  std::shared_ptr<PermissionAsks> asks;
  std::mutex mutex;
  std::vector<std::string> answers;
};

// Walks one set of asks through its three endings in turn: answered by the editor, settled
// elsewhere, and closed with the prompt. Only the first may leave an entry in `answers`.
TEST_F(AcpPermissionAsks, OnlyAnAnswerWhileTheApprovalWaitsDecidesIt) {
  // Answered in time: the editor's pick goes to the core for the call's own session.
  asks->on_event(event_of(shell_question("call_b"), "s-continued"));
  json asked = next_request();
  EXPECT_EQ(asked["method"], "session/request_permission");
  EXPECT_EQ(asked["params"]["sessionId"], "s-prompt");
  // True means the id was still open and the reply was accepted. The decision is recorded later on
  // the runtime, hence the wait on the next line.
  EXPECT_TRUE(requests->answer(asked["id"], selected("reject_always")));
  ASSERT_TRUE(testing::eventually([&] { return !recorded().empty(); }, 10s));
  // The editor saw the request under "s-prompt", but the decision is recorded for "s-continued",
  // the session of the event that raised it.
  EXPECT_EQ(recorded(), std::vector<std::string>{"s-continued call_b 3"});

  // Settled without the editor (the core's time-out, another front end): the ask ends and
  // the late answer finds nothing.
  asks->on_event(event_of(shell_question("call_a")));
  json late = next_request();
  asks->on_event(event_of(payload::ToolApprovalResolved{"call_a", core::ApprovalDecision::deny_once,
                                                        std::string("approval timed out after 300s")}));
  // The ask ends asynchronously after the resolving event, so the open count has to reach 0 before
  // the late reply is tried; otherwise that reply might still be accepted.
  EXPECT_TRUE(testing::eventually([&] { return requests->open() == 0; }, 10s));
  EXPECT_FALSE(requests->answer(late["id"], selected("allow_once")));

  // The prompt is over (its turn ended, or the editor cancelled it): every open ask ends and
  // no new one starts.
  asks->on_event(event_of(shell_question("call_c")));
  json open = next_request();
  asks->close();
  // Sent after close(), so this question must produce no request.
  asks->on_event(event_of(shell_question("call_d")));
  // Waiting for the asks to finish makes the checks below final, with no polling needed.
  runtime.block_on(asks->wait());
  EXPECT_EQ(requests->open(), 0u);
  EXPECT_FALSE(requests->answer(open["id"], selected("allow_once")));
  // The request for call_c has already been taken off the queue, so a line found here could only
  // belong to call_d.
  EXPECT_FALSE(written.try_recv()) << "an ask started after the prompt closed";
  // The single entry is still that of call_b: neither the resolved nor the closed ask recorded a
  // decision.
  EXPECT_EQ(recorded().size(), 1u);
}

// A call of a sub-agent may carry the same id as one of the turn's own: each is asked, and
// the end of one leaves the other open.
TEST_F(AcpPermissionAsks, TheSameCallIdInTwoSessionsIsTwoAsks) {
  asks->on_event(event_of(shell_question("call_1")));
  json own = next_request();
  asks->on_event(event_of(shell_question("call_1"), "s-child", "t-child"));
  json child = next_request();
  // The rest of the test tells the two questions apart by request id alone, so it stops here if
  // they are equal.
  ASSERT_NE(own["id"], child["id"]);
  // The event carries the default session s1, so it settles the turn's own call_1 and must not
  // touch the one of s-child. Matching on the call id alone would end both.
  asks->on_event(event_of(payload::ToolApprovalResolved{"call_1", core::ApprovalDecision::deny_once, std::nullopt}));
  EXPECT_TRUE(testing::eventually([&] { return asks->open() == 1; }, 10s)) << asks->open();
  // The withdrawn question leaves the editor's open requests once its ask has ended.
  EXPECT_TRUE(testing::eventually([&] { return requests->open() == 1; }, 10s)) << requests->open();
  EXPECT_TRUE(requests->answer(child["id"], selected("allow_once")));
  ASSERT_TRUE(testing::eventually([&] { return !recorded().empty(); }, 10s));
  EXPECT_EQ(recorded(), std::vector<std::string>{"s-child call_1 0"});
  // The turn's own question was withdrawn above, so its id is no longer open although the child's
  // reply was accepted.
  EXPECT_FALSE(requests->answer(own["id"], selected("allow_once")));
}

// The sessions of the sub-agents a turn starts, and of those they start, are followed for
// the editor's questions only: their events go to the child handler, never to the updates.
TEST_F(AcpFollow, ASubAgentsEventsGoToTheChildHandlerAlone) {
  auto subscription = fanout.subscribe();
  auto [done_tx, done_rx] = support::oneshot<server::TurnOutcome>();
  std::vector<std::string> forwarded, of_children;
  auto tag = [](const core::Event& e) { return std::string(core::payload_tag(e.payload)) + ":" + e.session_id; };
  // Dropped even though s-child is followed later: earlier events are not replayed once the
  // session becomes known.
  publish(shell_question("call_early"), "s-child", "t-child");  // not yet started by the turn
  // A spawn without a turn id in the turn's own session is accepted, and from here s-child is
  // followed.
  publish(payload::AgentSessionSpawned{.child_session_id = "s-child", .agent_name = "execute"}, "s1", std::nullopt);
  publish(shell_question("call_1"), "s-child", "t-child");
  // A followed child can add sessions of its own, which is how call_2 of the grandchild gets
  // through.
  publish(payload::AgentSessionSpawned{.child_session_id = "s-grandchild"}, "s-child", "t-child");
  publish(shell_question("call_2"), "s-grandchild", "t-grandchild");
  // The turn id t1 is not enough on its own, because s-stranger was never announced.
  publish(shell_question("call_3"), "s-stranger", "t1");
  // This spawn belongs to the older turn t0, so s-not-ours stays unknown and the call_4 question
  // after it is dropped as well.
  publish(payload::AgentSessionSpawned{.child_session_id = "s-not-ours"}, "s1", "t0");
  publish(shell_question("call_4"), "s-not-ours", "t-x");
  publish(payload::TurnCompleted{"stop"});
  (void)done_tx.send(server::TurnOutcome{server::TurnOutcome::Completed{"stop"}});
  auto followed = runtime.block_on(follow_turn(
      std::move(subscription), std::move(done_rx), "s1", "t1", [&](const core::Event& e) { forwarded.push_back(tag(e)); },
      std::chrono::seconds(20), [&](const core::Event& e) { of_children.push_back(tag(e)); }));
  // The spawn event in s1 is the turn's own and goes to the updates, while the spawn inside
  // s-child goes to the child handler.
  EXPECT_EQ(forwarded, (std::vector<std::string>{"agent_session_spawned:s1", "turn_completed:s1"}));
  EXPECT_EQ(of_children, (std::vector<std::string>{"tool_approval_requested:s-child", "agent_session_spawned:s-child",
                                                   "tool_approval_requested:s-grandchild"}));
  EXPECT_EQ(prompt_answer(followed, false), std::string("end_turn"));
}

// An editor that reads its output only once `open` is cancelled.
class GatedOutput final : public LineSink {
 public:
  // Each write waits until the token is cancelled; after that the wait no longer holds anything
  // back. The mutex is taken after the wait, so it is not held across a suspension and lines() can
  // be called while the gate is shut.
  support::Awaitable<std::expected<void, std::string>> write(std::string text) override {
    auto opening = open.cancelled();
    co_await std::move(opening);
    std::lock_guard lock(mutex);
    out += text;
    co_return std::expected<void, std::string>{};
  }
  // Counts newlines, which equals the number of replies because each one is written as a single
  // line.
  std::size_t lines() {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
  }
  // The token serves as a one-way gate: cancelling it means "start reading", and it cannot be shut
  // again.
  support::CancellationToken open;
  std::mutex mutex;
  std::string out;
};

// Sends 400 requests to a sink that accepts nothing and checks that reading stops near the output
// limit. It then opens the sink and checks that the stalled connection picks up again without
// losing a request.
TEST(AcpConnection, AnEditorThatDoesNotReadIsReadFromNoFurtherUntilItReadsAgain) {
  support::Runtime runtime(2);
  constexpr std::size_t kRequests = 400;
  std::vector<std::string> requests;
  for (std::size_t i = 0; i < kRequests; ++i)
    requests.push_back(json{{"jsonrpc", "2.0"}, {"id", i}, {"method", "initialize"}, {"params", json::object()}}.dump());
  auto source = std::make_shared<ScriptedLines>(requests);
  auto sink = std::make_shared<GatedOutput>();
  AgentOptions options;
  options.max_queued_output = 4096;  // some twenty initialize replies
  // The size of one reply with the shortest id, plus one byte for its newline. Dividing the limit
  // by it gives the number of replies that fit: at 200 bytes a reply, 4096 / 200 is 20.
  const std::size_t reply_bytes = json{{"jsonrpc", "2.0"}, {"id", 0}, {"result", initialize_result()}}.dump().size() + 1;
  auto fanout = std::make_shared<server::ClientFanout>();
  // Serving runs as a separate task because it cannot end while the gate is shut; blocking on it
  // here would never reach the line that opens the gate.
  auto serving = support::spawn_named(
      runtime.executor(), "acp", serve(server::handler::ActorHandle{}, fanout, source, sink, options));

  // Waits until reading is under way, then the pause gives the reader time to run into the limit
  // before the count is taken.
  ASSERT_TRUE(testing::eventually([&] { return source->served() >= 4; }, 20s));
  std::this_thread::sleep_for(300ms);
  // The reader stops once the unread replies reach the limit.
  const std::size_t stalled = source->served();
  // Requests already taken may still add their replies, so only a loose bound is fair here.
  EXPECT_GE(stalled, options.max_queued_output / reply_bytes);
  // Fewer than 200 of the 400 lines may have been taken. A reader that ignored the limit would be
  // expected to pass that mark during the pause.
  EXPECT_LT(stalled, kRequests / 2);
  std::this_thread::sleep_for(200ms);
  // An unchanged count after another 200 ms shows that the reader has stopped, not merely slowed
  // down.
  EXPECT_EQ(source->served(), stalled);

  sink->open.cancel();
  auto ended = runtime.block_on(serving.join());
  // Two results are checked: that the task itself was joined properly, and that serve inside it
  // returned without an error.
  ASSERT_TRUE(ended && *ended) << "the connection ends normally once the editor reads";
  EXPECT_EQ(sink->lines(), kRequests) << "every request is answered";
}

TEST(AcpConnection, AnOverLongLineIsAParseErrorAndTheConnectionGoesOn) {
  support::Runtime runtime(2);
  auto sink = std::make_shared<CollectedOutput>();
  auto source = std::make_shared<ScriptedLines>(std::vector<InputLine>{
      {"", true},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})", false},
  });
  AgentOptions options;
  // The scripted source does not measure lines, so here the value matters for the error text,
  // which must name 1000 bytes.
  options.max_line = 1000;
  auto fanout = std::make_shared<server::ClientFanout>();
  auto ended = runtime.block_on(serve(server::handler::ActorHandle{}, fanout, source, sink, options));
  ASSERT_TRUE(ended.has_value()) << ended.error();
  std::istringstream lines(sink->out);
  std::string first, second;
  // The order matters: the error for the first line has to be written before the reply to the
  // request after it.
  ASSERT_TRUE(std::getline(lines, first) && std::getline(lines, second)) << sink->out;
  // The over-long line was never parsed, so there is no id to repeat and the reply carries null.
  EXPECT_EQ(json::parse(first), (json{{"jsonrpc", "2.0"},
                                      {"id", nullptr},
                                      {"error", RpcError{kParseError, "Parse error",
                                                         "request line longer than 1000 bytes"}.to_json()}}));
  EXPECT_EQ(json::parse(second)["result"], initialize_result());
}

// The descriptor line source skips an over-long line up to its line end (also one cut short
// by the end of the input), and reads the lines around it whole.
TEST(AcpConnection, TheLineSourceSkipsAnOverLongLineAndReadsTheNextWhole) {
  support::Runtime runtime(2);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // With a limit of 16 these are: "short" whose "\r" must be stripped, 100 bytes that are too
  // long, exactly 16 bytes that still fit, "next", and 40 bytes that are too long and have no line
  // end.
  std::string input = "short\r\n" + std::string(100, 'x') + "\n" + std::string(16, 'y') + "\nnext\n" +
                      std::string(40, 'z');
  std::thread writer([&] {
    std::size_t at = 0;
    while (at < input.size()) {
      // Writing at most 7 bytes at a time spreads lines over several writes, so the source has to
      // put them together from pieces. The close after the loop is what lets the reader see the
      // end of the input.
      ssize_t n = ::write(fds[1], input.data() + at, std::min<std::size_t>(7, input.size() - at));
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  auto source = fd_line_source(runtime.executor(), fds[0], 16);
  std::vector<std::string> read;
  for (;;) {
    auto line = runtime.block_on(source->next_line());
    ASSERT_TRUE(line.has_value()) << line.error();
    // An empty optional is the end of the input. A skipped line still comes back as a line, with
    // its flag set, so the loop goes on past it.
    if (!*line) break;
    read.push_back((*line)->too_long ? "<too long>" : (*line)->text);
  }
  writer.join();
  // The last entry shows that an unfinished over-long line is still reported once, before the end.
  EXPECT_EQ(read, (std::vector<std::string>{"short", "<too long>", std::string(16, 'y'), "next", "<too long>"}));
}

}  // namespace
}  // namespace quorvane::acp
