// The server event bus: joins every live session's fan-out of stored events to the one
// server-wide client fan-out of `ServerMessage`s that front ends subscribe to. Each session
// handed out by the session manager gets one bus task ("server_event_bus_fanout") that
// republishes its events unchanged, in arrival order, and keeps a small record of the
// assistant message being streamed so that a client joining mid-message can be shown the
// text so far (`peek_live_message`).
#pragma once

#include "support/event_fanout.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/event.hpp"
#include "core/server_message.hpp"
#include "server/api/client_fanout.hpp"

namespace quorvane::session {
class Session;
class StreamingText;
}

namespace quorvane::server {

/// The assistant message being streamed in a session. Its text is read from the session's
/// streaming text, up to the deltas passed on (`shared_text` bytes), so that a long reply is
/// not held twice; deltas that the streaming text does not hold (published by others) and
/// the thinking are kept as the pieces they came in, so that they grow without moving what is
/// held already. `peek_live_message` joins them.
struct LiveMessage {
  std::string message_id;
  std::vector<std::string> text;
  std::vector<std::string> thinking;
  std::size_t shared_text = 0;
};

/// What `peek_live_message` returns: the thinking only when it is not empty.
struct LiveMessageView {
  std::string message_id;
  std::string text;
  std::optional<std::string> thinking;
  bool operator==(const LiveMessageView&) const = default;
};

/// One session's live record behind its own short mutex.
struct LiveMessageSlot {
  std::mutex mutex;
  std::optional<LiveMessage> message;
  /// The session's streaming text (none: every delta is kept as a piece).
  std::shared_ptr<const session::StreamingText> streaming;
  /// Updates the record for one event (a start replaces it, deltas append, the message's or
  /// the turn's end removes it).
  void apply(const core::Event& event);
};

/// One per server core, shared.
class ServerEventBus {
 public:
  explicit ServerEventBus(std::shared_ptr<ClientFanout> client_fanout);

  /// The server-wide client fan-out.
  const std::shared_ptr<ClientFanout>& client_fanout() const { return client_fanout_; }

  /// Starts the session's bus task unless one was started since its last `forget`.
  void spawn(const session::Session& session);
  /// A copy of the session's live message, if one is open.
  std::optional<LiveMessageView> peek_live_message(const std::string& session_id) const;
  /// Drops the session from the running set and its live record (session closed).
  void forget(const std::string& session_id);
  /// Whether a bus task was started for the session (and not forgotten since).
  bool is_running(const std::string& session_id) const;

 private:
  std::shared_ptr<ClientFanout> client_fanout_;
  mutable std::mutex running_mutex_;
  std::set<std::string> running_;
  mutable std::mutex live_mutex_;
  std::map<std::string, std::shared_ptr<LiveMessageSlot>> live_messages_;
};

}  // namespace quorvane::server
