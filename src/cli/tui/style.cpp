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
  return w <= 0 ? 1 : w;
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

std::size_t text_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto c = base::utf8_decode(text, i);
    width += static_cast<std::size_t>(char_width(c.valid ? c.code_point : 0xFFFD));
    i += c.length == 0 ? 1 : c.length;
  }
  return width;
}

namespace {

bool dropped_control(char32_t cp) {
  if (cp == '\n' || cp == '\t') return false;
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
}

}  // namespace

bool is_terminal_clean(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 && byte != '\n' && byte != '\t') return false;
    if (byte == 0x7F) return false;
    // C1 controls are U+0080..U+009F: 0xC2 then 0x80..0x9F.
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return false;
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
    if (!dropped_control(cp)) out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace quorvane::cli::tui
