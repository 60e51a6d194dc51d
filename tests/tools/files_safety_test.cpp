// The file tools against hostile trees and arguments: links that point outside, special
// files, NUL characters in paths, very long lines, deep trees, huge rule files and
// patterns, and writes that fail part-way.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>

#include "tools/files/atomic_write.hpp"
#include "tools/files/file_tools.hpp"
#include "tools/files/glob_pattern.hpp"
#include "tools/files/walk.hpp"
#include "tools/files_fixture.hpp"

namespace quorvane::tools::files {
namespace {

using Clock = std::chrono::steady_clock;

class FilesSafety : public FileToolTest {
 protected:
  FilesSafety() : FileToolTest("c") {}
  std::string key(const Tool& tool, json args) {
    auto k = tool.resource_accesses(args, context());
    return k && !k->empty() ? (*k)[0].key : "<" + (k ? std::string("none") : k.error().to_string()) + ">";
  }
};

TEST_F(FilesSafety, LinksAreKeyedCheckedAndReportedAsWhatTheyReach) {
  TempDir outside;
  write_file(outside / "x", "secret\n");
  const std::string target = (outside / "x").string();
  std::filesystem::create_symlink(target, dir / "escape");
  std::filesystem::create_directory_symlink(outside.path(), dir / "out");
  std::filesystem::create_symlink((outside / "new.txt").string(), dir / "dangling");
  ReadTool read;
  WriteTool write;
  EditTool edit;
  GrepTool grep;

  EXPECT_EQ(key(read, {{"path", "escape"}}), target);
  EXPECT_EQ(key(read, {{"path", "out/x"}}), target);
  EXPECT_EQ(key(write, {{"path", "dangling"}, {"content", ""}}), (outside / "new.txt").string());
  EXPECT_EQ(key(grep, {{"pattern", "s"}, {"path", "escape"}}), target);
  auto r = run(read, {{"path", "escape"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->metadata["path"], target);
  // What is written is the file the key names, and the result says so.
  r = run(write, {{"path", "dangling"}, {"content", "made\n"}});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->metadata["path"], (outside / "new.txt").string());
  EXPECT_EQ(read_file(outside / "new.txt"), "made\n");
  r = run(edit, {{"path", "out/x"}, {"oldStr", "secret"}, {"newStr", "changed"}});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->metadata["path"], target);
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "escape"));
  EXPECT_EQ(read_file(outside / "x"), "changed\n");
}

TEST_F(FilesSafety, SpecialFilesAreRefusedOrSkippedNeverWaitedOn) {
  ASSERT_EQ(::mkfifo(p("README.md").c_str(), 0644), 0);
  write_file(dir / "a.txt", "needle\n");
  ReadTool read;
  WriteTool write;
  EditTool edit;
  GrepTool grep;
  GlobTool glob;
  const std::string refused = p("README.md") + " is a FIFO, not a regular file";
  auto r = run(read, {{"path", "README.md"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Execution error: read: " + refused);
  r = run(write, {{"path", "README.md"}, {"content", "x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Execution error: write: " + refused);
  r = run(edit, {{"path", "README.md"}, {"oldStr", "a"}, {"newStr", "b"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Execution error: read: " + refused);
  r = run(grep, {{"pattern", "needle"}});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->content, p("a.txt"));
  r = run(grep, {{"pattern", "needle"}, {"path", "README.md"}});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->metadata["returned"], 0);
  r = run(glob, {{"pattern", "*"}, {"includeDirs", false}});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->content, "a.txt");
  struct stat st{};
  ASSERT_EQ(::lstat(p("README.md").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// The trace pipe of a kernel whose tracing is off: a regular file by its type whose reads
// wait for data that does not come. None when there is no such file this process may read.
std::optional<std::string> idle_trace_pipe() {
  for (std::string base : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
    std::ifstream on(base + "/tracing_on");
    std::string state;
    if (!(on >> state) || state != "0") continue;
    if (::access((base + "/trace_pipe").c_str(), R_OK) == 0) return base + "/trace_pipe";
  }
  return std::nullopt;
}

TEST_F(FilesSafety, AKernelFileThatOnlyStreamsIsNotWaitedOn) {
  const auto pipe = idle_trace_pipe();
  if (!pipe) GTEST_SKIP() << "no idle trace pipe readable here";
  std::filesystem::create_symlink(*pipe, dir / "trace.log");
  ReadTool read;
  EditTool edit;
  GrepTool grep;
  // A call that waits is ended by the alarm, with the whole test.
  ::alarm(20);
  auto r = run(read, {{"path", "trace.log"}});
  EXPECT_FALSE(r);
  r = run(read, {{"path", "trace.log"}, {"offset", 0}});
  EXPECT_FALSE(r);
  r = run(edit, {{"path", "trace.log"}, {"oldStr", "a"}, {"newStr", "b"}});
  EXPECT_FALSE(r);
  r = run(grep, {{"pattern", "a"}, {"path", "trace.log"}});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->metadata["returned"], 0);
  EXPECT_EQ(r->metadata["unreadableEntries"], 1);
  ::alarm(0);
}

TEST_F(FilesSafety, PathsHoldingANulCharacterAreRefused) {
  const std::string bad(".env\0.txt", 9);
  struct Row {
    const Tool& tool;
    json args;
    const char* prefix;
  };
  ReadTool read;
  WriteTool write;
  EditTool edit;
  GrepTool grep;
  GlobTool glob;
  const Row rows[] = {{read, {{"path", bad}}, "invalid read args: "},
                      {write, {{"path", bad}, {"content", "KEY=1"}}, "invalid write args: "},
                      {edit, {{"path", bad}, {"oldStr", "a"}, {"newStr", "b"}}, "invalid edit args: "},
                      {grep, {{"pattern", "a"}, {"path", bad}}, "invalid grep args: "},
                      {glob, {{"pattern", "*"}, {"root", bad}}, "invalid glob args: "}};
  for (const auto& row : rows) {
    const std::string want = std::string("Invalid arguments: ") + row.prefix + "path contains a NUL character";
    auto keys = row.tool.resource_accesses(row.args, context());
    ASSERT_FALSE(keys) << row.prefix;
    EXPECT_EQ(keys.error().to_string(), want);
    auto r = run(row.tool, row.args);
    ASSERT_FALSE(r) << row.prefix;
    EXPECT_EQ(r.error().to_string(), want);
  }
  PatchTool patch;
  const std::string diff = "--- /dev/null\n+++ b/" + bad + "\n@@ -0,0 +1 @@\n+KEY=1\n";
  auto keys = patch.resource_accesses({{"patch", diff}}, context());
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, std::vector<ResourceAccess>{ResourceAccess::exclusive_all()});
  auto r = run(patch, {{"patch", diff}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_error);
  EXPECT_EQ(r->metadata["filesApplied"], 0);
  EXPECT_FALSE(std::filesystem::exists(dir / ".env"));
}

// Peak resident memory since the last reset, in bytes (0 where the kernel cannot tell).
std::uint64_t reset_peak_memory() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return 0;
}
std::uint64_t kib_field(const char* name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name, 0) == 0) return std::stoull(line.substr(std::string(name).size())) * 1024;
  }
  return 0;
}

TEST_F(FilesSafety, ALongLineIsHeldInBoundedMemory) {
  constexpr std::size_t kLine = 192u << 20;
  {
    std::ofstream out(p("one-line.txt"), std::ios::binary);
    std::string block(1 << 20, 'a');
    for (std::size_t i = 0; i < kLine / block.size(); ++i) out << block;
    out << "needle\n";
  }
  ReadTool read;
  GrepTool grep;
  reset_peak_memory();
  const std::uint64_t before = kib_field("VmRSS:");
  auto r = run(read, {{"path", "one-line.txt"}, {"offset", 0}, {"limit", 1}});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->metadata["returnedChars"], 20000);
  EXPECT_EQ(r->metadata["totalLines"], 1);
  r = run(grep, {{"pattern", "needle"}, {"outputMode", "count"}});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->content, p("one-line.txt") + ":1");
  r = run(grep, {{"pattern", "a+needle"}, {"outputMode", "content"}});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->content, p("one-line.txt") + ":1:" + std::string(500, 'a') + "\xE2\x80\xA6");
  const std::uint64_t peak = kib_field("VmHWM:");
  if (peak > 0 && before > 0) { EXPECT_LT(peak - std::min(peak, before), std::uint64_t{64} << 20); }
}

TEST_F(FilesSafety, EditBoundsTheTextItProduces) {
  write_file(dir / "a.txt", "a");
  json edits = json::array();
  // Each step multiplies the text by 4096: ten of them ask for 2^120 bytes.
  for (int i = 0; i < 10; ++i) edits.push_back({{"oldStr", "a"}, {"newStr", std::string(4096, 'a')}, {"replaceAll", true}});
  EditTool edit;
  auto start = Clock::now();
  auto r = run(edit, {{"path", "a.txt"}, {"edits", edits}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Execution error: edit: the edited text would be larger than 67108864 bytes");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(read_file(dir / "a.txt"), "a");
}

// Runs `body` in a child process; its exit status is the outcome (0 for success).
int in_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(FilesReplace, AHardLinkedFileIsNeverLeftHalfNew) {
  TempDir d;
  const std::string old_text(3000, 'o');
  write_file(d / "a", old_text);
  ASSERT_EQ(::link((d / "a").c_str(), (d / "b").c_str()), 0);
  // Writes past 16 KiB fail (as on a full disk): the old content must survive whole.
  int status = in_child([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim{16384, 16384};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 2;
    auto r = replace_file_contents((d / "a").string(), std::string(100000, 'n'));
    return r ? 1 : 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(d / "b"), old_text);
  // And one that fits replaces the content for both names.
  ASSERT_TRUE(replace_file_contents((d / "a").string(), "new\n"));
  EXPECT_EQ(read_file(d / "b"), "new\n");
}

TEST(FilesGlobLimits, HostilePatternsFinishQuicklyOrAreRefused) {
  auto start = Clock::now();
  std::string nested;
  for (int i = 0; i < 50000; ++i) nested += "{a,";
  nested += "b";
  for (int i = 0; i < 50000; ++i) nested += "}";
  auto g = GlobPattern::compile(nested);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error(), "glob is longer than 4096 bytes");
  std::string deep;
  for (int i = 0; i < 20; ++i) deep += "{a,";
  deep += "b";
  for (int i = 0; i < 20; ++i) deep += "}";
  g = GlobPattern::compile(deep);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error(), "glob nests braces deeper than 16 levels");

  std::string stars;
  for (int i = 0; i < 20; ++i) stars += "**/*/";
  stars += "b";
  g = GlobPattern::compile(stars);
  ASSERT_TRUE(g) << g.error();
  std::string path;
  for (int i = 0; i < 40; ++i) path += "d/";
  EXPECT_FALSE(g->matches(path + "c"));
  EXPECT_TRUE(g->matches(path + "b"));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

// Builds a chain of `depth` directories named "d" under `root` with a file at the bottom,
// without ever forming the whole path (it exceeds PATH_MAX).
void make_chain(const std::string& root, int depth) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
  }
  int f = ::openat(fd, "bottom.txt", O_WRONLY | O_CREAT, 0644);
  ::close(f);
  ::close(fd);
}

// Removes such a chain from the bottom up, holding one directory open at a time.
void remove_chain(const std::string& root, int depth) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < depth; ++i) {
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
  }
  ::unlinkat(fd, "bottom.txt", 0);
  for (int i = 0; i < depth; ++i) {
    int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ::unlinkat(parent, "d", AT_REMOVEDIR);
    fd = parent;
  }
  ::close(fd);
}

TEST(FilesWalkLimits, DeepTreesAndFewDescriptors) {
  TempDir d;
  constexpr int kDepth = 10000;  // past where a recursive walk ran out of stack
  make_chain(d.path().string(), kDepth);
  WalkOptions opts;
  std::uint64_t files = 0;
  std::size_t longest = 0;
  auto walked = visit_project_files(d.path().string(), d.path().string(), std::nullopt, opts, [&](WalkEntry&& e) {
    ++files;
    longest = std::max(longest, e.path.size());
    return true;
  });
  ASSERT_TRUE(walked) << walked.error();
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(longest, 2u * kDepth + std::string("bottom.txt").size());
  EXPECT_EQ(walked->unreadable_dirs, 0u);

  // With few descriptors left the walk still sees everything.
  struct rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  // The limit counts descriptor numbers, and the test runner holds some high ones open: leave
  // a dozen above the highest one in use.
  int highest = 2;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  }
  struct rlimit low{static_cast<rlim_t>(highest + 12), old.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  files = 0;
  walked = visit_project_files(d.path().string(), d.path().string(), std::nullopt, opts, [&](WalkEntry&&) {
    ++files;
    return true;
  });
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(walked) << walked.error();
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(walked->unreadable_dirs, 0u);
  remove_chain(d.path().string(), kDepth);
}

TEST_F(FilesSafety, ManyIgnoreRulesCostLookupsNotMatches) {
  std::string rules;
  for (int i = 0; i < 100000; ++i) rules += "gen_" + std::to_string(i) + ".o\n*.tmp" + std::to_string(i) + "\n";
  rules += "keep/*.log\n";
  write_file(dir / ".gitignore", rules);
  for (int i = 0; i < 2000; ++i) write_file(dir / ("src/f" + std::to_string(i) + ".c"), "");
  write_file(dir / "gen_7.o", "");
  write_file(dir / "x.tmp12", "");
  write_file(dir / "keep/a.log", "");
  GlobTool glob;
  auto start = Clock::now();
  auto r = run(glob, {{"pattern", "**/*"}, {"includeDirs", false}, {"maxResults", 5000}});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->metadata["totalMatches"], 2001);  // the 2000 sources and .gitignore
  // Matching every rule against every entry takes minutes here; looking rules up, seconds
  // (the bound leaves room for a loaded machine).
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace quorvane::tools::files
