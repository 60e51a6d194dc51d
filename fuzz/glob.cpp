// Fuzz harness of the glob compiler and matcher: for ASCII patterns and paths the compiled
// matcher (with its fast shapes and single-star backtracking) agrees with a plain reference
// matcher written straight from the rules: braces expand to alternatives (an empty one is
// dropped), "/" separates components, a component "**" spans any number of components (at
// the end: at least one), "*" any run and "?" any one character inside a component,
// "[...]" a class ("!" or "^" negates, a leading "]" is literal, "a-z" a range, "\" escapes)
// and "\" escapes the next character ("\/" is still a separator). Other bytes, and the form
// whose "*" crosses "/", are compiled and matched for crashes only.
//
// Input: the pattern, then one path per line. The first line starting with "#nobraces"
// compiles without brace groups.
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "tools/files/glob_pattern.hpp"

namespace quorvane::fuzz {
namespace {

// The reference expands braces by copying the whole pattern per alternative; past this many
// it only slows the fuzzer down (the compiled matcher is still run for crashes).
constexpr std::size_t kMaxAlternatives = 256;

// The index just past the class opening at p[i] == '[', or npos when unclosed.
std::size_t class_close(std::string_view p, std::size_t i) {
  std::size_t j = i + 1;
  if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
  if (j < p.size() && p[j] == ']') ++j;
  for (; j < p.size(); ++j) {
    if (p[j] == '\\' && j + 1 < p.size()) {
      ++j;
    } else if (p[j] == ']') {
      return j + 1;
    }
  }
  return std::string_view::npos;
}

// Brace expansion; false when a group or class is unclosed or there are too many alternatives.
bool expand(const std::string& p, std::vector<std::string>& out) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      ++i;
      continue;
    }
    if (p[i] == '[') {
      std::size_t e = class_close(p, i);
      if (e == std::string_view::npos) return false;
      i = e - 1;
      continue;
    }
    if (p[i] != '{') continue;
    // The group's top-level alternatives.
    std::vector<std::string> alts;
    std::string current;
    int depth = 0;
    for (std::size_t j = i + 1; j < p.size(); ++j) {
      char c = p[j];
      if (c == '\\' && j + 1 < p.size()) {
        current += c;
        current += p[++j];
        continue;
      }
      if (c == '\\') {
        current += c;
        continue;
      }
      if (c == '[') {
        std::size_t e = class_close(p, j);
        if (e == std::string_view::npos) return false;
        current.append(p, j, e - j);
        j = e - 1;
        continue;
      }
      if (c == '{') ++depth;
      if (c == '}' && depth-- == 0) {
        alts.push_back(current);
        for (const auto& alt : alts) {
          if (alt.empty()) continue;
          if (!expand(p.substr(0, i) + alt + p.substr(j + 1), out)) return false;
        }
        return true;
      }
      if (c == ',' && depth == 0) {
        alts.push_back(current);
        current.clear();
        continue;
      }
      current += c;
    }
    return false;  // unclosed group
  }
  if (out.size() >= kMaxAlternatives) return false;
  out.push_back(p);
  return true;
}

// One component's match, by memoised recursion over (pattern index, name index).
struct ComponentMatcher {
  std::string_view p, s;
  // memo[i * (s.size() + 1) + j]: -1 not yet known, else the answer for (i, j).
  std::vector<signed char> memo = std::vector<signed char>((p.size() + 1) * (s.size() + 1), -1);

  // Whether p[i] starts a class that contains c; `next` is the index after the class.
  static bool in_class(std::string_view p, std::size_t i, char c, std::size_t& next) {
    std::size_t end = class_close(p, i);
    next = end;
    std::size_t j = i + 1;
    bool negated = false;
    if (p[j] == '!' || p[j] == '^') {
      negated = true;
      ++j;
    }
    bool found = false;
    bool first = true;
    while (j < end - 1 && (first || p[j] != ']')) {
      first = false;
      if (p[j] == '\\' && j + 1 < end - 1) ++j;
      char lo = p[j++];
      char hi = lo;
      if (j + 1 < end - 1 && p[j] == '-') {
        std::size_t k = j + 1;
        if (p[k] == '\\' && k + 1 < end - 1) ++k;
        hi = p[k];
        j = k + 1;
      }
      if (c >= lo && c <= hi) found = true;
    }
    return found != negated;
  }

  bool match(std::size_t i, std::size_t j) {
    signed char& known = memo[i * (s.size() + 1) + j];
    if (known >= 0) return known != 0;
    bool r;
    if (i == p.size()) {
      r = j == s.size();
    } else if (p[i] == '*') {
      r = match(i + 1, j) || (j < s.size() && match(i, j + 1));
    } else if (p[i] == '?') {
      r = j < s.size() && match(i + 1, j + 1);
    } else if (p[i] == '[') {
      std::size_t next = 0;
      r = j < s.size() && in_class(p, i, s[j], next) && match(next, j + 1);
    } else if (p[i] == '\\') {
      r = j < s.size() && p[i + 1] == s[j] && match(i + 2, j + 1);
    } else {
      r = j < s.size() && p[i] == s[j] && match(i + 1, j + 1);
    }
    known = r ? 1 : 0;
    return r;
  }
};

std::vector<std::string> split_components(std::string_view p) {
  std::vector<std::string> out(1);
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\' && i + 1 < p.size() && p[i + 1] == '/') {
      // An escaped separator is still the separator: a path component never holds "/".
      out.emplace_back();
      ++i;
    } else if (p[i] == '\\' && i + 1 < p.size()) {
      out.back() += p[i];
      out.back() += p[++i];
    } else if (p[i] == '[' && class_close(p, i) != std::string_view::npos) {
      std::size_t e = class_close(p, i);
      out.back().append(p.substr(i, e - i));
      i = e - 1;
    } else if (p[i] == '/') {
      out.emplace_back();
    } else {
      out.back() += p[i];
    }
  }
  return out;
}

std::vector<std::string_view> split_path(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '/') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool match_alternative(const std::vector<std::string>& comps, const std::vector<std::string_view>& parts) {
  // reach[j]: the components so far can consume exactly parts[0..j).
  std::vector<bool> reach(parts.size() + 1, false);
  reach[0] = true;
  for (std::size_t c = 0; c < comps.size(); ++c) {
    std::vector<bool> next(parts.size() + 1, false);
    if (comps[c] == "**") {
      bool last = c + 1 == comps.size();
      for (std::size_t j = 0; j <= parts.size(); ++j) {
        if (!reach[j]) continue;
        if (last) {
          // A lone "**" takes everything; a trailing one needs at least one component.
          if (c == 0 || j < parts.size()) next[parts.size()] = true;
        } else {
          for (std::size_t k = j; k <= parts.size(); ++k) next[k] = true;
        }
      }
    } else {
      for (std::size_t j = 0; j < parts.size(); ++j) {
        if (!reach[j]) continue;
        ComponentMatcher m{comps[c], parts[j]};
        if (m.match(0, 0)) next[j + 1] = true;
      }
    }
    reach = std::move(next);
  }
  return reach[parts.size()];
}

bool plain_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

}  // namespace
}  // namespace quorvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane::fuzz;
  using quorvane::tools::files::GlobPattern;
  using quorvane::tools::files::GlobSyntax;
  std::string_view text = as_text(data, size);
  if (text.size() > 4096) return 0;  // long patterns only slow the reference down
  bool braces = true;
  if (text.starts_with("#nobraces\n")) {
    braces = false;
    text.remove_prefix(10);
  }
  std::size_t nl = text.find('\n');
  std::string pattern(text.substr(0, nl));
  std::vector<std::string> paths;
  for (std::size_t pos = nl; pos != std::string_view::npos && pos < text.size();) {
    std::size_t next = text.find('\n', pos + 1);
    paths.emplace_back(text.substr(pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1));
    pos = next;
  }
  // The pattern's own text and its letters alone are likely near-matches.
  paths.push_back(pattern);
  std::string letters;
  for (char c : pattern)
    if (c != '*' && c != '?' && c != '[' && c != ']' && c != '{' && c != '}' && c != '\\' && c != ',') letters += c;
  paths.push_back(letters);

  // The permission rules' form, where "*" crosses "/": compiled and matched for crashes.
  if (auto crossing = GlobPattern::compile(pattern, GlobSyntax{.braces = braces, .star_crosses_separator = true})) {
    for (const auto& path : paths) (void)crossing->matches(path);
  }

  auto compiled = GlobPattern::compile(pattern, GlobSyntax{.braces = braces});
  if (!compiled) return 0;
  for (const auto& path : paths) (void)compiled->matches(path);
  if (!plain_ascii(pattern)) return 0;

  std::vector<std::string> alternatives;
  if (braces) {
    if (!expand(pattern, alternatives)) {
      require(alternatives.size() >= kMaxAlternatives, "compiled pattern has no reference expansion", pattern);
      return 0;
    }
  } else {
    alternatives.push_back(pattern);
  }
  std::vector<std::vector<std::string>> split;
  for (const auto& alt : alternatives) {
    auto comps = split_components(alt);
    // Runs of "**" are one.
    std::vector<std::string> folded;
    for (auto& c : comps)
      if (!(c == "**" && !folded.empty() && folded.back() == "**")) folded.push_back(std::move(c));
    split.push_back(std::move(folded));
  }
  for (const auto& path : paths) {
    if (!plain_ascii(path)) continue;
    auto parts = split_path(path);
    bool expected = false;
    for (const auto& comps : split) expected = expected || match_alternative(comps, parts);
    bool got = compiled->matches(path);
    require(got == expected, got ? "matcher accepts a path the reference refuses" : "matcher refuses a path the reference accepts",
            pattern, path);
  }
  return 0;
}
