/*
 * Turns a digest's raw bytes into lower-case hexadecimal text, two characters per byte, high
 * nibble first.
 */
#include "digest.h"

namespace zun::digest {

std::string Hex(const unsigned char* sum, size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (size_t i = 0; i < len; ++i) {
    out += digits[sum[i] >> 4];
    out += digits[sum[i] & 0x0f];
  }
  return out;
}

}  // namespace zun::digest
