// Tests of large-result persistence: thresholds per tool, exemptions, the note with its
// preview, and the artifact file (its content and its permission bits).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "session/pipeline/persistence.hpp"
#include "storage/session_repository.hpp"
#include "support/async.hpp"
#include "testing/temp_dir.hpp"

namespace pl = quorvane::session::pipeline;
namespace core = quorvane::core;
namespace support = quorvane::support;
namespace fs = std::filesystem;

namespace {

// Members are built in declaration order: `repo` needs `dir` for its location, and the constructor
// body needs `runtime` and `repo` to create session `s1` before a test can persist into it.
// Destruction runs in reverse, so the directory goes last.
struct Store {
  quorvane::testing::TempDir dir;
  support::Runtime runtime{2};
  std::shared_ptr<quorvane::storage::SessionRepository> repo =
      quorvane::storage::make_file_session_repository(dir / "store");
  Store() {
    auto created = runtime.block_on(repo->create_session("s1", dir.path().string(), "m", std::nullopt, std::nullopt,
                                                         std::nullopt));
    // A fatal gtest assertion cannot be used in a constructor, so a failed setup throws and gtest
    // reports it as a test failure.
    if (!created) throw std::runtime_error(created.error().to_string());
  }
  // Works on its own copy of the result, which is rewritten through the pointer while `block_on`
  // waits, so the caller's original stays as it was. The call id is fixed at `c1`, which is why a
  // shell artifact is named `shell-c1.txt`.
  core::ToolResult persist(std::string tool, core::ToolResult result) {
    auto done = runtime.block_on(pl::persist_large_tool_result(repo, "s1", std::move(tool), "c1", &result));
    if (!done) throw std::runtime_error(done.error().to_string());
    return result;
  }
};

using quorvane::testing::read_file;

}  // namespace

TEST(LargeResults, CandidatesByToolAndExemptions) {
  auto sized = [](std::size_t n) { return core::ToolResult::create(std::string(n, 'x'), false); };
  struct Case {
    std::string tool;
    std::size_t bytes;
    bool persisted;
  };
  // A limit is the largest size still kept inline: shell at 30000 bytes stays, at 30001 it is a
  // candidate. `read` stays inline even at 1048576 bytes.
  const std::vector<Case> cases = {{"shell", 30000, false}, {"shell", 30001, true}, {"grep", 20001, true},
                                   {"edit", 50000, false},  {"edit", 50001, true},  {"read", 1 << 20, false}};
  for (const auto& c : cases) EXPECT_EQ(pl::is_persistence_candidate(c.tool, sized(c.bytes)), c.persisted) << c.tool;

  // 60000 bytes is well over the shell limit, so a false answer below can only come from the
  // metadata entry.
  auto with = [&](std::string key, nlohmann::json value) {
    auto r = sized(60000);
    r.metadata.emplace(std::move(key), std::move(value));
    return r;
  };
  // The presence of the key is enough; its value here is null.
  EXPECT_FALSE(pl::is_persistence_candidate("shell", with("persistedToolResult", nullptr)));
  EXPECT_FALSE(pl::is_persistence_candidate("shell", with("source", "toolResultArtifact")));
  EXPECT_FALSE(pl::is_persistence_candidate("shell", with("path", "/tmp/s/tool-results/shell-c1.txt")));
  EXPECT_FALSE(pl::is_persistence_candidate("shell", with("path", "C:\\data\\tool-results\\x.txt")));
  // `tool-results` must be a whole path component, with either slash as separator.
  // `old-tool-results` merely ends with it and `tool-results2` merely starts with it, so neither
  // counts.
  EXPECT_TRUE(pl::is_persistence_candidate("shell", with("path", "/tmp/old-tool-results/big.log")));
  EXPECT_FALSE(pl::is_tool_results_path("tool-results2/a"));
}

TEST(LargeResults, NoteArtifactAndMetadata) {
  Store store;
  auto result = core::ToolResult::create(std::string(70000, 'a'), true);
  auto persisted = store.persist("shell", result);
  const auto& meta = persisted.metadata.at("persistedToolResult");
  const std::string path = meta.at("path").get<std::string>();
  EXPECT_EQ(meta.at("bytes"), 70000);
  EXPECT_EQ(fs::path(path).filename(), "shell-c1.txt");
  EXPECT_EQ(read_file(path), std::string(70000, 'a'));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // tool output may hold secrets

  // The path appears twice, and the preview holds the first 2000 of the 70000 characters. The
  // closing line is there because the preview was cut.
  const std::string expected =
      "Tool result was persisted because it is large (70000 bytes).\nFull output saved to: " + path +
      "\nUse read with path \"" + path +
      "\", charOffset, and maxChars to paginate through the saved file. Do not expect the full content inline — "
      "increase charOffset on each read until hasMore is false.\n\nPreview:\n" +
      std::string(2000, 'a') + "\n\nMore output is available in the saved file.";
  EXPECT_EQ(persisted.content, expected);
  EXPECT_EQ(persisted.error, persisted.content);
  EXPECT_TRUE(persisted.is_error);

  // A second pass over the same result finds the mark and writes nothing.
  auto twice = store.persist("shell", persisted);
  // Equality with the input also shows that a note is not wrapped in a second note.
  EXPECT_EQ(twice, persisted);
}

TEST(LargeResults, PreviewCountsCharactersAndTheNoteWithoutPath) {
  std::string wide;
  // Each character takes three bytes in UTF-8, so 20000 of them make the 60000 bytes reported. The
  // 2000-character preview is therefore 6000 bytes long; a cut at 2000 bytes would split a
  // character.
  for (int i = 0; i < 20000; ++i) wide += "\xe2\x82\xac";
  const std::string note = pl::persisted_note(60000, std::nullopt, wide);
  EXPECT_EQ(note,
            "Tool result was persisted because it is large (60000 bytes), but this storage backend did not expose a "
            "readable path.\n\nPreview:\n" +
                wide.substr(0, 6000) + "\n\nMore output is available in the saved file.");
  // Three characters fit in the preview, so the closing line about more output is left out.
  EXPECT_EQ(pl::persisted_note(3, std::nullopt, "abc"),
            "Tool result was persisted because it is large (3 bytes), but this storage backend did not expose a "
            "readable path.\n\nPreview:\nabc");
}
