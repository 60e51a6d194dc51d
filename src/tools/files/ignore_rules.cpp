// Parsing and matching of ignore-file rules.
#include "tools/files/ignore_rules.hpp"

namespace quorvane::tools::files {

IgnoreRules IgnoreRules::parse(std::string_view text, std::vector<std::string>* bad_lines) {
  IgnoreRules out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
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
      rule.name_only = true;
    }
    if (pattern.empty()) continue;
    auto compiled = GlobPattern::compile(pattern, GlobSyntax{.braces = false});
    if (!compiled) {
      if (bad_lines) bad_lines->emplace_back(line);
      continue;
    }
    rule.pattern = std::move(*compiled);
    out.rules_.push_back(std::move(rule));
  }
  return out;
}

IgnoreVerdict IgnoreRules::check(std::string_view rel_path, bool is_dir) const {
  std::string_view name = rel_path;
  if (auto slash = rel_path.rfind('/'); slash != std::string_view::npos) name = rel_path.substr(slash + 1);
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    bool hit = it->name_only ? it->pattern.matches_name(name) : it->pattern.matches(rel_path);
    if (hit) return it->negate ? IgnoreVerdict::Include : IgnoreVerdict::Ignore;
  }
  return IgnoreVerdict::None;
}

}  // namespace quorvane::tools::files
