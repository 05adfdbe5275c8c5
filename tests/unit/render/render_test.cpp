#include "render/render.h"

#include <gtest/gtest.h>

namespace zun::render {
namespace {

TEST(Render, FillsPlaceholdersInOnePass) {
  struct Case {
    const char* name;
    std::string src;
    Vars vars;
    std::string want;
  };
  const Case cases[] = {
      {"empty map keeps everything", "a {{HOST}} b {{X}}", {}, "a {{HOST}} b {{X}}"},
      {"known keys", "server_name {{HOST}};\nport {{PORT}}", {{"HOST", "app.test"}, {"PORT", "3000"}},
       "server_name app.test;\nport 3000"},
      {"unknown key stays", "{{HOST}} {{OTHER}}", {{"HOST", "h"}}, "h {{OTHER}}"},
      {"other spellings stay", "{{host}} {{ HOST }} {HOST} {{HOST}", {{"HOST", "h"}},
       "{{host}} {{ HOST }} {HOST} {{HOST}"},
      {"value is not read again", "{{A}}", {{"A", "x{{B}}y"}, {"B", "no"}}, "x{{B}}y"},
      {"value holding its own placeholder", "{{HOST}}", {{"HOST", "{{HOST}}"}}, "{{HOST}}"},
      {"adjacent placeholders", "{{A}}{{B}}{{A}}", {{"A", "1"}, {"B", "2"}}, "121"},
      {"extra braces around", "{{{A}}}", {{"A", "v"}}, "{v}"},
      {"empty value leaves the indentation", "x\n    {{BLOCK}}\ny", {{"BLOCK", ""}}, "x\n    \ny"},
      {"placeholder at the end", "tail {{A}}", {{"A", "end"}}, "tail end"},
      {"unclosed placeholder", "{{A", {{"A", "v"}}, "{{A"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(c.src, c.vars), c.want) << c.name;
}

TEST(Render, KeyOrderDoesNotMatter) {
  Vars one{{"A", "{{B}}"}, {"B", "b"}, {"AB", "ab"}};
  EXPECT_EQ(Render("{{A}}{{B}}{{AB}}", one), "{{B}}bab");
}

}  // namespace
}  // namespace zun::render
