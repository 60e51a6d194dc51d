// The event log file: reading lines, the next-sequence scans, torn-tail repair and the
// appending writer. All functions here do blocking file I/O; callers run them on the
// blocking pool.
#include "storage/event_log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/json/nlohmann.hpp"
#include "log/log.hpp"
#include "base/utf8.hpp"
#include "storage/descriptor_io.hpp"
#include "storage/errors.hpp"
#include "support/fs.hpp"

namespace quorvane::storage {
namespace {

namespace fs = std::filesystem;
// Keeps a session's events as one numbered line each in an append-only file, and picks the
// numbering up again when such a file is reopened. Opening repairs the last line, works out the
// next number and remembers the file's length. From then on an append takes a number, builds its
// line and writes it only if the file still has the remembered length. `seq_mutex_` covers the
// numbering and `writer_mutex_` the descriptor and the length, taken in that order, while
// `FileLock` keeps other writing processes out. Appended lines are forced to disk only by a later
// `sync` or by the destructor.
constexpr std::string_view kTarget = "quorvane_storage::event_log";
constexpr std::size_t kBufferBytes = 8192;
// The last number that can be given out; `next_after` answers nullopt past it instead of wrapping
// round to 0.
constexpr std::uint64_t kMaxSeq = std::numeric_limits<std::uint64_t>::max();

/// Closes a descriptor on scope exit.
struct FdGuard {
  // -1 means there is nothing to close, the state `side_fd` is in until its file has been created.
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

/// An exclusive lock on a log for as long as it lives: every process that writes a log holds
/// it around each append, and an open holds it while it repairs a torn last line, so no
/// process takes another's line still being written for a torn one. Waits for the lock
/// unless `wait` is false; `held` says whether it was taken.
struct FileLock {
  // Borrowed, not owned. The lock has to be released before the descriptor is closed, so it is
  // declared after whatever owns the descriptor.
  int fd = -1;
  bool held = false;
  FileLock(int descriptor, bool wait = true) : fd(descriptor) {
    // A closed log has descriptor -1. The object then holds nothing, and the caller's own checks
    // report the closed log.
    if (fd < 0) return;
    int r;
    // A signal can end the wait with EINTR, so the call is repeated. With LOCK_NB a lock held
    // elsewhere fails at once with a different error and leaves `held` false.
    do {
      r = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (r != 0 && errno == EINTR);
    held = r == 0;
  }
  ~FileLock() {
    if (held) ::flock(fd, LOCK_UN);
  }
  // A copy would release the lock in its destructor while the first object still relies on it.
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
};

// A missing file and refused access get a text with advice for the user; other errors get a
// general one. The kind comes from `ec` in each case.
StorageError open_failure(const fs::path& path, std::error_code ec) {
  if (ec == std::errc::no_such_file_or_directory)
    return io_error(ec, fmt::format("session file '{}' not found. The session may have been deleted.", path.string()));
  if (ec == std::errc::permission_denied)
    return io_error(ec, fmt::format("permission denied: cannot open session file '{}'. Check file permissions or if "
                                    "another process has locked it.",
                                    path.string()));
  return io_error(ec, fmt::format("failed to open session file '{}'", path.string()));
}

// The kind is fixed here because no system call failed: the bytes were read, but they are not
// UTF-8.
StorageError invalid_utf8(const fs::path& path) {
  return io_error(std::errc::illegal_byte_sequence,
                  fmt::format("session file '{}' contains invalid UTF-8 data. The file may be corrupted. Consider "
                              "deleting this session.",
                              path.string()));
}

StorageError read_failure(const fs::path& path, std::error_code ec) {
  return io_error(ec, fmt::format("failed to read session file '{}' (I/O error: {})", path.string(),
                                  os_error_text(ec)));
}

// Takes form feed and vertical tab besides the four blanks of JSON, so `trim` strips these too and
// a line of nothing else counts as blank.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the caller's text, which must outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_json_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_json_space(s.back())) s.remove_suffix(1);
  return s;
}

/// Reads `path` through an 8 KiB buffer and hands every raw line (line feed removed, the last
/// line possibly without one) to `visit`. UTF-8 is checked per line.
template <class Visit>
std::expected<void, StorageError> for_each_raw_line(const fs::path& path, Visit&& visit,
                                                    CutLastLine cut_last_line = CutLastLine::read,
                                                    std::uint64_t start = 0) {
  auto opened = support::open_regular(path, O_RDONLY | O_CLOEXEC);
  if (!opened) return std::unexpected(open_failure(path, opened.error()));
  FdGuard fd{*opened};
  // `start` has to be the beginning of a line, or the first line handed on would be a fragment.
  if (start > 0 && ::lseek(fd.fd, static_cast<off_t>(start), SEEK_SET) < 0)
    return std::unexpected(read_failure(path, last_error()));
  // Holds the beginning of a line that a read cut in two. If one read ends in `ab` and the next
  // begins with `c` and a line feed, `ab` waits here and the visitor gets `abc`.
  std::string pending;
  char buffer[kBufferBytes];
  for (;;) {
    const ssize_t got = ::read(fd.fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(read_failure(path, last_error()));
    }
    if (got == 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(got));
    while (!chunk.empty()) {
      const auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      std::string_view line;
      // A line that lies whole inside the buffer is handed on as a view, without copying. In both
      // cases the view is valid only during the visit, so a visitor that keeps the text must copy
      // it.
      if (pending.empty()) {
        line = chunk.substr(0, nl);
      } else {
        pending.append(chunk.substr(0, nl));
        line = pending;
      }
      if (!base::utf8_valid(line)) return std::unexpected(invalid_utf8(path));
      auto r = visit(line);
      // The first error of the visitor ends the read and becomes its result; the lines before it
      // have already been visited.
      if (!r) return r;
      pending.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  // What is left here had no line feed. In lenient mode it may be a line cut short, so bad UTF-8
  // or a refusal by the visitor still ends the read as a success. Lines that do end in a line feed
  // get no such leniency.
  if (!pending.empty()) {
    const bool lenient = cut_last_line == CutLastLine::ignore_if_broken;
    if (!base::utf8_valid(pending)) return lenient ? std::expected<void, StorageError>{} : std::unexpected(invalid_utf8(path));
    auto r = visit(std::string_view(pending));
    if (!r && !lenient) return r;
  }
  return {};
}

/// Next number after `last`; nullopt when `last` is the largest value.
std::optional<std::uint64_t> next_after(std::uint64_t last) {
  if (last == kMaxSeq) return std::nullopt;
  return last + 1;
}

// Decodes each non-blank line, so one line the decoder rejects fails the whole scan. A file of
// blank lines gives 1; an empty result means the last number was the largest there is.
std::expected<std::optional<std::uint64_t>, StorageError> full_scan(const fs::path& path, const LineDecoder& decode) {
  std::uint64_t count = 0;
  std::optional<std::uint64_t> last_seq;
  bool any = false;
  auto r = for_each_raw_line(path, [&](std::string_view line) -> std::expected<void, StorageError> {
    // Blank lines are counted too, so the decoder gets the line's real place in the file for its
    // messages.
    ++count;
    auto t = trim(line);
    if (t.empty()) return {};
    auto seq = decode(path, count, t);
    if (!seq) return std::unexpected(seq.error());
    any = true;
    last_seq = *seq;
    return {};
  });
  if (!r) return std::unexpected(r.error());
  const std::uint64_t last = any && last_seq ? *last_seq : 0;
  return next_after(last);
}

// Reads at an offset and leaves the descriptor's own position alone. A count below `n` means that
// the file ended first, which is not an error here, so callers that need all the bytes compare the
// count.
std::expected<std::size_t, std::error_code> pread_all(int fd, char* out, std::size_t n, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

/// The lenient tail scan; nullopt (outer) means "use the full scan".
std::expected<std::optional<std::uint64_t>, StorageError> tail_scan(const fs::path& path, std::uint64_t length) {
  auto opened = support::open_regular(path, O_RDONLY | O_CLOEXEC);
  if (!opened) return std::unexpected(open_failure(path, opened.error()));
  FdGuard fd{*opened};
  char before = 0;
  // The byte before the window tells whether the window begins on a line. The caller ensures that
  // `length` is greater than `kTailWindowBytes`; otherwise this unsigned offset would wrap round.
  auto one = pread_all(fd.fd, &before, 1, length - kTailWindowBytes - 1);
  if (!one) return std::unexpected(io_error(one.error(), os_error_text(one.error())));
  if (*one != 1) return std::unexpected(io_error(IoErrorKind::unexpected_eof, "failed to fill whole buffer"));
  std::string window(kTailWindowBytes, '\0');
  auto got = pread_all(fd.fd, window.data(), window.size(), length - kTailWindowBytes);
  if (!got) return std::unexpected(read_failure(path, got.error()));
  window.resize(*got);
  std::string_view view(window);
  // The window begins inside a line, so that fragment is dropped. Without any line feed the window
  // is all one unfinished piece, and the full scan has to decide.
  if (before != '\n') {
    const auto nl = view.find('\n');
    if (nl == std::string_view::npos) return std::optional<std::uint64_t>{};
    view.remove_prefix(nl + 1);
  }
  // Walk lines from the last to the first.
  std::size_t end = view.size();
  // `end` is the line feed that closes the current line, or at first the end of the window. For
  // the lines `a` and `b`, each with its line feed, `end` goes 4, 3, 1 and the pieces are an empty
  // one, `b`, then `a`.
  for (;;) {
    const auto nl = end == 0 ? std::string_view::npos : view.rfind('\n', end - 1);
    const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    auto line = trim(view.substr(start, end - start));
    if (!line.empty()) {
      // Parses without exceptions. A line that is not a JSON object, or whose `seq` is absent,
      // negative or not an integer, is passed over and the line before it is tried.
      auto value = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
      if (!value.is_discarded() && value.is_object()) {
        auto it = value.find("seq");
        if (it != value.end() && it->is_number_unsigned()) {
          return std::optional<std::uint64_t>(it->get<std::uint64_t>());
        }
        if (it != value.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) {
          return std::optional<std::uint64_t>(static_cast<std::uint64_t>(it->get<std::int64_t>()));
        }
      }
    }
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  return std::optional<std::uint64_t>{};
}

StorageError flush_failure(const fs::path& path, std::error_code ec) {
  return io_error(ec, fmt::format("failed to flush event log '{}': {}", path.string(), os_error_text(ec)));
}

StorageError written_elsewhere(const fs::path& path) {
  return io_error(std::make_error_code(std::errc::device_or_resource_busy),
                  fmt::format("session file '{}' was written by another process since this one opened it. Open the "
                              "session again once the other process has ended.",
                              path.string()));
}

StorageError sync_failure(const fs::path& path, std::error_code ec) {
  return io_error(ec, fmt::format("failed to sync event log '{}' to disk: {}", path.string(), os_error_text(ec)));
}

std::int64_t unix_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::error_code full_sync(int fd) { return support::sync_descriptor(fd); }

std::expected<void, StorageError> read_log_lines(const fs::path& path, const LineVisitor& visit,
                                                 CutLastLine cut_last_line) {
  return read_log_lines_from(path, 0, visit, cut_last_line);
}

std::expected<void, StorageError> read_log_lines_from(const fs::path& path, std::uint64_t offset,
                                                      const LineVisitor& visit, CutLastLine cut_last_line) {
  // Counts the non-empty lines from `offset` on, not from the start of the file: when reading
  // begins at the third line, that line is number 1.
  std::uint64_t count = 0;
  return for_each_raw_line(
      path,
      [&](std::string_view line) -> std::expected<void, StorageError> {
        // Accepts CRLF endings. Just one carriage return is removed and other blanks stay, unlike
        // in `trim`.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) return {};
        ++count;
        return visit(count, line);
      },
      cut_last_line, offset);
}

namespace {

/// Reads single lines of a log at given byte positions, for the bisection below.
class LineProbe {
 public:
  // `end` says that no further line begins after the position. `unusable` says that the probe
  // could not tell, which makes `find_offset_after` give up.
  enum class Kind { line, end, unusable };
  struct Result {
    Kind kind = Kind::unusable;
    std::uint64_t start = 0;  // where the line begins
    std::uint64_t next = 0;   // where the following line begins
    std::uint64_t seq = 0;
  };

  // Keeps references to `path` and `decode` and borrows `fd`, so all three must outlive the probe.
  LineProbe(const fs::path& path, int fd, std::uint64_t length, const LineDecoder& decode)
      : path_(path), fd_(fd), length_(length), decode_(decode) {}

  /// The first non-blank line that begins at or after `pos`.
  Result at(std::uint64_t pos) {
    Result out;
    std::uint64_t start = pos;
    // Take two lines `aa` and `bb`, 6 bytes with their line feeds. Position 3 searches from byte
    // 2, finds the line feed there and starts at 3. Position 4 finds the one at byte 5 and gets 6,
    // the end of the file.
    if (pos > 0) {
      // A line begins at `pos` only when the byte before it ends a line.
      auto nl = find_newline(pos - 1);
      if (!nl) return out;
      start = *nl + 1;
    }
    for (;;) {
      if (start >= length_) {
        out.kind = Kind::end;
        return out;
      }
      auto nl = find_newline(start);
      // A last line without its line feed is left to the full read and its rules.
      if (!nl || *nl >= length_) return out;
      std::string line(*nl - start, '\0');
      auto got = pread_all(fd_, line.data(), line.size(), start);
      // Fewer bytes than the measured length promised mean that the file has shrunk since, so no
      // answer is given.
      if (!got || *got != line.size()) return out;
      // The line as the reader hands it on: carriage return removed, empty lines skipped.
      std::string_view t(line);
      if (!t.empty() && t.back() == '\r') t.remove_suffix(1);
      if (t.empty()) {
        start = *nl + 1;
        continue;
      }
      if (!base::utf8_valid(t)) return out;
      // The line's place in the file is not known here, so 1 is passed for it; only the decoded
      // number counts. A line without a number cannot be compared with the cursor and makes the
      // probe unusable.
      auto seq = decode_(path_, 1, t);
      if (!seq || !*seq) return out;
      out.kind = Kind::line;
      out.start = start;
      out.next = *nl + 1;
      out.seq = **seq;
      return out;
    }
  }

 private:
  /// Position of the first line feed at or after `from`; the file's length when there is none.
  std::optional<std::uint64_t> find_newline(std::uint64_t from) {
    char buffer[4096];
    while (from < length_) {
      // Reads stop at the length measured when the search began, so lines appended since then are
      // not seen.
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, length_ - from));
      auto got = pread_all(fd_, buffer, want, from);
      // An empty read below `length_` means the file is now shorter than it was measured, which is
      // reported as a failure, not as a missing line feed.
      if (!got || *got == 0) return std::nullopt;
      std::string_view view(buffer, *got);
      if (auto nl = view.find('\n'); nl != std::string_view::npos) return from + nl;
      from += *got;
    }
    // Real positions are below `length_`, so callers can tell this answer from a line feed that
    // was found.
    return length_;
  }

  const fs::path& path_;
  int fd_;
  std::uint64_t length_;
  const LineDecoder& decode_;
};

}  // namespace

// Bisects over byte positions instead of reading the whole file. When no line has a number above
// `cursor` the result is the file's length; nullopt means that the place could not be determined.
std::optional<std::uint64_t> find_offset_after(const fs::path& path, std::uint64_t cursor,
                                               const LineDecoder& decode) {
  auto opened = support::open_regular(path, O_RDONLY | O_CLOEXEC);
  if (!opened) return std::nullopt;
  FdGuard fd{*opened};
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return std::nullopt;
  const auto length = static_cast<std::uint64_t>(st.st_size);
  LineProbe probe(path, fd.fd, length, decode);
  // Invariant: every line before `lo` has a number at or below the cursor, and the first line at
  // or after `hi` (if any) has one above it. The numbers grow along the file, as appends give them.
  std::uint64_t lo = 0;
  std::uint64_t hi = length;
  // Take five lines of 10 bytes numbered 0 to 4 and cursor 2. The middle 25 finds number 3 at byte
  // 30, so `hi` becomes 25. The middle 12 finds number 2 at byte 20, so `lo` jumps to 30, past
  // `hi`, and the loop ends. The probe below then returns 30.
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    const auto found = probe.at(mid);
    if (found.kind == LineProbe::Kind::unusable) return std::nullopt;
    if (found.kind == LineProbe::Kind::end || found.seq > cursor) {
      hi = mid;
    } else {
      lo = found.next;
    }
  }
  // `lo` may stand on empty lines; this last probe moves on to where the next record itself
  // begins.
  const auto found = probe.at(lo);
  if (found.kind == LineProbe::Kind::unusable) return std::nullopt;
  return found.kind == LineProbe::Kind::end ? length : found.start;
}

std::expected<std::optional<std::uint64_t>, StorageError> find_next_seq(const fs::path& path, std::uint64_t length,
                                                                        const LineDecoder& decode) {
  // An empty file goes on at 1, because 0 is the number `create` gives to the first line.
  if (length == 0) return std::optional<std::uint64_t>(1);
  if (length > kTailWindowBytes) {
    auto tail = tail_scan(path, length);
    if (!tail) return std::unexpected(tail.error());
    // An empty tail result falls through to the full scan. An empty result of `next_after` does
    // not: it is returned and means that no number is left.
    if (*tail) return next_after(**tail);
  }
  return full_scan(path, decode);
}

// Returns true when the file was changed, either by adding a missing line feed or by cutting the
// last line off, and false when it was empty or already ended in a line feed.
std::expected<bool, StorageError> repair_torn_tail(const fs::path& path, const LineDecoder& decode) {
  auto opened = support::open_regular(path, O_RDWR | O_CLOEXEC);
  if (!opened) return std::unexpected(open_failure(path, opened.error()));
  FdGuard fd{*opened};
  // A line another process is writing right now is not torn: wait for its append to end.
  FileLock lock(fd.fd);
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return std::unexpected(read_failure(path, last_error()));
  const auto length = static_cast<std::uint64_t>(st.st_size);
  if (length == 0) return false;
  char last = 0;
  auto got = pread_all(fd.fd, &last, 1, length - 1);
  if (!got) return std::unexpected(read_failure(path, got.error()));
  if (*got == 1 && last == '\n') return false;

  // Find the start of the unterminated last line.
  std::uint64_t tail_start = 0;
  std::uint64_t end = length;
  std::vector<char> chunk(kTailWindowBytes);
  // Searches backwards chunk by chunk for the last line feed. If there is none, `tail_start` stays
  // 0 and the whole file is the tail.
  while (end > 0) {
    const std::uint64_t begin = end > chunk.size() ? end - chunk.size() : 0;
    auto n = pread_all(fd.fd, chunk.data(), end - begin, begin);
    if (!n) return std::unexpected(read_failure(path, n.error()));
    std::string_view view(chunk.data(), *n);
    const auto nl = view.rfind('\n');
    if (nl != std::string_view::npos) {
      tail_start = begin + nl + 1;
      break;
    }
    end = begin;
  }
  std::string tail(length - tail_start, '\0');
  auto n = pread_all(fd.fd, tail.data(), tail.size(), tail_start);
  if (!n) return std::unexpected(read_failure(path, n.error()));
  tail.resize(*n);

  // A whole record that only lacks its line feed is kept and completed.
  auto trimmed = trim(tail);
  if (!trimmed.empty() && base::utf8_valid(tail)) {
    std::uint64_t line_number = 1;  // only used in messages of a rejected line
    auto decoded = decode(path, line_number, trimmed);
    if (decoded) {
      // The reads above went by offset and left the position at 0, and this descriptor is not in
      // append mode. Without the seek the line feed would overwrite the first byte of the log.
      if (::lseek(fd.fd, 0, SEEK_END) < 0) return std::unexpected(flush_failure(path, last_error()));
      if (auto w = write_all(fd.fd, "\n"); !w) return std::unexpected(flush_failure(path, w.error()));
      if (auto ec = full_sync(fd.fd)) return std::unexpected(sync_failure(path, ec));
      log::warn(kTarget, "Completed unterminated last line of event log", {{"path", path.string()}});
      return true;
    }
  }

  // Keep the torn bytes beside the log, then cut the log back to its last complete line.
  fs::path side;
  FdGuard side_fd;
  const auto stamp = unix_millis();
  // O_EXCL keeps an earlier torn-tail file from being overwritten. A name already in use leads to
  // the next one, ending in `-1`, `-2` and so on; any other error ends the repair before the log
  // is touched.
  for (int attempt = 0; attempt < 1000 && side_fd.fd < 0; ++attempt) {
    side = path;
    side += attempt == 0 ? fmt::format(".torn-{}", stamp) : fmt::format(".torn-{}-{}", stamp, attempt);
    side_fd.fd = ::open(side.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (side_fd.fd < 0 && errno != EEXIST) return std::unexpected(io_error(last_error(), os_error_text(last_error())));
  }
  if (side_fd.fd < 0) return std::unexpected(io_error(std::errc::file_exists, "no free name for the torn-tail file"));
  if (auto w = write_all(side_fd.fd, tail); !w) return std::unexpected(io_error(w.error(), os_error_text(w.error())));
  // The copy has to be on disk before the log is cut, or a crash between the two steps could lose
  // the bytes in both places.
  if (auto ec = full_sync(side_fd.fd)) return std::unexpected(io_error(ec, os_error_text(ec)));
  if (::ftruncate(fd.fd, static_cast<off_t>(tail_start)) != 0)
    return std::unexpected(flush_failure(path, last_error()));
  if (auto ec = full_sync(fd.fd)) return std::unexpected(sync_failure(path, ec));
  log::warn(kTarget, "Set aside torn last line of event log",
            {{"path", path.string()}, {"bytes", tail.size()}, {"kept_in", side.string()}});
  return true;
}

// Takes over `fd`, which `retire` or the destructor closes. `committed_length` has to match the
// file's length, as `ready_to_write` compares the two before each write.
EventLog::EventLog(fs::path path, std::string session_id, int fd, std::optional<std::uint64_t> next_seq,
                   std::uint64_t committed_length)
    : path_(std::move(path)),
      session_id_(std::move(session_id)),
      next_seq_(next_seq),
      fd_(fd),
      committed_length_(committed_length) {}

std::expected<std::shared_ptr<EventLog>, StorageError> EventLog::create(fs::path path, std::string session_id,
                                                                        const LineWriter& first_line) {
  // Append mode puts each write at the current end of the file, so after a cut the next line needs
  // no seek. O_EXCL makes an existing file an error instead of a log to continue.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    const auto ec = last_error();
    if (ec == std::errc::file_exists)
      return std::unexpected(io_error(ec, fmt::format("session file '{}' already exists", path.string())));
    return std::unexpected(open_failure(path, ec));
  }
  // Number and length both start at 0, so `first_line` makes the record numbered 0. `path` is
  // copied, not moved, because the failure branches below still need it.
  std::shared_ptr<EventLog> log(new EventLog(path, std::move(session_id), fd, 0, 0));
  auto seq = log->append(first_line);
  if (!seq) {
    // The file is ours (created exclusively above): leave no half-made session behind.
    log->retire();
    ::unlink(path.c_str());
    return std::unexpected(seq.error());
  }
  // The log is handed out only once its first line has been synced; a failure removes the file
  // just as a failed append does.
  if (auto synced = log->sync(); !synced) {
    log->retire();
    ::unlink(path.c_str());
    return std::unexpected(synced.error());
  }
  return log;
}

std::expected<std::shared_ptr<EventLog>, StorageError> EventLog::open(fs::path path, std::string session_id,
                                                                      const LineDecoder& decode) {
  std::error_code ec;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(io_error(std::errc::no_such_file_or_directory,
                                    fmt::format("Event log not found: {}", path.string())));
  // The repair comes before the numbering, so that a torn last line cannot make the scan fail.
  auto repaired = repair_torn_tail(path, decode);
  if (!repaired) return std::unexpected(repaired.error());
  // Measured again because the repair may have lengthened or shortened the file.
  if (::stat(path.c_str(), &st) != 0) {
    ec = last_error();
    if (ec == std::errc::no_such_file_or_directory)
      return std::unexpected(io_error(
          ec, fmt::format("session file '{}' not found. The session may have been deleted or moved.", path.string())));
    if (ec == std::errc::permission_denied)
      return std::unexpected(io_error(
          ec, fmt::format("permission denied: cannot access session file '{}'. Check file permissions.", path.string())));
    return std::unexpected(io_error(ec, fmt::format("failed to read metadata for session file '{}'", path.string())));
  }
  const auto length = static_cast<std::uint64_t>(st.st_size);
  auto next = find_next_seq(path, length, decode);
  if (!next) return std::unexpected(next.error());
  auto opened = support::open_regular(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC);
  if (!opened) return std::unexpected(io_error(opened.error(), os_error_text(opened.error())));
  // The length was measured before this descriptor was opened. If another process appends in
  // between, the first append finds a longer file and refuses to write.
  return std::shared_ptr<EventLog>(new EventLog(std::move(path), std::move(session_id), *opened, *next, length));
}

// Lines appended since the last `sync` are synced here, where a failure can only be logged. After
// `retire` the descriptor is -1 and nothing is left to do.
EventLog::~EventLog() {
  std::lock_guard lock(writer_mutex_);
  if (fd_ < 0) return;
  if (unsynced_.load()) {
    if (auto ec = full_sync(fd_))
      log::warn(kTarget, fmt::format("Failed to sync event log '{}' on drop: {}", path_.string(), os_error_text(ec)));
  }
  ::close(fd_);
  fd_ = -1;
}

std::expected<std::uint64_t, StorageError> EventLog::begin_line() {
  if (retired_) return std::unexpected(not_found(session_id_));
  if (!next_seq_)
    return std::unexpected(invalid_id(fmt::format("no sequence number left in event log '{}'", path_.string())));
  const std::uint64_t seq = *next_seq_;
  next_seq_ = next_after(seq);
  return seq;
}

std::expected<void, StorageError> EventLog::ready_to_write() {
  if (fd_ < 0) return std::unexpected(not_found(session_id_));
  // Called with the log's file lock held. A log that is not the length this writer left it
  // at was written by another process since: appending would give its numbers a second time
  // (and cutting a failed line off would remove that process's lines), so nothing is written.
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(flush_failure(path_, last_error()));
  const auto length = static_cast<std::uint64_t>(st.st_size);
  // With 500 bytes committed, a file of 500 passes. One of 620 passes only while a failed line of
  // this writer is still to be cut off, and one of 400 is refused in either case.
  if (length != committed_length_ && !(needs_truncate_ && length > committed_length_))
    return std::unexpected(written_elsewhere(path_));
  if (needs_truncate_) {
    // Repeats a cut that did not succeed right after the failed write. Until it works nothing is
    // appended, since a new line would be joined to the broken one.
    if (::ftruncate(fd_, static_cast<off_t>(committed_length_)) != 0)
      return std::unexpected(flush_failure(path_, last_error()));
    needs_truncate_ = false;
  }
  return {};
}

// `seq_mutex_` is held from taking the number to the end of the write, so lines reach the file in
// the order of their numbers. `make_line` runs under it too, so a slow one holds up other appends.
std::expected<std::uint64_t, StorageError> EventLog::append(const LineWriter& make_line) {
  std::lock_guard seq_lock(seq_mutex_);
  auto seq = begin_line();
  if (!seq) return seq;
  auto line = make_line(*seq);
  if (!line) return std::unexpected(line.error());
  // A line feed inside the record would make readers see two lines, and an empty record would be
  // skipped as a blank line.
  if (line->empty() || line->find('\n') != std::string::npos)
    return std::unexpected(serialization_error("event record is not a single line"));
  line->push_back('\n');

  std::lock_guard writer_lock(writer_mutex_);
  // Covers both the length check and the write, so no other process that takes this lock can
  // append between them.
  FileLock file_lock(fd_);
  if (auto ready = ready_to_write(); !ready) return std::unexpected(ready.error());
  if (auto written = write_all(fd_, *line); !written) {
    // Cut a partial line off again so the next append starts on a clean line.
    if (::ftruncate(fd_, static_cast<off_t>(committed_length_)) != 0) needs_truncate_ = true;
    return std::unexpected(flush_failure(path_, written.error()));
  }
  // Moves only after the whole line has gone out, so a cut back to it removes just the failed
  // line.
  committed_length_ += line->size();
  unsynced_.store(true);
  return seq;
}

// Spares holding the whole record in memory, as `write_line` can pass on parts while it builds
// them. In return its whole run holds the writer's lock, and other appends and a pending `sync`
// wait for it.
std::expected<std::uint64_t, StorageError> EventLog::append_in_pieces(const PieceLineWriter& write_line) {
  std::lock_guard seq_lock(seq_mutex_);
  auto seq = begin_line();
  if (!seq) return seq;
  // The pieces go out under the writer's lock: nothing else writes between them.
  std::lock_guard writer_lock(writer_mutex_);
  FileLock file_lock(fd_);
  if (auto ready = ready_to_write(); !ready) return std::unexpected(ready.error());
  return write_in_pieces(*seq, write_line);
}

// The outer nullopt means that a lock could not be had at once: nothing was written and no number
// was spent, so the caller can try again or use another way. An error inside the result is a real
// failure.
std::optional<std::expected<std::uint64_t, StorageError>> EventLog::try_append_in_pieces(
    const PieceLineWriter& write_line) {
  std::unique_lock seq_lock(seq_mutex_, std::try_to_lock);
  if (!seq_lock.owns_lock()) return std::nullopt;
  std::unique_lock writer_lock(writer_mutex_, std::try_to_lock);
  if (!writer_lock.owns_lock()) return std::nullopt;
  FileLock file_lock(fd_, false);
  // A retired log has no descriptor to lock. It goes on to `begin_line`, which reports it as not
  // found instead of as busy.
  if (fd_ >= 0 && !file_lock.held) return std::nullopt;
  auto seq = begin_line();
  if (!seq) return seq;
  if (auto ready = ready_to_write(); !ready) return std::unexpected(ready.error());
  return write_in_pieces(*seq, write_line);
}

// Needs both mutexes, the file lock and a successful `ready_to_write` beforehand; it checks none
// of these itself.
std::expected<std::uint64_t, StorageError> EventLog::write_in_pieces(std::uint64_t seq,
                                                                     const PieceLineWriter& write_line) {
  // Counts the bytes of pieces sent whole. They are added to `committed_length_` only when the
  // line is complete.
  std::uint64_t written = 0;
  bool broken = false;  // a piece held a line feed
  std::optional<std::error_code> failed;
  const std::function<void(std::string&)> drain = [&](std::string& piece) {
    // After the first problem later pieces are only emptied, so `write_line` can run to its end
    // without anything more reaching the file.
    if (!failed && !broken) {
      if (piece.find('\n') != std::string::npos) {
        broken = true;
      } else if (auto sent = write_all(fd_, piece); !sent) {
        failed = sent.error();
      } else {
        written += piece.size();
      }
    }
    piece.clear();
  };
  std::string out;
  auto made = write_line(seq, out, drain);
  if (made && !failed && !broken) {
    // `out` now holds what was not drained. If nothing was sent and nothing is left, the record is
    // empty and refused. The line feed goes out with this last part, so until then the line in the
    // file stays unterminated.
    if ((written == 0 && out.empty()) || out.find('\n') != std::string::npos) {
      broken = true;
    } else {
      out.push_back('\n');
      if (auto sent = write_all(fd_, out); !sent) {
        failed = sent.error();
      } else {
        written += out.size();
      }
    }
  }
  // A failed write may have sent bytes that `written` does not count, so `failed` alone is enough
  // to ask for the cut. With no failed write and nothing written, the file was not touched and
  // needs none.
  if (!made || failed || broken) {
    // Cut what went out of the line off again so the next append starts on a clean line.
    if ((failed || written > 0) && ::ftruncate(fd_, static_cast<off_t>(committed_length_)) != 0) needs_truncate_ = true;
    // The error of `write_line` itself comes first, even when a piece also could not be written.
    if (!made) return std::unexpected(made.error());
    if (broken) return std::unexpected(serialization_error("event record is not a single line"));
    return std::unexpected(flush_failure(path_, *failed));
  }
  committed_length_ += written;
  unsynced_.store(true);
  return seq;
}

std::expected<void, StorageError> EventLog::sync() {
  // With nothing appended since the last sync this returns without waiting for the writer's lock.
  // A retired log ends here as well, since `retire` clears the flag.
  if (!unsynced_.load()) return {};
  std::lock_guard lock(writer_mutex_);
  if (fd_ < 0) return std::unexpected(not_found(session_id_));
  if (auto ec = full_sync(fd_)) return std::unexpected(sync_failure(path_, ec));
  // Cleared under the writer's lock, so no append can come between the sync and this store and
  // lose its mark. After a failed sync the flag stays set and a later call tries again.
  unsynced_.store(false);
  return {};
}

// Takes both locks in the same order as the appends, so a running append finishes first and later
// ones are refused. Nothing is synced here, and with the flag cleared the destructor does not do
// it either.
void EventLog::retire() {
  std::lock_guard seq_lock(seq_mutex_);
  std::lock_guard writer_lock(writer_mutex_);
  retired_ = true;
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  unsynced_.store(false);
}

// Empty when no number is left. Another thread may take the number as soon as the lock is
// released, so the result reserves nothing.
std::optional<std::uint64_t> EventLog::next_seq() const {
  std::lock_guard lock(seq_mutex_);
  return next_seq_;
}

bool EventLog::retired() const {
  std::lock_guard lock(seq_mutex_);
  return retired_;
}

}  // namespace quorvane::storage
