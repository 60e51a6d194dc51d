// The frame the six file tools share: the one path rule (join onto the working directory,
// then lexical normalisation, used both for the resource key and for the path that is
// opened), result building with the call's duration, the blocking hand-off, the file
// snapshots behind `edit`'s stale check, and two text routines.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "core/error.hpp"
#include "core/json/nlohmann.hpp"
#include "core/tool_result.hpp"
#include "support/async/blocking.hpp"
#include "tools/tool.hpp"

namespace quorvane::tools::files {

// The system's one UTF-8 layer, under the names the file tools use.
using base::utf8_advance;
using base::utf8_floor;
using base::utf8_lossy;
using base::utf8_valid;

/// The path a file tool works on: `path` when it begins with "/", else `working_dir` joined
/// with it; then ".", empty components and ".." are resolved lexically (never above "/"),
/// and finally every symbolic link among the directories and the last component that exist
/// is resolved (`support::resolve_links`). The same text is opened, reported and (through
/// `core::normalize_tool_path`) used as key, so a link cannot lead a call's access outside
/// what its key says.
std::string resolve_tool_path(std::string_view working_dir, std::string_view path);

/// The lexical part of `resolve_tool_path` alone: joined and normalised, no disk access.
std::string join_tool_path(std::string_view working_dir, std::string_view path);

/// The reader's error for a path argument holding a NUL character (which the system calls
/// would cut short), or none.
std::optional<std::string> path_argument_error(std::string_view path);

/// The resource key of a resolved path.
std::string resource_key(std::string_view resolved);

/// The start of one call, for its `duration_ms`.
struct CallClock {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  /// Whole milliseconds since the start (0 if the clock went back).
  std::uint64_t elapsed_ms() const;
};

/// A result with `call_id` (empty when absent), `duration_ms`, and `error` = `content` when
/// `is_error`.
core::ToolResult make_result(const std::optional<std::string>& call_id, std::string content, bool is_error,
                             std::map<std::string, nlohmann::json> metadata, const CallClock& clock);

/// Runs `fn` (which yields a `ToolOutcome`) on the blocking pool.
template <class F>
boost::asio::awaitable<ToolOutcome> run_blocking_tool(F fn) {
  auto outcome = co_await support::run_blocking(std::move(fn));
  if (!outcome) co_return std::unexpected(core::ToolError::execution("blocking task failed: " + outcome.error().message()));
  co_return std::move(*outcome);
}

/// The operating system's description of `err`.
std::string os_error_text(int err);

/// The snapshot of `path` (size, modification time, SHA-256); the error is the OS text.
std::expected<FileSnapshot, std::string> snapshot_file(const std::string& path);

/// Takes the snapshot of `path` and records it in `store` when present.
std::expected<FileSnapshot, std::string> record_read_snapshot(FileReadState* store, const std::string& path);

/// Whether `recorded` still describes the file that `fresh` was taken of.
bool snapshot_is_current(const FileSnapshot& recorded, const FileSnapshot& fresh);

/// `text` with the characters `a` and `b` replaced by `r`.
std::string normalize_quotes(std::string_view text, char32_t a, char32_t b, char32_t r);

/// `text` with tab, line feed, carriage return and backslash written as escapes.
std::string escape_control_chars(std::string_view text);

/// Opens `path` for reading without ever blocking on a special file: a FIFO, socket or
/// device is refused with a text naming what it is, a directory with the is-a-directory
/// text. The returned descriptor is the caller's to close.
std::expected<int, std::string> open_regular_file(const std::string& path);

/// What a non-regular file is ("a FIFO", "a socket", "a character device", ...), for the
/// refusal texts; empty for a regular file or a directory.
std::string special_file_kind(unsigned mode);

/// Reads a whole file into `out`; refuses files above `limit` bytes with a text that says so.
std::expected<void, std::string> read_file_bounded(const std::string& path, std::uint64_t limit, std::string& out);

/// Whole-file reads of `edit`, `patch` and `write`'s previous content stop at this size.
inline constexpr std::uint64_t kMaxWholeFileBytes = 64ull << 20;

}  // namespace quorvane::tools::files
