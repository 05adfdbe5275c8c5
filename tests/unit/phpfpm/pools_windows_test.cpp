// Windows manages no PHP-FPM installation: whatever php-fpm folders exist,
// no version is detected, and every pool step has its fixed answer.
#include <gtest/gtest.h>

#include "../windows_support.h"
#include "phpfpm/phpfpm.h"

namespace zun::phpfpm {
namespace {

using testutil::TempDir;

TEST(Pools, NoVersionIsDetectedWhateverFoldersExist) {
  TempDir dir;
  // Both known layouts, as a unix machine would have them.
  std::filesystem::create_directories(TempDir::fsPath(dir / "brew\\8.3\\php-fpm.d"));
  std::filesystem::create_directories(TempDir::fsPath(dir / "debian\\8.2\\fpm\\pool.d"));
  // The roots point at folders of both layouts that do exist, so the empty result does not come
  // from missing folders.
  SetRootsForTest({{dir / "brew"}, dir / "debian", dir / "run"});
  EXPECT_TRUE(DetectVersions().empty());
  EXPECT_FALSE(ResolveVersion("8.3").second);
  EXPECT_FALSE(ResolveVersion("8.2").second);
  // There is no fixture here, so the roots are reset by hand.
  SetRootsForTest(Roots{});
}

TEST(Pools, EveryStepHasItsFixedAnswer) {
  // The refusal shared by the pool, user and group steps; Start has a message of its own.
  const std::string noPools = "per-service php-fpm pools are not supported on Windows";
  Version v{"8.3", "C:\\php\\8.3\\php-fpm.d", "C:\\php\\run", "C:\\php\\php-fpm.exe", "php@8.3", Manager::Homebrew};
  Pool pool{"com-example", "shop", v, "zun_com-example_shop", "zun_com-example_shop", "", "", {}, {}, "C:\\zun"};

  struct Case {
    std::string op;
    Error err;
    std::string want;  // "" for success
  };
  // Each call runs once while the table is built; the two removals return no error, and every
  // other step fails with its fixed message.
  const Case cases[] = {
      {"WritePool", WritePool(pool), noPools},
      {"EnsureUser", EnsureUser("zun_com-example_shop"), noPools},
      {"ReapplyGroupAccess", ReapplyGroupAccess("C:\\w\\public", "zun_com-example_shop"), noPools},
      {"Start", Start(v), "php-fpm is not supported on Windows"},
      {"RemovePool", RemovePool(v, "com-example", "shop", "C:\\zun"), ""},
      {"RemoveUser", RemoveUser("zun_com-example_shop"), ""},
  };
  for (const auto& c : cases) {
    if (c.want.empty()) {
      EXPECT_FALSE(c.err) << c.op << ": " << c.err.Message();
    } else {
      ASSERT_TRUE(c.err) << c.op;
      EXPECT_EQ(c.err.Message(), c.want) << c.op;
    }
  }
  // This result carries a value or an error; here it carries the same refusal as an error.
  auto group = GrantGroupAccess("C:\\w\\public", "zun_com-example_shop");
  ASSERT_FALSE(group.has_value());
  EXPECT_EQ(group.error().Message(), noPools);
  // The status checks answer false rather than returning an error.
  EXPECT_FALSE(IsRunning(v));
  EXPECT_FALSE(PoolAlive(v, "com-example", "shop"));
}

}  // namespace
}  // namespace zun::phpfpm
