// The session routes through the built server: a temporary home, the scripted model server
// and `quorvane server --addr 127.0.0.1:0`, reached over loopback with the fixture's client.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <thread>

#include "testing/eventually.hpp"

#include "cli/server_fixture.hpp"
#include "testing/http_client.hpp"

namespace quorvane::testing {
namespace {

class SessionRoutesEndToEnd : public ::testing::Test {
 protected:
  SessionRoutesEndToEnd() { fixture.configure("openai_chat"); }
  ~SessionRoutesEndToEnd() override {
    if (fixture.server) fixture.stop();
  }

  void use_manual_approvals() {
    auto config = fixture.config_file();
    config["runtime"]["approvalMode"] = "manual";
    std::ofstream(fixture.home / ".quorvane/config.json") << config.dump(2);
  }

  std::string create(const std::string& dir) {
    auto reply = fixture.call("POST", "/api/sessions", nlohmann::json{{"workingDir", dir}}.dump());
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return reply.json().value("sessionId", "");
  }

  // The payload types of the session's stored events.
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto& e : fixture.stored_events()) out.push_back(e["payload"]["type"]);
    return out;
  }
  bool wait_for_kind(const std::string& kind) {
    for (int i = 0; i < 2000; ++i) {
      for (const auto& k : kinds()) {
        if (k == kind) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The stored events of one session, in log order.
  std::vector<nlohmann::json> events_of(const std::string& id) {
    std::vector<nlohmann::json> out;
    for (const auto& e : fixture.stored_events()) {
      if (e.value("session_id", "") == id) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> kinds_of(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : events_of(id)) out.push_back(e["payload"]["type"]);
    return out;
  }
  bool wait_for_kind_in(const std::string& id, const std::string& kind) {
    for (int i = 0; i < 2000; ++i) {
      for (const auto& k : kinds_of(id)) {
        if (k == kind) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  ServerFixture fixture;
};

std::size_t count_kind(const std::vector<std::string>& kinds, const std::string& kind) {
  return static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), kind));
}

std::ptrdiff_t first_index(const std::vector<std::string>& kinds, const std::string& kind) {
  return std::find(kinds.begin(), kinds.end(), kind) - kinds.begin();
}

std::ptrdiff_t last_index(const std::vector<std::string>& kinds, const std::string& kind) {
  auto found = std::find(kinds.rbegin(), kinds.rend(), kind);
  return found == kinds.rend() ? -1 : kinds.rend() - found - 1;
}

TEST_F(SessionRoutesEndToEnd, ListsCreatedSessionsAndRunsAPromptToItsEnd) {
  fixture.start();
  auto empty = fixture.call("GET", "/api/sessions");
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(empty.body, R"({"sessions":[]})");

  auto id = create(fixture.project.string());
  auto listed = fixture.call("GET", "/api/sessions").body;
  auto prefix = R"({"sessions":[{"sessionId":")" + id + R"(","workingDir":")" + fixture.project.string() +
                R"(","displayName":")" + fixture.project.filename().string() + R"(","title":")" +
                fixture.project.filename().string() + R"(","createdAt":")";
  EXPECT_TRUE(listed.starts_with(prefix)) << listed;
  EXPECT_NE(listed.find(R"(,"phase":"idle"}]})"), std::string::npos) << listed;
  create("/");
  auto both = fixture.call("GET", "/api/sessions").json()["sessions"];
  ASSERT_EQ(both.size(), 2u);
  for (const auto& item : both) {
    if (item["workingDir"] == "/") { EXPECT_EQ(item["displayName"], "/"); }
  }

  fixture.enqueue({.text = "Hello over HTTP", .finish_reason = "stop"});
  auto accepted = fixture.call("POST", "/api/sessions/" + id + "/prompt", R"({"text":"hi"})");
  ASSERT_EQ(accepted.status, 200u) << accepted.body;
  EXPECT_EQ(accepted.json()["kind"], "accepted");
  ASSERT_TRUE(wait_for_kind("turn_completed"));
  auto snapshot = fixture.call("GET", "/api/sessions/" + id + "/conversation");
  ASSERT_EQ(snapshot.status, 200u) << snapshot.body;
  EXPECT_EQ(snapshot.json()["sessionTitle"], "hi");
  EXPECT_NE(snapshot.body.find("Hello over HTTP"), std::string::npos) << snapshot.body;

  EXPECT_EQ(fixture.call("GET", "/api/sessions/a..b/conversation").status, 400u);
  EXPECT_EQ(fixture.call("POST", "/api/sessions", R"({"workingDir":"relative"})").status, 400u);
}

// A line in one session's log that cannot be read (another program's, or damaged) does not
// hide that session: it is listed from the rest of its log, marked damaged, and the server
// names the file and line in a warning.
TEST_F(SessionRoutesEndToEnd, ASessionWithAnUnreadableLineIsListedAndMarkedDamaged) {
  fixture.start();
  std::vector<std::string> ids;
  for (const std::string text : {"first", "second", "third"}) {
    ids.push_back(create(fixture.project.string()));
    fixture.enqueue({.text = "answer to " + text, .finish_reason = "stop"});
    ASSERT_EQ(fixture.call("POST", "/api/sessions/" + ids.back() + "/prompt", nlohmann::json{{"text", text}}.dump()).status,
              200u);
    ASSERT_TRUE(wait_for_kind_in(ids.back(), "turn_completed"));
  }
  fixture.stop();

  // The second session's log gets a foreign line after its first one.
  std::filesystem::path damaged;
  for (const auto& log : fixture.session_logs())
    if (log.filename().string().find(ids[1]) != std::string::npos) damaged = log;
  ASSERT_FALSE(damaged.empty());
  std::string text = read_file(damaged);
  const auto first_end = text.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  text.insert(first_end + 1, "{\"written by\":\"another program\"}\n");
  write_file(damaged, text);

  fixture.start({{"QUORVANE_LOG", "warn"}});
  auto listed = fixture.call("GET", "/api/sessions");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  auto sessions = listed.json()["sessions"];
  ASSERT_EQ(sessions.size(), 3u) << listed.body;
  for (const auto& item : sessions) {
    const std::string id = item.value("sessionId", "");
    if (id == ids[1]) {
      EXPECT_EQ(item.value("damaged", false), true) << item.dump();
      EXPECT_EQ(item.value("firstUserMessage", ""), "second") << item.dump();
      EXPECT_EQ(item.value("workingDir", ""), fixture.project.string()) << item.dump();
    } else {
      EXPECT_FALSE(item.contains("damaged")) << item.dump();
    }
  }
  // Listed again from the stored summary: still there and still marked.
  auto again = fixture.call("GET", "/api/sessions").json()["sessions"];
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again, sessions);
  auto run = fixture.stop();
  // The warning names the log and the line ("<log>:2" in the reader's message).
  EXPECT_NE(run.err.find(damaged.string() + ":2 "), std::string::npos) << run.err.substr(0, 4000);
}

TEST_F(SessionRoutesEndToEnd, BodiesUpToFourFullAttachmentsAreReadAndLargerOnesRefused) {
  fixture.start();
  auto id = create(fixture.project.string());
  nlohmann::json prompt = {{"text", "four pictures"}, {"attachments", nlohmann::json::array()}};
  for (int i = 0; i < 4; ++i) {
    prompt["attachments"].push_back(
        {{"filename", "p.png"}, {"content", std::string(4194304, 'A')}, {"mediaType", "image/png"}});
  }
  // The body is read whole; the attachment after it is refused by the prompt's own limit.
  prompt["attachments"][3]["content"] = std::string(4194305, 'A');
  auto oversize = fixture.call("POST", "/api/sessions/" + id + "/prompt", prompt.dump());
  EXPECT_EQ(oversize.status, 400u) << oversize.body.substr(0, 200);
  EXPECT_EQ(oversize.body, R"({"code":"prompt_failed","message":"attachment 3 exceeds size limit of 4194304 bytes"})");

  prompt["attachments"].push_back(prompt["attachments"][0]);
  for (int i = 0; i < 4; ++i) prompt["attachments"].push_back(prompt["attachments"][0]);
  auto too_large = fixture.call("POST", "/api/sessions/" + id + "/prompt", prompt.dump());
  EXPECT_EQ(too_large.status, 413u);
  // Nothing to say is refused too, as the ACP agent refuses an empty prompt.
  auto empty = fixture.call("POST", "/api/sessions/" + id + "/prompt", R"({"text":""})");
  EXPECT_EQ(empty.status, 400u);
  EXPECT_EQ(empty.body, R"({"code":"prompt_failed","message":"prompt must contain text or attachments"})");
  EXPECT_EQ(fixture.model.request_count(), 0u);
}

TEST_F(SessionRoutesEndToEnd, AManualShellCallWaitsForItsApproval) {
  use_manual_approvals();
  fixture.enqueue({.tool_calls = {{"call_s", "shell", R"({"command":"echo approved > approved.txt"})"}}});
  fixture.enqueue({.text = "done", .finish_reason = "stop"});
  fixture.start();
  auto id = create(fixture.project.string());
  ASSERT_EQ(fixture.call("POST", "/api/sessions/" + id + "/prompt", R"({"text":"run it"})").status, 200u);
  ASSERT_TRUE(wait_for_kind("tool_approval_requested"));

  // A front end that reloads now sees the approval waiting, as the stream shows it.
  const nlohmann::json gate = {{"toolGateApproval",
                                {{"pending", true},
                                 {"prompt", "Run shell command?\necho approved > approved.txt"},
                                 {"ruleKey", "shell:shell"}}}};
  auto tool_block = [&](const std::string& call_id) {
    const nlohmann::json snapshot = fixture.call("GET", "/api/sessions/" + id + "/conversation").json();
    for (const auto& block : snapshot["blocks"])
      if (block.value("id", "") == call_id) return block;
    return nlohmann::json();
  };
  auto waiting = tool_block("call_s");
  EXPECT_EQ(waiting.value("metadata", nlohmann::json()), gate) << waiting.dump();
  EXPECT_EQ(waiting.value("status", ""), "streaming");
  HttpConnection stream(static_cast<std::uint16_t>(fixture.port));
  stream.write_raw("GET /api/sessions/" + id + "/stream?cursor=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                   std::string(kTestToken) + "\r\n\r\n");
  auto replayed = stream.read_until("patchToolMetadata");
  auto at = replayed.find(R"({"kind":"patchToolMetadata")");
  ASSERT_NE(at, std::string::npos) << replayed;
  const auto data_at = replayed.rfind("data: ", at) + 6;
  auto envelope = nlohmann::json::parse(replayed.substr(data_at, replayed.find('\n', at) - data_at));
  EXPECT_EQ(envelope["delta"]["blockId"], "call_s");
  EXPECT_EQ(envelope["delta"]["metadata"], gate) << envelope.dump();
  stream.close();

  // An answer for a call that does not wait is refused as such, not as a missing session.
  auto unknown = fixture.call("POST", "/api/sessions/" + id + "/approve", R"({"callId":"call_x","decision":"allow_once"})");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, R"({"code":"approval_not_pending","message":"No approval is waiting for call call_x"})");

  auto second = fixture.call("POST", "/api/sessions/" + id + "/prompt", R"({"text":"again"})");
  EXPECT_EQ(second.status, 409u);
  EXPECT_EQ(second.body, R"({"code":"turn_running","message":"A turn is already running"})");
  auto wrong = fixture.call("POST", "/api/sessions/" + id + "/approve", R"({"callId":"call_s","decision":"ALLOW_ONCE"})");
  EXPECT_EQ(wrong.status, 422u);
  EXPECT_NE(wrong.body.find("unknown variant `ALLOW_ONCE`, expected one of `allow_once`, `deny_once`, "
                            "`allow_always`, `deny_always`"),
            std::string::npos)
      << wrong.body;
  EXPECT_FALSE(std::filesystem::exists(fixture.project / "approved.txt"));

  auto approved = fixture.call("POST", "/api/sessions/" + id + "/approve", R"({"callId":"call_s","decision":"allow_once"})");
  EXPECT_EQ(approved.status, 204u);
  EXPECT_TRUE(approved.body.empty());
  ASSERT_TRUE(wait_for_kind("turn_completed"));
  EXPECT_TRUE(std::filesystem::exists(fixture.project / "approved.txt"));
  EXPECT_FALSE(tool_block("call_s").contains("metadata")) << "the answered approval still shows as waiting";
  auto again = fixture.call("POST", "/api/sessions/" + id + "/approve", R"({"callId":"call_s","decision":"allow_once"})");
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(again.body, R"({"code":"approval_not_pending","message":"No approval is waiting for call call_s"})");
}

// Counts of one payload type in the stored events.
long count_kind(const std::vector<nlohmann::json>& events, const std::string& kind) {
  return std::count_if(events.begin(), events.end(),
                       [&](const nlohmann::json& e) { return e["payload"].value("type", "") == kind; });
}

// Parallel prompts to one idle session: one starts a turn, the others are refused with 409
// or were accepted into the queue, and every accepted one really runs; no turn stays open.
TEST_F(SessionRoutesEndToEnd, ParallelPromptsStartOneTurnAndEveryAcceptedOneRuns) {
  constexpr int kPrompts = 20;
  for (int i = 0; i < kPrompts; ++i) {
    fixture.model.enqueue(scripted::openai_chat({.text = "answer", .finish_reason = "stop"}).with_chunk_delay(std::chrono::milliseconds(20)));
  }
  fixture.start();
  auto id = create(fixture.project.string());
  std::vector<HttpReply> replies(kPrompts);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kPrompts; ++i) {
      threads.emplace_back([&, i] {
        replies[i] = fixture.call("POST", "/api/sessions/" + id + "/prompt",
                                  nlohmann::json{{"text", "prompt " + std::to_string(i)}}.dump());
      });
    }
    for (auto& t : threads) t.join();
  }
  int accepted = 0, queued = 0, refused = 0;
  for (const auto& reply : replies) {
    if (reply.status == 409u) {
      EXPECT_EQ(reply.body, R"({"code":"turn_running","message":"A turn is already running"})");
      ++refused;
      continue;
    }
    ASSERT_EQ(reply.status, 200u) << reply.body;
    if (reply.json()["kind"] == "accepted") {
      ++accepted;
    } else {
      EXPECT_EQ(reply.json()["message"], "queued for next turn") << reply.body;
      ++queued;
    }
  }
  EXPECT_GE(accepted, 1);
  EXPECT_EQ(accepted + queued + refused, kPrompts);
  // Every accepted prompt becomes a turn that ends.
  auto all_ended = [&] {
    auto events = fixture.stored_events();
    return count_kind(events, "turn_completed") == accepted + queued &&
           count_kind(events, "turn_started") == accepted + queued;
  };
  ASSERT_TRUE(quorvane::testing::eventually(all_ended, std::chrono::seconds(60), std::chrono::milliseconds(50)))
      << count_kind(fixture.stored_events(), "turn_started") << " started, "
      << count_kind(fixture.stored_events(), "turn_completed") << " completed, expected " << accepted + queued;
  fixture.stop();
  auto events = fixture.stored_events();
  EXPECT_EQ(count_kind(events, "turn_started"), count_kind(events, "turn_completed"));
  EXPECT_EQ(count_kind(events, "user_message"), accepted + queued);
}

// An abort while input waits behind the turn answers 204 and drops that input: it does not
// start at once as a new turn.
TEST_F(SessionRoutesEndToEnd, AnAbortWithQueuedInputAnswers204AndDropsTheQueue) {
  fixture.model.enqueue(scripted::openai_chat({.text = "never finished"}).stall_after(1, std::chrono::seconds(30)));
  fixture.start();
  auto id = create(fixture.project.string());
  ASSERT_EQ(fixture.call("POST", "/api/sessions/" + id + "/prompt", R"({"text":"hang"})").status, 200u);
  ASSERT_TRUE(quorvane::testing::eventually([&] { return fixture.model.request_count() == 1u; }, std::chrono::seconds(30)));
  auto behind = fixture.call("POST", "/api/sessions/" + id + "/commands/execute", R"({"command":"nosuch"})");
  ASSERT_EQ(behind.status, 200u) << behind.body;
  EXPECT_EQ(behind.json()["message"], "queued for next turn");
  auto aborted = fixture.call("POST", "/api/sessions/" + id + "/abort");
  EXPECT_EQ(aborted.status, 204u) << aborted.body;
  ASSERT_TRUE(quorvane::testing::eventually(
      [&] { return count_kind(fixture.stored_events(), "turn_completed") == 1; }, std::chrono::seconds(30),
      std::chrono::milliseconds(50)));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(count_kind(fixture.stored_events(), "turn_started"), 1);
  EXPECT_EQ(fixture.model.request_count(), 1u);
}

// A slash command queued behind a running turn runs as that command when its turn comes:
// the model selection asks its question, the model never sees the text and no turn starts.
TEST_F(SessionRoutesEndToEnd, AQueuedCommandRunsAsThatCommand) {
  fixture.model.enqueue(scripted::openai_chat({.text = "slow answer", .finish_reason = "stop"})
                            .with_chunk_delay(std::chrono::milliseconds(100)));
  fixture.start();
  auto id = create(fixture.project.string());
  ASSERT_EQ(fixture.call("POST", "/api/sessions/" + id + "/prompt", R"({"text":"first"})").status, 200u);
  struct Case {
    std::string route;
    std::string body;
  };
  // A slash command typed as a prompt waits like one sent to the command route (a plain
  // prompt is refused meanwhile).
  const Case cases[] = {{"/commands/execute", R"({"command":"model"})"}, {"/prompt", R"({"text":"/model"})"}};
  for (const auto& c : cases) {
    auto queued = fixture.call("POST", "/api/sessions/" + id + c.route, c.body);
    ASSERT_EQ(queued.status, 200u) << c.route << queued.body;
    EXPECT_EQ(queued.json()["message"], "queued for next turn") << c.route << queued.body;
  }
  ASSERT_TRUE(wait_for_kind("turn_completed"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(fixture.model.request_count(), 1u);
  for (const auto& request : fixture.model.requests()) EXPECT_EQ(request.body.find("/model"), std::string::npos);
  auto events = fixture.stored_events();
  EXPECT_EQ(count_kind(events, "turn_started"), 1);
  EXPECT_EQ(count_kind(events, "user_message"), 1);
  // The session is idle again: a new prompt starts a turn of its own.
  fixture.model.enqueue(scripted::openai_chat({.text = "second answer", .finish_reason = "stop"}));
  auto next = fixture.call("POST", "/api/sessions/" + id + "/prompt", R"({"text":"second"})");
  ASSERT_EQ(next.status, 200u) << next.body;
  EXPECT_EQ(next.json()["kind"], "accepted") << next.body;
  ASSERT_TRUE(quorvane::testing::eventually(
      [&] { return count_kind(fixture.stored_events(), "turn_completed") == 2; }, std::chrono::seconds(30),
      std::chrono::milliseconds(50)));
}

// Shutting the server down while a turn runs stops the turn and stores its end, for the
// shutdown route and for the signals alike.
TEST_F(SessionRoutesEndToEnd, ShutdownStoresTheEndOfARunningTurn) {
  for (int signal : {0, SIGTERM, SIGINT}) {
    const auto requests_before = fixture.model.request_count();
    fixture.model.enqueue(scripted::openai_chat({.text = "never finished"}).stall_after(1, std::chrono::seconds(30)));
    fixture.start();
    auto id = create(fixture.project.string());
    ASSERT_EQ(fixture.call("POST", "/api/sessions/" + id + "/prompt", R"({"text":"hang"})").status, 200u);
    ASSERT_TRUE(quorvane::testing::eventually([&] { return fixture.model.request_count() >= requests_before + 1; },
                                              std::chrono::seconds(30)));
    const auto started = std::chrono::steady_clock::now();
    if (signal == 0) {
      fixture.stop();
    } else {
      fixture.server->kill(signal);
      auto result = fixture.server->wait();
      EXPECT_EQ(result.status, 0) << signal << result.err;
      fixture.server.reset();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << signal;
    auto kinds = kinds_of(id);
    ASSERT_FALSE(kinds.empty()) << signal;
    EXPECT_EQ(count_kind(kinds, "turn_started"), 1u) << signal;
    EXPECT_EQ(count_kind(kinds, "turn_completed"), 1u) << signal;
    auto events = events_of(id);
    EXPECT_EQ(events.back()["payload"].value("type", ""), "turn_completed") << signal;
    EXPECT_EQ(events.back()["payload"].value("finish_reason", ""), "aborted") << signal;
  }
}

// Injects raced against the end of a turn: each one the server accepted is answered, by
// one more step of that turn or by the next turn.
TEST_F(SessionRoutesEndToEnd, InjectsRacedAgainstATurnsEndAreAllAnswered) {
  constexpr int kInjects = 30;
  for (int i = 0; i < kInjects + 1; ++i) {
    fixture.model.enqueue(scripted::openai_chat({.text = "reply", .finish_reason = "stop"}).with_chunk_delay(std::chrono::milliseconds(5)));
  }
  fixture.start();
  auto id = create(fixture.project.string());
  ASSERT_EQ(fixture.call("POST", "/api/sessions/" + id + "/prompt", R"({"text":"start"})").status, 200u);
  int delivered = 0;
  for (int i = 0; i < kInjects; ++i) {
    auto reply = fixture.call("POST", "/api/sessions/" + id + "/inject",
                              nlohmann::json{{"text", "inject " + std::to_string(i)}}.dump());
    if (reply.status == 200u) ++delivered;
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 7 * 3));
  }
  ASSERT_GT(delivered, 0);
  // Settled: no turn running, and the last stored user message has an answer after it.
  auto answered = [&] {
    auto events = fixture.stored_events();
    if (count_kind(events, "turn_started") != count_kind(events, "turn_completed")) return false;
    long last_user = -1, last_answer = -1;
    for (long i = 0; i < static_cast<long>(events.size()); ++i) {
      auto type = events[i]["payload"].value("type", "");
      if (type == "user_message") last_user = i;
      if (type == "assistant_message_completed") last_answer = i;
    }
    return last_user >= 0 && last_answer > last_user;
  };
  ASSERT_TRUE(quorvane::testing::eventually(answered, std::chrono::seconds(60), std::chrono::milliseconds(50)));
  fixture.stop();
  auto events = fixture.stored_events();
  EXPECT_EQ(count_kind(events, "turn_started"), count_kind(events, "turn_completed"));
  EXPECT_EQ(count_kind(events, "user_message"), delivered + 1);
}

// A model call that fails is one failure: its error is stored once, then the turn's end.
TEST_F(SessionRoutesEndToEnd, AFailedModelCallStoresOneError) {
  fixture.model.enqueue(ScriptedReply::status_reply(400, R"({"error":{"message":"bad request from test"}})"));
  fixture.start();
  auto id = create(fixture.project.string());
  ASSERT_EQ(fixture.call("POST", "/api/sessions/" + id + "/prompt", R"({"text":"hi"})").status, 200u);
  ASSERT_TRUE(wait_for_kind_in(id, "turn_completed"));
  auto kinds = kinds_of(id);
  EXPECT_EQ(count_kind(kinds, "error_occurred"), 1u);
  EXPECT_EQ(first_index(kinds, "error_occurred") + 1, last_index(kinds, "turn_completed"));
  for (const auto& e : events_of(id)) {
    if (e["payload"]["type"] == "error_occurred") {
      EXPECT_NE(e["payload"].value("message", "").find("bad request from test"), std::string::npos) << e.dump();
    }
  }
}

// Every route about one session answers a session that does not exist the same way, and
// none of them changes anything.
TEST_F(SessionRoutesEndToEnd, AMissingSessionIsNotFoundOnEverySessionRoute) {
  fixture.start();
  const std::string id = "6f1c2e4a-0000-4000-8000-000000000000";
  const std::string base = "/api/sessions/" + id;
  auto config_before = fixture.config_file();
  struct Case {
    std::string method;
    std::string target;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"POST", base + "/prompt", R"({"text":"hi"})"},
      {"POST", base + "/inject", R"({"text":"hi"})"},
      {"POST", base + "/commands/execute", R"({"command":"model","arguments":"scripted/scripted-model"})"},
      {"POST", base + "/commands/execute", R"({"command":"hello","arguments":"there"})"},
      {"POST", base + "/compact", "{}"},
      {"POST", base + "/abort", ""},
      {"POST", base + "/fork", "{}"},
      {"GET", base + "/conversation", ""},
      {"GET", base + "/commands", ""},
      {"POST", base + "/approve", R"({"callId":"c1","decision":"allow_once"})"},
      {"POST", base + "/tool-calls/c1/tool-ui/respond", R"({"toolName":"askUser","answers":{"q":"a"}})"},
      {"DELETE", base, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto reply = fixture.call(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, 404u) << reply.body;
    EXPECT_EQ(reply.json().value("code", ""), "session_not_found") << reply.body;
  }
  EXPECT_EQ(fixture.call("GET", "/api/sessions").body, R"({"sessions":[]})");
  EXPECT_EQ(fixture.config_file(), config_before);
  EXPECT_EQ(fixture.model.request_count(), 0u);
}

// A fork holds its source's prompt once; its own set-up records no copy of the same prompt.
TEST_F(SessionRoutesEndToEnd, AForkStoresItsSystemPromptOnce) {
  fixture.enqueue({.text = "first answer", .finish_reason = "stop"});
  fixture.start();
  auto id = create(fixture.project.string());
  ASSERT_EQ(fixture.call("POST", "/api/sessions/" + id + "/prompt", R"({"text":"hi"})").status, 200u);
  ASSERT_TRUE(wait_for_kind_in(id, "turn_completed"));
  auto forked = fixture.call("POST", "/api/sessions/" + id + "/fork", "{}");
  ASSERT_EQ(forked.status, 200u) << forked.body;
  auto fork_id = forked.json().value("sessionId", "");
  ASSERT_FALSE(fork_id.empty());
  auto kinds = kinds_of(fork_id);
  EXPECT_EQ(count_kind(kinds, "session_forked"), 1u);
  EXPECT_EQ(count_kind(kinds, "system_prompt_configured"), 1u) << ::testing::PrintToString(kinds);
}

// The turn runs with the prompt recorded before its opening events: a changed project file is
// in the log before `turn_started` and `user_message`.
TEST_F(SessionRoutesEndToEnd, APromptChangedBeforeATurnIsRecordedBeforeItsStart) {
  fixture.enqueue({.text = "answer", .finish_reason = "stop"});
  fixture.start();
  auto id = create(fixture.project.string());
  auto configured_at_creation = count_kind(kinds_of(id), "system_prompt_configured");
  std::ofstream(fixture.project / "AGENTS.md") << "Always answer in haiku.\n";
  ASSERT_EQ(fixture.call("POST", "/api/sessions/" + id + "/prompt", R"({"text":"hi"})").status, 200u);
  ASSERT_TRUE(wait_for_kind_in(id, "turn_completed"));
  auto kinds = kinds_of(id);
  ASSERT_EQ(count_kind(kinds, "system_prompt_configured"), configured_at_creation + 1) << ::testing::PrintToString(kinds);
  EXPECT_LT(last_index(kinds, "system_prompt_configured"), first_index(kinds, "turn_started"))
      << ::testing::PrintToString(kinds);
  ASSERT_EQ(fixture.model.request_count(), 1u);
  EXPECT_NE(fixture.model.requests()[0].body.find("Always answer in haiku."), std::string::npos);
}

// The start of an answer is stored: the snapshot taken while the text streams shows it
// streaming, and the stored start names the message the answer completes.
TEST_F(SessionRoutesEndToEnd, TheStartOfAnAnswerIsStored) {
  fixture.model.enqueue(scripted::openai_chat({.text = "a long answer"}).stall_after(2, std::chrono::seconds(30)));
  fixture.start();
  auto id = create(fixture.project.string());
  ASSERT_EQ(fixture.call("POST", "/api/sessions/" + id + "/prompt", R"({"text":"hi"})").status, 200u);
  ASSERT_TRUE(wait_for_kind_in(id, "assistant_message_started"));
  auto snapshot = fixture.call("GET", "/api/sessions/" + id + "/conversation");
  ASSERT_EQ(snapshot.status, 200u) << snapshot.body;
  EXPECT_EQ(snapshot.json()["phase"], "streaming") << snapshot.body;
  EXPECT_EQ(fixture.call("POST", "/api/sessions/" + id + "/abort", "").status, 204u);
  ASSERT_TRUE(wait_for_kind_in(id, "turn_completed"));
  auto kinds = kinds_of(id);
  EXPECT_EQ(count_kind(kinds, "assistant_message_started"), 1u);
  EXPECT_LT(first_index(kinds, "user_message"), first_index(kinds, "assistant_message_started"));
}

}  // namespace
}  // namespace quorvane::testing
