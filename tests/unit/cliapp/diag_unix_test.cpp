// Diagnosis rules on unix: document roots with unix paths, and certificate
// end dates read from files the openssl program writes.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "../testutil.h"
#include "cliapp/app.h"
#include "cliapp/diag.h"

namespace zun::cliapp {
namespace {

using testutil::TempDir;

TEST(DiagChecks, DocumentRoot) {
  struct Case {
    std::string docroot, publicPath, want;
  };
  const Case cases[] = {
      {"", "", "/s/public"},
      {"", "web/./dist/", "/s/web/dist"},
      {"/var/www/x", "other", "/var/www/x"},
      {"../shared", "", "/shared"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveDocroot("/s", c.docroot, c.publicPath), c.want);
}

TEST(DiagChecks, CertificateEndDateFromTheFirstCertificateBlock) {
  TempDir dir;
  std::string key = dir / "k.pem", cert = dir / "c.pem";
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + cert +
                         " -subj /CN=a.test -days 30 2>/dev/null")
                            .c_str()),
            0);
  std::string both = dir / "both.pem";
  std::ofstream(both) << testutil::readText(key) << testutil::readText(cert);
  auto end = certNotAfter(both);
  ASSERT_TRUE(end) << end.error().Message();
  int64_t now = std::time(nullptr);
  EXPECT_GT(*end, now + 29 * 86400);
  EXPECT_LE(*end, now + 30 * 86400 + 60);
  std::ofstream(dir / "key-only.pem") << testutil::readText(key);
  EXPECT_EQ(certNotAfter(dir / "key-only.pem").error().Message(), "no CERTIFICATE block found");
  std::ofstream(dir / "bad.pem") << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  EXPECT_FALSE(certNotAfter(dir / "bad.pem"));
  EXPECT_TRUE(errors::IsNotExist(certNotAfter(dir / "missing.pem").error()));
  EXPECT_EQ(formatDateUTC(0), "1970-01-01");
  EXPECT_EQ(formatDateUTC(1796083199), "2026-11-30");
}

// A web-server line belongs to an earlier state when it was written before
// the components last started or changed, or before a later change of the
// workspace file it names (a mode mended since it was refused).
TEST(DiagLogs, EarlierLines) {
  TempDir dir;
  std::string home = dir.path() + "/zun";
  std::filesystem::create_directories(home + "/domains/a/web/public");
  std::string page = home + "/domains/a/web/public/index.html";
  std::ofstream(page) << "x";
  auto stamp = [](std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", std::localtime(&tt));
    return std::string(buf);
  };
  auto now = std::chrono::system_clock::now();
  int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::string old = stamp(now - std::chrono::seconds(30));
  std::string later = stamp(now + std::chrono::seconds(30));
  std::string refused = " [error] 7#7: *1 open() \"" + page + "\" failed (13: Permission denied)";
  std::string outside = " [error] 7#7: *1 open() \"" + dir.path() + "/other\" failed (2: No such file)";
  std::ofstream(dir.path() + "/other") << "y";
  struct Case {
    const char* name;
    std::string line;
    int64_t since;
    bool earlier;
  };
  const Case cases[] = {
      {"before a start", old + " [error] 7#7: upstream refused", nowMs, true},
      {"after every start", later + " [error] 7#7: upstream refused", nowMs, false},
      {"nothing known to have started", old + " [error] 7#7: upstream refused", 0, false},
      {"no stamp", "PHP message: something", nowMs, false},
      {"a workspace file changed since", old + refused, 0, true},
      {"the file unchanged since", later + refused, 0, false},
      {"a file outside the workspace", old + outside, 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(lineIsEarlier(c.line, c.since, home), c.earlier) << c.name;
}

}  // namespace
}  // namespace zun::cliapp
