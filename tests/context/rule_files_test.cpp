// Reading the identity file and the AGENTS.md chain.
#include <gtest/gtest.h>

#include "context/prompt_engine/rule_files.hpp"
#include "support/async.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::context::prompt_engine {
namespace {

using quorvane::testing::ScopedEnv;
using quorvane::testing::TempDir;
using quorvane::testing::write_file;

// Checks which rule files are found, in what order they are joined and when one counts as absent.
// Each test gets its own temporary home and work directories, so files left by one cannot affect
// another. The home directory must be declared before the environment override, because members
// are initialised in declaration order and the override reads its path.
class RuleFilesTest : public ::testing::Test {
 protected:
  TempDir home;
  TempDir work;
  ScopedEnv env{"QUORVANE_TEST_HOME", home.path().string()};
};

TEST_F(RuleFilesTest, ProjectChainOutermostFirstWithPreamble) {
  write_file(work / "AGENTS.md", "outer");
  write_file(work / "a/b/AGENTS.md", "inner\n");
  std::filesystem::create_directories(work / "a/AGENTS.md");  // a directory is not a candidate
  // An empty file still gets its header, unlike the blank files in the home directory, which count
  // as absent.
  write_file(work / "a/b/c/empty/AGENTS.md", "");
  auto rules = load_rule_files(work / "a/b/c/empty", true);
  ASSERT_TRUE(rules.project_rules);
  auto outer = (work / "AGENTS.md").string();
  auto inner = (work / "a/b/AGENTS.md").string();
  auto empty = (work / "a/b/c/empty/AGENTS.md").string();
  // Every file found adds a header line and its text ending in one newline: "outer" gains one and
  // "inner\n" does not get a second.
  auto expected = std::string(kProjectRulesPreamble) + "\n--- " + outer + " ---\nouter\n" + "\n--- " + inner +
                  " ---\ninner\n" + "\n--- " + empty + " ---\n\n";
  EXPECT_EQ(*rules.project_rules, expected);
  EXPECT_EQ(kProjectRulesPreamble.size(), 103u);
  EXPECT_FALSE(rules.user_rules);
  EXPECT_FALSE(rules.identity);
}

TEST_F(RuleFilesTest, IdentityCutOnCharacterBoundaryAndReadWithoutAgentsFlag) {
  std::string text(8191, 'a');
  text += "é tail";  // the two-byte character straddles byte 8192
  write_file(home / ".quorvane/IDENTITY.md", "\n" + text);
  write_file(home / ".quorvane/AGENTS.md", " user rule \n");
  write_file(work / "AGENTS.md", "project");
  auto rules = load_rule_files(work.path(), false);
  ASSERT_TRUE(rules.identity);
  // The two bytes of é would end at byte 8193, past the limit, so the character goes as a whole
  // and 8191 bytes remain.
  EXPECT_EQ(*rules.identity, std::string(8191, 'a'));
  // Without the flag both AGENTS.md files are ignored, although they exist; the identity does not
  // depend on it.
  EXPECT_FALSE(rules.user_rules);
  EXPECT_FALSE(rules.project_rules);

  auto with_agents = load_rule_files(work.path(), true);
  ASSERT_TRUE(with_agents.user_rules);
  EXPECT_EQ(*with_agents.user_rules,
            "User-wide instructions from " + (home / ".quorvane/AGENTS.md").string() + ":\nuser rule");
}

TEST_F(RuleFilesTest, BlankOrInvalidFilesCountAsAbsent) {
  write_file(home / ".quorvane/IDENTITY.md", " \n\t");
  // The byte 0xff cannot occur in UTF-8. The space after the escapes is needed, since "ba" would
  // be read as further hex digits.
  write_file(home / ".quorvane/AGENTS.md", "\xff\xfe bad utf8");
  auto rules = load_rule_files(work.path(), true);
  EXPECT_FALSE(rules.identity);
  EXPECT_FALSE(rules.user_rules);
}

TEST_F(RuleFilesTest, PreloadReadsOnTheBlockingPool) {
  write_file(work / "AGENTS.md", "x");
  support::Runtime runtime(1);
  auto rules = runtime.block_on(preload_rule_files(work.path(), true));
  ASSERT_TRUE(rules.project_rules);
  EXPECT_TRUE(rules.project_rules->ends_with(" ---\nx\n"));
}

}  // namespace
}  // namespace quorvane::context::prompt_engine
