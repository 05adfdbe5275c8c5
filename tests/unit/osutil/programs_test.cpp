// The version line of a program's output (both builds).
#include <gtest/gtest.h>

#include "osutil/osutil.h"

namespace zun::osutil {
namespace {

TEST(VersionLine, TakesTheLineThatNamesTheVersion) {
  struct Case {
    const char* output;
    const char* want;
  };
  const Case cases[] = {
      // apache2ctl as an ordinary user: its lock folder's chown fails first.
      {"chown: changing ownership of '/var/lock/apache2': Operation not permitted\n"
       "Server version: Apache/2.4.62 (Debian)\nServer built:   2024-10-04T15:21:08\n",
       "Server version: Apache/2.4.62 (Debian)"},
      // mariadbd's start-up warning carries a time stamp with digits.
      {"2026-12-15 10:11:12.123 0 [Warning] failed to retrieve the MAC address\n"
       "/usr/sbin/mariadbd  Ver 10.11.6-MariaDB-0+deb12u1 for debian-linux-gnu on x86_64\n",
       "/usr/sbin/mariadbd  Ver 10.11.6-MariaDB-0+deb12u1 for debian-linux-gnu on x86_64"},
      // zip prints its copyright before its version.
      {"Copyright (c) 1990-2008 Info-ZIP - Type 'zip \"-L\"' for software license.\r\n"
       "This is Zip 3.0 (July 5th 2008), by Info-ZIP.\r\n",
       "This is Zip 3.0 (July 5th 2008), by Info-ZIP."},
      {"\n  nginx version: nginx/1.22.1  \n", "nginx version: nginx/1.22.1"},
      {"v20.19.2\n", "v20.19.2"},
      {"go version go1.19.8 linux/amd64\n", "go version go1.19.8 linux/amd64"},
      // No line names a number with a dot: the first line with content.
      {"\n \ninstalled somewhere\nsecond\n", "installed somewhere"},
      {"error: cannot run 1.2\n", "error: cannot run 1.2"},
      {" \n\t\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(VersionLine(c.output), c.want) << c.output;
}

}  // namespace
}  // namespace zun::osutil
