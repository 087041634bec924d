#include "util/sha256.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>

namespace quor {

// SHA-256 is always there: a failure of OpenSSL here is not a run-time
// condition the callers could handle.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) std::abort();
}

// OpenSSL keeps an error state per thread (its digests set marks in it),
// freed only when the thread ends. The servers' threads are detached: one
// may still be ending when the process exits, and its state then counts as
// leaked. Freed here, it never outlives the digest.
Sha256::~Sha256() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
  OPENSSL_thread_stop();
}

void Sha256::update(std::string_view part) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), part.data(), part.size()) != 1) std::abort();
}

std::string Sha256::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len) != 1) std::abort();
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * len, '0');
  for (unsigned int i = 0; i < len; ++i) {
    out[2 * i] = kDigits[md[i] >> 4];
    out[2 * i + 1] = kDigits[md[i] & 15];
  }
  return out;
}

std::string sha256_hex(std::initializer_list<std::string_view> parts) {
  Sha256 digest;
  bool first = true;
  for (const auto part : parts) {
    if (!first) digest.update(std::string_view("", 1));
    digest.update(part);
    first = false;
  }
  return digest.hex();
}

}  // namespace quor
