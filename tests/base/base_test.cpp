// The lowest layer: UTF-8 decoding with maximal-subpart replacement, White_Space trimming that
// treats broken bytes as content, character counting and cutting, version-4 UUIDs and the
// home-directory rule.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>

#include "base/home.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"

namespace quorvane::base {
namespace {

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpartOnce) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"caf\xE9", "caf\xEF\xBF\xBD"},                           // Latin-1 byte
      {"\xE2\x82", "\xEF\xBF\xBD"},                             // cut three-byte sequence: one replacement
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // overlong: two
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // surrogate: three
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\x80", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(utf8_valid(c.in), c.in == c.out) << c.in;
    EXPECT_TRUE(utf8_valid(utf8_lossy(c.in)));
  }
  EXPECT_EQ(utf8_valid_up_to("abcdefghij\xE9xyz"), 10u);
  auto cut = utf8_decode("ab\xE2\x82", 2);
  EXPECT_TRUE(cut.truncated);
  EXPECT_FALSE(cut.valid);
  EXPECT_FALSE(utf8_decode("\xE2x", 0).truncated);
  auto euro = utf8_decode("\xE2\x82\xAC", 0);
  EXPECT_TRUE(euro.valid);
  EXPECT_EQ(euro.code_point, U'\u20AC');
  EXPECT_EQ(euro.length, 3u);
}

TEST(Utf8, EncodeCountAndCutOnCharacterBoundaries) {
  std::string s;
  for (char32_t cp : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600'}) utf8_append(s, cp);
  EXPECT_EQ(s, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8_count(s), 4u);
  EXPECT_EQ(utf8_advance(s, 2), 3u);
  EXPECT_EQ(utf8_advance(s, 9), s.size());
  EXPECT_EQ(utf8_advance(s, 1, 3), 6u);
  EXPECT_EQ(utf8_floor(s, 5), 3u);
  EXPECT_EQ(utf8_floor(s, 100), s.size());
  EXPECT_EQ(utf8_prefix(s, 8), "a\xC3\xA9\xE2\x82\xAC");
}

TEST(WhiteSpace, TrimsTheUnicodeSetAndKeepsBrokenBytes) {
  // U+3000 IDEOGRAPHIC SPACE, U+00A0, U+2028 around text; U+200B is not White_Space.
  EXPECT_EQ(trim_white_space("\xE3\x80\x80\xC2\xA0 x y\t\xE2\x80\xA8\n"), "x y");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  EXPECT_EQ(trim_start_white_space("  x  "), "x  ");
  EXPECT_EQ(trim_end_white_space("  x  "), "  x");
  // A lone continuation byte or a cut sequence is content, at either end.
  EXPECT_EQ(trim_white_space(" \x80 "), "\x80");
  EXPECT_EQ(trim_end_white_space("x \xE3\x80"), "x \xE3\x80");
  EXPECT_TRUE(is_blank(" \t\xE3\x80\x80"));
  EXPECT_FALSE(is_blank(" \xFF"));
  for (char32_t cp : {U'\u0085', U'\u1680', U'\u2000', U'\u200A', U'\u2029', U'\u202F', U'\u205F'})
    EXPECT_TRUE(is_white_space(cp));
  for (char32_t cp : {U'\u200B', U'\u180E', U'\uFEFF', U'x'}) EXPECT_FALSE(is_white_space(cp));
}

TEST(Uuid, VersionFourInTheLowerCaseHyphenatedForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string id = new_uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[k], '-');
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// Sets or unsets one variable for a scope.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HomeDir, FirstUsableVariableWins) {
  struct Case {
    std::optional<std::string> test_home, home_dir, home;
    std::string expected;
  };
  const Case cases[] = {
      {"/t", "/q", "/h", "/t"},
      {"", "/q", "/h", "/q"},                // empty counts as unset
      {"/bad\xFF", "/q", "/h", "/q"},        // not UTF-8: skipped
      {std::nullopt, "/bad\xFF", "/h", "/h"},
      {std::nullopt, std::nullopt, "/h\xFF", "/h\xFF"},  // HOME is taken as it is
  };
  for (const auto& c : cases) {
    EnvVar a("QUORVANE_TEST_HOME", c.test_home), b("QUORVANE_HOME_DIR", c.home_dir), h("HOME", c.home);
    EXPECT_EQ(resolve_home_dir().string(), c.expected);
  }
}

}  // namespace
}  // namespace quorvane::base
