// The digests on the system's own cryptography (bcrypt.dll, part of every
// Windows since Vista): no library of our own to carry.
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <string>

#include "digest.h"

namespace zun::digest {
namespace {

// The digest of the data with the algorithm; "" only if the system cannot
// hash at all, which no supported Windows does.
std::string digestHex(LPCWSTR algorithm, size_t size, std::string_view data) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (BCryptOpenAlgorithmProvider(&alg, algorithm, nullptr, 0) != 0) return "";
  BCRYPT_HASH_HANDLE hash = nullptr;
  unsigned char sum[32];
  bool ok = BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) == 0;
  // BCryptHashData takes at most 4 GiB at a time.
  for (size_t off = 0; ok && off < data.size();) {
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(data.size() - off, 1u << 30));
    ok = BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data() + off)), chunk, 0) == 0;
    off += chunk;
  }
  ok = ok && BCryptFinishHash(hash, sum, static_cast<ULONG>(size), 0) == 0;
  if (hash) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(alg, 0);
  return ok ? Hex(sum, size) : "";
}

}  // namespace

std::string SHA1Hex(std::string_view data) { return digestHex(BCRYPT_SHA1_ALGORITHM, 20, data); }

std::string SHA256Hex(std::string_view data) { return digestHex(BCRYPT_SHA256_ALGORITHM, 32, data); }

}  // namespace zun::digest
