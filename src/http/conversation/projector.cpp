// The conversation projector's rules, one branch per kind of client fan-out item.
#include "http/conversation/projector.hpp"

#include <type_traits>

#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "core/payload.hpp"
#include "http/conversation/sse.hpp"

namespace quorvane::http::conversation {

namespace p = core::payload;

// Turns fan-out messages into envelope strings that are ready to send. project sorts a message by
// kind: an event of the seeded session goes to own_event, which may yield several deltas, an event
// of another session goes to child_event, which yields at most one, and a few other kinds are
// handled in place. These steps share seed_ and cached_cursor_, which change as items pass, so
// items have to be projected one at a time and in arrival order.
ConversationProjector::ConversationProjector(ProjectorSeed seed, LatestCursorSource latest_cursor)
    : seed_(std::move(seed)), latest_cursor_(std::move(latest_cursor)) {}

std::string ConversationProjector::envelope(std::string cursor, ConversationDelta delta) const {
  return sse_envelope_event(ConversationEnvelope{seed_.session_id, Cursor{std::move(cursor)}, std::move(delta)});
}

support::Awaitable<std::string> ConversationProjector::current_cursor() {
  if (cached_cursor_) co_return *cached_cursor_;
  std::string latest = "0";
  if (latest_cursor_) {
    auto reading = latest_cursor_();
    latest = co_await std::move(reading);
  }
  // A "0" is kept as well, so the source is not asked again; the next own event with a seq
  // overwrites it.
  cached_cursor_ = latest;
  co_return latest;
}

support::Awaitable<std::vector<std::string>> ConversationProjector::own_event(core::Event event) {
  std::vector<std::string> out;
  // The subscription can overlap the replay. With a last replayed seq of 40, event 40 is dropped
  // here and 41 goes on; an event without a seq passes.
  if (event.seq && seed_.last_replayed_seq && *event.seq <= *seed_.last_replayed_seq) co_return out;
  // Set before the deltas are made, so that this very message already counts as content. Nothing
  // here sets the flag back.
  if (std::holds_alternative<p::UserMessage>(event.payload) ||
      std::holds_alternative<p::AssistantMessageCompleted>(event.payload)) {
    seed_.conversation_has_content = true;
  }
  // Runs even for an event that yields no deltas, because child_event recognises a session only by
  // what seed_.tracking holds.
  track_agent_session(seed_.tracking, event);
  // Stands before the early return, so an event without deltas still moves the cursor that later
  // items without a seq are stamped with.
  if (event.seq) cached_cursor_ = cursor_text(*event.seq);
  auto deltas = deltas_for_event(event, seed_.conversation_has_content);
  if (deltas.empty()) co_return out;
  std::string cursor;
  if (event.seq) {
    cursor = cursor_text(*event.seq);
  } else {
    auto reading = current_cursor();
    cursor = co_await std::move(reading);
  }
  for (auto& delta : deltas) out.push_back(envelope(cursor, std::move(delta)));
  co_return out;
}

std::optional<ConversationDelta> ConversationProjector::child_event(const core::Event& event) {
  auto& tracking = seed_.tracking;
  if (const auto* continued = std::get_if<p::SessionContinuedFromCompaction>(&event.payload)) {
    // The child goes on under a new session id and is still reported as the child it was
    // spawned as.
    auto owner = tracking.owner.find(continued->parent_session_id);
    // If child "a" goes on as session "b", owner changes from {a: a} to {b: a} and current[a]
    // becomes "b". The name is moved out before the erase, which ends the iterator. Later events
    // of the old session id find no owner and are ignored.
    if (owner != tracking.owner.end()) {
      std::string child = std::move(owner->second);
      tracking.owner.erase(owner);
      tracking.current[child] = event.session_id;
      tracking.owner[event.session_id] = child;
    }
    return std::nullopt;
  }
  auto owner = tracking.owner.find(event.session_id);
  if (owner == tracking.owner.end()) return std::nullopt;
  const std::string child = owner->second;

  std::optional<SessionPhase> phase;
  std::optional<std::string> tool;
  std::visit(
      [&](const auto& payload) {
        using P = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<P, p::AgentRunStarted> || std::is_same_v<P, p::TurnStarted> ||
                      std::is_same_v<P, p::ToolCallCompleted>) {
          phase = SessionPhase::Thinking;
        } else if constexpr (std::is_same_v<P, p::AssistantMessageStarted> ||
                             std::is_same_v<P, p::AssistantTextDelta>) {
          phase = SessionPhase::Streaming;
        } else if constexpr (std::is_same_v<P, p::AgentRunCompleted> || std::is_same_v<P, p::TurnCompleted>) {
          phase = SessionPhase::Idle;
        } else if constexpr (std::is_same_v<P, p::ToolCallStarted> || std::is_same_v<P, p::ToolCallRequested>) {
          phase = SessionPhase::CallingTool;
          tool = payload.tool_name;
        } else if constexpr (std::is_same_v<P, p::ErrorOccurred>) {
          phase = SessionPhase::Error;
        }
      },
      event.payload);
  if (!phase) return std::nullopt;
  // Each tool call names its tool, so a calling-tool phase is reported every time.
  if (*phase != SessionPhase::CallingTool) {
    // A run of text deltas thus gives a single Streaming update.
    auto last = tracking.phase.find(child);
    if (last != tracking.phase.end() && last->second == *phase) return std::nullopt;
  }
  // Recorded for tool calls too, so that the change away from one is seen. Streaming, Streaming,
  // CallingTool, CallingTool, Thinking gives four updates: only the second Streaming is dropped.
  tracking.phase[child] = *phase;
  ConversationAgentSession view;
  view.child_session_id = child;
  view.phase = *phase;
  view.current_tool = std::move(tool);
  return delta::AgentSessionUpdated{std::move(view)};
}

support::Awaitable<std::vector<std::string>> ConversationProjector::project(core::ServerMessage message) {
  std::vector<std::string> out;
  std::optional<ConversationDelta> single;
  if (auto* event = std::get_if<core::Event>(&message.value)) {
    if (event->session_id == seed_.session_id) {
      auto projecting = own_event(std::move(*event));
      out = co_await std::move(projecting);
      co_return out;
    }
    single = child_event(*event);
  } else if (const auto* result = std::get_if<core::ExtensionCommandResultPayload>(&message.value)) {
    // A fresh id for each result, so that running the same command twice appends two distinct
    // blocks.
    std::string id = "cmd-" + base::new_uuid_v4();
    if (result->is_error) {
      std::string text = base::is_blank(result->content) ? "/" + result->command_name + " failed" : result->content;
      single = delta::AppendBlock{block::Error{std::move(id), std::move(text)}};
    } else {
      single = delta::AppendBlock{block::SystemNote{std::move(id), result->content}};
    }
  } else if (const auto* status = std::get_if<core::StatusItemUpdatePayload>(&message.value)) {
    single = delta::StatusItemUpdate{status->id, status->text};
  } else if (std::holds_alternative<core::ExtensionRegistryChanged>(message.value)) {
    single = delta::ExtensionRegistryChanged{};
  }
  // Items that yield nothing leave before the cursor is needed, so they never cause a read of the
  // latest cursor.
  if (!single) co_return out;
  auto reading = current_cursor();
  std::string cursor = co_await std::move(reading);
  out.push_back(envelope(std::move(cursor), std::move(*single)));
  co_return out;
}

}  // namespace quorvane::http::conversation
