// The agent's size limits, for headers that only name them (option defaults, default
// arguments); the connection that enforces them is connection.hpp.
#pragma once

#include <cstddef>

namespace quorvane::acp {

/// Output the editor may leave unread before the agent stops reading its input: replies of
/// several thousand small requests, or a few seconds of a fast turn's updates, and small
/// against the memory of one prompt.
inline constexpr std::size_t kMaxQueuedOutputBytes = 4 * 1024 * 1024;

/// The longest line the agent reads (a prompt with pasted files stays well below it).
inline constexpr std::size_t kMaxLineBytes = 64 * 1024 * 1024;

}  // namespace quorvane::acp
