// ssl sync (the refresh of zun's copy from certbot's store, also run by
// certbot's renewal hook) and ssl status.
#include <cstdio>
#include <ctime>

#include "app.h"
#include "cliapp/host_internal.h"
#include "cliapp/ssl_internal.h"
#include "osutil/file.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "ssl/ssl.h"

namespace zun::cliapp {

namespace {
// Seconds from the epoch to the broken-down time read as UTC.
int64_t asUTCSeconds(const std::tm& tm) {
  int64_t y = tm.tm_year + 1900, m = tm.tm_mon + 1;
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + tm.tm_mday - 1;
  int64_t days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
  return days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}
}  // namespace

std::string rfc3339Local(std::time_t t) {
  std::tm local{}, utc{};
  if (std::tm* tm = std::localtime(&t)) local = *tm;
  if (std::tm* tm = std::gmtime(&t)) utc = *tm;
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  // The offset is the distance between the two readings of one instant:
  // strftime's %z is a zone name, not a number, in the Windows C library.
  int64_t offset = (asUTCSeconds(local) - asUTCSeconds(utc)) / 60;
  if (offset == 0) return std::string(stamp) + "Z";
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", sign, static_cast<int>(offset / 60), static_cast<int>(offset % 60));
  return std::string(stamp) + zone;
}

void SSLModule::recordSync(const std::string& host, ssl::SyncResult result) {
  result.At = rfc3339Local(std::time(nullptr));
  if (auto err = ssl::WriteSyncResult(Cfg.SSL, host, result)) {
    warn("could not record the sync result for %s: %s", host, err);
  }
}

bool SSLModule::rootCopyStale(const std::string& host, const std::string& cert, const std::string& key) {
  auto provider = Provider();
  if (!provider) return false;
  auto copies = provider->PairCopyFiles(host);
  if (copies.size() != 2) return false;
  const std::string sources[] = {cert, key};
  for (size_t i = 0; i < 2; ++i) {
    // What this run cannot read (root's key copy, from an operator's run)
    // is not judged.
    auto copy = osutil::ReadRegularFile(copies[i], 1 << 20);
    auto source = osutil::ReadRegularFile(sources[i], 1 << 20);
    if (copy && source && *copy != *source) return true;
  }
  return false;
}

Error SSLModule::sslSync(const std::string& host, const std::string& domain, const std::string& service,
                         const std::string& svcType, const std::vector<std::string>& aliases,
                         const std::string& preferred) {
  auto loaded = ssl::LoadState(Cfg.SSL, host);
  if (loaded.err) return loaded.err;
  if (!loaded.found) return errf("%s has no certificate on record; nothing to sync", host);
  auto source = ssl::SourcePaths(host, loaded.state);
  if (!source.ok) {
    info("%s uses a %s certificate, which zun already owns; nothing to sync.", host, loaded.state.Provider);
    return {};
  }
  if (std::string lineage = osutil::Getenv("RENEWED_LINEAGE"); !lineage.empty()) {
    source.cert = pathutil::Join({lineage, "fullchain.pem"});
    source.key = pathutil::Join({lineage, "privkey.pem"});
  }

  ssl::SyncResult record;
  record.Source = source.cert;
  auto failed = [&](const Error& err, bool changed) {
    record.OK = false;
    record.Changed = changed;
    record.Error = err.Message();
    recordSync(host, record);
    return err;
  };
  auto owner = certificateOwner();
  if (!owner) return failed(owner.error(), false);
  auto copied = ssl::CopyCertificate(Cfg.SSL, host, source.cert, source.key, owner->uid, owner->gid);
  if (!copied) return failed(copied.error(), false);

  ssl::State state = loaded.state;
  bool changed = copied->changed || state.CertFile != copied->cert || state.KeyFile != copied->key;
  // Root's copy, which root's server serves, is compared too: one that a
  // failed run left stale is renewed now.
  if (!changed && rootCopyStale(host, source.cert, source.key)) changed = true;
  state.CertFile = copied->cert;
  state.KeyFile = copied->key;
  record.OK = true;
  record.Changed = changed;
  if (!changed) {
    recordSync(host, record);
    giveCertificateFilesToOperator(host);
    info("%s is already up to date.", host);
    return {};
  }
  // As root, the server's own copy comes from certbot's folder, never from
  // the operator's workspace.
  std::pair<std::string, std::string> rootPair;
  if (rootstep::IsRoot()) rootPair = {source.cert, source.key};
  if (auto err = applyHostConfigWithState(host, domain, service, svcType, aliases, preferred, state, rootPair)) {
    if (!errors::Is(err, ErrNotLoaded)) {
      // The host file is back as it was, and so is the pair it names: the
      // next sync finds the copy different and tries again.
      if (auto undo = copied->change.Rollback()) {
        warn("could not put the previous certificate of %s back: %s", host, undo);
      }
    } else if (auto werr = ssl::WriteState(Cfg.SSL, host, state)) {
      return failed(werr, true);
    }
    return failed(err, true);
  }
  if (auto err = ssl::WriteState(Cfg.SSL, host, state)) return failed(err, true);
  recordSync(host, record);
  giveCertificateFilesToOperator(host);
  ok("Certificate for %s refreshed from %s", host, source.cert);
  return {};
}

std::string SSLModule::certificateHostOf(const std::string& host) {
  if (auto own = osutil::Lstat(ssl::HostDir(Cfg.SSL, host)); own) return host;
  auto provider = Provider();
  if (!provider) return host;
  if (!provider->ExistingHostFiles(host).empty()) return host;
  auto naming = provider->OtherFilesNaming(host);
  return naming.empty() ? host : naming.front().host;
}

Error SSLModule::sslStatus(const std::string& host, const std::string& domain, const std::string& service,
                           bool jsonMode) {
  // A name another host's file serves (an alias) has that file's
  // certificate, and its redirect.
  const std::string certHost = certificateHostOf(host);
  ssl::StatusInfo status = ssl::Status(Cfg.SSL, certHost);
  std::string autoRenew = status.AutoRenew.empty() ? "disabled" : status.AutoRenew;
  auto loaded = ssl::LoadState(Cfg.SSL, certHost);
  bool hasRedirect = loaded.found;
  bool force = hasRedirect && storedForceHTTPS(loaded.state);
  bool inherited = hasRedirect && !loaded.state.Recorded();

  if (jsonMode) {
    jsonio::Value doc = jsonio::Value::object();
    doc["schema"] = SchemaVersion;
    doc["host"] = host;
    doc["domain"] = domain;
    doc["service"] = service;
    doc["enabled"] = status.Enabled;
    doc["provider"] = status.Provider;
    if (!status.CertFile.empty()) doc["certificate_file"] = status.CertFile;
    if (!status.KeyFile.empty()) doc["private_key_file"] = status.KeyFile;
    doc["expiration"] = status.Expiration;
    doc["auto_renew"] = autoRenew;
    if (hasRedirect) {
      jsonio::Value redirect = jsonio::Value::object();
      redirect["enabled"] = force;
      redirect["inherited"] = inherited;
      doc["force_https_redirect"] = std::move(redirect);
    }
    return writeJSON(doc);
  }
  auto orNone = [](const std::string& s) { return s.empty() ? std::string("none") : s; };
  std::string text = strfmt::Sprintf("SSL Enabled          : %s\n", status.Enabled ? "true" : "false");
  text += strfmt::Sprintf("Current Provider     : %s\n", status.Provider);
  text += strfmt::Sprintf("Certificate File     : %s\n", orNone(status.CertFile));
  text += strfmt::Sprintf("Private Key File     : %s\n", orNone(status.KeyFile));
  text += strfmt::Sprintf("Certificate Expiration: %s\n", status.Expiration);
  text += strfmt::Sprintf("Auto Renew Status    : %s\n", autoRenew);
  if (hasRedirect) {
    text += strfmt::Sprintf("HTTP -> HTTPS Redirect: %s%s\n", force ? "on" : "off",
                            inherited ? " (inherited; never set for this host)" : "");
  }
  Out->Write(text);
  return {};
}

}  // namespace zun::cliapp
