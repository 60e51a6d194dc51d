// What every kind of compaction shares around the model run: recording a finished
// compaction in the session log (boundary, system prompt and continuation records, then a
// projection snapshot), the pre- and post-compaction extension hooks, and the conversation
// that is compacted.
#pragma once

#include "session/compact_trigger.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "context/compaction/assemble.hpp"
#include "core/error.hpp"
#include "core/payload_compaction.hpp"
#include "session/compact_tools.hpp"
#include "session/session_error.hpp"
#include "support/async/awaitable.hpp"

namespace quorvane::core {
struct Event;  // core/event.hpp
}

namespace quorvane::session {
class Session;  // session/live_session.hpp
}

namespace quorvane::session::compact {

/// The inputs of recording one compaction.
struct PersistRequest {
  core::CompactStrategy strategy;
  std::shared_ptr<Session> session;
  /// The compaction; its summary messages may already hold the restored context.
  context::compaction::CompactResult result;
  /// "auto_threshold", "manual_command" or "reactive_prompt_too_long".
  std::string trigger;
  /// The prompt the conversation continues under.
  std::string system_prompt;
  /// 16 lower-case hex digits of the prompt's FNV-1a hash.
  std::string fingerprint;
  std::optional<std::string> extra_system_prompt;
  /// The latest sequence number when the compaction was decided.
  std::uint64_t base_event_seq = 0;
};

/// A recorded compaction.
struct PersistedCompaction {
  /// The three stored events in append order, with their sequence numbers.
  std::vector<core::Event> events;
  std::uint64_t base_event_seq = 0;
  std::uint64_t messages_removed = 0;
};

/// Appends the three compaction records, drops the cached system prompt and saves a
/// projection snapshot. An append failure is the error (earlier records stay); once all
/// three records are stored the compaction is recorded, and a failing cursor read or
/// snapshot is only logged as a warning.
support::Awaitable<std::expected<PersistedCompaction, SessionError>> persist_compaction(PersistRequest request);

/// The pre-compaction hook: trimmed, non-empty instruction texts in dispatch order; a
/// blocking hook is `ExtensionError::Blocked` with its reason.
support::Awaitable<std::expected<std::vector<std::string>, core::ExtensionError>> collect_compact_contributions(
    std::shared_ptr<Session> session, std::uint64_t message_count, CompactTrigger trigger);

/// The post-compaction hook; only a failed dispatch is reported.
support::Awaitable<std::expected<void, core::ExtensionError>> dispatch_post_compact(
    std::shared_ptr<Session> session, std::uint64_t message_count, CompactTrigger trigger,
    context::compaction::CompactResult result);

/// The step's two lists joined in model order, system messages removed.
std::vector<LlmMessage> collect_conversation_messages(const StepRequestContext& request);

}  // namespace quorvane::session::compact
