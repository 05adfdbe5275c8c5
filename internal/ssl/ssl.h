// The certificate store of the workspace: one folder per host under <ssl
// root>/hosts/<host>/ with the pair the web server serves (fullchain.pem,
// privkey.pem), the record of where it came from (ssl.json, State) and the
// record of the last refresh from certbot's store (sync.json, SyncResult).
// Every function takes the ssl root as its first argument and reads no
// configuration itself.
//
// Entry points: LoadState/WriteState, IssueLetsEncrypt and RenewLetsEncrypt
// (certbot through rootstep::SudoCommand, always --non-interactive),
// IssueSelfSigned, InstallCustom, CopyCertificate, CheckPair, PairChange,
// RemoveHostDir, ClearPairLeftovers, HostsWithPairLeftovers.
//
// Invariants:
// - Every pair is checked with the openssl program before it is placed
//   (CheckPair: both load, the key's public half is the certificate's; the key
//   goes on standard input). A certificate file holding a private key is
//   refused, since the chain is 0644.
// - A pair is placed whole (pair.cpp): a new folder beside the host's
//   (.zun-pair-<host>, 0700) gets the pair and the carried records, each
//   created new, then its owner and mode, and the two folders trade places in
//   one step (osutil::Folder::Exchange), checked to have put the new folder in
//   place. A run killed at any instant leaves the old pair or the new one;
//   PairChange keeps the previous folder until the change is kept or Rollback
//   puts it back.
// - certbot's hook runs this as root inside a folder the operator controls: no
//   name or link of the operator's choosing becomes a file root writes, reads
//   for the owner or hands over; records are carried only as regular files the
//   owner may read.
// - What a stopped change left beside a host's folder is cleared by the next
//   change, host add or removal, and clean; every call that touches the disk
//   refuses a name that is not a host name.
//
// On Windows certbot is never run (certbot_windows.cpp refuses).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "osutil/file.h"
#include "osutil/osutil.h"

namespace zun::ssl {

// Where a host's certificate came from, and the operator's redirect choice.
struct State {
  bool Enabled = false;
  std::string Provider;
  std::string CertFile;
  std::string KeyFile;
  std::string AutoRenew;
  // Absent until the operator chose; absent is written as no key at all.
  std::optional<bool> ForceHTTPS;

  bool Recorded() const { return ForceHTTPS.has_value(); }
  // The recorded choice, or legacyDefault when none was ever recorded.
  bool ForceHTTPSOr(bool legacyDefault) const { return ForceHTTPS.value_or(legacyDefault); }
  void SetForceHTTPS(bool choice) { ForceHTTPS = choice; }
};

// The outcome of the last refresh from certbot's store.
struct SyncResult {
  std::string At;
  bool OK = false;
  bool Changed = false;
  std::string Source;
  std::string Error;
};

// A host's certificate as the reports show it (never stored).
struct StatusInfo {
  bool Enabled = false;
  std::string Provider;
  std::string CertFile;
  std::string KeyFile;
  std::string AutoRenew;
  std::string Expiration;
};

std::string HostDir(const std::string& sslRoot, const std::string& host);
// The managed certificate chain and key of the host.
std::pair<std::string, std::string> ManagedPaths(const std::string& sslRoot, const std::string& host);
std::string stateFile(const std::string& sslRoot, const std::string& host);
std::string syncFile(const std::string& sslRoot, const std::string& host);

// Makes the host folder and writes ssl.json (Enabled always true).
Error WriteState(const std::string& sslRoot, const std::string& host, State state);

// found is false without error when the host has no record; an unreadable
// or invalid record gives found false and the error.
struct LoadedState {
  State state;
  bool found = false;
  Error err;
};
LoadedState LoadState(const std::string& sslRoot, const std::string& host);
// Deletes ssl.json; a missing file is the system's "not found" error.
Error RemoveState(const std::string& sslRoot, const std::string& host);
// Deletes the host folder with everything in it; a missing one is no error.
// The folder is first renamed to the pair-change folder beside it, so a run
// stopped midway leaves the host with its whole folder or none.
Error RemoveHostDir(const std::string& sslRoot, const std::string& host);
// What a stopped pair change or removal left beside the host's folder:
// the host's folder is put back from an exchange of renames stopped
// midway, then the folders beside it go. Nothing there is no error.
Error ClearPairLeftovers(const std::string& sslRoot, const std::string& host);
// The hosts that have such folders beside their own.
std::vector<std::string> HostsWithPairLeftovers(const std::string& sslRoot);
// The hosts that have a certificate folder of their own.
std::vector<std::string> HostsWithFolders(const std::string& sslRoot);

// "none", "letsencrypt", "self-signed" or "custom" from the accepted forms
// (letter case matters); anything else is refused.
Result<std::string> NormalizeProvider(const std::string& text);
std::string ProviderLabel(const std::string& provider);

// The record with the certificate's end date as openssl prints it
// ("unknown" when it cannot be read); "none" without a readable record.
StatusInfo Status(const std::string& sslRoot, const std::string& host);

// certbot's current pair of a host whose record names letsencrypt.
struct Source {
  std::string cert;
  std::string key;
  bool ok = false;
};
Source SourcePaths(const std::string& host, const State& state);
// certbot's configuration folder: /etc/letsencrypt, or ZUN_LETSENCRYPT_DIR
// when set (the tests' stand-in store).
std::string LetsEncryptRoot();
std::string LetsEncryptCertDir(const std::string& host);
std::string letsEncryptRenewalConf(const std::string& host);

struct Pair;
// A change of a host's pair that has taken place and can still be undone:
// the previous folder of the host waits beside it. Ending the object keeps
// the change (the previous folder goes); Rollback first puts the previous
// folder back, pair and records byte for byte. A change that did not happen
// (a pair that already matched) is an empty one.
class PairChange {
 public:
  PairChange() = default;
  PairChange(PairChange&& other) noexcept;
  PairChange& operator=(PairChange&& other) noexcept;
  PairChange(const PairChange&) = delete;
  PairChange& operator=(const PairChange&) = delete;
  ~PairChange();
  // The previous folder takes the host folder's place again (in one step);
  // nothing when no change took place. When it cannot, the previous folder
  // is kept (moved to ".zun-kept-<host>-<n>" beside it where it can be) and
  // the error names where it is.
  Error Rollback();

 private:
  Error keepAside(const Error& err);
  friend Result<Pair> placePair(const std::string&, const std::string&, const std::string&, const std::string&,
                                uint32_t, const std::optional<osutil::Owner>&);
  std::optional<osutil::Folder> hosts_;     // <ssl root>/hosts, held
  std::optional<osutil::Folder> previous_;  // the host's folder before the change
  std::string host_;
  std::string aside_;  // beside the host folder: the new folder, then the previous one
  bool swapped_ = false;
  bool hadHostDir_ = false;
};

// The folder beside the host's where a pair change is put together.
std::string pairStagingDir(const std::string& sslRoot, const std::string& host);
// Removes what stopped pair changes left beside a host's folder in hosts
// (aside and its exchange side), through sudo where a root run left them.
Error clearLeftovers(const osutil::Folder& hosts, const std::string& aside);

// Refreshes the managed pair from a source pair; nothing is written when
// both files already match by SHA-256. A source pair that does not load or
// match is refused before anything is written. Written files get mode 0600
// and the owner uid:gid.
struct Copied {
  std::string cert;
  std::string key;
  bool changed = false;
  PairChange change;
};
Result<Copied> CopyCertificate(const std::string& sslRoot, const std::string& host, const std::string& srcCert,
                               const std::string& srcKey, uint32_t uid, uint32_t gid);

Error WriteSyncResult(const std::string& sslRoot, const std::string& host, const SyncResult& result);
// nullopt when no record can be read.
std::optional<SyncResult> LoadSyncResult(const std::string& sslRoot, const std::string& host);

// Gives the host folder and the files in it (not those of subfolders) to
// uid:gid; a missing folder is no error.
Error ChownHostDir(const std::string& sslRoot, const std::string& host, uint32_t uid, uint32_t gid);

// ---- issuance ----

// The account certbot registers on a first issuance: the terms of service
// the operator accepted and the address for its notices, both from the
// configuration.
struct Registration {
  bool agreeTOS = false;
  std::string email;
};

// The certbot arguments of a webroot issuance.
std::vector<std::string> certbotIssueArgs(const std::string& primaryHost, const std::vector<std::string>& aliases,
                                          const std::string& webroot, const std::string& renewHook,
                                          const Registration& reg);
// The host and every alias are valid domain names.
Error checkNames(const std::string& host, const std::vector<std::string>& aliases);
// certbot's webroot issuance for the host and its aliases, with root rights
// and its output on the terminal. Windows refuses both and runs nothing.
Error IssueLetsEncrypt(const std::string& primaryHost, const std::vector<std::string>& aliases,
                       const std::string& webroot, const std::string& renewHook, const Registration& reg);
// certbot renew: every certificate certbot holds, each with its own hook.
Error RenewLetsEncrypt();
// Whether certbot's renewal settings of the host name a renewal hook.
Result<bool> RenewalConfHasRenewHook(const std::string& host);

// Checks with openssl that the certificate chain and the key load and that
// the key belongs to the chain's first certificate; the names are for the
// messages.
Error CheckPair(const std::string& cert, const std::string& key, const std::string& certName,
                const std::string& keyName);

struct Pair {
  std::string cert;
  std::string key;
  PairChange change;
};
// A new self-signed pair for the host and its aliases, made by openssl in a
// private folder, checked, then put in the managed place.
Result<Pair> IssueSelfSigned(const std::string& sslRoot, const std::string& host,
                             const std::vector<std::string>& aliases);
// Whether PEM text holds a private-key block (any "... PRIVATE KEY" label).
bool HoldsPrivateKey(std::string_view pem);

// Copies a pair the operator supplies into the managed place once it
// loads and matches; a certificate file that also holds a key is refused.
Result<Pair> InstallCustom(const std::string& sslRoot, const std::string& host, const std::string& certPath,
                           const std::string& keyPath);

// Changes the host's pair as a whole to the checked pair's text (the key
// gets mode 0600): a new folder beside the host's gets the pair and the
// host folder's records (regular files only, never read through a link),
// then, once written, its owner (the owner given; else, for a root run in
// a folder of another account, that account), and the two folders trade
// places in one step. Until then nothing of the host's folder has changed;
// a failure leaves it as it was. A link in place of the folder or a managed
// file is refused.
Result<Pair> placePair(const std::string& sslRoot, const std::string& host, const std::string& cert,
                       const std::string& key, uint32_t certMode, const std::optional<osutil::Owner>& owner);

// The record encodings (file content: two-space indent, no final line feed).
std::string encodeState(const State& state);
std::string encodeSyncResult(const SyncResult& result);
Result<State> decodeState(std::string_view text);
Result<SyncResult> decodeSyncResult(std::string_view text);

}  // namespace zun::ssl
