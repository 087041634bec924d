// SHA-256 digests as lower-case hex, through OpenSSL: the export cache's
// keys and entry checks, and the addresses of a served design's drawings.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace quor {

// A digest built from successive parts of text.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view part);
  // The digest as 64 hex digits; the object is spent afterwards.
  std::string hex();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// SHA-256 of the parts, each after the first preceded by a NUL byte, as 64
// hex digits.
std::string sha256_hex(std::initializer_list<std::string_view> parts);

}  // namespace quor
