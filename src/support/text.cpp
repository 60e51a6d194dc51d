// UTF-8 decoding for the previews, the white-space set and the fingerprint.
#include "support/text.hpp"

#include <cstdint>
#include <vector>

#include <fmt/format.h>

namespace quorvane::support {

namespace {

constexpr std::string_view ellipsis = "\xE2\x80\xA6";  // U+2026

// The length of the well-formed UTF-8 sequence at `pos`, or 0 when it is malformed.
std::size_t sequence_length(std::string_view s, std::size_t pos, char32_t* out) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  std::size_t len;
  char32_t cp;
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (pos + len > s.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  *out = cp;
  return len;
}

// One character of a text: its bytes and its code point (a malformed byte stands alone
// and counts as one character that is not white space).
struct Char {
  std::string_view bytes;
  char32_t code_point;
};

std::vector<Char> characters(std::string_view text) {
  std::vector<Char> out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t cp = 0xFFFD;
    std::size_t len = sequence_length(text, pos, &cp);
    if (len == 0) {
      len = 1;
      cp = 0xFFFD;
    }
    out.push_back(Char{text.substr(pos, len), cp});
    pos += len;
  }
  return out;
}

std::string cut(std::string_view text, std::size_t max_chars) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    if (count == max_chars) return std::string(text.substr(0, pos)) + std::string(ellipsis);
    char32_t cp;
    std::size_t len = sequence_length(text, pos, &cp);
    pos += len == 0 ? 1 : len;
  }
  return std::string(text);
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    char32_t cp;
    std::size_t len = sequence_length(bytes, pos, &cp);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  auto chars = characters(text);
  std::size_t first = 0;
  while (first < chars.size() && is_unicode_whitespace(chars[first].code_point)) ++first;
  std::size_t last = chars.size();
  while (last > first && is_unicode_whitespace(chars[last - 1].code_point)) --last;
  if (first == last) return {};
  const char* begin = chars[first].bytes.data();
  const char* end = chars[last - 1].bytes.data() + chars[last - 1].bytes.size();
  return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

std::string single_line_preview(std::string_view text, std::size_t max_chars) {
  std::string joined;
  joined.reserve(text.size());
  bool pending_space = false;
  for (const Char& c : characters(text)) {
    if (is_unicode_whitespace(c.code_point)) {
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined.push_back(' ');
    pending_space = false;
    joined.append(c.bytes);
  }
  return cut(joined, max_chars);
}

std::string first_line_preview(std::string_view text, std::size_t max_chars) {
  std::string_view line = text;
  if (auto lf = text.find('\n'); lf != std::string_view::npos) {
    line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return cut(line, max_chars);
}

std::string fnv1a_fingerprint(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("{:016x}", hash);
}

}  // namespace quorvane::support
