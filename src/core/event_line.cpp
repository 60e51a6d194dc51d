// The session log line reader: trims the line, reads it as an Event with the strict reader,
// and maps failures to the storage errors that callers show for a corrupted session file.
#include "core/event_line.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/event.hpp"
#include "log/log.hpp"

namespace quorvane::core::event_log {
namespace {

constexpr std::string_view kTarget = "quorvane_storage::event_log";

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string content_preview(std::string_view line) {
  if (line.size() <= 100) return std::string(line);
  std::size_t cut = 100;
  while (cut > 0 && is_continuation(line[cut])) --cut;
  return std::string(line.substr(0, cut)) + "...";
}

std::expected<Event, StorageError> parse_event_line(std::string_view line, const std::filesystem::path& path,
                                                    std::size_t line_number) {
  std::string_view trimmed = base::trim_white_space(line);
  auto event = json::read<Event>(trimmed);
  if (!event) {
    return std::unexpected(StorageError::io(
        IoErrorKind::invalid_data,
        fmt::format("failed to parse event at {}:{} (content: '{}'). The session file may be corrupted. "
                    "Original error: {}",
                    path.string(), line_number, content_preview(trimmed), event.error().to_string())));
  }
  if (event->session_id.empty())
    return std::unexpected(
        StorageError::invalid_id(fmt::format("event at {}:{} has empty session_id", path.string(), line_number)));
  if (event->timestamp.seconds == 0)
    log::warn(kTarget, fmt::format("Event at {}:{} has epoch-zero timestamp; may indicate corruption",
                                   path.string(), line_number));
  return std::move(*event);
}

}  // namespace quorvane::core::event_log
