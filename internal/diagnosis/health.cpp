// zun health [--json]: one quick verdict per enabled service (process, one
// request through the local web server, certificate, PHP settings, host
// files against what zun writes, resource use), host figures on top and a
// footer that counts the levels. Reads only
// and takes no lock. One pass: each record is read once (by the listing),
// pm2 is asked once and the PHP-FPM installations are detected once.
#include <chrono>

#include "engine.h"
#include "domainmodel/names.h"
#include "hostprovider/provider.h"
#include "pathutil/pathutil.h"
#include "pm2/pm2.h"
#include "procfs/procfs.h"
#include "rootstep/rootstep.h"
#include "osutil/file.h"
#include "ssl/ssl.h"
#include "x509/x509.h"

namespace zun::diagnosis {

namespace {

const std::string kHealthRule(44, '-');

int64_t secondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double percentOf(int64_t part, int64_t total) {
  return static_cast<double>(part) / static_cast<double>(total) * 100.0;
}

// What a client of the service meets when its path fails: the first
// failed step of the path to its first host, or the default host's
// failed answer for zun's default site; "" when the client gets through.
std::string clientMeets(const diagnosis& d, const QuickCheckResult& check) {
  if (d.path && d.path->failed()) return d.path->meets();
  if (!d.path && !check.httpURL.empty() && !check.httpOK) return httpVerdictText(check.httpCode, check.httpNote);
  return "";
}

}  // namespace

// ---- a change under way ----

std::optional<WorkspaceChanger> workspaceChange(const std::string& zunHome) {
  auto id = fileIdentity(pathutil::Join({zunHome, ".zun.lock"}));
  if (!id) return std::nullopt;
  for (const auto& l : procfs::Locks()) {
    if (l.inode != id->inode || l.device != id->device || l.pid == ownPID()) continue;
    WorkspaceChanger c{l.pid, ""};
    std::string what = "another zun command";
    if (auto line = procfs::CommandLine(l.pid); line && !line->empty()) {
      std::string joined = procfs::Joined(*line);
      // The program by its name: "zun host add a.test".
      std::string program = joined.substr(0, joined.find(' '));
      std::string rest = joined.size() > program.size() ? joined.substr(program.size()) : "";
      what = pathutil::Base(program) + rest;
      if (what.size() > 200) what = what.substr(0, 200) + "...";
    }
    c.text = strfmt::Sprintf("%s (pid %d)", what, l.pid);
    return c;
  }
  return std::nullopt;
}

std::string changeUnderWay(const WorkspaceChanger& c) {
  return strfmt::Sprintf("A change is under way: %s holds the workspace lock; what is seen now may be caught "
                         "mid-change and is not judged a fault.",
                         diagSafe(c.text));
}

// ---- verdict pieces ----

CertHealthResult certExpiryHealth(const std::string& host, int64_t secondsLeft) {
  int64_t days = secondsLeft / 86400;  // toward zero
  if (secondsLeft <= 0) return {strfmt::Sprintf("cert %s: EXPIRED %d day(s) ago", host, -days), true, true};
  if (days >= 14) return {strfmt::Sprintf("cert %s: valid for %d more day(s)", host, days), false, false};
  return {strfmt::Sprintf("cert %s: expires in %d day(s)", host, days), true, false};
}

CertHealthResult certValidityHealth(const std::string& host, int64_t notBefore, int64_t notAfter, int64_t now) {
  if (notBefore > now) {
    return {strfmt::Sprintf("cert %s: not valid until %s (UTC)", host, formatDateUTC(notBefore)), true, true};
  }
  return certExpiryHealth(host, notAfter - now);
}

DiskHealthResult diskHealth(const DiskFill& fill) {
  int percent = fill.percent();
  if (percent < diskWarnPercent) return {};
  return {"disk: " + diskFillText(fill), true, percent >= diskFailPercent};
}

std::string healthLevel(bool checksFailed, int warnings, const CertHealthResult& cert, bool phpProblem,
                        const DiskHealthResult& disk, bool hostFileEdited, bool noHost) {
  if (checksFailed || hostFileEdited) return "fail";
  if (warnings > 0 || cert.problem || phpProblem || disk.problem || noHost) return "warn";
  return "ok";
}

std::string healthLevelMark(const std::string& level, bool color) {
  if (level == "ok") return strfmt::Tag(color, color::Green, "●", "[ok]");
  if (level == "warn") return strfmt::Tag(color, color::Yellow, "●", "[warn]");
  return strfmt::Tag(color, color::Red, "●", "[FAIL]");
}

std::string healthCheckMark(HealthGlyph glyph, bool color) {
  switch (glyph) {
    case HealthGlyph::ok: return strfmt::Tag(color, color::Green, "✓", "[ok]");
    case HealthGlyph::warn: return strfmt::Tag(color, color::Yellow, "⚠", "[warn]");
    case HealthGlyph::fail: return strfmt::Tag(color, color::Red, "✗", "[FAIL]");
    case HealthGlyph::info: break;
  }
  return strfmt::Tag(color, color::Dim, "ℹ", "[i]");
}

std::string httpVerdictText(const std::string& code, const std::string& note) {
  if (note.empty()) return code;
  if (code == "---") return note;
  return code + " (" + note + ")";
}

// ---- the JSON document ----

namespace {

jsonio::Value usageJSON(const healthUsage& u) {
  jsonio::Value v = jsonio::Value::object();
  v["used_bytes"] = u.usedBytes;
  v["total_bytes"] = u.totalBytes;
  v["percent"] = u.percent;
  return v;
}

jsonio::Value markJSON(const healthMark& m) {
  jsonio::Value v = jsonio::Value::object();
  v["ok"] = m.ok;
  v["message"] = m.message;
  return v;
}

jsonio::Value serviceJSON(const healthService& s) {
  jsonio::Value v = jsonio::Value::object();
  v["target"] = s.target;
  v["domain"] = s.domain;
  v["service"] = s.service;
  v["level"] = s.level;
  v["status"] = s.status;
  v["runtime"] = s.runtime;
  if (s.cpuPercent) v["cpu_percent"] = *s.cpuPercent;
  if (s.memoryBytes) v["memory_bytes"] = *s.memoryBytes;
  if (s.memoryPercent) v["memory_percent"] = *s.memoryPercent;
  if (!s.uptime.empty()) v["uptime"] = s.uptime;
  if (s.certificate) v["certificate"] = markJSON(*s.certificate);
  if (s.phpSettings) v["php_settings"] = markJSON(*s.phpSettings);
  if (s.disk) v["disk"] = markJSON(*s.disk);
  if (s.hostFile) v["host_file"] = markJSON(*s.hostFile);
  if (!s.cause.empty()) v["cause"] = s.cause;
  if (s.http) {
    jsonio::Value h = jsonio::Value::object();
    if (!s.http->url.empty()) h["url"] = s.http->url;
    if (!s.http->code.empty()) h["code"] = s.http->code;
    if (!s.http->note.empty()) h["note"] = s.http->note;
    h["ok"] = s.http->ok;
    v["http"] = h;
  }
  return v;
}

}  // namespace

jsonio::Value toJSON(const healthReport& r) {
  jsonio::Value doc = jsonio::Value::object();
  doc["schema"] = r.schema;
  jsonio::Value host = jsonio::Value::object();
  if (r.host.cpu) {
    jsonio::Value cpu = jsonio::Value::object();
    cpu["percent"] = r.host.cpu->percent;
    cpu["cores"] = r.host.cpu->cores;
    host["cpu"] = cpu;
  }
  if (r.host.memory) host["memory"] = usageJSON(*r.host.memory);
  if (r.host.disk) host["disk"] = usageJSON(*r.host.disk);
  doc["host"] = host;
  jsonio::Value services = jsonio::Value::array();
  for (const auto& s : r.services) services.push_back(serviceJSON(s));
  doc["services"] = services;
  jsonio::Value summary = jsonio::Value::object();
  summary["enabled"] = r.summary.enabled;
  summary["healthy"] = r.summary.healthy;
  summary["warning"] = r.summary.warning;
  summary["failed"] = r.summary.failed;
  if (!r.summary.failedTargets.empty()) summary["failed_targets"] = jsonio::StringArray(r.summary.failedTargets);
  doc["summary"] = summary;
  doc["failed"] = r.failed;
  if (!r.change.empty()) doc["change_under_way"] = r.change;
  if (!r.configUntested.empty()) doc["config_untested"] = r.configUntested;
  return doc;
}

// ---- checks ----

QuickCheckResult Engine::healthAnswer(const domainmodel::ServiceRef& ref, const diagnosis& d, const ClientStep* step) {
  QuickCheckResult r;
  r.ok = true;
  const auto& hosts = ref.Service.Hosts;
  // zun's default site is served by the default host: a name no site
  // serves gets its page, with 404.
  bool defaultSite = ref.Domain == hostprovider::kDefaultDomain && ref.Service.Name == hostprovider::kDefaultService;
  if (hosts.empty() && defaultSite && Cfg.HostProviderName() != "skip") {
    r.httpURL = std::string("http://") + kUnservedName;
    auto answer = probeDefaultHost(Store);
    r.httpCode = "---";
    if (!answer) {
      r.httpNote = isTimeout(answer.error()) ? "no response (timeout)" : connErrShort(answer.error());
    } else if (answer->defaultPage) {
      r.httpOK = true;
      r.httpCode = "404";
      r.httpNote = std::string(kDefaultHostPageNote);
    } else if (serverRefusal(answer->status)) {
      // The server's own error (a limit, a failure), whichever block took
      // the name: its cause is said on a line of its own.
      r.httpCode = std::to_string(answer->status);
      r.httpNote = "an error the web server answers, not a site's page";
      r.causeUnsaid = true;
    } else {
      r.httpCode = std::to_string(answer->status);
      // The default host's own folder closed to the workers refuses the
      // name as well: no other site is involved then.
      auto provider = Provider();
      std::string page = pathutil::Join(
          {Store.ServiceDir(hostprovider::kDefaultDomain, hostprovider::kDefaultService), "public"});
      auto refused = provider && answer->status == 403 ? workersCannotReach(*provider, page) : std::nullopt;
      r.httpNote = refused ? strfmt::Sprintf("the default host cannot serve its page: the web server's workers (%s) "
                                             "cannot enter %s",
                                             refused->account, refused->folder)
                           : "another site answers the names no site serves";
    }
    return r;
  }
  if (hosts.empty()) {
    r.httpOK = true;
    r.httpNote = "no host registered -- HTTP not probed";
    return r;
  }
  const ClientPath* p = d.path ? &*d.path : nullptr;
  r.httpURL = (p && p->tls ? "https://" : "http://") + hosts.front();
  r.httpCode = "---";
  if (!p || p->lookup) {
    r.httpNote = "the name does not resolve";
    return r;
  }
  if (!step) {
    r.httpNote = "the name leads away from this machine (" + strfmt::Join(p->elsewhere, ", ") + ")";
    return r;
  }
  if (!step->answer) {
    r.httpNote = isTimeout(step->err) ? "no response (timeout)" : connErrShort(step->err);
    return r;
  }
  int status = step->answer->status;
  r.httpCode = std::to_string(status);
  r.httpOK = step->meets.empty();
  if (step->otherSite) {
    r.httpNote = "another site answers: the page a name no site serves gets";
  } else if (step->answer->defaultPage) {
    r.httpNote = "the default host answered: no site for this name";
  } else if (!step->lfsPointer.empty()) {
    r.httpNote = step->lfsPointer;
  } else if (!step->notIndex.empty()) {
    r.httpNote = step->notIndex;
  } else if (!step->serverRule.empty()) {
    r.httpNote = step->serverRule;
  } else if (status == 404 && !step->meets.empty() && !p->rootIndex.empty()) {
    r.httpNote = "nothing served at /, though " + p->rootIndex + " is there";
  } else if (!step->meets.empty() && status >= 200 && status <= 499 && status != 403 && status != 421) {
    // Answered, but not as a client takes it (its certificate, or who).
    r.httpNote = step->failure;
  } else if (status == 404) {
    r.httpNote = "may be normal for APIs";
  }
  // What the client meets at the host's other addresses or other hosts.
  if (r.httpOK && d.failed) {
    for (const auto& s : p->steps) {
      if (!s.meets.empty()) {
        r.httpOK = false;
        r.httpNote = s.meets;
        break;
      }
    }
  }
  return r;
}

CertHealthResult Engine::certificateHealth(const domainmodel::ServiceRef& ref, const ssl::LoadedState& loaded,
                                        const std::string& served) {
  if (ref.Service.Hosts.empty()) return {};
  const std::string& host = ref.Service.Hosts.front();
  if (!loaded.found || loaded.err || !loaded.state.Enabled || loaded.state.CertFile.empty()) return {};
  if (auto sync = ssl::LoadSyncResult(Cfg.SSL, host); sync && !sync->OK) {
    return {strfmt::Sprintf("cert %s: last sync failed (%s) -- run: zun ssl sync %s", host, sync->Error, host), true,
            false};
  }
  auto onRecord = osutil::ReadRegularFile(loaded.state.CertFile, 16 << 20);
  Result<x509::Validity> validity = onRecord ? x509::ValidityOf(*onRecord) : Fail(onRecord.error());
  if (!validity) {
    return {strfmt::Sprintf("cert %s: cannot be read (%s)", host, validity.error().Message()), true, false};
  }
  // What visitors meet is the certificate the server presents.
  if (!served.empty()) {
    auto compared = compareServed(served, *onRecord, host);
    if (compared.verdict == ServedVerdict::earlier) {
      return {strfmt::Sprintf("cert %s: the server still serves an earlier certificate (%s), not the pair on record "
                              "-- run: zun host reload",
                              host, describeCertificate(compared.served)),
              true, true};
    }
    if (compared.verdict == ServedVerdict::otherSite) {
      return {strfmt::Sprintf("cert %s: the server presents another site's certificate (%s), not the pair on record",
                              host, describeCertificate(compared.served)),
              true, true};
    }
  }
  if (std::string why = pairProblem(*onRecord, loaded.state.KeyFile); !why.empty()) {
    return {strfmt::Sprintf("cert %s: the pair on record does not load (%s): the web server refuses it at its next "
                            "reload -- run: %s",
                            host, why, certificateFix(host, loaded.state.Provider, false)),
            true, true};
  }
  CertHealthResult expiry = certValidityHealth(host, validity->notBefore, validity->notAfter, secondsNow());
  if (expiry.fatal) return expiry;
  if (std::string covered = certificateMismatch(loaded.state.CertFile, host); !covered.empty()) {
    return {strfmt::Sprintf("cert %s: does not cover the host (it covers: %s)", host, covered), true, true};
  }
  return expiry;
}

std::string Engine::healthRuntimeLabel(const domainmodel::ServiceRef& ref) {
  const auto& svc = ref.Service;
  std::string manager = domainmodel::ProcessProviderFor(svc.Type);
  if (manager == "pm2") return strfmt::Sprintf("pm2 (%s)", svc.Type);
  if (manager == "systemd") return strfmt::Sprintf("systemd (%s)", svc.Type);
  if (!domainmodel::TemplateRequiresPHP(svc.Type)) return "static";
  if (!svc.UsesPerServicePHPFPM()) return "php-fpm (host-wide endpoint)";
  size_t workers = phpfpm::PoolWorkerPIDs(ref.Domain, svc.Name).size();
  if (workers > 0) {
    return strfmt::Sprintf("php-fpm %s (dedicated pool, %d workers)", svc.PHPVersion, static_cast<int64_t>(workers));
  }
  return strfmt::Sprintf("php-fpm %s (dedicated pool)", svc.PHPVersion);
}

std::pair<std::string, bool> Engine::phpSettingsHealth(const domainmodel::ServiceRef& ref,
                                                       const std::vector<phpfpm::Version>& versions) {
  const domainmodel::Service& record = ref.Service;
  if (!record.UsesPerServicePHPFPM()) return {"", false};
  const phpfpm::Version* version = nullptr;
  for (const auto& v : versions) {
    if (v.Number == record.PHPVersion) {
      version = &v;
      break;
    }
  }
  if (!version) return {"", false};
  phpSettingsState state = readPHPSettingsState(ref.Domain, record, *version);
  if (state.Err) return {"php settings: invalid -- the next deploy of this service will fail", true};
  if (state.Drifted()) {
    return {strfmt::Sprintf(
                "php settings: the running pool does not match this service's .zun files (zun service reload %s/%s)",
                ref.Domain, record.Name),
            true};
  }
  if (state.Configured()) return {"php settings: applied", false};
  return {"", false};
}

std::string Engine::diagnosedCause(const std::string& domain, const domainmodel::Service& svc,
                                   const diagnosis& sweep) {
  // The hosts and the probed one as diagnose takes them.
  std::vector<std::string> hosts;
  if (auto listed = Store.ListHostsForService(domain, svc.Name)) hosts = *listed;
  std::string probeHost = hosts.empty() ? "" : hosts.front();
  static osutil::DiscardWriter quiet;
  diagnosis d(&quiet, false, domain + "/" + svc.Name, Store.ServiceDir(domain, svc.Name));
  // No new question: the server's test asked the run's one already, or the
  // run needs none; else only what this account may read is read.
  d.mayAsk = rootstep::IsRoot() || (configTest_ && configTest_->consented);
  // The client's path the sweep took is reused: pm2's count of starts,
  // read once ahead of the sweep, still precedes its request.
  if (sweep.path && strfmt::EqualFold(sweep.path->host, probeHost)) d.path = sweep.path;
  runChecks(d, domain, svc, hosts, probeHost);
  if (!d.failed || d.causes.empty() || d.rankedCauses().front()->kind == kClientKind) return "";
  return d.rootText();
}

// ---- the sweep ----

Verdict Engine::Health(bool jsonMode, const std::function<Error(const jsonio::Value&)>& writeJSON) {
  // The host's CPU is measured from here to the end of sampling, so the
  // listing and pm2's answer are the window.
  HostCPUSample cpuStart = readHostCPU();
  // A domain whose records cannot be read drops out of the listing with a
  // warning; its services are unknown, so the run cannot pass.
  int skippedDomains = 0;
  auto priorWarn = Store.Warn;
  Store.Warn = [&](const std::string& line) {
    ++skippedDomains;
    if (priorWarn) priorWarn(line);
  };
  auto all = Store.ListAllServices();
  Store.Warn = priorWarn;
  if (!all) return {false, all.error()};

  std::vector<domainmodel::ServiceRef> enabled;
  enabled.reserve(all->size());
  bool anyPM2 = false;
  for (auto& ref : *all) {
    if (!ref.Service.Enabled) continue;
    if (domainmodel::ProcessProviderFor(ref.Service.Type) == "pm2") anyPM2 = true;
    enabled.push_back(std::move(ref));
  }

  static osutil::DiscardWriter discard;
  osutil::Writer* w = jsonMode ? static_cast<osutil::Writer*>(&discard) : Out;
  bool color = !jsonMode && colorEnabled();
  healthReport report;

  if (enabled.empty()) {
    w->Write("No enabled services found.\n");
    report.failed = skippedDomains > 0;
    if (jsonMode) {
      if (auto err = writeJSON(toJSON(report))) return {report.failed, err};
    }
    return {report.failed, {}};
  }

  // The pm2 table the checks read, once: a read-only sweep starts no
  // daemon, so with none every pm2 app is down.
  std::optional<PM2Table> pm2Procs;
  if (anyPM2 && osutil::Exists("pm2")) {
    if (auto listed = pm2List()) pm2Procs = std::move(*listed);
  }
  const PM2Table* procs = pm2Procs ? &*pm2Procs : nullptr;
  ResourceSample sample = collectResources(enabled, procs, &cpuStart);
  const hostUsage& host = sample.host;
  const UsageMap& usage = sample.usage;
  std::vector<phpfpm::Version> versions;
  for (const auto& ref : enabled) {
    if (ref.Service.UsesPerServicePHPFPM()) {
      versions = detectedVersions();
      break;
    }
  }

  w->Write(strfmt::Sprintf("ZUN Health (%d enabled services)\n", static_cast<int64_t>(enabled.size())));
  w->Write(kHealthRule + "\n");
  if (host.cpuKnown) {
    w->Write(strfmt::Sprintf("Host CPU    : %.0f%% (%d cores)\n", host.cpuPct, host.cores));
    report.host.cpu = healthCPU{host.cpuPct, host.cores};
  }
  bool memKnown = host.memKnown && host.memTotal > 0;
  if (memKnown) {
    double pct = percentOf(host.memUsed, host.memTotal);
    w->Write(strfmt::Sprintf("Host Memory : %s / %s (%.0f%%)\n", formatMemBytes(host.memUsed),
                             formatMemBytes(host.memTotal), pct));
    report.host.memory = healthUsage{host.memUsed, host.memTotal, pct};
  }
  // A full disk fails every service the way diagnose fails each one.
  DiskHealthResult diskVerdict;
  if (auto disk = diskUsageBytes(Cfg.ZunHome); disk && disk->total > 0) {
    double pct = percentOf(disk->used, disk->total);
    w->Write(strfmt::Sprintf("Disk Usage  : %s / %s (%.0f%%)\n", formatMemBytes(disk->used),
                             formatMemBytes(disk->total), pct));
    report.host.disk = healthUsage{disk->used, disk->total, pct};
  }
  // Host files are compared as diagnose compares them; with no web server
  // configured there are none.
  auto provider = Provider();
  if (auto fullest = fullestDisk(diskPlaces(Cfg, Store, provider ? &*provider : nullptr, enabled))) {
    diskVerdict = diskHealth(*fullest);
  }
  w->Write(kHealthRule + "\n");
  // Another run changing the workspace: what is seen now may be caught
  // mid-change, so no state is judged a fault and no repair is advised.
  auto changing = workspaceChange(Cfg.ZunHome);
  if (changing) w->Write(changeUnderWay(*changing) + "\n");

  report.services.reserve(enabled.size());
  auto& summary = report.summary;
  summary.enabled = static_cast<int>(enabled.size());
  static osutil::DiscardWriter quiet;
  for (const auto& ref : enabled) {
    const auto& svc = ref.Service;
    healthService s;
    s.target = ref.Domain + "/" + svc.Name;
    s.domain = ref.Domain;
    s.service = svc.Name;

    // diagnose's checks, the cheaper subset, their rows kept unprinted.
    diagnosis d(&quiet, false, s.target, Store.ServiceDir(ref.Domain, svc.Name));
    d.quick = true;
    std::string probeHost = svc.Hosts.empty() ? "" : svc.Hosts.front();
    runChecks(d, ref.Domain, svc, svc.Hosts, probeHost);

    ssl::LoadedState certState;
    if (!probeHost.empty()) certState = ssl::LoadState(Cfg.SSL, probeHost);
    const ClientStep* step = nullptr;
    if (d.path && !d.path->steps.empty()) {
      step = d.path->at("127.0.0.1");
      if (!step) step = &d.path->steps.front();
    }
    std::string served = step && step->answer && d.path->tls ? step->answer->certificate : "";
    CertHealthResult cert = certificateHealth(ref, certState, served);
    // A pair the client step refuses is no good one, whatever its dates:
    // health says what diagnose's client row says.
    if (!cert.problem && !cert.line.empty() && step && step->answer && d.path->tls && !step->tls.ok &&
        !step->tls.reason.empty()) {
      // A chain refused for another certificate than the host's own: that
      // one, as diagnose names it.
      auto onRecord = osutil::ReadRegularFile(certState.state.CertFile, 16 << 20);
      std::string chain = onRecord ? chainRefusal(step->tls, step->answer->chain, *onRecord,
                                                  certState.state.CertFile)
                                   : "";
      cert = chain.empty()
                 ? CertHealthResult{strfmt::Sprintf("cert %s: clients of this machine refuse it (%s)", probeHost,
                                                    step->tls.reason),
                                    true, true}
                 : CertHealthResult{strfmt::Sprintf("cert %s: clients of this machine refuse the chain it serves: "
                                                    "its %s",
                                                    probeHost, chain),
                                    true, true};
    }
    // Nor is one no handshake gets through: what the key is, when clients
    // cannot use it, else the handshake's failure.
    if (const ClientStep* failed = failedHandshake(d.path ? &*d.path : nullptr);
        failed && !cert.fatal && !cert.line.empty()) {
      auto onRecord = osutil::ReadRegularFile(certState.state.CertFile, 16 << 20);
      std::string why = onRecord ? certificateKeyRefusal(*onRecord) : "";
      cert = why.empty() ? CertHealthResult{strfmt::Sprintf("cert %s: the TLS handshake fails (%s): clients get no "
                                                            "certificate",
                                                            probeHost, connErrShort(failed->err)),
                                            true, true}
                         : CertHealthResult{strfmt::Sprintf("cert %s: %s: every handshake fails -- run: %s", probeHost,
                                                            why,
                                                            certificateFix(probeHost, certState.state.Provider, false)),
                                            true, true};
    }
    auto [phpLine, phpProblem] = phpSettingsHealth(ref, versions);
    // A site that answers may answer with another site's files or port:
    // the first host whose file was edited by hand is named.
    std::string hostFileLine;
    for (size_t i = 0; provider && i < svc.Hosts.size() && hostFileLine.empty(); ++i) {
      if (std::string edited = hostFileEdited(*provider, svc.Hosts[i], s.target, svc.Hosts, &versions);
          !edited.empty()) {
        hostFileLine = strfmt::Sprintf("host file of %s differs from what zun writes for it (edited by hand?)%s",
                                       svc.Hosts[i],
                                       changing ? "" : " -- run: " + hostRewriteFix(svc.Hosts[i], s.target));
      }
    }
    QuickCheckResult check = healthAnswer(ref, d, step);
    // A service without a host warns by the rule of its own below; zun's
    // default site has none by design, the default host's answer is its.
    int warnings = d.warnCount;
    if (const auto* dns = d.lastRow("dns"); dns && dns->status == "warn" && svc.Hosts.empty()) --warnings;
    s.level = healthLevel(d.failed, warnings, cert, phpProblem, diskVerdict, !hostFileLine.empty(),
                          !check.httpNote.empty() && check.httpURL.empty());
    if (d.failed) s.cause = d.rootText();
    // A failing service's cause is the one diagnose names: its full checks
    // (the logs' words among them) run for it alone, healthy ones keep the
    // cheap path; where diagnose identifies none, the sweep's stays.
    if (s.level == "fail" && !changing) {
      if (std::string named = diagnosedCause(ref.Domain, svc, d); !named.empty()) s.cause = named;
    }
    // Caught mid-change: told as such, never as a fault.
    if (changing && s.level == "fail") {
      s.level = "warn";
      s.cause = "seen while a change is under way: " + s.cause;
    }
    if (s.level == "fail") {
      ++summary.failed;
      summary.failedTargets.push_back(s.target);
    } else if (s.level == "warn") {
      ++summary.warning;
    } else {
      ++summary.healthy;
    }
    const diagnosis::Row* process = d.lastRow("process");
    if (process && process->status == "fail") check.proc = process->detail;
    check.ok = !(process && process->status == "fail");
    bool probeRan = !check.httpURL.empty() || !check.httpNote.empty();

    // One write per block: whole blocks still appear as the sweep goes.
    std::string block = strfmt::Sprintf("\n%s %s\n", healthLevelMark(s.level, color), s.target);
    bool hasProcess = diagProcessType(svc.Type) || domainmodel::TemplateRequiresPHP(svc.Type);
    s.status = hasProcess ? "Online" : "Online (served by web server)";
    if (!check.ok) {
      s.status = "FAILED -- " + check.proc;
    } else if (std::string meets = clientMeets(d, check); !meets.empty()) {
      // The status is a claim about what clients get: a process that is up
      // stays "Online", with what its clients meet beside it; a site the
      // web server serves is not online while its clients fail.
      s.status = hasProcess ? "Online, but clients meet " + meets : "FAILED -- clients meet " + meets;
    }
    block += strfmt::Sprintf("    Status : %s\n", diagSafe(s.status));
    s.runtime = healthRuntimeLabel(ref);
    block += strfmt::Sprintf("    Runtime: %s\n", diagSafe(s.runtime));

    if (auto it = usage.find(s.target); it != usage.end()) {
      const svcUsage& u = it->second;
      if (u.cpuKnown) {
        block += strfmt::Sprintf("    CPU    : %.1f%%\n", u.cpuPct);
        s.cpuPercent = u.cpuPct;
      }
      if (u.memKnown) {
        std::string text = formatMemBytes(u.memBytes);
        s.memoryBytes = u.memBytes;
        if (memKnown) {
          s.memoryPercent = percentOf(u.memBytes, host.memTotal);
          text += strfmt::Sprintf(" (%.1f%%)", *s.memoryPercent);
        }
        block += "    Memory : " + text + "\n";
      }
    }
    if (procs) {
      auto it = procs->find(pm2::Name(ref.Domain, svc.Name));
      if (it != procs->end() && it->second.Status == "online") {
        s.uptime = strfmt::FormatUptime(std::chrono::duration_cast<std::chrono::seconds>(it->second.Uptime).count());
        if (!s.uptime.empty()) block += "    Uptime : " + s.uptime + "\n";
      }
    }
    if (!cert.line.empty()) {
      HealthGlyph g = cert.fatal ? HealthGlyph::fail : cert.problem ? HealthGlyph::warn : HealthGlyph::ok;
      block += strfmt::Sprintf("    %s %s\n", healthCheckMark(g, color), diagSafe(cert.line));
      s.certificate = healthMark{!cert.problem, cert.line};
    }
    if (!phpLine.empty()) {
      HealthGlyph g = phpProblem ? HealthGlyph::warn : HealthGlyph::ok;
      block += strfmt::Sprintf("    %s %s\n", healthCheckMark(g, color), phpLine);
      s.phpSettings = healthMark{!phpProblem, phpLine};
    }
    if (!diskVerdict.line.empty()) {
      HealthGlyph g = diskVerdict.fatal ? HealthGlyph::fail : HealthGlyph::warn;
      block += strfmt::Sprintf("    %s %s\n", healthCheckMark(g, color), diskVerdict.line);
      s.disk = healthMark{false, diskVerdict.line};
    }
    if (!hostFileLine.empty()) {
      block += strfmt::Sprintf("    %s %s\n", healthCheckMark(HealthGlyph::fail, color), diagSafe(hostFileLine));
      s.hostFile = healthMark{false, hostFileLine};
    }
    if (probeRan) {
      if (!check.httpURL.empty()) {
        HealthGlyph g = s.level == "warn" ? HealthGlyph::warn : !check.httpOK ? HealthGlyph::fail : HealthGlyph::ok;
        block += strfmt::Sprintf("    %s %s -> %s\n", healthCheckMark(g, color), diagSafe(check.httpURL),
                                 diagSafe(httpVerdictText(check.httpCode, check.httpNote)));
        s.http = healthHTTP{check.httpURL, check.httpCode, check.httpNote, check.httpOK};
      } else {
        block += strfmt::Sprintf("    %s %s\n", healthCheckMark(HealthGlyph::info, color), check.httpNote);
        s.http = healthHTTP{"", "", check.httpNote, false};
      }
    }
    // The root cause, unless a line above shows the failure already.
    bool shown = !check.ok || cert.fatal || diskVerdict.fatal || !hostFileLine.empty() ||
                 (probeRan && !check.httpURL.empty() && !check.httpOK && !check.causeUnsaid);
    // A cause found in the service's own set-up says more than the answer
    // its clients meet: it is named beside that answer (a process found
    // down says its own).
    const diagnosis::Row* config = d.lastRow("config");
    if (config && config->status == "fail" && check.ok) shown = false;
    if (!s.cause.empty() && !shown) {
      HealthGlyph g = s.level == "fail" ? HealthGlyph::fail : HealthGlyph::warn;
      block += strfmt::Sprintf("    %s %s\n", healthCheckMark(g, color), diagSafe(s.cause));
    }
    w->Write(block);
    report.services.push_back(std::move(s));
  }
  // A change that began during the sweep is one too.
  if (!changing) changing = workspaceChange(Cfg.ZunHome);

  w->Write("\n" + kHealthRule + "\n");
  w->Write(strfmt::Sprintf("Healthy : %d\nWarning : %d\nFailed  : %d\n", summary.healthy, summary.warning,
                           summary.failed));
  // Without sudo (no consent, no terminal, a refusal) the server's
  // configuration test did not run: the counts above do not vouch for it.
  if (provider && configTest_ && configTest_->verdict == "unverified" && !configTest_->notRun.empty()) {
    auto bin = provider->Binary();
    report.configUntested =
        strfmt::Sprintf("%s configuration NOT tested: its test needs sudo, which this run did not get -- run: sudo "
                        "%s -t",
                        provider->Name, bin.found ? bin.path : provider->Name);
    w->Write(strfmt::Sprintf("%s %s\n", healthCheckMark(HealthGlyph::warn, color), report.configUntested));
  }
  if (changing) {
    // Nothing caught mid-change is judged: the sweep is to be run again.
    w->Write(changeUnderWay(*changing) + "\n");
    w->Write("Run zun health again once it has finished.\n");
    report.change = changing->text;
    summary.warning += summary.failed;
    summary.failed = 0;
    summary.failedTargets.clear();
    for (auto& svc : report.services) {
      if (svc.level == "fail") svc.level = "warn";
    }
  }
  for (const auto& target : summary.failedTargets) {
    w->Write(strfmt::Sprintf("    zun diagnose %s   # root cause + fix\n", target));
  }
  if (summary.failed > 0) w->Write("To bring everything enabled back up: zun run\n");

  report.failed = summary.failed > 0 || (skippedDomains > 0 && !changing);
  if (jsonMode) {
    if (auto err = writeJSON(toJSON(report))) return {report.failed, err};
  }
  return {report.failed, {}};
}

}  // namespace zun::diagnosis
