// The fixed parts of a recap: the instruction sent to the main model after the
// conversation, the request built from a session's read model, and the cleaning of the
// model's answer (tool-call markup some models write as text is cut out).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::core::llm {
struct LlmMessage;
}
namespace quorvane::storage {
struct SessionReadModel;
}

namespace quorvane::server::handler {

/// The instruction that ends every recap request.
inline constexpr std::string_view kRecapPrompt =
    "The user stepped away and is coming back. Write exactly 1-3 short summary. Start by stating the high-level "
    "task \u2014 what they are building or debugging, not implementation details. Next: the concrete next step. "
    "\n                            Skip status reports and commit recaps.";

/// The request of a recap: the system prompt when there is one, the prepared conversation
/// (context messages, then messages) and the instruction as a user message.
std::vector<core::llm::LlmMessage> recap_request_messages(const storage::SessionReadModel& model);

/// The answer with every markup span removed: an answer without the opening marker is kept
/// byte for byte; otherwise each span from an opening marker to the first ">" from its
/// closing marker on is cut (to the next line feed when no closing marker follows, to the
/// end when neither follows) and the result is trimmed.
std::string clean_recap_answer(std::string_view answer);

}  // namespace quorvane::server::handler
