/*
 * Reports the build number and the compile-time target platform. BuildNumber parses the Build
 * text, and the platform names are picked by preprocessor tests, so each binary returns fixed
 * strings.
 */
#include "version.h"

#include <charconv>
#include <cstring>

#ifndef ZUN_BUILD
// Without ZUN_BUILD the text is empty, and BuildNumber then gives nullopt.
#define ZUN_BUILD ""
#endif

namespace zun::version {

const char* const Build = ZUN_BUILD;

std::optional<int> BuildNumber() {
  const char* b = Build;
  size_t n = std::strlen(b);
  if (n == 0) return std::nullopt;
  int value = 0;
  // The whole text must parse: "12a" stops early and fails, and a value beyond int's range gives
  // an error code. from_chars accepts a leading minus, so "-5" gives -5.
  auto [ptr, ec] = std::from_chars(b, b + n, value);
  if (ec != std::errc() || ptr != b + n) return std::nullopt;
  return value;
}

std::string_view TargetOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string_view TargetArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__powerpc64__)
  return "ppc64";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__loongarch64)
  return "loong64";
#else
  return "unknown";
#endif
}

std::string_view OSDisplayName() {
#if defined(_WIN32)
  return "Windows";
#elif defined(__APPLE__)
  return "macOS";
#else
  return "Linux";
#endif
}

}  // namespace zun::version
