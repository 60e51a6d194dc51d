// The conversation projector: one per conversation stream. After the replay, the stream
// hands it every item of its subscription to the server's client fan-out, in arrival order;
// it answers with the server-sent events to send for that item (possibly none). It keeps
// what concerns its stream: the session's own events (as conversation deltas), its child
// agent sessions' progress (as phase changes), extension command results, status items and
// registry changes. Not shared, no locks: it runs inside its stream's task.
#pragma once

#include "http/conversation/deltas.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/server_message.hpp"
#include "http/conversation/view.hpp"
#include "support/async/runtime.hpp"

namespace quorvane::http::conversation {

/// The session's latest cursor ("0" when it has none or storage fails).
using LatestCursorSource = std::function<support::Awaitable<std::string>()>;

/// Where a projector starts: seeded by the stream when it opens.
struct ProjectorSeed {
  std::string session_id;
  /// The highest `seq` the stream replayed; never changes.
  std::optional<std::uint64_t> last_replayed_seq;
  AgentTracking tracking;
  bool conversation_has_content = false;
};

/// Turns client fan-out items into the stream events of one session's stream.
class ConversationProjector {
 public:
  ConversationProjector(ProjectorSeed seed, LatestCursorSource latest_cursor);

  /// The stream events for one item, in sending order (each one `sse_envelope_event`).
  support::Awaitable<std::vector<std::string>> project(core::ServerMessage message);

  /// The cursor of the last own event with a `seq`, else the latest cursor from storage
  /// (read once, then kept).
  support::Awaitable<std::string> current_cursor();

  const std::string& session_id() const { return seed_.session_id; }
  std::optional<std::uint64_t> last_replayed_seq() const { return seed_.last_replayed_seq; }
  const AgentTracking& tracking() const { return seed_.tracking; }
  bool conversation_has_content() const { return seed_.conversation_has_content; }

 private:
  support::Awaitable<std::vector<std::string>> own_event(core::Event event);
  std::optional<ConversationDelta> child_event(const core::Event& event);
  std::string envelope(std::string cursor, ConversationDelta delta) const;

  ProjectorSeed seed_;
  LatestCursorSource latest_cursor_;
  std::optional<std::string> cached_cursor_;
};

}  // namespace quorvane::http::conversation
