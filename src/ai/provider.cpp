// Debug forms of model events.
#include "ai/provider.hpp"

#include <fmt/format.h>

namespace quorvane::ai {

// Tests the event's alternatives in turn; `{:?}` quotes and escapes each string, so a line break
// in the text prints as \n and the result stays on one line.
std::string LlmEvent::debug_string() const {
  if (auto* e = get_if<TextDelta>()) return fmt::format("TextDelta({:?})", e->text);
  if (auto* e = get_if<ThinkingDelta>()) return fmt::format("ThinkingDelta({:?})", e->text);
  if (auto* e = get_if<ToolCallStart>())
    return fmt::format("ToolCallStart({:?}, {:?}, {:?})", e->call_id, e->name, e->arguments);
  if (auto* e = get_if<ToolCallDelta>()) return fmt::format("ToolCallDelta({:?}, {:?})", e->call_id, e->arguments_delta);
  if (auto* e = get_if<Stop>()) return fmt::format("Stop({:?})", e->reason);
  if (auto* e = get_if<Error>()) return fmt::format("Error({:?})", e->message);
  // Reached only when the variant is valueless, as all six alternatives return above; a newly
  // added one would also land here.
  return "?";
}

}  // namespace quorvane::ai
