// Pool names, the same on every platform (the digest is the platform's own
// SHA-1).
#include <gtest/gtest.h>

#include "phpfpm/phpfpm.h"

namespace zun::phpfpm {
namespace {

TEST(PoolName, ShortenedPast32BytesWithTheDigest) {
  struct Case {
    std::string service;
    std::string name;
  } cases[] = {
      {"abcdefghijklmnop", "zun_com-example_abcdefghijklmnop"},  // 32 bytes: unchanged
      {"abcdefghijklmnopq", "zun_com-example_abcdefghi_d3b33a"},  // 33
      {"abcdefghijklmnopqr", "zun_com-example_abcdefghi_131300"},  // 34
      {"abcdefghizzzzzzzz", "zun_com-example_abcdefghi_46b45a"},  // shares 25 bytes with the 33-byte one
      {"a", "zun_com-example_a"},
  };
  for (const auto& c : cases) {
    std::string name = PoolName("com-example", c.service);
    EXPECT_EQ(name, c.name) << c.service;
    EXPECT_LE(name.size(), 32u);
  }
  EXPECT_NE(PoolName("com-example", "abcdefghijklmnopq"), PoolName("com-example", "abcdefghizzzzzzzz"));
}

}  // namespace
}  // namespace zun::phpfpm
