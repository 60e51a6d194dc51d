// The request of one agent step: `build_step_request` brings the turn's copy of the system
// prompt up to date, decides whether the conversation must be compacted first (threshold and
// predicted growth against the model's limits, gated by the circuit breaker) and lets the
// compaction coordinator do it, cuts the system prompt into system messages, reminds the model
// when it keeps repeating one tool call, and lets the extensions' `before_provider_request`
// hooks inspect, extend, replace or block the request. Nothing added here is stored.
#pragma once

#include "session/turn_error.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config/resolve.hpp"
#include "core/llm/message.hpp"
#include "session/compact_tools.hpp"
#include "support/async/runtime.hpp"

namespace quorvane::ai {
class LlmProvider;
}
namespace quorvane::storage {
struct SessionReadModel;
}

namespace quorvane::session {

struct TurnContext;
class TurnToolState;
class TurnPublisher;

/// What one step sends, and to whom.
struct StepRequest {
  std::vector<core::llm::LlmMessage> messages;
  std::shared_ptr<ai::LlmProvider> provider;
};

/// The compaction decision's inputs and result, as a pure function (see `compaction_wanted`).
struct CompactionEstimate {
  std::uint64_t estimate = 0;   ///< E
  std::uint64_t threshold = 0;  ///< T
  std::uint64_t growth = 0;     ///< G (0 unless the prediction ran)
  bool wanted = false;
};

/// Whether the conversation (with a system prompt of `system_prompt_chars` characters) wants
/// compaction under `settings` and the model limits; `compactAutoEnabled` is not applied here.
CompactionEstimate compaction_wanted(std::uint64_t system_prompt_chars,
                                     const std::vector<core::llm::LlmMessage>& conversation,
                                     const core::config::RuntimeConfig& settings, std::uint64_t context_limit,
                                     std::uint64_t output_reserve);

/// The repetition reminder for `repeat_count` (3, 5 or 8) and the call signature, else none.
std::optional<std::string> repetition_reminder(std::uint32_t repeat_count, const std::optional<std::string>& signature);

/// The conversation of `model` as compaction reads it: its context messages, then its messages.
StepRequestContext step_conversation(const storage::SessionReadModel& model);

/// The turn's tools as compaction reads them: each with its deferral and discovery parts,
/// and the deferred tools loaded so far.
StepToolContext compaction_tools(const TurnToolState& state);

/// Builds the step's request; the pointed-to records are lent for the call.
support::Awaitable<std::expected<StepRequest, TurnError>> build_step_request(TurnContext* context,
                                                                             TurnToolState* state,
                                                                             std::string turn_id,
                                                                             std::shared_ptr<TurnPublisher> publisher);

}  // namespace quorvane::session
