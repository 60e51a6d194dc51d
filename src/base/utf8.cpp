// UTF-8 decoding, validation, lossy conversion, encoding, counting and White_Space trimming.
#include "base/utf8.hpp"

#include <cstring>

namespace quorvane::base {

// Everything that judges well-formedness here steps through one strict decoder: validation stops
// at its first invalid result, lossy conversion substitutes for it, and trimming treats it as
// content. Each moves on by the length the decoder returns, which is at least 1 even for bad
// input, so the loops end. Counting, advancing and flooring test only for continuation bytes and
// never decode, so their results are character positions only when the text is already valid. No
// state is kept between calls.
Utf8Char utf8_decode(std::string_view s, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    cp = b0 & 0x0F;
    // A smaller second byte would be an overlong form: E0 9F BF would otherwise decode to U+07FF,
    // which fits in two bytes.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return {0xFFFD, 1, false};
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (pos + k >= s.size()) return {0xFFFD, k, false, true};
    unsigned char b = byte(pos + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // The offending byte is left out of the length, so decoding resumes on it: E2 41 yields one
    // invalid byte, then "A".
    if (b < l || b > h) return {0xFFFD, k, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need, true};
}

std::size_t utf8_valid_up_to(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    // ASCII eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      // The mask tests the top bit of all eight bytes at once, so byte order is irrelevant. On a
      // hit `i` stays put, and the code below steps through the word singly.
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    Utf8Char c = utf8_decode(bytes, i);
    if (!c.valid) return i;
    i += c.length;
  }
  return i;
}

void utf8_lossy_append(std::string& out, std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t run = i;
    while (run < bytes.size() && static_cast<unsigned char>(bytes[run]) < 0x80) ++run;
    out.append(bytes.data() + i, run - i);
    i = run;
    if (i >= bytes.size()) break;
    Utf8Char c = utf8_decode(bytes, i);
    if (c.valid) out.append(bytes.data() + i, c.length);
    else out.append(kReplacementCharacter);
    i += c.length;
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  utf8_lossy_append(out, bytes);
  return out;
}

// The size of the code point picks the form, and each trailing byte carries six bits: U+20AC
// becomes E2 82 AC.
void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

std::uint64_t utf8_count(std::string_view text) {
  std::uint64_t n = 0;
  for (char c : text) n += is_continuation(c) ? 0 : 1;
  return n;
}

std::size_t utf8_advance(std::string_view text, std::uint64_t chars, std::size_t from) {
  std::size_t i = from;
  while (chars > 0 && i < text.size()) {
    // The first byte is taken unseen, so a start inside a character counts the rest of it as one
    // character.
    ++i;
    while (i < text.size() && is_continuation(text[i])) ++i;
    --chars;
  }
  return i;
}

std::size_t utf8_floor(std::string_view text, std::size_t limit) {
  // Returning here also keeps the loop below from reading at or past the end. With "a€" and limit
  // 2, that loop steps back from 82 to E2 and gives 1.
  if (limit >= text.size()) return text.size();
  while (limit > 0 && is_continuation(text[limit])) --limit;
  return limit;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_start_white_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    Utf8Char c = utf8_decode(text, i);
    if (!c.valid || !is_white_space(c.code_point)) break;
    i += c.length;
  }
  return text.substr(i);
}

std::string_view trim_end_white_space(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // The last character starts at most three continuation bytes before the end.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_continuation(text[start])) --start;
    Utf8Char c = utf8_decode(text, start);
    // The decoded character must reach exactly to `end`. For a space followed by a stray 80, the
    // step back lands on the space, but 0 + 1 is not 2, so both bytes stay.
    if (!c.valid || start + c.length != end || !is_white_space(c.code_point)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) { return trim_end_white_space(trim_start_white_space(text)); }

}  // namespace quorvane::base
