// The first four checks of a diagnosis: the service's configuration, its
// host name, the web server and the host's certificate.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>

#include "engine.h"
#include "platform.h"
#include "domainmodel/names.h"
#include "hostprovider/provider.h"
#include "hostsfile/hostsfile.h"
#include "http/http.h"
#include "osutil/file.h"
#include "pathutil/pathutil.h"
#include "proc/proc.h"
#include "procfs/procfs.h"
#include "rootstep/rootstep.h"
#include "ssl/ssl.h"
#include "x509/x509.h"

namespace zun::diagnosis {

bool loopbackDown() {
  auto up = loopbackUp();
  return up && !*up;
}

bool isLoopback(const std::string& addr) {
  if (addr == "::1") return true;
  if (!addr.starts_with("127.")) return false;
  // A dotted IPv4 address: four numbers of at most three digits.
  int dots = 0;
  for (char ch : addr) {
    if (ch == '.') {
      ++dots;
    } else if (ch < '0' || ch > '9') {
      return false;
    }
  }
  return dots == 3;
}

bool hostsAddressReadable(std::string_view addr) {
  if (addr.empty()) return false;
  if (addr.find(':') != std::string_view::npos) {
    // IPv6 is left to the resolver unless a letter no address holds is there.
    std::string_view bare = addr.substr(0, addr.find('%'));
    return bare.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
  }
  auto parts = strfmt::Split(addr, ".");
  if (parts.size() > 4) return false;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    int base = 10;
    if (part.size() > 1 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
      base = 16;
      part.remove_prefix(2);
    } else if (part.size() > 1 && part[0] == '0') {
      base = 8;
    }
    if (part.empty() || part.size() > 12) return false;
    uint64_t value = 0;
    for (char ch : part) {
      int digit = ch >= '0' && ch <= '9'   ? ch - '0'
                  : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                  : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                           : 99;
      if (digit >= base) return false;
      value = value * base + digit;
    }
    // The last number fills the bytes the earlier ones left.
    uint64_t limit = i + 1 < parts.size() ? 0xff : (uint64_t{1} << (8 * (4 - i))) - 1;
    if (value > limit) return false;
  }
  return true;
}

namespace {

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}


}  // namespace

std::string resolveDocroot(const std::string& serviceDir, const std::string& documentRoot,
                           const std::string& publicPath) {
  std::string root = !documentRoot.empty() ? documentRoot : !publicPath.empty() ? publicPath : "public";
  if (root.starts_with('/')) return root;
  return pathutil::Join({serviceDir, root});
}

std::string resolveDocroot(const std::string& serviceDir, const domainmodel::Service& svc) {
  return resolveDocroot(serviceDir, svc.DocumentRoot, svc.PublicPath);
}

std::string accountLabel(uint32_t uid) {
  auto user = osutil::LookupUserID(std::to_string(uid));
  if (!user) return strfmt::Sprintf("uid %d", static_cast<int64_t>(uid));
  return user->name;
}

std::string accountWord(uint32_t uid) {
  auto user = osutil::LookupUserID(std::to_string(uid));
  return user ? user->name : std::to_string(uid);
}

std::string hostRewriteFix(const std::string& host, const std::string& target) {
  return strfmt::Sprintf("zun host add %s --target=%s --replace", host, target);
}

bool dirExists(const std::string& path) {
  auto info = osutil::Stat(path);
  return info && info->isDir;
}

namespace {

// An entry that is a link to a file not there (a release-style deploy
// switched to a release never built): the link and its target are named,
// with the release to build there or a built one to point it back at.
bool entryLinkMissing(diagnosis& d, const std::string& path, bool program) {
  auto link = osutil::Lstat(path);
  if (!link || !link->isSymlink) return false;
  auto to = osutil::Readlink(path);
  if (!to || to->empty()) return false;
  std::string target = pathutil::Clean(to->starts_with('/') ? *to : pathutil::Join({pathutil::Dir(path), *to}));
  std::string folder = pathutil::Dir(target);
  std::string name = pathutil::Base(target);
  std::vector<std::string> fixes;
  std::string restart = "zun service restart " + d.target;
  if (program && dirExists(folder)) {
    fixes.push_back(strfmt::Sprintf("cd %s && go build -o %s . && %s", strfmt::ShellWord(folder),
                                    strfmt::ShellWord(name), restart));
  } else {
    fixes.push_back(strfmt::Sprintf("put the release's %s at %s, then: %s", program ? "build" : "files", target,
                                    restart));
  }
  // A sibling release that holds the entry: the newest of them is where
  // the link most likely pointed before.
  std::string releases = pathutil::Dir(folder);
  std::string built;
  int64_t newest = 0;
  if (auto entries = osutil::ReadDir(releases)) {
    for (const auto& e : *entries) {
      std::string candidate = pathutil::Join({releases, e.name, name});
      if (candidate == target) continue;
      auto info = osutil::Stat(candidate);
      if (!info || !info->isRegular || (program && kUnixPermissions && (info->mode & 0111) == 0)) continue;
      auto when = modifiedMillis(candidate);
      if (built.empty() || (when && *when > newest)) {
        built = e.name;
        newest = when ? *when : 0;
      }
    }
  }
  if (!built.empty()) {
    // Written as the link is: relative to its folder, or whole.
    std::string back = to->starts_with('/') ? pathutil::Join({releases, built, name})
                                            : pathutil::Join({pathutil::Dir(pathutil::Dir(*to)), built, name});
    fixes.push_back(strfmt::Sprintf("or point the link back at a release that is built: ln -sfn %s %s && %s",
                                    strfmt::ShellWord(back), strfmt::ShellWord(path), restart));
  }
  d.fail("config", strfmt::Sprintf("entry point is a link to a missing file: %s -> %s", path, *to), "deploy",
         confHigh, strfmt::Sprintf("%s is a link to %s, which is not there", path, *to), fixes);
  return true;
}

}  // namespace

void Engine::diagConfig(diagnosis& d, const domainmodel::Service& svc) {
  if (!svc.Enabled) {
    d.fail("config", "service is disabled", "config", confHigh, "service is disabled in services.config.json",
           {strfmt::Sprintf("set \"enabled\": true for %s in services.config.json, then: zun run", d.target)});
    return;
  }
  if (auto err = requireTemplateRuntime(svc.Type)) {
    d.fail("config", "runtime check failed: " + err.Message(), "runtime", confHigh,
           strfmt::Sprintf("required runtime for %s template is missing", svc.Type),
           {"install what the runtime check names as missing, then: zun run", "zun doctor"});
    return;
  }
  if (diagProcessType(svc.Type)) {
    std::string written = !svc.EntryPoint.empty() ? svc.EntryPoint : domainmodel::DefaultEntryPoint(svc.Type);
    bool program = domainmodel::TemplateRequiresGo(svc.Type);
    std::string entry = written;
    std::string path = pathutil::Join({d.dir, entry});
    auto info = osutil::Stat(path);
    // A go entry may stand under the name the system's program search
    // would start for it.
    std::vector<std::string> names = program ? programEntryNames(written) : std::vector<std::string>{written};
    for (size_t i = 1; !info && i < names.size(); ++i) {
      auto other = osutil::Stat(pathutil::Join({d.dir, names[i]}));
      if (!other) continue;
      entry = names[i];
      path = pathutil::Join({d.dir, entry});
      info = other;
    }
    if (!info) {
      if (entryLinkMissing(d, path, program)) return;
      d.fail("config", "entry point missing: " + path, "deploy", confMed,
             strfmt::Sprintf("entry point %s does not exist (source not deployed, or binary not built)", entry),
             {sourceFix(d, program ? strfmt::Sprintf("cd %s && go build -o %s .", strfmt::ShellWord(d.dir), strfmt::ShellWord(written))
                                   : "")});
      return;
    }
    // Without execute bits (Windows) there is nothing to test.
    if (program && kUnixPermissions && (info->mode & 0111) == 0) {
      d.fail("config", "entry binary is not executable: " + path, "exec", confMed,
             "go entry binary exists but is not executable", {"chmod +x " + strfmt::ShellWord(path)});
      return;
    }
    // The service runs as this account (pm2 and its units are the
    // operator's): its entry must be one it may read, or run.
    if (auto refusal = entryRefusal(path, program ? 1u : 4u)) {
      std::string account = accountLabel(refusal->who.uid);
      bool entryItself = refusal->path == path;
      std::string mode = strfmt::Sprintf("mode %s, owner %s", modeText(refusal->access.mode),
                                         accountLabel(refusal->access.uid));
      std::string verb = entryItself ? (program ? "run" : "read") : "enter";
      std::vector<std::string> fixes =
          accessFixes(d.dir, d.target, refusal->access, refusal->who, entryItself ? (program ? 1u : 4u) : 1u,
                      refusal->path, account);
      fixes.push_back("zun service restart " + d.target);
      d.fail("config",
             strfmt::Sprintf("entry %s found, but the service's account (%s) may not %s %s (%s)", entry, account,
                             verb, refusal->path, mode),
             "entry", confHigh,
             strfmt::Sprintf("the service's account (%s) may not %s %s (%s), so its entry %s cannot start", account,
                             verb, refusal->path, mode, entry),
             fixes);
      return;
    }
    // Execute bits do not count on a file system mounted noexec: the
    // kernel refuses to run the binary (EACCES) whatever its mode.
    if (program && kUnixPermissions) {
      if (auto mount = noexecMountOf(path)) {
        d.fail("config",
               strfmt::Sprintf("entry %s found, but %s is mounted noexec", entry, mount->point), "exec", confHigh,
               strfmt::Sprintf("the entry binary %s cannot run: %s is mounted noexec (%s from %s), so the kernel "
                               "refuses to execute it (EACCES)",
                               path, mount->point, mount->fstype, mount->source),
               {"sudo mount -o remount,exec " + strfmt::ShellWord(mount->point), "zun service restart " + d.target});
        return;
      }
    }
    if (svc.Port != 0) {
      d.pass("config", strfmt::Sprintf("enabled (%s, port %d), entry %s found", svc.Type, svc.Port, entry));
    } else {
      d.warn("config", strfmt::Sprintf("enabled (%s), entry %s found -- but no port configured", svc.Type, entry));
    }
    return;
  }
  std::string root = resolveDocroot(d.dir, svc.DocumentRoot, svc.PublicPath);
  if (dirExists(root)) {
    d.pass("config", strfmt::Sprintf("enabled (%s), document root found", svc.Type));
    return;
  }
  // A file where the folder belongs: no deploy or permission puts the
  // folder back while it is there.
  if (auto info = osutil::Stat(root); info && !info->isDir) {
    d.fail("config", "document root is a file, not a folder: " + root, "deploy", confHigh,
           strfmt::Sprintf("the document root %s is a file, not a folder", root),
           {strfmt::Sprintf("move the file %s out of the way and put the site's folder back there", root)});
    return;
  }
  // A link whose target is gone: no deploy into the service folder puts the
  // target back, so it is named with the link.
  if (auto link = osutil::Lstat(root); link && link->isSymlink) {
    if (auto to = osutil::Readlink(root)) {
      std::string target = to->starts_with('/') ? *to : pathutil::Join({pathutil::Dir(root), *to});
      d.fail("config", strfmt::Sprintf("document root is a link to a missing target: %s -> %s", root, target),
             "deploy", confHigh,
             strfmt::Sprintf("the document root %s is a link to %s, which does not exist", root, target),
             {strfmt::Sprintf("put the site's folder at %s, or point the link at a folder that exists: ln -sfn "
                              "<folder> %s",
                              strfmt::ShellWord(target), strfmt::ShellWord(root))});
      return;
    }
  }
  if (auto listed = unmountedFstabPoint(root, d.dir)) {
    d.fail("config", strfmt::Sprintf("document root missing: %s (nothing is mounted at %s)", root, listed->point),
           "mount", confHigh, unmountedText(*listed, listed->point),
           {"sudo mount " + strfmt::ShellWord(listed->point)});
    return;
  }
  // git's sparse-checkout keeps tracked files out of the work tree: the
  // folder is in the repository, yet no pull or deploy writes it.
  if (gitTree(d.dir) && root.starts_with(d.dir + "/")) {
    std::string rel = root.substr(d.dir.size() + 1);
    auto [on, onErr] = ws_.Git(d.dir, {"config", "--bool", "core.sparseCheckout"});
    auto [tags, tagsErr] = ws_.Git(d.dir, {"ls-files", "-t", "--", rel});
    if (!onErr && on == "true" && !tagsErr && (tags.starts_with("S ") || tags.find("\nS ") != std::string::npos)) {
      auto [file, fileErr] = ws_.Git(d.dir, {"rev-parse", "--git-path", "info/sparse-checkout"});
      if (fileErr || file.empty()) file = ".git/info/sparse-checkout";
      if (!file.starts_with('/')) file = pathutil::Join({d.dir, file});
      std::string patterns;
      if (auto text = osutil::ReadRegularFile(file, 1 << 16)) {
        for (const auto& l : strfmt::Split(*text, "\n")) {
          std::string_view t = strfmt::TrimSpace(l);
          if (t.empty() || t.starts_with('#')) continue;
          patterns += (patterns.empty() ? "" : " ") + std::string(t);
        }
      }
      d.fail("config", strfmt::Sprintf("document root missing: %s (git's sparse-checkout leaves it out)", root),
             "git-checkout", confHigh,
             strfmt::Sprintf("git's sparse-checkout in %s leaves out %s/ (the document root): %s holds only %s", d.dir,
                             rel, file, patterns.empty() ? "no pattern" : patterns),
             {strfmt::Sprintf("git -C %s sparse-checkout disable", strfmt::ShellWord(d.dir))});
      return;
    }
  }
  d.fail("config", "document root missing: " + root, "deploy", confMed,
         "document root directory does not exist (source not deployed?)", {sourceFix(d, "")});
}

std::string modeText(uint32_t mode) {
  std::string out = "0000";
  mode &= 07777;
  for (size_t i = out.size(); i-- > 0; mode >>= 3) out[i] = static_cast<char>('0' + (mode & 7));
  return out;
}

std::optional<EntryRefusal> entryRefusal(const std::string& path, unsigned want) {
  if (!kUnixPermissions) return std::nullopt;
  auto uid = ownUID();
  auto groups = ownGroups();
  if (!uid || !groups) return std::nullopt;
  WorkerAccount who{*uid, groups->first, groups->second};
  auto refused = firstRefusal(path, who, want, readFileAccess);
  if (!refused) return std::nullopt;
  auto access = readFileAccess(*refused);
  if (!access) return std::nullopt;
  return EntryRefusal{*refused, *access, who};
}

bool gitTree(const std::string& dir) { return osutil::Lstat(pathutil::Join({dir, ".git"})).has_value(); }

// Brings a service's missing source back: a deploy of a tree from git
// (which also builds a go binary when asked to); else the build command
// when one is all that is missing, or where the source goes.
std::string sourceFix(const diagnosis& d, const std::string& build) {
  if (gitTree(d.dir)) return "zun deploy " + d.target + (build.empty() ? "" : " --force");
  if (!build.empty()) return build;
  return strfmt::Sprintf("zun source clone %s <git-url>   # or put the service's source in %s", d.target, d.dir);
}

std::optional<gitIgnoreRule> gitCheckIgnoreVerbose(std::string_view out) {
  // "<source>\0<line>\0<pattern>\0<path>\0"; a negated pattern ("!x")
  // matched means the path is not ignored.
  std::string_view fields[4];
  for (auto& field : fields) {
    size_t nul = out.find('\0');
    if (nul == std::string_view::npos) return std::nullopt;
    field = out.substr(0, nul);
    out.remove_prefix(nul + 1);
  }
  const auto& [source, number, pattern, path] = fields;
  int n = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  if (ec != std::errc() || end != number.data() + number.size() || n <= 0) return std::nullopt;
  if (source.empty() || pattern.empty() || pattern.front() == '!') return std::nullopt;
  return gitIgnoreRule{std::string(source), n, std::string(pattern)};
}

std::vector<std::string> gitSubmodulePaths(std::string_view text) {
  std::vector<std::string> paths;
  for (const auto& raw : strfmt::Split(text, "\n")) {
    std::string_view line = strfmt::TrimSpace(raw);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || strfmt::TrimSpace(line.substr(0, eq)) != "path") continue;
    std::string_view value = strfmt::TrimSpace(line.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    while (value.ends_with('/')) value.remove_suffix(1);
    if (!value.empty()) paths.emplace_back(value);
  }
  return paths;
}

std::string submoduleNotCheckedOut(const std::string& dir, const std::string& file) {
  auto text = osutil::ReadRegularFile(pathutil::Join({dir, ".gitmodules"}), 1 << 20);
  if (!text) return "";
  std::string wanted = pathutil::Clean(file);
  for (const auto& sub : gitSubmodulePaths(*text)) {
    std::string folder = pathutil::Clean(pathutil::Join({dir, sub}));
    if (!wanted.starts_with(folder + "/")) continue;
    auto entries = osutil::ReadDir(folder);
    if (entries ? entries->empty() : errors::IsNotExist(entries.error())) return sub;
  }
  return "";
}

std::string caseTwinOf(const std::string& file) {
  std::string wanted = pathutil::Clean(file);
  if (osutil::Lstat(wanted)) return "";
  std::string folder = pathutil::Dir(wanted);
  std::string name = pathutil::Base(wanted);
  auto entries = osutil::ReadDir(folder);
  if (!entries) return "";
  std::vector<std::string> twins;
  for (const auto& e : *entries) {
    if (e.name != name && strfmt::EqualFold(e.name, name)) twins.push_back(e.name);
  }
  // Several such names leave the one meant to the operator.
  if (twins.size() != 1) return "";
  return pathutil::Join({folder, twins.front()});
}

std::string composerVendorMissing(const std::string& dir, const std::string& file) {
  std::string wanted = pathutil::Clean(file);
  std::string root = pathutil::Clean(dir);
  if (!wanted.starts_with(root + "/") || osutil::Lstat(wanted)) return "";
  // The nearest vendor/ folder above the file whose parent, inside the
  // service's folder, holds the composer.json that installs it.
  for (std::string at = pathutil::Dir(wanted); at.starts_with(root + "/"); at = pathutil::Dir(at)) {
    if (pathutil::Base(at) != "vendor") continue;
    std::string project = pathutil::Dir(at);
    auto manifest = osutil::Stat(pathutil::Join({project, "composer.json"}));
    return manifest && manifest->isRegular ? project : "";
  }
  return "";
}

std::optional<PHPFailedOpening> phpFailedOpening(std::string_view message) {
  // PHP quotes the name without escaping it: its end is where PHP's own
  // words after it begin, the last such place (the name may hold them).
  struct Form {
    std::string_view opening, closing;
  };
  for (auto [opening, closing] : {Form{"Failed opening required '", "' (include_path='"},
                                  Form{"Failed opening '", "' for inclusion (include_path='"}}) {
    size_t at = message.find(opening);
    if (at == std::string_view::npos) continue;
    size_t from = at + opening.size();
    size_t close = message.rfind(closing);
    if (close == std::string_view::npos || close <= from) {
      // A line cut before PHP's words: the name up to its first quote.
      close = message.find('\'', from);
      if (close == std::string_view::npos || close == from) return std::nullopt;
    }
    return PHPFailedOpening{std::string(message.substr(from, close - from)), close};
  }
  return std::nullopt;
}

std::optional<IncludePathMiss> phpIncludePathMiss(const std::string& message, const std::string& scriptDir,
                                                  const std::function<bool(const std::string&)>& exists) {
  auto opened = phpFailedOpening(message);
  if (!opened) return std::nullopt;
  std::string file = opened->file;
  size_t after = opened->after;
  // PHP looks an absolute name, one from "./" or "../", or a stream's up
  // by itself, never along include_path.
  if (file.empty() || file.starts_with('/') || file.starts_with("./") || file.starts_with("../") ||
      file.find("://") != std::string::npos) {
    return std::nullopt;
  }
  constexpr std::string_view head = "(include_path='";
  size_t at = message.find(head, after);
  if (at == std::string::npos) return std::nullopt;
  size_t from = at + head.size();
  size_t close = message.find("')", from);
  if (close == std::string::npos) return std::nullopt;
  std::string includePath = message.substr(from, close - from);
  std::vector<std::string> searched;
  for (const auto& entry : strfmt::Split(includePath, ":")) {
    if (entry.empty()) continue;
    searched.push_back(pathutil::Clean(entry.starts_with('/') ? entry : pathutil::Join({scriptDir, entry})));
  }
  // The calling script's own folder is PHP's last look.
  searched.push_back(pathutil::Clean(scriptDir));
  for (const auto& folder : searched) {
    if (exists(pathutil::Join({folder, file}))) return std::nullopt;
  }
  for (const char* library : {"/usr/share/php", "/usr/share/pear"}) {
    if (std::find(searched.begin(), searched.end(), library) != searched.end()) continue;
    if (exists(pathutil::Join({library, file}))) return IncludePathMiss{file, includePath, library};
  }
  return std::nullopt;
}

std::set<std::string> localAddrSet() {
  std::set<std::string> out;
  if (auto addrs = interfaceAddrs()) out.insert(addrs->begin(), addrs->end());
  return out;
}

void Engine::diagDNS(diagnosis& d, const std::string& probeHost, const std::string& domain, const std::string& service) {
  if (probeHost.empty()) {
    // zun's default site has no host by design: its "default" row checks
    // the names no site serves, which are its.
    if (domain == hostprovider::kDefaultDomain && service == hostprovider::kDefaultService) {
      d.skip("dns", "(zun's default site: no host of its own)");
      return;
    }
    d.warn("dns", "no host registered for this service (zun host add <host> --target=" + d.target + ")");
    return;
  }
  // The client's path resolved the name as a client resolves it.
  Result<std::vector<std::string>> addrs =
      d.path ? (d.path->lookup ? Result<std::vector<std::string>>(Fail(d.path->lookup))
                               : Result<std::vector<std::string>>(d.path->addrs))
             : lookupHost(probeHost, diagDNSTimeout);
  if (!addrs) {
    if (Store.ServiceDomainType(domain, service) != "local") {
      d.fail("dns", strfmt::Sprintf("%s does not resolve: %s", probeHost, addrs.error().Message()), "dns", confMed,
             "DNS does not resolve " + probeHost,
             {strfmt::Sprintf("check the DNS A/AAAA record for %s at your DNS provider", probeHost)});
      return;
    }
    // A hosts file this account may not read resolves no name for its
    // programs, whatever entries it holds (root's still resolve).
    if (auto refusal = entryRefusal(hostsfile::systemPath(), 4u)) {
      std::string file = hostsfile::systemPath();
      std::string account = accountLabel(refusal->who.uid);
      std::string mode = strfmt::Sprintf("mode %s, owner %s", modeText(refusal->access.mode),
                                         accountLabel(refusal->access.uid));
      bool itself = refusal->path == file;
      std::string why = itself ? strfmt::Sprintf("the system hosts file %s cannot be read by %s (%s)", file, account, mode)
                               : strfmt::Sprintf("the system hosts file %s cannot be read by %s: it may not enter %s (%s)",
                                                 file, account, refusal->path, mode);
      auto me = ownUID();
      std::string sudo = me && refusal->access.uid == *me ? "" : "sudo ";
      // chmod follows a link: the command names the file it changes.
      std::string changed = refusal->path, linked;
      if (auto link = osutil::Lstat(changed); link && link->isSymlink) {
        if (auto real = osutil::RealPath(changed)) {
          linked = "   # " + changed + " is a link to it";
          changed = *real;
        }
      }
      d.fail("dns", strfmt::Sprintf("%s does not resolve: %s", probeHost, why), "dns", confHigh,
             why + ": no name in it resolves for this account's programs",
             {sudo + (itself ? "chmod 644 " : "chmod a+x ") + strfmt::ShellWord(changed) + linked});
      return;
    }
    // No hosts file at all (or a link to one that is gone): not one name
    // of it resolves, the machine's own included.
    std::string system = hostsfile::systemPath();
    if (auto st = osutil::Stat(system); !st && errors::IsNotExist(st.error())) {
      auto link = osutil::Lstat(system);
      auto target = link && link->isSymlink ? osutil::Readlink(system) : Result<std::string>(std::string());
      if (target && !target->empty() && !target->starts_with("/")) {
        *target = pathutil::Join({pathutil::Dir(system), *target});
      }
      if (!link || (link->isSymlink && target)) {
        std::string what = link ? strfmt::Sprintf("%s is a link to %s, which does not exist", system, *target)
                                : system + " does not exist";
        std::vector<std::string> fixes;
        if (hostsfile::Path() == system) {
          fixes.push_back(strfmt::Sprintf("zun host add %s --target=%s --replace --add-hosts   # writes %s again: "
                                          "this machine's own lines (localhost) and %s's",
                                          probeHost, d.target, link ? *target : system, probeHost));
        }
        d.fail("dns", strfmt::Sprintf("%s does not resolve: %s", probeHost, what), "dns", confHigh,
               what + ": no name in it resolves, localhost included", fixes);
        return;
      }
    }
    auto listed = hostsfile::EntryExists(probeHost);
    if (listed && *listed) {
      // The resolver may never read the hosts file: its order in the
      // system's name-service switch leaves "files" out.
      if (auto skip = hostsLineSkipsFiles(kNSSwitchFile)) {
        std::string wanted = "hosts: files" + (skip->rest.empty() ? " dns" : " " + skip->rest);
        d.fail("dns",
               strfmt::Sprintf("%s has a hosts-file entry, but the resolver does not read the hosts file (%s line "
                               "%d: %s)",
                               probeHost, kNSSwitchFile, skip->line, skip->text),
               "dns", confHigh,
               strfmt::Sprintf("the hosts line of %s (line %d: \"%s\") does not consult files, so the entry zun "
                               "wrote for %s in the hosts file is never read",
                               kNSSwitchFile, skip->line, skip->text, probeHost),
               {editFix(kNSSwitchFile, skip->line, "make line %d read \"" + strfmt::ReplaceAll(wanted, "%", "%%") + "\"")});
        return;
      }
      // A line the resolver skips: its address is not one.
      if (auto lines = hostsfile::LinesNaming(probeHost); lines && !lines->empty() &&
                                                          std::none_of(lines->begin(), lines->end(), [](const auto& l) {
                                                            return hostsAddressReadable(l.address);
                                                          })) {
        const auto& l = lines->front();
        std::string file = hostsfile::Path();
        std::vector<std::string> fixes =
            l.managed ? std::vector<std::string>{strfmt::Sprintf("zun host add %s --target=%s --replace --add-hosts   "
                                                                 "# writes its entry in zun's block again",
                                                                 probeHost, d.target)}
                      : std::vector<std::string>{editFix(file, l.number,
                                                         "correct the address \"" +
                                                             strfmt::ReplaceAll(l.address, "%", "%%") +
                                                             "\" at line %d (this machine: 127.0.0.1)")};
        d.fail("dns",
               strfmt::Sprintf("%s does not resolve: its hosts-file line at %s:%d holds %q, which is not an address",
                               probeHost, file, l.number, l.address),
               "dns", confHigh,
               strfmt::Sprintf("the hosts-file line for %s at %s:%d holds %q, which is not an address, so the "
                               "resolver skips it",
                               probeHost, file, l.number, l.address),
               fixes);
        return;
      }
      // The time limit is named only when it was what ended the lookup.
      if (isTimeout(addrs.error())) {
        d.warn("dns", strfmt::Sprintf("%s has a hosts-file entry but did not resolve within %s", probeHost, "3s"));
      } else {
        d.warn("dns", strfmt::Sprintf("%s has a hosts-file entry but did not resolve: %s", probeHost,
                                      addrs.error().Message()));
      }
      return;
    }
    d.fail("dns", probeHost + " does not resolve and has no hosts-file entry", "dns", confHigh,
           strfmt::Sprintf("local host %s has no entry in the system hosts file", probeHost),
           {strfmt::Sprintf("zun host add %s --target=%s --replace --add-hosts", probeHost, d.target)});
    return;
  }
  auto local = localAddrSet();
  for (const auto& a : *addrs) {
    if (local.count(a) || isLoopback(a)) {
      d.pass("dns", strfmt::Sprintf("%s -> %s (this machine)", probeHost, a));
      return;
    }
  }
  std::vector<std::string> shown(addrs->begin(), addrs->begin() + std::min<size_t>(2, addrs->size()));
  // A local name is for the clients of this machine: sent elsewhere, none
  // of them reaches the site, whatever the server answers on loopback.
  if (Store.ServiceDomainType(domain, service) == "local") {
    d.fail("dns", strfmt::Sprintf("%s -> %s -- not this machine, though it is a local name", probeHost,
                                  strfmt::Join(shown, ", ")),
           "dns", confHigh,
           strfmt::Sprintf("local host %s resolves to %s, not to this machine", probeHost, strfmt::Join(shown, ", ")),
           {strfmt::Sprintf("zun host add %s --target=%s --replace --add-hosts", probeHost, d.target)});
    return;
  }
  d.warn("dns", strfmt::Sprintf("%s -> %s -- not an address on this machine (CDN/proxy/NAT, or DNS pointing elsewhere)",
                                probeHost, strfmt::Join(shown, ", ")));
}

ConfigTestVerdict classifyConfigTest(const std::string& output, const Error& runErr) {
  ConfigTestVerdict v;
  v.verdict = "ok";
  if (!runErr) return v;
  std::vector<std::string> lines;
  for (const auto& l : strfmt::Split(output, "\n")) {
    // apache names what it refuses on the line after its "Syntax error".
    if (l.find("[emerg]") == std::string::npos && l.find("Syntax error") == std::string::npos &&
        unknownApacheDirective(l).empty()) {
      continue;
    }
    if (strfmt::ToLower(l).find("permission denied") != std::string::npos) continue;
    std::string_view kept = strfmt::TrimSpace(l);
    // Kept whole, but never without bound: its start and its end.
    if (kept.size() > 2 * kErrorLineScan) {
      lines.push_back(std::string(kept.substr(0, kErrorLineScan)) + " ... " +
                      std::string(kept.substr(kept.size() - kErrorLineScan)));
    } else {
      lines.emplace_back(kept);
    }
  }
  v.verdict = lines.empty() ? "unverified" : "broken";
  v.lines = std::move(lines);
  return v;
}
std::optional<ApacheRefusal> apacheSyntaxRefusal(const std::string& output) {
  auto lines = strfmt::Split(output, "\n");
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    size_t at = lines[i].find("Syntax error on line ");
    if (at == std::string::npos) continue;
    auto named = fileNamedByError(lines[i]);
    std::string_view words = strfmt::TrimSpace(lines[i + 1]);
    if (!named || named->line <= 0 || words.empty()) return std::nullopt;
    if (words.size() > kErrorLineScan) words = words.substr(0, kErrorLineScan);
    return ApacheRefusal{named->path, named->line, std::string(words)};
  }
  return std::nullopt;
}

// The pair on record, read: its certificates out of order (see
// chainOrderProblem), or "".
std::string chainOrderOnRecord(const ssl::State& st) {
  auto text = osutil::ReadRegularFile(st.CertFile, 1 << 20);
  return text ? chainOrderProblem(*text, st.KeyFile, st.CertFile) : "";
}

std::string chainOrderFix(const std::string& host) {
  return "zun ssl install " + host + " --cert=/path/fullchain.pem --key=/path/privkey.pem   # the same certificates, " +
         host + "'s own first, then the intermediate that issued it";
}

// The line of the system's OpenSSL settings that holds this machine's TLS
// clients (and servers) to a security level above Debian's own (2), with
// the level; nullopt where the level is not raised, or no line says so.
struct RaisedSecurityLevel {
  int level = 0;
  std::string file;
  int line = 0;
  std::string text;
};
std::optional<RaisedSecurityLevel> raisedSecurityLevel() {
  int level = x509::ClientSecurityLevel();
  if (level <= 2) return std::nullopt;
  const char* env = std::getenv("OPENSSL_CONF");
  std::string file = env && *env ? env : "/etc/ssl/openssl.cnf";
  auto text = osutil::ReadRegularFile(file, 1 << 20);
  if (!text) return std::nullopt;
  auto lines = strfmt::Split(*text, "\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = strfmt::TrimSpace(std::string_view(lines[i]).substr(0, lines[i].find('#')));
    std::string lowered = strfmt::ToLower(std::string(l));
    if (lowered.find("@seclevel=" + std::to_string(level)) == std::string::npos) continue;
    return RaisedSecurityLevel{level, file, static_cast<int>(i + 1), diagSafe(std::string(l))};
  }
  return std::nullopt;
}

// A pair refused for its key or signature where the system's settings
// raised the level: the setting is the cause, and its line the fix.
struct LevelCause {
  std::string cause;
  std::vector<std::string> fixes;
};
std::optional<LevelCause> raisedLevelCause(const std::string& host, const std::string& said, const char* who) {
  std::string lowered = strfmt::ToLower(said);
  if (lowered.find("key too small") == std::string::npos && lowered.find("key too weak") == std::string::npos &&
      lowered.find("md too weak") == std::string::npos && lowered.find("algorithm too weak") == std::string::npos) {
    return std::nullopt;
  }
  auto raised = raisedSecurityLevel();
  if (!raised) return std::nullopt;
  return LevelCause{
      strfmt::Sprintf("this machine's OpenSSL settings hold TLS to security level %d (%s line %d: %s), which the "
                      "certificate of %s does not meet: %s refuse%s it (%s)",
                      raised->level, raised->file, raised->line, raised->text, host, who,
                      std::string_view(who).ends_with("s") ? "" : "s", said),
      {editFix(raised->file, raised->line,
               "line %d raises the TLS security level to " + std::to_string(raised->level) +
                   ": lower it (Debian's own is 2), or serve a pair whose key meets it")}};
}

bool weakForRaisedLevel(diagnosis& d, const std::string& host, const std::string& said, const char* who) {
  auto c = raisedLevelCause(host, said, who);
  if (!c) return false;
  d.fail("ssl", "the certificate's key or signature is below the machine's TLS security level: " + said, "tls",
         confHigh, c->cause, c->fixes);
  return true;
}


void Engine::diagWebServer(diagnosis& d, const std::string& probeHost) {
  auto provider = Provider();
  if (!provider) {
    d.skip("server", "not checked: " + provider.error().Message());
    return;
  }
  const std::string name = provider->Name;
  auto bin = provider->Binary();
  if (!bin.found) {
    d.fail(name, "not installed", "server", confHigh,
           strfmt::Sprintf("configured host provider %s is not installed", name),
           {strfmt::Sprintf("install %s, then: zun run", name), "zun doctor"});
    return;
  }
  // Workers whose master died serve on: what answers is the configuration
  // they started with, whatever the files say now.
  if (auto orphans = provider->WorkersWithoutMaster()) {
    std::vector<std::string> pids;
    for (int64_t w : orphans->workers) pids.push_back(std::to_string(w));
    std::vector<int> held;
    for (int64_t w : orphans->workers) {
      if (auto ports = procfs::TreeListeningPorts(w)) held.insert(held.end(), ports->begin(), ports->end());
    }
    // Another account's workers: their sockets are not ours to see, but
    // with no master left, the web ports' sockets nobody here can see are
    // theirs.
    if (held.empty() && orphans->othersAccount) {
      if (auto listeners = procfs::TCPListeners()) {
        for (const auto& l : *listeners) {
          if ((l.port == 80 || l.port == 443) && !procfs::SocketHolder(l.inode)) held.push_back(l.port);
        }
      }
    }
    std::sort(held.begin(), held.end());
    held.erase(std::unique(held.begin(), held.end()), held.end());
    std::vector<std::string> ports;
    for (int p : held) ports.push_back(std::to_string(p));
    std::string hold = ports.empty() ? "still serve" : "still hold port " + strfmt::Join(ports, ", ");
    d.fail(name,
           strfmt::Sprintf("master process gone (pid %d from %s does not run); workers left: %s", orphans->master,
                           orphans->pidFile, strfmt::Join(pids, ", ")),
           "server", confHigh,
           strfmt::Sprintf("%s's master process is gone (pid %d from %s does not run); its workers (pids %s) %s with "
                           "the configuration they were started with, so changes since are not served",
                           name, orphans->master, orphans->pidFile, strfmt::Join(pids, ", "), hold),
           {strfmt::Sprintf("%skill %s", orphans->othersAccount ? "sudo " : "", strfmt::Join(pids, " ")), "zun run"});
    return;
  }
  bool running = provider->IsRunning();
  std::string detail = "running";
  std::string fileHost;
  if (running && !probeHost.empty()) {
    std::vector<std::string> serviceHosts;
    if (auto parsed = domainmodel::ParseTarget(d.target)) {
      if (auto hosts = Store.ListHostsForService(parsed->Domain, parsed->Service)) serviceHosts = std::move(*hosts);
    }
    // A second name of the service (www.) is served by the file of the
    // host that carries it, as the certificate commands and create write
    // it: that file is the one to check, and the one a fix rewrites.
    fileHost = probeHost;
    auto available = provider->SiteAvailableFile(probeHost);
    if (!available || !osutil::Stat(*available)) {
      for (const auto& other : provider->OtherFilesNaming(probeHost)) {
        bool ours = std::any_of(serviceHosts.begin(), serviceHosts.end(),
                                [&](const std::string& h) { return strfmt::EqualFold(h, other.host); });
        if (ours) {
          fileHost = other.host;
          available = provider->SiteAvailableFile(fileHost);
          break;
        }
      }
    }
    std::string fix = hostRewriteFix(fileHost, d.target);
    if (!available || !osutil::Stat(*available)) {
      d.fail(name, "running, but no vhost config for " + probeHost, "vhost", confMed,
             strfmt::Sprintf("no %s vhost config exists for %s", name, probeHost), {fix});
      return;
    }
    bool enabled = provider->SitesEnabled() == provider->SitesAvailable();
    if (!enabled) {
      auto file = provider->SiteEnabledFile(fileHost);
      enabled = file && osutil::Stat(*file).has_value();
    }
    if (!enabled) {
      d.fail(name, strfmt::Sprintf("running, vhost for %s exists but is NOT enabled", fileHost), "vhost", confMed,
             strfmt::Sprintf("vhost config for %s is not enabled (missing from sites-enabled)", fileHost), {fix});
      return;
    }
    // An enabled file is what the server serves: a hand edit of its root or
    // its upstream sends clients elsewhere while every other check holds.
    std::vector<PoolLineDiff> diffs;
    if (std::string edited = hostFileEdited(*provider, fileHost, d.target, serviceHosts, nullptr, &diffs);
        !edited.empty()) {
      // The lines themselves, as the file and zun's text read them: what
      // the edit changed is what the server now does.
      std::vector<std::string> said;
      for (const auto& diff : diffs) said.push_back(describePoolDiff(diff));
      if (!said.empty()) d.addEvidence("host file " + edited, said);
      if (said.size() > 3) {
        said.resize(3);
        said.push_back(strfmt::Sprintf("%d more (see evidence)", static_cast<int64_t>(diffs.size() - 3)));
      }
      // An edit in place (sed -i) of the enabled entry leaves a file where
      // the link was: what zun writes next goes to the site file, which
      // the server no longer reads.
      std::vector<std::string> fixes = {fix};
      if (auto info = osutil::Lstat(edited);
          provider->SitesEnabled() != provider->SitesAvailable() && info && info->isRegular) {
        said.insert(said.begin(), strfmt::Sprintf("%s is a file, no longer the link to %s", edited, *available));
        // Someone else's file is not replaced by zun: moved away first.
        if (!provider->CarriesWorkspaceMark(edited)) {
          fixes.insert(fixes.begin(),
                       strfmt::Sprintf("move %s out of %s by hand (zun did not write it for this workspace)", edited,
                                       pathutil::Dir(edited)));
        }
      }
      d.fail(name,
             strfmt::Sprintf("running, but the host file of %s differs from what zun writes for it (edited by "
                             "hand?)",
                             fileHost),
             "vhost", confHigh,
             said.empty() ? strfmt::Sprintf("the %s host file %s differs from what zun writes for %s (edited by hand?)",
                                            name, edited, fileHost)
                          : strfmt::Sprintf("the %s host file %s differs from what zun writes for %s: %s", name,
                                            edited, fileHost, strfmt::Join(said, "; ")),
             fixes);
      return;
    }
    detail += ", vhost ok";
  }
  // The test the server's changes go through: the configured command, or
  // the server's own test with the rights it needs (a declined elevation
  // leaves the configuration unverified). A server that is down is tested
  // too: a configuration it refuses is why it cannot start.
  const auto& verdict = configTest(*provider);
  if (verdict.verdict == "stuck") {
    // Never a pass: what the test would wait on is named, with its removal
    // from the folder the server reads (a link there goes, not its target).
    std::string cause =
        verdict.stuckFile.empty()
            ? strfmt::Sprintf("%s's configuration test did not finish (%s)", name, verdict.stuck)
            : strfmt::Sprintf("%s's configuration reads %s, which is no regular file (a named pipe or a device): "
                              "its configuration test, and its next reload or start, wait on it for ever",
                              name, verdict.stuckFile);
    std::vector<std::string> fixes;
    if (!verdict.stuckFile.empty()) fixes.push_back("sudo rm " + strfmt::ShellWord(verdict.stuckFile));
    if (!running && !fixes.empty()) fixes.push_back("zun run");
    d.fail(name,
           running ? "running, but its config test did not finish (" + verdict.stuck + ")"
                   : "not running, and its config test did not finish (" + verdict.stuck + ")",
           "server", verdict.stuckFile.empty() ? confMed : confHigh, cause, fixes);
    return;
  }
  if (!running) {
    if (verdict.verdict == "broken") {
      d.addEvidence(name + " -t", verdict.lines, true);
      auto broken = brokenConfigCause(*provider, bin.path, verdict.lines, probeHost, d, false);
      d.fail(name, "not running, and its config test FAILED: it cannot start", broken.kind, confHigh, broken.cause,
             broken.fixes);
      return;
    }
    // apache's view passes over what its start refuses (a file that
    // SSLCertificateFile names, missing): its plain test says so.
    if (name == "apache" && verdict.verdict == "ok") {
      if (const auto& refused = startRefusal(*provider)) {
        d.addEvidence(name + " -t", {strfmt::Sprintf("Syntax error on line %d of %s:", refused->line, refused->file),
                                     refused->words},
                      true);
        std::string base = pathutil::Base(refused->file);
        bool enabledSite = pathutil::Dir(refused->file) == provider->SitesEnabled() &&
                           provider->SitesEnabled() != provider->SitesAvailable() && base.ends_with(".conf") &&
                           !base.starts_with("zun__") && !rootstep::RootProgram("a2dissite").empty();
        std::vector<std::string> fixes;
        if (enabledSite) {
          // A site of apache's own layout that zun did not write: turned
          // off as apache's own tools do.
          fixes.push_back("sudo a2dissite " + strfmt::ShellWord(base.substr(0, base.size() - 5)));
        } else {
          fixes.push_back(editFix(refused->file, refused->line,
                                  "line %d: " + strfmt::ReplaceAll(refused->words, "%", "%%")));
        }
        fixes.push_back("zun run");
        d.fail(name, "not running, and its config test FAILED: it cannot start", "server", confHigh,
               strfmt::Sprintf("%s (the web server) does not start: its configuration test refuses %s line %d: %s",
                               name, refused->file, refused->line, refused->words),
               fixes);
        return;
      }
    }
    // Another program on its port keeps it from starting.
    for (int port : {80, 443}) {
      std::string who = holderOf(port);
      if (who.empty()) continue;
      d.fail(name, strfmt::Sprintf("not running; %s holds port %d", who, port), "server", confHigh,
             strfmt::Sprintf("%s (the web server) is not running, and %s holds port %d, which it needs", name, who,
                             port),
             {strfmt::Sprintf("stop %s, which holds port %d, then: zun run", who, port)});
      return;
    }
    // apache's control program takes any live process its pid file names
    // for a running apache and refuses to start: a pid reused after a
    // crash keeps it down until the file goes.
    if (auto other = provider->PidFileOfAnother(); other && name == "apache") {
      auto info = osutil::Stat(other->file);
      std::string sudo = info && info->uid == 0 && !rootstep::IsRoot() ? "sudo " : "";
      d.fail(name, strfmt::Sprintf("not running; its pid file names pid %d (%s)", other->pid, other->program),
             "server", confHigh,
             strfmt::Sprintf("%s is not running, and its pid file %s names pid %d, which is another program (%s): "
                             "%s's start refuses (\"httpd (pid %d) already running\")",
                             name, other->file, other->pid, other->program, name, other->pid),
             {sudo + "rm " + other->file, "zun run"});
      return;
    }
    // Its last start stopped at the probed host's pair: OpenSSL's words
    // say why, and a pair it accepts is the cure.
    if (auto loaded = probeHost.empty() ? ssl::LoadedState{} : ssl::LoadState(Cfg.SSL, probeHost);
        loaded.found && !loaded.err && loaded.state.Enabled) {
      std::string line = pairRefusalOfLastStart(hostErrorLogEnd(*provider, probeHost, d.mayAsk));
      // A refusal before the host's own log is open goes to the server's.
      if (line.empty()) line = pairRefusalOfLastStart(serverErrorLogEnd(*provider, d.mayAsk));
      // A key encrypted with a passphrase: a start with no one to ask
      // fails on it, or waits on the question for good.
      std::string locked = encryptedKeyFile(*provider, probeHost, loaded.state.KeyFile, d.mayAsk);
      if (locked.empty() && !line.empty() && asksPassphrase(line)) {
        auto copies = provider->PairCopyFiles(probeHost);
        locked = copies.size() > 1 ? copies[1] : loaded.state.KeyFile;
      }
      if (!locked.empty()) {
        if (!line.empty()) d.addEvidence(name + " error log", {line});
        d.fail(name, "not running: the key of " + probeHost + " is encrypted with a passphrase", "tls", confHigh,
               strfmt::Sprintf("%s cannot load the key %s of %s: it is encrypted with a passphrase, which a server "
                               "started unattended cannot give",
                               name, locked, probeHost),
               {certificateFix(probeHost, loaded.state.Provider, false) + "   # a pair whose key has no passphrase",
                "zun run"});
        return;
      }
      if (!line.empty()) {
        d.pairRefusal = line;
        d.addEvidence(name + " error log", {line});
        if (std::string order = chainOrderOnRecord(loaded.state); !order.empty()) {
          d.fail(name, "not running: its last start refused the pair of " + probeHost, "tls", confHigh,
                 strfmt::Sprintf("%s (the web server) does not start: %s", name, order),
                 {chainOrderFix(probeHost), "zun run"});
          return;
        }
        if (auto c = raisedLevelCause(probeHost, refusalReason(line), "the web server")) {
          auto fixes = c->fixes;
          fixes.push_back("zun run");
          d.fail(name, "not running: its last start refused the pair of " + probeHost, "tls", confHigh, c->cause,
                 fixes);
          return;
        }
        d.fail(name, "not running: its last start refused the pair of " + probeHost, "tls", confHigh,
               strfmt::Sprintf("%s (the web server) does not start: it refuses the certificate pair of %s (%s): %s",
                               name, probeHost, loaded.state.CertFile, refusalReason(line)),
               {certificateFix(probeHost, loaded.state.Provider, false) + "   # a pair it accepts", "zun run"});
        return;
      }
    }
    d.fail(name, "not running", "server", confHigh, strfmt::Sprintf("%s (the web server) is not running", name),
           {"zun run"});
    return;
  }
  // A master started by hand on another file serves that file's sites,
  // whatever the test, the view and zun's host files say. The view names
  // the main file the test read; without it there is nothing to compare.
  if (auto viewed = nginxViewFiles(verdict.view); name == "nginx" && !viewed.empty()) {
    if (auto pid = provider->MasterPID()) {
      std::string runs = configFileOfCommand(procfs::Joined(procfs::CommandLine(*pid).value_or("")), "-c");
      const std::string& main = viewed.front();
      auto same = [](const std::string& a, const std::string& b) {
        auto ra = osutil::RealPath(a);
        auto rb = osutil::RealPath(b);
        return a == b || (ra && rb && *ra == *rb);
      };
      if (!runs.empty() && !same(runs, main)) {
        auto ids = procfs::ReadIDs(*pid);
        std::string sudo = ids && ids->realUID == 0 && !rootstep::IsRoot() ? "sudo " : "";
        d.fail(name,
               strfmt::Sprintf("running (pid %d) from %s (its -c), not %s", *pid, runs,
                               main),
               "server", confHigh,
               strfmt::Sprintf("nginx runs (pid %d) from another configuration file, %s (its -c), not %s: what it "
                               "serves is not what its test and zun's host files describe",
                               *pid, runs, main),
               {sudo + strfmt::ShellWord(bin.path) + " -c " + strfmt::ShellWord(runs) + " -s quit", "zun run"});
        return;
      }
    }
  }
  if (verdict.verdict == "ok" && !fileHost.empty() && !verdict.view.empty()) {
    // What the server does not read, it cannot serve.
    if (auto c = viewLacksHostFile(*provider, verdict.view, fileHost)) {
      d.fail(name, "running, but " + c->detail, c->kind, confHigh, c->cause, c->fixes);
      return;
    }
  }
  if (verdict.verdict == "ok" && !fileHost.empty() && !verdict.view.empty()) {
    // The block the server itself gives the name must be zun's file.
    if (auto c = viewConflict(*provider, verdict.view, d, probeHost, fileHost)) {
      d.fail(name, "running, but " + c->detail, c->kind, confHigh, c->cause, c->fixes);
      return;
    }
  }
  if (verdict.verdict == "ok") {
    d.pass(name, detail + ", config test ok");
  } else if (verdict.verdict == "broken") {
    d.addEvidence(name + " -t", verdict.lines, true);
    auto broken = brokenConfigCause(*provider, bin.path, verdict.lines, probeHost, d, true);
    d.fail(name, "running, but config test FAILED (reloads will fail host-wide)", broken.kind, confHigh, broken.cause,
           broken.fixes);
  } else {
    d.pass(name, detail + ", config not verified (needs root: sudo " + bin.path + " -t)");
  }
}

std::string Engine::hostFileEdited(const hostprovider::Provider& provider, const std::string& host,
                                const std::string& target, const std::vector<std::string>& serviceHosts,
                                const std::vector<phpfpm::Version>* detected,
                                std::vector<PoolLineDiff>* differences) {
  auto parsed = domainmodel::ParseTarget(target);
  if (!parsed) return "";
  auto siteFile = provider.SiteAvailableFile(host);
  if (!siteFile) return "";
  std::string enabledFile = *siteFile;
  if (provider.SitesEnabled() != provider.SitesAvailable()) {
    auto file = provider.SiteEnabledFile(host);
    if (!file) return "";
    enabledFile = *file;
  }
  auto text = osutil::ReadRegularFile(enabledFile, 1 << 20);
  if (!text) return "";
  auto written = ws_.HostFileAsWritten(provider, host, enabledFile, parsed->Domain, parsed->Service, serviceHosts,
                                       detected);
  // Either place of the custom config is zun's: which one a write takes
  // follows who may change the service's folder then.
  if (!written || written->empty() || std::find(written->begin(), written->end(), *text) != written->end()) {
    return "";
  }
  if (differences) {
    differences->clear();
    for (const auto& text_ : *written) {
      auto diffs = hostFileDifferences(*text, text_);
      if (differences->empty() || diffs.size() < differences->size()) *differences = std::move(diffs);
    }
  }
  return enabledFile;
}

std::string endlessInclude(const hostprovider::Provider& provider) {
  std::string enabled = provider.SitesEnabled();
  if (enabled.empty()) return "";
  std::string root = pathutil::Dir(enabled);
  std::vector<std::string> folders = {enabled};
  for (const char* name : {"conf.d", "conf-enabled", "mods-enabled", "modules-enabled"}) {
    folders.push_back(pathutil::Join({root, name}));
  }
  for (const auto& folder : folders) {
    auto entries = osutil::ReadDir(folder);
    if (!entries) continue;
    // nginx reads every file of its sites folder; the rest are read by
    // their endings.
    bool every = provider.Name == "nginx" && folder == enabled;
    for (const auto& e : *entries) {
      if (e.isDir || (!every && !e.name.ends_with(".conf") && !e.name.ends_with(".load"))) continue;
      std::string path = pathutil::Join({folder, e.name});
      // Stat opens nothing: a pipe does not hold it.
      auto info = osutil::Stat(path);
      if (info && !info->isRegular && !info->isDir) return path;
    }
  }
  return "";
}

ConfigTestVerdict runConfigTest(const hostprovider::Provider& provider, bool view) {
  // A file the test would read that never ends: the test is not run.
  if (std::string endless = endlessInclude(provider); !endless.empty()) {
    ConfigTestVerdict v;
    v.verdict = "stuck";
    v.stuckFile = endless;
    v.stuck = strfmt::Sprintf("not run: %s is no regular file, and the test would wait on it for ever", endless);
    return v;
  }
  auto cmd = view ? provider.ViewCommand() : provider.TestCommand();
  proc::Outcome r;
  auto started = std::chrono::steady_clock::now();
  if (cmd) {
    cmd->out = proc::Output::Capture;
    cmd->err = proc::Output::Merge;
    // The server's view of its sites is all of its configuration.
    cmd->keepLast = view ? kViewLimit : 64 << 10;
    r = proc::Run(*cmd);
  } else {
    r.err = cmd.error();
  }
  // Ended by its bound (timeout's 124, or 137 after its kill, once the
  // bound has passed; proc's own for a bound of its own).
  bool bound = cmd && (errors::Is(r.err, proc::ErrTimedOut) ||
                       ((r.exitCode == 124 || r.exitCode == 137) &&
                        std::chrono::steady_clock::now() - started >=
                            std::chrono::seconds(hostprovider::kConfigTestSeconds)));
  if (bound) {
    ConfigTestVerdict v;
    v.verdict = "stuck";
    v.stuck = strfmt::Sprintf("ended after %d s: a file it reads may be a named pipe or a device that never ends",
                              hostprovider::kConfigTestSeconds);
    v.consented = !rootstep::IsRoot() && cmd->program == rootstep::RootProgram("sudo");
    return v;
  }
  auto verdict = classifyConfigTest(r.out, r.err);
  if (!cmd) verdict.notRun = cmd.error().Message();
  // Only the run's consent yields a command through sudo.
  verdict.consented = cmd && !rootstep::IsRoot() && cmd->program == rootstep::RootProgram("sudo");
  if (view && verdict.verdict == "ok") verdict.view = std::move(r.out);
  return verdict;
}

namespace {

// A decimal line number at the start of text, and where it ends.
std::optional<int> lineNumberAt(std::string_view text, size_t* end = nullptr) {
  size_t n = 0;
  int value = 0;
  while (n < text.size() && n < 9 && text[n] >= '0' && text[n] <= '9') value = value * 10 + (text[n++] - '0');
  if (n == 0) return std::nullopt;
  if (end) *end = n;
  return value;
}

// The absolute path at the start of text, up to the first character of
// stop (or the end).
std::string_view pathAt(std::string_view text, std::string_view stop) {
  if (!text.starts_with('/')) return {};
  return text.substr(0, text.find_first_of(stop));
}

}  // namespace

std::optional<NamedFile> fileNamedByError(const std::string& whole) {
  // Tools print error lines of any length: a bounded start is scanned,
  // each form by plain searches, and a bounded end where the start names
  // nothing (nginx names the file after what it quotes).
  if (auto named = fileNamedIn(std::string_view(whole).substr(0, kErrorLineScan))) return named;
  if (whole.size() <= kErrorLineScan) return std::nullopt;
  return fileNamedIn(std::string_view(whole).substr(whole.size() - kErrorLineScan));
}

std::optional<NamedFile> fileNamedIn(std::string_view line) {
  // php-fpm: "ERROR: [/etc/php/8.2/fpm/pool.d/x.conf:3] unknown entry".
  for (size_t at = 0; (at = line.find("[/", at)) != std::string_view::npos; ++at) {
    std::string_view inner = line.substr(at + 1);
    size_t close = inner.find(']');
    if (close == std::string_view::npos) break;
    inner = inner.substr(0, close);
    size_t colon = inner.rfind(':');
    size_t digits = 0;
    if (colon == std::string_view::npos || inner.find(':') != colon) continue;
    auto n = lineNumberAt(inner.substr(colon + 1), &digits);
    if (n && colon + 1 + digits == inner.size()) return NamedFile{std::string(inner.substr(0, colon)), *n};
  }
  // php-fpm: "Unable to include <file> from <including file> at line N":
  // the line is the included file's, where its reading stopped.
  if (size_t at = line.find("Unable to include /"); at != std::string_view::npos) {
    std::string_view rest = line.substr(at + 18);
    size_t from = rest.find(" from /");
    if (from != std::string_view::npos) {
      std::string_view included = rest.substr(0, from);
      std::string_view including = pathAt(rest.substr(from + 6), " \t");
      size_t atLine = rest.find(" at line ", from);
      auto n = atLine == std::string_view::npos ? std::nullopt : lineNumberAt(rest.substr(atLine + 9));
      // A pattern that matched nothing names no file of its own.
      if (included.find_first_of("*?[") != std::string_view::npos) return NamedFile{std::string(including), 0};
      return NamedFile{std::string(included), n.value_or(0)};
    }
  }
  // PHP's ini reader: "syntax error ... in /x.conf on line 3".
  for (size_t at = 0; (at = line.find(" in /", at)) != std::string_view::npos; ++at) {
    std::string_view rest = line.substr(at + 4);
    size_t on = rest.find(" on line ");
    std::string_view path = pathAt(rest, " \t");
    if (on != std::string_view::npos && on == path.size()) {
      if (auto n = lineNumberAt(rest.substr(on + 9))) return NamedFile{std::string(path), *n};
    }
  }
  // apache: "Syntax error on line 3 of /etc/apache2/x.conf:".
  if (size_t at = line.find("on line "); at != std::string_view::npos) {
    size_t digits = 0;
    std::string_view rest = line.substr(at + 8);
    auto n = lineNumberAt(rest, &digits);
    if (n && rest.substr(digits).starts_with(" of /")) {
      return NamedFile{std::string(pathAt(rest.substr(digits + 4), ": \t")), *n};
    }
  }
  // nginx: "... in /etc/nginx/x.conf:12".
  for (size_t at = 0; (at = line.find(" in /", at)) != std::string_view::npos; ++at) {
    std::string_view path = pathAt(line.substr(at + 4), ": \t");
    std::string_view after = line.substr(at + 4 + path.size());
    if (!after.starts_with(':')) continue;
    if (auto n = lineNumberAt(after.substr(1))) return NamedFile{std::string(path), *n};
  }
  // A quoted file: nginx's "cannot load certificate \"/x/fullchain.pem\"".
  for (size_t at = 0; (at = line.find("\"/", at)) != std::string_view::npos; ++at) {
    std::string_view rest = line.substr(at + 1);
    size_t close = rest.find('"');
    if (close == std::string_view::npos) break;
    if (close > 1) return NamedFile{std::string(rest.substr(0, close)), 0};
  }
  return std::nullopt;
}

std::string refusalReason(const std::string& line) {
  // apache's own words, with no OpenSSL reason after them.
  if (line.find("AH02565") != std::string::npos) return "its certificate and private key do not match";
  // OpenSSL's error ends with its reason: "(SSL: error:05800074:x509
  // certificate routines::key values mismatch)".
  size_t close = line.rfind(')');
  std::string_view inner = std::string_view(line).substr(0, close == std::string::npos ? line.size() : close);
  size_t colon = inner.rfind(':');
  std::string_view reason = colon == std::string_view::npos ? inner : inner.substr(colon + 1);
  reason = strfmt::TrimSpace(reason);
  return reason.empty() ? line : std::string(reason);
}

std::string opensslReason(const std::string& line) {
  // "(SSL: error:0480006C:PEM routines::no start line:Expecting: TRUSTED
  // CERTIFICATE)": all after the routines' name, which holds colons too.
  size_t close = line.rfind(')');
  size_t at = line.rfind("::", close);
  if (close == std::string::npos || at == std::string::npos || at > close) return refusalReason(line);
  std::string reason(strfmt::TrimSpace(std::string_view(line).substr(at + 2, close - at - 2)));
  return reason.empty() ? refusalReason(line) : reason;
}

std::string derCertificateStart(std::string_view bytes) {
  if (bytes.size() < 4) return "";
  auto first = static_cast<unsigned char>(bytes[0]);
  auto second = static_cast<unsigned char>(bytes[1]);
  if (first != 0x30 || second < 0x81 || second > 0x84) return "";
  char hex[8];
  std::snprintf(hex, sizeof hex, "%02x %02x", first, second);
  return hex;
}

std::optional<std::string> missingFolderNamed(const std::string& whole) {
  std::string_view line = std::string_view(whole).substr(0, kErrorLineScan);
  std::string path;
  // nginx: open() "/var/log/nginx/error.log" failed (2: No such file or
  // directory); apache: Cannot access directory '/var/log/apache2/'.
  if (size_t at = line.find("open() \"/"); at != std::string_view::npos &&
                                             line.find("(2: No such file or directory)") != std::string_view::npos) {
    size_t close = line.find('"', at + 8);
    if (close != std::string_view::npos) path = pathutil::Dir(std::string(line.substr(at + 8, close - at - 8)));
  } else if (size_t at = line.find("Cannot access directory '/"); at != std::string_view::npos) {
    constexpr size_t skip = std::string_view("Cannot access directory '").size();
    size_t close = line.find('\'', at + skip);
    if (close != std::string_view::npos) path = std::string(line.substr(at + skip, close - at - skip));
    while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  }
  if (path.empty() || path == "/") return std::nullopt;
  // The nearest folder that is gone.
  auto gone = [](const std::string& p) {
    auto info = osutil::Stat(p);
    return !info && errors::IsNotExist(info.error());
  };
  if (!gone(path)) return std::nullopt;
  while (pathutil::Dir(path) != "/" && gone(pathutil::Dir(path))) path = pathutil::Dir(path);
  return path;
}

std::optional<MissingOpened> missingFileOpened(const std::string& whole) {
  std::string_view line = std::string_view(whole).substr(0, kErrorLineScan);
  constexpr std::string_view call = "open() \"/";
  size_t at = line.find(call);
  if (at == std::string_view::npos || line.find("(2: No such file or directory)", at) == std::string_view::npos) {
    return std::nullopt;
  }
  size_t close = line.find('"', at + call.size());
  if (close == std::string_view::npos) return std::nullopt;
  std::string path(line.substr(at + call.size() - 1, close - at - call.size() + 1));
  // Its folder gone is another cause (missingFolderNamed); a file that is
  // there now is not this one.
  if (!osutil::Stat(pathutil::Dir(path))) return std::nullopt;
  auto self = osutil::Lstat(path);
  MissingOpened found{path, "", std::string(strfmt::TrimSpace(line.substr(at)))};
  if (!self) return errors::IsNotExist(self.error()) ? std::optional(found) : std::nullopt;
  if (!self->isSymlink) return std::nullopt;
  auto to = osutil::Readlink(path);
  auto info = osutil::Stat(path);
  if (!to || info || !errors::IsNotExist(info.error())) return std::nullopt;
  found.linkTarget = to->starts_with('/') ? *to : pathutil::Join({pathutil::Dir(path), *to});
  return found;
}

std::optional<PackagedDir> packagedFolder(const std::string& server, const std::string& path) {
  if (server == "nginx" && path == "/var/log/nginx") return PackagedDir{"root", "adm", "0755"};
  if (server == "apache" && path == "/var/log/apache2") return PackagedDir{"root", "adm", "0750"};
  return std::nullopt;
}

Engine::ConfigCause Engine::brokenConfigCause(const hostprovider::Provider& provider, const std::string& program,
                                        const std::vector<std::string>& lines, const std::string& probeHost,
                                        diagnosis& d, bool running) {
  std::string look = strfmt::Sprintf("sudo %s -t", program);
  // A test that fails on the probed host's own certificate or key has the
  // pair for its cause: issuing or installing it again mends both.
  if (!probeHost.empty()) {
    auto loaded = ssl::LoadState(Cfg.SSL, probeHost);
    if (loaded.found && !loaded.err && loaded.state.Enabled) {
      const auto& st = loaded.state;
      // Root's server names root's copy of the pair where it has one.
      std::vector<std::string> files = provider.PairCopyFiles(probeHost);
      for (const auto& f : {st.CertFile, st.KeyFile}) {
        if (!f.empty()) files.push_back(f);
      }
      for (const auto& line : lines) {
        bool names = std::any_of(files.begin(), files.end(),
                                 [&](const std::string& f) { return line.find(f) != std::string::npos; });
        if (!names) continue;
        d.pairRefusal = line;
        std::string fix = certificateFix(probeHost, st.Provider, false);
        for (const auto& [file, what] : {std::pair{st.CertFile, "certificate"}, std::pair{st.KeyFile, "key"}}) {
          auto info = osutil::Lstat(file);
          if (!info && errors::IsNotExist(info.error())) {
            return {"tls", strfmt::Sprintf("SSL is enabled for %s but its %s file is gone", probeHost, what), {fix}};
          }
        }
        // A certificate in DER form: the same certificate in PEM form is
        // what the server reads, in each file that holds it so.
        std::vector<std::pair<std::string, std::string>> der;  // file, its first bytes
        for (const auto& f : files) {
          if (f == st.KeyFile || pathutil::Base(f) == "privkey.pem") continue;
          auto text = osutil::ReadRegularFile(f, 1 << 20);
          if (!text && errors::IsPermission(text.error()) && d.mayAsk) text = rootstep::ReadTailPrivileged(f, 1 << 20);
          if (!text) continue;
          if (auto start = derCertificateStart(*text); !start.empty()) der.emplace_back(f, start);
        }
        if (!der.empty()) {
          // The file the server named first.
          auto named = std::find_if(der.begin(), der.end(),
                                    [&](const auto& e) { return line.find(e.first) != std::string::npos; });
          const auto& [file, start] = named != der.end() ? *named : der.front();
          d.pairRefusalWhy = strfmt::Sprintf(
              "%s is not a PEM certificate (it is DER: its bytes begin %s, not \"-----BEGIN CERTIFICATE-----\"), so "
              "%s cannot load it (%s)",
              file, start, provider.Name, opensslReason(line));
          std::vector<std::string> fixes;
          for (const auto& [f, _] : der) {
            bool roots = f != st.CertFile;
            fixes.push_back(strfmt::Sprintf(
                "%sopenssl x509 -inform DER -in %s -out %s   # %sthe certificate in PEM form", roots ? "sudo " : "",
                strfmt::ShellWord(f), strfmt::ShellWord(f), roots ? "root's: " : ""));
          }
          fixes.push_back(running ? "zun host reload" : "zun run");
          fixes.push_back(look);
          return {"tls",
                  strfmt::Sprintf("the web server refuses the certificate pair of %s: %s", probeHost,
                                  d.pairRefusalWhy),
                  fixes};
        }
        if (std::string order = chainOrderOnRecord(st); !order.empty()) {
          return {"tls", "the web server refuses the certificate pair of " + probeHost + ": " + order,
                  {chainOrderFix(probeHost), running ? "zun host reload" : "zun run"}};
        }
        if (auto c = raisedLevelCause(probeHost, refusalReason(line), "the web server")) {
          return {"tls", c->cause, c->fixes};
        }
        return {"tls",
                strfmt::Sprintf("the web server refuses the certificate pair of %s: %s", probeHost,
                                refusalReason(line)),
                {fix, look}};
      }
    }
  }
  std::string then = running ? "zun host reload" : "zun run";
#ifndef _WIN32
  // An account (or group) the configuration names that is not on this
  // machine: the line is sound as it stands, and the account made again
  // mends it.
  for (const auto& line : lines) {
    auto account = missingAccountNamed(line);
    if (!account) continue;
    bool gone = account->group ? !osutil::LookupGroupID(account->name) : !osutil::LookupUser(account->name);
    if (!gone) continue;
    std::string where = provider.Name + "'s " + (account->group ? "Group" : "User") + " setting";
    if (auto named = fileNamedByError(line); named && named->line > 0) {
      where = strfmt::Sprintf("%s line %d", named->path, named->line);
      if (auto text = osutil::ReadRegularFile(named->path, 1 << 20)) {
        auto all = strfmt::Split(*text, "\n");
        if (named->line <= static_cast<int>(all.size())) {
          std::string_view said = strfmt::TrimSpace(all[named->line - 1]);
          if (!said.empty()) where += " (" + std::string(said.substr(0, 200)) + ")";
        }
      }
    }
    std::string words(strfmt::TrimSpace(line));
    for (std::string_view from : {"getpwnam(", "getgrnam(", "bad user name", "bad group name"}) {
      if (size_t at = words.find(from); at != std::string::npos) {
        words = words.substr(at);
        break;
      }
    }
    if (size_t in = words.find(" failed in "); in != std::string::npos) words.resize(in + 7);
    return {"server",
            strfmt::Sprintf("%s %s: the %s %s that %s names does not exist on this machine (%s)", provider.Name,
                            running ? "cannot reload" : "does not start", account->group ? "group" : "account",
                            account->name, where, words),
            {accountFix(account->name, account->group), then, look}};
  }
#endif
  // A file the server must open in a folder that is gone (its log
  // folder, removed): no edit mends it; the folder made again does, with
  // the owner and mode its package gives it.
  for (const auto& line : lines) {
    auto missing = missingFolderNamed(line);
    if (!missing) continue;
    auto made = packagedFolder(provider.Name, *missing);
    std::string make = made ? strfmt::Sprintf("sudo install -d -m %s -o %s -g %s %s", made->mode, made->owner,
                                              made->group, strfmt::ShellWord(*missing))
                            : strfmt::Sprintf("sudo install -d -m 0755 %s", strfmt::ShellWord(*missing));
    return {"server",
            strfmt::Sprintf("%s cannot start: the folder %s is missing, and it must open a file there (%s)",
                            provider.Name, *missing, refusalReason(line)),
            {make + "   # root's: the folder as its package makes it", then, look}};
  }
  // A file the configuration names that is not there: a link left in a
  // sites folder after its site's file was removed goes; zun's own host
  // files are written again from the records below.
  for (const auto& line : lines) {
    auto missing = missingFileOpened(line);
    if (!missing) continue;
    std::string base = pathutil::Base(missing->path);
    std::string dir = pathutil::Dir(missing->path);
    bool sitesFolder = dir == provider.SitesAvailable() || dir == provider.SitesEnabled();
    if (sitesFolder && base.starts_with("zun__") && base.ends_with(".conf")) break;
    if (!missing->linkTarget.empty()) {
      return {"server",
              strfmt::Sprintf("%s is a link to %s, which is gone (%s)", missing->path, missing->linkTarget,
                              missing->words),
              {"sudo rm " + strfmt::ShellWord(missing->path), then, look}};
    }
    auto named = fileNamedByError(line);
    std::string by = named && named->line > 0 ? strfmt::Sprintf(", which %s:%d names,", named->path, named->line) : "";
    // The line that names it is the operator's to mend (or the file to
    // put back): an edit there, then the step that loads it.
    std::vector<std::string> fixes;
    if (named && named->path != missing->path) fixes = {correctionFix(*named), then};
    fixes.push_back(look);
    return {"server",
            strfmt::Sprintf("%s cannot open %s%s: it is not there (%s)", provider.Name, missing->path, by,
                            missing->words),
            fixes};
  }
  // A directive of a module apache has not loaded: the file is sound, and
  // the module enabled mends it.
  if (provider.Name == "apache") {
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string directive = unknownApacheDirective(lines[i]);
      if (directive.empty()) continue;
      std::string module = apacheModuleOfDirective(directive);
      auto fix = module.empty() ? ModuleFix{} : apacheModuleFix(provider, module, running);
      if (!fix.installed) break;
      std::string where;
      for (size_t j = i + 1; j-- > 0 && where.empty();) {
        if (auto named = fileNamedByError(lines[j])) {
          where = named->line > 0 ? strfmt::Sprintf(" at %s:%d", named->path, named->line) : " in " + named->path;
        }
      }
      std::string said(strfmt::TrimSpace(std::string_view(lines[i]).substr(lines[i].find("Invalid command '"))));
      fix.fixes.push_back(look);
      return {"server",
              strfmt::Sprintf("%s: %s%s needs its module %s, which is %s (%s)",
                              running ? "apache's config test fails (reloads will fail host-wide)"
                                      : "apache cannot start",
                              directive, where, module, fix.state, said),
              fix.fixes};
    }
  }
  // The file the first error names: one of zun's host files is written
  // again from the records; any other is the operator's to mend.
  for (const auto& line : lines) {
    auto named = fileNamedByError(line);
    if (!named) continue;
    std::string where = named->line > 0 ? strfmt::Sprintf("%s:%d", named->path, named->line) : named->path;
    std::string cause = strfmt::Sprintf("%s configuration is broken (config test failed at %s)", provider.Name, where);
    std::string base = pathutil::Base(named->path);
    std::string dir = pathutil::Dir(named->path);
    bool sitesFolder = dir == provider.SitesAvailable() || dir == provider.SitesEnabled();
    if (sitesFolder && base.starts_with("zun__") && base.ends_with(".conf")) {
      std::string host = base.substr(5, base.size() - 10);
      auto target = Store.ResolveHost(host);
      if (target && !target->empty()) {
        return {"server", cause, {strfmt::Sprintf("zun host add %s --target=%s --replace", host, *target), look}};
      }
    }
    // An edit, then the step that loads it: each a command as printed.
    return {"server", cause, {correctionFix(*named), then, look}};
  }
  return {"server", strfmt::Sprintf("%s configuration is broken (config test failed)", provider.Name),
          {strfmt::Sprintf("correct the file the error above names, then: %s", then), look}};
}

Result<int64_t> certNotAfter(const std::string& certFile) {
  auto data = osutil::ReadRegularFile(certFile, 16 << 20);
  if (!data) return Fail(data.error());
  return x509::NotAfter(*data);
}

std::string formatDateUTC(int64_t unixSeconds) {
  using namespace std::chrono;
  sys_days day{floor<days>(sys_seconds{seconds{unixSeconds}})};
  year_month_day ymd{day};
  return strfmt::Sprintf("%04d-%02d-%02d", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                         static_cast<unsigned>(ymd.day()));
}

void Engine::diagSSL(diagnosis& d, const std::string& probeHost) {
  if (probeHost.empty()) {
    d.skip("ssl", "(no host)");
    return;
  }
  auto loaded = ssl::LoadState(Cfg.SSL, probeHost);
  if (!loaded.found || loaded.err || !loaded.state.Enabled) {
    // Clients sent on to https for the name, and failing there: with no
    // certificate on record no https site serves it, so the redirect is
    // the fault, not the missing https (a public name gets its
    // certificate from the operator's choice, not from a fix here).
    bool sentToHttps = false;
    std::string lead = "https://" + strfmt::ToLower(probeHost);
    if (d.path) {
      for (const auto& step : d.path->steps) {
        if (!step.redirectFailed) continue;
        for (const auto& url : step.redirects) {
          if (strfmt::ToLower(url).starts_with(lead)) sentToHttps = true;
        }
      }
    }
    if (!sentToHttps) {
      d.pass("ssl", "none on record (plain http)");
      return;
    }
    auto provider = Provider();
    auto redirect = provider ? httpsRedirectInCustomConfig(d.dir, provider->Name) : std::nullopt;
    if (!redirect) {
      d.fail("ssl", "none on record, yet clients are sent to https, which fails", "tls-redirect", confMed,
             strfmt::Sprintf("clients are sent to https://%s/, but no certificate is on record for %s, so no https "
                             "site serves it",
                             probeHost, probeHost),
             {});
      return;
    }
    d.fail("ssl",
           strfmt::Sprintf("none on record, yet %s:%d sends clients to https", redirect->file, redirect->line),
           "tls-redirect", confHigh,
           strfmt::Sprintf("%s:%d (%s) sends every request to https, but no https site serves %s (no certificate "
                           "on record for it)",
                           redirect->file, redirect->line, redirect->text, probeHost),
           {editFix(redirect->file, redirect->line,
                    "take out line %d, or keep it once the host has a certificate: zun ssl issue " +
                        strfmt::ReplaceAll(probeHost, "%", "%%")),
            hostRewriteFix(probeHost, d.target) + "   # publishes the service's .zun/" + provider->Name + " snippets"});
    return;
  }
  d.sslEnabled = true;
  const auto& st = loaded.state;
  auto info = osutil::Stat(st.CertFile);
  if (!info) {
    if (errors::IsNotExist(info.error())) {
      d.fail("ssl", "cert file missing: " + st.CertFile, "tls", confMed,
             strfmt::Sprintf("SSL is enabled for %s but its certificate file is gone", probeHost),
             {certificateFix(probeHost, st.Provider, false)});
    } else {
      d.warn("ssl", strfmt::Sprintf(
                        "%s cert not readable without root -- expiry not checked (sudo openssl x509 -enddate -noout -in %s)",
                        st.Provider, st.CertFile));
    }
    return;
  }
  // The web server's test refuses the pair on record: the next reload or
  // start fails on it, whatever is served now.
  if (!d.pairRefusal.empty()) {
    std::string why = d.pairRefusalWhy.empty() ? refusalReason(d.pairRefusal) : d.pairRefusalWhy;
    if (std::string order = chainOrderOnRecord(st); !order.empty()) {
      d.fail("ssl", "the web server refuses the pair on record: its certificates are out of order", "tls", confHigh,
             strfmt::Sprintf("the certificate pair of %s on record does not load: %s", probeHost, order),
             {chainOrderFix(probeHost)});
      return;
    }
    if (weakForRaisedLevel(d, probeHost, why, "the web server")) return;
    d.fail("ssl", "the web server refuses the pair on record: " + why, "tls", confHigh,
           strfmt::Sprintf("the web server refuses the certificate pair of %s: %s", probeHost, why),
           // A file in DER form has its conversion among the server's row's
           // fixes: a new pair is not what it needs.
           d.pairRefusalWhy.empty() ? std::vector<std::string>{certificateFix(probeHost, st.Provider, false)}
                                    : std::vector<std::string>{});
    return;
  }
  auto onRecord = osutil::ReadRegularFile(st.CertFile, 16 << 20);
  Result<x509::Validity> validity = onRecord ? x509::ValidityOf(*onRecord) : Fail(onRecord.error());
  if (!validity) {
    if (errors::IsPermission(validity.error())) {
      d.warn("ssl", st.Provider + " cert not readable without root -- expiry not checked");
    } else {
      d.warn("ssl", strfmt::Sprintf("%s cert present, expiry unreadable: %s", st.Provider, validity.error().Message()));
    }
    return;
  }
  // What a client meets is the certificate the server presents for the
  // name: it must be the pair on record.
  Result<std::string> served = Fail(Error());
  if (const ClientStep* step = d.path ? d.path->at("127.0.0.1") : nullptr; step && step->answer && d.path->tls) {
    served = step->answer->certificate;
  } else {
    served = servedCertificate(probeHost);
  }
  if (served && !served->empty()) {
    auto compared = compareServed(*served, *onRecord, probeHost);
    if (compared.verdict != ServedVerdict::same) {
      std::string detail = strfmt::Sprintf("the server presents another certificate than the pair on record: serves "
                                           "one %s; on record: %s",
                                           describeCertificate(compared.served), describeCertificate(compared.record));
      // With no site for the name loaded, the server's other certificate is
      // one more symptom of that.
      if (d.causeByKind("vhost")) {
        d.fail("ssl", detail, "vhost", confMed,
               strfmt::Sprintf("the web server presents another site's certificate for %s", probeHost),
               {strfmt::Sprintf("zun host add %s --target=%s --replace", probeHost, d.target)});
      } else if (std::string copy = olderRootCopy(probeHost, *onRecord);
                 compared.verdict == ServedVerdict::earlier && !copy.empty()) {
        // A reload loads that copy again: only a host write takes the pair.
        d.fail("ssl", detail, "tls", confHigh,
               strfmt::Sprintf("the web server still serves an earlier certificate for %s, root's copy %s, not the "
                               "pair on record",
                               probeHost, copy),
               {strfmt::Sprintf("zun host add %s --target=%s --replace", probeHost, d.target)});
      } else if (compared.verdict == ServedVerdict::earlier) {
        d.fail("ssl", detail, "tls", confHigh,
               strfmt::Sprintf("the web server still serves an earlier certificate for %s, not the pair on record",
                               probeHost),
               {"zun host reload"});
      } else {
        d.fail("ssl", detail, "tls", confHigh,
               strfmt::Sprintf("the web server presents another site's certificate for %s (it covers: %s), not "
                               "the pair on record",
                               probeHost, coveredText(compared.served.names)),
               {strfmt::Sprintf("zun host add %s --target=%s --replace", probeHost, d.target)});
      }
      return;
    }
  }
  // The pair a reload or start loads: a key of another certificate makes
  // the web server refuse it then.
  if (std::string order = chainOrderProblem(*onRecord, st.KeyFile, st.CertFile); !order.empty()) {
    d.fail("ssl", "the pair on record does not load: its certificates are out of order", "tls", confHigh,
           strfmt::Sprintf("the certificate pair of %s on record does not load: %s", probeHost, order),
           {chainOrderFix(probeHost), "zun host reload"});
    return;
  }
  if (std::string why = pairProblem(*onRecord, st.KeyFile); !why.empty()) {
    d.fail("ssl", "the pair on record does not load: " + why, "tls", confHigh,
           strfmt::Sprintf("the certificate pair of %s on record is broken: %s", probeHost, why),
           {certificateFix(probeHost, st.Provider, false)});
    return;
  }
  // A key no client signs or agrees with: every handshake fails, whatever
  // the dates. Named where the client's handshake does fail (or cannot be
  // told), so the claim is never one a client contradicts.
  if (std::string why = certificateKeyRefusal(*onRecord);
      !why.empty() && (!d.path || !d.path->tls || failedHandshake(&*d.path))) {
    d.fail("ssl", why, "tls", confHigh, strfmt::Sprintf("%s: every handshake with %s fails", why, probeHost),
           {certificateFix(probeHost, st.Provider, false)});
    return;
  }
  int64_t now = nowSeconds();
  auto judged = judgeValidity(*validity, now);
  if (judged.state == ValidityState::notYet) {
    d.fail("ssl",
           strfmt::Sprintf("certificate not valid yet: valid from %s (in %dd) until %s",
                           formatDateUTC(validity->notBefore), judged.days, formatDateUTC(validity->notAfter)),
           "tls", confHigh,
           strfmt::Sprintf("the SSL certificate for %s is not valid yet (valid from %s)", probeHost,
                           formatDateUTC(validity->notBefore)),
           {certificateFix(probeHost, st.Provider, false)});
    return;
  }
  std::string date = formatDateUTC(validity->notAfter);
  if (judged.state == ValidityState::expired) {
    d.fail("ssl", strfmt::Sprintf("certificate EXPIRED %dd ago (%s)", judged.days, date), "tls", confHigh,
           strfmt::Sprintf("SSL certificate for %s has expired", probeHost),
           {certificateFix(probeHost, st.Provider, true)});
    return;
  }
  // Visitors' clients refuse a certificate for other names as they refuse
  // an ended one.
  if (std::string covered = certificateMismatch(st.CertFile, probeHost); !covered.empty()) {
    d.fail("ssl", strfmt::Sprintf("certificate does not cover %s (it covers: %s)", probeHost, diagSafe(covered)),
           "tls", confHigh, strfmt::Sprintf("the SSL certificate for %s is for other names", probeHost),
           {certificateFix(probeHost, st.Provider, false)});
    return;
  }
  // A chain whose leaf is current, refused for another of its certificates'
  // dates: that one is named, not the leaf's good dates.
  if (const ClientStep* step = d.path && d.path->tls ? d.path->at("127.0.0.1") : nullptr; step && step->answer) {
    if (std::string why = chainRefusal(step->tls, step->answer->chain, *onRecord, st.CertFile); !why.empty()) {
      d.fail("ssl", "the chain's " + why, "tls", confHigh,
             strfmt::Sprintf("clients refuse the chain %s serves: its %s", probeHost, why),
             {chainRefusalFix(probeHost, st.Provider, step->tls)});
      return;
    }
  }
  if (d.path && weakForRaisedLevel(d, probeHost, d.path->meets(), "the clients of this machine")) return;
  // A good chain for another use (client authentication only): clients
  // refuse it for serving TLS.
  if (d.path && d.path->meets().find("unsuitable certificate purpose") != std::string::npos) {
    d.fail("ssl", "certificate not made for serving TLS (unsuitable certificate purpose)", "tls", confHigh,
           strfmt::Sprintf("the SSL certificate for %s is not made for serving TLS: its key usage leaves out "
                           "servers, so clients refuse it (unsuitable certificate purpose)",
                           probeHost),
           {certificateFix(probeHost, st.Provider, false)});
    return;
  }
  // An authority's certificate served without the intermediate that links
  // it to the authority: no client of this machine can build the chain.
  if (d.path && d.path->meets().find("unable to get local issuer certificate") != std::string::npos) {
    size_t certs = 0;
    for (size_t at = onRecord->find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
         at = onRecord->find("-----BEGIN CERTIFICATE-----", at + 1)) {
      ++certs;
    }
    // A private authority's root that the operator keeps at hand and that
    // signs the host's certificate: trusting it here is the mend.
    std::vector<std::pair<std::string, int>> places = {
        {osutil::HomeDir(), 0}, {Cfg.ZunHome, 0}, {Cfg.SSL, 2}, {d.dir, 0}};
    auto authority = certs <= 1 ? authorityAtHand(*onRecord, probeHost, places, st.CertFile) : std::nullopt;
    if (authority) {
      std::string base = pathutil::Base(authority->file);
      base = base.substr(0, base.rfind('.'));
      d.fail("ssl", "certificate chain incomplete (unable to get local issuer certificate)", "tls", confHigh,
             strfmt::Sprintf("the certificate file of %s (%s) holds the host's own certificate only, issued by "
                             "\"%s\", which no authority this machine trusts vouches for: clients need the "
                             "intermediate that links it to a trusted authority, or, for a private authority, its "
                             "certificate in this machine's trust store (unable to get local issuer certificate); "
                             "%s holds the certificate of \"%s\", which signs it",
                             probeHost, st.CertFile, diagSafe(authority->name), authority->file,
                             diagSafe(authority->name)),
             {strfmt::Sprintf("sudo cp %s /usr/local/share/ca-certificates/%s.crt && sudo update-ca-certificates",
                              strfmt::ShellWord(authority->file), strfmt::ShellWord(base))});
      return;
    }
    // Its issuer may be an intermediate left out or a private authority
    // of the operator's: both mend the same for a client.
    auto leafNames = x509::HostNames(*onRecord);
    std::string issuer = leafNames && !leafNames->issuerCommonName.empty()
                             ? " \"" + diagSafe(leafNames->issuerCommonName) + "\""
                             : "";
    std::string why =
        certs <= 1 ? strfmt::Sprintf("the certificate file of %s (%s) holds the host's own certificate only, issued "
                                     "by%s, without the intermediate that links it to an authority this machine "
                                     "trusts (or, for a private authority, without that authority in the trust "
                                     "store)",
                                     probeHost, st.CertFile, issuer.empty() ? " an authority" : issuer)
                   : strfmt::Sprintf("the chain in the certificate file of %s (%s) does not lead to an authority "
                                     "this machine trusts: an intermediate is missing or out of order",
                                     probeHost, st.CertFile);
    d.fail("ssl", "certificate chain incomplete (unable to get local issuer certificate)", "tls", confHigh,
           why + ": clients of this machine cannot link it to an authority they trust (unable to get local issuer "
                 "certificate)",
           {certificateFix(probeHost, st.Provider == "letsencrypt" ? st.Provider : "custom", false)});
    return;
  }
  // The row speaks of what a client meets: a handshake that fails gets it
  // no certificate at all, whatever the file's dates say.
  if (const ClientStep* failed = failedHandshake(d.path ? &*d.path : nullptr)) {
    d.fail("ssl",
           strfmt::Sprintf("the TLS handshake fails (%s): clients get no certificate (the %s cert on record has "
                           "%dd left)",
                           connErrShort(failed->err), st.Provider, judged.days),
           kClientKind, confLow, "clients of this machine meet: " + failed->meets, {});
    return;
  }
  if (judged.state == ValidityState::valid) {
    d.pass("ssl", strfmt::Sprintf("%s cert valid (%dd left)", st.Provider, judged.days));
  } else {
    d.warn("ssl", strfmt::Sprintf("%s cert expires in %dd (%s) -- renew soon", st.Provider, judged.days, date));
    std::string fix = certificateFix(probeHost, st.Provider, true);
    fix = fix.substr(0, fix.find("   #"));
    d.note(strfmt::Sprintf("%s   # cert expires in %dd", fix, judged.days));
  }
}

std::optional<AuthorityAtHand> authorityAtHand(const std::string& leaf, const std::string& host,
                                               const std::vector<std::pair<std::string, int>>& places,
                                               const std::string& skip) {
  // Bounded: a few folders, a few levels, files of certificate size.
  int budget = 400;
  std::optional<AuthorityAtHand> found;
  std::function<void(const std::string&, int)> walk = [&](const std::string& dir, int depth) {
    if (dir.empty()) return;
    auto entries = osutil::ReadDir(dir);
    if (!entries) return;
    for (const auto& e : *entries) {
      if (found || --budget < 0) return;
      std::string path = pathutil::Join({dir, e.name});
      if (e.isDir) {
        if (depth > 0) walk(path, depth - 1);
        continue;
      }
      if (!e.isRegular || path == skip ||
          !(e.name.ends_with(".crt") || e.name.ends_with(".pem") || e.name.ends_with(".cer"))) {
        continue;
      }
      auto pem = osutil::ReadRegularFile(path, 1 << 20);
      if (!pem || pem->find("-----BEGIN CERTIFICATE-----") == std::string::npos) continue;
      // Taken as an anchor only where it is a root, and only where the
      // chain from the host's certificate to it verifies (its signature).
      auto v = x509::VerifyChain({leaf}, host, {*pem});
      if (!v.ok || !v.byAnchor) continue;
      auto names = x509::HostNames(*pem);
      if (!names || names->commonName.empty()) continue;
      found = AuthorityAtHand{path, names->commonName};
    }
  };
  for (const auto& [dir, depth] : places) {
    if (!found) walk(dir, depth);
  }
  return found;
}

std::optional<NsswitchHosts> hostsLineSkipsFiles(const std::string& file) {
  auto text = osutil::ReadRegularFile(file, 1 << 20);
  if (!text) return std::nullopt;
  auto lines = strfmt::Split(*text, "\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = strfmt::TrimSpace(std::string_view(lines[i]).substr(0, lines[i].find('#')));
    if (!l.starts_with("hosts:")) continue;
    auto sources = strfmt::Fields(l.substr(6));
    // Without a hosts line, the C library's default order reads files.
    if (std::find(sources.begin(), sources.end(), "files") != sources.end()) return std::nullopt;
    return NsswitchHosts{static_cast<int>(i + 1), std::string(l), strfmt::Join(sources, " ")};
  }
  return std::nullopt;
}

std::optional<MissingAccount> missingAccountNamed(const std::string& line) {
  // nginx: getpwnam("www-data") failed in <file>:<line>; apache:
  // "AH00543: apache2: bad user name www-data".
  for (auto [head, group] : {std::pair{std::string_view("getpwnam(\""), false}, {"getgrnam(\"", true}}) {
    size_t at = line.find(head);
    if (at == std::string::npos) continue;
    size_t end = line.find("\") failed", at + head.size());
    if (end == std::string::npos || end == at + head.size()) return std::nullopt;
    return MissingAccount{line.substr(at + head.size(), end - at - head.size()), group};
  }
  for (auto [head, group] : {std::pair{std::string_view("bad user name "), false}, {"bad group name ", true}}) {
    size_t at = line.find(head);
    if (at == std::string::npos) continue;
    std::string name(strfmt::TrimSpace(std::string_view(line).substr(at + head.size())));
    // An unset variable of apache's envvars is no account's name.
    if (name.empty() || name.find_first_of("${} \t") != std::string::npos) return std::nullopt;
    return MissingAccount{name, group};
  }
  return std::nullopt;
}

std::string accountFix(const std::string& name, bool group) {
#ifdef _WIN32
  (void)name;
  (void)group;
  return "";
#else
  // www-data is a base account of the system: its ids (33) as the base
  // system gives them where free, so files it owned are its own again.
  bool base = name == "www-data";
  bool uidFree = base && !osutil::LookupUserID("33");
  bool gidFree = base && !osutil::LookupGroupName("33");
  bool groupThere = static_cast<bool>(osutil::LookupGroupID(name));
  std::vector<std::string> steps;
  std::string word = strfmt::ShellWord(name);
  if (!groupThere) steps.push_back("sudo groupadd " + std::string(gidFree ? "-g 33 " : "--system ") + word);
  if (!group) {
    std::string g = gidFree && !groupThere ? "33" : word;
    steps.push_back(strfmt::Sprintf("sudo useradd %s-g %s -d %s -s /usr/sbin/nologin -M %s",
                                    uidFree ? "-u 33 " : "--system ", g, base ? "/var/www" : "/nonexistent", word));
  }
  return strfmt::Join(steps, " && ") + "   # root's: the " + (group ? "group" : "account") + " made again";
#endif
}

std::string correctionFix(const NamedFile& named) {
  return named.line > 0
             ? editFix(named.path, named.line, "correct line %d as the error above says (or remove what was added there)")
             : editFix(named.path, 0, "correct it as the error above says (or remove what was added there)");
}

std::string editFix(const std::string& given, int line, const std::string& what) {
  // sudoedit refuses a link (a site of sites-enabled): the file it leads
  // to is the one to edit, and whose it is says who edits it.
  std::string file = given;
  if (auto l = osutil::Lstat(given); l && l->isSymlink) {
    if (auto real = osutil::RealPath(given)) file = *real;
  }
  auto info = osutil::Stat(file);
  auto me = ownUID();
  bool others = info && me && info->uid != *me;
  std::string owner = info ? accountLabel(info->uid) : "";
  return strfmt::Sprintf("%s %s   # %s%s", others ? "sudoedit" : "editor", strfmt::ShellWord(file),
                         others ? owner + "'s: " : "", strfmt::Sprintf(what, line));
}

std::vector<std::string> hostsLineFix(const std::string& host, const std::string& addr, const std::string& why) {
  const std::string file = "/etc/hosts";
  auto text = osutil::ReadRegularFile(file, 64 << 20);
  if (!text) return {};
  strfmt::Lines lines(*text);
  size_t i = 0;
  for (std::string_view l; lines.Next(&l); ++i) {
    auto fields = strfmt::Fields(l.substr(0, l.find('#')));
    if (fields.size() < 2 || fields[0] != addr) continue;
    for (size_t n = 1; n < fields.size(); ++n) {
      if (!strfmt::EqualFold(fields[n], host)) continue;
      return {editFix(file, static_cast<int>(i + 1),
                      "take " + host + " out of line %d (" + addr + "), which sends clients to " + addr + why)};
    }
  }
  return {};
}

std::optional<Engine::SiteConflict> Engine::viewConflict(const hostprovider::Provider& provider, const std::string& view,
                                                         const diagnosis& d, const std::string& host,
                                                         const std::string& fileHost) {
  if (!d.path) return std::nullopt;
  std::vector<std::string> ours;
  for (auto file : {provider.SiteEnabledFile(fileHost), provider.SiteAvailableFile(fileHost)}) {
    if (!file) continue;
    ours.push_back(*file);
    if (auto real = osutil::RealPath(*file)) ours.push_back(*real);
  }
  auto isOurs = [&](const std::string& file) {
    if (std::find(ours.begin(), ours.end(), file) != ours.end()) return true;
    auto real = osutil::RealPath(file);
    return real && std::find(ours.begin(), ours.end(), *real) != ours.end();
  };
  for (const auto& step : d.path->steps) {
    ServedBy by = provider.Name == "nginx" ? nginxServerFor(view, step.addr, d.path->port, host)
                                           : apacheVhostFor(view, step.addr, d.path->port, host);
    if (!by.found || isOurs(by.file)) continue;
    std::string at = step.addr.find(':') == std::string::npos ? step.dial
                                                               : step.addr + ":" + std::to_string(d.path->port);
    std::string where = strfmt::Sprintf("%s:%d", by.file, by.line);
    SiteConflict c;
    if (by.byDefault && provider.Name == "nginx") {
      // A block on that very address outranks the sites on every address:
      // its listen line is what to change, not where the name leads.
      if (auto t = nginxListenTakesName(view, step.addr, d.path->port, host)) {
        std::string listen = strfmt::ReplaceAll(t->listen, "%", "%%");
        c.kind = "vhost";
        c.detail = strfmt::Sprintf("the block at %s takes every name on %s by its \"%s\" (line %d)", where, at,
                                   t->listen, t->listenLine);
        c.cause = strfmt::Sprintf("nginx gives every name on %s to the block at %s: its \"%s\" (line %d) is more "
                                  "specific than the listen of zun's host file, so it answers %s there",
                                  at, where, t->listen, t->listenLine, host);
        c.fixes = {editFix(t->file, t->listenLine,
                           "give \"" + listen + "\" at line %d a port of its own (or take the block out)"),
                   "zun host reload"};
        return c;
      }
    }
    if (by.byDefault && provider.Name == "apache" && !by.boundTo.empty()) {
      // apache picks the hosts of the most specific address first: one
      // bound to this address takes every request to it, whatever the
      // name, and no *:<port> host is looked at.
      std::string vhost = "<VirtualHost " + by.boundTo + ">";
      std::string named = by.name.empty() ? vhost : vhost + ", ServerName " + by.name;
      c.kind = "vhost";
      c.detail = strfmt::Sprintf("its host at %s (%s) answers every request to %s, before every *:%d host", where,
                                 vhost, by.boundTo, d.path->port);
      c.cause = strfmt::Sprintf("apache answers every request to %s from %s line %d (%s): a host for that address is "
                                "chosen before every *:%d host, so %s's own host is never reached",
                                by.boundTo, by.file, by.line, named, d.path->port, host);
      std::string base = pathutil::Base(by.file);
      bool enabledSite = pathutil::Dir(by.file) == provider.SitesEnabled() &&
                         provider.SitesEnabled() != provider.SitesAvailable() && base.ends_with(".conf") &&
                         !base.starts_with("zun__") && !rootstep::RootProgram("a2dissite").empty();
      if (enabledSite) {
        // A site of apache's own layout: turned off as its own tools do.
        c.fixes = {"sudo a2dissite " + strfmt::ShellWord(base.substr(0, base.size() - 5))};
      } else {
        c.fixes = {editFix(by.file, by.line,
                           "line %d: " + strfmt::ReplaceAll(vhost, "%", "%%") + " takes every request to " +
                               strfmt::ReplaceAll(by.boundTo, "%", "%%") +
                               "; give it a port of its own, or remove the host")};
      }
      c.fixes.push_back("zun host reload");
      return c;
    }
    if (by.byDefault) {
      // No block claims the name on that address: clients sent there meet
      // the server's default site.
      c.kind = "dns";
      c.detail = strfmt::Sprintf("no site of its claims %s on %s: its default site at %s answers", host, at, where);
      c.cause = strfmt::Sprintf("%s has no site for %s on %s, where the name leads clients too (its default site at %s "
                                "answers there)",
                                provider.Name, host, at, where);
      c.fixes = hostsLineFix(host, step.addr, strfmt::Sprintf(", where %s has no site for it", provider.Name));
    } else {
      c.kind = "vhost";
      c.detail = strfmt::Sprintf("it gives %s on %s to the block at %s, not to zun's host file", host, at, where);
      c.cause = strfmt::Sprintf("%s gives %s to another site's block at %s, not to zun's host file", provider.Name,
                                host, where);
      c.fixes = {editFix(by.file, by.line,
                         "take " + host + " out of the names of the block at line %d (or remove the block), then: zun "
                         "host reload")};
    }
    return c;
  }
  return std::nullopt;
}

std::optional<Engine::SiteConflict> Engine::viewLacksHostFile(const hostprovider::Provider& provider,
                                                              const std::string& view, const std::string& fileHost) {
  // nginx only: apache's view of its sites names the files it read, not
  // the includes that read them.
  if (provider.Name != "nginx" || view.size() >= kViewLimit) return std::nullopt;
  auto files = nginxViewFiles(view);
  if (files.empty()) return std::nullopt;  // not a dump of its files
  auto enabled = provider.SiteEnabledFile(fileHost);
  if (!enabled) return std::nullopt;
  std::vector<std::string> ours = {*enabled};
  if (auto real = osutil::RealPath(*enabled)) ours.push_back(*real);
  for (const auto& f : files) {
    if (std::find(ours.begin(), ours.end(), f) != ours.end()) return std::nullopt;
  }
  std::string name = enabled->substr(enabled->find_last_of("/\\") + 1);
  auto inc = nginxMissingInclude(view, provider.SitesEnabled(), name);
  if (!inc) return std::nullopt;
  std::string text = strfmt::ReplaceAll(inc->text, "%", "%%");
  SiteConflict c;
  c.kind = "server";
  std::string why = inc->commented
                        ? strfmt::Sprintf("line %d of %s comments out \"%s\"", inc->line, inc->file, inc->text)
                        : strfmt::Sprintf("the http block of %s (line %d) has no \"%s\"", inc->file, inc->line,
                                          inc->text);
  c.detail = strfmt::Sprintf("it does not read zun's host file of %s: %s", fileHost, why);
  c.cause = strfmt::Sprintf("nginx does not read zun's host file %s (nor any site of %s): %s", *enabled,
                            provider.SitesEnabled(), why);
  c.fixes = {editFix(inc->file, inc->line,
                     inc->commented ? "uncomment line %d (" + text + "), which reads zun's host files"
                                    : "add \"" + text + "\" inside the http block that opens at line %d"),
             "zun host reload"};
  return c;
}

ValidityJudgement judgeValidity(const x509::Validity& v, int64_t now) {
  if (v.notBefore > now) return {ValidityState::notYet, (v.notBefore - now + 86399) / 86400};
  int64_t left = v.notAfter - now;
  int64_t days = left / 86400;  // toward zero
  if (left <= 0) return {ValidityState::expired, -days};
  if (days >= 14) return {ValidityState::valid, days};
  return {ValidityState::endsSoon, days};
}

CertSummary summarizeCertificate(std::string_view pem) {
  CertSummary s;
  auto v = x509::ValidityOf(pem);
  auto names = x509::HostNames(pem);
  if (!v || !names) return s;
  s.read = true;
  s.validity = *v;
  s.names = x509::CoveredNames(*names);
  return s;
}

std::string coveredText(const std::vector<std::string>& names) {
  return names.empty() ? "(none)" : strfmt::Join(names, ", ");
}

std::string describeCertificate(const CertSummary& c) {
  if (!c.read) return "(unreadable)";
  return strfmt::Sprintf("for %s, valid %s to %s", diagSafe(coveredText(c.names)), formatDateUTC(c.validity.notBefore),
                         formatDateUTC(c.validity.notAfter));
}

ServedComparison compareServed(std::string_view served, std::string_view onRecord, const std::string& host) {
  ServedComparison out;
  out.served = summarizeCertificate(served);
  out.record = summarizeCertificate(onRecord);
  std::string a = x509::FirstCertificateBody(served);
  std::string b = x509::FirstCertificateBody(onRecord);
  if (a.empty() || b.empty() || a == b) return out;
  out.verdict = out.served.read && x509::Covers(out.served.names, host) ? ServedVerdict::earlier
                                                                        : ServedVerdict::otherSite;
  return out;
}

std::string Engine::olderRootCopy(const std::string& host, const std::string& onRecord) {
  auto provider = Provider();
  if (!provider) return "";
  auto copies = provider->PairCopyFiles(host);
  if (copies.empty()) return "";
  const std::string& copy = copies[0];
  auto text = osutil::ReadRegularFile(copy, 16 << 20);
  if (!text || x509::FirstCertificateBody(*text) == x509::FirstCertificateBody(onRecord)) return "";
  return copy;
}

std::string chainOrderProblem(const std::string& cert, const std::string& keyFile, const std::string& certFile) {
  constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  std::vector<std::string> blocks;
  for (size_t at = cert.find(begin); at != std::string::npos && blocks.size() < 16; at = cert.find(begin, at + 1)) {
    size_t stop = cert.find(end, at);
    if (stop == std::string::npos) break;
    blocks.push_back(cert.substr(at, stop + end.size() - at) + "\n");
  }
  if (blocks.size() < 2) return "";
  auto key = osutil::ReadRegularFile(keyFile, 1 << 20);
  if (!key || !ssl::CheckPair(blocks[0], *key, "first", keyFile)) return "";
  for (size_t i = 1; i < blocks.size(); ++i) {
    if (ssl::CheckPair(blocks[i], *key, "later", keyFile)) continue;
    auto first = x509::HostNames(blocks[0]);
    std::string firstName = first && !first->commonName.empty() ? "\"" + diagSafe(first->commonName) + "\"" : "another";
    return strfmt::Sprintf("the certificate file %s holds its host's own certificate in place %d of %d, after %s: a "
                           "server takes the first as the host's, and the key %s does not match it",
                           certFile, static_cast<int>(i + 1), static_cast<int>(blocks.size()), firstName, keyFile);
  }
  return "";
}

std::string chainRefusal(const x509::Verification& v, const std::vector<std::string>& chain,
                         const std::string& onRecord, const std::string& certFile) {
  bool ended = v.reason == "certificate has expired";
  if (v.ok || v.failedAt < 1 || (!ended && v.reason != "certificate is not yet valid")) return "";
  // Its place in the file on record, where the file holds it there.
  std::string place;
  size_t at = std::string::npos;
  for (int i = 0; i <= v.failedAt; ++i) {
    at = onRecord.find("-----BEGIN CERTIFICATE-----", at == std::string::npos ? 0 : at + 1);
    if (at == std::string::npos) break;
  }
  std::string served = v.failedAt < static_cast<int>(chain.size())
                           ? x509::FirstCertificateBody(chain[static_cast<size_t>(v.failedAt)])
                           : "";
  if (at != std::string::npos && !served.empty() && x509::FirstCertificateBody(onRecord.substr(at)) == served) {
    place = strfmt::Sprintf(" (certificate %d of %s)", v.failedAt + 1, pathutil::Base(certFile));
  }
  std::string name = v.failedName.empty() ? "" : strfmt::Sprintf(" \"CN=%s\"", diagSafe(v.failedName));
  return ended ? strfmt::Sprintf("intermediate%s%s expired on %s (%s)", name, place,
                                 formatDateUTC(v.failedValidity.notAfter), v.reason)
               : strfmt::Sprintf("intermediate%s%s is not valid before %s (%s)", name, place,
                                 formatDateUTC(v.failedValidity.notBefore), v.reason);
}

std::string chainRefusalFix(const std::string& host, const std::string& provider, const x509::Verification& v) {
  if (provider == "letsencrypt") return certificateFix(host, provider, false);
  return strfmt::Sprintf("zun ssl install %s --cert=/path/fullchain.pem --key=/path/privkey.pem   # a chain from "
                         "your certificate authority with a current intermediate in place of \"CN=%s\" "
                         "(certificate %d)",
                         host, diagSafe(v.failedName), v.failedAt + 1);
}

std::string certificateKeyRefusal(const std::string& pem) {
  auto key = x509::KeyOf(pem);
  return key ? x509::KeyRefusal(*key) : "";
}

const ClientStep* failedHandshake(const ClientPath* path) {
  if (!path || !path->tls) return nullptr;
  for (const auto& s : path->steps) {
    if (!s.answer && errors::Is(s.err, http::ErrHandshake)) return &s;
  }
  return nullptr;
}

std::string pairProblem(const std::string& cert, const std::string& keyFile) {
  auto key = osutil::ReadRegularFile(keyFile, 1 << 20);
  if (!key) return "";  // root's copy, or gone: the other checks say so
  Error err = ssl::CheckPair(cert, *key, "on record", keyFile);
  if (!err || err.Message() == "openssl not found") return "";
  return err.Message();
}

Result<std::string> servedCertificate(const std::string& host) {
  http::ProbeOptions opts;
  opts.connectTimeoutMs = static_cast<int>(diagDialTimeout.count());
  opts.totalTimeoutMs = static_cast<int>(diagHTTPTimeout.count());
  opts.wantCertificate = true;
  auto reply = http::ProbePage("127.0.0.1:443", host, true, opts);
  if (!reply) return Fail(reply.error());
  return reply->certificate;
}

std::string encryptedKeyFile(const hostprovider::Provider& provider, const std::string& host,
                             const std::string& keyFile, bool mayAsk) {
  // Root's copy is what root's server loads; the pair on record, what the
  // operator's server loads and what the copy is taken from.
  std::vector<std::string> files;
  for (const auto& f : provider.PairCopyFiles(host)) {
    if (pathutil::Base(f) == "privkey.pem") files.push_back(f);
  }
  if (!keyFile.empty()) files.push_back(keyFile);
  for (const auto& f : files) {
    auto info = osutil::Lstat(f);
    if (info ? !info->isRegular : !errors::IsPermission(info.error())) continue;
    auto text = osutil::ReadRegularFile(f, 1 << 20);
    if (!text && errors::IsPermission(text.error()) && mayAsk) text = rootstep::ReadTailPrivileged(f, 1 << 20);
    if (text && encryptedKey(*text)) return f;
  }
  return "";
}

std::string certificateFix(const std::string& host, const std::string& provider, bool expired) {
  if (provider == "letsencrypt") {
    return expired ? "zun ssl renew " + host : "zun ssl issue " + host + " --provider=letsencrypt";
  }
  if (provider == "custom") {
    return strfmt::Sprintf(
        "zun ssl install %s --cert=/path/fullchain.pem --key=/path/privkey.pem   # a pair for %s from your "
        "certificate authority",
        host, host);
  }
  if (provider == "self-signed") return "zun ssl issue " + host + " --provider=self-signed";
  return "zun ssl issue " + host;
}

std::string certificateMismatch(const std::string& certFile, const std::string& host) {
  auto data = osutil::ReadRegularFile(certFile, 16 << 20);
  if (!data) return "";
  auto names = x509::HostNames(*data);
  if (!names) return "";
  auto covered = x509::CoveredNames(*names);
  if (x509::Covers(covered, host)) return "";
  return covered.empty() ? "(none)" : strfmt::Join(covered, ", ");
}

}  // namespace zun::diagnosis
