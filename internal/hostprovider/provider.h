// The web server behind one interface: where generated host files live, how a
// host's file is named, rendered, written, enabled, tested and reloaded,
// whether a name is already served, and the record of a host's files taken
// before a change so that a refused change can be put back. nginx and apache
// are the two implementations; the default host and the PHP-FPM endpoint live
// here too.
//
// Entry points: Provider (New), RenderHostConfig/WriteConfig (one text,
// hostText), EnableHost, Test, Reload, TestCommand and ViewCommand (for
// diagnose), SnapshotHostConfig/RestoreHostConfig, EnsureDefaultHost,
// DisableSite, Workers/MasterPID/WorkerGroup, EndpointFromText, HostFileAuthor
// and the removals (RemoveHostFiles, RemoveAllZunFiles).
//
// Invariants:
// - Ownership (ownership.cpp): a host file's first line is the workspace's
//   mark, a copy folder holds it in .zun-workspace. Every rewrite and removal
//   takes only this workspace's files, names every other one (LeftAlone) and
//   asks one question naming every path it removes.
// - A server whose site folder is root's (Debian's packages) is controlled as
//   `sudo <program> <args>` after the consent, only with a program no account
//   but root can change (rootProgram, CheckControlProgram before any write);
//   its folders, commands and program come only from root's own settings or
//   the defaults (rootServerSettings).
// - What root's server reads comes only from root's files: custom config is
//   copied to .zun-snippets__<host> (custom.cpp) and the certificate pair to
//   .zun-certs__<host> (paircopy.cpp: generations behind a `live` link turned
//   in one rename), read by the operator's run as regular files only and
//   checked; a root run copies only certbot's pair the hook hands it.
// - A log folder is an absolute plain path, and for root's server one of
//   root's outside the system's folders (checkLogFolder). Paths a server would
//   expand ("$", "${") are refused, and a host name is checked before any path
//   is built from it.
// - A host's files are matched whatever the letter case and removed enabled
//   entries first, so no instant leaves an entry without its file.
//   Configuration files are read as regular files of at most 16 MiB.
// - The default host answers every name no site carries with its page and 404
//   (apache's https sites answer 421 to names they do not carry).
//
// On Windows the folders are fixed under C:\nginx and C:\Apache24 unless set,
// and a separate enabled folder gets a copy instead of a link
// (platform_windows.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <string>
#include <vector>

#include "config/config.h"
#include "domainmodel/store.h"
#include "errors/errors.h"
#include "proc/proc.h"
#include "render/render.h"

namespace zun::hostprovider {

// What Reload runs: the configured command line, which the shell runs as it
// stands, else (line empty) the program and its arguments, run without a
// shell.
struct ReloadInvocation {
  std::string line;
  std::vector<std::string> words;
};

// Everything one host file is rendered from.
struct WriteParams {
  std::string Host;
  std::string Domain;
  std::string Service;
  std::string SvcType;
  int Port = 0;
  std::string SiteFile;
  std::vector<std::string> Aliases;
  std::string Preferred;
  bool SSLEnabled = false;
  std::string SSLCertFile;
  std::string SSLKeyFile;
  // certbot's own pair (its live folder, root's) that a run as root (the
  // renewal hook) copies for a server that runs as root; empty: such a run
  // keeps root's copies as it finds them.
  std::string RootPairCertSource;
  std::string RootPairKeySource;
  bool ForceHTTPS = false;
  std::string ACMEWebroot;
  std::string PHPFPMEndpoint;
  std::string DefaultPublicPath;
  std::string DocumentRoot;
  std::string CustomConfigBaseDir;
};

// One file of a copy folder of root's beside the host files.
struct CopiedFile {
  std::string name;
  std::string data;
  uint32_t mode = 0644;
  // Not readable by this run (a key copy, root's alone) and not written by
  // it yet: what it holds is what it held before the run.
  bool asFound = false;
};

// A copy folder's state before a change.
struct CopyFolder {
  std::string dir;
  bool found = false;
  bool read = false;
  std::vector<CopiedFile> files;
};

// The state of one host's files before a change.
struct HostConfigSnapshot {
  std::string Host;
  std::string availableFile;
  std::string availableData;
  bool availableFound = false;
  bool availableRead = false;
  std::string enabledFile;
  bool enabledFound = false;
  bool enabledIsLink = false;
  std::string enabledData;
  bool enabledRead = false;
  bool separateEnabled = false;
  // Root's copies of the host's custom config and of its certificate pair
  // beside its file (a server that runs as root).
  CopyFolder copies;
  CopyFolder pairCopies;
};

// Whether the host's file is as the snapshot found it (the same content, or
// still missing), read as this account may read it.
bool HostFileAsBefore(const HostConfigSnapshot& s);

// Who wrote a host file or a copy folder of root's beside the host files:
// this workspace, another one (its mark names it), or neither (a
// hand-written file, or one that cannot be read).
struct Authorship {
  enum Kind { NotZun, Mine, OtherWorkspace };
  Kind kind = NotZun;
  std::string workspace;  // OtherWorkspace: as its mark names it
};

// The effective account of the server's worker processes.
struct WorkerIdentity {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;  // supplementary groups
};

struct BinaryPath {
  std::string path;
  bool found = false;
};

// A stopped server's pid file that names a live process of another program.
struct ForeignPidFile {
  std::string file;
  int64_t pid = 0;
  std::string program;  // the kernel's short name of it
};

// Workers left serving after their master died (killed outright, as an
// out-of-memory kill does): they keep the ports with the configuration they
// started with, and no reload reaches them.
struct MasterlessWorkers {
  std::string pidFile;
  int64_t master = 0;  // the pid the file names, which does not run
  std::vector<int64_t> workers;
  bool othersAccount = false;  // a worker runs under another account than this one
};

// What one web server answers; the Provider adds the shared logic on top.
class providerImpl {
 public:
  virtual ~providerImpl() = default;
  virtual BinaryPath binary() const = 0;
  virtual std::string defaultConfigName() const = 0;
  virtual bool documentRootTemplate(const std::string& svcType) const = 0;
  virtual Error enableHost(const std::string& siteFile, const std::string& enabledFile) const = 0;
  virtual std::string hostConfigName(const std::string& host) const = 0;
  virtual bool hostExistsExtra(const std::string& host, const std::string& available,
                               const std::string& enabled) const = 0;
  virtual std::vector<std::string> hostFiles(const std::string& host) const = 0;
  virtual std::string logDir() const = 0;
  virtual Error reload() const = 0;
  virtual Result<std::string> renderServiceConfig(const WriteParams& p) const = 0;
  virtual bool running() const = 0;
  virtual std::string sitesAvailable() const = 0;
  virtual std::string sitesEnabled() const = 0;
  virtual Error start() const = 0;
  virtual Error test() const = 0;
  // The configuration test as a command the caller runs (and may capture):
  // the configured test command, else the control program's test, elevated
  // where test() elevates it; fails when the elevation is declined or no
  // program is found.
  virtual Result<proc::Cmd> testCommand() const = 0;
  virtual Result<proc::Cmd> viewCommand() const = 0;
  virtual Result<proc::Cmd> startTestCommand() const { return viewCommand(); }
  virtual Error writeConfig(const WriteParams& p, const std::string& siteFile) const = 0;
  // The host file's texts that writeConfig writes for the parameters: as
  // it would now first, then with the custom config included, and the
  // certificate pair named, from the other place (the service's folder or
  // the pair on record, or root's copies beside the host file), a choice
  // that follows who may change those files at the time.
  virtual Result<std::vector<std::string>> renderHostConfig(const WriteParams& p) const = 0;
  // The default host file's keys, each value in the server's own written
  // form; fails on values that cannot be written safely.
  virtual Result<render::Vars> defaultHostVars(const std::string& publicPath) const = 0;
  // The directives that name a host file's server names.
  virtual std::vector<std::string> serverNameKeywords() const = 0;
  virtual ReloadInvocation reloadCommand() const = 0;
  // Enabled sites (their entries in the enabled folder) that take the names
  // no site serves away from the default host: nginx's other
  // default_server on port 80, apache's sites read before the default
  // host's file on port 80 or before zun's sites on 443.
  virtual std::vector<std::string> defaultServerConflicts() const { return {}; }
  // Refuses a control program that test or reload would run with root
  // rights while an account other than root can change it; nothing when
  // no program is found or none runs elevated.
  virtual Error checkControlProgram() const { return {}; }
  // Disables one of them: its enabled entry goes, its site file stays.
  virtual Error disableSite(const std::string& enabledEntry) const = 0;
  // The name the system's service manager knows the server by; "" where
  // there is none.
  virtual std::string serviceName() const { return ""; }
  // The account the running server's workers use (the process table);
  // nothing when the server is not running or the table cannot be read.
  virtual std::optional<WorkerIdentity> workers() const = 0;
  // The running server's master process; nothing when there is none or
  // the process table does not tell.
  virtual std::optional<int64_t> masterPID() const { return std::nullopt; }
  // The server is down and its pid file names a live process that is not
  // the server's: its start takes that for itself and refuses.
  virtual std::optional<ForeignPidFile> foreignPidFile() const { return std::nullopt; }
  // The pid file's master is gone while processes of the server it left
  // still run.
  virtual std::optional<MasterlessWorkers> masterlessWorkers() const { return std::nullopt; }
  // The group a root-run server's workers are given by its configuration
  // (nginx's user directive, apache's APACHE_RUN_GROUP); "www-data", as
  // Debian's packages set it, when the configuration names none.
  virtual std::string workerGroup() const = 0;
  // The workspace the host files are written for (config::WorkspaceOf);
  // "" for none, whose files carry no mark.
  virtual std::string workspace() const { return ""; }
  // Whether the records of this run are another account's than root's
  // (recordsOfOthers).
  virtual bool othersRecords() const { return true; }
};

// Result of the default-host refresh: skipped when nothing had to be done
// (or there is no web server), regenerated when an older file or entry was
// replaced. Err may come with regenerated set.
struct DefaultHostOutcome {
  bool skipped = false;
  bool regenerated = false;
  Error err;
};

class Provider {
 public:
  Provider(std::string name, std::shared_ptr<const providerImpl> impl) : Name(std::move(name)), impl_(std::move(impl)) {}

  std::string Name;
  // Settings of the operator's files that this server does not take (it
  // runs as root: rootServerSettings), by key.
  std::vector<std::string> IgnoredSettings;

  BinaryPath Binary() const { return impl_->binary(); }
  std::string DefaultConfigName() const { return impl_->defaultConfigName(); }
  Error EnableHost(const std::string& siteFile, const std::string& enabledFile) const {
    return impl_->enableHost(siteFile, enabledFile);
  }
  bool IsRunning() const { return impl_->running(); }
  std::string LogDir() const { return impl_->logDir(); }
  Error Reload() const { return impl_->reload(); }
  Result<std::string> RenderServiceConfig(const WriteParams& p) const { return impl_->renderServiceConfig(p); }
  std::string SitesAvailable() const { return impl_->sitesAvailable(); }
  std::string SitesEnabled() const { return impl_->sitesEnabled(); }
  Error Start() const { return impl_->start(); }
  Error Test() const { return impl_->test(); }
  Result<proc::Cmd> TestCommand() const { return impl_->testCommand(); }
  // The test as the reports run it: a configured test command as
  // configured; else the control program's test that also prints the
  // server's own view of its sites (nginx -T, apache -t -D DUMP_VHOSTS),
  // elevated where the server is root's and, for a stopped server (no pid
  // file), where its runtime and log folders are fresh and private to it:
  // a report leaves no file behind, the pid file of a stopped nginx's test
  // included.
  Result<proc::Cmd> ViewCommand() const { return impl_->viewCommand(); }
  // The plain test, as ViewCommand runs it: what the view leaves out is
  // checked there as a start checks it (apache's view does not look for
  // the files SSLCertificateFile names; its start refuses one missing).
  Result<proc::Cmd> StartTestCommand() const { return impl_->startTestCommand(); }
  Error CheckControlProgram() const { return impl_->checkControlProgram(); }
  std::optional<WorkerIdentity> Workers() const { return impl_->workers(); }
  std::optional<int64_t> MasterPID() const { return impl_->masterPID(); }
  std::optional<ForeignPidFile> PidFileOfAnother() const { return impl_->foreignPidFile(); }
  std::optional<MasterlessWorkers> WorkersWithoutMaster() const { return impl_->masterlessWorkers(); }
  std::string WorkerGroup() const { return impl_->workerGroup(); }
  // Refuses to replace a file that is not this workspace's (Authorship).
  Error WriteConfig(const WriteParams& p, const std::string& siteFile) const;
  Result<std::vector<std::string>> RenderHostConfig(const WriteParams& p) const {
    return impl_->renderHostConfig(p);
  }

  // Every call that builds a path from a host name refuses a name that is
  // not a host name first (checkHostForPath), so none reaches outside the
  // site folders.
  Result<std::string> SiteAvailableFile(const std::string& host) const;
  Result<std::string> SiteEnabledFile(const std::string& host) const;
  std::string DefaultHostFile() const;
  std::string DefaultHostEnabledFile() const;

  // Host names match whatever their letter case (DNS knows none): a file
  // for App.Test is a file of app.test.
  Result<bool> HostExists(const std::string& host) const;
  // Enabled entries go before the files they point at, so that no instant
  // leaves an entry without its file (which fails the server's test).
  // Only this workspace's files and copy folders go, after one question
  // naming them all; each other one is named in leftAlone.
  Error RemoveHostFiles(const std::string& host, std::vector<std::string>* leftAlone = nullptr) const;

  // ---- Who wrote what (ownership.cpp) ----
  //
  // The site folders are the whole machine's: every rewrite and removal
  // takes only this workspace's files, told by their mark.
  std::string Workspace() const;
  // Set by the command layer: the service folder of the target
  // ("<domain>/<service>") in this workspace when its records hold the
  // host under it, else "". A host file written before files carried marks
  // counts as this workspace's when it has the host's generated name, its
  // header names a host and target that this workspace's records hold, and
  // it names that service's custom-config folder of this workspace (the
  // records are the operator's account's to write; another workspace's
  // file names its own folders).
  std::function<std::string(const std::string& host, const std::string& target)> RecordedServiceDir;
  Authorship HostFileAuthor(const std::string& path) const;
  // Whether the file opens with this workspace's mark (true without a
  // workspace): a file where a host's enabled link belongs is taken back
  // by the enable step only then.
  bool CarriesWorkspaceMark(const std::string& path) const;
  // A copy folder's mark file, else (an earlier version's folder) the
  // authorship of its host's file beside it.
  Authorship CopyFolderAuthor(const std::string& dir) const;
  // "left <path> alone: ..." with the reason.
  static std::string LeftAlone(const std::string& path, const Authorship& a);
  // The path into own when it is this workspace's, else named in leftAlone.
  static void SortByAuthor(const std::string& path, const Authorship& a, std::vector<std::string>& own,
                           std::vector<std::string>* leftAlone);
  // ExistingHostFiles that are this workspace's; the others named in
  // leftAlone.
  std::vector<std::string> OwnHostFiles(const std::string& host, bool generatedOnly,
                                        std::vector<std::string>* leftAlone) const;
  // The host's copy folders that are this workspace's (any letter case).
  std::vector<std::string> OwnCopyFolders(const std::string& host, std::vector<std::string>* leftAlone) const;
  // Where removing needs root rights: the run's one question, naming every
  // path (fails when declined).
  Error ConfirmRemoval(const std::vector<std::string>& paths) const;
  // The same for a host write that also removes files: the question names
  // the file written and every path removed.
  Error ConfirmWriteAndRemoval(const std::string& siteFile, const std::vector<std::string>& paths) const;
  // The host's files that exist: in each folder the generated name and the
  // two hand-written ones (only the generated one with generatedOnly),
  // matched whatever their letter case; enabled entries first.
  std::vector<std::string> ExistingHostFiles(const std::string& host, bool generatedOnly = false) const;
  // The host as the name of its generated file spells it (available folder
  // first); "" when it has none.
  std::string HostSpelling(const std::string& host) const;
  // The server names of a host file, in order, each once.
  std::vector<std::string> ServedNames(const std::string& path) const;
  // The name a host file's redirects send to (its preferred name), spelled
  // as its server names spell it; "" when it redirects to none of them.
  std::string PreferredName(const std::string& path) const;
  // Generated files of other hosts in the available folder whose server
  // names include the host: each file's host, path and names.
  struct NamingFile {
    std::string host;
    std::string path;
    std::vector<std::string> names;
  };
  std::vector<NamingFile> OtherFilesNaming(const std::string& host) const;
  // The command Reload runs: the configured one, else brew's or the
  // control program's.
  ReloadInvocation ReloadCommand() const { return impl_->reloadCommand(); }
  Result<HostConfigSnapshot> SnapshotHostConfig(const std::string& host) const;
  Error RestoreHostConfig(const HostConfigSnapshot& snapshot) const;

  // Whether the host file names root's copies of the custom config instead
  // of the service's own folder (customConfigCopied).
  bool CustomConfigCopied(const WriteParams& p) const;
  // Whether the host file names root's copies of the certificate pair
  // instead of the pair on record (pairCopied).
  bool PairCopied(const WriteParams& p) const;
  // Root's copy of the pair (chain, key) that the host file names; none
  // when it names none.
  std::vector<std::string> PairCopyFiles(const std::string& host) const;
  // Root's copies of the host's custom config and certificate pair go (any
  // letter case), this workspace's only.
  Error RemoveCustomCopies(const std::string& host, std::vector<std::string>* leftAlone = nullptr) const;
  // This workspace's copy folders whose host has no generated file in the
  // available folder; other such folders named in leftAlone.
  std::vector<std::string> OrphanCustomCopies(std::vector<std::string>* leftAlone = nullptr) const;

  // Unix build only: enabled entries are links there, copies on Windows.
  Error CleanupZunBrokenSymlinks() const;
  // This workspace's host files and copy folders, and the default host.
  Error RemoveAllZunFiles(std::vector<std::string>* leftAlone = nullptr) const;
  // This workspace's generated host files in the folder; the other
  // generated names named in leftAlone.
  Result<std::vector<std::string>> FindZunHostConfigs(const std::string& folder,
                                                      std::vector<std::string>* leftAlone = nullptr) const;

  DefaultHostOutcome EnsureDefaultHost(const domainmodel::Store& store, const std::string& backupsDir,
                                       const std::string& logsDir) const;
  // The enabled sites that take unknown names from the default host, and
  // the step that disables one of them (only a link is removed).
  std::vector<std::string> DefaultHostRivals() const { return impl_->defaultServerConflicts(); }
  Error DisableSite(const std::string& enabledEntry) const { return impl_->disableSite(enabledEntry); }
  // The command that gives the system's service manager the verb for the
  // server ("sudo systemctl stop nginx", "sudo service apache2 start");
  // "" where there is none to name.
  std::string ServiceCommand(const std::string& verb) const;
  // The default host file's text for the public folder.
  Result<std::string> renderDefaultHost(const std::string& publicPath) const;

 private:
  std::shared_ptr<const providerImpl> impl_;
};

// "nginx" or "apache" (exactly); anything else is refused.
Result<Provider> New(const std::string& name, const config::Config& cfg);

// ---- Routines both implementations use ----

// The operator's configured command line through the platform's shell
// (bash -lc; cmd on Windows); a non-zero exit is the error. Unix shows its
// output only then (a test's "syntax is ok" is no news); Windows passes it
// to the terminal.
Error shellRun(const std::string& command);
// The elevated command (after the run's consent question; on Windows the
// plain command), output to the terminal.
Error runSudo(const std::string& name, const std::vector<std::string>& args);
// A new link at link to target where this account may not make it: the
// root boundary's pinned "ln -sfT" on unix, the plain "ln -s" on Windows.
Error symlinkElevated(const std::string& target, const std::string& link);
// (Windows build only.) Whether the task list shows a process of that image
// name: "tasklist /FI "IMAGENAME eq <name>"" prints the name, letter case
// included; a failed task list counts as not running.
bool processRunning(const std::string& imageName);
// Whether "brew services list" shows the service as "started".
bool brewServiceStarted(const std::string& name);
// The service's row decides: its second field is exactly "started".
bool brewListShowsStarted(const std::string& listOutput, const std::string& name);
// Whether a master process of the server is in the process table (the
// running test where there is no Homebrew). names: the program names the
// server's processes carry.
bool masterProcessRunning(const std::vector<std::string>& names);
// A backslash before each of . [ \ * ^ $ ( ) + ? { } |.
std::string regexEscapeHost(const std::string& name);
// Stat with links followed says folder.
bool dirExists(const std::string& path);
// Lstat succeeds (a dangling link counts).
bool pathExists(const std::string& path);
// The content of a web-server or PHP-FPM configuration file: only a regular
// file of at most 16 MiB is read, so a named pipe or a link to a device in
// a configuration folder fails instead of holding the run up or taking its
// memory.
Result<std::string> readConfigFile(const std::string& path);

// The six candidate paths of a host's files, in order.
std::vector<std::string> candidateHostFiles(const std::string& available, const std::string& enabled,
                                            const std::string& configName, const std::string& host);
// Whether a file in either folder names the host after the directive
// keyword on one of its lines.
bool foldersNameHost(const std::string& available, const std::string& enabled, const std::string& keyword,
                     const std::string& host);
// The first name of the list that is a folder; fallback when none is.
std::string firstExistingDir(const std::vector<std::string>& candidates, const std::string& fallback);
// The control program: the configured path when executable, else the first
// name found on the search path, else the first executable fallback.
BinaryPath findControlProgram(const std::string& configured, const std::vector<std::string>& names,
                              const std::vector<std::string>& fallbacks);

// A host name that becomes part of a file name: the host-name rules
// (domainmodel::ValidateDomainName), a wildcard name "*.<host name>"
// included.
Error checkHostForPath(const std::string& host);

// ---- Values written into configuration files ----

// A host or alias as a server name: letters, digits, "-", ".", "_" and the
// wildcard "*"; nothing that could end a directive or start another.
Error checkServerName(const std::string& name);
// A value for a configuration file: a control character (a line break
// above all) would end the directive and start another.
Error checkConfigText(const std::string& what, const std::string& value);
// Host and aliases are names, the preferred name is one of them, and no
// path carries a control character (a line break would start a directive).
Error checkWriteParams(const WriteParams& p);
// The paths of the parameters, each with the words that name it in
// messages.
std::vector<std::pair<const char*, const std::string*>> pathParams(const WriteParams& p);
// A path that the server would expand: nginx reads "$" as the start of a
// variable wherever these files name a path (root, access_log,
// ssl_certificate and fastcgi_pass take variables), apache reads "${" so
// in every directive; neither has an escape, so such a path is refused.
Error checkNoVariable(const std::string& server, const char* what, const std::string& value);
// A path as one nginx word: quoted (with \" and \\) when it holds a blank,
// ";", a brace, a quote, a backslash or "#".
std::string nginxWord(const std::string& value);
// Text for inside an apache double-quoted argument: \" and \\ escaped.
std::string apacheQuoted(const std::string& value);
// Renders a host file. Each nginx log file in it ("{{NGINX_LOG_DIR}}/"
// and a name, up to the end of the word) becomes one word first: the folder
// and the name joined with the platform's separator, quoted as a whole
// when it needs it, as the folder alone inside the longer word could not
// be. Other templates render as render::Render does.
std::string renderHostFile(std::string_view tpl, const render::Vars& vars);

// ---- Default host and default domain ----

// The default site: the service the default host serves.
// How long the server's own configuration test (TestCommand, ViewCommand)
// may take: a file it reads that never ends (a named pipe, /dev/zero)
// would hold it for good.
inline constexpr int kConfigTestSeconds = 20;
inline constexpr const char* kDefaultDomain = "default";
inline constexpr const char* kDefaultService = "web";

Result<std::string> EnsureDefaultDomain(const domainmodel::Store& store, const std::string& backupsDir,
                                        const std::string& logsDir);
// True when the file cannot be read, or names the public path in the form
// the default host writes it (writtenPublicPath, DEFAULT_PUBLIC_PATH's
// value) and answers its page with 404.
bool defaultHostCurrent(const std::string& file, const std::string& writtenPublicPath);
// The default site's pages.
extern const std::string_view defaultIndexHTML;
extern const std::string_view defaultAppCSS;
// Whether an answer's body (its first bytes) is the default site's page:
// the web server found no site for the name asked.
bool IsDefaultPage(std::string_view body);

// ---- PHP-FPM endpoint ----

std::pair<std::string, bool> PHPFPMEndpoint(const config::Config& cfg);
Result<std::string> PHPFPMEndpointForNginx(const config::Config& cfg);
Result<std::string> PHPFPMEndpointForApache(const config::Config& cfg);
std::string FormatEndpointForApache(const std::string& ep);
// The endpoint a host file written for the provider ("nginx" or "apache")
// passes PHP requests to, in that provider's form (nginxWord and
// apacheQuoted read back); nullopt when it names none.
std::optional<std::string> WrittenPHPFPMEndpoint(const std::string& providerName, std::string_view hostFile);
// The endpoint as the configuration keeps it: "unix:" and an absolute
// socket path (a bare path gets the prefix), or host:port (a name or
// address, IPv6 in brackets, and a port from 1 to 65535); "" for text that
// is neither, which no web server could pass requests to.
std::string EndpointFromText(std::string_view text);
std::vector<std::string> DetectListenAddrs(const std::string& fpmBin);
// The well-known sockets, in the order they are tried.
extern const std::vector<std::string> unixPHPFPMSockets;
std::pair<std::string, bool> phpFPMEndpointFrom(const config::Config& cfg, const std::vector<std::string>& sockets);
std::vector<std::string> resolveFPMIncludes(const std::string& confFile);
// The listen values of the main file and the files it includes (but the
// per-service pools zun writes, zun_*.conf), in first-seen order without
// repeats.
std::vector<std::string> listenAddrsFromConfig(const std::string& mainFile);
std::vector<std::string> parseFPMListen(const std::string& confFile);
// Paths matching a shell pattern, each folder's matches in name order; a
// malformed pattern matches nothing.
std::vector<std::string> globFiles(const std::string& pattern);
// Shell-pattern match of one name ("*", "?", "[...]", "\\"); nullopt when
// the pattern is malformed.
std::optional<bool> matchPattern(std::string_view pattern, std::string_view name);

// ---- Custom configuration scaffold ----

// copied: the server runs as root and reads root's copies of the folder's
// files, taken at each host write (customConfigCopied).
std::string renderCustomConfigExample(const std::string& providerName, const std::string& dir,
                                      const std::string& serviceConfig, bool copied = false);

// ---- Custom configuration for a server that runs as root ----
//
// A server whose site folder only root can change runs as root and opens,
// as root, what its files include and the log files they name. The
// service's custom-config folder is the operator's, and so writable by
// every process of that account (a compromised site); such a server
// includes root's copies of its *.conf files instead, in a folder beside
// the host file that the operator's consented host writes refill and a
// run as root (certbot's renewal hook) keeps as it finds it.

// The copy folder of a host: ".zun-snippets__<host>" in the site folder
// (hidden, so no "*" include pattern of a server takes it for a site; a
// wildcard host's "*" written as "%", which no host name holds, so that
// the include's own pattern matches that folder alone).
std::string customCopyDir(const std::string& siteFolder, const std::string& host);
// Whether a folder entry's name is a copy folder's (custom config or
// certificate pair).
bool isCustomCopyName(const std::string& name);
// Whether the server reads copies of the source folder: it runs as root
// (serverReadsAsRoot) and an account other than root can change the
// folder or a file in it.
bool customConfigCopied(const std::string& sitesAvailable, const std::string& source);
// Root's copy of a host's certificate pair: ".zun-certs__<host>" beside the
// host file, named as customCopyDir names its folder, root's. Its link
// "live" names the generation folder that holds fullchain.pem (0644) and
// privkey.pem (0600); a change fills a new one and turns the link. The pair on record
// lies in the operator's workspace, where a link or a named pipe of the
// operator's account would lead or block root's server; such a server
// serves root's copies, which the operator's consented host writes take
// (regular files only, checked to be a pair) and the renewal hook takes
// from certbot's own folder.
std::string pairCopyDir(const std::string& siteFolder, const std::string& host);
// A file of that copy as the host file names it: through the link "live".
std::string pairCopyFile(const std::string& dir, std::string_view name);
// Whether the server reads a copy of the pair: it runs as root and an
// account other than root can change the pair's files.
// othersRecords: the record naming the pair is another account's to write
// (an operator's run, or a root run over the operator's workspace), and
// the pair is then always copied.
bool pairCopied(const std::string& sitesAvailable, const std::string& cert, const std::string& key,
                bool othersRecords);
// Whether this run's records are another account's than root's: an
// ordinary run, or a root run over files another account can change.
bool recordsOfOthers(bool systemProgramsOnly);
// Whether the server's site folder is one only root can change (Debian's
// /etc/nginx/sites-available): its master then runs as root. Never on
// Windows.
bool serverReadsAsRoot(const std::string& sitesAvailable);
// A log folder for the server's host files: where the server runs as root,
// one that an account other than root can change is refused (the master
// opens its log files there as root, through any link planted there).
Error checkLogFolder(const std::string& server, const std::string& sitesAvailable, const std::string& dir);

}  // namespace zun::hostprovider
