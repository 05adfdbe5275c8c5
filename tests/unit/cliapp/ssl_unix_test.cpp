// The sync record's time in zones named the way unix names them.
#include <gtest/gtest.h>

#include <ctime>

#include "../testutil.h"
#include "cliapp/ssl_internal.h"

namespace zun::cliapp {
namespace {

TEST(SSLRules, SyncTimeIsRFC3339) {
  const std::time_t t = 1893553445;  // 2030-01-02T03:04:05Z
  {
    testutil::ScopedEnv tz("TZ", "UTC");
    tzset();
    EXPECT_EQ(rfc3339Local(t), "2030-01-02T03:04:05Z");
  }
  {
    testutil::ScopedEnv tz("TZ", "Asia/Kolkata");
    tzset();
    EXPECT_EQ(rfc3339Local(t), "2030-01-02T08:34:05+05:30");
  }
  {
    testutil::ScopedEnv tz("TZ", "America/New_York");
    tzset();
    EXPECT_EQ(rfc3339Local(t), "2030-01-01T22:04:05-05:00");
  }
  tzset();
}

}  // namespace
}  // namespace zun::cliapp
