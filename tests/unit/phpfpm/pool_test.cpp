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

// What php-fpm's test says when it fails: its errors without their time
// stamps, and PHP's own reader's lines.
TEST(ErrorLines, ErrorsAndPHPsLines) {
  EXPECT_EQ(ErrorLines("[15-Dec-2026 10:00:00] ERROR: [/etc/php/8.2/fpm/pool.d/x.conf:14] unknown entry 'no_such_entry'\n"
                       "[15-Dec-2026 10:00:00] ERROR: failed to post process the configuration\n"
                       "[15-Dec-2026 10:00:00] ERROR: FPM initialization failed\n"),
            (std::vector<std::string>{"ERROR: [/etc/php/8.2/fpm/pool.d/x.conf:14] unknown entry 'no_such_entry'",
                                      "ERROR: failed to post process the configuration",
                                      "ERROR: FPM initialization failed"}));
  EXPECT_EQ(ErrorLines("PHP:  syntax error, unexpected '=' in /etc/php/8.2/fpm/pool.d/y.conf on line 3\n\n"
                       "[15-Dec-2026 10:00:00] ERROR: failed to load configuration file '/etc/php/8.2/fpm/php-fpm.conf'\n"),
            (std::vector<std::string>{"PHP:  syntax error, unexpected '=' in /etc/php/8.2/fpm/pool.d/y.conf on line 3",
                                      "ERROR: failed to load configuration file '/etc/php/8.2/fpm/php-fpm.conf'"}));
  EXPECT_EQ(ErrorLines("  something else went wrong  \n\n"), (std::vector<std::string>{"something else went wrong"}));
}

}  // namespace
}  // namespace zun::phpfpm
