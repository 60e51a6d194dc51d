// The conversation snapshot: the whole conversation view of one session in one JSON
// document (title, cursor, phase, control state, blocks, child agent sessions), built from
// the session's read model and the assistant message it is streaming, if any. A client loads
// it, then follows the conversation stream from its cursor.
//
//   auto json = co_await load_conversation_snapshot(sessions, "s1");   // expected<std::string, SessionManagerError>
#pragma once

#include "http/conversation/view.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/async/awaitable.hpp"

namespace quorvane::server {
class SessionAccess;
struct LiveMessageView;
struct SessionManagerError;
}
namespace quorvane::storage {
struct SessionReadModel;
}

namespace quorvane::http::conversation {

/// The id prefix of message blocks in a snapshot ("snapshot-message-{position}").
inline constexpr std::string_view kSnapshotMessageIdPrefix = "snapshot-message-";

/// The snapshot document; members in their JSON order.
struct ConversationSnapshot {
  std::string session_id;
  std::string session_title;
  Cursor cursor;
  SessionPhase phase = SessionPhase::Idle;
  ControlState control;
  std::vector<ConversationBlock> blocks;
  std::vector<ConversationAgentSession> agent_sessions;
  bool operator==(const ConversationSnapshot&) const = default;
};

/// The snapshot of `model`, with `live` (the message the session streams now) as a last
/// streaming block.
ConversationSnapshot build_conversation_snapshot(const storage::SessionReadModel& model,
                                                 const std::optional<server::LiveMessageView>& live);

/// The snapshot as compact JSON.
std::string conversation_snapshot_json(const ConversationSnapshot& snapshot);

/// The session's title: its first own user prompt's first text, else the last component of
/// its working directory, else the directory itself.
std::string session_title(const storage::SessionReadModel& model);

/// The control state the snapshot shows for `model`.
ControlState snapshot_control(const storage::SessionReadModel& model);

/// Whether `model` holds what a crash or restart leaves of a turn: a turn phase still in
/// progress, a tool call without its result, or a child session still marked running. A
/// session showing none of these needs no repair before its snapshot is taken.
bool needs_stale_turn_repair(const storage::SessionReadModel& model);

/// Loads the read model of `session_id` and the live message (through the actor's session
/// access) and returns the snapshot JSON; the read model's error otherwise.
support::Awaitable<std::expected<std::string, server::SessionManagerError>> load_conversation_snapshot(
    std::shared_ptr<const server::SessionAccess> sessions, std::string session_id);

}  // namespace quorvane::http::conversation

namespace quorvane::core::json {

template <>
struct Record<http::conversation::ConversationSnapshot> {
  using T = http::conversation::ConversationSnapshot;
  static constexpr std::string_view name = "ConversationSnapshot";
  static constexpr auto fields = std::make_tuple(
      field("sessionId", &T::session_id), field("sessionTitle", &T::session_title), field("cursor", &T::cursor),
      field("phase", &T::phase), field("control", &T::control), field("blocks", &T::blocks),
      field("agentSessions", &T::agent_sessions));
};

}  // namespace quorvane::core::json
