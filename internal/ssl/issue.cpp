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

namespace {

// Where openssl makes a pair: TMPDIR, or the system's, where a run with
// root rights would otherwise work in a folder another account can change
// (whose links could lead openssl's writes).
std::string workBase() {
  std::string base = osutil::Getenv("TMPDIR");
  if (base.empty() || rootstep::RootOverNonRootFiles({base})) base = osutil::SystemTempDir();
  return base;
}

}  // namespace

Result<Pair> IssueSelfSigned(const std::string& sslRoot, const std::string& host,
                             const std::vector<std::string>& aliases) {
  if (!osutil::Exists("openssl")) return Fail(Errorf("openssl not found"));
  if (auto err = checkNames(host, aliases)) return Fail(err);
  auto [certPath, keyPath] = ManagedPaths(sslRoot, host);
  // openssl writes by name, so into a private folder of this run's; the
  // host's folder changes only once the new pair is whole and checked.
  auto work = osutil::MkdirTemp(workBase(), "zun-pair-");
  if (!work) return Fail(work.error());
  struct Cleanup {
    std::string dir;
    ~Cleanup() { osutil::RemoveAll(dir); }
  } cleanup{*work};
  std::string newCert = pathutil::Join({*work, "fullchain.pem"});
  std::string newKey = pathutil::Join({*work, "privkey.pem"});
  // The key's file is made here, private, before openssl writes into it:
  // a file openssl made itself would, on Windows, take the access list its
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
  if (auto err = CheckPair(*cert, *key, certPath, keyPath)) return Fail(err);
  return placePair(sslRoot, host, *cert, *key, 0644, std::nullopt);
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
  return placePair(sslRoot, host, *cert, *key, 0644, std::nullopt);
}

}  // namespace zun::ssl
