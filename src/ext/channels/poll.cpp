// The poll task of the Telegram channel and its reply sender. One pass: copy the live
// configuration, resolve the token, idle while disabled, publish the command list once per
// token, long-poll for updates (raced against the shutdown) and handle each update in turn.
// A text message from an allowed chat runs as a turn of the chat's session; the turn is
// bounded by a time limit and watched against the shutdown, and an expired or interrupted
// turn is aborted through the session API rather than left running.
#include <algorithm>
#include <limits>

#include "base/utf8.hpp"
#include "ext/channels/internal.hpp"
#include "log/log.hpp"
#include "support/async/cancel.hpp"
#include "support/async/task.hpp"
#include "tools/session_control.hpp"

namespace quorvane::ext::channels {

namespace {

using Outcome = std::expected<tools::SubmitTurnOutcome, core::SessionControlError>;

constexpr std::string_view kChatKeyPrefix = "telegram:";

void warn(std::string message, std::vector<log::Field> fields = {}) {
  fields.insert(fields.begin(), log::Field("extension_id", kExtensionId));
  log::warn(kLogTarget, std::move(message), std::move(fields));
}

core::ExtensionError internal_poll_error(std::string text) { return core::ExtensionError::internal(std::move(text)); }

// Waits the pause; false when the shutdown came first.
support::Awaitable<bool> pause(std::chrono::milliseconds duration, support::CancellationToken shutdown) {
  auto sleeping = support::with_cancellation(shutdown, support::sleep_for(duration));
  auto slept = co_await std::move(sleeping);
  co_return slept.has_value();
}

// What a submitted turn left, shared between the task that follows it and the waiting loop.
struct TurnWait {
  std::mutex mutex;
  std::optional<Outcome> outcome;
  support::CancellationToken done;
};

support::Awaitable<void> follow_turn(std::shared_ptr<tools::SessionControl> control, tools::SubmitTurnRequest request,
                                     std::shared_ptr<TurnWait> wait) {
  auto submitting = control->submit_turn(std::move(request));
  auto outcome = co_await std::move(submitting);
  {
    std::lock_guard lock(wait->mutex);
    wait->outcome = std::move(outcome);
  }
  wait->done.cancel();
}

// How the wait for a turn ended.
enum class TurnEnd { finished, timed_out, shutdown };

// The reply text of a finished turn.
std::string reply_of(const Outcome& outcome) {
  if (!outcome) return "QuorVane failed to handle the message: " + outcome.error().to_string();
  return std::visit(
      [](const auto& value) -> std::string {
        using V = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<V, tools::SubmitTurnOutcome::Completed>) {
          return value.content;
        } else {
          return "QuorVane task started in background: " + value.task_id;
        }
      },
      outcome->value);
}

// The session of the chat: the stored one while it still answers, else a new one.
support::Awaitable<ExtResult<std::string>> chat_session(std::shared_ptr<TelegramRuntime> runtime,
                                                        TelegramChannelConfig config, std::string chat_key) {
  if (auto stored = runtime->session_of(chat_key)) {
    auto asking = runtime->session_control->session_status(*stored, *stored);
    auto status = co_await std::move(asking);
    if (status) co_return *stored;
    runtime->forget_session(chat_key);
  }
  tools::CreateSessionRequest request;
  request.working_dir = config.working_dir ? *config.working_dir : runtime->working_dir;
  request.source_extension = std::string(kExtensionId);
  auto creating = runtime->session_control->create_session(std::move(request));
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(internal_poll_error("create telegram session: " + created.error().to_string()));
  runtime->set_session(chat_key, *created);
  co_return *created;
}

// Runs `text` as a turn of the chat's session and sends its reply; nullopt when the shutdown
// interrupted it (the turn is aborted, nothing is sent).
support::Awaitable<std::optional<ExtResult<void>>> handle_turn(std::shared_ptr<TelegramRuntime> runtime,
                                                               TelegramChannelConfig config, std::string chat_id,
                                                               std::string text, support::CancellationToken shutdown) {
  auto finding = chat_session(runtime, config, std::string(kChatKeyPrefix) + chat_id);
  auto session = co_await std::move(finding);
  if (!session) co_return ExtResult<void>(std::unexpected(std::move(session.error())));

  tools::SubmitTurnRequest request;
  request.caller_session_id = *session;
  request.target_session_id = *session;
  request.user_prompt = std::move(text);
  request.wait_for_result = true;
  request.recycle_on_complete = false;
  auto wait = std::make_shared<TurnWait>();
  // The turn is followed by a task of its own, so that a limit or the shutdown can stop
  // waiting for it without cutting the session API's own bookkeeping of the turn short.
  support::spawn_named("telegram_channel_turn", follow_turn(runtime->session_control, std::move(request), wait));

  auto turn_done = wait->done.cancelled();
  auto watched = support::with_cancellation(shutdown, std::move(turn_done));
  auto waiting = support::with_timeout(runtime->turn_timeout, std::move(watched));
  auto waited = co_await std::move(waiting);
  TurnEnd end = TurnEnd::finished;
  if (!waited) {
    end = TurnEnd::timed_out;
  } else if (!*waited) {
    end = TurnEnd::shutdown;
  }
  if (end != TurnEnd::finished) {
    auto aborting = runtime->session_control->abort_turn(*session, *session);
    auto aborted = co_await std::move(aborting);
    if (!aborted) warn("telegram turn could not be aborted", {{"error", aborted.error().to_string()}});
    // The aborted turn ends within its forced-stop grace; the wait is bounded all the same.
    auto stopped = wait->done.cancelled();
    auto ending = support::with_timeout(runtime->abort_grace, std::move(stopped));
    co_await std::move(ending);
  }
  if (end == TurnEnd::shutdown) co_return std::nullopt;

  std::string reply;
  if (end == TurnEnd::timed_out) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(runtime->turn_timeout).count();
    reply = "QuorVane failed to handle the message: turn timed out after " + std::to_string(secs) + "s";
  } else {
    std::lock_guard lock(wait->mutex);
    reply = reply_of(*wait->outcome);
  }
  auto replying = telegram_reply_task(runtime, config, chat_id, std::move(reply));
  auto replied = co_await std::move(replying);
  co_return replied;
}

// Handles one update; false when the shutdown ended the handling.
support::Awaitable<bool> handle_update(std::shared_ptr<TelegramRuntime> runtime, TelegramChannelConfig config,
                                       TelegramUpdate update, support::CancellationToken shutdown) {
  if (!update.message || !update.message->text) co_return true;
  std::string text(base::trim_white_space(*update.message->text));
  if (text.empty()) co_return true;
  std::string chat_id = std::to_string(update.message->chat.id);
  bool allowed = config.allow_all_chats ||
                 std::find(config.allowed_chat_ids.begin(), config.allowed_chat_ids.end(), chat_id) !=
                     config.allowed_chat_ids.end();
  if (!allowed) {
    warn("ignored telegram message from unauthorized chat", {{"chat_id", chat_id}});
    co_return true;
  }
  ExtResult<void> handled;
  if (is_bot_command(text)) {
    auto replying = telegram_reply_task(runtime, config, chat_id, std::string(kReadyText));
    handled = co_await std::move(replying);
  } else {
    auto turning = handle_turn(runtime, config, chat_id, std::move(text), shutdown);
    auto turned = co_await std::move(turning);
    if (!turned) co_return false;
    handled = std::move(*turned);
  }
  if (!handled) warn("telegram inbound message failed", {{"error", handled.error().to_string()}});
  co_return true;
}

}  // namespace

TelegramChannelConfig TelegramRuntime::config_copy() {
  std::lock_guard lock(config_mutex);
  return config;
}

std::optional<std::string> TelegramRuntime::session_of(const std::string& chat_key) {
  std::lock_guard lock(sessions_mutex);
  auto found = chat_sessions.find(chat_key);
  if (found == chat_sessions.end()) return std::nullopt;
  return found->second;
}

void TelegramRuntime::set_session(const std::string& chat_key, std::string session_id) {
  std::lock_guard lock(sessions_mutex);
  chat_sessions[chat_key] = std::move(session_id);
}

void TelegramRuntime::forget_session(const std::string& chat_key) {
  std::lock_guard lock(sessions_mutex);
  chat_sessions.erase(chat_key);
}

std::vector<TelegramBotCommand> bot_commands() {
  return {{"start", "Start using QuorVane in this chat"}, {"help", "Show QuorVane Telegram usage"}};
}

bool is_bot_command(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size()) {
    auto c = base::utf8_decode(text, end);
    if (base::is_white_space(c.code_point)) break;
    end += c.length;
  }
  std::string_view word = text.substr(0, end);
  return word == "/start" || word == "/help" || word.starts_with("/start@") || word.starts_with("/help@");
}

std::vector<std::string> split_reply(std::string_view text, std::uint64_t max_chars) {
  const std::uint64_t piece = std::max<std::uint64_t>(max_chars, 1);
  std::vector<std::string> pieces;
  std::size_t at = 0;
  do {
    std::size_t next = base::utf8_advance(text, piece, at);
    pieces.emplace_back(text.substr(at, next - at));
    at = next;
  } while (at < text.size());
  return pieces;
}

support::Awaitable<ExtResult<void>> telegram_reply_task(std::shared_ptr<TelegramRuntime> runtime,
                                                        TelegramChannelConfig config, std::string chat_id,
                                                        std::string text) {
  auto token = resolve_bot_token(config);
  if (!token) co_return std::unexpected(std::move(token.error()));
  for (auto& piece : split_reply(text, config.max_reply_chars)) {
    auto sending = runtime->bot_api->send_message(*token, chat_id, std::move(piece), config.request_timeout_secs);
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(internal_poll_error("telegram sendMessage: " + sent.error().to_string()));
  }
  co_return ExtResult<void>{};
}

support::Awaitable<void> telegram_poll_loop(std::shared_ptr<TelegramRuntime> runtime,
                                            support::CancellationToken shutdown) {
  std::optional<std::int64_t> offset;
  std::optional<std::string> registered_commands_token;
  while (!shutdown.is_cancelled()) {
    TelegramChannelConfig config = runtime->config_copy();
    auto token = resolve_bot_token(config);
    if (!token) {
      warn("telegram bot token is not available", {{"error", token.error().to_string()}});
      auto pausing = pause(runtime->pause, shutdown);
      bool go_on = co_await std::move(pausing);
      if (!go_on) co_return;
      continue;
    }
    if (!config.enabled || token->empty()) {
      registered_commands_token.reset();
      auto pausing = pause(runtime->pause, shutdown);
      bool go_on = co_await std::move(pausing);
      if (!go_on) co_return;
      continue;
    }
    if (config.streaming) {
      warn("telegram streaming=true is accepted but not active yet; replies are sent after the QuorVane turn "
           "completes");
    }
    if (!config.register_commands) {
      registered_commands_token.reset();
    } else if (registered_commands_token != *token) {
      auto registering = runtime->bot_api->set_commands(*token, bot_commands(), config.request_timeout_secs);
      auto registered = co_await std::move(registering);
      if (registered) {
        registered_commands_token = *token;
      } else {
        warn("telegram setMyCommands failed", {{"error", registered.error().to_string()}});
      }
    }
    auto request = runtime->bot_api->get_updates(*token, offset, config.poll_timeout_secs, config.request_timeout_secs);
    auto polling = support::with_cancellation(shutdown, std::move(request));
    auto polled = co_await std::move(polling);
    if (!polled) co_return;
    if (!*polled) {
      warn("telegram getUpdates failed", {{"error", polled->error().to_string()}});
      auto pausing = pause(runtime->pause, shutdown);
      bool go_on = co_await std::move(pausing);
      if (!go_on) co_return;
      continue;
    }
    for (auto& update : **polled) {
      const std::int64_t next =
          update.update_id == std::numeric_limits<std::int64_t>::max() ? update.update_id : update.update_id + 1;
      if (!offset || next > *offset) offset = next;
      auto handling = handle_update(runtime, config, std::move(update), shutdown);
      bool go_on = co_await std::move(handling);
      if (!go_on) co_return;
    }
  }
}

}  // namespace quorvane::ext::channels
