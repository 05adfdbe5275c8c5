// What a client meets of the web server, checked before a command says a
// site or the default host is ready: whether the server's workers can
// reach a document root (the walk of diagnose's files row), how to let
// them through, and what the default host answers a name no site serves.
#include <algorithm>
#include <chrono>
#include <thread>

#include "app.h"
#include "diag.h"
#include "osutil/file.h"
#include "pathutil/pathutil.h"
#include "report_platform.h"

namespace zun::cliapp {

namespace {

constexpr auto kAnswerWait = std::chrono::seconds(5);
constexpr auto kAnswerPoll = std::chrono::milliseconds(50);
// What a probe reads of a 404's body (httpProbe's limit).
constexpr size_t kPageBytes = 1024;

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

std::optional<workerAccount> webWorkers(const hostprovider::Provider& provider) {
  auto workers = provider.Workers();
  if (!workers) return std::nullopt;
  return workerAccount{workers->uid, workers->gid, workers->groups};
}

std::optional<reachRefusal> workersCannotReach(const hostprovider::Provider& provider, const std::string& path) {
  if (!kUnixPermissions) return std::nullopt;
  auto who = webWorkers(provider);
  if (!who) return std::nullopt;
  auto real = osutil::RealPath(path);
  if (!real) return std::nullopt;
  auto refused = firstRefusal(*real, *who, 1, readFileAccess);
  if (!refused) return std::nullopt;
  reachRefusal r;
  r.folder = *refused;
  r.account = accountLabel(who->uid);
  std::string folder = shellWord(r.folder);
  std::string chmod = "chmod o+x " + folder;
  // Search rights for the workers' account alone where the tools for
  // access lists are there; else for every account.
  if (!osutil::FindSystemProgram("setfacl").empty()) {
    r.fix = strfmt::Sprintf("setfacl -m u:%s:x %s", r.account, folder);
    r.fixByACL = true;
    // An access-list entry that keeps the workers out outweighs the other
    // bits: chmod o+x is offered only where it would let them in.
    auto access = readFileAccess(r.folder);
    if (access && accountMay(withOthersSearch(*access), *who, 1)) r.alternative = chmod;
  } else {
    r.fix = chmod;
  }
  return r;
}

std::string reachRefusal::fixLine() const {
  return alternative.empty() ? fix : fix + "   # or: " + alternative;
}

Error App::grantSearch(const reachRefusal& r) {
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

Error App::documentRootOutOfReach(const hostprovider::Provider& provider, const std::string& domain,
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

Result<probeAnswer> App::probeDefaultHost() {
  auto answer = httpProbe("127.0.0.1:80", kUnservedName, false);
  if (!answer || answer->status != 404 || answer->defaultPage) return answer;
  // The operator may have made the page their own: it is the default
  // host's as long as it is the page on disk.
  std::string page = pathutil::Join(
      {Store.ServiceDir(hostprovider::kDefaultDomain, hostprovider::kDefaultService), "public", "index.html"});
  auto text = osutil::ReadRegularFile(page, 1 << 20);
  answer->defaultPage = text && !text->empty() && answer->body == text->substr(0, answer->body.size()) &&
                        answer->body.size() == std::min(text->size(), kPageBytes);
  return answer;
}

Result<probeAnswer> App::askDefaultHost(const hostprovider::Provider& provider) {
  // A new answer can lag behind the reload that asked for it (a server
  // whose first site it is may not even listen yet): another answer is
  // asked again, within a bound, while the server runs.
  auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
  while (true) {
    auto answer = probeDefaultHost();
    if ((answer && answer->defaultPage) || std::chrono::steady_clock::now() >= deadline) return answer;
    if (!answer && !provider.IsRunning()) return answer;
    std::this_thread::sleep_for(kAnswerPoll);
  }
}

std::string describeAnswer(const Result<probeAnswer>& answer) {
  if (!answer) {
    return isTimeout(answer.error()) ? "no answer (timeout)" : "no answer (" + connErrShort(answer.error()) + ")";
  }
  if (answer->defaultPage) return "the default host's page";
  if (answer->status == 421) return "421 from another site";
  return strfmt::Sprintf("%d from another site", answer->status);
}

}  // namespace zun::cliapp
