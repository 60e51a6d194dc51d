// The listing summary kept beside a session's log: reading, bringing up to date, storing.
#include "storage/session_summary_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "core/event_line.hpp"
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

std::optional<std::string> optional_text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<Stored> read_stored(const fs::path& file, const std::string& session_id) {
  auto text = support::read_file(file, kMaxSummaryBytes);
  if (!text) return std::nullopt;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  try {
    if (j.at("version").get<int>() != kSummaryVersion) return std::nullopt;
    Stored s;
    s.summary.session_id = j.at("session_id").get<std::string>();
    if (s.summary.session_id != session_id) return std::nullopt;
    s.summary.created_at = j.at("created_at").get<std::string>();
    s.summary.updated_at = j.at("updated_at").get<std::string>();
    s.summary.working_dir = j.at("working_dir").get<std::string>();
    s.summary.model_id = j.at("model_id").get<std::string>();
    s.summary.parent_session_id = optional_text(j, "parent_session_id");
    s.summary.first_user_message = optional_text(j, "first_user_message");
    s.summary.source_extension = optional_text(j, "source_extension");
    if (auto it = j.find("latest_seq"); it != j.end() && !it->is_null()) s.latest_seq = it->get<std::uint64_t>();
    s.summary.latest_cursor = core::cursor_to_string(s.latest_seq);
    s.log_bytes = j.at("log_bytes").get<std::uint64_t>();
    s.log_mtime_ns = j.at("log_mtime_ns").get<std::int64_t>();
    return s;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

nlohmann::json optional_json(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

/// Writes the summary next to the log: a temporary sibling renamed over the old file. No sync:
/// a summary lost or cut by a crash is taken anew from the log.
void store(const fs::path& dir, const Stored& s) {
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
  const auto text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const auto temp = dir / fmt::format(".summary-{}.tmp", base::new_uuid_v4());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool written = write_all(fd, text).has_value();
  ::close(fd);
  std::error_code ec;
  if (written) fs::rename(temp, dir / kSummaryFileName, ec);
  if (!written || ec) fs::remove(temp, ec);
}

/// The summary of a whole-log outline; none when the log does not begin with `session_started`.
std::optional<Stored> from_outline(const std::string& session_id, const LogOutline& outline) {
  if (!outline.first) return std::nullopt;
  auto* started = std::get_if<core::payload::SessionStarted>(&outline.first->payload);
  if (!started) return std::nullopt;
  Stored s;
  s.summary.session_id = session_id;
  s.summary.created_at = store_time_text(outline.first->timestamp);
  s.summary.updated_at = store_time_text(outline.last->timestamp);
  s.summary.working_dir = started->working_dir;
  s.summary.model_id = started->model_id;
  s.latest_seq = outline.last->seq;
  s.summary.latest_cursor = core::cursor_to_string(s.latest_seq);
  s.summary.parent_session_id = started->parent_session_id;
  s.summary.first_user_message = outline.first_user_message;
  s.summary.source_extension = started->source_extension;
  return s;
}

/// Whether the byte before `offset` ends a line, so a read may start there.
bool ends_line_before(const fs::path& path, std::uint64_t offset) {
  if (offset == 0) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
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

std::expected<std::optional<SessionSummary>, StorageError> session_summary(const fs::path& dir,
                                                                           const std::string& session_id,
                                                                           SummaryScan scan) {
  const auto log = dir / log_file_name(session_id);
  struct stat st {};
  if (::stat(log.c_str(), &st) != 0) return std::optional<SessionSummary>{};
  const auto bytes = static_cast<std::uint64_t>(st.st_size);
  auto stored = read_stored(dir / kSummaryFileName, session_id);
  if (stored && stored->log_bytes == bytes && stored->log_mtime_ns == mtime_ns(st))
    return std::optional<SessionSummary>(std::move(stored->summary));
  std::optional<Stored> fresh;
  if (scan == SummaryScan::tail_only && (!stored || bytes - std::min(bytes, stored->log_bytes) > kSummaryTailBytes))
    return std::optional<SessionSummary>{};
  if (stored && bytes > stored->log_bytes && ends_line_before(log, stored->log_bytes) && extend(*stored, log)) {
    fresh = std::move(stored);
  } else {
    if (scan == SummaryScan::tail_only) return std::optional<SessionSummary>{};
    auto outline = scan_session_file(log);
    if (!outline) return std::unexpected(outline.error());
    fresh = from_outline(session_id, *outline);
    if (!fresh) return std::optional<SessionSummary>{};
  }
  fresh->log_bytes = bytes;
  fresh->log_mtime_ns = mtime_ns(st);
  store(dir, *fresh);
  return std::optional<SessionSummary>(std::move(fresh->summary));
}

}  // namespace quorvane::storage
