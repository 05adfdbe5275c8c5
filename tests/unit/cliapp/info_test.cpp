// The line cut of info's process-manager dumps.
#include <gtest/gtest.h>

#include "cliapp/app.h"
#include "cliapp/info_internal.h"

namespace zun::cliapp {
namespace {

TEST(Info, TruncateLines) {
  struct Case {
    std::string text;
    size_t max;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a\nb\nc\n\n\n", 25, "a\nb\nc"},  // trailing line feeds go
      {"a\nb\nc\nd\n", 2, "a\nb"},        // the first lines stay, nothing marks the cut
      {"a\nb\n", 2, "a\nb"},
      {"a\n\nb\n", 2, "a\n"},  // inner empty lines count
      {"  indented\r\n", 25, "  indented\r"},
      {"", 25, ""},
      {"\n\n", 25, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(truncateLines(c.text, c.max), c.want) << c.text;
  std::string sixty;
  for (int i = 1; i <= 60; ++i) sixty += "line " + std::to_string(i) + "\n";
  std::string cut = truncateLines(sixty, maxDumpLines);
  EXPECT_EQ(std::count(cut.begin(), cut.end(), '\n'), 24);
  EXPECT_TRUE(cut.ends_with("\nline 25")) << cut;
}

}  // namespace
}  // namespace zun::cliapp
