// Installs the console and file outputs, names and creates the run's log file, updates
// `latest.logpath` and removes old log files (these two on the log writer's thread).
#include "base/os_error.hpp"
#include "log/setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <system_error>

#include "base/home.hpp"
#include "base/utf8.hpp"
#include "log/file_writer.hpp"
#include "log/filter.hpp"
#include "log/format.hpp"
#include "log/log.hpp"

namespace quorvane::log {
namespace {
// Sets up the process's logging. Settings and environment give up to two filters, and one sink
// applies each to decide whether a record goes to the console, the log file or both. Console lines
// are written at once on the logging thread, while file lines go through a queue to a writer that
// the sink and the returned guard share. When the log directory or file cannot be created, the
// console output, if enabled, is installed alone and the problem is logged through it.
constexpr std::string_view kTarget = "quorvane_log";
// 30 days of 86400 seconds.
constexpr auto kRetention = std::chrono::seconds(2592000);

// The value of an environment variable when set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  // A value that is not valid UTF-8 counts as unset, so the caller falls back to its settings.
  const char* v = std::getenv(name);
  if (!v || !base::utf8_valid(v)) return std::nullopt;
  return std::string(v);
}

std::string local_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// The process-wide sink: console lines go straight to standard error, file lines into
// the writer's queue.
class OutputSink : public Sink {
 public:
  OutputSink(std::optional<Filter> console, std::optional<Filter> file, std::shared_ptr<NonBlockingWriter> writer)
      : console_(std::move(console)), file_(std::move(file)), writer_(std::move(writer)) {}

  bool enabled(Level level, std::string_view target) const override {
    return (console_ && console_->enabled(level, target)) ||
           (file_ && writer_ && file_->enabled(level, target));
  }

  // enabled() is true when either output wants the record, so each filter is asked again here.
  // With console "info" and file "info,quorvane=debug", a debug record from "quorvane_log" goes to
  // the file only.
  void write(const Record& record) override {
    if (console_ && console_->enabled(record.level, record.target)) {
      std::string line = format_line(record, {.ansi = true, .with_source = false});
      write_all(STDERR_FILENO, line);
    }
    if (file_ && writer_ && file_->enabled(record.level, record.target)) {
      writer_->push(format_line(record, {.ansi = false, .with_source = true}));
    }
  }

 private:
  // A write may take only part of the line, so the loop goes on from where it stopped. An
  // interrupted call is repeated; on another error the rest of the line is dropped without a
  // report, as logging it would lead back here.
  static void write_all(int fd, const std::string& s) {
    const char* p = s.data();
    size_t left = s.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

  std::optional<Filter> console_;
  std::optional<Filter> file_;
  std::shared_ptr<NonBlockingWriter> writer_;
};

// What a guard keeps alive.
struct GuardState {
  std::shared_ptr<NonBlockingWriter> writer;
  std::filesystem::path log_file;
  // The installed sink holds its own reference to the writer, so releasing this one would not end
  // it; hence the explicit stop.
  ~GuardState() {
    if (writer) writer->stop();
  }
};

// An I/O error as "<text> (os error <n>)".
using base::os_error_text;

// Writes the path to a temporary file in the same directory and renames it over the pointer. The
// rename replaces the old file in one step, so a reader finds either the old path or the new one,
// never half of one. On failure `error` is filled and the temporary file removed.
bool write_pointer_file(const std::filesystem::path& dir, const std::filesystem::path& target, std::string& error) {
  auto pointer = dir / "latest.logpath";
  auto tmp = dir / fmt::format(".latest.logpath.{}.tmp", ::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = os_error_text(errno);
    return false;
  }
  std::string text = target.string();
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Saved before close(), which may change errno.
  int werr = errno;
  ::close(fd);
  if (!ok) {
    error = os_error_text(werr);
    ::unlink(tmp.c_str());
    return false;
  }
  if (::rename(tmp.c_str(), pointer.c_str()) != 0) {
    error = os_error_text(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}
}  // namespace

LogSettings log_settings_for_home(const std::filesystem::path& home) {
  LogSettings s;
  s.log_dir = home / ".quorvane" / "logs";
  return s;
}

LogSettings log_dir() { return log_settings_for_home(base::resolve_home_dir()); }

// The state is held as shared_ptr<void>, but its deleter was fixed when make_shared built the
// GuardState, so that destructor still runs with the last reference.
LogGuard::~LogGuard() = default;

void LogGuard::flush() const {
  if (!state_) return;
  // The cast holds only while whoever constructs a guard passes a GuardState, as init_logging does
  // on each of its returns.
  auto* st = static_cast<GuardState*>(state_.get());
  if (st->writer) st->writer->flush();
}

std::filesystem::path LogGuard::log_file() const {
  if (!state_) return {};
  return static_cast<GuardState*>(state_.get())->log_file;
}

std::filesystem::path choose_log_file_path(const std::filesystem::path& dir, std::string_view stamp, long pid) {
  std::string stem = fmt::format("quorvane-{}-{}", stamp, pid);
  auto candidate = dir / (stem + ".log");
  struct stat st{};
  // lstat does not follow links, so a dangling symbolic link also counts as taken. For stamp
  // "20260102-030405" and pid 77 the names tried are "quorvane-20260102-030405-77.log", then
  // "quorvane-20260102-030405-77-1.log". Nothing is reserved here; the caller's exclusive open
  // settles a race.
  for (unsigned counter = 1; ::lstat(candidate.c_str(), &st) == 0; ++counter) {
    candidate = dir / fmt::format("{}-{}.log", stem, counter);
  }
  return candidate;
}

bool is_log_file_name(std::string_view name) {
  if (name.starts_with("quorvane-")) {
    auto dot = name.rfind('.');
    return dot != std::string_view::npos && name.substr(dot + 1) == "log";
  }
  // The older daily naming: "quorvane." + YYYY-MM-DD.
  if (name.size() != 19 || !name.starts_with("quorvane.")) return false;
  std::string_view date = name.substr(9);
  // The length 19 is 9 for the prefix plus 10 for the date. Only the shape is checked: dashes at 4
  // and 7, digits elsewhere, so "2026-99-99" passes too.
  for (size_t i = 0; i < date.size(); ++i) {
    bool dash = i == 4 || i == 7;
    if (dash ? date[i] != '-' : !(date[i] >= '0' && date[i] <= '9')) return false;
  }
  return true;
}

void remove_old_logs(const std::filesystem::path& dir, std::chrono::system_clock::time_point now) {
  auto cutoff = now - kRetention;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    auto msg = fmt::format("failed to read log directory for cleanup: {}", os_error_text(ec));
    warn(kTarget, msg, {{"path", dir.string()}});
    return;
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const auto& path = it->path();
    if (!is_log_file_name(path.filename().string())) continue;
    struct stat st{};
    // Takes the age of a link itself, not of its target, and passes over a file that has vanished
    // since it was listed.
    if (::lstat(path.c_str(), &st) != 0) continue;
    auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A file exactly at the cutoff is kept.
    if (mtime >= cutoff) continue;
    if (::unlink(path.c_str()) != 0) {
      auto msg = fmt::format("failed to remove old log file: {}", os_error_text(errno));
      warn(kTarget, msg, {{"path", path.string()}});
    }
  }
}

LogGuard init_logging(LogSettings s) {
  std::optional<Filter> console;
  if (s.console_enabled) {
    auto text = env_text("QUORVANE_LOG");
    console = Filter::parse(text ? *text : s.console_filter);
  }
  auto install_console_only = [&] {
    // With the console off as well this installs no sink, and records are dropped from then on.
    set_sink(console ? std::make_shared<OutputSink>(console, std::nullopt, nullptr) : nullptr);
  };
  if (!s.file_enabled) {
    install_console_only();
    return LogGuard(std::make_shared<GuardState>());
  }
  std::error_code ec;
  std::filesystem::create_directories(s.log_dir, ec);
  // The second test catches a path that exists but is not a directory; such a case may come
  // without an error code, so one is supplied below.
  if (ec || !std::filesystem::is_directory(s.log_dir)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    // The sink goes in before the message is logged; otherwise the message would go to the
    // previous sink, or nowhere.
    install_console_only();
    auto msg = fmt::format("failed to create log directory: {}", os_error_text(ec));
    error(kTarget, msg);
    return LogGuard(std::make_shared<GuardState>());
  }
  auto file_text = env_text("QUORVANE_LOG_FILE");
  Filter file_filter = Filter::parse(file_text ? *file_text : s.file_filter);

  auto path = choose_log_file_path(s.log_dir, local_stamp(), static_cast<long>(::getpid()));
  // O_EXCL makes the open fail if something took the name after it was chosen, so another run's
  // file is never truncated or shared. Mode 0600 limits access to the owner.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Kept now because building and installing the sink may change errno.
    int err = errno;
    install_console_only();
    auto msg = fmt::format("failed to create log file: {}", os_error_text(err));
    error(kTarget, msg);
    return LogGuard(std::make_shared<GuardState>());
  }
  auto writer = std::make_shared<NonBlockingWriter>(fd);
  // Must come before the job is posted, since the job's own warnings go through the installed
  // sink. The job captures its paths by value, as it may run after this function has returned.
  set_sink(std::make_shared<OutputSink>(console, file_filter, writer));

  // The pointer's rename (over the last run's pointer it starts writeback) and the scan for
  // old files run on the writer's thread, beside the rest of the start; releasing or
  // flushing the guard waits for them.
  writer->post([dir = s.log_dir, path] {
    std::string pointer_error;
    if (!write_pointer_file(dir, path, pointer_error)) {
      auto msg = fmt::format("failed to update latest log pointer: {}", pointer_error);
      warn(kTarget, msg, {{"path", (dir / "latest.logpath").string()}});
    }
    remove_old_logs(dir, std::chrono::system_clock::now());
  });
  debug(kTarget, "file logging initialized", {{"log_file", path.string()}});
  auto state = std::make_shared<GuardState>();
  state->writer = writer;
  state->log_file = path;
  return LogGuard(state);
}

LogGuard init_for_mode(std::string_view mode) {
  auto settings = log_dir();
  if (mode.empty() || mode == "tui") settings.console_enabled = false;
  return init_logging(std::move(settings));
}

}  // namespace quorvane::log
