/*
 * Computes SHA-256 digests and Base64 text through libcrypto functions looked up at run time. Each
 * operation goes through one shared function table, which is filled on first use and only read
 * afterwards. A digest object owns an OpenSSL context from construction to destruction: updates
 * feed it, and asking for the hex text finalises it, so no update may follow.
 */
#include "support/crypto.hpp"

#include <openssl/evp.h>

#include <mutex>

#include "support/shared_library.hpp"

#ifndef QUORVANE_CRYPTO_SONAME
#define QUORVANE_CRYPTO_SONAME "libcrypto.so.3"
#endif

namespace quorvane::support {

namespace {

// decltype only reads the types from OpenSSL's header, so these pointers match its signatures
// without creating a link-time dependency.
struct CryptoFunctions {
  decltype(&::EVP_MD_CTX_new) md_ctx_new = nullptr;
  decltype(&::EVP_MD_CTX_free) md_ctx_free = nullptr;
  decltype(&::EVP_sha256) sha256 = nullptr;
  decltype(&::EVP_DigestInit_ex) digest_init = nullptr;
  decltype(&::EVP_DigestUpdate) digest_update = nullptr;
  decltype(&::EVP_DigestFinal_ex) digest_final = nullptr;
  decltype(&::EVP_EncodeBlock) encode_block = nullptr;
};

const CryptoFunctions& crypto() {
  static std::once_flag opened;
  static CryptoFunctions f;
  // Concurrent first callers wait here until the table is full. If the lambda throws, the flag
  // stays unset and the next call tries again.
  std::call_once(opened, [] {
    constexpr const char* soname = QUORVANE_CRYPTO_SONAME;
    void* library = open_library(soname);
    resolve_function(library, f.md_ctx_new, "EVP_MD_CTX_new", soname);
    resolve_function(library, f.md_ctx_free, "EVP_MD_CTX_free", soname);
    resolve_function(library, f.sha256, "EVP_sha256", soname);
    resolve_function(library, f.digest_init, "EVP_DigestInit_ex", soname);
    resolve_function(library, f.digest_update, "EVP_DigestUpdate", soname);
    resolve_function(library, f.digest_final, "EVP_DigestFinal_ex", soname);
    resolve_function(library, f.encode_block, "EVP_EncodeBlock", soname);
  });
  return f;
}

}  // namespace

Sha256::Sha256() {
  const auto& f = crypto();
  auto* ctx = f.md_ctx_new();
  f.digest_init(ctx, f.sha256(), nullptr);
  context_ = ctx;
}

Sha256::~Sha256() { crypto().md_ctx_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256::update(const void* bytes, std::size_t size) {
  crypto().digest_update(static_cast<EVP_MD_CTX*>(context_), bytes, size);
}

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  crypto().digest_final(static_cast<EVP_MD_CTX*>(context_), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned i = 0; i < len; ++i) {
    // High four bits first: 0xa7 gives index 10, 'a', then index 7, '7'.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  // Every started group of three bytes becomes four characters: 4 bytes give 4 * (6 / 3) = 8, and
  // empty input gives 0. EVP_EncodeBlock also writes a closing NUL, which falls on the string's
  // own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = crypto().encode_block(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace quorvane::support
