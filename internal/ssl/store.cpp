/*
 * Paths of a host's certificate folder, the JSON encodings of its two records (ssl.json as State,
 * sync.json as SyncResult), their atomic writes and bounded reads, the listings of host folders
 * and of folders that stopped pair changes left, removal of a host's folder, the status report and
 * the refresh of the managed pair from certbot's files. Every function that builds a path from a
 * host name first refuses one that is not a valid domain name. CopyCertificate reads and checks
 * the source pair, then hands it to placePair, which swaps the whole folder and returns the
 * PairChange the caller keeps or rolls back.
 */
#include <algorithm>

#include "digest/digest.h"
#include "domainmodel/names.h"
#include "jsonio/jsonio.h"
#include "osutil/file.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "proc/proc.h"
#include "ssl.h"
#include "strfmt/strfmt.h"

namespace zun::ssl {

namespace {

// Records are a few hundred bytes; a certificate chain a few kilobytes.
constexpr size_t kMaxRecord = 1 << 20;

// The host becomes a folder name: only a host name may, so nothing outside
// <ssl root>/hosts is ever read, written or removed.
Error checkHost(const std::string& host) { return domainmodel::ValidateDomainName(host); }

// Only a regular file of at most kMaxRecord bytes is read; its errors pass through unchanged, so
// callers can tell a missing record apart from an unreadable one.
Result<std::string> readRecord(const std::string& path) { return osutil::ReadRegularFile(path, kMaxRecord); }

// The host folder is made when missing, so the first record of a new host needs no earlier step;
// every record is written with mode 0600.
Error writeRecord(const std::string& sslRoot, const std::string& host, const std::string& path,
                  const std::string& text) {
  if (auto err = osutil::EnsureDir(HostDir(sslRoot, host))) return err;
  return osutil::WriteFileAtomic(path, text, 0600);
}

// Text that parses but is no object (an array, a number, a string) is refused and its JSON type
// named in the error.
Error requireObject(const jsonio::Value& doc) {
  if (doc.is_object()) return {};
  return Errorf("json: cannot unmarshal %s into a certificate record", jsonio::TypeName(doc));
}

}  // namespace

std::string HostDir(const std::string& sslRoot, const std::string& host) {
  return pathutil::Join({sslRoot, "hosts", host});
}

// For sslRoot /srv/ssl and host example.com: /srv/ssl/hosts/example.com/fullchain.pem and
// /srv/ssl/hosts/example.com/privkey.pem.
std::pair<std::string, std::string> ManagedPaths(const std::string& sslRoot, const std::string& host) {
  std::string dir = HostDir(sslRoot, host);
  return {pathutil::Join({dir, "fullchain.pem"}), pathutil::Join({dir, "privkey.pem"})};
}

std::string stateFile(const std::string& sslRoot, const std::string& host) {
  return pathutil::Join({HostDir(sslRoot, host), "ssl.json"});
}

std::string syncFile(const std::string& sslRoot, const std::string& host) {
  return pathutil::Join({HostDir(sslRoot, host), "sync.json"});
}

std::string encodeState(const State& s) {
  jsonio::Value v = jsonio::Value::object();
  v["enabled"] = s.Enabled;
  v["provider"] = s.Provider;
  v["certFile"] = s.CertFile;
  v["keyFile"] = s.KeyFile;
  v["autoRenew"] = s.AutoRenew;
  // The key is written only once a choice is recorded, so decodeState reads an unset ForceHTTPS
  // back as unset and ForceHTTPSOr keeps giving the legacy default.
  if (s.ForceHTTPS) v["forceHttps"] = *s.ForceHTTPS;
  return jsonio::Marshal(v);
}

Result<State> decodeState(std::string_view text) {
  auto doc = jsonio::Parse(text);
  if (!doc) return Fail(doc.error());
  if (auto err = requireObject(*doc)) return Fail(err);
  State s;
  Error err;
  // The chain stops at the first read that fails, and err holds that read's error.
  if ((err = jsonio::ReadBool(*doc, "enabled", &s.Enabled)) || (err = jsonio::ReadString(*doc, "provider", &s.Provider)) ||
      (err = jsonio::ReadString(*doc, "certFile", &s.CertFile)) ||
      (err = jsonio::ReadString(*doc, "keyFile", &s.KeyFile)) ||
      (err = jsonio::ReadString(*doc, "autoRenew", &s.AutoRenew))) {
    return Fail(err);
  }
  // A missing or null forceHttps leaves the choice unrecorded; any other value must read as a bool
  // or the whole record fails.
  if (const jsonio::Value* force = jsonio::Member(*doc, "forceHttps"); force && !force->is_null()) {
    bool choice = false;
    if (auto e = jsonio::ReadBool(*doc, "forceHttps", &choice)) return Fail(e);
    s.ForceHTTPS = choice;
  }
  return s;
}

std::string encodeSyncResult(const SyncResult& r) {
  jsonio::Value v = jsonio::Value::object();
  v["at"] = r.At;
  v["ok"] = r.OK;
  v["changed"] = r.Changed;
  // Empty source and error strings are left out of the file.
  if (!r.Source.empty()) v["source"] = r.Source;
  if (!r.Error.empty()) v["error"] = r.Error;
  return jsonio::Marshal(v);
}

Result<SyncResult> decodeSyncResult(std::string_view text) {
  auto doc = jsonio::Parse(text);
  if (!doc) return Fail(doc.error());
  if (auto err = requireObject(*doc)) return Fail(err);
  SyncResult r;
  Error err;
  if ((err = jsonio::ReadString(*doc, "at", &r.At)) || (err = jsonio::ReadBool(*doc, "ok", &r.OK)) ||
      (err = jsonio::ReadBool(*doc, "changed", &r.Changed)) || (err = jsonio::ReadString(*doc, "source", &r.Source)) ||
      (err = jsonio::ReadString(*doc, "error", &r.Error))) {
    return Fail(err);
  }
  return r;
}

Error WriteState(const std::string& sslRoot, const std::string& host, State state) {
  if (auto err = checkHost(host)) return err;
  // Enabled is set on the copy taken by value; the caller's State is untouched.
  state.Enabled = true;
  return writeRecord(sslRoot, host, stateFile(sslRoot, host), encodeState(state));
}

LoadedState LoadState(const std::string& sslRoot, const std::string& host) {
  if (auto err = checkHost(host)) return {{}, false, err};
  auto text = readRecord(stateFile(sslRoot, host));
  if (!text) {
    // A missing ssl.json is the ordinary no-record case: found stays false and err empty.
    if (errors::IsNotExist(text.error())) return {};
    return {{}, false, text.error()};
  }
  auto state = decodeState(*text);
  // The path is added so the report says which host's record is invalid.
  if (!state) return {{}, false, Errorf("%s: %w", stateFile(sslRoot, host), state.error())};
  return {std::move(*state), true, {}};
}

Error RemoveState(const std::string& sslRoot, const std::string& host) {
  if (auto err = checkHost(host)) return err;
  return osutil::Remove(stateFile(sslRoot, host));
}

Error ClearPairLeftovers(const std::string& sslRoot, const std::string& host) {
  if (auto err = checkHost(host)) return err;
  auto hosts = osutil::Folder::Open(pathutil::Join({sslRoot, "hosts"}), false);
  if (!hosts) {
    if (errors::IsNotExist(hosts.error())) return {};
    return hosts.error();
  }
  // The base name only, ".zun-pair-<host>", since the hosts folder is held open.
  const std::string aside = pathutil::Base(pairStagingDir(sslRoot, host));
  // An exchange of renames stopped midway: the host's folder goes back in
  // place first.
  if (auto err = osutil::RecoverExchange(*hosts, aside, host)) return err;
  return clearLeftovers(*hosts, aside);
}

std::vector<std::string> HostsWithPairLeftovers(const std::string& sslRoot) {
  std::vector<std::string> hosts;
  auto entries = osutil::ReadDir(pathutil::Join({sslRoot, "hosts"}));
  if (!entries) return hosts;
  // pairStagingDir with an empty host gives the bare prefix ".zun-pair-".
  const std::string prefix = pathutil::Base(pairStagingDir(sslRoot, ""));
  const std::string side = osutil::ExchangeSide("");
  for (const auto& e : *entries) {
    if (!e.name.starts_with(prefix)) continue;
    std::string host = e.name.substr(prefix.size());
    // ".zun-pair-example.com" and its exchange side both give example.com; the duplicate check
    // below lists it once.
    if (host.ends_with(side)) host.resize(host.size() - side.size());
    // A name left after the prefix that is not a valid host is skipped, so the list holds only
    // names the other functions accept.
    if (checkHost(host) || std::find(hosts.begin(), hosts.end(), host) != hosts.end()) continue;
    hosts.push_back(host);
  }
  return hosts;
}

std::vector<std::string> HostsWithFolders(const std::string& sslRoot) {
  std::vector<std::string> hosts;
  auto entries = osutil::ReadDir(pathutil::Join({sslRoot, "hosts"}));
  if (!entries) return hosts;
  const std::string prefix = pathutil::Base(pairStagingDir(sslRoot, ""));
  for (const auto& e : *entries) {
    // Only directories count, and staging folders are left out even though their names could pass
    // the host check.
    if (!e.isDir || e.name.starts_with(prefix) || checkHost(e.name)) continue;
    hosts.push_back(e.name);
  }
  return hosts;
}

Error RemoveHostDir(const std::string& sslRoot, const std::string& host) {
  if (auto err = checkHost(host)) return err;
  std::string dir = HostDir(sslRoot, host), aside = pairStagingDir(sslRoot, host);
  // The leftovers could not be cleared, so the staging name may still be taken and the rename
  // below could fail; the host folder is removed in place instead, and both errors are reported
  // together when that fails too.
  if (auto left = ClearPairLeftovers(sslRoot, host)) {
    // The name beside it stays taken: the folder goes where it is.
    if (auto err = osutil::RemoveAll(dir)) return Errorf("%w; %w", err, left);
    return left;
  }
  // The folder leaves the host's place whole, in one step, before its
  // files go one by one: a run stopped while they go leaves no pair without
  // its record, only a folder the next change of the host (or clean)
  // removes.
  if (auto err = osutil::Rename(dir, aside)) {
    // A host with no folder has nothing to remove.
    if (errors::IsNotExist(err)) return {};
    return err;
  }
  return osutil::RemoveAll(aside);
}

Result<std::string> NormalizeProvider(const std::string& text) {
  // An empty text is taken as "none".
  if (text.empty() || text == "none") return std::string("none");
  if (text == "letsencrypt" || text == "lets-encrypt") return std::string("letsencrypt");
  if (text == "self-signed" || text == "selfsigned") return std::string("self-signed");
  if (text == "custom") return std::string("custom");
  return Fail(Errorf("unsupported SSL provider: %s", text));
}

std::string ProviderLabel(const std::string& provider) {
  if (provider == "none") return "None";
  if (provider == "letsencrypt") return "Let's Encrypt";
  if (provider == "self-signed") return "Self-signed";
  if (provider == "custom") return "Custom";
  // An unknown provider is shown as it is written.
  return provider;
}

namespace {

// openssl's end date of the certificate ("Jan  2 03:04:05 2030 GMT");
// "unknown" when openssl is absent or cannot read it.
std::string certExpiration(const std::string& certFile) {
  // Without openssl the date is "unknown" and no process is started.
  if (!osutil::Exists("openssl")) return "unknown";
  proc::Cmd c;
  c.program = "openssl";
  c.args = {"x509", "-in", certFile, "-noout", "-enddate"};
  c.out = proc::Output::Capture;
  auto r = proc::Run(c);
  if (r.err) return "unknown";
  std::string_view text = strfmt::TrimSpace(r.out);
  // "notAfter=" is nine characters; output without that prefix is returned trimmed but otherwise
  // as is.
  if (text.starts_with("notAfter=")) text.remove_prefix(9);
  return std::string(text);
}

}  // namespace

StatusInfo Status(const std::string& sslRoot, const std::string& host) {
  auto loaded = LoadState(sslRoot, host);
  // A missing or unreadable record both report a disabled host with provider "none".
  if (!loaded.found) return {false, "none", "", "", "", "unknown"};
  const State& s = loaded.state;
  StatusInfo info{true, s.Provider, s.CertFile, s.KeyFile, s.AutoRenew, "unknown"};
  // openssl runs only when the record names a certificate file.
  if (!s.CertFile.empty()) info.Expiration = certExpiration(s.CertFile);
  return info;
}

std::string LetsEncryptCertDir(const std::string& host) { return pathutil::Join({LetsEncryptRoot(), "live", host}); }

std::string letsEncryptRenewalConf(const std::string& host) {
  return pathutil::Join({LetsEncryptRoot(), "renewal", host + ".conf"});
}

Source SourcePaths(const std::string& host, const State& state) {
  // Any other provider gives empty paths with ok false.
  if (state.Provider != "letsencrypt") return {};
  std::string dir = LetsEncryptCertDir(host);
  return {pathutil::Join({dir, "fullchain.pem"}), pathutil::Join({dir, "privkey.pem"}), true};
}

namespace {

// A source of the copy, which RENEWED_LINEAGE may name: only a regular file
// of certificate size, so a named pipe or a link to an endless device can
// neither hang the renewal hook nor fill its memory. Only what this account
// may not examine (certbot's own store) is read with root rights.
Result<std::string> readSourcePEM(const std::string& path) {
  auto data = osutil::ReadRegularFile(path, kMaxRecord);
  // Only a permission error falls back to the elevated read; any other failure, such as a file
  // that is not regular, is returned as is.
  if (data || !errors::IsPermission(data.error())) return data;
  auto elevated = osutil::ReadFilePrivileged(path);
  // The size limit is applied after the elevated read, which is given none.
  if (elevated && elevated->size() > kMaxRecord) return Fail(Errorf("read %s: larger than %d bytes", path, kMaxRecord));
  return elevated;
}

}  // namespace

Result<Copied> CopyCertificate(const std::string& sslRoot, const std::string& host, const std::string& srcCert,
                               const std::string& srcKey, uint32_t uid, uint32_t gid) {
  if (auto err = checkHost(host)) return Fail(err);
  // The digest code is loaded first so a failure there stops the copy before any elevated read.
  if (auto err = digest::Load()) return Fail(err);  // before any elevated read is asked for
  auto cert = readSourcePEM(srcCert);
  if (!cert) return Fail(cert.error());
  auto key = readSourcePEM(srcKey);
  if (!key) return Fail(key.error());
  auto [certPath, keyPath] = ManagedPaths(sslRoot, host);
  auto sameAs = [](const std::string& managed, const std::string& source) {
    // A managed file that cannot be read counts as different, which forces a new placement.
    auto current = osutil::ReadRegularFile(managed, kMaxRecord);
    return current && digest::SHA256Hex(*current) == digest::SHA256Hex(source);
  };
  // Both files already match: nothing is checked or written and the PairChange is empty, so
  // Rollback does nothing.
  if (sameAs(certPath, *cert) && sameAs(keyPath, *key)) return Copied{certPath, keyPath, false, {}};

  // The source pair is checked before any folder is made; the certificate gets mode 0600 here, and
  // both files get uid:gid.
  if (auto err = CheckPair(*cert, *key, srcCert, srcKey)) return Fail(err);
  auto placed = placePair(sslRoot, host, *cert, *key, 0600, osutil::Owner{uid, gid});
  if (!placed) return Fail(placed.error());
  // The caller keeps the change by letting this PairChange end, or undoes it with Rollback.
  return Copied{certPath, keyPath, true, std::move(placed->change)};
}

Error WriteSyncResult(const std::string& sslRoot, const std::string& host, const SyncResult& result) {
  if (auto err = checkHost(host)) return err;
  return writeRecord(sslRoot, host, syncFile(sslRoot, host), encodeSyncResult(result));
}

std::optional<SyncResult> LoadSyncResult(const std::string& sslRoot, const std::string& host) {
  // Every failure (invalid host, unreadable file, bad JSON) gives nullopt without telling which.
  if (checkHost(host)) return std::nullopt;
  auto text = readRecord(syncFile(sslRoot, host));
  if (!text) return std::nullopt;
  auto r = decodeSyncResult(*text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

Error ChownHostDir(const std::string& sslRoot, const std::string& host, uint32_t uid, uint32_t gid) {
  if (auto err = checkHost(host)) return err;
  std::string dir = HostDir(sslRoot, host);
  // The listing comes first so a missing folder returns without error before any chown is tried.
  auto entries = osutil::ReadDir(dir);
  if (!entries) {
    if (errors::IsNotExist(entries.error())) return {};
    return entries.error();
  }
  if (auto err = osutil::Chown(dir, uid, gid)) return err;
  for (const auto& e : *entries) {
    // Only the entries directly in the folder change owner; the contents of any subfolder are left
    // as they are.
    if (auto err = osutil::Chown(pathutil::Join({dir, e.name}), uid, gid)) return err;
  }
  return {};
}

}  // namespace zun::ssl
