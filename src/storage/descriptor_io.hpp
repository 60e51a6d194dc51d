// The raw descriptor work the session files share: the error of the last failed system
// call, and writing a whole buffer through interruptions and short writes. Store files are
// opened with `support::open_regular`.
#pragma once

#include <expected>
#include <string_view>
#include <system_error>

namespace quorvane::storage {

/// `errno` as an error code of the generic category.
std::error_code last_error();

/// Writes all of `data` to `fd`, retrying after EINTR and short writes.
std::expected<void, std::error_code> write_all(int fd, std::string_view data);

}  // namespace quorvane::storage
