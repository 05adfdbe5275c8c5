// The source family's own parts: its module over the run's context, the
// tree and archive steps, and the git calls deploy, rollback and the reports
// share.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cliapp/context.h"
#include "cliapp/engine_uses.h"
#include "gitignore/gitignore.h"
#include "osutil/file.h"
#include "osutil/osutil.h"

namespace zun::cliapp {

// Takes the warning lines of a step that goes on past what it cannot do.
using LineSink = std::function<void(const std::string&)>;

// ---- source trees and archives ----
bool excluded(const std::string& relPath, const std::vector<std::string>& patterns);
// Archives src into the open file out, leaving out what the exclude list
// or the ignore matcher (may be null) selects; entries that are left out
// for being links or special files are reported through warn. progress
// (may be null) hears of every write.
Error zipDir(const std::string& src, osutil::File& out, osutil::WriteProgress* progress,
             const std::vector<std::string>& excludePatterns, const gitignore::Matcher* gi,
             const LineSink& warn);
// Reads the archive once, first byte to last, and checks all of it.
Error verifyZip(osutil::File& in);
// Puts the tree tmp in the place of dest, keeping dest when that fails;
// what could not be removed afterwards (dest's old tree, a partial copy) is
// told through warn.
Error replaceDir(const std::string& tmp, const std::string& dest, const LineSink& warn);
// A rename, or a copy and removal across file systems.
Error moveDir(const std::string& src, const std::string& dest, const LineSink& warn);
Error copyDir(const std::string& src, const std::string& dest);
Error copyFile(const std::string& src, const std::string& dest, uint32_t mode);

// ---- git ----
// One git query in dir: its trimmed standard output (also when it fails)
// and the run error ("exit status N"); standard error is not shown. With
// timeoutMs, a git that has not ended by then is killed and fails.
// input: what git reads on its standard input (none: the null device).
std::pair<std::string, Error> gitOutput(const std::string& dir, const Words& args, int timeoutMs = 0,
                                        const std::optional<std::string>& input = std::nullopt);
// git pull in dir; with stash, local changes are parked before and put
// back after. rollbackTarget names the target in the recovery hint.
Error gitPull(const std::string& dir, const std::string& rollbackTarget, bool stash);

class SourceModule : public Context {
 public:
  explicit SourceModule(const Context& ctx) : Context(ctx) {}
  Error cmdSource(const Words& words);
  // Writes and verifies the zip archive of a service or domain folder;
  // gitignoreOverride is "enable", "disable" or "" (the domain's setting).
  Result<std::string> sourceBackup(const std::string& target, const std::string& gitignoreOverride);
  Error sourceClone(const std::string& target, const Words& rest);
  Error preserveDotEnv(const std::string& dest, const std::string& tmp);
  Error preserveDotZun(const std::string& dest, const std::string& tmp);
  Error offerCloneDeploy(const std::string& domain, const std::string& service, const std::string& target);
};

}  // namespace zun::cliapp
