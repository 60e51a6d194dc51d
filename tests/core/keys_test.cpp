// Storage id checks, project keys, tool-path resource keys and cursor text.
#include "core/keys.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace quorvane::core {
namespace {

// Traversal is tested before single characters, so "a.. b", which breaks both rules, is reported
// as traversal, while the lone dot in "a.b" gets as far as the character rule. A refused character
// is reported whole: the two bytes C3 A9 appear together in the message, not as one stray byte.
TEST(StorageId, ChecksInRuleOrder) {
  struct Case {
    std::string id;
    // Holds std::nullopt for an ID that must be accepted, otherwise the exact error text.
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"abc-DEF_123", std::nullopt},
      {"", "Invalid characters in ID: empty ID"},
      {"a.b", "Invalid characters in ID: character '.' not allowed in ID"},
      {"a..b", "Path traversal attempt in ID: a..b"},
      {"..", "Path traversal attempt in ID: .."},
      {"a/b", "Path traversal attempt in ID: a/b"},
      {"a\\b", "Path traversal attempt in ID: a\\b"},
      {"a b", "Invalid characters in ID: character ' ' not allowed in ID"},
      {"caf\xC3\xA9", "Invalid characters in ID: character '\xC3\xA9' not allowed in ID"},
      {"a.. b", "Path traversal attempt in ID: a.. b"},
  };
  for (const auto& c : cases) {
    auto result = validate_storage_id(c.id);
    if (!c.error) {
      EXPECT_TRUE(result.has_value()) << c.id;
    } else {
      ASSERT_FALSE(result.has_value()) << c.id;
      EXPECT_EQ(result.error().to_string(), *c.error);
    }
  }
}

// The session check wraps the storage check and puts its own prefix before the inner text, so an
// empty ID carries two prefixes in a row.
TEST(StorageId, SessionIdErrorCarriesTheCheckText) {
  EXPECT_TRUE(validate_session_id("0196f0c2-aaaa").has_value());
  auto refused = validate_session_id("a..b");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, StorageError::Kind::InvalidId);
  EXPECT_EQ(refused.error().to_string(), "Invalid session ID: Path traversal attempt in ID: a..b");
  EXPECT_EQ(validate_session_id("").error().to_string(), "Invalid session ID: Invalid characters in ID: empty ID");
}

// Separators become '-', so a literal '-' has to be written as %2D to stay distinct, and a leading
// separator is dropped, which leaves "/" with an empty key. A drive colon vanishes, but any other
// colon becomes %3A. Control characters are escaped byte by byte (U+0085 gives %C2%85), é passes
// unchanged and the invalid byte FF becomes U+FFFD. The literal "a\x01" "b" is split because the
// hex escape would otherwise swallow the b.
TEST(ProjectKey, EscapesAndJoinsComponents) {
  // None of these exist, so the path is used as given.
  const std::pair<std::string, std::string> cases[] = {
      {"/nonexistent-q/me/my-app", "nonexistent%2Dq-me-my%2Dapp"},
      {"/nonexistent_q/a:b", "nonexistent_q-a%3Ab"},
      {"/", ""},
      {":", "%3A"},
      {"C:\\Users\\x", "C-Users-x"},
      {"\\\\?\\C:\\x", "C-x"},
      {"\\\\?\\UNC\\server\\share", "server-share"},
      {"/nonexistent_q/../b", "nonexistent_q-..-b"},
      {"/nonexistent_q/a\x01" "b", "nonexistent_q-a%01b"},
      {"/nonexistent_q/x\xC2\x85y", "nonexistent_q-x%C2%85y"},
      {"/nonexistent_q/my dir.v2/\xC3\xA9t\xC3\xA9", "nonexistent_q-my dir.v2-\xC3\xA9t\xC3\xA9"},
      {"/nonexistent_q/bad\xFF", "nonexistent_q-bad\xEF\xBF\xBD"},
  };
  for (const auto& [dir, key] : cases) EXPECT_EQ(project_key(dir), key) << dir;
}

TEST(ProjectKey, ResolvesExistingDirectory) {
  testing::TempDir tmp;
  std::filesystem::create_directories(tmp / "qa" / "my-app" / "sub");
  auto expected = project_key(tmp / "qa" / "my-app");
  // The temp directory's own prefix differs between runs, so only the ending is fixed.
  EXPECT_TRUE(expected.ends_with("-qa-my%2Dapp")) << expected;
  // For a directory that exists, ".." is resolved, unlike the missing path above that keeps it in
  // its key.
  EXPECT_EQ(project_key(tmp / "qa" / "my-app" / "sub" / ".."), expected);
  std::filesystem::create_directory_symlink(tmp / "qa" / "my-app", tmp / "link");
  EXPECT_EQ(project_key(tmp / "link"), expected);
}

TEST(ProjectKey, TmpQaMyApp) {
  // With an error code canonical() does not throw when the directory is missing; the test then
  // still runs, since the path is used as given. It skips only when the path exists and leads
  // elsewhere.
  std::error_code ec;
  auto canonical = std::filesystem::canonical("/tmp/qa/my-app", ec);
  if (!ec && canonical != "/tmp/qa/my-app") GTEST_SKIP() << "/tmp/qa/my-app resolves elsewhere here";
  EXPECT_EQ(project_key("/tmp/qa/my-app"), "tmp-qa-my%2Dapp");
}

// A ".." with nothing left to remove is dropped, so "../x" gives "x" and "/a/b/../../.." stops at
// "/". Backslashes turn into slashes without their ".." being applied, which is why "a\..\b" keeps
// it.
TEST(ToolPath, NormalisesLexically) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/./b/../c", "a/c"}, {"../x", "x"},          {"/../x", "/x"},    {"a//b/", "a/b"},
      {"", ""},              {".", ""},              {"a\\b", "a/b"},    {"a\\..\\b", "a/../b"},
      {"/", "/"},            {"/a/b/../../..", "/"}, {"\\\\x", "/x"},    {"./src/main.rs", "src/main.rs"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_tool_path(in), out) << in;
}

TEST(Cursor, RendersDecimalOrZero) {
  EXPECT_EQ(cursor_to_string(std::nullopt), "0");
  EXPECT_EQ(cursor_to_string(0), "0");
  // This is 2^64 - 1, the largest 64-bit cursor; going through a signed type would print -1.
  EXPECT_EQ(cursor_to_string(18446744073709551615ull), "18446744073709551615");
}

}  // namespace
}  // namespace quorvane::core
