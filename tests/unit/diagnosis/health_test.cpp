/*
 * Tests the diagnosis engine's health rules as plain functions: certificate day counts, disk
 * thresholds, certificates not yet in force, the overall level, the text marks and the JSON
 * report. Each table-driven test runs every row and prints the row's key beside a failed
 * expectation, so the row can be found. The last test marshals an empty report and a full one
 * through jsonio and compares whole strings. That comparison fixes the key order, and it also
 * fixes which unset fields are left out rather than written as null.
 */
#include <gtest/gtest.h>

#include "diagnosis/engine.h"
#include "jsonio/jsonio.h"

namespace zun::diagnosis {
namespace {

TEST(Health, CertificateDaysCountWholeDaysAndAnEndedOneFails) {
  // h and d are an hour and a day in seconds; left is the number of seconds until the certificate
  // ends.
  const int64_t h = 3600, d = 86400;
  struct Case {
    int64_t left;
    std::string line;
    bool problem, fatal;
  };
  // Rows cross the 14-day edge: exactly 14*d still reads "valid for 14", and one second less is a
  // problem shown as 13 days, so whole days are cut down, not rounded. With 0 or fewer seconds
  // left the certificate is EXPIRED and fatal; -3h reads 0 days ago and -30h reads 1.
  const Case cases[] = {
      {90 * d, "cert a.test: valid for 90 more day(s)", false, false},
      {14 * d + h, "cert a.test: valid for 14 more day(s)", false, false},
      {14 * d, "cert a.test: valid for 14 more day(s)", false, false},
      {14 * d - 1, "cert a.test: expires in 13 day(s)", true, false},
      {13 * d + 23 * h, "cert a.test: expires in 13 day(s)", true, false},
      {1, "cert a.test: expires in 0 day(s)", true, false},
      {0, "cert a.test: EXPIRED 0 day(s) ago", true, true},
      {-3 * h, "cert a.test: EXPIRED 0 day(s) ago", true, true},
      {-30 * h, "cert a.test: EXPIRED 1 day(s) ago", true, true},
      {-400 * d, "cert a.test: EXPIRED 400 day(s) ago", true, true},
  };
  for (const auto& c : cases) {
    auto r = certExpiryHealth("a.test", c.left);
    EXPECT_EQ(r.line, c.line) << c.left;
    EXPECT_EQ(r.problem, c.problem) << c.left;
    EXPECT_EQ(r.fatal, c.fatal) << c.left;
  }
}

// Space and inodes count alike; the higher share decides and is named.
TEST(Health, DiskLinesAtDiagnosesThresholds) {
  struct Case {
    // space and inodes are percentages; -1 inodes leaves the space share alone to decide.
    int space, inodes;
    std::string line;
    bool problem, fatal;
  };
  // Below 90 the line is empty; 90 to 97 warns, and 98 or more is fatal. With 1% space and 90%
  // inodes, the inode share is higher, so it is named and the space share follows in brackets.
  const Case cases[] = {
      {0, -1, "", false, false},
      {89, 12, "", false, false},
      {90, -1, "disk: filesystem holding ZUN_HOME is 90% full", true, false},
      {97, 40, "disk: filesystem holding ZUN_HOME is 97% full", true, false},
      {98, 98, "disk: filesystem holding ZUN_HOME is 98% full", true, true},
      {100, -1, "disk: filesystem holding ZUN_HOME is 100% full", true, true},
      {1, 89, "", false, false},
      {1, 90, "disk: filesystem holding ZUN_HOME has 90% of its inodes in use (1% of its space)", true, false},
      {3, 100, "disk: filesystem holding ZUN_HOME has 100% of its inodes in use (3% of its space)", true, true},
  };
  for (const auto& c : cases) {
    auto r = diskHealth(DiskFill{"ZUN_HOME", c.space, c.inodes});
    EXPECT_EQ(r.line, c.line) << c.space << " " << c.inodes;
    EXPECT_EQ(r.problem, c.problem) << c.space << " " << c.inodes;
    EXPECT_EQ(r.fatal, c.fatal) << c.space << " " << c.inodes;
  }
}

// Before its start a certificate fails as after its end.
TEST(Health, CertificateNotValidYetFails) {
  // A fixed instant keeps the expected lines independent of the clock.
  const int64_t now = 1'800'000'000, d = 86400;
  struct Case {
    int64_t notBefore, notAfter;
    std::string line;
    bool problem, fatal;
  };
  // notBefore one second ahead already fails fatally with a not-valid-until line. With notBefore
  // equal to now, the days are counted to notAfter, as certExpiryHealth does. A notAfter one
  // second past reads as expired.
  const Case cases[] = {
      {now + 1, now + 400 * d, "cert a.test: not valid until 2027-01-15 (UTC)", true, true},
      {now + 365 * d, now + 400 * d, "cert a.test: not valid until 2028-01-15 (UTC)", true, true},
      {now, now + 90 * d, "cert a.test: valid for 90 more day(s)", false, false},
      {now - d, now - 1, "cert a.test: EXPIRED 0 day(s) ago", true, true},
  };
  for (const auto& c : cases) {
    auto r = certValidityHealth("a.test", c.notBefore, c.notAfter, now);
    EXPECT_EQ(r.line, c.line) << c.notBefore;
    EXPECT_EQ(r.problem, c.problem) << c.notBefore;
    EXPECT_EQ(r.fatal, c.fatal) << c.notBefore;
  }
}

// diagnose's verdict decides a failure; warnings, the certificate, PHP
// settings, the disk and a missing host can only warn.
TEST(Health, Levels) {
  // Default results carry no problem; the braced ones give a line, a problem flag and a fatal
  // flag.
  const CertHealthResult noCert, endingCert{"x", true, false}, deadCert{"x", true, true};
  const DiskHealthResult roomy, filling{"x", true, false}, full{"x", true, true};
  struct Case {
    const char* name;
    bool failed;
    int warnings;
    CertHealthResult cert;
    bool phpProblem;
    DiskHealthResult disk;
    bool hostFileEdited, noHost;
    std::string level;
  };
  // Only a failed check run and a host file edited by hand give "fail". A fatal certificate line
  // with a full disk and passing checks stays "warn", as do any warning count, certificate or disk
  // problem, PHP drift or missing host.
  const Case cases[] = {
      {"served", false, 0, noCert, false, roomy, false, false, "ok"},
      {"a warning of the checks (404)", false, 1, noCert, false, roomy, false, false, "warn"},
      {"no host", false, 1, noCert, false, roomy, false, true, "warn"},
      {"certificate ending soon", false, 0, endingCert, false, roomy, false, false, "warn"},
      {"php settings drifted", false, 0, noCert, true, roomy, false, false, "warn"},
      {"disk filling", false, 0, noCert, false, filling, false, false, "warn"},
      // What only the checks tell as failures stays a warning here: the
      // checks' verdict decides.
      {"certificate line fatal, checks passing", false, 0, deadCert, false, full, false, false, "warn"},
      {"checks failed", true, 0, noCert, false, roomy, false, false, "fail"},
      {"checks failed with warnings", true, 3, endingCert, true, roomy, false, false, "fail"},
      {"host file edited by hand, site answering", false, 0, noCert, false, roomy, true, false, "fail"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(healthLevel(c.failed, c.warnings, c.cert, c.phpProblem, c.disk, c.hostFileEdited, c.noHost), c.level)
        << c.name;
  }
}

TEST(Health, MarksWithAndWithoutColour) {
  struct Case {
    std::string got, plain, colored;
  };
  // Plain marks are bracketed words, with FAIL in capitals; coloured marks wrap one symbol in an
  // ANSI colour sequence and a reset.
  const Case levels[] = {
      {"ok", "[ok]", "\x1b[32m●\x1b[0m"},
      {"warn", "[warn]", "\x1b[33m●\x1b[0m"},
      {"fail", "[FAIL]", "\x1b[31m●\x1b[0m"},
  };
  for (const auto& c : levels) {
    EXPECT_EQ(healthLevelMark(c.got, false), c.plain);
    EXPECT_EQ(healthLevelMark(c.got, true), c.colored);
  }
  struct Glyph {
    HealthGlyph glyph;
    std::string plain, colored;
  };
  // Check marks have an info glyph beside the three levels; in plain text it reads "[i]".
  const Glyph glyphs[] = {
      {HealthGlyph::ok, "[ok]", "\x1b[32m✓\x1b[0m"},
      {HealthGlyph::warn, "[warn]", "\x1b[33m⚠\x1b[0m"},
      {HealthGlyph::fail, "[FAIL]", "\x1b[31m✗\x1b[0m"},
      {HealthGlyph::info, "[i]", "\x1b[2mℹ\x1b[0m"},
  };
  for (const auto& g : glyphs) {
    EXPECT_EQ(healthCheckMark(g.glyph, false), g.plain);
    EXPECT_EQ(healthCheckMark(g.glyph, true), g.colored);
  }
}

TEST(Health, HTTPVerdictText) {
  // With no note the code stands alone, and a note is added in brackets. The code "---" is
  // dropped, so only the note is shown.
  EXPECT_EQ(httpVerdictText("200", ""), "200");
  EXPECT_EQ(httpVerdictText("404", "may be normal for APIs"), "404 (may be normal for APIs)");
  EXPECT_EQ(httpVerdictText("---", "connection refused"), "connection refused");
}

TEST(Health, DocumentKeepsItsOrderAndLeavesOutWhatIsNotKnown) {
  // A default report still writes the schema, an empty host object, an empty service list, a
  // zeroed summary and failed false.
  healthReport empty;
  EXPECT_EQ(jsonio::Marshal(toJSON(empty)),
            "{\n  \"schema\": 1,\n  \"host\": {},\n  \"services\": [],\n  \"summary\": {\n    \"enabled\": 0,\n"
            "    \"healthy\": 0,\n    \"warning\": 0,\n    \"failed\": 0\n  },\n  \"failed\": false\n}");

  healthReport r;
  r.host.cpu = healthCPU{12.5, 8};
  r.host.disk = healthUsage{50, 200, 25};
  // Positional fields; each std::nullopt member here is left out of the JSON, not written as null.
  healthService full{"com-example/api", "com-example", "api", "fail", "Online", "pm2 (node)", 1.5, int64_t{1048576},
                     std::nullopt, "5m", healthMark{true, "cert a.test: valid for 20 more day(s)"}, std::nullopt,
                     healthMark{false, "disk: filesystem holding ZUN_HOME is 91% full"},
                     healthMark{false, "host file of a.test differs from what zun writes for it (edited by hand?) "
                                       "-- run: zun host add a.test --target=com-example/api --replace"},
                     healthHTTP{"http://a.test", "502", "", false},
                     "the app answers 502"};
  // An empty uptime and an empty cause are also left out. The http block keeps only its note and
  // ok flag because the url and code are empty.
  healthService bare{"com-example/web", "com-example", "web", "warn", "Online (served by web server)", "static",
                     std::nullopt, std::nullopt, std::nullopt, "", std::nullopt, std::nullopt, std::nullopt,
                     std::nullopt, healthHTTP{"", "", "no host registered -- HTTP not probed", false}, ""};
  r.services = {full, bare};
  // The counts are enabled, healthy, warning and failed, then the failed targets; the list is
  // written only when non-empty, so the empty report has none.
  r.summary = {2, 0, 1, 1, {"com-example/api"}};
  r.failed = true;
  // In each service the expected text puts "cause" before "http", although the initialiser gives
  // them the other way round.
  EXPECT_EQ(jsonio::Marshal(toJSON(r)), R"json({
  "schema": 1,
  "host": {
    "cpu": {
      "percent": 12.5,
      "cores": 8
    },
    "disk": {
      "used_bytes": 50,
      "total_bytes": 200,
      "percent": 25
    }
  },
  "services": [
    {
      "target": "com-example/api",
      "domain": "com-example",
      "service": "api",
      "level": "fail",
      "status": "Online",
      "runtime": "pm2 (node)",
      "cpu_percent": 1.5,
      "memory_bytes": 1048576,
      "uptime": "5m",
      "certificate": {
        "ok": true,
        "message": "cert a.test: valid for 20 more day(s)"
      },
      "disk": {
        "ok": false,
        "message": "disk: filesystem holding ZUN_HOME is 91% full"
      },
      "host_file": {
        "ok": false,
        "message": "host file of a.test differs from what zun writes for it (edited by hand?) -- run: zun host add a.test --target=com-example/api --replace"
      },
      "cause": "the app answers 502",
      "http": {
        "url": "http://a.test",
        "code": "502",
        "ok": false
      }
    },
    {
      "target": "com-example/web",
      "domain": "com-example",
      "service": "web",
      "level": "warn",
      "status": "Online (served by web server)",
      "runtime": "static",
      "http": {
        "note": "no host registered -- HTTP not probed",
        "ok": false
      }
    }
  ],
  "summary": {
    "enabled": 2,
    "healthy": 0,
    "warning": 1,
    "failed": 1,
    "failed_targets": [
      "com-example/api"
    ]
  },
  "failed": true
})json");
}

}  // namespace
}  // namespace zun::diagnosis
