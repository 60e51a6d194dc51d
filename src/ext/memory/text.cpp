// Memory text operations.
#include "ext/memory/text.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>

#include "base/utf8.hpp"

namespace quorvane::ext::memory {

namespace {

// The C library's Unicode case tables, through a UTF-8 locale of its own (the process
// locale is left alone); null when the system has no such locale.
locale_t unicode_locale() {
  // The static is initialised once, even when several threads get here first, and the locale is
  // kept for the life of the process.
  static locale_t loc = [] {
    locale_t made = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    // Tried only when "C.UTF-8" is missing. If both names fail, null is what stays cached, and
    // characters outside ASCII then keep their case.
    if (!made) made = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(nullptr));
    return made;
  }();
  return loc;
}

char32_t lower_char(char32_t cp) {
  // ASCII is settled before the locale is asked for, so English text is lowered even on a system
  // with no UTF-8 locale.
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  locale_t loc = unicode_locale();
  if (!loc) return cp;
  auto mapped = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
  return mapped == 0 ? cp : mapped;
}

}  // namespace

// The result can have a different byte length from `text`, because a lower-case form may take
// fewer or more bytes in UTF-8. Offsets found in the result must not be used on the original.
std::string lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      out.push_back(static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c));
      ++pos;
      continue;
    }
    base::Utf8Char ch = base::utf8_decode(text, pos);
    if (!ch.valid) {
      // Bytes that are not valid UTF-8 are copied as they stand, so damaged text loses nothing and
      // two equal inputs stay equal.
      out.append(text.substr(pos, ch.length));
    } else {
      base::utf8_append(out, lower_char(ch.code_point));
    }
    pos += ch.length;
  }
  return out;
}

std::string_view trim(std::string_view text) { return base::trim_white_space(text); }

bool is_blank(std::string_view text) { return base::is_blank(text); }

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  // `npos` means "not inside a piece"; any other value is where the current piece began. The
  // returned views point into `text`, so its buffer must outlive them.
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    base::Utf8Char ch = base::utf8_decode(text, pos);
    bool space = ch.valid && base::is_white_space(ch.code_point);
    if (space) {
      if (start != std::string_view::npos) pieces.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += ch.length;
  }
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

std::string normalize_memory_text(std::string_view text) {
  std::string_view t = trim(text);
  if (t.starts_with("- ")) t.remove_prefix(2);
  // `lowered` has to be a named local, since the pieces below are views into it. For example, " -
  // Uses   TABS " is trimmed to "- Uses   TABS", loses its dash and ends as "uses tabs".
  std::string lowered = lower(t);
  std::string out;
  out.reserve(lowered.size());
  for (std::string_view piece : split_white_space(lowered)) {
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  }
  return out;
}

std::unordered_set<std::string> memory_text_tokens(std::string_view text) {
  std::unordered_set<std::string> tokens;
  // The length is in bytes, not characters: "is" is dropped, while a word of two accented two-byte
  // letters is kept.
  for (std::string_view piece : split_white_space(text))
    if (piece.size() >= 3) tokens.emplace(piece);
  return tokens;
}

double memory_text_similarity(std::string_view a, std::string_view b) {
  auto left = memory_text_tokens(a);
  auto right = memory_text_tokens(b);
  // Also keeps the division below from being 0/0. Two identical texts made only of short words
  // therefore score 0, not 1.
  if (left.empty() || right.empty()) return 0.0;
  std::size_t shared = 0;
  for (const auto& token : left) shared += right.count(token);
  // Shared tokens were counted in both sizes, so they come off once: sets of 3 and 4 with 2 in
  // common give 5, and a similarity of 0.4.
  std::size_t either = left.size() + right.size() - shared;
  return static_cast<double>(shared) / static_cast<double>(either);
}

std::string to_single_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // A "\r\n" pair becomes one space, because only the line feed leaves anything behind.
    if (c == '\n') out.push_back(' ');
    else if (c != '\r') out.push_back(c);
  }
  return std::string(trim(out));
}

std::size_t count_occurrences(std::string_view haystack, std::string_view needle) {
  // An empty needle would be found again at the same position for ever, as the search below moves
  // on by the needle's length.
  if (needle.empty()) return 0;
  std::size_t count = 0;
  std::size_t pos = haystack.find(needle);
  while (pos != std::string_view::npos) {
    ++count;
    pos = haystack.find(needle, pos + needle.size());
  }
  return count;
}

}  // namespace quorvane::ext::memory
