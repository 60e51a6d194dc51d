// The session log line reader: trims the line, reads it as an Event with the strict reader,
// and maps failures to the storage errors that callers show for a corrupted session file.
#include "core/event_line.hpp"

#include <fmt/format.h>

#include "log/log.hpp"

namespace quorvane::core::event_log {
namespace {

constexpr std::string_view kTarget = "quorvane_storage::event_log";

bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Decodes the UTF-8 character starting at `i` (length in `len`); invalid bytes decode as
// themselves so that they never count as white space.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (i + n > s.size()) n = 1;
  len = n;
  if (n == 1) return c;
  std::uint32_t cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len;
    if (!is_unicode_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_continuation(text[start])) --start;
    std::size_t len;
    std::uint32_t cp = decode_at(text, start, len);
    if (start + len != end || !is_unicode_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string content_preview(std::string_view line) {
  if (line.size() <= 100) return std::string(line);
  std::size_t cut = 100;
  while (cut > 0 && is_continuation(line[cut])) --cut;
  return std::string(line.substr(0, cut)) + "...";
}

std::expected<Event, StorageError> parse_event_line(std::string_view line, const std::filesystem::path& path,
                                                    std::size_t line_number) {
  std::string_view trimmed = trim_unicode_whitespace(line);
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
