// SHA-256 and Base64 from OpenSSL's libcrypto, which is opened when first used rather than
// mapped by the loader at every start (it and its relocations cost about 1.4 ms before
// `main`; a run that makes model requests opens it anyway, beside the start, with libcurl).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::support {

/// A SHA-256 digest fed piece by piece.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* bytes, std::size_t size);
  /// The digest of everything fed so far, as 64 lower-case hex digits; ends the digest.
  std::string hex_digest();

 private:
  void* context_;
};

/// `bytes` in standard Base64 with padding, no line breaks.
std::string base64_encode(std::string_view bytes);

}  // namespace quorvane::support
