// Display texts of the session error and the cursor reader.
#include "session/session_error.hpp"

#include <fmt/format.h>

namespace quorvane::session {

namespace {
// Formats a session error by visiting its variant, with one overload per alternative so that an
// alternative added without one fails to compile, and reads cursor texts into event sequence
// numbers.
struct Display {
  std::string operator()(const SessionError::Storage& e) const {
    return fmt::format("Storage error: {}", e.error.to_string());
  }
  std::string operator()(const SessionError::Extension& e) const {
    return fmt::format("Extension error: {}", e.error.to_string());
  }
  std::string operator()(const SessionError::InvalidCursor& e) const {
    return fmt::format("invalid session cursor (expected u64 event seq): {}", e.text);
  }
};
}  // namespace

std::string SessionError::to_string() const { return std::visit(Display{}, value); }

std::expected<std::uint64_t, SessionError> parse_cursor(std::optional<std::string> cursor) {
  if (!cursor) return 0;
  std::string_view digits = *cursor;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(SessionError::invalid_cursor(std::move(*cursor)));
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(SessionError::invalid_cursor(std::move(*cursor)));
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, so the value cannot wrap: at 1844674407370955161 a next
    // digit 5 gives that same number as the bound and passes, while 6 lowers the bound by one and
    // the text is refused.
    if (value > (UINT64_MAX - d) / 10) return std::unexpected(SessionError::invalid_cursor(std::move(*cursor)));
    value = value * 10 + d;
  }
  return value;
}

}  // namespace quorvane::session
