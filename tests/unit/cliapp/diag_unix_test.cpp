// Diagnosis rules on unix: document roots with unix paths, and certificate
// end dates read from files the openssl program writes.
#include <gtest/gtest.h>

#include <ctime>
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

}  // namespace
}  // namespace zun::cliapp
