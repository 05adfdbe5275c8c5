// The path a client of this machine takes to a host: the name resolved by
// the system's resolver and hosts file, every address of this machine
// connected in order, TLS with the name as the server name and the chain
// verified as a client verifies it, the request and its answer; then who
// answered.
#include <algorithm>
#include <cerrno>

#include "engine.h"
#include "platform.h"
#include "domainmodel/names.h"
#include "osutil/file.h"
#include "pathutil/pathutil.h"
#include "procfs/procfs.h"
#include "ssl/ssl.h"

namespace zun::diagnosis {

namespace {

// The dial address of an address and port ("[::1]:443" for IPv6).
std::string dialAddress(const std::string& addr, int port) {
  return addr.find(':') == std::string::npos ? strfmt::Sprintf("%s:%d", addr, port)
                                             : strfmt::Sprintf("[%s]:%d", addr, port);
}

bool isV6(const std::string& addr) { return addr.find(':') != std::string::npos; }

// The listening socket the kernel hands a connection to addr:port: one
// bound to the address itself, else the wildcard of its family, else (for
// IPv4) the IPv6 wildcard, which takes both where it was not restricted.
const procfs::Listener* listenerFor(const std::vector<procfs::Listener>& all, const std::string& addr, int port) {
  bool v6 = isV6(addr);
  const procfs::Listener *exact = nullptr, *wildcard = nullptr, *dual = nullptr;
  for (const auto& l : all) {
    if (l.port != port) continue;
    if (l.v6 == v6 && l.addr == addr) exact = &l;
    if (!v6 && l.v6 && l.addr == "::ffff:" + addr) exact = &l;
    if (l.v6 == v6 && (l.addr == "0.0.0.0" || l.addr == "::")) wildcard = &l;
    if (!v6 && l.v6 && l.addr == "::") dual = &l;
  }
  return exact ? exact : wildcard ? wildcard : dual;
}

std::string describeProcess(procfs::Pid pid) {
  auto s = procfs::ReadStat(pid);
  std::string name = s ? s->comm : "a process";
  return strfmt::Sprintf("%s (pid %d)", name, pid);
}

}  // namespace

std::string whoAnswers(const hostprovider::Provider& provider, const std::string& addr, int port,
                       const std::string& server) {
  auto listeners = procfs::TCPListeners();
  if (!listeners) return "";
  const procfs::Listener* l = listenerFor(*listeners, addr, port);
  if (!l) return "";
  auto master = provider.MasterPID();
  auto said = server.empty() ? std::string() : strfmt::Sprintf(" (it says it is %q)", server);
  if (auto holder = procfs::SocketHolder(l->inode)) {
    if (master) {
      auto tree = procfs::Tree(*master);
      if (std::find(tree.begin(), tree.end(), *holder) != tree.end()) return "";
    }
    return describeProcess(*holder) + said;
  }
  // Another account's socket: its descriptors are not ours to see, so the
  // account that opened it is what can be compared.
  if (master) {
    auto ids = procfs::ReadIDs(*master);
    if (!ids || ids->uid == l->uid || ids->realUID == l->uid) return "";
  }
  return strfmt::Sprintf("a process of %s%s", accountLabel(l->uid), said);
}

std::string holderOf(int port) {
  auto listeners = procfs::TCPListeners();
  if (!listeners) return portListenerDetail(port);
  for (const auto& l : *listeners) {
    if (l.port != port) continue;
    if (auto holder = procfs::SocketHolder(l.inode)) return describeProcess(*holder);
    return strfmt::Sprintf("a process of %s", accountLabel(l.uid));
  }
  return "";
}

const ClientStep* ClientPath::at(const std::string& addr) const {
  for (const auto& s : steps) {
    if (s.addr == addr) return &s;
  }
  return nullptr;
}

std::string ClientPath::meets() const {
  if (lookup) return strfmt::Sprintf("%s does not resolve (%s)", host, lookup.Message());
  for (const auto& s : steps) {
    if (!s.meets.empty()) return s.meets;
  }
  return "";
}

bool ClientPath::failed() const { return !meets().empty(); }

ClientPath takeClientPath(const std::string& host, bool tls, const std::vector<std::string>& anchors,
                          const std::set<std::string>& local, const hostprovider::Provider* provider,
                          const std::string& rootIndex) {
  ClientPath p;
  p.host = host;
  p.rootIndex = rootIndex;
  p.tls = tls;
  p.port = tls ? 443 : 80;
  p.url = std::string(tls ? "https://" : "http://") + host + "/";
  auto addrs = lookupHost(host, diagDNSTimeout);
  if (!addrs) {
    p.lookup = addrs.error();
    return p;
  }
  p.addrs = *addrs;
  for (const auto& a : p.addrs) {
    // A client of this machine would leave it for another address: that
    // path is beyond this host, and not taken from here.
    if (!local.count(a) && !isLoopback(a)) {
      p.elsewhere.push_back(a);
      continue;
    }
    ClientStep s;
    s.addr = a;
    s.dial = dialAddress(a, p.port);
    std::string shown = isV6(a) ? a + ":" + std::to_string(p.port) : s.dial;
    auto answer = httpProbe(s.dial, host, tls);
    auto meet = [&](const std::string& what, const char* join) {
      s.failure = what;
      s.meets = what + join + shown;
    };
    if (!answer) {
      s.err = answer.error();
      if (isTimeout(s.err)) {
        meet("no answer within 5s", " from ");
      } else {
        meet(connErrShort(s.err), " on ");
      }
      p.steps.push_back(std::move(s));
      continue;
    }
    s.answer = std::move(*answer);
    if (tls) {
      s.tls = x509::VerifyChain(s.answer->chain, host, anchors);
      if (!s.tls.ok) meet(s.tls.reason, " from ");
    }
    if (s.meets.empty() && provider) {
      s.answered = whoAnswers(*provider, a, p.port, s.answer->server);
      if (!s.answered.empty()) meet("an answer from " + s.answered + ", not " + provider->Name, " on ");
    }
    int code = s.answer->status;
    if (s.meets.empty()) {
      if (s.answer->defaultPage) {
        meet("the default host's page (404)", " from ");
      } else if (code >= 500 || code == 403 || code == 421 || (code == 404 && !rootIndex.empty())) {
        meet(std::to_string(code), " from ");
      }
    }
    p.steps.push_back(std::move(s));
  }
  return p;
}

void Engine::takePath(diagnosis& d, const std::string& host) {
  if (host.empty()) return;
  auto loaded = ssl::LoadState(Cfg.SSL, host);
  bool tls = loaded.found && !loaded.err && loaded.state.Enabled;
  // A pair on record is what the operator chose to serve: a client that is
  // given it (a self-signed one) takes it as such.
  std::vector<std::string> anchors;
  if (tls) {
    if (auto pem = osutil::ReadRegularFile(loaded.state.CertFile, 1 << 20)) anchors.push_back(std::move(*pem));
  }
  auto provider = Provider();
  d.path = takeClientPath(host, tls, anchors, localAddresses(), provider ? &*provider : nullptr, d.rootIndex);
}

std::string indexAtRoot(const std::string& serviceDir, const domainmodel::Service& svc) {
  std::vector<const char*> names;
  if (domainmodel::TemplateRequiresPHP(svc.Type)) {
    names = {"index.php", "index.html", "index.htm"};
  } else if (!diagProcessType(svc.Type)) {
    names = {"index.html", "index.htm"};
  }
  std::string root = resolveDocroot(serviceDir, svc);
  for (const char* name : names) {
    std::string path = pathutil::Join({root, name});
    if (auto info = osutil::Stat(path); info && !info->isDir) return path;
  }
  return "";
}

void Engine::diagClient(diagnosis& d) {
  if (d.path) diagClient(d, *d.path);
}

void Engine::diagClient(diagnosis& d, const ClientPath& p) {
  if (p.lookup) {
    // The name check says why; a client of this machine stops there.
    if (!d.causeByKind("dns")) {
      d.fail("client", strfmt::Sprintf("%s -> %s does not resolve", p.url, p.host), kClientKind, confLow,
             "clients of this machine meet: " + p.meets(), {});
    }
    return;
  }
  if (p.steps.empty()) {
    d.skip("client", strfmt::Sprintf("%s leads away from this machine (%s): not taken from here", p.url,
                                     strfmt::Join(p.elsewhere, ", ")));
    return;
  }
  for (const auto& s : p.steps) {
    std::string shown = s.addr.find(':') == std::string::npos ? s.dial : s.addr + ":" + std::to_string(p.port);
    std::string at = strfmt::Sprintf("%s at %s -> ", p.url, shown);
    if (!s.meets.empty()) {
      // The row names the address already.
      const std::string& what = s.failure;
      if (s.err) d.addEvidence("client", {s.err.Message()});
      d.fail("client", at + what, kClientKind, confLow, "clients of this machine meet: " + s.meets, {});
      // Another program answers in the web server's place.
      if (!s.answered.empty()) {
        std::string where = s.addr.find(':') == std::string::npos ? s.dial
                                                                  : s.addr + ":" + std::to_string(p.port);
        auto provider = Provider();
        std::string server = provider ? provider->Name : "the web server";
        bool down = provider && !provider->IsRunning();
        std::string who = s.answered.substr(0, s.answered.find(" (it says"));
        std::vector<std::string> fixes = {
            strfmt::Sprintf("stop %s, which listens on %s%s", who, where, down ? ", then: zun run" : "")};
        // Sent there besides an address where the site answers: the
        // hosts file's line is what leads clients to it.
        bool othersAnswer = std::any_of(p.steps.begin(), p.steps.end(),
                                        [](const ClientStep& o) { return o.meets.empty(); });
        if (othersAnswer) {
          auto lineFix = hostsLineFix(p.host, s.addr, strfmt::Sprintf(", where %s does not answer", server));
          fixes.insert(fixes.end(), lineFix.begin(), lineFix.end());
        }
        d.addCause("port", strfmt::Sprintf("%s answers %s on %s, not %s", s.answered, p.host, where, server), confHigh,
                   fixes);
      }
      // Refused where the hosts file sends the name while another of its
      // addresses answers: that line is why.
      bool othersAnswer = std::any_of(p.steps.begin(), p.steps.end(),
                                      [](const ClientStep& o) { return o.meets.empty(); });
      if (s.err && errors::IsErrno(s.err, ECONNREFUSED) && othersAnswer) {
        auto fix = hostsLineFix(p.host, s.addr, strfmt::Sprintf(", where nothing listens on port %d", p.port));
        if (!fix.empty()) {
          d.addCause("dns",
                     strfmt::Sprintf("the hosts file sends %s to %s too, where nothing listens on port %d", p.host,
                                     s.addr, p.port),
                     confHigh, fix);
        }
      }
      continue;
    }
    std::string detail = at + std::to_string(s.answer->status);
    if (p.tls) {
      if (!s.tls.issuerChecked) {
        detail += " (certificate's issuer not checked on this platform)";
      } else if (s.tls.byAnchor) {
        detail += " (the pair on record, which no authority this machine trusts vouches for: accepted as such)";
      } else {
        detail += " (certificate verified)";
      }
    }
    d.pass("client", detail);
  }
}

}  // namespace zun::diagnosis
