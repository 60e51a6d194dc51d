// The session store's names and small shared helpers: file names inside a session
// directory, the extension directory name of child sessions, cursor text parsing, the
// store's time-stamp form, random ids, and private directory creation.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quorvane::storage {

/// A point in time with nanosecond precision, UTC.
using StoreTime = std::chrono::sys_time<std::chrono::nanoseconds>;

/// Names that are never session ids inside a `sessions` directory.
bool is_reserved_session_dir_name(std::string_view name);

/// "session-<id>.jsonl".
std::string log_file_name(std::string_view session_id);

/// The directory name of a child session's source extension: ASCII letters, digits, "-" and
/// "_" kept, every other byte written as "%" and two upper-case hex digits.
std::string extension_dir_name(std::string_view source_extension);

/// Reads a cursor text: an optional "+", then one or more ASCII digits fitting in 64 bits.
std::optional<std::uint64_t> parse_cursor(std::string_view text);

/// The number N of a snapshot file name "snapshot-N.json", or nullopt for any other name.
std::optional<std::uint64_t> parse_snapshot_file_name(std::string_view name);

/// "snapshot-<cursor>.json".
std::string snapshot_file_name(std::string_view cursor);

/// RFC 3339 in UTC with "+00:00": fraction of 3, 6 or 9 digits only when needed.
std::string format_store_time(StoreTime time);

/// The current UTC time with nanosecond precision.
StoreTime store_now();

/// A random version-4 UUID in lower-case hyphenated form.
std::string random_uuid();

/// Creates `dir` and its missing ancestors with mode 0700 (existing ones are left as they are).
std::error_code make_private_dirs(const std::filesystem::path& dir);

/// `make_private_dirs` without the flushes: the directories whose entries still need one are
/// appended to `to_flush` (see support::create_directories_unflushed).
std::error_code make_private_dirs_unflushed(const std::filesystem::path& dir,
                                            std::vector<std::filesystem::path>& to_flush);

/// A path as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

/// Whether `path` lies inside `root`: canonical forms (the nearest existing ancestor for a
/// path not yet created, symbolic links followed), lexical comparison when `root` cannot be
/// made canonical. A NUL in either path is never inside.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& root);

/// Whether one of the components of `path` is `name` ("subagents": a child session's folder).
bool has_component(const std::filesystem::path& path, std::string_view name);

}  // namespace quorvane::storage
