// What the conversation keeps beside a session's read model (storage/model_views.hpp): the
// snapshot reply as the route sends it when no message is streaming, and what a stream's
// projector starts from. Both are derived in one step, only from a model that shows no stale
// turn to close, so that a reader holding them answers exactly what a rebuild would.
//
//   auto views = sessions->open_model_views(id, conversation_views);
//   if (views && *views) reply(*(*views)->text(kSnapshotReplyView));
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/session_state.hpp"
#include "storage/model_views.hpp"

namespace quorvane::storage {
struct SessionReadModel;
}

namespace quorvane::http::conversation {

struct ProjectorSeed;

/// The name of the snapshot reply among the views.
inline constexpr std::string_view kSnapshotReplyView = "conversation-snapshot";
/// The name of the stream's starting state among the views.
inline constexpr std::string_view kStreamSeedView = "conversation-stream-seed";

/// One child session link as a stream's tracking needs it.
struct StreamSeedLink {
  std::string child_session_id;
  /// The session the child continues in (after a compaction), when it moved.
  std::optional<std::string> final_session_id;
  bool running = false;
  std::optional<core::SessionPhase> phase;
  bool operator==(const StreamSeedLink&) const = default;
};

/// What a stream's projector starts from, taken from a read model.
struct StreamSeedState {
  bool has_content = false;
  std::vector<StreamSeedLink> links;
  bool operator==(const StreamSeedState&) const = default;
};

/// The starting state of a stream of `model`'s session.
StreamSeedState stream_seed_state(const storage::SessionReadModel& model);

/// Fills `seed`'s content flag and child tracking from `state`.
void apply_stream_seed(const StreamSeedState& state, ProjectorSeed& seed);

/// The starting state as the views hold it, and back (none when the text does not read).
std::string stream_seed_json(const StreamSeedState& state);
std::optional<StreamSeedState> read_stream_seed_json(std::string_view text);

/// The conversation's views of `model` at its cursor; null when the model shows a stale turn
/// to close first (`needs_stale_turn_repair`).
storage::SharedModelViews conversation_views(const storage::SessionReadModel& model);

}  // namespace quorvane::http::conversation
