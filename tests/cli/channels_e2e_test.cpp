// The Telegram channel end to end: the built binary serving over a temporary home, the
// scripted model server, and a second loopback server standing in for the Bot API (its
// methods answered from scripts of their own). A chat message runs a turn whose answer
// comes back as sendMessage pieces; "/start" gets the ready text; a chat outside the list
// gets nothing; the token shows in no log, stored event or reply. Pieces of many emoji stay
// within Telegram's limit and flood control is waited out; a turn waiting for an approval
// says so and holds back no other chat; at shutdown the running message is told it stopped
// and the rest get nothing. A project overlay cannot switch the channel on.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "cli/server_fixture.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kToken = "424242:E2E-secret-bot-token";
constexpr std::string_view kReady =
    "QuorVane is ready. Send a coding request or question, and I will run it in the configured workspace.";

ScriptedReply ok(const std::string& result) {
  return ScriptedReply::status_reply(200, R"({"ok":true,"result":)" + result + "}");
}

// Every file under the home's log directory, concatenated.
std::string all_log_text(const fs::path& home) {
  std::string text;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(home / ".quorvane/logs", ec)) {
    if (entry.is_regular_file()) text += read_file(entry.path());
  }
  return text;
}

// Requests to the Bot API method `method`.
std::vector<RecordedRequest> calls_of(const ScriptedModelServer& bot, const std::string& method) {
  std::vector<RecordedRequest> out;
  for (auto& r : bot.requests()) {
    if (r.path().ends_with("/" + method)) out.push_back(r);
  }
  return out;
}

// The number of `name` headers of a request (names compared without case).
std::size_t header_count(const RecordedRequest& request, std::string name) {
  auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  name = lower(name);
  std::size_t n = 0;
  for (const auto& header : request.headers) n += lower(header.first) == name;
  return n;
}

// The text of a sendMessage request.
std::string sent_text(const RecordedRequest& request) { return request.json().value("text", ""); }

// The length of `text` in UTF-16 code units.
std::size_t utf16_units(const std::string& text) {
  std::size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

class ChannelsEndToEnd : public ::testing::Test {
 protected:
  ChannelsEndToEnd() {
    fixture.configure("openai_chat");
    // Idle polls are answered slowly, so the channel does not spin once the script is done;
    // replies are taken.
    bot.set_fallback_for("/getUpdates", ScriptedReply::sse({R"({"ok":true,"result":[]})"})
                                            .with_chunk_delay(std::chrono::milliseconds(200)));
    bot.set_fallback_for("/sendMessage", ok(R"({"message_id":2})"));
  }
  // Waits until the Bot API received `n` sendMessage calls.
  bool wait_for_sends(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(90)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (calls_of(bot, "sendMessage").size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  ~ChannelsEndToEnd() override {
    if (fixture.server) fixture.stop();
  }
  void start() {
    fixture.start({{"QUORVANE_TEST_TELEGRAM_API_BASE", bot.base_url()},
                   {"QV_E2E_TELEGRAM_TOKEN", std::string(kToken)},
                   {"QUORVANE_LOG", "info"}});
  }
  void write_user_channel(const json& telegram) {
    auto config = fixture.config_file();
    config["runtime"]["extensionStates"] = {{"quorvane-channels", true}};
    config["extensions"] = {{"quorvane-channels", {{"telegram", telegram}}}};
    std::ofstream(fixture.home / ".quorvane/config.json") << config.dump(2);
  }

  ServerFixture fixture;
  ScriptedModelServer bot;
};

TEST_F(ChannelsEndToEnd, RunsAllowedMessagesAsTurnsAndAnswersInPieces) {
  write_user_channel({{"enabled", true},
                      {"botTokenEnv", "QV_E2E_TELEGRAM_TOKEN"},
                      {"allowedChatIds", {"42"}},
                      {"maxReplyChars", 10}});
  const std::string answer = "The answer is forty-two, as always.";
  fixture.enqueue({.text = answer});
  bot.enqueue_for("/getUpdates", ok(R"([{"update_id":11,"message":{"chat":{"id":42},"text":"/start"}},)"
                                    R"({"update_id":12,"message":{"chat":{"id":99},"text":"let me in"}},)"
                                    R"({"update_id":13,"message":{"chat":{"id":42},"text":"  what is the answer?  "}}])"));
  // Every reply is sent in pieces of at most ten characters, the ready text too.
  const std::size_t ready_pieces = (kReady.size() + 9) / 10;
  const std::size_t answer_pieces = (answer.size() + 9) / 10;
  start();

  // The pieces of the ready text and of the answer, and the polls beside them.
  ASSERT_TRUE(wait_for_sends(ready_pieces + answer_pieces)) << bot.request_count();
  ASSERT_TRUE(bot.wait_for_requests(2 + ready_pieces + answer_pieces, std::chrono::seconds(60)));
  auto polls = calls_of(bot, "getUpdates");
  std::string seen;
  for (const auto& r : bot.requests()) seen += r.target + " " + r.body + "\n";
  ASSERT_GE(polls.size(), 2u) << seen;
  EXPECT_EQ(polls[0].target, "/bot" + std::string(kToken) + "/getUpdates");
  EXPECT_EQ(polls[0].body, R"({"allowed_updates":["message"],"timeout":25})");
  EXPECT_EQ(polls[1].body, R"({"allowed_updates":["message"],"offset":14,"timeout":25})");

  auto sends = calls_of(bot, "sendMessage");
  ASSERT_EQ(sends.size(), ready_pieces + answer_pieces);
  EXPECT_EQ(sends[0].body, json({{"chat_id", "42"}, {"text", kReady.substr(0, 10)}}).dump());
  std::string joined;
  for (const auto& send : sends) {
    json body = send.json();
    EXPECT_EQ(body["chat_id"], "42");
    EXPECT_LE(body["text"].get<std::string>().size(), 10u);
    joined += body["text"].get<std::string>();
  }
  EXPECT_EQ(joined, std::string(kReady) + answer);

  // The model saw the trimmed text as the user's prompt.
  ASSERT_GE(fixture.model.request_count(), 1u);
  EXPECT_NE(fixture.model.requests()[0].body.find("\"what is the answer?\""), std::string::npos);

  auto stopped = fixture.stop();
  std::string logs = all_log_text(fixture.home.path());
  EXPECT_NE(logs.find("ignored telegram message from unauthorized chat"), std::string::npos);
  EXPECT_NE(logs.find("telegram channel runtime started"), std::string::npos);

  // The token is in the request URLs only.
  std::string stored;
  for (const auto& file : fixture.session_logs()) stored += read_file(file);
  EXPECT_NE(stored.find("quorvane-channels"), std::string::npos);
  for (const std::string* text : {&logs, &stored, &stopped.out, &stopped.err}) {
    EXPECT_EQ(text->find(kToken), std::string::npos);
  }
  for (const auto& send : sends) EXPECT_EQ(send.body.find(kToken), std::string::npos);
  // One content type on every call.
  for (const auto& r : bot.requests()) EXPECT_EQ(header_count(r, "content-type"), 1u) << r.target;
}

// An answer of many emoji arrives whole in pieces Telegram takes, the piece that flood
// control refused goes again once the wait is over, and a refusal that quotes the request
// path reaches the log without the token.
TEST_F(ChannelsEndToEnd, EveryReplyArrivesWithinTelegramsLimitsAndTheTokenStaysOutOfTheLog) {
  write_user_channel({{"enabled", true}, {"botTokenEnv", "QV_E2E_TELEGRAM_TOKEN"}, {"allowedChatIds", {"42"}}});
  // 3,000 emoji (U+1F600 to U+1F64F in turn): 6,000 UTF-16 units in 3,000 characters.
  std::string answer;
  for (int i = 0; i < 3000; ++i) answer += std::string("\xF0\x9F") + static_cast<char>(0x98 + (i % 80) / 64) +
                                          static_cast<char>(0x80 + (i % 80) % 64);
  fixture.enqueue({.text = answer, .piece = 400});
  fixture.enqueue({.text = "short"});
  bot.enqueue_for("/getUpdates", ok(R"([{"update_id":1,"message":{"chat":{"id":42},"text":"emoji please"}},)"
                                    R"({"update_id":2,"message":{"chat":{"id":42},"text":"and now?"}}])"));
  bot.enqueue_for("/sendMessage",
                  ScriptedReply::status_reply(429, R"({"ok":false,"error_code":429,"description":"Too Many Requests: )"
                                                   R"(retry after 1","parameters":{"retry_after":1}})"));
  bot.enqueue_for("/sendMessage", ok(R"({"message_id":2})"));
  bot.enqueue_for("/sendMessage", ok(R"({"message_id":3})"));
  bot.enqueue_for("/sendMessage",
                  ScriptedReply::status_reply(403, R"({"ok":false,"description":"Forbidden: bot was blocked at /bot)" +
                                                       std::string(kToken) + R"(/sendMessage"})"));
  start();
  const bool all_sent = wait_for_sends(4);
  auto stopped = fixture.stop();
  std::string seen;
  for (const auto& r : bot.requests()) seen += r.target + " " + std::to_string(r.body.size()) + " " + r.body.substr(0, 80) + "\n";
  ASSERT_TRUE(all_sent) << seen << all_log_text(fixture.home.path()).substr(0, 6000);

  auto sends = calls_of(bot, "sendMessage");
  ASSERT_EQ(sends.size(), 4u);
  // The refused piece was sent again, unchanged.
  EXPECT_EQ(sends[0].body, sends[1].body);
  EXPECT_EQ(sent_text(sends[1]) + sent_text(sends[2]), answer);
  for (const auto& send : sends) EXPECT_LE(utf16_units(sent_text(send)), 4096u) << sent_text(send).size();
  EXPECT_EQ(sent_text(sends[3]), "short");
  for (const auto& r : bot.requests()) EXPECT_EQ(header_count(r, "content-type"), 1u) << r.target;

  std::string logs = all_log_text(fixture.home.path());
  EXPECT_NE(logs.find("Forbidden: bot was blocked at /bot<redacted>/sendMessage"), std::string::npos)
      << logs.substr(0, 4000);
  for (const std::string* text : {&logs, &stopped.out, &stopped.err}) EXPECT_EQ(text->find(kToken), std::string::npos);
}

// In manual mode a turn that needs an approval tells its chat so, and another chat is
// answered meanwhile; the answer follows once the workstation approved.
TEST_F(ChannelsEndToEnd, AnApprovalIsAnnouncedAndOtherChatsAreNotHeldBehindIt) {
  auto config = fixture.config_file();
  config["runtime"]["approvalMode"] = "manual";
  std::ofstream(fixture.home / ".quorvane/config.json") << config.dump(2);
  write_user_channel({{"enabled", true}, {"botTokenEnv", "QV_E2E_TELEGRAM_TOKEN"}, {"allowedChatIds", {"42", "43"}}});
  fixture.enqueue({.tool_calls = {{"c_ls", "shell", R"({"command":"ls"})"}}});
  fixture.enqueue({.text = "listed"});
  bot.enqueue_for("/getUpdates", ok(R"([{"update_id":1,"message":{"chat":{"id":42},"text":"list the files"}}])"));
  bot.enqueue_for("/getUpdates", ok(R"([{"update_id":2,"message":{"chat":{"id":43},"text":"/start"}}])"));
  start();

  auto texts_to = [&](const std::string& chat) {
    std::vector<std::string> out;
    for (const auto& send : calls_of(bot, "sendMessage")) {
      if (send.json().value("chat_id", "") == chat) out.push_back(sent_text(send));
    }
    return out;
  };
  const std::string waiting =
      "QuorVane is waiting for a tool approval on the workstation; the answer follows once it is given there.";
  ASSERT_TRUE(wait_for_sends(2));
  EXPECT_EQ(texts_to("42"), std::vector<std::string>{waiting});
  EXPECT_EQ(texts_to("43"), std::vector<std::string>{std::string(kReady)});

  // The workstation approves.
  std::string session;
  for (const auto& e : fixture.stored_events()) {
    if (e["payload"].value("type", "") == "tool_approval_requested") session = e.value("session_id", "");
  }
  ASSERT_FALSE(session.empty());
  auto approved = fixture.call("POST", "/api/sessions/" + session + "/approve",
                               R"({"callId":"c_ls","decision":"allow_once"})");
  EXPECT_EQ(approved.status, 204u) << approved.body;
  ASSERT_TRUE(wait_for_sends(3));
  fixture.stop();
  EXPECT_EQ(texts_to("42"), (std::vector<std::string>{waiting, "listed"}));
  EXPECT_EQ(texts_to("43"), std::vector<std::string>{std::string(kReady)});
}

// At shutdown the running message is told it stopped; the message behind it never ran and
// gets nothing.
TEST_F(ChannelsEndToEnd, AtShutdownTheRunningMessageIsToldItStoppedAndTheRestGetNothing) {
  write_user_channel({{"enabled", true}, {"botTokenEnv", "QV_E2E_TELEGRAM_TOKEN"}, {"allowedChatIds", {"42"}}});
  // The model answers slowly: the turn is still running when the server stops.
  fixture.model.enqueue(scripted::for_format("openai_chat", {.text = "too late"})
                            .with_chunk_delay(std::chrono::milliseconds(20000)));
  bot.enqueue_for("/getUpdates", ok(R"([{"update_id":1,"message":{"chat":{"id":42},"text":"take your time"}},)"
                                    R"({"update_id":2,"message":{"chat":{"id":42},"text":"and then this"}}])"));
  start();
  ASSERT_TRUE(fixture.model.wait_for_requests(1, std::chrono::seconds(90)));
  fixture.stop();
  auto sends = calls_of(bot, "sendMessage");
  std::vector<std::string> texts;
  for (const auto& send : sends) texts.push_back(sent_text(send));
  EXPECT_EQ(texts, std::vector<std::string>{"QuorVane stopped before it could finish this message."});
  EXPECT_EQ(fixture.model.request_count(), 1u);
}

TEST_F(ChannelsEndToEnd, AProjectOverlayCannotSwitchTheChannelOn) {
  json overlay = {{"runtime", {{"extensionStates", {{"quorvane-channels", true}}}}},
                  {"extensions",
                   {{"quorvane-channels",
                     {{"telegram",
                       {{"enabled", true}, {"botToken", std::string(kToken)}, {"allowAllChats", true}}}}}}}};
  write_file(fixture.project / ".quorvane/config.json", overlay.dump(2));
  start();
  // A channel that were on polls at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(bot.request_count(), 0u);
  fixture.stop();
  std::string logs = all_log_text(fixture.home.path());
  EXPECT_NE(logs.find("ignoring extensions["), std::string::npos)
      << logs.substr(0, 4000);
  EXPECT_NE(logs.find((fixture.project / ".quorvane/config.json").string()), std::string::npos);
  EXPECT_EQ(logs.find(kToken), std::string::npos);
}

}  // namespace
}  // namespace quorvane::testing
