// The workspace folder tree: which folders exist, who owns them, and
// host.env.
#include <algorithm>

#include "cliapp/workspace_tree.h"
#include "cliapp/engine_uses.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"

namespace zun::cliapp {

std::vector<std::string> WorkspaceTree::rootDirs() const {
  std::string acme = Cfg.ACME;
  return {Cfg.ZunHome,
          Cfg.Domains,
          Cfg.Backups,
          Cfg.Configs,
          pathutil::Join({Cfg.Configs, "database"}),
          Cfg.Logs,
          Cfg.SSL,
          acme,
          pathutil::Join({acme, ".well-known"}),
          pathutil::Join({acme, ".well-known", "acme-challenge"}),
          pathutil::Join({Cfg.ZunHome, "tmp"}),
          pathutil::Join({Cfg.ZunHome, "scripts"}),
          pathutil::Join({Cfg.ZunHome, "bin"})};
}

Error WorkspaceTree::ensureRootDirs() {
  for (const auto& dir : rootDirs()) {
    if (auto err = osutil::EnsureDir(dir)) return err;
    // Before anything is made inside it, so the whole tree inherits it.
    if (dir == Cfg.ZunHome) {
      if (auto err = osutil::SecureWorkspaceRoot(dir)) return err;
    }
    if (auto err = osutil::EnsureOwnedBy(dir, Cfg.OperatorUser)) return err;
  }
  std::string provider = Cfg.HostProvider.empty() ? "nginx" : Cfg.HostProvider;
  return config::SaveHostEnv(pathutil::Join({Cfg.Configs, "host.env"}), provider);
}

std::vector<std::string> WorkspaceTree::sweepDirs() const {
  std::vector<std::string> out;
  for (const auto& dir : rootDirs()) {
    if (dir == Cfg.ZunHome) continue;
    // Textual comparison on purpose: a root written with a trailing "/"
    // has no direct children here.
    if (pathutil::Dir(dir) == Cfg.ZunHome) out.push_back(dir);
  }
  return out;
}

std::vector<uint32_t> WorkspaceTree::treeOwnerUIDs() const {
  std::vector<std::string> paths = {Cfg.ZunHome};
  for (const auto& dir : sweepDirs()) {
    if (dirExists(dir)) paths.push_back(dir);
  }
  std::vector<uint32_t> uids;
  for (const auto& p : paths) {
    auto owner = osutil::FileOwner(p);
    if (!owner) continue;
    if (std::find(uids.begin(), uids.end(), owner->uid) == uids.end()) uids.push_back(owner->uid);
  }
  return uids;
}

// The operator-account steps have nothing to do on this platform.
void WorkspaceTree::setupOperatorAccount() {}
Error WorkspaceTree::applyOperatorAccount() { return {}; }
Error WorkspaceTree::alignTreeOwnership(const std::vector<uint32_t>&) { return {}; }

}  // namespace zun::cliapp
