// zun.exe's setup wizard under wine: the certificate step never records
// Let's Encrypt. Each case runs the whole wizard on a fresh profile (or
// over a saved configuration), with Enter for every question the input
// does not answer, and checks the menu, the warning and the saved file.
// No web server is installed here, so the wizard's web-server step
// offers skip.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "harness/harness.h"
#include "windows_harness.h"

namespace zun::e2e {
namespace {

namespace fs = std::filesystem;
using namespace winsupport;

void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

const std::string kFallback =
    "[WARN] letsencrypt is not available here (needs certbot, a non-Windows OS, and host_provider=nginx or apache). "
    "Falling back to self-signed.\n";

TEST(Setup, TheCertificateStepNeverRecordsLetsEncrypt) {
  struct Case {
    std::string name;
    std::string savedConfig;  // written before the run; "" for none
    bool certbot;
    std::string input;
    std::string def;  // the certificate question's default
    bool warns;
    std::string recorded;
  } cases[] = {
      {"production, Enter", "", false, "1\n", "2", true, "self-signed"},
      {"certbot installed, answer 2", "", true, "2\n\n\n2\n", "1", true, "self-signed"},
      {"certbot installed, Enter", "", true, "", "1", false, "self-signed"},
      {"over a recorded letsencrypt, Enter", "ssl_provider=letsencrypt\n", true, "", "2", true, "self-signed"},
      {"answer skip", "", false, "2\n\n\nskip\n", "1", false, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WinSandbox sb;
    std::string config = sb.root + "/home/.zun/config";
    if (!c.savedConfig.empty()) writeText(config, c.savedConfig);
    if (c.certbot) {
      sb.StandIn("certbot", 0);
      writeText(sb.root + "/bin/certbot.out", "certbot 2.11.0\n");
    }
    auto r = sb.Zun({"setup"}, c.input);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string menu = std::string("\nDefault SSL Provider\n1. self-signed : ") +
                       "not installed\n2. letsencrypt : " + (c.certbot ? "certbot 2.11.0" : "not installed") +
                       " (not available)\n3. skip/none\n";
    EXPECT_NE(r.out.find(menu), std::string::npos) << r.out;
    // The web server's question comes first, then the certificate's.
    size_t web = r.err.find("Choose [");
    ASSERT_NE(web, std::string::npos) << r.err;
    size_t at = r.err.find("Choose [", web + 1);
    ASSERT_NE(at, std::string::npos) << r.err;
    std::string question = "Choose [" + c.def + "]: ";
    EXPECT_EQ(r.err.substr(at, question.size()), question) << r.err;
    // The warning answers the certificate question, and nothing else warns.
    if (c.warns) {
      EXPECT_EQ(r.err.substr(at + question.size(), kFallback.size()), kFallback) << r.err;
    }
    EXPECT_EQ(Count(r.err, kFallback), c.warns ? 1u : 0u) << r.err;
    EXPECT_NE(r.out.find("ssl_provider : " + c.recorded + "\n"), std::string::npos) << r.out;
    std::string saved = ReadFile(config);
    EXPECT_NE(saved.find("\nssl_provider=" + c.recorded + "\n"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("letsencrypt"), std::string::npos) << saved;
  }
}

}  // namespace
}  // namespace zun::e2e
