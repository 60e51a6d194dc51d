// Reading one stored line of a session log back into an Event, with the storage errors that a
// corrupted line gives.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quorvane::core {
struct Event;
}  // namespace quorvane::core

namespace quorvane::core::event_log {

/// Reads `line` (line number `line_number` of the log at `path`) as one event. A line that is
/// not an event gives StorageError::Io (invalid data) with the "failed to parse event" message;
/// an empty session_id gives StorageError::InvalidId; a timestamp in the first second of the
/// Unix epoch is only warned about (target quorvane_storage::event_log).
std::expected<Event, StorageError> parse_event_line(std::string_view line, const std::filesystem::path& path,
                                                    std::size_t line_number);

/// The content preview of a bad line: the line when at most 100 bytes, else its longest
/// prefix of at most 100 bytes ending on a character boundary, followed by "...".
std::string content_preview(std::string_view line);

}  // namespace quorvane::core::event_log
