// Replacing a file's content without ever leaving it half-written: the new bytes go to a
// temporary sibling that is flushed to disk and renamed over the target, keeping the
// target's permission bits (and owner where allowed). The path comes with its links already
// resolved, so a link found at it is refused. A file with several hard links (and one in a
// directory that refuses new entries) is rewritten in place so that every name keeps seeing
// it: its growth is reserved first and its old bytes are put back if the write fails, so it
// never ends up half new. FIFOs, sockets and devices are refused, never opened.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quorvane::tools::files {

/// Writes `data` as the whole content of `path` (created with 0666 less the umask when
/// missing); the error is the operating system's description.
std::expected<void, std::string> replace_file_contents(const std::string& path, std::string_view data);

}  // namespace quorvane::tools::files
