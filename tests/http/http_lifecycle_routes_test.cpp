// The session management routes (fork, abort, delete, compact, command execute, project
// deletion) through the router, against a core with a scripted model.
#include <gtest/gtest.h>

#include <thread>

#include "context/compaction/texts.hpp"
#include "http_route_fixture.hpp"
#include "http/conversation/conversation_fixture.hpp"
#include "http/conversation/deltas.hpp"
#include "server/turn_scheduler.hpp"
#include "storage/session_repository.hpp"

namespace quorvane::http {
namespace {

using testing::RouteFixture;
namespace scripted = quorvane::testing::scripted;

// A session in the project with `turns` completed turns (one scripted answer each).
std::string session_with_turns(RouteFixture& f, int turns) {
  const std::string created = f.create_session();
  for (int i = 0; i < turns; ++i) {
    // Queued before the turn starts, so the answer is there when the turn asks the model for it.
    f.model.enqueue(scripted::openai_chat({.text = "answer " + std::to_string(i), .finish_reason = "stop"}));
    auto started = f.runtime.block_on(f.actor.start_turn(created, "question " + std::to_string(i), {}));
    if (!started) throw std::runtime_error(started.error().to_string());
    // Waits for the outcome of this turn before starting the next one, because a session refuses a
    // second turn while one is running.
    auto done = f.runtime.block_on(started->done.recv());
    if (!done) throw std::runtime_error("turn ended without an outcome");
  }
  return created;
}

void wait_until_idle(RouteFixture& f, const std::string& id) {
  // Polls at most 500 times with 10 ms between, about five seconds. It returns quietly when that
  // runs out, so the caller's own checks have to notice a turn that is still active.
  for (int i = 0; i < 500 && f.core->scheduler->has_active_turn(id); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The stored cursor the new session was forked at.
std::string forked_cursor(RouteFixture& f, const std::string& id) {
  for (const auto& event : f.stored(id)) {
    if (auto* forked = std::get_if<core::payload::SessionForked>(&event.payload)) return forked->source_cursor;
  }
  // An empty string stands for a session with no fork event, which cannot be mistaken for a cursor
  // because those are numbers written as text.
  return "";
}

TEST(LifecycleRoutes, ForkTakesItsCursorFromTheTurnsOwnPosition) {
  RouteFixture f;
  f.start(false);
  const std::string id = session_with_turns(f, 2);
  // Derives the expected cursors from the stored events: the turn ids in order of appearance, and
  // for each the last sequence number seen. If one turn had events at 2, 3 and 4, its entry is
  // overwritten twice and ends at 4.
  std::vector<std::string> turn_ids;
  std::map<std::string, std::uint64_t> last_seq;
  for (const auto& event : f.stored(id)) {
    if (!event.turn_id || !event.seq) continue;
    // Compares only with the previous id, so it relies on the events of a turn standing together.
    // If turns were interleaved, an id would appear twice and the size check below would fail.
    if (turn_ids.empty() || turn_ids.back() != *event.turn_id) turn_ids.push_back(*event.turn_id);
    last_seq[*event.turn_id] = *event.seq;
  }
  ASSERT_EQ(turn_ids.size(), 2u);

  // A body without a position forks the whole session.
  auto whole = f.call("POST", "/api/sessions/" + id + "/fork", "{}");
  ASSERT_EQ(whole.status, 200u) << whole.body;
  auto whole_id = nlohmann::json::parse(whole.body)["sessionId"].get<std::string>();
  EXPECT_NE(whole_id, id);
  EXPECT_EQ(whole.body, R"({"sessionId":")" + whole_id + R"("})");

  // A real turn id forks right after that turn's last stored event.
  auto first = f.call("POST", "/api/sessions/" + id + "/fork", R"({"turnId":")" + turn_ids[0] + R"("})");
  ASSERT_EQ(first.status, 200u) << first.body;
  auto first_id = nlohmann::json::parse(first.body)["sessionId"].get<std::string>();
  EXPECT_EQ(forked_cursor(f, first_id), std::to_string(last_seq[turn_ids[0]]));
  // Makes the check above meaningful: the first turn ends before the second, so a fork that simply
  // took the end of the session would have a different cursor.
  EXPECT_LT(last_seq[turn_ids[0]], last_seq[turn_ids[1]]);

  // A sequence number wins over a turn id.
  auto by_seq = f.call("POST", "/api/sessions/" + id + "/fork", R"({"storageSeq":2,"turnId":"whatever"})");
  ASSERT_EQ(by_seq.status, 200u) << by_seq.body;
  EXPECT_EQ(forked_cursor(f, nlohmann::json::parse(by_seq.body)["sessionId"].get<std::string>()), "2");

  struct Refusal {
    std::string path;
    std::string body;
    unsigned status;
    std::string reply;  // empty: not checked
  };
  // A position of the wrong type or sign is refused by the body reader with 422. A turn id that is
  // well formed but not in the session gives 400, and an unknown session 404.
  const std::vector<Refusal> refusals = {
      // A bare number is not a position.
      {"/api/sessions/" + id + "/fork", R"({"turnId":"1"})", 400, R"({"code":"fork_failed","message":"turn not found: 1"})"},
      {"/api/sessions/" + id + "/fork", R"({"storageSeq":-1})", 422, ""},
      {"/api/sessions/" + id + "/fork", R"({"storageSeq":1.5})", 422, ""},
      {"/api/sessions/a..b/fork", "{}", 400, ""},
      {"/api/sessions/nosuchsession/fork", R"({"turnId":"t"})", 404,
       R"({"code":"session_not_found","message":"Session not found"})"},
  };
  for (const auto& r : refusals) {
    auto reply = f.call("POST", r.path, r.body);
    EXPECT_EQ(reply.status, r.status) << r.path << " " << r.body << " -> " << reply.body;
    if (!r.reply.empty()) { EXPECT_EQ(reply.body, r.reply); }
  }
  // The table leaves the body of this refusal open, so its code is checked here.
  EXPECT_TRUE(f.call("POST", "/api/sessions/a..b/fork", "{}").body.starts_with(R"({"code":"invalid_session_id",)"));
}

TEST(LifecycleRoutes, AbortAndDeleteCheckIdsAndAnswerAsTheActorDoes) {
  RouteFixture f;
  f.start(false);
  // The one turn has finished, so the session exists but has nothing to abort.
  const std::string id = session_with_turns(f, 1);
  auto subscription = f.fanout->subscribe();

  auto abort = f.call("POST", "/api/sessions/" + id + "/abort");
  EXPECT_EQ(abort.status, 404u);
  EXPECT_EQ(abort.body, R"({"code":"no_active_turn","message":"No active turn"})");
  // Both replies are 404 and only the code tells them apart: a known session without a turn, and a
  // session that does not exist.
  auto gone = f.call("POST", "/api/sessions/nosuchsession/abort");
  EXPECT_EQ(gone.status, 404u);
  EXPECT_EQ(gone.body, R"({"code":"session_not_found","message":"Session not found"})");

  // The second id contains an encoded slash. It still reaches the abort route as one id and is
  // refused there with 400, rather than being split into two path segments.
  for (const char* target : {"/api/sessions/a..b/abort", "/api/sessions/bad%2Fid/abort"}) {
    auto refused = f.call("POST", target);
    EXPECT_EQ(refused.status, 400u) << target;
    EXPECT_TRUE(refused.body.starts_with(R"({"code":"invalid_session_id",)")) << refused.body;
  }
  EXPECT_EQ(f.call("DELETE", "/api/sessions/a..b").status, 400u);

  // A valid id without a session is not found, as on every other session route.
  auto missing = f.call("DELETE", "/api/sessions/nosuchsession");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"code":"session_not_found","message":"Session not found"})");
  // Drains what has been broadcast since the subscription and looks for the error among it. Other
  // messages may come before or after, so neither the order nor the number is checked.
  bool no_turn = false;
  while (auto message = subscription.try_recv()) {
    if (auto* error = std::get_if<core::ServerErrorPayload>(&message->value)) {
      no_turn = no_turn || (error->code == 40400 && error->message == "No active turn");
    }
  }
  EXPECT_TRUE(no_turn);

  auto deleted = f.call("DELETE", "/api/sessions/" + id);
  EXPECT_EQ(deleted.status, 204u);
  // Asks the repository itself, so that a 204 without an actual deletion would be noticed.
  auto ids = f.runtime.block_on(f.core->repository->list_session_ids());
  ASSERT_TRUE(ids);
  EXPECT_EQ(std::find(ids->begin(), ids->end(), id), ids->end());
}

TEST(LifecycleRoutes, CompactAndCommandExecute) {
  RouteFixture f;
  f.start(false);
  const std::string id = session_with_turns(f, 1);

  // One finished turn leaves nothing to compact. That is an answer and not an error: status 200
  // with accepted set to false.
  auto nothing = f.call("POST", "/api/sessions/" + id + "/compact", R"({"instructions":"ignored"})");
  EXPECT_EQ(nothing.status, 200u);
  EXPECT_EQ(nothing.body, R"({"accepted":false,"deferred":false,"message":"Nothing to compact"})");
  EXPECT_EQ(f.call("POST", "/api/sessions/" + id + "/compact", R"({"keepRecentTurns":-1})").status, 422u);

  // A blank command fits the body type, so the handler refuses it with 400 and JSON. A missing one
  // is refused earlier, by the body reader, with 422.
  auto blank = f.call("POST", "/api/sessions/" + id + "/commands/execute", R"({"command":"  "})");
  EXPECT_EQ(blank.status, 400u);
  EXPECT_EQ(blank.body, R"({"code":"command_execute_failed","message":"command must not be empty"})");
  auto missing = f.call("POST", "/api/sessions/" + id + "/commands/execute", R"({"arguments":"x"})");
  EXPECT_EQ(missing.status, 422u);
  EXPECT_NE(missing.body.find("missing field `command`"), std::string::npos) << missing.body;

  // A name no command has goes to the model as the user's prompt, lower-cased and trimmed.
  f.model.enqueue(scripted::openai_chat({.text = "ok", .finish_reason = "stop"}));
  auto started = f.call("POST", "/api/sessions/" + id + "/commands/execute", R"({"command":" NoSuch ","arguments":"  a b "})");
  ASSERT_EQ(started.status, 200u) << started.body;
  auto body = nlohmann::ordered_json::parse(started.body);
  EXPECT_EQ(body["kind"], "accepted");
  EXPECT_EQ(body["sessionId"], id);
  EXPECT_FALSE(body["turnId"].get<std::string>().empty());
  EXPECT_FALSE(body.contains("branchedFromSessionId"));
  // The reply says "accepted" as soon as the turn has been started, so the request to the model
  // may come later. The test waits for the turn to end before looking at it.
  wait_until_idle(f, id);
  ASSERT_FALSE(f.model.requests().empty());
  // " NoSuch " and "  a b " are joined as "/nosuch a b": the name is lower-cased, while the
  // arguments are only trimmed.
  EXPECT_NE(f.model.requests().back().body.find("/nosuch a b"), std::string::npos);

  auto refused = f.call("POST", "/api/sessions/" + id + "/commands/execute", R"({"command":"compact","arguments":"many"})");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, R"({"code":"command_execute_failed","message":"compact expects an optional non-negative integer"})");
}

// A compaction that ran: the reply names no new session, because the conversation goes on in
// the same one, and the stream tells the client so with a continuation from the session to
// itself at the cursor the compaction started from.
TEST(LifecycleRoutes, ACompactionThatRanContinuesInTheSameSession) {
  RouteFixture f;
  f.start(false);
  // Three turns with keepRecentTurns 1 below leave older turns to summarize, unlike the single
  // turn in the test above.
  const std::string id = session_with_turns(f, 3);
  // The scripted summary is built from the list of required titles itself, so it keeps its shape
  // when a title is added or renamed.
  std::string summary = "<summary>\n";
  for (auto title : context::compaction::kRequiredSectionTitles) summary.append(title).append("\n   - item\n");
  // The answers of the three turns have been used up by now, so this one goes to the compaction's
  // request.
  f.model.enqueue(scripted::openai_chat({.text = summary + "</summary>", .finish_reason = "stop"}));

  auto compacted = f.call("POST", "/api/sessions/" + id + "/compact", R"({"keepRecentTurns":1})");
  EXPECT_EQ(compacted.status, 200u);
  EXPECT_EQ(compacted.body, R"({"accepted":true,"deferred":false,"message":"compact accepted"})");

  std::optional<std::uint64_t> base_seq;
  std::string continuation;
  for (const auto& event : f.stored(id)) {
    if (const auto* boundary = std::get_if<core::payload::CompactBoundaryCreated>(&event.payload)) {
      EXPECT_EQ(boundary->continued_session_id, id);
      // The boundary event gives the client nothing by itself; only the continuation event is
      // turned into a delta.
      EXPECT_EQ(conversation::testing::deltas_json(conversation::deltas_for_event(event, true)), "[]");
      // Kept for the comparison after the loop, where the continuation has to point at this same
      // sequence number.
      base_seq = boundary->base_event_seq;
    }
    if (std::holds_alternative<core::payload::SessionContinuedFromCompaction>(event.payload)) {
      continuation = conversation::testing::deltas_json(conversation::deltas_for_event(event, true));
    }
  }
  // Without a boundary event there is no number to compare with, and the dereference below would
  // be undefined behavior.
  ASSERT_TRUE(base_seq);
  EXPECT_EQ(continuation, R"([{"kind":"sessionContinued","parentSessionId":")" + id + R"(","newSessionId":")" + id +
                              R"(","parentCursor":{"value":")" + std::to_string(*base_seq) + R"("}}])");
}

TEST(LifecycleRoutes, ProjectDeletionMatchesTheDirectoryExactly) {
  RouteFixture f;
  f.start(false);
  // Zero turns are enough here, because only the sessions and their working directory matter. Two
  // of them let the count at the end show that both went.
  session_with_turns(f, 0);
  session_with_turns(f, 0);
  const std::string dir = f.project.string();

  // A trailing slash makes it a different directory: nothing matches, and the reply is a count of
  // 0 and not an error.
  EXPECT_EQ(f.call("DELETE", "/api/projects?workingDir=" + dir + "/").body, R"({"deletedCount":0})");
  // A missing parameter is refused by the query reader in plain text, while an empty value gets as
  // far as the directory check and is answered in JSON with a code.
  auto missing = f.call("DELETE", "/api/projects");
  EXPECT_EQ(missing.status, 400u);
  EXPECT_EQ(missing.content_type.value_or("").find("text/plain"), 0u);
  auto empty = f.call("DELETE", "/api/projects?workingDir=");
  EXPECT_EQ(empty.status, 400u);
  EXPECT_EQ(empty.body, R"({"code":"invalid_working_dir","message":"Invalid working directory: empty working directory"})");
  // %00 would decode to a NUL character, which is refused as well.
  EXPECT_EQ(f.call("DELETE", "/api/projects?workingDir=%00").status, 400u);

  std::string encoded;
  // Encodes only the slashes, so /tmp/p would become %2Ftmp%2Fp. The request then shows that the
  // value is decoded before the comparison and that the extra parameter is ignored.
  for (char c : dir) encoded += c == '/' ? std::string("%2F") : std::string(1, c);
  auto deleted = f.call("DELETE", "/api/projects?workingDir=" + encoded + "&other=1");
  EXPECT_EQ(deleted.status, 200u);
  EXPECT_EQ(deleted.body, R"({"deletedCount":2})");
  auto ids = f.runtime.block_on(f.core->repository->list_session_ids());
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
}

TEST(LifecycleRoutes, AStoppedActorKeepsEachRoutesOwnCode) {
  RouteFixture f;
  f.start(false);
  const std::string id = f.create_session();
  // Stopped through its own shutdown and waited for, so the requests below meet an actor that is
  // already gone.
  ASSERT_TRUE(f.runtime.block_on(f.actor.shutdown()));
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    unsigned status;
    std::string code;
  };
  // The ids "s1" do not exist, yet these routes answer 500 and not 404, because the stopped actor
  // is what fails. Deleting a session is the exception, with status 404 for the same message.
  const std::vector<Case> cases = {
      {"DELETE", "/api/sessions/" + id, "", 404, "delete_failed"},
      {"POST", "/api/sessions/s1/fork", "{}", 500, "fork_failed"},
      {"POST", "/api/sessions/s1/abort", "", 500, "abort_failed"},
      {"POST", "/api/sessions/s1/compact", "{}", 500, "compact_failed"},
      {"POST", "/api/sessions/s1/commands/execute", R"({"command":"model"})", 500, "command_execute_failed"},
      {"DELETE", "/api/projects?workingDir=/tmp", "", 500, "delete_failed"},
  };
  for (const auto& c : cases) {
    auto reply = f.call(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << c.target;
    // The message is the same in every row, so the code is what tells a client which operation
    // failed.
    EXPECT_EQ(reply.body, R"({"code":")" + c.code + R"(","message":"Command actor is unavailable"})") << c.target;
  }
}

}  // namespace
}  // namespace quorvane::http
