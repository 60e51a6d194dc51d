// The conversation stream of one session: what `GET /api/sessions/{id}/stream` sends. It
// opens from the client's cursor (replaying what was stored after it, or asking the client
// to reload the snapshot when the cursor cannot be used), then forwards what happens live
// through its projector, with a keep-alive comment whenever it has been quiet for a while.
// It is free of the HTTP library: it writes text chunks to a sink the route provides.
//
//   auto opened = co_await open_conversation_stream(stream_sources(actor.sessions(), fanout), id, cursor);
//   if (!opened) -> 404 session_not_found
//   co_await (*opened)->run(sink, shutdown_token, client_gone_token);
//
// A client that stops reading cannot make the server hold its backlog without bound: past
// `max_queued_items` waiting items or `max_queued_bytes` of waiting text the stream drops
// them, unsubscribes, and ends with `rehydrateRequired` (the client reloads the snapshot and
// reconnects); a client that does not take even that within `overflow_grace` is cut off.
#pragma once

#include "server/api/session_access.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/event.hpp"
#include "core/server_message.hpp"
#include "http/conversation/projector.hpp"
#include "server/api/client_fanout.hpp"
#include "support/async/awaitable.hpp"
#include "support/async/fifo.hpp"
#include "support/async/queue.hpp"

namespace quorvane::support {
class CancellationToken;
}
namespace quorvane::server {
class SessionAccess;
struct LiveMessageView;
}

namespace quorvane::http::conversation {

/// How long a stream may stay silent before it sends a keep-alive comment.
inline constexpr std::chrono::seconds kKeepAliveInterval{15};

/// How many fan-out items a stream holds for its client before it gives up on it. A client
/// that reads keeps this near zero; a long turn's burst of text deltas stays far below it.
/// A client that has stopped reading would otherwise make the server keep every event of
/// every session in memory for as long as its connection stays open.
inline constexpr std::size_t kMaxQueuedStreamItems = 10000;

/// How many bytes of waiting items (their texts and a fixed share per item) a stream holds
/// for its client. A reading client keeps this near zero; a client that has stopped reading
/// during one maximal reply would otherwise hold that whole reply, as deltas and again as
/// the finished message, once per stream. One item counts at most half of it, so a message
/// larger than the bound still reaches a client that reads.
inline constexpr std::size_t kMaxQueuedStreamBytes = 4u * 1024u * 1024u;

/// How long a write must wait on the client before the stream counts its backlog against the
/// byte bound: the bound is for a client that does not take what is written, and a backlog
/// that grows while the server's own writer is busy (a burst of large deltas that arrives
/// faster than it is framed) is no sign of one.
inline constexpr std::chrono::milliseconds kStalledWrite{500};

/// How many times the byte bound a backlog may reach while the client takes every write, before
/// the stream gives up on it all the same: what a writer that cannot keep up may hold.
inline constexpr std::size_t kBusyWriterBoundFactor = 8;

/// How long a stream that fell behind waits for its client to take the write under way and
/// the closing `rehydrateRequired` before it ends without them (and frees what they hold).
inline constexpr std::chrono::seconds kOverflowGrace{30};

/// What a stream may be told (tests shorten the keep-alive and the cap).
struct StreamOptions {
  /// Silence after which a keep-alive comment is sent (restarted by every event sent).
  std::chrono::steady_clock::duration keep_alive = kKeepAliveInterval;
  /// Waiting items beyond which the stream ends with `rehydrateRequired`.
  std::size_t max_queued_items = kMaxQueuedStreamItems;
  /// Waiting bytes beyond which the stream ends with `rehydrateRequired`, once a write has
  /// waited `stalled_write` on the client (or `kBusyWriterBoundFactor` times as many at once).
  std::size_t max_queued_bytes = kMaxQueuedStreamBytes;
  /// How long a write waits on the client before the backlog counts against the byte bound.
  std::chrono::steady_clock::duration stalled_write = kStalledWrite;
  /// How long a stream that fell behind may still take to send its last event.
  std::chrono::steady_clock::duration overflow_grace = kOverflowGrace;
};

/// The bytes a waiting fan-out item is counted at against `max_queued_bytes`: the texts it
/// carries and a fixed share for the rest.
std::size_t queued_bytes_of(const core::ServerMessage& message);

/// What a stream reads: the session store, the live sessions and the client fan-out.
struct StreamSources {
  /// The stored events after a cursor.
  std::function<storage::StorageResult<std::vector<core::Event>>(std::string, std::string)> events_after;
  /// The session's latest stored cursor; none without events.
  std::function<storage::StorageResult<std::optional<std::string>>(std::string)> latest_cursor;
  /// The session's read model, or the failure's text.
  std::function<support::Awaitable<std::expected<storage::SessionReadModel, std::string>>(std::string)> read_model;
  /// The assistant message the session is streaming right now, if any.
  std::function<std::optional<server::LiveMessageView>(const std::string&)> peek_live;
  /// Looks at the session's read model in place when it is open in memory; false when not
  /// (or when unset).
  std::function<bool(const std::string&, const std::function<void(const storage::SessionReadModel&)>&)> visit_open;
  /// The stream's starting state stored beside the session's unchanged log, as views (null
  /// when none or when the session is open in memory); unset: never used.
  std::function<storage::StorageResult<storage::SharedModelViews>(std::string)> stored_views;
  /// The server's client fan-out.
  std::shared_ptr<server::ClientFanout> fanout;
};

/// The sources of a running server: the actor's session access and the client fan-out.
StreamSources stream_sources(std::shared_ptr<const server::SessionAccess> sessions,
                             std::shared_ptr<server::ClientFanout> fanout);

/// The session's latest cursor; "0" when it has none or storage fails (logged).
support::Awaitable<std::string> latest_cursor_or_zero(
    std::function<storage::StorageResult<std::optional<std::string>>(std::string)> latest_cursor,
    std::string session_id);

/// Whether `cursor` (after form decoding) is an unsigned 64-bit decimal: one optional
/// leading "+", then at least one digit and nothing else.
bool is_valid_stream_cursor(std::string_view cursor);

/// The deltas for one replayed event: finished blocks where live streaming sent many small
/// deltas, and the text streamed so far of a message that is still streaming.
std::vector<ConversationDelta> replay_deltas_for_event(const core::Event& event, bool conversation_has_content,
                                                       const std::optional<server::LiveMessageView>& live);

/// Why a stream did not open.
enum class StreamOpenError {
  /// The session does not exist or cannot be read.
  SessionNotFound,
};

/// One open conversation stream.
class ConversationStream {
 public:
  /// Writes one chunk; false when the client is gone.
  using Sink = std::function<support::Awaitable<bool>(std::string)>;

  ConversationStream(StreamSources sources, ProjectorSeed seed, std::vector<std::string> initial,
                     std::vector<core::Event> replay, support::Receiver<core::ServerMessage> subscription,
                     StreamOptions options, std::weak_ptr<server::ClientFanout> fanout = {});
  /// Leaves the fan-out: its queue for this stream is freed now, not at the next publication.
  ~ConversationStream();
  ConversationStream(const ConversationStream&) = delete;
  ConversationStream& operator=(const ConversationStream&) = delete;

  /// Sends the stream to `sink` until the fan-out is gone, the sink refuses a chunk, either
  /// token is cancelled (server shutting down, client gone), or the client fell too far
  /// behind (then `rehydrateRequired` is its last event).
  support::Awaitable<void> run(Sink sink, support::CancellationToken shutdown, support::CancellationToken client_gone);

  /// Ready-made stream events before the replay (empty, or one `rehydrateRequired`).
  const std::vector<std::string>& initial_events() const { return initial_; }
  /// The projector (seeded from the read model and the replay).
  const ConversationProjector& projector() const { return projector_; }

  /// What the writer takes from the fan-out (stream.cpp).
  struct Inbox;

 private:
  static support::Awaitable<bool> write(Inbox& inbox, const Sink& sink, std::string chunk);
  support::Awaitable<void> queue_replayed(core::Event event);
  bool passes_catch_up(const core::ServerMessage& message) const;

  StreamSources sources_;
  std::vector<std::string> initial_;
  std::size_t initial_next_ = 0;
  std::vector<core::Event> replay_;
  std::size_t replay_next_ = 0;
  support::Receiver<core::ServerMessage> subscription_;
  ConversationProjector projector_;
  StreamOptions options_;
  /// The fan-out `subscription_` came from, told when the stream leaves it.
  std::weak_ptr<server::ClientFanout> fanout_;
  support::Fifo<std::string> ready_;
  bool live_started_ = false;
  /// Whether the backlog once held enough that the heap is trimmed when the stream ends.
  bool held_large_backlog_ = false;
};

/// Opens the stream of `session_id` from the client's `cursor` (none: live only). Subscribes
/// to the fan-out before reading the replay, so nothing stored in between is missed.
support::Awaitable<std::expected<std::unique_ptr<ConversationStream>, StreamOpenError>> open_conversation_stream(
    StreamSources sources, std::string session_id, std::optional<std::string> cursor, StreamOptions options = {});

}  // namespace quorvane::http::conversation
