// Publication of a turn's events. Three routes, all bound to the turn's `TurnPublisher`:
// live only (streaming fragments and notices, never stored), durable and awaited (the step
// loop and the tool pipeline), and queued (extensions and tools that only hold the turn's
// `TurnEventSender`; the turn's ingress worker stores those one by one with retries). The
// publisher also keeps the turn's view of the session's read model and the flags that tell
// the turn task an `error_occurred` was already published or stored.
#pragma once

#include "session/live_session.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/event.hpp"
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

/// The flush requests of one turn waiting for their marker to pass the ingress worker. A
/// flush files its reply here and then queues a marker behind every event sent before it,
/// so events and flushes share one FIFO: a flush is answered exactly after what was queued
/// before it, while tools and extensions hold a plain payload sender.
struct FlushBoard {
  std::mutex mutex;
  std::deque<FlushReply> replies;
  /// The text a marker of this turn carries; a marker with any other text (which a tool
  /// cannot guess) is an ordinary event.
  std::string token;

  /// Whether `payload` is one of this turn's flush markers.
  bool is_marker(const core::EventPayload& payload) const;
  /// Whether `payload` is this turn's end marker.
  bool is_end_marker(const core::EventPayload& payload) const;
};

/// The queue sender that extensions and tools hold while a turn runs (their copies of
/// `events` go into hook and tool contexts).
struct TurnEventSender {
  support::UnboundedSender<core::EventPayload> events;
  std::shared_ptr<FlushBoard> board;

  /// Queues `payload` for the ingress worker; never waits. False when the worker is gone.
  bool send(core::EventPayload payload);
  /// Waits until every event queued before this call has been handled; at once when the
  /// worker is gone. Gives AsyncError::cancelled when `token` fires first.
  support::Awaitable<std::expected<void, support::AsyncError>> flush(support::CancellationToken token);
  /// Tells the worker that the turn is over: it handles what was queued before and ends,
  /// whoever still holds a copy of `events` (a background hook of the turn); what they send
  /// later is refused.
  void finish();
};

/// A new turn event queue: the shared sender, the worker's receiving end and the board
/// both use.
struct TurnEventQueue {
  std::shared_ptr<TurnEventSender> sender;
  support::Receiver<core::EventPayload> receiver;
  std::shared_ptr<FlushBoard> board;
};
TurnEventQueue make_turn_event_queue();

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
  /// Whether an `error_occurred` of the turn was stored (then the turn's closing error is
  /// not stored a second time).
  bool error_stored() const { return error_stored_.load(); }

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
  std::atomic<bool> error_stored_{false};
  support::AsyncMutex cache_mutex_;
  bool cache_filled_ = false;
};

/// The ingress worker: stores queued events strictly in queue order and answers flush
/// requests once everything queued before them is handled; ends at the end marker
/// (`TurnEventSender::finish`), or when every sender is gone and the queue is empty.
support::Awaitable<void> run_ingress_worker(support::Receiver<core::EventPayload> queue,
                                            std::shared_ptr<FlushBoard> board,
                                            std::shared_ptr<TurnPublisher> publisher);

/// Stores `assistant_message_started` once per message: when `*started` is false it stores
/// the event (durably, so that a conversation replayed in the middle of an answer knows the
/// block its text belongs to) and sets the flag. `started` must outlive the call.
support::Awaitable<std::expected<void, SessionError>> ensure_message_started(std::shared_ptr<TurnPublisher> publisher,
                                                                             std::string message_id, bool* started);

}  // namespace quorvane::session
