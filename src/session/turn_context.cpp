// Hook contexts of a turn.
#include "session/turn_context.hpp"

#include "session/turn_publish.hpp"

namespace quorvane::session {

// Builds the context that extension hooks receive from the fields of a running turn; the turn
// variant extends the plain one with the input and output texts. The event sender is looked up in
// its slot on each call, so a context built while the slot is empty carries none.
std::optional<support::UnboundedSender<core::EventPayload>> turn_event_sender(const TurnContext& context) {
  auto sender = context.event_sender ? context.event_sender->get() : nullptr;
  if (!sender) return std::nullopt;
  return sender->events;
}

HookContext hook_context(const TurnContext& context) {
  HookContext out;
  out.session_id = context.session_id;
  out.working_dir = context.working_dir;
  out.model = context.model_id;
  out.has_parent = context.has_parent_session;
  out.event_sender = turn_event_sender(context);
  return out;
}

HookContext hook_context_for_turn(const TurnContext& context, std::string user_input, core::SharedText assistant_text) {
  auto out = hook_context(context);
  out.turn_input = std::move(user_input);
  out.turn_output = std::move(assistant_text);
  return out;
}

}  // namespace quorvane::session
