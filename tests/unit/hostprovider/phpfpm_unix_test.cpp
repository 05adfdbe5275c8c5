/*
 * Tests how a PHP-FPM endpoint is found and formatted. A configured value wins; otherwise the
 * first existing well-known socket is used. The address is then written one way for nginx and
 * another for Apache. Below that, matchPattern, resolveFPMIncludes and parseFPMListen read php-fpm
 * config files, and listenAddrsFromConfig joins their results into one list without repeats,
 * leaving out pools made for a single service. EndpointFromText accepts only sockets and host:port
 * pairs.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "../hidden_unix.h"
#include "../testutil.h"
#include "hostprovider/provider.h"

namespace zun::hostprovider {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;
using testutil::writeText;

TEST(Endpoint, ConfiguredValueIsUsedAsWritten) {
  config::Config cfg;
  cfg.PHPFPMEndpoint = "127.0.0.1:9000";
  // A configured value is returned without consulting the socket list, even when it names a socket
  // that does not exist.
  auto [ep, found] = phpFPMEndpointFrom(cfg, {"/does/not/matter"});
  EXPECT_TRUE(found);
  EXPECT_EQ(ep, "127.0.0.1:9000");
  EXPECT_EQ(*PHPFPMEndpointForNginx(cfg), "127.0.0.1:9000");
  EXPECT_EQ(*PHPFPMEndpointForApache(cfg), "proxy:fcgi://127.0.0.1:9000");
  cfg.PHPFPMEndpoint = "unix:/missing/socket";
  EXPECT_EQ(*PHPFPMEndpointForNginx(cfg), "unix:/missing/socket");
  EXPECT_EQ(*PHPFPMEndpointForApache(cfg), "proxy:unix:/missing/socket|fcgi://localhost/");
}

TEST(Endpoint, FirstExistingSocketOfTheList) {
  TempDir dir;
  // The list order is the priority: the earliest entry that exists wins.
  std::vector<std::string> sockets = {dir / "php8.4-fpm.sock", dir / "php8.3-fpm.sock", dir / "php-fpm.sock"};
  config::Config cfg;
  EXPECT_FALSE(phpFPMEndpointFrom(cfg, sockets).second);
  writeText(sockets[2], "");
  // The link itself is checked, not its target, so sockets[1] wins over sockets[2] even though its
  // target is missing.
  fs::create_symlink(dir / "gone", sockets[1]);  // a dangling link counts
  auto [ep, found] = phpFPMEndpointFrom(cfg, sockets);
  EXPECT_TRUE(found);
  EXPECT_EQ(ep, "unix:" + sockets[1]);
}

TEST(Endpoint, TheWellKnownSockets) {
  // Pins the probe order: versioned sockets before generic ones, /run before /var/run, and the
  // Homebrew path last.
  EXPECT_EQ(unixPHPFPMSockets,
            (std::vector<std::string>{"/run/php/php8.4-fpm.sock", "/run/php/php8.3-fpm.sock", "/run/php/php-fpm.sock",
                                      "/var/run/php/php8.4-fpm.sock", "/var/run/php/php-fpm.sock",
                                      "/opt/homebrew/var/run/php-fpm.sock"}));
}

// The machine's own sockets are hidden.
TEST(Endpoint, NotConfiguredWhenNothingIsFound) {
  testutil::HiddenEntries hidden;
  // When the sockets cannot be hidden, Hide returns a reason and the test is skipped rather than
  // failed.
  if (auto why = hidden.Hide(unixPHPFPMSockets); !why.empty()) GTEST_SKIP() << why;
  // symlink_status is used so that a dangling link still counts as present.
  for (const auto& sock : unixPHPFPMSockets) ASSERT_FALSE(fs::exists(fs::symlink_status(sock))) << sock;
  config::Config cfg;
  for (auto result : {PHPFPMEndpointForNginx(cfg), PHPFPMEndpointForApache(cfg)}) {
    ASSERT_FALSE(result);
    // Both server forms fail with the same message, which names the configuration key.
    EXPECT_EQ(result.error().Message(), "PHP_FPM_ENDPOINT is not configured");
  }
}

TEST(Endpoint, ApacheForm) {
  EXPECT_EQ(FormatEndpointForApache("unix:/run/php/php8.3-fpm.sock"), "proxy:unix:/run/php/php8.3-fpm.sock|fcgi://localhost/");
  EXPECT_EQ(FormatEndpointForApache("9000"), "proxy:fcgi://9000");
  EXPECT_EQ(FormatEndpointForApache("/run/x.sock"), "proxy:fcgi:///run/x.sock");
}

TEST(Pattern, ShellMatching) {
  struct Case {
    const char* pattern;
    const char* name;
    // nullopt marks a malformed pattern, as opposed to a plain non-match.
    std::optional<bool> want;
  };
  // * matches a leading dot but never crosses a slash, and [^...] negates. An unclosed bracket, a
  // trailing backslash and []a] all count as malformed.
  const Case cases[] = {
      {"*.conf", "www.conf", true},
      {"*.conf", "www.conf.bak", false},
      {"*.conf", ".conf", true},
      {"zun__*.conf", "zun__a.b.conf", true},
      {"?.conf", "a.conf", true},
      {"?.conf", "ab.conf", false},
      {"[ab]*", "b1", true},
      {"[^ab]*", "b1", false},
      {"[a-c]x", "bx", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"*", "a/b", false},
      {"[", "a", std::nullopt},
      {"a\\", "a", std::nullopt},
      {"[]a]", "a", std::nullopt},
      {"x*[", "y", std::nullopt},
      {"", "", true},
      {"", "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(matchPattern(c.pattern, c.name), c.want) << c.pattern << " " << c.name;
}

TEST(Includes, RelativePatternsBesideTheMainFile) {
  TempDir dir;
  // Commented, bare and unparsable include lines add nothing. A relative pattern resolves beside
  // the main file, and *.conf must match the whole name, so a.conf.disabled is left out.
  writeText(dir / "php-fpm.conf",
            "[global]\n; include=/nowhere/*.conf\n  include = pool.d/*.conf  \ninclude\nlisten = /run/main.sock\n"
            "include=" + dir.path() + "/extra/[\n");
  writeText(dir / "pool.d/b.conf", "[b]\nlisten = 9001\n");
  writeText(dir / "pool.d/a.conf", "[a]\nlisten = /tmp/a.sock\nlisten.owner = www-data\n");
  writeText(dir / "pool.d/a.conf.disabled", "listen = 9999\n");
  EXPECT_EQ(resolveFPMIncludes(dir / "php-fpm.conf"),
            (std::vector<std::string>{dir / "pool.d/a.conf", dir / "pool.d/b.conf"}));
  // A missing main file yields an empty list, not an error.
  EXPECT_TRUE(resolveFPMIncludes(dir / "missing.conf").empty());
}

TEST(Includes, ListenValues) {
  TempDir dir;
  writeText(dir / "pool.conf",
            "[www]\nlisten = /run/php/a.sock\n;listen = 9000\nlisten.mode = 0660\n  listen=127.0.0.1:9001  \n"
            "listen =\nlisten \"quoted\"\nlisten = \"9002\"\n[other]\nlisten = [::1]:9003\n");
  EXPECT_EQ(parseFPMListen(dir / "pool.conf"),
            (std::vector<std::string>{"unix:/run/php/a.sock", "127.0.0.1:9001", "\"9002\"", "[::1]:9003"}));
  EXPECT_TRUE(parseFPMListen(dir / "missing.conf").empty());
}

TEST(DetectListenAddrs, AddressesOfTheMainFileAndItsIncludesOnce) {
  TempDir dir;
  writeText(dir / "main.conf", "[global]\ninclude = pools/*.conf\n[www]\nlisten = 9000\n");
  writeText(dir / "pools/a.conf", "[a]\nlisten = /run/a.sock\ninclude = nested/*.conf\n");
  writeText(dir / "pools/b.conf", "[b]\nlisten = 9000\nlisten = /run/a.sock\nlisten = 9001\n");
  writeText(dir / "pools/nested/c.conf", "[c]\nlisten = 9999\n");
  // The main file's address comes first, then each include's in order, and a repeated address
  // keeps its first place. The include inside pools/a.conf adds nothing, so 9999 never appears.
  EXPECT_EQ(listenAddrsFromConfig(dir / "main.conf"), (std::vector<std::string>{"9000", "unix:/run/a.sock", "9001"}));
}

// A pool zun writes for one service listens for that service alone.
TEST(DetectListenAddrs, PoolsOfOneServiceAreNoEndpoint) {
  TempDir dir;
  writeText(dir / "main.conf", "[global]\ninclude = pool.d/*.conf\n");
  writeText(dir / "pool.d/www.conf", "[www]\nlisten = /run/php/php8.2-fpm.sock\n");
  writeText(dir / "pool.d/zun_com-example_shop.conf", "[zun_com-example_shop]\nlisten = /run/php/zun_shop.sock\n");
  // The zun_ pool's socket is left out while the www pool's socket is kept.
  EXPECT_EQ(listenAddrsFromConfig(dir / "main.conf"), (std::vector<std::string>{"unix:/run/php/php8.2-fpm.sock"}));
}

// What setup stores as the endpoint: a socket or host:port, as a web
// server can pass requests to it; anything else is none.
TEST(Endpoint, OnlySocketsAndHostPortsAreEndpoints) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Bare absolute paths gain unix:. Ports must be numeric and between 1 and 65535, and IPv6 needs
  // brackets. Relative socket paths, spaces, # and ; all give an empty string.
  const Case cases[] = {
      {"unix:/run/php/php8.2-fpm.sock", "unix:/run/php/php8.2-fpm.sock"},
      {"/run/php/php8.2-fpm.sock", "unix:/run/php/php8.2-fpm.sock"},
      {"127.0.0.1:9000", "127.0.0.1:9000"},
      {"php.internal:9000", "php.internal:9000"},
      {"[::1]:9000", "[::1]:9000"},
      {"n", ""},
      {"Y", ""},
      {"9000", ""},
      {"127.0.0.1", ""},
      {"127.0.0.1:0", ""},
      {"127.0.0.1:65536", ""},
      {"127.0.0.1:90x", ""},
      {":9000", ""},
      {"::1:9000", ""},
      {"unix:", ""},
      {"unix:/", ""},
      {"unix:run/php.sock", ""},
      {"unix:127.0.0.1:9000", ""},
      {"/run/my php.sock", ""},
      {"127.0.0.1:9000#x", ""},
      {"/run/php.sock;", ""},
      {"host/x:9000", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EndpointFromText(c.text), c.want) << c.text;
}

TEST(DetectListenAddrs, NoProgramGivesNothing) {
  // An empty program path and one that does not exist both give an empty list rather than an
  // error.
  EXPECT_TRUE(DetectListenAddrs("").empty());
  EXPECT_TRUE(DetectListenAddrs("/nonexistent/php-fpm").empty());
}

}  // namespace
}  // namespace zun::hostprovider
