// Logging set-up: filters, the run's log file and pointer file, console output on standard
// error only, file naming collisions, retention and the failure paths.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/home.hpp"
#include "log/file_writer.hpp"
#include "log/filter.hpp"
#include "log/format.hpp"
#include "log/log.hpp"
#include "log/setup.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::log {
namespace {
using quorvane::testing::read_file;
using quorvane::testing::ScopedEnv;
using quorvane::testing::TempDir;
using quorvane::testing::write_file;

// Restores the process-wide sink after a test that installs the outputs.
struct SinkRestore {
  // The sink is saved when the object is created, so it has to be declared before init_logging
  // runs. Locals are destroyed in reverse order, which puts the old sink back after the guard is
  // gone.
  std::shared_ptr<Sink> saved = current_sink();
  ~SinkRestore() { set_sink(saved); }
};

// Redirects a file descriptor (1 or 2) into a file for the lifetime of the object.
class Redirect {
 public:
  Redirect(int fd, const std::filesystem::path& file) : fd_(fd) {
    ::fflush(nullptr);
    // Keeps a second descriptor for the original target, since dup2 closes the old meaning of fd.
    // The flush before it sends text that is still buffered to the original target and not into
    // the file.
    saved_ = ::dup(fd);
    int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, fd);
    ::close(out);
  }
  // Flushes first, so text still buffered in stdio reaches the file. After dup2 it would go to the
  // restored target and the test would miss it.
  ~Redirect() {
    ::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  int fd_;
  int saved_;
};

TEST(LogFilter, DirectivesByTargetPrefixAndLevel) {
  struct Case {
    std::string_view filter;
    Level level;
    std::string_view target;
    bool enabled;
  };
  // A target directive matches by prefix, so quorvane=debug covers quorvane_storage::event_log.
  // Where several match, the more specific one decides: with quorvane=info and quorvane_log=trace,
  // quorvane_log gets trace while quorvane_server stays at info and drops debug. Targets that no
  // directive names use the bare level, if there is one. Level names may be in capitals.
  const Case cases[] = {
      {"info", Level::info, "anything", true},
      {"info", Level::debug, "anything", false},
      {"info,quorvane=debug", Level::debug, "quorvane_storage::event_log", true},
      {"info,quorvane=debug", Level::debug, "hyper::client", false},
      {"info,quorvane=debug", Level::info, "hyper::client", true},
      {"quorvane=debug", Level::info, "other", false},  // target directives only: others off
      {"", Level::error, "x", true},                    // nothing usable: errors only
      {"", Level::warn, "x", false},
      {"bogus=loud,warn", Level::warn, "x", true},     // unparsable directive ignored
      {"bogus=loud,warn", Level::info, "x", false},
      {"debug,quorvane_ai=off", Level::error, "quorvane_ai::common", false},
      {"warn,quorvane=info,quorvane_log=trace", Level::trace, "quorvane_log", true},
      {"warn,quorvane=info,quorvane_log=trace", Level::debug, "quorvane_server", false},
      {"INFO", Level::info, "x", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.filter).enabled(c.level, c.target), c.enabled)
        << "filter '" << c.filter << "' level " << level_name(c.level) << " target " << c.target;
  }
}

TEST(LogFormat, FileLineHasTimestampLevelTargetSourceAndFieldsWithoutColour) {
  // The time is given in microseconds since the epoch: 1781500196 seconds is 2026-06-15 05:09:56
  // UTC, and the remaining 123456 becomes the fraction.
  Record r{Level::warn, "quorvane_log", "disk full", {{"path", "/x"}, {"n", 3}},
           std::chrono::system_clock::time_point(std::chrono::microseconds(1781500196123456)), "/w/src/log/a.cpp",
           12};
  // The level is padded to five characters, hence the two spaces before WARN, and the source path
  // is cut down to start at src/.
  EXPECT_EQ(format_line(r, {.ansi = false, .with_source = true}),
            "2026-06-15T05:09:56.123456Z  WARN quorvane_log: src/log/a.cpp:12: disk full path=/x n=3\n");
  auto coloured = format_line(r, {.ansi = true, .with_source = false});
  EXPECT_NE(coloured.find("\x1b[33m WARN\x1b[0m"), std::string::npos);
  EXPECT_EQ(coloured.find("a.cpp"), std::string::npos);
}

// Text from outside stays on its record's line and drives no terminal: control
// characters, C1 controls and bytes that are not UTF-8 are escaped in the message and in
// field values, in both forms; other text is written as it is.
TEST(LogFormat, OutsideTextIsEscapedInMessageAndFields) {
  struct Case {
    std::string text;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"plain text, 'quoted' \\ and \"more\"", "plain text, 'quoted' \\ and \"more\""},
      {"refused\nFAKE 2026-01-01T00:00:00Z  WARN forged", "refused\\nFAKE 2026-01-01T00:00:00Z  WARN forged"},
      {"a\r\tb", "a\\r\\tb"},
      {"\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"csi \xc2\x9b" "31m", "csi \\u{9b}31m"},
      {"bad \xff\xfe end", "bad \\xff\\xfe end"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
  };
  const auto at = std::chrono::system_clock::time_point(std::chrono::microseconds(1781500196123456));
  for (const auto& c : cases) {
    // The same text goes into the message and into a field value, so one expected line checks both
    // places.
    Record r{Level::warn, "t", "m " + c.text, {{"error", c.text}}, at, "/w/src/a.cpp", 1};
    EXPECT_EQ(format_line(r, {.ansi = false, .with_source = false}),
              "2026-06-15T05:09:56.123456Z  WARN t: m " + c.written + " error=" + c.written + "\n")
        << c.written;
    auto coloured = format_line(r, {.ansi = true, .with_source = false});
    // One newline, the one ending the record, means that the text could not start a line of its
    // own. Escape bytes cannot be counted here, as the colour codes add some.
    EXPECT_EQ(std::count(coloured.begin(), coloured.end(), '\n'), 1) << c.written;
    EXPECT_NE(coloured.find("m " + c.written + " "), std::string::npos) << c.written;
  }
}

TEST(LogSetup, RunCreatesOwnerOnlyLogFileAndPointerNamingIt) {
  SinkRestore restore;
  TempDir home;
  // Clearing both variables makes the test use the default filters, whatever the environment it
  // runs in has set.
  ScopedEnv no_file_filter("QUORVANE_LOG_FILE", std::nullopt);
  ScopedEnv no_console_filter("QUORVANE_LOG", std::nullopt);
  auto settings = log_settings_for_home(home.path());
  LogGuard guard = init_logging(settings);
  auto file = guard.log_file();
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file.parent_path(), home / ".quorvane" / "logs");
  auto name = file.filename().string();
  EXPECT_TRUE(name.starts_with("quorvane-")) << name;
  EXPECT_TRUE(name.ends_with(fmt::format("-{}.log", ::getpid()))) << name;
  // The literal stands for a name without its process id. With id 42 that is 29 + 2 = 31
  // characters, so a collision counter or a longer time stamp would be noticed.
  EXPECT_EQ(name.size(), std::string("quorvane-20261215-054956-.log").size() + std::to_string(::getpid()).size());
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The pointer file is written beside the start, so the test flushes before it reads the file.
  guard.flush();
  EXPECT_EQ(read_file(home / ".quorvane" / "logs" / "latest.logpath"), file.string());

  // With no filter set, the file takes debug records from the program's own targets but not from
  // hyper::client, so the second record must be missing.
  debug("quorvane_storage::event_log", "appended", {{"seq", 7}});
  debug("hyper::client", "noise");
  guard.flush();
  auto text = read_file(file);
  EXPECT_NE(text.find("DEBUG quorvane_log: "), std::string::npos) << text;
  EXPECT_NE(text.find("file logging initialized log_file=" + file.string() + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("appended seq=7"), std::string::npos);
  EXPECT_EQ(text.find("noise"), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

TEST(LogSetup, ConsoleGoesToStandardErrorNeverStandardOutput) {
  SinkRestore restore;
  TempDir home;
  ScopedEnv console_filter("QUORVANE_LOG", "warn");
  auto settings = log_settings_for_home(home.path());
  settings.file_enabled = false;
  {
    // The nested block fixes the order of the clean-up: the guard goes first, while both redirects
    // still stand, then the descriptors are restored. The files are read after that, when all
    // output has reached them.
    Redirect out(1, home / "stdout.txt");
    Redirect err(2, home / "stderr.txt");
    LogGuard guard = init_logging(settings);
    warn("quorvane_server::http::server", "slow request", {{"ms", 900}});
    info("quorvane_server::http::server", "hidden by the filter");
  }
  EXPECT_EQ(read_file(home / "stdout.txt"), "");
  auto err = read_file(home / "stderr.txt");
  EXPECT_NE(err.find("slow request"), std::string::npos) << err;
  EXPECT_NE(err.find("\x1b["), std::string::npos);  // always coloured
  EXPECT_EQ(err.find("hidden by the filter"), std::string::npos);
  // With file logging off, not even the directory may be created.
  EXPECT_FALSE(std::filesystem::exists(home / ".quorvane"));
}

TEST(LogSetup, EmptyConsoleFilterKeepsOnlyErrorsAndTuiHasNoConsole) {
  SinkRestore restore;
  TempDir home;
  // init_for_mode takes no home argument, so the second half relies on this variable to keep its
  // log file inside the temporary directory.
  ScopedEnv test_home("QUORVANE_TEST_HOME", home.path().string());
  {
    ScopedEnv console_filter("QUORVANE_LOG", "");
    Redirect err(2, home / "stderr.txt");
    auto settings = log_settings_for_home(home.path());
    settings.file_enabled = false;
    LogGuard guard = init_logging(settings);
    warn("x", "a warning");
    error("x", "an error");
  }
  auto err = read_file(home / "stderr.txt");
  EXPECT_EQ(err.find("a warning"), std::string::npos);
  EXPECT_NE(err.find("an error"), std::string::npos);
  {
    // Even the most talkative console filter must not bring the console back in tui mode. The
    // error record is checked in the log file as well, so an empty standard error cannot simply
    // mean that nothing was logged.
    ScopedEnv console_filter("QUORVANE_LOG", "trace");
    Redirect e(2, home / "stderr2.txt");
    LogGuard guard = init_for_mode("tui");
    error("x", "only in the file");
    guard.flush();
    EXPECT_NE(read_file(guard.log_file()).find("only in the file"), std::string::npos);
  }
  EXPECT_EQ(read_file(home / "stderr2.txt"), "");
}

TEST(LogSetup, TakenNamesGetACounter) {
  TempDir dir;
  EXPECT_EQ(choose_log_file_path(dir.path(), "20261215-054956", 42), dir / "quorvane-20261215-054956-42.log");
  // choose_log_file_path picks a name but does not create the file, so the test creates it to make
  // the next call find it taken. The counter goes after the process id and starts at 1.
  write_file(dir / "quorvane-20261215-054956-42.log", "");
  EXPECT_EQ(choose_log_file_path(dir.path(), "20261215-054956", 42), dir / "quorvane-20261215-054956-42-1.log");
  write_file(dir / "quorvane-20261215-054956-42-1.log", "");
  EXPECT_EQ(choose_log_file_path(dir.path(), "20261215-054956", 42), dir / "quorvane-20261215-054956-42-2.log");
}

TEST(LogSetup, RetentionRemovesOnlyOurOldFiles) {
  TempDir dir;
  // One instant is used both to age the files and to run the removal, so the time the test takes
  // cannot shift a file across the limit.
  auto now = std::chrono::system_clock::now();
  auto age = [&](const std::string& name, int days) {
    write_file(dir / name, "x");
    // Sets access and modification time to the given number of days ago. The cases stand on either
    // side of the limit: 31 days is removed, 29 is kept.
    auto t = std::chrono::system_clock::to_time_t(now - std::chrono::hours(24 * days));
    timespec times[2] = {{t, 0}, {t, 0}};
    ::utimensat(AT_FDCWD, (dir / name).c_str(), times, 0);
  };
  struct Case {
    std::string name;
    int days;
    bool kept;
  };
  // Age alone is not enough for removal; the name must fit one of the two naming forms. The
  // extension is matched with its case, so .LOG is kept, and so are foreign files and the pointer
  // file.
  const std::vector<Case> cases = {
      {"quorvane-20261101-101010-7.log", 31, false},
      {"quorvane.2026-11-01", 31, false},
      {"quorvane.2026-1-01", 31, true},  // one-digit month: not the daily naming
      {"quorvane-20261101-101010-8.LOG", 31, true},
      {"other-20261101.log", 31, true},
      {"latest.logpath", 31, true},
      {"quorvane-20261110-101010-9.log", 29, true},
  };
  for (const auto& c : cases) age(c.name, c.days);
  remove_old_logs(dir.path(), now);
  for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(dir / c.name), c.kept) << c.name;
}

// The pointer and the retention run beside the start; a guard released at once (a run that
// ends right away) still leaves both done, and what the retention logs is in the new file.
TEST(LogSetup, ReleasedGuardLeavesPointerReplacedAndOldFilesRemoved) {
  SinkRestore restore;
  TempDir home;
  // The retention reports a failed removal as a warning, so the file filter has to let warnings
  // through for the last check to find it.
  ScopedEnv file_filter("QUORVANE_LOG_FILE", "warn");
  ScopedEnv no_console_filter("QUORVANE_LOG", std::nullopt);
  auto dir = home / ".quorvane" / "logs";
  // The old pointer names another file, so the later comparison shows that its content was
  // replaced. Writing it also makes the logs directory, which create_directory below needs as its
  // parent.
  write_file(dir / "latest.logpath", (dir / "quorvane-20200101-000000-1.log").string());
  write_file(dir / "quorvane-20200101-000000-1.log", "old");
  std::filesystem::create_directory(dir / "quorvane-20200101-000000-2.log");  // cannot be unlinked
  // Second 946684800 is the start of the year 2000 in UTC, far past the retention limit. The times
  // are set last, since creating the entries would give them the current time.
  timespec old_times[2] = {{946684800, 0}, {946684800, 0}};
  ::utimensat(AT_FDCWD, (dir / "quorvane-20200101-000000-1.log").c_str(), old_times, 0);
  ::utimensat(AT_FDCWD, (dir / "quorvane-20200101-000000-2.log").c_str(), old_times, 0);
  std::filesystem::path file;
  {
    // The guard lives just for this block. Its end must wait for the pointer, the retention and
    // the queued records, because the checks below read the files without a flush.
    LogGuard guard = init_logging(log_settings_for_home(home.path()));
    file = guard.log_file();
    ASSERT_FALSE(file.empty());
  }
  EXPECT_EQ(read_file(dir / "latest.logpath"), file.string());
  EXPECT_FALSE(std::filesystem::exists(dir / "quorvane-20200101-000000-1.log"));
  EXPECT_NE(read_file(file).find("failed to remove old log file: "), std::string::npos) << read_file(file);
}

TEST(LogSetup, UncreatableDirectoryReportsOnConsoleAndWritesNoFile) {
  SinkRestore restore;
  TempDir home;
  // A regular file stands where the directory should be, so creating the directory fails whatever
  // rights the test runs with.
  write_file(home / ".quorvane" / "logs", "a plain file");
  ScopedEnv console_filter("QUORVANE_LOG", std::nullopt);
  {
    Redirect err(2, home / "stderr.txt");
    LogGuard guard = init_logging(log_settings_for_home(home.path()));
    // An empty path is how the guard tells that there is no log file. Start-up goes on, and the
    // reason is written to the console.
    EXPECT_TRUE(guard.log_file().empty());
  }
  EXPECT_NE(read_file(home / "stderr.txt").find("failed to create log directory: "), std::string::npos);
  // The file in the way must be left alone, not replaced by a directory.
  EXPECT_TRUE(std::filesystem::is_regular_file(home / ".quorvane" / "logs"));
}

TEST(LogWriter, FullQueueDropsInsteadOfBlocking) {
  TempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Nobody reads the pipe and it is non-blocking, so the writer thread makes no progress
  // past the pipe buffer; pushes must still return at once.
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  {
    // The queue holds four entries. The loop offers 20000 * 512 = 10240000 bytes, far more than a
    // pipe buffer and four entries can take, so some pushes have to be dropped.
    NonBlockingWriter writer(fds[1], 4);
    int accepted = 0;
    // push reports whether the text was queued. Were it to wait for room, this loop would never
    // end, as nobody empties the pipe.
    for (int i = 0; i < 20000; ++i) accepted += writer.push(std::string(512, 'x')) ? 1 : 0;
    EXPECT_GT(writer.dropped(), 0u);
    EXPECT_LT(accepted, 20000);
  }
  ::close(fds[0]);
}

}  // namespace
}  // namespace quorvane::log

namespace quorvane::log {
namespace {

// Logging uses the program's one home rule: a home variable that is not UTF-8 is skipped
// for the log directory exactly as it is for configuration and storage.
TEST(LogSetup, LogDirectoryFollowsTheProgramsHomeRule) {
  using quorvane::testing::ScopedEnv;
  ScopedEnv bad_test_home("QUORVANE_TEST_HOME", "/not-utf8-\xFF");
  // Three variables are tried in turn: QUORVANE_TEST_HOME, then QUORVANE_HOME_DIR, then HOME. The
  // first is not UTF-8, so this one decides.
  ScopedEnv home_dir("QUORVANE_HOME_DIR", "/valid/home");
  EXPECT_EQ(log_dir().log_dir, base::resolve_home_dir() / ".quorvane" / "logs");
  EXPECT_EQ(log_dir().log_dir, std::filesystem::path("/valid/home/.quorvane/logs"));
  // Covers the value set above until the end of the test; the two objects restore the variable in
  // reverse order. An empty value is passed over like an unusable one, so HOME decides.
  ScopedEnv empty_home_dir("QUORVANE_HOME_DIR", "");
  ScopedEnv home("HOME", "/plain/home");
  EXPECT_EQ(log_dir().log_dir, std::filesystem::path("/plain/home/.quorvane/logs"));
}

}  // namespace
}  // namespace quorvane::log
