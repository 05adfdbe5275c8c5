// The digests on OpenSSL's libcrypto, loaded at the first digest (see
// libcrypto.h), through EVP's one-shot EVP_Digest.
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "digest.h"
#include "libcrypto/libcrypto.h"

namespace zun::digest {
namespace {

constexpr unsigned kMaxDigest = 64;  // EVP_MAX_MD_SIZE

// The functions used; EVP_MD and ENGINE stay opaque.
struct evpAPI {
  const void* (*sha1)() = nullptr;
  const void* (*sha256)() = nullptr;
  int (*digest)(const void*, size_t, unsigned char*, unsigned int*, const void*, void*) = nullptr;
  Error loadError;
};

const evpAPI& api() {
  static evpAPI a;
  static std::once_flag once;
  std::call_once(once, [] {
    a.loadError = libcrypto::Resolve({{"EVP_sha1", &a.sha1}, {"EVP_sha256", &a.sha256}, {"EVP_Digest", &a.digest}});
  });
  return a;
}

[[noreturn]] void fatal(const Error& err) {
  std::fprintf(stderr, "ERROR: %s\n", err.Message().c_str());
  std::exit(1);
}

std::string hex(const unsigned char* sum, size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (size_t i = 0; i < len; ++i) {
    out += digits[sum[i] >> 4];
    out += digits[sum[i] & 0x0f];
  }
  return out;
}

std::string sumHex(const void* (*algorithm)(), std::string_view data) {
  const evpAPI& a = api();
  if (a.loadError) fatal(a.loadError);
  unsigned char sum[kMaxDigest];
  unsigned int len = 0;
  if (a.digest(data.data(), data.size(), sum, &len, algorithm(), nullptr) != 1) {
    fatal(Errorf("%s: the digest could not be computed", libcrypto::kLibraryName));
  }
  return hex(sum, len);
}

}  // namespace

Error Load() { return api().loadError; }

std::string SHA1Hex(std::string_view data) { return sumHex(api().sha1, data); }
std::string SHA256Hex(std::string_view data) { return sumHex(api().sha256, data); }

}  // namespace zun::digest
