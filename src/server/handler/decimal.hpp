// The one way the command handlers read a count or an event cursor typed by a user: ASCII
// digits with at most one leading "+", fitting in 64 bits. A lone sign, a minus sign, any
// other character and an overflow are refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvane::server::handler {

/// The value of `text` read as above, or none when it is refused (an empty text too).
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

}  // namespace quorvane::server::handler
