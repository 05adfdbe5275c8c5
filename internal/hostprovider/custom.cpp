// The custom-config include of a host file, and root's copies of the
// operator's custom config for a server that runs as root.
#include <algorithm>

#include "impl.h"
#include "osutil/file.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "strfmt/strfmt.h"

namespace zun::hostprovider {

namespace {

constexpr std::string_view kCopyPrefix = ".zun-snippets__";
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
Result<std::vector<snippetFile>> readSnippets(const std::string& server, const std::string& dir) {
  std::vector<snippetFile> out;
  auto info = osutil::Lstat(dir);
  if (!info) {
    if (errors::IsNotExist(info.error())) return out;
    return Fail(info.error());
  }
  auto refuse = [&](const std::string& path) {
    return Fail(Errorf("%s is not a regular file (a symbolic link or another kind of file): %s runs as root here and "
                       "reads copies of the custom config, which are made of regular files only; put the file itself "
                       "there",
                       path, server));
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
    out.push_back({e.name, std::move(*data)});
  }
  return out;
}

// Whether an account other than root can change the folder or a file in it.
bool changeableByOthers(const std::string& dir) {
  if (osutil::NonRootCanChange(dir)) return true;
  auto entries = osutil::ReadDir(dir);
  if (!entries) return false;
  return std::any_of(entries->begin(), entries->end(), [&](const osutil::DirEntry& e) {
    return osutil::NonRootCanChange(pathutil::Join({dir, e.name}));
  });
}

Error removeCopyDir(const std::string& dir) {
  if (!osutil::Lstat(dir)) return {};
  auto removal = osutil::RemoveTreesPrivileged({dir});
  if (removal.elevated) return Errorf("cannot remove %s: %w", dir, removal.elevated);
  if (!removal.left.empty()) return Errorf("cannot remove %s: %w", removal.left[0].path, removal.left[0].err);
  return {};
}

// Makes the copy folder hold exactly the files, root's, mode 0644; none
// takes the folder away. A copy that is already right is not written again.
Error fillCopyDir(const std::string& dir, const std::vector<snippetFile>& files) {
  if (files.empty()) return removeCopyDir(dir);
  if (auto err = osutil::EnsureDir(dir)) return err;
  auto entries = osutil::ReadDir(dir);
  if (!entries) return entries.error();
  for (const auto& e : *entries) {
    bool kept = std::any_of(files.begin(), files.end(), [&](const snippetFile& f) { return f.name == e.name; });
    if (kept) continue;
    if (auto err = osutil::RemoveFilePrivileged(pathutil::Join({dir, e.name}))) return err;
  }
  for (const auto& f : files) {
    std::string path = pathutil::Join({dir, f.name});
    auto info = osutil::Lstat(path);
    if (info && info->isRegular && (info->mode & 07777) == 0644) {
      if (auto now = osutil::ReadRegularFile(path, kMaxSnippet); now && *now == f.data) continue;
    }
    if (auto err = osutil::WriteFilePrivileged(path, f.data, osutil::WriteSpec{0644, true, false})) return err;
  }
  return {};
}

std::vector<snippetFile> recorded(const HostConfigSnapshot& s) {
  std::vector<snippetFile> files;
  for (const auto& [name, data] : s.copies) files.push_back({name, data});
  return files;
}

}  // namespace

std::string customCopyDir(const std::string& siteFolder, const std::string& host) {
  return pathutil::Join({siteFolder, std::string(kCopyPrefix) + strfmt::ReplaceAll(host, "*", "%")});
}

bool isCustomCopyName(const std::string& name) {
  return name.size() > kCopyPrefix.size() && strfmt::HasPrefix(name, kCopyPrefix);
}

bool customConfigCopied(const std::string& sitesAvailable, const std::string& source) {
  return serverReadsAsRoot(sitesAvailable) && changeableByOthers(source);
}

Error checkLogFolder(const std::string& server, const std::string& sitesAvailable, const std::string& dir) {
  if (!serverReadsAsRoot(sitesAvailable) || !osutil::NonRootCanChange(dir)) return {};
  return Errorf("the %s log folder %s can be changed by an account other than root, and %s opens its log files there "
                "as root (its site folder %s is root's); set %s_LOG_DIR to a folder only root can change",
                server, dir, server, sitesAvailable, strfmt::ToUpper(server));
}

Result<customConfig> customConfigFor(const std::string& server, const std::string& sitesAvailable,
                                     const WriteParams& p) {
  customConfig c;
  if (p.CustomConfigBaseDir.empty()) return c;
  c.source = pathutil::Join({p.CustomConfigBaseDir, server});
  c.included = c.source;
  if (!customConfigCopied(sitesAvailable, c.source)) return c;
  c.copied = true;
  c.included = customCopyDir(sitesAvailable, p.Host);
  if (auto err = checkConfigText("custom-config copy folder", c.included)) return Fail(err);
  if (auto err = checkNoVariable(server, "custom-config copy folder", c.included)) return Fail(err);
  // A run as root asks no one: it takes nothing of the operator's.
  c.take = !osutil::IsRoot();
  if (!c.take) return c;
  auto files = readSnippets(server, c.source);
  if (!files) return Fail(files.error());
  c.files = std::move(*files);
  return c;
}

Error writeHostFile(const std::string& siteFile, const std::string& text, const customConfig& custom) {
  HostConfigSnapshot before;
  if (custom.take) {
    snapshotCopies(custom.included, before);
    if (!custom.files.empty()) {
      std::vector<std::string> taken;
      for (const auto& f : custom.files) taken.push_back(pathutil::Join({custom.source, f.name}));
      std::string step = strfmt::Sprintf("write %s and copy the custom config %s for it", siteFile,
                                         strfmt::Join(taken, ", "));
      // A file new to root's copies is asked about even after the run's
      // consent to another step (the hosts file, a pool): that answer did
      // not name what a process of the operator's may have put there.
      auto isNew = [&](const snippetFile& f) {
        return std::none_of(before.copies.begin(), before.copies.end(),
                            [&](const auto& c) { return c.first == f.name && c.second == f.data; });
      };
      bool adds = !before.copiesRead || std::any_of(custom.files.begin(), custom.files.end(), isNew);
      std::string asked = strfmt::EscapeControls(step);
      if (auto err = adds ? osutil::ConfirmElevationAnew(asked) : osutil::ConfirmElevation(asked)) {
        return Errorf("cannot write %s: %w (%s)", siteFile, err, osutil::kElevationHint);
      }
    }
    if (auto err = fillCopyDir(custom.included, custom.files)) {
      restoreCopies(before);
      return err;
    }
  }
  Error err = osutil::WriteFilePrivileged(siteFile, text);
  if (err && custom.take) restoreCopies(before);
  return err;
}

void snapshotCopies(const std::string& dir, HostConfigSnapshot& s) {
  s.copiesDir = dir;
  s.copies.clear();
  s.copiesFound = osutil::Lstat(dir).has_value();
  s.copiesRead = false;
  if (!s.copiesFound) return;
  auto entries = osutil::ReadDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    auto data = osutil::ReadRegularFile(pathutil::Join({dir, e.name}), kMaxSnippet);
    if (!data) return;
    s.copies.emplace_back(e.name, std::move(*data));
  }
  s.copiesRead = true;
}

Error restoreCopies(const HostConfigSnapshot& s) {
  if (s.copiesDir.empty()) return {};
  if (!s.copiesFound) return removeCopyDir(s.copiesDir);
  if (!s.copiesRead) {
    return Errorf("cannot restore %s: its previous content was not readable when the change started", s.copiesDir);
  }
  return fillCopyDir(s.copiesDir, recorded(s));
}

// ---- the provider's part ----

bool Provider::CustomConfigCopied(const WriteParams& p) const {
  if (p.CustomConfigBaseDir.empty()) return false;
  return customConfigCopied(impl_->sitesAvailable(), pathutil::Join({p.CustomConfigBaseDir, Name}));
}

Error Provider::RemoveCustomCopies(const std::string& host) const {
  if (auto err = checkHostForPath(host)) return err;
  std::string dir = impl_->sitesAvailable();
  auto entries = osutil::ReadDir(dir);
  if (!entries) return {};
  std::string name = pathutil::Base(customCopyDir(dir, host));
  for (const auto& e : *entries) {
    if (!strfmt::EqualFold(e.name, name)) continue;
    if (auto err = removeCopyDir(pathutil::Join({dir, e.name}))) return err;
  }
  return {};
}

std::vector<std::string> Provider::OrphanCustomCopies() const {
  std::vector<std::string> out;
  std::string dir = impl_->sitesAvailable();
  auto entries = osutil::ReadDir(dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (!isCustomCopyName(e.name)) continue;
    std::string host = strfmt::ReplaceAll(e.name.substr(kCopyPrefix.size()), "%", "*");
    bool served = std::any_of(entries->begin(), entries->end(), [&](const osutil::DirEntry& f) {
      return strfmt::EqualFold(f.name, impl_->hostConfigName(host));
    });
    if (!served) out.push_back(pathutil::Join({dir, e.name}));
  }
  return out;
}

}  // namespace zun::hostprovider
