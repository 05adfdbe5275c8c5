// `zun health`: one verdict per enabled service. The pieces that decide and
// print a verdict without touching the machine live here, so that they can
// be tested alone; the sweep itself is in cmd_health.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jsonio/jsonio.h"

namespace zun::diagnosis {

// The process and HTTP outcome of one service, as its block shows them.
struct QuickCheckResult {
  bool ok = false;
  std::string proc;  // the process detail
  bool httpOK = false;
  std::string httpCode;
  std::string httpURL;
  std::string httpNote;
  // The answer's line names no cause: the root cause is said below it.
  bool causeUnsaid = false;
  // The certificate the web server presented over https (PEM), "" when
  // none was probed.
  std::string servedCertificate;
};

// The note of the default host's own answer: a 404 that is its health.
inline constexpr std::string_view kDefaultHostPageNote = "the default host's page";

// The certificate line of a service: empty when there is nothing to say. An
// expired certificate, or one for other names, is more than a problem:
// every HTTPS visitor is turned away, so it fails the service.
struct CertHealthResult {
  std::string line;
  bool problem = false;
  bool fatal = false;
};

// The verdict on a readable certificate of the host that ends in
// secondsLeft (0 or less: ended): whole days, counted toward zero.
CertHealthResult certExpiryHealth(const std::string& host, int64_t secondsLeft);
// The same with the start of validity: a certificate that is not valid yet
// is refused by every client, so it fails the service.
CertHealthResult certValidityHealth(const std::string& host, int64_t notBefore, int64_t notAfter, int64_t now);

// The disk line every service's block carries when the fullest file system
// of the workspace, the document roots and the logs is as full as diagnose
// warns (90%) or fails (98%) at, by space or by inodes: empty below that.
struct DiskFill;
struct DiskHealthResult {
  std::string line;
  bool problem = false;
  bool fatal = false;
};
DiskHealthResult diskHealth(const DiskFill& fill);


// "ok", "warn" or "fail": fail exactly when diagnose's checks fail (or a
// host file was edited by hand: what it serves is not the service); warn
// for their warnings, a certificate, PHP settings or disk problem, or no
// host to probe.
std::string healthLevel(bool checksFailed, int warnings, const CertHealthResult& cert, bool phpProblem,
                        const DiskHealthResult& disk, bool hostFileEdited, bool noHost);

enum class HealthGlyph { ok, warn, fail, info };
// The mark before a target: a coloured "●", or "[ok]", "[warn]", "[FAIL]".
std::string healthLevelMark(const std::string& level, bool color);
// The mark before a check line: "✓", "⚠", "✗", "ℹ" coloured, or "[ok]",
// "[warn]", "[FAIL]", "[i]".
std::string healthCheckMark(HealthGlyph glyph, bool color);
// What the HTTP line says after the URL.
std::string httpVerdictText(const std::string& code, const std::string& note);

// ---- the JSON document ----

struct healthCPU {
  double percent = 0;
  int cores = 0;
};

struct healthUsage {
  int64_t usedBytes = 0;
  int64_t totalBytes = 0;
  double percent = 0;
};

struct healthHost {
  std::optional<healthCPU> cpu;
  std::optional<healthUsage> memory;
  std::optional<healthUsage> disk;
};

struct healthMark {
  bool ok = false;
  std::string message;
};

struct healthHTTP {
  std::string url;
  std::string code;
  std::string note;
  bool ok = false;
};

struct healthService {
  std::string target;
  std::string domain;
  std::string service;
  std::string level;
  std::string status;
  std::string runtime;
  std::optional<double> cpuPercent;
  std::optional<int64_t> memoryBytes;
  std::optional<double> memoryPercent;
  std::string uptime;
  std::optional<healthMark> certificate;
  std::optional<healthMark> phpSettings;
  std::optional<healthMark> disk;
  std::optional<healthMark> hostFile;
  std::optional<healthHTTP> http;
  // What diagnose names as the root cause of a failed service.
  std::string cause;
};

struct healthSummary {
  int enabled = 0;
  int healthy = 0;
  int warning = 0;
  int failed = 0;
  std::vector<std::string> failedTargets;
};

struct healthReport {
  int schema = 1;
  healthHost host;
  std::vector<healthService> services;
  healthSummary summary;
  bool failed = false;
  // Another run changing the workspace while the sweep looked.
  std::string change;
  // The web server's configuration test did not run (no sudo): the line
  // that says so and how to run it.
  std::string configUntested;
};

jsonio::Value toJSON(const healthReport& r);

}  // namespace zun::diagnosis
