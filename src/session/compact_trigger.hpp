// Why a compaction runs, for headers that only name the trigger; the compaction hooks the
// session dispatches are session/compact_hooks.hpp.
#pragma once

#include <cstdint>
#include <string_view>

namespace quorvane::session {

/// Why a compaction runs.
enum class CompactTrigger : std::uint8_t { AutoThreshold = 0, ManualCommand = 1, ReactivePromptTooLong = 2 };

/// The stored text: "auto_threshold", "manual_command", "reactive_prompt_too_long".
std::string_view trigger_text(CompactTrigger trigger);
/// The log name: "AutoThreshold", "ManualCommand", "ReactivePromptTooLong".
std::string_view trigger_debug_name(CompactTrigger trigger);

}  // namespace quorvane::session
