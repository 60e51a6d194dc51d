// Rules of one ignore file (".gitignore", ".ignore", a git exclude file): blank and "#"
// lines skipped, "!" re-includes, a trailing "/" limits a rule to directories, a rule with
// an inner or leading "/" is anchored to the file's directory, any other rule matches a
// name at any depth below it. The last matching rule of a file decides.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/files/glob_pattern.hpp"

namespace quorvane::tools::files {

/// The verdict of an ignore file for one path.
enum class IgnoreVerdict { None, Ignore, Include };

/// The parsed rules of one ignore file.
class IgnoreRules {
 public:
  /// Parses `text`; lines that do not compile are collected in `bad_lines` (and skipped).
  static IgnoreRules parse(std::string_view text, std::vector<std::string>* bad_lines = nullptr);

  /// The verdict for `rel_path` ("/"-separated, relative to the file's directory).
  IgnoreVerdict check(std::string_view rel_path, bool is_dir) const;

  /// Whether the file holds no rule at all.
  bool empty() const { return rules_.empty(); }

 private:
  struct Rule {
    GlobPattern pattern;
    bool negate = false;
    bool dir_only = false;
    bool name_only = false;
  };
  std::vector<Rule> rules_;
};

}  // namespace quorvane::tools::files
