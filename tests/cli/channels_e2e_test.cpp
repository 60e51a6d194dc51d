// The Telegram channel end to end: the built binary serving over a temporary home, the
// scripted model server, and a second loopback server standing in for the Bot API. A chat
// message runs a turn whose answer comes back as sendMessage pieces; "/start" gets the ready
// text; a chat outside the list gets nothing; the token shows in no log, stored event or
// reply. A project overlay cannot switch the channel on.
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

class ChannelsEndToEnd : public ::testing::Test {
 protected:
  ChannelsEndToEnd() {
    fixture.configure("openai_chat");
    // Idle polls are answered slowly, so the channel does not spin once the script is done.
    bot.set_fallback(ScriptedReply::sse({R"({"ok":true,"result":[]})"}).with_chunk_delay(std::chrono::milliseconds(200)));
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
  bot.enqueue(ok(R"([{"update_id":11,"message":{"chat":{"id":42},"text":"/start"}},)"
                 R"({"update_id":12,"message":{"chat":{"id":99},"text":"let me in"}},)"
                 R"({"update_id":13,"message":{"chat":{"id":42},"text":"  what is the answer?  "}}])"));
  // Every reply is sent in pieces of at most ten characters, the ready text too.
  const std::size_t ready_pieces = (kReady.size() + 9) / 10;
  const std::size_t answer_pieces = (answer.size() + 9) / 10;
  for (std::size_t i = 0; i < ready_pieces + answer_pieces; ++i) bot.enqueue(ok(R"({"message_id":2})"));
  start();

  // One poll, the pieces of the ready text and of the answer, then the next poll.
  ASSERT_TRUE(bot.wait_for_requests(2 + ready_pieces + answer_pieces, std::chrono::seconds(60)))
      << bot.request_count();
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
