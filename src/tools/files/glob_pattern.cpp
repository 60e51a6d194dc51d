// Glob compilation (brace expansion, component split, token lists) and matching.
#include "tools/files/glob_pattern.hpp"

#include <algorithm>

namespace quorvane::tools::files {
namespace {

// Upper bound on the plain patterns one glob may expand to. Groups multiply: twelve copies of
// "{a,b}" give 4096 and still pass, a thirteenth is refused, although the text is only 65 bytes
// long.
constexpr std::size_t kMaxAlternatives = 4096;
// Longest pattern and deepest brace nesting accepted; real patterns stay far below both.
constexpr std::size_t kMaxPatternBytes = 4096;
// Counts braces open at the same time, not groups in a row: "{a,{b,c}}" has depth 2, "{a,b}{c,d}"
// depth 1.
constexpr int kMaxBraceDepth = 16;

// Refuses patterns that are too long or nest braces too deeply, before any expansion.
std::expected<void, std::string> check_limits(std::string_view p, bool braces) {
  if (p.size() > kMaxPatternBytes) {
    return std::unexpected("glob is longer than " + std::to_string(kMaxPatternBytes) + " bytes");
  }
  // With braces switched off they are literal text and nothing is expanded, so only the length
  // matters.
  if (!braces) return {};
  int depth = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      // The escaped character is skipped, so `\{` does not count as an opening brace.
      ++i;
    } else if (p[i] == '{') {
      if (++depth > kMaxBraceDepth) {
        return std::unexpected("glob nests braces deeper than " + std::to_string(kMaxBraceDepth) + " levels");
      }
    } else if (p[i] == '}' && depth > 0) {
      // A stray "}" never takes the count below zero; otherwise leading "}" characters would allow
      // deeper nesting later in the pattern.
      --depth;
    }
  }
  return {};
}

// The length of the UTF-8 sequence starting at `s[i]` (1 for a stray byte).
std::size_t utf8_length(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the length: 0xC3 shifted right by 5 is 6, so two bytes. A
  // sequence that is cut short or lacks continuation bytes counts as 1. The result is therefore at
  // least 1 and never runs past the end, which the scanning loops rely on to advance through names
  // that are not valid UTF-8. `i` must be inside `s`.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

// Decodes the character at `s[i]`; a stray byte decodes to itself.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  len = utf8_length(s, i);
  auto c = static_cast<unsigned char>(s[i]);
  if (len == 1) return c;
  // The mask drops the length bits of the lead byte, and each continuation byte adds six bits. For
  // C3 A9 the mask is 0x1F, leaving 3, and 3 << 6 | 0x29 gives 0xE9.
  char32_t cp = c & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// The index just past the class that opens at `s[i] == '['`, or npos when it is unclosed.
std::size_t class_end(std::string_view s, std::size_t i) {
  std::size_t j = i + 1;
  if (j < s.size() && (s[j] == '!' || s[j] == '^')) ++j;
  // A "]" directly after the opening, or after the negation sign, is a member and does not close
  // the class: for "[]a]" the result is 4. `compile_component` applies the same rule through its
  // `first` flag, and the two must stay in step.
  if (j < s.size() && s[j] == ']') ++j;
  while (j < s.size()) {
    // An escaped "]" does not close the class either.
    if (s[j] == '\\' && j + 1 < s.size()) {
      j += 2;
      continue;
    }
    if (s[j] == ']') return j + 1;
    ++j;
  }
  return std::string_view::npos;
}

// Expands the first group outside escapes and classes, then calls itself on each resulting text,
// which takes care of nested and later groups. "a{b,c{d,e}}f" first yields "abf" and "ac{d,e}f",
// and the latter then "acdf" and "acef". Results are appended to `out`, which may hold a partial
// list when an error is returned.
std::expected<void, std::string> expand_braces(std::string_view p, std::vector<std::string>& out) {
  std::size_t open = std::string_view::npos;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      ++i;
    } else if (p[i] == '[') {
      std::size_t e = class_end(p, i);
      if (e == std::string_view::npos) return std::unexpected("unclosed character class; missing ']'");
      // The loop's own increment then lands just past the class, so braces and commas inside
      // brackets are plain members.
      i = e - 1;
    } else if (p[i] == '{') {
      open = i;
      break;
    }
  }
  if (open == std::string_view::npos) {
    // `out` is shared by the whole recursion, so this limits the total and not the alternatives of
    // a single group.
    if (out.size() >= kMaxAlternatives) return std::unexpected("too many alternatives in glob");
    out.emplace_back(p);
    return {};
  }
  std::vector<std::string_view> alts;
  int depth = 0;
  std::size_t close = std::string_view::npos;
  std::size_t part = open + 1;
  for (std::size_t i = open + 1; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\') {
      ++i;
    } else if (c == '[') {
      std::size_t e = class_end(p, i);
      if (e == std::string_view::npos) return std::unexpected("unclosed character class; missing ']'");
      i = e - 1;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      // Depth 0 means this brace closes the group opened at `open`; deeper ones belong to nested
      // groups, which stay unexpanded inside their alternative for the recursive call.
      if (depth == 0) {
        alts.push_back(p.substr(part, i - part));
        close = i;
        break;
      }
      --depth;
    } else if (c == ',' && depth == 0) {
      alts.push_back(p.substr(part, i - part));
      part = i + 1;
    }
  }
  if (close == std::string_view::npos) return std::unexpected("unclosed alternate group; missing '}'");
  std::string_view prefix = p.substr(0, open);
  std::string_view suffix = p.substr(close + 1);
  // A group with nothing but empty alternatives, such as "{}" or "{,}", adds nothing to `out`. If
  // no other alternative yields text, `compile` ends with the shape that matches nothing.
  for (std::string_view alt : alts) {
    if (alt.empty()) continue;  // an empty alternative never matches the empty text
    std::string joined;
    joined.reserve(prefix.size() + alt.size() + suffix.size());
    joined.append(prefix).append(alt).append(suffix);
    auto r = expand_braces(joined, out);
    if (!r) return r;
  }
  return {};
}

// Turns the text of one component into tokens. Only a component that is exactly "**" becomes a
// globstar; in "a**" the stars merge into one ordinary star. Empty text gives no tokens and so
// matches only an empty name.
std::expected<GlobPattern::Component, std::string> compile_component(std::string_view c) {
  using Token = GlobPattern::Token;
  GlobPattern::Component comp;
  if (c == "**") {
    comp.globstar = true;
    return comp;
  }
  auto add_literal = [&](std::string_view bytes) {
    // Neighbouring literal text is merged into one token. The shape test in `compile` depends on
    // this: ".cpp" has to be a single token for "*.cpp" to be seen as star plus suffix.
    if (!comp.tokens.empty() && comp.tokens.back().kind == Token::Kind::Literal) {
      comp.tokens.back().text.append(bytes);
    } else {
      Token t;
      t.kind = Token::Kind::Literal;
      t.text = std::string(bytes);
      comp.tokens.push_back(std::move(t));
    }
  };
  for (std::size_t i = 0; i < c.size();) {
    char ch = c[i];
    if (ch == '\\') {
      if (i + 1 >= c.size()) return std::unexpected("dangling '\\' at the end of the glob");
      // Takes the whole character after the backslash, so an escaped multi-byte character is not
      // split.
      std::size_t len = utf8_length(c, i + 1);
      add_literal(c.substr(i + 1, len));
      i += 1 + len;
    } else if (ch == '?') {
      comp.tokens.push_back(Token{Token::Kind::AnyChar, {}, {}, false});
      ++i;
    } else if (ch == '*') {
      if (comp.tokens.empty() || comp.tokens.back().kind != Token::Kind::Star) {
        comp.tokens.push_back(Token{Token::Kind::Star, {}, {}, false});
      }
      ++i;
    } else if (ch == '[') {
      std::size_t end = class_end(c, i);
      if (end == std::string_view::npos) return std::unexpected("unclosed character class; missing ']'");
      Token t;
      t.kind = Token::Kind::Class;
      std::size_t j = i + 1;
      if (c[j] == '!' || c[j] == '^') {
        t.negated = true;
        ++j;
      }
      bool first = true;
      // `end - 1` is the index of the closing "]". `first` lets a leading "]" in as a member, as
      // `class_end` does.
      while (j < end - 1 && (first || c[j] != ']')) {
        first = false;
        if (c[j] == '\\' && j + 1 < end - 1) ++j;
        std::size_t len = 0;
        char32_t lo = decode_at(c, j, len);
        j += len;
        char32_t hi = lo;
        // A "-" makes a range only if a member follows it before the closing bracket. "[a-c]"
        // gives the range a to c, while "[a-]" gives the two single members "a" and "-".
        if (j + 1 < end - 1 && c[j] == '-') {
          std::size_t k = j + 1;
          if (c[k] == '\\' && k + 1 < end - 1) ++k;
          hi = decode_at(c, k, len);
          j = k + len;
          // "[z-a]" is reported as an error instead of becoming a range that could match nothing.
          if (hi < lo) return std::unexpected("invalid range in character class");
        }
        // A single member is stored as a range whose ends are equal, so `class_contains` needs
        // just one test.
        t.ranges.emplace_back(lo, hi);
      }
      comp.tokens.push_back(std::move(t));
      i = end;
    } else {
      std::size_t len = utf8_length(c, i);
      add_literal(c.substr(i, len));
      i += len;
    }
  }
  return comp;
}

bool class_contains(const GlobPattern::Token& t, char32_t cp) {
  bool in = std::any_of(t.ranges.begin(), t.ranges.end(),
                        [cp](const auto& r) { return cp >= r.first && cp <= r.second; });
  // Negation flips the result: for "[!a-c]", "b" is in a range and is refused, "d" is in none and
  // is accepted.
  return in != t.negated;
}

// Matches one component's tokens against one name; backtracks to the last star only,
// which is exact for patterns whose only variable-length token is "*".
bool match_tokens(const std::vector<GlobPattern::Token>& toks, std::string_view s) {
  using Kind = GlobPattern::Token::Kind;
  std::size_t ti = 0, si = 0;
  std::size_t star_ti = std::string_view::npos, star_si = 0;
  // Runs until tokens and name are both used up, so a match covers the whole name. For "*ab"
  // against "aab" the star first takes nothing, "ab" fails at offset 0, the star takes one "a",
  // and "ab" then fits at offset 1.
  while (ti < toks.size() || si < s.size()) {
    if (ti < toks.size()) {
      const auto& t = toks[ti];
      if (t.kind == Kind::Star) {
        // Remembers the newest star and where its text begins. It starts by taking nothing, and
        // grows only when a later token fails.
        star_ti = ti++;
        star_si = si;
        continue;
      }
      if (t.kind == Kind::Literal) {
        if (s.substr(si).starts_with(t.text)) {
          si += t.text.size();
          ++ti;
          continue;
        }
      } else if (si < s.size()) {
        // Reached only with a character left, so "?" and even a negated class never match the end
        // of the name.
        std::size_t len = 0;
        char32_t cp = decode_at(s, si, len);
        if (t.kind == Kind::AnyChar || class_contains(t, cp)) {
          si += len;
          ++ti;
          continue;
        }
      }
    }
    // On a mismatch, or when tokens run out before the name does, the last star takes one more
    // whole character and matching resumes behind it. Stepping by characters keeps "?" and classes
    // from starting in the middle of one. Once the star has reached the end of the name there is
    // nothing left to try.
    if (star_ti != std::string_view::npos && star_si < s.size()) {
      star_si += utf8_length(s, star_si);
      si = star_si;
      ti = star_ti + 1;
      continue;
    }
    return false;
  }
  return true;
}

// Whether components `pc[i..]` match `parts[j..]`. Each (i, j) pair is decided once and
// remembered in `memo` (0 unknown, 1 no, 2 yes), so patterns with many "**" take time
// proportional to pattern size times path depth squared instead of growing exponentially.
bool match_components(const std::vector<GlobPattern::Component>& pc, std::size_t i,
                      const std::vector<std::string_view>& parts, std::size_t j, std::vector<std::uint8_t>& memo) {
  const std::size_t width = parts.size() + 1;
  // Each row has one extra column for "no path components left". The reference is held across the
  // recursive calls below, so `memo` must not be resized while they run.
  std::uint8_t& seen = memo[i * width + j];
  if (seen) return seen == 2;
  bool hit = false;
  if (i == pc.size()) {
    hit = j == parts.size();
  } else if (pc[i].globstar) {
    if (i + 1 == pc.size()) {
      hit = i == 0 || j < parts.size();  // a trailing "/**" needs something below
    } else {
      for (std::size_t k = j; k <= parts.size() && !hit; ++k) hit = match_components(pc, i + 1, parts, k, memo);
    }
  } else {
    hit = j < parts.size() && match_tokens(pc[i].tokens, parts[j]) && match_components(pc, i + 1, parts, j + 1, memo);
  }
  seen = hit ? 2 : 1;
  return hit;
}

// For a glob whose "*" crosses "/": the variants of `p` without "**", each matched as one
// component. "**/" at the start is nothing or "*/", "/**/" inside is "/" or "/*/", any other
// run of stars is "*" (so "/**" at the end is "/*").
std::expected<void, std::string> flatten_globstars(std::string_view p, std::vector<std::string>& out) {
  std::vector<std::string> variants{std::string()};
  auto append = [&](std::string_view text) {
    for (auto& v : variants) v.append(text);
  };
  std::size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '\\') {
      // The backslash is copied together with the next byte, so an escaped star is not taken for a
      // wildcard. A lone backslash at the end is copied as it is, and `compile_component` then
      // reports it.
      append(p.substr(i, std::min<std::size_t>(2, p.size() - i)));
      i += 2;
      continue;
    }
    if (p[i] == '[') {
      std::size_t e = class_end(p, i);
      if (e == std::string_view::npos) return std::unexpected("unclosed character class; missing ']'");
      // Copied whole, because a star inside brackets is a member of the class.
      append(p.substr(i, e - i));
      i = e;
      continue;
    }
    if (p[i] != '*') {
      append(p.substr(i, 1));
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < p.size() && p[end] == '*') ++end;
    const bool globstar = end - i >= 2;
    const bool at_start = i == 0;
    const bool slash_before = i > 0 && p[i - 1] == '/';
    const bool slash_after = end < p.size() && p[end] == '/';
    if (globstar && slash_after && (at_start || slash_before)) {
      // Either no directory at all (the "/" after the stars goes too) or some directories.
      const std::size_t count = variants.size();
      if (out.size() + 2 * count > kMaxAlternatives) return std::unexpected("too many alternatives in glob");
      for (std::size_t k = 0; k < count; ++k) variants.push_back(variants[k] + "*/");
      i = end + 1;
      continue;
    }
    // A single star, or a run that does not stand as a full component before a "/", becomes one
    // star: "a**b" turns into "a*b".
    append("*");
    i = end;
  }
  if (out.size() + variants.size() > kMaxAlternatives) return std::unexpected("too many alternatives in glob");
  for (auto& v : variants) out.push_back(std::move(v));
  return {};
}

}  // namespace

// Works in stages: limits, brace expansion, then either flattening or splitting at "/", and last
// the choice of a fast shape. An error at any stage discards the whole pattern. An empty pattern
// becomes one empty component and matches only the empty path.
std::expected<GlobPattern, std::string> GlobPattern::compile(std::string_view pattern, GlobSyntax syntax) {
  if (auto limits = check_limits(pattern, syntax.braces); !limits) return std::unexpected(limits.error());
  std::vector<std::string> expanded;
  if (syntax.braces) {
    auto r = expand_braces(pattern, expanded);
    if (!r) return std::unexpected(r.error());
  } else {
    expanded.emplace_back(pattern);
  }
  GlobPattern g;
  if (syntax.star_crosses_separator) {
    std::vector<std::string> flat;
    for (const std::string& alt : expanded) {
      auto r = flatten_globstars(alt, flat);
      if (!r) return std::unexpected(r.error());
    }
    for (const std::string& variant : flat) {
      auto comp = compile_component(variant);
      if (!comp) return std::unexpected(comp.error());
      // Each flat alternative holds exactly one component, which `matches` relies on when it reads
      // `front()`. It is never a globstar, because flattening leaves no two unescaped stars side
      // by side outside a class.
      g.alternatives_.push_back({std::move(*comp)});
    }
    g.flat_ = true;
    // Flat patterns get no fast shape, so `literal_text` and `name_suffix` return none for them,
    // even without wildcards.
    g.shape_ = g.alternatives_.empty() ? Shape::Nothing : Shape::General;
    return g;
  }
  for (const std::string& alt : expanded) {
    std::vector<Component> comps;
    std::size_t start = 0;
    // Runs one step past the end so that the last component is closed by the same code as the
    // others.
    for (std::size_t i = 0; i <= alt.size(); ++i) {
      // An escaped "/" still separates components: a path component never holds one.
      const bool escaped_separator = i + 1 < alt.size() && alt[i] == '\\' && alt[i + 1] == '/';
      if (i + 1 < alt.size() && alt[i] == '\\' && !escaped_separator) {
        ++i;
        continue;
      }
      if (i < alt.size() && alt[i] == '[') {
        std::size_t e = class_end(alt, i);
        if (e == std::string_view::npos) return std::unexpected("unclosed character class; missing ']'");
        i = e - 1;
        continue;
      }
      if (i == alt.size() || alt[i] == '/' || escaped_separator) {
        auto comp = compile_component(std::string_view(alt).substr(start, i - start));
        if (!comp) return std::unexpected(comp.error());
        if (!(comp->globstar && !comps.empty() && comps.back().globstar)) comps.push_back(std::move(*comp));
        // Skips the "/" after the backslash: `a\/b` gives the components "a" and "b", with neither
        // character in them.
        if (escaped_separator) ++i;
        start = i + 1;
      }
    }
    g.alternatives_.push_back(std::move(comps));
  }

  if (g.alternatives_.empty()) {
    g.shape_ = Shape::Nothing;
  } else if (g.alternatives_.size() == 1) {
    // The fast shapes need a single alternative, as `fixed_` holds one text. They must give the
    // same answers as the general matcher, being only a shortcut for it.
    const auto& comps = g.alternatives_[0];
    auto is_literal = [](const Component& c) {
      return !c.globstar && std::all_of(c.tokens.begin(), c.tokens.end(),
                                        [](const Token& t) { return t.kind == Token::Kind::Literal; });
    };
    auto star_suffix = [](const Component& c) {
      return !c.globstar && c.tokens.size() == 2 && c.tokens[0].kind == Token::Kind::Star &&
             c.tokens[1].kind == Token::Kind::Literal;
    };
    if (std::all_of(comps.begin(), comps.end(), is_literal)) {
      g.shape_ = Shape::Literal;
      for (std::size_t i = 0; i < comps.size(); ++i) {
        if (i) g.fixed_ += '/';
        for (const auto& t : comps[i].tokens) g.fixed_ += t.text;
      }
    } else if (comps.size() == 1 && comps[0].globstar) {
      g.shape_ = Shape::Everything;
    } else if (comps.size() == 1 && star_suffix(comps[0])) {
      g.shape_ = Shape::NameSuffix;
      g.fixed_ = comps[0].tokens[1].text;
    } else if (comps.size() == 2 && comps[0].globstar && star_suffix(comps[1])) {
      g.shape_ = Shape::Suffix;
      g.fixed_ = comps[1].tokens[1].text;
    }
  }
  return g;
}

bool GlobPattern::matches(std::string_view path) const {
  switch (shape_) {
    case Shape::Nothing:
      return false;
    case Shape::Everything:
      return true;
    case Shape::Literal:
      return path == fixed_;
    case Shape::Suffix:
      return path.ends_with(fixed_);
    case Shape::NameSuffix:
      // The star must not cross a "/", so "*.cpp" accepts "a.cpp" but not "src/a.cpp".
      return path.ends_with(fixed_) && path.find('/') == std::string_view::npos;
    case Shape::General:
      break;
  }
  if (flat_) {
    return std::any_of(alternatives_.begin(), alternatives_.end(),
                       [&](const std::vector<Component>& alt) { return match_tokens(alt.front().tokens, path); });
  }
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Empty components are kept: "a//b" splits into "a", "" and "b", and an empty path gives one
  // empty part.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  std::vector<std::uint8_t> memo;
  for (const auto& comps : alternatives_) {
    // Cleared for each alternative because the rows stand for that alternative's components; an
    // old entry would answer for a different pattern.
    memo.assign((comps.size() + 1) * (parts.size() + 1), 0);
    if (match_components(comps, 0, parts, 0, memo)) return true;
  }
  return false;
}

bool GlobPattern::matches_name(std::string_view name) const { return matches(name); }

std::optional<std::string_view> GlobPattern::literal_text() const {
  // The view points into this object and is valid only while the pattern lives unchanged; the same
  // holds for `name_suffix`.
  if (shape_ == Shape::Literal) return std::string_view(fixed_);
  return std::nullopt;
}

std::optional<std::string_view> GlobPattern::name_suffix() const {
  if (shape_ == Shape::NameSuffix) return std::string_view(fixed_);
  return std::nullopt;
}

}  // namespace quorvane::tools::files
