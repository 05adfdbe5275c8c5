// What a client meets of the web server, checked before a command says a
// site or the default host is ready: the workers let through to a
// document root (the walk is diagnosis's), and the default host asked
// again while a reload takes effect.
#include <algorithm>
#include <chrono>
#include <thread>

#include "app.h"
#include "cliapp/host_internal.h"
#include "osutil/file.h"
#include "pathutil/pathutil.h"
#include "report_platform.h"

namespace zun::cliapp {

namespace {

constexpr auto kAnswerWait = std::chrono::seconds(5);
constexpr auto kAnswerPoll = std::chrono::milliseconds(50);

// Runs the step as this account, which owns the folder. Output only on
// failure.
Error runAsOwner(const std::string& program, const std::vector<std::string>& args) {
  proc::Cmd cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.out = proc::Output::Capture;
  cmd.err = proc::Output::Merge;
  cmd.keepLast = 64 << 10;
  auto res = proc::Run(cmd);
  if (res.err && !strfmt::TrimSpace(res.out).empty()) {
    return Errorf("%s: %w", strfmt::TrimSpace(res.out), res.err);
  }
  return res.err;
}

}  // namespace

Error HostModule::grantSearch(const ReachRefusal& r) {
  auto info = osutil::Stat(r.folder);
  if (!info) return info.error();
  auto me = processUID();
  // Another account's folder: root's step, through the run's consent.
  if (!me || *me != info->uid) return rootstep::GrantSearch(r.folder, r.account, r.fixByACL);
  Error viaACL;
  if (r.fixByACL) {
    std::string setfacl = osutil::FindSystemProgram("setfacl");
    viaACL = setfacl.empty() ? Errorf("setfacl not found where only root can change it")
                             : runAsOwner(setfacl, {"-m", "u:" + r.account + ":x", "--", r.folder});
    if (!viaACL) return {};
  }
  // A file system without access lists: search rights for every account.
  Error viaMode = osutil::Chmod(r.folder, (info->mode & 07777) | 01);
  if (viaMode && viaACL) return Errorf("%s (setfacl: %s)", viaMode, viaACL);
  return viaMode;
}

Error HostModule::documentRootOutOfReach(const hostprovider::Provider& provider, const std::string& domain,
                                         const std::string& service, const std::string& inPlace) {
  auto services = Store.LoadServices(domain);
  if (!services) return {};
  const domainmodel::Service* svc = services->FindService(service);
  // Proxied services: the web server opens none of their files.
  if (!svc || diagProcessType(svc->Type)) return {};
  std::string docroot = resolveDocroot(Store.ServiceDir(domain, service), *svc);
  auto refusal = workersCannotReach(provider, docroot);
  if (!refusal) return {};
  return errf("the document root of %s/%s (%s) is out of the web server's reach: %s's workers (%s) may not enter "
              "%s.\n%s, and answers once they may: %s",
              domain, service, docroot, provider.Name, refusal->account, refusal->folder, inPlace,
              refusal->fixLine());
}

Result<ProbeAnswer> HostModule::askDefaultHost(const hostprovider::Provider& provider) {
  // A new answer can lag behind the reload that asked for it (a server
  // whose first site it is may not even listen yet): another answer is
  // asked again, within a bound, while the server runs.
  auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
  while (true) {
    auto answer = diagnosis::probeDefaultHost(Store);
    if ((answer && answer->defaultPage) || std::chrono::steady_clock::now() >= deadline) return answer;
    if (!answer && !provider.IsRunning()) return answer;
    std::this_thread::sleep_for(kAnswerPoll);
  }
}

}  // namespace zun::cliapp
