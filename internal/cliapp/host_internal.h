// The host family's own parts: the host-file transaction, the web server's
// reach of a document root, the domain-type step of host add and the log
// follower. create and service also call these steps (hostAdd,
// writeHostConfig, removeHostFromServer, ...).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cliapp/context.h"
#include "cliapp/engine_uses.h"
#include "cliapp/flags.h"
#include "domainmodel/store.h"
#include "hostprovider/provider.h"
#include "osutil/file.h"
#include "osutil/stream.h"
#include "phpfpm/phpfpm.h"

namespace zun::cliapp {

// The outcome of the domain-type step of host add: "local" or "public", the
// hosts-file line of a local host ("" when the operator is to add it by
// hand), and whether this run wrote it.
struct hostWizardResult {
  std::string DomainType;
  std::string HostsEntry;
  bool AutoConfigured = false;
};

// A file that a host-file change removed, kept to be put back: a link's
// target or a file's content (read false: it could not be read).
struct SavedHostFile {
  std::string path;
  bool isLink = false;
  std::string data;
  bool read = false;
};

// What a host-file change rewrote or removed besides writing its own host's
// file, put back (last first) when the web server refuses the change; a
// file of removed that is still there is left as it is.
struct HostFilesBefore {
  std::vector<hostprovider::HostConfigSnapshot> snapshots;
  std::vector<SavedHostFile> removed;
};

// Found by errors::Is in the error of a change whose files are written and
// passed the server's test while the running server did not reload: what
// is on disk is the change.
extern const Error ErrNotLoaded;
// ---- log files ----
// The last n lines of the file from its current position, without their
// line ends (a carriage return before the line feed dropped); a line of
// 1 MiB or more fails the read.
Result<std::vector<std::string>> lastNLines(osutil::File& file, int n);
// The line count of host logs: a positive decimal number, else 100.
int tailLineCount(const std::string& text);
// Prints the last lines of the log, then whatever is appended to it (from
// the start again after a truncation), polling every 500 ms; returns only
// when the log cannot be opened or read at first.
Error tailFollow(osutil::Writer* w, const std::string& path, const std::string& countText);
// tailFollow with the poll interval given and a check before every pass
// that ends the loop when it says so.
Error tailFollowUntil(osutil::Writer* w, const std::string& path, const std::string& countText,
                      const std::function<bool()>& stop, std::chrono::milliseconds interval);

// The port a host file of the service proxies to: the service's own for
// node, go and python, else (and when it cannot be read) 0.
int proxiedPort(const domainmodel::Store& store, const std::string& domain, const std::string& service,
                const std::string& svcType);

// What a rewrite of a host file keeps of it: the names it serves besides
// its host (the aliases) that keep says stay, and the name its redirects
// send to while that is still served (the host's own spelling when it is
// the host).
struct HostFileNames {
  std::vector<std::string> aliases;
  std::string preferred;
};
HostFileNames namesInHostFile(const hostprovider::Provider& provider, const std::string& path, const std::string& host,
                              const std::function<bool(const std::string&)>& keep = {});

class HostModule : public Context {
 public:
  explicit HostModule(const Context& ctx) : Context(ctx) {}
  Error cmdHost(const Words& words);

  // ---- web server ----
  // A static or php service whose document root the server's running
  // workers cannot reach: the error that names the folder that stops them
  // and the fix; inPlace says what the command has already made. None when
  // they can (or no worker runs to ask for).
  Error documentRootOutOfReach(const hostprovider::Provider& provider, const std::string& domain,
                               const std::string& service, const std::string& inPlace);
  // Lets the workers search the folder, as its owner (this account, else
  // root after the consent question): an access-list entry for their
  // account, else search rights for every account.
  Error grantSearch(const ReachRefusal& refusal);
  // diagnosis::probeDefaultHost, asked again for a moment while another answer comes and the
  // server runs.
  Result<ProbeAnswer> askDefaultHost(const hostprovider::Provider& provider);
  // The service's custom-config reference file; problems only warn.
  void writeCustomConfigScaffold(const hostprovider::Provider& provider, const hostprovider::WriteParams& params);
  // The web server's label in report headings: "nginx (nginx/1.22.1)",
  // "<name> (not installed)" or "(not configured)".
  std::string diagServerLabel();

  // ---- hosts ----
  Result<hostWizardResult> hostAdd(const std::string& host, const flags& f);
  Result<std::string> promptHostTarget();
  // Renders, writes, enables, tests and reloads one host's file. prior: the
  // files as they were before the caller changed them (a replacement: the
  // host's own snapshot first), restored when the change fails; without it
  // the snapshot is taken here. The files in prior's removed list go once
  // the host's file is enabled (a replacement's other files of the host),
  // and so do the aliases' own generated files: a name is served by one
  // file.
  Error writeHostConfig(const hostprovider::Provider& provider, const std::string& host, const std::string& domain,
                        const std::string& service, const std::string& svcType, int port, const std::string& siteFile,
                        const std::vector<std::string>& aliases, const std::string& preferred,
                        HostFilesBefore* prior = nullptr);
  Result<hostprovider::WriteParams> buildWriteParams(const hostprovider::Provider& provider, const std::string& host,
                                                     const std::string& domain, const std::string& service,
                                                     const std::string& svcType, int port,
                                                     const std::string& siteFile,
                                                     const std::vector<std::string>& aliases,
                                                     const std::string& preferred,
                                                     const std::vector<phpfpm::Version>* detected = nullptr);
  Error applyHostParams(const hostprovider::Provider& provider, const hostprovider::WriteParams& params,
                        HostFilesBefore* prior = nullptr);
  // Puts the snapshot back; failures only warn.
  void rollbackHostConfig(const hostprovider::Provider& provider, const hostprovider::HostConfigSnapshot& snapshot);
  // Puts back everything the change recorded, last first; failures warn.
  void restoreHostFiles(const hostprovider::Provider& provider, const HostFilesBefore& before);
  // The host as the workspace already spells it (a service's record, else
  // the name of its generated file): one host whatever the letter case it
  // is typed in; the name as typed when it is new.
  std::string hostSpelling(const hostprovider::Provider& provider, const std::string& host);
  // The write parameters of every other host file that still serves the
  // name, without it (its other names kept, and its preferred name unless
  // that is the name): what the
  // name's removal or replacement rewrites so that no file of zun's but its
  // own serves it.
  Result<std::vector<hostprovider::WriteParams>> filesWithoutName(const hostprovider::Provider& provider,
                                                                  const std::string& name);
  // Records those files' state in before and writes them; a failed write
  // puts back what before holds (the file it failed on is unchanged) and
  // is returned.
  Error writeFilesWithoutName(const hostprovider::Provider& provider,
                              const std::vector<hostprovider::WriteParams>& rewrites, HostFilesBefore& before);
  // The host's files as they are: its generated pair in a snapshot, its
  // other files (written by hand under its name, or under another letter
  // case) kept whole in before.removed, enabled entries first.
  Error keepHostFiles(const hostprovider::Provider& provider, const std::string& host, HostFilesBefore& before);
  // keepHostFiles, then the files removed, enabled entries first.
  Error removeHostFilesKept(const hostprovider::Provider& provider, const std::string& host, HostFilesBefore& before);
  // The names other than the host that its own file serves (the service's
  // other hosts it carries as aliases).
  std::vector<std::string> namesAlsoServed(const hostprovider::Provider& provider, const std::string& host);
  // Once the host's file no longer carries them: a warning for each of
  // those names that no file serves now, with the command that publishes
  // it again.
  void warnNamesLeftUnserved(const hostprovider::Provider& provider, const std::string& host,
                             const std::vector<std::string>& names);
  Result<hostWizardResult> runHostDomainWizard(const std::string& host, const std::string& domain,
                                               const std::string& service, const std::string& requestedType,
                                               const std::string& hostsMode);
  Result<std::string> promptDomainType(const std::string& defaultType);
  Result<hostWizardResult> configureLocalHostsEntry(const std::string& host, const std::string& hostsMode);
  void domainTypeSummaryNote(const hostWizardResult& result, const std::string& host);
  Error printHostList(const hostprovider::Provider& provider);
  Error hostRemove(const std::string& host, const flags& f);
  // The server's part of a host's removal: its files and root's copies go,
  // and another host's file that serves the name as an alias is written
  // without it (the server must accept that first, or nothing changes).
  // alsoServed gets the names the host's own file served besides it;
  // filesFound whether any file was there (only then is a reload due);
  // leftAlone, when given, the files of others that stay, named.
  Error removeHostFromServer(const hostprovider::Provider& provider, const std::string& host,
                             std::vector<std::string>* alsoServed, bool* filesFound,
                             std::vector<std::string>* leftAlone = nullptr);
  // The workspace's part: the hosts entry, the certificate folder, then the
  // records (last, so that a run stopped before still finds the host).
  // Each failure is a warning; false when something is left.
  bool removeHostFromWorkspace(const std::string& host);
  Error hostLogs(const std::string& host, const Words& rest, const flags& f);
};

}  // namespace zun::cliapp
