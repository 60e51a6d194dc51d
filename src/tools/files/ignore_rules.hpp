// Rules of one ignore file (".gitignore", ".ignore", a git exclude file): blank and "#"
// lines skipped, "!" re-includes, a trailing "/" limits a rule to directories, a rule with
// an inner or leading "/" is anchored to the file's directory, any other rule matches a
// name at any depth below it. The last matching rule of a file decides. Rules that are a
// plain name, a plain path or "*suffix" are looked up in tables, so a file of many rules costs
// a few lookups per entry rather than one match per rule.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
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
  using Index = std::unordered_map<std::string, std::vector<std::uint32_t>>;

  // The highest rule index in `hits` that applies to an entry of this kind (-1 when none).
  std::int64_t last_applicable(const std::vector<std::uint32_t>& hits, bool is_dir) const;

  std::vector<Rule> rules_;
  Index by_name_;                    // name-only rules without wildcards, by that name
  Index by_path_;                    // anchored rules without wildcards, by that path
  Index by_suffix_;                  // name-only "*suffix" rules, by the suffix
  std::vector<std::size_t> suffix_lengths_;  // distinct suffix lengths in `by_suffix_`
  std::vector<std::uint32_t> general_;       // every other rule, ascending
};

}  // namespace quorvane::tools::files
