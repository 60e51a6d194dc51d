// The two session-state enumerations every layer shares: what a session is doing and how a
// child session's run stands, with their JSON names (the read model, its snapshots and the
// client records all use these).
#pragma once

#include <array>
#include <string_view>

#include "core/json/json.hpp"

namespace quorvane::core {

/// What a session is doing, in code order; `Idle` at creation.
enum class SessionPhase { Idle, Thinking, Streaming, CallingTool, Compacting, Error };

/// The state of a child session (its link in the parent), in code order.
enum class AgentSessionStatus { Running, Completed, Failed };

}  // namespace quorvane::core

namespace quorvane::core::json {

template <>
struct EnumNames<SessionPhase> {
  static constexpr std::array<std::string_view, 6> names = {"idle",         "thinking",   "streaming",
                                                            "calling_tool", "compacting", "error"};
};

template <>
struct EnumNames<AgentSessionStatus> {
  static constexpr std::array<std::string_view, 3> names = {"running", "completed", "failed"};
};

}  // namespace quorvane::core::json
