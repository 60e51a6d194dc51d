// The shared file helpers: bounded reads that refuse special files without blocking, the
// atomic replace (permission bits, links, clean-up after a failed write and after a crashed
// writer, writers of two processes that never meet in one temporary, what is flushed), and
// project files that no planted symbolic link can lead out of the project.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fs.hpp"
#include "testing/directory_flushes.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::support {
namespace {
using quorvane::testing::TempDir;
using quorvane::testing::write_file;
namespace fs = std::filesystem;

std::string text_of(const fs::path& p) { return quorvane::testing::read_file(p); }

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The pid of a process that has ended and been reaped.
pid_t dead_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST(FileRead, LimitsTypesAndLinks) {
  TempDir dir;
  write_file(dir / "ten", "0123456789");
  fs::create_symlink("ten", dir / "link");
  fs::create_directories(dir / "sub");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::size_t limit;
    std::optional<std::string> text;
    std::error_code error;
  };
  const std::vector<Case> cases = {
      {"ten", 10, "0123456789", {}},
      {"ten", 9, std::nullopt, FileErrc::too_large},
      {"link", 100, "0123456789", {}},
      {"sub", 100, std::nullopt, std::make_error_code(std::errc::is_a_directory)},
      {"fifo", 100, std::nullopt, FileErrc::not_regular_file},
      {"missing", 100, std::nullopt, std::make_error_code(std::errc::no_such_file_or_directory)},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    auto r = read_file(dir / c.name, c.limit);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << c.name;
    if (c.text) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, *c.text);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name << ": " << r.error().message();
    }
  }
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::is_a_directory)), "Is a directory (os error 21)");
  EXPECT_EQ(os_error_text(FileErrc::not_regular_file), "not a regular file");
}

TEST(FileReplace, ModesLinksAndFailedWrites) {
  TempDir dir;
  // A new file gets the asked-for bits whatever the creation mask; nullopt keeps a file's own.
  ASSERT_TRUE(replace_file(dir / "new", "one"));
  EXPECT_EQ(mode_of(dir / "new"), 0600u);
  write_file(dir / "script", "old");
  fs::permissions(dir / "script", static_cast<fs::perms>(0751));
  ASSERT_TRUE(replace_file(dir / "script", "new", {.mode = std::nullopt}));
  EXPECT_EQ(text_of(dir / "script"), "new");
  EXPECT_EQ(mode_of(dir / "script"), 0751u);

  // Through a link the file it points to is replaced; without following, the link itself.
  write_file(dir / "real", "old");
  fs::create_symlink("real", dir / "via");
  ASSERT_TRUE(replace_file(dir / "via", "through"));
  EXPECT_TRUE(fs::is_symlink(dir / "via"));
  EXPECT_EQ(text_of(dir / "real"), "through");
  ASSERT_TRUE(replace_file(dir / "via", "instead", {.follow_links = false}));
  EXPECT_FALSE(fs::is_symlink(dir / "via"));
  EXPECT_EQ(text_of(dir / "via"), "instead");
  EXPECT_EQ(text_of(dir / "real"), "through");

  // A write that fails part-way (file size limit) leaves the old content and no sibling.
  write_file(dir / "big", "before");
  struct rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 4096;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto failed = replace_file(dir / "big", std::string(100000, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(failed);
  EXPECT_EQ(text_of(dir / "big"), "before");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"big", "new", "real", "script", "via"}));

  // A directory in the target's place is refused and left alone.
  fs::create_directories(dir / "occupied" / "x");
  EXPECT_EQ(replace_file(dir / "occupied", "x").error(), std::make_error_code(std::errc::is_a_directory));
}

TEST(FileReplace, RemovesSiblingsLeftByACrashedWriter) {
  TempDir dir;
  write_file(dir / "config.json", "{}");
  const auto dead = fmt::format(".config.json.{}.00000000000000ab.tmp", dead_pid());
  const auto mine = fmt::format(".config.json.{}.00000000000000cd.tmp", ::getpid());
  // Kept: a live writer's sibling (pid 1 always exists), another file's, and other names.
  const std::vector<std::string> kept = {".config.json.1.00000000000000ef.tmp", ".other.json.999999.00000000000000ab.tmp",
                                         ".config.json.bak", "config.json.tmp"};
  for (const auto& name : {dead, mine}) write_file(dir / name, "sk-secret");
  for (const auto& name : kept) write_file(dir / name, "keep");
  ASSERT_TRUE(replace_file(dir / "config.json", "{\"a\":1}"));
  auto expected = kept;
  expected.push_back("config.json");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir.path()), expected);
}

TEST(FileReplace, TemporariesOfGoneWritersAreKnownByName) {
  const auto dead = dead_pid();
  const auto self = ::getpid();
  struct Case {
    std::string name;
    bool stale;           // counting this process as gone
    bool stale_if_alive;  // this process counted as a live writer
  };
  const std::vector<Case> cases = {
      {fmt::format(".MEMORY.md.{}.00000000000000ab.tmp", dead), true, true},
      {fmt::format(".a.b.c.{}.0123456789abcdef.tmp", dead), true, true},
      {fmt::format(".progress.json.{}.00000000000000ab.tmp", self), true, false},
      {".config.json.1.00000000000000ef.tmp", false, false},  // pid 1 is always alive
      {fmt::format(".x.{}.0123.tmp", dead), false, false},     // not 16 hex digits
      {fmt::format(".x.{}.0123456789ABCDEF.tmp", dead), false, false},
      {fmt::format("x.{}.0123456789abcdef.tmp", dead), false, false},  // no leading dot
      {fmt::format(".{}.0123456789abcdef.tmp", dead), false, false},   // no name
      {"progress.json.tmp", false, false},
      {".x.-5.0123456789abcdef.tmp", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_stale_temporary(c.name, true), c.stale) << c.name;
    EXPECT_EQ(is_stale_temporary(c.name, false), c.stale_if_alive) << c.name;
  }
}

std::atomic<int> g_directory_flushes{0};
void count_directory_flush(const fs::path&) { ++g_directory_flushes; }

TEST(FileReplace, FlushesTheDirectoryOnlyWhereAsked) {
  TempDir dir;
  set_directory_sync_observer(&count_directory_flush);
  const std::pair<Flush, int> cases[] = {{Flush::None, 0}, {Flush::File, 0}, {Flush::FileAndDirectory, 1}};
  for (const auto& [flush, flushes] : cases) {
    g_directory_flushes = 0;
    ASSERT_TRUE(replace_file(dir / "state.json", "{}", {.flush = flush}));
    EXPECT_EQ(g_directory_flushes.load(), flushes) << static_cast<int>(flush);
    EXPECT_EQ(text_of(dir / "state.json"), "{}");
  }
  set_directory_sync_observer(nullptr);
}

// Every directory made gets its entry flushed, in its parent, once; one already there costs
// no flush.
TEST(CreateDirectoriesDurably, FlushesTheParentOfEachDirectoryItMakes) {
  TempDir dir;
  ASSERT_TRUE(fs::create_directories(dir / "kept"));
  testing::DirectoryFlushes flushes;
  const std::pair<fs::path, std::vector<fs::path>> cases[] = {
      {dir / "a" / "b" / "c", {dir.path(), dir / "a", dir / "a" / "b"}},
      {dir / "a" / "b" / "c", {}},
      {dir / "kept" / "d", {dir / "kept"}},
  };
  for (const auto& [target, parents] : cases) {
    flushes.clear();
    EXPECT_FALSE(create_directories_durably(target, 0700)) << target;
    EXPECT_TRUE(fs::is_directory(target)) << target;
    EXPECT_EQ(flushes.taken(), parents) << target;
  }
}

// One version of the shared file: "<writer>:<n>:" and then 8 KiB of the writer's letter.
std::string version_text(int writer, int n) {
  return fmt::format("{}:{}:{}", writer, n, std::string(8192, static_cast<char>('a' + writer)));
}

bool is_whole_version(const std::string& text) {
  const auto first = text.find(':');
  const auto second = first == std::string::npos ? first : text.find(':', first + 1);
  if (second == std::string::npos || first != 1 || text[0] < '0' || text[0] > '1') return false;
  const std::string body = text.substr(second + 1);
  return body == std::string(8192, static_cast<char>('a' + (text[0] - '0')));
}

TEST(FileReplace, WritersOfTwoProcessesNeverShareATemporary) {
  // Without any lock, every replace of either process succeeds, a reader only ever sees a
  // whole version, and nothing is left beside the file: each write has a temporary of its own.
  TempDir dir;
  const fs::path file = dir / "shared.json";
  ASSERT_TRUE(replace_file(file, version_text(0, 0)));
  std::vector<pid_t> writers;
  for (int w = 0; w < 2; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int n = 1; n <= 200; ++n)
        if (!replace_file(file, version_text(w, n), {.flush = Flush::None})) ++failures;
      ::_exit(failures == 0 ? 0 : 1);
    }
    writers.push_back(pid);
  }
  // Read while they write, until both have ended.
  int torn = 0;
  std::vector<std::optional<int>> ended(writers.size());
  while (std::ranges::any_of(ended, [](const auto& e) { return !e; })) {
    auto text = read_file(file);
    if (!text || !is_whole_version(*text)) ++torn;
    for (std::size_t i = 0; i < writers.size(); ++i) {
      int status = 0;
      if (!ended[i] && ::waitpid(writers[i], &status, WNOHANG) == writers[i]) ended[i] = status;
    }
  }
  for (const auto& status : ended) EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(torn, 0);
  auto last = read_file(file);
  ASSERT_TRUE(last);
  EXPECT_TRUE(is_whole_version(*last));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"shared.json"});
}

TEST(ProjectFile, ReadsRefusePlantedLinksSpecialFilesAndEscapes) {
  TempDir root;
  TempDir outside;
  const auto project = root / "project";
  write_file(project / ".quorvane" / "config.json", "{\"ok\":1}");
  write_file(project / "inner" / "config.json", "{\"inner\":1}");
  write_file(outside / "victim.json", "{\"secret\":1}");
  fs::create_directories(project / "linked");
  fs::create_symlink(outside / "victim.json", project / "linked" / "config.json");
  fs::create_symlink(outside.path(), project / "away");
  fs::create_symlink("inner", project / "alias");
  ASSERT_EQ(::mkfifo((project / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* relative;
    std::size_t limit;
    std::optional<std::string> text;
    std::error_code error;
  };
  const std::vector<Case> cases = {
      {".quorvane/config.json", 100, "{\"ok\":1}", {}},
      {"alias/config.json", 100, "{\"inner\":1}", {}},  // a link that stays inside is a directory like any
      {".quorvane/config.json", 4, std::nullopt, FileErrc::too_large},
      {"linked/config.json", 100, std::nullopt, FileErrc::symbolic_link},
      {"away/victim.json", 100, std::nullopt, FileErrc::outside_root},
      {"../outside/victim.json", 100, std::nullopt, FileErrc::outside_root},
      {"fifo", 100, std::nullopt, FileErrc::not_regular_file},
      {".quorvane", 100, std::nullopt, std::make_error_code(std::errc::is_a_directory)},
      {"none/config.json", 100, std::nullopt, std::make_error_code(std::errc::no_such_file_or_directory)},
  };
  for (const auto& c : cases) {
    auto r = read_project_file(project, c.relative, c.limit);
    if (c.text) {
      ASSERT_TRUE(r) << c.relative << ": " << r.error().message();
      EXPECT_EQ(*r, *c.text);
    } else {
      ASSERT_FALSE(r) << c.relative;
      EXPECT_EQ(r.error(), c.error) << c.relative << ": " << r.error().message();
    }
  }
}

TEST(ProjectFile, ReplaceWritesNothingOutsideTheProject) {
  TempDir root;
  TempDir outside;
  const auto project = root / "project";
  fs::create_directories(project);
  write_file(outside / "victim", "victim");
  fs::permissions(outside / "victim", static_cast<fs::perms>(0644));

  // Missing directories are made inside the project; the file gets the asked-for bits.
  ASSERT_TRUE(replace_project_file(project, ".quorvane/config.json", "{}"));
  EXPECT_EQ(text_of(project / ".quorvane" / "config.json"), "{}");
  EXPECT_EQ(mode_of(project / ".quorvane" / "config.json"), 0600u);

  fs::create_directories(project / "a");
  fs::create_symlink(outside / "victim", project / "a" / "config.json");
  fs::create_symlink(outside.path(), project / "away");
  ASSERT_EQ(::mkfifo((project / "a" / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* relative;
    std::error_code error;
  };
  const std::vector<Case> cases = {
      {"a/config.json", FileErrc::symbolic_link},
      {"away/victim", FileErrc::outside_root},
      {"away/new/config.json", FileErrc::outside_root},
      {"a/fifo", FileErrc::not_regular_file},
      {"../escape", FileErrc::outside_root},
  };
  for (const auto& c : cases) {
    auto r = replace_project_file(project, c.relative, "planted");
    ASSERT_FALSE(r) << c.relative;
    EXPECT_EQ(r.error(), c.error) << c.relative << ": " << r.error().message();
  }
  EXPECT_EQ(text_of(outside / "victim"), "victim");
  EXPECT_EQ(mode_of(outside / "victim"), 0644u);
  EXPECT_EQ(names_in(outside.path()), std::vector<std::string>{"victim"});
  EXPECT_TRUE(fs::is_symlink(project / "a" / "config.json"));
  EXPECT_FALSE(fs::exists(root / "escape"));
}

}  // namespace
}  // namespace quorvane::support
