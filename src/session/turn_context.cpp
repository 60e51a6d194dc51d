// Hook contexts of a turn.
#include "session/turn_context.hpp"

namespace quorvane::session {

HookContext hook_context(const TurnContext& context) {
  HookContext out;
  out.session_id = context.session_id;
  out.working_dir = context.working_dir;
  out.model_id = context.model_id;
  out.has_parent_session = context.has_parent_session;
  out.events = context.event_sender ? context.event_sender->get() : nullptr;
  return out;
}

HookContext hook_context_for_turn(const TurnContext& context, std::string user_input, std::string assistant_text) {
  auto out = hook_context(context);
  out.user_input = std::move(user_input);
  out.assistant_text = std::move(assistant_text);
  return out;
}

}  // namespace quorvane::session
