// The per-session event log file: one compact JSON record per line, appended at the end
// and flushed per append. This header holds the line mechanics that do not depend on the
// event record itself: reading lines with the store's rules, finding the next sequence
// number from the log's tail, setting aside a torn last line, and the `EventLog` writer
// with its sync points. The event record enters through two callbacks: a `LineDecoder`
// that reads a line's sequence number (strictly, as the event reader does) and a
// `LineWriter` that serialises an event once its number is known.
#pragma once

#include "storage/storage_error.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::storage {

/// Bytes of the tail window that opening a long log reads to find its last sequence number.
inline constexpr std::uint64_t kTailWindowBytes = 65536;

/// Reads one complete, non-blank log line strictly and yields the `seq` it carries
/// (nullopt when the record has none), or the event reader's failure.
using LineDecoder = std::function<std::expected<std::optional<std::uint64_t>, StorageError>(
    const std::filesystem::path& path, std::uint64_t line_number, std::string_view line)>;

/// Produces the compact JSON text (without line feed) of the event that receives `seq`.
using LineWriter = std::function<std::expected<std::string, StorageError>(std::uint64_t seq)>;

/// Writes the compact JSON text (without line feed) of the event that receives `seq` into
/// `out`, handing finished pieces of a long line to `drain` on the way (each call takes what
/// `out` holds and leaves it empty).
using PieceLineWriter = std::function<std::expected<void, StorageError>(
    std::uint64_t seq, std::string& out, const std::function<void(std::string&)>& drain)>;

/// Visits one counted line (1-based count, line ending removed); an error stops the read.
using LineVisitor = std::function<std::expected<void, StorageError>(std::uint64_t line_number,
                                                                    std::string_view line)>;

/// What a read does with a last line that lacks its line feed (a write cut off by a crash).
enum class CutLastLine {
  read,              ///< handled like every other line: a failure fails the read
  ignore_if_broken,  ///< passed to the visitor, but invalid UTF-8 or a visitor failure is ignored
};

/// Reads the log at `path` line by line: line feed and one carriage return removed, empty
/// lines skipped and not counted, every other line handed to `visit`. Fails with the open and
/// read texts of the store (not found, permission denied, invalid UTF-8, ...).
std::expected<void, StorageError> read_log_lines(const std::filesystem::path& path, const LineVisitor& visit,
                                                 CutLastLine cut_last_line = CutLastLine::read);

/// Like `read_log_lines`, from byte `offset` on (a line start); lines are counted from there.
std::expected<void, StorageError> read_log_lines_from(const std::filesystem::path& path, std::uint64_t offset,
                                                      const LineVisitor& visit,
                                                      CutLastLine cut_last_line = CutLastLine::read);

/// The byte offset of the first line whose `seq` is above `cursor` (the file's length when no
/// line is), found by bisecting the log on the numbers its appends gave in increasing order.
/// Reads a few lines only. Nullopt when a probed line has no number, does not decode or ends
/// without a line feed: the caller then reads the whole log, whose reader reports the fault.
std::optional<std::uint64_t> find_offset_after(const std::filesystem::path& path, std::uint64_t cursor,
                                               const LineDecoder& decode);

/// The `seq` the next event of the log at `path` (of `length` bytes) receives, found by the
/// strict full scan (logs of up to 64 KiB) or the lenient tail scan. Nullopt means the last
/// event already holds the largest sequence number, so no further number is free.
std::expected<std::optional<std::uint64_t>, StorageError> find_next_seq(const std::filesystem::path& path,
                                                                        std::uint64_t length,
                                                                        const LineDecoder& decode);

/// When the log's last line lacks its line feed (a write cut off by a crash), either
/// completes it (when `decode` accepts it as a whole record) or moves its bytes into a side
/// file beside the log ("<log>.torn-<ms>") and truncates the log back to its last complete
/// line. Logs a warning either way. Returns whether the file changed.
std::expected<bool, StorageError> repair_torn_tail(const std::filesystem::path& path, const LineDecoder& decode);

/// Syncs an open file descriptor to stable storage (the platform's full sync).
std::error_code full_sync(int fd);

/// The open log of one session, shared by its handle and the blocking tasks that write it.
class EventLog {
 public:
  /// Creates a new log exclusively (mode 0600; an existing file is an error and is left
  /// alone), writes the line for `seq` 0, flushes and syncs it. `next_seq` is then 1.
  static std::expected<std::shared_ptr<EventLog>, StorageError> create(std::filesystem::path path,
                                                                       std::string session_id,
                                                                       const LineWriter& first_line);

  /// Opens an existing log for appending: repairs a torn tail, then finds `next_seq`.
  static std::expected<std::shared_ptr<EventLog>, StorageError> open(std::filesystem::path path,
                                                                     std::string session_id,
                                                                     const LineDecoder& decode);

  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;
  /// Syncs unsynced lines to stable storage (warnings only) and closes the file.
  ~EventLog();

  /// Takes the next sequence number, writes `make_line(seq)` plus a line feed and flushes it.
  /// A failed write truncates the file back to its last complete line before reporting. The
  /// number is consumed even when the append fails. Returns the number given.
  std::expected<std::uint64_t, StorageError> append(const LineWriter& make_line);

  /// The same for a line written in pieces straight to the file as `write_line` makes them,
  /// so that a long line is never held whole. A write, or a `write_line`, that fails part-way
  /// truncates what went out of the line; a crash part-way leaves a torn last line, which the
  /// next `open` sets aside.
  std::expected<std::uint64_t, StorageError> append_in_pieces(const PieceLineWriter& write_line);

  /// `append_in_pieces` when neither another append nor a sync holds the log at this moment;
  /// nullopt, with no number taken and nothing written, when one does.
  std::optional<std::expected<std::uint64_t, StorageError>> try_append_in_pieces(const PieceLineWriter& write_line);

  /// Makes every appended line durable; does nothing when no append happened since the last sync.
  std::expected<void, StorageError> sync();

  /// Refuses every later append (the session was deleted or moved) and closes the file.
  void retire();

  /// The log file's path.
  const std::filesystem::path& path() const { return path_; }
  /// The number the next append receives, nullopt when the numbers are exhausted.
  std::optional<std::uint64_t> next_seq() const;
  /// Whether appended lines wait for a sync.
  bool unsynced() const { return unsynced_.load(); }
  /// Whether `retire` was called.
  bool retired() const;

 private:
  EventLog(std::filesystem::path path, std::string session_id, int fd, std::optional<std::uint64_t> next_seq,
           std::uint64_t committed_length);
  // Takes the next number and checks that the file can take a line; caller holds both mutexes.
  std::expected<std::uint64_t, StorageError> begin_line();
  // Checks that the log is open and cuts off what a failed write left; caller holds writer_mutex_.
  std::expected<void, StorageError> ready_to_write();
  // Writes line `seq` in pieces as `write_line` makes them; caller holds both mutexes and has
  // taken `seq`.
  std::expected<std::uint64_t, StorageError> write_in_pieces(std::uint64_t seq, const PieceLineWriter& write_line);

  std::filesystem::path path_;
  std::string session_id_;
  mutable std::mutex seq_mutex_;  // taken before writer_mutex_
  std::optional<std::uint64_t> next_seq_;
  bool retired_ = false;
  mutable std::mutex writer_mutex_;
  int fd_ = -1;
  std::uint64_t committed_length_ = 0;  // bytes up to the end of the last complete line
  bool needs_truncate_ = false;         // an earlier failed write could not be undone yet
  std::atomic<bool> unsynced_{false};
};

}  // namespace quorvane::storage
