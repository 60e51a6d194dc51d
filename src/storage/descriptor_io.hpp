// The raw descriptor work the session files share: the error of the last failed system
// call, opening a file of the store that must be a regular file, and writing a whole buffer
// through interruptions and short writes.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace quorvane::storage {

/// `errno` as an error code of the generic category.
std::error_code last_error();

/// Opens `path` with `flags` when it is a regular file (symbolic links followed unless the
/// flags say otherwise). A FIFO, socket or device standing in a file's place is refused
/// with `support::FileErrc::not_regular_file` without waiting for a peer or reading a
/// stream that never ends; a directory is EISDIR. The caller owns the descriptor.
std::expected<int, std::error_code> open_regular(const std::filesystem::path& path, int flags);

/// Writes all of `data` to `fd`, retrying after EINTR and short writes.
std::expected<void, std::error_code> write_all(int fd, std::string_view data);

}  // namespace quorvane::storage
