// SHA-1 and SHA-256 digests written as lower-case hexadecimal text. The
// platform's own implementation sits in digest_<platform>.cpp.
#pragma once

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

}  // namespace zun::digest
