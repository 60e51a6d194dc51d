// Globs of the permission rules and the sensitive-file list, matched by the system's one glob
// matcher (`tools::files::GlobPattern`). Unlike the file tools' globs, a "*" here also
// matches "/" (so "*.pem" matches "keys/a.pem"); "**/" at the start matches any leading
// directories or none, "/**" at the end everything below, "/**/" inside any number of
// directories; "?" is one character, "[...]" a class ("[!...]" negated), "{a,b}" gives
// alternatives and a backslash escapes the next character. Matching is case-sensitive and
// takes time linear in the path, whatever its length.
#pragma once

#include "tools/files/glob_pattern.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::session::pipeline {

/// One compiled glob.
class PermissionGlob {
 public:
  /// Compiles `pattern`; the error names what is wrong with it.
  static std::expected<PermissionGlob, std::string> compile(std::string_view pattern);

  /// Whether the whole of `path` matches.
  bool matches(std::string_view path) const { return glob_.matches(path); }

  /// The pattern as given.
  const std::string& pattern() const { return pattern_; }

 private:
  PermissionGlob(std::string pattern, tools::files::GlobPattern glob)
      : pattern_(std::move(pattern)), glob_(std::move(glob)) {}
  std::string pattern_;
  tools::files::GlobPattern glob_;
};

/// Several globs; a path matches the set when it matches any of them.
class PermissionGlobSet {
 public:
  PermissionGlobSet() = default;
  explicit PermissionGlobSet(std::vector<PermissionGlob> globs) : globs_(std::move(globs)) {}

  /// Whether `path` matches any glob of the set.
  bool matches(std::string_view path) const;

 private:
  std::vector<PermissionGlob> globs_;
};

}  // namespace quorvane::session::pipeline
