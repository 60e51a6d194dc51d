// Display texts of the turn error.
#include "session/turn_error.hpp"

#include <fmt/format.h>

namespace quorvane::session {

// Answers questions about a turn's error by looking at which alternative its variant holds. Only a
// model error can count as a too long prompt here: CompactExhausted does not, although its text
// says much the same. The display text comes from one visitor that either passes on the inner
// error's text or adds a fixed prefix.
bool TurnError::is_prompt_too_long() const {
  const auto* llm = std::get_if<Llm>(&value);
  return llm != nullptr && llm->error.kind == core::LlmError::Kind::PromptTooLong;
}

std::string TurnError::to_string() const {
  // There is one overload per alternative and no catch-all, so a new alternative in the variant
  // does not compile until it gets a text here.
  struct Text {
    std::string operator()(const Llm& e) const { return e.error.to_string(); }
    std::string operator()(const Tool& e) const { return fmt::format("Tool error: {}", e.error.to_string()); }
    std::string operator()(const Extension& e) const {
      return fmt::format("Extension error: {}", e.error.to_string());
    }
    std::string operator()(const Session& e) const { return e.error.to_string(); }
    std::string operator()(const CompactExhausted&) const {
      return "prompt is still too long after reactive compaction";
    }
    std::string operator()(const StreamEndedUnexpectedly&) const { return "LLM stream ended unexpectedly"; }
    std::string operator()(const Aborted&) const { return "turn aborted"; }
    std::string operator()(const ProviderBlocked& e) const {
      return fmt::format("provider blocked request: {}", e.reason);
    }
    std::string operator()(const TaskJoin& e) const { return fmt::format("tool task join failed: {}", e.detail); }
    std::string operator()(const ModelCacheEmpty&) const { return "turn model cache not populated"; }
  };
  return std::visit(Text{}, value);
}

}  // namespace quorvane::session
