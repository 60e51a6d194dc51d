// The listing summary kept beside a session's log ("summary.json"): what the session list
// shows of a session that is not open, with the log length and change time it was taken
// at. A summary that still matches its log is used as it is; one the log has outgrown is
// brought up to date from the bytes appended since; anything else is taken anew from the
// whole log. The log stays the truth: the file is only a cache of it, written without a
// sync, and a damaged one is simply taken anew. It is written where the log is: when a
// session is created and when it closes; a listing only reads it, and hands any summary it
// had to take from a log to its caller for storing after the reply.
#pragma once

#include <expected>
#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>

#include "storage/session_repository.hpp"

namespace quorvane::storage {

/// The file name of the summary inside a session directory.
inline constexpr std::string_view kSummaryFileName = "summary.json";

/// How far `session_summary` may read to bring a summary up to date.
enum class SummaryScan {
  full,       ///< the whole log when no stored summary covers a part of it
  tail_only,  ///< only a stored summary's tail of at most `kSummaryTailBytes`; else nothing
};

/// The most that a `SummaryScan::tail_only` update reads.
inline constexpr std::uint64_t kSummaryTailBytes = std::uint64_t{4} << 20;

/// A line of a log that the event reader cannot decode: its number (counted as the reader
/// counts lines) and the reader's message, which names the file and the line.
struct LogDamage {
  std::uint64_t line = 0;
  std::string error;
};

/// A summary taken from the log because the stored one no longer matched it: the text to
/// store beside the log (with `store_session_summary`), so that the next listing reads it.
struct SummaryRefresh {
  /// The session's directory.
  std::filesystem::path dir;
  /// The new content of the summary file.
  std::string text;
};

/// What looking up a summary found: the summary (none when the log is missing or empty or
/// does not begin with `session_started`) and, when the stored summary did not match the
/// log, the refreshed one to store.
struct SummaryLookup {
  std::optional<SessionSummary> summary;
  std::optional<SummaryRefresh> refresh;
  /// The first line the log reader could not decode, when this lookup read the log and
  /// found one (the summary is then marked damaged).
  std::optional<LogDamage> damage;
};

/// The summary of session `session_id` whose directory is `dir`, as the listing shows a
/// session read from disk, without writing anything; the log reader's failure when the log
/// cannot be read. `sessions_fd`, when not negative, is an open descriptor of the directory
/// that holds `dir` under the name `session_id` (the files are then opened relative to it).
std::expected<SummaryLookup, StorageError> look_up_session_summary(const std::filesystem::path& dir,
                                                                   const std::string& session_id,
                                                                   SummaryScan scan = SummaryScan::full,
                                                                   int sessions_fd = -1);

/// Writes a refreshed summary beside its log (a temporary sibling renamed over the old file,
/// no sync); failures are ignored, as the next listing takes the summary from the log again.
void store_session_summary(const SummaryRefresh& refresh);

/// Writes the summary of a session just created, whose log holds `started` alone, from that
/// event and the log's length and change time, without reading the log back.
void store_new_session_summary(const std::filesystem::path& dir, const std::string& session_id,
                               const core::Event& started);

/// `look_up_session_summary`, storing the refreshed summary at once.
std::expected<std::optional<SessionSummary>, StorageError> session_summary(const std::filesystem::path& dir,
                                                                           const std::string& session_id,
                                                                           SummaryScan scan = SummaryScan::full);

}  // namespace quorvane::storage
