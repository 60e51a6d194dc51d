// Parsing and matching of `target=level` filter directives.
#include "log/filter.hpp"

#include <algorithm>
#include <cctype>

namespace quorvane::log {
namespace {
// Turns a comma-separated filter text into target prefixes with a verbosity each, then decides for
// each record whether it passes. Parsing trims each part, reads it as a level, a target or a pair,
// and sorts the directives by target length. Matching depends on that order, because it stops at
// the first prefix that fits.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}
}  // namespace

std::optional<int> parse_verbosity(std::string_view text) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "off") return -1;
  if (lower == "error") return static_cast<int>(Level::error);
  if (lower == "warn") return static_cast<int>(Level::warn);
  if (lower == "info") return static_cast<int>(Level::info);
  if (lower == "debug") return static_cast<int>(Level::debug);
  if (lower == "trace") return static_cast<int>(Level::trace);
  return std::nullopt;
}

Filter Filter::parse(std::string_view text) {
  Filter f;
  std::optional<int> bare;
  bool any = false;
  size_t start = 0;
  // After the last part `start` becomes size + 1, which ends the loop. A trailing comma leaves
  // `start` at size, giving one more empty part that is skipped.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view part = trim(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto v = parse_verbosity(part)) {
        bare = *v;
        any = true;
      } else if (valid_target(part)) {
        // A bare target enables everything from it.
        f.directives_.push_back({std::string(part), static_cast<int>(Level::trace)});
        any = true;
      }
      continue;
    }
    std::string_view target = trim(part.substr(0, eq));
    auto v = parse_verbosity(trim(part.substr(eq + 1)));
    // A skipped pair leaves `any` false, so "foo=loud" alone still yields the errors-only default.
    if (!v || !valid_target(target)) continue;
    // A later directive for the same target replaces the earlier one.
    auto same = std::find_if(f.directives_.begin(), f.directives_.end(),
                             [&](const Directive& d) { return d.target == target; });
    if (same != f.directives_.end()) {
      same->verbosity = *v;
    } else {
      f.directives_.push_back({std::string(target), *v});
    }
    any = true;
  }
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  if (bare) {
    f.default_verbosity_ = *bare;
  } else {
    // With "quorvane=debug" alone the default becomes -1, which silences the targets it does not
    // cover.
    f.default_verbosity_ = any ? -1 : static_cast<int>(Level::error);
  }
  f.max_verbosity_ = f.default_verbosity_;
  // For "info,quorvane=debug" this gives max(2, 3) = 3, so enabled() rejects trace (4) without
  // looking at the targets.
  for (const auto& d : f.directives_) f.max_verbosity_ = std::max(f.max_verbosity_, d.verbosity);
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  int v = static_cast<int>(level);
  if (v > max_verbosity_) return false;
  for (const auto& d : directives_) {
    // The first match decides even when it rejects. With "a=debug,a::b=off", the target "a::b::c"
    // meets -1, below the lowest level value 0, and never reaches "a".
    if (target.starts_with(d.target)) return v <= d.verbosity;
  }
  return v <= default_verbosity_;
}

}  // namespace quorvane::log
