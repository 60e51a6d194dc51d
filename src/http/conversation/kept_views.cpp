// Deriving the conversation's kept views from a read model, and the stream seed's JSON form.
#include "http/conversation/kept_views.hpp"

#include "core/json/json.hpp"
#include "http/conversation/projector.hpp"
#include "http/conversation/snapshot.hpp"
#include "server/api/session_access.hpp"
#include "storage/read_model.hpp"

namespace quorvane::core::json {

// Derives from a session's read model the two texts kept beside it, the snapshot reply and the
// starting state of a stream, and turns the latter back into a projector seed. conversation_views
// reduces the model to a StreamSeedState and writes it as JSON; read_stream_seed_json restores
// that state, and apply_stream_seed puts it into the seed. The Record descriptions fix the JSON
// names used in both directions.
template <>
struct Record<http::conversation::StreamSeedLink> {
  using T = http::conversation::StreamSeedLink;
  static constexpr std::string_view name = "StreamSeedLink";
  static constexpr auto fields =
      std::make_tuple(field("childSessionId", &T::child_session_id), field("finalSessionId", &T::final_session_id),
                      field("running", &T::running), field("phase", &T::phase));
};

template <>
struct Record<http::conversation::StreamSeedState> {
  using T = http::conversation::StreamSeedState;
  static constexpr std::string_view name = "StreamSeedState";
  static constexpr auto fields = std::make_tuple(field("hasContent", &T::has_content), field("links", &T::links));
};

}  // namespace quorvane::core::json

namespace quorvane::http::conversation {

StreamSeedState stream_seed_state(const storage::SessionReadModel& model) {
  StreamSeedState state;
  state.has_content = !model.messages.empty();
  for (const auto& link : model.agent_sessions) {
    const bool running = link.status == AgentSessionStatus::Running;
    // A link that neither runs nor has a phase would leave no trace in apply_stream_seed, so it is
    // dropped; a finished one with a phase is kept for the phase alone.
    if (!running && !link.phase) continue;
    state.links.push_back(StreamSeedLink{link.child_session_id, link.final_session_id, running, link.phase});
  }
  return state;
}

void apply_stream_seed(const StreamSeedState& state, ProjectorSeed& seed) {
  seed.conversation_has_content = state.has_content;
  for (const auto& link : state.links) {
    if (link.running) {
      // After a move, child a with final session b gives current[a] = b and owner[b] = a; without
      // one both entries point a at itself.
      std::string now_in = link.final_session_id.value_or(link.child_session_id);
      seed.tracking.current[link.child_session_id] = now_in;
      seed.tracking.owner[now_in] = link.child_session_id;
    }
    if (link.phase) seed.tracking.phase[link.child_session_id] = *link.phase;
  }
}

std::string stream_seed_json(const StreamSeedState& state) { return core::json::to_compact(state); }

std::optional<StreamSeedState> read_stream_seed_json(std::string_view text) {
  auto state = core::json::read<StreamSeedState>(text);
  if (!state) return std::nullopt;
  return std::move(*state);
}

storage::SharedModelViews conversation_views(const storage::SessionReadModel& model) {
  // The check comes first so that neither text is built from a model whose stale turn is still
  // open.
  if (needs_stale_turn_repair(model)) return nullptr;
  auto views = std::make_shared<storage::ModelViews>();
  views->cursor = model.latest_seq;
  views->texts.emplace(kSnapshotReplyView, conversation_snapshot_json(build_conversation_snapshot(model, std::nullopt)));
  views->texts.emplace(kStreamSeedView, stream_seed_json(stream_seed_state(model)));
  return views;
}

}  // namespace quorvane::http::conversation
