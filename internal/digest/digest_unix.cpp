// The digests on OpenSSL's libcrypto, linked statically. The one-shot
// SHA1/SHA256 routines are used rather than EVP: EVP pulls the whole
// provider framework into the program, whose tens of thousands of start-up
// relocations every command would pay (about doubling its start-up time),
// while these link only the hash code itself. They are marked deprecated in
// OpenSSL 3 in favour of EVP, not removed.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "digest.h"

namespace zun::digest {

std::string SHA1Hex(std::string_view data) {
  SHA_CTX ctx;
  SHA1_Init(&ctx);
  SHA1_Update(&ctx, data.data(), data.size());
  unsigned char sum[SHA_DIGEST_LENGTH];
  SHA1_Final(sum, &ctx);
  return Hex(sum, sizeof sum);
}

std::string SHA256Hex(std::string_view data) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data.data(), data.size());
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256_Final(sum, &ctx);
  return Hex(sum, sizeof sum);
}

}  // namespace zun::digest
