// Text helpers of the process tools.
#include "tools/process/text.hpp"

#include <sys/random.h>

#include <array>
#include <cstdint>
#include <random>

namespace quorvane::tools::process {
namespace {

// Turns raw bytes into valid UTF-8, trims Unicode white space and makes version 4 UUIDs. Lossy
// conversion and trimming share one classifier, whose positive result is a valid sequence's length
// and whose negative result counts bytes to replace, so both step through text alike. Nothing is
// kept between calls.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence at the start of `s`, or the length of the maximal
// invalid prefix to replace (as a negative number).
int sequence_length(std::string_view s) {
  // Reads the first byte unchecked, so `s` must not be empty; the callers loop only while bytes
  // remain.
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // The narrowed second-byte ranges refuse overlong forms (E0, F0), surrogates (ED) and values
    // above U+10FFFF (F4).
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    if (static_cast<std::size_t>(i) >= s.size()) return -i;
    auto b = static_cast<unsigned char>(s[i]);
    unsigned char l = i == 1 ? lo : 0x80;
    unsigned char h = i == 1 ? hi : 0xBF;
    // The offending byte is left out of the count and gets read afresh: E2 82 41 gives -2, so the
    // 41 survives as "A".
    if (b < l || b > h) return -i;
  }
  return need + 1;
}

// Decodes one code point at the start of `s` (valid UTF-8 assumed), returning its length.
std::size_t decode(std::string_view s, char32_t& cp) {
  int len = sequence_length(s);
  if (len <= 0) {
    cp = 0xFFFD;
    return static_cast<std::size_t>(-len);
  }
  auto b0 = static_cast<unsigned char>(s[0]);
  if (len == 1) {
    cp = b0;
  } else {
    // The shift keeps the lead byte's payload bits: for E2 82 AC the mask is 0x0F, and cp goes
    // 0x2, 0x82, 0x20AC.
    cp = b0 & (0x7F >> len);
    for (int i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  }
  return static_cast<std::size_t>(len);
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Fast path over ASCII.
    std::size_t j = i;
    while (j < bytes.size() && static_cast<unsigned char>(bytes[j]) < 0x80) ++j;
    out.append(bytes.substr(i, j - i));
    i = j;
    if (i >= bytes.size()) break;
    int len = sequence_length(bytes.substr(i));
    if (len > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(len)));
      i += static_cast<std::size_t>(len);
    } else {
      out.append(kReplacement);
      i += static_cast<std::size_t>(-len);
    }
  }
  return out;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    char32_t cp;
    std::size_t len = decode(text.substr(start), cp);
    if (!is_unicode_space(cp)) break;
    start += len;
  }
  std::size_t end = start;
  // Scans forward, noting the end of the last non-space character, so inner spaces stay: "a b "
  // keeps 3 bytes. Blank text yields an empty view.
  std::size_t last_non_space = start;
  while (end < text.size()) {
    char32_t cp;
    std::size_t len = decode(text.substr(end), cp);
    end += len;
    if (!is_unicode_space(cp)) last_non_space = end;
  }
  return text.substr(start, last_non_space - start);
}

std::string random_uuid_v4() {
  std::array<unsigned char, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    // A short read continues the loop; an error or zero leaves it, and the fallback below then
    // refills all 16 bytes.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < bytes.size()) {
    std::random_device device;
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  // Sets the version nibble to 4 and, in byte 8, the top two bits to 10: 0xAB becomes 0x4B, 0xFF
  // becomes 0xBF.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace quorvane::tools::process
