// The certificate family's own parts: the target a certificate command
// works on, the host file rewritten with a record, certbot's renewal hook
// and the copies of its pairs.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cliapp/context.h"
#include "cliapp/flags.h"
#include "hostprovider/provider.h"
#include "osutil/osutil.h"
#include "ssl/ssl.h"

namespace zun::cliapp {

// A domain/service target rather than a host.
bool containsSlash(const std::string& text);
// Names a browser treats as this machine's or a test's: no dot, or a
// reserved ending (.local, .localhost, .test, .example, .invalid).
bool isLocalHostname(const std::string& host);
// The provider's reload command as the operator would type it: a configured
// line as it is configured (the shell runs it as it stands), else each word
// through shellWord.
std::string reloadCommandShown(const hostprovider::Provider& provider);
// certbot's renewal hook line for the workspace, program and host.
std::string renewHookLine(const std::string& zunHome, const std::string& program, const std::string& host);
// Local time in RFC 3339 form to the second ("Z" for UTC).
std::string rfc3339Local(std::time_t t);

class SSLModule : public Context {
 public:
  explicit SSLModule(const Context& ctx) : Context(ctx) {}
  Error cmdSSL(const Words& words, bool jsonMode);

  // The account that owns the certificate files: the owner of ZUN_HOME.
  Result<osutil::Owner> certificateOwner();
  // Hands the host's certificate folder to that account; failures warn.
  void giveCertificateFilesToOperator(const std::string& host);
  // The service a certificate command works on: its first host (primary)
  // and the others, in stored order.
  struct SSLTarget {
    std::string primary;
    std::vector<std::string> aliases;
    std::string domain;
    std::string service;
  };
  Result<SSLTarget> resolveSSLTarget(const std::string& target);
  // certbot's renewal hook (ssl sync as root): exactly the host given, the
  // lineage certbot names, on the server that holds this workspace's host
  // file for it, whose names the record must serve as they are.
  Result<SSLTarget> resolveHookTarget(const std::string& target);
  // Rewrites the host's file with the certificate record on disk.
  Error rewriteHostConfigWithSSL(const std::string& host, const std::string& domain, const std::string& service,
                                 const std::string& svcType, const std::vector<std::string>& aliases,
                                 const std::string& preferred);
  // Rewrites the host's file serving HTTPS with the given record; a run as
  // root copies certbot's pair (certbot's folder, root's), where given, for
  // a server that reads root's copies.
  Error applyHostConfigWithState(const std::string& host, const std::string& domain, const std::string& service,
                                 const std::string& svcType, const std::vector<std::string>& aliases,
                                 const std::string& preferred, const ssl::State& state,
                                 const std::pair<std::string, std::string>& rootPair = {});
  // The host file with the new record, then the record. A refused change
  // puts the previous pair back (change, when a pair changed), as the host
  // file is put back; one written and tested but not loaded keeps both, as
  // the files on disk are, and returns that error.
  Error applyNewRecord(const SSLTarget& t, const std::string& svcType, const std::string& preferred,
                       const ssl::State& state, ssl::PairChange* change);
  // The redirect in force for a record: its choice, else the legacy
  // default (on exactly under apache).
  bool storedForceHTTPS(const ssl::State& state) const;
  // --redirect, --no-redirect, else the operator's answer.
  Result<bool> resolveForceHTTPS(const flags& f, const std::string& provider, const std::string& host);
  void reportRedirect(const std::string& host, bool force);
  Error prepareACMEWebroot();
  // certbot's renewal hook for the host; "" when zun's own path is unknown.
  std::string renewHookCommand(const std::string& host);
  void warnIfRenewalHookMissing(const std::string& host);
  Result<ssl::Copied> copyManagedCertificate(const std::string& host);
  // Whether root's copy of the host's pair (the one its file names) differs
  // from the pair given, where this run can read both.
  bool rootCopyStale(const std::string& host, const std::string& cert, const std::string& key);
  Error sslSync(const std::string& host, const std::string& domain, const std::string& service,
                const std::string& svcType, const std::vector<std::string>& aliases, const std::string& preferred);
  // Writes sync.json with the current time; a failure only warns.
  void recordSync(const std::string& host, ssl::SyncResult result);
  // The host whose certificate record serves the name: its own, else that
  // of the host whose file carries it as an alias.
  std::string certificateHostOf(const std::string& host);
  Error sslStatus(const std::string& host, const std::string& domain, const std::string& service, bool jsonMode);
  // ssl install: a warning with its dates for a certificate that is not
  // valid yet or has ended.
  void warnOutsideValidity(const std::string& certPath);
  // A host file of the web server that serves the name (its own, or one of
  // another host that carries it): that file's host; none without one, or
  // without a web server.
  std::optional<std::string> servedUnrecorded(const std::string& host);
  // ssl remove of a host no record holds: its certificate folder, after
  // the question, unless a host file still serves the name.
  Error removeUnrecordedCertificate(const std::string& host, const flags& f);

 private:
  // The actions of cmdSSL on the target's primary host.
  Error sslIssue(const SSLTarget& t, const std::string& svcType, const std::string& preferred, const flags& f);
  Error sslIssueLetsEncrypt(const SSLTarget& t, const std::string& svcType, const std::string& preferred,
                            const flags& f);
  Error sslInstall(const SSLTarget& t, const std::string& svcType, const flags& f);
  // word: "on" or "off", else the usage error.
  Error sslRedirect(const SSLTarget& t, const std::string& svcType, const std::string& preferred,
                    const std::string& word);
  Error sslRenew(const std::string& host);
  Error sslRemove(const SSLTarget& t, const std::string& svcType, const flags& f);
};

}  // namespace zun::cliapp
