// UTF-8 decoding for the previews, the white-space set and the fingerprint.
#include "support/text.hpp"

#include "base/utf8.hpp"

#include <cstdint>
#include <vector>

#include <fmt/format.h>

namespace quorvane::support {

namespace {

constexpr std::string_view ellipsis = "\xE2\x80\xA6";  // U+2026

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
    // A malformed byte stands alone (and is not white space).
    base::Utf8Char c = base::utf8_decode(text, pos);
    std::size_t len = c.valid ? c.length : 1;
    out.push_back(Char{text.substr(pos, len), c.valid ? c.code_point : char32_t{0xFFFD}});
    pos += len;
  }
  return out;
}

std::string cut(std::string_view text, std::size_t max_chars) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    if (count == max_chars) return std::string(text.substr(0, pos)) + std::string(ellipsis);
    base::Utf8Char c = base::utf8_decode(text, pos);
    pos += c.valid ? c.length : 1;
  }
  return std::string(text);
}

}  // namespace

std::string single_line_preview(std::string_view text, std::size_t max_chars) {
  std::string joined;
  joined.reserve(text.size());
  bool pending_space = false;
  for (const Char& c : characters(text)) {
    if (base::is_white_space(c.code_point)) {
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
