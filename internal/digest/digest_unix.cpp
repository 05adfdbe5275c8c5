// The digests on OpenSSL's libcrypto. The one-shot SHA1/SHA256 routines
// are linked statically rather than EVP: EVP pulls the whole provider
// framework into the program, whose tens of thousands of start-up
// relocations every command would pay (about doubling its start-up time),
// while these link only the hash code itself. They are marked deprecated in
// OpenSSL 3 in favour of EVP, not removed. The streamed digest goes through
// EVP of the shared libcrypto, loaded with dlopen at its first use, so only
// the command that hashes a download pays for the framework.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <mutex>

#include "digest.h"
#include "dynlib/dynlib.h"
#include "strfmt/strfmt.h"

namespace zun::digest {
namespace {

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

// The EVP functions the streamed digest uses, by their exported names; the
// types are opaque here.
struct evpAPI {
  void* (*md_ctx_new)() = nullptr;
  void (*md_ctx_free)(void*) = nullptr;
  const void* (*sha256)() = nullptr;
  int (*digest_init_ex)(void*, const void*, void*) = nullptr;
  int (*digest_update)(void*, const void*, size_t) = nullptr;
  int (*digest_final_ex)(void*, unsigned char*, unsigned int*) = nullptr;
  std::string loadError;
};

const evpAPI& evp() {
  static evpAPI a;
  static std::once_flag once;
  std::call_once(once, [] {
    std::string why;
    void* lib = dynlib::Open({"libcrypto.so.3", "libcrypto.so"}, &why);
    if (!lib) {
      a.loadError = strfmt::Sprintf("the digest library (libcrypto) could not be loaded: %s", why);
      return;
    }
    bool ok = dynlib::Bind(lib, "EVP_MD_CTX_new", &a.md_ctx_new) && dynlib::Bind(lib, "EVP_MD_CTX_free", &a.md_ctx_free) &&
              dynlib::Bind(lib, "EVP_sha256", &a.sha256) && dynlib::Bind(lib, "EVP_DigestInit_ex", &a.digest_init_ex) &&
              dynlib::Bind(lib, "EVP_DigestUpdate", &a.digest_update) && dynlib::Bind(lib, "EVP_DigestFinal_ex", &a.digest_final_ex);
    if (!ok) {
      a.loadError = "the digest library (libcrypto) lacks a function the streamed digest needs";
      a.md_ctx_new = nullptr;
    }
  });
  return a;
}

}  // namespace

struct SHA256Stream::State {
  void* ctx = nullptr;
  ~State() {
    if (ctx) evp().md_ctx_free(ctx);
  }
};

SHA256Stream::SHA256Stream(std::unique_ptr<State> state) : state_(std::move(state)) {}
SHA256Stream::SHA256Stream(SHA256Stream&&) noexcept = default;
SHA256Stream& SHA256Stream::operator=(SHA256Stream&&) noexcept = default;
SHA256Stream::~SHA256Stream() = default;

Result<SHA256Stream> SHA256Stream::New() {
  const evpAPI& e = evp();
  if (!e.md_ctx_new) return Fail(errors::New(e.loadError));
  auto state = std::make_unique<State>();
  state->ctx = e.md_ctx_new();
  if (!state->ctx || e.digest_init_ex(state->ctx, e.sha256(), nullptr) != 1) {
    return Fail(errors::New("the SHA-256 digest could not be started"));
  }
  return SHA256Stream(std::move(state));
}

Error SHA256Stream::Update(std::string_view piece) {
  if (!state_ || !state_->ctx) return errors::New("the SHA-256 digest is already finished");
  if (evp().digest_update(state_->ctx, piece.data(), piece.size()) != 1) {
    return errors::New("the SHA-256 digest could not take more data");
  }
  return {};
}

Result<std::string> SHA256Stream::FinishHex() {
  if (!state_ || !state_->ctx) return Fail(errors::New("the SHA-256 digest is already finished"));
  unsigned char sum[SHA256_DIGEST_LENGTH];
  unsigned int len = 0;
  int rc = evp().digest_final_ex(state_->ctx, sum, &len);
  state_.reset();
  if (rc != 1 || len != sizeof sum) return Fail(errors::New("the SHA-256 digest could not be finished"));
  return hex(sum, len);
}

std::string SHA1Hex(std::string_view data) {
  SHA_CTX ctx;
  SHA1_Init(&ctx);
  SHA1_Update(&ctx, data.data(), data.size());
  unsigned char sum[SHA_DIGEST_LENGTH];
  SHA1_Final(sum, &ctx);
  return hex(sum, sizeof sum);
}

std::string SHA256Hex(std::string_view data) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data.data(), data.size());
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256_Final(sum, &ctx);
  return hex(sum, sizeof sum);
}

}  // namespace zun::digest
