// The one glob matcher of the system, shared by the `glob` tool, `grep`'s file filter, ignore
// files and the permission rules: "*" and "?" stay inside one path component, "**" spans
// components, "{a,b}" gives alternatives, "[...]" is a character class and a backslash
// escapes the next character. Common shapes (a literal, "*.ext", "**/*.ext", "**") are
// matched without the general matcher. Matching takes time linear in the path for each
// pattern token and never recurses deeper than the pattern, whatever the path's length.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::tools::files {

/// How a pattern is compiled.
struct GlobSyntax {
  /// Whether "{a,b}" is an alternative group (off for ignore files, where braces are literal).
  bool braces = true;
  /// Whether "*" and "?" also match "/" (the permission rules' globs, where "*.pem" matches
  /// "keys/a.pem"). Then "**/" at the start matches any leading directories or none, "/**/"
  /// inside any number of directories, "/**" at the end everything below.
  bool star_crosses_separator = false;
};

/// One compiled glob pattern, matched against "/"-separated relative paths.
class GlobPattern {
 public:
  /// Compiles `pattern`; the error text names what is wrong with it.
  static std::expected<GlobPattern, std::string> compile(std::string_view pattern, GlobSyntax syntax = {});

  /// Whether the whole of `path` matches the pattern (case-sensitive).
  bool matches(std::string_view path) const;

  /// Whether the single component `name` matches a pattern without "/" (for ignore rules
  /// that apply to a name at any depth).
  bool matches_name(std::string_view name) const;

  /// The text a pattern without any wildcard matches exactly, or none.
  std::optional<std::string_view> literal_text() const;

  /// For a pattern of the form "*X" (X literal, no "/"): X, which a matching name ends with;
  /// or none.
  std::optional<std::string_view> name_suffix() const;

  /// One matching unit of a component pattern.
  struct Token {
    /// Token kinds.
    enum class Kind : std::uint8_t { Literal, AnyChar, Star, Class };
    Kind kind = Kind::Literal;
    /// The literal bytes (`Literal`).
    std::string text;
    /// Inclusive code-point ranges (`Class`).
    std::vector<std::pair<char32_t, char32_t>> ranges;
    /// Whether the class is negated (`Class`).
    bool negated = false;
  };

  /// One path component of the pattern: "**" or a token sequence.
  struct Component {
    bool globstar = false;
    std::vector<Token> tokens;
  };

 private:
  enum class Shape : std::uint8_t { General, Literal, Suffix, NameSuffix, Everything, Nothing };

  Shape shape_ = Shape::General;
  // Compiled with `star_crosses_separator`: each alternative is one component matched
  // against the whole path.
  bool flat_ = false;
  std::string fixed_;  // the literal text or the suffix of the fast shapes
  std::vector<std::vector<Component>> alternatives_;
};

}  // namespace quorvane::tools::files
