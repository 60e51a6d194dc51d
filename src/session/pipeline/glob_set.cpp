// Permission globs, translated once into a regular expression over the path's bytes.
#include "session/pipeline/glob_set.hpp"

#include <regex>

namespace quorvane::session::pipeline {

struct PermissionGlob::Compiled {
  std::regex regex;
};

namespace {

// Any byte, line breaks included ("." would stop at them).
const std::string kAnyChar = "[\\s\\S]";
const std::string kAnySeq = kAnyChar + "*";

void append_escaped(std::string& out, char c) {
  static constexpr std::string_view kSpecial = "\\^$.|?*+()[]{}";
  if (kSpecial.find(c) != std::string_view::npos) out += '\\';
  out += c;
}

void append_class_char(std::string& out, char c) {
  if (c == '\\' || c == ']' || c == '[' || c == '^' || c == '-') out += '\\';
  out += c;
}

/// Translates the class that starts after "[" at `pos`; advances `pos` past its "]".
std::expected<void, std::string> translate_class(std::string_view p, std::size_t& pos, std::string& out) {
  out += '[';
  if (pos < p.size() && (p[pos] == '!' || p[pos] == '^')) {
    out += '^';
    ++pos;
  }
  bool first = true;
  while (pos < p.size()) {
    char c = p[pos];
    if (c == ']' && !first) {
      ++pos;
      out += ']';
      return {};
    }
    first = false;
    ++pos;
    if (pos + 1 < p.size() && p[pos] == '-' && p[pos + 1] != ']') {
      char hi = p[pos + 1];
      if (static_cast<unsigned char>(hi) < static_cast<unsigned char>(c)) {
        return std::unexpected(std::string("invalid range in character class"));
      }
      append_class_char(out, c);
      out += '-';
      append_class_char(out, hi);
      pos += 2;
      continue;
    }
    append_class_char(out, c);
  }
  return std::unexpected(std::string("unclosed character class"));
}

std::expected<std::string, std::string> translate(std::string_view p) {
  std::string out;
  bool in_alternatives = false;
  std::size_t pos = 0;
  while (pos < p.size()) {
    const char c = p[pos];
    if (c == '*' && pos + 1 < p.size() && p[pos + 1] == '*') {
      const bool at_start = pos == 0 || (in_alternatives && (p[pos - 1] == '{' || p[pos - 1] == ','));
      const bool slash_before = pos > 0 && p[pos - 1] == '/';
      const std::size_t after = pos + 2;
      const bool at_end = after == p.size();
      const bool slash_after = after < p.size() && p[after] == '/';
      if (at_start && at_end) {
        out += kAnySeq;
        pos = after;
      } else if (at_start && slash_after) {
        out += "(?:/?|" + kAnySeq + "/)";
        pos = after + 1;
      } else if (slash_before && at_end) {
        out.pop_back();  // the "/" already written
        out += "/" + kAnySeq;
        pos = after;
      } else if (slash_before && slash_after) {
        out.pop_back();
        out += "(?:/|/" + kAnySeq + "/)";
        pos = after + 1;
      } else {
        out += kAnySeq;
        pos = after;
      }
      continue;
    }
    ++pos;
    switch (c) {
      case '*': out += kAnySeq; break;
      case '?': out += kAnyChar; break;
      case '[': {
        auto cls = translate_class(p, pos, out);
        if (!cls) return std::unexpected(cls.error());
        break;
      }
      case '{':
        if (in_alternatives) return std::unexpected(std::string("nested alternatives are not allowed"));
        in_alternatives = true;
        out += "(?:";
        break;
      case '}':
        if (in_alternatives) {
          in_alternatives = false;
          out += ')';
        } else {
          append_escaped(out, c);
        }
        break;
      case ',':
        if (in_alternatives) {
          out += '|';
        } else {
          append_escaped(out, c);
        }
        break;
      case '\\':
        if (pos >= p.size()) return std::unexpected(std::string("dangling escape"));
        append_escaped(out, p[pos]);
        ++pos;
        break;
      default: append_escaped(out, c); break;
    }
  }
  if (in_alternatives) return std::unexpected(std::string("unclosed alternatives"));
  return out;
}

}  // namespace

std::expected<PermissionGlob, std::string> PermissionGlob::compile(std::string_view pattern) {
  auto source = translate(pattern);
  if (!source) return std::unexpected("invalid glob `" + std::string(pattern) + "`: " + source.error());
  PermissionGlob glob;
  glob.pattern_ = std::string(pattern);
  try {
    glob.compiled_ = std::make_shared<const Compiled>(Compiled{std::regex(*source, std::regex::ECMAScript)});
  } catch (const std::regex_error& e) {
    return std::unexpected("invalid glob `" + std::string(pattern) + "`: " + e.what());
  }
  return glob;
}

bool PermissionGlob::matches(std::string_view path) const {
  if (!compiled_) return false;
  return std::regex_match(path.begin(), path.end(), compiled_->regex);
}

bool PermissionGlobSet::matches(std::string_view path) const {
  for (const auto& glob : globs_) {
    if (glob.matches(path)) return true;
  }
  return false;
}

}  // namespace quorvane::session::pipeline
