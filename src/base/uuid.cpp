// Version-4 UUIDs from getrandom(2), with std::random_device as the fallback path.
#include "base/uuid.hpp"

#include <sys/random.h>
#include <sys/types.h>

#include <array>
#include <random>

namespace quorvane::base {

std::string new_uuid_v4() {
  std::array<unsigned char, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    ssize_t r = ::getrandom(b.data() + got, b.size() - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  if (got < b.size()) {
    std::random_device device;  // reads the same OS entropy source by another path
    for (auto& byte : b) byte = static_cast<unsigned char>(device());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0xF];
  }
  return out;
}

}  // namespace quorvane::base
