// The three publication routes of a turn and its ingress worker.
#include "session/turn_publish.hpp"

#include <fmt/format.h>

#include "base/uuid.hpp"
#include "core/shared_constants.hpp"
#include "log/log.hpp"

namespace quorvane::session {

namespace {

// Carries a turn's events either to live listeners or into the session's storage. Code may call
// the publisher directly or send into the turn's queue, which one worker drains in order, handing
// over each event and waiting for it before taking the next. Flush and end requests travel through
// that same queue as Custom payloads, so they take effect only after what was queued before them.
// The publisher also remembers whether the session's read model has been loaded, and the durable
// route and the model readers share that flag.
constexpr const char* kTurnPublishTarget = "quorvane_session::turn_publish";

}  // namespace

// Decides the route in publish_turn_event. A payload kind not listed here is stored, so a new kind
// that should only be shown live must be added.
bool is_live_only(const core::EventPayload& payload) {
  return std::holds_alternative<core::payload::AgentRunStarted>(payload) ||
         std::holds_alternative<core::payload::AgentRunCompleted>(payload) ||
         std::holds_alternative<core::payload::AssistantTextDelta>(payload) ||
         std::holds_alternative<core::payload::ThinkingDelta>(payload) ||
         std::holds_alternative<core::payload::ToolCallStarted>(payload) ||
         std::holds_alternative<core::payload::ToolCallArgumentsDelta>(payload) ||
         std::holds_alternative<core::payload::ToolOutputDelta>(payload) ||
         std::holds_alternative<core::payload::CompactionStarted>(payload) ||
         std::holds_alternative<core::payload::CompactionCompleted>(payload) ||
         std::holds_alternative<core::payload::CompactionSkipped>(payload) ||
         std::holds_alternative<core::payload::CompactionFailed>(payload);
}

namespace {
constexpr std::string_view kFlushMarker = "quorvane.turn.flush";
constexpr std::string_view kEndMarker = "quorvane.turn.end";
}

// Both name and token must match; a Custom event that merely uses the marker's name is published
// like any other event. The string check comes first because get_ref throws when the JSON value
// has another type.
bool FlushBoard::is_marker(const core::EventPayload& payload) const {
  const auto* custom = std::get_if<core::payload::Custom>(&payload);
  return custom && custom->name == kFlushMarker && custom->data.is_string() &&
         custom->data.get_ref<const std::string&>() == token;
}

bool FlushBoard::is_end_marker(const core::EventPayload& payload) const {
  const auto* custom = std::get_if<core::payload::Custom>(&payload);
  return custom && custom->name == kEndMarker && custom->data.is_string() &&
         custom->data.get_ref<const std::string&>() == token;
}

// The marker queues behind everything sent so far. The worker closes the queue when it reaches the
// marker, not when this is called, so events sent in between are still handled.
void TurnEventSender::finish() {
  (void)events.send(core::payload::Custom{std::string(kEndMarker), nlohmann::json(board->token)});
}

TurnEventQueue make_turn_event_queue() {
  auto [tx, rx] = support::unbounded_queue<core::EventPayload>();
  auto board = std::make_shared<FlushBoard>();
  // A fresh token per queue keeps a marker made for one turn's queue from being taken for a marker
  // in another.
  board->token = base::new_uuid_v4();
  // The board is copied here, not moved, because the worker's side needs the same board and takes
  // it on the next line.
  auto sender = std::make_shared<TurnEventSender>(TurnEventSender{std::move(tx), board});
  return TurnEventQueue{std::move(sender), std::move(rx), std::move(board)};
}

bool TurnEventSender::send(core::EventPayload payload) { return events.send(std::move(payload)).has_value(); }

support::Awaitable<std::expected<void, support::AsyncError>> TurnEventSender::flush(support::CancellationToken token) {
  auto [reply, done] = support::oneshot<std::monostate>();
  {
    std::lock_guard lock(board->mutex);
    // The reply is filed before the marker is sent, so the worker finds one waiting when it
    // reaches the marker.
    board->replies.push_back(std::move(reply));
  }
  // Replies are answered in filing order, one per marker: whichever marker comes first, every
  // event sent before the first filed reply was queued ahead of it.
  core::EventPayload marker = core::payload::Custom{std::string(kFlushMarker), nlohmann::json(board->token)};
  // When the queue refuses the marker, the flush reports success at once and does not wait for an
  // answer.
  if (!events.send(std::move(marker))) co_return std::expected<void, support::AsyncError>{};
  auto wait = done.recv();
  // Cancelling ends only this wait. The marker and the filed reply stay where they are, so the
  // worker still pairs one reply with each marker and later flushes are not shifted.
  auto answer_wait = support::with_cancellation(std::move(token), std::move(wait));
  auto answered = co_await std::move(answer_wait);
  if (!answered) co_return std::unexpected(answered.error());
  // A worker that ended without answering has handled everything it will ever handle.
  co_return std::expected<void, support::AsyncError>{};
}

TurnPublisher::TurnPublisher(std::shared_ptr<Session> session, std::string turn_id)
    : session_(std::move(session)), turn_id_(std::move(turn_id)) {}

void TurnPublisher::publish_live(core::EventPayload payload) {
  session_->publish_transient(std::move(payload), turn_id_);
}

// Goes straight to the live route, although ErrorOccurred is not a live-only kind, so the error is
// shown but not stored by this call.
void TurnPublisher::publish_error(std::string message, std::int32_t code, bool recoverable) {
  error_reported_.store(true);
  publish_live(core::payload::ErrorOccurred{code, std::move(message), recoverable});
}

// Keeps two failures apart: `stored` holds an error when the append failed, `cache_error` is set
// when the event is stored but the read model could not be loaded. Callers need the difference,
// since only the first may be retried without storing the event twice.
support::Awaitable<TurnPublisher::DurableOutcome> TurnPublisher::publish_durable_detailed(core::EventPayload payload) {
  // Read before the payload is moved into the append.
  const bool is_error = std::holds_alternative<core::payload::ErrorOccurred>(payload);
  auto payload_append = session_->append_payload(std::move(payload), turn_id_);
  auto stored = co_await std::move(payload_append);
  if (!stored) {
    auto error = SessionError::storage(std::move(stored.error()));
    publish_error(error.to_string(), core::kInternalErrorCode, false);
    co_return DurableOutcome{std::unexpected(std::move(error)), std::nullopt};
  }
  if (is_error) error_stored_.store(true);
  // The session folds every stored event into its shared model; the turn only has to make
  // sure it holds one (loading it once when it does not).
  auto guard = co_await cache_mutex_.lock();
  const bool filled = cache_filled_;
  // Released before the load, so others are not held up by it, and because the same mutex is
  // locked again below. Two callers may both see false and both load; each then sets the flag to
  // true.
  guard.unlock();
  if (!filled) {
    auto read_model_fetch = session_->shared_read_model(true);
    auto model = co_await std::move(read_model_fetch);
    if (!model) {
      co_return DurableOutcome{std::move(*stored), SessionError::storage(std::move(model.error()))};
    }
    auto again = co_await cache_mutex_.lock();
    cache_filled_ = true;
  }
  co_return DurableOutcome{std::move(*stored), std::nullopt};
}

// Folds both failures into one error, so an error here does not prove that the event was not
// stored.
support::Awaitable<std::expected<core::Event, SessionError>> TurnPublisher::publish_durable(core::EventPayload payload) {
  auto durable_publish = publish_durable_detailed(std::move(payload));
  auto outcome = co_await std::move(durable_publish);
  if (outcome.cache_error) co_return std::unexpected(std::move(*outcome.cache_error));
  co_return std::move(outcome.stored);
}

support::Awaitable<std::expected<SharedReadModel, SessionError>> TurnPublisher::cached_read_model() {
  auto guard = co_await cache_mutex_.lock();
  const bool filled = cache_filled_;
  guard.unlock();
  // A filled cache follows every stored event through the session; an emptied one is
  // checked against storage once, so that events written elsewhere are seen.
  auto read_model_fetch = session_->shared_read_model(!filled);
  auto model = co_await std::move(read_model_fetch);
  if (!model) co_return std::unexpected(SessionError::storage(std::move(model.error())));
  // The flag is set only after a successful load; after a failed one the next call checks storage
  // again.
  if (!filled) {
    auto again = co_await cache_mutex_.lock();
    cache_filled_ = true;
  }
  co_return std::move(*model);
}

// Drops no model itself; clearing the flag makes the next read or durable publish ask the session
// for a checked one.
support::Awaitable<void> TurnPublisher::invalidate_cached_read_model() {
  auto guard = co_await cache_mutex_.lock();
  cache_filled_ = false;
}

// Loads whatever the flag says, and leaves the flag as it was when the load fails.
support::Awaitable<std::expected<void, SessionError>> TurnPublisher::reload_cached_read_model() {
  auto read_model_fetch = session_->shared_read_model(true, true);
  auto model = co_await std::move(read_model_fetch);
  if (!model) co_return std::unexpected(SessionError::storage(std::move(model.error())));
  auto guard = co_await cache_mutex_.lock();
  cache_filled_ = true;
  co_return std::expected<void, SessionError>{};
}

support::Awaitable<void> TurnPublisher::publish_turn_event(core::EventPayload payload) {
  if (is_live_only(payload)) {
    publish_live(std::move(payload));
    co_return;
  }
  for (int attempt = 1;; ++attempt) {
    // The payload is copied into each attempt because a retry needs it again.
    auto durable_publish = publish_durable_detailed(payload);
    auto outcome = co_await std::move(durable_publish);
    if (outcome.stored) {
      // Stored: a failure to refresh the read model afterwards must not store it again.
      if (outcome.cache_error) {
        log::warn(kTurnPublishTarget, "failed to refresh turn read model after durable publish",
                  {{"error", outcome.cache_error->to_string()}});
        auto cache_invalidate = invalidate_cached_read_model();
        co_await std::move(cache_invalidate);
      }
      co_return;
    }
    const auto error = outcome.stored.error().to_string();
    if (attempt < kMaxAttempts) {
      log::warn(kTurnPublishTarget, "turn event ingress durable publish failed, retrying",
                {{"error", error}, {"attempt", std::to_string(attempt)}, {"max_attempts", std::to_string(kMaxAttempts)}});
      // The pause grows with the attempt number: one retry_step after the first failure, two after
      // the second. The last attempt does not pause.
      auto retry_pause = support::sleep_for(retry_step * attempt);
      co_await std::move(retry_pause);
      continue;
    }
    log::error(kTurnPublishTarget, "turn event ingress durable publish failed after retries",
               {{"error", error}, {"attempt", std::to_string(attempt)}});
    auto read_model_reload = reload_cached_read_model();
    auto reloaded = co_await std::move(read_model_reload);
    if (!reloaded) {
      log::warn(kTurnPublishTarget, "failed to reload model cache after durable publish failure",
                {{"error", reloaded.error().to_string()}});
    }
    // The event is given up here. Nothing is returned to the caller, so the worker goes on with
    // the next event and the log holds the record of the loss.
    co_return;
  }
}

support::Awaitable<void> run_ingress_worker(support::Receiver<core::EventPayload> queue,
                                            std::shared_ptr<FlushBoard> board,
                                            std::shared_ptr<TurnPublisher> publisher) {
  bool ending = false;
  while (true) {
    std::optional<core::EventPayload> item;
    if (ending) {
      // Only what was queued before the end is left; nothing more gets in.
      auto left = queue.try_recv();
      if (!left) co_return;
      item = std::move(*left);
    } else {
      auto next = co_await queue.recv();
      if (!next) co_return;
      item = std::move(next);
    }
    if (board && board->is_end_marker(*item)) {
      // Closing comes before draining; otherwise senders could keep adding events and the drain
      // might not end.
      queue.close();
      ending = true;
      continue;
    }
    if (board && board->is_marker(*item)) {
      FlushReply reply;
      {
        std::lock_guard lock(board->mutex);
        if (board->replies.empty()) continue;
        // The reply is taken out under the lock but sent after it is released. With a queue of
        // event A, event B and a flush marker, this point is reached once A and B have both been
        // stored, shown live or given up.
        reply = std::move(board->replies.front());
        board->replies.pop_front();
      }
      // A reply nobody waits for any more is dropped.
      (void)reply.send(std::monostate{});
      continue;
    }
    auto event_publish = publisher->publish_turn_event(std::move(*item));
    co_await std::move(event_publish);
  }
}

support::Awaitable<std::expected<void, SessionError>> ensure_message_started(std::shared_ptr<TurnPublisher> publisher,
                                                                             std::string message_id, bool* started) {
  // The flag is set before the store is awaited, so a second call made meanwhile does not store
  // another start. It stays set when the store fails, so the start is not tried again through the
  // same flag.
  if (*started) co_return std::expected<void, SessionError>{};
  *started = true;
  auto message_start_store = publisher->publish_durable(core::payload::AssistantMessageStarted{std::move(message_id)});
  auto stored = co_await std::move(message_start_store);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return std::expected<void, SessionError>{};
}

}  // namespace quorvane::session
