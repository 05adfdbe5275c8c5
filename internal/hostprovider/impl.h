// The two implementations of the provider interface and the platform's
// built-in layout of each web server (package-internal).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "proc/proc.h"
#include "provider.h"
#include "render/render.h"

namespace zun::hostprovider {

// The arguments of the server's control program for each step.
struct ControlWords {
  std::vector<std::string> test;
  std::vector<std::string> reload;
  std::vector<std::string> start;
  // The test that also prints the server's own view of its sites.
  std::vector<std::string> view;
};

// Where a web server lives when the configuration says nothing and how its
// control program is driven, as the platform has it (unix: the Homebrew
// folders when one exists, else the Debian layout).
struct ServerLayout {
  std::vector<std::string> availableCandidates;  // Homebrew
  std::vector<std::string> logCandidates;        // Homebrew
  std::string fallbackAvailable;                 // Debian
  std::string fallbackEnabled;
  std::string fallbackLog;
  std::vector<std::string> programNames;  // looked up on the search path
  std::vector<std::string> programFallbacks;
  std::string brewService;                 // the service name brew knows; empty: no brew
  std::vector<std::string> processNames;   // for the process-table test
  ControlWords words;
  // The control program runs in its own folder (nginx for Windows finds
  // conf\, logs\ and its pid file from the folder it runs in).
  bool runsInOwnFolder = false;
  // start leaves the server running on its own instead of waiting for it.
  bool detachedStart = false;
  // The title a worker of before a reload takes once it has closed its
  // listening sockets and only finishes the requests it holds ("" when
  // the server shows no such thing).
  std::string retiringTitle;
  // The name the system's service manager knows the server by ("" where
  // there is none to name).
  std::string systemService;
};

const ServerLayout& nginxLayout();
const ServerLayout& apacheLayout();

// Folders of one server from the settings and the layout.
struct SiteFolders {
  std::string available;
  std::string enabled;
};
SiteFolders resolveSiteFolders(const std::string& availableSetting, const std::string& enabledSetting,
                               const ServerLayout& layout);

// running: the brew service when brew is on the search path, else the
// process table (unix); the task list (Windows).
bool serverRunning(const ServerLayout& layout);
// The effective ids of a worker of the running master (unix: a child of
// the master in /proc, else the master itself); nothing on Windows.
std::optional<WorkerIdentity> serverWorkers(const ServerLayout& layout);
// The master of the workers serverWorkers reads (root's or this account's).
std::optional<int64_t> serverMasterPID(const ServerLayout& layout);

// The generation of workers that serves now: the master the pid file
// names and its children, each as its process id and start time (so that
// a reused id is not taken for the same process). Nothing when the pid
// file is unknown or names no live process of the server (Windows: never).
struct ServerGeneration {
  std::pair<std::string, std::string> master;
  std::vector<std::pair<std::string, std::string>> workers;
};
std::optional<ServerGeneration> currentGeneration(const ServerLayout& layout, const std::string& pidFile);
// The live process the pid file names when that process is not one of the
// server's (a pid reused after the server died without removing the file):
// the server's control program takes it for a running server and refuses
// to start. Nothing otherwise (Windows: never).
std::optional<ForeignPidFile> foreignPidHolder(const ServerLayout& layout, const std::string& pidFile);
// The pid file names no live process of the server, and processes of the
// server run that are no child of another of its processes and say they
// are no master: the workers a dead master left (Windows: never).
std::optional<MasterlessWorkers> masterlessServerWorkers(const ServerLayout& layout, const std::string& pidFile);
// After a start whose program said it worked: waits, bounded, until the
// server's master runs and something accepts connections on one of the
// ports it listens on (where those can be read) over loopback (a control program can exit 0 without a server: apache's takes
// a pid file naming any live process for itself). The error says what is
// missing (Windows: nothing is checked).
Error awaitServerUp(const ServerLayout& layout, const std::string& name, const std::string& pidFile);
// After a reload: waits, at most kReloadWait, until the master (the one
// the pid file names then) runs workers that did not serve before and
// none of those of before takes new connections (gone, or retiring); a
// new generation that comes with old workers still busy at the bound
// counts. The error says that the server kept its previous configuration.
Error awaitNewGeneration(const std::string& server, const ServerLayout& layout, const std::string& pidFile,
                         const ServerGeneration& before);

// nginx's main-context "user <user> [<group>];": the group, or the user
// when the directive names no group; "" when there is no such directive.
std::string nginxUserGroup(std::string_view nginxConf);
// The value of APACHE_RUN_GROUP in Debian's envvars file; "" when unset.
std::string apacheRunGroup(std::string_view envvars);
// nginx's main-context "pid <file>;": the file when it is absolute, else "".
std::string nginxPidFile(std::string_view nginxConf);
// APACHE_PID_FILE in Debian's envvars, $SUFFIX (the instance's ending of
// the configuration folder's name, "" for apache2 itself) filled in; ""
// when unset, relative, or naming another variable.
std::string apachePidFile(std::string_view envvars, const std::string& suffix);
// Any such path of envvars (APACHE_LOCK_DIR), read the same way.
std::string apacheEnvPath(std::string_view envvars, std::string_view name, const std::string& suffix);
// The group parse finds in the file beside the site folder (the server's
// configuration folder), else "www-data".
std::string configuredWorkerGroup(const std::string& sitesAvailable, const std::string& file,
                                  std::string (*parse)(std::string_view));

// Whether the server belongs to root: its site folder (or, while that is
// missing, the nearest folder above it) is root's and this run is not
// (Debian's packages install /etc/nginx and /etc/apache2 so, and nginx -t
// then opens root's pid file). Never on Windows, which does not elevate.
bool serverBelongsToRoot(const std::string& sitesAvailable);

// Where a host file's custom include points, and what its write takes.
struct CustomConfig {
  std::string source;    // <base>/<server>, the operator's folder; "" for no include
  std::string included;  // the folder the include names
  bool copied = false;   // included is root's copy folder beside the host file
  bool take = false;     // this write refills the copies (an operator's run)
  std::vector<CopiedFile> files;  // with take: the source's *.conf files
};

// The include of a host file's writeConfig: the source folder itself, or,
// for a server that runs as root, the host's copy folder (taken from the
// source by an operator's run, kept as it is by a root run).
Result<CustomConfig> customConfigFor(const std::string& server, const std::string& sitesAvailable,
                                     const WriteParams& p);

// The certificate pair a host file names, and what its write takes.
struct PairConfig {
  std::string cert;      // what the host file names
  std::string key;
  std::string dir;       // root's copy folder of the host
  bool copied = false;   // cert and key are root's copies in dir
  bool take = false;     // this write refills the copies from certFrom and keyFrom
  std::string certFrom;  // the operator's pair, or certbot's in a run as root
  std::string keyFrom;
  std::vector<CopiedFile> files;  // with take: the pair as read and checked
};

// The refusal of a file a server that runs as root would take a copy of
// but that is a link or not a regular file; takes says what root does
// with such files ("serves root's copy of ..., which is taken from").
Error notRegularForRoot(const std::string& path, const std::string& server, std::string_view takes);

// The pair of a host file: the one on record, or, for a server that runs
// as root, root's copies. With reading, an operator's run reads the pair
// on record (regular files only, bounded, checked to be a pair) to copy
// it, a run as root reads certbot's pair when the parameters name one
// (RootPairCertSource) and otherwise keeps the copies it finds; without
// it, nothing is read (the text alone).
Result<PairConfig> pairConfigFor(const std::string& server, const std::string& sitesAvailable, const WriteParams& p,
                                 bool reading, bool othersRecords);

// The parameters with the pair the host file names.
WriteParams withPair(const WriteParams& p, const PairConfig& pair);

// The mark that opens a host file written for the workspace and fills a
// copy folder's mark file.
std::string WorkspaceMark(const std::string& workspace);
// The text with the workspace's mark as its first line ("" : as it is).
std::string markedText(const std::string& workspace, const std::string& text);
// What the first line of a text (a host file, a mark file) tells.
Authorship markedAuthor(std::string_view text, const std::string& workspace);
// The files of a copy folder with its mark file ("" or no files: as
// they are).
std::vector<CopiedFile> withMarkFile(const std::string& workspace, std::vector<CopiedFile> files);

// Writes the host file (WriteFilePrivileged), refilling the copies first
// when the write takes them and removing root's copy of a pair the file no
// longer names: the consent question, when this write asks it, names the
// files it copies. A failed write puts the copies back.
Error writeHostFile(const std::string& siteFile, const std::string& text, const CustomConfig& custom,
                    const PairConfig& pair, const std::string& workspace);
// Removes copy folders whole (through sudo where the run may not).
Error removeCopyFolders(const std::vector<std::string>& dirs);
// A copy folder's state before a change, and its restore.
void snapshotCopies(const std::string& dir, CopyFolder& s);
Error restoreCopies(const CopyFolder& s);

// The command of one step of the server's control program: elevated
// ("sudo <program> <args>" after the run's consent question) when the
// server belongs to root; the platform decides the folder it runs in.
Result<proc::Cmd> controlCommand(const ServerLayout& layout, const std::string& program,
                                 const std::vector<std::string>& args, bool elevated);
// controlCommand (isolated: isolatedCommand over those folders) for the
// server's configuration test, bounded by kConfigTestSeconds where it runs,
// inside sudo where the step is root's, so the bound ends it with the
// rights it runs with (unix: timeout's status 124, or 137 after its kill).
// The consent question names the test itself.
Result<proc::Cmd> boundedTestCommand(const ServerLayout& layout, const std::string& program,
                                     const std::vector<std::string>& args, bool elevated,
                                     const std::optional<std::vector<std::string>>& isolated);
// The operator's configured command line through the platform's shell.
proc::Cmd shellCommand(const std::string& line);
// The elevated step of the control program run where the folders given
// are fresh and private to it, so that nothing it writes there is kept
// (unix: a mount namespace of its own with a tmpfs over each).
Result<proc::Cmd> isolatedCommand(const std::string& program, const std::vector<std::string>& args,
                                  const std::vector<std::string>& folders);

// Runs the server's control program for one step (start is the step that
// starts the server), output to the terminal; the platform decides the
// folder it runs in, whether start waits for it and how long it may take.
// name is the server's, for messages.
Error runServerProgram(const ServerLayout& layout, const std::string& name, const std::string& program,
                       const std::vector<std::string>& args, bool start, bool elevated);

// Puts the enabled entry of a site file in place where the enabled folder
// is a folder of its own: a link to the site file (unix), a copy of it
// (Windows, where links need rights an operator rarely has).
Error placeEnabledEntry(const std::string& siteFile, const std::string& enabledFile);
// Whether placeEnabledEntry makes links (unix) rather than copies.
bool enabledEntriesAreLinks();

// Disables a site of the enabled folder: its link removed (apache on the
// Debian layout: a2dissite), the site file left where it is; an entry that
// is no link is refused.
Error disableEnabledSite(const std::string& server, const std::string& available, const std::string& enabledEntry);

// The settings of one server in the run's configuration.
struct ServerSettings {
  config::RuntimeBin bin;
  std::string sitesAvailable;
  std::string sitesEnabled;
  std::string logDir;
  std::string testCommand;
  std::string reloadCommand;
  // No program from the search path: a root run over another account's
  // settings (config::Config::SystemProgramsOnly).
  bool systemProgramsOnly;
  // The workspace whose mark the host files carry (config::WorkspaceOf).
  std::string workspace;
};

// A server whose site folder (available or enabled, as the settings name
// it) only root can change runs as root: in an ordinary run its settings
// then come only from root's own settings file (config::RootSettings), a
// settings file only root can change, or the defaults, never from the
// operator's files, and its program only from the system's folders. Returns the keys of the operator's files
// that were set aside (a program setting that names the system's own
// program is not counted).
std::vector<std::string> rootServerSettings(const std::string& server, const ServerLayout& layout,
                                            ServerSettings& settings, const config::Config& cfg);

// What nginx and apache do alike: names, folders, the control program, the
// running test, and test, reload and start (a configured command first,
// then brew, then the control program).
class ServerProvider : public providerImpl {
 public:
  // The master's pid file as the server's own configuration beside the
  // site folders names it; "" when it names none that zun can read.
  virtual std::string pidFile() const = 0;
  // The folders the server's control program makes or writes at run time
  // besides its logs (the pid file's; apache's lock folder).
  virtual std::vector<std::string> runtimeFolders() const;

  ServerProvider(std::string name, ServerSettings settings, const ServerLayout& layout)
      : name_(std::move(name)), settings_(std::move(settings)), layout_(layout) {}
  // rootServerSettings on this server's settings, once, when it is made.
  std::vector<std::string> takeRootSettings(const config::Config& cfg) {
    return rootServerSettings(name_, layout_, settings_, cfg);
  }

  BinaryPath binary() const override;
  std::string defaultConfigName() const override { return "000_zun_default.conf"; }
  std::string hostConfigName(const std::string& host) const override { return "zun__" + host + ".conf"; }
  std::vector<std::string> hostFiles(const std::string& host) const override;
  std::string logDir() const override;
  bool running() const override;
  std::string sitesAvailable() const override;
  std::string sitesEnabled() const override;
  std::optional<WorkerIdentity> workers() const override { return serverWorkers(layout_); }
  std::optional<int64_t> masterPID() const override { return serverMasterPID(layout_); }
  std::optional<ForeignPidFile> foreignPidFile() const override {
    return running() ? std::nullopt : foreignPidHolder(layout_, pidFile());
  }
  std::optional<MasterlessWorkers> masterlessWorkers() const override {
    return masterlessServerWorkers(layout_, pidFile());
  }
  Error disableSite(const std::string& enabledEntry) const override {
    return disableEnabledSite(name_, sitesAvailable(), enabledEntry);
  }
  std::string serviceName() const override { return layout_.systemService; }
  std::string workspace() const override { return settings_.workspace; }
  bool othersRecords() const override { return recordsOfOthers(settings_.systemProgramsOnly); }
  Error start() const override;
  Error test() const override;
  Result<proc::Cmd> testCommand() const override;
  Result<proc::Cmd> viewCommand() const override;
  Result<proc::Cmd> startTestCommand() const override;
  Error checkControlProgram() const override;
  Error reload() const override;
  ReloadInvocation reloadCommand() const override;
  Result<std::string> renderServiceConfig(const WriteParams& p) const override;
  Error writeConfig(const WriteParams& p, const std::string& siteFile) const override;
  Result<std::vector<std::string>> renderHostConfig(const WriteParams& p) const override;

  // The variables every host file of this server is rendered with; fails on
  // values that cannot be written safely.
  virtual Result<render::Vars> baseVars(const WriteParams& p) const = 0;

 protected:
  // The service block for the type, rendered with the given variables.
  Result<std::string> renderService(const render::Vars& vars, const std::string& svcType) const;
  // The whole host file for the parameters, naming the custom config as
  // custom has it.
  virtual Result<std::string> hostText(const WriteParams& p, const CustomConfig& custom) const = 0;

 private:
  Error runControl(const std::vector<std::string>& args, bool start = false) const;
  bool elevated() const;
  // The control program a step with root rights runs: the configured one,
  // else the first found, each only when no account but root can change it
  // (rootstep::RootMayRun); a configured or found program that fails that
  // test is refused, naming it.
  Result<std::string> rootProgram() const;
  // The program of a step: rootProgram when the step is elevated.
  Result<std::string> stepProgram() const;
  // The control program's test with these words, run as the reports run
  // it (see Provider::ViewCommand).
  Result<proc::Cmd> readOnlyTest(const std::vector<std::string>& words) const;
  // Homebrew drives the server where the platform has it and brew is on
  // the search path.
  bool brewFound() const;

  std::string name_;
  ServerSettings settings_;
  const ServerLayout& layout_;
};

class nginxProvider : public ServerProvider {
 public:
  explicit nginxProvider(const config::Config& cfg)
      : ServerProvider("nginx",
                       {cfg.Nginx, cfg.NginxSitesAvailable, cfg.NginxSitesEnabled, cfg.NginxLogDir,
                        cfg.NginxTestCommand, cfg.NginxReloadCommand, cfg.SystemProgramsOnly,
                        config::WorkspaceOf(cfg.ZunHome)},
                       nginxLayout()) {}

  bool documentRootTemplate(const std::string&) const override { return false; }
  Error enableHost(const std::string& siteFile, const std::string& enabledFile) const override;
  bool hostExistsExtra(const std::string& host, const std::string& available,
                       const std::string& enabled) const override;
  Result<std::string> hostText(const WriteParams& p, const CustomConfig& custom) const override;
  Result<render::Vars> defaultHostVars(const std::string& publicPath) const override;
  std::vector<std::string> defaultServerConflicts() const override;
  std::string workerGroup() const override;
  std::string pidFile() const override;

  std::vector<std::string> serverNameKeywords() const override { return {"server_name"}; }
  // The 14 base variables of a host file.
  Result<render::Vars> baseVars(const WriteParams& p) const override;
};

class apacheProvider : public ServerProvider {
 public:
  explicit apacheProvider(const config::Config& cfg)
      : ServerProvider("apache",
                       {cfg.Apache, cfg.ApacheSitesAvailable, cfg.ApacheSitesEnabled, cfg.ApacheLogDir,
                        cfg.ApacheTestCommand, cfg.ApacheReloadCommand, cfg.SystemProgramsOnly,
                        config::WorkspaceOf(cfg.ZunHome)},
                       apacheLayout()) {}

  bool documentRootTemplate(const std::string& svcType) const override;
  Error enableHost(const std::string& siteFile, const std::string& enabledFile) const override;
  bool hostExistsExtra(const std::string& host, const std::string& available,
                       const std::string& enabled) const override;
  Result<std::string> hostText(const WriteParams& p, const CustomConfig& custom) const override;
  Result<render::Vars> defaultHostVars(const std::string& publicPath) const override;
  std::vector<std::string> defaultServerConflicts() const override;
  std::string workerGroup() const override;
  std::string pidFile() const override;
  std::vector<std::string> runtimeFolders() const override;
  Result<render::Vars> baseVars(const WriteParams& p) const override;
  std::vector<std::string> serverNameKeywords() const override { return {"ServerName", "ServerAlias"}; }
};

// Runs a program with its output on the terminal; a non-zero exit is the
// error.
Error runTerminal(const std::string& program, const std::vector<std::string>& args);
// Runs the command with its output held back and shown on standard error
// only when the step fails: a tool's routine lines on success ("syntax is
// ok", "signal process started", a2ensite's advice to reload, apache's
// guess at the server's name) are no news.
Error runQuiet(proc::Cmd cmd);

// One name of the nginx host check: escaped, with nginx's wildcard forms
// ("*.a.b", "a.b.*", ".a.b") as the patterns they stand for.
std::string hostCheckPattern(const std::string& name);
// The host's and its aliases' patterns as one alternation ("a|b").
std::string hostCheckNames(const WriteParams& p);

// The enable step both servers share: nothing when the enabled folder is
// the available one; else the folder made and the entry put in place
// (apache on the Debian layout: a2ensite). An entry that is a file where
// a link belongs (a tool that edits in place replaces the link with one,
// as `sed -i` does) is taken back when it opens with the workspace's mark:
// it is removed as root's other steps are taken, then linked again. Any
// other such file is refused and named.
Error enableSite(const std::string& server, const std::string& available, const std::string& enabled,
                 const std::string& siteFile, const std::string& enabledFile, const std::string& workspace);

// The apache modules (Debian's names) a host file's directives and PHP
// handler need, in a fixed order without repeats.
std::vector<std::string> apacheModulesFor(std::string_view hostFile);

// "zun__<anything>.conf": a host file this program generated.
bool isHostFileName(const std::string& name);

// Records a file of the available folder and, for a separate enabled
// folder, its entry there (the snapshot of any host-file change).
HostConfigSnapshot snapshotFiles(const std::string& host, const std::string& availableFile,
                                 const std::string& enabledFile);

// The names that the alias redirect sends to the preferred name; empty
// when there is no redirect.
std::vector<std::string> redirectSources(const WriteParams& p);

}  // namespace zun::hostprovider
