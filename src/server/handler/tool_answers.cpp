// The user's answers to tool calls that wait (approvals and the questions of a tool's own
// prompt): whichever front end gave one, it reaches the waiting call here.
#include <type_traits>

#include "server/handler/actor.hpp"
#include "server/handler/handlers.hpp"
#include "server/session_operations.hpp"

namespace quorvane::server::handler {

support::Awaitable<ToolAnswerOutcome> handle_tool_answer(std::shared_ptr<CommandActor> actor, ToolAnswer answer) {
  using Kind = ToolAnswerOutcome::Kind;
  auto control = actor->core.session_control;
  if (!control) co_return ToolAnswerOutcome{Kind::unavailable, {}};
  std::expected<void, core::SessionControlError> answered;
  if (const auto* decision = std::get_if<core::ApprovalDecision>(&answer.answer)) {
    auto responding = control->respond_tool_approval(answer.session_id, answer.session_id, answer.call_id, *decision);
    answered = co_await std::move(responding);
  } else {
    auto& answers = std::get<std::map<std::string, std::string>>(answer.answer);
    auto responding =
        control->respond_tool_ui(answer.session_id, answer.session_id, answer.call_id, std::move(answers));
    answered = co_await std::move(responding);
  }
  if (!answered) co_return ToolAnswerOutcome{Kind::refused, answered.error().to_string()};
  co_return ToolAnswerOutcome{Kind::taken, {}};
}

}  // namespace quorvane::server::handler
