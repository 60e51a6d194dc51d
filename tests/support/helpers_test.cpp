// The process-wide helpers: home and data directories, shell detection, path
// normalisation and containment, previews, the fingerprint and front matter, digests and
// Base64.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <yaml-cpp/yaml.h>

#include "support/crypto.hpp"
#include "support/frontmatter.hpp"
#include "support/home.hpp"
#include "support/paths.hpp"
#include "support/shell.hpp"
#include "support/text.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::support {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// The expected home when HOME is unset or empty. It is looked up at run time because it differs by
// account, and "." stands in when there is no passwd entry or its directory is empty. Returning
// std::string copies the text out of getpwuid's static buffer.
std::string passwd_home_or_dot() {
  struct passwd* entry = ::getpwuid(::getuid());
  return entry && entry->pw_dir && *entry->pw_dir ? entry->pw_dir : ".";
}

TEST(HomeDir, PrecedenceOfTheVariables) {
  using Var = std::optional<std::string>;
  struct Case {
    Var test_home, home_dir, home;
    std::string expected;
  };
  // An empty value counts as not set, so the search moves on: row two skips the empty first
  // variable and yields "/x". Bytes that are not UTF-8 disqualify the first variable, yet HOME
  // keeps them unchanged.
  const Case cases[] = {
      {"/t", "/x", "/h", "/t"},
      {"", "/x", "/h", "/x"},
      {"\xff\xfe", "/x", "/h", "/x"},  // not UTF-8: skipped
      {std::nullopt, "", "/h", "/h"},
      {std::nullopt, std::nullopt, "/h\xff", "/h\xff"},  // HOME is taken as bytes
      {std::nullopt, std::nullopt, std::nullopt, passwd_home_or_dot()},
      {std::nullopt, std::nullopt, "", passwd_home_or_dot()},
  };
  for (const auto& c : cases) {
    // All three variables are given on every row, even those that should not matter, so the
    // environment of whoever runs the tests cannot decide a result.
    ScopedEnv a("QUORVANE_TEST_HOME", c.test_home);
    ScopedEnv b("QUORVANE_HOME_DIR", c.home_dir);
    ScopedEnv h("HOME", c.home);
    EXPECT_EQ(resolve_home_dir(), fs::path(c.expected)) << c.expected;
  }
  // One variable is enough here, since it wins over the other two whatever they hold.
  ScopedEnv a("QUORVANE_TEST_HOME", "/t");
  EXPECT_EQ(data_dir(), fs::path("/t/.quorvane"));
  EXPECT_EQ(extension_data_dir("acme.todo"), fs::path("/t/.quorvane/extensions_data_dir/acme.todo"));
}

TEST(Shell, OverrideIsReadOnEveryCallAndMatchedCaseInsensitively) {
  struct Case {
    std::string value;
    DetectedShell expected;
  };
  // The three known words match in any case and come back in lower case with their ".exe" program.
  // Other values are used verbatim as name and program and count as Posix, so "/usr/bin/pwsh" is
  // not PowerShell: the whole value is compared, not its last component.
  const Case cases[] = {
      {"powershell", {"powershell", "powershell.exe", ShellKind::PowerShell}},
      {"PowerSHELL", {"powershell", "powershell.exe", ShellKind::PowerShell}},
      {"PWSH", {"pwsh", "pwsh.exe", ShellKind::PowerShell}},
      {"Cmd", {"cmd", "cmd.exe", ShellKind::Cmd}},
      {"/usr/bin/pwsh", {"/usr/bin/pwsh", "/usr/bin/pwsh", ShellKind::Posix}},
      {"/bin/ZSH", {"/bin/ZSH", "/bin/ZSH", ShellKind::Posix}},
      {"", {"", "", ShellKind::Posix}},
  };
  for (const auto& c : cases) {
    // The variable changes within one process, so a result cached from the first call would fail
    // at the "PWSH" row.
    ScopedEnv env("QUORVANE_SHELL", c.value);
    EXPECT_EQ(detect_shell(), c.expected) << c.value;
  }
  // Pins the number behind the enumerator; reordering ShellKind fails here.
  EXPECT_EQ(static_cast<int>(ShellKind::Cmd), 2);
}

TEST(Shell, DefaultNamesTheShellByItsProgram) {
  EXPECT_EQ(detail::shell_from_program("/opt/homebrew/bin/zsh").name, "zsh");
  EXPECT_EQ(detail::shell_from_program("/usr/bin/bash").name, "bash");
  // A program that is not recognised is named "sh" rather than by its own file name.
  EXPECT_EQ(detail::shell_from_program("/bin/fish").name, "sh");
  {
    // The inner block ends this guard before the next one takes hold of the same variable.
    ScopedEnv env("SHELL", std::nullopt);
    EXPECT_EQ(detail::current_default_shell(), (DetectedShell{"sh", "/bin/sh", ShellKind::Posix}));
  }
  ScopedEnv env("SHELL", "/usr/local/bin/bash");
  EXPECT_EQ(detail::current_default_shell(), (DetectedShell{"bash", "/usr/local/bin/bash", ShellKind::Posix}));
}

TEST(Shell, GhIsSearchedEntryByEntry) {
  TempDir dir;
  testing::write_file(dir / "bin" / "gh", "");
  fs::create_directories(dir / "empty");
  std::string bin = (dir / "bin").string();
  std::string empty = (dir / "empty").string();
  // The match is in the second entry, so a miss in the first must not end the search.
  EXPECT_TRUE(detail::found_on_path(empty + ":" + bin, "gh"));
  // The doubled colon makes an empty entry, which must not count as a match.
  EXPECT_FALSE(detail::found_on_path(empty + "::" + empty, "gh"));
  EXPECT_FALSE(detail::found_on_path("", "gh-surely-not-in-the-current-directory"));
}

TEST(Paths, NormalizeIsLexical) {
  // In "a/../../b" the first ".." cancels "a" and the second has nothing left to cancel, so it
  // stays: "../b". At the root a surplus ".." vanishes instead. Unlike std::filesystem's own
  // lexically_normal, a trailing slash is dropped and empty input becomes ".".
  const std::pair<const char*, const char*> cases[] = {
      {"/a/./b/../c/", "/a/c"}, {"a/../../b", "../b"}, {"/../x", "/x"}, {"./", "."}, {"a//b/", "a/b"}, {"/", "/"},
      {"", "."}, {"../a/..", ".."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lexically_normal(in), out) << in;
}

TEST(Paths, ContainmentInsideAnExistingRoot) {
  TempDir dir;
  fs::path root = dir / "root";
  fs::create_directories(root / "sub");
  // Shares its leading text with root, so a plain string-prefix comparison would wrongly accept
  // it.
  fs::create_directories(dir / "rootx");
  fs::create_directories(dir / "outside");
  EXPECT_TRUE(path_is_within(root, root));
  EXPECT_TRUE(path_is_within(root / "sub", root));
  // None of these components exist; a path about to be created is judged too.
  EXPECT_TRUE(path_is_within(root / "new" / "dir" / "file", root));
  EXPECT_TRUE(path_is_within(root / "sub" / ".." / "new", root));
  // The first ".." cancels "new" and the second leaves root, which ends in the sibling "outside".
  EXPECT_FALSE(path_is_within(root / "new" / ".." / ".." / "outside", root));
  EXPECT_FALSE(path_is_within(dir / "rootx", root));
  EXPECT_FALSE(path_is_within(dir / "outside" / "new", root));
  // Up to the NUL this names root/sub, which is all the file system would look at.
  EXPECT_FALSE(path_is_within((root / "sub").string() + std::string("\0x", 2), root));
}

TEST(Paths, ContainmentJudgesSymbolicLinksByTheirTarget) {
  TempDir dir;
  fs::path root = dir / "root";
  fs::create_directories(root);
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", root / "escape");
  fs::create_symlink(dir / "outside" / "missing", root / "dangling_out");
  // A relative target is resolved from the link's own directory, so this names outside/missing
  // beside root.
  fs::create_symlink("../outside/missing", root / "dangling_relative");
  fs::create_symlink(root / "missing", root / "dangling_in");
  // A link to itself never resolves, so it is refused below although its text lies inside root.
  fs::create_symlink(root / "loop", root / "loop");
  EXPECT_FALSE(path_is_within(root / "escape", root));
  EXPECT_FALSE(path_is_within(root / "escape" / "new", root));
  // Dangling links pointing out of the root are outside, with or without a path below.
  EXPECT_FALSE(path_is_within(root / "dangling_out", root));
  EXPECT_FALSE(path_is_within(root / "dangling_out" / "child", root));
  EXPECT_FALSE(path_is_within(root / "dangling_relative", root));
  // A missing target alone is no reason to refuse; only where it points counts.
  EXPECT_TRUE(path_is_within(root / "dangling_in", root));
  EXPECT_FALSE(path_is_within(root / "loop", root));
}

TEST(Paths, ContainmentFallsBackToLexicalWhenTheRootIsMissing) {
  const fs::path r = "/quorvane-no-such-root/r";
  EXPECT_TRUE(path_is_within(r / "a" / ".." / "b", r));
  EXPECT_FALSE(path_is_within(r / ".." / "s", r));
  // "bc" begins with "b" but is another component, so the lexical comparison must also go
  // component by component.
  EXPECT_FALSE(path_is_within("/quorvane-no-such-root/a/bc", "/quorvane-no-such-root/a/b"));
  EXPECT_TRUE(path_is_within("/quorvane-no-such-root/a/b", "/quorvane-no-such-root/a/b/"));
}

TEST(Text, SingleLinePreview) {
  const std::string two_hundred(200, 'x');
  const std::string exactly(180, 'y');
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  // The ellipsis comes on top of the limit: 200 characters cut at 180 give 181, while exactly 180
  // stay untouched. Three two-byte letters with a limit of 2 keep two letters, where counting
  // bytes would keep one. The literal before "b" is split because "b" is a hex digit and would be
  // read into the \xA8 escape.
  const Case cases[] = {
      {"  a \n\t b  ", 180, "a b"},
      {two_hundred, 180, std::string(180, 'x') + "\xE2\x80\xA6"},
      {exactly, 180, exactly},
      {"", 10, ""},
      {" \n\t\xE3\x80\x80 ", 10, ""},                           // U+3000 is white space
      {"a\xC2\xA0\xE2\x80\xA8" "b", 10, "a b"},                   // U+00A0, U+2028
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9\xE2\x80\xA6"},  // counted in characters
  };
  for (const auto& c : cases) EXPECT_EQ(single_line_preview(c.text, c.max), c.expected) << c.text;
}

TEST(Text, FirstLinePreview) {
  // A carriage return is dropped only as part of the line ending; the next case keeps a lone one.
  EXPECT_EQ(first_line_preview("first\r\nsecond", 50), "first");
  EXPECT_EQ(first_line_preview("a\rb", 50), "a\rb");
  EXPECT_EQ(first_line_preview("", 50), "");
  // Spaces survive here, whereas single_line_preview trims and collapses them.
  EXPECT_EQ(first_line_preview("  spaced  \nnext", 50), "  spaced  ");
  EXPECT_EQ(first_line_preview("abcdef\nx", 3), "abc\xE2\x80\xA6");
}

TEST(Text, Fnv1aFingerprint) {
  // With no byte to mix in, the result is the 64-bit FNV-1a starting value itself.
  EXPECT_EQ(fnv1a_fingerprint(""), "cbf29ce484222325");
  EXPECT_EQ(fnv1a_fingerprint("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(fnv1a_fingerprint("foobar"), "85944171f73967e8");
}

TEST(FrontMatter, Split) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  using P = std::pair<std::string, std::string>;
  // Delimiter lines must match exactly: a trailing space, a carriage return or a fourth dash
  // disqualifies them. The line break before the closing line belongs to neither part. Adjacent
  // delimiters give no front matter, but one blank line between them gives an empty one.
  const Case cases[] = {
      {"---\ntitle: x\n---\nbody", P{"title: x", "body"}},
      {"---\ntitle: x\n---", P{"title: x", ""}},
      {"---\ntitle: x\n...\nbody", P{"title: x", "body"}},
      {"---\na\n...\nb\n---\nbody", P{"a\n...\nb", "body"}},  // a "---" line closes before "..."
      {"---\ntitle: x\n...", P{"title: x", ""}},
      {"---\na\n----\nb\n---", std::nullopt},
      {"---\r\ntitle: x\r\n---\r\nbody", std::nullopt},
      {"---\n---\n", std::nullopt},
      {"---\n\n---\nbody", P{"", "body"}},
      {"no front matter", std::nullopt},
      {"--- \ntitle: x\n---\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = frontmatter::split(c.text);
    // ASSERT rather than EXPECT, because the lines below dereference both optionals.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->front_matter, c.expected->first) << c.text;
    EXPECT_EQ(got->body, c.expected->second) << c.text;
  }
}

TEST(FrontMatter, ScalarText) {
  const YAML::Node doc = YAML::Load(
      "a: true\nb: 12\nc: '  hi  '\nd: ~\ne: [1]\nf: {x: 1}\ng: !custom x\nh: \"true\"\n"
      "i: 1.5e3\nj: '   '\nk: False\nl: plain words  \nm: !!int 5\nn: !!null ''\n");
  // Blank text and no text differ: a quoted run of spaces trims to "", while nulls, collections
  // and the custom tag give nullopt. Booleans are put in lower case, but numbers keep their
  // spelling, as "1.5e3" shows.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"a", "true"}, {"b", "12"},           {"c", "hi"},          {"d", std::nullopt}, {"e", std::nullopt},
      {"f", std::nullopt}, {"g", std::nullopt}, {"h", "true"},   {"i", "1.5e3"},      {"j", ""},
      {"k", "false"}, {"l", "plain words"}, {"m", "5"},            {"n", std::nullopt}, {"missing", std::nullopt},
  };
  // doc is const, so looking up "missing" adds nothing to the map and yields an undefined node,
  // which scalar_text must accept.
  for (const auto& [key, expected] : cases) EXPECT_EQ(frontmatter::scalar_text(doc[key]), expected) << key;
  EXPECT_EQ(frontmatter::scalar_text(nullptr), std::nullopt);
}

// The nesting check runs before the YAML parser, which recurses once per level: deep
// blocks, compact entries and brackets are refused with the line; what definitions hold
// (block scalars indented at will, brackets in quotes, flow maps) passes.
TEST(FrontMatter, NestingIsBoundedBeforeParsing) {
  auto repeat = [](std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  std::string indented;
  for (int i = 0; i < 70; ++i) indented += std::string(2 * i, ' ') + "k:\n";
  std::string deep_scalar = "description: |\n";
  for (int i = 0; i < 100; ++i) deep_scalar += std::string(2 + i, ' ') + "- [x: {y\n";
  // Back at column 0, "tools:" ends the block scalar, so counting has to resume after text whose
  // indentation and brackets were ignored.
  deep_scalar += "tools:\n  - read\n";
  // The "{a: " row never closes its braces, yet the error is still about depth: the check does not
  // need a complete document. In the last row the brackets sit in quotes and the braces in a
  // comment, so neither counts.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"name: a\ndescription: b\ntools: [read, {x: [1, 2]}]\nmeta:\n  a:\n    - b: 'c]]]'\n", std::nullopt},
      {deep_scalar, std::nullopt},
      {"k: " + repeat("[", 70) + repeat("]", 70) + "\n", "YAML nests deeper than 64 levels at line 1"},
      {"a: 1\nk: " + repeat("{a: ", 70), "YAML nests deeper than 64 levels at line 2"},
      {repeat("- ", 70) + "x\n", "YAML nests deeper than 64 levels at line 1"},
      {indented, "YAML nests deeper than 64 levels at line 65"},
      {"k: \"" + repeat("[", 100) + "\" # " + repeat("{", 100) + "\n", std::nullopt},
  };
  for (const auto& [yaml, expected] : cases) {
    EXPECT_EQ(frontmatter::nesting_error(yaml), expected) << yaml.substr(0, 200);
    // Only accepted rows reach the parser, which shows that they are valid YAML and keeps the deep
    // ones away from its recursion.
    if (!expected) { EXPECT_NO_THROW(YAML::Load(yaml)) << yaml.substr(0, 200); }
  }
}

TEST(Crypto, DigestsAndEncodingsMatchTheirStandardValues) {
  // SHA-256 of the empty text and of "abc" (FIPS 180-2), the latter fed in two pieces.
  EXPECT_EQ(Sha256().hex_digest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 abc;
  // Feeding "abc" in two calls checks that state carries over between updates.
  abc.update("a", 1);
  abc.update("bc", 2);
  EXPECT_EQ(abc.hex_digest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4648's vectors: every padding case, and bytes that are not text.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
      {std::string_view("\x00\xff\xfe", 3), "AP/+"}};
  // The last row needs its explicit length because it starts with a NUL byte; its "/" and "+" pin
  // the standard alphabet rather than the URL-safe one.
  for (const auto& [bytes, encoded] : cases) EXPECT_EQ(base64_encode(bytes), encoded) << encoded;
}

}  // namespace
}  // namespace quorvane::support
