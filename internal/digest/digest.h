// SHA-1 and SHA-256 digests written as lower-case hexadecimal text, one-shot
// and streamed (SHA256Stream, for a download fed piece by piece). The
// platform's own implementation sits in digest_<platform>.cpp: libcrypto's EVP
// through libcrypto::Resolve on unix, bcrypt.dll on Windows.
//
// Invariant: Load reports a missing library (the certificate copy checks it
// before anything else); a one-shot digest asked for without the library ends
// the run with that error.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace zun::digest {

// Readies the implementation (on Linux, loads libcrypto at the first call).
// A caller that can report an error checks it before hashing; the error
// names the library that is missing.
Error Load();

// Without the implementation (Load failed) these end the run with Load's
// error, as main would report it: no digest is ever made up.
std::string SHA1Hex(std::string_view data);
std::string SHA256Hex(std::string_view data);
// Bytes as lower-case hexadecimal text.
std::string Hex(const unsigned char* bytes, size_t len);

// SHA-256 of data fed piece by piece, for what is too large to hold (a
// downloaded archive). The library behind it is loaded at the first New, so
// it can fail.
class SHA256Stream {
 public:
  static Result<SHA256Stream> New();
  SHA256Stream(SHA256Stream&&) noexcept;
  SHA256Stream& operator=(SHA256Stream&&) noexcept;
  ~SHA256Stream();

  Error Update(std::string_view piece);
  // The digest of everything fed so far, as lower-case hexadecimal text;
  // the stream is spent afterwards.
  Result<std::string> FinishHex();

 private:
  struct State;
  explicit SHA256Stream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zun::digest
