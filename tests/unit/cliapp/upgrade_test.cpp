#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "../testutil.h"
#include "cliapp/app.h"
#include "cliapp/upgrade_internal.h"
#include "digest/digest.h"
#include "http/http.h"
#include "version/version.h"

namespace zun::cliapp {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::writeText;

TEST(Upgrade, BaseURL) {
  struct Case {
    std::optional<std::string> env;
    std::string want;
  } cases[] = {
      {"https://example.com/dl", "https://example.com/dl"},
      {"https://example.com/dl/", "https://example.com/dl"},
      {"https://example.com/dl//", "https://example.com/dl/"},
      {"  \thttps://example.com/dl/ \n", "https://example.com/dl"},
      {"http://example.com/dl/", "http://example.com/dl"},  // refused later, before any request
      {"   ", "https://releases.zun.invalid/download"},
      {"", "https://releases.zun.invalid/download"},
      {"/", "https://releases.zun.invalid/download"},
      {std::nullopt, "https://releases.zun.invalid/download"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("ZUN_DOWNLOAD_BASE", c.env);
    EXPECT_EQ(baseURL(), c.want) << c.env.value_or("(unset)");
  }
  EXPECT_EQ(versionEndpoint("https://example.com/dl"), "https://example.com/dl/version.php?format=json");
}

// The base is checked before anything is asked: no connection is tried.
TEST(Upgrade, RedactedAddress) {
  struct Case {
    std::string url, shown;
  };
  for (const auto& c : std::vector<Case>{
           {"https://ops:s3cret@mirror.test/dl", "https://ops:xxxxx@mirror.test/dl"},
           {"https://ops:p@ss@mirror.test:8443/dl?x=@", "https://ops:xxxxx@mirror.test:8443/dl?x=@"},
           {"https://ops@mirror.test/dl", "https://ops@mirror.test/dl"},
           {"https://mirror.test/a:b@c", "https://mirror.test/a:b@c"},
           {"https://mirror.test", "https://mirror.test"},
           {"not a url", "not a url"},
       }) {
    EXPECT_EQ(http::Redacted(c.url), c.shown) << c.url;
  }
}

TEST(Upgrade, PlainHTTPBaseRefused) {
  for (const char* base : {"http://127.0.0.1:1/dl", "ftp://example.com", "example.com/dl"}) {
    ScopedEnv env("ZUN_DOWNLOAD_BASE", base);
    auto rel = fetchLatestRelease();
    ASSERT_FALSE(rel.has_value()) << base;
    EXPECT_EQ(rel.error().Message(), "only https:// download addresses are allowed");
  }
}

TEST(Upgrade, DecodeRelease) {
  auto rel = decodeRelease(R"({"TAG": "v1.0.3-b80", "version": "1.0.3", "build": 80, "tarball": "r/x.tar.gz",
                               "sha256": "r/SUMS", "extra": [1, 2]} trailing text is not read)");
  ASSERT_TRUE(rel.has_value()) << rel.error().Message();
  EXPECT_EQ(rel->Tag, "v1.0.3-b80");
  EXPECT_EQ(rel->Version, "1.0.3");
  EXPECT_EQ(rel->Build, 80);
  EXPECT_EQ(rel->Tarball, "r/x.tar.gz");
  EXPECT_EQ(rel->SHA256, "r/SUMS");

  struct Case {
    std::string body;
    std::string err;  // the start of the message
  } failures[] = {
      {R"({"tag": "t", "tarball": "x", "build": "80"})",
       "could not read the reply: json: cannot unmarshal string into field build of type int64"},
      {R"({"tag": "t", "tarball": "x", "build": 80.5})", "could not read the reply: json: cannot unmarshal number 80.5"},
      {R"({"tag": 3, "tarball": "x"})", "could not read the reply: json: cannot unmarshal number into field tag"},
      {R"(["t", "x"])", "could not read the reply: json: cannot unmarshal array into a release record"},
      {R"({"tag": "t", "tarball": "x)", "could not read the reply: "},
      {"", "could not read the reply: "},
      {R"({"tag": "", "tarball": "x"})", "the reply named no release"},
      {R"({"tag": "t", "version": "1.0.3"})", "the reply named no release"},
      {"null", "the reply named no release"},
  };
  for (const auto& c : failures) {
    auto got = decodeRelease(c.body);
    ASSERT_FALSE(got.has_value()) << c.body;
    EXPECT_TRUE(got.error().Message().starts_with(c.err)) << c.body << " -> " << got.error().Message();
  }
}

TEST(Upgrade, CompareRelease) {
  std::string v(version::Version);
  struct Case {
    std::string version;
    int64_t build;
    std::optional<int> installed;
    ReleaseComparison want;
  } cases[] = {
      {v, 74, 74, ReleaseComparison::Current},
      {v, 73, 74, ReleaseComparison::PublishedOlder},
      {v, 75, 74, ReleaseComparison::Other},
      {"1.0.1", 74, 74, ReleaseComparison::Other},
      {"1.1.0", 1, 74, ReleaseComparison::Other},
      {"v" + v, 74, 74, ReleaseComparison::Other},  // exact text only
      {v, 74, std::nullopt, ReleaseComparison::NoBuild},
      {"1.1.0", 1, std::nullopt, ReleaseComparison::NoBuild},
  };
  for (const auto& c : cases) {
    release rel{"tag", c.version, c.build, "x.tar.gz", ""};
    EXPECT_EQ(compareRelease(rel, c.installed), c.want) << c.version << " " << c.build;
  }
}

// Without a build number (release builds always carry one) the block says
// so, and cmdUpgrade warns before it asks.
TEST(Upgrade, ComparisonBlock) {
  ScopedEnv env("ZUN_DOWNLOAD_BASE", "https://example.com/dl/");
  osutil::StringWriter out, err;
  osutil::LineReader in("");
  App app(config::Config{}, &out, &err, &in);
  release rel{"v1.0.3-b80", "1.0.3", 80, "releases/v1.0.3-b80.tar.gz", ""};
  UpgradeModule(app).printUpgradeComparison(rel, std::nullopt);
  UpgradeModule(app).printUpgradeComparison(rel, 74);
  std::string v(version::Version);
  EXPECT_EQ(out.str(),
            "\nUpgrade\n-------\nInstalled : v" + v + " (build unknown)\nPublished : v1.0.3-b80\n"
            "Source    : https://example.com/dl/releases/v1.0.3-b80.tar.gz\n\n"
            "\nUpgrade\n-------\nInstalled : v" + v + "-b74\nPublished : v1.0.3-b80\n"
            "Source    : https://example.com/dl/releases/v1.0.3-b80.tar.gz\n\n");
  EXPECT_EQ(err.str(), "");
  // Texts from the site reach the terminal without their control characters.
  out.clear();
  release odd{"v1\x1b[2J", "1", 1, "x\ny.tar.gz", ""};
  UpgradeModule(app).printUpgradeComparison(odd, 74);
  EXPECT_NE(out.str().find("Published : v1\\x1b[2J\nSource    : https://example.com/dl/x\\x0ay.tar.gz\n"),
            std::string::npos)
      << out.str();
}

TEST(Upgrade, ChecksumFor) {
  TempDir dir;
  std::string sum(64, 'a');
  std::string other(64, 'b');
  struct Case {
    std::string name;
    std::string list;
    std::optional<std::string> want;  // nullopt: not covered
  } cases[] = {
      {"two blanks", sum + "  v1.tar.gz\n", sum},
      {"one blank, tab, CR", sum + "\tv1.tar.gz\r\n", sum},
      {"upper case kept as given", "ABCDEF  v1.tar.gz\n", "ABCDEF"},
      {"last line without line feed", other + "  v0.tar.gz\n" + sum + "  v1.tar.gz", sum},
      {"first line wins", sum + "  v1.tar.gz\n" + other + "  v1.tar.gz\n", sum},
      {"binary marker", sum + " *v1.tar.gz\n", std::nullopt},
      {"archive path", sum + "  releases/v1.tar.gz\n", std::nullopt},
      {"three fields", sum + "  v1.tar.gz  extra\n" + other + "  v1.tar.gz\n", other},
      {"name alone", "v1.tar.gz\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"overlong line skipped", std::string(2 << 20, 'x') + "  v1.tar.gz\n" + other + "  v1.tar.gz\n", other},
  };
  for (const auto& c : cases) {
    std::string path = dir / "list";
    writeText(path, c.list);
    auto got = checksumFor(path, "v1.tar.gz");
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), "the published checksum does not cover v1.tar.gz") << c.name;
    }
  }
  auto missing = checksumFor(dir / "absent", "v1.tar.gz");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "could not read the published checksum: open " + (dir / "absent") + ": no such file or directory");
}

TEST(Upgrade, FileSHA256) {
  TempDir dir;
  std::string data;
  for (int i = 0; i < 200000; ++i) data += static_cast<char>(i % 251);
  writeText(dir / "archive", data);
  auto sum = fileSHA256(dir / "archive");
  ASSERT_TRUE(sum.has_value()) << sum.error().Message();
  EXPECT_EQ(*sum, digest::SHA256Hex(data));
  writeText(dir / "empty", "");
  EXPECT_EQ(fileSHA256(dir / "empty").value_or(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_FALSE(fileSHA256(dir / "absent").has_value());
  EXPECT_FALSE(fileSHA256(dir.path()).has_value());
}

TEST(Upgrade, FindInstallScript) {
  TempDir dir;
  namespace fs = std::filesystem;
  // Files and the top level do not count; folders are taken in byte order
  // ("B" before "a"), and one whose install.sh is a folder is passed over.
  writeText(dir / "install.sh", "top");
  writeText(dir / "package.tar.gz", "");
  fs::create_directories(dir / "A/install.sh");
  writeText(dir / "B/install.sh", "b");
  writeText(dir / "a/install.sh", "a");
  fs::create_directories(dir / "0-empty");
  auto got = findInstallScript(dir.path());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, dir / "B/install.sh");

#ifndef _WIN32  // links need rights Windows does not give every account
  // An installer that is a link is passed over, also one that points to a
  // file of the folder itself: only a regular file inside counts.
  TempDir linked;
  writeText(linked / "outside.sh", "outside");
  fs::create_directories(linked / "a");
  fs::create_symlink(linked / "outside.sh", linked / "a/install.sh");
  fs::create_directories(linked / "b");
  fs::create_symlink("../outside.sh", linked / "b/install.sh");
  writeText(linked / "c/install.sh", "c");
  got = findInstallScript(linked.path());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, linked / "c/install.sh");
#endif

  TempDir none;
  writeText(none / "install.sh", "top");
  writeText(none / "docs/sub/install.sh", "two levels down");
  auto missing = findInstallScript(none.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "no install.sh inside the downloaded release");
  EXPECT_FALSE(findInstallScript(none / "absent").has_value());
}

}  // namespace
}  // namespace zun::cliapp
