#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>
#include <fstream>

#include "../testutil.h"
#include "diagnosis/engine.h"
#include "hostsfile/hostsfile.h"
#include "osutil/stream.h"

namespace zun::diagnosis {
namespace {

using testutil::TempDir;

struct Record {
  osutil::StringWriter out;
  diagnosis d{&out, false, "com-example/web", "/srv/zun/domains/com-example/web"};
};

TEST(DiagRecord, RowsPadLabelsAndColourOnlyTheTag) {
  Record r;
  r.d.pass("dns", "app.test -> 127.0.0.1 (this machine)");
  r.d.warn("php settings", "x");
  r.d.skip("files", "y");
  r.d.line("odd", "ssl", "z");
  r.d.line("fail", "port", "tab\there \x1b[31mred");
  EXPECT_EQ(r.out.str(),
            "[PASS] dns       app.test -> 127.0.0.1 (this machine)\n"
            "[WARN] php settings x\n"
            "[SKIP] files     y\n"
            "[SKIP] ssl       z\n"
            "[FAIL] port      tab here \\x1b[31mred\n");
  EXPECT_EQ(r.d.warnCount, 1);
  EXPECT_FALSE(r.d.failed) << "line() counts nothing";

  osutil::StringWriter colored;
  diagnosis c(&colored, true, "t", "d");
  c.pass("dns", "ok");
  c.fail("port", "bad", "port", confHigh, "cause", {});
  EXPECT_EQ(colored.str(), "\x1b[32m[PASS]\x1b[0m dns       ok\n\x1b[31m[FAIL]\x1b[0m port      bad\n");
}

TEST(DiagRecord, CausesOfOneKindMergeAndTheFirstTextStaysUnlessOutranked) {
  struct Case {
    diagConfidence first, second;
    std::string wantText, wantTextDetail;
    diagConfidence wantConf;
  };
  const Case cases[] = {
      {confMed, confMed, "first", "a: one", confMed},
      {confHigh, confMed, "first", "a: one", confHigh},
      {confMed, confHigh, "second", "b: two", confHigh},
  };
  for (const auto& c : cases) {
    Record r;
    r.d.fail("a", "one", "proc", c.first, "first", {"fix 1", "", "fix 2"});
    r.d.fail("b", "two", "proc", c.second, "second", {"fix 2", "fix 3"});
    ASSERT_EQ(r.d.causes.size(), 1u);
    const auto& cause = *r.d.causes[0];
    EXPECT_EQ(cause.text, c.wantText);
    EXPECT_EQ(cause.textDetail, c.wantTextDetail);
    EXPECT_EQ(cause.conf, c.wantConf);
    EXPECT_EQ(cause.seq, 1);
    EXPECT_EQ(cause.details, (std::vector<std::string>{"a: one", "b: two"}));
    EXPECT_EQ(cause.fixes, (std::vector<std::string>{"fix 1", "fix 2", "fix 3"}));
    // The cascade lists what is not the current text's own detail.
    EXPECT_EQ(cause.cascade(), (std::vector<std::string>{c.wantTextDetail == "a: one" ? "b: two" : "a: one"}));
    EXPECT_EQ(r.d.failCount, 2);
  }
}

// A fix whose words hold a control character would be shown escaped, and
// pasted that form names another file: no such command is printed.
TEST(DiagRecord, AFixWithAControlCharacterIsNoCommand) {
  const std::string refused =
      "(no command is printed for this cause: a name it would act on holds a control character, which a pasted "
      "command would not name as it is)";
  for (const std::string bad : {"chmod u+w '/srv/a\nb.db' && zun service restart t", "chmod u+w '/srv/a\tb.db'",
                                "mv '/srv/a\rb.py' /srv/x", "sudo chown me '/srv/\x1b[2Jx'",
                                "chmod u+w '/srv/c1\xc2\x9b.db'"}) {
    Record r;
    r.d.addCause("proc", "cause", confHigh, {bad, "zun service restart t"});
    ASSERT_EQ(r.d.causes.size(), 1u);
    EXPECT_EQ(r.d.causes[0]->fixes, (std::vector<std::string>{refused, "zun service restart t"})) << bad;
    r.d.printVerdict();
    EXPECT_EQ(r.out.str().find("chmod"), std::string::npos) << r.out.str();
    EXPECT_EQ(r.out.str().find("chown"), std::string::npos) << r.out.str();
    EXPECT_EQ(r.out.str().find("mv "), std::string::npos) << r.out.str();
  }
  // Plain words and UTF-8 names stay commands.
  Record r;
  r.d.addCause("proc", "cause", confHigh, {"chmod u+w '/srv/caf\xc3\xa9 x.db'"});
  EXPECT_EQ(r.d.causes[0]->fixes, (std::vector<std::string>{"chmod u+w '/srv/caf\xc3\xa9 x.db'"}));
}

TEST(DiagRecord, CascadeSkipsOnlyTheFirstOccurrenceOfTheTextDetail) {
  diagCause c;
  c.textDetail = "x";
  c.details = {"x", "y", "x", ""};
  EXPECT_EQ(c.cascade(), (std::vector<std::string>{"y", "x"}));
  c.details = {"x"};
  EXPECT_TRUE(c.cascade().empty());
}

TEST(DiagRecord, RankingByConfidenceThenCreationOrder) {
  Record r;
  r.d.addCause("config", "config cause", confMed, {});
  r.d.addCause("proc", "proc cause", confMed, {});
  r.d.addCause("dns", "dns cause", confLow, {});
  r.d.addCause("tls", "tls cause", confHigh, {});
  std::vector<std::string> kinds;
  for (const auto& c : r.d.rankedCauses()) kinds.push_back(c->kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"tls", "config", "proc", "dns"}));
  EXPECT_EQ(r.d.causes[0]->kind, "config") << "the record keeps creation order";
}

TEST(DiagRecord, NotesAndEvidence) {
  Record r;
  r.d.note("n1");
  r.d.note("n2");
  r.d.note("n1");
  EXPECT_EQ(r.d.notes, (std::vector<std::string>{"n1", "n2"}));
  r.d.addEvidence("port", {"  held by x (pid 1)  ", "   ", ""});
  ASSERT_EQ(r.d.evidence.size(), 1u);
  EXPECT_EQ(r.d.evidence[0].line, "held by x (pid 1)");
}

TEST(DiagEvidence, GroupsCutsAndCounts) {
  std::string longLine(diagEvidenceWidth + 40, 'a');
  std::vector<evidenceItem> items = {
      {"nginx error log", "2026/12/13 14:01:05 [error] 12#12: connect() failed (111) while connecting"},
      {"pm2 error log", "first"},
      {"nginx error log", "2026/12/13 14:02:17 [error] 13#13: connect() failed (111) while connecting"},
      {"pm2 error log", longLine},
      {"pm2 error log", longLine},
      {"pm2 error log", "c"},
      {"pm2 error log", "d"},
      {"pm2 error log", "e"},
      {"pm2 error log", "bell \x07 here"},
  };
  EXPECT_EQ(renderEvidence(items),
            (std::vector<std::string>{
                "nginx error log:",
                "  2026/12/13 14:01:05 [error] 12#12: connect() failed (111) while connecting (x2)",
                "pm2 error log:",
                "  first",
                "  " + std::string(diagEvidenceWidth - 3, 'a') + "... (x2)",
                "  c",
                "  ... (3 more)",
            }));
  // Escaped before the cut: a control shows as \xNN and the cut counts it.
  std::string line = std::string(diagEvidenceWidth - 7, 'b') + "\x1b" + "[0m";
  EXPECT_EQ(renderEvidence({{"s", line}})[1], "  " + std::string(diagEvidenceWidth - 7, 'b') + "\\x1b[0m");
  EXPECT_EQ(renderEvidence({{"s", std::string(diagEvidenceWidth - 4, 'b') + "\x1b" + "[0m"}})[1],
            "  " + std::string(diagEvidenceWidth - 4, 'b') + "\\...");
}

TEST(DiagEvidence, CoreDropsDigitsFromTheFirstBracket) {
  struct Case {
    std::string line, want;
  };
  const Case cases[] = {
      {"2026/12/13 14:01:05 [error] 12#12: x", "[error] #: x"},
      {"no bracket 123 here", "no bracket  here"},
      {std::string(41, 'x') + "[late 1]", std::string(41, 'x') + "[late ]"},
      {std::string(100, 'y'), std::string(80, 'y')},
  };
  for (const auto& c : cases) EXPECT_EQ(evidenceCore(c.line), c.want) << c.line;
}

TEST(DiagVerdict, FailedRunPrintsRootCascadeEvidenceFixesAndNotes) {
  Record r;
  r.d.fail("nginx", "not running", "server", confHigh, "nginx (the web server) is not running", {"zun run"});
  r.d.fail("http-host", "via app.test :80 -> connection refused", "server", confMed,
           "the web server is not accepting connections on port 80", {"zun run"});
  r.d.addCause("dns", "no fixes here", confMed, {});
  r.d.addCause("db", "upstream refuses", confLow, {"check the database"});
  r.d.addCause("oom", "too far down", confLow, {"never shown"});
  r.d.addEvidence("port", {"held by node (pid 7)"});
  r.d.note("zun ssl renew app.test   # cert expires in 3d");
  r.out.clear();
  r.d.printVerdict();
  EXPECT_EQ(r.out.str(),
            "\nSummary\n" + std::string(48, '-') +
                "\n"
                "Status: FAILED (2 fail, 0 warn)\n"
                "Root cause:\n"
                "  nginx (the web server) is not running\n"
                "Cascade (same problem, seen from other layers):\n"
                "  - http-host: via app.test :80 -> connection refused\n"
                "\nEvidence\n" +
                std::string(48, '-') +
                "\n"
                "  port:\n"
                "    held by node (pid 7)\n"
                "\nSuggested fix (run yourself -- zun diagnose never changes anything)\n" +
                std::string(48, '-') +
                "\n"
                "1. Fix the root cause -- nginx (the web server) is not running:\n"
                "     zun run\n"
                "2. If it persists -- upstream refuses:\n"
                "     check the database\n"
                "3. Verify:\n"
                "     zun diagnose com-example/web\n"
                "\nAlso worth checking:\n"
                "  zun ssl renew app.test   # cert expires in 3d\n");
}

// A warning that says evidence follows (the log scan's) finds it below a
// passing verdict too.
TEST(DiagVerdict, PassingRunShowsWarningsEvidenceAndNotes) {
  Record r;
  r.d.warn("logs", "1 known error pattern(s) in pm2 error log -- see evidence below");
  r.d.addEvidence("pm2 error log", {"Error: connect ECONNREFUSED 127.0.0.1:5432"});
  r.d.note("a note");
  r.out.clear();
  r.d.printVerdict();
  EXPECT_EQ(r.out.str(), "\nSummary\n" + std::string(48, '-') +
                             "\nStatus: OK (0 fail, 1 warn)\nNo problems found on this machine.\n"
                             "If the site is still down from outside, look beyond this host:\n"
                             "  real DNS records, firewall rules, and any CDN/proxy in front.\n"
                             "\nEvidence\n" + std::string(48, '-') +
                             "\n  pm2 error log:\n    Error: connect ECONNREFUSED 127.0.0.1:5432\n"
                             "\nAlso worth checking:\n  a note\n");
  Record quiet;
  quiet.d.warn("port", "no port configured for this service");
  quiet.out.clear();
  quiet.d.printVerdict();
  EXPECT_EQ(quiet.out.str().find("Evidence"), std::string::npos) << quiet.out.str();
}

// A command an earlier step gives already, alone or as its last words,
// is not a step of its own again.
TEST(DiagVerdict, OneFixOnce) {
  Record r;
  r.d.fail("files", "no document root", "deploy", confHigh, "document root missing", {"zun deploy a/b"});
  r.d.addCause("server", "answers 500", confMed, {"zun deploy a/b   # when the error is in the source"});
  r.out.clear();
  r.d.printVerdict();
  std::string out = r.out.str();
  EXPECT_NE(out.find("1. Fix the root cause -- document root missing:\n     zun deploy a/b\n2. Verify:\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("If it persists"), std::string::npos) << out;

  Record then;
  then.d.fail("port", "not listening", "port", confHigh, "not on its port",
              {"check the app reads PORT, then: zun service restart a/b"});
  then.d.addCause("proc", "not accepting", confMed, {"zun service restart a/b", "zun service logs a/b --no-follow"});
  then.d.addCause("disk", "full", confLow, {"free disk space"});
  then.out.clear();
  then.d.printVerdict();
  out = then.out.str();
  EXPECT_EQ(out.find("If it persists -- not accepting"), std::string::npos) << out;
  EXPECT_NE(out.find("2. If it persists -- full:\n     free disk space\n3. Verify:"), std::string::npos) << out;
}

// A rollback is advice only for a cause in the service's own code.
TEST(DiagVerdict, CauseInTheAppsCode) {
  struct Case {
    std::string kind, text;
    bool code;
  };
  const Case cases[] = {
      {"proc", "a PHP fatal error in /srv/zun/domains/com-example/web/public/index.php on line 3: boom", true},
      {"proc", "the app answers 500: an error inside the app", true},
      {"proc", "app crashes on start (pm2 keeps restarting it)", true},
      {"deploy", "the document root /srv/x/public has no index.html, the page the site answers / with", true},
      {"proc", "the app behind the web server timed out (hung or too slow)", false},
      {"perm", "the web server's workers (www-data) may not connect to this service's php-fpm socket", false},
      {"server", "nginx (the web server) is not running", false},
      {"proc", "the php-fpm pool of com-example/web is at its process limit (pm.max_children = 2)", false},
      {"proc", "a PHP fatal error in /srv/zun/domains/com-example/webshop/x.php on line 1: other tree", false},
  };
  for (const auto& c : cases) {
    Record r;
    r.d.fail("x", "y", c.kind, confHigh, c.text, {});
    EXPECT_EQ(causeInAppCode(r.d), c.code) << c.text;
  }
  // php refusing to run the site's index names it; only another file of
  // the tree (a .user.ini) makes that the app's.
  const Case scripts[] = {
      {"script",
       "php-fpm does not run the site's own script /srv/zun/domains/com-example/web/public/index.php (\"Primary "
       "script unknown\")",
       false},
      {"script",
       "open_basedir = /srv (line 1 of /srv/zun/domains/com-example/web/public/.user.ini) keeps PHP out of the site's "
       "own script /srv/zun/domains/com-example/web/public/index.php (x)",
       true},
  };
  for (const auto& c : scripts) {
    Record r;
    r.d.rootIndex = "/srv/zun/domains/com-example/web/public/index.php";
    r.d.fail("x", "y", c.kind, confHigh, c.text, {});
    EXPECT_EQ(causeInAppCode(r.d), c.code) << c.text;
  }
  Record passing;
  passing.d.pass("x", "y");
  EXPECT_FALSE(causeInAppCode(passing.d));
}

TEST(DiagVerdict, RootWithoutFixesLeavesNumberingToTheNextGroup) {
  Record r;
  r.d.fail("x", "y", "proc", confHigh, "no fix", {});
  r.out.clear();
  r.d.printVerdict();
  EXPECT_NE(r.out.str().find("-\n1. Verify:\n     zun diagnose com-example/web\n"), std::string::npos) << r.out.str();
  EXPECT_EQ(r.out.str().find("Cascade"), std::string::npos);
}

// Commands that only show go under their own heading after "Verify:";
// the fix groups keep what changes something.
TEST(DiagVerdict, LooksGoUnderTheirOwnHeading) {
  Record r;
  r.d.fail("nginx", "config test FAILED", "server", confHigh, "broken",
           {"correct line 1 of /etc/nginx/x.conf as the error above says, then: zun host reload",
            "sudo /usr/sbin/nginx -t"});
  r.d.addCause("perm", "denied", confMed, {"namei -l /srv   # owners", "chmod o+x /srv"});
  r.out.clear();
  r.d.printVerdict();
  std::string out = r.out.str();
  EXPECT_NE(out.find("1. Fix the root cause -- broken:\n"
                     "     correct line 1 of /etc/nginx/x.conf as the error above says, then: zun host reload\n"
                     "2. If it persists -- denied:\n"
                     "     chmod o+x /srv\n"
                     "3. Verify:\n"
                     "     zun diagnose com-example/web\n"
                     "\nTo look closer:\n"
                     "     sudo /usr/sbin/nginx -t\n"
                     "     namei -l /srv   # owners\n"),
            std::string::npos)
      << out;
}

TEST(DiagVerdict, WhatOnlyShows) {
  const std::pair<const char*, bool> cases[] = {
      {"namei -l /srv/a   # why", true},
      {"sudo /usr/sbin/nginx -t", true},
      {"sudo /usr/sbin/php-fpm8.2 -t   # validate the php-fpm config", true},
      {"zun service logs a/b --no-follow", true},
      {"lsof -nP -iTCP:3000 -sTCP:LISTEN   # who holds the port", true},
      {"zun doctor", true},
      {"systemctl status zun_a_b.service", true},
      {"zun service restart a/b", false},
      {"zun run", false},
      {"chmod o+x /srv   # or: setfacl -m u:www-data:x /srv", false},
      {"zun host reload", false},
      {"cd /srv && npm install && zun service restart a/b", false},
      {"free disk space (old backups/logs are the usual candidates)", false},
      {"sudo mariadb -e 'SHOW PROCESSLIST'   # the sessions", true},
      {"sudo mariadb -e 'KILL 12'", false},
      {"sudo mariadb -e \"GRANT ALL PRIVILEGES ON \\`shopdb\\`.* TO 'a'@'localhost'\"", false},
  };
  for (const auto& [command, look] : cases) EXPECT_EQ(isLookCommand(command), look) << command;
}

// An error line's whole text, file and reason included, is never cut.
TEST(DiagEvidence, WholeLinesStayWhole) {
  std::string line = "nginx: [emerg] SSL_CTX_use_PrivateKey(\"/home/operator/zun/" + std::string(300, 'd') +
                     "/ssl/hosts/app.example.test/privkey.pem\") failed "
                     "(SSL: error:05800074:x509 certificate routines::key values mismatch)";
  ASSERT_GT(line.size(), diagEvidenceWidth);
  EXPECT_EQ(renderEvidence({{"nginx -t", line, true}})[1], "  " + line);
  EXPECT_TRUE(renderEvidence({{"nginx -t", line, false}})[1].ends_with("..."));
  // A log line keeps the words that name its cause, however far in.
  std::string fatal = "2026/12/16 12:00:00 [error] 7#7: *1 FastCGI sent in stderr: \"PHP message: PHP Fatal error:  "
                      "Allowed memory size of 2097152 bytes exhausted (tried to allocate 4198432 bytes) in "
                      "/home/operator/zun/domains/com-example/shop/public/index.php on line 3\" while reading";
  ASSERT_GT(fatal.size(), 160u);
  EXPECT_EQ(renderEvidence({{"nginx error log", fatal, false}})[1], "  " + fatal);
}

TEST(DiagChecks, FileAnErrorNames) {
  struct Case {
    std::string line, path;
    int at;
  };
  const Case cases[] = {
      {"nginx: [emerg] unknown directive \"no_such_directive\" in /etc/nginx/conf.d/broken.conf:1",
       "/etc/nginx/conf.d/broken.conf", 1},
      {"AH00526: Syntax error on line 3 of /etc/apache2/conf-enabled/x.conf:", "/etc/apache2/conf-enabled/x.conf", 3},
      {"ERROR: [/etc/php/8.2/fpm/pool.d/zun_a_b.conf:14] unknown entry 'no_such_entry'",
       "/etc/php/8.2/fpm/pool.d/zun_a_b.conf", 14},
      {"PHP:  syntax error, unexpected '=' in /etc/php/8.2/fpm/pool.d/x.conf on line 3",
       "/etc/php/8.2/fpm/pool.d/x.conf", 3},
      // The line is the included file's: where its reading stopped.
      {"ERROR: Unable to include /etc/php/8.2/fpm/pool.d/zun_a_b.conf from /etc/php/8.2/fpm/php-fpm.conf at line 8",
       "/etc/php/8.2/fpm/pool.d/zun_a_b.conf", 8},
      {"ERROR: Unable to include /etc/php/8.2/fpm/pool.d/*.conf from /etc/php/8.2/fpm/php-fpm.conf at line 143",
       "/etc/php/8.2/fpm/php-fpm.conf", 0},
      {"nginx: [emerg] cannot load certificate \"/srv/ssl/a.test/fullchain.pem\": BIO_new_file() failed",
       "/srv/ssl/a.test/fullchain.pem", 0},
  };
  for (const auto& c : cases) {
    auto named = fileNamedByError(c.line);
    ASSERT_TRUE(named) << c.line;
    EXPECT_EQ(named->path, c.path) << c.line;
    EXPECT_EQ(named->line, c.at) << c.line;
  }
  EXPECT_FALSE(fileNamedByError("nginx: [emerg] bind() to 0.0.0.0:80 failed (98: Address already in use)"));
  EXPECT_FALSE(fileNamedByError("PHP:  syntax error, unexpected '=' in Unknown on line 1"));
  // Lines of any length are read in bounded time, and only their start.
  std::string huge = "nginx: [emerg] open() \"/x/" + std::string(32000, 'a') +
                     "\" failed (2: No such file or directory) in /etc/nginx/x.conf:3";
  auto named = fileNamedByError(huge);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->path, "/etc/nginx/x.conf");
  EXPECT_EQ(named->line, 3);
  EXPECT_FALSE(fileNamedByError(std::string(1 << 20, '[')));
  EXPECT_FALSE(fileNamedByError(std::string(1 << 20, '(') + " in /x"));
  auto verdict = classifyConfigTest(huge + "\n", errors::New("exit status 1"));
  ASSERT_EQ(verdict.lines.size(), 1u);
  EXPECT_EQ(verdict.lines[0].size(), 2 * kErrorLineScan + 5);
  EXPECT_TRUE(verdict.lines[0].ends_with("in /etc/nginx/x.conf:3"));
  EXPECT_EQ(refusalReason("nginx: [emerg] SSL_CTX_use_PrivateKey(\"/a/privkey.pem\") failed (SSL: "
                          "error:05800074:x509 certificate routines::key values mismatch)"),
            "key values mismatch");
  EXPECT_EQ(opensslReason("cannot load certificate \"/a/fullchain.pem\": PEM_read_bio_X509_AUX() failed (SSL: "
                          "error:0480006C:PEM routines::no start line:Expecting: TRUSTED CERTIFICATE)"),
            "no start line:Expecting: TRUSTED CERTIFICATE");
  EXPECT_EQ(opensslReason("nginx: [emerg] SSL_CTX_use_PrivateKey(\"/a/privkey.pem\") failed (SSL: "
                          "error:05800074:x509 certificate routines::key values mismatch)"),
            "key values mismatch");
  // No OpenSSL reason in it: apache's own words, as refusalReason gives them.
  EXPECT_EQ(opensslReason("AH02565: Certificate and private key a:443:0 from /a/c.pem and /a/k.pem do not match"),
            "its certificate and private key do not match");
}

// The socket a web server found no file at, in nginx's and apache's words;
// other failures on a socket name none.
TEST(DiagChecks, ApacheTestRefusalInItsOwnWords) {
  struct Case {
    std::string output, file;
    int line;
    std::string words;  // "" when nothing is refused
  };
  const Case cases[] = {
      {"AH00526: Syntax error on line 31 of /etc/apache2/sites-enabled/default-ssl.conf:\n"
       "SSLCertificateFile: file '/etc/ssl/certs/ssl-cert-snakeoil.pem' does not exist or is empty\n"
       "Action 'configtest' failed.\nThe Apache error log may have more information.\n",
       "/etc/apache2/sites-enabled/default-ssl.conf", 31,
       "SSLCertificateFile: file '/etc/ssl/certs/ssl-cert-snakeoil.pem' does not exist or is empty"},
      {"AH00558: apache2: Could not reliably determine the server's fully qualified domain name\n"
       "AH00526: Syntax error on line 3 of /etc/apache2/conf-enabled/x.conf:\n"
       "Invalid command 'NoSuchDirective', perhaps misspelled\n",
       "/etc/apache2/conf-enabled/x.conf", 3, "Invalid command 'NoSuchDirective', perhaps misspelled"},
      // What it refuses is on the next line: none there, nothing named.
      {"AH00526: Syntax error on line 3 of /etc/apache2/conf-enabled/x.conf:\n", "", 0, ""},
      {"AH00526: Syntax error on line 3 of /etc/apache2/conf-enabled/x.conf:", "", 0, ""},
      {"Syntax OK\n", "", 0, ""},
      {"", "", 0, ""},
  };
  for (const auto& c : cases) {
    auto refused = apacheSyntaxRefusal(c.output);
    if (c.words.empty()) {
      EXPECT_FALSE(refused) << c.output;
      continue;
    }
    ASSERT_TRUE(refused) << c.output;
    EXPECT_EQ(refused->file, c.file);
    EXPECT_EQ(refused->line, c.line);
    EXPECT_EQ(refused->words, c.words);
  }
  // A line of any length is kept to a bounded start.
  auto huge = apacheSyntaxRefusal("Syntax error on line 1 of /x.conf:\n" + std::string(1 << 20, 'a'));
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->words.size(), kErrorLineScan);
}

TEST(DiagLogs, MissingSocketNamed) {
  struct Case {
    std::string line, socket;
  };
  const Case cases[] = {
      {"2026/12/16 23:45:02 [crit] 168#168: *20 connect() to unix:/run/php/zun_a_b.sock failed (2: No such file or "
       "directory) while connecting to upstream, client: 127.0.0.1, upstream: \"fastcgi://unix:/run/php/"
       "zun_a_b.sock:\", host: \"a.test\"",
       "/run/php/zun_a_b.sock"},
      {"[Wed Dec 16 23:45:40.139988 2026] [proxy:error] [pid 316:tid 351] (2)No such file or directory: AH02454: "
       "FCGI: attempt to connect to Unix domain socket /run/php/zun_a_b.sock (localhost:8000) failed",
       "/run/php/zun_a_b.sock"},
      {"2026/12/16 23:45:02 [crit] 168#168: *20 connect() to unix:/run/php/zun_a_b.sock failed (13: Permission "
       "denied) while connecting to upstream",
       ""},
      {"[proxy:error] [pid 316:tid 351] (111)Connection refused: AH02454: FCGI: attempt to connect to Unix domain "
       "socket /run/php/zun_a_b.sock (localhost:8000) failed",
       ""},
      {"2026/12/16 23:45:02 [error] 168#168: *20 open() \"/srv/a/index.html\" failed (2: No such file or directory)",
       ""},
  };
  for (const auto& c : cases) EXPECT_EQ(missingSocketNamed(c.line), c.socket) << c.line;
}

// A certificate file in DER form is told by its first bytes; PEM, text
// that happens to begin with "0" and a file too short are not.
TEST(DiagChecks, DERCertificateStart) {
  struct Case {
    std::string bytes, start;
  };
  const Case cases[] = {
      {std::string("\x30\x82\x02\xf9\x30\x82", 6), "30 82"},
      {std::string("\x30\x81\x9f\x30", 4), "30 81"},
      {std::string("\x30\x84\x00\x01\x00\x00", 6), "30 84"},
      {"-----BEGIN CERTIFICATE-----\nMIIC\n", ""},
      {"0123456789", ""},
      {std::string("\x30\x80\x30\x80", 4), ""},
      {std::string("\x30\x85\x30\x80", 4), ""},
      {std::string("\x30\x82\x02", 3), ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(derCertificateStart(c.bytes), c.start) << c.bytes;
}

TEST(DiagChecks, ValidityWindow) {
  const int64_t now = 1'800'000'000, d = 86400, h = 3600;
  struct Case {
    int64_t notBefore, notAfter;
    ValidityState state;
    int64_t days;
  };
  const Case cases[] = {
      {now + 1, now + 90 * d, ValidityState::notYet, 1},
      {now + 365 * d, now + 730 * d, ValidityState::notYet, 365},
      {now + 365 * d - h, now + 730 * d, ValidityState::notYet, 365},
      {now, now + 90 * d, ValidityState::valid, 90},
      {now - d, now + 14 * d, ValidityState::valid, 14},
      {now - d, now + 14 * d - 1, ValidityState::endsSoon, 13},
      {now - d, now + 1, ValidityState::endsSoon, 0},
      {now - d, now, ValidityState::expired, 0},
      {now - 90 * d, now - 30 * h, ValidityState::expired, 1},
  };
  for (const auto& c : cases) {
    auto j = judgeValidity({c.notBefore, c.notAfter}, now);
    EXPECT_EQ(j.state, c.state) << c.notBefore << " " << c.notAfter;
    EXPECT_EQ(j.days, c.days) << c.notBefore << " " << c.notAfter;
  }
}

TEST(DiagProbes, DiskFillBySpaceOrInodes) {
  struct Case {
    FSStats st;
    int space, inodes;
    std::string text;
  };
  const Case cases[] = {
      {{1000, 100, 4096, 0, 0, 1}, 90, -1, "filesystem holding X is 90% full"},
      {{1000, 990, 4096, 2000, 0, 1}, 1, 100, "filesystem holding X has 100% of its inodes in use (1% of its space)"},
      {{1000, 30, 4096, 2000, 1000, 1}, 97, 50, "filesystem holding X is 97% full"},
      {{1000, 500, 4096, 2000, 1000, 1}, 50, 50, "filesystem holding X is 50% full"},
  };
  for (const auto& c : cases) {
    auto f = fillOf("X", c.st);
    EXPECT_EQ(f.space, c.space) << c.text;
    EXPECT_EQ(f.inodes, c.inodes) << c.text;
    EXPECT_EQ(diskFillText(f), c.text);
  }
}

TEST(DiagChecks, ConfigTestClassifier) {
  Error failed = errors::New("exit status 1");
  struct Case {
    std::string out;
    Error err;
    std::string verdict;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"nginx: configuration file ok\n", {}, "ok", {}},
      {"nginx: [emerg] unknown directive \"x\" in /a.conf:1\n  nginx: configuration file test failed\n", failed,
       "broken", {"nginx: [emerg] unknown directive \"x\" in /a.conf:1"}},
      {"nginx: [emerg] open() \"/run/nginx.pid\" failed (13: Permission denied)\n", failed, "unverified", {}},
      {"AH00526: Syntax error on line 3 of /etc/apache2/sites-enabled/x.conf:\n", failed, "broken",
       {"AH00526: Syntax error on line 3 of /etc/apache2/sites-enabled/x.conf:"}},
      {"[EMERG] lower\nsyntax error\n", failed, "unverified", {}},
      // apache names the directive it refuses on the next line.
      {"AH00526: Syntax error on line 40 of /etc/apache2/sites-enabled/x.conf:\nInvalid command 'SSLEngine', "
       "perhaps misspelled or defined by a module not included in the server configuration\nAction 'configtest' "
       "failed.\n",
       failed, "broken",
       {"AH00526: Syntax error on line 40 of /etc/apache2/sites-enabled/x.conf:",
        "Invalid command 'SSLEngine', perhaps misspelled or defined by a module not included in the server "
        "configuration"}},
  };
  for (const auto& c : cases) {
    auto v = classifyConfigTest(c.out, c.err);
    EXPECT_EQ(v.verdict, c.verdict) << c.out;
    EXPECT_EQ(v.lines, c.lines) << c.out;
  }
}

TEST(DiagProcess, SystemdResults) {
  struct Case {
    std::string result;
    int64_t status;
    std::string kind;
    diagConfidence conf;
    std::string cause, fix;
  };
  const std::string t = "com-example/api";
  const Case cases[] = {
      {"oom-kill", 0, "oom", confHigh, "process was killed by the OOM killer -- the machine ran out of memory",
       "check memory (free -m); add swap or reduce the app's memory usage"},
      {"signal", 0, "proc", confHigh, "app was killed by a signal (crash/core dump)",
       "zun service logs " + t + " --no-follow"},
      {"core-dump", 0, "proc", confHigh, "app was killed by a signal (crash/core dump)",
       "zun service logs " + t + " --no-follow"},
      {"exit-code", 1, "proc", confHigh, "app exits with status 1 on start",
       "zun service restart " + t + "   # after fixing what the logs show"},
      {"start-limit-hit", 0, "proc", confHigh,
       "crash loop: app failed so often systemd stopped retrying (start limit hit)",
       "zun service restart " + t + "   # after fixing what the logs show"},
      {"timeout", 0, "proc", confMed, "systemd reports failure (result: timeout)",
       "zun service logs " + t + " --no-follow"},
  };
  for (const auto& c : cases) {
    systemd::DiagState s;
    s.Result = c.result;
    s.ExecMainStatus = c.status;
    auto got = describeSystemdResult(s, t);
    EXPECT_EQ(got.kind, c.kind) << c.result;
    EXPECT_EQ(got.conf, c.conf) << c.result;
    EXPECT_EQ(got.cause, c.cause) << c.result;
    EXPECT_EQ(got.fix, c.fix) << c.result;
  }
}

TEST(DiagProcess, Flapping) {
  struct Case {
    int64_t restarts, uptime;
    bool want;
  };
  const Case cases[] = {{5, 540, true}, {4, 540, false}, {5, 600, false}, {5, 0, true}, {20, 599, true}};
  for (const auto& c : cases) EXPECT_EQ(pm2Flapping(c.restarts, c.uptime), c.want) << c.restarts << " " << c.uptime;
}

// Every report words pm2's state alike: errored or stopped is pm2 having
// given up; any other state is pm2 restarting the app still.
TEST(DiagProcess, PM2RestartStateInWords) {
  EXPECT_EQ(pm2RestartState("errored"), "pm2 gave up restarting it");
  EXPECT_EQ(pm2RestartState("stopped"), "pm2 gave up restarting it");
  EXPECT_EQ(pm2RestartState("online"), "pm2 keeps restarting it");
  EXPECT_EQ(pm2RestartState("launching"), "pm2 keeps restarting it");
}

TEST(DiagProbes, ErrorClassifiersAndUsage) {
  EXPECT_EQ(connErrShort(errors::New("Get \"http://a/\": dial tcp 127.0.0.1:80: connect: connection refused")),
            "connection refused");
  EXPECT_EQ(connErrShort(errors::New("EOF")), "EOF");
  EXPECT_TRUE(isTimeout(errors::New("read: i/o timeout")));
  EXPECT_TRUE(isTimeout(Errorf("wrapped: %w", errors::New("context deadline exceeded"))));
  EXPECT_FALSE(isTimeout(errors::New("connection refused")));
  struct Case {
    uint64_t total, avail;
    int want;
  };
  const Case cases[] = {{1000, 110, 89}, {1000, 105, 90}, {1000, 100, 90}, {1000, 30, 97}, {1000, 20, 98},
                        {1000, 0, 100}};
  for (const auto& c : cases) EXPECT_EQ(usagePercent(c.total, c.avail), c.want) << c.avail;
}

TEST(DiagLogs, PatternsInTableOrder) {
  struct Case {
    std::string line;
    std::string want;  // the matched substring, "" for none
  };
  const Case cases[] = {
      {"Error: listen EADDRINUSE: address already in use :::3000", "eaddrinuse"},
      {"Error: Cannot find module 'express' code: 'MODULE_NOT_FOUND'", "cannot find module"},
      {"code: 'MODULE_NOT_FOUND'", "module_not_found"},
      {"ModuleNotFoundError: No module named 'flask'", "modulenotfounderror"},
      {"open() \"/x\" failed (13: Permission Denied)", "permission denied"},
      {"Out of memory: Killed process 12 (node) oom-kill", "out of memory"},
      {"kernel: oom-kill:constraint=CONSTRAINT_NONE", "oom-kill"},
      {"Error: connect ECONNREFUSED 127.0.0.1:5432", "econnrefused"},
      {"Error: ENOENT: no such file or directory", "enoent"},
      {"SSL routines: certificate has expired", "certificate has expired"},
      {"kernel: OOM-\u212Aill:constraint", "oom-kill"},  // KELVIN SIGN lower-cases to k
      {"PERM\u0130SSION DENIED", "permission denied"},
      {"all good", ""},
  };
  for (const auto& c : cases) {
    const logPattern* p = matchLogPattern(c.line);
    EXPECT_EQ(p ? p->substr : "", c.want) << c.line;
  }
  ASSERT_EQ(logPatterns().size(), 10u);
}

TEST(DiagLogs, FailuresInTheServersOwnWords) {
  struct Case {
    std::string line;
    std::string kind, what, message, path;  // kind "": none named
    int at;
  };
  const std::string pool = "[16-Dec-2026 12:25:12] WARNING: [pool zun_a_b] server reached pm.max_children setting ";
  const Case cases[] = {
      {"2026/12/16 12:00:00 [error] 7#7: *1 FastCGI sent in stderr: \"PHP message: PHP Parse error:  syntax error, "
       "unexpected end of file in /srv/a/public/index.php on line 2\" while reading",
       "php", "a PHP parse error", "syntax error, unexpected end of file", "/srv/a/public/index.php", 2},
      // An uncaught Error names its place after a colon.
      {"PHP Fatal error:  Uncaught Error: boom in /srv/a/x.php:3", "php", "a PHP fatal error", "Uncaught Error: boom",
       "/srv/a/x.php", 3},
      {pool + "(1), consider raising it", "pool-limit", "the pool at its process limit", "", "", 1},
      {pool + "(50), consider raising it", "pool-limit", "the pool at its process limit", "", "", 50},
      {"nginx: [emerg] bind() to 0.0.0.0:80 failed (98: Address already in use)", "address-in-use",
       "an address in use", "0.0.0.0:80", "", 0},
      {"(98)Address already in use: AH00072: make_sock: could not bind to address [::]:80", "address-in-use",
       "an address in use", "[::]:80", "", 0},
      {"[crit] connect() to unix:/run/php/a.sock failed (13: Permission denied) while connecting to upstream",
       "permission", "permission denied on a path", "", "/run/php/a.sock", 0},
      {"[error] open() \"/srv/a/public/index.html\" failed (13: Permission denied)", "permission",
       "permission denied on a path", "", "/srv/a/public/index.html", 0},
      {"[error] open() failed (13: Permission denied)", "", "", "", "", 0},
      // nginx's temporary file for an answer larger than its buffers.
      {"2026/12/17 00:51:55 [crit] 230#230: *15 open() \"/var/lib/nginx/proxy/5/00/0000000005\" failed (13: "
       "Permission denied) while reading upstream, client: 127.0.0.1, server: api.test, request: \"GET / "
       "HTTP/1.1\", upstream: \"http://127.0.0.1:3000/\", host: \"api.test\"",
       "temp-eacces", "a temporary file the web server may not make",
       "open() \"/var/lib/nginx/proxy/5/00/0000000005\" failed (13: Permission denied) while reading upstream",
       "/var/lib/nginx/proxy/5/00/0000000005", 0},
      // ... and one it cannot write for a full disk, however the write is made.
      {"2026/12/17 06:32:25 [crit] 219#219: *20 pwritev() \"/var/lib/nginx/proxy/1/00/0000000001\" failed (28: No "
       "space left on device) while reading upstream, client: 127.0.0.1, server: api.test, request: \"GET / "
       "HTTP/1.1\", upstream: \"http://127.0.0.1:3000/\", host: \"api.test\"",
       "temp-enospc", "a temporary file of the web server's on a full disk",
       "pwritev() \"/var/lib/nginx/proxy/1/00/0000000001\" failed (28: No space left on device) while reading "
       "upstream",
       "/var/lib/nginx/proxy/1/00/0000000001", 0},
      {"[crit] 9#9: *3 write() \"/srv/t/7/00/0000000007\" failed (28: No space left on device) while reading upstream",
       "temp-enospc", "a temporary file of the web server's on a full disk",
       "write() \"/srv/t/7/00/0000000007\" failed (28: No space left on device) while reading upstream",
       "/srv/t/7/00/0000000007", 0},
      // The app's own line of a full disk is not the web server's file.
      {"[error] 9#9: *3 FastCGI sent in stderr: \"PHP message: fwrite() \"/tmp/x\" failed (28: No space left on "
       "device) while reading upstream\"", "", "", "", "", 0},
      {"[notice] signal process started", "", "", "", "", 0},
      {"2026/12/16 12:00:00 [error] 7#7: *1 FastCGI sent in stderr: \"PHP message: PHP Warning:  PHP Request Startup: "
       "open_basedir restriction in effect. File(/srv/a/public/index.php) is not within the allowed path(s): (/srv) "
       "in Unknown on line 0\" while reading",
       "open-basedir", "PHP's open_basedir restriction",
       "open_basedir restriction in effect. File(/srv/a/public/index.php) is not within the allowed path(s): (/srv) "
       "in Unknown on line 0",
       "", 0},
      // php's words relayed by nginx: its tail after the quote is not the message.
      {"2026/12/16 12:00:00 [error] 7#7: *1 FastCGI sent in stderr: \"PHP message: PHP Fatal error:  Uncaught "
       "Error: Call to undefined function f() in /srv/a/i.php:3\" "
       "while reading response header from upstream, client: 127.0.0.1, server: a.test, request: \"GET / "
       "HTTP/1.1\", upstream: \"fastcgi://unix:/run/php/a.sock:\", host: \"a.test\"",
       "php", "a PHP fatal error", "Uncaught Error: Call to undefined function f()", "/srv/a/i.php", 3},
      // ... and a file PHP opens before any script, relayed the same way.
      {"2026/12/16 12:00:00 [error] 7#7: *1 FastCGI sent in stderr: \"PHP message: PHP Fatal error:  Uncaught "
       "Error: Failed opening required '/srv/a/boot.php' (include_path='.:/usr/share/php') in Unknown on line 0\" "
       "while reading response header from upstream, client: 127.0.0.1, server: a.test, request: \"GET / "
       "HTTP/1.1\", upstream: \"fastcgi://unix:/run/php/a.sock:\", host: \"a.test\"",
       "prepend", "a file PHP must run before every script", "Failed opening required '/srv/a/boot.php'",
       "/srv/a/boot.php", 0},
      {"[error] 7#7: *1 FastCGI sent in stderr: \"Primary script unknown\" while reading", "script-unknown",
       "php-fpm finds no script to run", "Primary script unknown", "", 0},
      {"2026/12/16 12:00:00 [error] 7#7: *1 access forbidden by rule, client: 127.0.0.1, server: a.test",
       "deny-rule", "a rule of the web server's configuration refuses the request", "access forbidden by rule", "", 0},
      {"[Wed Dec 16 12:00:00.1 2026] [authz_core:error] [pid 9] [client 127.0.0.1:5] AH01630: client denied by server "
       "configuration: /srv/a/public/",
       "deny-rule", "a rule of the web server's configuration refuses the request",
       "client denied by server configuration", "/srv/a/public/", 0},
      {"Error: Cannot find module '/srv/a/app.js'", "module", "a module node cannot find",
       "Cannot find module '/srv/a/app.js'", "/srv/a/app.js", 0},
      {"Error: Cannot find module 'express'", "module", "a module node cannot find", "Cannot find module 'express'",
       "express", 0},
      {"2026/12/16 15:58:23 [alert] 3204#3204: *382 4 worker_connections are not enough while connecting to "
       "upstream, client: 127.0.0.1",
       "worker-connections", "nginx's workers out of connections", "4 worker_connections are not enough", "", 0},
      {"2026/12/16 21:19:56 [crit] 197#197: *14 open() \"/srv/a/public/index.html\" failed (24: Too many open "
       "files), client: 127.0.0.1, server: a.test, request: \"GET / HTTP/1.1\", host: \"a.test\"",
       "open-files", "nginx's workers out of open files",
       "open() \"/srv/a/public/index.html\" failed (24: Too many open files)", "", 0},
      {"2026/12/16 21:19:56 [crit] 197#197: accept4() failed (24: Too many open files)", "open-files",
       "nginx's workers out of open files", "accept4() failed (24: Too many open files)", "", 0},
      {"2026/12/16 21:19:56 [alert] 197#197: *3 socket() failed (24: Too many open files) while connecting to "
       "upstream, client: 127.0.0.1",
       "open-files", "nginx's workers out of open files", "socket() failed (24: Too many open files)", "", 0},
      {"2026/12/16 20:31:25 [error] 165#165: *16 upstream sent too big header while reading response header from "
       "upstream, client: 127.0.0.1, server: a.test, request: \"GET / HTTP/1.1\", upstream: "
       "\"fastcgi://unix:/run/php/a.sock:\", host: \"a.test\"",
       "header-buffer", "nginx's buffer for the upstream's response header",
       "upstream sent too big header while reading response header from upstream", "", 0},
      {"2026/12/16 15:58:23 [error] 9#9: *3 limiting requests, excess: 0.980 by zone \"one\", client: 127.0.0.1",
       "limit-req", "nginx's request limit", "limiting requests, excess: 0.980 by zone \"one\"", "", 0},
      {"[error] 7#7: *1 FastCGI sent in stderr: \"Access to the script '/srv/a/public/index.php' has been denied "
       "(see security.limit_extensions)\" while reading",
       "limit-extensions", "php-fpm's security.limit_extensions",
       "Access to the script '/srv/a/public/index.php' has been denied (see security.limit_extensions)",
       "/srv/a/public/index.php", 0},
      {"[error] 7#7: *1 FastCGI sent in stderr: \"PHP message: PHP Fatal error:  Allowed memory size of 4194304 bytes "
       "exhausted (tried to allocate 6295552 bytes) in /srv/a/public/index.php on line 1\" while reading",
       "memory-limit", "PHP's memory_limit",
       "Allowed memory size of 4194304 bytes exhausted (tried to allocate 6295552 bytes)", "/srv/a/public/index.php",
       1},
      {"[error] 7#7: *1 FastCGI sent in stderr: \"PHP message: PHP Fatal error:  Maximum execution time of 1 second "
       "exceeded in /srv/a/public/index.php on line 1\" while reading response header from upstream",
       "max-execution-time", "PHP's max_execution_time", "Maximum execution time of 1 second exceeded",
       "/srv/a/public/index.php", 1},
      // The same words as a script's own output are no limit PHP met.
      {"[error] 7#7: *1 upstream said: Maximum execution time of 1 second exceeded", "", "", "", "", 0},
      {"[error] 7#7: *1 FastCGI sent in stderr: \"PHP message: PHP Fatal error:  Failed opening required "
       "'/srv/a/boot.php' (include_path='.:/usr/share/php') in Unknown on line 0\" while reading",
       "prepend", "a file PHP must run before every script", "Failed opening required '/srv/a/boot.php'",
       "/srv/a/boot.php", 0},
      // A require of the script's own is its own fatal error.
      {"PHP Fatal error:  Uncaught Error: Failed opening required 'x.php' in /srv/a/i.php:2", "php",
       "a PHP fatal error", "Uncaught Error: Failed opening required 'x.php'", "/srv/a/i.php", 2},
      {"ReferenceError: require is not defined in ES module scope, you can use import instead", "esm",
       "CommonJS code loaded as an ES module", "require is not defined in ES module scope", "", 0},
      {"Error [ERR_REQUIRE_ESM]: require() of ES Module /srv/a/x.js not supported.", "esm",
       "CommonJS code loaded as an ES module", "ERR_REQUIRE_ESM", "", 0},
      {"Error: ENOENT: no such file or directory, open '/srv/a/config.json'", "enoent",
       "a file the app opens is missing", "ENOENT: no such file or directory, open '/srv/a/config.json'",
       "/srv/a/config.json", 0},
      {"Error: EACCES: permission denied, open '/srv/a/app.js'", "eacces", "a file the app may not read",
       "EACCES: permission denied, open '/srv/a/app.js'", "/srv/a/app.js", 0},
      // sqlite refusing a write, in python's words and node's.
      {"sqlite3.OperationalError: attempt to write a readonly database", "sqlite-readonly",
       "a sqlite database the app may not write", "sqlite3.OperationalError: attempt to write a readonly database",
       "", 0},
      {"[Error: SQLITE_READONLY: attempt to write a readonly database] { errno: 8, code: 'SQLITE_READONLY' }",
       "sqlite-readonly", "a sqlite database the app may not write",
       "SQLITE_READONLY: attempt to write a readonly database", "", 0},
      // A lock another connection holds, in python's words and node's.
      {"sqlite3.OperationalError: database is locked", "sqlite-locked",
       "a sqlite database another process holds locked", "sqlite3.OperationalError: database is locked", "", 0},
      {"[Error: SQLITE_BUSY: database is locked] { errno: 5, code: 'SQLITE_BUSY' }", "sqlite-locked",
       "a sqlite database another process holds locked", "SQLITE_BUSY: database is locked", "", 0},
      // A database file that holds other bytes, in python's words and node's.
      {"sqlite3.DatabaseError: file is not a database", "sqlite-notadb",
       "a sqlite database file that holds other bytes", "sqlite3.DatabaseError: file is not a database", "", 0},
      {"[Error: SQLITE_NOTADB: file is not a database] { errno: 26, code: 'SQLITE_NOTADB' }", "sqlite-notadb",
       "a sqlite database file that holds other bytes", "SQLITE_NOTADB: file is not a database", "", 0},
      // A write on a read-only file system, in python's words and node's.
      {"OSError: [Errno 30] Read-only file system: '/srv/a/logs/app.log'", "erofs",
       "a file the app may not write on a read-only file system",
       "OSError: [Errno 30] Read-only file system: '/srv/a/logs/app.log'", "/srv/a/logs/app.log", 0},
      {"    PermissionError: [Errno 30] Read-only file system: '/srv/a/x y.db'", "erofs",
       "a file the app may not write on a read-only file system",
       "PermissionError: [Errno 30] Read-only file system: '/srv/a/x y.db'", "/srv/a/x y.db", 0},
      {"Error: EROFS: read-only file system, open '/srv/a/logs/app.log'", "erofs",
       "a file the app may not write on a read-only file system",
       "EROFS: read-only file system, open '/srv/a/logs/app.log'", "/srv/a/logs/app.log", 0},
      {"[Error: EROFS: read-only file system, mkdir '/srv/a/cache'] { errno: -30 }", "erofs",
       "a file the app may not write on a read-only file system", "EROFS: read-only file system, mkdir '/srv/a/cache'",
       "/srv/a/cache", 0},
      // A path relative to the app's working folder, as the app wrote it.
      {"OSError: [Errno 30] Read-only file system: 'logs/app.log'", "erofs",
       "a file the app may not write on a read-only file system",
       "OSError: [Errno 30] Read-only file system: 'logs/app.log'", "logs/app.log", 0},
      // Without the path there is nothing to look at.
      {"OSError: [Errno 30] Read-only file system", "", "", "", "", 0},
      {"[Wed Dec 16 19:29:20.1 2026] [core:alert] [pid 270:tid 290] [client 127.0.0.1:59794] "
       "/srv/a/public/.htaccess: Invalid command 'RewriteEngine', perhaps misspelled or defined by a module not "
       "included in the server configuration",
       "unknown-directive", "a directive apache does not know",
       "Invalid command 'RewriteEngine', perhaps misspelled or defined by a module not included in the server "
       "configuration",
       "/srv/a/public/.htaccess", 0},
      {"[Wed Dec 16 19:29:27.4 2026] [proxy:warn] [pid 569:tid 574] [client 127.0.0.1:38202] AH01144: No protocol "
       "handler was valid for the URL / (scheme 'http'). If you are using a DSO version of mod_proxy, make sure the "
       "proxy submodules are included in the configuration using LoadModule.",
       "proxy-handler", "no module of apache's for the upstream's scheme",
       "AH01144: No protocol handler was valid for the URL / (scheme 'http')", "", 0},
      // A function of an extension the pool does not load names it; one of
      // no extension's is the page's own fatal error.
      {"[error] 9#9: *16 FastCGI sent in stderr: \"PHP message: PHP Fatal error:  Uncaught Error: Call to undefined "
       "function ctype_digit() in /srv/a/public/index.php:1\nStack trace:",
       "php-extension", "a PHP extension php-fpm does not load",
       "Uncaught Error: Call to undefined function ctype_digit()", "/srv/a/public/index.php", 1},
      {"PHP Fatal error:  Uncaught Error: Class \"ZipArchive\" not found in /srv/a/x.php on line 4", "php-extension",
       "a PHP extension php-fpm does not load", "Uncaught Error: Class \"ZipArchive\" not found", "/srv/a/x.php", 4},
      {"PHP Fatal error:  Uncaught Error: Call to undefined function shop_total() in /srv/a/i.php:2", "php",
       "a PHP fatal error", "Uncaught Error: Call to undefined function shop_total()", "/srv/a/i.php", 2},
      {"[error] 9#9: *18 FastCGI sent in stderr: \"PHP message: PHP Fatal error:  Uncaught Error: Call to undefined "
       "function exec() in /srv/a/public/index.php:1\nStack trace:",
       "php", "a PHP fatal error", "Uncaught Error: Call to undefined function exec()", "/srv/a/public/index.php", 1},
      // The warning before the fatal error names the file and its denial.
      {"[error] 9#9: *18 FastCGI sent in stderr: \"PHP message: PHP Warning:  require(/srv/a/config.php): Failed "
       "to open stream: Permission denied in /srv/a/public/index.php on line 1; PHP message: PHP Fatal error:  "
       "Uncaught Error: Failed opening required '/srv/a/config.php'",
       "php-eacces", "a file PHP may not read", "require(/srv/a/config.php): Failed to open stream: Permission denied",
       "/srv/a/config.php", 0},
      // The files session handler refused its session file, in apache's
      // relay and nginx's; other words of session_start() are not this.
      {"[Thu Dec 17 01:35:44.8 2026] [proxy_fcgi:error] [pid 315:tid 337] [client 127.0.0.1:45940] AH01071: Got "
       "error 'PHP message: PHP Warning:  session_start(): open(/var/lib/php/sessions/sess_05vv, O_RDWR) failed: "
       "Permission denied (13) in /srv/a/public/index.php on line 2; PHP message: PHP Warning:  session_start(): "
       "Failed to read session data: files (path: /var/lib/php/sessions)'",
       "php-session", "a session file PHP may not open",
       "session_start(): open(/var/lib/php/sessions/sess_05vv, O_RDWR) failed: Permission denied (13)",
       "/var/lib/php/sessions/sess_05vv", 0},
      {"[error] 7#7: *1 FastCGI sent in stderr: \"PHP message: PHP Warning:  session_start(): open(/srv/s/sess_1, "
       "O_RDWR|O_CREAT) failed: Permission denied (13) in /srv/a/i.php on line 1\" while reading",
       "php-session", "a session file PHP may not open",
       "session_start(): open(/srv/s/sess_1, O_RDWR|O_CREAT) failed: Permission denied (13)", "/srv/s/sess_1", 0},
      {"PHP Warning:  session_start(): open(/srv/s/sess_1, O_RDWR) failed: No space left on device (28)", "", "", "",
       "", 0},
      // An .htaccess apache's workers may not read, named by apache.
      {"[Wed Dec 16 21:58:29.6 2026] [core:crit] [pid 315:tid 327] (13)Permission denied: [client 127.0.0.1:40220] "
       "AH00529: /srv/a/public/.htaccess pcfg_openfile: unable to check htaccess file, ensure it is readable and "
       "that '/srv/a/public/' is executable",
       "htaccess-eacces", "an .htaccess file apache may not read",
       "pcfg_openfile: unable to check htaccess file, ensure it is readable and that '/srv/a/public/' is executable",
       "/srv/a/public/.htaccess", 0},
      // The same words from a script (passed on by apache under its own
      // code) or from an app's output are not apache's.
      {"[Wed Dec 16 21:58:29.6 2026] [proxy_fcgi:error] [pid 315:tid 327] [client 127.0.0.1:40220] AH01071: Got "
       "error 'PHP message: /srv/secret pcfg_openfile: unable to check htaccess file, ensure it is readable'",
       "", "", "", "", 0},
      {"[Wed Dec 16 21:58:29.6 2026] [proxy_fcgi:error] [pid 315:tid 327] [client 127.0.0.1:40220] AH01071: Got "
       "error 'PHP message: AH00529: /srv/a/public/.htaccess pcfg_openfile: unable to check htaccess file, ensure "
       "it is readable'",
       "", "", "", "", 0},
      {"/srv/secret pcfg_openfile: unable to check htaccess file, ensure it is readable", "", "", "", "", 0},
      // apache's limit of internal redirects, met by a rule that loops.
      {"[Thu Dec 17 06:31:27.1 2026] [core:error] [pid 397:tid 430] [client 127.0.0.1:53758] AH00124: Request "
       "exceeded the limit of 10 internal redirects due to probable configuration error. Use "
       "'LimitInternalRecursion' to increase the limit if necessary.",
       "redirect-loop", "a request apache rewrites without end",
       "AH00124: Request exceeded the limit of 10 internal redirects", "", 10},
      {"[core:error] Request exceeded the limit of many internal redirects", "", "", "", "", 0},
      // The upstream address the server could not connect to (its name).
      {"[Wed Dec 16 21:58:05.5 2026] [proxy:error] [pid 570:tid 585] (111)Connection refused: AH00957: http: "
       "attempt to connect to 127.0.0.1:8099 (127.0.0.1:8099) failed",
       "upstream-connect", "an upstream address the web server cannot connect to",
       "AH00957: http: attempt to connect to 127.0.0.1:8099 (127.0.0.1:8099) failed", "", 0},
      {"2026/12/16 12:00:00 [error] 7#7: *1 connect() failed (111: Connection refused) while connecting to upstream, "
       "client: 127.0.0.1, server: a.test, request: \"GET / HTTP/1.1\", upstream: \"http://127.0.0.1:8099/\", "
       "host: \"a.test\"",
       "upstream-connect", "an upstream address the web server cannot connect to",
       "connect() failed (111: Connection refused) while connecting to upstream", "", 0},
      // A unix socket is no address of a port.
      {"[proxy:error] (111)Connection refused: AH02454: HTTP: attempt to connect to Unix domain socket "
       "/run/php/a.sock (localhost:80) failed",
       "", "", "", "", 0},
      // Only the start of a line is searched, whatever its length.
      {"[error] " + std::string(32000, '(') + " PHP Fatal error: late", "", "", "", "", 0},
  };
  for (const auto& c : cases) {
    auto f = failureInOwnWords(c.line);
    EXPECT_EQ(f ? f->kind : "", c.kind) << c.line.substr(0, 200);
    if (!f) continue;
    EXPECT_EQ(f->what, c.what) << c.line;
    EXPECT_EQ(f->message, c.message) << c.line;
    EXPECT_EQ(f->path, c.path) << c.line;
    EXPECT_EQ(f->line, c.at) << c.line;
  }
}

// Characters whose lower case is shorter (KELVIN SIGN, U+0130) before the
// words: what is taken from the line is what the line says.
TEST(DiagLogs, WordsAfterWideCharactersAreTakenWhole) {
  std::string wide;
  for (int i = 0; i < 10; ++i) wide += "\u212A\u0130";
  auto f = failureInOwnWords("[core:crit] " + wide +
                             " [client 127.0.0.1:1] AH00529: /srv/a/public/.htaccess pcfg_openfile: unable to check "
                             "htaccess file, ensure it is readable");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, "htaccess-eacces");
  EXPECT_EQ(f->path, "/srv/a/public/.htaccess");
  f = failureInOwnWords(wide + " OSError: [Errno 30] Read-only file system: '/srv/a/data.txt'");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, "erofs");
  EXPECT_EQ(f->path, "/srv/a/data.txt");
  auto r = refusedConnection(wide + " Error: connect ECONNREFUSED 127.0.0.1:3306");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "127.0.0.1:3306");
  EXPECT_EQ(r->message, "connect ECONNREFUSED 127.0.0.1:3306");
}

// The function PHP calls undefined, which its disable_functions may list.
TEST(DiagLogs, PHPNamesTheFunctionItCallsUndefined) {
  struct Case {
    std::string line, name;
  };
  const std::vector<Case> cases = {
      {"PHP Fatal error:  Uncaught Error: Call to undefined function exec() in /srv/a/i.php:1", "exec"},
      {"PHP Fatal error:  Uncaught Error: Call to undefined function App\\shell_exec() in /srv/a/i.php:3",
       "shell_exec"},
      {"[error] 9#9: *1 FastCGI sent in stderr: \"PHP message: PHP Fatal error:  Uncaught Error: Call to undefined "
       "function ctype_digit() in /srv/a/i.php:1",
       "ctype_digit"},
      {"PHP Fatal error:  checkout failed: the stock service is unavailable in /srv/a/i.php on line 1", ""},
      {"PHP Fatal error:  Uncaught Error: Call to undefined method Shop::total() in /srv/a/i.php:2", ""},
  };
  for (const auto& c : cases) {
    auto f = failureInOwnWords(c.line);
    ASSERT_TRUE(f) << c.line;
    EXPECT_EQ(f->name, c.name) << c.line;
  }
}

// The address an app's own line says refused it, in node's, python's
// drivers' and PHP's words.
TEST(DiagLogs, AppsRefusedConnectionNamesItsAddress) {
  struct Case {
    std::string line, address, message, path;
  };
  const std::vector<Case> cases = {
      {"Error: connect ECONNREFUSED 127.0.0.1:3306 (database)", "127.0.0.1:3306", "connect ECONNREFUSED 127.0.0.1:3306",
       ""},
      {"    at TCPConnectWrap.afterConnect [as oncomplete] (node:net:1555:16) { errno: -111, code: 'ECONNREFUSED' }", "",
       "", ""},
      {"Error: connect ECONNREFUSED ::1:5432", "::1:5432", "connect ECONNREFUSED ::1:5432", ""},
      {"[ioredis] Unhandled error event: Error: connect ECONNREFUSED 127.0.0.1:6379", "127.0.0.1:6379",
       "connect ECONNREFUSED 127.0.0.1:6379", ""},
      {"ConnectionRefusedError: [Errno 111] Connection refused", "", "[Errno 111] Connection refused", ""},
      {"requests.exceptions.ConnectionError: HTTPConnectionPool(host='127.0.0.1', port=8000): Max retries exceeded "
       "with url: / (Caused by NewConnectionError('<urllib3.connection.HTTPConnection object at 0x7f>: Failed to "
       "establish a new connection: [Errno 111] Connection refused'))",
       "127.0.0.1:8000", "[Errno 111] Connection refused", ""},
      {"pymysql.err.OperationalError: (2003, \"Can't connect to MySQL server on '127.0.0.1' ([Errno 111] Connection "
       "refused)\")",
       "127.0.0.1:3306", "[Errno 111] Connection refused", ""},
      {"redis.exceptions.ConnectionError: Error 111 connecting to localhost:6379. Connection refused.",
       "localhost:6379", "Error 111 connecting to localhost:6379. Connection refused.", ""},
      {"psycopg2.OperationalError: connection to server at \"127.0.0.1\", port 5432 failed: Connection refused",
       "127.0.0.1:5432", "connection to server at \"127.0.0.1\", port 5432 failed: Connection refused", ""},
      {"PHP Fatal error:  Uncaught PDOException: SQLSTATE[HY000] [2002] Connection refused in /srv/a/db.php:3", "",
       "SQLSTATE[HY000] [2002] Connection refused", "mysql"},
      // The web server's own refusal is the upstream's, not the app's.
      {"2026/12/16 12:00:00 [error] 7#7: *1 connect() failed (111: ECONNREFUSED) done", "", "", ""},
      {"Error: connect ECONNREFUSED /run/app.sock", "", "", ""},
  };
  for (const auto& c : cases) {
    auto f = refusedConnection(c.line);
    EXPECT_EQ(f.has_value(), !c.message.empty()) << c.line;
    if (!f) continue;
    EXPECT_EQ(f->kind, "upstream-refused") << c.line;
    EXPECT_EQ(f->name, c.address) << c.line;
    EXPECT_EQ(f->message, c.message) << c.line;
    EXPECT_EQ(f->path, c.path) << c.line;
    // The same through the reading of any log line.
    auto own = failureInOwnWords(c.line);
    ASSERT_TRUE(own) << c.line;
    EXPECT_EQ(own->name, c.address) << c.line;
  }
}

// A database's refusal of the app's login, in MariaDB's, MySQL's and
// PostgreSQL's words, as the app's drivers and clients relay them.
TEST(DiagLogs, DatabaseLoginRefusalNamesTheAccount) {
  struct Case {
    std::string line, server, user, account, message;
    int noPassword = 0;
    std::string call = "";  // "file:line" of the PHP call refused
  };
  const std::vector<Case> cases = {
      {"query failed: ERROR 1045 (28000): Access denied for user 'shopapp'@'localhost' (using password: YES)",
       "MariaDB/MySQL", "shopapp", "'shopapp'@'localhost'",
       "Access denied for user 'shopapp'@'localhost' (using password: YES)"},
      {"Error: Access denied for user 'app'@'127.0.0.1' (using password: NO) {code: 'ER_ACCESS_DENIED_ERROR'}",
       "MariaDB/MySQL", "app", "'app'@'127.0.0.1'", "Access denied for user 'app'@'127.0.0.1' (using password: NO)",
       1},
      {"PHP Fatal error:  Uncaught PDOException: SQLSTATE[HY000] [1045] Access denied for user 'wp'@'localhost' "
       "(using password: YES) in /srv/a/db.php:3",
       "MariaDB/MySQL", "wp", "'wp'@'localhost'", "Access denied for user 'wp'@'localhost' (using password: YES)", 0,
       "/srv/a/db.php:3"},
      // Relayed by nginx, its trace on the lines that follow.
      {"2026/01/02 10:00:00 [error] 7#7: *1 FastCGI sent in stderr: \"PHP message: PHP Fatal error:  Uncaught "
       "PDOException: SQLSTATE[HY000] [1045] Access denied for user 'shop'@'localhost' (using password: YES) in "
       "/srv/b/public/index.php:2\nStack trace:\n#0 /srv/b/public/index.php(2): PDO->__construct()",
       "MariaDB/MySQL", "shop", "'shop'@'localhost'",
       "Access denied for user 'shop'@'localhost' (using password: YES)", 0, "/srv/b/public/index.php:2"},
      {"psycopg2.OperationalError: connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  password "
       "authentication failed for user \"shop\"",
       "PostgreSQL", "shop", "\"shop\"", "password authentication failed for user \"shop\""},
      // Not a login: a grant the account lacks, or words without an account.
      {"ERROR 1044 (42000): Access denied for user 'shopapp'@'localhost' to database 'other'", "", "", "", ""},
      {"Access denied for user ''@'localhost' (using password: YES)", "", "", "", ""},
      {"password authentication failed for user \"\"", "", "", "", ""},
      {"AH01630: client denied by server configuration: /srv/a", "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto f = databaseLoginRefused(c.line);
    EXPECT_EQ(f.has_value(), !c.message.empty()) << c.line;
    if (!f) continue;
    EXPECT_EQ(f->kind, "db-login") << c.line;
    EXPECT_EQ(f->what, c.server) << c.line;
    EXPECT_EQ(f->name, c.user) << c.line;
    EXPECT_EQ(f->path, c.account) << c.line;
    EXPECT_EQ(f->message, c.message) << c.line;
    EXPECT_EQ(f->line, c.noPassword) << c.line;
    // PHP's uncaught exception is the database's refusal too, at the
    // page's call.
    auto own = failureInOwnWords(c.line);
    ASSERT_TRUE(own) << c.line;
    EXPECT_EQ(own->kind, "db-login") << c.line;
    EXPECT_EQ(own->message, c.message) << c.line;
    EXPECT_EQ(own->callFile.empty() ? "" : own->callFile + ":" + std::to_string(own->callLine), c.call) << c.line;
  }
}

// A database that let the account in and refuses it a database or a
// table, in MariaDB's and MySQL's words; and the grant that gives the
// rights back, quoted for SQL and for bash.
TEST(DiagLogs, DatabaseRightsRefusalNamesTheAccountAndDatabase) {
  struct Case {
    std::string line, user, account, database, message;
  };
  const std::vector<Case> cases = {
      {"query failed: ERROR 1044 (42000): Access denied for user 'shopapp'@'localhost' to database 'shopdb'",
       "shopapp", "'shopapp'@'localhost'", "shopdb",
       "ERROR 1044 (42000): Access denied for user 'shopapp'@'localhost' to database 'shopdb'"},
      {"Error: Access denied for user 'app'@'%' to database 'my db' {code: 'ER_DBACCESS_DENIED_ERROR'}", "app",
       "'app'@'%'", "my db", "Access denied for user 'app'@'%' to database 'my db'"},
      {"ERROR 1142 (42000) at line 1: SELECT command denied to user 'shopapp'@'localhost' for table "
       "`shopdb`.`orders`",
       "shopapp", "'shopapp'@'localhost'", "shopdb",
       "SELECT command denied to user 'shopapp'@'localhost' for table `shopdb`.`orders`"},
      {"ERROR 1142 (42000): INSERT command denied to user 'w'@'127.0.0.1' for table 'orders'", "w",
       "'w'@'127.0.0.1'", "", "ERROR 1142 (42000): INSERT command denied to user 'w'@'127.0.0.1' for table 'orders'"},
      // A refused login, and words without an account or a database.
      {"ERROR 1045 (28000): Access denied for user 'shopapp'@'localhost' (using password: YES)", "", "", "", ""},
      {"Access denied for user ''@'localhost' to database 'shopdb'", "", "", "", ""},
      {"Access denied for user 'a'@'localhost' to database ''", "", "", "", ""},
      {"permission denied for table orders", "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto f = databaseRightsRefused(c.line);
    EXPECT_EQ(f.has_value(), !c.message.empty()) << c.line;
    if (!f) continue;
    EXPECT_EQ(f->kind, "db-rights") << c.line;
    EXPECT_EQ(f->name, c.user) << c.line;
    EXPECT_EQ(f->path, c.account) << c.line;
    EXPECT_EQ(f->database, c.database) << c.line;
    EXPECT_EQ(f->message, c.message) << c.line;
    auto own = failureInOwnWords(c.line);
    ASSERT_TRUE(own) << c.line;
    EXPECT_EQ(own->kind, "db-rights") << c.line;
  }
  EXPECT_EQ(grantAllCommand("mariadb", "shopapp", "localhost", "shopdb"),
            "sudo mariadb -e \"GRANT ALL PRIVILEGES ON \\`shopdb\\`.* TO 'shopapp'@'localhost'\"");
  EXPECT_EQ(grantAllCommand("mysql", "o'k", "%", "a`$b"),
            "sudo mysql -e \"GRANT ALL PRIVILEGES ON \\`a\\`\\`\\$b\\`.* TO 'o''k'@'%'\"");
}

// The statements that end an expired password keep it: each expired
// account of the user given its own again, quoted for SQL and bash.
TEST(DiagLogs, UnexpireCommandQuotesTheUser) {
  const std::string select =
      "SELECT CONCAT('ALTER USER ', QUOTE(User), '@', QUOTE(Host), ' IDENTIFIED VIA ', plugin, ' USING ', "
      "QUOTE(authentication_string), ';') FROM mysql.user WHERE ";
  EXPECT_EQ(unexpireCommand("mariadb", "shopapp"),
            "sudo mariadb -N -r -e \"" + select + "User = 'shopapp' AND password_expired = 'Y'\" | sudo mariadb");
  EXPECT_EQ(unexpireCommand("mysql", "o'k$\\"),
            "sudo mysql -N -r -e \"" + select + "User = 'o''k\\$\\\\\\\\' AND password_expired = 'Y'\" | sudo mysql");
  EXPECT_EQ(unexpireCommand("mariadb", ""),
            "sudo mariadb -N -r -e \"" + select + "password_expired = 'Y'\" | sudo mariadb");
}

// The line of a service's own snippets that sends clients to https.
TEST(DiagPath, HttpsRedirectInTheServicesSnippets) {
  TempDir dir;
  std::filesystem::create_directories(dir / ".zun/nginx");
  std::filesystem::create_directories(dir / ".zun/apache");
  std::ofstream(dir / ".zun/nginx/a.conf") << "# return 301 https://$host$request_uri;\n"
                                                    << "add_header X-Site https://docs.test;\n";
  std::ofstream(dir / ".zun/nginx/b.conf") << "location /x { }\n"
                                                    << "  return 301 https://$host$request_uri; # forced\n";
  auto at = httpsRedirectInCustomConfig(dir.path(), "nginx");
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->file, dir / ".zun/nginx/b.conf");
  EXPECT_EQ(at->line, 2);
  EXPECT_EQ(at->text, "return 301 https://$host$request_uri;");
  EXPECT_FALSE(httpsRedirectInCustomConfig(dir.path(), "apache").has_value());
  std::ofstream(dir / ".zun/apache/r.conf") << "Redirect permanent / https://shop.test/\n";
  at = httpsRedirectInCustomConfig(dir.path(), "apache");
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->line, 1);
}

// A database server's errors an app quotes that are no refusal of its
// account, and python's file not found, in their own words.
TEST(DiagLogs, DatabaseServerErrorsAndPythonsMissingFile) {
  struct Case {
    std::string line, kind, database, name, path, message;
  };
  const std::vector<Case> cases = {
      {"ERROR 1146 (42S02) at line 1: Table 'shopdb.orders' doesn't exist", "db-table", "shopdb", "orders", "",
       "ERROR 1146 (42S02) at line 1: Table 'shopdb.orders' doesn't exist"},
      {"PDOException: SQLSTATE[42S02]: Base table or view not found: 1146 Table 'shop.items' doesn't exist in "
       "/srv/a.php:4",
       "db-table", "shop", "items", "", "Table 'shop.items' doesn't exist"},
      {"Error: ER_NO_SUCH_TABLE: Table 'orders' doesn't exist", "db-table", "", "orders", "",
       "Table 'orders' doesn't exist"},
      {"query failed: ERROR 2002 (HY000): Received error packet before completion of TLS handshake. The "
       "authenticity of the following error cannot be verified: 1040 - Too many connections",
       "db-connections", "", "", "", "1040 - Too many connections"},
      {"ERROR 1040 (HY000): Too many connections", "db-connections", "", "", "",
       "ERROR 1040 (HY000): Too many connections"},
      {"ERROR 1820 (HY000) at line 1: You must SET PASSWORD before executing this statement", "db-expired", "", "",
       "", "ERROR 1820 (HY000) at line 1: You must SET PASSWORD before executing this statement"},
      {"Error: ER_MUST_CHANGE_PASSWORD: You must SET PASSWORD before executing this statement", "db-expired", "", "",
       "", "You must SET PASSWORD before executing this statement"},
      {"PDOException: SQLSTATE[HY000] [1862] Your password has expired. To log in you must change it using a client "
       "that supports expired passwords.",
       "db-expired", "", "", "", "Your password has expired"},
      {"ERROR 1290 (HY000) at line 1: The MariaDB server is running with the --read-only option so it cannot "
       "execute this statement",
       "db-readonly", "", "", "",
       "ERROR 1290 (HY000) at line 1: The MariaDB server is running with the --read-only option so it cannot "
       "execute this statement"},
      {"Error: ER_OPTION_PREVENTS_STATEMENT: The MySQL server is running with the --super-read-only option so it "
       "cannot execute this statement",
       "db-readonly", "", "", "",
       "The MySQL server is running with the --super-read-only option so it cannot execute this statement"},
      {"FileNotFoundError: [Errno 2] No such file or directory: '/tmp/pyapp-cache-3000/last-visit'", "py-enoent", "",
       "", "/tmp/pyapp-cache-3000/last-visit",
       "FileNotFoundError: [Errno 2] No such file or directory: '/tmp/pyapp-cache-3000/last-visit'"},
      // Words of the app's own, or a table named without its end.
      {"handler failed: too many connections open to the cache", "", "", "", "", ""},
      {"the table 'orders' is empty", "", "", "", "", ""},
      {"the cache is running with the --read-only option", "", "", "", "", ""},
      {"FileNotFoundError: [Errno 2] No such file or directory: ''", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto f = c.kind == "py-enoent" || c.line.starts_with("FileNotFoundError") ? pythonFileNotFound(c.line)
                                                                              : databaseServerError(c.line);
    EXPECT_EQ(f.has_value(), !c.kind.empty()) << c.line;
    if (!f) continue;
    EXPECT_EQ(f->kind, c.kind) << c.line;
    EXPECT_EQ(f->database, c.database) << c.line;
    EXPECT_EQ(f->name, c.name) << c.line;
    EXPECT_EQ(f->path, c.path) << c.line;
    EXPECT_EQ(f->message, c.message) << c.line;
    auto own = failureInOwnWords(c.line);
    ASSERT_TRUE(own) << c.line;
    EXPECT_EQ(own->kind, c.kind) << c.line;
  }
}

// A proxy variable's address, and whether NO_PROXY sends a host direct.
TEST(DiagLogs, ProxyAddressAndNoProxy) {
  const std::vector<std::pair<std::string, std::string>> addresses = {
      {"http://127.0.0.1:3128", "127.0.0.1:3128"},
      {"http://127.0.0.1:3128/", "127.0.0.1:3128"},
      {"127.0.0.1:3128", "127.0.0.1:3128"},
      {"http://user:secret@proxy.lan:8080", "proxy.lan:8080"},
      {"http://proxy.lan", "proxy.lan:80"},
      {"socks5://127.0.0.1:1080", "127.0.0.1:1080"},
      {"", ""},
  };
  for (const auto& [value, address] : addresses) EXPECT_EQ(proxyAddress(value), address) << value;
  struct Case {
    std::string noProxy, host;
    bool direct;
  };
  const std::vector<Case> cases = {
      {"*", "127.0.0.1", true},
      {"localhost,127.0.0.1", "127.0.0.1", true},
      {"localhost, 127.0.0.1:8899", "127.0.0.1", true},
      {".internal", "db.internal", true},
      {"internal", "db.internal", true},
      {"*.internal", "db.internal", true},
      {"internal", "notinternal", false},
      {"localhost", "127.0.0.1", false},
      {"", "127.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(noProxyCovers(c.noProxy, c.host), c.direct) << c.noProxy << " " << c.host;
}

// The name an app's own line says it could not resolve, in node's and
// python's words.
TEST(DiagLogs, AppsResolverFailureNamesTheName) {
  struct Case {
    std::string line, name, message;
  };
  const std::vector<Case> cases = {
      {"Error: getaddrinfo ENOTFOUND db.internal", "db.internal", "getaddrinfo ENOTFOUND db.internal"},
      {"Error: getaddrinfo EAI_AGAIN cache.lan (retrying)", "cache.lan", "getaddrinfo EAI_AGAIN cache.lan"},
      {"[ioredis] Unhandled error event: Error: getaddrinfo ENOTFOUND redis.internal", "redis.internal",
       "getaddrinfo ENOTFOUND redis.internal"},
      {"socket.gaierror: [Errno -2] Name or service not known", "",
       "socket.gaierror: [Errno -2] Name or service not known"},
      {"socket.gaierror: [Errno -3] Temporary failure in name resolution", "",
       "socket.gaierror: [Errno -3] Temporary failure in name resolution"},
      // The lines that follow node's report name no name of their own.
      {"  code: 'ENOTFOUND',", "", ""},
      {"  syscall: 'getaddrinfo',", "", ""},
      {"Error: getaddrinfo ENOTFOUND ", "", ""},
      {"curl: (6) Could not resolve host: Name or service not known", "", ""},
  };
  for (const auto& c : cases) {
    auto f = unresolvedName(c.line);
    EXPECT_EQ(f.has_value(), !c.message.empty()) << c.line;
    if (!f) continue;
    EXPECT_EQ(f->kind, "unresolved") << c.line;
    EXPECT_EQ(f->name, c.name) << c.line;
    EXPECT_EQ(f->message, c.message) << c.line;
    auto own = failureInOwnWords(c.line);
    ASSERT_TRUE(own) << c.line;
    EXPECT_EQ(own->kind, "unresolved") << c.line;
  }
}

// A resolver failure's report is of the past once every name it could not
// resolve resolves; while one does not, none of its lines is.
TEST(DiagLogs, ResolverFailurePastOnceTheNameResolves) {
  const std::vector<std::string> report = {"Error: getaddrinfo ENOTFOUND db.internal",
                                           "    at GetAddrInfoReqWrap.onlookup [as oncomplete] (node:dns:107:26) {",
                                           "  code: 'ENOTFOUND',", "  syscall: 'getaddrinfo',",
                                           "  hostname: 'db.internal'", "}"};
  struct Case {
    std::set<std::string> resolving;
    std::vector<bool> past;
  };
  const std::vector<Case> cases = {
      {{"db.internal"}, {true, true, true, true, false, false}},
      {{}, {false, false, false, false, false, false}},
      {{"other.internal"}, {false, false, false, false, false, false}},
  };
  for (const auto& c : cases) {
    auto past = resolvedNow(report, [&](const std::string& name) { return c.resolving.count(name) > 0; });
    for (size_t i = 0; i < report.size(); ++i) EXPECT_EQ(past(report[i]), c.past[i]) << report[i];
  }
  // Lines without such a report are never of its past.
  auto none = resolvedNow({"Error: boom"}, [](const std::string&) { return true; });
  EXPECT_FALSE(none("  code: 'ENOTFOUND',"));
}

// Only an address of this machine is one zun can ask whether anything
// listens there.
TEST(DiagLogs, LocalPortOfARefusedAddress) {
  const std::pair<std::string, int> cases[] = {
      {"127.0.0.1:3306", 3306}, {"localhost:6379", 6379}, {"127.0.1.1:5432", 5432}, {"10.0.0.5:3306", 0},
      {"db.example:5432", 0},   {"::1:5432", 0},          {"127.0.0.1:", 0},        {"127.0.0.1:99999", 0},
      {"127.0.0.1:33a6", 0},    {"", 0},
  };
  for (const auto& [address, port] : cases) EXPECT_EQ(localPortOf(address), port) << address;
  NamedFailure php;
  php.kind = "upstream-refused";
  php.path = "mysql";
  EXPECT_EQ(refusedAddress(php), "127.0.0.1:3306");
  NamedFailure node;
  node.kind = "upstream-refused";
  node.name = "127.0.0.1:5432";
  EXPECT_EQ(refusedAddress(node), "127.0.0.1:5432");
}

// A well-known port's server, by the first of its units installed.
TEST(DiagLogs, ServiceOfAWellKnownPort) {
  auto only = [](std::set<std::string> units) {
    return [units](const std::string& u) { return units.count(u) > 0; };
  };
  auto maria = serviceOfPort(3306, only({"mysql", "mariadb"}));
  ASSERT_TRUE(maria);
  EXPECT_EQ(maria->name, "MariaDB/MySQL");
  EXPECT_EQ(maria->unit, "mariadb");
  EXPECT_EQ(serviceOfPort(3306, only({"mysql"}))->unit, "mysql");
  auto pg = serviceOfPort(5432, only({}));
  ASSERT_TRUE(pg);
  EXPECT_EQ(pg->name, "PostgreSQL");
  EXPECT_EQ(pg->unit, "");
  EXPECT_EQ(serviceOfPort(6379, only({"redis-server"}))->unit, "redis-server");
  EXPECT_EQ(serviceOfPort(11211, only({"memcached"}))->unit, "memcached");
  EXPECT_EQ(serviceOfPort(27017, only({"mongod"}))->unit, "mongod");
  EXPECT_FALSE(serviceOfPort(8080, only({"mariadb"})));
}

TEST(DiagProbes, RequestLimitARefusalPageNames) {
  const std::string apachePage =
      "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\">\n<html><head>\n<title>400 Bad Request</title>\n"
      "</head><body>\n<h1>Bad Request</h1>\n<p>Your browser sent a request that this server could not "
      "understand.<br />\n%s</p>\n<hr>\n</body></html>\n";
  struct Case {
    std::string server, body, directive, byDefault;
  };
  auto apache = [&](const std::string& words) { return strfmt::Sprintf(apachePage, words); };
  const Case cases[] = {
      {"apache", apache("Size of a request header field exceeds server limit."), "LimitRequestFieldSize", "8190"},
      {"apache", apache("The number of request header fields exceeds this server's limit."), "LimitRequestFields",
       "100"},
      // The 414 page breaks its sentence across lines.
      {"apache",
       "<title>414 Request-URI Too Long</title>\n<p>The requested URL's length exceeds the capacity\nlimit for "
       "this server.<br />\n</p>\n",
       "LimitRequestLine", "8190"},
      {"nginx",
       "<html>\r\n<head><title>400 Request Header Or Cookie Too Large</title></head>\r\n<body>\r\n<center><h1>400 "
       "Bad Request</h1></center>\r\n<center>Request Header Or Cookie Too Large</center>\r\n",
       "large_client_header_buffers", "4 8k"},
      {"nginx", "<center><h1>414 Request-URI Too Large</h1></center>", "large_client_header_buffers", "4 8k"},
      // A refusal for another reason, or another server's words.
      {"apache", apache("Request header field is missing ':' separator."), "", ""},
      {"nginx", apache("Size of a request header field exceeds server limit."), "", ""},
      {"apache", "<center>Request Header Or Cookie Too Large</center>", "", ""},
      {"apache", "", "", ""},
  };
  for (const auto& c : cases) {
    auto got = requestLimitNamed(c.server, c.body);
    EXPECT_EQ(got ? got->directive : "", c.directive) << c.server << ": " << c.body;
    EXPECT_EQ(got ? got->byDefault : "", c.byDefault) << c.server << ": " << c.body;
    if (got) {
      EXPECT_NE(strfmt::ReplaceAll(c.body, "\n", " ").find(got->words.substr(0, 20)), std::string::npos);
    }
  }
}

TEST(DiagLogs, ApacheWorkersAllBusySinceItsLastStart) {
  const std::string start =
      "[Thu Dec 17 00:40:01.000001 2026] [mpm_event:notice] [pid 10:tid 10] AH00489: Apache/2.4.72 (Debian) "
      "configured -- resuming normal operations";
  const std::string busy =
      "[Thu Dec 17 00:40:03.000001 2026] [mpm_event:error] [pid 10:tid 10] AH00484: server reached "
      "MaxRequestWorkers setting, consider raising the MaxRequestWorkers setting";
  const std::string other = "[Thu Dec 17 00:40:02.000001 2026] [core:notice] [pid 10:tid 10] AH00094: Command line";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{start, busy}, busy},
      {{start, other, busy, other}, busy},
      {{busy}, busy},
      // Said before the last start: of an earlier run.
      {{start, busy, start}, ""},
      {{start, other}, ""},
      {{}, ""},
  };
  for (const auto& [lines, want] : cases) EXPECT_EQ(apacheWorkersExhausted(lines), want) << strfmt::Join(lines, "\n");
}

TEST(DiagLogs, UpstreamAddressOfAURL) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:8099/", "127.0.0.1:8099"},
      {"http://127.0.0.1:8099", "127.0.0.1:8099"},
      {"http://localhost/", "localhost:80"},
      {"https://api.test/x?y", "api.test:443"},
      {"http://[::1]:3000/", "[::1]:3000"},
      {"http://[::1]/", "[::1]:80"},
      {"fastcgi://unix:/run/php/a.sock:", ""},
      {"http://unix:/run/a.sock:/", ""},
      {"fcgi://backend", ""},
      {"127.0.0.1:8099", ""},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(upstreamAddress(url), want) << url;
}

TEST(DiagLogs, PHPNamesTheExtensionOfAFunctionOrClass) {
  struct Case {
    std::string name, module, package;
  };
  const Case cases[] = {
      {"ctype_digit", "ctype", "common"},
      {"mb_strlen", "mbstring", "mbstring"},
      {"MB_STRTOUPPER", "mbstring", "mbstring"},
      {"curl_init", "curl", "curl"},
      {"simplexml_load_string", "simplexml", "xml"},
      {"xml_parser_create", "xml", "xml"},
      {"DOMDocument", "dom", "xml"},
      {"imagecreatetruecolor", "gd", "gd"},
      {"numfmt_create", "intl", "intl"},
      {"grapheme_strlen", "intl", "intl"},
      {"normalizer_normalize", "intl", "intl"},
      {"mysqli_connect", "mysqli", "mysql"},
      {"mysqli", "mysqli", "mysql"},
      {"ZipArchive", "zip", "zip"},
      {"bcadd", "bcmath", "bcmath"},
      {"gmp_add", "gmp", "gmp"},
      {"iconv", "iconv", "common"},
      {"iconv_strlen", "iconv", "common"},
      // PHP's core, and names no extension gives.
      {"image_type_to_mime_type", "", ""},
      {"image", "", ""},
      {"bcrypt_hash", "", ""},
      {"shop_total", "", ""},
      {"mb_", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto ext = phpExtensionOf(c.name);
    EXPECT_EQ(ext.module, c.module) << c.name;
    EXPECT_EQ(ext.package, c.package) << c.name;
  }
}

TEST(DiagLogs, ApacheNamesTheDirectiveOrSchemeAndItsModule) {
  struct Case {
    std::string line, directive, module;
  };
  const Case cases[] = {
      {"/x/.htaccess: Invalid command 'RewriteEngine', perhaps misspelled or defined by a module not included in "
       "the server configuration",
       "RewriteEngine", "rewrite"},
      {"Invalid command 'rewriterule', perhaps misspelled or defined by a module not included in the server "
       "configuration",
       "rewriterule", "rewrite"},
      {"Invalid command 'SSLEngine', perhaps misspelled or defined by a module not included in the server "
       "configuration",
       "SSLEngine", "ssl"},
      {"Invalid command 'SSLProxyEngine', perhaps misspelled or defined by a module not included in the server "
       "configuration",
       "SSLProxyEngine", "ssl"},
      {"Invalid command 'ProxyPreserveHost', perhaps misspelled or defined by a module not included in the server "
       "configuration",
       "ProxyPreserveHost", "proxy"},
      {"Invalid command 'Header', perhaps misspelled or defined by a module not included in the server "
       "configuration",
       "Header", "headers"},
      {"Invalid command 'RequestHeader', perhaps misspelled or defined by a module not included in the server "
       "configuration",
       "RequestHeader", "headers"},
      {"Invalid command 'ExpiresActive', perhaps misspelled or defined by a module not included in the server "
       "configuration",
       "ExpiresActive", "expires"},
      // A typo is no module's.
      {"Invalid command 'ServerNmae', perhaps misspelled or defined by a module not included in the server "
       "configuration",
       "ServerNmae", ""},
      {"AH00526: Syntax error on line 3 of /etc/apache2/x.conf:", "", ""},
      {"Invalid command 'x' is no such line", "", ""},
  };
  for (const auto& c : cases) {
    std::string directive = unknownApacheDirective(c.line);
    EXPECT_EQ(directive, c.directive) << c.line;
    EXPECT_EQ(apacheModuleOfDirective(directive), c.module) << c.line;
  }
  const std::pair<std::string, std::string> schemes[] = {
      {"http", "proxy_http"}, {"https", "proxy_http"}, {"ws", "proxy_wstunnel"}, {"fcgi", "proxy_fcgi"},
      {"unix", ""},           {"", ""},
  };
  for (const auto& [scheme, module] : schemes) EXPECT_EQ(apacheProxyModuleOf(scheme), module) << scheme;
  auto f = failureInOwnWords("[proxy:warn] AH01144: No protocol handler was valid for the URL / (scheme 'ws').");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->name, "ws");
  f = failureInOwnWords("/x/.htaccess: Invalid command 'Header', perhaps misspelled or defined by a module not "
                        "included in the server configuration");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->name, "Header");
}

// The upstream's scheme names the module whose buffer is too small.
TEST(DiagLogs, ATooBigHeaderNamesTheUpstreamsModule) {
  const std::pair<std::string, std::string> cases[] = {
      {"upstream: \"fastcgi://unix:/run/php/a.sock:\", host: \"a.test\"", "fastcgi"},
      {"upstream: \"http://127.0.0.1:3000/\", host: \"a.test\"", "proxy"},
      {"upstream: \"https://10.0.0.1:443/\", host: \"a.test\"", "proxy"},
      {"upstream: \"uwsgi://127.0.0.1:9000\", host: \"a.test\"", "uwsgi"},
      {"host: \"a.test\"", ""},
  };
  for (const auto& [tail, module] : cases) {
    auto f = failureInOwnWords("[error] 7#7: *1 upstream sent too big header while reading response header from "
                               "upstream, client: 127.0.0.1, " + tail);
    ASSERT_TRUE(f) << tail;
    EXPECT_EQ(f->kind, "header-buffer") << tail;
    EXPECT_EQ(f->name, module) << tail;
  }
}

TEST(DiagLogs, ARequestLimitNamesItsZoneAndASettingItsLine) {
  auto f = failureInOwnWords("[error] 9#9: *3 limiting requests, excess: 5.000 by zone \"api_zone\", client: x");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->name, "api_zone");
  auto dir = std::filesystem::temp_directory_path() / ("zun-setting-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream(dir / "pool.conf") << "[p]\n; memory_limit = 1G\nphp_admin_value[memory_limit] = '4M'\n"
                                        "security.limit_extensions = .php7\n";
  }
  auto at = phpSettingIn((dir / "pool.conf").string(), "memory_limit");
  ASSERT_TRUE(at);
  EXPECT_EQ(at->line, 3);
  EXPECT_EQ(at->value, "4M");
  auto ext = phpSettingIn((dir / "pool.conf").string(), "security.limit_extensions");
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->line, 4);
  EXPECT_FALSE(phpSettingIn((dir / "pool.conf").string(), "auto_prepend_file"));
  std::filesystem::remove_all(dir);
}

TEST(DiagLogs, WhoWroteALineAndWhatIsNoFailure) {
  EXPECT_EQ(webLogPID("2026/12/16 15:00:44 [error] 327#327: *14 access forbidden by rule"), 327);
  EXPECT_EQ(webLogPID("[Wed Dec 16 12:00:00.1 2026] [core:error] [pid 1234:tid 77] AH00037: x"), 1234);
  EXPECT_EQ(webLogPID("[Wed Dec 16 12:00:00.1 2026] [core:error] [pid 1234] x"), 1234);
  EXPECT_EQ(webLogPID("    at Module._compile (node:internal)"), std::nullopt);
  EXPECT_EQ(webLogPID("2026/12/16 15:00:44 [error] x#1: y"), std::nullopt);
  // A client asked for a file that is not there: its 404, no failure.
  EXPECT_TRUE(missingFileAsked("2026/12/16 12:00:00 [error] 7#7: *1 open() \"/srv/a/favicon.ico\" failed (2: No such "
                               "file or directory), client: 127.0.0.1, server: a.test, request: \"GET /favicon.ico\""));
  EXPECT_TRUE(missingFileAsked("[Wed Dec 16 12:00:00.1 2026] [core:info] [pid 9] AH00128: File does not exist: /x"));
  // The server's own file, at its start, is.
  EXPECT_FALSE(missingFileAsked("nginx: [emerg] open() \"/var/log/nginx/error.log\" failed (2: No such file or "
                                "directory)"));
}

std::string stamp(std::chrono::system_clock::time_point t, const char* format) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  char buf[64];
  std::strftime(buf, sizeof buf, format, std::localtime(&tt));
  return buf;
}

TEST(DiagLogs, FreshnessKeepsUnstampedAndRecentLines) {
  auto now = std::chrono::system_clock::now();
  using std::chrono::minutes;
  std::string old = stamp(now - minutes(61), "%Y/%m/%d %H:%M:%S") + " [error] old";
  std::string recent = stamp(now - minutes(59), "%Y/%m/%d %H:%M:%S") + " [error] recent";
  std::string apacheOld = stamp(now - minutes(61), "[%a %b %d %H:%M:%S.123456 %Y]") + " [proxy:error] old";
  std::string apacheRecent = stamp(now - minutes(5), "[%a %b %d %H:%M:%S.1 %Y]") + " [proxy:error] recent";
  std::vector<std::string> lines = {old, recent, "    at Module._compile (node:internal)", apacheOld, apacheRecent,
                                    "2026/13/45 99:00:00 not a time"};
  EXPECT_EQ(freshLogLines(lines, now), (std::vector<std::string>{recent, "    at Module._compile (node:internal)",
                                                                 apacheRecent, "2026/13/45 99:00:00 not a time"}));
  auto exact = webLogTime(stamp(now, "%Y/%m/%d %H:%M:%S"));
  ASSERT_TRUE(exact);
  EXPECT_EQ(freshLogLines({stamp(*exact - minutes(60), "%Y/%m/%d %H:%M:%S") + " x"}, *exact).size(), 1u)
      << "a line exactly one hour old stays";
}

TEST(DiagLogs, StaleWorkspacePaths) {
  struct Case {
    std::string line, home, want;
  };
  const Case cases[] = {
      {"open() \"/srv/old/domains/com-example/app/public/x\" failed", "/srv/zun",
       "/srv/old/domains/com-example/app/public/x"},
      {"\"/srv/zun/domains/a/b\" then \"/srv/other/domains/c\"", "/srv/zun", "/srv/other/domains/c"},
      {"\"/srv/zun2/domains/x\"", "/srv/zun", "/srv/zun2/domains/x"},
      {"\"/srv/zun\" \"/etc/nginx/x\" \"relative/domains/x\"", "/srv/zun", ""},
      {"\"/\" \"/domains/a\"", "/srv/zun", "/domains/a"},
      {"unterminated \"/srv/old/domains/a", "/srv/zun", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(staleZunPath(c.line, c.home), c.want) << c.line;
  EXPECT_EQ(strfmt::ShellQuote("/srv/it's"), "'/srv/it'\\''s'");
}

TEST(DiagLogs, AccessLogLines) {
  using namespace std::chrono;
  struct Case {
    std::string line;
    bool parsed;
    std::string client, method, target, agent;
    int status;
    sys_seconds when;
  };
  const sys_seconds at = sys_days{2026y / December / 17} + 5h + 51min + 52s;
  const Case cases[] = {
      {"127.0.0.1 - - [17/Dec/2026:05:51:52 +0000] \"GET / HTTP/1.1\" 403 437 \"-\" \"curl/7.88.1\"", true,
       "127.0.0.1", "GET", "/", "curl/7.88.1", 403, at},
      // The zone's offset counts: 06:51:52 at +0100 is 05:51:52 UTC.
      {"::1 - bob [17/Dec/2026:06:51:52 +0100] \"POST /a?b=1 HTTP/2.0\" 200 0 \"http://x/\" \"Mozilla/5.0 (X11)\"",
       true, "::1", "POST", "/a?b=1", "Mozilla/5.0 (X11)", 200, at},
      {"1.2.3.4 - - [17/Dec/2026:00:21:52 -0530] \"GET / HTTP/1.1\" 500 - \"-\" \"-\"", true, "1.2.3.4", "GET", "/",
       "", 500, at},
      // nginx's escapes: \xHH for a quote, a backslash and other bytes.
      {"1.2.3.4 - - [17/Dec/2026:05:51:52 +0000] \"GET / HTTP/1.1\" 403 9 \"-\" \"a\\x22b\\x5Cc\\x0Ad\\xC3\\xA9\"", true,
       "1.2.3.4", "GET", "/", "a\"b\\c\nd\xC3\xA9", 403, at},
      // apache's: \" and \\, \n-style letters, \xhh.
      {"1.2.3.4 - - [17/Dec/2026:05:51:52 +0000] \"GET / HTTP/1.1\" 403 9 \"-\" \"a\\\"b\\\\c\\td\\x1b\"", true,
       "1.2.3.4", "GET", "/", "a\"b\\c\td\x1b", 403, at},
      // A request line that is none: no method, no target.
      {"1.2.3.4 - - [17/Dec/2026:05:51:52 +0000] \"-\" 408 0 \"-\" \"-\"", true, "1.2.3.4", "", "", "", 408, at},
      {"1.2.3.4 - - [17/Dec/2026:05:51:52 +0000] \"\\x16\\x03\\x01\" 400 157 \"-\" \"-\"", true, "1.2.3.4", "", "", "",
       400, at},
      // Not the combined format, or cut short.
      {"1.2.3.4 - - [17/Dec/2026:05:51:52 +0000] \"GET / HTTP/1.1\" 403 9", false, "", "", "", "", 0, {}},
      {"1.2.3.4 - - [17/Dec/2026:05:51:52 +0000] \"GET / HTTP/1.1\" 403 9 \"-\" \"curl", false, "", "", "", "", 0, {}},
      {"1.2.3.4 - - [31/Feb/2026:05:51:52 +0000] \"GET / HTTP/1.1\" 403 9 \"-\" \"c\"", false, "", "", "", "", 0, {}},
      {"2026/12/17 05:51:52 [error] 12#12: *1 open() failed", false, "", "", "", "", 0, {}},
      {"", false, "", "", "", "", 0, {}},
  };
  for (const auto& c : cases) {
    auto r = parseAccessLine(c.line);
    ASSERT_EQ(r.has_value(), c.parsed) << c.line;
    if (!r) continue;
    EXPECT_EQ(r->client, c.client) << c.line;
    EXPECT_EQ(r->method, c.method) << c.line;
    EXPECT_EQ(r->target, c.target) << c.line;
    EXPECT_EQ(r->userAgent, c.agent) << c.line;
    EXPECT_EQ(r->status, c.status) << c.line;
    EXPECT_EQ(r->when, c.when) << c.line;
  }
}

TEST(DiagLogs, LastFailedClientRequest) {
  using namespace std::chrono;
  const sys_seconds now = sys_days{2026y / December / 17} + 6h;
  auto line = [](const std::string& time, const std::string& request, int status, const std::string& agent) {
    return "127.0.0.1 - - [17/Dec/2026:" + time + " +0000] \"" + request + "\" " + std::to_string(status) +
           " 10 \"-\" \"" + agent + "\"";
  };
  const std::string probe = "zun-diagnose/1";
  struct Case {
    std::vector<std::string> lines;
    std::string want;  // the User-Agent of the request found; "" for none
  };
  const Case cases[] = {
      {{line("05:58:00", "GET / HTTP/1.1", 403, "curl/7.88.1"), line("05:59:00", "GET / HTTP/1.1", 200, probe)},
       "curl/7.88.1"},
      // The last one that failed.
      {{line("05:50:00", "GET / HTTP/1.1", 403, "old/1"), line("05:55:00", "GET / HTTP/1.1", 403, "new/2")}, "new/2"},
      // Older than the window, another path or method, passed, the probe's
      // own, no User-Agent, or a line that is not a request's.
      {{line("05:44:00", "GET / HTTP/1.1", 403, "curl/7.88.1")}, ""},
      {{line("05:58:00", "GET /admin HTTP/1.1", 403, "curl/7.88.1")}, ""},
      {{line("05:58:00", "POST / HTTP/1.1", 403, "curl/7.88.1")}, ""},
      {{line("05:58:00", "GET / HTTP/1.1", 304, "curl/7.88.1")}, ""},
      {{line("05:58:00", "GET / HTTP/1.1", 404, probe)}, ""},
      {{line("05:58:00", "GET / HTTP/1.1", 403, "-")}, ""},
      {{"not an access log line"}, ""},
  };
  for (const auto& c : cases) {
    auto r = lastFailedClientRequest(c.lines, "/", probe, now, minutes(15));
    EXPECT_EQ(r ? r->userAgent : "", c.want) << c.lines.front();
  }
}

TEST(DiagLogs, MergeRules) {
  const logPattern& eaddr = logPatterns()[0];
  const logPattern& module = logPatterns()[1];
  const logPattern& refused = logPatterns()[7];
  {
    // An existing cause of the pattern's kind is confirmed.
    Record r;
    r.d.fail("port", "in use", "port", confMed, "port 3000 is occupied", {"lsof"});
    mergeLogPattern(r.d, eaddr, "fix-e");
    const auto& c = *r.d.causes[0];
    EXPECT_EQ(c.text, eaddr.cause);
    EXPECT_EQ(c.conf, confHigh);
    EXPECT_EQ(c.details.back(), "log evidence: " + eaddr.cause);
    EXPECT_EQ(c.fixes, (std::vector<std::string>{"lsof", "fix-e"}));
  }
  {
    // Otherwise the proc cause absorbs it.
    Record r;
    r.d.fail("http-app", "refused", "proc", confMed, "the app is not accepting connections", {"zun service logs x"});
    mergeLogPattern(r.d, module, "npm fix");
    mergeLogPattern(r.d, module, "npm fix");
    ASSERT_EQ(r.d.causes.size(), 1u);
    const auto& c = *r.d.causes[0];
    EXPECT_EQ(c.text, "the app is not accepting connections -- " + module.cause);
    EXPECT_EQ(c.conf, confHigh);
    EXPECT_EQ(c.fixes, (std::vector<std::string>{"zun service logs x", "npm fix"}));
    EXPECT_EQ(c.details, (std::vector<std::string>{"http-app: refused"}));
  }
  {
    // Alone, it is a low-confidence cause of its own.
    Record r;
    mergeLogPattern(r.d, refused, refused.fix);
    ASSERT_EQ(r.d.causes.size(), 1u);
    EXPECT_EQ(r.d.causes[0]->kind, "db");
    EXPECT_EQ(r.d.causes[0]->conf, confLow);
  }
}

TEST(DiagLogs, TailReadsAtMostTheLastMebibyte) {
  TempDir dir;
  struct Case {
    std::string text;
    int n;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a\nb\nc\n", 2, {"b", "c"}},
      {"a\r\nb\r\nc", 5, {"a", "b", "c"}},
      {"a\n\nb\n", 3, {"a", "", "b"}},
      {"\n", 3, {""}},
      {"", 3, {}},
  };
  for (const auto& c : cases) {
    std::ofstream(dir / "log", std::ios::binary) << c.text;
    EXPECT_EQ(tailFileLines(dir / "log", c.n), c.want) << c.text;
  }
  // A line longer than the window: its partial end is dropped, later lines stay.
  {
    std::ofstream f(dir / "log", std::ios::binary | std::ios::trunc);
    f << "first\n" << std::string(diagLogTailBytes + 10, 'x') << "\nlast one\n";
  }
  EXPECT_EQ(tailFileLines(dir / "log", 30), (std::vector<std::string>{"last one"}));
  EXPECT_EQ(tailLinesOf("partial\nwhole\n", false, 5), (std::vector<std::string>{"whole"}));
  EXPECT_TRUE(tailFileLines(dir / "missing", 3).empty());
  EXPECT_TRUE(tailFileLines(dir.path(), 3).empty()) << "a folder is no log";
}

// A raw POSIX access list (version 2, entries of tag, permission, id).
std::string acl(const std::vector<std::tuple<uint16_t, uint16_t, uint32_t>>& entries) {
  std::string raw;
  auto put = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) raw.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put(2, 4);
  for (const auto& [tag, perm, id] : entries) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  }
  return raw;
}

// The kernel decides the rows of bits and access lists (diag_unix_test.cpp);
// a list that cannot be read counts as none, and the bits decide.
TEST(DiagReachability, AGarbledAccessListCountsAsNone) {
  const WorkerAccount www{33, 33, {33}};
  EXPECT_TRUE(accountMay(FileAccess{1001, 1001, 0701, true, "junk"}, www, 1));
  EXPECT_FALSE(accountMay(FileAccess{1001, 1001, 0700, true, "junk"}, www, 1));
}

// chmod o+x sets an access list's other entry: it lets the workers in
// where that entry decides for them, not where their own masked entry does.
TEST(DiagReachability, OthersSearchAsChmodLeavesIt) {
  const WorkerAccount www{33, 33, {33}};
  struct Case {
    const char* name;
    std::string list;
    bool lets;
  };
  const Case cases[] = {
      {"bits only", "", true},
      {"list without the workers", acl({{0x01, 7, 0}, {0x04, 5, 0}, {0x10, 5, 0}, {0x20, 0, 0}}), true},
      {"workers' entry masked", acl({{0x01, 7, 0}, {0x02, 1, 33}, {0x04, 5, 0}, {0x10, 0, 0}, {0x20, 0, 0}}), false},
  };
  for (const auto& c : cases) {
    FileAccess closed{1001, 1001, 0700, true, c.list};
    EXPECT_FALSE(accountMay(closed, www, 1)) << c.name;
    EXPECT_EQ(accountMay(withOthersSearch(closed), www, 1), c.lets) << c.name;
  }
}

TEST(DiagReachability, FirstRefusalWalksFromTheRoot) {
  const WorkerAccount www{33, 33, {33}};
  std::map<std::string, FileAccess> tree = {
      {"/", {0, 0, 0755, true, ""}},
      {"/home", {0, 0, 0755, true, ""}},
      {"/home/op", {1001, 1001, 0700, true, ""}},
      {"/home/op/site", {1001, 1001, 0755, true, ""}},
      {"/home/op/site/index.html", {1001, 1001, 0600, false, ""}},
  };
  auto read = [&](const std::string& path) -> Result<FileAccess> {
    auto it = tree.find(path);
    if (it == tree.end()) return Fail(errors::New("stat " + path + ": no such file or directory"));
    return it->second;
  };
  EXPECT_EQ(firstRefusal("/home/op/site/index.html", www, 4, read), "/home/op");
  tree["/home/op"].mode = 0711;
  EXPECT_EQ(firstRefusal("/home/op/site/index.html", www, 4, read), "/home/op/site/index.html");
  EXPECT_EQ(firstRefusal("/home/op/site", www, 1, read), std::nullopt);
  tree["/home/op/site/index.html"].mode = 0644;
  EXPECT_EQ(firstRefusal("/home/op/site/index.html", www, 4, read), std::nullopt);
  // A step that cannot be examined decides nothing.
  EXPECT_EQ(firstRefusal("/home/op/gone/index.html", www, 4, read), std::nullopt);
}

TEST(DiagLogs, PhpSocketDenialNamesThePool) {
  domainmodel::Service own;
  own.Type = "php";
  own.PHPVersion = "8.2";
  domainmodel::Service shared;
  shared.Type = "php";
  domainmodel::Service web;
  web.Type = "static";
  const std::string nginx =
      "2026/12/15 10:00:00 [crit] 9#9: *1 connect() to unix:/run/php/zun_com-example_shop.sock failed "
      "(13: Permission denied) while connecting to upstream";
  const std::string apache =
      "[Tue Dec 15 10:00:00.1 2026] [proxy:error] [pid 9] (13)Permission denied: AH02454: FCGI: attempt to connect "
      "to Unix domain socket /run/php/zun_com-example_shop.sock (localhost:8000) failed";
  for (const auto& line : {nginx, apache}) {
    const logPattern* p = phpSocketDenial(line, own);
    ASSERT_NE(p, nullptr) << line;
    EXPECT_EQ(p->kind, "perm");
    EXPECT_EQ(p->fix, "zun service reload <target>   # gives the pool's socket the web server's group");
    const logPattern* q = phpSocketDenial(line, shared);
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q->fix.find("listen.owner/listen.group"), std::string::npos);
    EXPECT_EQ(phpSocketDenial(line, web), nullptr) << "not a php service";
  }
  EXPECT_EQ(phpSocketDenial("open() \"/srv/x/index.php\" failed (13: Permission denied)", own), nullptr);
}

// The workers get what they lack through the class the kernel puts them in;
// the owner keeps its bits and gets the same when it lacks it.
TEST(DiagReachability, PermissionFixAddsAndTakesNothing) {
  const WorkerAccount www{33, 33, {33}};
  struct Case {
    const char* name;
    FileAccess f;
    unsigned want;
    std::string fix;
  };
  const std::string aclFix = "setfacl -m u:www-data:r /s/index.html";
  const Case cases[] = {
      {"mode 000: the owner too", {1001, 1001, 0000, false, ""}, 4,
       "chmod u+r,o+r /s/index.html   # or: " + aclFix},
      {"mode 0600", {1001, 1001, 0600, false, ""}, 4, "chmod o+r /s/index.html   # or: " + aclFix},
      {"the workers' group", {1001, 33, 0600, false, ""}, 4, "chmod g+r /s/index.html   # or: " + aclFix},
      // The owner's bits decide for the owner: an entry of a list would not.
      {"the workers own it", {33, 33, 0000, false, ""}, 4, "chmod u+r /s/index.html"},
      {"the workers own it, with a list", {33, 33, 0000, false, acl({{0x01, 0, 0}, {0x04, 0, 0}, {0x20, 0, 0}})}, 4,
       "chmod u+r /s/index.html"},
      {"an access list", {1001, 1001, 0600, false, acl({{0x01, 6, 0}, {0x04, 0, 0}, {0x10, 0, 0}, {0x20, 0, 0}})}, 4,
       aclFix},
  };
  for (const auto& c : cases) EXPECT_EQ(permissionFix(c.f, www, c.want, "/s/index.html", "www-data"), c.fix) << c.name;
  EXPECT_EQ(permissionFix({1001, 1001, 0700, true, ""}, www, 1, "/srv/my site", "www-data"),
            "chmod o+x '/srv/my site'   # or: setfacl -m u:www-data:x '/srv/my site'");
}

}  // namespace
}  // namespace zun::diagnosis

namespace zun::diagnosis {
namespace {

// The block nginx itself gives a name: by address first, then by name;
// an exact name wins over a wildcard, the first defined over a later
// one; no name claimed: the address's default_server, else its first.
TEST(ServerView, NginxPicksAsNginxDoes) {
  const std::string dump =
      "2026/12/16 10:54:19 [warn] 15#15: conflicting server name \"web.test\" on 0.0.0.0:80, ignored\n"
      "nginx: the configuration file /etc/nginx/nginx.conf syntax is ok\n"
      "# configuration file /etc/nginx/nginx.conf:\n"
      "user www-data;\n"
      "http {\n"
      "    # server { listen 80; server_name commented.test; }\n"
      "    upstream app { server 127.0.0.1:3000; }\n"
      "    server {\n"
      "        listen 8080;\n"
      "        server_name 'quoted.test';\n"
      "    }\n"
      "    include /etc/nginx/conf.d/*.conf;\n"
      "}\n"
      "\n"
      "# configuration file /etc/nginx/conf.d/other.conf:\n"
      "server { listen 80; server_name \"web.test\"; return 200 \"other\"; }\n"
      "server {\n"
      "  listen [::]:80 default_server;\n"
      "  server_name _;\n"
      "}\n"
      "server {\n"
      "  listen 127.0.0.2:80;\n"
      "  server_name pinned.test;\n"
      "}\n"
      "\n"
      "# configuration file /etc/nginx/sites-enabled/zun__web.test.conf:\n"
      "server {\n"
      "    listen 80;\n"
      "    server_name web.test www.web.test *.wild.test;\n"
      "    location / { try_files $uri =404; }\n"
      "}\n"
      "server {\n"
      "    listen 443 ssl;\n"
      "    server_name web.test;\n"
      "}\n";
  struct Case {
    std::string addr;
    int port;
    std::string host, file;
    int line;
    bool byDefault, found;
  };
  const std::string conf = "/etc/nginx/conf.d/other.conf", ours = "/etc/nginx/sites-enabled/zun__web.test.conf";
  const Case cases[] = {
      {"127.0.0.1", 80, "web.test", conf, 1, false, true},        // the first block defined with the name
      {"127.0.0.1", 80, "www.web.test", ours, 1, false, true},
      {"127.0.0.1", 80, "a.wild.test", ours, 1, false, true},
      {"127.0.0.1", 80, "nobody.test", conf, 1, true, true},      // no default_server of IPv4: the first block
      {"::1", 80, "web.test", conf, 2, true, true},               // only the IPv6 default listens there
      {"127.0.0.2", 80, "web.test", conf, 6, true, true},         // an address of its own is picked first
      {"127.0.0.1", 443, "web.test", ours, 6, false, true},
      {"127.0.0.1", 8080, "quoted.test", "/etc/nginx/nginx.conf", 5, false, true},
      {"127.0.0.1", 9999, "web.test", "", 0, false, false},
  };
  for (const auto& c : cases) {
    auto by = nginxServerFor(dump, c.addr, c.port, c.host);
    EXPECT_EQ(by.found, c.found) << c.addr << " " << c.host;
    EXPECT_EQ(by.file, c.file) << c.addr << " " << c.host;
    EXPECT_EQ(by.line, c.line) << c.addr << " " << c.host;
    EXPECT_EQ(by.byDefault, c.byDefault) << c.addr << " " << c.host;
  }
}

TEST(ServerView, NginxIncludeOfTheSitesFolderItDoesNotRead) {
  const std::string head =
      "nginx: the configuration file /etc/nginx/nginx.conf syntax is ok\n"
      "# configuration file /etc/nginx/nginx.conf:\n"
      "user www-data;\n"
      "\n"
      "http {\n"
      "    include /etc/nginx/conf.d/*.conf;\n";
  const std::string tail =
      "}\n"
      "\n"
      "# configuration file /etc/nginx/conf.d/x.conf:\n"
      "server { listen 81; }\n";
  struct Case {
    std::string include;  // the sites include line as nginx.conf holds it
    std::optional<IncludeAt> want;
  };
  const std::string dir = "/etc/nginx/sites-enabled", file = "/etc/nginx/nginx.conf";
  const Case cases[] = {
      {"    #include /etc/nginx/sites-enabled/*;\n", IncludeAt{file, 5, "include /etc/nginx/sites-enabled/*;", true}},
      {"  ## include sites-enabled/*;\n", IncludeAt{file, 5, "include sites-enabled/*;", true}},  // relative
      {"    #include /etc/nginx/sites-enabled/*.conf;\n",
       IncludeAt{file, 5, "include /etc/nginx/sites-enabled/*.conf;", true}},
      // Gone, or one that would not read the file: the http block is where it belongs.
      {"", IncludeAt{file, 3, "include /etc/nginx/sites-enabled/*;", false}},
      {"    #include /etc/nginx/sites-enabled/*.site;\n",
       IncludeAt{file, 3, "include /etc/nginx/sites-enabled/*;", false}},
      {"    #include /etc/nginx/other/*;\n", IncludeAt{file, 3, "include /etc/nginx/sites-enabled/*;", false}},
  };
  for (const auto& c : cases) {
    std::string dump = head + c.include + tail;
    auto got = nginxMissingInclude(dump, dir + "/", "zun__web.test.conf");
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.include;
    EXPECT_EQ(got->file, c.want->file) << c.include;
    EXPECT_EQ(got->line, c.want->line) << c.include;
    EXPECT_EQ(got->text, c.want->text) << c.include;
    EXPECT_EQ(got->commented, c.want->commented) << c.include;
  }
  EXPECT_EQ(nginxViewFiles(head + tail), (std::vector<std::string>{file, "/etc/nginx/conf.d/x.conf"}));
  // No http block to name: nothing to say.
  EXPECT_FALSE(nginxMissingInclude("# configuration file /etc/nginx/nginx.conf:\nevents {}\n", dir, "a.conf"));
}

TEST(ServerView, NginxListenOfAnAddressTakesTheNamesOfEveryAddress) {
  const std::string dump =
      "# configuration file /etc/nginx/conf.d/status.conf:\n"
      "server {\n"
      "    listen 127.0.0.1:80;\n"
      "    location / { return 200; }\n"
      "}\n"
      "# configuration file /etc/nginx/sites-enabled/zun__web.test.conf:\n"
      "server {\n"
      "    listen 80;\n"
      "    listen [::]:80;\n"
      "    server_name web.test;\n"
      "}\n"
      "server {\n"
      "    listen 127.0.0.2:80;\n"
      "    server_name pinned.test;\n"
      "}\n";
  auto t = nginxListenTakesName(dump, "127.0.0.1", 80, "web.test");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->file, "/etc/nginx/conf.d/status.conf");
  EXPECT_EQ(t->blockLine, 1);
  EXPECT_EQ(t->listenLine, 2);
  EXPECT_EQ(t->listen, "listen 127.0.0.1:80;");
  EXPECT_FALSE(nginxListenTakesName(dump, "::1", 80, "web.test"));         // no block of ::1 itself
  EXPECT_FALSE(nginxListenTakesName(dump, "127.0.0.1", 80, "nobody.test")); // no site claims it anywhere
  EXPECT_FALSE(nginxListenTakesName(dump, "127.0.0.2", 80, "pinned.test")); // the address's own block claims it
  auto other = nginxListenTakesName(dump, "127.0.0.2", 80, "web.test");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->listenLine, 7);
}

TEST(ServerView, ConfigFileOfAServersCommandLine) {
  struct Case {
    std::string line, flag, file;
  };
  const Case cases[] = {
      {"nginx: master process /usr/sbin/nginx -c /etc/nginx/nginx.conf.dpkg-old", "-c",
       "/etc/nginx/nginx.conf.dpkg-old"},
      {"nginx: master process /usr/sbin/nginx -c/etc/nginx/other.conf -g daemon off;", "-c", "/etc/nginx/other.conf"},
      {"nginx: master process /usr/sbin/nginx -g daemon on; master_process on;", "-c", ""},
      {"nginx: master process nginx -c conf/nginx.conf", "-c", ""},  // read against a prefix
      {"/usr/sbin/apache2 -k start -f /etc/apache2/old.conf", "-f", "/etc/apache2/old.conf"},
      {"/usr/sbin/apache2 -k start", "-f", ""},
      {"", "-c", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(configFileOfCommand(c.line, c.flag), c.file) << c.line;
}

TEST(ServerView, ApachePicksAsApacheDoes) {
  const std::string dump =
      "AH00558: apache2: Could not reliably determine the server's fully qualified domain name\n"
      "VirtualHost configuration:\n"
      "127.0.0.1:443          sec.test (/etc/apache2/sites-enabled/zun__web.test.conf:8)\n"
      "*:80                   is a NameVirtualHost\n"
      "         default server web.test (/etc/apache2/sites-enabled/zun__web.test.conf:1)\n"
      "         port 80 namevhost web.test (/etc/apache2/sites-enabled/zun__web.test.conf:1)\n"
      "                 alias www.web.test\n"
      "                 wild alias *.w.test\n"
      "         port 80 namevhost other.test (/etc/apache2/sites-enabled/other.conf:5)\n"
      "Syntax OK\n";
  struct Case {
    std::string addr;
    int port;
    std::string host, file;
    int line;
    bool byDefault, found;
    // The hosts of an address of their own, and the first name of the one
    // that takes a name no host claims.
    std::string boundTo = "", name = "";
  };
  const Case cases[] = {
      {"127.0.0.1", 80, "other.test", "/etc/apache2/sites-enabled/other.conf", 5, false, true},
      {"127.0.0.1", 80, "www.web.test", "/etc/apache2/sites-enabled/zun__web.test.conf", 1, false, true},
      {"::1", 80, "x.w.test", "/etc/apache2/sites-enabled/zun__web.test.conf", 1, false, true},
      {"127.0.0.1", 80, "nobody.test", "/etc/apache2/sites-enabled/zun__web.test.conf", 1, true, true, "",
       "web.test"},
      {"127.0.0.1", 443, "anything.test", "/etc/apache2/sites-enabled/zun__web.test.conf", 8, true, true,
       "127.0.0.1:443", "sec.test"},
      {"127.0.0.1", 443, "sec.test", "/etc/apache2/sites-enabled/zun__web.test.conf", 8, false, true,
       "127.0.0.1:443"},
      {"::1", 443, "sec.test", "", 0, false, false},
  };
  for (const auto& c : cases) {
    auto by = apacheVhostFor(dump, c.addr, c.port, c.host);
    EXPECT_EQ(by.boundTo, c.boundTo) << c.addr << " " << c.host;
    if (by.byDefault) {
      EXPECT_EQ(by.name, c.name) << c.addr << " " << c.host;
    }
    EXPECT_EQ(by.found, c.found) << c.addr << " " << c.host;
    EXPECT_EQ(by.file, c.file) << c.addr << " " << c.host;
    EXPECT_EQ(by.line, c.line) << c.addr << " " << c.host;
    EXPECT_EQ(by.byDefault, c.byDefault) << c.addr << " " << c.host;
  }
}


// Where a client goes next: a Location resolved against what it asked.
TEST(DiagPath, RedirectTargets) {
  RedirectTarget from{false, "api.test", 80, "/a/b?x=1", "http://api.test/a/b?x=1"};
  struct Case {
    std::string location, url;
  };
  const Case cases[] = {
      {"http://api.test/", "http://api.test/"},
      {"HTTPS://API.test/login#top", "https://api.test/login"},
      {"https://api.test:8443", "https://api.test:8443/"},
      {"http://[::1]:8080/x", "http://[::1]:8080/x"},
      {"//www.api.test/y", "http://www.api.test/y"},
      {"/c/../d", "http://api.test/d"},
      {"c", "http://api.test/a/c"},
      {"../c/./", "http://api.test/c/"},
      {"?y=2", "http://api.test/a/b?y=2"},
      // What a request line cannot carry, as a browser sends it: line
      // breaks and tabs dropped, blanks, controls and other bytes encoded.
      {"http://api.test/a b", "http://api.test/a%20b"},
      {"/ok\r\nSet-Cookie: x=1", "http://api.test/okSet-Cookie:%20x=1"},
      {"/ok\x1b]0;pwn\x07\x1b[2J", "http://api.test/ok%1B]0;pwn%07%1B[2J"},
      {std::string("/n\0ul", 5), "http://api.test/n%00ul"},
      {"/caf\xc3\xa9\xff", "http://api.test/caf%C3%A9%FF"},
      {"\t/t\tab ", "http://api.test/tab"},
      // Not a page this client would ask for.
      {"mailto:ops@api.test", ""},
      {"ftp://api.test/", ""},
      {"http://user@api.test/", ""},
      {"http://api.test:99999/", ""},
      {"http:no-slashes", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto t = resolveRedirect(from, c.location);
    EXPECT_EQ(t ? t->url : "", c.url) << c.location;
  }
  // Of those, what a client hands elsewhere rather than fails on.
  struct Leaves {
    std::string location;
    bool leaves;
  };
  const Leaves leaves[] = {
      {"mailto:ops@api.test", true}, {"ftp://api.test/", true},         {"app+x:open", true},
      {"http://api.test:99999/", false}, {"http:no-slashes", false},   {"/a:b", false},
      {"?q=a:b", false},             {"", false},                       {":x", false},
  };
  for (const auto& c : leaves) EXPECT_EQ(leavesTheWeb(c.location), c.leaves) << c.location;
  auto t = resolveRedirect(from, "https://other.test/p");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->tls);
  EXPECT_EQ(t->host, "other.test");
  EXPECT_EQ(t->port, 443);
  EXPECT_EQ(t->path, "/p");
}

// zun's pool file against the text zun writes: each setting that differs
// by its line, those added, those taken out; comments, sections, blanks
// and spacing around "=" are no difference.
TEST(DiagProcess, PoolFileDifferences) {
  const std::string written =
      "; written by zun for the workspace \"/srv/zun\"\n[zun_a_b]\nuser = op\ngroup = op\n"
      "listen = /run/php/zun_a_b.sock\nlisten.mode = 0660\npm = dynamic\n";
  struct Case {
    std::string onDisk;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {written, {}},
      {"[zun_a_b]\nuser=op\n; a note\n\ngroup =   op\nlisten = /run/php/zun_a_b.sock\nlisten.mode = 0660\n"
       "pm = dynamic\n",
       {}},
      {strfmt::ReplaceAll(written, "user = op", "user = nobody"),
       {"line 3 reads \"user = nobody\" where zun writes \"user = op\""}},
      {written + "security.limit_extensions = .php7\n",
       {"line 8 adds \"security.limit_extensions = .php7\", which zun does not write"}},
      {strfmt::ReplaceAll(written, "pm = dynamic\n", ""), {"it lacks \"pm = dynamic\", which zun writes"}},
      {strfmt::ReplaceAll(written, "group = op", "group = www-data") + "user = root\n",
       {"line 4 reads \"group = www-data\" where zun writes \"group = op\"",
        "line 8 reads \"user = root\" where zun writes \"user = op\""}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> said;
    for (const auto& diff : poolFileDifferences(c.onDisk, written)) said.push_back(describePoolDiff(diff));
    EXPECT_EQ(said, c.said) << c.onDisk;
  }
}

// The pool file's listen against zun's socket: the last listen line is the
// one php-fpm keeps, spacing aside.
TEST(DiagProcess, PoolListensElsewhere) {
  const std::string socket = "/run/php/zun_a_b.sock";
  const std::string head = "[zun_a_b]\nuser = op\n";
  struct Case {
    std::string onDisk;
    std::string said;  // "" when the pool listens on its socket or has no listen line
  };
  const Case cases[] = {
      {head + "listen = /run/php/zun_a_b.sock\n", ""},
      {head + "listen=/run/php/zun_a_b.sock\n", ""},
      {head, ""},
      {head + "listen = 127.0.0.1:9000\n", "line 3 reads \"listen = 127.0.0.1:9000\" where zun writes \"listen = "
                                           "/run/php/zun_a_b.sock\""},
      {head + "listen = /run/php/zun_a_b.sock\nlisten = 9000\n",
       "line 4 reads \"listen = 9000\" where zun writes \"listen = /run/php/zun_a_b.sock\""},
      {head + "listen = 9000\nlisten = /run/php/zun_a_b.sock\n", ""},
  };
  for (const auto& c : cases) {
    auto moved = poolListensElsewhere(c.onDisk, socket);
    EXPECT_EQ(moved ? describePoolDiff(*moved) : "", c.said) << c.onDisk;
  }
}

// A host file against the text zun writes: each line in place of zun's by
// its line number, lines added and lines taken out; blank lines and the
// indentation are no difference, and a directive that repeats is matched in
// order.
TEST(DiagHostFile, HostFileDifferences) {
  const std::string written =
      "<VirtualHost *:443>\n    ServerName a.test\n    SSLEngine On\n\n    ProxyPass / http://127.0.0.1:3000/\n"
      "    ProxyPassReverse / http://127.0.0.1:3000/\n</VirtualHost>\n";
  struct Case {
    std::string onDisk;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {written, {}},
      {strfmt::ReplaceAll(written, "    ", "\t") + "\n\n", {}},
      {strfmt::ReplaceAll(written, "SSLEngine On", "SSLEngine Off"),
       {"line 3 reads \"SSLEngine Off\" where zun writes \"SSLEngine On\""}},
      {strfmt::ReplaceAll(written, ":3000/", ":3007/"),
       {"line 5 reads \"ProxyPass / http://127.0.0.1:3007/\" where zun writes \"ProxyPass / http://127.0.0.1:3000/\"",
        "line 6 reads \"ProxyPassReverse / http://127.0.0.1:3007/\" where zun writes \"ProxyPassReverse / "
        "http://127.0.0.1:3000/\""}},
      {strfmt::ReplaceAll(written, "    SSLEngine On\n", ""), {"it lacks \"SSLEngine On\", which zun writes"}},
      {strfmt::ReplaceAll(written, "</VirtualHost>", "    ServerAlias b.test\n</VirtualHost>"),
       {"line 7 adds \"ServerAlias b.test\", which zun does not write"}},
      {strfmt::ReplaceAll(written, "    ServerName a.test\n", "    ServerName a.test\n    ServerName a.test\n"),
       {"line 3 adds \"ServerName a.test\", which zun does not write"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> said;
    for (const auto& diff : hostFileDifferences(c.onDisk, written)) said.push_back(describePoolDiff(diff));
    EXPECT_EQ(said, c.said) << c.onDisk;
  }
}

// The frame of a python traceback that raised the error below it: the
// nearest "File" line above, within the same traceback.
TEST(DiagPythonTraceback, FrameAboveTheError) {
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::pair<std::string, int>> frame;
  };
  const Case cases[] = {
      {{"Traceback (most recent call last):", "  File \"/srv/py/app.py\", line 1, in <module>", "    import redis",
        "ModuleNotFoundError: No module named 'redis'"},
       std::pair<std::string, int>{"/srv/py/app.py", 1}},
      {{"Traceback (most recent call last):", "  File \"/srv/py/app.py\", line 3, in <module>", "    import lib",
        "  File \"/srv/py/lib.py\", line 12, in <module>", "    from redis import Redis",
        "ModuleNotFoundError: No module named 'redis'"},
       std::pair<std::string, int>{"/srv/py/lib.py", 12}},
      {{"  File \"/srv/py/old.py\", line 5, in <module>", "Traceback (most recent call last):",
        "ModuleNotFoundError: No module named 'redis'"},
       std::nullopt},
      {{"ModuleNotFoundError: No module named 'redis'"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto frame = pythonFrameAbove(c.lines, c.lines.size() - 1);
    ASSERT_EQ(frame.has_value(), c.frame.has_value()) << c.lines.back();
    if (frame) {
      EXPECT_EQ(frame->path, c.frame->first);
      EXPECT_EQ(frame->line, c.frame->second);
    }
  }
}

// nginx's times as its configuration writes them; anything else is none.
TEST(DiagNginxTime, ReadsNginxTimes) {
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"2s", 2000},       {"60", 60000},     {"500ms", 500},  {"1m30s", 90000}, {"1h", 3600000},
      {"2d", 172800000},  {"1M", 2592000000}, {"", std::nullopt}, {"s", std::nullopt}, {"10x", std::nullopt},
      {"1m30", std::nullopt}, {"-5s", std::nullopt}, {"99999999999999999999s", std::nullopt},
  };
  for (const auto& [text, ms] : cases) EXPECT_EQ(nginxTimeMs(text), ms) << text;
}

// What the resolver takes for an address in the hosts file; a letter for
// a digit makes the line one it skips.
TEST(DiagHostsFile, AddressesTheResolverReads) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},     {"10.1.2.3", true},      {"127.1", true},         {"0x7f.0.0.1", true},
      {"0177.0.0.1", true},    {"2130706433", true},    {"::1", true},           {"fe80::1%eth0", true},
      {"127.0.0.l", false},    {"127.0.0.256", false},  {"127.0.0.1.5", false},  {"127..0.1", false},
      {"127.0.0.", false},     {"08.0.0.1", false},     {"localhost", false},    {"", false},
      {"::g", false},          {"1.2.65536", false},
  };
  for (const auto& [addr, readable] : cases) EXPECT_EQ(hostsAddressReadable(addr), readable) << addr;
}

// The lines of the hosts file that name a host, and whether zun's block
// holds them.
TEST(DiagHostsFile, LinesNamingAHost) {
  TempDir dir;
  std::string path = dir / "hosts";
  testutil::ScopedEnv setting("ZUN_HOSTS_FILE", path);
  std::ofstream(path) << "127.0.0.1 localhost\n"
                      << "10.0.0.9 web.test # the old one\n"
                      << "\n# >>> ZUN-HOSTS >>>\n"
                      << "127.0.0.l web.test\n"
                      << "127.0.0.1 api.test\n"
                      << "# <<< ZUN-HOSTS <<<\n"
                      << "# 127.0.0.1 web.test\n";
  auto lines = hostsfile::LinesNaming("WEB.test");
  ASSERT_TRUE(lines.has_value());
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ((*lines)[0].number, 2);
  EXPECT_EQ((*lines)[0].address, "10.0.0.9");
  EXPECT_FALSE((*lines)[0].managed);
  EXPECT_EQ((*lines)[1].number, 5);
  EXPECT_EQ((*lines)[1].text, "127.0.0.l web.test");
  EXPECT_EQ((*lines)[1].address, "127.0.0.l");
  EXPECT_TRUE((*lines)[1].managed);
  EXPECT_TRUE(hostsfile::LinesNaming("none.test")->empty());
}

// apache's Listen lines: the port whatever the address, and whether a
// block decides them.
TEST(DiagApacheListen, ReadsListenLines) {
  auto lines = apacheListenLines(
      "# Listen 81\n"
      "Listen 8080\n"
      "listen 127.0.0.1:8081 http\n"
      "Listen [::1]:8082\n"
      "<IfModule ssl_module>\n"
      "\tListen 443\n"
      "</IfModule>\n"
      "Listen\n"
      "Listen host:http\n");
  ASSERT_EQ(lines.size(), 4u);
  const std::tuple<int, std::string, int, bool> want[] = {
      {2, "Listen 8080", 8080, false},
      {3, "listen 127.0.0.1:8081 http", 8081, false},
      {4, "Listen [::1]:8082", 8082, false},
      {6, "Listen 443", 443, true},
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(std::tie(lines[i].line, lines[i].text, lines[i].port, lines[i].nested),
              std::tie(std::get<0>(want[i]), std::get<1>(want[i]), std::get<2>(want[i]), std::get<3>(want[i])));
  }
}

// The crash an app's error log ends with: its message line, not a frame
// of its stack; none in a log without one.
TEST(DiagCrashLine, TakesTheLastErrorMessage) {
  TempDir dir;
  std::string log = dir / "err.log";
  std::ofstream(log) << "Error: an older crash\n"
                     << "node:fs:601\n  handleErrorFromBinding(ctx);\n  ^\n\n"
                     << "Error: ENOENT: no such file or directory, open '/srv/api/data/session.json'\n"
                     << "    at Object.openSync (node:fs:601:3)\n    at Server.<anonymous> (/srv/api/app.js:9:6)\n"
                     << "  errno: -2,\n  code: 'ENOENT',\n}\n";
  EXPECT_EQ(lastCrashLine(log), "Error: ENOENT: no such file or directory, open '/srv/api/data/session.json'");
  std::ofstream(log) << "listening on 3000\n";
  EXPECT_EQ(lastCrashLine(log), "");
  EXPECT_EQ(lastCrashLine(dir / "none.log"), "");
  EXPECT_EQ(lastCrashLine(""), "");
}

// python's fatal start error is its crash line where no exception
// follows it; the exception it heads where one does.
TEST(DiagCrashLine, TakesPythonsFatalStartError) {
  TempDir dir;
  std::string log = dir / "err.log";
  std::ofstream(log) << "Fatal Python error: init_stdio_encoding: failed to get the Python codec name of the stdio "
                        "encoding\nPython runtime state: core initialized\nLookupError: unknown encoding: utf-99\n\n"
                     << "Current thread 0x00007f989ac9f040 (most recent call first):\n  <no Python frame>\n";
  EXPECT_EQ(lastCrashLine(log), "LookupError: unknown encoding: utf-99");
  std::ofstream(log) << "Fatal Python error: init_sys_streams: can't initialize sys standard streams\n"
                     << "Python runtime state: core initialized\n\n"
                     << "Current thread 0x00007f989ac9f040 (most recent call first):\n  <no Python frame>\n";
  EXPECT_EQ(lastCrashLine(log), "Fatal Python error: init_sys_streams: can't initialize sys standard streams");
}

// A go app's panic is its crash line, above the goroutines' stacks.
TEST(DiagCrashLine, TakesAGoPanic) {
  TempDir dir;
  std::string log = dir / "err.log";
  std::ofstream(log) << "panic: cannot load templates: stat templates/index.html: no such file or directory\n\n"
                     << "goroutine 1 [running]:\nmain.init.0()\n\t/srv/app/tmpl.go:4 +0x65\n";
  EXPECT_EQ(lastCrashLine(log), "panic: cannot load templates: stat templates/index.html: no such file or directory");
}

// V8's own line for a heap it cannot grow, whichever form its version
// writes; other crashes are not it.
TEST(DiagCrashLine, NodeHeapOOMLine) {
  using Lines = std::vector<std::string>;
  const std::pair<Lines, std::string> cases[] = {
      {{"<--- Last few GCs --->", "", "<--- JS stacktrace --->", "", "#",
        "# Fatal javascript OOM in Ineffective mark-compacts near heap limit", "#", ""},
       "Fatal javascript OOM in Ineffective mark-compacts near heap limit"},
      {{"FATAL ERROR: Reached heap limit Allocation failed - JavaScript heap out of memory",
        " 1: 0xb090e0 node::Abort() [node]"},
       "FATAL ERROR: Reached heap limit Allocation failed - JavaScript heap out of memory"},
      {{"FATAL ERROR: Ineffective mark-compacts near heap limit Allocation failed - JavaScript heap out of memory"},
       "FATAL ERROR: Ineffective mark-compacts near heap limit Allocation failed - JavaScript heap out of memory"},
      {{"Error: the settings file is corrupt", "    at Object.<anonymous> (/srv/a/app.js:11:46)"}, ""},
      {{"RangeError: Maximum call stack size exceeded"}, ""},
      {{}, ""},
  };
  for (const auto& [lines, said] : cases) {
    EXPECT_EQ(nodeHeapOOMLine(lines), said) << (lines.empty() ? "" : lines.front());
  }
}

// node's heap cap among NODE_OPTIONS' words, as written, with its size.
TEST(DiagCrashLine, NodeHeapCapOption) {
  const std::tuple<std::string, std::string, int64_t> cases[] = {
      {"--max-old-space-size=2", "--max-old-space-size=2", 2},
      {"--require /srv/a/apm.js --max-old-space-size=4096", "--max-old-space-size=4096", 4096},
      {"--max_old_space_size=64", "--max_old_space_size=64", 64},
      {"--max-old-space-size 16", "--max-old-space-size 16", 16},
      // The last one given counts, as with node.
      {"--max-old-space-size=8 --max-old-space-size=512", "--max-old-space-size=512", 512},
  };
  for (const auto& [options, option, mb] : cases) {
    auto cap = nodeHeapCapOption(options);
    ASSERT_TRUE(cap) << options;
    EXPECT_EQ(cap->option, option) << options;
    EXPECT_EQ(cap->megabytes, mb) << options;
  }
  for (std::string options : {"", "--require /srv/a/apm.js", "--max-old-space-size=", "--max-old-space-size=big",
                              "--max-semi-space-size=2", "--max-old-space-size"}) {
    EXPECT_FALSE(nodeHeapCapOption(options)) << options;
  }
}

// The words an app ends itself with, its log stamp taken off; an error a
// runtime threw is no such words.
TEST(DiagCrashLine, ExitWords) {
  using Lines = std::vector<std::string>;
  const std::pair<Lines, std::string> cases[] = {
      {{"2026/12/17 00:49:05 config: API_KEY is not set; refusing to start"},
       "config: API_KEY is not set; refusing to start"},
      {{"2026/12/17 00:49:05.123456 listen on :3000 refused", ""}, "listen on :3000 refused"},
      {{"earlier run", "fatal: settings.toml names no database", "", "  "}, "fatal: settings.toml names no database"},
      // A stack, a traceback, a panic, node's trailer: thrown, not said.
      {{"Error: the settings file is corrupt", "    at Object.<anonymous> (/srv/a/app.js:11:46)"}, ""},
      {{"Error: the settings file is corrupt", "", "Node.js v18.19.0"}, ""},
      {{"Traceback (most recent call last):", "ValueError: bad port"}, ""},
      {{"panic: cannot load templates"}, ""},
      {{"/srv/a/app.js:11", "throw new Error('x');", "^"}, ""},
      {{"Error: Cannot find module 'x'", "Require stack:", "- /srv/a/app.js", "{", "  code: 'MODULE_NOT_FOUND',",
        "}"},
       ""},
      {{"Error: Cannot find module 'x'", "- /srv/a/app.js", "stopped"}, ""},
      {{"Fatal Python error: init_sys_streams: can't initialize sys standard streams",
        "Python runtime state: core initialized"},
       ""},
      {{"}"}, ""},
      {{}, ""},
      {{"", ""}, ""},
  };
  for (const auto& [lines, said] : cases) EXPECT_EQ(exitWords(lines), said) << (lines.empty() ? "" : lines.back());
}

// JSON.parse's words for a byte order mark at the text's start, as node 20
// and node 18 give them; other JSON errors are not it.
TEST(DiagCrashLine, JSONRefusesByteOrderMark) {
  EXPECT_TRUE(jsonRefusesByteOrderMark("SyntaxError: Unexpected token '\xEF\xBB\xBF', \"\xEF\xBB\xBF{\"a\":1}"));
  EXPECT_TRUE(jsonRefusesByteOrderMark("SyntaxError: Unexpected token \xEF\xBB\xBF in JSON at position 0"));
  EXPECT_FALSE(jsonRefusesByteOrderMark("SyntaxError: Unexpected token } in JSON at position 12"));
  EXPECT_FALSE(jsonRefusesByteOrderMark("SyntaxError: Unexpected token 'x', \"x\" is not valid JSON"));
  EXPECT_FALSE(jsonRefusesByteOrderMark("SyntaxError: Unexpected end of JSON input"));
  EXPECT_FALSE(jsonRefusesByteOrderMark("Error: Unexpected token in JSON at position 0"));
  EXPECT_FALSE(jsonRefusesByteOrderMark(""));
}

// The .json files a line of source names in quotes.
TEST(DiagCrashLine, QuotedJSONNames) {
  using Names = std::vector<std::string>;
  EXPECT_EQ(quotedJSONNames("const s = JSON.parse(fs.readFileSync(path.join(__dirname, 'settings.json'), 'utf8'));"),
            Names{"settings.json"});
  EXPECT_EQ(quotedJSONNames(R"(load("conf/app.json"); load(`/etc/x.json`);)"), (Names{"conf/app.json", "/etc/x.json"}));
  // A template, a bare extension or no name at all is no file.
  EXPECT_EQ(quotedJSONNames("fs.readFileSync(`${dir}/a.json`)"), Names{});
  EXPECT_EQ(quotedJSONNames("x.endsWith('.json')"), Names{});
  EXPECT_EQ(quotedJSONNames("JSON.parse(text)"), Names{});
}

// The line of source a stack frame names: read no further than the line,
// and only from a regular file, whatever path the log gives.
TEST(DiagCrashLine, SourceLineOfAFrame) {
  TempDir dir;
  std::string app = dir / "app.js";
  std::ofstream(app) << "const fs = require('fs');\nJSON.parse(fs.readFileSync('settings.json'));\nrun();";
  EXPECT_EQ(sourceLine(app, 2), "JSON.parse(fs.readFileSync('settings.json'));");
  EXPECT_EQ(sourceLine(app, 3), "run();");
  EXPECT_EQ(sourceLine(app, 4), std::nullopt);
  EXPECT_EQ(sourceLine(app, 0), std::nullopt);
  EXPECT_EQ(sourceLine(dir / "gone.js", 1), std::nullopt);
  // Lines that end in CRLF are given without the CR.
  std::string crlf = dir / "crlf.js";
  std::ofstream(crlf, std::ios::binary) << "a();\r\nb();\r\n";
  EXPECT_EQ(sourceLine(crlf, 1), "a();");
  EXPECT_EQ(sourceLine(crlf, 2), "b();");
  // A line longer than any a person wrote is not read whole.
  std::string longLine = dir / "bundle.js";
  std::ofstream(longLine) << "x\n" << std::string(100 << 10, 'y') << "\n";
  EXPECT_EQ(sourceLine(longLine, 1), "x");
  EXPECT_EQ(sourceLine(longLine, 2), std::nullopt);
#ifndef _WIN32
  // A named pipe no one writes would hold the read forever; /dev/zero never
  // ends. Neither is read.
  std::string pipe = dir / "pipe.js";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_EQ(sourceLine(pipe, 1), std::nullopt);
  std::string zero = dir / "zero.js";
  std::filesystem::create_symlink("/dev/zero", zero);
  EXPECT_EQ(sourceLine(zero, 1), std::nullopt);
#endif
}

// A crash that met a shared memory folder it may not write: python's
// SemLock refused, or any crash naming /dev/shm with a refusal.
TEST(DiagCrashLine, SharedMemoryRefusedBy) {
  using Lines = std::vector<std::string>;
  Lines python = {"Traceback (most recent call last):",
                  "  File \"/srv/a/app.py\", line 1, in <module>",
                  "  File \"/usr/lib/python3.11/multiprocessing/synchronize.py\", line 57, in __init__",
                  "    sl = self._semlock = _multiprocessing.SemLock(",
                  "                         ^^^^^^^^^^^^^^^^^^^^^^^^^",
                  "PermissionError: [Errno 13] Permission denied"};
  EXPECT_EQ(sharedMemoryRefusedBy(python), "python multiprocessing");
  EXPECT_EQ(sharedMemoryRefusedBy(Lines{"Error: EACCES: permission denied, open '/dev/shm/cache'",
                                        "    at Object.openSync (node:fs:596:3)", "", "Node.js v20.20.2"}),
            "the app");
  // Another refusal, or SemLock failing otherwise, or an earlier
  // traceback's SemLock: not it.
  EXPECT_EQ(sharedMemoryRefusedBy(Lines{"Traceback (most recent call last):", "  File \"/srv/a/app.py\", line 3",
                                        "PermissionError: [Errno 13] Permission denied: '/srv/a/data'"}),
            "");
  EXPECT_EQ(sharedMemoryRefusedBy(Lines{"    sl = self._semlock = _multiprocessing.SemLock(",
                                        "OSError: [Errno 38] Function not implemented"}),
            "");
  EXPECT_EQ(sharedMemoryRefusedBy(Lines{"    _multiprocessing.SemLock(", "Traceback (most recent call last):",
                                        "  File \"/srv/a/app.py\", line 3",
                                        "PermissionError: [Errno 13] Permission denied"}),
            "");
  EXPECT_EQ(sharedMemoryRefusedBy(Lines{}), "");
}

// The variable such words say is not set, when the environment lacks it.
TEST(DiagCrashLine, UnsetVariableNamed) {
  const std::map<std::string, std::string> env = {{"PORT", "3000"}, {"DATABASE_URL", "x"}};
  const std::pair<std::string, std::string> cases[] = {
      {"config: API_KEY is not set; refusing to start", "API_KEY"},
      {"SECRET is required", "SECRET"},
      {"missing environment variable SMTP_HOST", "SMTP_HOST"},
      // Set after all, or no variable's name, or no word of its absence.
      {"DATABASE_URL is not set", ""},
      {"TLS is not set up", ""},
      {"API_KEY rejected by the upstream", ""},
      {"my_API_KEY is not set", ""},
  };
  for (const auto& [said, name] : cases) EXPECT_EQ(unsetVariableNamed(said, env), name) << said;
}

// The variables a runtime reads at its start that pm2 keeps and zun would
// not give, where the crash's words name them or quote their values.
TEST(DiagCrashLine, KeptStartVariables) {
  using Env = std::map<std::string, std::string>;
  using Names = std::vector<std::string>;
  const Env kept = {{"PYTHONIOENCODING", "utf-99"}, {"PYTHONPATH", "/opt/lib"}, {"NODE_OPTIONS", "--bogus"},
                    {"NODE_ENV", "production"}, {"GODEBUG", "x=1"}, {"LC_ALL", "xx_YY.UTF-8"},
                    {"OTHER", "utf-99"}, {"PYTHONUNBUFFERED", "1"}};
  const Env given = {{"NODE_ENV", "production"}, {"PYTHONPATH", "/opt/other"}};
  struct Case {
    std::string type, words;
    Names named;
  };
  const Case cases[] = {
      {"python", "LookupError: unknown encoding: utf-99", {"PYTHONIOENCODING"}},
      {"python", "ModuleNotFoundError: No module named 'x' (PYTHONPATH)", {"PYTHONPATH"}},
      {"python", "locale xx_YY.UTF-8 unknown", {"LC_ALL"}},
      {"node", "node: --bogus is not allowed in NODE_OPTIONS", {"NODE_OPTIONS"}},
      {"go", "panic: GODEBUG is bad", {"GODEBUG"}},
      // Another runtime's variable, one zun gives alike, a value too short
      // to be quoted, a name inside a longer one, no word of any.
      {"node", "LookupError: unknown encoding: utf-99", {}},
      {"node", "NODE_ENV production is refused", {}},
      {"python", "exit status 1", {}},
      {"python", "MY_PYTHONPATH_X is wrong", {}},
      {"python", "Error: the app failed", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(keptStartVariables(c.type, c.words, kept, given), c.named) << c.words;
}

// A file PHP looked up along an include_path that leaves out the library
// folder holding it.
// python's own modules are never packages to install.
TEST(DiagCrashLine, PythonStandardModules) {
  for (const char* module : {"encodings", "os", "sys", "codecs", "_io"}) {
    EXPECT_TRUE(pythonStandardModule(module)) << module;
  }
  for (const char* module : {"zun_absent_module", "flask", ""}) {
    EXPECT_FALSE(pythonStandardModule(module)) << module;
  }
  // A module of the system's python3 library, found by its file there.
  bool json = false;
  for (const auto& e : std::filesystem::directory_iterator("/usr/lib")) {
    std::string name = e.path().filename().string();
    if (name.starts_with("python3.") && std::filesystem::exists(e.path() / "json" / "__init__.py")) json = true;
  }
  if (json) {
    EXPECT_TRUE(pythonStandardModule("json"));
  }
}

// A python app's last run ended by a file that does not compile: python's
// file, line and message, and the lines from the file's to the message.
TEST(DiagCrashLine, PythonCompileErrorAtTheEndOfTheLog) {
  const std::vector<std::string> syntax = {
      "127.0.0.1 - - [16/Dec/2026 19:29:59] \"GET / HTTP/1.1\" 200 -",
      "  File \"/srv/py/app.py\", line 61",
      "    def greeting(:",
      "                 ^",
      "SyntaxError: invalid syntax",
  };
  struct Case {
    std::vector<std::string> lines;
    std::string path, message;  // path "": none
    int line;
    size_t quoted;
  };
  const Case cases[] = {
      {syntax, "/srv/py/app.py", "SyntaxError: invalid syntax", 61, 4},
      // Twice over: the last one.
      {[&] {
         auto twice = syntax;
         twice.insert(twice.end(), {"  File \"/srv/py/app.py\", line 7", "    x = (", "        ^",
                                    "SyntaxError: '(' was never closed"});
         return twice;
       }(),
       "/srv/py/app.py", "SyntaxError: '(' was never closed", 7, 4},
      {{"  File \"/srv/py/lib/util.py\", line 3", "    return 1", "IndentationError: unexpected indent"},
       "/srv/py/lib/util.py", "IndentationError: unexpected indent", 3, 3},
      // An error at run time after it, the last run's end, is another.
      {[&] {
         auto later = syntax;
         later.insert(later.end(), {"Traceback (most recent call last):",
                                    "  File \"/srv/py/app.py\", line 9, in <module>", "KeyError: 'PORT'"});
         return later;
       }(),
       "", "", 0, 0},
      // No file named above the message.
      {{"SyntaxError: invalid syntax"}, "", "", 0, 0},
      {{"py listening on :3000"}, "", "", 0, 0},
      {{}, "", "", 0, 0},
  };
  for (const auto& c : cases) {
    auto e = pythonCompileError(c.lines);
    EXPECT_EQ(e ? e->path : "", c.path) << (c.lines.empty() ? "" : c.lines.back());
    if (!e) continue;
    EXPECT_EQ(e->message, c.message);
    EXPECT_EQ(e->line, c.line);
    EXPECT_EQ(e->lines.size(), c.quoted);
    EXPECT_EQ(e->lines.back(), c.message);
  }
}

// A node app's last run ended by a package.json node cannot parse: the
// file, node's message, the position or line it gives, and its line.
TEST(DiagCrashLine, NodeParseErrorAtTheEndOfTheLog) {
  const std::string said =
      "SyntaxError: Error parsing /srv/api/package.json: Expected ',' or '}' after property value in JSON at "
      "position 35";
  const std::vector<std::string> crash = {
      "node:internal/modules/package_json_reader:93",
      "        throw error;",
      "        ^",
      "",
      said,
      "    at parse (<anonymous>)",
      "    at read (node:internal/modules/package_json_reader:80:16)",
      "    at readPackageScope (node:internal/modules/package_json_reader:164:19) {",
      "  path: '/srv/api/package.json'",
      "}",
      "",
      "Node.js v20.20.2",
  };
  struct Case {
    std::vector<std::string> lines;
    std::string path;  // "": none
    std::string message;
    int64_t position;
    int line;
  };
  const Case cases[] = {
      {crash, "/srv/api/package.json", "Expected ',' or '}' after property value in JSON at position 35", 35, 0},
      // A later node that names the line and column as well.
      {{"SyntaxError: Error parsing /srv/api/package.json: Unexpected token } in JSON at position 120 (line 7 "
        "column 3)",
        "    at parse (<anonymous>)"},
       "/srv/api/package.json",
       "Unexpected token } in JSON at position 120 (line 7 column 3)",
       120,
       7},
      // A message without a position.
      {{"SyntaxError: Error parsing /srv/api/package.json: Unexpected end of JSON input"},
       "/srv/api/package.json",
       "Unexpected end of JSON input",
       -1,
       0},
      // A crash after it, the last run's end, is another.
      {[&] {
         auto later = crash;
         later.insert(later.end(), {"Error: listen EADDRINUSE: address already in use 127.0.0.1:3000",
                                    "    at Server.setupListenHandle [as _listen2] (node:net:1817:16)"});
         return later;
       }(),
       "", "", -1, 0},
      // The app's own JSON error names no file of node's.
      {{"SyntaxError: Unexpected token } in JSON at position 4", "    at JSON.parse (<anonymous>)"}, "", "", -1, 0},
      {{"SyntaxError: Error parsing package.json: Unexpected end of JSON input"}, "", "", -1, 0},
      {{"api listening on 3000"}, "", "", -1, 0},
      // A line or position past what an int holds is none.
      {{"SyntaxError: Error parsing /srv/api/package.json: Unexpected token (line 4294967297 column 1)"},
       "/srv/api/package.json", "Unexpected token (line 4294967297 column 1)", -1, 0},
      {{"SyntaxError: Error parsing /srv/api/package.json: Unexpected token at position 99999999999"},
       "/srv/api/package.json", "Unexpected token at position 99999999999", -1, 0},
      {{}, "", "", -1, 0},
  };
  for (const auto& c : cases) {
    auto e = nodeParseError(c.lines);
    EXPECT_EQ(e ? e->path : "", c.path) << (c.lines.empty() ? "" : c.lines.front());
    if (!e) continue;
    EXPECT_EQ(e->message, c.message);
    EXPECT_EQ(e->position, c.position);
    EXPECT_EQ(e->line, c.line);
    EXPECT_EQ(e->said, "SyntaxError: Error parsing " + c.path + ": " + c.message);
  }

  // The position's line, characters of UTF-8 counted as node counts them.
  const std::tuple<std::string, int64_t, int> positions[] = {
      {"{\"a\": 1 \"b\": 2}\n", 9, 1},
      {"{\n  \"a\": 1\n  \"b\": 2\n}\n", 13, 3},
      {"{\n  \"a\": 1\n", 10, 2},  // the line's own newline
      // One character, two bytes: counted in bytes, position 14 were a newline.
      {"{\n  \"caf\u00e9\": 1\n  \"b\": 2\n}\n", 14, 3},
      {"{}", 2, 0},
      {"{}", -1, 0},
      // A character past U+FFFF is two units: ten of them move the '}' on
      // line 4 from position 36 to 46.
      {[] {
         std::string text = "{\"a\": \"";
         for (int i = 0; i < 10; ++i) text += "\xf0\x9f\x98\x80";
         return text + "\",\n\"b\": 1,\n\"c\": 2,\n}\n\"d\": 3,\n\"e\": 4,\n\"f\": 5,\n\"g\": 6,\n";
       }(),
       46, 4},
      // Either unit of the pair is on its line.
      {"\xf0\x9f\x98\x80\n}", 1, 1},
      {"\xf0\x9f\x98\x80\n}", 3, 2},
      // Each byte that is no UTF-8 is one U+FFFD.
      {"\x80\x80\x80\n}", 4, 2},
  };
  for (const auto& [text, position, line] : positions) {
    EXPECT_EQ(lineAtPosition(text, position), line) << text << " at " << position;
  }
}

// A program the kernel refused, read by a shell as a script: the shells'
// words, the ELF header's machine, and which machines run which.
TEST(DiagCrashLine, ProgramForAnotherMachine) {
  const std::pair<std::string, std::string> said[] = {
      {"/srv/app/app: 1: Syntax error: \"(\" unexpected", "/srv/app/app"},
      {"/srv/app/app: line 1: syntax error near unexpected token `('", "/srv/app/app"},
      {"/srv/a: b/app: 12: Syntax error: word unexpected", "/srv/a: b/app"},
      {"2026/12/16 19:30:04 app listening on :3000", ""},
      {"/srv/app/app: 1: not found", ""},
      {"app: 1: Syntax error: \"(\" unexpected", ""},
  };
  for (const auto& [line, path] : said) EXPECT_EQ(programReadAsScript(line), path) << line;

  auto header = [](char data, unsigned char lo, unsigned char hi) {
    std::string h = "\x7f" "ELF";
    h += '\x02';  // 64-bit
    h += data;
    h.resize(18, '\0');
    h += static_cast<char>(data == 1 ? lo : hi);
    h += static_cast<char>(data == 1 ? hi : lo);
    return h + std::string(12, '\0');
  };
  EXPECT_EQ(elfMachine(header(1, 183, 0)), std::optional<uint16_t>(183));
  EXPECT_EQ(elfMachine(header(2, 22, 0)), std::optional<uint16_t>(22));
  EXPECT_EQ(elfMachine(header(1, 0x02, 0x01)), std::optional<uint16_t>(258));
  EXPECT_EQ(elfMachine("#!/bin/sh\necho hello from a script\n"), std::nullopt);
  EXPECT_EQ(elfMachine(header(1, 62, 0).substr(0, 19)), std::nullopt);
  EXPECT_EQ(elfMachine(header(3, 62, 0)), std::nullopt);

  EXPECT_EQ(elfMachineName(183), "aarch64");
  EXPECT_EQ(elfMachineName(62), "x86_64");
  EXPECT_EQ(elfMachineName(9999), "9999");

  struct Runs {
    std::string machine;
    uint16_t elf;
    std::optional<bool> runs;
  };
  const Runs runs[] = {
      {"x86_64", 62, true},  {"x86_64", 3, true},    {"x86_64", 183, false}, {"aarch64", 183, true},
      {"aarch64", 40, true}, {"aarch64", 62, false}, {"i686", 3, true},      {"i686", 62, false},
      {"armv7l", 40, true},  {"armv7l", 183, false}, {"riscv64", 243, true}, {"ppc64le", 21, true},
      {"s390x", 22, true},   {"sparc64", 43, std::nullopt},
  };
  for (const auto& r : runs) EXPECT_EQ(machineRuns(r.machine, r.elf), r.runs) << r.machine << " " << r.elf;
}

// node's words for a native module its dlopen refused, and what the
// module's first bytes say it is.
TEST(DiagCrashLine, NativeModuleOfAnotherMachine) {
  const std::pair<std::string, std::string> said[] = {
      {"Error: /srv/api/node_modules/x/build/Release/x.node: invalid ELF header",
       "/srv/api/node_modules/x/build/Release/x.node"},
      {"Error: /srv/a b/x.node: wrong ELF class: ELFCLASS32", "/srv/a b/x.node"},
      {"  Error: /srv/api/x.node: cannot open shared object file: No such file or directory", "/srv/api/x.node"},
      {"Error: /srv/api/x.node: file too short", "/srv/api/x.node"},
      // A library the module needs, not the module.
      {"Error: libzun.so.1: cannot open shared object file: No such file or directory", ""},
      {"Error: /srv/api/x.node: undefined symbol: napi_foo", ""},
      {"Error: Cannot find module '/srv/api/x.node'", ""},
      {"TypeError: /srv/api/x.node: invalid ELF header", ""},
  };
  for (const auto& [line, path] : said) EXPECT_EQ(dlopenRefusedAddon(line), path) << line;

  auto elf = [](char cls, unsigned char machine) {
    std::string h = "\x7f" "ELF";
    h += cls;
    h += '\x01';
    h.resize(18, '\0');
    h += static_cast<char>(machine);
    return h + std::string(13, '\0');
  };
  const std::pair<std::string, std::string> kinds[] = {
      {std::string("\xcf\xfa\xed\xfe\x07\x00\x00\x01", 8), "Mach-O 64-bit x86_64, a macOS build"},
      {std::string("\xcf\xfa\xed\xfe\x0c\x00\x00\x01", 8), "Mach-O 64-bit arm64, a macOS build"},
      {std::string("\xfe\xed\xfa\xce\x00\x00\x00\x12", 8), "Mach-O 32-bit ppc, a macOS build"},
      {std::string("\xca\xfe\xba\xbe\x00\x00\x00\x02", 8), "Mach-O universal, a macOS build"},
      {std::string("MZ\x90\x00", 4), "PE, a Windows build"},
      {elf(2, 183), "ELF 64-bit for aarch64; node here is 64-bit x86_64"},
      {elf(1, 3), "ELF 32-bit for i386; node here is 64-bit x86_64"},
      {elf(2, 62), ""},
      {"", "an empty file"},
      {"<!DOCTYPE html>", "no ELF header: it begins 3c 21 44 4f"},
  };
  for (const auto& [head, kind] : kinds) EXPECT_EQ(foreignLibraryKind(head, 2, 62), kind) << kind;
}

// The loader's words for a library it did not find, and the packages dpkg
// says installed a file of that name.
TEST(DiagCrashLine, LoaderMissesALibrary) {
  auto m = loaderMissingLibrary("/srv/app/app: error while loading shared libraries: libzunrate.so.1: cannot open "
                                "shared object file: No such file or directory");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->program, "/srv/app/app");
  EXPECT_EQ(m->library, "libzunrate.so.1");
  EXPECT_FALSE(loaderMissingLibrary("/srv/app/app: error while loading shared libraries: libz.so.1: wrong ELF class: "
                                    "ELFCLASS32"));
  EXPECT_FALSE(loaderMissingLibrary("Error: libz.so.1: cannot open shared object file: No such file or directory"));
  EXPECT_FALSE(loaderMissingLibrary("2026/12/17 listening on :3000"));

  std::string out =
      "libssl3:amd64: /usr/lib/x86_64-linux-gnu/libssl.so.3\n"
      "libssl-dev:amd64: /usr/lib/x86_64-linux-gnu/libssl.so.3.debug\n"
      "diversion by zun-shim from: /usr/lib/libssl.so.3\n"
      "libfoo1, libfoo-compat: /usr/lib/libssl.so.3\n";
  EXPECT_EQ(dpkgOwners(out, "libssl.so.3"), (std::vector<std::string>{"libssl3:amd64", "libfoo1", "libfoo-compat"}));
  EXPECT_TRUE(dpkgOwners("dpkg-query: no path found matching pattern */libzunrate.so.1\n", "libzunrate.so.1").empty());
}

TEST(DiagReachability, ModeTextAsChmodWritesIt) {
  EXPECT_EQ(modeText(0), "0000");
  EXPECT_EQ(modeText(0644), "0644");
  EXPECT_EQ(modeText(0100755), "0755");
  EXPECT_EQ(modeText(04711), "4711");
}

// nginx's include globs: a '*' or '?' stays within one folder.
TEST(DiagNginxTime, IncludeGlobsMatchWithinAFolder) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"/etc/nginx/conf.d/*.conf", "/etc/nginx/conf.d/zz.conf", true},
      {"/etc/nginx/conf.d/*.conf", "/etc/nginx/conf.d/a/zz.conf", false},
      {"/etc/nginx/conf.d/*.conf", "/etc/nginx/conf.d/zz.confx", false},
      {"/etc/nginx/sites-enabled/*", "/etc/nginx/sites-enabled/shop.zun.test", true},
      {"/etc/nginx/snippets/slow.conf", "/etc/nginx/snippets/slow.conf", true},
      {"/etc/nginx/snippets/slow.conf", "/etc/nginx/snippets/slow.con", false},
      {"/etc/nginx/*/x?.conf", "/etc/nginx/a/x1.conf", true},
      {"/etc/nginx/*/x?.conf", "/etc/nginx/a/b/x1.conf", false},
      {"/etc/*", "/etc/", true},
  };
  for (const auto& [pattern, path, match] : cases) EXPECT_EQ(pathGlobMatch(pattern, path), match) << pattern << " " << path;
}

TEST(DiagClientPath, PHPSourceInTheBody) {
  const std::tuple<std::string, bool> cases[] = {
      {"<?php echo \"shop says \", 6 * 7;\n", true},
      {"<html>\n<?php echo 1; ?>\n</html>\n", true},
      {"shop says 42\n", false},
      {"<p>write &lt;?php to open a script, or \"<?php\" in a sentence</p>\n", false},
      {"", false},
      // The short tags, which PHP leaves as text where short_open_tag is
      // off (and "<?=" where the file is never handed to PHP).
      {"<? echo \"shop says \", 6 * 7, \"\\n\"; ?>\n", true},
      {"<html>\n<?\necho 1;\n", true},
      {"<?= $total ?>\n", true},
      {"<?xml version=\"1.0\"?>\n<rss/>\n", false},
      {"<p>a <? in a sentence</p>\n", false},
  };
  for (const auto& [body, source] : cases) EXPECT_EQ(holdsPHPSource(body), source) << body;
}

TEST(DiagClientPath, LfsPointerOf) {
  const std::string oid = "sha256:4d7a214614ab2935c943f9e0ff69d22eadbb8f32b1258daaa5e2ca24d17e2393";
  const std::string v = "version https://git-lfs.github.com/spec/v1\n";
  // The body, then the oid and size read ("" when it is no pointer).
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {v + "oid " + oid + "\nsize 12\n", oid, "12"},
      {v + "oid " + oid + "\nsize 12", oid, "12"},
      {v + "ext-0-foo sha256:00\noid " + oid + "\nsize 0\n", oid, "0"},
      {v + "size 12\n", "", ""},
      {v + "oid " + oid + "\n", "", ""},
      {v + "oid sha256:abc\nsize 12\n", "", ""},
      {v + "oid " + oid + "\nsize twelve\n", "", ""},
      {"version https://git-lfs.github.com/spec/v2\noid " + oid + "\nsize 12\n", "", ""},
      {" " + v + "oid " + oid + "\nsize 12\n", "", ""},
      {"<html>static site</html>\n", "", ""},
      {"", "", ""},
  };
  for (const auto& [body, wantOid, wantSize] : cases) {
    auto got = lfsPointerOf(body);
    EXPECT_EQ(got ? got->oid : "", wantOid) << body;
    EXPECT_EQ(got ? got->size : "", wantSize) << body;
  }
}

TEST(DiagClientPath, ServedAsFile) {
  // The body's head, read whole, its size; the file's head and size; then
  // whether the body can be the file.
  const std::tuple<std::string, bool, uint64_t, std::string, uint64_t, bool> cases[] = {
      {"static site\n", true, 12, "static site\n", 12, true},
      {"<!DOCTYPE html>\n<title>Default", true, 10918, "static site\n", 12, false},
      {"static site\nand more", true, 20, "static site\n", 12, false},
      {"static", true, 6, "static site\n", 12, false},
      {"static", false, 6, "static site\n", 12, true},
      {"other", false, 5, "static site\n", 12, false},
      {std::string(1024, 'a'), true, 4000, std::string(1024, 'a'), 4000, true},
      {std::string(1024, 'a'), true, 4001, std::string(1024, 'a'), 4000, false},
  };
  for (const auto& [head, whole, size, fileHead, fileSize, want] : cases) {
    EXPECT_EQ(servedAsFile(head, whole, size, fileHead, fileSize), want) << head.substr(0, 40);
  }
}

TEST(DiagClientPath, PageBeginning) {
  EXPECT_EQ(pageBeginning("\n<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" \"x\">\n<head>\n"
                          "<title>Apache2 Debian Default Page: It works</title>"),
            "\"<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML...\" ... \"Apache2 Debian Default Page: It works\"");
  EXPECT_EQ(pageBeginning("under\tconstruction\n"), "\"under construction\"");
  EXPECT_EQ(pageBeginning(""), "\"\"");
}

TEST(DiagClientPath, ApacheRootRule) {
  // The line, then the directive that takes "/" and its status (-1: none).
  const std::tuple<std::string, std::string, int> cases[] = {
      {"Alias / /var/www/html/", "Alias", 0},
      {"Alias \"/\" \"/var/www/html/\"", "Alias", 0},
      {"Alias /icons/ /usr/share/apache2/icons/", "", -1},
      {"AliasMatch ^/(.*)$ /var/www/html/$1", "AliasMatch", 0},
      {"AliasMatch ^/docs/(.*)$ /srv/docs/$1", "", -1},
      {"RedirectMatch 503 ^/(?!maintenance\\.html)", "RedirectMatch", 503},
      {"RedirectMatch 503 ^/maintenance", "", -1},
      {"RedirectMatch ^/(.*)$ https://example.com/$1", "RedirectMatch", 302},
      {"Redirect 503 /", "Redirect", 503},
      {"Redirect 503 /old", "", -1},
      {"Redirect gone /", "Redirect", 410},
      {"Redirect permanent / https://example.com/", "Redirect", 301},
      {"Redirect / https://example.com/", "Redirect", 302},
      {"RedirectPermanent / https://example.com/", "RedirectPermanent", 301},
      {"RedirectMatch 503 (?i)^/", "", -1},
      {"ProxyPass / http://127.0.0.1:8099/", "", -1},
      {"Alias", "", -1},
      // A pattern past a screenful is not judged.
      {"RedirectMatch 503 ^/(" + std::string(300, 'x') + ")?", "", -1},
  };
  for (const auto& [line, directive, status] : cases) {
    auto got = apacheRootRule(line);
    EXPECT_EQ(got ? got->directive : "", directive) << line;
    EXPECT_EQ(got ? got->status : -1, status) << line;
  }
}

TEST(DiagClientPath, ApacheLocationTakesRoot) {
  const std::pair<std::string, bool> cases[] = {
      {"<Location />", true},
      {"<Location \"/\">", true},
      {"  <location />  ", true},
      {"<Location /server-status>", false},
      {"<Location ~ \"^/\">", true},
      {"<Location ~ \"^/admin\">", false},
      {"<LocationMatch \"^/(?!static)\">", true},
      {"<LocationMatch ^/api/>", false},
      {"<Directory />", false},
      {"<Files />", false},
      {"<Location>", false},
      {"Location /", false},
  };
  for (const auto& [line, takes] : cases) EXPECT_EQ(apacheLocationTakesRoot(line), takes) << line;
}

TEST(DiagClientPath, ApacheSetHandler) {
  const std::pair<std::string, std::string> cases[] = {
      {"SetHandler server-status", "server-status"},
      {"sethandler \"proxy:unix:/run/php/a.sock|fcgi://localhost\"", "proxy:unix:/run/php/a.sock|fcgi://localhost"},
      {"SetHandler None", ""},
      {"SetHandler", ""},
      {"AddHandler cgi-script .cgi", ""},
      {"SetHandler a b", ""},
  };
  for (const auto& [line, handler] : cases) EXPECT_EQ(apacheSetHandler(line).value_or(""), handler) << line;
}

TEST(DiagGit, CheckIgnoreVerbose) {
  // git check-ignore -v -z --stdin's output, then the rule's file, line
  // and pattern.
  using namespace std::string_literals;
  const std::tuple<std::string, std::string, int, std::string> cases[] = {
      {".gitignore\0" "3\0config.php\0config.php\0"s, ".gitignore", 3, "config.php"},
      {"public/.gitignore\0" "12\0/*.local.php\0public/db.local.php\0"s, "public/.gitignore", 12, "/*.local.php"},
      {".git/info/exclude\0" "7\0secrets/\0secrets/key.php\0"s, ".git/info/exclude", 7, "secrets/"},
      {"/home/op/.config/git/ignore\0" "1\0*.bak\0config.php.bak\0"s, "/home/op/.config/git/ignore", 1, "*.bak"},
      // Colons, blanks and tabs in a rule file's name or a pattern are
      // theirs.
      {"cfg:prod/.gitignore\0" "1\0settings:local.php\0cfg:prod/settings:local.php\0"s, "cfg:prod/.gitignore", 1,
       "settings:local.php"},
      {"my site/.gitignore\0" "2\0a\tb.php\0my site/a\tb.php\0"s, "my site/.gitignore", 2, "a\tb.php"},
      // A negated pattern matched: the path is not ignored.
      {".gitignore\0" "4\0!config.php\0config.php\0"s, "", 0, ""},
      {"", "", 0, ""},
      {".gitignore\0x\0config.php\0config.php\0"s, "", 0, ""},
      // The colon-separated form of output without -z names no rule.
      {".gitignore:3:config.php\tconfig.php\n", "", 0, ""},
      // A record cut short.
      {".gitignore\0" "3\0config.php"s, "", 0, ""},
  };
  for (const auto& [out, source, line, pattern] : cases) {
    auto got = gitCheckIgnoreVerbose(out);
    EXPECT_EQ(got ? got->source : "", source) << out;
    EXPECT_EQ(got ? got->line : 0, line) << out;
    EXPECT_EQ(got ? got->pattern : "", pattern) << out;
  }
}

TEST(DiagPHP, FailedOpeningFile) {
  // PHP's message, then the file it names ("" for none).
  const std::pair<std::string, std::string> cases[] = {
      {"PHP Fatal error:  Uncaught Error: Failed opening required '/srv/a/config.php' (include_path='.:/usr/share/php')",
       "/srv/a/config.php"},
      // A quote, a blank or PHP's own words in the name stay in it.
      {"Failed opening required '/srv/o'brien site/public/../config.php' (include_path='.:/usr/share/php') in "
       "/srv/o'brien site/public/index.php:2",
       "/srv/o'brien site/public/../config.php"},
      {"Failed opening required '/srv/x' (include_path='y/z.php' (include_path='.:/usr/share/php')",
       "/srv/x' (include_path='y/z.php"},
      {"PHP Warning:  include(): Failed opening 'lib/it's.php' for inclusion (include_path='.:/usr/share/php') in "
       "/srv/a/index.php on line 3",
       "lib/it's.php"},
      // A line cut before PHP's words: up to the first quote.
      {"Failed opening required '/srv/a/config.php' (incl", "/srv/a/config.php"},
      {"Failed opening required ''", ""},
      {"no such words", ""},
  };
  for (const auto& [message, file] : cases) {
    auto got = phpFailedOpening(message);
    EXPECT_EQ(got ? got->file : "", file) << message;
  }
}

TEST(DiagClientPath, LfsAttributeFor) {
  // The .gitattributes text, the path, then the line and pattern found.
  const std::tuple<std::string, std::string, int, std::string> cases[] = {
      {"*.html filter=lfs diff=lfs merge=lfs -text\n", "public/index.html", 1, "*.html"},
      {"# pages\n*.png binary\n*.html filter=lfs -text\n", "index.html", 3, "*.html"},
      {"public/*.html filter=lfs\n", "public/index.html", 1, "public/*.html"},
      {"/public/*.html filter=lfs\n", "public/index.html", 1, "/public/*.html"},
      {"assets/*.html filter=lfs\n", "public/index.html", 0, ""},
      {"*.png filter=lfs\n", "public/index.html", 0, ""},
      {"*.html text eol=lf\n", "public/index.html", 0, ""},
      {"# *.html filter=lfs\n", "public/index.html", 0, ""},
      {"", "public/index.html", 0, ""},
  };
  for (const auto& [text, path, line, pattern] : cases) {
    auto got = lfsAttributeFor(text, path);
    EXPECT_EQ(got.line, line) << text;
    EXPECT_EQ(got.pattern, pattern) << text;
  }
}

TEST(DiagWebServerLog, RedirectLimitCauseNamesABoundedFewRules) {
  const std::string msg = "AH00124: Request exceeded the limit of 10 internal redirects";
  const std::string fixTail =
      "   # line %d: the rule matches what it made; take it out, or put a RewriteCond above it that leaves its own "
      "result alone";
  auto rulesOf = [](int n) {
    std::vector<Engine::RuleAt> rules;
    for (int i = 1; i <= n; ++i) rules.push_back({"/srv/a/.htaccess", i, "RewriteRule ^(.*)$ /p/$1"});
    return rules;
  };
  auto one = redirectLimitCause(10, rulesOf(1), msg);
  EXPECT_EQ(one.first, "apache stops after 10 internal redirects: the rule at /srv/a/.htaccess:1 (RewriteRule "
                       "^(.*)$ /p/$1) rewrites its own result again (" + msg + ")");
  ASSERT_EQ(one.second.size(), 1u);
  EXPECT_EQ(one.second[0], "editor /srv/a/.htaccess" + strfmt::ReplaceAll(fixTail, "%d", "1"));
  auto two = redirectLimitCause(10, rulesOf(2), msg);
  EXPECT_NE(two.first.find(": one of the rules at /srv/a/.htaccess:1 (RewriteRule ^(.*)$ /p/$1), "
                           "/srv/a/.htaccess:2 (RewriteRule ^(.*)$ /p/$1) rewrites its own result again ("),
            std::string::npos)
      << two.first;
  EXPECT_EQ(two.second.size(), 2u);
  // A file the site fills with rules: ten are named, and the rest said.
  auto many = redirectLimitCause(10, rulesOf(100000), msg);
  EXPECT_EQ(many.second.size(), Engine::kRulesNamed);
  EXPECT_NE(many.first.find("/srv/a/.htaccess:10 (RewriteRule ^(.*)$ /p/$1) or of the further ones in those files "
                            "rewrites its own result again"),
            std::string::npos)
      << many.first;
  EXPECT_EQ(many.first.find(".htaccess:11 "), std::string::npos) << many.first;
  EXPECT_EQ(redirectLimitCause(10, {}, msg).first, "apache stops after 10 internal redirects (" + msg + ")");
}

TEST(DiagClientPath, ShortOpenTagLine) {
  const std::tuple<std::string, int> cases[] = {
      {"<? echo 1; ?>\n", 1},
      {"<html>\n  <?\n  echo 1;\n?>\n", 2},
      {"<html>\n\t<?\techo 1; ?>\n", 2},
      {"<?php echo 1;\n", 0},
      {"<?= $total ?>\n", 0},
      {"<?xml version=\"1.0\"?>\n", 0},
      {"<p>a <? b</p>\n", 0},
      {"", 0},
  };
  for (const auto& [text, line] : cases) EXPECT_EQ(shortOpenTagLine(text), line) << text;
}

TEST(DiagClientPath, SetsFastcgiParam) {
  const std::tuple<std::string, bool> cases[] = {
      {"fastcgi_param  QUERY_STRING $query_string;\nfastcgi_param  REQUEST_METHOD $request_method;\n", true},
      {"fastcgi_param REQUEST_METHOD GET;", true},
      {"# fastcgi_param REQUEST_METHOD $request_method;\n", false},
      {"fastcgi_param  QUERY_STRING $query_string;\n", false},
      {"fastcgi_param  REQUEST_METHODS $x;\n", false},
      {"", false},
  };
  for (const auto& [text, sets] : cases) EXPECT_EQ(setsFastcgiParam(text, "REQUEST_METHOD"), sets) << text;
}

TEST(DiagWebServerLog, PairRefusalOfTheLastStart) {
  const std::string failed =
      "[Wed Dec 16 21:59:18.416530 2026] [ssl:emerg] [pid 570:tid 570] AH02562: Failed to configure certificate "
      "web.zun.test:443:0 (with chain), check /etc/x/fullchain.pem";
  const std::string tooSmall =
      "[Wed Dec 16 21:59:18.416543 2026] [ssl:emerg] [pid 570:tid 570] SSL Library Error: error:0A00018F:SSL "
      "routines::ee key too small";
  const std::string earlier =
      "[Wed Dec 16 21:50:00.000000 2026] [ssl:emerg] [pid 40:tid 40] SSL Library Error: error:05800074:x509 "
      "certificate routines::key values mismatch";
  const std::string later =
      "[Wed Dec 16 22:00:00.000000 2026] [ssl:warn] [pid 700:tid 700] AH01906: web.zun.test:443:0 server "
      "certificate is a CA certificate";
  const std::string passphrase =
      "[Wed Dec 16 22:10:00.000000 2026] [ssl:emerg] [pid 900:tid 900] AH02580: Init: Pass phrase incorrect for "
      "key web.zun.test:443:0";
  struct Case {
    std::vector<std::string> lines;
    std::string want;
  };
  const Case cases[] = {
      {{failed, tooSmall}, tooSmall},
      {{earlier, failed, tooSmall}, tooSmall},
      // A start since, by another process, that did not stop there.
      {{earlier, later}, ""},
      {{tooSmall, later}, ""},
      {{"AH00016: Configuration Failed"}, ""},
      {{}, ""},
      {{failed, passphrase}, passphrase},
  };
  for (const auto& [lines, want] : cases) EXPECT_EQ(pairRefusalOfLastStart(lines), want) << lines.size();
  EXPECT_TRUE(asksPassphrase(passphrase));
  EXPECT_FALSE(asksPassphrase(tooSmall));
}

TEST(DiagWebServerLog, KeyEncryptedWithAPassphrase) {
  const std::pair<std::string, bool> cases[] = {
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIFHDBO\n-----END ENCRYPTED PRIVATE KEY-----\n", true},
      {"-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC,00\n\nab\n"
       "-----END RSA PRIVATE KEY-----\n",
       true},
      {"-----BEGIN PRIVATE KEY-----\nMIIEvQ\n-----END PRIVATE KEY-----\n", false},
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIEpA\n-----END RSA PRIVATE KEY-----\n", false},
      {"", false},
  };
  for (const auto& [pem, want] : cases) EXPECT_EQ(encryptedKey(pem), want) << pem;
}

}  // namespace
}  // namespace zun::diagnosis
