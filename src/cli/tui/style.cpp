// Style patching, character widths from utf8proc, and the terminal-text cleaning rule.
#include "cli/tui/style.hpp"

#include <utf8proc.h>

#include "base/utf8.hpp"

namespace quorvane::cli::tui {

TextStyle TextStyle::patch(const TextStyle& other) const {
  TextStyle out = *this;
  if (other.fg) out.fg = other.fg;
  if (other.bg) out.bg = other.bg;
  if (other.underline) out.underline = other.underline;
  out.add = static_cast<std::uint16_t>((add & ~other.sub) | other.add);
  out.sub = static_cast<std::uint16_t>((sub & ~other.add) | other.sub);
  return out;
}

std::string StyledLine::text() const {
  std::string out;
  for (const auto& span : spans) out += span.text;
  return out;
}

int char_width(char32_t cp) {
  if (cp < 0xA0) return 1;
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
  return w < 0 ? 0 : w;
}

std::vector<TextChar> text_chars(std::string_view text) {
  std::vector<TextChar> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto c = base::utf8_decode(text, i);
    std::size_t len = c.length == 0 ? 1 : c.length;
    out.push_back({c.valid ? c.code_point : 0xFFFD, text.substr(i, len)});
    i += len;
  }
  return out;
}

namespace {

constexpr char32_t kZeroWidthJoiner = 0x200D;

bool plain_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
  return true;
}

}  // namespace

std::vector<Grapheme> graphemes(std::string_view text) {
  std::vector<Grapheme> out;
  out.reserve(text.size());
  if (plain_ascii(text)) {
    for (std::size_t i = 0; i < text.size(); ++i) out.push_back({text.substr(i, 1), 1, 1});
    return out;
  }
  utf8proc_int32_t state = 0;
  char32_t previous = 0;
  bool have = false;
  std::size_t start = 0;
  Grapheme current;
  for (std::size_t i = 0; i < text.size();) {
    auto c = base::utf8_decode(text, i);
    std::size_t len = c.length == 0 ? 1 : c.length;
    char32_t cp = c.valid ? c.code_point : 0xFFFD;
    // Invalid bytes and controls (a line feed above all) stand alone, whatever is around them.
    auto control = [](char32_t x) { return x < 0x20 || (x >= 0x7F && x <= 0x9F); };
    bool joins = have && c.valid && previous != 0xFFFD && !control(previous) && !control(cp) &&
                 !utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(previous),
                                                   static_cast<utf8proc_int32_t>(cp), &state);
    if (!joins) {
      if (have) {
        current.bytes = text.substr(start, i - start);
        out.push_back(current);
      }
      // Each cluster is measured as if the text began with it: the same text gives the same
      // clusters wherever it stands (a wrapped line, the composer, the transcript).
      state = 0;
      start = i;
      current = Grapheme{};
      current.width = static_cast<std::size_t>(char_width(cp));
    } else if (previous != kZeroWidthJoiner) {
      current.width += static_cast<std::size_t>(char_width(cp));
    }
    current.chars += 1;
    previous = c.valid ? cp : 0xFFFD;
    have = true;
    i += len;
  }
  if (have) {
    current.bytes = text.substr(start);
    out.push_back(current);
  }
  return out;
}

std::size_t text_width(std::string_view text) {
  if (plain_ascii(text)) return text.size();
  std::size_t width = 0;
  for (const auto& g : graphemes(text)) width += g.width;
  return width;
}

namespace {

bool dropped_control(char32_t cp) {
  if (cp == '\n' || cp == '\t') return false;
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
}

}  // namespace

bool is_terminal_clean(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (byte < 0x20 && byte != '\n' && byte != '\t') return false;
      if (byte == 0x7F) return false;
      ++i;
      continue;
    }
    // Invalid UTF-8 is not clean (it is replaced), and neither are the C1 controls.
    auto c = base::utf8_decode(text, i);
    if (!c.valid || (c.code_point >= 0x80 && c.code_point <= 0x9F)) return false;
    i += c.length;
  }
  return true;
}

std::string clean_terminal_text(std::string_view text) {
  if (is_terminal_clean(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  auto next = [&](std::size_t at) {
    auto c = base::utf8_decode(text, at);
    return std::pair<char32_t, std::size_t>{c.valid ? c.code_point : 0xFFFD, c.length == 0 ? 1 : c.length};
  };
  auto skip_csi = [&](std::size_t at) {
    // Parameters and intermediates up to the final byte, which is dropped too.
    while (at < text.size()) {
      auto [cp, len] = next(at);
      at += len;
      if (cp >= 0x40 && cp <= 0x7E) break;
    }
    return at;
  };
  while (i < text.size()) {
    auto [cp, len] = next(i);
    if (cp == 0x1B) {
      if (i + 1 >= text.size()) break;
      if (text[i + 1] == '[') {
        i = skip_csi(i + 2);
        continue;
      }
      // A lone ESC goes; what follows it is handled by the rules above and below.
      i += 1;
      continue;
    }
    if (cp == 0x9B) {
      i = skip_csi(i + len);
      continue;
    }
    if (cp == 0xFFFD && !base::utf8_decode(text, i).valid) {
      // Bytes that are no UTF-8 become U+FFFD: what is left can never join them into a
      // control character.
      out.append("\xEF\xBF\xBD");
    } else if (!dropped_control(cp)) {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace quorvane::cli::tui
