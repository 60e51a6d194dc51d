// Tests of compact snapshots and tool-result artifacts: exact line form, artifact names and
// collisions, private permissions, paging by characters, and the containment check.
#include "storage/session_files.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace quorvane::storage {
namespace {

namespace fs = std::filesystem;
using core::llm::LlmContent;
using core::llm::LlmMessage;
using core::llm::LlmRole;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Checks the text and the files that a session keeps beside its events: compact snapshots and
// tool-result artifacts, written into a temporary directory. Snapshot text is compared whole, with
// the time passed in as Unix milliseconds, whereas written files choose their own names and are
// checked by shape, content and permission bits. Artifacts are followed from writing, through
// reuse or a suffix, to reading by character pages, where the path handed back by the writer is
// what the reader accepts.
StoreTime at_millis(std::int64_t ms) { return StoreTime(std::chrono::milliseconds(ms)); }

// Keys are sorted at every depth: arguments given as z, a with y, b inside come out as a with b,
// y, then z. Optional parts of a message, such as the reasoning or a name, are left out when
// unset, but a missing system prompt is written as null.
TEST(CompactSnapshot, LinesInNameOrder) {
  CompactSnapshotRequest request{"manual_command", "m1", "/w", {}, std::nullopt};
  // The control character must be escaped in the output, while the slash and the accented letter
  // are written as they are.
  LlmMessage user = LlmMessage::text(LlmRole::User, "hi\u0001/é");
  LlmMessage assistant;
  assistant.role = LlmRole::Assistant;
  assistant.reasoning_content = "why";
  assistant.content.push_back(LlmContent::tool_call("c1", "read", nlohmann::json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}));
  assistant.content.push_back(LlmContent::image("QUJD", "image/png"));
  LlmMessage tool;
  tool.role = LlmRole::Tool;
  tool.name = "read";
  tool.content.push_back(LlmContent::tool_result("c1", "ok", false));
  request.messages = {user, assistant, tool};
  EXPECT_EQ(compact_snapshot_text("s1", request, at_millis(1740821405120)),
            "{\"created_at\":\"2025-03-01T09:30:05.120+00:00\",\"message_count\":3,\"model_id\":\"m1\","
            "\"session_id\":\"s1\",\"system_prompt\":null,\"trigger\":\"manual_command\",\"type\":\"metadata\","
            "\"working_dir\":\"/w\"}\n"
            "{\"index\":0,\"message\":{\"content\":[{\"text\":\"hi\\u0001/é\",\"type\":\"text\"}],\"role\":\"user\"},"
            "\"type\":\"message\"}\n"
            "{\"index\":1,\"message\":{\"content\":[{\"arguments\":{\"a\":{\"b\":3,\"y\":2},\"z\":1},\"call_id\":\"c1\","
            "\"name\":\"read\",\"type\":\"tool_call\"},{\"base64\":\"QUJD\",\"media_type\":\"image/png\",\"type\":"
            "\"image\"}],\"reasoning_content\":\"why\",\"role\":\"assistant\"},\"type\":\"message\"}\n"
            "{\"index\":2,\"message\":{\"content\":[{\"content\":\"ok\",\"is_error\":false,\"tool_call_id\":\"c1\","
            "\"type\":\"tool_result\"}],\"name\":\"read\",\"role\":\"tool\"},\"type\":\"message\"}\n");

  // An empty prompt stays an empty string, distinct from null. Without messages the metadata line
  // still stands alone, and a time on a whole second prints no fraction.
  CompactSnapshotRequest empty{"manual_command", "m", "/w", {}, std::string()};
  EXPECT_EQ(compact_snapshot_text("s", empty, at_millis(1740821405000)),
            "{\"created_at\":\"2025-03-01T09:30:05+00:00\",\"message_count\":0,\"model_id\":\"m\",\"session_id\":"
            "\"s\",\"system_prompt\":\"\",\"trigger\":\"manual_command\",\"type\":\"metadata\",\"working_dir\":"
            "\"/w\"}\n");
}

TEST(CompactSnapshot, FilesGetDistinctNames) {
  TempDir dir;
  CompactSnapshotRequest request{"manual_command", "m", "/w", {}, std::nullopt};
  auto a = write_compact_snapshot(dir.path(), "s", request);
  // The same request twice, possibly within one millisecond, must still give two files.
  auto b = write_compact_snapshot(dir.path(), "s", request);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->parent_path(), dir / "compact-snapshots");
  const auto name = a->filename().string();
  EXPECT_TRUE(name.starts_with("compact-") && name.ends_with(".jsonl")) << name;
  // The sample stem only lends its length: 22 characters, then 36 more, then 6 for the extension,
  // 64 in all.
  EXPECT_EQ(name.size(), std::string("compact-1740821405120-").size() + 36 + 6);
  struct stat st {};
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  // The mask strips the file-type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ToolResultArtifact, NameParts) {
  // ASCII letters, digits, underscore and hyphen are kept; other bytes are dropped, not replaced,
  // so both bytes of é vanish. With dots and slashes gone, a part cannot name another directory.
  // If nothing is left the part becomes "result", and long names are cut at 64 characters.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"shell", "shell"},  {"read_file", "read_file"},       {"a.b/c d", "abcd"},
      {"héllo", "hllo"},   {"...", "result"},                {"", "result"},
      {std::string(100, 'x'), std::string(64, 'x')}, {"call-01_A", "call-01_A"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(artifact_name_part(in), want) << in;
}

TEST(ToolResultArtifact, SameContentReusedOtherContentSuffixed) {
  TempDir dir;
  auto first = write_tool_result_artifact(dir.path(), {"call_01", "shell", "one"});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, (dir / "tool-results" / "shell-call_01.txt").string());
  EXPECT_EQ(first->size_bytes, 3u);
  // Writing the same call with equal content gives back the first reference instead of a second
  // file.
  auto again = write_tool_result_artifact(dir.path(), {"call_01", "shell", "one"});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  // The plain name holds "one", so "two" moves on to suffix 1; "three" finds both taken by other
  // content and gets suffix 2.
  auto second = write_tool_result_artifact(dir.path(), {"call_01", "shell", "two"});
  auto third = write_tool_result_artifact(dir.path(), {"call_01", "shell", "three"});
  ASSERT_TRUE(second && third);
  EXPECT_EQ(fs::path(second->path).filename(), "shell-call_01-1.txt");
  EXPECT_EQ(fs::path(third->path).filename(), "shell-call_01-2.txt");
  EXPECT_EQ(read_file(third->path), "three");
  struct stat st {};
  ASSERT_EQ(::stat(first->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "tool-results").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A write that stops part-way (a full disk; here a file size limit) fails and leaves no
// part of the file under its name: nothing refers to it, and on a full disk it would keep
// the space the write could not get.
TEST(ToolResultArtifact, AWriteThatFailsPartWayLeavesNoFile) {
  TempDir dir;
  // A file size limit holds for the whole process, so it is set in a child and the test runner
  // keeps its own. With SIGXFSZ ignored, a write past the limit returns an error instead of
  // killing the child.
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    // 10000 bytes against a limit of 4096: the write can begin but not finish. The snapshot below
    // is sized the same way.
    auto artifact = write_tool_result_artifact(dir.path(), {"c1", "shell", std::string(10000, 'y')});
    CompactSnapshotRequest request{"manual_command", "m", "/w", {}, std::nullopt};
    request.messages = {LlmMessage::text(LlmRole::User, std::string(10000, 'u'))};
    // The child reports through its exit code: 0 when both writes failed, 2 when either succeeded.
    // It leaves by _exit, so the destructor of its copy of `dir` does not run while the parent
    // still needs the directory.
    auto snapshot = write_compact_snapshot(dir.path(), "s", request);
    ::_exit(artifact || snapshot ? 2 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The directories themselves must exist, since is_empty throws on a missing path.
  EXPECT_TRUE(fs::is_empty(dir / "tool-results"));
  EXPECT_TRUE(fs::is_empty(dir / "compact-snapshots"));
  auto again = write_tool_result_artifact(dir.path(), {"c1", "shell", "whole"});
  ASSERT_TRUE(again);
  // No suffix: the failed write left nothing that occupies the plain name.
  EXPECT_EQ(fs::path(again->path).filename(), "shell-c1.txt");
}

TEST(ToolResultArtifact, PagingCountsCharacters) {
  const std::string text = "héllo wörld";  // 11 characters, 13 bytes
  struct Case {
    std::uint64_t offset, max;
    std::string content;
    bool more;
    std::optional<std::uint64_t> next;
  };
  // Offsets and limits count characters. From 1, four characters give "éllo" and the next offset
  // 5; from 7, four reach the end at 11 exactly, so nothing more is announced. An offset past the
  // end is an empty last page, not an error. A limit of 0 before the end says there is more but
  // returns the same offset, so a caller looping on it would not advance.
  const std::vector<Case> cases = {{1, 4, "éllo", true, 5},   {0, 100, text, false, std::nullopt},
                                   {20, 3, "", false, std::nullopt}, {7, 0, "", true, 7},
                                   {11, 0, "", false, std::nullopt}, {7, 4, "örld", false, std::nullopt}};
  for (const auto& c : cases) {
    auto page = page_artifact_text("p", text, c.offset, c.max);
    EXPECT_EQ(page.content, c.content) << c.offset;
    EXPECT_EQ(page.returned_chars, [&] {
      std::size_t n = 0;
      // Counts the bytes that start a UTF-8 character: continuation bytes have 10 as their top two
      // bits, so é counts once.
      for (unsigned char ch : c.content) n += (ch & 0xC0) != 0x80;
      return n;
    }());
    // The total is in bytes and covers the whole text, whatever the page holds.
    EXPECT_EQ(page.total_bytes, 13u);
    EXPECT_EQ(page.has_more, c.more) << c.offset;
    EXPECT_EQ(page.next_char_offset, c.next) << c.offset;
  }
}

TEST(ToolResultArtifact, ReadRefusesPathsOutsideTheSession) {
  TempDir dir;
  const auto mine = dir / "a";
  const auto other = dir / "b";
  auto ref = write_tool_result_artifact(mine, {"c", "t", "héllo wörld"});
  ASSERT_TRUE(ref);
  // First the accepted case, so that the refusals below cannot come from a reader that refuses
  // everything.
  auto page = read_tool_result_artifact("a", mine, ref->path, 1, 4);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->content, "éllo");
  EXPECT_EQ(page->path, ref->path);

  auto foreign = write_tool_result_artifact(other, {"c", "t", "secret"});
  ASSERT_TRUE(foreign);
  write_file(dir / "outside.txt", "secret");
  // The link's own name lies inside the directory and only its target outside, so comparing the
  // path's text would not be enough.
  fs::create_symlink(dir / "outside.txt", mine / "tool-results" / "link.txt");
  // Up to the NUL the last one names outside.txt, which is what the file system would open.
  const std::string cut = (dir / "outside.txt").string() + std::string(1, '\0') + "/../a/tool-results/x";
  // Another session's artifact, a link, a climb through parent directories and a path with a NUL
  // byte. All must get the same containment error, although the first three lead to files that
  // exist.
  for (const std::string& path : {foreign->path, (mine / "tool-results" / "link.txt").string(),
                                  (mine / "tool-results" / ".." / ".." / "outside.txt").string(), cut}) {
    auto r = read_tool_result_artifact("a", mine, path, 0, 10);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().to_string(), "Invalid session ID: tool result path is outside this session artifact directory");
  }
  // A path inside the directory with no file behind it gets a different error, which names the
  // session and not the path.
  auto missing = read_tool_result_artifact("a", mine, (mine / "tool-results" / "gone.txt").string(), 0, 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Session not found: a");
}

}  // namespace
}  // namespace quorvane::storage
