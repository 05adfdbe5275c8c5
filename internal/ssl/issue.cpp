// How a pair gets into a host's managed folder: certbot's webroot issuance
// (the copy out of its store is CopyCertificate), a self-signed pair made
// by openssl, a pair the operator supplies. Every pair is checked with
// openssl before it is put in place, and put in place so that the web
// server never finds a certificate beside another certificate's key.
#include <algorithm>

#include "domainmodel/names.h"
#include "osutil/file.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "proc/proc.h"
#include "ssl.h"
#include "strfmt/strfmt.h"

namespace zun::ssl {

namespace {

// A certificate chain or key is a few kilobytes.
constexpr size_t kMaxPEM = 1 << 20;

bool pathExists(const std::string& path) { return osutil::Stat(path).has_value(); }

// openssl's first line of complaint, else the run's own error.
std::string opensslReason(const proc::Outcome& r) {
  std::string line = osutil::FirstLine(strfmt::TrimSpace(r.errText));
  return line.empty() ? r.err.Message() : line;
}

proc::Outcome opensslWithInput(const std::vector<std::string>& args, const std::string& input) {
  proc::Cmd c;
  c.program = "openssl";
  c.args = args;
  c.in = proc::Input::Bytes;
  c.input = input;
  c.out = proc::Output::Capture;
  c.err = proc::Output::Capture;
  c.keepLast = 64 * 1024;
  return proc::Run(c);
}

// The managed files are written with root rights by the renewal hook: a
// symbolic link put in their place must not redirect that write.
Error refuseLinkAt(const std::string& path) {
  auto info = osutil::Lstat(path);
  if (info && info->isSymlink) return Errorf("refusing to write %s: it is a symbolic link", path);
  return {};
}

// What a managed file held before a pair replaced it.
struct Prior {
  std::string path;
  bool existed = false;
  bool readable = false;
  std::string data;
  uint32_t mode = 0600;
};

Prior keep(const std::string& path) {
  Prior p;
  p.path = path;
  auto info = osutil::Lstat(path);
  if (!info) return p;
  p.existed = true;
  p.mode = info->mode & 0777;
  if (auto data = osutil::ReadRegularFile(path, kMaxPEM)) {
    p.data = std::move(*data);
    p.readable = true;
  }
  return p;
}

// Puts a file back as it was; one that was not there, or could not be
// read, is removed, which the web server's test refuses rather than serve.
Error putBack(const Prior& p) {
  if (p.existed && p.readable) return osutil::WriteFileAtomic(p.path, p.data, p.mode);
  Error err = osutil::Remove(p.path);
  if (err && errors::IsNotExist(err)) return {};
  return err;
}

std::string joinNames(const std::string& host, const std::vector<std::string>& aliases) {
  std::string san = "DNS:" + host;
  for (const auto& a : aliases) san += ",DNS:" + a;
  return san;
}

}  // namespace

Error checkNames(const std::string& host, const std::vector<std::string>& aliases) {
  if (auto err = domainmodel::ValidateDomainName(host)) return err;
  for (const auto& a : aliases) {
    if (auto err = domainmodel::ValidateDomainName(a)) return err;
  }
  return {};
}

std::string LetsEncryptRoot() {
  std::string root = osutil::Getenv("ZUN_LETSENCRYPT_DIR");
  return root.empty() ? "/etc/letsencrypt" : root;
}

Result<Pair> placePair(const std::string& sslRoot, const std::string& host, const std::string& cert,
                       const std::string& key, uint32_t certMode,
                       const std::function<Error(const std::string&)>& afterWrite) {
  if (auto err = domainmodel::ValidateDomainName(host)) return Fail(err);
  std::string dir = HostDir(sslRoot, host);
  if (auto err = osutil::EnsureDir(dir)) return Fail(err);
  auto [certPath, keyPath] = ManagedPaths(sslRoot, host);
  for (const auto& path : {dir, certPath, keyPath}) {
    if (auto err = refuseLinkAt(path)) return Fail(err);
  }
  const Prior priors[] = {keep(certPath), keep(keyPath)};
  const std::pair<const std::string*, uint32_t> files[] = {{&cert, certMode}, {&key, 0600}};
  for (size_t i = 0; i < 2; ++i) {
    const std::string& path = priors[i].path;
    Error err = osutil::WriteFileAtomic(path, *files[i].first, files[i].second);
    size_t written = i;
    if (!err) {
      written = i + 1;
      if (afterWrite) err = afterWrite(path);
    }
    if (!err) continue;
    // What is already new goes back to what it was.
    for (size_t j = 0; j < written; ++j) {
      if (auto undo = putBack(priors[j])) {
        return Fail(Errorf("%w (and %s could not be put back: %w)", err, priors[j].path, undo));
      }
    }
    return Fail(err);
  }
  return Pair{certPath, keyPath};
}

bool HoldsPrivateKey(std::string_view pem) {
  // "-----BEGIN <label>-----": PRIVATE KEY, RSA PRIVATE KEY, ENCRYPTED
  // PRIVATE KEY, EC PRIVATE KEY and the like.
  constexpr std::string_view begin = "-----BEGIN ";
  for (size_t at = pem.find(begin); at != std::string_view::npos; at = pem.find(begin, at + 1)) {
    size_t from = at + begin.size();
    size_t end = pem.find("-----", from);
    if (end == std::string_view::npos) break;
    std::string_view label = pem.substr(from, end - from);
    if (label.find('\n') == std::string_view::npos && label.find("PRIVATE KEY") != std::string_view::npos) return true;
  }
  return false;
}

Error CheckPair(const std::string& cert, const std::string& key, const std::string& certName,
                const std::string& keyName) {
  if (!osutil::Exists("openssl")) return Errorf("openssl not found");
  auto c = opensslWithInput({"x509", "-noout", "-pubkey"}, cert);
  if (c.err) return Errorf("cannot load certificate %s: %s", certName, opensslReason(c));
  // An empty pass phrase: a key that needs one fails here instead of
  // waiting for an answer (the web server could not load it either).
  auto k = opensslWithInput({"pkey", "-pubout", "-passin", "pass:"}, key);
  if (k.err) return Errorf("cannot load private key %s: %s", keyName, opensslReason(k));
  if (c.out != k.out) return Errorf("private key %s does not match certificate %s", keyName, certName);
  return {};
}

std::vector<std::string> certbotIssueArgs(const std::string& primaryHost, const std::vector<std::string>& aliases,
                                          const std::string& webroot, const std::string& renewHook,
                                          const Registration& reg) {
  std::vector<std::string> args = {"certonly", "--webroot", "-w", webroot, "-d", primaryHost};
  for (const auto& a : aliases) {
    args.push_back("-d");
    args.push_back(a);
  }
  if (!renewHook.empty()) {
    args.push_back("--renew-hook");
    args.push_back(renewHook);
  }
  // Never a question: there may be no terminal to answer it. certbot knows
  // the host already, or registers with what the operator configured.
  args.push_back("--non-interactive");
  if (pathExists(letsEncryptRenewalConf(primaryHost)) || pathExists(LetsEncryptCertDir(primaryHost))) {
    args.push_back("--keep-until-expiring");
    return args;
  }
  if (reg.agreeTOS) args.push_back("--agree-tos");
  if (!reg.email.empty()) {
    args.push_back("--email");
    args.push_back(reg.email);
  }
  return args;
}

Result<bool> RenewalConfHasRenewHook(const std::string& host) {
  if (auto err = domainmodel::ValidateDomainName(host)) return Fail(err);
  auto text = osutil::ReadFilePrivileged(letsEncryptRenewalConf(host));
  if (!text) return Fail(text.error());
  return text->find("renew_hook") != std::string::npos || text->find("deploy_hook") != std::string::npos;
}

Result<Pair> IssueSelfSigned(const std::string& sslRoot, const std::string& host,
                             const std::vector<std::string>& aliases) {
  if (!osutil::Exists("openssl")) return Fail(Errorf("openssl not found"));
  if (auto err = checkNames(host, aliases)) return Fail(err);
  std::string dir = HostDir(sslRoot, host);
  if (auto err = osutil::EnsureDir(dir)) return Fail(err);
  // openssl writes into a folder of this run's own; the managed pair
  // changes only once the new one is whole and checked.
  std::string work = pathutil::Join({dir, ".zun-new-pair"});
  if (auto err = osutil::RemoveAll(work)) return Fail(err);
  if (auto err = osutil::Mkdir(work, 0700)) return Fail(err);
  struct Cleanup {
    std::string path;
    ~Cleanup() { osutil::RemoveAll(path); }
  } cleanup{work};
  std::string newCert = pathutil::Join({work, "fullchain.pem"});
  std::string newKey = pathutil::Join({work, "privkey.pem"});
  // The key's file is made here, private, before openssl writes into it: a
  // file openssl made itself would, on Windows, take the access list its
  // folder hands down, which lets every local user read.
  if (auto err = osutil::WriteFile(newKey, "", 0600)) return Fail(err);

  proc::Cmd c;
  c.program = "openssl";
  c.args = {"req",  "-x509",  "-nodes", "-newkey", "rsa:2048", "-days",   "825",
            "-keyout", newKey, "-out",  newCert,   "-subj",    "/CN=" + host, "-addext",
            "subjectAltName=" + joinNames(host, aliases)};
  c.out = proc::Output::Capture;
  c.err = proc::Output::Merge;
  c.keepLast = 64 * 1024;
  auto r = proc::Run(c);
  if (r.err) return Fail(Errorf("openssl failed: %w: %s", r.err, strfmt::TrimSpace(r.out)));

  auto cert = osutil::ReadRegularFile(newCert, kMaxPEM);
  if (!cert) return Fail(cert.error());
  auto key = osutil::ReadRegularFile(newKey, kMaxPEM);
  if (!key) return Fail(key.error());
  auto [certPath, keyPath] = ManagedPaths(sslRoot, host);
  if (auto err = CheckPair(*cert, *key, certPath, keyPath)) return Fail(err);
  return placePair(sslRoot, host, *cert, *key, 0644, nullptr);
}

Result<Pair> InstallCustom(const std::string& sslRoot, const std::string& host, const std::string& certPath,
                           const std::string& keyPath) {
  if (!pathExists(certPath)) return Fail(Errorf("certificate file not found: %s", certPath));
  if (!pathExists(keyPath)) return Fail(Errorf("private key file not found: %s", keyPath));
  auto cert = osutil::ReadRegularFile(certPath, kMaxPEM);
  if (!cert) return Fail(cert.error());
  // The chain is written for every account to read: a key inside it would
  // be readable by all of them.
  if (HoldsPrivateKey(*cert)) {
    return Fail(Errorf("certificate file %s holds a private key; give only the certificate chain with --cert and "
                       "the key with --key",
                       certPath));
  }
  auto key = osutil::ReadRegularFile(keyPath, kMaxPEM);
  if (!key) return Fail(key.error());
  if (auto err = CheckPair(*cert, *key, certPath, keyPath)) return Fail(err);
  return placePair(sslRoot, host, *cert, *key, 0644, nullptr);
}

}  // namespace zun::ssl
