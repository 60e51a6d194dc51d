// Automatic compaction inside a running turn: once the turn engine has decided that the
// conversation must shrink, `auto_compact` asks the extensions for instructions, runs the
// model-backed compaction, restores operational context, records the compaction, accounts
// it on the circuit breaker, announces it to live subscribers, appends the deferred-tools
// reminder and reloads the turn's cached read model. Also the two small per-step helpers
// `refresh_system_prompt` and `current_seq`.
#pragma once

#include "session/session_error.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/payload_compaction.hpp"
#include "session/compact_tools.hpp"
#include "session/compact_trigger.hpp"
#include "support/async/awaitable.hpp"

namespace quorvane::session {
class Session;        // session/live_session.hpp
struct TurnContext;   // session/turn_context.hpp
class TurnPublisher;  // session/turn_publish.hpp
}  // namespace quorvane::session

namespace quorvane::session::compaction_coordinator {

/// The opening of the deferred-tools reminder, up to the first tool name.
inline constexpr std::string_view kDeferredToolsHeader =
    "<available-deferred-tools>\nDeferred tools are listed by name only. Use the matching discovery tool to fetch "
    "full schemas before calling one of these tools.\n";
/// The closing tag of the deferred-tools reminder.
inline constexpr std::string_view kDeferredToolsClose = "</available-deferred-tools>";

/// What the turn engine passes; the pointed-to turn structures are borrowed for the call.
struct AutoCompactRequest {
  std::shared_ptr<Session> session;
  std::optional<std::string> turn_id;
  TurnContext* turn_context = nullptr;
  const StepRequestContext* request_context = nullptr;
  const StepToolContext* tool_context = nullptr;
  /// The turn's publication; after a recorded compaction its read model is refreshed.
  std::shared_ptr<TurnPublisher> publisher;
  /// None: the configured count.
  std::optional<std::uint64_t> keep_recent_turns;
  core::CompactStrategy strategy = core::CompactAuto{};
  std::uint64_t base_event_seq = 0;
  bool enabled = true;
  bool use_llm = true;
  bool force = false;
  CompactTrigger trigger = CompactTrigger::AutoThreshold;
};

/// The conversation the turn continues with, and whether a compaction was recorded.
struct AutoCompactOutcome {
  std::vector<LlmMessage> messages;
  bool compacted = false;
};

/// Carries out one compaction; only reloading the read model after a recorded compaction
/// can fail the call.
support::Awaitable<std::expected<AutoCompactOutcome, core::StorageError>> auto_compact(AutoCompactRequest request);

/// The pre-compaction hook's instruction texts; empty when the dispatch fails or a hook blocks.
support::Awaitable<std::vector<std::string>> gather_compact_contributions(std::shared_ptr<Session> session,
                                                                         std::uint64_t message_count,
                                                                         CompactTrigger trigger);

/// Replaces `*system_prompt` by the stored prompt when one is stored and differs.
support::Awaitable<std::expected<void, core::StorageError>> refresh_system_prompt(std::shared_ptr<Session> session,
                                                                                  std::string session_id,
                                                                                  std::string* system_prompt);

/// The session's latest event sequence number, 0 for a session without events.
support::Awaitable<std::expected<std::uint64_t, SessionError>> current_seq(std::shared_ptr<Session> session);

/// The reminder message for `names`, or none when no name is deferred or nothing can discover them.
std::optional<LlmMessage> deferred_tools_reminder(const StepToolContext& tools);

}  // namespace quorvane::session::compaction_coordinator
