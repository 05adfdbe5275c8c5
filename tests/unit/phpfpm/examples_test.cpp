/*
 * Checks the php.ini and php-fpm.ini example texts two ways. Each must match its golden file byte
 * for byte. Each must also be comments only: every line starts with a semicolon, and both parsers
 * read no setting from it.
 */
#include <gtest/gtest.h>

#include "phpfpm/phpfpm.h"
#include "strfmt/strfmt.h"
#include "test_support.h"

namespace zun::phpfpm {
namespace {

// Joins the directory named by ZUN_PHPFPM_GOLDEN_DIR with the file name and returns that file's
// whole text.
std::string golden(const std::string& name) { return test::ReadFile(std::string(ZUN_PHPFPM_GOLDEN_DIR) + "/" + name); }

TEST(Examples, GoldenFiles) {
  EXPECT_EQ(renderPHPSettingsExample("/srv/zun/domains/com-example/app/.zun/php.ini", "8.3"),
            golden("php.ini.example"));
  EXPECT_EQ(renderPHPPoolSettingsExample("/srv/zun/domains/com-example/app/.zun/php-fpm.ini", "8.3"),
            golden("php-fpm.ini.example"));
}

// Every line is a comment, so a copy saved as the real file sets nothing.
TEST(Examples, CommentsOnlySoACopySetsNothing) {
  for (const auto& text : {renderPHPSettingsExample("/x/.zun/php.ini", "8.2"),
                           renderPHPPoolSettingsExample("/x/.zun/php-fpm.ini", "8.2")}) {
    ASSERT_TRUE(strfmt::HasSuffix(text, "\n"));
    // The trailing line feed, required just above, is cut before splitting so the last piece split
    // off is a real line rather than nothing.
    for (const auto& line : strfmt::Split(text.substr(0, text.size() - 1), "\n")) {
      EXPECT_TRUE(strfmt::HasPrefix(line, ";")) << line;
    }
    auto settings = ParseSettings(text);
    ASSERT_TRUE(settings);
    EXPECT_TRUE(settings->empty());
    auto pool = ParsePoolSettings(text);
    ASSERT_TRUE(pool);
    EXPECT_TRUE(pool->empty());
  }
}

}  // namespace
}  // namespace zun::phpfpm
