// The session routes against an assembled server core, a real command actor and a scripted
// model server: list and create, prompt and inject, approvals and tool-UI answers, the
// command listing and the conversation snapshot, with the ids each route checks first.
#include <gtest/gtest.h>

#include <fstream>

#include "log/log.hpp"
#include "http/conversation/snapshot.hpp"
#include "http/routes/sessions.hpp"
#include "http/session_routes_fixture.hpp"
#include "server/session_operations.hpp"
#include "server/turn_scheduler.hpp"
#include "storage/session_repository.hpp"

namespace quorvane::http::routes::sessions {
namespace {

using testing::body_json;
using testing::RouteFn;
using testing::RoutesHarness;
namespace scripted = quorvane::testing::scripted;

// A model reply that streams slowly enough for a test to act while the turn runs.
quorvane::testing::ScriptedReply slow_text(std::string text = "a slow answer that takes its time to arrive") {
  // The delay applies between the pieces of the streamed reply, so the turn stays active for a
  // while after the prompt is accepted. Tests that need a running turn depend on this; with an
  // undelayed reply it could end before their next call.
  return scripted::openai_chat({.text = std::move(text), .finish_reason = "stop"})
      .with_chunk_delay(std::chrono::milliseconds(120));
}

// Building the body through nlohmann escapes quotes and control characters in the text. The
// attachments key is left out, which the request type reads as an empty list.
std::string prompt_body(std::string text) { return nlohmann::json{{"text", std::move(text)}}.dump(); }

std::string finish_reason_of_last_turn(RoutesHarness& h, const std::string& id) {
  // Reads the stored log, not a reply, so callers see what was really written. The walk runs from
  // the newest event back, so a session with several turns gives the reason of its latest
  // completed one.
  auto events = h.stored(id);
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    // The pointer refers into the local event list; returning by value copies the reason out
    // before that list is destroyed.
    if (const auto* done = std::get_if<core::payload::TurnCompleted>(&it->payload)) return done->finish_reason;
  }
  // With no completed turn the result is an empty string, which fails a comparison with "stop" or
  // "interrupted" instead of crashing the test.
  return {};
}

TEST(SessionRoutes, ListShowsCreatedSessionsByDirectoryName) {
  RoutesHarness h;
  auto empty = h.call(list_sessions, {}, {}, "GET");
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(empty.body, R"({"sessions":[]})");

  auto created = h.call(create_session, {}, nlohmann::json{{"workingDir", h.project.string()}}.dump());
  // The status must be asserted before the id is read: converting a missing sessionId to a string
  // would throw, and the reply's error text would be lost.
  ASSERT_EQ(created.status, 200u) << created.body;
  std::string id = body_json(created)["sessionId"];
  // The root has no last path component, so its display name has to fall back to the whole text
  // "/".
  auto root = h.call(create_session, {}, R"({"workingDir":"/"})");
  ASSERT_EQ(root.status, 200u) << root.body;
  std::string root_id = body_json(root)["sessionId"];

  auto listed = body_json(h.call(list_sessions, {}, {}, "GET"))["sessions"];
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& item : listed) {
    // Comparing the whole key list also shows what is absent: a fresh session has no
    // parentSessionId, firstUserMessage or sourceExtension.
    std::vector<std::string> keys;
    for (const auto& [key, value] : item.items()) keys.push_back(key);
    // nlohmann sorts keys; the writer's own order is checked on the raw text below.
    EXPECT_EQ(keys, (std::vector<std::string>{"createdAt", "displayName", "phase", "sessionId", "title", "updatedAt",
                                              "workingDir"}));
    // The items are told apart by id, so the test does not depend on the order in which the list
    // returns them.
    bool is_root = item["sessionId"] == root_id;
    EXPECT_EQ(item["displayName"], is_root ? "/" : "project");
    EXPECT_EQ(item["title"], item["displayName"]);
    EXPECT_EQ(item["phase"], "idle");
  }
  // The parsed form has lost the member order, so the raw text is searched for one unbroken run
  // from sessionId to createdAt. The search stops before the timestamp, whose value the test
  // cannot know.
  auto raw = h.call(list_sessions, {}, {}, "GET").body;
  auto at = raw.find(R"("sessionId":")" + id + R"(","workingDir":")" + h.project.string() +
                     R"(","displayName":"project","title":"project","createdAt":")");
  EXPECT_NE(at, std::string::npos) << raw;
}

TEST(SessionRoutes, CreateTakesOnlyAbsoluteExistingDirectories) {
  RoutesHarness h;
  // Gives the loop a path that is absolute and exists but is not a directory.
  std::ofstream(h.project / "file.txt") << "x";
  for (std::string dir : {std::string(), std::string("relative/dir"), std::string("."),
                          (h.dir / "missing").string(), (h.project / "file.txt").string()}) {
    auto reply = h.call(create_session, {}, nlohmann::json{{"workingDir", dir}}.dump());
    EXPECT_EQ(reply.status, 400u) << dir;
    EXPECT_EQ(body_json(reply)["code"], "create_failed") << dir;
  }
  // A body without workingDir fails while it is being read and gets 422. The directories above
  // were well-formed requests with an unusable value, which get 400.
  EXPECT_EQ(h.call(create_session, {}, "{}").status, 422u);
  // None of the refused requests may leave a session behind.
  EXPECT_EQ(h.call(list_sessions, {}, {}, "GET").body, R"({"sessions":[]})");
}

TEST(SessionRoutes, IdsFromThePathAreCheckedBeforeTheStore) {
  RoutesHarness h;
  struct Case {
    RouteFn route;
    std::string body;
  };
  // Each body is valid for its route, so the session id is the one thing left to refuse and a 400
  // cannot come from the body.
  const std::vector<Case> routes = {
      {get_conversation_snapshot, ""},
      {submit_prompt, prompt_body("hi")},
      {inject_prompt, prompt_body("hi")},
      {approve_tool_call, R"({"callId":"c1","decision":"allow_once"})"},
      {submit_tool_ui_response, R"({"toolName":"t","answers":{"a":"1"}})"},
      {list_session_commands, ""},
  };
  // No session has any of these ids. A route that went to the store first would answer 404
  // session_not_found, so the 400 with its own code shows that the check comes earlier.
  for (std::string bad : {"../escape", "a..b", "with space", "a/b"}) {
    for (const auto& c : routes) {
      auto reply = h.call(c.route, {{"id", bad}, {"call_id", "c1"}}, c.body);
      EXPECT_EQ(reply.status, 400u) << bad << " " << reply.body;
      EXPECT_EQ(body_json(reply)["code"], "invalid_session_id") << bad;
    }
  }
  // A real session gets the request past the session id check, which leaves the call id as the
  // reason for the refusal.
  auto id = h.create_session();
  auto bad_call = h.call(submit_tool_ui_response, {{"id", id}, {"call_id", "../c"}},
                         R"({"toolName":"t","answers":{"a":"1"}})");
  EXPECT_EQ(bad_call.status, 400u);
  EXPECT_EQ(body_json(bad_call)["code"], "invalid_call_id");
  // This route takes its call id from the body, while the tool-UI route takes it from the path.
  // Both must apply the same check and give the same code.
  auto bad_body_call = h.call(approve_tool_call, {{"id", id}}, R"({"callId":"a/b","decision":"allow_once"})");
  EXPECT_EQ(bad_body_call.status, 400u);
  EXPECT_EQ(body_json(bad_body_call)["code"], "invalid_call_id");
}

TEST(SessionRoutes, PromptChecksAttachmentsThenStartsOneTurnAtATime) {
  RoutesHarness h;
  auto id = h.create_session();
  auto attachment = [](std::size_t bytes) {
    return nlohmann::json{{"filename", "a.png"}, {"content", std::string(bytes, 'A')}, {"mediaType", "image/png"}};
  };
  // The five attachments are tiny, so the count is the only limit they can break.
  nlohmann::json five = {{"text", "look"}, {"attachments", nlohmann::json::array()}};
  for (int i = 0; i < 5; ++i) five["attachments"].push_back(attachment(8));
  auto refused = h.call(submit_prompt, {{"id", id}}, five.dump());
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, R"({"code":"prompt_failed","message":"at most 4 attachments allowed"})");
  // The inner braces become a JSON array because their elements are objects, not pairs starting
  // with a string. The third attachment is one byte over 4 MiB (4 * 1024 * 1024 = 4194304), and
  // the reply names it by its zero-based index, 2.
  nlohmann::json big = {{"text", "look"},
                        {"attachments", {attachment(8), attachment(8), attachment(4194305), attachment(8)}}};
  refused = h.call(submit_prompt, {{"id", id}}, big.dump());
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body,
            R"({"code":"prompt_failed","message":"attachment 2 exceeds size limit of 4194304 bytes"})");
  // Both refusals must come before a turn starts, so the model server has seen no request yet.
  EXPECT_EQ(h.model.request_count(), 0u);

  // Replies are queued before the prompt is sent, because the turn may ask the model as soon as
  // the prompt is accepted.
  h.model.enqueue(slow_text());
  // Should the running turn answer the injected text, it does so with one more model request.
  h.model.enqueue(scripted::openai_chat({.text = "noted", .finish_reason = "stop"}));
  auto accepted = h.call(submit_prompt, {{"id", id}}, prompt_body("hello"));
  ASSERT_EQ(accepted.status, 200u) << accepted.body;
  auto reply = body_json(accepted);
  EXPECT_EQ(reply["kind"], "accepted");
  EXPECT_EQ(reply["sessionId"], id);
  std::string turn_id = reply["turnId"];
  EXPECT_EQ(accepted.body, R"({"kind":"accepted","sessionId":")" + id + R"(","turnId":")" + turn_id + R"("})");

  // The slow reply keeps the first turn active here. A second prompt is refused with 409 and is
  // not queued, whereas inject adds its text to the running turn and answers with a message
  // instead of a new turn id.
  auto second = h.call(submit_prompt, {{"id", id}}, prompt_body("again"));
  EXPECT_EQ(second.status, 409u);
  EXPECT_EQ(second.body, R"({"code":"turn_running","message":"A turn is already running"})");
  auto injected = h.call(inject_prompt, {{"id", id}}, prompt_body("also this"));
  ASSERT_EQ(injected.status, 200u) << injected.body;
  EXPECT_EQ(injected.body, R"({"kind":"handled","sessionId":")" + id + R"(","message":"injected into active turn"})");

  // Waiting for the end shows that neither the refused prompt nor the injected text broke the
  // turn: it still finishes with "stop".
  ASSERT_TRUE(h.wait_for_kind(id, "turn_completed"));
  EXPECT_EQ(finish_reason_of_last_turn(h, id), "stop");
}

TEST(SessionRoutes, InjectTellsAnIdleSessionFromAMissingOne) {
  RoutesHarness h;
  auto id = h.create_session();
  // Both refusals are 404, so a client has to read the code: no_active_turn means that the session
  // exists but nothing is running, session_not_found that the id is unknown.
  auto idle = h.call(inject_prompt, {{"id", id}}, prompt_body("anyone?"));
  EXPECT_EQ(idle.status, 404u);
  EXPECT_EQ(idle.body, R"({"code":"no_active_turn","message":"No active turn"})");
  auto missing = h.call(inject_prompt, {{"id", "no-such-session"}}, prompt_body("anyone?"));
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"code":"session_not_found","message":"Session not found"})");
  EXPECT_EQ(h.model.request_count(), 0u);
}

// A manual-mode turn whose shell call waits for approval; returns the session id.
std::string start_waiting_shell_call(RoutesHarness& h, const std::string& command) {
  // The first reply makes the model ask for the shell tool, the second ends the turn once the tool
  // result has gone back. Tool arguments travel as JSON text inside JSON, so the command is dumped
  // separately to get its own escaping.
  h.model.enqueue(scripted::openai_chat({.tool_calls = {{"call_s", "shell", nlohmann::json{{"command", command}}.dump()}}}));
  h.model.enqueue(scripted::openai_chat({.text = "done", .finish_reason = "stop"}));
  auto id = h.create_session();
  auto accepted = h.call(submit_prompt, {{"id", id}}, prompt_body("run it"));
  // EXPECT is used because gtest's ASSERT macros return without a value and do not compile in a
  // function that returns a string.
  EXPECT_EQ(accepted.status, 200u) << accepted.body;
  // Returning before the request is in the log would let a caller answer a call that does not
  // exist yet.
  EXPECT_TRUE(h.wait_for_kind(id, "tool_approval_requested"));
  return id;
}

TEST(SessionRoutes, ApprovalWakesTheWaitingCallOnceAndOnlyForItsTool) {
  RoutesHarness h(core::config::ApprovalMode::manual);
  // The command leaves a file behind, so the file's presence shows whether the shell call really
  // ran.
  auto id = start_waiting_shell_call(h, "echo approved > ran.txt");

  // A refused body must not use up the approval: call_s has to stay open through all the refusals
  // below so that the valid answer can still release it.
  auto wrong_variant = h.call(approve_tool_call, {{"id", id}}, R"({"callId":"call_s","decision":"Allow_once"})");
  EXPECT_EQ(wrong_variant.status, 422u);
  EXPECT_NE(wrong_variant.body.find("unknown variant `Allow_once`, expected one of `allow_once`, `deny_once`, "
                                    "`allow_always`, `deny_always`"),
            std::string::npos)
      << wrong_variant.body;
  auto unknown_call = h.call(approve_tool_call, {{"id", id}}, R"({"callId":"call_x","decision":"allow_once"})");
  EXPECT_EQ(unknown_call.status, 404u);
  EXPECT_EQ(unknown_call.body, R"({"code":"approval_not_pending","message":"No approval is waiting for call call_x"})");
  // This id is well formed but belongs to no session, so it passes the id check and fails at the
  // lookup. The call id is a real one, which shows that calls are looked up within their session.
  auto no_session = h.call(approve_tool_call, {{"id", "6f1c2e4a-0000-4000-8000-000000000000"}},
                           R"({"callId":"call_s","decision":"allow_once"})");
  EXPECT_EQ(no_session.status, 404u);
  EXPECT_EQ(no_session.body, R"({"code":"session_not_found","message":"Session not found"})");

  // A tool-UI answer must name the tool that waits.
  auto empty = h.call(submit_tool_ui_response, {{"id", id}, {"call_id", "call_s"}}, R"({"toolName":"shell","answers":{}})");
  EXPECT_EQ(empty.status, 400u);
  EXPECT_EQ(empty.body, R"({"code":"tool_ui_respond_failed","message":"answers must not be empty"})");
  // Naming the wrong tool is a bad request, 400. The right tool with no question open, as in the
  // next call, is 404: a waiting approval does not count as a waiting question.
  auto other_tool = h.call(submit_tool_ui_response, {{"id", id}, {"call_id", "call_s"}},
                           R"({"toolName":"write","answers":{"a":"1"}})");
  EXPECT_EQ(other_tool.status, 400u);
  EXPECT_EQ(body_json(other_tool)["code"], "tool_ui_respond_failed");
  auto no_question = h.call(submit_tool_ui_response, {{"id", id}, {"call_id", "call_s"}},
                            R"({"toolName":"shell","answers":{"a":"1"}})");
  EXPECT_EQ(no_question.status, 404u);
  // None of the refused answers may have started the command.
  EXPECT_FALSE(std::filesystem::exists(h.project / "ran.txt"));

  auto approved = h.call(approve_tool_call, {{"id", id}}, R"({"callId":"call_s","decision":"allow_once"})");
  EXPECT_EQ(approved.status, 204u);
  EXPECT_TRUE(approved.body.empty());
  // The approval reply does not wait for the command, so the file is looked for once the turn has
  // ended.
  ASSERT_TRUE(h.wait_for_kind(id, "turn_completed"));
  EXPECT_TRUE(std::filesystem::exists(h.project / "ran.txt"));
  // An approval can be used once. Repeating the same answer finds nothing waiting and gets the
  // reply an unknown call gets.
  auto again = h.call(approve_tool_call, {{"id", id}}, R"({"callId":"call_s","decision":"allow_once"})");
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(again.body, R"({"code":"approval_not_pending","message":"No approval is waiting for call call_s"})");
}

// An answer over HTTP and the terminal front end's answer for its active session take the
// one road through the command actor: each wakes its waiting call, and a second answer to a
// settled call is refused on either.
TEST(SessionRoutes, ApprovalsOverHttpAndFromTheTerminalTakeTheSameRoad) {
  RoutesHarness h(core::config::ApprovalMode::manual);
  // Each tool result leads to another model request, so the three replies are served in order:
  // call_a, then call_b, then the closing text.
  h.model.enqueue(scripted::openai_chat({.tool_calls = {{"call_a", "shell", R"({"command":"echo a > a.txt"})"}}}));
  h.model.enqueue(scripted::openai_chat({.tool_calls = {{"call_b", "shell", R"({"command":"echo b > b.txt"})"}}}));
  h.model.enqueue(scripted::openai_chat({.text = "done", .finish_reason = "stop"}));
  auto id = h.create_session();
  auto& actor = h.state.actor;
  // The terminal's approval carries a call id and no session id, so the actor must have this
  // session active before it can place the call.
  ASSERT_TRUE(h.runtime.block_on(actor.call(server::handler::op::ResumeSession{id})));
  ASSERT_EQ(h.call(submit_prompt, {{"id", id}}, prompt_body("run both")).status, 200u);

  // The call is unresolved and its approval is open (registered a moment after the call is).
  auto waits = [&](const std::string& call) {
    return RoutesHarness::eventually([&] {
      // Both conditions are needed. A call can be unresolved while its approval is not yet
      // registered, and an answer sent in that gap would be refused.
      if (!h.runtime.block_on(actor.sessions()->waiting_tool(id, call))) return false;
      auto open = h.runtime.block_on(h.core->session_control->pending_approvals(id, id));
      return open && *open == 1;
    });
  };
  ASSERT_TRUE(waits("call_a"));
  EXPECT_EQ(h.call(approve_tool_call, {{"id", id}}, R"({"callId":"call_a","decision":"allow_once"})").status, 204u);
  // The model asks for call_b after it has received call_a's result, so a.txt must exist by the
  // time call_b waits.
  ASSERT_TRUE(waits("call_b"));
  EXPECT_TRUE(std::filesystem::exists(h.project / "a.txt"));
  auto terminal = [&](std::string call) {
    return h.runtime.block_on(actor.call(
        server::handler::op::ToolApproval{std::move(call), core::ApprovalDecision::allow_once}));
  };
  ASSERT_TRUE(terminal("call_b"));
  ASSERT_TRUE(h.wait_for_kind(id, "turn_completed"));
  EXPECT_TRUE(std::filesystem::exists(h.project / "b.txt"));

  // Settled: the terminal's answer to the HTTP-approved call and the route's answer to the
  // terminal-approved one are both refused.
  auto published = h.fanout->subscribe();
  // The actor call itself succeeds even though the answer is refused; the refusal is published as
  // an error message. The subscription is therefore opened before this call, or the message could
  // be missed.
  ASSERT_TRUE(terminal("call_a"));
  bool refused = false;
  // Drains whatever has been published so far and keeps going after a match. Other messages may be
  // mixed in, so both the code and the call id must fit.
  while (auto message = published.try_recv()) {
    if (const auto* error = std::get_if<core::ServerErrorPayload>(&message->value)) {
      refused = refused || (error->code == 40400 && error->message.find("call_a") != std::string::npos);
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(h.call(approve_tool_call, {{"id", id}}, R"({"callId":"call_b","decision":"allow_once"})").body,
            R"({"code":"approval_not_pending","message":"No approval is waiting for call call_b"})");
}

TEST(SessionRoutes, AnswersForATurnThatEndedAreRefused) {
  RoutesHarness h(core::config::ApprovalMode::manual);
  auto id = start_waiting_shell_call(h, "echo late > late.txt");
  ASSERT_TRUE(h.runtime.block_on(h.state.actor.abort_turn(id)));
  // The abort can return before the turn has wound down, so the test polls until the scheduler no
  // longer counts it as active.
  ASSERT_TRUE(RoutesHarness::eventually([&] { return !h.core->scheduler->has_active_turn(id); }));
  auto late = h.call(approve_tool_call, {{"id", id}}, R"({"callId":"call_s","decision":"allow_once"})");
  EXPECT_EQ(late.status, 404u);
  EXPECT_EQ(late.body, R"({"code":"approval_not_pending","message":"No approval is waiting for call call_s"})");
  // A file that must not appear cannot be waited for. The pause gives a wrongly released command
  // time to write late.txt before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(std::filesystem::exists(h.project / "late.txt"));
}

TEST(SessionRoutes, CommandListingTellsAMissingSessionFromAStoppedActor) {
  RoutesHarness h;
  auto id = h.create_session();
  auto listed = h.call(list_session_commands, {{"id", id}}, {}, "GET");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  EXPECT_EQ(listed.body,
            R"({"commands":[{"name":"compact","description":"Compact the current session context","needsArgument":false,"source":"builtin"},)"
            R"({"name":"model","description":"Select the active AI model","needsArgument":false,"source":"builtin"}],)"
            R"("keybindings":[],"statusItems":[]})");
  auto missing = h.call(list_session_commands, {{"id", "no-such-session"}}, {}, "GET");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(body_json(missing)["code"], "session_not_found");
  // The code is the one the inject route uses, but the message differs, so clients should decide
  // by the code and not by the text.
  EXPECT_NE(body_json(missing)["message"], "Session not found");

  // The session still exists after the shutdown, so the 500 that follows is due to the stopped
  // actor and cannot be confused with a missing session.
  ASSERT_TRUE(h.runtime.block_on(h.state.actor.shutdown()));
  auto stopped = h.call(list_session_commands, {{"id", id}}, {}, "GET");
  EXPECT_EQ(stopped.status, 500u);
  EXPECT_EQ(stopped.body, R"({"code":"list_commands_failed","message":"Command actor is unavailable"})");
  // The directory is valid and would be accepted with the actor running. The failure keeps the
  // route's own code, create_failed, and only the message tells that the actor is gone.
  auto create = h.call(create_session, {}, nlohmann::json{{"workingDir", h.project.string()}}.dump());
  EXPECT_EQ(create.body, R"({"code":"create_failed","message":"Command actor is unavailable"})");
}

// Appends the start of a turn as a crash leaves it: no end follows in the log.
bool start_a_turn_that_never_ends(RoutesHarness& h, const std::string& session) {
  // The event goes straight into the repository, past the scheduler. The log then shows an open
  // turn that no running code owns, which is what marks it as stale.
  core::Event started;
  started.id = "e-stale";
  started.session_id = session;
  started.turn_id = "t-crashed";
  started.payload = core::payload::TurnStarted{};
  return h.runtime.block_on(h.core->repository->append_event(started)).has_value();
}

TEST(SessionRoutes, ConversationRepairsAStaleTurnButNeverALiveOne) {
  RoutesHarness h;
  // A log left mid-turn by a crash: the snapshot closes that turn as interrupted.
  auto stale = h.create_session();
  ASSERT_TRUE(start_a_turn_that_never_ends(h, stale));
  auto snapshot = h.call(get_conversation_snapshot, {{"id", stale}}, {}, "GET");
  ASSERT_EQ(snapshot.status, 200u) << snapshot.body;
  EXPECT_EQ(body_json(snapshot)["sessionId"], stale);
  // Reading the snapshot changed the log: the repair appends a completion, and that is checked in
  // the stored events, not just in the reply.
  EXPECT_EQ(finish_reason_of_last_turn(h, stale), "interrupted");

  // A running turn is left to finish on its own.
  auto live = h.create_session();
  h.model.enqueue(slow_text());
  ASSERT_EQ(h.call(submit_prompt, {{"id", live}}, prompt_body("hello")).status, 200u);
  // The log now also has a start without an end, as in the stale case. The difference is that a
  // turn is active, so this read must append nothing.
  auto during = h.call(get_conversation_snapshot, {{"id", live}}, {}, "GET");
  ASSERT_EQ(during.status, 200u) << during.body;
  ASSERT_TRUE(h.wait_for_kind(live, "turn_completed"));
  EXPECT_EQ(finish_reason_of_last_turn(h, live), "stop");
  // The reason of the last turn is not enough: a wrong "interrupted" followed by the real "stop"
  // would pass that check. Exactly one completion shows that the snapshot added none.
  std::size_t completions = 0;
  for (const auto& k : h.kinds(live)) completions += k == "turn_completed";
  EXPECT_EQ(completions, 1u);

  auto missing = h.call(get_conversation_snapshot, {{"id", "no-such-session"}}, {}, "GET");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(body_json(missing)["code"], "session_not_found");
}

// Only a stale turn sends the snapshot to the command actor: with the actor gone, a settled
// session's snapshot is answered without asking it, a stale one's still tries to repair.
TEST(SessionRoutes, ConversationOfASettledSessionDoesNotAskTheCommandActor) {
  RoutesHarness h;
  auto settled = h.create_session();
  auto stale = h.create_session();
  ASSERT_TRUE(start_a_turn_that_never_ends(h, stale));
  // With the actor stopped, an attempt to repair fails and logs a warning. The warning therefore
  // shows whether a snapshot tried to reach the actor.
  ASSERT_TRUE(h.runtime.block_on(h.state.actor.shutdown()));
  // The capture starts after the set-up and the shutdown, so it holds just what the two snapshot
  // calls log.
  log::ScopedCapture capture;
  auto quiet = h.call(get_conversation_snapshot, {{"id", settled}}, {}, "GET");
  EXPECT_EQ(quiet.status, 200u) << quiet.body;
  EXPECT_EQ(body_json(quiet)["phase"], "idle");
  EXPECT_FALSE(capture.sink().contains(log::Level::warn, "stale turn repair failed in snapshot"));
  auto repairing = h.call(get_conversation_snapshot, {{"id", stale}}, {}, "GET");
  // A failed repair does not fail the request: the conversation is still answered with 200 and the
  // problem goes to the log.
  EXPECT_EQ(repairing.status, 200u) << repairing.body;
  EXPECT_TRUE(capture.sink().contains(log::Level::warn, "stale turn repair failed in snapshot"));
}

// The reply kept beside the model is answered again until the log grows, then it is the
// conversation with what was appended, as a rebuild from the model shows it.
TEST(SessionRoutes, ConversationReplyFollowsEveryAppend) {
  RoutesHarness h;
  auto id = h.create_session();
  auto first = h.call(get_conversation_snapshot, {{"id", id}}, {}, "GET");
  ASSERT_EQ(first.status, 200u) << first.body;
  // Nothing was appended in between, so the two replies must be equal byte for byte.
  EXPECT_EQ(h.call(get_conversation_snapshot, {{"id", id}}, {}, "GET").body, first.body);
  // Two rounds are needed. The first shows that the kept reply is replaced when the log grows, the
  // second that its replacement does not stay for good either.
  for (std::string text : {"appended later", "and once more"}) {
    // The message belongs to no turn and is appended through the repository, so the new reply
    // cannot depend on a turn or the command actor announcing the change.
    auto note = core::Event::create(id, std::nullopt, core::payload::UserMessage{"", text, {}});
    ASSERT_TRUE(h.runtime.block_on(h.core->repository->append_event(note)));
    auto reply = h.call(get_conversation_snapshot, {{"id", id}}, {}, "GET");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    // The model is loaded after the reply and nothing is appended in between, so both describe the
    // same log and can be compared as text.
    auto model = h.runtime.block_on(h.core->repository->load_read_model(id));
    ASSERT_TRUE(model);
    EXPECT_NE(reply.body.find(text), std::string::npos);
    EXPECT_EQ(reply.body,
              conversation::conversation_snapshot_json(conversation::build_conversation_snapshot(*model, std::nullopt)));
  }
}

}  // namespace
}  // namespace quorvane::http::routes::sessions
