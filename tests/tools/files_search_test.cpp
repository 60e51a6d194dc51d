// Tests of the glob matcher, ignore rules, the project walk and the grep line searcher.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "testing/temp_dir.hpp"
#include "tools/files/glob_pattern.hpp"
#include "tools/files/grep_search.hpp"
#include "tools/files/ignore_rules.hpp"
#include "tools/files/parallel_grep.hpp"
#include "tools/files/walk.hpp"

namespace quorvane::tools::files {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(FilesGlob, MatchTable) {
  struct Row {
    const char* pattern;
    const char* path;
    bool hit;
  };
  const Row rows[] = {
      {"*.rs", "main.rs", true},
      {"*.rs", "a/b.rs", false},
      {"**/*.rs", "main.rs", true},
      {"**/*.rs", "a/b/c.rs", true},
      {"src/**/*.ts", "src/x.ts", true},
      {"src/**/*.ts", "src/a/b/x.ts", true},
      {"src/**/*.ts", "lib/x.ts", false},
      {"a/**", "a", false},
      {"a/**", "a/b/c", true},
      {"**", "", true},
      {"*.{json,toml}", "x.toml", true},
      {"*.{json,toml}", "x.yaml", false},
      {"{src,lib}/*.c", "lib/m.c", true},
      {"x{,y}", "x", false},
      {"x{,y}", "xy", true},
      {"[abc].txt", "b.txt", true},
      {"[!abc].txt", "b.txt", false},
      {"[a-c]?.md", "bz.md", true},
      {"file\\*", "file*", true},
      {"file\\*", "files", false},
      {"?", "é", true},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"*", "", true},
      {"docs", "docs", true},
  };
  for (const auto& r : rows) {
    auto g = GlobPattern::compile(r.pattern);
    ASSERT_TRUE(g) << r.pattern << ": " << g.error();
    EXPECT_EQ(g->matches(r.path), r.hit) << r.pattern << " vs " << r.path;
  }
}

TEST(FilesGlob, CompileErrors) {
  for (const char* bad : {"[abc", "{a,b", "abc\\"}) {
    EXPECT_FALSE(GlobPattern::compile(bad)) << bad;
  }
}

TEST(FilesIgnore, RulesTable) {
  auto rules = IgnoreRules::parse("# comment\n*.log\n!keep.log\nbuild/\n/only_top\ndocs/*.tmp\n\\#hash\n");
  struct Row {
    const char* path;
    bool is_dir;
    IgnoreVerdict v;
  };
  const Row rows[] = {
      {"a.log", false, IgnoreVerdict::Ignore},
      {"sub/a.log", false, IgnoreVerdict::Ignore},
      {"keep.log", false, IgnoreVerdict::Include},
      {"build", true, IgnoreVerdict::Ignore},
      {"build", false, IgnoreVerdict::None},
      {"x/build", true, IgnoreVerdict::Ignore},
      {"only_top", false, IgnoreVerdict::Ignore},
      {"sub/only_top", false, IgnoreVerdict::None},
      {"docs/a.tmp", false, IgnoreVerdict::Ignore},
      {"docs/sub/a.tmp", false, IgnoreVerdict::None},
      {"#hash", false, IgnoreVerdict::Ignore},
      {"main.c", false, IgnoreVerdict::None},
  };
  for (const auto& r : rows) EXPECT_EQ(rules.check(r.path, r.is_dir), r.v) << r.path;
}

// The shared fixture tree: ignore files, version control, dependencies, hidden files, a NUL
// file, a UTF-16 file and a long line.
struct Tree {
  TempDir dir;
  std::string root() const { return dir.path().string(); }
  Tree() {
    write_file(dir / ".gitignore", "ignored.txt\nlogs/\n");
    write_file(dir / ".git/HEAD", "needle\n");
    write_file(dir / "node_modules/pkg/index.js", "needle\n");
    write_file(dir / "ignored.txt", "needle\n");
    write_file(dir / "logs/x.txt", "needle\n");
    write_file(dir / ".hidden/h.txt", "needle\n");
    write_file(dir / "src/a.rs", "fn a() {}\nlet needle = 1;\n");
    write_file(dir / "src/b.ts", "needle\nneedle again\n");
    write_file(dir / "bin.dat", std::string("needle\0after", 12));
    std::string utf16 = "\xFF\xFE";
    for (char c : std::string("utf16 needle\n")) {
      utf16 += c;
      utf16 += '\0';
    }
    write_file(dir / "wide.txt", utf16);
    write_file(dir / "long.txt", std::string(600, 'x') + "needle\n");
  }
};

std::vector<std::string> paths(const WalkListing& l) {
  std::vector<std::string> out;
  for (const auto& e : l.entries) out.push_back(e.path + (e.is_dir ? "/" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FilesWalk, FiltersOfTheFixtureTree) {
  Tree t;
  WalkOptions opts;
  opts.include_hidden = true;
  opts.include_dirs = true;
  auto l = walk_project_files(t.root(), t.root(), std::nullopt, opts);
  ASSERT_TRUE(l) << l.error();
  EXPECT_EQ(paths(*l), (std::vector<std::string>{".gitignore", ".hidden/", ".hidden/h.txt", "/", "bin.dat",
                                                 "long.txt", "src/", "src/a.rs", "src/b.ts", "wide.txt"}));

  opts.include_hidden = false;
  opts.include_dirs = false;
  opts.respect_ignore_files = false;
  l = walk_project_files(t.root(), t.root(), std::nullopt, opts);
  ASSERT_TRUE(l);
  EXPECT_EQ(paths(*l), (std::vector<std::string>{"bin.dat", "ignored.txt", "logs/x.txt", "long.txt", "src/a.rs",
                                                 "src/b.ts", "wide.txt"}));
}

TEST(FilesWalk, RootInsideBuildDirAndPatternAndDepth) {
  Tree t;
  WalkOptions opts;
  auto l = walk_project_files(t.root(), (t.dir / "node_modules/pkg").string(), std::nullopt, opts);
  ASSERT_TRUE(l);
  EXPECT_EQ(paths(*l), (std::vector<std::string>{"node_modules/pkg/index.js"}));

  l = walk_project_files(t.root(), (t.dir / "src").string(), std::string("*.rs"), opts);
  ASSERT_TRUE(l);
  EXPECT_EQ(paths(*l), (std::vector<std::string>{"src/a.rs"}));

  opts.recurse = false;
  l = walk_project_files(t.root(), t.root(), std::nullopt, opts);
  ASSERT_TRUE(l);
  EXPECT_EQ(paths(*l), (std::vector<std::string>{"bin.dat", "long.txt", "wide.txt"}));

  // Outside the base directory, paths are full.
  l = walk_project_files((t.dir / "src").string(), (t.dir / "logs").string(), std::nullopt, WalkOptions{.respect_ignore_files = false});
  ASSERT_TRUE(l);
  EXPECT_EQ(paths(*l), (std::vector<std::string>{(t.dir / "logs/x.txt").string()}));
}

TEST(FilesWalk, ParentIgnoreFileAndErrors) {
  TempDir d;
  write_file(d / ".gitignore", "*.gen\n");
  write_file(d / "sub/a.gen", "x");
  write_file(d / "sub/a.c", "x");
  auto l = walk_project_files(d.path().string(), (d / "sub").string(), std::nullopt, WalkOptions{});
  ASSERT_TRUE(l);
  EXPECT_EQ(paths(*l), (std::vector<std::string>{"sub/a.c"}));

  auto missing = walk_project_files(d.path().string(), (d / "nope").string(), std::nullopt, WalkOptions{});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file"), std::string::npos);
  EXPECT_FALSE(walk_project_files(d.path().string(), d.path().string(), std::string("[x"), WalkOptions{}));
}

// Runs `body` where permissions apply: as is for an ordinary user, in a child that drops to
// the unprivileged "nobody" ids when run as root. The outcome is the body's, as an exit code.
int as_unprivileged(const std::function<int()>& body) {
  if (::geteuid() != 0) return body();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// An ignore file that is a FIFO (a project's own, at a parent level, inside the walk or
// as the repository's exclude file) holds no rules and is not waited on. The walk runs in a
// child with an alarm, so a wait shows as a failure rather than a hung test.
TEST(FilesWalk, IgnoreFilesThatAreFifosAreNotWaitedOn) {
  TempDir d;
  write_file(d / "sub/a.c", "x");
  write_file(d / "sub/deeper/b.gen", "x");
  std::filesystem::create_directories(d / ".git/info");
  for (const char* name : {".gitignore", ".ignore", ".git/info/exclude", "sub/.ignore", "sub/deeper/.gitignore"}) {
    ASSERT_EQ(::mkfifo((d / name).c_str(), 0644), 0) << name;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(10);
    auto l = walk_project_files(d.path().string(), (d / "sub").string(), std::nullopt, WalkOptions{});
    if (!l) ::_exit(1);
    ::_exit(paths(*l) == std::vector<std::string>{"sub/a.c", "sub/deeper/b.gen"} ? 0 : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << "the walk waited on a FIFO";
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

TEST(FilesWalk, UnreadableDirectoryIsSkippedAndCounted) {
  TempDir d;
  write_file(d / "ok/a.txt", "x");
  write_file(d / "locked/b.txt", "x");
  ::chmod(d.path().c_str(), 0755);
  ::chmod((d / "locked").c_str(), 0);
  int outcome = as_unprivileged([&] {
    auto l = walk_project_files(d.path().string(), d.path().string(), std::nullopt, WalkOptions{});
    if (!l) return 1;
    if (paths(*l) != std::vector<std::string>{"ok/a.txt"}) return 2;
    return l->stats.unreadable_dirs == 1u ? 0 : 3;
  });
  ::chmod((d / "locked").c_str(), 0755);
  EXPECT_EQ(outcome, 0);
}

// The substring search finds the first occurrence wherever it lies: at the start, across
// and at the very end of the blocks it scans at once, after near misses on its chosen bytes,
// and not at all when the needle would run past the end.
TEST(FilesGrepSearch, SubstringFinderFindsTheFirstOccurrence) {
  const std::vector<std::string> needles = {"x", "ab", "aaa", "shared_ptr", "Allocator", "_p", std::string(40, 'q')};
  for (const auto& needle : needles) {
    SubstringFinder finder(needle);
    for (std::size_t len : {0u, 1u, 31u, 32u, 33u, 63u, 64u, 65u, 100u, 200u}) {
      // The needle over and over with its first byte spoilt: every other byte is where it
      // would be, so each period is a near miss.
      std::string base(len, '-');
      for (std::size_t i = 0; i < len; ++i) {
        if (i % needle.size() != 0) base[i] = needle[i % needle.size()];
      }
      ASSERT_EQ(base.find(needle), std::string::npos);
      EXPECT_EQ(finder.find(base.data(), base.size()), nullptr) << needle << " " << len;
      for (std::size_t at = 0; at + needle.size() <= len; ++at) {
        std::string hay = base;
        hay.replace(at, needle.size(), needle);
        const std::size_t want = hay.find(needle);
        const char* got = finder.find(hay.data(), hay.size());
        ASSERT_NE(got, nullptr) << needle << " " << len << " " << at;
        EXPECT_EQ(static_cast<std::size_t>(got - hay.data()), want) << needle << " " << len << " " << at;
        // Cut one byte short of the occurrence's end: only an earlier one may be found.
        const std::size_t cut = at + needle.size() - 1;
        const char* short_hit = finder.find(hay.data(), cut);
        const std::size_t short_want = std::string_view(hay.data(), cut).find(needle);
        EXPECT_EQ(short_hit ? static_cast<std::size_t>(short_hit - hay.data()) : std::string::npos, short_want)
            << needle << " " << len << " " << at;
      }
    }
  }
}

// Folding case, an ASCII letter of the needle matches either case and nothing else does:
// the first such occurrence is found wherever it lies, and a near miss in a non-letter is not
// taken for one.
TEST(FilesGrepSearch, SubstringFinderFoldingCase) {
  auto lower = [](std::string t) {
    for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  for (const std::string needle : {"ab", "Shared_Ptr", "x1", "_P", "Q{}q"}) {
    SubstringFinder finder(needle, true);
    for (std::size_t len : {2u, 31u, 33u, 64u, 65u, 130u}) {
      for (std::size_t at = 0; at + needle.size() <= len; ++at) {
        // Filler of case-flipped near misses, then the needle in flipped case at `at`.
        std::string hay(len, '@');
        for (std::size_t i = 0; i < len; ++i) hay[i] = i % 3 == 0 ? '`' : (i % 3 == 1 ? 'A' : '[');
        std::string flipped = needle;
        for (auto& c : flipped) c = std::isupper(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : static_cast<char>(std::toupper(c));
        hay.replace(at, needle.size(), flipped);
        const std::size_t want = lower(hay).find(lower(needle));
        const char* got = finder.find(hay.data(), hay.size());
        ASSERT_NE(got, nullptr) << needle << " " << len << " " << at;
        EXPECT_EQ(static_cast<std::size_t>(got - hay.data()), want) << needle << " " << len << " " << at;
      }
    }
  }
  // '@' and '`', '[' and '{' differ by the case bit but are not letters.
  SubstringFinder braces("Q{}q", true);
  const std::string miss = std::string(40, '-') + "q[]Q" + std::string(40, '-');
  EXPECT_EQ(braces.find(miss.data(), miss.size()), nullptr);
}

// Matching without regard to case finds what the regex alone finds, also where a letter
// matches a longer character (the long s for s, the Kelvin sign for k).
TEST(FilesGrepSearch, CaseInsensitiveMatchesAsTheRegexAlone) {
  TempDir d;
  write_file(d / "f",
             "a shared_ptr here\n"         // 1
             "SHARED_PTR upper\n"          // 2
             "\xC5\xBFhared_ptr long s\n"  // 3
             "shared-ptr no\n"             // 4
             "\xE2\x84\xAA" "ey kelvin\n"  // 5
             "kEY plain\n"                 // 6
             "Shared_Pt\n");               // 7
  struct Case {
    std::string pattern;
    bool literal;
    std::vector<std::uint64_t> lines;
  };
  const std::vector<Case> cases = {
      {"shared_ptr", true, {1, 2, 3}}, {"key", true, {5, 6}},         {"s\\w+_PTR", false, {1, 2, 3}},
      {"ey k", false, {5}},            {"HARED_P", true, {1, 2, 3, 7}}, {"d_pt\\b", false, {7}},
  };
  for (const auto& c : cases) {
    auto m = GrepMatcher::compile(c.pattern, c.literal, true, false);
    ASSERT_TRUE(m) << c.pattern;
    GrepPage page;
    page.mode = GrepOutputMode::Content;
    GrepBuffers buf;
    grep_search_file((d / "f").string(), *m, {}, page, buf);
    std::vector<std::uint64_t> lines;
    for (const auto& x : page.matches) lines.push_back(x.line_number);
    EXPECT_EQ(lines, c.lines) << c.pattern;
  }
}

GrepPage run_grep(const std::vector<std::string>& files, const std::string& pattern, GrepOutputMode mode,
                  std::uint64_t page_size = 250, std::uint64_t offset = 0, GrepSearchSettings s = {},
                  bool multiline = false, bool literal = false) {
  auto m = GrepMatcher::compile(pattern, literal, false, multiline);
  EXPECT_TRUE(m) << (m ? "" : m.error());
  GrepPage page;
  page.mode = mode;
  page.page_size = page_size;
  page.offset = offset;
  GrepBuffers buf;
  for (const auto& f : files) {
    if (!grep_search_file(f, *m, s, page, buf)) break;
  }
  return page;
}

TEST(FilesGrepSearch, BinaryUtf16AndLongLines) {
  Tree t;
  auto p = run_grep({(t.dir / "bin.dat").string(), (t.dir / "wide.txt").string(), (t.dir / "long.txt").string()},
                    "needle", GrepOutputMode::Content);
  EXPECT_EQ(p.skipped_files, 1u);
  ASSERT_EQ(p.matches.size(), 2u);
  EXPECT_EQ(p.matches[0].text, "utf16 needle");
  EXPECT_EQ(p.matches[1].text, std::string(500, 'x') + "\xE2\x80\xA6");
}

TEST(FilesGrepSearch, ContextLinesAreReportedOnce) {
  TempDir d;
  write_file(d / "p", "L1\nL2\nL3\nL4\nm5\nL6\nm7\nL8\nL9\n");
  auto p = run_grep({(d / "p").string()}, "^m", GrepOutputMode::Content, 250, 0, {1, 1});
  ASSERT_EQ(p.matches.size(), 2u);
  EXPECT_EQ(p.matches[0].before, std::vector<std::string>{"L4"});
  EXPECT_EQ(p.matches[0].line_number, 5u);
  EXPECT_EQ(p.matches[0].after, std::vector<std::string>{"L6"});
  EXPECT_TRUE(p.matches[1].before.empty());
  EXPECT_EQ(p.matches[1].line_number, 7u);
  EXPECT_EQ(p.matches[1].after, std::vector<std::string>{"L8"});
}

TEST(FilesGrepSearch, MultilineAndLineNumbers) {
  TempDir d;
  write_file(d / "f", "one\ntwo\nthree\r\nfour\n");
  auto p = run_grep({(d / "f").string()}, "three.*\\n.*four", GrepOutputMode::Content, 250, 0, {}, true);
  ASSERT_EQ(p.matches.size(), 1u);
  EXPECT_EQ(p.matches[0].line_number, 3u);
  EXPECT_EQ(p.matches[0].line_count, 2u);
  EXPECT_EQ(p.matches[0].text, "three\r\nfour");

  // Without multi-line mode a class never spans a line break; CR is cut from the shown line.
  p = run_grep({(d / "f").string()}, "o\\s", GrepOutputMode::Content);
  ASSERT_EQ(p.matches.size(), 0u);
  p = run_grep({(d / "f").string()}, "e$", GrepOutputMode::Content);
  ASSERT_EQ(p.matches.size(), 1u);
  EXPECT_EQ(p.matches[0].line_number, 1u);
  p = run_grep({(d / "f").string()}, "(one|four)", GrepOutputMode::Content);
  ASSERT_EQ(p.matches.size(), 2u);
  EXPECT_EQ(p.matches[1].line_number, 4u);
}

// A pattern that matches the empty text also matches after a file's last line break, where
// no line is: the file "a", "", "b" has three lines whether or not it ends in a line break,
// in every mode and with or without context.
TEST(FilesGrepSearch, NoLineAfterTheLastLineBreak) {
  TempDir d;
  write_file(d / "ends", "a\n\nb\n");
  write_file(d / "open", "a\n\nb");
  struct Case {
    std::string pattern;
    std::vector<std::uint64_t> lines;
  };
  const std::vector<Case> cases = {{"^$", {2}}, {"$", {1, 2, 3}}, {"^", {1, 2, 3}}, {"b$", {3}}, {"x*", {1, 2, 3}}};
  for (const char* file : {"ends", "open"}) {
    const std::string path = (d / file).string();
    for (const auto& c : cases) {
      for (GrepSearchSettings context : {GrepSearchSettings{}, GrepSearchSettings{1, 1}}) {
        for (bool multiline : {false, true}) {
          SCOPED_TRACE(::testing::Message() << file << " " << c.pattern << " context " << context.before_context
                                            << " multiline " << multiline);
          auto p = run_grep({path}, c.pattern, GrepOutputMode::Content, 250, 0, context, multiline);
          std::vector<std::uint64_t> lines;
          for (const auto& m : p.matches) lines.push_back(m.line_number);
          EXPECT_EQ(lines, c.lines);
          auto counted = run_grep({path}, c.pattern, GrepOutputMode::Count, 250, 0, context, multiline);
          EXPECT_EQ(counted.counts.empty() ? 0u : counted.counts.begin()->second, c.lines.size());
        }
      }
    }
  }
}

TEST(FilesGrepSearch, PagingAcrossModes) {
  TempDir d;
  write_file(d / "a", "x\nx\nx\n");
  write_file(d / "b", "x\nx\n");
  std::vector<std::string> files{(d / "a").string(), (d / "b").string()};
  auto p = run_grep(files, "x", GrepOutputMode::Content, 2, 0);
  EXPECT_EQ(p.matches.size(), 2u);
  EXPECT_TRUE(p.has_more);
  p = run_grep(files, "x", GrepOutputMode::Content, 2, 4);
  EXPECT_EQ(p.matches.size(), 1u);
  EXPECT_FALSE(p.has_more);
  p = run_grep(files, "x", GrepOutputMode::Count);
  EXPECT_EQ(p.counts[(d / "a").string()], 3u);
  EXPECT_EQ(p.counts[(d / "b").string()], 2u);
  p = run_grep(files, "x", GrepOutputMode::FilesWithMatches, 0);
  EXPECT_TRUE(p.files.empty());
  EXPECT_TRUE(p.has_more);
  p = run_grep(files, "a.b", GrepOutputMode::FilesWithMatches, 250, 0, {}, false, true);
  EXPECT_TRUE(p.files.empty());
}

TEST(FilesGrepSearch, UnreadableFileIsCountedNotFatal) {
  TempDir d;
  write_file(d / "b", "x\n");
  auto p = run_grep({(d / "missing").string(), (d / "b").string()}, "x", GrepOutputMode::FilesWithMatches);
  EXPECT_EQ(p.unreadable_files, 1u);
  EXPECT_EQ(p.files.size(), 1u);
}

TEST(FilesGrepSearch, LongFileAcrossBuffers) {
  TempDir d;
  std::string text;
  for (int i = 1; i <= 100000; ++i) text += (i % 1000 == 0 ? "hit " : "line ") + std::to_string(i) + "\n";
  write_file(d / "big", text);
  auto p = run_grep({(d / "big").string()}, "hit", GrepOutputMode::Content, 1000);
  ASSERT_EQ(p.matches.size(), 100u);
  EXPECT_EQ(p.matches[99].line_number, 100000u);
  EXPECT_EQ(p.matches[99].text, "hit 100000");
  p = run_grep({(d / "big").string()}, "h[i]t", GrepOutputMode::Count);
  EXPECT_EQ(p.counts.begin()->second, 100u);
}

// Context across reads: a file of many reads' worth, with matches alone, in pairs and at the
// edges and empty lines between, gets for each match the before- and after-context lines that a line-by-line reading
// gives (no line shown twice, none after the next match).
TEST(FilesGrepSearch, ContextAcrossReadsMatchesALineByLineReading) {
  TempDir d;
  std::vector<std::string> lines;
  auto is_hit = [](std::size_t i) { return i == 1 || i % 997 == 0 || i % 1009 < 2 || i % 4001 == 3; };
  for (std::size_t i = 1; i <= 120000; ++i) {
    // Some lines are empty, the rest of varied length.
    std::string text = is_hit(i) ? "hit " + std::to_string(i) : i % 13 == 0 ? "" : "line " + std::to_string(i);
    lines.push_back(text + std::string(text.empty() ? 0 : i % 37, '.'));
  }
  std::string body;
  for (const auto& l : lines) body += l + "\n";
  write_file(d / "f", body);
  for (GrepSearchSettings context : {GrepSearchSettings{3, 2}, GrepSearchSettings{0, 4}, GrepSearchSettings{5, 0}}) {
    SCOPED_TRACE(::testing::Message() << "context " << context.before_context << "/" << context.after_context);
    std::vector<GrepMatch> want;
    std::size_t reported = 0;  // the last line shown, as a match or after-context
    for (std::size_t i = 1; i <= lines.size(); ++i) {
      if (!is_hit(i)) continue;
      GrepMatch m;
      m.line_number = i;
      for (std::size_t k = std::max(reported + 1, i > context.before_context ? i - context.before_context : 1); k < i; ++k)
        m.before.push_back(lines[k - 1]);
      std::size_t k = i + 1;
      for (; k <= lines.size() && k <= i + context.after_context && !is_hit(k); ++k) m.after.push_back(lines[k - 1]);
      reported = k - 1;
      want.push_back(std::move(m));
    }
    auto p = run_grep({(d / "f").string()}, "^hit", GrepOutputMode::Content, 1000000, 0, context);
    ASSERT_EQ(p.matches.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(p.matches[i].line_number, want[i].line_number) << i;
      EXPECT_EQ(p.matches[i].before, want[i].before) << want[i].line_number;
      EXPECT_EQ(p.matches[i].after, want[i].after) << want[i].line_number;
    }
  }
}

// Patterns that hold a plain run of text: lines holding the run but not matching must not
// hide a later match, and a match may start before the run or sit at a line's edges. The
// lines and numbers reported are those of matching each line on its own.
TEST(FilesGrepSearch, RegexWithARequiredRunMatchesLineByLine) {
  TempDir d;
  const std::string text =
      "template <class Allocator>\n"           // 1: no name before Allocator
      "  Allocator;\n"                          // 2
      "template<class MyAllocator> x\n"         // 3: match
      "Allocator\n"                             // 4
      "template <class TAllocator>\n"           // 5: match
      "no run here\n"                           // 6
      "end Allocator";                          // 7: last line without a line break
  write_file(d / "f", text);
  struct Case {
    std::string pattern;
    std::vector<std::uint64_t> lines;
  };
  const std::vector<Case> cases = {
      {"template\\s*<\\s*class\\s+\\w+Allocator", {3, 5}},
      {"^Allocator$", {4}},
      {"\\bAllocator\\b", {1, 2, 4, 7}},
      {"end Allocator$", {7}},
      {"x{0}Allocator;$", {2}},
      {"class \\w*Allocator>$", {1, 5}},
  };
  for (const auto& c : cases) {
    auto p = run_grep({(d / "f").string()}, c.pattern, GrepOutputMode::Content);
    std::vector<std::uint64_t> lines;
    for (const auto& m : p.matches) lines.push_back(m.line_number);
    EXPECT_EQ(lines, c.lines) << c.pattern;
    auto counted = run_grep({(d / "f").string()}, c.pattern, GrepOutputMode::Count);
    EXPECT_EQ(counted.counts.empty() ? 0u : counted.counts.begin()->second, c.lines.size()) << c.pattern;
  }
}

// The parallel search places every file's hits in walk order: on a tree of many files in
// directories large and small (binary files among them, and more directories than the search
// holds open at once), its pages, counters and the point where a full page ends the search
// are those of searching the walk's files one by one.
TEST(FilesGrepSearch, ParallelSearchPlacesLikeASerialOne) {
  TempDir d;
  for (int dir = 0; dir < 120; ++dir) {
    const int files = dir % 3 == 0 ? 1 : 3 + dir % 17;
    for (int f = 0; f < files; ++f) {
      std::string text;
      for (int line = 0; line < 20; ++line) {
        text += (line * 7 + f + dir) % 9 == 0 ? "a hit " : "plain ";
        text += std::to_string(line) + "\n";
      }
      if ((dir + f) % 11 == 0) text += std::string("hit\0", 4);
      write_file(d / ("d" + std::to_string(dir)) / ("f" + std::to_string(f) + ".txt"), text);
    }
  }
  const std::string root = d.path().string();
  auto listing = walk_project_files(root, root, std::nullopt, WalkOptions{});
  ASSERT_TRUE(listing) << listing.error();
  ASSERT_GT(listing->entries.size(), 250u);
  auto m = GrepMatcher::compile("hit", false, false, false);
  ASSERT_TRUE(m);

  struct Case {
    GrepOutputMode mode;
    std::uint64_t page_size, offset;
    GrepSearchSettings context;
  };
  const Case cases[] = {
      {GrepOutputMode::Content, 250, 0, {}},        {GrepOutputMode::Content, 7, 5, {}},
      {GrepOutputMode::Content, 100000, 0, {1, 2}}, {GrepOutputMode::Content, 40, 900, {2, 0}},
      {GrepOutputMode::FilesWithMatches, 250, 0, {}}, {GrepOutputMode::FilesWithMatches, 10, 3, {}},
      {GrepOutputMode::Count, 100000, 0, {}},       {GrepOutputMode::Count, 5, 2, {}},
  };
  auto fresh = [](const Case& c) {
    GrepPage page;
    page.mode = c.mode;
    page.page_size = c.page_size;
    page.offset = c.offset;
    return page;
  };
  for (const auto& c : cases) {
    GrepPage serial = fresh(c);
    GrepBuffers buffers;
    for (const auto& e : listing->entries) {
      if (!grep_search_file(root + "/" + e.path, *m, c.context, serial, buffers)) break;
    }
    for (unsigned workers : {0u, 3u}) {
      SCOPED_TRACE(::testing::Message() << "mode " << static_cast<int>(c.mode) << " page " << c.page_size
                                        << " offset " << c.offset << " workers " << workers);
      GrepPage page = fresh(c);
      {
        ParallelGrep search(*m, c.context, page, workers);
        auto walked = visit_project_files(root, root, std::nullopt, WalkOptions{}, [&](WalkEntry&& e) {
          return search.submit(e.dir_fd, e.dir_serial, e.name, root + "/" + e.path);
        });
        ASSERT_TRUE(walked);
        search.finish();
      }
      ASSERT_EQ(page.matches.size(), serial.matches.size());
      for (std::size_t i = 0; i < page.matches.size(); ++i) {
        EXPECT_EQ(page.matches[i].path, serial.matches[i].path) << i;
        EXPECT_EQ(page.matches[i].line_number, serial.matches[i].line_number) << i;
        EXPECT_EQ(page.matches[i].before, serial.matches[i].before) << i;
        EXPECT_EQ(page.matches[i].after, serial.matches[i].after) << i;
      }
      EXPECT_EQ(page.files, serial.files);
      EXPECT_EQ(page.counts, serial.counts);
      EXPECT_EQ(page.met, serial.met);
      EXPECT_EQ(page.skipped_files, serial.skipped_files);
      EXPECT_EQ(page.unreadable_files, serial.unreadable_files);
      EXPECT_EQ(page.has_more, serial.has_more);
    }
  }
}

}  // namespace
}  // namespace quorvane::tools::files
