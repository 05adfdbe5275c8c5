#include "version/version.h"

#include <gtest/gtest.h>

#include <string>

namespace zun::version {
namespace {

TEST(Version, BuildNumberMatchesBuildText) {
  std::string build = Build;
  auto n = BuildNumber();
  if (build.empty()) {
    EXPECT_FALSE(n.has_value());
  } else {
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::to_string(*n), build);
  }
  EXPECT_EQ(ProductName, "ZUN Host");
  EXPECT_EQ(Version, "1.0.2");
}

}  // namespace
}  // namespace zun::version
