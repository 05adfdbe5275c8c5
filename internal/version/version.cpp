#include "version.h"

#include <charconv>
#include <cstring>

#ifndef ZUN_BUILD
#define ZUN_BUILD ""
#endif

namespace zun::version {

const char* const Build = ZUN_BUILD;

std::optional<int> BuildNumber() {
  const char* b = Build;
  size_t n = std::strlen(b);
  if (n == 0) return std::nullopt;
  int value = 0;
  auto [ptr, ec] = std::from_chars(b, b + n, value);
  if (ec != std::errc() || ptr != b + n) return std::nullopt;
  return value;
}

}  // namespace zun::version
