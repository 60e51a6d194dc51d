// The Telegram Bot API client: each call one POST of a JSON body to
// "{base}/bot{token}/{method}", answered with Telegram's envelope {ok, result, description}.
// Requests run on the blocking pool over one shared libcurl client (one connection pool for
// the life of the runtime); the per-request time limit and an abandoned request (the poll
// raced against the shutdown) both end the transfer at once. The token is part of the URL
// only: transport errors are the client's own description, with any trace of the token
// removed, and never the URL.
#include <cctype>
#include <cstdlib>
#include <limits>

#include "ai/http_client.hpp"
#include "base/utf8.hpp"
#include "core/json/json.hpp"
#include "core/json/nlohmann.hpp"
#include "ext/channels/internal.hpp"
#include "log/log.hpp"
#include "support/async/blocking.hpp"
#include "support/async/cancel.hpp"

namespace quorvane::ext::channels {

namespace {

using nlohmann::json;

/// The largest reply body read; Telegram's envelopes are far smaller, and a peer that sends
/// more is not the Bot API.
constexpr std::size_t kMaxReplyBytes = 16u << 20;
/// How long connecting may take; the whole request is bounded by its own limit besides.
constexpr std::uint64_t kConnectTimeoutSecs = 10;

TelegramApiError http_error(std::string text) { return {TelegramApiError::Kind::Http, std::move(text)}; }
TelegramApiError api_error(std::string text) { return {TelegramApiError::Kind::Api, std::move(text)}; }

// `text` with every occurrence of `secret` replaced.
std::string scrub_one(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "<redacted>");
  }
  return text;
}

// `token` as a URL path carries it percent-encoded, with upper or lower hex digits.
std::string percent_encoded(std::string_view token, bool upper) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  static constexpr char kLower[] = "0123456789abcdef";
  const char* digits = upper ? kUpper : kLower;
  std::string out;
  for (unsigned char c : token) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0xF]);
    }
  }
  return out;
}

}  // namespace

std::string scrub_token(std::string text, const std::string& token) {
  if (token.empty()) return text;
  text = scrub_one(std::move(text), token);
  text = scrub_one(std::move(text), percent_encoded(token, true));
  return scrub_one(std::move(text), percent_encoded(token, false));
}

namespace {

// Whether the token can stand in a URL path as it is.
bool token_fits_url(std::string_view token) {
  for (unsigned char c : token) {
    if (c <= 0x20 || c >= 0x7f || c == '/' || c == '?' || c == '#' || c == '%' || c == '\\') return false;
  }
  return true;
}

// Ends the transfer when the awaiting call ends for any reason (finished, timed out or
// abandoned); a request after the transfer's end does nothing.
struct StopOnExit {
  std::shared_ptr<ai::HttpStop> stop;
  ~StopOnExit() { stop->request(); }
};

// The envelope's result, or the error its `ok` and `description` give.
ApiResult<json> read_envelope(const std::string& body) {
  auto parsed = core::json::parse_free(body);
  if (!parsed) return std::unexpected(http_error("invalid telegram response: " + parsed.error().to_string()));
  const json& envelope = *parsed;
  if (!envelope.is_object()) return std::unexpected(http_error("invalid telegram response: not an object"));
  auto ok = envelope.find("ok");
  if (ok == envelope.end() || !ok->is_boolean()) {
    return std::unexpected(http_error("invalid telegram response: missing field `ok`"));
  }
  auto description = envelope.find("description");
  if (description != envelope.end() && !description->is_null() && !description->is_string()) {
    return std::unexpected(http_error("invalid telegram response: `description` is not a string"));
  }
  if (!ok->get<bool>()) {
    TelegramApiError refused = api_error("telegram api error");
    if (description != envelope.end() && description->is_string()) refused.text = description->get<std::string>();
    auto parameters = envelope.find("parameters");
    if (parameters != envelope.end() && parameters->is_object()) {
      auto retry = parameters->find("retry_after");
      if (retry != parameters->end() && retry->is_number_integer() && retry->get<std::int64_t>() >= 0) {
        refused.retry_after = retry->get<std::uint64_t>();
      }
    }
    return std::unexpected(std::move(refused));
  }
  auto result = envelope.find("result");
  if (result == envelope.end() || result->is_null()) {
    return std::unexpected(api_error("telegram response missing result"));
  }
  return *result;
}

// A signed 64-bit integer. The reader keeps a number past that range as unsigned; taken as
// signed it would wrap round into another id (another chat's, an allowed one's), so it is
// no id at all.
bool is_int64(const json& v) {
  return v.is_number_integer() &&
         !(v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

// The updates of a getUpdates result.
ApiResult<std::vector<TelegramUpdate>> read_updates(const json& result) {
  auto bad = [](std::string what) { return std::unexpected(http_error("invalid telegram response: " + what)); };
  if (!result.is_array()) return bad("result is not a list of updates");
  std::vector<TelegramUpdate> updates;
  for (const json& item : result) {
    if (!item.is_object()) return bad("update is not an object");
    auto id = item.find("update_id");
    if (id == item.end() || !is_int64(*id)) return bad("missing field `update_id`");
    TelegramUpdate update;
    update.update_id = id->get<std::int64_t>();
    auto message = item.find("message");
    if (message != item.end() && !message->is_null()) {
      if (!message->is_object()) return bad("message is not an object");
      auto chat = message->find("chat");
      if (chat == message->end() || !chat->is_object()) return bad("missing field `chat`");
      auto chat_id = chat->find("id");
      if (chat_id == chat->end() || !is_int64(*chat_id)) return bad("missing field `id`");
      TelegramMessage m;
      m.chat.id = chat_id->get<std::int64_t>();
      auto text = message->find("text");
      if (text != message->end() && !text->is_null()) {
        if (!text->is_string()) return bad("message text is not a string");
        m.text = text->get<std::string>();
      }
      update.message = std::move(m);
    }
    updates.push_back(std::move(update));
  }
  return updates;
}

class HttpBotApi final : public TelegramBotApi {
 public:
  HttpBotApi(std::string base, std::shared_ptr<ai::HttpClient> client)
      : base_(std::move(base)), client_(std::move(client)) {}

  support::Awaitable<ApiResult<std::vector<TelegramUpdate>>> get_updates(std::string token,
                                                                         std::optional<std::int64_t> offset,
                                                                         std::uint64_t poll_timeout_secs,
                                                                         std::uint64_t request_timeout_secs) override {
    auto calling = call("getUpdates", std::move(token), get_updates_body(offset, poll_timeout_secs),
                        request_timeout_secs);
    auto result = co_await std::move(calling);
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return read_updates(*result);
  }

  support::Awaitable<ApiResult<void>> send_message(std::string token, std::string chat_id, std::string text,
                                                   std::uint64_t request_timeout_secs) override {
    auto calling = call("sendMessage", std::move(token), send_message_body(chat_id, text), request_timeout_secs);
    auto result = co_await std::move(calling);
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return ApiResult<void>{};
  }

  support::Awaitable<ApiResult<void>> set_commands(std::string token, std::vector<TelegramBotCommand> commands,
                                                   std::uint64_t request_timeout_secs) override {
    auto calling = call("setMyCommands", std::move(token), set_commands_body(commands), request_timeout_secs);
    auto result = co_await std::move(calling);
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return ApiResult<void>{};
  }

 private:
  // One POST and its envelope's result.
  support::Awaitable<ApiResult<json>> call(std::string method, std::string token, std::string body,
                                           std::uint64_t request_timeout_secs) {
    if (!token_fits_url(token)) co_return std::unexpected(http_error("invalid request URL: the bot token is malformed"));
    const std::uint64_t secs = std::min<std::uint64_t>(std::max<std::uint64_t>(request_timeout_secs, 1),
                                                       ai::HttpClient::kMaxTimeoutSecs);
    auto stop = std::make_shared<ai::HttpStop>();
    StopOnExit guard{stop};
    ai::HttpRequest request;
    request.url = base_ + "/bot" + token + "/" + method;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = std::move(body);
    auto job = [client = client_, request = std::move(request), stop]() -> std::expected<std::string, std::string> {
      std::string reply;
      bool too_large = false;
      ai::HttpCallbacks callbacks;
      callbacks.on_head = [](const ai::HttpResponseHead&) { return true; };
      callbacks.on_body = [&](std::string_view chunk) {
        if (reply.size() + chunk.size() > kMaxReplyBytes) {
          too_large = true;
          return false;
        }
        reply.append(chunk);
        return true;
      };
      callbacks.stop = stop;
      auto outcome = client->post(request, callbacks);
      if (!outcome) return std::unexpected(outcome.error().message);
      if (too_large) return std::unexpected(std::string("telegram reply body is too large"));
      if (*outcome == ai::HttpOutcome::stopped) return std::unexpected(std::string("request was stopped"));
      return reply;
    };
    auto running = support::run_blocking(std::move(job));
    auto timed = co_await support::with_timeout(std::chrono::seconds(secs), std::move(running));
    if (!timed) co_return std::unexpected(http_error("request timed out after " + std::to_string(secs) + "s"));
    if (!*timed) co_return std::unexpected(http_error("request failed: " + timed->error().message()));
    if (!**timed) co_return std::unexpected(http_error(scrub_token((**timed).error(), token)));
    // Whatever the peer wrote back (a refusal's description may quote the request path)
    // leaves here without the token.
    auto read = read_envelope(***timed);
    if (!read) read.error().text = scrub_token(std::move(read.error().text), token);
    co_return read;
  }

  std::string base_;
  std::shared_ptr<ai::HttpClient> client_;
};

}  // namespace

bool is_loopback_base(std::string_view base) {
  std::string_view rest;
  if (base.starts_with("http://")) {
    rest = base.substr(7);
  } else if (base.starts_with("https://")) {
    rest = base.substr(8);
  } else {
    return false;
  }
  for (std::string_view host : {std::string_view("127.0.0.1"), std::string_view("[::1]"), std::string_view("localhost")}) {
    if (!rest.starts_with(host)) continue;
    std::string_view tail = rest.substr(host.size());
    if (tail.empty()) return true;
    if (tail.front() != ':' || tail.size() < 2 || tail.size() > 6) return false;
    for (char c : tail.substr(1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
  }
  return false;
}

std::string telegram_api_base() {
  const char* value = std::getenv(std::string(kApiBaseOverrideEnv).c_str());
  if (value == nullptr || *value == '\0') return std::string(kDefaultApiBase);
  std::string base(value);
  while (base.ends_with('/')) base.pop_back();
  if (is_loopback_base(base)) return base;
  log::warn(kLogTarget, "ignoring a Bot API endpoint override that is not a loopback address",
            {{"extension_id", kExtensionId}});
  return std::string(kDefaultApiBase);
}

std::string get_updates_body(std::optional<std::int64_t> offset, std::uint64_t poll_timeout_secs) {
  json body = json::object();
  body["allowed_updates"] = json::array({"message"});
  if (offset) body["offset"] = *offset;
  body["timeout"] = poll_timeout_secs;
  return body.dump();
}

std::string send_message_body(const std::string& chat_id, const std::string& text) {
  json body = json::object();
  body["chat_id"] = chat_id;
  body["text"] = text;
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string set_commands_body(const std::vector<TelegramBotCommand>& commands) {
  json list = json::array();
  for (const auto& c : commands) list.push_back(json{{"command", c.command}, {"description", c.description}});
  json body = json::object();
  body["commands"] = std::move(list);
  return body.dump();
}

ExtResult<std::shared_ptr<TelegramBotApi>> make_http_bot_api(std::string base) {
  auto client = ai::HttpClient::create(kConnectTimeoutSecs, ai::HttpClient::kMaxTimeoutSecs);
  if (!client) return std::unexpected(core::ExtensionError::internal("telegram http client: " + client.error().to_string()));
  return std::shared_ptr<TelegramBotApi>(std::make_shared<HttpBotApi>(std::move(base), std::move(*client)));
}

}  // namespace quorvane::ext::channels
