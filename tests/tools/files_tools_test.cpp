// End-to-end tests of the file tools through `Tool::execute` on temporary directories:
// exact texts and metadata, the stale-read guard, safe replacement of files, and the
// behaviour of the search tools on one fixture tree.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/files/file_tools.hpp"
#include "tools/files_fixture.hpp"
#include "tools/files/frame.hpp"
#include "tools/process/shell_tool.hpp"
#include "tools/process/terminal_tool.hpp"

namespace quorvane::tools::files {
namespace {

// A call can fail in two ways, which these helpers keep apart: the tool may return an error
// instead of a result, or return a result whose is_error flag is set. Both helpers look only at
// the first, so refusals such as a stale edit go through ok and the test then checks is_error
// itself.
class FilesTools : public FileToolTest {
 protected:
  // Uses a non-fatal expectation and hands back an empty ToolResult on failure, so the caller's
  // later checks still run without dereferencing an expected that holds no value. The optional
  // store is what carries read snapshots from one call to the next.
  core::ToolResult ok(const Tool& tool, json args, std::shared_ptr<FileReadState> store = nullptr) {
    auto r = run(tool, std::move(args), std::move(store));
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    return r ? *r : core::ToolResult{};
  }
  // The mirror of ok: an unexpected success records a failure and yields a marker text, so the
  // comparison in the caller fails too and shows what happened.
  std::string err(const Tool& tool, json args, std::shared_ptr<FileReadState> store = nullptr) {
    auto r = run(tool, std::move(args), std::move(store));
    EXPECT_FALSE(r);
    return r ? std::string("<no error>") : r.error().to_string();
  }
};

// ---- read ----

TEST_F(FilesTools, ReadNumbersLinesAndRecordsTheSnapshot) {
  write_file(dir / "f.txt", "a\nb\nc");
  auto store = std::make_shared<FileReadState>();
  ReadTool read;
  auto r = ok(read, {{"path", "f.txt"}}, store);
  // Line numbers are right-aligned in six columns and followed by a tab. The last line has no
  // newline in the file and still counts as the third line.
  EXPECT_EQ(r.content, "     1\ta\n     2\tb\n     3\tc");
  EXPECT_EQ(r.call_id, "call_1");
  EXPECT_TRUE(r.duration_ms.has_value());
  EXPECT_EQ(r.metadata["totalLines"], 3);
  EXPECT_EQ(r.metadata["nextCharOffset"], nullptr);
  EXPECT_EQ(r.metadata["hasMore"], false);
  // Absence is tested with count because operator[] on a non-const json object inserts a null
  // under a missing key.
  EXPECT_EQ(r.metadata.count("limit"), 0u);
  // The snapshot is stored under the resolved absolute path, not under the relative spelling the
  // caller passed.
  EXPECT_TRUE(store->get(p("f.txt")).has_value());
}

TEST_F(FilesTools, ReadPagingByLinesAndCharacters) {
  write_file(dir / "five", "l1\nl2\nl3\nl4\nl5\n");
  ReadTool read;
  auto r = ok(read, {{"path", "five"}, {"offset", 2}, {"limit", 2}});
  EXPECT_EQ(r.content, "     3\tl3\n     4\tl4");
  EXPECT_EQ(r.metadata["nextOffset"], 4);
  EXPECT_EQ(r.metadata["lineTruncated"], true);
  EXPECT_EQ(r.metadata["charTruncated"], false);
  // A limit of zero is valid and returns no text. nextOffset stays at 0, so repeating such a call
  // makes no progress.
  r = ok(read, {{"path", "five"}, {"limit", 0}});
  EXPECT_EQ(r.content, "");
  EXPECT_EQ(r.metadata["nextOffset"], 0);
  // An offset past the end is not an error and leaves nothing to continue from, so nextOffset is
  // absent rather than pointing beyond the file.
  r = ok(read, {{"path", "five"}, {"offset", 10}});
  EXPECT_EQ(r.metadata["lineTruncated"], false);
  EXPECT_EQ(r.metadata.count("nextOffset"), 0u);

  // 25000 characters of numbered text: a first page of 20000 with the note, then the rest.
  std::string text;
  // Each output line is 6 columns of number, a tab, 17 letters and a newline, 25 in all. The last
  // one has no newline, which gives 1000 * 25 - 1 = 24999 characters.
  for (int i = 0; i < 1000; ++i) text += std::string(17, 'x') + "\n";  // 25 chars per numbered line, minus one
  write_file(dir / "long", text);
  r = ok(read, {{"path", "long"}});
  // The count covers file text only and leaves out the appended note, so charOffset=20000
  // continues exactly where the first page stopped.
  EXPECT_EQ(r.metadata["returnedChars"], 20000);
  EXPECT_TRUE(r.content.ends_with(
      "\n\n[Output truncated. Continue with read using charOffset=20000 until hasMore is false.]"));
  r = ok(read, {{"path", "long"}, {"charOffset", 20000}});
  EXPECT_EQ(r.metadata["returnedChars"], 24999 - 20000);
  EXPECT_EQ(r.metadata["charTruncated"], false);

  // A carriage return is dropped only as part of a CRLF pair. The lone one before c neither ends
  // the line nor disappears.
  write_file(dir / "crlf", "a\r\nb\rc");
  EXPECT_EQ(ok(read, {{"path", "crlf"}}).content, "     1\ta\n     2\tb\rc");
  write_file(dir / "num", std::string(1234566, '\n') + "z");
  EXPECT_TRUE(ok(read, {{"path", "num"}, {"offset", 1234566}}).content == "1234567\tz");
}

TEST_F(FilesTools, ReadNoticesAndLimits) {
  ReadTool read;
  // A missing file is an ordinary result with a notice and a metadata flag, which is why ok is
  // used here and not err.
  auto r = ok(read, {{"path", "missing"}});
  EXPECT_EQ(r.content, "Not found: " + p("missing"));
  EXPECT_EQ(r.metadata["notFound"], true);
  std::filesystem::create_directory(dir / "d");
  EXPECT_EQ(ok(read, {{"path", "d"}}).content, "Is a directory: " + p("d") + " \xE2\x80\x94 use find or shell ls");

  // The binary check looks for a NUL in the first 8192 bytes. Index 8191 is the last byte inside
  // that window and index 8192 the first one outside it, so the two files pin the boundary from
  // both sides.
  std::string nul_at_8191(8192, 'a');
  nul_at_8191[8191] = '\0';
  write_file(dir / "b1", nul_at_8191);
  EXPECT_EQ(ok(read, {{"path", "b1"}}).content, "Binary file: " + p("b1"));
  std::string nul_at_8192(8193, 'a');
  nul_at_8192[8192] = '\0';
  write_file(dir / "b2", nul_at_8192);
  EXPECT_EQ(ok(read, {{"path", "b2"}}).metadata.count("binary"), 0u);

  // The byte E9 opens a three-byte UTF-8 sequence, but a newline follows it. With no NUL in the
  // file the binary check does not apply, and decoding fails with a real error instead of a
  // notice.
  write_file(dir / "latin1", "caf\xE9\n");
  EXPECT_EQ(err(read, {{"path", "latin1"}}), "Execution error: read: stream did not contain valid UTF-8");

  // Size limits come from the metadata: sparse files are never read whole.
  std::string big = (dir / "big.txt").string();
  std::string lines_8k;
  // 4096 times two bytes fills exactly the 8192 bytes that the binary check examines. The zeros
  // that truncate adds lie behind them, so the size limit is what the read runs into.
  for (int i = 0; i < 4096; ++i) lines_8k += "x\n";
  write_file(dir / "big.txt", lines_8k);
  // One byte over the limit of 10485760.
  ASSERT_EQ(::truncate(big.c_str(), 10485761), 0);
  r = ok(read, {{"path", "big.txt"}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.content, "file is 10485761 bytes; use offset/limit to paginate reads over 10485760 bytes");
  EXPECT_EQ(r.error, r.content);
  EXPECT_EQ(r.metadata["maxUnpaginatedBytes"], 10485760);

  std::string img = (dir / "Photo.PNG").string();
  write_file(dir / "Photo.PNG", "");
  // Base64 turns every 3 bytes, or a started group of 3, into 4 characters. 3145728 bytes would
  // give exactly 4194304, the limit; one byte more starts another group and gives 4194308.
  ASSERT_EQ(::truncate(img.c_str(), 3145729), 0);
  r = ok(read, {{"path", "Photo.PNG"}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.metadata["estimatedBase64Bytes"], 4194308);
  // The file holds nothing but zeros, so the media type comes from the extension, compared without
  // regard to case.
  EXPECT_EQ(r.metadata["mediaType"], "image/png");
  EXPECT_EQ(r.content,
            "image payload would expand to about 4194308 bytes after base64 encoding, exceeding the inline limit of "
            "4194304 bytes");

  write_file(dir / "small.gif", "GIF8");
  r = ok(read, {{"path", "small.gif"}});
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(r.content, R"({"type":"image","mediaType":"image/gif","data":"R0lGOA=="})");
  // A name that consists only of ".png" is a dotfile without an extension, so it is read as text
  // and not as an image.
  write_file(dir / ".png", "text");
  EXPECT_EQ(ok(read, {{"path", ".png"}}).content, "     1\ttext");

  EXPECT_EQ(err(read, {{"offset", 1}}), "Invalid arguments: invalid read args: missing field `path`");
  EXPECT_EQ(err(read, {{"path", "x"}, {"limit", -1}}),
            "Invalid arguments: invalid read args: invalid value: integer `-1`, expected u64 at `limit`");
}

// A reader that answers from a table, standing in for the session's artifacts.
class FakeReader : public ToolResultReader {
 public:
  // While this is set, every call fails with it. The test changes it between runs on the same
  // shared reader to walk through the error cases.
  std::optional<core::StorageError> fail;
  boost::asio::awaitable<std::expected<ToolResultPage, core::StorageError>> read_tool_result(
      std::string path, std::uint64_t offset, std::uint64_t max_chars) override {
    if (fail) co_return std::unexpected(*fail);
    ToolResultPage page{path, "abc", offset, 3, 10, true, offset + 3};
    // The test asks for 100000 and expects the tool to cap that at 60000 before calling the
    // reader. The check comes after the early return for fail, so it does not apply to the later
    // runs, which pass no maxChars.
    EXPECT_EQ(max_chars, 60000u);
    co_return page;
  }
};

TEST_F(FilesTools, ReadToolResultBranch) {
  auto reader = std::make_shared<FakeReader>();
  ReadTool read;
  // The page starts at offset 0 and holds 3 characters, so the next offset is 3, and the note
  // under the text repeats it.
  auto r = run(read, {{"path", "tool-results/x.txt"}, {"maxChars", 100000}}, nullptr, reader);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content, "abc\n\n[Output truncated. Continue with read using charOffset=3 until hasMore is false.]");
  EXPECT_EQ(r->metadata["source"], "toolResultArtifact");
  EXPECT_EQ(r->metadata["maxChars"], 60000);
  // Three storage errors lead to three outcomes: not_found becomes a result with is_error set,
  // invalid_id falls back to the disk, and a lock error fails the whole call.
  reader->fail = core::StorageError::not_found("x");
  r = run(read, {{"path", "tool-results/x.txt"}}, nullptr, reader);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content, "tool result path not found: " + p("tool-results/x.txt"));
  EXPECT_TRUE(r->is_error);
  // Outside this session's artifacts: read from disk like any file.
  reader->fail = core::StorageError::invalid_id("tool result path is outside this session artifact directory");
  write_file(dir / "tool-results/x.txt", "disk");
  r = run(read, {{"path", "tool-results/x.txt"}}, nullptr, reader);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content, "     1\tdisk");
  reader->fail = core::StorageError::lock_error("busy");
  EXPECT_FALSE(run(read, {{"path", "tool-results/x.txt"}}, nullptr, reader));
}

// ---- edit ----

TEST_F(FilesTools, EditRefusesAFileChangedSinceItWasRead) {
  write_file(dir / "f", "hello\n");
  auto store = std::make_shared<FileReadState>();
  ReadTool read;
  EditTool edit;
  ok(read, {{"path", "f"}}, store);
  // Only the modification time changes.
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
  // The first entry leaves the access time alone and the second sets the modification time to
  // 12345 seconds after the epoch. The bytes stay the same, yet the edit must be refused, so equal
  // content does not excuse a changed timestamp.
  ASSERT_EQ(::utimensat(AT_FDCWD, p("f").c_str(), times, 0), 0);
  auto r = ok(edit, {{"path", "f"}, {"oldStr", "hello"}, {"newStr", "bye"}}, store);
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.content, "File changed on disk after the last read in this session. Call read on '" + p("f") +
                           "' first, then retry edit.");
  EXPECT_EQ(r.error, "file changed on disk after the last read in this session: " + p("f"));
  EXPECT_EQ(r.metadata["staleFile"], true);
  // The refusal has to come before any write.
  EXPECT_EQ(read_file(dir / "f"), "hello\n");

  // Read again: the edit goes through and refreshes the snapshot, so a second edit needs no read.
  ok(read, {{"path", "f"}}, store);
  r = ok(edit, {{"path", "f"}, {"oldStr", "hello"}, {"newStr", "bye"}}, store);
  EXPECT_EQ(r.content, "Edited " + p("f"));
  EXPECT_EQ(r.metadata["diff"], "--- " + p("f") + "\n+++ " + p("f") + "\n@@ -1 +1 @@\n-hello\n+bye\n");
  // This works only because the previous edit stored a new snapshot. With the old one, the tool's
  // own write would look like a change made by someone else.
  r = ok(edit, {{"path", "f"}, {"oldStr", "bye"}, {"newStr", "ciao"}}, store);
  EXPECT_FALSE(r.is_error);
  // Without a store nothing is checked.
  write_file(dir / "f", "ciao again\n");
  EXPECT_FALSE(ok(edit, {{"path", "f"}, {"oldStr", "again"}, {"newStr", "x"}}).is_error);
}

TEST_F(FilesTools, EditMatchingRules) {
  EditTool edit;
  write_file(dir / "a", "aaa");
  // In "aaa" the text "aa" occurs at positions 0 and 1. Overlapping occurrences count as
  // ambiguous, even though only one of them could be replaced.
  EXPECT_NE(err(edit, {{"path", "a"}, {"oldStr", "aa"}, {"newStr", "X"}}).find("oldStr matches multiple locations."),
            std::string::npos);
  // replaceAll goes from left to right without overlaps: positions 0 and 1 become X, the remaining
  // a matches nothing, and the count is 1.
  auto r = ok(edit, {{"path", "a"}, {"oldStr", "aa"}, {"newStr", "X"}, {"replaceAll", true}});
  EXPECT_EQ(read_file(dir / "a"), "Xa");
  EXPECT_EQ(r.metadata["replacements"], 1);

  write_file(dir / "q", "say \"hi\" and 'yo'\n");
  // Typographic quotes in oldStr match the straight quotes in the file, and those in newStr are
  // then written as straight ones, so the file keeps its own style.
  ok(edit, {{"path", "q"}, {"oldStr", "\xE2\x80\x9Chi\xE2\x80\x9D and \xE2\x80\x98yo\xE2\x80\x99"}, {"newStr", "\xE2\x80\x9C" "ok\xE2\x80\x9D"}});
  EXPECT_EQ(read_file(dir / "q"), "say \"ok\"\n");

  write_file(dir / "esc", "printf(\"a\\n\");\n");
  // The file holds a backslash followed by the letter n, whereas oldStr holds a real newline. The
  // match is made on the escaped form, and newStr is escaped the same way, so its tab and newline
  // arrive as \t and \n in the source text.
  ok(edit, {{"path", "esc"}, {"oldStr", "a\n"}, {"newStr", "b\t\n"}});
  EXPECT_EQ(read_file(dir / "esc"), "printf(\"b\\t\\n\");\n");

  write_file(dir / "m", "one two\n");
  // Edits apply in order, each to the result of the one before: "one two" becomes "1 two", and
  // only then does "1 two" exist for the second edit to find.
  r = ok(edit, {{"path", "m"}, {"edits", json::array({{{"oldStr", "one"}, {"newStr", "1"}}, {{"oldStr", "1 two"}, {"newStr", "12"}}})}});
  EXPECT_EQ(read_file(dir / "m"), "12\n");
  EXPECT_EQ(r.metadata["operationCount"], 2);
  // The first edit of this list would succeed and the second cannot. The file must stay as it was,
  // so nothing may be written until the whole list has been applied.
  EXPECT_EQ(err(edit, {{"path", "m"}, {"edits", json::array({{{"oldStr", "12"}, {"newStr", "x"}}, {{"oldStr", "nope"}, {"newStr", "y"}}})}}),
            "Execution error: oldStr not found in " + p("m") +
                ". Re-`read` the file and copy oldStr verbatim from the output \xE2\x80\x94 whitespace and line endings "
                "must match exactly.");
  EXPECT_EQ(read_file(dir / "m"), "12\n");
}

TEST_F(FilesTools, EditArgumentErrors) {
  EditTool edit;
  struct Row {
    json args;
    const char* text;
  };
  // No file named x exists in the directory, so these rows also show that argument errors are
  // reported before the file is touched. old_string is another spelling of oldStr, which makes
  // giving both a duplicate field.
  const Row rows[] = {
      {{{"path", "x"}, {"oldStr", "a"}, {"newStr", "b"}, {"edits", json::array({{{"oldStr", "c"}, {"newStr", "d"}}})}},
       "Invalid arguments: use either oldStr/newStr or edits, not both"},
      {{{"path", "x"}, {"newStr", "b"}}, "Invalid arguments: oldStr is required"},
      {{{"path", "x"}}, "Invalid arguments: oldStr is required"},
      {{{"path", "x"}, {"oldStr", "a"}}, "Invalid arguments: newStr is required"},
      {{{"path", "x"}, {"oldStr", ""}, {"newStr", "b"}}, "Invalid arguments: edits[0].oldStr cannot be empty"},
      {{{"path", "x"}, {"oldStr", "a"}, {"old_string", "a"}, {"newStr", "b"}},
       "Invalid arguments: invalid edit args: duplicate field `oldStr`"},
      {{{"path", "x"}, {"edits", json::array({{{"oldStr", "c"}}})}},
       "Invalid arguments: invalid edit args: missing field `newStr` at `edits[0]`"},
  };
  for (const auto& row : rows) EXPECT_EQ(err(edit, row.args), row.text) << row.args.dump();
}

// ---- write and safe replacement ----

TEST_F(FilesTools, WriteCreatedUpdatedAndErrors) {
  WriteTool write;
  auto r = ok(write, {{"path", "n.txt"}, {"content", "a\nb\n"}});
  EXPECT_EQ(r.content, "Created " + p("n.txt") + " (4 bytes)");
  EXPECT_EQ(r.metadata["created"], true);
  EXPECT_EQ(r.metadata.count("oldBytes"), 0u);
  r = ok(write, {{"path", "n.txt"}, {"content", "a\nc\n"}});
  // The literal is split after the arrow because a hex escape takes in every hex digit that
  // follows, and the 4 of "4 bytes" would become part of it.
  EXPECT_EQ(r.content, "Updated " + p("n.txt") + " (4\xE2\x86\x92" "4 bytes)");
  EXPECT_EQ(r.metadata["insertions"], 1);
  // Writing identical content still succeeds, but there is no difference to report and the key is
  // left out.
  r = ok(write, {{"path", "n.txt"}, {"content", "a\nc\n"}});
  EXPECT_EQ(r.metadata.count("diff"), 0u);
  // These two bytes are not valid UTF-8. An existing file whose old content is not text is
  // reported as created.
  write_file(dir / "bin", "\xFF\xFE");
  EXPECT_EQ(ok(write, {{"path", "bin"}, {"content", ""}}).metadata["created"], true);

  // rfind with position 0 is a prefix test; the rest of the message is left open. Missing parent
  // directories are an error unless createDirs is set.
  EXPECT_EQ(err(write, {{"path", "no/dir/f"}, {"content", "x"}}).rfind("Execution error: write: ", 0), 0u);
  ok(write, {{"path", "no/dir/f"}, {"content", "x"}, {"createDirs", true}});
  EXPECT_EQ(read_file(dir / "no/dir/f"), "x");
  EXPECT_EQ(err(write, {{"path", "/"}, {"content", "x"}, {"createDirs", true}}),
            "Execution error: path has no parent directory");
  std::filesystem::create_directory(dir / "adir");
  EXPECT_EQ(err(write, {{"path", "adir"}, {"content", "x"}}), "Execution error: write: Is a directory");
}

TEST_F(FilesTools, ReplacementKeepsModeFollowsLinksAndKeepsHardLinks) {
  WriteTool write;
  write_file(dir / "script.sh", "old\n");
  ::chmod(p("script.sh").c_str(), 0751);
  // 0751 is a mode that a newly created file would not get by default, so finding it afterwards
  // shows that the replacement carried it over.
  ok(write, {{"path", "script.sh"}, {"content", "new\n"}});
  struct stat st{};
  ASSERT_EQ(::stat(p("script.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);

  write_file(dir / "target", "t\n");
  std::filesystem::create_symlink("target", dir / "link");
  // The write must go to the file behind the link. Replacing the name "link" itself would leave a
  // regular file there and the old text in target.
  ok(write, {{"path", "link"}, {"content", "via link\n"}});
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link"));
  EXPECT_EQ(read_file(dir / "target"), "via link\n");

  write_file(dir / "h1", "h\n");
  ASSERT_EQ(::link(p("h1").c_str(), p("h2").c_str()), 0);
  EditTool edit;
  // Putting a new file in place of h1 would break the pair and leave h2 with the old text. The
  // change shows up under both names only if the shared file itself is rewritten.
  ok(edit, {{"path", "h1"}, {"oldStr", "h"}, {"newStr", "shared"}});
  EXPECT_EQ(read_file(dir / "h2"), "shared\n");

  // No temporary file is left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }
}

TEST_F(FilesTools, ResolvedPathIsTheKeyAndTheOpenedPath) {
  write_file(dir / "sub/x", "inside\n");
  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_symlink(dir / "real", dir / "linkdir");
  ReadTool read;
  // "../sub/x" from linkdir: lexically <dir>/sub/x, which is also what is opened (the
  // kernel would have gone to <dir>/real/../sub/x otherwise, the same here, but the key
  // and the reported path agree with what was read).
  ToolContext ctx = context();
  // The path is folded as text: <dir>/linkdir/../sub/x loses "linkdir/.." and becomes <dir>/sub/x,
  // whatever linkdir points to.
  ctx.working_dir = (dir / "linkdir").string();
  auto keys = read.resource_accesses({{"path", "../sub/x"}}, ctx);
  ASSERT_TRUE(keys);
  EXPECT_EQ((*keys)[0].key, p("sub/x"));
  auto r = runtime.block_on(read.execute({{"path", "../sub/x"}}, ctx));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->metadata["path"], p("sub/x"));
  // Resolution works on the strings alone: a relative path is appended to the working directory,
  // an absolute one replaces it, and ".." removes the component before it.
  EXPECT_EQ(resolve_tool_path("/work/proj", "src/main.rs"), "/work/proj/src/main.rs");
  EXPECT_EQ(resolve_tool_path("/work/proj", "/etc/hosts"), "/etc/hosts");
  EXPECT_EQ(resolve_tool_path("/work/proj", "../x"), "/work/x");
}

TEST_F(FilesTools, TheCallsWorkingDirectoryDecidesKeyAndAccessAlike) {
  // One tool object serves calls of two sessions: each call's key and the file it writes lie
  // in that call's own directory.
  WriteTool write;
  TempDir other;
  // The directory name doubles as the file content, so reading it back shows which call wrote the
  // file. A tool that remembered its first working directory would fail in the second round.
  for (const std::string& where : {wd(), other.path().string()}) {
    ToolContext ctx = context();
    ctx.working_dir = where;
    auto keys = write.resource_accesses({{"path", "x.txt"}, {"content", where}}, ctx);
    ASSERT_TRUE(keys);
    EXPECT_EQ((*keys)[0].key, where + "/x.txt");
    ASSERT_TRUE(runtime.block_on(write.execute({{"path", "x.txt"}, {"content", where}}, ctx)));
    EXPECT_EQ(read_file(std::filesystem::path(where) / "x.txt"), where);
  }
}

TEST_F(FilesTools, ACancelledCallDoesNoWork) {
  write_file(dir / "f.txt", "a\n");
  // A diff that fits the file, so that cancellation is the only thing that can stop the patch.
  const std::string diff = "--- a/f.txt\n+++ b/f.txt\n@@ -1 +1 @@\n-a\n+b\n";
  struct Row {
    // A reference, since the rows only borrow the tools declared below; those must outlive the
    // table.
    const Tool& tool;
    json args;
  };
  ReadTool read;
  WriteTool write;
  EditTool edit;
  PatchTool patch;
  GrepTool grep;
  GlobTool glob;
  const Row rows[] = {{read, {{"path", "f.txt"}}},
                      {write, {{"path", "f.txt"}, {"content", "b\n"}}},
                      {edit, {{"path", "f.txt"}, {"oldStr", "a"}, {"newStr", "b"}}},
                      {patch, {{"patch", diff}}},
                      {grep, {{"pattern", "a"}}},
                      {glob, {{"pattern", "**"}}}};
  for (const auto& row : rows) {
    ToolContext ctx = context();
    // Cancelled before execute starts, so each tool has to check the token before its first
    // effect.
    ctx.cancel.cancel();
    auto r = runtime.block_on(row.tool.execute(row.args, ctx));
    ASSERT_FALSE(r) << row.tool.definition().name;
    EXPECT_EQ(r.error().to_string(), "Execution error: cancelled");
  }
  // The write, edit and patch rows would each have turned the a into b.
  EXPECT_EQ(read_file(dir / "f.txt"), "a\n");
}

// ---- grep and glob on one fixture tree ----

struct SearchTree {
  // Writes the tree once and keeps nothing; the files belong to the TempDir passed in. Each entry
  // stands for one search rule: ignored, hidden, inside a skipped directory, binary, UTF-16 or
  // overlong.
  explicit SearchTree(const TempDir& d) {
    write_file(d / ".gitignore", "ignored.txt\n");
    write_file(d / ".git/config", "needle\n");
    write_file(d / "node_modules/m/index.js", "needle\n");
    write_file(d / "ignored.txt", "needle\n");
    write_file(d / ".hidden", "needle\n");
    write_file(d / "src/a.rs", "fn a() {}\nlet needle = 1;\nneedle();\n");
    write_file(d / "src/b.ts", "needle\n");
    // The explicit length of 7 keeps the trailing NUL. Without it the string would end at
    // "needle", and the file would be an ordinary match.
    write_file(d / "nul.bin", std::string("needle\0", 7));
    std::string utf16 = "\xFF\xFE";
    // Builds UTF-16LE after the byte order mark by adding a zero byte to each ASCII character. The
    // braces matter: they make a two-character string, while parentheses would mean a count and a
    // fill character.
    for (char c : std::string("wide needle\n")) utf16 += std::string{c, '\0'};
    write_file(d / "wide.txt", utf16);
    write_file(d / "long.txt", std::string(600, 'y') + " needle\n");
  }
};

// Lets a test compare a listing without depending on its order. Empty text gives an empty vector.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(FilesTools, GrepOnTheFixtureTree) {
  SearchTree tree(dir);
  GrepTool grep;
  auto r = ok(grep, {{"pattern", "needle"}});
  // Hidden files are searched, while .git, node_modules and the ignored file are left out.
  // wide.txt is found because its UTF-16 text is decoded, and nul.bin is the one skipped file.
  EXPECT_EQ(sorted_lines(r.content),
            (std::vector<std::string>{p(".hidden"), p("long.txt"), p("src/a.rs"), p("src/b.ts"), p("wide.txt")}));
  EXPECT_EQ(r.metadata["skippedFiles"], 1);
  EXPECT_EQ(r.metadata["outputMode"], "files_with_matches");
  EXPECT_EQ(r.metadata["maxMatches"], 250);

  r = ok(grep, {{"pattern", "needle"}, {"outputMode", "count"}});
  // Compared unsorted on purpose of order: the sequence of the files is part of the expected text.
  // The number counts matching lines, two in a.rs.
  EXPECT_EQ(r.content, p(".hidden") + ":1\n" + p("long.txt") + ":1\n" + p("src/a.rs") + ":2\n" + p("src/b.ts") +
                           ":1\n" + p("wide.txt") + ":1");

  r = ok(grep, {{"pattern", "needle"}, {"path", "long.txt"}, {"outputMode", "content"}});
  // The line is cut to 500 characters plus an ellipsis. The needle sits behind 600 letters, so the
  // match is reported although the shown part does not contain it.
  EXPECT_EQ(r.content, p("long.txt") + ":1:" + std::string(500, 'y') + "\xE2\x80\xA6");

  r = ok(grep, {{"pattern", "needle"}, {"path", "src/a.rs"}, {"outputMode", "content"}, {"beforeContext", 1}});
  EXPECT_EQ(r.content, p("src/a.rs") + "-fn a() {}\n" + p("src/a.rs") + ":2:let needle = 1;\n" + p("src/a.rs") +
                           ":3:needle();");
  // The mode may also be given as an object with the variant name as key and null as value. One of
  // two matches is returned, so the next page starts at 1.
  r = ok(grep, {{"pattern", "needle"}, {"path", "src/a.rs"}, {"outputMode", {{"content", nullptr}}}, {"maxMatches", 1}});
  EXPECT_EQ(r.metadata["hasMore"], true);
  EXPECT_EQ(r.metadata["nextOffset"], 1);
  // Paging past the last match gives the same text as finding nothing; the pattern does occur in
  // this file.
  r = ok(grep, {{"pattern", "needle"}, {"path", "src/a.rs"}, {"outputMode", "content"}, {"offset", 5}});
  EXPECT_EQ(r.content, "No matches found for pattern needle in " + p("src/a.rs"));
  EXPECT_EQ(r.metadata["returned"], 0);

  r = ok(grep, {{"pattern", "needle"}, {"fileType", "typescript"}});
  EXPECT_EQ(r.content, p("src/b.ts"));
  r = ok(grep, {{"pattern", "needle"}, {"glob", "*.rs"}, {"path", "src"}});
  EXPECT_EQ(r.content, p("src/a.rs"));
  // The glob filters even a file that is named directly as the path.
  r = ok(grep, {{"pattern", "needle"}, {"path", "src/a.rs"}, {"glob", "*.md"}});
  EXPECT_EQ(r.content, "No matches found for pattern needle in " + p("src/a.rs"));

  EXPECT_EQ(err(grep, {{"pattern", "("}}).find("Execution error: regex: "), 0u);
  EXPECT_TRUE(err(grep, {{"pattern", "("}}).ends_with("; if you meant exact text, set literal to true"));
  // As literal text the parenthesis is valid and occurs in a.rs, whereas as a regular expression
  // it is an unclosed group.
  EXPECT_FALSE(ok(grep, {{"pattern", "("}, {"literal", true}}).is_error);
  EXPECT_EQ(err(grep, {{"pattern", "x"}, {"path", "nope"}}).find("Execution error: grep: "), 0u);
  // Arguments may also come as an array in field order, so an empty array is reported as too short
  // rather than as the wrong type.
  EXPECT_EQ(err(grep, json::array()), "Invalid arguments: invalid grep args: invalid length 0, expected struct GrepArgs with 13 elements");
  EXPECT_EQ(err(grep, {{"pattern", "x"}, {"outputMode", "lines"}}),
            "Invalid arguments: invalid grep args: unknown variant `lines`, expected one of `content`, "
            "`files_with_matches`, `count` at `outputMode`");
  EXPECT_EQ(err(grep, {{"pattern", "x"}, {"literal", nullptr}}),
            "Invalid arguments: invalid grep args: invalid type: null, expected a boolean at `literal`");
}

TEST_F(FilesTools, GlobOnTheFixtureTree) {
  SearchTree tree(dir);
  GlobTool glob;
  auto r = ok(glob, {{"pattern", "**/*.rs"}});
  EXPECT_EQ(r.content, "src/a.rs");
  EXPECT_EQ(r.metadata["totalMatches"], 1);
  EXPECT_EQ(r.metadata["files"][0]["isDir"], false);

  r = ok(glob, {{"pattern", "*"}});
  // The star does not cross a slash, so nothing below src appears. Directories end in a slash, and
  // the root itself, whose relative path is empty, shows up as a bare "/".
  EXPECT_EQ(sorted_lines(r.content),
            (std::vector<std::string>{".gitignore", ".hidden", "/", "long.txt", "nul.bin", "src/", "wide.txt"}));
  r = ok(glob, {{"pattern", "*"}, {"respectGitignore", false}, {"includeHidden", false}, {"includeDirs", false}});
  EXPECT_EQ(sorted_lines(r.content), (std::vector<std::string>{"ignored.txt", "long.txt", "nul.bin", "wide.txt"}));

  // Newest first, ties in walk order; paging.
  for (int i = 0; i < 5; ++i) {
    write_file(dir / "page" / ("f" + std::to_string(i)), "x");
    // Sets the modification times one second apart, since files written in quick succession could
    // otherwise share one. f4 gets 1004 seconds, which the metadata reports as 1004000
    // milliseconds.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1000 + i, 0}};
    ::utimensat(AT_FDCWD, p("page/f" + std::to_string(i)).c_str(), times, 0);
  }
  r = ok(glob, {{"pattern", "f*"}, {"root", "page"}, {"maxResults", 2}});
  // The pattern is matched relative to the root, "page", but the results are given relative to the
  // working directory.
  EXPECT_EQ(r.content, "page/f4\npage/f3");
  EXPECT_EQ(r.metadata["nextOffset"], 2);
  EXPECT_EQ(r.metadata["files"][0]["modifiedUnixMs"], 1004000);
  r = ok(glob, {{"pattern", "f*"}, {"root", "page"}, {"offset", 9}});
  EXPECT_EQ(r.content, "No files found matching pattern f* in " + p("page"));
  // The offset of 9 is lowered to the number of matches, 5.
  EXPECT_EQ(r.metadata["offset"], 5);
  r = ok(glob, {{"pattern", "f*"}, {"root", "page"}, {"maxResults", 0}});
  EXPECT_EQ(r.metadata["hasMore"], true);
  EXPECT_EQ(r.metadata["nextOffset"], 0);

  r = ok(glob, {{"pattern", "*.txt"}, {"root", p("src")}});
  EXPECT_EQ(r.content, "No files found matching pattern *.txt in " + p("src"));
  EXPECT_EQ(err(glob, {{"pattern", "[x"}}).find("Execution error: glob: "), 0u);
  EXPECT_EQ(err(glob, {{"pattern", "*"}, {"includeHidden", nullptr}}),
            "Invalid arguments: invalid glob args: invalid type: null, expected a boolean at `includeHidden`");
}

// Every built-in tool reads its arguments by one rule: integers only in integer form, and the
// error says where the value is.
TEST_F(FilesTools, ArgumentsFollowOneNumberRuleAndNameTheFailingKey) {
  ReadTool read;
  GrepTool grep;
  GlobTool glob;
  EditTool edit;
  process::ShellTool shell;
  process::TerminalTool terminal;
  struct Row {
    const Tool& tool;
    json args;
    // Holds the text without the "Invalid arguments: " prefix, because the check compares whole
    // ToolError values and not their printed form.
    std::string text;
  };
  // The process tools claim everything without reading their arguments; the file tools read
  // them for their keys too.
  const Row rows[] = {
      {read, {{"path", "x"}, {"offset", 3.0}}, "invalid read args: invalid type: floating point `3.0`, expected u64 at `offset`"},
      {grep, {{"pattern", "x"}, {"maxMatches", 2.5}}, "invalid grep args: invalid type: floating point `2.5`, expected u64 at `maxMatches`"},
      {glob, json::array({"*", nullptr, 1e3}), "invalid glob args: invalid type: floating point `1000.0`, expected u64 at `[2]`"},
      {shell, {{"command", "true"}, {"timeout", 3.0}}, "invalid shell args: invalid type: floating point `3.0`, expected u64 at `timeout`"},
      {terminal, {{"action", "read"}, {"id", "t"}, {"waitMs", 3.0}}, "invalid terminal args: invalid type: floating point `3.0`, expected u64 at `waitMs`"},
      {edit, {{"path", "x"}, {"edits", json::array({{{"oldStr", "a"}, {"newStr", "b"}}, {{"old_string", "a"}, {"oldStr", "a"}, {"newStr", "b"}}})}},
       "invalid edit args: duplicate field `oldStr` at `edits[1]`"},
      {edit, {{"path", "x"}, {"edits", json::array({{{"old_string", "a"}, {"new_string", 7}}})}},
       "invalid edit args: invalid type: integer `7`, expected a string at `edits[0].newStr`"},
  };
  // A float is refused even when its value is whole, such as 3.0, and 1e3 is reported as 1000.0.
  // The location follows the input: an index for positional arguments, and the main spelling
  // newStr even where new_string was given.
  for (const auto& row : rows) {
    auto r = run(row.tool, row.args);
    ASSERT_FALSE(r) << row.args.dump();
    EXPECT_EQ(r.error(), core::ToolError::invalid_arguments(row.text)) << row.args.dump();
    // Rows refer to the tool objects themselves, so comparing addresses identifies the tool.
    if (&row.tool == &shell || &row.tool == &terminal) continue;
    // The keys are worked out from the same arguments, so bad ones must give the same error here
    // as in execute.
    auto keys = row.tool.resource_accesses(row.args, context());
    ASSERT_FALSE(keys) << row.args.dump();
    EXPECT_EQ(keys.error(), core::ToolError::invalid_arguments(row.text));
  }
  // The alternative spellings are read like the main ones.
  write_file(dir / "e.txt", "one two");
  ok(edit, {{"path", "e.txt"}, {"edits", json::array({{{"old_string", "one"}, {"new_string", "1"}}})}});
  EXPECT_EQ(read_file(dir / "e.txt"), "1 two");
  EXPECT_EQ(ok(read, {{"path", "e.txt"}, {"offset", 0}}).content, "     1\t1 two");
}

}  // namespace
}  // namespace quorvane::tools::files
