// The certificate commands' small rules: local names, the renewal hook line
// certbot hands to a shell.
#include <gtest/gtest.h>

#include <regex>

#include "../testutil.h"
#include "cliapp/app.h"
#include "cliapp/ssl_internal.h"

namespace zun::cliapp {
namespace {

TEST(SSLRules, LocalHostnames) {
  struct Case {
    const char* host;
    bool local;
  };
  // A name counts as local after trimming spaces, ignoring case and dropping a final dot, when it
  // has a single label or ends in test, local, localhost, example or invalid. Empty, a lone dot,
  // a.testing and test.com are not local.
  const Case cases[] = {
      {"localhost", true},        {"app", true},          {"app.test", true},     {"App.TEST.", true},
      {"  shop.local ", true},    {"x.localhost", true},  {"a.example", true},    {"a.invalid", true},
      {"app.example.com", false}, {"test.com", false},    {"", false},            {".", false},
      {"example.org", false},     {"mytest", true},       {"a.testing", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLocalHostname(c.host), c.local) << c.host;
}

TEST(SSLRules, RenewalHookQuotesEveryValue) {
  struct Case {
    const char* home;
    const char* program;
    const char* host;
    const char* want;
  };
  // Each value is single-quoted, and an embedded quote becomes '\'' so that o'neil, a space, or ;
  // and ${IFS} stay one literal word when certbot's shell runs the hook.
  const Case cases[] = {
      {"/srv/zun", "/usr/local/bin/zun", "app.example.com",
       "env ZUN_HOME='/srv/zun' '/usr/local/bin/zun' ssl sync 'app.example.com' --skip-if-busy"},
      {"/home/o'neil/zun", "/opt/my zun/zun", "a.test",
       "env ZUN_HOME='/home/o'\\''neil/zun' '/opt/my zun/zun' ssl sync 'a.test' --skip-if-busy"},
      {"/w", "/z", "x;touch${IFS}/tmp/p", "env ZUN_HOME='/w' '/z' ssl sync 'x;touch${IFS}/tmp/p' --skip-if-busy"},
  };
  for (const auto& c : cases) EXPECT_EQ(renewHookLine(c.home, c.program, c.host), c.want);
  EXPECT_EQ(shellQuote(""), "''");
  // Each of the two quotes becomes '\'' inside an outer pair of quotes, giving ''\'''\'''.
  EXPECT_EQ(shellQuote("''"), "''\\'''\\'''");
}

}  // namespace
}  // namespace zun::cliapp
