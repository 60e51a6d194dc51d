// Parsing and matching of ignore-file rules.
#include "tools/files/ignore_rules.hpp"

#include <algorithm>

namespace quorvane::tools::files {

// Turns ignore-file text into a numbered rule list and answers path queries by finding the
// highest-numbered rule that matches. Parsing strips a line's markers into flags, compiles the
// remainder and files the rule's index in exactly one place: the name, path or suffix table, or
// the general list. An index is taken just before its rule is appended, so each list of indexes
// stays ascending. A check relies on that order: it takes the best table hit first, then scans the
// general rules backwards only while they could still beat it.
IgnoreRules IgnoreRules::parse(std::string_view text, std::vector<std::string>* bad_lines) {
  IgnoreRules out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Going one past the end stops the loop after a last line without a newline; text that ends in
    // a newline gives one more empty line, which is skipped below.
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    // Trailing spaces go unless escaped with a backslash.
    while (line.ends_with(' ') && !(line.size() >= 2 && line[line.size() - 2] == '\\')) line.remove_suffix(1);
    if (line.empty()) continue;
    Rule rule;
    if (line.front() == '!') {
      rule.negate = true;
      line.remove_prefix(1);
    } else if (line.starts_with("\\!") || line.starts_with("\\#")) {
      line.remove_prefix(1);
    }
    if (line.ends_with('/') && !line.ends_with("\\/")) {
      rule.dir_only = true;
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    std::string_view pattern = line;
    if (pattern.front() == '/') {
      pattern.remove_prefix(1);
    } else if (pattern.find('/') == std::string_view::npos) {
      // Tested once the trailing slash is gone, so `build/` becomes a name-only directory rule,
      // while `src/build/` keeps its inner slash and is matched against the whole path.
      rule.name_only = true;
    }
    if (pattern.empty()) continue;
    auto compiled = GlobPattern::compile(pattern, GlobSyntax{.braces = false});
    if (!compiled) {
      if (bad_lines) bad_lines->emplace_back(line);
      continue;
    }
    rule.pattern = std::move(*compiled);
    const auto index = static_cast<std::uint32_t>(out.rules_.size());
    if (auto lit = rule.pattern.literal_text()) {
      (rule.name_only ? out.by_name_ : out.by_path_)[std::string(*lit)].push_back(index);
    } else if (auto suffix = rule.name_only ? rule.pattern.name_suffix() : std::nullopt) {
      auto& bucket = out.by_suffix_[std::string(*suffix)];
      if (bucket.empty() &&
          std::find(out.suffix_lengths_.begin(), out.suffix_lengths_.end(), suffix->size()) == out.suffix_lengths_.end()) {
        out.suffix_lengths_.push_back(suffix->size());
      }
      bucket.push_back(index);
    } else {
      out.general_.push_back(index);
    }
    out.rules_.push_back(std::move(rule));
  }
  return out;
}

std::int64_t IgnoreRules::last_applicable(const std::vector<std::uint32_t>& hits, bool is_dir) const {
  // Hits ascend, so the first usable one from the back wins: with hits 2 and 7, where 7 is
  // directory-only, a file gets 2 and a directory 7.
  for (auto it = hits.rbegin(); it != hits.rend(); ++it) {
    if (is_dir || !rules_[*it].dir_only) return *it;
  }
  return -1;
}

IgnoreVerdict IgnoreRules::check(std::string_view rel_path, bool is_dir) const {
  if (rules_.empty()) return IgnoreVerdict::None;
  std::string_view name = rel_path;
  if (auto slash = rel_path.rfind('/'); slash != std::string_view::npos) name = rel_path.substr(slash + 1);
  std::int64_t best = -1;
  std::string key;
  auto look = [&](const Index& index, std::string_view text) {
    if (index.empty()) return;
    key.assign(text);
    if (auto it = index.find(key); it != index.end()) best = std::max(best, last_applicable(it->second, is_dir));
  };
  look(by_name_, name);
  look(by_path_, rel_path);
  for (std::size_t len : suffix_lengths_) {
    // For `a.tar.gz` and lengths 3 and 7 this looks up `.gz` and `.tar.gz`; a length beyond the
    // name is skipped because the subtraction would wrap around.
    if (len <= name.size()) look(by_suffix_, name.substr(name.size() - len));
  }
  // The rest in order from the last; rules before the best hit so far cannot change it.
  for (auto it = general_.rbegin(); it != general_.rend() && static_cast<std::int64_t>(*it) > best; ++it) {
    const Rule& rule = rules_[*it];
    if (rule.dir_only && !is_dir) continue;
    if (rule.name_only ? rule.pattern.matches_name(name) : rule.pattern.matches(rel_path)) {
      best = *it;
      break;
    }
  }
  if (best < 0) return IgnoreVerdict::None;
  return rules_[static_cast<std::size_t>(best)].negate ? IgnoreVerdict::Include : IgnoreVerdict::Ignore;
}

}  // namespace quorvane::tools::files
