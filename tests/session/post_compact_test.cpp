// Post-compaction context restore: which read files come back within the budgets, and the
// runtime notes (plan, skills, agent results, tool delta).
#include <gtest/gtest.h>

#include <thread>

#include "context/compaction/assemble.hpp"
#include "context/text.hpp"
#include "session/post_compact.hpp"
#include "session_fixture.hpp"

namespace quorvane::session {
namespace {

using namespace testing;
using quorvane::testing::TempDir;
using quorvane::testing::write_file;
namespace pc = post_compact;

/// A successful read of `path` as call `id`.
void read(std::vector<LlmMessage>& msgs, const std::string& id, const std::string& path, bool is_error = false) {
  // The message holds the path as given; relative paths are resolved against the working directory
  // when the context is built.
  msgs.push_back(call(id, "read", {{"path", path}}));
  msgs.push_back(result(id, "read", "(shown)", is_error));
}

// Keeps the order of `files`, since the tests compare order as well as choice.
std::vector<std::string> paths(const pc::PostCompactContext& c) {
  std::vector<std::string> out;
  for (const auto& [p, _] : c.files) out.push_back(p);
  return out;
}

TEST(PostCompactFiles, SelectsLatestDistinctReadsNotKeptAndInsideTheTree) {
  TempDir dir;
  auto wd = (dir / "wd").string();
  for (auto n : {"a", "b", "c", "d", "e", "f", "g", "kept"}) write_file(dir / "wd" / n, std::string("content ") + n);
  // Lies beside the working directory, so `../outside` names a file that exists but must not be
  // restored.
  write_file(dir / "outside", "secret");
  std::vector<LlmMessage> msgs;
  read(msgs, "1", "a");
  read(msgs, "2", "b");
  read(msgs, "3", "a");  // read twice: only its latest read counts
  read(msgs, "4", "c");
  read(msgs, "5", "d");
  read(msgs, "6", "e");
  read(msgs, "7", "f");
  read(msgs, "8", "g", /*is_error=*/true);
  read(msgs, "9", "../outside");
  read(msgs, "10", "missing");
  read(msgs, "11", "kept");
  // The kept tail still shows this read, so restoring the file would repeat it. The tool is
  // spelled `Read` here and `read` above, and the file is left out all the same.
  std::vector<LlmMessage> kept{call("11", "Read", {{"path", "kept"}})};

  // Six distinct candidates (b a c d e f) plus two unreadable ones fill the limit of five
  // from the latest backwards; the unreadable ones are dropped after selection.
  auto found = pc::build_post_compact_context(msgs, kept, wd, std::nullopt, {}, 5, std::nullopt);
  // The latest five are d, e, f, ../outside and missing, and the last two yield nothing. The
  // failed read of g takes no place: had it counted, d would have fallen out.
  EXPECT_EQ(paths(found), (std::vector<std::string>{"d", "e", "f"}));
  found = pc::build_post_compact_context(msgs, kept, wd, std::nullopt, {}, 8, std::nullopt);
  // A limit of 8 takes in the same two unreadable paths and leaves six files, ordered by latest
  // read: a follows b because its second read came later.
  EXPECT_EQ(paths(found), (std::vector<std::string>{"b", "a", "c", "d", "e", "f"}));
  // The text is read from disk again; the transcript itself held just "(shown)".
  EXPECT_EQ(found.files[1].second, "content a");
  EXPECT_TRUE(found.notes.empty());
}

TEST(PostCompactFiles, BudgetSkipsTooLargeFilesAndCutsLongOnes) {
  pc::PostCompactContext found;
  found.files = {{"big", std::string(400, 'x')}, {"small", "tiny"}};
  // "big" costs 1 + 100 tokens, over the budget of 50; "small" still fits.
  auto msg = pc::render_post_compact_message(found, 5, 50, 5000);
  ASSERT_TRUE(msg);
  auto text = context::compaction::render_content_text(msg->content);
  // A file over the budget is passed over and does not end the search, so the later, smaller one
  // still gets in.
  EXPECT_EQ(text.find("### big"), std::string::npos);
  EXPECT_EQ(text,
            "<post_compact_context>\nThe compact summary removed some operational context. The entries below were "
            "restored after compaction for continuity.\n\n## Recent Read Files\n\n### small\n```text\ntiny\n```\n"
            "</post_compact_context>");
  // The message is recognizable as one made by compaction, not as something the user wrote.
  EXPECT_TRUE(context::compaction::is_compaction_message(*msg));

  // One character over the limit for a single file: 5000 tokens at four characters each make
  // 20000.
  found.files = {{"long", std::string(20001, 'y')}};
  msg = pc::render_post_compact_message(found, 5, 50000, 5000);
  ASSERT_TRUE(msg);
  text = context::compaction::render_content_text(msg->content);
  // The notice counts towards the limit: 19905 characters of content and 95 of notice make exactly
  // 20000.
  std::string expected_body =
      std::string(19905, 'y') +
      "\n\n[... file content truncated after compaction; use read on this path if more detail is needed]";
  EXPECT_NE(text.find("```text\n" + context::normalize_text(expected_body) + "\n```"), std::string::npos);

  // With neither files nor notes there is no message at all, not an empty frame.
  EXPECT_FALSE(pc::render_post_compact_message({}, 5, 50000, 5000));
}

TEST(PostCompactNotes, PlanSkillsAgentsAndToolDelta) {
  TempDir dir;
  auto plan_dir = dir / "data" / "extension_data" / "quorvane-mode" / "plan";
  write_file(plan_dir / "old.md", "old plan");
  write_file(plan_dir / "other.txt", "not a plan");
  // Gives `new.md` a clearly later write time. Without the pause the two plans could carry the
  // same time, and which is the newest would be open.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  write_file(plan_dir / "new.md", "new plan");

  std::string prompt = "# Identity\nme\n[Skills]\n  skill one\r\nskill two\n[Agents]\nagent stuff\n";
  std::vector<LlmMessage> msgs;
  // Seven jobs, of which the latest five are reported, 2 to 6. Job 5 fails and job 6 returns 1300
  // characters, so both cases fall inside that range.
  for (int i = 0; i < 7; ++i) {
    auto id = "ag" + std::to_string(i);
    msgs.push_back(call(id, "agent", {{"description", "job " + std::to_string(i)}}));
    msgs.push_back(result(id, "Agent", i == 6 ? std::string(1300, 'r') : "done " + std::to_string(i), i == 5));
  }
  // Given out of order on purpose: the note lists the tools by name, a before b.
  std::vector<ToolDeltaEntry> delta{{"b", ToolSourceKind::Extension}, {"a", ToolSourceKind::Builtin}};

  auto found = pc::build_post_compact_context(msgs, {}, (dir / "wd").string(), prompt, delta, 5,
                                              (dir / "data").string());
  ASSERT_EQ(found.notes.size(), 4u);
  EXPECT_EQ(found.notes[0].first, "Plan File");
  EXPECT_EQ(found.notes[0].second, "Path: " + (plan_dir / "new.md").string() + "\n\nnew plan");
  // The section ends at the next bracketed heading. Blanks around it are trimmed, while the line
  // break inside stays as it was, \r\n included.
  EXPECT_EQ(found.notes[1], (std::pair<std::string, std::string>{"Loaded Skill Content", "skill one\r\nskill two"}));
  EXPECT_EQ(found.notes[2].first, "Agent Task Status");
  const auto& agents = found.notes[2].second;
  EXPECT_TRUE(agents.starts_with("- job 2: completed\ndone 2\n\n")) << agents;
  EXPECT_EQ(agents.find("job 1"), std::string::npos);
  EXPECT_NE(agents.find("- job 5: failed\ndone 5"), std::string::npos);
  // The long result is cut by the same helper with a limit of 1200, and being the latest job it
  // closes the note.
  EXPECT_TRUE(agents.ends_with(context::truncate_post_compact_text(std::string(1300, 'r'), 1200)));
  EXPECT_EQ(found.notes[3], (std::pair<std::string, std::string>{"Available Tool Delta", "- a (builtin)\n- b (extension)"}));

  // Without the data directory, a skills heading or agent results, those notes are absent.
  auto bare = pc::build_post_compact_context({}, {}, (dir / "wd").string(), std::string("# Identity\nme"), {}, 5,
                                             std::nullopt);
  EXPECT_TRUE(bare.notes.empty());
}

TEST(RestoreContext, AppendsOneMessageAfterTheSummaryAndKeepsTheKeptMessages) {
  Harness h;
  write_file(h.work / "notes.txt", "remember me");
  std::vector<LlmMessage> msgs;
  read(msgs, "1", "notes.txt");
  context::compaction::CompactResult result;
  result.summary_messages = {user("<compact_summary>s</compact_summary>")};
  result.kept_messages = {user("kept")};
  // The limits come from the session's settings; the messages, directory and session id are filled
  // in by the caller.
  auto req = pc::restore_request(*h.session->settings());
  req.messages = msgs;
  req.working_dir = h.work.string();
  req.session_id = "s1";
  // `result` is changed in place through the pointer, so it must live until the restore has
  // finished; `run` waits for that.
  h.run(pc::restore_context(req, &result));
  ASSERT_EQ(result.summary_messages.size(), 2u);
  EXPECT_NE(context::compaction::render_content_text(result.summary_messages[1].content).find("remember me"),
            std::string::npos);
  EXPECT_EQ(result.kept_messages, std::vector<LlmMessage>{user("kept")});

  // Nothing restorable: nothing appended.
  context::compaction::CompactResult empty;
  // The same request with no messages: there are no reads to restore, so `empty` must come back as
  // it went in.
  req.messages = {};
  h.run(pc::restore_context(req, &empty));
  EXPECT_TRUE(empty.summary_messages.empty());
}

}  // namespace
}  // namespace quorvane::session
