// Publication of a turn's events. Three routes, all bound to the turn's `TurnPublisher`:
// live only (streaming fragments and notices, never stored), durable and awaited (the step
// loop and the tool pipeline), and queued (extensions and tools that only hold the turn's
// `TurnEventSender`; the turn's ingress worker stores those one by one with retries). The
// publisher also keeps the turn's view of the session's read model and the flag that tells
// the turn task an `error_occurred` was already published.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/event.hpp"
#include "session/live_session.hpp"
#include "session/session_error.hpp"
#include "storage/read_model.hpp"
#include "support/async/cancel.hpp"
#include "support/async/oneshot.hpp"
#include "support/async/queue.hpp"
#include "support/async/runtime.hpp"
#include "support/async/sync.hpp"

namespace quorvane::session {


/// The reply end of one flush request.
using FlushReply = support::OneshotSender<std::monostate>;

/// Whether a payload kind is published live only and never stored.
bool is_live_only(const core::EventPayload& payload);

/// One item of the turn event queue: an event to publish, or a flush request that is
/// answered once everything queued before it has been handled.
using TurnQueueItem = std::variant<core::EventPayload, FlushReply>;

/// The queue sender that extensions and tools hold while a turn runs. Events and flush
/// requests share one queue, so a flush is answered exactly after what was queued before it.
struct TurnEventSender {
  support::UnboundedSender<TurnQueueItem> queue;

  /// Queues `payload` for the ingress worker; never waits. False when the worker is gone.
  bool send(core::EventPayload payload);
  /// Waits until every event queued before this call has been handled; at once when the
  /// worker is gone. Gives AsyncError::cancelled when `token` fires first.
  support::Awaitable<std::expected<void, support::AsyncError>> flush(support::CancellationToken token);
};

/// One turn's publication state, shared by the turn task, the step loop, the tool pipeline
/// and the ingress worker.
class TurnPublisher {
 public:
  /// The attempts a queued event gets before it is dropped.
  static constexpr int kMaxAttempts = 3;

  TurnPublisher(std::shared_ptr<Session> session, std::string turn_id);

  const std::shared_ptr<Session>& session() const { return session_; }
  const std::string& turn_id() const { return turn_id_; }
  /// Whether an `error_occurred` was published live during the turn.
  bool error_reported() const { return error_reported_.load(); }

  /// Publishes `payload` under the turn id to live subscribers only.
  void publish_live(core::EventPayload payload);
  /// Sets `error_reported` and publishes a live `error_occurred`.
  void publish_error(std::string message, std::int32_t code, bool recoverable);
  /// Stores `payload` under the turn id, publishes the stored event and keeps the turn's
  /// read model current. A failed append also publishes a live `error_occurred`.
  support::Awaitable<std::expected<core::Event, SessionError>> publish_durable(core::EventPayload payload);
  /// The turn's read model (shared, not copied).
  support::Awaitable<std::expected<SharedReadModel, SessionError>> cached_read_model();
  /// Forgets the turn's read model; the next `cached_read_model` checks storage again.
  support::Awaitable<void> invalidate_cached_read_model();
  /// Reloads the read model from storage and makes it the turn's.
  support::Awaitable<std::expected<void, SessionError>> reload_cached_read_model();

  /// Handles one queued event: live-only kinds are published, the rest stored with up to
  /// `kMaxAttempts` attempts (an event whose append succeeded is never appended again).
  support::Awaitable<void> publish_turn_event(core::EventPayload payload);

  /// The wait before attempt `attempt + 1` of a queued event (tests shorten it).
  std::chrono::milliseconds retry_step{50};

 private:
  struct DurableOutcome {
    std::expected<core::Event, SessionError> stored;
    /// Set when the append succeeded but keeping the read model current failed.
    std::optional<SessionError> cache_error;
  };
  support::Awaitable<DurableOutcome> publish_durable_detailed(core::EventPayload payload);

  std::shared_ptr<Session> session_;
  std::string turn_id_;
  std::atomic<bool> error_reported_{false};
  support::AsyncMutex cache_mutex_;
  bool cache_filled_ = false;
};

/// The ingress worker: stores queued events strictly in queue order and answers flush
/// requests once everything queued before them is handled; ends when every sender is gone
/// and the queue is empty.
support::Awaitable<void> run_ingress_worker(support::Receiver<TurnQueueItem> queue,
                                            std::shared_ptr<TurnPublisher> publisher);

/// Publishes `assistant_message_started` once per message: when `*started` is false it
/// publishes and sets it.
void ensure_message_started(TurnPublisher& publisher, const std::string& message_id, bool* started);

}  // namespace quorvane::session
