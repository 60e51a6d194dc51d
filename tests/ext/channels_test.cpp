// The Telegram channel: its configuration and token resolution, the reply splitting and the
// command words, the Bot API client against a loopback server (bodies, envelopes, errors,
// limits), and the poll task over a fake Bot API and a fake session API (offsets, the
// allow-list, commands, one session per chat, reply pieces, the turn limit, the shutdown).
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "ext/channels/internal.hpp"
#include "extensions/extension.hpp"
#include "log/log.hpp"
#include "support/async/cancel.hpp"
#include "support/async/runtime.hpp"
#include "support/async/task.hpp"
#include "testing/scripted_model_server.hpp"
#include "testing/temp_dir.hpp"
#include "tools/session_control.hpp"

namespace quorvane::ext::channels {
namespace {

using nlohmann::json;
using quorvane::testing::ScopedEnv;
using quorvane::testing::ScriptedModelServer;
using quorvane::testing::ScriptedReply;
using std::chrono::milliseconds;

// ---- configuration ----

TEST(ChannelsConfig, ReadsStrictlyWithDefaults) {
  struct Case {
    std::string input;
    std::string error;  // empty: read succeeds
  };
  // The root must be an object; neither null nor an array stands for an empty configuration.
  // Inside it, null is fine for an optional text. Unknown keys are refused at both levels, so a
  // misspelt setting is reported instead of ignored, and chat ids must be strings: "42" is read
  // and 42 is not.
  const std::vector<Case> cases = {
      {"{}", ""},
      {R"({"telegram":{}})", ""},
      {R"({"telegram":{"enabled":true,"botToken":null,"workingDir":null,"allowedChatIds":["42","-100"]}})", ""},
      {"null", "invalid channels config: invalid type"},
      {"[]", "invalid channels config: invalid type"},
      {R"({"telegram":{"allowedChatIds":[42]}})", "invalid channels config: "},
      {R"({"telegram":{"bogus":1}})", "invalid channels config: unknown field `bogus`, expected"},
      {R"({"telegram":{},"slack":{}})", "invalid channels config: unknown field `slack`, expected"},
      {R"({"telegram":{"maxReplyChars":-1}})", "invalid channels config: "},
      {R"({"telegram":{"pollTimeoutSecs":1.5}})", "invalid channels config: "},
      {R"({"telegram":{"enabled":"yes"}})", "invalid channels config: "},
  };
  for (const auto& c : cases) {
    auto read = load_channels_config(json::parse(c.input));
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.input << ": " << read.error().to_string();
    } else {
      ASSERT_FALSE(read) << c.input;
      EXPECT_TRUE(read.error().to_string().starts_with("extension error: " + c.error))
          << c.input << ": " << read.error().to_string();
    }
  }
  auto defaults = load_channels_config(json::object());
  ASSERT_TRUE(defaults);
  EXPECT_FALSE(defaults->telegram.enabled);
  EXPECT_EQ(defaults->telegram.request_timeout_secs, 30u);
  EXPECT_EQ(defaults->telegram.poll_timeout_secs, 25u);
  EXPECT_EQ(defaults->telegram.max_reply_chars, 3500u);
  // Fields left out of a partly filled section keep their defaults, just as they do when the
  // section is missing.
  auto given = load_channels_config(json::parse(R"({"telegram":{"enabled":true,"allowedChatIds":["42","-100"]}})"));
  ASSERT_TRUE(given);
  EXPECT_EQ(given->telegram.max_reply_chars, 3500u);
  EXPECT_EQ(given->telegram.allowed_chat_ids, (std::vector<std::string>{"42", "-100"}));
}

TEST(ChannelsConfig, ResolvesTheTokenInOrder) {
  // The spaces in this value show which texts are trimmed: a token written in the configuration
  // loses them, one read from the environment keeps them.
  ScopedEnv a("QV_TG_TOKEN_A", std::string(" token-a "));
  ScopedEnv b("QV_TG_TOKEN_B", std::string("token-b"));
  ScopedEnv missing("QV_TG_TOKEN_MISSING", std::nullopt);
  struct Case {
    std::optional<std::string> bot_token;
    std::optional<std::string> bot_token_env;
    std::string expected;  // the token, or the error text
    bool ok = true;
  };
  // The token in the configuration comes first, and the variable's name counts only when that
  // token is absent or blank. Either field may carry the "env:" prefix. With neither set the
  // result is an empty token and no error, but a variable that is named and not set is an error,
  // even where the name after "env:" is empty.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, ""},
      {"  literal  ", "QV_TG_TOKEN_B", "literal"},
      {"  env:QV_TG_TOKEN_A ", std::nullopt, " token-a "},
      {"   ", "env:QV_TG_TOKEN_B", "token-b"},
      {std::nullopt, " QV_TG_TOKEN_B ", "token-b"},
      {"env:", std::nullopt, "extension error: missing telegram token environment variable: ", false},
      {std::nullopt, "QV_TG_TOKEN_MISSING",
       "extension error: missing telegram token environment variable: QV_TG_TOKEN_MISSING", false},
  };
  for (const auto& c : cases) {
    TelegramChannelConfig config;
    config.bot_token = c.bot_token;
    config.bot_token_env = c.bot_token_env;
    auto token = resolve_bot_token(config);
    if (c.ok) {
      ASSERT_TRUE(token) << token.error().to_string();
      EXPECT_EQ(*token, c.expected);
    } else {
      ASSERT_FALSE(token);
      EXPECT_EQ(token.error().to_string(), c.expected);
    }
  }
}

// ---- texts ----

TEST(ChannelsText, SplitsRepliesByCharacters) {
  struct Case {
    std::string text;
    std::uint64_t max;
    std::vector<std::string> pieces;
  };
  // The maximum counts characters, not bytes, so the two-byte é and the three-byte € are never
  // cut. A maximum of 0 acts as 1, without which no piece could move forward, and an empty text
  // gives one empty piece, not none.
  const std::vector<Case> cases = {
      {"", 3500, {""}},
      {"abcdef", 3, {"abc", "def"}},
      {"abcdefg", 3, {"abc", "def", "g"}},
      {"h\xC3\xA9llo", 0, {"h", "\xC3\xA9", "l", "l", "o"}},
      {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", 2, {"\xE2\x82\xAC\xE2\x82\xAC", "\xE2\x82\xAC"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_reply(c.text, c.max), c.pieces) << c.text;
  // 7000 characters fill two pieces exactly, with no empty third one; a single character more
  // starts a third.
  EXPECT_EQ(split_reply(std::string(7000, 'x'), 3500).size(), 2u);
  EXPECT_EQ(split_reply(std::string(7001, 'x'), 3500).size(), 3u);
}

// Telegram counts a message in UTF-16 units: a character past U+FFFF takes two, so a piece
// of many emoji ends before the character count is reached.
TEST(ChannelsText, KeepsEveryPieceWithinTelegramsUtf16Limit) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600
  // Counts from the lead bytes alone. Continuation bytes have the form 10xxxxxx and are skipped; a
  // lead byte of F0 or more opens a four-byte character, which takes two UTF-16 units, and any
  // other character takes one.
  auto utf16_units = [](const std::string& piece) {
    std::size_t units = 0;
    for (unsigned char c : piece) {
      if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
    }
    return units;
  };
  std::string emojis;
  for (int i = 0; i < 3500; ++i) emojis += emoji;
  auto pieces = split_reply(emojis, 3500);
  // 3500 emoji stay within the character count but need 7000 units. At 4096 units a piece, the
  // first takes 2048 emoji and the second the other 1452.
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(utf16_units(pieces[0]), kMaxMessageUtf16Units);
  // Adding up the bytes shows that nothing was lost or doubled at the cut.
  EXPECT_EQ(pieces[0].size() + pieces[1].size(), emojis.size());

  // The character that would cross the limit starts the next piece, whole.
  std::string mixed = std::string(4095, 'a') + emoji + "b";
  // After 4095 letters one unit is free and the emoji needs two, so the piece ends one unit short.
  // The maximum of 5000 characters isn't reached, which leaves the unit limit as the cause.
  EXPECT_EQ(split_reply(mixed, 5000), (std::vector<std::string>{std::string(4095, 'a'), emoji + "b"}));
  // Where the characters fit, the piece size is the configured one.
  std::string plain;
  // Ten pairs make 20 characters. A piece of four holds two é at one unit and two emoji at two
  // units, 6 in all, and 20 characters give 5 pieces.
  for (int i = 0; i < 10; ++i) plain += "\xC3\xA9" + emoji;
  for (const auto& piece : split_reply(plain, 4)) EXPECT_LE(utf16_units(piece), 6u);
  EXPECT_EQ(split_reply(plain, 4).size(), 5u);
}

TEST(ChannelsText, RecognisesTheBotCommands) {
  // The command word may be followed by nothing, by white space or by "@" and a bot's name.
  for (std::string text : {"/start", "/help", "/start please now", "/start@quorvane_bot", "/help@bot x"}) {
    EXPECT_TRUE(is_bot_command(text)) << text;
  }
  // A longer word that merely begins like a command is ordinary text, and so is a command that
  // doesn't open the message.
  for (std::string text : {"/starting", "/helpme", "start", "hello /start", "/stop"}) {
    EXPECT_FALSE(is_bot_command(text)) << text;
  }
}

TEST(ChannelsText, AcceptsOnlyLoopbackEndpointOverrides) {
  for (std::string base : {"http://127.0.0.1:8080", "https://localhost", "http://[::1]:1"}) {
    EXPECT_TRUE(is_loopback_base(base)) << base;
  }
  for (std::string base : {"https://api.telegram.org", "http://127.0.0.1.evil.com", "http://127.0.0.1:80/x",
                           "http://localhost@evil.com", "ftp://127.0.0.1", "http://127.0.0.1:"}) {
    EXPECT_FALSE(is_loopback_base(base)) << base;
  }
  // An override that isn't loopback is ignored and the default address stays in use, so the token
  // isn't sent to a host named by the environment.
  ScopedEnv bad(std::string(kApiBaseOverrideEnv), std::string("https://example.com"));
  EXPECT_EQ(telegram_api_base(), kDefaultApiBase);
}

// ---- the Bot API client ----

class BotApiTest : public ::testing::Test {
 protected:
  template <class T>
  T run(support::Awaitable<T> work) {
    // The client's calls are coroutines; this runs one to its end on the test's thread, so a test
    // can write its calls one after another.
    return runtime.block_on(std::move(work));
  }
  std::shared_ptr<TelegramBotApi> api(const std::string& base) {
    auto made = make_http_bot_api(base);
    EXPECT_TRUE(made);
    return *made;
  }
  support::Runtime runtime{2};
  ScriptedModelServer server;
  // The token holds a colon because a colon may appear percent-encoded in a path, which gives the
  // token the second spelling that the redaction test needs.
  const std::string token = "123456:SECRET-token";
};

TEST_F(BotApiTest, PostsTheThreeCallsWithSortedBodies) {
  // Replies are queued in the order of the calls below. The first one mixes a full update with one
  // that has no message and one whose message has no text; both odd ones must be read as absent
  // parts, not as errors.
  server.enqueue(ScriptedReply::status_reply(
      200, R"({"ok":true,"result":[{"update_id":7,"message":{"chat":{"id":-42},"text":"hi"}},{"update_id":8},)"
           R"({"update_id":9,"message":{"chat":{"id":5}}}]})"));
  server.enqueue(ScriptedReply::status_reply(200, R"({"ok":true,"result":[]})"));
  server.enqueue(ScriptedReply::status_reply(200, R"({"ok":true,"result":{"message_id":1}})"));
  server.enqueue(ScriptedReply::status_reply(200, R"({"ok":true,"result":true})"));
  auto bot = api(server.base_url());
  // The third argument is Telegram's long-poll wait and goes into the body as "timeout"; the last
  // one limits the whole request and isn't sent.
  auto updates = run(bot->get_updates(token, std::nullopt, 25, 30));
  ASSERT_TRUE(updates) << updates.error().text;
  ASSERT_EQ(updates->size(), 3u);
  EXPECT_EQ((*updates)[0].message->chat.id, -42);
  EXPECT_EQ((*updates)[0].message->text, "hi");
  EXPECT_FALSE((*updates)[1].message);
  EXPECT_FALSE((*updates)[2].message->text);
  ASSERT_TRUE(run(bot->get_updates(token, 10, 0, 30)));
  ASSERT_TRUE(run(bot->send_message(token, "-42", "hello \"there\"", 30)));
  ASSERT_TRUE(run(bot->set_commands(token, bot_commands(), 30)));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "POST");
  // The token travels in the path of each call. That is why the error tests further down look for
  // it in the failure texts.
  EXPECT_EQ(requests[0].target, "/bot" + token + "/getUpdates");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // Without an offset the key is left out altogether, not sent as null or 0. The second request
  // shows it once there is one.
  EXPECT_EQ(requests[0].body, R"({"allowed_updates":["message"],"timeout":25})");
  EXPECT_EQ(requests[1].body, R"({"allowed_updates":["message"],"offset":10,"timeout":0})");
  EXPECT_EQ(requests[2].target, "/bot" + token + "/sendMessage");
  EXPECT_EQ(requests[2].body, R"({"chat_id":"-42","text":"hello \"there\""})");
  EXPECT_EQ(requests[3].target, "/bot" + token + "/setMyCommands");
  EXPECT_EQ(requests[3].body,
            R"({"commands":[{"command":"start","description":"Start using QuorVane in this chat"},)"
            R"({"command":"help","description":"Show QuorVane Telegram usage"}]})");
}

// Ids are signed 64-bit: one past that range is a broken reply, never wrapped round into
// another chat (18446744073709551574 would otherwise read as the allowed chat -42).
TEST_F(BotApiTest, RefusesIdsOutsideTheSignedRange) {
  // The second value, 2^63, is one past the largest signed id. The third is a whole number written
  // as a floating-point one and is refused too, so an id never passes through a double.
  const std::vector<std::string> results = {
      R"([{"update_id":1,"message":{"chat":{"id":18446744073709551574},"text":"hi"}}])",
      R"([{"update_id":9223372036854775808,"message":{"chat":{"id":42},"text":"hi"}}])",
      R"([{"update_id":1,"message":{"chat":{"id":42.0},"text":"hi"}}])",
  };
  auto bot = api(server.base_url());
  for (const auto& result : results) {
    server.enqueue(ScriptedReply::status_reply(200, R"({"ok":true,"result":)" + result + "}"));
    auto updates = run(bot->get_updates(token, std::nullopt, 1, 5));
    ASSERT_FALSE(updates) << result;
    // A reply that can't be read counts as a failed exchange, not as a refusal by Telegram, so it
    // has the kind Http even though the server answered with 200.
    EXPECT_EQ(updates.error().kind, TelegramApiError::Kind::Http) << result;
    EXPECT_TRUE(updates.error().text.starts_with("invalid telegram response")) << updates.error().text;
  }
  // The two ends of the range are valid ids and must come through unchanged.
  server.enqueue(ScriptedReply::status_reply(
      200, R"({"ok":true,"result":[{"update_id":9223372036854775807,"message":{"chat":{"id":-9223372036854775808}}}]})"));
  auto edges = run(bot->get_updates(token, std::nullopt, 1, 5));
  ASSERT_TRUE(edges) << edges.error().text;
  EXPECT_EQ((*edges)[0].update_id, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ((*edges)[0].message->chat.id, std::numeric_limits<std::int64_t>::min());
}

TEST_F(BotApiTest, JudgesTheEnvelopeNotTheStatus) {
  struct Case {
    int status;
    std::string body;
    TelegramApiError::Kind kind;
    std::string text;  // exact, or a prefix for Http errors
  };
  using K = TelegramApiError::Kind;
  // The "ok" field decides, whatever the HTTP status is. With it false the error is Telegram's
  // description, or a general text when there is none; with it true a null result counts as
  // missing. A body that isn't JSON, or has no "ok", is an unreadable reply of kind Http.
  const std::vector<Case> cases = {
      {400, R"({"ok":false,"description":"Bad Request: chat not found"})", K::Api, "Bad Request: chat not found"},
      {200, R"({"ok":false})", K::Api, "telegram api error"},
      {200, R"({"ok":true,"result":null})", K::Api, "telegram response missing result"},
      {200, R"({"ok":true})", K::Api, "telegram response missing result"},
      {502, "<html>bad gateway</html>", K::Http, "invalid telegram response"},
      {200, R"({"result":[]})", K::Http, "invalid telegram response"},
  };
  auto bot = api(server.base_url());
  for (const auto& c : cases) {
    // The same envelope for each of the three calls.
    for (int call = 0; call < 3; ++call) server.enqueue(ScriptedReply::status_reply(c.status, c.body));
    // The three calls return different types, so their errors are gathered in one list. Three
    // entries also prove that none of the calls took the reply for a success.
    std::vector<TelegramApiError> errors;
    auto a = run(bot->get_updates(token, std::nullopt, 1, 5));
    if (!a) errors.push_back(a.error());
    auto b = run(bot->send_message(token, "1", "x", 5));
    if (!b) errors.push_back(b.error());
    auto d = run(bot->set_commands(token, bot_commands(), 5));
    if (!d) errors.push_back(d.error());
    ASSERT_EQ(errors.size(), 3u) << c.body;
    for (const auto& e : errors) {
      EXPECT_EQ(e.kind, c.kind) << c.body;
      EXPECT_TRUE(e.text.starts_with(c.text)) << c.body << ": " << e.text;
    }
  }
}

// A refusal that quotes the request path loses the token, in every spelling the path can
// carry it; a flood-control refusal keeps the wait Telegram asks for.
TEST_F(BotApiTest, RefusalsLoseTheTokenAndKeepTheFloodWait) {
  // The same token with its colon written as %3A. A search for the plain spelling alone would
  // leave this one in the text.
  const std::string encoded = "123456%3ASECRET-token";
  server.enqueue(ScriptedReply::status_reply(
      404, R"({"ok":false,"description":"Not Found: /bot)" + token + "/sendMessage and /bot" + encoded + R"("})"));
  server.enqueue(ScriptedReply::status_reply(
      429, R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 3",)"
           R"("parameters":{"retry_after":3}})"));
  // A negative wait can't be used. It is dropped, while the refusal itself is still reported.
  server.enqueue(ScriptedReply::status_reply(400, R"({"ok":false,"description":"x","parameters":{"retry_after":-1}})"));
  auto bot = api(server.base_url());
  auto echoed = run(bot->send_message(token, "1", "x", 5));
  ASSERT_FALSE(echoed);
  // Only the token is replaced; the rest of the description stays readable, including the method
  // that was refused.
  EXPECT_EQ(echoed.error().text, "Not Found: /bot<redacted>/sendMessage and /bot<redacted>");
  EXPECT_FALSE(echoed.error().retry_after);
  auto flooded = run(bot->send_message(token, "1", "x", 5));
  ASSERT_FALSE(flooded);
  EXPECT_EQ(flooded.error().text, "Too Many Requests: retry after 3");
  EXPECT_EQ(flooded.error().retry_after, 3u);
  auto odd = run(bot->send_message(token, "1", "x", 5));
  ASSERT_FALSE(odd);
  EXPECT_FALSE(odd.error().retry_after);
  // One content type per request.
  for (const auto& request : server.requests()) {
    int content_types = 0;
    for (const auto& header : request.headers) {
      std::string name = header.first;
      // Header names don't depend on case, so they are lowered before the comparison; otherwise a
      // second content type in another spelling would go uncounted.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      content_types += name == "content-type";
    }
    EXPECT_EQ(content_types, 1);
  }
}

TEST_F(BotApiTest, TransportFailuresAndTimeLimitsNeverShowTheToken) {
  // Nothing listens on the port of a server that is gone.
  std::string dead_base;
  {
    // The server lives just long enough to give out an address, and the end of the block closes
    // it.
    ScriptedModelServer gone;
    dead_base = gone.base_url();
  }
  auto dead = api(dead_base);
  auto refused = run(dead->send_message(token, "1", "x", 5));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, TelegramApiError::Kind::Http);
  // The token is part of the request's address, so neither it nor the path that leads up to it may
  // appear in an error from the transport.
  EXPECT_EQ(refused.error().text.find("SECRET"), std::string::npos) << refused.error().text;
  EXPECT_EQ(refused.error().text.find("/bot"), std::string::npos) << refused.error().text;

  // A request time-out of 0 is a 1-second limit; the stalled reply is abandoned then.
  server.enqueue(ScriptedReply::sse({R"({"ok":true,"result":[]})"}).with_chunk_delay(milliseconds(4000)));
  auto bot = api(server.base_url());
  auto started = std::chrono::steady_clock::now();
  // The poll wait of 25 doesn't stretch the limit: the request ends by its own time-out, and the
  // error names the 1 second that was applied, not the 0 that was given.
  auto slow = run(bot->get_updates(token, std::nullopt, 25, 0));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, TelegramApiError::Kind::Http);
  EXPECT_EQ(slow.error().text, "request timed out after 1s");
  EXPECT_LT(took, milliseconds(3000));
}

// ---- the poll task ----

// A Bot API that answers polls from a script (then idles) and records every call.
class FakeBotApi final : public TelegramBotApi {
 public:
  // One sendMessage attempt. The time is kept so that a test can measure the wait between a
  // refused piece and its repeat.
  struct Sent {
    std::string token;
    std::string chat_id;
    std::string text;
    std::chrono::steady_clock::time_point at;
  };
  // The poll task runs on the runtime's threads while the test reads from its own, so the fields
  // below are used under this lock once the task has started.
  std::mutex mutex;
  std::deque<ApiResult<std::vector<TelegramUpdate>>> polls;
  std::vector<std::optional<std::int64_t>> offsets;
  std::vector<Sent> sent;
  int command_registrations = 0;
  /// sendMessage fails from this call on (0-based); never when absent.
  std::optional<std::size_t> fail_send_from;
  /// Refusals given to the next sendMessage calls, in order, before any other answer.
  std::deque<TelegramApiError> send_refusals;

  support::Awaitable<ApiResult<std::vector<TelegramUpdate>>> get_updates(std::string, std::optional<std::int64_t> offset,
                                                                         std::uint64_t, std::uint64_t) override {
    // The next answer is taken out under the lock, and the lock is gone before the coroutine
    // waits. Held across the wait, it would keep the test's thread from queueing a batch or
    // reading the records.
    std::optional<ApiResult<std::vector<TelegramUpdate>>> next;
    {
      std::lock_guard lock(mutex);
      // The offset is noted on entry, so polls_seen counts polls begun. A count of n + 1 therefore
      // means that the loop has taken batch n and come back for more.
      offsets.push_back(offset);
      if (!polls.empty()) {
        next = std::move(polls.front());
        polls.pop_front();
      }
    }
    if (next) co_return std::move(*next);
    // Once the script is used up, each poll idles briefly, which keeps the loop turning without
    // spinning.
    co_await support::sleep_for(milliseconds(10));
    co_return std::vector<TelegramUpdate>{};
  }
  support::Awaitable<ApiResult<void>> send_message(std::string token, std::string chat_id, std::string text,
                                                   std::uint64_t) override {
    std::lock_guard lock(mutex);
    std::size_t index = sent.size();
    // The attempt is recorded before it can be refused, so `sent` and the text lists built from it
    // hold failed pieces as well as delivered ones.
    sent.push_back({std::move(token), std::move(chat_id), std::move(text), std::chrono::steady_clock::now()});
    if (!send_refusals.empty()) {
      TelegramApiError refusal = std::move(send_refusals.front());
      send_refusals.pop_front();
      co_return std::unexpected(std::move(refusal));
    }
    // The index counts each earlier attempt, refused ones too. With a value of 1 the first piece
    // goes through and the second and later ones fail.
    if (fail_send_from && index >= *fail_send_from) {
      co_return std::unexpected(TelegramApiError{TelegramApiError::Kind::Api, "Bad Request: message text is empty"});
    }
    co_return ApiResult<void>{};
  }
  support::Awaitable<ApiResult<void>> set_commands(std::string, std::vector<TelegramBotCommand>,
                                                   std::uint64_t) override {
    std::lock_guard lock(mutex);
    ++command_registrations;
    co_return ApiResult<void>{};
  }

  std::vector<std::string> texts() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& s : sent) out.push_back(s.text);
    return out;
  }
  /// The texts sent to one chat, in order.
  std::vector<std::string> texts_to(const std::string& chat_id) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& s : sent) {
      if (s.chat_id == chat_id) out.push_back(s.text);
    }
    return out;
  }
  std::size_t polls_seen() {
    std::lock_guard lock(mutex);
    return offsets.size();
  }
};

// A session API that creates numbered sessions, answers status from a set of live ids, and
// answers turns with "answer to {prompt}". A turn "hang" runs until aborted; a turn
// "approve" waits for an approval until `approval_answer` is cancelled (or it is aborted).
// `closing` stands for a server that stopped taking turns.
class FakeChannelSessions final : public tools::SessionControl {
 public:
  std::mutex mutex;
  std::vector<tools::CreateSessionRequest> created;
  std::vector<tools::SubmitTurnRequest> submitted;
  std::vector<std::string> aborted;
  std::set<std::string> live;
  int next_id = 1;
  // One signal serves all sessions: abort_turn cancels it whichever session it is given, and a
  // test can cancel it directly to stand for a server that stops its turns.
  support::CancellationToken abort_signal;
  support::CancellationToken approval_answer;
  std::map<std::string, std::size_t> approvals;
  // Atomic because accepts_turns reads it without taking the mutex.
  std::atomic<bool> closing{false};

  bool accepts_turns() const override { return !closing; }
  support::Awaitable<std::expected<std::size_t, core::SessionControlError>> pending_approvals(
      std::string, std::string target) override {
    std::lock_guard lock(mutex);
    // A session that was never asked about has no entry yet, and the lookup makes one with the
    // value 0, which means no approval is pending.
    co_return approvals[target];
  }

  support::Awaitable<std::expected<void, core::SessionControlError>> deliver_input(std::string, std::string,
                                                                                   std::string) override {
    co_return std::expected<void, core::SessionControlError>{};
  }
  support::Awaitable<std::expected<std::string, core::SessionControlError>> create_session(
      tools::CreateSessionRequest request) override {
    std::lock_guard lock(mutex);
    created.push_back(request);
    // Numbers are given in the order of creation, so tests can name a session when they know how
    // many came before it. A new session counts as live until a test removes it.
    std::string id = "session-" + std::to_string(next_id++);
    live.insert(id);
    co_return id;
  }
  support::Awaitable<std::expected<std::string, core::SessionControlError>> session_status(std::string,
                                                                                           std::string target) override {
    std::lock_guard lock(mutex);
    // Taking an id out of `live` is how a test makes a stored session stop answering.
    if (!live.contains(target)) co_return std::unexpected(core::SessionControlError::session_not_found(target));
    co_return std::string("idle");
  }
  support::Awaitable<std::expected<tools::SubmitTurnOutcome, core::SessionControlError>> submit_turn(
      tools::SubmitTurnRequest request) override {
    {
      std::lock_guard lock(mutex);
      // The request is recorded before the turn waits for anything, so a test can see that a turn
      // is running and only then stop it. The lock ends with this block, so a hanging turn doesn't
      // hold it.
      submitted.push_back(request);
    }
    if (request.user_prompt == "hang") {
      auto waiting = abort_signal.cancelled();
      co_await std::move(waiting);
      co_return std::unexpected(core::SessionControlError::other("Turn aborted"));
    }
    if (request.user_prompt == "approve") {
      {
        std::lock_guard lock(mutex);
        // The pending approval is visible through pending_approvals for as long as the turn waits,
        // and it is taken back below on both ways out.
        approvals[request.target_session_id] = 1;
      }
      auto answered = approval_answer.cancelled();
      // Two things can end the wait: the approval's answer, which gives a value, or the abort
      // signal, which gives none and turns into the "Turn aborted" error.
      auto waiting = support::with_cancellation(abort_signal, std::move(answered));
      auto waited = co_await std::move(waiting);
      {
        std::lock_guard lock(mutex);
        approvals[request.target_session_id] = 0;
      }
      if (!waited) co_return std::unexpected(core::SessionControlError::other("Turn aborted"));
    }
    if (request.user_prompt == "busy") co_return std::unexpected(core::SessionControlError::session_busy("s"));
    if (request.user_prompt == "background") {
      co_return tools::SubmitTurnOutcome{tools::SubmitTurnOutcome::Backgrounded{"task-9", request.target_session_id}};
    }
    co_return tools::SubmitTurnOutcome{tools::SubmitTurnOutcome::Completed{"answer to " + request.user_prompt}};
  }
  support::Awaitable<std::expected<void, core::SessionControlError>> abort_turn(std::string,
                                                                               std::string target) override {
    {
      std::lock_guard lock(mutex);
      // The target is recorded before the signal fires, so by the time the turn ends and a reply
      // follows from it, the record is already there to check.
      aborted.push_back(target);
    }
    abort_signal.cancel();
    co_return std::expected<void, core::SessionControlError>{};
  }
};

// Builds an update in the order update id, chat id, text; the first moves the poll offset, the
// second picks the session.
TelegramUpdate text_update(std::int64_t id, std::int64_t chat, std::string text) {
  return TelegramUpdate{id, TelegramMessage{TelegramChat{chat}, std::move(text)}};
}

// Checks every 5 ms until the predicate holds or the limit has passed, then once more, so a
// condition that came true during the last sleep still counts. The predicate runs on the test's
// thread and has to take the fakes' locks itself.
template <class P>
bool eventually(P predicate, milliseconds limit = milliseconds(10000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (predicate()) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return predicate();
}

// Runs the real poll loop as a task over the two fakes. A test adjusts runtime_state and queues
// updates, calls start, waits for the effect with eventually and then calls stop before it
// compares. Stopping first matters, because a running task could still add to the records.
class PollLoopTest : public ::testing::Test {
 protected:
  PollLoopTest() {
    runtime_state->session_control = sessions;
    runtime_state->bot_api = bot;
    runtime_state->working_dir = "/work/project";
    // Short waits keep the tests quick: the loop looks again after 20 ms and an aborted turn gets
    // half a second to end.
    runtime_state->pause = milliseconds(20);
    runtime_state->abort_grace = milliseconds(500);
    runtime_state->config.enabled = true;
    runtime_state->config.bot_token = token;
    runtime_state->config.allowed_chat_ids = {"42", "-7"};
  }
  // Stops the task even when a failed assertion has left the test early. After a normal stop the
  // task is already reset, and the second call returns at once.
  ~PollLoopTest() override { stop(); }
  void start() {
    // Spawning is done from inside the runtime, so block_on runs a small coroutine that spawns the
    // loop and hands back its handle. The coroutine takes its two values as parameters, which are
    // copied into its frame, instead of capturing them in a temporary lambda.
    task.emplace(runtime.block_on([](std::shared_ptr<TelegramRuntime> rt,
                                     support::CancellationToken token) -> support::Awaitable<support::TaskHandle<void>> {
      co_return support::spawn_named("telegram-channel-poll", telegram_poll_loop(std::move(rt), std::move(token)));
    }(runtime_state, shutdown)));
  }
  // Cancels the shutdown token and waits for the task's end; whether it ended within `limit`.
  bool stop(milliseconds limit = milliseconds(5000)) {
    // With no task there is nothing to end, which counts as success, so stop may be called before
    // start or twice.
    if (!task) return true;
    shutdown.cancel();
    bool ended = eventually([&] { return task->is_finished(); }, limit);
    // A loop that ignores the shutdown is aborted, so that it can't run on into the next test, and
    // the false result still reports that it didn't end by itself.
    if (!ended) task->abort();
    task.reset();
    return ended;
  }
  void poll(std::vector<TelegramUpdate> updates) {
    std::lock_guard lock(bot->mutex);
    // Each call queues one batch, which answers one poll. Batches may be queued before start or
    // while the loop runs.
    bot->polls.push_back(std::move(updates));
  }

  // Declared first and so destroyed last: the task handle and the fakes go before the runtime that
  // runs them.
  support::Runtime runtime{2};
  log::ScopedCapture capture;
  std::shared_ptr<FakeBotApi> bot = std::make_shared<FakeBotApi>();
  std::shared_ptr<FakeChannelSessions> sessions = std::make_shared<FakeChannelSessions>();
  std::shared_ptr<TelegramRuntime> runtime_state = std::make_shared<TelegramRuntime>();
  support::CancellationToken shutdown;
  std::optional<support::TaskHandle<void>> task;
  const std::string token = "777:TOKEN-secret";
};

TEST_F(PollLoopTest, AdvancesTheOffsetOverEveryUpdateAndSkipsEmptyOnes) {
  TelegramUpdate no_text{9, TelegramMessage{TelegramChat{42}, std::nullopt}};
  // The ids arrive as 7, 9, 8. The next offset is one past the highest, 10, and not one past the
  // last, 9. None of the three has text to answer: no message, no text, and white space only.
  poll({TelegramUpdate{7, std::nullopt}, no_text, text_update(8, 42, " \t\n ")});
  poll({text_update(3, 42, "old")});
  start();
  // The effect of a batch shows in the offset of the next poll, so two batches need three polls.
  ASSERT_TRUE(eventually([&] { return bot->polls_seen() >= 3; }));
  ASSERT_TRUE(stop());
  std::lock_guard lock(bot->mutex);
  EXPECT_EQ(bot->offsets[0], std::nullopt);
  EXPECT_EQ(bot->offsets[1], 10);
  // A lower update id never moves the offset back.
  EXPECT_EQ(bot->offsets[2], 10);
  // Only "old" gets a reply. An update with a low id is still handled; it just doesn't move the
  // offset.
  EXPECT_EQ(bot->sent.size(), 1u);
  EXPECT_TRUE(capture.sink().contains(log::Level::warn, "telegram inbound message failed") == false);
}

TEST_F(PollLoopTest, AnswersCommandsAndRefusesChatsOutsideTheList) {
  // The space before 42 is deliberate: entries are compared as written, so this one doesn't admit
  // chat 42. Two chats are refused below, 42 and 99.
  runtime_state->config.allowed_chat_ids = {" 42", "-7"};
  poll({text_update(1, -7, "/start"), text_update(2, -7, "/help@quorvane_bot more"), text_update(3, 42, "hello"),
        text_update(4, 99, "hello")});
  start();
  ASSERT_TRUE(eventually([&] { return bot->polls_seen() >= 2; }));
  ASSERT_TRUE(stop());
  EXPECT_EQ(bot->texts(), (std::vector<std::string>{std::string(kReadyText), std::string(kReadyText)}));
  // Both commands are answered with the ready text alone, and a refused message stops before the
  // session API, so no session is made at all.
  EXPECT_TRUE(sessions->created.empty());
  int refused = 0;
  for (const auto& r : capture.sink().records()) {
    if (r.message != "ignored telegram message from unauthorized chat") continue;
    ++refused;
    EXPECT_EQ(r.target, kLogTarget);
    EXPECT_EQ(r.fields.at(0).name, "extension_id");
  }
  EXPECT_EQ(refused, 2);
}

TEST_F(PollLoopTest, KeepsOneSessionPerChatWhileItAnswers) {
  // With all chats allowed the empty list doesn't matter; otherwise chat 5 would be refused.
  runtime_state->config.allow_all_chats = true;
  runtime_state->config.allowed_chat_ids.clear();
  runtime_state->config.register_commands = true;
  // "/starting" isn't a command and goes to the model as a prompt. "busy" and "background" make
  // the fake answer with an error and with a task, and each of these still gets a reply in its
  // chat.
  poll({text_update(1, 42, "  first  "), text_update(2, 42, "second"), text_update(3, 5, "/starting"),
        text_update(4, 42, "busy"), text_update(5, 42, "background")});
  start();
  ASSERT_TRUE(eventually([&] { return bot->texts().size() >= 5; }));
  {
    std::lock_guard lock(sessions->mutex);
    // The chat keeps its stored session id while the session itself is gone, so the next message
    // has to notice that and create another.
    sessions->live.erase(runtime_state->chat_sessions.at("telegram:42"));
  }
  poll({text_update(6, 42, "third")});
  ASSERT_TRUE(eventually([&] { return bot->texts().size() >= 6; }));
  ASSERT_TRUE(stop());
  // Each chat's messages are answered in their order; the chats run beside each other.
  EXPECT_EQ(bot->texts_to("42"), (std::vector<std::string>{"answer to first", "answer to second",
                                                           "QuorVane failed to handle the message: session busy: s",
                                                           "QuorVane task started in background: task-9",
                                                           "answer to third"}));
  EXPECT_EQ(bot->texts_to("5"), (std::vector<std::string>{"answer to /starting"}));
  std::lock_guard lock(sessions->mutex);
  // Two chats make two sessions, and the replaced one makes the third.
  ASSERT_EQ(sessions->created.size(), 3u);
  EXPECT_EQ(sessions->created[0].working_dir, "/work/project");
  EXPECT_EQ(sessions->created[0].source_extension, "quorvane-channels");
  std::map<std::string, std::vector<std::string>> sessions_of;  // prompt -> target
  for (const auto& request : sessions->submitted) {
    // The channel has no parent session of its own, so a turn names its target as its caller too.
    EXPECT_EQ(request.caller_session_id, request.target_session_id);
    EXPECT_TRUE(request.wait_for_result);
    EXPECT_FALSE(request.recycle_on_complete);
    sessions_of[request.user_prompt].push_back(request.target_session_id);
  }
  // The two chats run beside each other, so which of them got "session-1" isn't fixed. The id is
  // looked up from the first prompt; only the third creation is sure of its number.
  const std::string first_of_42 = sessions_of.at("first").at(0);
  for (const char* prompt : {"second", "busy", "background"}) EXPECT_EQ(sessions_of.at(prompt).at(0), first_of_42);
  EXPECT_NE(sessions_of.at("/starting").at(0), first_of_42);
  // The stored session stopped answering: a new one replaces it.
  EXPECT_EQ(sessions_of.at("third").at(0), "session-3");
  EXPECT_EQ(runtime_state->chat_sessions.at("telegram:42"), "session-3");
  // The command list is published once for the token.
  EXPECT_EQ(bot->command_registrations, 1);
}

TEST_F(PollLoopTest, SplitsRepliesAndStopsAtTheFirstFailedPiece) {
  runtime_state->config.max_reply_chars = 4;
  // The pieces would be "answ", "er t", "o ab" and "cd". The second fails, and the last two must
  // not be tried, or the chat would get a reply with a hole in it.
  bot->fail_send_from = 1;
  poll({text_update(1, 42, "abcd")});  // "answer to abcd": 14 characters, 4 pieces
  start();
  // Waiting for the warning rather than for a number of texts shows that the failure was handled,
  // not merely that the piece was attempted.
  ASSERT_TRUE(eventually([&] { return capture.sink().contains(log::Level::warn, "telegram inbound message failed"); }));
  ASSERT_TRUE(stop());
  EXPECT_EQ(bot->texts(), (std::vector<std::string>{"answ", "er t"}));
  bool named = false;
  for (const auto& r : capture.sink().records()) {
    if (r.message == "telegram inbound message failed") {
      // The second field carries the error, which names the Bot API method before Telegram's own
      // text.
      named = r.fields.at(1).value == "extension error: telegram sendMessage: Bad Request: message text is empty";
    }
  }
  EXPECT_TRUE(named);
}

TEST_F(PollLoopTest, AbortsATurnThatOutlivesItsLimit) {
  // The limit is 200 ms, and the notice gives it in whole seconds, hence "after 0s" below.
  runtime_state->turn_timeout = milliseconds(200);
  // The second message shows that a timed-out turn doesn't block its chat: once the first is
  // aborted, "after" is answered as usual.
  poll({text_update(1, 42, "hang"), text_update(2, 42, "after")});
  start();
  ASSERT_TRUE(eventually([&] { return bot->texts().size() >= 2; }));
  ASSERT_TRUE(stop());
  EXPECT_EQ(bot->texts(), (std::vector<std::string>{"QuorVane failed to handle the message: turn timed out after 0s",
                                                    "answer to after"}));
  std::lock_guard lock(sessions->mutex);
  EXPECT_EQ(sessions->aborted, (std::vector<std::string>{"session-1"}));
}

// At the extension's stop the running turn is aborted and its chat told it stopped; the
// message behind it never runs and gets nothing.
TEST_F(PollLoopTest, TheShutdownStopsTheRunningTurnWithANoticeAndDropsTheRest) {
  poll({text_update(1, 42, "hang"), text_update(2, 42, "never")});
  start();
  // The stop must meet a turn that has been submitted; stopping earlier would test a message that
  // never began.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(sessions->mutex);
    return !sessions->submitted.empty();
  }));
  auto started = std::chrono::steady_clock::now();
  // The hanging turn would run forever by itself, so ending within 3 seconds depends on the loop
  // aborting it.
  ASSERT_TRUE(stop(milliseconds(3000)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(3000));
  EXPECT_EQ(bot->texts(), (std::vector<std::string>{std::string(kStoppedText)}));
  std::lock_guard lock(sessions->mutex);
  EXPECT_EQ(sessions->aborted, (std::vector<std::string>{"session-1"}));
  // One submitted turn means that the message behind it was dropped and not run during the
  // shutdown.
  EXPECT_EQ(sessions->submitted.size(), 1u);
}

// The server stops its running turns before it stops the extensions: the failed turn of a
// closing server is a stopped one, and what waited behind it, in any chat, gets nothing.
TEST_F(PollLoopTest, ATurnStoppedByTheServersShutdownGetsTheNoticeAndTheRestNothing) {
  runtime_state->config.allow_all_chats = true;
  // The last message is a command, which needs no session. It gets no answer either, so the rule
  // covers everything queued and not just turns.
  poll({text_update(1, 42, "hang"), text_update(2, 42, "never"), text_update(3, 42, "/start")});
  start();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(sessions->mutex);
    return !sessions->submitted.empty();
  }));
  // The flag must be set before the turn is stopped. The failure is judged by whether the server
  // still takes turns, and in the other order it could pass for an ordinary error and be reported
  // as one.
  sessions->closing = true;
  sessions->abort_signal.cancel();
  ASSERT_TRUE(eventually([&] { return !bot->texts().empty(); }));
  // This message comes from a chat with nothing queued, so only the closed server can be the
  // reason that it gets no reply.
  poll({text_update(4, 5, "late")});
  ASSERT_TRUE(eventually([&] { return bot->polls_seen() >= 4; }));
  ASSERT_TRUE(stop());
  EXPECT_EQ(bot->texts(), (std::vector<std::string>{std::string(kStoppedText)}));
  std::lock_guard lock(sessions->mutex);
  EXPECT_EQ(sessions->submitted.size(), 1u);
  // A turn ended by the shutdown is expected, so it must not be logged as a failed message.
  EXPECT_FALSE(capture.sink().contains(log::Level::warn, "telegram inbound message failed"));
}

// A turn that waits for an approval tells its chat once, and holds back no other chat.
TEST_F(PollLoopTest, AChatWaitingForAnApprovalIsToldAndOtherChatsGoOn) {
  // The pending approvals are looked at every 20 ms, so the notice comes quickly, and the 100 ms
  // sleep below covers several checks.
  runtime_state->approval_check = milliseconds(20);
  // Chat -7 must be answered while chat 42 waits. "after" stands behind the waiting turn in the
  // same chat and has to stay there until that turn ends.
  poll({text_update(1, 42, "approve"), text_update(2, -7, "hello"), text_update(3, 42, "after")});
  start();
  ASSERT_TRUE(eventually([&] { return bot->texts_to("-7").size() >= 1 && bot->texts_to("42").size() >= 1; }));
  EXPECT_EQ(bot->texts_to("-7"), (std::vector<std::string>{"answer to hello"}));
  EXPECT_EQ(bot->texts_to("42"), (std::vector<std::string>{std::string(kApprovalWaitingText)}));
  // Several checks later the chat has still been told only once.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(bot->texts_to("42").size(), 1u);
  // The answer lets the waiting turn finish, which frees its chat's queue, so two more texts
  // follow the notice.
  sessions->approval_answer.cancel();
  ASSERT_TRUE(eventually([&] { return bot->texts_to("42").size() >= 3; }));
  ASSERT_TRUE(stop());
  EXPECT_EQ(bot->texts_to("42"),
            (std::vector<std::string>{std::string(kApprovalWaitingText), "answer to approve", "answer to after"}));
}

// Flood control: a refused piece goes again after the wait Telegram named; a wait past the
// bound drops the reply with the failure logged.
TEST_F(PollLoopTest, RepliesRefusedByFloodControlAreSentAgainAfterTheWait) {
  // Builds a flood-control refusal; the wait is the last field of the error, apart from the text
  // that also names it.
  auto flood = [](std::uint64_t secs) {
    return TelegramApiError{TelegramApiError::Kind::Api, "Too Many Requests: retry after " + std::to_string(secs), secs};
  };
  // Just one refusal is queued, so the same piece is accepted when it is sent again. Both attempts
  // are recorded, which is why "answer to one" appears twice.
  bot->send_refusals = {flood(1)};
  poll({text_update(1, 42, "one")});
  start();
  ASSERT_TRUE(eventually([&] { return bot->texts().size() >= 2; }));
  {
    std::lock_guard lock(bot->mutex);
    // One second past the bound is enough for the reply to be given up. It is attempted once and
    // never repeated, so "answer to two" appears a single time.
    bot->send_refusals = {flood(kMaxRetryAfterSecs + 1)};
  }
  poll({text_update(2, 42, "two")});
  ASSERT_TRUE(eventually([&] { return capture.sink().contains(log::Level::warn, "telegram inbound message failed"); }));
  ASSERT_TRUE(stop());
  EXPECT_EQ(bot->texts(), (std::vector<std::string>{"answer to one", "answer to one", "answer to two"}));
  std::lock_guard lock(bot->mutex);
  // The named wait is one second; the comparison allows 50 ms less.
  EXPECT_GE(bot->sent[1].at - bot->sent[0].at, milliseconds(950));
}

TEST_F(PollLoopTest, IdlesWhileDisabledOrWithoutAToken) {
  runtime_state->config.enabled = false;
  start();
  // The loop looks at its configuration again every 20 ms, so 100 ms give it several chances to
  // poll by mistake.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(bot->polls_seen(), 0u);
  {
    // The loop is running and reads the configuration as it goes, so changes are made under its
    // lock. They take effect without a restart.
    std::lock_guard lock(runtime_state->config_mutex);
    runtime_state->config.enabled = true;
    runtime_state->config.bot_token.reset();
    // The channel is now enabled but names a variable that isn't set: the loop warns and waits,
    // and sends no request with an empty token.
    runtime_state->config.bot_token_env = "QV_TG_NOT_SET_ANYWHERE";
  }
  ASSERT_TRUE(eventually([&] { return capture.sink().contains(log::Level::warn, "telegram bot token is not available"); }));
  EXPECT_EQ(bot->polls_seen(), 0u);
  {
    std::lock_guard lock(runtime_state->config_mutex);
    // The token in the configuration is looked at before the variable, so the missing variable no
    // longer matters and polling begins.
    runtime_state->config.bot_token = token;
  }
  ASSERT_TRUE(eventually([&] { return bot->polls_seen() > 0; }));
  ASSERT_TRUE(stop());
  for (const auto& r : capture.sink().records()) {
    // The token is searched for in the message of each record and in each field, since either
    // could reach a log.
    EXPECT_EQ(r.message.find(token), std::string::npos);
    for (const auto& f : r.fields) EXPECT_EQ(f.value.find(token), std::string::npos) << r.message;
  }
}

// ---- the extension object ----

TEST(ChannelsExtension, StartNeedsTheSessionApiAndAValidConfiguration) {
  support::Runtime runtime{2};
  auto extension = create_channels_extension();
  EXPECT_EQ(extension->id(), "quorvane-channels");
  EXPECT_EQ(extension->required_capabilities(),
            (std::vector<extensions::ExtensionCapability>{extensions::ExtensionCapability::SessionControl,
                                                          extensions::ExtensionCapability::NetworkClient}));
  extensions::ExtensionContext bare;
  // Without a session API the channel could receive messages but answer none, so the start is
  // refused with a text that names what is needed.
  auto no_host = runtime.block_on(extension->start(std::move(bare)));
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error().to_string(),
            "extension error: telegram channel extension requires session_control host service");

  extensions::ExtensionContext bad;
  // A number isn't accepted for a boolean. The session API is supplied here, so the configuration
  // is the only thing left to fail.
  bad.config = json::parse(R"({"telegram":{"enabled":1}})");
  bad.host = extensions::HostHandles{};
  bad.host->session_control = std::make_shared<FakeChannelSessions>();
  auto invalid = runtime.block_on(extension->start(std::move(bad)));
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().to_string().starts_with("extension error: invalid channels config: "));
  // A later change of configuration goes through the same strict reading as the start.
  auto reconfigured = runtime.block_on(extension->configure(json::parse(R"({"telegram":{"nope":true}})")));
  EXPECT_FALSE(reconfigured);

  log::ScopedCapture capture;
  auto tracker = std::make_shared<extensions::ExtensionTaskTracker>("quorvane-channels");
  extensions::ExtensionContext good;
  // The channel isn't enabled here, yet its poll task is started and idles, so that it can be
  // enabled later; that is the one running task counted below. The warning about open access comes
  // at the start as well, without waiting for the channel to be enabled.
  good.config = json::parse(R"({"telegram":{"allowAllChats":true}})");
  good.tasks = tracker;
  good.host = extensions::HostHandles{};
  good.host->session_control = std::make_shared<FakeChannelSessions>();
  auto started = runtime.block_on(extension->start(std::move(good)));
  ASSERT_TRUE(started) << started.error().to_string();
  EXPECT_EQ(tracker->running(), 1u);
  EXPECT_TRUE(capture.sink().contains(log::Level::info, "telegram channel runtime started"));
  bool warned = false;
  for (const auto& r : capture.sink().records()) warned = warned || (r.level == log::Level::warn &&
                                                                     r.message.find("allowAllChats") != std::string::npos);
  EXPECT_TRUE(warned);
  // The poll task belongs to the tracker, so stopping the tracker is what ends it. The extension's
  // own shutdown comes afterwards and must succeed with no task left.
  runtime.block_on(tracker->stop(milliseconds(2000), milliseconds(2000)));
  EXPECT_EQ(tracker->running(), 0u);
  EXPECT_TRUE(runtime.block_on(extension->shutdown(extensions::ExtensionStopReason::ServerShutdown)));
}

}  // namespace
}  // namespace quorvane::ext::channels
