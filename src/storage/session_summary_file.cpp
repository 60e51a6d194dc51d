// The listing summary kept beside a session's log: reading, bringing up to date, storing.
#include "storage/session_summary_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <type_traits>

#include "base/utf8.hpp"
#include "core/event_line.hpp"
#include "core/json/nlohmann.hpp"
#include "core/keys.hpp"
#include "storage/descriptor_io.hpp"
#include "storage/file_session_repository.hpp"
#include "storage/layout.hpp"
#include "support/fs.hpp"

namespace quorvane::storage {
namespace {

namespace fs = std::filesystem;
constexpr int kSummaryVersion = 1;
constexpr std::size_t kMaxSummaryBytes = std::size_t{1} << 20;

/// A summary with the log state it was taken at.
struct Stored {
  SessionSummary summary;
  std::optional<std::uint64_t> latest_seq;
  std::uint64_t log_bytes = 0;
  std::int64_t log_mtime_ns = 0;
};

std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

/// A strict reader of the flat object the summary file holds: string, integer, boolean and
/// null values only, each known key once. Anything else (another layout, a cut or edited file)
/// is no summary, and the log is read instead.
class FlatReader {
 public:
  explicit FlatReader(std::string_view text) : s_(text) {}

  /// Calls `value(key)` for each member; `value` reads the member's value with the methods
  /// below and gives false to reject it. True when the whole text was one such object.
  template <class F>
  bool members(F&& value) {
    skip_blanks();
    if (!eat('{')) return false;
    skip_blanks();
    if (eat('}')) return at_end();
    for (;;) {
      std::string key;
      skip_blanks();
      if (!string(key)) return false;
      skip_blanks();
      if (!eat(':')) return false;
      skip_blanks();
      if (!value(key)) return false;
      skip_blanks();
      if (eat(',')) continue;
      if (eat('}')) return at_end();
      return false;
    }
  }

  bool boolean(bool& out) {
    if (s_.substr(i_, 4) == "true") {
      i_ += 4;
      out = true;
      return true;
    }
    if (s_.substr(i_, 5) == "false") {
      i_ += 5;
      out = false;
      return true;
    }
    return false;
  }

  bool null() {
    if (s_.substr(i_, 4) != "null") return false;
    i_ += 4;
    return true;
  }
  bool is_null() const { return s_.substr(i_, 4) == "null"; }

  bool string(std::string& out) {
    if (!eat('"')) return false;
    out.clear();
    for (;;) {
      const auto stop = s_.find_first_of("\"\\", i_);
      if (stop == std::string_view::npos) return false;
      for (std::size_t k = i_; k < stop; ++k)
        if (static_cast<unsigned char>(s_[k]) < 0x20) return false;
      out.append(s_.substr(i_, stop - i_));
      i_ = stop + 1;
      if (s_[stop] == '"') return true;
      if (i_ >= s_.size()) return false;
      const char c = s_[i_++];
      switch (c) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (!eat('\\') || !eat('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          base::utf8_append(out, static_cast<char32_t>(cp));
          break;
        }
        default: return false;
      }
    }
  }

  template <class N>
  bool integer(N& out) {
    bool negative = false;
    if constexpr (std::is_signed_v<N>) negative = eat('-');
    const std::size_t first = i_;
    std::uint64_t value = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      const auto digit = static_cast<std::uint64_t>(s_[i_] - '0');
      if (value > (UINT64_MAX - digit) / 10) return false;
      value = value * 10 + digit;
      ++i_;
    }
    if (i_ == first || (s_[first] == '0' && i_ - first > 1)) return false;
    if constexpr (std::is_signed_v<N>) {
      if (value > static_cast<std::uint64_t>(INT64_MAX)) return false;
      out = negative ? -static_cast<N>(value) : static_cast<N>(value);
    } else {
      out = static_cast<N>(value);
    }
    return true;
  }

 private:
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool at_end() {
    skip_blanks();
    return i_ == s_.size();
  }
  void skip_blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
  }
  bool hex4(std::uint32_t& out) {
    if (s_.size() - i_ < 4) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      out <<= 4;
      if (c >= '0' && c <= '9') out |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') out |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') out |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

/// The stored summary in `text`, when it is one of session `session_id`.
std::optional<Stored> parse_stored(std::string_view text, const std::string& session_id) {
  if (!base::utf8_valid(text)) return std::nullopt;
  Stored s;
  enum Key : unsigned {
    kVersion = 1u << 0, kId = 1u << 1, kCreated = 1u << 2, kUpdated = 1u << 3, kDir = 1u << 4, kModel = 1u << 5,
    kParent = 1u << 6, kFirst = 1u << 7, kSource = 1u << 8, kSeq = 1u << 9, kBytes = 1u << 10, kMtime = 1u << 11,
    kDamaged = 1u << 12,
  };
  unsigned seen = 0;
  FlatReader reader(text);
  auto text_or_null = [&](std::optional<std::string>& out) {
    if (reader.is_null()) return reader.null();
    out.emplace();
    return reader.string(*out);
  };
  const bool read = reader.members([&](const std::string& key) {
    unsigned bit = 0;
    bool ok = false;
    if (key == "version") {
      int version = 0;
      bit = kVersion;
      ok = reader.integer(version) && version == kSummaryVersion;
    } else if (key == "session_id") {
      bit = kId;
      ok = reader.string(s.summary.session_id) && s.summary.session_id == session_id;
    } else if (key == "created_at") {
      bit = kCreated;
      ok = reader.string(s.summary.created_at);
    } else if (key == "updated_at") {
      bit = kUpdated;
      ok = reader.string(s.summary.updated_at);
    } else if (key == "working_dir") {
      bit = kDir;
      ok = reader.string(s.summary.working_dir);
    } else if (key == "model_id") {
      bit = kModel;
      ok = reader.string(s.summary.model_id);
    } else if (key == "parent_session_id") {
      bit = kParent;
      ok = text_or_null(s.summary.parent_session_id);
    } else if (key == "first_user_message") {
      bit = kFirst;
      ok = text_or_null(s.summary.first_user_message);
    } else if (key == "source_extension") {
      bit = kSource;
      ok = text_or_null(s.summary.source_extension);
    } else if (key == "latest_seq") {
      bit = kSeq;
      if (reader.is_null()) {
        ok = reader.null();
      } else {
        s.latest_seq.emplace();
        ok = reader.integer(*s.latest_seq);
      }
    } else if (key == "log_bytes") {
      bit = kBytes;
      ok = reader.integer(s.log_bytes);
    } else if (key == "log_mtime_ns") {
      bit = kMtime;
      ok = reader.integer(s.log_mtime_ns);
    } else if (key == "damaged") {
      bit = kDamaged;
      ok = reader.boolean(s.summary.damaged);
    }
    if (!ok || (seen & bit) != 0) return false;
    seen |= bit;
    return true;
  });
  // Members that may be absent are the optional texts, the sequence number and the damage mark.
  constexpr unsigned kRequired = kVersion | kId | kCreated | kUpdated | kDir | kModel | kBytes | kMtime;
  if (!read || (seen & kRequired) != kRequired) return std::nullopt;
  s.summary.latest_cursor = core::cursor_to_string(s.latest_seq);
  return s;
}

/// Reads the whole of a small file opened relative to `base` (AT_FDCWD for a plain path);
/// none when it cannot be opened or read or is larger than kMaxSummaryBytes.
std::optional<std::string> read_small_file(int base, const char* name) {
  // Not blocking: a pipe in the file's place reads as nothing rather than waiting.
  const int fd = ::openat(base, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text;
  std::size_t used = 0;
  std::optional<std::string> out;
  for (text.resize(4096);;) {
    const auto n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) {
      text.resize(used);
      out = std::move(text);
      break;
    }
    used += static_cast<std::size_t>(n);
    // A regular file reads short only at its end: no second read to see the end.
    if (used < text.size()) {
      text.resize(used);
      out = std::move(text);
      break;
    }
    if (text.size() > kMaxSummaryBytes) break;
    text.resize(std::min(text.size() * 2, kMaxSummaryBytes + 1));
  }
  ::close(fd);
  return out;
}

nlohmann::json optional_json(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

/// The file text of a summary.
std::string summary_text(const Stored& s) {
  nlohmann::json j = {{"version", kSummaryVersion},
                      {"session_id", s.summary.session_id},
                      {"created_at", s.summary.created_at},
                      {"updated_at", s.summary.updated_at},
                      {"working_dir", s.summary.working_dir},
                      {"model_id", s.summary.model_id},
                      {"parent_session_id", optional_json(s.summary.parent_session_id)},
                      {"first_user_message", optional_json(s.summary.first_user_message)},
                      {"source_extension", optional_json(s.summary.source_extension)},
                      {"latest_seq", s.latest_seq ? nlohmann::json(*s.latest_seq) : nlohmann::json()},
                      {"log_bytes", s.log_bytes},
                      {"log_mtime_ns", s.log_mtime_ns}};
  if (s.summary.damaged) j["damaged"] = true;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

/// The summary of a whole-log outline; none when the log does not begin with `session_started`.
/// A damaged log is summarised from what could be read, even when that is not its start
/// (the fields the start gives are then empty) or nothing at all (the times are then the
/// log's change time).
std::optional<Stored> from_outline(const std::string& session_id, const LogOutline& outline, std::int64_t log_mtime_ns) {
  const core::payload::SessionStarted* started =
      outline.first ? std::get_if<core::payload::SessionStarted>(&outline.first->payload) : nullptr;
  if (!started && !outline.damage) return std::nullopt;
  Stored s;
  s.summary.session_id = session_id;
  s.summary.damaged = outline.damage.has_value();
  if (outline.first) {
    s.summary.created_at = store_time_text(outline.first->timestamp);
    s.summary.updated_at = store_time_text(outline.last->timestamp);
    s.latest_seq = outline.last->seq;
  } else {
    s.summary.created_at = format_store_time(StoreTime(std::chrono::nanoseconds(log_mtime_ns)));
    s.summary.updated_at = s.summary.created_at;
  }
  s.summary.latest_cursor = core::cursor_to_string(s.latest_seq);
  s.summary.first_user_message = outline.first_user_message;
  if (started) {
    s.summary.working_dir = started->working_dir;
    s.summary.model_id = started->model_id;
    s.summary.parent_session_id = started->parent_session_id;
    s.summary.source_extension = started->source_extension;
  }
  return s;
}

/// Whether the byte before `offset` ends a line, so a read may start there.
bool ends_line_before(const fs::path& path, std::uint64_t offset) {
  if (offset == 0) return false;
  auto opened = support::open_regular(path, O_RDONLY | O_CLOEXEC);
  if (!opened) return false;
  const int fd = *opened;
  char c = 0;
  const bool ok = ::pread(fd, &c, 1, static_cast<off_t>(offset - 1)) == 1 && c == '\n';
  ::close(fd);
  return ok;
}

/// Folds the events appended after the stored summary into it; false when they cannot be
/// read, so that the whole log is read instead and reports the fault as the listing does.
bool extend(Stored& s, const fs::path& log) {
  std::optional<core::Event> last;
  auto r = read_log_lines_from(
      log, s.log_bytes,
      [&](std::uint64_t n, std::string_view line) -> std::expected<void, StorageError> {
        auto event = core::event_log::parse_event_line(line, log, n);
        if (!event) return std::unexpected(event.error());
        // Lines that were read beyond the recorded length last time are already counted.
        if (event->seq && s.latest_seq && *event->seq <= *s.latest_seq) return {};
        if (!s.summary.first_user_message)
          if (auto* u = std::get_if<core::payload::UserMessage>(&event->payload)) s.summary.first_user_message = u->text;
        last = std::move(*event);
        return {};
      },
      CutLastLine::ignore_if_broken);
  if (!r) return false;
  if (last) {
    s.summary.updated_at = store_time_text(last->timestamp);
    s.latest_seq = last->seq;
    s.summary.latest_cursor = core::cursor_to_string(s.latest_seq);
  }
  return true;
}

}  // namespace

std::expected<SummaryLookup, StorageError> look_up_session_summary(const fs::path& dir, const std::string& session_id,
                                                                   SummaryScan scan, int sessions_fd) {
  const auto log_name = log_file_name(session_id);
  // Relative to the sessions directory when the caller holds it open: no walk from the root.
  const int base = sessions_fd >= 0 ? sessions_fd : AT_FDCWD;
  const std::string prefix = sessions_fd >= 0 ? session_id + '/' : dir.native() + '/';
  struct stat st {};
  if (::fstatat(base, (prefix + log_name).c_str(), &st, 0) != 0) return SummaryLookup{};
  const auto bytes = static_cast<std::uint64_t>(st.st_size);
  std::optional<Stored> stored;
  if (auto text = read_small_file(base, (prefix + std::string(kSummaryFileName)).c_str()))
    stored = parse_stored(*text, session_id);
  if (stored && stored->log_bytes == bytes && stored->log_mtime_ns == mtime_ns(st))
    return SummaryLookup{std::move(stored->summary), std::nullopt};
  const auto log = dir / log_name;
  std::optional<Stored> fresh;
  std::optional<LogDamage> damage;
  if (scan == SummaryScan::tail_only && (!stored || bytes - std::min(bytes, stored->log_bytes) > kSummaryTailBytes))
    return SummaryLookup{};
  if (stored && bytes > stored->log_bytes && ends_line_before(log, stored->log_bytes) && extend(*stored, log)) {
    fresh = std::move(stored);
  } else {
    if (scan == SummaryScan::tail_only) return SummaryLookup{};
    auto outline = scan_session_file(log);
    if (!outline) return std::unexpected(outline.error());
    fresh = from_outline(session_id, *outline, mtime_ns(st));
    if (!fresh) return SummaryLookup{};
    damage = std::move(outline->damage);
  }
  fresh->log_bytes = bytes;
  fresh->log_mtime_ns = mtime_ns(st);
  SummaryLookup out;
  out.refresh = SummaryRefresh{dir, summary_text(*fresh)};
  out.summary = std::move(fresh->summary);
  out.damage = std::move(damage);
  return out;
}

void store_session_summary(const SummaryRefresh& refresh) {
  // A cache made again from the log whenever it is stale or missing: not flushed.
  (void)support::replace_file(refresh.dir / kSummaryFileName, refresh.text,
                              {.mode = 0600, .follow_links = false, .flush = support::Flush::None});
}

void store_new_session_summary(const fs::path& dir, const std::string& session_id, const core::Event& started) {
  struct stat st {};
  if (::stat((dir / log_file_name(session_id)).c_str(), &st) != 0) return;
  LogOutline outline;
  outline.first = started;
  outline.last = started;
  auto fresh = from_outline(session_id, outline, mtime_ns(st));
  if (!fresh) return;
  fresh->log_bytes = static_cast<std::uint64_t>(st.st_size);
  fresh->log_mtime_ns = mtime_ns(st);
  store_session_summary(SummaryRefresh{dir, summary_text(*fresh)});
}

std::expected<std::optional<SessionSummary>, StorageError> session_summary(const fs::path& dir,
                                                                           const std::string& session_id,
                                                                           SummaryScan scan) {
  auto found = look_up_session_summary(dir, session_id, scan);
  if (!found) return std::unexpected(found.error());
  if (found->refresh) store_session_summary(*found->refresh);
  return std::move(found->summary);
}

}  // namespace quorvane::storage
