// SHA-1 and SHA-256 digests written as lower-case hexadecimal text. The
// platform's own implementation sits in digest_<platform>.cpp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zun::digest {

std::string SHA1Hex(std::string_view data);
std::string SHA256Hex(std::string_view data);
// Bytes as lower-case hexadecimal text.
std::string Hex(const unsigned char* bytes, size_t len);

}  // namespace zun::digest
