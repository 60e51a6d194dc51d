// The poll task of the Telegram channel and its reply sender. One pass: copy the live
// configuration, resolve the token, idle while disabled, publish the command list once per
// token, long-poll for updates (raced against the shutdown) and hand each update to its
// chat. Each chat has a lane of its own: its messages run one after another as turns of the
// chat's session, while other chats go on beside it, so a turn that waits (for an approval
// on the workstation, say) holds back only its own chat. A turn is bounded by a time limit
// and watched against the shutdown; an expired or interrupted turn is aborted through the
// session API rather than left running. When QuorVane stops, the running turn of a chat
// gets a short notice and the messages that never ran get nothing.
#include <algorithm>
#include <deque>
#include <limits>

#include "base/utf8.hpp"
#include "ext/channels/internal.hpp"
#include "log/log.hpp"
#include "support/async/cancel.hpp"
#include "support/async/group.hpp"
#include "support/async/semaphore.hpp"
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

// Tells the chat that QuorVane stopped its message, within a short time limit of its own
// (the extension is being stopped).
support::Awaitable<ExtResult<void>> send_stopped_notice(std::shared_ptr<TelegramRuntime> runtime,
                                                        TelegramChannelConfig config, std::string chat_id) {
  config.request_timeout_secs = std::min(config.request_timeout_secs, kStopNoticeTimeoutSecs);
  // Already cancelled: a flood-control refusal is not waited for.
  support::CancellationToken stopping;
  stopping.cancel();
  auto sending = telegram_reply_task(std::move(runtime), std::move(config), std::move(chat_id),
                                     std::string(kStoppedText), stopping);
  auto sent = co_await std::move(sending);
  co_return sent;
}

// Waits for the turn to end, its limit or the shutdown, asking the session now and then
// whether the turn waits for an approval; the chat is told once per wait.
support::Awaitable<TurnEnd> wait_for_turn(std::shared_ptr<TelegramRuntime> runtime, TelegramChannelConfig config,
                                          std::string chat_id, std::string session, std::shared_ptr<TurnWait> wait,
                                          support::CancellationToken shutdown) {
  const auto deadline = std::chrono::steady_clock::now() + runtime->turn_timeout;
  bool told = false;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return TurnEnd::timed_out;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    auto turn_done = wait->done.cancelled();
    auto watched = support::with_cancellation(shutdown, std::move(turn_done));
    auto waiting = support::with_timeout(std::max(std::chrono::milliseconds(1), std::min(runtime->approval_check, left)),
                                         std::move(watched));
    auto waited = co_await std::move(waiting);
    if (waited) co_return *waited ? TurnEnd::finished : TurnEnd::shutdown;
    auto asking = runtime->session_control->pending_approvals(session, session);
    auto pending = co_await std::move(asking);
    if (!pending || *pending == 0) {
      told = false;
      continue;
    }
    if (told) continue;
    told = true;
    auto telling = telegram_reply_task(runtime, config, chat_id, std::string(kApprovalWaitingText), shutdown);
    auto sent = co_await std::move(telling);
    if (!sent) warn("telegram approval notice failed", {{"error", sent.error().to_string()}});
  }
}

// Runs `text` as a turn of the chat's session and sends its reply. A turn that QuorVane's
// shutdown stopped gets the stopped notice instead.
support::Awaitable<ExtResult<void>> handle_turn(std::shared_ptr<TelegramRuntime> runtime,
                                                TelegramChannelConfig config, std::string chat_id, std::string text,
                                                support::CancellationToken shutdown) {
  auto finding = chat_session(runtime, config, std::string(kChatKeyPrefix) + chat_id);
  auto session = co_await std::move(finding);
  if (!session) co_return std::unexpected(std::move(session.error()));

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

  auto waiting = wait_for_turn(runtime, config, chat_id, *session, wait, shutdown);
  TurnEnd end = co_await std::move(waiting);
  if (end != TurnEnd::finished) {
    auto aborting = runtime->session_control->abort_turn(*session, *session);
    auto aborted = co_await std::move(aborting);
    if (!aborted) warn("telegram turn could not be aborted", {{"error", aborted.error().to_string()}});
    // The aborted turn ends within its forced-stop grace; the wait is bounded all the same.
    auto stopped = wait->done.cancelled();
    auto ending = support::with_timeout(runtime->abort_grace, std::move(stopped));
    co_await std::move(ending);
  }
  if (end == TurnEnd::shutdown) {
    auto noticing = send_stopped_notice(runtime, config, chat_id);
    auto noticed = co_await std::move(noticing);
    co_return noticed;
  }

  std::string reply;
  if (end == TurnEnd::timed_out) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(runtime->turn_timeout).count();
    reply = "QuorVane failed to handle the message: turn timed out after " + std::to_string(secs) + "s";
  } else {
    bool failed = false;
    {
      std::lock_guard lock(wait->mutex);
      failed = !wait->outcome->has_value();
      reply = reply_of(*wait->outcome);
    }
    // The server stops every running turn before it stops the extensions: a turn that
    // failed meanwhile was stopped by the shutdown, not by a fault of its own.
    if (failed && !runtime->session_control->accepts_turns()) {
      auto noticing = send_stopped_notice(runtime, config, chat_id);
      auto noticed = co_await std::move(noticing);
      co_return noticed;
    }
  }
  auto replying = telegram_reply_task(runtime, config, chat_id, std::move(reply), shutdown);
  auto replied = co_await std::move(replying);
  co_return replied;
}

// One message of a chat, with the configuration of the pass that received it.
struct ChatMessage {
  std::string text;
  TelegramChannelConfig config;
};

// The messages of one chat waiting behind the one that runs; `running` while a worker
// serves the lane.
struct ChatLane {
  std::deque<ChatMessage> waiting;
  bool running = false;
};

// The lanes of the poll task, shared with its chat workers.
struct ChatLanes {
  std::mutex mutex;
  std::map<std::string, ChatLane> lanes;
};

// Handles one message of a chat: a bot command or a turn. Nothing runs once QuorVane is
// stopping: a message that never ran gets no answer.
support::Awaitable<void> handle_message(std::shared_ptr<TelegramRuntime> runtime, std::string chat_id,
                                        ChatMessage message, support::CancellationToken shutdown) {
  if (shutdown.is_cancelled() || !runtime->session_control->accepts_turns()) co_return;
  ExtResult<void> handled;
  if (is_bot_command(message.text)) {
    auto replying = telegram_reply_task(runtime, message.config, chat_id, std::string(kReadyText), shutdown);
    handled = co_await std::move(replying);
  } else {
    auto turning = handle_turn(runtime, message.config, chat_id, std::move(message.text), shutdown);
    handled = co_await std::move(turning);
  }
  if (!handled) warn("telegram inbound message failed", {{"error", handled.error().to_string()}});
}

// Serves one chat's lane until it is empty, holding one of the places for chats.
support::Awaitable<void> chat_worker(std::shared_ptr<TelegramRuntime> runtime, std::shared_ptr<ChatLanes> lanes,
                                     std::string chat_id, support::SemaphorePermit place,
                                     support::CancellationToken shutdown) {
  for (;;) {
    std::optional<ChatMessage> next;
    {
      std::lock_guard lock(lanes->mutex);
      auto found = lanes->lanes.find(chat_id);
      if (found == lanes->lanes.end()) break;
      if (found->second.waiting.empty()) {
        lanes->lanes.erase(found);
        break;
      }
      next = std::move(found->second.waiting.front());
      found->second.waiting.pop_front();
    }
    auto handling = handle_message(runtime, chat_id, std::move(*next), shutdown);
    co_await std::move(handling);
  }
  place.release();
}

// Hands one update to its chat's lane, starting a worker for the lane when none serves it;
// false when the shutdown came while waiting for a free place.
support::Awaitable<bool> dispatch_update(std::shared_ptr<TelegramRuntime> runtime, std::shared_ptr<ChatLanes> lanes,
                                         support::AsyncSemaphore places, std::shared_ptr<support::TaskGroup> workers,
                                         TelegramChannelConfig config, TelegramUpdate update,
                                         support::CancellationToken shutdown) {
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
  {
    std::lock_guard lock(lanes->mutex);
    auto& lane = lanes->lanes[chat_id];
    if (lane.running) {
      if (lane.waiting.size() >= kMaxWaitingPerChat) {
        warn("telegram message dropped: too many messages of this chat are waiting", {{"chat_id", chat_id}});
      } else {
        lane.waiting.push_back({std::move(text), std::move(config)});
      }
      co_return true;
    }
    lane.running = true;
    lane.waiting.push_back({std::move(text), std::move(config)});
  }
  auto acquiring = support::with_cancellation(shutdown, places.acquire());
  auto place = co_await std::move(acquiring);
  if (!place) {
    std::lock_guard lock(lanes->mutex);
    lanes->lanes.erase(chat_id);
    co_return false;
  }
  workers->spawn("telegram-channel-chat", chat_worker(runtime, lanes, std::move(chat_id), std::move(*place), shutdown));
  co_return true;
}

// Polls until the shutdown; the chat workers it started run under `workers`.
support::Awaitable<void> poll_updates(std::shared_ptr<TelegramRuntime> runtime, std::shared_ptr<ChatLanes> lanes,
                                      support::AsyncSemaphore places, std::shared_ptr<support::TaskGroup> workers,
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
      // Flood control names its own wait; the pause is the least.
      auto wait = runtime->pause;
      if (auto retry = polled->error().retry_after) {
        wait = std::max(wait, std::chrono::milliseconds(std::chrono::seconds(std::min(*retry, kMaxRetryAfterSecs))));
      }
      auto pausing = pause(wait, shutdown);
      bool go_on = co_await std::move(pausing);
      if (!go_on) co_return;
      continue;
    }
    for (auto& update : **polled) {
      const std::int64_t next =
          update.update_id == std::numeric_limits<std::int64_t>::max() ? update.update_id : update.update_id + 1;
      if (!offset || next > *offset) offset = next;
      auto dispatching = dispatch_update(runtime, lanes, places, workers, config, std::move(update), shutdown);
      bool go_on = co_await std::move(dispatching);
      if (!go_on) co_return;
    }
  }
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
    std::size_t next = at;
    std::uint64_t chars = 0;
    std::size_t units = 0;
    while (next < text.size() && chars < piece) {
      auto c = base::utf8_decode(text, next);
      const std::size_t width = c.code_point > 0xFFFF ? 2 : 1;
      if (units + width > kMaxMessageUtf16Units) break;
      units += width;
      ++chars;
      next += c.length;
    }
    pieces.emplace_back(text.substr(at, next - at));
    at = next;
  } while (at < text.size());
  return pieces;
}

support::Awaitable<ExtResult<void>> telegram_reply_task(std::shared_ptr<TelegramRuntime> runtime,
                                                        TelegramChannelConfig config, std::string chat_id,
                                                        std::string text, support::CancellationToken shutdown) {
  auto token = resolve_bot_token(config);
  if (!token) co_return std::unexpected(std::move(token.error()));
  for (auto& piece : split_reply(text, config.max_reply_chars)) {
    for (int attempt = 1;; ++attempt) {
      auto sending = runtime->bot_api->send_message(*token, chat_id, piece, config.request_timeout_secs);
      auto sent = co_await std::move(sending);
      if (sent) break;
      const auto retry = sent.error().retry_after;
      if (!retry || *retry > kMaxRetryAfterSecs || attempt >= kMaxSendAttempts || shutdown.is_cancelled()) {
        co_return std::unexpected(internal_poll_error("telegram sendMessage: " + sent.error().to_string()));
      }
      auto waiting = pause(std::chrono::seconds(*retry), shutdown);
      bool go_on = co_await std::move(waiting);
      if (!go_on) co_return std::unexpected(internal_poll_error("telegram sendMessage: " + sent.error().to_string()));
    }
  }
  co_return ExtResult<void>{};
}

support::Awaitable<void> telegram_poll_loop(std::shared_ptr<TelegramRuntime> runtime,
                                            support::CancellationToken shutdown) {
  auto lanes = std::make_shared<ChatLanes>();
  support::AsyncSemaphore places(kMaxChatsAtOnce);
  auto workers = std::make_shared<support::TaskGroup>();
  auto polling = poll_updates(runtime, lanes, places, workers, shutdown);
  co_await std::move(polling);
  // Each worker sees the shutdown, stops its running turn, tells its chat and drops the
  // rest of its lane; the task ends with them.
  auto joining = workers->wait_all();
  co_await std::move(joining);
}

}  // namespace quorvane::ext::channels
