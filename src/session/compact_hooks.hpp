// The compaction hooks as the session sees them: why a compaction runs, what the pre- and
// post-compaction hooks receive and answer, and the dispatcher interface the extension
// hooks implement.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "context/compaction/assemble.hpp"
#include "core/error.hpp"
#include "support/async/runtime.hpp"

namespace quorvane::session {

/// Why a compaction runs.
enum class CompactTrigger : std::uint8_t { AutoThreshold = 0, ManualCommand = 1, ReactivePromptTooLong = 2 };

/// The stored text: "auto_threshold", "manual_command", "reactive_prompt_too_long".
std::string_view trigger_text(CompactTrigger trigger);
/// The log name: "AutoThreshold", "ManualCommand", "ReactivePromptTooLong".
std::string_view trigger_debug_name(CompactTrigger trigger);

/// The input of one compact hook dispatch.
struct CompactHookInput {
  /// "pre_compact" or "post_compact".
  std::string hook;
  std::string session_id;
  std::string working_dir;
  /// The session's model id, the further text extensions see of the session.
  std::string model_id;
  std::uint64_t message_count = 0;
  CompactTrigger trigger = CompactTrigger::AutoThreshold;
  /// Only for "post_compact".
  std::optional<context::compaction::CompactResult> result;
};

/// What the compact hooks answered.
struct CompactHookOutcome {
  /// No hook contributed.
  struct NoContributions {};
  /// A hook refused the compaction.
  struct Blocked {
    std::string reason;
  };
  /// Instruction texts in dispatch order.
  struct Contributions {
    std::vector<std::string> instructions;
  };
  std::variant<NoContributions, Blocked, Contributions> value;
};

/// The extension runner's compact hook dispatch, as the session sees it.
class CompactHookDispatcher {
 public:
  virtual ~CompactHookDispatcher() = default;
  /// Dispatches `input` to the subscribed extensions under the runner's time limit.
  virtual support::Awaitable<std::expected<CompactHookOutcome, core::ExtensionError>> dispatch_compact_hooks(
      CompactHookInput input) = 0;
};

}  // namespace quorvane::session
