// The conversation snapshot a `session_resumed` message carries, built from a session's read
// model (used on resume, reload, fork and after a manual compaction), and the pure halves of
// a fork: reading its event cursor and cutting the stored events at it.
#pragma once

#include "core/server_message.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/event.hpp"
#include "storage/read_model.hpp"

namespace quorvane::server::handler {

/// The snapshot of `model`: id, cursor ("0" without events), display messages, model,
/// working directory and child-session views.
core::ResumeSnapshot session_snapshot_view(const storage::SessionReadModel& model);

/// The client views of a read model's child-session links.
std::vector<core::AgentSessionView> agent_session_views(const std::vector<storage::AgentSessionLinkView>& links);

/// A fork cursor's event number: decimal digits with one optional leading "+", within 64
/// bits; none when the text is refused.
std::optional<std::uint64_t> parse_fork_cursor(std::string_view cursor);

/// The events whose sequence number is at most `cursor`, in order (an event without a
/// number is kept).
std::vector<core::Event> retain_events_up_to(std::vector<core::Event> events, std::uint64_t cursor);

}  // namespace quorvane::server::handler
