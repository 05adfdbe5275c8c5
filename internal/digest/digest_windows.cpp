// The digests on the system's own cryptography (bcrypt.dll, part of every
// Windows since Vista): no library of our own to carry, so nothing can be
// missing and Load never fails.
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

Error Load() { return {}; }

std::string SHA1Hex(std::string_view data) { return digestHex(BCRYPT_SHA1_ALGORITHM, 20, data); }

std::string SHA256Hex(std::string_view data) { return digestHex(BCRYPT_SHA256_ALGORITHM, 32, data); }

struct SHA256Stream::State {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash) BCryptDestroyHash(hash);
    if (alg) BCryptCloseAlgorithmProvider(alg, 0);
  }
};

SHA256Stream::SHA256Stream(std::unique_ptr<State> state) : state_(std::move(state)) {}
SHA256Stream::SHA256Stream(SHA256Stream&&) noexcept = default;
SHA256Stream& SHA256Stream::operator=(SHA256Stream&&) noexcept = default;
SHA256Stream::~SHA256Stream() = default;

Result<SHA256Stream> SHA256Stream::New() {
  auto state = std::make_unique<State>();
  if (BCryptOpenAlgorithmProvider(&state->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0 ||
      BCryptCreateHash(state->alg, &state->hash, nullptr, 0, nullptr, 0, 0) != 0) {
    return Fail(errors::New("the SHA-256 digest could not be started"));
  }
  return SHA256Stream(std::move(state));
}

Error SHA256Stream::Update(std::string_view piece) {
  if (!state_ || !state_->hash) return errors::New("the SHA-256 digest is already finished");
  for (size_t off = 0; off < piece.size();) {
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(piece.size() - off, 1u << 30));
    if (BCryptHashData(state_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(piece.data() + off)), chunk, 0) != 0) {
      return errors::New("the SHA-256 digest could not take more data");
    }
    off += chunk;
  }
  return {};
}

Result<std::string> SHA256Stream::FinishHex() {
  if (!state_ || !state_->hash) return Fail(errors::New("the SHA-256 digest is already finished"));
  unsigned char sum[32];
  bool ok = BCryptFinishHash(state_->hash, sum, sizeof sum, 0) == 0;
  state_.reset();
  if (!ok) return Fail(errors::New("the SHA-256 digest could not be finished"));
  return Hex(sum, sizeof sum);
}

}  // namespace zun::digest
