// Front-matter splitting and YAML scalar reading.
#include "support/frontmatter.hpp"

#include <algorithm>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "base/utf8.hpp"

namespace quorvane::support::frontmatter {

namespace {

// Separates a Markdown text's YAML header from its body and turns parsed YAML values into plain
// strings. The fences are matched byte for byte with "\n", so text with other line ends must go
// through normalize_line_ends before split. The slices that split returns point into the caller's
// buffer, which must outlive them. nesting_error works on the raw YAML text and so can run before
// a parser does, while scalar_text needs nodes that are already parsed. The functions share no
// mutable state.
constexpr std::string_view opening = "---\n";

// The fence carries the line feeds on both sides, so neither part keeps them: "a: 1\n---\nhi"
// matches at 4 and gives "a: 1" and, from 4 + 5, "hi".
std::optional<Split> split_at(std::string_view rest, std::string_view fence) {
  auto at = rest.find(fence);
  if (at == std::string_view::npos) return std::nullopt;
  return Split{rest.substr(0, at), rest.substr(at + fence.size())};
}

// Covers a closing fence with no line feed after it, so the fence must be the last thing in the
// text. The body is then an empty slice at the end of the input.
std::optional<Split> split_at_end(std::string_view rest, std::string_view fence) {
  auto at = rest.find(fence);
  if (at == std::string_view::npos || at + fence.size() != rest.size()) return std::nullopt;
  return Split{rest.substr(0, at), rest.substr(rest.size())};
}

// Writes *value only when it returns true. Other spellings, such as "yes" or "tRUE", stay ordinary
// text.
bool is_plain_bool(const std::string& s, bool* value) {
  if (s == "true" || s == "True" || s == "TRUE") {
    *value = true;
    return true;
  }
  if (s == "false" || s == "False" || s == "FALSE") {
    *value = false;
    return true;
  }
  return false;
}

}  // namespace

std::string normalize_line_ends(std::string_view text) {
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  while (text.starts_with(bom)) text.remove_prefix(bom.size());
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out.push_back(text[i]);
      continue;
    }
    out.push_back('\n');
    // Skips the "\n" of a pair so that it gives one line feed: "a\r\r\nb" becomes "a\n\nb".
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

std::optional<Split> split(std::string_view text) {
  if (!text.starts_with(opening)) return std::nullopt;
  std::string_view rest = text.substr(opening.size());
  if (auto found = split_at(rest, "\n---\n")) return found;
  // Reached only when no complete "---" line exists, so a "---" line wins even over an earlier
  // "..." line.
  if (auto found = split_at(rest, "\n...\n")) return found;
  if (auto found = split_at_end(rest, "\n---")) return found;
  if (auto found = split_at_end(rest, "\n...")) return found;
  return std::nullopt;
}

std::optional<std::string> nesting_error(std::string_view yaml, std::size_t limit) {
  std::vector<std::size_t> levels;  // the indentation columns of the open block levels
  std::size_t flow = 0;             // open "[" and "{"
  std::optional<std::size_t> block_scalar;  // the indentation of a "|" or ">" line
  std::size_t line_number = 0;
  std::size_t start = 0;
  auto too_deep = [&] {
    return "YAML nests deeper than " + std::to_string(limit) + " levels at line " + std::to_string(line_number);
  };
  while (start <= yaml.size()) {
    std::size_t end = yaml.find('\n', start);
    if (end == std::string_view::npos) end = yaml.size();
    std::string_view line = yaml.substr(start, end - start);
    // Advanced before any continue below, so skipped lines still make progress; after the last
    // line it passes yaml.size() and ends the loop.
    start = end + 1;
    ++line_number;
    std::size_t column = 0;
    while (column < line.size() && line[column] == ' ') ++column;
    std::string_view content = line.substr(column);
    if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    if (block_scalar) {
      if (content.empty() || column > *block_scalar) continue;
      // A non-blank line indented no deeper than the scalar's header ends the text and is itself
      // scanned as YAML below.
      block_scalar.reset();
    }
    if (content.empty() || content.front() == '#') continue;
    // Inside open brackets indentation has no structural meaning, so the block levels stay as they
    // were.
    if (flow == 0) {
      while (!levels.empty() && levels.back() > column) levels.pop_back();
      if (levels.empty() || levels.back() < column) levels.push_back(column);
      // Compact entries ("- - x", "? - x"): each opens a level at the column after it.
      std::size_t at = 0;
      while (at + 1 <= content.size() && (content[at] == '-' || content[at] == '?' || content[at] == ':') &&
             (at + 1 == content.size() || content[at + 1] == ' ')) {
        at += 1;
        while (at < content.size() && content[at] == ' ') ++at;
        if (at >= content.size()) break;
        // "- - x" at column 0 leaves levels at 0, 2 and 4; a following line at column 2 pops only
        // the 4.
        levels.push_back(column + at);
        if (levels.size() > limit) return too_deep();
      }
    }
    // Brackets outside quotes and comments.
    std::size_t deepest = flow;
    char quote = 0;
    char previous = ' ';
    std::string_view rest = content;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      char c = rest[i];
      if (quote) {
        if (quote == '"' && c == '\\') {
          // Steps over the escaped character, so \" does not close a double-quoted string.
          ++i;
        } else if (c == quote) {
          quote = 0;
        }
      } else if (c == '#' && (previous == ' ' || previous == '\t')) {
        // Cutting the comment off also lets the block scalar test below see the "|" in "key: | #
        // note".
        rest = rest.substr(0, i);
        break;
      } else if ((c == '"' || c == '\'') && (previous == ' ' || previous == '[' || previous == '{' ||
                                              previous == ',' || previous == ':' || i == 0)) {
        // A quote opens only where a value can start, so the apostrophe in "it's" hides no later
        // bracket.
        quote = c;
      } else if (c == '[' || c == '{') {
        // Keeps the line's peak, since "[[1]]" is back at zero by the end of the line.
        deepest = std::max(deepest, ++flow);
      } else if ((c == ']' || c == '}') && flow > 0) {
        --flow;
      }
      previous = c;
    }
    // With a limit of 2, "a: [[1]]" fails: one block level plus two brackets is 3.
    if (levels.size() + deepest > limit) return too_deep();
    // A block scalar's lines are text, however they are indented.
    std::string_view tail = base::trim_end_white_space(rest);
    // Drops chomping and indentation indicators, so "|2-" is recognised by its "|".
    while (!tail.empty() && (tail.back() == '-' || tail.back() == '+' || (tail.back() >= '0' && tail.back() <= '9')))
      tail.remove_suffix(1);
    if (flow == 0 && !tail.empty() && (tail.back() == '|' || tail.back() == '>')) block_scalar = column;
    if (end == yaml.size()) break;
  }
  return std::nullopt;
}

std::optional<std::string> scalar_text(const YAML::Node& value) {
  if (!value.IsDefined() || !value.IsScalar()) return std::nullopt;
  const std::string& tag = value.Tag();
  const std::string& text = value.Scalar();
  // yaml-cpp gives quoted scalars the tag "!", so a quoted "True" keeps its spelling while a plain
  // True becomes "true".
  if (tag == "!" || tag == "tag:yaml.org,2002:str") {
    // Quoted or explicitly typed: a string.
    return std::string(base::trim_white_space(text));
  }
  // The core schema's own tags name the type the plain form would have had; any other
  // tag makes a tagged value.
  bool core_tag = tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float";
  // "?" is yaml-cpp's tag for an untagged plain scalar; a custom tag such as "!x" yields no text.
  if (tag != "?" && !tag.empty() && !core_tag) return std::nullopt;
  bool flag = false;
  if (is_plain_bool(text, &flag)) return std::string(flag ? "true" : "false");
  // A plain scalar is a number or a string; numbers have no surrounding white space, so
  // trimming leaves their text as written.
  return std::string(base::trim_white_space(text));
}

std::optional<std::string> scalar_text(const YAML::Node* value) {
  if (value == nullptr) return std::nullopt;
  return scalar_text(*value);
}

}  // namespace quorvane::support::frontmatter
