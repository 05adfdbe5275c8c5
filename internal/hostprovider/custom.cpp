// The custom-config include of a host file, root's copies of the
// operator's custom config for a server that runs as root, and the copy
// folders' writes, snapshots and removal that the certificate pair's
// copies (paircopy.cpp) share.
#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <optional>

#include "impl.h"
#include "osutil/file.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "proc/proc.h"
#include "strfmt/strfmt.h"

namespace zun::hostprovider {

namespace {

constexpr std::string_view kCopyPrefix = ".zun-snippets__";
constexpr std::string_view kPairPrefix = ".zun-certs__";
// Inside a pair's copy folder: the link the host file's paths go through,
// and the prefix of the folders it names in turn.
constexpr std::string_view kLiveLink = "live";
constexpr std::string_view kGeneration = "pair.";
// A custom-config file is a few directives; the folder's files together
// stay far below this.
constexpr size_t kMaxSnippet = 1 << 20;
constexpr size_t kMaxSnippets = 16 << 20;

// The names the include's "*.conf" takes: the shell pattern leaves hidden
// names out.
bool snippetName(const std::string& name) {
  return name.size() > 5 && name.front() != '.' && strfmt::HasSuffix(name, ".conf");
}

// The operator's files, read with this run's (the operator's) rights:
// regular files only, each and all bounded. A link is refused rather than
// followed or passed over: a directive the operator put there and that is
// silently not served (an access rule) would be worse than the refusal.
Result<std::vector<CopiedFile>> readSnippets(const std::string& server, const std::string& dir) {
  std::vector<CopiedFile> out;
  auto info = osutil::Lstat(dir);
  if (!info) {
    if (errors::IsNotExist(info.error())) return out;
    return Fail(info.error());
  }
  auto refuse = [&](const std::string& path) {
    return Fail(notRegularForRoot(path, server, "reads copies of the custom config, which are made of"));
  };
  if (info->isSymlink || !info->isDir) return refuse(dir);
  auto entries = osutil::ReadDir(dir);
  if (!entries) return Fail(entries.error());
  size_t total = 0;
  for (const auto& e : *entries) {
    if (!snippetName(e.name)) continue;
    std::string path = pathutil::Join({dir, e.name});
    if (e.isSymlink || !e.isRegular) return refuse(path);
    auto data = osutil::ReadRegularFile(path, kMaxSnippet);
    if (!data) return Fail(data.error());
    total += data->size();
    if (total > kMaxSnippets) return Fail(Errorf("the custom config in %s is larger than %d bytes in all", dir, kMaxSnippets));
    out.push_back({e.name, std::move(*data), 0644, false});
  }
  return out;
}

// Whether an account other than root can change the folder or a file in it.
bool changeableByOthers(const std::string& dir) {
  if (rootstep::NonRootCanChange(dir)) return true;
  auto entries = osutil::ReadDir(dir);
  if (!entries) return false;
  return std::any_of(entries->begin(), entries->end(), [&](const osutil::DirEntry& e) {
    return rootstep::NonRootCanChange(pathutil::Join({dir, e.name}));
  });
}

// What this run knows of the copies it cannot read itself (a key copy,
// root's alone): each one's content before the run first replaced or
// removed it (read then with root rights, after the run's consent), and
// what the run last wrote there; a snapshot and its restore go by these.
struct RootOnlyFile {
  std::optional<std::string> before;
  std::optional<std::string> now;
};
std::map<std::string, RootOnlyFile>& rootOnlyFiles() {
  static std::map<std::string, RootOnlyFile> files;
  return files;
}

// Keeps what a copy this run may not read held before the run changes it.
Error keepBeforeChange(const std::string& path) {
  if (rootstep::IsRoot()) return {};
  auto data = osutil::ReadRegularFile(path, kMaxSnippet);
  if (data || !errors::IsPermission(data.error())) return {};
  auto& known = rootOnlyFiles()[path];
  if (known.before || known.now) return {};
  auto held = osutil::ReadFilePrivileged(path);
  if (!held) return held.error();
  known.before = std::move(*held);
  return {};
}

bool isPairDir(const std::string& dir) { return strfmt::HasPrefix(pathutil::Base(dir), kPairPrefix); }

// The generation folder a pair's link names. Only a generation inside
// the folder counts: a link found naming a path or "..", which no run
// made, is replaced by the next fill, and what it names is left alone.
std::optional<std::string> liveGeneration(const std::string& dir) {
  std::string live = pathutil::Join({dir, std::string(kLiveLink)});
  auto info = osutil::Lstat(live);
  if (!info || !info->isSymlink) return std::nullopt;
  auto target = osutil::Readlink(live);
  if (!target || target->size() <= kGeneration.size() || !strfmt::HasPrefix(*target, kGeneration) ||
      target->find('/') != std::string::npos) {
    return std::nullopt;
  }
  return *target;
}

// The folder whose files a copy folder serves: a pair's live generation,
// or the folder itself.
std::string servedFolder(const std::string& dir) {
  if (!isPairDir(dir) || !liveGeneration(dir)) return dir;
  return pathutil::Join({dir, std::string(kLiveLink)});
}

Error removeTrees(const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  auto removal = osutil::RemoveTreesPrivileged(paths);
  if (removal.elevated) return Errorf("cannot remove %s: %w", paths[0], removal.elevated);
  if (!removal.left.empty()) return Errorf("cannot remove %s: %w", removal.left[0].path, removal.left[0].err);
  return {};
}

Error removeCopyDir(const std::string& dir) {
  if (!osutil::Lstat(dir)) return {};
  std::string served = servedFolder(dir);
  if (auto entries = osutil::ReadDir(served)) {
    for (const auto& e : *entries) {
      if (auto err = keepBeforeChange(pathutil::Join({served, e.name}))) return err;
    }
  }
  return removeTrees({dir});
}

// Makes the copy folder hold exactly the files, root's, each with its mode;
// a file kept as found (asFound) stays as it is. A copy that is already
// right is not written again.
Error fillCopyDir(const std::string& dir, const std::vector<CopiedFile>& files) {
  if (files.empty()) return removeCopyDir(dir);
  if (auto err = osutil::EnsureDir(dir)) return err;
  auto entries = osutil::ReadDir(dir);
  if (!entries) return entries.error();
  for (const auto& e : *entries) {
    bool kept = std::any_of(files.begin(), files.end(), [&](const CopiedFile& f) { return f.name == e.name; });
    if (kept) continue;
    std::string path = pathutil::Join({dir, e.name});
    if (auto err = keepBeforeChange(path)) return err;
    if (auto err = osutil::RemoveFilePrivileged(path)) return err;
  }
  for (const auto& f : files) {
    if (f.asFound) continue;
    std::string path = pathutil::Join({dir, f.name});
    auto info = osutil::Lstat(path);
    auto known = rootOnlyFiles().find(path);
    if (info && info->isRegular && (info->mode & 07777) == f.mode) {
      if (auto now = osutil::ReadRegularFile(path, kMaxSnippet); now && *now == f.data) continue;
      if (known != rootOnlyFiles().end() && known->second.now == f.data) continue;
    }
    if (info) {
      if (auto err = keepBeforeChange(path)) return err;
    }
    if (auto err = osutil::WriteFilePrivileged(path, f.data, osutil::WriteSpec{f.mode, true, false})) return err;
    if (!rootstep::IsRoot() && (f.mode & 0044) == 0) rootOnlyFiles()[path].now = f.data;
  }
  return {};
}

// What a copy this run may not read holds, as far as the run knows: what
// it wrote there last, else what it held when the run read it with root's
// rights.
std::optional<std::string> knownContent(const std::string& path) {
  auto known = rootOnlyFiles().find(path);
  if (known == rootOnlyFiles().end()) return std::nullopt;
  return known->second.now ? known->second.now : known->second.before;
}

// Whether the copy at path already holds f (as fillCopyDir judges it).
bool holdsAlready(const std::string& path, const CopiedFile& f) {
  auto info = osutil::Lstat(path);
  if (!info || !info->isRegular || (info->mode & 07777) != f.mode) return false;
  if (auto now = osutil::ReadRegularFile(path, kMaxSnippet); now && *now == f.data) return true;
  return knownContent(path) == f.data;
}

// Root's copy of a pair: the files lie in a generation folder that the
// link "live" names, and the host file's paths go through the link. A
// change fills a new generation whole and then turns the link in one
// rename, so that root's server meets the old pair or the new one, never
// a new chain with an old key, wherever a run is stopped or killed.
Error fillPairDir(const std::string& dir, std::vector<CopiedFile> files) {
  if (files.empty()) return removeCopyDir(dir);
  std::string live = pathutil::Join({dir, std::string(kLiveLink)});
  std::optional<std::string> current = liveGeneration(dir);
  // The live key copy, root's alone, is read with root's rights (the run
  // has consented) before it is judged, so that a copy already right is
  // not filled again.
  for (const auto& f : files) {
    std::string path = pathutil::Join({live, f.name});
    if (current && osutil::Lstat(path)) {
      if (auto err = keepBeforeChange(path)) return err;
    }
  }
  if (current && std::all_of(files.begin(), files.end(), [&](const CopiedFile& f) {
        return f.asFound || holdsAlready(pathutil::Join({live, f.name}), f);
      })) {
    return {};
  }
  for (auto& f : files) {
    if (!f.asFound) continue;
    // Kept as found: the new generation takes what the live one holds.
    std::string path = pathutil::Join({live, f.name});
    if (auto known = knownContent(path)) {
      f.data = std::move(*known);
    } else {
      auto held = osutil::ReadFilePrivileged(path);
      if (!held) return held.error();
      f.data = std::move(*held);
    }
    f.asFound = false;
  }
  if (auto err = osutil::EnsureDir(dir)) return err;
  // What a run stopped before its turn of the link left, and the files of
  // the folder's first form, which an earlier host file may still name.
  auto entries = osutil::ReadDir(dir);
  if (!entries) return entries.error();
  int next = 1;
  std::vector<std::string> stale;
  for (const auto& e : *entries) {
    if (e.name == kLiveLink || (current && e.name == *current)) continue;
    if (e.name == "fullchain.pem" || e.name == "privkey.pem") continue;
    stale.push_back(pathutil::Join({dir, e.name}));
  }
  if (current) {
    int n = 0;
    const char* digits = current->c_str() + kGeneration.size();
    auto parsed = std::from_chars(digits, current->c_str() + current->size(), n);
    if (parsed.ec == std::errc() && n >= 1 && n < std::numeric_limits<int>::max()) next = n + 1;
  }
  std::string generation = std::string(kGeneration) + std::to_string(next);
  if (auto err = removeTrees(stale)) return err;
  std::string folder = pathutil::Join({dir, generation});
  if (auto err = osutil::EnsureDir(folder)) return err;
  for (const auto& f : files) {
    std::string path = pathutil::Join({folder, f.name});
    if (auto err = osutil::WriteFilePrivileged(path, f.data, osutil::WriteSpec{f.mode, true, false})) return err;
  }
#ifdef _WIN32
  return Errorf("cannot link %s: no copies of a pair are made on Windows", live);
#else
  if (auto err = rootstep::SymlinkElevated(generation, live)) return err;
#endif
  for (const auto& f : files) {
    if (!rootstep::IsRoot() && (f.mode & 0044) == 0) rootOnlyFiles()[pathutil::Join({live, f.name})].now = f.data;
  }
  // The earlier generation, which nothing names now.
  if (current) return removeTrees({pathutil::Join({dir, *current})});
  return {};
}

bool copyFolderName(const std::string& name, std::string_view prefix) {
  return name.size() > prefix.size() && strfmt::HasPrefix(name, prefix);
}

std::string copyFolder(std::string_view prefix, const std::string& siteFolder, const std::string& host) {
  return pathutil::Join({siteFolder, std::string(prefix) + strfmt::ReplaceAll(host, "*", "%")});
}

}  // namespace

Error notRegularForRoot(const std::string& path, const std::string& server, std::string_view takes) {
  return Errorf("%s is not a regular file (a symbolic link or another kind of file): %s runs as root here and %s "
                "regular files only; put the file itself there",
                path, server, std::string(takes));
}

std::string customCopyDir(const std::string& siteFolder, const std::string& host) {
  return copyFolder(kCopyPrefix, siteFolder, host);
}

std::string pairCopyDir(const std::string& siteFolder, const std::string& host) {
  return copyFolder(kPairPrefix, siteFolder, host);
}

std::string pairCopyFile(const std::string& dir, std::string_view name) {
  return pathutil::Join({dir, kLiveLink, name});
}

bool isCustomCopyName(const std::string& name) {
  return copyFolderName(name, kCopyPrefix) || copyFolderName(name, kPairPrefix);
}

bool customConfigCopied(const std::string& sitesAvailable, const std::string& source) {
  return serverReadsAsRoot(sitesAvailable) && changeableByOthers(source);
}

namespace {

// Folders whose files the system reads as its configuration or runs: no
// server's log files belong there, whoever named the folder.
bool systemFolder(const std::string& dir) {
  for (const char* top : {"/etc", "/usr", "/boot", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/dev",
                          "/proc", "/sys", "/var/spool", "/var/lib"}) {
    std::string t = top;
    if (dir == t || strfmt::HasPrefix(dir, t + "/")) return true;
  }
  return false;
}

}  // namespace

Error checkLogFolder(const std::string& server, const std::string& sitesAvailable, const std::string& dir) {
  std::string key = strfmt::ToUpper(server) + "_LOG_DIR";
  // A log folder is a folder: the server reads a pipe ("|...") there as a
  // program to run, and a relative path from wherever it started.
  std::string plain = dir.size() > 1 && (dir.back() == '/' || dir.back() == pathutil::Separator)
                          ? dir.substr(0, dir.size() - 1)
                          : dir;
  if (!pathutil::IsAbs(dir) || dir.find('|') != std::string::npos || pathutil::Clean(plain) != plain) {
    return Errorf("the %s log folder %q is not an absolute, plain folder path (no pipe, no relative part); set %s to "
                  "one",
                  server, dir, key);
  }
  if (!serverReadsAsRoot(sitesAvailable)) return {};
  // The master opens its log files there as root, through any link
  // planted there, and appends request text to them: the folder must be
  // one made by root for logs.
  auto refuse = [&](const std::string& why) {
    return Errorf("the %s log folder %s %s, and %s opens its log files there as root (its site folder %s is root's); "
                  "set %s to a folder only root can change, made for logs (mode 0755 or tighter, outside the "
                  "system's configuration and program folders)",
                  server, dir, why, server, sitesAvailable, key);
  };
  if (systemFolder(dir)) return refuse("is one of the system's configuration or program folders");
  // A folder not made yet is root's only where no other account may add
  // an entry on its way (a sticky folder such as /tmp lets every account
  // make it); the server's own test then tells that it is missing.
  std::string at = dir;
  auto info = osutil::Lstat(at);
  while (!info && errors::IsNotExist(info.error()) && pathutil::Dir(at) != at) {
    at = pathutil::Dir(at);
    info = osutil::Lstat(at);
  }
  if (!info) return refuse("cannot be examined");
  if (info->isSymlink || !info->isDir) return refuse(at == dir ? "is not a folder" : "lies below no folder of root's");
  if (info->uid != 0 || (info->mode & 0022) != 0 || rootstep::NonRootCanChange(dir)) {
    return refuse("can be changed by an account other than root");
  }
  return {};
}

Result<CustomConfig> customConfigFor(const std::string& server, const std::string& sitesAvailable,
                                     const WriteParams& p) {
  CustomConfig c;
  if (p.CustomConfigBaseDir.empty()) return c;
  c.source = pathutil::Join({p.CustomConfigBaseDir, server});
  c.included = c.source;
  if (!customConfigCopied(sitesAvailable, c.source)) return c;
  c.copied = true;
  c.included = customCopyDir(sitesAvailable, p.Host);
  if (auto err = checkConfigText("custom-config copy folder", c.included)) return Fail(err);
  if (auto err = checkNoVariable(server, "custom-config copy folder", c.included)) return Fail(err);
  // A run as root asks no one: it takes nothing of the operator's.
  c.take = !rootstep::IsRoot();
  if (!c.take) return c;
  auto files = readSnippets(server, c.source);
  if (!files) return Fail(files.error());
  c.files = std::move(*files);
  return c;
}

Error writeHostFile(const std::string& siteFile, const std::string& text, const CustomConfig& custom,
                    const PairConfig& pair, const std::string& workspace) {
  CopyFolder before, pairBefore;
  if (custom.take) snapshotCopies(custom.included, before);
  // A copy of the pair that the file no longer names goes with this write.
  bool pairGoes = !pair.copied && !pair.dir.empty() && osutil::Lstat(pair.dir).has_value();
  if (pair.take || pairGoes) snapshotCopies(pair.dir, pairBefore);
  std::vector<std::string> copying;
  bool adds = false;
  if (custom.take && !custom.files.empty()) {
    std::vector<std::string> taken;
    for (const auto& f : custom.files) taken.push_back(pathutil::Join({custom.source, f.name}));
    copying.push_back(strfmt::Sprintf("copy the custom config %s for it", strfmt::Join(taken, ", ")));
    // A file new to root's copies is asked about even after the run's
    // consent to another step (the hosts file, a pool): that answer did
    // not name what a process of the operator's may have put there.
    auto isNew = [&](const CopiedFile& f) {
      return std::none_of(before.files.begin(), before.files.end(),
                          [&](const CopiedFile& c) { return c.name == f.name && !c.asFound && c.data == f.data; });
    };
    adds = !before.read || std::any_of(custom.files.begin(), custom.files.end(), isNew);
  }
  if (pair.take) {
    copying.push_back(strfmt::Sprintf("copy the certificate pair %s, %s for root", pair.certFrom, pair.keyFrom));
  } else if (pairGoes) {
    copying.push_back(strfmt::Sprintf("remove root's copy of its certificate pair %s", pair.dir));
  }
  if (!copying.empty()) {
    std::string step = copying.size() == 1 ? strfmt::Sprintf("write %s and %s", siteFile, copying[0])
                                           : strfmt::Sprintf("write %s, %s and %s", siteFile, copying[0], copying[1]);
    std::string asked = strfmt::EscapeControls(step);
    if (auto err = adds ? rootstep::ConfirmElevationAnew(asked) : rootstep::ConfirmElevation(asked)) {
      return Errorf("cannot write %s: %w (%s)", siteFile, err, osutil::kElevationHint);
    }
  }
  // The custom-config copies are refilled one file at a time: a run
  // stopped from the terminal between two of them would leave root's
  // server half a change. The signal waits until the copies are whole
  // again, the new ones or, after a failed step, the old ones.
  proc::HoldTermination hold;
  Error err;
  if (custom.take) err = fillCopyDir(custom.included, withMarkFile(workspace, custom.files));
  if (!err && pair.take) err = fillPairDir(pair.dir, withMarkFile(workspace, pair.files));
  if (!err && pairGoes) err = removeCopyDir(pair.dir);
  if (!err) err = osutil::WriteFilePrivileged(siteFile, text);
  if (err) {
    if (custom.take) restoreCopies(before);
    if (pair.take || pairGoes) restoreCopies(pairBefore);
  }
  return err;
}

void snapshotCopies(const std::string& dir, CopyFolder& s) {
  s.dir = dir;
  s.files.clear();
  s.found = osutil::Lstat(dir).has_value();
  s.read = false;
  if (!s.found) return;
  std::string served = servedFolder(dir);
  auto entries = osutil::ReadDir(served);
  if (!entries) return;
  for (const auto& e : *entries) {
    std::string path = pathutil::Join({served, e.name});
    auto info = osutil::Lstat(path);
    if (!info) return;
    CopiedFile f{e.name, "", info->mode & 07777, false};
    auto data = osutil::ReadRegularFile(path, kMaxSnippet);
    if (data) {
      f.data = std::move(*data);
    } else if (!errors::IsPermission(data.error())) {
      return;
    } else if (auto known = rootOnlyFiles().find(path); known != rootOnlyFiles().end() && known->second.now) {
      f.data = *known->second.now;
    } else {
      f.asFound = true;
    }
    s.files.push_back(std::move(f));
  }
  s.read = true;
}

Error restoreCopies(const CopyFolder& s) {
  if (s.dir.empty()) return {};
  if (!s.found) return removeCopyDir(s.dir);
  if (!s.read) {
    return Errorf("cannot restore %s: its previous content was not readable when the change started", s.dir);
  }
  std::vector<CopiedFile> files = s.files;
  for (auto& f : files) {
    if (!f.asFound) continue;
    // Replaced or removed since: what it held before the run goes back.
    auto known = rootOnlyFiles().find(pathutil::Join({servedFolder(s.dir), f.name}));
    if (known == rootOnlyFiles().end() || !known->second.before) continue;
    f.data = *known->second.before;
    f.asFound = false;
  }
  if (isPairDir(s.dir)) return fillPairDir(s.dir, files);
  return fillCopyDir(s.dir, files);
}

// ---- the provider's part ----

bool Provider::CustomConfigCopied(const WriteParams& p) const {
  if (p.CustomConfigBaseDir.empty()) return false;
  return customConfigCopied(impl_->sitesAvailable(), pathutil::Join({p.CustomConfigBaseDir, Name}));
}

Error removeCopyFolders(const std::vector<std::string>& dirs) {
  for (const auto& dir : dirs) {
    if (auto err = removeCopyDir(dir)) return err;
  }
  return {};
}

Error Provider::RemoveCustomCopies(const std::string& host, std::vector<std::string>* leftAlone) const {
  if (auto err = checkHostForPath(host)) return err;
  auto copies = OwnCopyFolders(host, leftAlone);
  if (auto err = ConfirmRemoval(copies)) return err;
  return removeCopyFolders(copies);
}

std::vector<std::string> Provider::OrphanCustomCopies(std::vector<std::string>* leftAlone) const {
  std::vector<std::string> out;
  std::string dir = impl_->sitesAvailable();
  auto entries = osutil::ReadDir(dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (!isCustomCopyName(e.name)) continue;
    size_t prefix = copyFolderName(e.name, kCopyPrefix) ? kCopyPrefix.size() : kPairPrefix.size();
    std::string host = strfmt::ReplaceAll(e.name.substr(prefix), "%", "*");
    bool served = std::any_of(entries->begin(), entries->end(), [&](const osutil::DirEntry& f) {
      return strfmt::EqualFold(f.name, impl_->hostConfigName(host));
    });
    if (served) continue;
    std::string path = pathutil::Join({dir, e.name});
    SortByAuthor(path, CopyFolderAuthor(path), out, leftAlone);
  }
  return out;
}

}  // namespace zun::hostprovider
