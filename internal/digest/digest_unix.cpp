// The digests on OpenSSL's libcrypto, linked statically so that the commands
// that never hash pay nothing for it at start-up.
#include <openssl/evp.h>

#include <cstdlib>

#include "digest.h"

namespace zun::digest {
namespace {

std::string hexDigest(const EVP_MD* md, std::string_view data) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Fails only when the library cannot allocate; no caller can go on then.
  if (EVP_Digest(data.data(), data.size(), sum, &len, md, nullptr) != 1) std::abort();
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    hex += digits[sum[i] >> 4];
    hex += digits[sum[i] & 0x0f];
  }
  return hex;
}

}  // namespace

std::string SHA1Hex(std::string_view data) { return hexDigest(EVP_sha1(), data); }
std::string SHA256Hex(std::string_view data) { return hexDigest(EVP_sha256(), data); }

}  // namespace zun::digest
