// The digests on OpenSSL's libcrypto, loaded at the first digest (see
// libcrypto.h): the one-shot ones through EVP_Digest, the streamed one
// through an EVP context.
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "digest.h"
#include "libcrypto/libcrypto.h"

namespace zun::digest {
namespace {

// Room for the largest digest EVP can write; sumHex's buffer has this size whichever algorithm it
// is handed.
constexpr unsigned kMaxDigest = 64;  // EVP_MAX_MD_SIZE
constexpr unsigned kSHA256Size = 32;

// The functions used; EVP_MD, EVP_MD_CTX and ENGINE stay opaque.
struct EvpAPI {
  // Each pointer stays null until Resolve fills it; loadError keeps what Resolve returned, and
  // every caller checks it before calling any pointer.
  const void* (*sha1)() = nullptr;
  const void* (*sha256)() = nullptr;
  int (*digest)(const void*, size_t, unsigned char*, unsigned int*, const void*, void*) = nullptr;
  void* (*md_ctx_new)() = nullptr;
  void (*md_ctx_free)(void*) = nullptr;
  int (*digest_init_ex)(void*, const void*, void*) = nullptr;
  int (*digest_update)(void*, const void*, size_t) = nullptr;
  int (*digest_final_ex)(void*, unsigned char*, unsigned int*) = nullptr;
  Error loadError;
};

const EvpAPI& api() {
  static EvpAPI a;
  static std::once_flag once;
  // call_once resolves the symbols once per process, even when threads hash at the same time;
  // later calls only return the filled table.
  std::call_once(once, [] {
    a.loadError = libcrypto::Resolve({{"EVP_sha1", &a.sha1},
                                      {"EVP_sha256", &a.sha256},
                                      {"EVP_Digest", &a.digest},
                                      {"EVP_MD_CTX_new", &a.md_ctx_new},
                                      {"EVP_MD_CTX_free", &a.md_ctx_free},
                                      {"EVP_DigestInit_ex", &a.digest_init_ex},
                                      {"EVP_DigestUpdate", &a.digest_update},
                                      {"EVP_DigestFinal_ex", &a.digest_final_ex}});
  });
  return a;
}

// Prints the error and ends the process with status 1, so a one-shot digest never returns a sum it
// could not compute.
[[noreturn]] void fatal(const Error& err) {
  std::fprintf(stderr, "ERROR: %s\n", err.Message().c_str());
  std::exit(1);
}

std::string sumHex(const void* (*algorithm)(), std::string_view data) {
  const EvpAPI& a = api();
  if (a.loadError) fatal(a.loadError);
  unsigned char sum[kMaxDigest];
  unsigned int len = 0;
  // The algorithm comes from calling the resolved EVP_sha1 or EVP_sha256 getter; the null last
  // argument asks for no engine, and 1 means success.
  if (a.digest(data.data(), data.size(), sum, &len, algorithm(), nullptr) != 1) {
    fatal(Errorf("%s: the digest could not be computed", libcrypto::kLibraryName));
  }
  return Hex(sum, len);
}

}  // namespace

// The first call triggers the one-time resolve, so a caller can report a missing library here
// instead of being ended by fatal.
Error Load() { return api().loadError; }

// The getter pointer is read before sumHex checks loadError, but it is only called after that
// check passes.
std::string SHA1Hex(std::string_view data) { return sumHex(api().sha1, data); }
std::string SHA256Hex(std::string_view data) { return sumHex(api().sha256, data); }

struct SHA256Stream::State {
  void* ctx = nullptr;
  // Freeing happens whenever State is destroyed, so the reset in FinishHex also releases the
  // context.
  ~State() {
    if (ctx) api().md_ctx_free(ctx);
  }
};

SHA256Stream::SHA256Stream(std::unique_ptr<State> state) : state_(std::move(state)) {}
SHA256Stream::SHA256Stream(SHA256Stream&&) noexcept = default;
SHA256Stream& SHA256Stream::operator=(SHA256Stream&&) noexcept = default;
SHA256Stream::~SHA256Stream() = default;

Result<SHA256Stream> SHA256Stream::New() {
  const EvpAPI& e = api();
  // Unlike the one-shot digests, a missing library comes back as an error instead of ending the
  // run.
  if (e.loadError) return Fail(e.loadError);
  auto state = std::make_unique<State>();
  state->ctx = e.md_ctx_new();
  // On failure the State destructor frees any context already made.
  if (!state->ctx || e.digest_init_ex(state->ctx, e.sha256(), nullptr) != 1) {
    return Fail(errors::New("the SHA-256 digest could not be started"));
  }
  return SHA256Stream(std::move(state));
}

Error SHA256Stream::Update(std::string_view piece) {
  // A moved-from or finished stream has no state_, so it reports being finished.
  if (!state_ || !state_->ctx) return errors::New("the SHA-256 digest is already finished");
  if (api().digest_update(state_->ctx, piece.data(), piece.size()) != 1) {
    return errors::New("the SHA-256 digest could not take more data");
  }
  return {};
}

Result<std::string> SHA256Stream::FinishHex() {
  if (!state_ || !state_->ctx) return Fail(errors::New("the SHA-256 digest is already finished"));
  unsigned char sum[kSHA256Size];
  unsigned int len = 0;
  int rc = api().digest_final_ex(state_->ctx, sum, &len);
  // State is dropped before the result is checked, so the stream is spent whether or not finishing
  // worked.
  state_.reset();
  // Besides the return code, the length must be the 32 bytes of a SHA-256 sum.
  if (rc != 1 || len != sizeof sum) return Fail(errors::New("the SHA-256 digest could not be finished"));
  return Hex(sum, len);
}

}  // namespace zun::digest
