// The pure pieces of version, env and doctor: the release tag, the commit
// text, the program path, the distribution name, the engine words and the
// document-root rule.
#include <gtest/gtest.h>

#include "cliapp/app.h"
#include "cliapp/version_internal.h"

namespace zun::cliapp {
namespace {

// releaseTagFor appends a known build number as "-b<n>", so 74 gives "v1.0.2-b74". With no number,
// the tag says the build is unknown and names the build script.
TEST(VersionReport, ReleaseTagWithAndWithoutBuildNumber) {
  EXPECT_EQ(releaseTagFor(74), "v1.0.2-b74");
  EXPECT_EQ(releaseTagFor(std::nullopt), "v1.0.2 (build unknown -- not built by scripts/build.sh)");
}

// The commit text is the first seven characters of the ID. "-dirty" is added when the flag is set,
// and the date goes in parentheses when it is non-empty. An ID shorter than seven characters, such
// as "abc", is kept whole. An empty ID gives "unknown" whatever the date and flag are.
TEST(VersionReport, CommitText) {
  struct Case {
    BuildRevisionInfo rev;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"0123456789abcdef", "2026-12-14T21:00:00Z", true}, "0123456-dirty (2026-12-14T21:00:00Z)"},
      {{"0123456789abcdef", "2026-12-14T21:00:00Z", false}, "0123456 (2026-12-14T21:00:00Z)"},
      {{"0123456789abcdef", "", true}, "0123456-dirty"},
      {{"0123456789abcdef", "", false}, "0123456"},
      {{"abc", "", false}, "abc"},
      {{"", "2026-12-14T21:00:00Z", true}, "unknown"},
  };
  // The ID is streamed so that a failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(formatCommitFrom(c.rev), c.want) << c.rev.ID;
}

// Only PRETTY_NAME counts. Single or double quotes are stripped, a trailing CR is dropped, and
// backslash escapes are resolved. The last assignment wins. An escape byte is shown as the text
// "\x1b". A missing or empty value reports the name as not known.
TEST(VersionReport, DistributionFromOSRelease) {
  struct Case {
    std::string text;
    std::string name;
    bool known;
  };
  const std::vector<Case> cases = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)", true},
      {"PRETTY_NAME='Alpine Linux v3.19'\n", "Alpine Linux v3.19", true},
      {"PRETTY_NAME=Plain\r\n", "Plain", true},
      {"PRETTY_NAME=\"Say \\\"hi\\\"\"\n", "Say \"hi\"", true},
      {"PRETTY_NAME=\"Old\"\nPRETTY_NAME=\"New\"\n", "New", true},
      {"PRETTY_NAME=\"\x1b[31mred\"\n", "\\x1b[31mred", true},
      {"NAME=Debian\n", "", false},
      {"PRETTY_NAME=\"\"\n", "", false},
  };
  for (const auto& c : cases) {
    auto [name, known] = osReleasePrettyName(c.text);
    EXPECT_EQ(name, c.name) << c.text;
    EXPECT_EQ(known, c.known) << c.text;
  }
}

// Keys come out in a fixed order. An empty Distro leaves the "distro" key out entirely; once it is
// set, the key sits between "os" and "build".
TEST(VersionReport, JSONKeysInOrderAndDistroOnlyWhenSet) {
  versionReport r{1, "ZUN Host", "1.0.2", "v1.0.2-b1", "unknown", "Linux", "", "linux/amd64", "/bin/zun", false};
  EXPECT_EQ(jsonio::Marshal(toJSON(r)),
            "{\n  \"schema\": 1,\n  \"product\": \"ZUN Host\",\n  \"version\": \"1.0.2\",\n  \"release\": "
            "\"v1.0.2-b1\",\n  \"commit\": \"unknown\",\n  \"os\": \"Linux\",\n  \"build\": \"linux/amd64\",\n  "
            "\"bin\": \"/bin/zun\",\n  \"workspace_initialized\": false\n}");
  r.Distro = "Debian";
  EXPECT_NE(jsonio::Marshal(toJSON(r)).find("\"os\": \"Linux\",\n  \"distro\": \"Debian\",\n  \"build\""),
            std::string::npos);
}

// Labels match only in their exact case, so lowercase "mysql" maps to no engine, just like
// "Unknown".
TEST(Env, EngineWordsForDetectedLabels) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"MySQL", "mysql"},           {"MariaDB", "mariadb"}, {"PostgreSQL", "postgresql"},
      {"SQL Server", "sqlserver"}, {"SQLite", "sqlite"},   {"Unknown", ""},
      {"mysql", ""},
  };
  for (const auto& [label, engine] : cases) EXPECT_EQ(engineForLabel(label), engine) << label;
}

// The result uses POSIX single quoting. Each embedded quote closes the string, is written as \',
// and then the string reopens.
TEST(Doctor, ShellQuotedRoot) {
  EXPECT_EQ(shellQuote("/srv/zun"), "'/srv/zun'");
  EXPECT_EQ(shellQuote("/tmp/it's here"), "'/tmp/it'\\''s here'");
}

}  // namespace
}  // namespace zun::cliapp
