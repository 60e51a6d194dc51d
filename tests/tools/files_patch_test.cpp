// Tests of the change preview, the unified diff reader and the `patch` tool.
#include <gtest/gtest.h>

#include <filesystem>

#include "tools/files/diff_preview.hpp"
#include "tools/files/file_tools.hpp"
#include "tools/files/unified_diff.hpp"
#include "tools/files_fixture.hpp"

namespace quorvane::tools::files {
namespace {

// Checks the patch code from the inside out: the preview renderer, the diff parser, the search for
// a hunk's place in a file, and the tool that joins the last two on real files. Parser and preview
// tests compare exact texts, so a change of wording fails them. The search is compared with a
// plain reference scan and held to a limit on comparisons. The tool tests write files into the
// fixture's temporary directory, run the tool there and check both its result and what is left on
// disk. Several of them patch the same file in turn, so their steps depend on order.
std::string numbered(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "l" + std::to_string(i) + "\n";
  return s;
}

TEST(FilesPreview, ExactTexts) {
  auto d = render_diff_preview("P", "", "a\nb\n");
  EXPECT_EQ(d.text, "--- P\n+++ P\n@@ -0,0 +1,2 @@\n+a\n+b\n");
  EXPECT_EQ(d.insertions, 2u);
  EXPECT_EQ(d.deletions, 0u);
  EXPECT_EQ(render_diff_preview("P", "a\nb\nc\n", "a\nx\nc\n").text, "--- P\n+++ P\n@@ -1,3 +1,3 @@\n a\n-b\n+x\n c\n");
  EXPECT_TRUE(render_diff_preview("P", "same\n", "same\n").text.empty());
  // Neither side ends in a newline, so the marker follows both the removed and the added line.
  EXPECT_EQ(render_diff_preview("P", "a\nb", "a\nc").text,
            "--- P\n+++ P\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n\\ No newline at end of file\n");
  // Carriage returns do not appear in the preview: the CRLF input gives the same kind of lines as
  // LF input.
  EXPECT_EQ(render_diff_preview("P", "a\r\nb\r\n", "a\r\nc\r\n").text, "--- P\n+++ P\n@@ -1,2 +1,2 @@\n a\n-b\n+c\n");
  // With their sign in front, these lines print as "---x" and "+++y", which begin like file
  // headers. The expected count for them is zero.
  d = render_diff_preview("P", "--x\n", "++y\n");
  EXPECT_EQ(d.text, "--- P\n+++ P\n@@ -1 +1 @@\n---x\n+++y\n");
  EXPECT_EQ(d.insertions + d.deletions, 0u);
}

TEST(FilesPreview, HunkGroupingCapAndCostBound) {
  // Changes at lines 1 and 9 are 7 lines apart: two hunks; at 1 and 8 (6 apart): one.
  std::string base = numbered(1, 20);
  auto change = [&](std::initializer_list<int> lines) {
    std::string s;
    for (int i = 1; i <= 20; ++i) {
      bool c = std::find(lines.begin(), lines.end(), i) != lines.end();
      s += (c ? "X" : "l") + std::to_string(i) + "\n";
    }
    return s;
  };
  auto count_hunks = [](const std::string& t) {
    std::size_t n = 0;
    // A hunk header follows at least the "+++" line, so searching with the leading newline finds
    // each one. Stepping p by one keeps the same match from being found again.
    for (std::size_t p = 0; (p = t.find("\n@@ ", p)) != std::string::npos; ++p) ++n;
    return n;
  };
  EXPECT_EQ(count_hunks(render_diff_preview("P", base, change({1, 9})).text), 2u);
  EXPECT_EQ(count_hunks(render_diff_preview("P", base, change({1, 8})).text), 1u);

  // In full this would be 203 lines: 100 removed, 100 added, two file headers and one hunk header.
  // Eighty are kept, and the truncation marker makes 81.
  auto big = render_diff_preview("P", numbered(1, 100), numbered(101, 200));
  std::size_t lines = std::count(big.text.begin(), big.text.end(), '\n');
  EXPECT_EQ(lines, 81u);
  EXPECT_TRUE(big.text.ends_with("... (truncated)\n"));
  EXPECT_EQ(big.insertions + big.deletions, 77u);  // 80 kept lines less two headers and one hunk line

  // A change of thousands of scattered lines is not diffed at all.
  std::string a, b;
  for (int i = 0; i < 6000; ++i) {
    a += "a" + std::to_string(i) + "\n";
    b += "b" + std::to_string(i) + "\n";
  }
  auto omitted = render_diff_preview("P", a, b);
  // Equal inputs give an empty text too, so this flag is what says that a change was left out.
  EXPECT_TRUE(omitted.omitted);
  EXPECT_TRUE(omitted.text.empty());
}

TEST(FilesUnifiedDiff, HeadersAndRanges) {
  auto r = parse_unified_diff(
      "diff --git a/src/x.rs b/src/x.rs\nindex 1..2 100644\n--- a/src/x.rs\t2020-01-01\n+++ b/src/x.rs\n"
      "@@ -0,0 +1,3 @@ fn main\n+a\n\\ No newline at end of file\nfoo\n@@ -5 +5 @@\n-x\n+y\n"
      "--- /dev/null\n+++ b/new.txt\n@@ +3,2 -3,2 @@\n x\n y\n--- ab/c\r\n+++ b/a/x\r\n");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 3u);
  const auto& f = (*r)[0];
  // The "diff --git" and "index" lines are skipped, and the path ends at the tab before the date.
  EXPECT_EQ(f.old_path, "src/x.rs");
  EXPECT_EQ(f.new_path, "src/x.rs");
  ASSERT_EQ(f.hunks.size(), 2u);
  EXPECT_EQ(f.hunks[0].old_start, 0u);
  EXPECT_EQ(f.hunks[0].new_count, 3u);
  // The marker sets the flag of the line before it and is no line itself. "foo" has no leading
  // space but is taken as context. The header counts three new lines and only two come; the next
  // "@@" closes the hunk without an error.
  EXPECT_EQ(f.hunks[0].lines, (std::vector<HunkLine>{{HunkLineKind::Add, "a", true}, {HunkLineKind::Context, "foo"}}));
  EXPECT_EQ(f.hunks[1].old_count, 1u);
  // "/dev/null" is read as having no path, which is how a created file is told from a changed one.
  EXPECT_FALSE((*r)[1].old_path);
  EXPECT_EQ((*r)[1].new_path, "new.txt");
  // Only a whole "a/" or "b/" prefix is removed, and only once: "ab/c" stays as it is and "b/a/x"
  // becomes "a/x". The carriage return at the end of the line is dropped.
  EXPECT_EQ((*r)[2].old_path, "ab/c");
  EXPECT_EQ((*r)[2].new_path, "a/x");
}

TEST(FilesUnifiedDiff, RemovedLineStartingWithDashesWhileCountsRemain) {
  // The header still expects two old lines, so "--- old" is the removal of "-- old" and not a file
  // header. " keep" then completes the counts of two old lines and one new.
  auto r = parse_unified_diff("--- a/f\n+++ b/f\n@@ -1,2 +1,1 @@\n--- old\n keep\n");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].hunks[0].lines,
            (std::vector<HunkLine>{{HunkLineKind::Delete, "-- old"}, {HunkLineKind::Context, "keep"}}));
  // Once the counts are used up, "--- " opens the next file as before.
  r = parse_unified_diff("--- a/f\n+++ b/f\n@@ -1 +1 @@\n-x\n+y\n--- a/g\n+++ b/g\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 2u);
}

TEST(FilesUnifiedDiff, ErrorRows) {
  struct Row {
    const char* diff;
    const char* error;
  };
  // Messages quote the offending text, and an unexpected line is cut to 30 characters, which is
  // why "differ" loses its last letter. The twenty-digit start in the last row exceeds 64 bits and
  // is rejected instead of wrapping.
  const Row rows[] = {
      {"", "patch does not contain any file changes (no '---' lines found)"},
      {"# only a comment\n", "patch does not contain any file changes (no '---' lines found)"},
      {"Index: x\n", "patch format error: unexpected line 'Index: x'"},
      {"Binary files a/x and b/x differ\n", "patch format error: unexpected line 'Binary files a/x and b/x diffe'"},
      {"+++ b/x\n", "patch format error: unexpected line '+++ b/x'"},
      {"--- a/x\nfoo\n", "patch format error: expected '+++ new_path' after '--- old_path'"},
      {"--- a/x\n+++ b/x\n@@ -1 +1\n", "invalid hunk header: @@ -1 +1"},
      {"--- a/x\n+++ b/x\n@@ -1 @@\n", "invalid hunk header (too few parts): @@ -1 @@"},
      {"--- a/x\n+++ b/x\n@@ 3,2 +3,2 @@\n", "invalid old range in hunk header: expected -/+ prefix, got '3,2'"},
      {"--- a/x\n+++ b/x\n@@ -1 3 @@\n", "invalid new range in hunk header: expected -/+ prefix, got '3'"},
      {"--- a/x\n+++ b/x\n@@ -a,2 +1 @@\n", "invalid old range start: a"},
      {"--- a/x\n+++ b/x\n@@ -1,b +1 @@\n", "invalid old range count: b"},
      {"--- a/x\n+++ b/x\n@@ -1 +x @@\n", "invalid new range: x"},
      {"--- a/x\n+++ b/x\n@@ -1 +99999999999999999999 @@\n", "invalid new range: 99999999999999999999"},
  };
  for (const auto& row : rows) {
    auto r = parse_unified_diff(row.diff);
    ASSERT_FALSE(r) << row.diff;
    EXPECT_EQ(r.error(), row.error) << row.diff;
  }
  // Each of these characters takes two bytes in UTF-8, so two characters are four bytes. Counting
  // bytes would return only one.
  EXPECT_EQ(first_chars("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
}

class FilesPatch : public FileToolTest {
 protected:
  // A patch that fails still gives a ToolResult, with is_error set, so the outcome itself must
  // hold a value. EXPECT_TRUE does not stop the test, hence the check before r is dereferenced.
  core::ToolResult apply(const std::string& diff) {
    PatchTool tool;
    ToolContext ctx;
    ctx.working_dir = wd();
    auto r = runtime.block_on(tool.execute(json{{"patch", diff}}, ctx));
    EXPECT_TRUE(r);
    return r ? *r : core::ToolResult{};
  }
};

TEST_F(FilesPatch, SummariesAndPartialFailure) {
  write_file(dir / "a.txt", "one\ntwo\n");
  write_file(dir / "b.txt", "x\n");
  // The second file holds "x", not "nope", so its hunk fails. Files are applied one by one, and
  // the change to a.txt stays although b.txt fails.
  auto r = apply("--- a/a.txt\n+++ b/a.txt\n@@ -1,2 +1,2 @@\n one\n-two\n+2\n--- a/b.txt\n+++ b/b.txt\n@@ -1 +1 @@\n-nope\n+y\n");
  EXPECT_EQ(r.content, "patch: 1/2 files changed, 1 failed (partial changes committed)");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.error, "failed to apply patch to " + p("b.txt") + ": hunk #1 (line ~1) failed to apply: context mismatch");
  EXPECT_EQ(r.metadata["filesChanged"], 1);
  EXPECT_EQ(r.metadata["filesFailed"], 1);
  EXPECT_EQ(r.metadata["files"][0]["summary"], "updated " + p("a.txt") + " (+1 -1)");
  EXPECT_EQ(read_file(dir / "a.txt"), "one\n2\n");
  EXPECT_EQ(read_file(dir / "b.txt"), "x\n");

  r = apply("--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-zzz\n+q\n--- a/b.txt\n+++ b/b.txt\n@@ -1 +1 @@\n-zzz\n+q\n");
  EXPECT_EQ(r.content, "patch: all 2 file(s) failed to apply");
  // The patch creates new/dir along with the file; the next one deletes that file by removing both
  // of its lines.
  r = apply("--- /dev/null\n+++ b/new/dir/n.txt\n@@ -0,0 +1,2 @@\n+a\n+b\n");
  EXPECT_EQ(r.content, "patch: 1/1 files changed successfully");
  EXPECT_EQ(read_file(dir / "new/dir/n.txt"), "a\nb\n");
  r = apply("--- a/new/dir/n.txt\n+++ /dev/null\n@@ -1,2 +0,0 @@\n-a\n-b\n");
  EXPECT_EQ(r.metadata["files"][0]["summary"], "deleted " + p("new/dir/n.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir / "new/dir/n.txt"));

  r = apply("  \n\t");
  EXPECT_EQ(r.content, "patch failed: patch cannot be empty");
  // An empty patch is refused before any file is handled, so the metadata has no list of files.
  EXPECT_EQ(r.metadata.count("files"), 0u);
  r = apply("Index: x\n");
  EXPECT_EQ(r.content, "patch failed: patch format error: unexpected line 'Index: x'");
}

TEST_F(FilesPatch, HunkSearchWindow) {
  write_file(dir / "f", numbered(1, 600));
  // The header says line 20; the context sits 3 below and is found by the forward search.
  auto r = apply("--- a/f\n+++ b/f\n@@ -20,3 +20,3 @@\n l23\n-l24\n+X\n l25\n");
  EXPECT_EQ(r.content, "patch: 1/1 files changed successfully");
  // 15 lines above the expected line with a 4-line old side: outside the backward window.
  r = apply("--- a/f\n+++ b/f\n@@ -100,4 +100,4 @@\n l85\n l86\n-l87\n l88\n");
  EXPECT_TRUE(r.is_error);
  // 500 lines below: found.
  r = apply("--- a/f\n+++ b/f\n@@ -50,2 +50,1 @@\n l550\n-l551\n");
  EXPECT_FALSE(r.is_error);
}

// The search as a plain scan: the expected line, then up the window nearest first, then
// down the file; every position compared line by line.
std::optional<std::size_t> scan_for_hunk(const std::vector<PatchLine>& lines, const std::vector<std::string_view>& want,
                                         std::size_t expected, std::size_t window) {
  auto fits = [&](std::size_t p) {
    // Checked first so that lines[p + k] stays in range near the end of the file.
    if (p + want.size() > lines.size()) return false;
    for (std::size_t k = 0; k < want.size(); ++k)
      if (lines[p + k].text != want[k]) return false;
    return true;
  };
  if (fits(expected)) return expected;
  // The distance is tested before p is lowered, so the last position tried is expected - window.
  // With expected 10 and window 3 it tries 9, 8 and 7. The test p > 0 keeps the unsigned index
  // from wrapping.
  for (std::size_t p = expected; p > 0 && expected - p < window;)
    if (fits(--p)) return p;
  for (std::size_t p = expected + 1; p + want.size() <= lines.size(); ++p)
    if (fits(p)) return p;
  return std::nullopt;
}

// Files and hunks over two letters, so that fits and near fits overlap everywhere.
TEST(FilesHunkSearch, FindsWhatAPlainScanFinds) {
  // The fixed seed gives the same 4000 cases on every run, so a reported failure can be repeated.
  std::uint32_t seed = 12345;
  auto next = [&](std::uint32_t below) {
    seed = seed * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after short periods, so they are shifted out before
    // the remainder is taken.
    return (seed >> 8) % below;
  };
  for (int round = 0; round < 4000; ++round) {
    // Between 0 and 39 lines, so empty files and files shorter than the hunk occur too. The hunk
    // below has 1 to 6 lines.
    std::vector<PatchLine> lines(next(40));
    for (auto& line : lines) line.text = next(4) == 0 ? "b" : "a";
    std::vector<std::string> texts(1 + next(6));
    for (auto& text : texts) text = next(3) == 0 ? "b" : "a";
    // These views point into texts, which must stay alive and unchanged while want is used.
    std::vector<std::string_view> want(texts.begin(), texts.end());
    // Runs up to lines.size() itself, so a start just past the last line is covered.
    std::size_t expected = next(static_cast<std::uint32_t>(lines.size() + 1));
    std::size_t window = 1 + next(12);
    std::string file;
    for (const auto& line : lines) file += line.text;
    std::string hunk;
    for (const auto& text : texts) hunk += text;
    EXPECT_EQ(find_hunk_position(lines, want, expected, window), scan_for_hunk(lines, want, expected, window))
        << "file " << file << ", hunk " << hunk << ", expected " << expected << ", window " << window;
  }
}

// A long hunk that nearly fits at every line of a long file: the work stays linear in the
// two lengths (a scan compares about a billion lines here).
TEST(FilesHunkSearch, WorkIsLinearWhereEveryLineNearlyFits) {
  constexpr std::size_t kFile = 200000, kHunk = 5000;
  std::vector<PatchLine> lines(kFile, PatchLine{"x", "\n"});
  std::vector<std::string_view> want(kHunk - 1, "x");
  want.push_back("y");
  struct Case {
    std::size_t fit_at;  // where "y" ends the hunk's fit; none when the file has no "y"
    std::size_t expected;
    std::optional<std::size_t> found;
  };
  // The hunk is 4999 "x" lines and a final "y", so a fit starts 4999 lines above the file's "y".
  // With "y" at 199999 that is 195000, and with "y" at 5100 it is 101. In the last row the search
  // starts at 5102 and reaches up to 102, just missing 101.
  const Case cases[] = {
      {0, 0, std::nullopt},
      {kFile - 1, 0, kFile - kHunk},
      {kFile - 1, kFile / 2, kFile - kHunk},
      {kHunk + 100, 2101, 101},                   // above the expected line, within the window
      {kHunk + 100, 101 + kHunk + 1, std::nullopt},  // one line beyond the window
  };
  for (const auto& c : cases) {
    auto file = lines;
    // Zero can stand for no "y" because a hunk of 5000 lines cannot end on the first line.
    if (c.fit_at > 0) file[c.fit_at].text = "y";
    std::size_t comparisons = 0;
    auto found = find_hunk_position(file, want, c.expected, kHunk, &comparisons);
    EXPECT_EQ(found, c.found) << "fit at " << c.fit_at << ", expected " << c.expected;
    // The limit is 3 * 205000, or 615000 comparisons, for a file in which nearly every start
    // matches 4999 lines before failing.
    EXPECT_LE(comparisons, 3 * (kFile + kHunk)) << "fit at " << c.fit_at << ", expected " << c.expected;
  }
}

TEST_F(FilesPatch, ALongHunkThatFitsNowhereFailsAtOnce) {
  std::string file;
  for (int i = 0; i < 200000; ++i) file += "same\n";
  write_file(dir / "big", file);
  std::string diff = "--- a/big\n+++ b/big\n@@ -1,5000 +1,5000 @@\n";
  for (int i = 0; i < 4999; ++i) diff += " same\n";
  // The old side is now 4999 lines of "same" and one "other", 5000 as the header counts, so the
  // patch parses and fails only in the search.
  diff += "-other\n+changed\n";
  auto r = apply(diff);
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.error, "failed to apply patch to " + p("big") + ": hunk #1 (line ~1) failed to apply: context mismatch");
  EXPECT_EQ(read_file(dir / "big"), file);
}

TEST_F(FilesPatch, LineEndingsRenameCreationAndDashLines) {
  // Each line keeps its own ending; added lines take CRLF once the file uses it.
  write_file(dir / "mixed", "a\r\nb\nc\r\n");
  // Context lines are written back with the file's own endings, not the diff's, so "b" keeps its
  // bare newline while "new" gets CRLF.
  apply("--- a/mixed\n+++ b/mixed\n@@ -1,3 +1,4 @@\n a\n b\n+new\n c\n");
  EXPECT_EQ(read_file(dir / "mixed"), "a\r\nb\nnew\r\nc\r\n");
  write_file(dir / "nofinal", "a\nb");
  // The old last line has no newline and must gain one, or the added line would join it as "bc".
  apply("--- a/nofinal\n+++ b/nofinal\n@@ -1,2 +1,3 @@\n a\n b\n+c\n");
  EXPECT_EQ(read_file(dir / "nofinal"), "a\nb\nc\n");

  // Creating a file that exists is refused.
  write_file(dir / "exists", "keep\n");
  auto r = apply("--- /dev/null\n+++ b/exists\n@@ -0,0 +1 @@\n+new\n");
  // This message gives the path as the patch has it, while the symlink and delete messages below
  // give the absolute path.
  EXPECT_EQ(r.error, "file already exists: exists");
  EXPECT_EQ(read_file(dir / "exists"), "keep\n");

  // A rename moves the content and removes the old file.
  write_file(dir / "old.txt", "x\ny\n");
  r = apply("--- a/old.txt\n+++ b/renamed.txt\n@@ -1,2 +1,2 @@\n x\n-y\n+z\n");
  EXPECT_FALSE(r.is_error) << r.content;
  EXPECT_FALSE(std::filesystem::exists(dir / "old.txt"));
  EXPECT_EQ(read_file(dir / "renamed.txt"), "x\nz\n");

  // A removed line that itself begins with "-- ".
  write_file(dir / "sig", "body\n-- \n-- old\nend\n");
  // The header counts three old lines, so "--- " and "--- old" remove "-- " and "-- old", and "
  // end" is the third.
  r = apply("--- a/sig\n+++ b/sig\n@@ -2,3 +2,1 @@\n--- \n--- old\n end\n");
  EXPECT_FALSE(r.is_error) << r.content;
  EXPECT_EQ(read_file(dir / "sig"), "body\nend\n");

  std::filesystem::create_symlink("sig", dir / "sl");
  // The link leads to a file whose first line is "body", so the hunk would fit. The refusal is due
  // to the link alone.
  r = apply("--- a/sl\n+++ b/sl\n@@ -1 +1 @@\n-body\n+b\n");
  EXPECT_EQ(r.error, "refusing to patch symlink " + p("sl"));
  write_file(dir / "del", "a\nb\n");
  // Only "a" is removed and "b" would be left, so the file is not deleted.
  r = apply("--- a/del\n+++ /dev/null\n@@ -1 +0,0 @@\n-a\n");
  EXPECT_EQ(r.error, "delete patch for " + p("del") + " does not remove the full file");
}

TEST_F(FilesPatch, ZeroContextHunksCountsRenamesAndAddedLineEndings) {
  // As diff -U0 writes it: insert after line 5.
  write_file(dir / "six", numbered(1, 6));
  // With an old count of zero, the start names the line to insert after. With any other count it
  // names the first old line itself.
  auto r = apply("--- a/six\n+++ b/six\n@@ -5,0 +6 @@\n+X\n");
  EXPECT_FALSE(r.is_error) << r.content;
  EXPECT_EQ(read_file(dir / "six"), numbered(1, 5) + "X\n" + numbered(6, 6));
  // Start 0 with count 0 means before the first line.
  r = apply("--- a/six\n+++ b/six\n@@ -0,0 +1 @@\n+top\n");
  EXPECT_EQ(read_file(dir / "six").substr(0, 7), "top\nl1\n");

  // Once the header's counts are used up, a blank line and prose are not part of the hunk.
  write_file(dir / "abc", "a\nb\nc\n");
  r = apply("--- a/abc\n+++ b/abc\n@@ -1,2 +1,2 @@\n a\n-b\n+B\n\nThis renames b.\n");
  EXPECT_FALSE(r.is_error) << r.content;
  EXPECT_EQ(read_file(dir / "abc"), "a\nB\nc\n");
  // More changed lines than the header counts: refused, not guessed.
  r = apply("--- a/abc\n+++ b/abc\n@@ -1 +1 @@\n-a\n+A\n+extra\n");
  EXPECT_EQ(r.content,
            "patch failed: hunk has more lines than its header '@@ -1 +1 @@' counts: '+extra'");
  EXPECT_EQ(read_file(dir / "abc"), "a\nB\nc\n");

  // A rename into a directory that does not exist yet.
  write_file(dir / "r.txt", "r\n");
  r = apply("--- a/r.txt\n+++ b/sub/dir/r.txt\n@@ -1 +1 @@\n-r\n+R\n");
  EXPECT_FALSE(r.is_error) << r.content;
  EXPECT_EQ(read_file(dir / "sub/dir/r.txt"), "R\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "r.txt"));

  // Added lines end with a newline unless the diff marks them as having none.
  write_file(dir / "nf", "a");
  // The marker belongs to the removed line before it, so "b" still gets a newline. In the next
  // patch it follows "+c", and the file ends without one.
  apply("--- a/nf\n+++ b/nf\n@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+b\n");
  EXPECT_EQ(read_file(dir / "nf"), "b\n");
  apply("--- a/nf\n+++ b/nf\n@@ -1 +1 @@\n-b\n+c\n\\ No newline at end of file\n");
  EXPECT_EQ(read_file(dir / "nf"), "c");

  // A start line that fits no file is an error, not an overflow.
  r = apply("--- a/nf\n+++ b/nf\n@@ -9223372036854775808 +1 @@\n-c\n+d\n");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.error, "failed to apply patch to " + p("nf") +
                         ": hunk #1 (line ~9223372036854775808) failed to apply: start line is out of range");
  // This is the largest unsigned 64-bit value, and adding one would wrap to 0. The unchanged file
  // shows that the line was not inserted at the top.
  r = apply("--- a/nf\n+++ b/nf\n@@ -18446744073709551615,0 +1 @@\n+d\n");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(read_file(dir / "nf"), "c");
}

TEST_F(FilesPatch, ResourceAccesses) {
  PatchTool tool;
  ToolContext w;
  w.working_dir = "/w";
  // A rename claims both its old and new path, while "/dev/null" claims nothing. "b/../z" loses
  // its prefix and becomes "../z", which resolves from /w to "/z".
  auto r = tool.resource_accesses(json{{"patch", "--- a/x\n+++ b/y\n--- /dev/null\n+++ b/../z\n"}}, w);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<ResourceAccess>{{"/w/x", ResourceKind::File, AccessMode::Modify, false},
                                             {"/w/y", ResourceKind::File, AccessMode::Modify, false},
                                             {"/z", ResourceKind::File, AccessMode::Modify, false}}));
  r = tool.resource_accesses(json{{"patch", "garbage"}}, w);
  ASSERT_TRUE(r);
  // A patch that cannot be parsed names no files, so the tool claims exclusive access to
  // everything instead of returning an error. A missing patch argument, by contrast, is an error.
  EXPECT_EQ(*r, std::vector<ResourceAccess>{ResourceAccess::exclusive_all()});
  EXPECT_FALSE(tool.resource_accesses(json{{"diff", "x"}}, w));
  EXPECT_EQ(tool.resource_accesses(json{{"diff", "x"}}, w).error().to_string(),
            "Invalid arguments: invalid patch args: missing field `patch`");
}

}  // namespace
}  // namespace quorvane::tools::files
