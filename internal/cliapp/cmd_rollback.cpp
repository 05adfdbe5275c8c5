// rollback: resets one service's working tree to its branch on origin,
// throwing away local commits, edits and untracked files, after writing a
// verified archive of the tree as it was. Ignored files, stashes and the
// service's .zun and .env stay.
#include <algorithm>

#include "app.h"
#include "cliapp/deploy.h"
#include "cliapp/deploy_internal.h"
#include "cliapp/source_internal.h"
#include "domainmodel/names.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"

namespace zun::cliapp {

namespace {

// One line per entry of a query's trimmed output; none when it is empty.
int lineCount(const std::string& text) {
  if (text.empty()) return 0;
  return static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
}

}  // namespace

Error DeployModule::cmdRollback(const Words& words) {
  if (words.empty()) {
    usage();
    return errf("rollback target required: <domain>/<service>");
  }
  const std::string& target = words[0];
  auto t = domainmodel::ParseTarget(target);
  if (!t) return t.error();
  if (t->Service.empty()) {
    return errf(
        "zun rollback requires <domain>/<service>, not a bare domain (it would affect every service under it)");
  }
  if (!osutil::Exists("git")) return errf("git is not installed (required for zun rollback)");
  std::string dir = Store.ServiceDir(t->Domain, t->Service);
  if (!osutil::Lstat(pathutil::Join({dir, ".git"}))) return errf("not a git repository: %s", dir);

  auto [branch, branchErr] = gitOutput(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (branchErr || branch.empty() || branch == "HEAD") {
    return errf("could not determine the current branch in %s (detached HEAD?) -- resolve manually with git", dir);
  }
  int changes = lineCount(gitOutput(dir, {"status", "--porcelain"}).first);
  int stashes = lineCount(gitOutput(dir, {"stash", "list"}).first);
  Out->Write(strfmt::Sprintf("This will reset %s to origin/%s, discarding all uncommitted local changes.\n", dir,
                             branch));
  Out->Write(strfmt::Sprintf("  %d uncommitted change(s) in the working tree\n", changes));
  Out->Write(strfmt::Sprintf("  %d existing stash entry/entries (left untouched)\n", stashes));

  flags f = parseFlags(Words(words.begin() + 1, words.end()));
  if (!f.Has("yes") && !f.Has("y")) {
    if (auto err = requireTyped(strfmt::Sprintf("Type YES to roll back %s: ", target), "YES")) return err;
  }

  auto archive = SourceModule(*this).sourceBackup(target, "");
  if (!archive) return errf("backup before rollback failed, aborting: %w", archive.error());
  if (auto err = gitOutput(dir, {"fetch", "origin"}).second) return errf("git fetch failed: %w", err);
  if (auto err = runInFolder(dir, "git", {"reset", "--hard", "origin/" + branch})) {
    return errf("git reset --hard failed: %w", err);
  }
  // The service's own settings (.zun) and secrets (.env) are no part of the
  // repository; a clone keeps them, and so does the clean.
  if (auto err = runInFolder(dir, "git", {"clean", "-fd", "-e", "/.zun", "-e", "/.env"})) {
    return errf("git clean failed: %w", err);
  }
  PHPPoolModule(*this).reapplyPHPPoolAccess(t->Domain, t->Service);

  ok("Rolled back %s to origin/%s", target, branch);
  info("Backup of previous state: %s", *archive);
  if (stashes > 0) {
    info("%d stash entry/entries from before rollback still exist -- review with `git stash list` in %s", stashes, dir);
  }
  if (!confirmYesDefaultNo(strfmt::Sprintf("Deploy %s now?", target))) return {};
  return cmdDeploy({target, "--no-pull", "--force"});
}

}  // namespace zun::cliapp

namespace zun::cliapp::rollbackcmd {
Verdict Run(Context& ctx, const Words& words, bool) { return {false, DeployModule(ctx).cmdRollback(words)}; }
}  // namespace zun::cliapp::rollbackcmd
