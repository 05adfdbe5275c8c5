// certbot's webroot issuance and renewal, run with root rights.
#include "osutil/osutil.h"
#include "proc/proc.h"
#include "ssl.h"

namespace zun::ssl {

// Issues a certificate through certbot's webroot method with root rights. The checks run in order
// (certbot found, a webroot configured, valid names), and each failure returns before any command
// is built.
Error IssueLetsEncrypt(const std::string& primaryHost, const std::vector<std::string>& aliases,
                       const std::string& webroot, const std::string& renewHook, const Registration& reg) {
  if (!osutil::Exists("certbot")) return Errorf("certbot not found");
  if (webroot.empty()) return Errorf("no ACME webroot configured; run zun setup");
  if (auto err = checkNames(primaryHost, aliases)) return err;
  auto cmd = rootstep::SudoCommand("certbot", certbotIssueArgs(primaryHost, aliases, webroot, renewHook, reg));
  if (!cmd) return cmd.error();
  // No input, so certbot cannot wait on a prompt. Its output goes straight to this run's terminal,
  // and the run's error is returned.
  cmd->in = proc::Input::Null;
  cmd->out = proc::Output::Inherit;
  cmd->err = proc::Output::Inherit;
  return proc::Run(*cmd).err;
}

Error RenewLetsEncrypt() {
  if (!osutil::Exists("certbot")) return Errorf("certbot not found");
  // certbot renew looks at every certificate it manages, not one host's, and renews those near
  // expiry.
  auto cmd = rootstep::SudoCommand("certbot", {"renew"});
  if (!cmd) return cmd.error();
  cmd->in = proc::Input::Null;
  cmd->out = proc::Output::Inherit;
  cmd->err = proc::Output::Inherit;
  return proc::Run(*cmd).err;
}

}  // namespace zun::ssl
