// Resume snapshots and fork cursors.
#include "server/api/snapshot_view.hpp"

#include <algorithm>

#include "core/keys.hpp"
#include "server/handler/decimal.hpp"

namespace quorvane::server::handler {
namespace {

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when a status is added to the storage enum.
core::AgentSessionStatus to_client(storage::AgentSessionStatus status) {
  switch (status) {
    case storage::AgentSessionStatus::Running: return core::AgentSessionStatus::Running;
    case storage::AgentSessionStatus::Completed: return core::AgentSessionStatus::Completed;
    case storage::AgentSessionStatus::Failed: return core::AgentSessionStatus::Failed;
  }
  // Reached only by a value outside the three named cases, which is then shown as Running.
  return core::AgentSessionStatus::Running;
}

// Converts by number, not by name: a phase added, removed or moved in one enum needs the same
// change in the other, or clients get the wrong phase without any error here.
core::SessionPhase to_client(storage::SessionPhase phase) {
  // Both enums list the phases in the same order.
  return static_cast<core::SessionPhase>(static_cast<int>(phase));
}

}  // namespace

std::vector<core::AgentSessionView> agent_session_views(const std::vector<storage::AgentSessionLinkView>& links) {
  std::vector<core::AgentSessionView> views;
  views.reserve(links.size());
  for (const auto& link : links) {
    core::AgentSessionView view;
    view.child_session_id = link.child_session_id;
    view.tool_call_id = link.tool_call_id;
    view.agent_name = link.agent_name;
    view.task = link.task;
    view.status = to_client(link.status);
    view.final_session_id = link.final_session_id;
    view.summary = link.summary;
    view.error = link.error;
    // A link without a phase leaves the view's phase as it was default-constructed.
    if (link.phase) view.phase = to_client(*link.phase);
    view.current_tool = link.current_tool;
    views.push_back(std::move(view));
  }
  return views;
}

core::ResumeSnapshot session_snapshot_view(const storage::SessionReadModel& model) {
  core::ResumeSnapshot snapshot;
  snapshot.session_id = model.session_id;
  snapshot.cursor = core::cursor_to_string(model.latest_seq);
  snapshot.messages.reserve(model.messages.size());
  for (const auto& entry : model.messages) snapshot.messages.push_back(core::SnapshotMessage::from_message(entry.message));
  snapshot.model_id = model.model_id;
  snapshot.working_dir = model.working_dir;
  snapshot.agent_sessions = agent_session_views(model.agent_sessions);
  return snapshot;
}

std::optional<std::uint64_t> parse_fork_cursor(std::string_view cursor) { return parse_unsigned_decimal(cursor); }

// Works on its own copy unless the caller moves the vector in. With numbers 1, 2, none, 3 and
// cursor 2, the result is 1, 2, none.
std::vector<core::Event> retain_events_up_to(std::vector<core::Event> events, std::uint64_t cursor) {
  // The presence test must come first, as reading an empty optional is undefined.
  std::erase_if(events, [cursor](const core::Event& e) { return e.seq && *e.seq > cursor; });
  return events;
}

}  // namespace quorvane::server::handler
