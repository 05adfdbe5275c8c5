// The certificate menus of setup and create in the Windows build, run in
// the test process with stand-ins for certbot and openssl on a search path
// of the test's own: Let's Encrypt is always marked as not available, and
// every way of asking for it warns and gives a self-signed certificate.
#include <gtest/gtest.h>

#include "../windows_support.h"
#include "cliapp/app.h"
#include "cliapp/create_internal.h"
#include "cliapp/setup_internal.h"

namespace zun::cliapp {
namespace {

using testutil::StandIn;
using testutil::TempDir;

const std::string kFallback =
    "[WARN] letsencrypt is not available here (needs certbot, a non-Windows OS, and host_provider=nginx or apache). "
    "Falling back to self-signed.\n";

// A search path holding openssl and, when asked, certbot.
struct Tools {
  explicit Tools(bool certbot) : openssl(tmp / "bin", "openssl") {
    openssl.answer(0, "OpenSSL 3.0.15 3 Sep 2024\n");
    if (certbot) StandIn(tmp / "bin", "certbot").answer(0, "certbot 2.11.0\n");
  }
  TempDir tmp;
  StandIn openssl;
  testutil::ScopedEnv path{"PATH", tmp / "bin"};
};

TEST(SetupSSL, LetsEncryptIsNeverRecorded) {
  struct Case {
    std::string env;
    bool configExisted;
    std::string recorded, hostProvider;
    bool certbot;
    std::string answer;
    std::string def;  // the default the question shows
    bool warns;
    std::string result;
  } cases[] = {
      // Production's default is Let's Encrypt: Enter warns and records self-signed.
      {"production", false, "", "skip", false, "", "2", true, "self-signed"},
      // certbot installed, with a web server configured: still not available.
      {"production", false, "", "nginx", true, "", "2", true, "self-signed"},
      {"development", false, "", "nginx", true, "", "1", false, "self-signed"},
      // A re-run over a configuration that records letsencrypt.
      {"development", true, "letsencrypt", "apache", true, "", "2", true, "self-signed"},
      {"production", true, "self-signed", "skip", false, "", "1", false, "self-signed"},
      {"production", true, "none", "skip", false, "", "3", false, "none"},
      {"development", false, "", "skip", true, "letsencrypt", "1", true, "self-signed"},
      {"development", false, "", "skip", true, "2", "1", true, "self-signed"},
      {"development", false, "", "skip", false, "skip", "1", false, "none"},
      {"development", false, "", "skip", false, "none", "1", false, "none"},
      {"development", false, "", "skip", false, "lets-encrypt", "1", false, "self-signed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env + " " + c.recorded + " " + c.hostProvider + " [" + c.answer + "]");
    Tools tools(c.certbot);
    config::Config cfg;
    cfg.Env = c.env;
    cfg.HostProvider = c.hostProvider;
    osutil::StringWriter out, err;
    osutil::LineReader in{c.answer + "\n"};
    App app(cfg, &out, &err, &in);
    SetupModule(app).setupSSL(c.configExisted, c.recorded);
    EXPECT_EQ(app.Cfg.SSLProvider, c.result);
    EXPECT_EQ(out.str(), std::string("\nDefault SSL Provider\n1. self-signed : OpenSSL 3.0.15 3 Sep 2024\n") +
                             "2. letsencrypt : " + (c.certbot ? "certbot 2.11.0" : "not installed") +
                             " (not available)\n3. skip/none\n");
    EXPECT_EQ(err.str(), "Choose [" + c.def + "]: " + (c.warns ? kFallback : ""));
  }
}

TEST(PromptSSLProvider, LetsEncryptFallsBackToSelfSigned) {
  struct Case {
    std::string defaultProvider, hostProvider;
    bool certbot;
    std::string answer;
    std::string def;
    bool warns;
    std::string result;
  } cases[] = {
      // create over a configured letsencrypt (public domain): Enter picks row 1.
      {"letsencrypt", "nginx", true, "", "1", true, "self-signed"},
      {"letsencrypt", "apache", false, "1", "1", true, "self-signed"},
      {"none", "nginx", true, "lets-encrypt", "4", true, "self-signed"},
      {"none", "", true, "letsencrypt", "4", true, "self-signed"},
      {"self-signed", "nginx", true, "", "2", false, "self-signed"},
      {"self-signed", "nginx", true, "selfsigned", "2", false, "self-signed"},
      {"custom", "nginx", false, "", "3", false, "custom"},
      {"none", "nginx", false, "", "4", false, "none"},
      {"other", "nginx", false, "", "1", true, "self-signed"},
      {"none", "nginx", false, "Let's Encrypt", "4", false, "Let's Encrypt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.defaultProvider + " " + c.hostProvider + " [" + c.answer + "]");
    Tools tools(c.certbot);
    config::Config cfg;
    cfg.HostProvider = c.hostProvider;
    osutil::StringWriter out, err;
    osutil::LineReader in{c.answer + "\n"};
    App app(cfg, &out, &err, &in);
    EXPECT_EQ(CreateModule(app).promptSSLProvider(c.defaultProvider), c.result);
    EXPECT_EQ(out.str(), std::string("\nSSL Provider\n1. Let's Encrypt : ") +
                             (c.certbot ? "certbot 2.11.0" : "not installed") +
                             " (not available)\n2. Self-signed : OpenSSL 3.0.15 3 Sep 2024\n3. Custom\n4. None\n");
    EXPECT_EQ(err.str(), "Choose [" + c.def + "]: " + (c.warns ? kFallback : ""));
  }
}

// The create wizard's warning about the alias's hosts entry ends with the
// advice this build gives.
TEST(CreateAlias, HostsEntryHintIsTheAdministratorSentence) {
  EXPECT_EQ(aliasHostsEntryHint(), "Re-open your terminal (or PowerShell) as Administrator and re-run this command.");
  EXPECT_FALSE(letsEncryptUsable(true, "nginx"));
}

}  // namespace
}  // namespace zun::cliapp
