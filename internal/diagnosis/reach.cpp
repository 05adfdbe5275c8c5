// What a client meets of the web server's workers and default host: whether
// the workers can reach a document root (the walk of diagnose's files row),
// how to let them through, and what the default host answers a name no
// site serves. Used by the reports and by the commands that say a site or
// the default host is ready.
#include <algorithm>

#include "engine.h"
#include "osutil/file.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "platform.h"

namespace zun::diagnosis {

namespace {

// What a probe reads of a 404's body (httpProbe's limit).
constexpr size_t kPageBytes = 1024;

}  // namespace

std::optional<WorkerAccount> webWorkers(const hostprovider::Provider& provider) {
  auto workers = provider.Workers();
  if (!workers) return std::nullopt;
  return WorkerAccount{workers->uid, workers->gid, workers->groups};
}

std::optional<ReachRefusal> workersCannotReach(const hostprovider::Provider& provider, const std::string& path) {
  if (!kUnixPermissions) return std::nullopt;
  auto who = webWorkers(provider);
  if (!who) return std::nullopt;
  auto real = osutil::RealPath(path);
  if (!real) return std::nullopt;
  auto refused = firstRefusal(*real, *who, 1, readFileAccess);
  if (!refused) return std::nullopt;
  ReachRefusal r;
  r.folder = *refused;
  r.account = accountLabel(who->uid);
  std::string folder = strfmt::ShellWord(r.folder);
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

std::string ReachRefusal::fixLine() const {
  return alternative.empty() ? fix : fix + "   # or: " + alternative;
}

Result<ProbeAnswer> probeDefaultHost(const domainmodel::Store& Store) {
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

std::string describeAnswer(const Result<ProbeAnswer>& answer) {
  if (!answer) {
    return isTimeout(answer.error()) ? "no answer (timeout)" : "no answer (" + connErrShort(answer.error()) + ")";
  }
  if (answer->defaultPage) return "the default host's page";
  // An error or a limit's refusal is the server's own answer, whichever
  // block took the name: no other site's page.
  if (serverRefusal(answer->status)) return strfmt::Sprintf("%d, an error the web server answers", answer->status);
  if (answer->status == 421) return "421 from another site";
  return strfmt::Sprintf("%d from another site", answer->status);
}

}  // namespace zun::diagnosis
