// Replacing a file's content without ever leaving it half-written: the new bytes go to a
// temporary sibling that is flushed to disk and renamed over the target, keeping the
// target's permission bits (and owner where allowed). Through a symbolic link the link's
// target is replaced; a file with several hard links is written in place so that every
// link keeps seeing it; where the directory refuses a new entry, the file is written in place.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quorvane::tools::files {

/// Writes `data` as the whole content of `path` (created with 0666 less the umask when
/// missing); the error is the operating system's description.
std::expected<void, std::string> replace_file_contents(const std::string& path, std::string_view data);

}  // namespace quorvane::tools::files
