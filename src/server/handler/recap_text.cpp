// Recap request and answer cleaning.
#include "server/handler/recap_text.hpp"

#include "base/utf8.hpp"
#include "core/llm/message.hpp"
#include "core/llm/prepare.hpp"
#include "storage/read_model.hpp"

namespace quorvane::server::handler {
namespace {

// "<" and "</" followed by two FULLWIDTH VERTICAL LINEs, "DSML" and two more.
constexpr std::string_view kOpenMarker = "<\uFF5C\uFF5CDSML\uFF5C\uFF5C";
// The slash after "<" keeps the two markers distinct: a search for one cannot match the other.
constexpr std::string_view kCloseMarker = "</\uFF5C\uFF5CDSML\uFF5C\uFF5C";

}  // namespace

std::vector<core::llm::LlmMessage> recap_request_messages(const storage::SessionReadModel& model) {
  std::vector<core::llm::LlmMessage> messages;
  if (model.system_prompt) messages.push_back(core::llm::LlmMessage::text(core::llm::LlmRole::System, *model.system_prompt));
  for (auto& m : core::llm::prepare_messages(model)) messages.push_back(std::move(m));
  messages.push_back(core::llm::LlmMessage::text(core::llm::LlmRole::User, std::string(kRecapPrompt)));
  return messages;
}

std::string clean_recap_answer(std::string_view answer) {
  if (answer.find(kOpenMarker) == std::string_view::npos) return std::string(answer);
  std::string out;
  std::size_t pos = 0;
  while (pos < answer.size()) {
    std::size_t open = answer.find(kOpenMarker, pos);
    if (open == std::string_view::npos) {
      out.append(answer.substr(pos));
      break;
    }
    out.append(answer.substr(pos, open - pos));
    // The first closing marker after the opening one ends the span, so further opening markers in
    // between are cut with it. Writing O and C for the markers, "aOxOyC>b" becomes "ab".
    std::size_t close = answer.find(kCloseMarker, open);
    if (close != std::string_view::npos) {
      std::size_t gt = answer.find('>', close);
      if (gt == std::string_view::npos) break;
      pos = gt + 1;
    } else {
      std::size_t line_end = answer.find('\n', open);
      if (line_end == std::string_view::npos) break;
      // The position stays on the line feed and not after it, so the line break survives: "aOx\nb"
      // becomes "a\nb". It still lies past the opening marker, so the loop moves forward.
      pos = line_end;
    }
  }
  return std::string(base::trim_white_space(out));
}

}  // namespace quorvane::server::handler
