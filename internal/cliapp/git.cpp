// The two ways commands talk to git in a working tree: one quiet query whose
// output is read, and a pull that can park local changes in a stash.
#include "app.h"
#include "cliapp/source_internal.h"
#include "proc/proc.h"

namespace zun::cliapp {

std::pair<std::string, Error> gitOutput(const std::string& dir, const Words& args, int timeoutMs,
                                        const std::optional<std::string>& input) {
  proc::Cmd cmd;
  cmd.timeoutMs = timeoutMs;
  cmd.program = "git";
  cmd.args = args;
  cmd.dir = dir;
  cmd.in = input ? proc::Input::Bytes : proc::Input::Null;
  if (input) cmd.input = *input;
  cmd.out = proc::Output::Capture;
  cmd.err = proc::Output::Null;
  auto r = proc::Run(cmd);
  return {std::string(strfmt::TrimSpace(r.out)), r.err};
}

namespace {

// The commit refs/stash names, or "" when there is no stash. Compared
// before and after the push, it tells whether a stash was made whatever
// language git speaks.
std::string stashTip(const std::string& dir) { return gitOutput(dir, {"rev-parse", "-q", "--verify", "refs/stash"}).first; }

}  // namespace

Error gitPull(const std::string& dir, const std::string& rollbackTarget, bool stash) {
  bool stashed = false;
  if (stash) {
    std::string before = stashTip(dir);
    auto [text, err] = gitOutput(dir, {"stash", "push", "-u", "-m", "zun-auto-stash"});
    if (err) return Errorf("git stash failed: %w", err);
    stashed = stashTip(dir) != before;
  }
  std::string hint;
  if (!rollbackTarget.empty()) {
    hint = strfmt::Sprintf(", or discard everything and reset to origin with `zun rollback %s`", rollbackTarget);
  }

  proc::Cmd pull;
  pull.program = "git";
  pull.args = {"pull"};
  pull.dir = dir;
  pull.in = proc::Input::Null;
  pull.out = proc::Output::Inherit;
  pull.err = proc::Output::Inherit;
  if (Error err = proc::Run(pull).err) {
    if (!stashed) return err;
    return Errorf("git pull failed: %w (local changes are stashed -- resolve manually with `git stash pop` in %s%s)",
                  err, dir, hint);
  }
  if (stashed) {
    auto [text, err] = gitOutput(dir, {"stash", "pop"});
    if (err) {
      return Errorf("git pull succeeded but `git stash pop` failed (likely a conflict) in %s: %s -- resolve manually%s",
                    dir, text, hint);
    }
  }
  return {};
}

}  // namespace zun::cliapp
