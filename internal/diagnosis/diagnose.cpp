// zun diagnose <host|domain/service>: one service's layers checked in order
// (configuration, name, web server, certificate, process, port, HTTP, files,
// disk, logs), then the ranked verdict. Reads only; every fix is printed for
// the operator to run.
#include <algorithm>
#include <charconv>
#include <chrono>

#include "engine.h"
#include "domainmodel/names.h"
#include "osutil/file.h"
#include "pathutil/pathutil.h"
#include "pm2/pm2.h"
#include "procfs/procfs.h"
#include "ssl/ssl.h"

namespace zun::diagnosis {

Engine::Engine(Workspace& ws, osutil::Writer* out, bool color)
    : Cfg(ws.Settings()), Store(ws.Records()), Out(out), ws_(ws), color_(color) {}

Result<hostprovider::Provider> Engine::Provider() {
  if (!provider_) provider_ = ws_.WebServer();
  return *provider_;
}

const ConfigTestVerdict& Engine::configTest(const hostprovider::Provider& provider) {
  if (!configTest_) configTest_ = runConfigTest(provider, true);
  return *configTest_;
}

const std::optional<ApacheRefusal>& Engine::startRefusal(const hostprovider::Provider& provider) {
  if (!startRefusal_) {
    startRefusal_.emplace();
    if (auto cmd = provider.StartTestCommand()) {
      cmd->out = proc::Output::Capture;
      cmd->err = proc::Output::Merge;
      cmd->keepLast = 64 << 10;
      auto r = proc::Run(*cmd);
      if (r.err) *startRefusal_ = apacheSyntaxRefusal(r.out);
    }
  }
  return *startRefusal_;
}

Result<PM2Table> Engine::pm2List() {
  if (!pm2List_) pm2List_ = pm2::ListRunning();
  return *pm2List_;
}

const std::vector<phpfpm::Version>& Engine::detectedVersions() {
  if (!versions_) versions_ = phpfpm::DetectVersions();
  return *versions_;
}

const std::set<std::string>& Engine::localAddresses() {
  if (!localAddrs_) localAddrs_ = localAddrSet();
  return *localAddrs_;
}

std::optional<WorkerAccount> Engine::workers(const hostprovider::Provider& provider) {
  if (!workers_) workers_ = webWorkers(provider);
  return *workers_;
}

void Engine::diagDefaultHost(diagnosis& d, const std::string& domain, const domainmodel::Service& svc) {
  // zun's default site is the default host: what a name no site serves
  // gets, the path a client of an unknown name takes.
  if (domain != hostprovider::kDefaultDomain || svc.Name != hostprovider::kDefaultService || !svc.Hosts.empty() ||
      Cfg.HostProviderName() == "skip") {
    return;
  }
  auto answer = probeDefaultHost(Store);
  if (answer && answer->defaultPage) {
    d.pass("default", strfmt::Sprintf("%s -> the default host's page (404)", kUnservedName));
    return;
  }
  std::string got = describeAnswer(answer);
  if (answer && serverRefusal(answer->status)) {
    // Not another site's page: the server refuses the name itself (a
    // limit, an error), and the default host's error log tells why.
    d.fail("default", strfmt::Sprintf("%s -> %s", kUnservedName, got), "server", confMed,
           strfmt::Sprintf("the web server answers a name no site serves with %d, an error of its own, not a site's "
                           "page",
                           answer->status),
           {});
    return;
  }
  if (loopbackDown()) {
    d.fail("default", strfmt::Sprintf("%s -> %s (the loopback interface lo is down)", kUnservedName, got), "net",
           confHigh, kLoopbackDown, {kLoopbackUpFix});
    return;
  }
  d.fail("default", strfmt::Sprintf("%s -> %s", kUnservedName, got), "vhost", confMed,
         strfmt::Sprintf("a name no site serves gets %s, not zun's default host", got),
         {"zun setup   # makes zun's default host the one the web server picks for such names"});
}

void Engine::runChecks(diagnosis& d, const std::string& domain, const domainmodel::Service& svc,
                       const std::vector<std::string>& hosts, const std::string& probeHost) {
  diagConfig(d, svc);
  d.probeHost = probeHost;
  d.rootIndex = indexAtRoot(d.dir, svc);
  d.docroot = resolveDocroot(d.dir, svc);
  d.php = domainmodel::TemplateRequiresPHP(svc.Type);
  // pm2's count of the app's starts before the client's request: a request
  // that kills the app shows as one more start afterwards.
  if (domainmodel::ProcessProviderFor(svc.Type) == "pm2" && osutil::Exists("pm2")) pm2List();
  // A path to the host taken a moment ago by this run (the sweep's) is
  // the client's still: taken again it would only wait again.
  if (!d.path || probeHost.empty() || !strfmt::EqualFold(d.path->host, probeHost)) {
    d.path.reset();
    takePath(d, probeHost);
  }
  diagDNS(d, probeHost, domain, svc.Name);
  diagClient(d);
  if (d.quick) {
    // A sweep takes the client's path to every host of the service.
    for (const auto& h : hosts) {
      if (strfmt::EqualFold(h, probeHost)) continue;
      diagnosis other(d.out, false, d.target, d.dir);
      other.rootIndex = d.rootIndex;
      other.docroot = d.docroot;
      other.php = d.php;
      takePath(other, h);
      if (other.path) diagClient(d, *other.path);
    }
  }
  diagWebServer(d, probeHost);
  diagDefaultHost(d, domain, svc);
  diagSSL(d, probeHost);
  diagProcess(d, domain, svc);
  diagPort(d, svc);
  diagHTTP(d, probeHost, svc);
  diagReachability(d, domain, svc);
  diagDisk(d, domain, svc);
  diagGitBranch(d, svc);
  diagGitMerge(d);
  if (d.quick) {
    // A sweep reads no logs, but names an edited pool file as diagnose does.
    diagPoolEdited(d, domain, svc);
    diagGitLock(d);
    return;
  }
  diagLogs(d, domain, svc, probeHost);
  diagPoolEdited(d, domain, svc);
  diagDeployCorrelation(d);
  // Last: it goes before the fixes every other check gave.
  diagGitLock(d);
}

Verdict Engine::Diagnose(const std::vector<std::string>& words) {
  auto named = resolveServiceWord(Store, words.at(0));
  if (!named) return {false, named.error()};
  const std::string domain = named->domain;
  const std::string service = named->service;
  std::string probeHost = named->host;
  const domainmodel::Service svc = named->svc;

  std::vector<std::string> hosts;
  if (auto listed = Store.ListHostsForService(domain, service)) hosts = *listed;
  if (probeHost.empty() && !hosts.empty()) probeHost = hosts.front();

  diagnosis d(Out, colorEnabled(), domain + "/" + service, Store.ServiceDir(domain, service));
  printDiagHeader(d, svc, probeHost, hosts.size());
  diagSection(Out, "Checks");
  // Another run changing the workspace: said first, and judged at the end.
  if (auto changing = workspaceChange(Cfg.ZunHome)) {
    d.change = changing->text;
    d.warn("workspace", strfmt::Sprintf("a change is under way: %s holds the workspace lock", changing->text));
  }
  runChecks(d, domain, svc, hosts, probeHost);
  if (auto changing = workspaceChange(Cfg.ZunHome); changing && d.change.empty()) d.change = changing->text;
  d.printVerdict();
  return {d.failed && d.change.empty(), {}};
}

Result<NamedService> resolveServiceWord(domainmodel::Store& Store, const std::string& word) {
  NamedService named;
  std::string target = word;
  if (word.find('/') == std::string::npos) {
    auto resolved = Store.ResolveHost(word);
    if (!resolved) return Fail(resolved.error());
    if (resolved->empty()) return Fail(Errorf("host not found in services.config.json: %s", word));
    target = *resolved;
    // The host as the workspace spells it: its files, certificate and
    // logs carry that name whatever the case it was typed in.
    auto spelled = Store.HostSpelling(word);
    named.host = spelled && !spelled->empty() ? *spelled : word;
  }
  auto parsed = domainmodel::ParseTarget(target);
  if (!parsed) return Fail(parsed.error());
  named.domain = parsed->Domain;
  named.service = parsed->Service;
  auto services = Store.LoadServices(named.domain);
  if (!services) {
    return Fail(Errorf("could not load services for domain %s: %s", named.domain, services.error().Message()));
  }
  const domainmodel::Service* found = services->FindService(named.service);
  if (!found) return Fail(Errorf("service not found: %s/%s", named.domain, named.service));
  named.svc = *found;
  return named;
}

std::string hostSSLSuffix(const std::string& sslRoot, const std::string& host) {
  auto loaded = ssl::LoadState(sslRoot, host);
  if (loaded.found && !loaded.err && loaded.state.Enabled) {
    // A pair put on record by hand in place of a self-signed one may be an
    // authority's: it is named by its issuer, not as self-signed.
    if (loaded.state.Provider == "self-signed") {
      auto pem = osutil::ReadRegularFile(loaded.state.CertFile, 16 << 20);
      auto names = pem ? x509::HostNames(*pem) : Fail(pem.error());
      if (names && !names->issuerCommonName.empty() && names->issuerCommonName != names->commonName) {
        return strfmt::Sprintf("  [ssl: a pair issued by \"%s\"]", names->issuerCommonName);
      }
    }
    return strfmt::Sprintf("  [ssl: %s]", loaded.state.Provider);
  }
  return "  [ssl: none]";
}

void Engine::printDiagHeader(diagnosis& d, const domainmodel::Service& svc, const std::string& probeHost,
                          size_t hostCount) {
  Out->Write("ZUN Diagnose\n" + std::string(12, '-') + "\n");
  Out->Write(strfmt::Sprintf("Target : %s\n", d.target));
  if (!probeHost.empty()) {
    std::string more = hostCount > 1 ? strfmt::Sprintf("  (+%d more)", static_cast<int64_t>(hostCount - 1)) : "";
    // A hand-edited record can hold any bytes in a host name.
    Out->Write(strfmt::Sprintf("Host   : %s%s%s\n", diagSafe(probeHost), diagSafe(hostSSLSuffix(Cfg.SSL, probeHost)), more));
  } else {
    Out->Write("Host   : (none registered)\n");
  }
  Out->Write(strfmt::Sprintf("Runtime: %s\n", diagSafe(diagRuntimeLabel(svc))));
  Out->Write(strfmt::Sprintf("Server : %s\n", diagSafe(ws_.ServerLabel())));
}

std::string Engine::diagRuntimeLabel(const domainmodel::Service& svc) {
  if (domainmodel::TemplateRequiresNode(svc.Type)) {
    return std::string(strfmt::TrimSpace("node " + osutil::RunVersion("node", {"--version"})));
  }
  if (domainmodel::TemplateRequiresGo(svc.Type)) {
    std::string v = osutil::RunVersion("go", {"version"});
    if (v.starts_with("go version ")) v = v.substr(11);
    return v;
  }
  if (domainmodel::TemplateRequiresPython(svc.Type)) {
    std::string program = "python3";
    if (!osutil::Exists("python3") && osutil::Exists("python")) program = "python";
    return osutil::RunVersion(program, {"--version"});
  }
  if (domainmodel::TemplateRequiresPHP(svc.Type)) {
    if (svc.UsesPerServicePHPFPM()) return strfmt::Sprintf("php %s (dedicated php-fpm pool)", svc.PHPVersion);
    return "php (host-wide PHP_FPM_ENDPOINT)";
  }
  return "static (no runtime process)";
}

bool causeInAppCode(const diagnosis& d) {
  if (!d.failed || d.causes.empty()) return false;
  auto root = d.rankedCauses().front();
  // An error that names a file of the service's own tree, the tree
  // without what it serves (its page, entry or document root), or the app
  // failing in its own code: a server, pool or configuration fault is no
  // source change's to undo.
  if (root->kind == "deploy") return true;
  // A file PHP (or the web server) may not read, an extension php-fpm
  // does not load or a setting of php-fpm's is a state of the machine,
  // whatever page met it.
  // A submodule not checked out, a work tree on another branch or sparse,
  // or a disk not mounted, is the checkout's or the machine's state, not a
  // change to roll back.
  if (root->kind == "file-access" || root->kind == "perm" || root->kind == "php-extension" ||
      root->kind == "php-setting" || root->kind == "submodule" || root->kind == "mount" || root->kind == "git-checkout" ||
      root->kind == "git-merge") {
    return false;
  }
  std::string text = root->text;
  // php refusing the site's script names the script, which is not where
  // the fault lies: only another file of the tree (a .user.ini) is.
  if (root->kind == "script" && !d.rootIndex.empty()) text = strfmt::ReplaceAll(text, d.rootIndex, "");
  if (!d.dir.empty() && text.find(d.dir + "/") != std::string::npos) return true;
  return root->kind == "proc" && (root->text.starts_with("app crashes on start") ||
                                  root->text.find("an error inside the app") != std::string::npos);
}

std::string checkoutFix(const std::string& dir, const std::string& branch) {
  if (branch.starts_with('-')) {
    return strfmt::Sprintf("git -C %s switch -- %s", strfmt::ShellWord(dir), strfmt::ShellWord(branch));
  }
  return strfmt::Sprintf("git -C %s checkout %s", strfmt::ShellWord(dir), strfmt::ShellWord(branch));
}

void Engine::diagGitBranch(diagnosis& d, const domainmodel::Service& svc) {
  if (!gitTree(d.dir)) return;
  // zun deploys by pulling the branch checked out: the one branch that
  // tracks a remote branch is the deployed one. Several (or none) leave no
  // branch to hold the work tree to.
  auto [refs, refsErr] =
      ws_.Git(d.dir, {"for-each-ref", "--format=%(refname:short) %(upstream:short)", "refs/heads"});
  if (refsErr) return;
  std::string deployed;
  int tracking = 0;
  auto [head, headErr] = ws_.Git(d.dir, {"symbolic-ref", "-q", "--short", "HEAD"});
  for (const auto& l : strfmt::Split(refs, "\n")) {
    auto fields = strfmt::Fields(l);
    if (fields.size() < 2) continue;
    // The branch checked out tracks one: it is what a deploy pulls.
    if (!headErr && fields[0] == head) return;
    deployed = fields[0];
    ++tracking;
  }
  if (tracking != 1) return;
  std::string on;
  if (!headErr && !head.empty()) {
    on = "on branch " + head;
  } else {
    // A detached HEAD on the deployed branch's history is an older
    // release of it, not another line of work.
    if (!ws_.Git(d.dir, {"merge-base", "--is-ancestor", "HEAD", deployed}).second) return;
    auto [at, atErr] = ws_.Git(d.dir, {"log", "-1", "--format=%h %s"});
    if (atErr) return;
    on = "at a detached HEAD (" + at + ")";
    head = "that commit";
  }
  // A FAIL, not a warning: clients get pages that are not the deployed
  // site's, and no deploy brings it back while HEAD is elsewhere.
  d.fail("git", strfmt::Sprintf("work tree %s, not %s", on, deployed), "git-checkout", confLow,
         strfmt::Sprintf("the work tree of %s is %s, not %s (the branch zun deploys): clients get %s's pages", d.dir,
                         on, deployed, head),
         {checkoutFix(d.dir, deployed),
          // A running app keeps the code it started with.
          diagProcessType(svc.Type) ? "zun service restart " + d.target : ""});
}

namespace {

// Whether a git process may be working in the folder or below it: one
// whose working folder cannot be read (another account's) may be.
bool gitRunsIn(const std::string& dir) {
  for (const auto& st : procfs::Named({"git"})) {
    auto cwd = procfs::WorkingFolder(st.pid);
    if (!cwd) {
      if (!procfs::Ended(st.pid)) return true;
      continue;
    }
    if (*cwd == dir || cwd->starts_with(dir + "/")) return true;
  }
  return false;
}

// Whether a fix changes the checkout in dir: a deploy or rollback of the
// service, or git run there.
bool changesCheckout(const std::string& fix, const std::string& dir, const std::string& target) {
  std::string command(strfmt::TrimSpace(fix.substr(0, fix.find("   #"))));
  for (const std::string& prefix : {"zun deploy " + target, "zun rollback " + target}) {
    if (command == prefix || command.starts_with(prefix + " ")) return true;
  }
  std::string word = strfmt::ShellWord(dir);
  return command.starts_with("git -C " + word + " ") || command.starts_with("cd " + word + " && git ");
}

}  // namespace

void Engine::diagGitLock(diagnosis& d) {
  if (d.dir.empty() || !gitTree(d.dir)) return;
  std::string lock = pathutil::Join({d.dir, ".git", "index.lock"});
  auto info = osutil::Lstat(lock);
  if (!info || info->isDir) return;
  // A git at work holds the lock while it changes the index: not left.
  if (gitRunsIn(d.dir)) return;
  std::string rm = "rm " + strfmt::ShellWord(lock);
  d.warn("git", strfmt::Sprintf("%s is left from a git that did not finish (no git runs in %s): git refuses to "
                                "change the checkout while it is there",
                                lock, d.dir));
  bool placed = false;
  for (auto& c : d.causes) {
    auto at = std::find_if(c->fixes.begin(), c->fixes.end(),
                           [&](const std::string& f) { return changesCheckout(f, d.dir, d.target); });
    if (at == c->fixes.end()) continue;
    if (std::find(c->fixes.begin(), c->fixes.end(), rm) == c->fixes.end()) c->fixes.insert(at, rm);
    placed = true;
  }
  // Nothing to deploy now: the next deploy still stops on it.
  if (!placed) d.note(rm + "   # before the next zun deploy " + d.target + ": git refuses it while the lock is there");
}

void Engine::diagGitMerge(diagnosis& d) {
  if (!gitTree(d.dir)) return;
  // A pull that stopped on a conflict leaves MERGE_HEAD and the files it
  // could not merge, conflict markers in them; no deploy pulls again
  // until the merge is concluded or given up.
  if (ws_.Git(d.dir, {"rev-parse", "-q", "--verify", "MERGE_HEAD"}).second) return;
  auto [names, namesErr] = ws_.Git(d.dir, {"diff", "--name-only", "--diff-filter=U"});
  if (namesErr) return;
  std::vector<std::string> files;
  for (const auto& n : strfmt::Split(names, "\n")) {
    if (std::string_view t = strfmt::TrimSpace(n); !t.empty()) {
      files.emplace_back(t);
      d.unmerged.push_back(pathutil::Join({d.dir, std::string(t)}));
    }
  }
  std::string dir = strfmt::ShellWord(d.dir);
  std::string what = files.empty() ? "every conflict marked resolved, not committed"
                                   : strfmt::Sprintf("%d unmerged: %s", static_cast<int64_t>(files.size()),
                                                     strfmt::Join(files, ", "));
  bool failing = std::any_of(d.rows.begin(), d.rows.end(), [](const auto& r) { return r.status == "fail"; });
  if (!failing) {
    d.warn("git", strfmt::Sprintf("a merge is unfinished in the work tree (%s): git -C %s merge --abort gives it "
                                  "up, a commit concludes it; no deploy pulls until then",
                                  what, dir));
    d.unfinished = "a merge is unfinished in " + d.dir + " (see the git row)";
    return;
  }
  // The commits of the tree's own that the origin lacks conflict again at
  // the next pull: the deploy waits until the origin has them.
  auto [own, ownErr] = ws_.Git(d.dir, {"rev-list", "--count", "MERGE_HEAD..HEAD"});
  bool diverged = !ownErr && strfmt::TrimSpace(own) != "0";
  std::string deploy = "zun deploy " + d.target;
  d.fail("git", "merge unfinished (" + what + ")", "git-merge", confHigh,
         strfmt::Sprintf("a git pull in %s stopped on a conflict and left the merge unfinished (%s)%s", d.dir, what,
                         files.empty() ? "" : ": conflict markers in the files break the site"),
         {"git -C " + dir + " merge --abort   # gives the merge up: the work tree as before the pull",
          diverged ? strfmt::Sprintf("the work tree has commits of its own the origin lacks (git -C %s log --oneline "
                                     "MERGE_HEAD..HEAD before the abort, @{u}..HEAD after): merge them in the origin, "
                                     "then: %s",
                                     dir, deploy)
                   : deploy});
}

void Engine::diagDeployCorrelation(diagnosis& d) {
  if (!causeInAppCode(d)) return;
  auto [text, err] = ws_.Git(d.dir, {"log", "-1", "--format=%ct"});
  if (err) return;
  int64_t stamp = 0;
  std::string_view t = strfmt::TrimSpace(text);
  if (t.starts_with('+')) t.remove_prefix(1);
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), stamp);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return;
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  int64_t age = now - stamp;
  if (age <= 0 || age >= 3600) return;
  std::string ago = strfmt::FormatUptime(age);
  if (ago.empty()) ago = "0m";
  d.note(strfmt::Sprintf(
      "zun rollback %s   # last source change was only %s ago -- if the failure started then, roll back first, "
      "debug later",
      d.target, ago));
}

}  // namespace zun::diagnosis
