// Without libcrypto: the error names the library, and a digest asked for
// anyway ends the run with that error rather than making one up. Each case
// runs in a fresh process (the library is loaded once per run) with the
// library replaced by an empty file in a private mount namespace.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "digest/digest.h"

namespace zun::digest {
namespace {

// The file the loader would open, found the way it is: through the cache.
std::string libraryFile() {
  FILE* p = popen("ldconfig -p | awk '$1 == \"libcrypto.so.3\" && /x86-64|x86_64|64bit/ {print $NF; exit}'", "r");
  if (!p) return "";
  char buf[4096] = {0};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  pclose(p);
  std::string path(buf, n);
  while (!path.empty() && path.back() == '\n') path.pop_back();
  return path;
}

// In the (forked) death-test child: hides the library from this process.
void hideLibrary(const std::string& path) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("/dev/null", path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    std::perror("hiding libcrypto");
    std::_Exit(3);
  }
}

class WithoutLibcrypto : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    path = libraryFile();
    if (path.empty() || !std::filesystem::exists(path)) GTEST_SKIP() << "libcrypto.so.3 is not in the loader cache";
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: nothing loaded yet
  }
  std::string path;
};

TEST_F(WithoutLibcrypto, LoadNamesTheLibrary) {
  EXPECT_EXIT(
      {
        hideLibrary(path);
        Error err = Load();
        std::fprintf(stderr, "[%s]", err ? err.Message().c_str() : "loaded");
        std::exit(err ? 7 : 0);
      },
      ::testing::ExitedWithCode(7),
      "\\[OpenSSL's crypto library libcrypto\\.so\\.3 could not be loaded: [^]]*libcrypto\\.so\\.3[^]]*\\]");
}

TEST_F(WithoutLibcrypto, DigestEndsTheRunWithTheError) {
  for (auto hash : {SHA1Hex, SHA256Hex}) {
    EXPECT_EXIT(
        {
          hideLibrary(path);
          std::string sum = hash("abc");
          std::fprintf(stderr, "made up %s", sum.c_str());
          std::exit(0);
        },
        ::testing::ExitedWithCode(1), "^ERROR: OpenSSL's crypto library libcrypto\\.so\\.3 could not be loaded: ");
  }
}

}  // namespace
}  // namespace zun::digest
