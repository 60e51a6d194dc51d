// The pieces of the Telegram channel, shared by its sources and its tests: the
// configuration records and the token resolution, the Bot API client interface and its
// records, the runtime shared by the extension object and its poll task, the poll task
// itself and the reply splitting.
#pragma once

#include "ext/channels/channels.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "support/async/awaitable.hpp"

namespace quorvane::support {
class CancellationToken;  // support/async/cancel.hpp
}

namespace quorvane::tools {
class SessionControl;
}

namespace quorvane::ext::channels {

/// Log target of every record of the channel.
inline constexpr std::string_view kLogTarget = "quorvane_extension_channels";

template <class T>
using ExtResult = std::expected<T, core::ExtensionError>;

// ---- configuration ----

/// The `telegram` section of the configuration.
struct TelegramChannelConfig {
  bool enabled = false;
  /// The token, or "env:NAME" naming the variable that holds it.
  std::optional<std::string> bot_token;
  /// The name of a variable that holds the token.
  std::optional<std::string> bot_token_env;
  /// Decimal chat ids whose messages are accepted (compared exactly).
  std::vector<std::string> allowed_chat_ids;
  bool allow_all_chats = false;
  /// Publish "start" and "help" with setMyCommands.
  bool register_commands = false;
  /// Accepted and stored; replies are still sent after the turn.
  bool streaming = false;
  /// Working directory of new chat sessions; the runtime's when absent.
  std::optional<std::string> working_dir;
  std::uint64_t request_timeout_secs = 30;
  std::uint64_t poll_timeout_secs = 25;
  std::uint64_t max_reply_chars = 3500;
  bool operator==(const TelegramChannelConfig&) const = default;
};

/// The extension's configuration.
struct ChannelsConfig {
  TelegramChannelConfig telegram;
  bool operator==(const ChannelsConfig&) const = default;
};

/// Reads the configuration strictly, or "invalid channels config: {}".
ExtResult<ChannelsConfig> load_channels_config(const nlohmann::json& value);

/// The bot token (possibly empty: the channel stays idle), or "missing telegram token
/// environment variable: {}". Resolved afresh at every use, never cached.
ExtResult<std::string> resolve_bot_token(const TelegramChannelConfig& config);

// ---- Bot API ----

struct TelegramChat {
  std::int64_t id = 0;
};
struct TelegramMessage {
  TelegramChat chat;
  std::optional<std::string> text;
};
struct TelegramUpdate {
  std::int64_t update_id = 0;
  std::optional<TelegramMessage> message;
};
/// One entry of the bot's command list.
struct TelegramBotCommand {
  std::string command;
  std::string description;
};

/// The failure of one Bot API call.
struct TelegramApiError {
  enum class Kind {
    /// Below the Bot API: connection, TLS, time limit, unreadable or invalid envelope.
    Http,
    /// Telegram refused the call, or its envelope lacked the result.
    Api,
  };
  Kind kind = Kind::Http;
  /// The display text; never holds the URL or the token.
  std::string text;
  /// Seconds Telegram asks the caller to wait before sending the call again (its flood
  /// control, `parameters.retry_after` of a refusal); absent otherwise.
  std::optional<std::uint64_t> retry_after;
  const std::string& to_string() const { return text; }
};

template <class T>
using ApiResult = std::expected<T, TelegramApiError>;

/// The three calls of the Bot API the channel uses.
class TelegramBotApi {
 public:
  virtual ~TelegramBotApi() = default;
  virtual support::Awaitable<ApiResult<std::vector<TelegramUpdate>>> get_updates(std::string token,
                                                                                 std::optional<std::int64_t> offset,
                                                                                 std::uint64_t poll_timeout_secs,
                                                                                 std::uint64_t request_timeout_secs) = 0;
  virtual support::Awaitable<ApiResult<void>> send_message(std::string token, std::string chat_id, std::string text,
                                                           std::uint64_t request_timeout_secs) = 0;
  virtual support::Awaitable<ApiResult<void>> set_commands(std::string token, std::vector<TelegramBotCommand> commands,
                                                           std::uint64_t request_timeout_secs) = 0;
};

/// The public Bot API endpoint.
inline constexpr std::string_view kDefaultApiBase = "https://api.telegram.org";
/// Test-only variable naming another endpoint; only loopback http(s) addresses are taken.
inline constexpr std::string_view kApiBaseOverrideEnv = "QUORVANE_TEST_TELEGRAM_API_BASE";

/// The endpoint base: the override when it names a loopback address, else the public one.
std::string telegram_api_base();
/// Whether `base` is an http(s) URL of 127.0.0.1, [::1] or localhost with an optional port
/// and nothing after it.
bool is_loopback_base(std::string_view base);
/// `text` with the token replaced by "<redacted>", as it stands and percent-encoded (as a
/// request path carries it).
std::string scrub_token(std::string text, const std::string& token);

/// The request body of each call, keys in alphabetical order.
std::string get_updates_body(std::optional<std::int64_t> offset, std::uint64_t poll_timeout_secs);
std::string send_message_body(const std::string& chat_id, const std::string& text);
std::string set_commands_body(const std::vector<TelegramBotCommand>& commands);

/// The client over one shared HTTP connection pool, POSTing to "{base}/bot{token}/{method}";
/// an error when the HTTP client cannot be built.
ExtResult<std::shared_ptr<TelegramBotApi>> make_http_bot_api(std::string base);

// ---- runtime and poll task ----

/// What the extension object and its poll task share.
struct TelegramRuntime {
  /// Default working directory of new chat sessions.
  std::string working_dir = ".";
  std::shared_ptr<tools::SessionControl> session_control;
  std::shared_ptr<TelegramBotApi> bot_api;

  /// The live configuration; `configure` replaces it, each pass copies it.
  std::mutex config_mutex;
  TelegramChannelConfig config;

  /// Chat key ("telegram:{chat id}") to session id; memory only.
  std::mutex sessions_mutex;
  std::map<std::string, std::string> chat_sessions;

  /// Timing of the task: the idle pause, one message's turn limit, how long an aborted
  /// turn is given to end, and how often a running turn is asked whether it waits for an
  /// approval (shorter in tests).
  std::chrono::milliseconds pause{5000};
  std::chrono::milliseconds turn_timeout{kTurnTimeout};
  std::chrono::milliseconds abort_grace{5000};
  std::chrono::milliseconds approval_check{1000};

  TelegramChannelConfig config_copy();
  std::optional<std::string> session_of(const std::string& chat_key);
  void set_session(const std::string& chat_key, std::string session_id);
  void forget_session(const std::string& chat_key);
};

/// The text the channel sends for "/start" and "/help".
inline constexpr std::string_view kReadyText =
    "QuorVane is ready. Send a coding request or question, and I will run it in the configured workspace.";
/// Sent when the running turn of a chat was stopped because QuorVane shuts down.
inline constexpr std::string_view kStoppedText = "QuorVane stopped before it could finish this message.";
/// Sent when the turn of a chat waits for a tool approval that only the workstation can give.
inline constexpr std::string_view kApprovalWaitingText =
    "QuorVane is waiting for a tool approval on the workstation; the answer follows once it is given there.";

/// How many chats have a message handled at once; further chats wait for a free place (the
/// poll waits with them).
inline constexpr std::size_t kMaxChatsAtOnce = 8;
/// How many messages of one chat may wait behind its running one; more are dropped with a
/// warning.
inline constexpr std::size_t kMaxWaitingPerChat = 16;
/// The longest flood-control wait (Telegram's `retry_after`) a reply piece is held for, and
/// how often one piece is sent again; a longer wait or a further refusal drops the reply.
inline constexpr std::uint64_t kMaxRetryAfterSecs = 120;
inline constexpr int kMaxSendAttempts = 3;
/// The time limit of a notice sent while QuorVane stops.
inline constexpr std::uint64_t kStopNoticeTimeoutSecs = 5;

/// The bot's command list, in order.
std::vector<TelegramBotCommand> bot_commands();

/// Whether the first word of `text` makes it a "/start" or "/help" command.
bool is_bot_command(std::string_view text);

/// The longest message Telegram takes, in UTF-16 code units (the unit it counts in: a
/// character past U+FFFF, most emoji among them, counts twice).
inline constexpr std::size_t kMaxMessageUtf16Units = 4096;

/// `text` cut into pieces of `max_chars` characters (0 acts as 1), never inside a UTF-8
/// sequence, and each ending early where the next character would take it past
/// `kMaxMessageUtf16Units`; an empty text is one empty piece.
std::vector<std::string> split_reply(std::string_view text, std::uint64_t max_chars);

/// The poll task: runs until `shutdown` is cancelled.
support::Awaitable<void> telegram_poll_loop(std::shared_ptr<TelegramRuntime> runtime,
                                            support::CancellationToken shutdown);

/// Sends one reply to `chat_id`, in pieces; "telegram sendMessage: {}" at the first failure.
/// A piece that Telegram's flood control refuses with `retry_after` is sent again after that
/// wait (see `kMaxRetryAfterSecs`), unless `shutdown` is cancelled first.
support::Awaitable<ExtResult<void>> telegram_reply_task(std::shared_ptr<TelegramRuntime> runtime,
                                                        TelegramChannelConfig config, std::string chat_id,
                                                        std::string text, support::CancellationToken shutdown);

}  // namespace quorvane::ext::channels
