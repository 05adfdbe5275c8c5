/*
 * Maps a host name to its configuration files in the web server's site folders, and guards every
 * replace or remove by who wrote the file. It snapshots a host's files and copy folders before a
 * change so RestoreHostConfig can put them back, or remove what the change created. It also reads
 * served names, redirects, worker accounts and pid files out of server configurations, and checks
 * and quotes values before they go into one. The ServerProvider methods shared by nginx and apache
 * decide which control program to run and build or run its test, reload and start. Provider
 * forwards to the impl_ that New creates, after New has applied root's settings to it.
 */
#include "provider.h"

#include <algorithm>
#include <cerrno>

#include "domainmodel/names.h"
#include "impl.h"
#include "osutil/file.h"
#include "osutil/osutil.h"
#include "osutil/stream.h"
#include "pathutil/pathutil.h"
#include "rootstep/rootstep.h"
#include "proc/proc.h"
#include "strfmt/strfmt.h"
#include "templates/templates.h"

namespace zun::hostprovider {

// "zun__" and ".conf" are five characters each, so a length of at least 10 keeps them from
// overlapping; callers then cut the host out with substr(5, size - 10). For example,
// "zun__a.test.conf" (16 characters) yields "a.test", and a name of exactly 10 yields an empty
// host.
bool isHostFileName(const std::string& name) {
  return name.size() >= 10 && strfmt::HasPrefix(name, "zun__") && strfmt::HasSuffix(name, ".conf");
}

namespace {

// Keeps a then b in that order, dropping empty entries and a b equal to a, so a layout whose
// enabled folder is its available folder is listed only once.
std::vector<std::string> uniqueDirs(const std::string& a, const std::string& b) {
  std::vector<std::string> dirs;
  if (!a.empty()) dirs.push_back(a);
  if (!b.empty() && b != a) dirs.push_back(b);
  return dirs;
}

bool textNamesHost(const std::string& text, const std::string& keyword, const std::string& host) {
  for (const auto& line : strfmt::Split(text, "\n")) {
    size_t at = line.find(keyword);
    if (at == std::string::npos) continue;
    for (auto field : strfmt::Fields(std::string_view(line).substr(at + keyword.size()))) {
      std::string_view f = field;
      while (!f.empty() && f.front() == ';') f.remove_prefix(1);
      while (!f.empty() && f.back() == ';') f.remove_suffix(1);
      if (strfmt::EqualFold(f, host)) return true;
    }
  }
  return false;
}

}  // namespace

// Records which files existed and their content, for RestoreHostConfig and HostFileAsBefore. The
// enabled file is looked at only when it is a separate path, and its content is read only when it
// is not a link.
HostConfigSnapshot snapshotFiles(const std::string& host, const std::string& availableFile,
                                 const std::string& enabledFile) {
  HostConfigSnapshot s;
  s.Host = host;
  s.availableFile = availableFile;
  s.enabledFile = enabledFile;
  s.separateEnabled = availableFile != enabledFile;
  if (auto data = readConfigFile(availableFile)) {
    s.availableFound = true;
    s.availableRead = true;
    s.availableData = std::move(*data);
  } else if (!errors::IsNotExist(data.error())) {
    s.availableFound = true;
  }
  if (s.separateEnabled) {
    // Lstat sees a link itself rather than its target, so an enabled link is recorded as a link
    // even when the target is gone.
    if (auto info = osutil::Lstat(enabledFile)) {
      s.enabledFound = true;
      s.enabledIsLink = info->isSymlink;
      if (!s.enabledIsLink) {
        if (auto data = readConfigFile(enabledFile)) {
          s.enabledData = std::move(*data);
          s.enabledRead = true;
        }
      }
    }
  }
  return s;
}

// Stdout and stderr are captured together, keeping the last 64 << 10 = 65536 bytes. The output
// reaches stderr only when the command fails, so a passing command prints nothing.
Error runQuiet(proc::Cmd cmd) {
  cmd.out = proc::Output::Capture;
  cmd.err = proc::Output::Merge;
  cmd.keepLast = 64 << 10;
  auto res = proc::Run(cmd);
  if (res.err && !res.out.empty()) osutil::FdWriter(2).Write(res.out);
  return res.err;
}

// The program shares the terminal, so its output and any prompt it shows reach the operator
// directly.
Error runTerminal(const std::string& program, const std::vector<std::string>& args) {
  proc::Cmd cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.out = proc::Output::Inherit;
  cmd.err = proc::Output::Inherit;
  return proc::Run(cmd).err;
}

// In a run that is not root, when either site folder is read as root, each per-server setting
// takes root's own value. The exception is a setting whose source file only root can change. It
// returns the keys whose differing, non-empty value was dropped. For server "nginx", the keys are
// NGINX_SITES_AVAILABLE, NGINX_SITES_ENABLED, NGINX_LOG_DIR, NGINX_TEST_COMMAND,
// NGINX_RELOAD_COMMAND, and "nginx_bin" or "NGINX_BIN".
std::vector<std::string> rootServerSettings(const std::string& server, const ServerLayout& layout,
                                            ServerSettings& settings, const config::Config& cfg) {
  if (rootstep::IsRoot()) return {};  // config::Load decides for a run that is root
  auto folders = resolveSiteFolders(settings.sitesAvailable, settings.sitesEnabled, layout);
  // When neither folder is read as root, the settings stay as configured. With the Windows
  // definitions, which always answer false, this is every case.
  if (!serverReadsAsRoot(folders.available) && !serverReadsAsRoot(folders.enabled)) return {};
  std::string prefix = strfmt::ToUpper(server);
  config::KV root = config::RootSettings();
  std::vector<std::string> ignored;
  // A setting from a file only root can change is root's own.
  auto roots = [&](std::initializer_list<const char*> keys) {
    std::string source = cfg.SettingSource(keys);
    return !source.empty() && !rootstep::NonRootCanChange(source);
  };
  // Root's value replaces the field even when it is empty. Only a non-empty field that differed is
  // reported, so an unset or equal setting adds nothing to the list.
  auto take = [&](const std::string& key, std::string* field) {
    if (roots({key.c_str()})) return;
    std::string rootValue;
    config::lookup(root, {key.c_str()}, &rootValue);
    if (!field->empty() && *field != rootValue) ignored.push_back(key);
    *field = rootValue;
  };
  take(prefix + "_SITES_AVAILABLE", &settings.sitesAvailable);
  take(prefix + "_SITES_ENABLED", &settings.sitesEnabled);
  take(prefix + "_LOG_DIR", &settings.logDir);
  take(prefix + "_TEST_COMMAND", &settings.testCommand);
  take(prefix + "_RELOAD_COMMAND", &settings.reloadCommand);
  std::string binKey = server + "_bin", binKeyUpper = prefix + "_BIN";
  // This is set before the bin check, so binary() searches only system folders even when the bin
  // setting is kept as root's own.
  settings.systemProgramsOnly = true;
  // When the bin setting itself comes from a root-only file, it is kept as it is, and no bin key
  // is reported.
  if (roots({binKey.c_str(), binKeyUpper.c_str()})) return ignored;
  std::string bin;
  config::lookup(root, {binKey.c_str(), binKeyUpper.c_str()}, &bin);
  // setup records the program it found; the system's own is no news.
  bool systemsOwn = std::any_of(layout.programNames.begin(), layout.programNames.end(), [&](const std::string& name) {
    return !settings.bin.Bin.empty() && settings.bin.Bin == osutil::SystemFolderProgram(name);
  });
  if (!settings.bin.Bin.empty() && settings.bin.Bin != bin && !systemsOwn) ignored.push_back(server + "_bin");
  settings.bin.Bin = bin;
  return ignored;
}

// Only "nginx" and "apache" are known. The impl applies root's settings right after it is built,
// and the dropped keys are kept in IgnoredSettings for the caller to report.
Result<Provider> New(const std::string& name, const config::Config& cfg) {
  std::shared_ptr<ServerProvider> impl;
  if (name == "nginx") {
    impl = std::make_shared<nginxProvider>(cfg);
  } else if (name == "apache") {
    impl = std::make_shared<apacheProvider>(cfg);
  } else {
    return Fail(Errorf("unsupported host provider: %s", name));
  }
  Provider provider(name, impl);
  provider.IgnoredSettings = impl->takeRootSettings(cfg);
  return provider;
}

// A wildcard "*.x" passes when "x" validates: "*.a.test" checks "a.test". Otherwise the whole name
// is validated, and its error is what is returned.
Error checkHostForPath(const std::string& host) {
  if (host.starts_with("*.") && !domainmodel::ValidateDomainName(host.substr(2))) return {};
  return domainmodel::ValidateDomainName(host);
}

// No path is built from a host that fails the check; the file name comes from the impl's
// hostConfigName.
Result<std::string> Provider::SiteAvailableFile(const std::string& host) const {
  if (auto err = checkHostForPath(host)) return Fail(err);
  return pathutil::Join({impl_->sitesAvailable(), impl_->hostConfigName(host)});
}

Result<std::string> Provider::SiteEnabledFile(const std::string& host) const {
  if (auto err = checkHostForPath(host)) return Fail(err);
  return pathutil::Join({impl_->sitesEnabled(), impl_->hostConfigName(host)});
}

std::string Provider::DefaultHostFile() const {
  return pathutil::Join({impl_->sitesAvailable(), impl_->defaultConfigName()});
}

std::string Provider::DefaultHostEnabledFile() const {
  return pathutil::Join({impl_->sitesEnabled(), impl_->defaultConfigName()});
}

// Any existing candidate file answers true. Otherwise the impl gets both folders for its own extra
// test.
Result<bool> Provider::HostExists(const std::string& host) const {
  if (auto err = checkHostForPath(host)) return Fail(err);
  if (!ExistingHostFiles(host).empty()) return true;
  return impl_->hostExistsExtra(host, impl_->sitesAvailable(), impl_->sitesEnabled());
}

// Something already at the path, even a dangling link since Lstat is used, must be written by this
// workspace before it is replaced. A missing path is written without any authorship check.
Error Provider::WriteConfig(const WriteParams& p, const std::string& siteFile) const {
  if (osutil::Lstat(siteFile)) {
    // What cannot be read as a configuration file (a pipe, a device) is
    // refused as such.
    if (auto text = readConfigFile(siteFile); !text && !errors::IsNotExist(text.error())) return text.error();
    if (auto author = HostFileAuthor(siteFile); author.kind != Authorship::Mine) {
      // What the parameters themselves fail on is told first.
      if (auto rendered = impl_->renderHostConfig(p); !rendered) return rendered.error();
      // The message tells a file of another workspace (named) apart from one with no known author.
      std::string why = author.kind == Authorship::OtherWorkspace
                            ? "it is another zun workspace's, " + author.workspace
                            : std::string("zun did not write it for this workspace (move it away by hand if it is no "
                                          "longer needed)");
      return Errorf("refusing to replace %s: %s", siteFile, why);
    }
  }
  return impl_->writeConfig(p, siteFile);
}

// Files and copy folders not authored by this workspace go to leftAlone. Everything else is
// confirmed as one list, then files are removed in order, stopping at the first failure, and the
// copy folders go last.
Error Provider::RemoveHostFiles(const std::string& host, std::vector<std::string>* leftAlone) const {
  if (auto err = checkHostForPath(host)) return err;
  auto files = OwnHostFiles(host, false, leftAlone);
  auto copies = OwnCopyFolders(host, leftAlone);
  std::vector<std::string> all = files;
  all.insert(all.end(), copies.begin(), copies.end());
  if (auto err = ConfirmRemoval(all)) return err;
  for (const auto& path : files) {
    if (auto err = osutil::RemoveFilePrivileged(path)) return err;
  }
  return removeCopyFolders(copies);
}

// Turns the impl's candidate paths into the files that exist, using the spelling found on disk. A
// candidate counts only when it lies directly in the enabled or the available folder. With
// generatedOnly, only the first two candidates are kept, which with candidateHostFiles are the
// generated file name in each folder.
std::vector<std::string> Provider::ExistingHostFiles(const std::string& host, bool generatedOnly) const {
  if (checkHostForPath(host)) return {};
  // The candidates by folder, the enabled folder first.
  std::string available = impl_->sitesAvailable(), enabled = impl_->sitesEnabled();
  std::vector<std::pair<std::string, std::vector<std::string>>> folders;
  // When both folders are the same, only one entry is made, so no file is returned twice.
  if (enabled != available) folders.push_back({enabled, {}});
  folders.push_back({available, {}});
  auto candidates = impl_->hostFiles(host);
  if (generatedOnly) candidates.resize(2);
  for (const auto& path : candidates) {
    std::string dir = pathutil::Dir(path), name = pathutil::Base(path);
    for (auto& [folder, names] : folders) {
      // A name is kept once per folder even if several candidates produce it.
      if (pathutil::Clean(folder) == dir && std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(name);
      }
    }
  }
  std::vector<std::string> out;
  for (const auto& [folder, names] : folders) {
    auto entries = osutil::ReadDir(folder);
    for (const auto& name : names) {
      if (!entries) {
        // A folder that cannot be listed may still let a known name through.
        if (std::string path = pathutil::Join({folder, name}); pathExists(path)) out.push_back(path);
        continue;
      }
      for (const auto& e : *entries) {
        if (strfmt::EqualFold(e.name, name)) out.push_back(pathutil::Join({folder, e.name}));
      }
    }
  }
  return out;
}

// Returns the host as spelled by the first case-insensitive match of the config name, looking in
// the available folder before the enabled one, or "" when there is none. The cut drops five
// characters at each end, as for isHostFileName names: "zun__Shop.Test.conf" gives "Shop.Test".
std::string Provider::HostSpelling(const std::string& host) const {
  if (checkHostForPath(host)) return "";
  std::string name = impl_->hostConfigName(host);
  for (const auto& dir : uniqueDirs(impl_->sitesAvailable(), impl_->sitesEnabled())) {
    auto entries = osutil::ReadDir(dir);
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (strfmt::EqualFold(e.name, name)) return e.name.substr(5, e.name.size() - 10);
    }
  }
  return "";
}

std::vector<std::string> Provider::ServedNames(const std::string& path) const {
  std::vector<std::string> names;
  auto text = readConfigFile(path);
  if (!text) return names;
  auto keywords = impl_->serverNameKeywords();
  for (const auto& line : strfmt::Split(*text, "\n")) {
    auto words = strfmt::Fields(line);
    if (words.empty() || std::find(keywords.begin(), keywords.end(), words[0]) == keywords.end()) continue;
    for (size_t i = 1; i < words.size(); ++i) {
      std::string_view name = words[i];
      while (!name.empty() && name.back() == ';') name.remove_suffix(1);
      if (name.empty()) continue;
      bool seen =
          std::any_of(names.begin(), names.end(), [&](const std::string& n) { return strfmt::EqualFold(n, name); });
      if (!seen) names.emplace_back(name);
    }
  }
  return names;
}

std::string Provider::PreferredName(const std::string& path) const {
  auto text = readConfigFile(path);
  if (!text) return "";
  auto names = ServedNames(path);
  // Both servers write the target of a redirect as "<scheme>://<name>"
  // followed by "$" or "/": nginx in "return 301", apache in "RewriteRule".
  for (const auto& line : strfmt::Split(*text, "\n")) {
    auto words = strfmt::Fields(line);
    if (words.size() < 3 || (words[0] != "return" && words[0] != "RewriteRule")) continue;
    for (const auto& word : words) {
      size_t at = word.find("://");
      if (at == std::string::npos) continue;
      std::string_view rest = std::string_view(word).substr(at + 3);
      std::string_view target = rest.substr(0, rest.find_first_of("$/"));
      for (const auto& n : names) {
        if (strfmt::EqualFold(n, target)) return n;
      }
    }
  }
  return "";
}

// Looks only in the available folder, and only at zun host files belonging to other hosts. A file
// is listed when any of its served names equals the host, ignoring case. A folder that cannot be
// listed gives an empty result.
std::vector<Provider::NamingFile> Provider::OtherFilesNaming(const std::string& host) const {
  std::vector<NamingFile> out;
  std::string dir = impl_->sitesAvailable();
  auto entries = osutil::ReadDir(dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.isDir || !isHostFileName(e.name)) continue;
    std::string fileHost = e.name.substr(5, e.name.size() - 10);
    if (strfmt::EqualFold(fileHost, host)) continue;
    std::string path = pathutil::Join({dir, e.name});
    auto names = ServedNames(path);
    if (std::any_of(names.begin(), names.end(), [&](const std::string& n) { return strfmt::EqualFold(n, host); })) {
      out.push_back({fileHost, path, std::move(names)});
    }
  }
  return out;
}

// Empty when the impl has no service name. A /run/systemd/system directory selects systemctl. For
// example, "reload" with "nginx" gives "sudo systemctl reload nginx", and without it "sudo service
// nginx reload".
std::string Provider::ServiceCommand(const std::string& verb) const {
  std::string name = impl_->serviceName();
  if (name.empty()) return "";
  if (auto systemd = osutil::Stat("/run/systemd/system"); systemd && systemd->isDir) {
    return "sudo systemctl " + verb + " " + name;
  }
  return "sudo service " + name + " " + verb;
}

// The same host check as the path getters applies. Besides the two files, the custom-config and
// certificate-pair copy folders under the available folder are snapshotted too.
Result<HostConfigSnapshot> Provider::SnapshotHostConfig(const std::string& host) const {
  auto available = SiteAvailableFile(host);
  if (!available) return Fail(available.error());
  auto enabled = SiteEnabledFile(host);
  if (!enabled) return Fail(enabled.error());
  HostConfigSnapshot s = snapshotFiles(host, *available, *enabled);
  snapshotCopies(customCopyDir(impl_->sitesAvailable(), host), s.copies);
  snapshotCopies(pairCopyDir(impl_->sitesAvailable(), host), s.pairCopies);
  return s;
}

namespace {

// A regular file that already holds what the snapshot kept: nothing to put
// back, and no elevated step (which the operator may have declined).
bool holds(const std::string& path, const std::string& data) {
  // Lstat makes a link count as not holding, even when its target has the same content, so a link
  // is always replaced by a regular file.
  auto info = osutil::Lstat(path);
  if (!info || !info->isRegular) return false;
  auto now = osutil::ReadFile(path);
  return now && *now == data;
}

}  // namespace

// A file that was absent must still be absent. A file that was present must have been read and
// must still hold the same bytes as a regular file, so a found but unreadable file never counts as
// unchanged.
bool HostFileAsBefore(const HostConfigSnapshot& s) {
  if (!s.availableFound) return !osutil::Lstat(s.availableFile);
  return s.availableRead && holds(s.availableFile, s.availableData);
}

Error Provider::RestoreHostConfig(const HostConfigSnapshot& s) const {
  // The copies first: the file put back may name them.
  if (auto err = restoreCopies(s.copies)) return err;
  if (auto err = restoreCopies(s.pairCopies)) return err;
  // An enabled entry that the change created is removed. This happens before the available file is
  // handled, so no enabled entry is left pointing at a file about to be removed.
  if (s.separateEnabled && !s.enabledFound) {
    if (auto err = osutil::RemoveFilePrivileged(s.enabledFile)) return err;
  }
  // An available file that did not exist before the change is removed, whatever it holds now.
  if (!s.availableFound) return osutil::RemoveFilePrivileged(s.availableFile);
  if (!s.availableRead) {
    return Errorf("cannot restore %s: its previous content was not readable when the change started", s.availableFile);
  }
  if (!holds(s.availableFile, s.availableData)) {
    if (auto err = osutil::WriteFilePrivileged(s.availableFile, s.availableData)) return err;
  }
  // Nothing more is done when enabling uses the same file, when the entry was absent (already
  // removed above), or when it was a link before.
  if (!s.separateEnabled || !s.enabledFound || s.enabledIsLink) return {};
  if (holds(s.enabledFile, s.enabledData)) return {};
  if (!s.enabledRead) {
    return Errorf("cannot restore %s: it is a regular file whose previous content was not readable when the change started",
                  s.enabledFile);
  }
  // A write goes through a link to its target; the regular file that the
  // enable replaced with a link comes back in the link's place.
  if (auto now = osutil::Lstat(s.enabledFile); now && now->isSymlink) {
    if (auto err = osutil::RemoveFilePrivileged(s.enabledFile)) return err;
  }
  return osutil::WriteFilePrivileged(s.enabledFile, s.enabledData);
}


// The default config file is taken whatever its author. Host files and copy folders are taken only
// when this workspace wrote them, and all others go to leftAlone. Removal starts only after the
// whole list is confirmed.
Error Provider::RemoveAllZunFiles(std::vector<std::string>* leftAlone) const {
  // The enabled folder first: an entry never outlives its file.
  std::vector<std::string> files, copies;
  for (const auto& dir : uniqueDirs(impl_->sitesEnabled(), impl_->sitesAvailable())) {
    auto entries = osutil::ReadDir(dir);
    if (!entries) continue;
    for (const auto& e : *entries) {
      std::string path = pathutil::Join({dir, e.name});
      if (e.name == impl_->defaultConfigName()) {
        files.push_back(path);
      } else if (isHostFileName(e.name)) {
        auto author = HostFileAuthor(path);
        if (author.kind == Authorship::Mine) {
          files.push_back(path);
        } else if (leftAlone) {
          leftAlone->push_back(LeftAlone(path, author));
        }
      } else if (e.isDir && isCustomCopyName(e.name)) {
        auto author = CopyFolderAuthor(path);
        if (author.kind == Authorship::Mine) {
          copies.push_back(path);
        } else if (leftAlone) {
          leftAlone->push_back(LeftAlone(path, author));
        }
      }
    }
  }
  std::vector<std::string> all = files;
  all.insert(all.end(), copies.begin(), copies.end());
  if (auto err = ConfirmRemoval(all)) return err;
  for (const auto& path : files) osutil::RemoveFilePrivileged(path);
  if (!copies.empty()) osutil::RemoveTreesPrivileged(copies);
  return {};
}

// A missing folder gives an empty list, and any other listing error fails. Each zun host file is
// sorted by HostFileAuthor's verdict through SortByAuthor.
Result<std::vector<std::string>> Provider::FindZunHostConfigs(const std::string& folder,
                                                              std::vector<std::string>* leftAlone) const {
  auto entries = osutil::ReadDir(folder);
  if (!entries) {
    if (errors::IsNotExist(entries.error())) return std::vector<std::string>{};
    return Fail(entries.error());
  }
  std::vector<std::string> out;
  for (const auto& e : *entries) {
    if (e.isDir || !isHostFileName(e.name)) continue;
    std::string path = pathutil::Join({folder, e.name});
    SortByAuthor(path, HostFileAuthor(path), out, leftAlone);
  }
  return out;
}

// ---- shared routines ----

std::string regexEscapeHost(const std::string& name) {
  // Each character from this set gets a backslash in front, so "a.test" becomes "a\.test" and
  // "*.a" becomes "\*\.a".
  static const std::string_view special = ".[\\*^$()+?{}|";
  std::string out;
  for (char c : name) {
    if (special.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

bool dirExists(const std::string& path) {
  auto info = osutil::Stat(path);
  return info && info->isDir;
}

// Uses Lstat, so a dangling link still counts as existing.
bool pathExists(const std::string& path) { return osutil::Lstat(path).has_value(); }

// Reads a regular file, with a limit of 16 << 20 bytes, that is 16 MiB.
Result<std::string> readConfigFile(const std::string& path) { return osutil::ReadRegularFile(path, 16 << 20); }

std::vector<std::string> candidateHostFiles(const std::string& available, const std::string& enabled,
                                            const std::string& configName, const std::string& host) {
  // The order matters: the generated name in the available and then the enabled folder come first,
  // which is what ExistingHostFiles keeps with generatedOnly. After those come the bare host and
  // host + ".conf" in each folder, for example "a.test" and "a.test.conf".
  return {
      pathutil::Join({available, configName}), pathutil::Join({enabled, configName}),
      pathutil::Join({available, host}),       pathutil::Join({available, host + ".conf"}),
      pathutil::Join({enabled, host}),         pathutil::Join({enabled, host + ".conf"}),
  };
}

// Each non-directory entry of both folders is read, skipping links that lead to directories and
// files that cannot be read. It stops at the first file whose text names the host after the
// keyword.
bool foldersNameHost(const std::string& available, const std::string& enabled, const std::string& keyword,
                     const std::string& host) {
  for (const auto& dir : {available, enabled}) {
    auto entries = osutil::ReadDir(dir);
    if (!entries) continue;
    for (const auto& e : *entries) {
      std::string path = pathutil::Join({dir, e.name});
      if (e.isDir) continue;
      if (e.isSymlink && dirExists(path)) continue;
      auto text = readConfigFile(path);
      if (!text) continue;
      if (textNamesHost(*text, keyword, host)) return true;
    }
  }
  return false;
}

// Returns the first candidate that is an existing directory. The fallback may be "", which
// resolveSiteFolders uses to detect that nothing was found.
std::string firstExistingDir(const std::vector<std::string>& candidates, const std::string& fallback) {
  for (const auto& dir : candidates) {
    if (dirExists(dir)) return dir;
  }
  return fallback;
}

BinaryPath findControlProgram(const std::string& configured, const std::vector<std::string>& names,
                              const std::vector<std::string>& fallbacks) {
  // The order of preference is the configured executable, then each name on the search path in the
  // given order, then each fallback path. When none is found, the result is a default BinaryPath,
  // which callers read as not found.
  if (!configured.empty() && osutil::IsExecutableFile(configured)) return {configured, true};
  for (const auto& name : names) {
    if (auto path = osutil::Which(name); !path.empty()) return {path, true};
  }
  for (const auto& path : fallbacks) {
    if (osutil::IsExecutableFile(path)) return {path, true};
  }
  return {};
}

// The first line whose first field is the name decides the answer: its second field must be
// "started". For example, "nginx started ..." gives true, and "nginx none" gives false.
bool brewListShowsStarted(const std::string& listOutput, const std::string& name) {
  for (const auto& line : strfmt::Split(listOutput, "\n")) {
    auto f = strfmt::Fields(line);
    if (f.size() >= 2 && f[0] == name) return f[1] == "started";
  }
  return false;
}

// ---- the workers' account in the servers' own configuration ----

namespace {

// An account or group name as the account tools make them; anything else
// is not taken from a configuration file into a pool file.
bool accountName(std::string_view name) {
  // Allows at most 64 characters from ASCII letters, digits, '_', '-' and '.', with no leading
  // '-', so the value cannot be taken as an option.
  if (name.empty() || name.size() > 64 || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}

std::string unquoted(std::string_view word) {
  // Only one matching pair of outer quotes is removed: "'www-data'" gives www-data, while a value
  // like "x' keeps its mismatched quotes.
  if (word.size() >= 2 && (word.front() == '"' || word.front() == '\'') && word.back() == word.front()) {
    word = word.substr(1, word.size() - 2);
  }
  return std::string(word);
}

// The value the last assignment of the variable in Debian's envvars gives
// ("export " allowed, quotes removed); "" when there is none.
std::string envvarsValue(std::string_view envvars, std::string_view name) {
  // A line must begin exactly with NAME=, so "NAME =" does not match. Values are not expanded:
  // "$X" stays literal, and apacheRunGroup then rejects it because accountName does not allow '$'.
  std::string found;
  std::string prefix = std::string(name) + "=";
  for (const auto& raw : strfmt::Split(std::string(envvars), "\n")) {
    std::string_view line = strfmt::TrimSpace(raw);
    if (line.starts_with("export ")) line = strfmt::TrimSpace(line.substr(7));
    if (!line.starts_with(prefix)) continue;
    found = unquoted(strfmt::TrimSpace(line.substr(prefix.size())));
  }
  return found;
}

}  // namespace

// The words of the last main-context statement of nginx's configuration
// that starts with the name and has a value (comments and blocks skipped);
// none when there is no such statement.
std::vector<std::string> nginxMainStatement(std::string_view conf, std::string_view name) {
  // Scans the text character by character. '#' skips to the end of the line, ';' ends a statement,
  // and braces clear the pending text and change the depth. Only statements at depth 0 are
  // recorded, and a later one replaces an earlier one. For example, "user a b; http { user c; }"
  // gives ["user", "a", "b"].
  int depth = 0;
  std::string statement;
  std::vector<std::string> found;
  auto endStatement = [&] {
    auto words = strfmt::Fields(statement);
    statement.clear();
    if (depth == 0 && words.size() >= 2 && words[0] == name) found = std::move(words);
  };
  bool comment = false;
  for (char c : conf) {
    if (comment) {
      comment = c != '\n';
      continue;
    }
    if (c == '#') {
      comment = true;
    } else if (c == ';') {
      endStatement();
    } else if (c == '{') {
      // Clearing the text at a brace keeps a block's header, such as "http", from being joined to
      // the first statement inside it.
      statement.clear();
      ++depth;
    } else if (c == '}') {
      statement.clear();
      // A stray '}' never takes the depth below zero, so main-context statements after it are
      // still recognised.
      if (depth > 0) --depth;
    } else {
      statement.push_back(c);
    }
  }
  return found;
}

std::string nginxUserGroup(std::string_view conf) {
  auto words = nginxMainStatement(conf, "user");
  if (words.size() < 2) return "";
  // nginx's form is "user name [group]": the group is the third word when present, otherwise the
  // user name. For example, "user nginx staff;" gives staff and "user www-data;" gives www-data.
  std::string group = unquoted(words.size() >= 3 ? words[2] : words[1]);
  return accountName(group) ? group : "";
}

std::string nginxPidFile(std::string_view conf) {
  auto words = nginxMainStatement(conf, "pid");
  // Only a bare "pid path;" with an absolute path is accepted; anything else gives "".
  if (words.size() != 2) return "";
  std::string file = unquoted(words[1]);
  return strfmt::HasPrefix(file, "/") ? file : "";
}

std::string apacheRunGroup(std::string_view envvars) {
  std::string value = envvarsValue(envvars, "APACHE_RUN_GROUP");
  return accountName(value) ? value : "";
}

std::string apachePidFile(std::string_view envvars, const std::string& suffix) {
  return apacheEnvPath(envvars, "APACHE_PID_FILE", suffix);
}

// Both spellings of the SUFFIX variable are replaced. The search resumes after the inserted text,
// so a suffix is never expanded again. With suffix "-2", "/run/apache2$SUFFIX/apache2.pid" becomes
// "/run/apache2-2/apache2.pid". Any other '$' left, or a relative path, gives "".
std::string apacheEnvPath(std::string_view envvars, std::string_view name, const std::string& suffix) {
  std::string value = envvarsValue(envvars, name);
  for (std::string_view var : {"${SUFFIX}", "$SUFFIX"}) {
    for (size_t at = value.find(var); at != std::string::npos; at = value.find(var, at + suffix.size())) {
      value.replace(at, var.size(), suffix);
    }
  }
  if (!strfmt::HasPrefix(value, "/") || value.find('$') != std::string::npos) return "";
  return value;
}

std::string configuredWorkerGroup(const std::string& sitesAvailable, const std::string& file,
                                  std::string (*parse)(std::string_view)) {
  // The file is looked up in the parent of the available folder: with "/etc/nginx/sites-available"
  // and "nginx.conf" it reads "/etc/nginx/nginx.conf". An unreadable file or no valid group gives
  // "www-data".
  auto text = readConfigFile(pathutil::Join({pathutil::Dir(sitesAvailable), file}));
  std::string group = text ? parse(*text) : "";
  return group.empty() ? "www-data" : group;
}

// ---- values written into configuration files ----

Error checkServerName(const std::string& name) {
  // An empty name is rejected. Otherwise only ASCII letters, digits, '-', '.', '_' and '*' are
  // allowed, '*' being there for wildcard names.
  if (name.empty()) return errors::New("a host name in a web-server configuration cannot be empty");
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_' || c == '*';
    if (!ok) return Errorf("invalid host name for a web-server configuration: %q", name);
  }
  return {};
}

Error checkWriteParams(const WriteParams& p) {
  if (auto err = checkServerName(p.Host)) return err;
  for (const auto& alias : p.Aliases) {
    if (auto err = checkServerName(alias)) return err;
  }
  if (!p.Preferred.empty() && p.Preferred != p.Host) {
    bool known = false;
    for (const auto& alias : p.Aliases) known = known || alias == p.Preferred;
    if (!known) {
      std::vector<std::string> names = {p.Host};
      names.insert(names.end(), p.Aliases.begin(), p.Aliases.end());
      return Errorf("preferred host %q is not one of the names of this host file %v", p.Preferred, names);
    }
  }
  const std::pair<const char*, const std::string*> texts[] = {
      {"domain", &p.Domain},
      {"service", &p.Service},
      {"service type", &p.SvcType},
  };
  for (const auto& [what, value] : texts) {
    if (auto err = checkConfigText(what, *value)) return err;
  }
  for (const auto& [what, value] : pathParams(p)) {
    if (auto err = checkConfigText(what, *value)) return err;
  }
  return {};
}

// Pairs each path field with the label used in error messages, so every path gets the same
// control-character check.
std::vector<std::pair<const char*, const std::string*>> pathParams(const WriteParams& p) {
  return {
      {"document root", &p.DocumentRoot},
      {"default public path", &p.DefaultPublicPath},
      {"custom-config folder", &p.CustomConfigBaseDir},
      {"ACME webroot", &p.ACMEWebroot},
      {"certificate file", &p.SSLCertFile},
      {"key file", &p.SSLKeyFile},
      {"PHP-FPM endpoint", &p.PHPFPMEndpoint},
  };
}

Error checkNoVariable(const std::string& server, const char* what, const std::string& value) {
  // nginx reads "$" as the start of a variable, and apache reads "${". So "/srv/$x" is refused
  // only for nginx, while "/srv/${x}" is refused for both.
  std::string_view opener = server == "nginx" ? "$" : "${";
  if (value.find(opener) == std::string::npos) return {};
  return Errorf("the %s %q holds %q, which %s reads as the start of a variable and has no escape for; use a path "
                "without %q",
                what, value, opener, server, opener);
}

Error checkConfigText(const std::string& what, const std::string& value) {
  // Reading the bytes as unsigned keeps UTF-8 bytes of 0x80 and above allowed. Tab, newline and
  // the other bytes below 0x20, as well as 0x7f, are refused.
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) return Errorf("the %s %q holds a control character", what, value);
  }
  return {};
}

std::string nginxWord(const std::string& value) {
  static const std::string_view special = " \t;{}\"'\\#";
  // A value is quoted only when it holds a space, a tab, ';', a brace, a quote, a backslash or
  // '#'; then '"' and '\' are escaped inside. For example, "a b" becomes "\"a b\"", and "x\"y"
  // becomes "\"x\\\"y\"".
  if (value.find_first_of(special) == std::string::npos) return value;
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string apacheQuoted(const std::string& value) {
  // Escapes '"' and '\' only and adds no surrounding quotes.
  std::string out;
  for (char c : value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Without a setting the first Homebrew folder that exists is used, with
// the enabled folder equal to it; with none, the Debian layout and its
// separate enabled folder.
SiteFolders resolveSiteFolders(const std::string& availableSetting, const std::string& enabledSetting,
                               const ServerLayout& layout) {
  // An explicit enabled setting always wins, and an explicit available setting with none for
  // enabled makes the two folders the same. With the Windows nginx layout and no settings, there
  // are no candidates, so both come from the fallbacks, which are the same folder there.
  SiteFolders f;
  bool debian = false;
  if (!availableSetting.empty()) {
    f.available = availableSetting;
  } else {
    f.available = firstExistingDir(layout.availableCandidates, "");
    if (f.available.empty()) {
      f.available = layout.fallbackAvailable;
      debian = true;
    }
  }
  if (!enabledSetting.empty()) {
    f.enabled = enabledSetting;
  } else {
    f.enabled = debian ? layout.fallbackEnabled : f.available;
  }
  return f;
}

}  // namespace zun::hostprovider

namespace zun::hostprovider {

// ---- what both servers do alike ----

BinaryPath ServerProvider::binary() const {
  // When the run was restricted to system programs, a surviving configured program is used if it
  // is executable, otherwise the system-folder program of the first name that has one. The search
  // path and the fallback paths are never consulted in this case.
  if (settings_.systemProgramsOnly) {
    // What the system's packages installed, whatever the search path or a
    // fallback folder of another account says; a setting that survived
    // comes from root's own file.
    if (!settings_.bin.Bin.empty() && osutil::IsExecutableFile(settings_.bin.Bin)) return {settings_.bin.Bin, true};
    for (const auto& name : layout_.programNames) {
      if (auto path = osutil::SystemFolderProgram(name); !path.empty()) return {path, true};
    }
    return {};
  }
  // Otherwise the normal search applies: the configured program, then the search path, then the
  // fallback paths.
  return findControlProgram(settings_.bin.Bin, layout_.programNames, layout_.programFallbacks);
}

std::vector<std::string> ServerProvider::hostFiles(const std::string& host) const {
  return candidateHostFiles(sitesAvailable(), sitesEnabled(), hostConfigName(host), host);
}

std::string ServerProvider::logDir() const {
  if (!settings_.logDir.empty()) return settings_.logDir;
  return firstExistingDir(layout_.logCandidates, layout_.fallbackLog);
}

// Resolved again on each call, so existence checks on candidate folders are repeated every time.
std::string ServerProvider::sitesAvailable() const {
  return resolveSiteFolders(settings_.sitesAvailable, settings_.sitesEnabled, layout_).available;
}

std::string ServerProvider::sitesEnabled() const {
  return resolveSiteFolders(settings_.sitesAvailable, settings_.sitesEnabled, layout_).enabled;
}

bool ServerProvider::running() const { return serverRunning(layout_); }

// Steps count as elevated when the available folder belongs to root.
bool ServerProvider::elevated() const { return serverBelongsToRoot(sitesAvailable()); }

// A configured executable is used only when root may run it. Without one, the root program for
// each name is tried, then each fallback root may run. A program found only by binary() is
// refused, never used.
Result<std::string> ServerProvider::rootProgram() const {
  const std::string& configured = settings_.bin.Bin;
  std::string untrusted;
  if (!configured.empty() && osutil::IsExecutableFile(configured)) {
    if (rootstep::RootMayRun(configured)) return configured;
    untrusted = configured;
  } else {
    for (const auto& name : layout_.programNames) {
      if (auto path = rootstep::RootProgram(name); !path.empty()) return path;
    }
    for (const auto& path : layout_.programFallbacks) {
      if (rootstep::RootMayRun(path)) return path;
    }
    auto found = binary();
    if (!found.found) return Fail(Errorf("%s binary not found", name_));
    untrusted = found.path;
  }
  // Root's steps would run it, and whoever can change it would run code
  // as root: refused, not swapped for another program, since a test by one
  // program and a reload by another could load different configurations.
  std::string fix = untrusted == configured
                        ? strfmt::Sprintf("make it root's, in folders only root can change, or remove %s_bin to use the "
                                          "system's %s",
                                          name_, name_)
                        : strfmt::Sprintf("install %s where only root can change it (the system's package does)", name_);
  return Fail(Errorf("%s can be changed by an account other than root, and %s's steps run with root rights here (its "
                     "site folder %s is root's); zun does not run it: %s",
                     untrusted, name_, sitesAvailable(), fix));
}

Result<std::string> ServerProvider::stepProgram() const {
  // Elevated steps must use a program root may run. Otherwise any program binary() finds will do.
  if (elevated()) return rootProgram();
  auto bin = binary();
  if (!bin.found) return Fail(Errorf("%s binary not found", name_));
  return bin.path;
}

Error ServerProvider::checkControlProgram() const {
  // The program is run when no test command is set, or when no reload command is set and Homebrew
  // does not handle the reload. Only then, and only when steps are elevated and a program exists,
  // does rootProgram's refusal matter. A missing program is not reported here.
  bool runsProgram = settings_.testCommand.empty() || (settings_.reloadCommand.empty() && !brewFound());
  if (!runsProgram || !elevated() || !binary().found) return {};
  auto program = rootProgram();
  return program ? Error{} : program.error();
}

Error ServerProvider::runControl(const std::vector<std::string>& args, bool start) const {
  auto program = stepProgram();
  if (!program) return program.error();
  return runServerProgram(layout_, name_, *program, args, start, elevated());
}

bool ServerProvider::brewFound() const { return !layout_.brewService.empty() && osutil::Exists("brew"); }

Error ServerProvider::test() const {
  // A configured test command wins and runs through the shell; otherwise the layout's test words
  // go to the control program.
  if (!settings_.testCommand.empty()) return shellRun(settings_.testCommand);
  return runControl(layout_.words.test);
}

// Builds the same choice as test() without running it. The control-program form is bounded by the
// config-test timeout.
Result<proc::Cmd> ServerProvider::testCommand() const {
  if (!settings_.testCommand.empty()) return shellCommand(settings_.testCommand);
  auto program = stepProgram();
  if (!program) return Fail(program.error());
  return boundedTestCommand(layout_, *program, layout_.words.test, elevated(), std::nullopt);
}

// The pid file's folder, or nothing when the server has no known pid file.
std::vector<std::string> ServerProvider::runtimeFolders() const {
  std::string pid = pidFile();
  if (pid.empty()) return {};
  return {pathutil::Dir(pid)};
}

Result<proc::Cmd> ServerProvider::viewCommand() const {
  // Layouts without view words fall back to the test words.
  return readOnlyTest(layout_.words.view.empty() ? layout_.words.test : layout_.words.view);
}

Result<proc::Cmd> ServerProvider::startTestCommand() const { return readOnlyTest(layout_.words.test); }

Result<proc::Cmd> ServerProvider::readOnlyTest(const std::vector<std::string>& words) const {
  if (!settings_.testCommand.empty()) return shellCommand(settings_.testCommand);
  auto program = stepProgram();
  if (!program) return Fail(program.error());
  std::string pid = pidFile();
  // Isolation is needed only for an elevated step with a known pid file that does not exist, that
  // is, a stopped server. Otherwise the test runs as usual.
  if (!elevated() || pid.empty() || osutil::Lstat(pid)) {
    return boundedTestCommand(layout_, *program, words, elevated(), std::nullopt);
  }
  // A stopped server's test makes its pid file (nginx an empty one, which
  // its next reload refuses) and the logs it names: it runs where those
  // folders are fresh and private, so nothing of it stays.
  std::vector<std::string> folders;
  auto add = [&](std::string dir) {
    // A folder that is not there yet is made in the nearest one that is.
    while (!dir.empty() && !osutil::Stat(dir)) {
      std::string up = pathutil::Dir(dir);
      if (up == dir) return;
      dir = up;
    }
    if (!dir.empty() && dir != "/" && std::find(folders.begin(), folders.end(), dir) == folders.end()) {
      folders.push_back(dir);
    }
  };
  for (const auto& dir : runtimeFolders()) add(dir);
  add(logDir());
  return boundedTestCommand(layout_, *program, words, elevated(), folders);
}

Error ServerProvider::reload() const {
  // A reload applies asynchronously: it is done once the server serves the
  // configuration it read, as far as its pid file lets the workers be told
  // apart.
  std::string pid = pidFile();
  // A signal to a master that is gone reaches nobody: the workers it left
  // keep the configuration they started with.
  if (auto orphans = masterlessServerWorkers(layout_, pid)) {
    // Every orphan worker is listed in the message, comma-separated for reading and
    // space-separated for the kill command.
    std::vector<std::string> pids;
    for (int64_t w : orphans->workers) pids.push_back(std::to_string(w));
    return Errorf("%s's master process is gone (pid %d from %s does not run); its workers (pids %s) still serve the "
                  "configuration they were started with, and no reload reaches them: stop them (%skill %s), then: "
                  "zun run",
                  name_, orphans->master, orphans->pidFile, strfmt::Join(pids, ", "),
                  orphans->othersAccount ? "sudo " : "", strfmt::Join(pids, " "));
  }
  // The generation is taken before the reload, so awaitNewGeneration can tell the new workers
  // apart from the old.
  auto before = currentGeneration(layout_, pid);
  Error err;
  if (!settings_.reloadCommand.empty()) {
    err = shellRun(settings_.reloadCommand);
  } else if (brewFound()) {
    err = runTerminal("brew", {"services", "restart", layout_.brewService});
  } else {
    err = runControl(layout_.words.reload);
  }
  // A failed reload is returned as is. When no generation could be read, as with the Windows
  // definitions, the reload counts as done once its command returns.
  if (err || !before) return err;
  return awaitNewGeneration(name_, layout_, pid, *before);
}

ReloadInvocation ServerProvider::reloadCommand() const {
  // Either a shell line with no words, or an empty line with argv words. When no step program is
  // found, the server's name is the first word.
  if (!settings_.reloadCommand.empty()) return {settings_.reloadCommand, {}};
  if (brewFound()) return {"", {"brew", "services", "restart", layout_.brewService}};
  auto program = stepProgram();
  std::vector<std::string> words = {program ? *program : name_};
  words.insert(words.end(), layout_.words.reload.begin(), layout_.words.reload.end());
  return {"", std::move(words)};
}

Error ServerProvider::start() const {
  // Homebrew, when present, starts the service and nothing is awaited. Otherwise the start words
  // run with start set, and then the server is awaited through its pid file.
  if (brewFound()) return runTerminal("brew", {"services", "start", layout_.brewService});
  if (auto err = runControl(layout_.words.start, true)) return err;
  return awaitServerUp(layout_, name_, pidFile());
}

Result<std::string> ServerProvider::renderService(const render::Vars& vars, const std::string& svcType) const {
  // The template is looked up under the server's name as "<svcType>.conf", for example "php.conf"
  // for svcType "php".
  auto tpl = templates::Get(name_, svcType + ".conf");
  if (!tpl) return Fail(tpl.error());
  return render::Render(*tpl, vars);
}

Result<std::string> ServerProvider::renderServiceConfig(const WriteParams& p) const {
  auto vars = baseVars(p);
  if (!vars) return Fail(vars.error());
  return renderService(*vars, p.SvcType);
}

Error ServerProvider::writeConfig(const WriteParams& p, const std::string& siteFile) const {
  // The custom config and the certificate pair are resolved first, because the host text names
  // them. The text is then marked with the workspace and written together with both.
  auto custom = customConfigFor(name_, sitesAvailable(), p);
  if (!custom) return custom.error();
  auto pair = pairConfigFor(name_, sitesAvailable(), p, true, othersRecords());
  if (!pair) return pair.error();
  auto text = hostText(withPair(p, *pair), *custom);
  if (!text) return text.error();
  return writeHostFile(siteFile, markedText(settings_.workspace, *text), *custom, *pair, settings_.workspace);
}

// Renders the current text first, then every mix of the other custom-config place and the other
// pair place, skipping (0, 0) since that is the first text. Variants that fail to render are
// dropped. In this file WriteConfig uses the result only for its error.
Result<std::vector<std::string>> ServerProvider::renderHostConfig(const WriteParams& p) const {
  auto custom = customConfigFor(name_, sitesAvailable(), p);
  if (!custom) return Fail(custom.error());
  auto pair = pairConfigFor(name_, sitesAvailable(), p, false, othersRecords());
  if (!pair) return Fail(pair.error());
  auto now = hostText(withPair(p, *pair), *custom);
  if (!now) return Fail(now.error());
  std::vector<std::string> texts{markedText(settings_.workspace, *now)};
  // Where root's copies go follows who may change the service's folder and
  // the pair on record at the write: the other place is zun's too.
  std::vector<CustomConfig> customs{*custom};
  // The other custom place exists only when there is a custom source: either the copy folder under
  // the available folder or the source itself.
  if (!custom->source.empty()) {
    CustomConfig other = *custom;
    other.copied = !custom->copied;
    other.included = other.copied ? customCopyDir(sitesAvailable(), p.Host) : custom->source;
    customs.push_back(std::move(other));
  }
  std::vector<PairConfig> pairs{*pair};
  // The other pair place is only for SSL with a pair folder, when the site folder is read as root.
  // With both alternatives present, the loop yields up to 2 × 2 = 4 texts.
  if (p.SSLEnabled && !pair->dir.empty() && serverReadsAsRoot(sitesAvailable())) {
    PairConfig other = *pair;
    other.copied = !pair->copied;
    other.cert = other.copied ? pairCopyFile(pair->dir, "fullchain.pem") : p.SSLCertFile;
    other.key = other.copied ? pairCopyFile(pair->dir, "privkey.pem") : p.SSLKeyFile;
    pairs.push_back(std::move(other));
  }
  for (size_t i = 0; i < customs.size(); ++i) {
    for (size_t j = 0; j < pairs.size(); ++j) {
      if (i == 0 && j == 0) continue;
      if (auto then = hostText(withPair(p, pairs[j]), customs[i])) {
        texts.push_back(markedText(settings_.workspace, *then));
      }
    }
  }
  return texts;
}

}  // namespace zun::hostprovider
