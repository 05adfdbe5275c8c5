#include "templates/templates.h"

#include <gtest/gtest.h>

namespace zun::templates {
namespace {

struct Entry {
  const char* group;
  const char* name;
  size_t size;
};

// The tree's files and their sizes in bytes.
const Entry kTree[] = {
    {"nginx", "default.conf", 601},
    {"nginx", "static.conf", 112},
    {"nginx", "php.conf", 566},
    {"nginx", "go.conf", 472},
    {"nginx", "node.conf", 472},
    {"nginx", "python.conf", 472},
    {"apache", "default.conf", 591},
    {"apache", "static.conf", 178},
    {"apache", "php.conf", 301},
    {"apache", "go.conf", 114},
    {"apache", "node.conf", 114},
    {"apache", "python.conf", 114},
    {"webserver/nginx", "http.conf", 557},
    {"webserver/nginx", "http_redirect.conf", 1177},
    {"webserver/nginx", "https.conf", 529},
    {"webserver/apache", "http.conf", 466},
    {"webserver/apache", "https.conf", 434},
};

TEST(Get, EveryTemplateHasItsSize) {
  for (const auto& e : kTree) {
    auto text = Get(e.group, e.name);
    ASSERT_TRUE(text) << e.group << "/" << e.name << ": " << text.error().Message();
    EXPECT_EQ(text->size(), e.size) << e.group << "/" << e.name;
  }
  EXPECT_EQ(embeddedFiles().size(), std::size(kTree));
}

TEST(Get, TemplatesAreLinesOfText) {
  for (const auto& f : embeddedFiles()) {
    ASSERT_FALSE(f.data.empty()) << f.path;
    EXPECT_EQ(f.data.back(), '\n') << f.path;
    EXPECT_EQ(f.data.find('\t'), std::string_view::npos) << f.path;
    EXPECT_EQ(f.data.find('\r'), std::string_view::npos) << f.path;
  }
}

TEST(Get, ProxiedTypesShareOneText) {
  for (const char* group : {"nginx", "apache"}) {
    auto go = Get(group, "go.conf");
    ASSERT_TRUE(go);
    EXPECT_EQ(*Get(group, "node.conf"), *go) << group;
    EXPECT_EQ(*Get(group, "python.conf"), *go) << group;
  }
}

TEST(Get, MissingEntriesAndFolders) {
  struct Case {
    const char* group;
    const char* name;
    const char* message;
  };
  const Case cases[] = {
      {"nginx", ".conf", "template not found: nginx/.conf: open assets/nginx/.conf: no such file or directory"},
      {"nginx", "ruby.conf", "template not found: nginx/ruby.conf: open assets/nginx/ruby.conf: no such file or directory"},
      {"webserver", "nginx", "template not found: webserver/nginx: read assets/webserver/nginx: is a directory"},
      {"apache", "", "template not found: apache/: open assets/apache/: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto text = Get(c.group, c.name);
    ASSERT_FALSE(text) << c.group << "/" << c.name;
    EXPECT_EQ(text.error().Message(), c.message);
  }
}

TEST(Get, ServiceBlocksStartUnindentedAndLineUpAfter) {
  for (const char* group : {"nginx", "apache"}) {
    for (const char* type : {"static", "php", "go"}) {
      std::string text = *Get(group, std::string(type) + ".conf");
      EXPECT_NE(text.front(), ' ') << group << "/" << type;
      for (size_t at = text.find('\n'); at + 1 < text.size(); at = text.find('\n', at + 1)) {
        char next = text[at + 1];
        EXPECT_TRUE(next == '\n' || text.compare(at + 1, 4, "    ") == 0) << group << "/" << type << " at " << at;
      }
    }
  }
}

}  // namespace
}  // namespace zun::templates
