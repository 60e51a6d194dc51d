// Tests of the approval memory: recording always answers, the file's written and accepted
// forms, reload at turn submission and the save through a temporary sibling.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "session/pipeline/approval_memory.hpp"
#include "testing/fifo_probe.hpp"
#include "testing/temp_dir.hpp"

namespace pl = quorvane::session::pipeline;
namespace core = quorvane::core;
namespace fs = std::filesystem;

using quorvane::testing::read_file;
using quorvane::testing::write_file;

TEST(ApprovalMemory, AlwaysAnswersMoveKeysBetweenSets) {
  pl::ApprovalMemory memory;
  pl::record_always_answer(memory, std::string("shell:shell"), core::ApprovalDecision::deny_always);
  EXPECT_TRUE(memory.is_denied("shell:shell"));
  pl::record_always_answer(memory, std::string("shell:shell"), core::ApprovalDecision::allow_always);
  EXPECT_EQ(memory.snapshot(), (pl::ApprovalSets{{"shell:shell"}, {}}));
  pl::record_always_answer(memory, std::string(""), core::ApprovalDecision::allow_always);
  pl::record_always_answer(memory, std::nullopt, core::ApprovalDecision::deny_always);
  pl::record_always_answer(memory, std::string("git-path"), core::ApprovalDecision::allow_once);
  EXPECT_EQ(memory.snapshot(), (pl::ApprovalSets{{"shell:shell"}, {}}));
}

TEST(ApprovalMemory, FileForms) {
  EXPECT_EQ(pl::approval_history_text({{"shell:shell"}, {}}),
            "{\n  \"allowedAlways\": [\n    \"shell:shell\"\n  ],\n  \"deniedAlways\": []\n}");
  struct Case {
    std::string text;
    std::optional<pl::ApprovalSets> expected;
  };
  const std::vector<Case> cases = {
      {"{}", pl::ApprovalSets{}},
      {"[]", pl::ApprovalSets{}},
      {R"( {"deniedAlways":["b","b"],"other":1,"allowedAlways":["a"]} )", pl::ApprovalSets{{"a"}, {"b"}}},
      {R"([["a"],["b"]])", pl::ApprovalSets{{"a"}, {"b"}}},
      {R"([["a"]])", pl::ApprovalSets{{"a"}, {}}},
      {R"({"allowedAlways":["a"],"allowedAlways":["b"]})", std::nullopt},
      {R"([["a"],["b"],["c"]])", std::nullopt},
      {R"({} x)", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pl::parse_approval_history(c.text), c.expected) << c.text;
}

TEST(ApprovalMemory, ReloadAndSaveThroughTheSessionDirectory) {
  quorvane::testing::TempDir dir;
  const fs::path file = pl::approval_history_path(dir.path());
  EXPECT_EQ(file, dir / "extension_data/quorvane-session/approval-history.json");

  pl::ApprovalMemory memory;
  memory.replace({{"kept"}, {}});
  pl::reload_approval_memory_now(memory, dir.path());  // no file: unchanged
  pl::reload_approval_memory_now(memory, std::nullopt);
  EXPECT_TRUE(memory.is_allowed("kept"));

  write_file(file, "garbage");
  pl::reload_approval_memory_now(memory, dir.path());  // invalid file: emptied
  EXPECT_EQ(memory.snapshot(), pl::ApprovalSets{});

  memory.record("shell:shell", core::ApprovalDecision::allow_always);
  pl::save_approval_history_now(memory, dir.path());
  EXPECT_EQ(read_file(file), "{\n  \"allowedAlways\": [\n    \"shell:shell\"\n  ],\n  \"deniedAlways\": []\n}");
  // Nothing but the file is left in its directory (the temporary sibling was renamed).
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"approval-history.json"});

  // Deleting the file between turns keeps the live memory; the next save writes it again.
  fs::remove(file);
  pl::ApprovalMemory reloaded;
  write_file(file, R"({"allowedAlways":["a"],"deniedAlways":["a"]})");
  pl::reload_approval_memory_now(reloaded, dir.path());
  EXPECT_TRUE(reloaded.is_allowed("a"));
  auto first = reloaded.lookup_first({"x", "a"});
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->first);
}

// A FIFO where the file belongs would hold up every turn submission waiting for a writer:
// it counts as an unreadable file, whose content is two empty sets.
TEST(ApprovalMemory, ReloadRefusesAFifoWithoutWaiting) {
  quorvane::testing::TempDir dir;
  const fs::path file = pl::approval_history_path(dir.path());
  fs::create_directories(file.parent_path());
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  pl::ApprovalMemory memory;
  memory.replace({{"kept"}, {}});
  EXPECT_TRUE(quorvane::testing::returns_without_peer(file, [&] { pl::reload_approval_memory_now(memory, dir.path()); }));
  EXPECT_EQ(memory.snapshot(), pl::ApprovalSets{});
}

TEST(ApprovalMemory, SaveReplacesAFileAHardLinkSharesWithoutTouchingTheOther) {
  // Writing in place would change every name of the file; a rename replaces only ours.
  quorvane::testing::TempDir dir;
  const fs::path file = pl::approval_history_path(dir.path());
  write_file(file, "{}");
  const fs::path other = dir / "other-name.json";
  fs::create_hard_link(file, other);
  pl::ApprovalMemory memory;
  memory.record("git-path", core::ApprovalDecision::deny_always);
  pl::save_approval_history_now(memory, dir.path());
  EXPECT_EQ(read_file(other), "{}");
  EXPECT_NE(read_file(file).find("git-path"), std::string::npos);
}
