// Search rights for the web server's workers on a folder of another
// account's (root's, say) on the way to a document root, given with root
// rights after the operator's yes.
#include "rootstep.h"
#include "strfmt/strfmt.h"

namespace zun::rootstep {
namespace {

// Output only on failure.
Error runElevated(const std::string& program, const std::vector<std::string>& args) {
  auto cmd = SudoCommand(program, args);
  if (!cmd) return cmd.error();
  cmd->out = proc::Output::Capture;
  cmd->err = proc::Output::Merge;
  cmd->keepLast = 64 << 10;
  auto res = proc::Run(*cmd);
  if (res.err && !strfmt::TrimSpace(res.out).empty()) return Errorf("%s: %w", strfmt::TrimSpace(res.out), res.err);
  return res.err;
}

}  // namespace

Error GrantSearch(const std::string& folder, const std::string& account, bool byACL) {
  Error viaACL;
  if (byACL) {
    // Only a setfacl that no other account can change, wherever the
    // search path puts another.
    std::string setfacl = RootProgram("setfacl");
    viaACL = setfacl.empty() ? Errorf("setfacl not found where only root can change it")
                             : runElevated(setfacl, {"-m", "u:" + account + ":x", "--", folder});
    if (!viaACL) return {};
  }
  // A file system without access lists: search rights for every account.
  Error viaMode = runElevated("chmod", {"o+x", "--", folder});
  if (viaMode && viaACL) return Errorf("%s (setfacl: %s)", viaMode, viaACL);
  return viaMode;
}

}  // namespace zun::rootstep
