// The path a client of this machine takes to a host: the name resolved by
// the system's resolver and hosts file, every address of this machine
// connected in order, TLS with the name as the server name and the chain
// verified as a client verifies it, the request and its answer; then who
// answered.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <regex>
#include <set>

#include "engine.h"
#include "platform.h"
#include "domainmodel/names.h"
#include "gitignore/gitignore.h"
#include "http/http.h"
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

// What a client that follows redirects stops at: as many as browsers and
// curl -L follow before giving up.
constexpr int kMaxRedirects = 10;

// A Location as shown: bounded, the server chose it.
std::string shownLocation(const std::string& location) {
  return location.size() > 200 ? location.substr(0, 200) + "..." : location;
}

std::string urlOf(bool tls, const std::string& host, int port, const std::string& path) {
  bool usual = port == (tls ? 443 : 80);
  std::string h = isV6(host) ? "[" + host + "]" : host;
  return std::string(tls ? "https://" : "http://") + h + (usual ? "" : ":" + std::to_string(port)) + path;
}

std::string lowered(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// ".." and "." segments of an absolute path taken out, as a client does.
std::string normalPath(const std::string& path) {
  size_t q = path.find('?');
  std::string part = path.substr(0, q), query = q == std::string::npos ? "" : path.substr(q);
  std::vector<std::string> out;
  auto segs = strfmt::Split(part.substr(1), "/");
  for (size_t i = 0; i < segs.size(); ++i) {
    bool last = i + 1 == segs.size();
    if (segs[i] == ".") {
      if (last) out.push_back("");
    } else if (segs[i] == "..") {
      if (!out.empty()) out.pop_back();
      if (last) out.push_back("");
    } else {
      out.push_back(segs[i]);
    }
  }
  return "/" + strfmt::Join(out, "/") + query;
}

// A Location as a browser sends it on: tabs and line breaks dropped,
// the bytes a request line cannot carry (blanks, controls, non-ASCII)
// percent-encoded, so that the page probed is the page it asks for.
std::string clientForm(std::string_view location) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : strfmt::TrimSpace(location)) {
    auto b = static_cast<unsigned char>(ch);
    if (ch == '\t' || ch == '\n' || ch == '\r') continue;
    if (b <= 0x20 || b >= 0x7f) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

// A Location of a scheme other than the web's (mailto:, an app's own): a
// client hands it elsewhere.
bool leavesTheWeb(const std::string& location) {
  std::string loc = clientForm(location);
  size_t colon = loc.find(':');
  if (colon == std::string::npos || colon == 0 || loc.find_first_of("/?#") < colon) return false;
  std::string scheme = lowered(loc.substr(0, colon));
  return scheme != "http" && scheme != "https";
}

std::optional<RedirectTarget> resolveRedirect(const RedirectTarget& from, const std::string& location) {
  std::string loc = clientForm(location);
  if (size_t hash = loc.find('#'); hash != std::string::npos) loc.resize(hash);
  if (loc.empty()) return std::nullopt;
  RedirectTarget t = from;
  std::string rest;
  size_t colon = loc.find(':');
  size_t slash = loc.find('/');
  bool hasScheme = colon != std::string::npos && (slash == std::string::npos || colon < slash) && colon > 0;
  if (hasScheme) {
    std::string scheme = lowered(loc.substr(0, colon));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    if (loc.compare(colon + 1, 2, "//") != 0) return std::nullopt;
    t.tls = scheme == "https";
    rest = loc.substr(colon + 1);
  } else {
    rest = loc;
  }
  if (rest.starts_with("//")) {
    std::string authority = rest.substr(2, rest.find_first_of("/?", 2) == std::string::npos
                                               ? std::string::npos
                                               : rest.find_first_of("/?", 2) - 2);
    rest = rest.substr(2 + authority.size());
    if (authority.find('@') != std::string::npos || authority.empty()) return std::nullopt;
    int port = t.tls ? 443 : 80;
    std::string host = authority;
    if (host.starts_with("[")) {
      size_t close = host.find(']');
      if (close == std::string::npos) return std::nullopt;
      std::string after = host.substr(close + 1);
      host = host.substr(1, close - 1);
      if (!after.empty()) {
        if (after[0] != ':') return std::nullopt;
        port = std::atoi(after.c_str() + 1);
      }
    } else if (size_t c = host.rfind(':'); c != std::string::npos) {
      port = std::atoi(host.c_str() + c + 1);
      host.resize(c);
    }
    if (host.empty() || port <= 0 || port > 65535) return std::nullopt;
    t.host = lowered(host);
    t.port = port;
    if (rest.empty() || rest[0] == '?') rest = "/" + rest;
    t.path = rest;
  } else if (rest.starts_with("/")) {
    t.path = rest;
  } else if (rest.starts_with("?")) {
    t.path = from.path.substr(0, from.path.find('?')) + rest;
  } else {
    std::string base = from.path.substr(0, from.path.find('?'));
    t.path = base.substr(0, base.rfind('/') + 1) + rest;
  }
  t.path = normalPath(t.path);
  if (!http::RequestPathValid(t.path)) return std::nullopt;
  t.url = urlOf(t.tls, t.host, t.port, t.path);
  return t;
}

std::string whoAnswers(const hostprovider::Provider& provider, const std::string& addr, int port,
                       const std::string& server) {
  auto listeners = procfs::TCPListeners();
  if (!listeners) return "";
  const procfs::Listener* l = listenerFor(*listeners, addr, port);
  if (!l) return "";
  // The workers a dead master left are the server's own: the server's row
  // names them.
  if (provider.WorkersWithoutMaster()) return "";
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

namespace {

// A client that follows the step's redirect, as far as this machine serves
// them: up to kMaxRedirects, each through the resolver and, over https,
// the chain verified for the name it leads to. A loop, one too many, or a
// hop that fails for the client fails the step (through meet).
template <class Meet>
void followRedirects(ClientStep& s, const ClientPath& p, const std::set<std::string>& local,
                     const std::vector<std::string>& anchors,
                     const std::function<std::vector<std::string>(const std::string&)>& anchorsFor, Meet& meet) {
  RedirectTarget cur{p.tls, p.host, p.port, "/", p.url};
  std::set<std::string> seen = {cur.url};
  std::vector<std::string> chain = {"/"};
  ProbeAnswer answer = *s.answer;
  auto through = [&] { return strfmt::Join(chain, " -> "); };
  auto fail = [&](const std::string& what) {
    s.redirectFailed = true;
    meet(what, " from ");
  };
  for (;;) {
    if (!isRedirectStatus(answer.status) || answer.location.empty()) break;
    auto next = resolveRedirect(cur, answer.location);
    chain.push_back(shownLocation(answer.location));
    // Another scheme (mailto:, an app's own): the client leaves the web.
    // A web address that cannot be asked for ends the client's way.
    if (!next && leavesTheWeb(answer.location)) {
      s.leftFor = shownLocation(answer.location);
      break;
    }
    if (!next) {
      fail("a redirect no client can follow: " + through());
      return;
    }
    if (seen.count(next->url)) {
      fail("redirect loop: " + through());
      return;
    }
    if (static_cast<int>(s.redirects.size()) == kMaxRedirects) {
      fail(strfmt::Sprintf("more than %d redirects: %s", kMaxRedirects, through()));
      return;
    }
    seen.insert(next->url);
    std::string addr;
    if (next->host == p.host) {
      addr = s.addr;
    } else {
      auto addrs = lookupHost(next->host, diagDNSTimeout);
      if (!addrs) {
        fail(strfmt::Sprintf("a redirect to %s, whose name does not resolve (%s)", next->url, addrs.error().Message()));
        return;
      }
      for (const auto& a : *addrs) {
        if (local.count(a) || isLoopback(a)) {
          addr = a;
          break;
        }
      }
      // Served elsewhere: what this machine serves ends here.
      if (addr.empty()) {
        s.leftFor = next->url;
        break;
      }
    }
    s.redirects.push_back(next->url);
    // An address for a name is asked for in brackets, as a client writes it.
    std::string named = isV6(next->host) ? "[" + next->host + "]" : next->host;
    auto r = httpProbe(dialAddress(addr, next->port), named, next->tls, next->path, true);
    if (!r) {
      std::string why = isTimeout(r.error()) ? "no answer within 5s" : connErrShort(r.error());
      fail(strfmt::Sprintf("%s at %s, where a redirect leads", why, next->url));
      return;
    }
    if (next->tls) {
      auto trusted = next->host == p.host || !anchorsFor ? anchors : anchorsFor(next->host);
      auto v = x509::VerifyChain(r->chain, next->host, trusted);
      if (!v.ok) {
        fail(strfmt::Sprintf("%s at %s, where a redirect leads", v.reason, next->url));
        return;
      }
    }
    if (r->cutShort) {
      fail(strfmt::Sprintf("%s at %s, where a redirect leads", cutShortText(*r), next->url));
      return;
    }
    cur = *next;
    answer = std::move(*r);
  }
  s.finalStatus = answer.status;
  int code = answer.status;
  if (s.redirects.empty()) return;
  if (answer.defaultPage) {
    fail(strfmt::Sprintf("the default host's page (404) at %s, where a redirect leads", cur.url));
  } else if (code >= 500 || code == 403 || code == 421 || refusesPlainRequest(code)) {
    fail(strfmt::Sprintf("%d at %s, where a redirect leads", code, cur.url));
  }
}

}  // namespace

ClientPath takeClientPath(const std::string& host, bool tls, const std::vector<std::string>& anchors,
                          const std::set<std::string>& local, const hostprovider::Provider* provider,
                          const std::string& rootIndex,
                          const std::function<std::vector<std::string>(const std::string&)>& anchorsFor) {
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
    auto answer = httpProbe(s.dial, host, tls, "/", true);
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
    s.finalStatus = code;
    if (s.meets.empty()) {
      if (s.answer->defaultPage) {
        meet("the default host's page (404)", " from ");
      } else if (code >= 500 || code == 403 || code == 421 || refusesPlainRequest(code) || asksLogin(code) ||
                 (code == 404 && !rootIndex.empty())) {
        meet(std::to_string(code), " from ");
      }
    }
    // Whatever its status, an answer whose body ends early is one the
    // client does not get.
    if (s.meets.empty() && s.answer->cutShort) meet(cutShortText(*s.answer), " from ");
    // A whole body with nothing in it is a blank page to the client.
    if (s.meets.empty() && code == 200 && s.answer->bodyWhole && s.answer->bodyReceived == 0 &&
        s.answer->bodyExpected <= 0) {
      s.emptyPage = true;
      meet("an empty page (0 bytes)", " from ");
    }
    // A pointer file stands where the page should: the client reads it as
    // the page.
    if (auto pointer = s.meets.empty() && code == 200 ? lfsPointerOf(s.answer->start) : std::nullopt) {
      s.lfsPointer = strfmt::Sprintf("the page is a Git LFS pointer (oid %s, size %s), not the file", pointer->oid,
                                     pointer->size);
      meet("200, but " + s.lfsPointer, " from ");
    }
    if (s.meets.empty() && isRedirectStatus(code)) followRedirects(s, p, local, anchors, anchorsFor, meet);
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
  // Where a redirect leads to another host: its own pair on record.
  auto anchorsFor = [&](const std::string& other) {
    std::vector<std::string> out;
    auto st = ssl::LoadState(Cfg.SSL, other);
    if (st.found && !st.err && st.state.Enabled) {
      if (auto pem = osutil::ReadRegularFile(st.state.CertFile, 1 << 20)) out.push_back(std::move(*pem));
    }
    return out;
  };
  d.path = takeClientPath(host, tls, anchors, localAddresses(), provider ? &*provider : nullptr, d.rootIndex,
                          anchorsFor);
  markAnotherSite(*d.path);
  if (d.php) markSourceShown(*d.path);
  if (provider && (provider->Name == "nginx" || provider->Name == "apache")) retakeAsClient(d, *provider);
  // The operator's own directives for the host may serve "/" otherwise.
  if (!d.php && !(provider && hasCustomConfig(d.dir, provider->Name))) markNotTheIndex(*d.path);
  if (provider && provider->Name == "apache") markServerRule(*d.path, *provider);
  // A login the host's own configuration asks for is the site's way: the
  // client is answered as meant.
  if (provider && hostAsksLogin(*provider, d)) {
    for (auto& s : d.path->steps) {
      if (s.answer && asksLogin(s.answer->status) && s.failure == std::to_string(s.answer->status)) {
        s.meets.clear();
        s.failure.clear();
      }
    }
  }
}

void Engine::retakeAsClient(diagnosis& d, const hostprovider::Provider& provider) {
  ClientPath& p = *d.path;
  auto step = std::find_if(p.steps.begin(), p.steps.end(),
                           [](const ClientStep& s) { return s.meets.empty() && s.answer; });
  if (step == p.steps.end()) return;
  // The clients' own evidence: what they asked of the page the probe
  // asks for, and were refused, in the last quarter of an hour.
  auto asked = lastFailedClientRequest(hostAccessLogEnd(provider, p.host, d.mayAsk), "/", http::ProbeUserAgent(),
                                       std::chrono::system_clock::now(), std::chrono::minutes(15));
  // One with control bytes in it is not sent, nor one longer than any
  // client's own (the log's line is a stranger's words).
  constexpr size_t kLongestAgent = 512;
  if (!asked || asked->userAgent.size() > kLongestAgent || !http::UserAgentValid(asked->userAgent)) return;
  auto again = httpProbe(step->dial, p.host, p.tls, "/", false, asked->userAgent);
  // What the probe got too is the page's answer for everyone.
  if (!again || again->status < 400 || again->status == step->answer->status) return;
  // The host's own configuration that sorts clients by their User-Agent
  // refuses some on purpose (a bot kept out): the site's way.
  if (customConfigMentions(d.dir, provider.Name, {"http_user_agent", "user-agent", "browsermatch"})) return;
  std::string shown = isV6(step->addr) ? step->addr + ":" + std::to_string(p.port) : step->dial;
  step->failure = strfmt::Sprintf(
      "%d for a client sending User-Agent %q (the access log's last request for / from such a client)",
      again->status, asked->userAgent);
  step->meets = step->failure + " from " + shown;
  step->agentRefused = true;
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
  // A loopback address that takes no connection: the interface itself
  // may be down, which no server's setting explains.
  if (std::any_of(p.steps.begin(), p.steps.end(),
                  [](const ClientStep& s) { return s.err && isLoopback(s.addr) && dialTCP(s.dial, diagDialTimeout); }) &&
      loopbackDown()) {
    d.addCause("net", kLoopbackDown, confHigh, {kLoopbackUpFix});
  }
  for (const auto& s : p.steps) {
    std::string shown = s.addr.find(':') == std::string::npos ? s.dial : s.addr + ":" + std::to_string(p.port);
    std::string at = strfmt::Sprintf("%s at %s -> ", p.url, shown);
    if (!s.meets.empty()) {
      // The row names the address already.
      const std::string& what = s.failure;
      if (s.err) {
        d.addEvidence("client", {clientEvidence(p, s, isTimeout(s.err) && !dialTCP(s.dial, diagDialTimeout))});
      }
      d.fail("client", at + what, kClientKind, confLow, "clients of this machine meet: " + s.meets, {});
      // Redirects that never end in a page: the site's own answers are
      // the cause, whoever else answered well.
      if (s.redirectFailed && (s.failure.starts_with("redirect loop: ") || s.failure.starts_with("more than "))) {
        d.addCause("redirect",
                   strfmt::Sprintf("%s answers with redirects that never reach a page (%s): the app or a rule of its "
                                   "configuration sends clients round",
                                   p.host, s.failure),
                   confMed, {});
      }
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
    for (const auto& r : s.redirects) detail += " -> " + r;
    if (!s.redirects.empty()) detail += " -> " + std::to_string(s.finalStatus);
    if (!s.leftFor.empty()) detail += " -> " + s.leftFor + " (beyond this machine: not followed)";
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

void Engine::markAnotherSite(ClientPath& p) {
  auto provider = Provider();
  if (!provider || (provider->Name != "nginx" && provider->Name != "apache")) return;
  // Without zun's default host, a site of the operator's may take such
  // names by design.
  if (!osutil::Stat(provider->DefaultHostEnabledFile())) return;
  for (auto& s : p.steps) {
    if (!s.meets.empty() || !s.answer || s.answer->status < 200 || s.answer->status > 299) {
      continue;
    }
    // The bodies are read for this comparison only.
    http::ProbeOptions opts;
    opts.connectTimeoutMs = static_cast<int>(diagDialTimeout.count());
    opts.totalTimeoutMs = static_cast<int>(diagHTTPTimeout.count());
    opts.bodyLimit = 4096;
    auto mine = http::ProbePage(s.dial, p.host, p.tls, opts);
    auto other = http::ProbePage(s.dial, kUnservedName, p.tls, opts);
    if (!mine || !other || mine->status != s.answer->status || other->status != mine->status ||
        mine->body.empty() || other->body != mine->body) {
      continue;
    }
    std::string shown = isV6(s.addr) ? s.addr + ":" + std::to_string(p.port) : s.dial;
    s.otherSite = true;
    s.failure = strfmt::Sprintf("%d from another site (the page a name no site serves gets)", s.answer->status);
    s.meets = s.failure + " from " + shown;
  }
}

std::optional<LfsPointer> lfsPointerOf(std::string_view text) {
  constexpr std::string_view kVersion = "version https://git-lfs.github.com/spec/v1\n";
  if (!text.starts_with(kVersion)) return std::nullopt;
  LfsPointer out;
  for (const auto& line : strfmt::Split(std::string(text.substr(kVersion.size())), "\n")) {
    if (line.empty()) continue;
    size_t sp = line.find(' ');
    if (sp == std::string::npos || sp == 0) return std::nullopt;
    std::string key = line.substr(0, sp), value = line.substr(sp + 1);
    if (key == "oid") {
      bool hex = value.size() == 71 && value.starts_with("sha256:") &&
                 std::all_of(value.begin() + 7, value.end(),
                             [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
      if (!hex) return std::nullopt;
      out.oid = value;
    } else if (key == "size") {
      if (value.empty() || !std::all_of(value.begin(), value.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
        return std::nullopt;
      }
      out.size = value;
    }
  }
  if (out.oid.empty() || out.size.empty()) return std::nullopt;
  return out;
}

LfsAttribute lfsAttributeFor(std::string_view gitattributes, const std::string& path) {
  auto segments = strfmt::Split(path, "/");
  int n = 0;
  for (const auto& raw : strfmt::Split(std::string(gitattributes), "\n")) {
    ++n;
    auto fields = strfmt::Fields(raw);
    if (fields.size() < 2 || fields[0].starts_with("#")) continue;
    if (std::find(fields.begin() + 1, fields.end(), "filter=lfs") == fields.end()) continue;
    std::string pattern = fields[0];
    // Without a slash the pattern names a file at any depth; with one, a
    // path from the file's folder.
    std::string anchored = pattern.starts_with("/") ? pattern.substr(1) : pattern;
    bool matches = pattern.find('/') == std::string::npos
                       ? gitignore::GlobMatch(pattern, segments.back())
                       : gitignore::matchSegments(strfmt::Split(anchored, "/"), segments);
    if (matches) return {n, pattern};
  }
  return {};
}

bool holdsPHPSource(const std::string& body) {
  for (const char* tag : {"<?php", "<?=", "<? ", "<?\t", "<?\r", "<?\n"}) {
    if (body.starts_with(tag) || body.find("\n" + std::string(tag)) != std::string::npos) return true;
  }
  return body == "<?";
}

int shortOpenTagLine(std::string_view text) {
  int n = 0;
  for (const auto& line : strfmt::Split(std::string(text), "\n")) {
    ++n;
    std::string_view t = strfmt::TrimSpace(line);
    if (t == "<?" || (t.starts_with("<?") && (t[2] == ' ' || t[2] == '\t'))) return n;
  }
  return 0;
}

bool setsFastcgiParam(std::string_view text, std::string_view name) {
  for (const auto& line : strfmt::Split(std::string(text), "\n")) {
    auto fields = strfmt::Fields(line.substr(0, line.find('#')));
    if (fields.size() >= 3 && fields[0] == "fastcgi_param" && fields[1] == name) return true;
  }
  return false;
}

void Engine::markSourceShown(ClientPath& p) {
  for (auto& s : p.steps) {
    if (!s.meets.empty() || !s.answer || s.answer->status < 200 || s.answer->status > 299) continue;
    // The body is read for this look only.
    http::ProbeOptions opts;
    opts.connectTimeoutMs = static_cast<int>(diagDialTimeout.count());
    opts.totalTimeoutMs = static_cast<int>(diagHTTPTimeout.count());
    opts.bodyLimit = 4096;
    auto page = http::ProbePage(s.dial, p.host, p.tls, opts);
    if (!page || page->status != s.answer->status || !holdsPHPSource(page->body)) continue;
    std::string shown = isV6(s.addr) ? s.addr + ":" + std::to_string(p.port) : s.dial;
    s.sourceShown = true;
    s.failure = strfmt::Sprintf("%d with the PHP source of the page, not its output", s.answer->status);
    s.meets = s.failure + " from " + shown;
  }
}

bool servedAsFile(std::string_view head, bool whole, uint64_t size, std::string_view fileHead, uint64_t fileSize) {
  size_t n = std::min(head.size(), fileHead.size());
  if (head.substr(0, n) != fileHead.substr(0, n)) return false;
  // Read to its end, the body must be as long as the file too; a body
  // not read whole is judged by its head alone.
  return !whole || size == fileSize;
}

std::string pageBeginning(std::string_view head) {
  auto shown = [](std::string_view text, size_t most) {
    std::string out;
    for (char ch : text) {
      unsigned char c = static_cast<unsigned char>(ch);
      out += c < 0x20 || c == 0x7f ? ' ' : ch;
    }
    out = strfmt::Join(strfmt::Fields(out), " ");
    if (out.size() > most) out = out.substr(0, most) + "...";
    return out;
  };
  std::string first;
  for (const auto& line : strfmt::Split(std::string(head), "\n")) {
    if (!strfmt::TrimSpace(line).empty()) {
      first = shown(line, 40);
      break;
    }
  }
  std::string out = "\"" + first + "\"";
  std::string lower = strfmt::ToLower(head);
  size_t open = lower.find("<title>");
  size_t close = open == std::string::npos ? open : lower.find("</title>", open);
  if (close != std::string::npos) {
    std::string title = shown(head.substr(open + 7, close - open - 7), 80);
    if (!title.empty()) out += " ... \"" + title + "\"";
  }
  return out;
}

namespace {

std::string unquoted(std::string w) {
  if (w.size() >= 2 && w.front() == '"' && w.back() == '"') w = w.substr(1, w.size() - 2);
  return w;
}

bool matchesRoot(const std::string& pattern) {
  // std::regex compiles and matches by recursion: a pattern past a
  // screenful is not judged.
  if (pattern.size() > 256) return false;
  try {
    return std::regex_search(std::string("/"), std::regex(pattern));
  } catch (const std::regex_error&) {
    return false;  // a pattern only apache reads: not judged
  }
}

}  // namespace

bool apacheLocationTakesRoot(std::string_view line) {
  std::string_view t = strfmt::TrimSpace(line);
  if (t.size() < 2 || t.front() != '<' || t.back() != '>') return false;
  auto words = strfmt::Fields(t.substr(1, t.size() - 2));
  if (words.size() < 2) return false;
  std::string name = strfmt::ToLower(words[0]);
  if (name == "locationmatch") return matchesRoot(unquoted(words[1]));
  if (name != "location") return false;
  if (words[1] == "~") return words.size() >= 3 && matchesRoot(unquoted(words[2]));
  // A <Location> path is a prefix of the URL path: "/" is every one.
  return unquoted(words[1]) == "/";
}

std::optional<std::string> apacheSetHandler(std::string_view line) {
  auto words = strfmt::Fields(line);
  if (words.size() != 2 || !strfmt::EqualFold(words[0], "SetHandler")) return std::nullopt;
  std::string handler = unquoted(words[1]);
  // "none" takes back a handler set before: the file's own is used.
  if (handler.empty() || strfmt::EqualFold(handler, "none")) return std::nullopt;
  return handler;
}

std::optional<ApacheRootRule> apacheRootRule(std::string_view line) {
  auto words = strfmt::Fields(line);
  if (words.size() < 2) return std::nullopt;
  std::string name = strfmt::ToLower(words[0]);
  if (name == "alias" || name == "aliasmatch") {
    std::string path = unquoted(std::string(words[1]));
    bool root = name == "alias" ? path == "/" : matchesRoot(path);
    if (!root) return std::nullopt;
    return ApacheRootRule{std::string(words[0]), 0};
  }
  int status = 302;
  size_t at = 1;
  if (name == "redirectpermanent" || name == "redirecttemp") {
    status = name == "redirectpermanent" ? 301 : 302;
  } else if (name == "redirect" || name == "redirectmatch") {
    std::string first = strfmt::ToLower(std::string(words[1]));
    static const std::map<std::string, int> kWords = {
        {"permanent", 301}, {"temp", 302}, {"seeother", 303}, {"gone", 410}};
    if (auto w = kWords.find(first); w != kWords.end()) {
      status = w->second;
      at = 2;
    } else if (first.size() == 3 && std::all_of(first.begin(), first.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      status = std::stoi(first);
      at = 2;
    }
  } else {
    return std::nullopt;
  }
  if (words.size() <= at) return std::nullopt;
  std::string path = unquoted(std::string(words[at]));
  bool root = name == "redirectmatch" ? matchesRoot(path) : path == "/";
  if (!root) return std::nullopt;
  return ApacheRootRule{std::string(words[0]), status};
}

namespace {

// The service's own "*.conf" files for the server, which its host file
// includes: regular files only, each bounded as publishing bounds them.
std::vector<std::string> customConfigFiles(const std::string& serviceDir, const std::string& server) {
  std::vector<std::string> out;
  std::string dir = pathutil::Join({serviceDir, ".zun", server});
  auto entries = osutil::ReadDir(dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.name.size() <= 5 || e.name.front() == '.' || !e.name.ends_with(".conf")) continue;
    out.push_back(pathutil::Join({dir, e.name}));
  }
  return out;
}

}  // namespace

bool hasCustomConfig(const std::string& serviceDir, const std::string& server) {
  return !customConfigFiles(serviceDir, server).empty();
}

bool customConfigMentions(const std::string& serviceDir, const std::string& server,
                          const std::vector<std::string>& words) {
  for (const auto& file : customConfigFiles(serviceDir, server)) {
    auto text = osutil::ReadRegularFile(file, 1 << 20);
    if (!text) continue;
    std::string lower = strfmt::ToLower(*text);
    for (const auto& w : words) {
      if (lower.find(w) != std::string::npos) return true;
    }
  }
  return false;
}

std::optional<ConfigLine> httpsRedirectInCustomConfig(const std::string& serviceDir, const std::string& server) {
  for (const auto& file : customConfigFiles(serviceDir, server)) {
    auto text = osutil::ReadRegularFile(file, 1 << 20);
    if (!text) continue;
    auto lines = strfmt::Split(*text, "\n");
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string line(strfmt::TrimSpace(lines[i].substr(0, lines[i].find('#'))));
      auto words = strfmt::Fields(line);
      if (words.size() < 2) continue;
      std::string first = strfmt::ToLower(words[0]);
      // nginx's return and rewrite, apache's Redirect family and
      // RewriteRule: a directive that sends the client to an https URL.
      static const std::set<std::string> redirecting = {"return",           "rewrite",     "redirect",
                                                        "redirectmatch",    "rewriterule", "redirectpermanent",
                                                        "redirecttemp"};
      if (!redirecting.count(first)) continue;
      bool toHttps = std::any_of(words.begin() + 1, words.end(), [](const std::string& w) {
        return strfmt::ToLower(w).starts_with("https://");
      });
      if (toHttps) return ConfigLine{file, static_cast<int>(i + 1), line};
    }
  }
  return std::nullopt;
}

void Engine::markNotTheIndex(ClientPath& p) {
  if (p.rootIndex.empty()) return;
  auto info = osutil::Stat(p.rootIndex);
  if (!info || !info->isRegular) return;
  constexpr size_t kHead = 1024;
  std::string file;
  auto err = osutil::ReadRegularFile(p.rootIndex, [&](std::string_view chunk) {
    file.append(chunk.substr(0, kHead - file.size()));
    return file.size() < kHead;
  });
  if (err) return;
  // A page the server puts together (server-side includes) is not the
  // file's bytes by design.
  if (file.find("<!--#") != std::string::npos) return;
  for (auto& s : p.steps) {
    if (!s.meets.empty() || !s.answer || s.answer->status != 200 || !s.redirects.empty()) continue;
    const ProbeAnswer& a = *s.answer;
    if (servedAsFile(a.start, a.bodyWhole, a.bodyReceived, file, static_cast<uint64_t>(info->size))) continue;
    std::string shown = isV6(s.addr) ? s.addr + ":" + std::to_string(p.port) : s.dial;
    s.notIndex = strfmt::Sprintf("the page is not %s (the page served begins %s)", p.rootIndex, pageBeginning(a.start));
    s.failure = "200, but " + s.notIndex;
    s.meets = s.failure + " from " + shown;
  }
}

void Engine::markServerRule(ClientPath& p, const hostprovider::Provider& provider) {
  bool answered = std::any_of(p.steps.begin(), p.steps.end(), [](const ClientStep& s) {
    return s.meets.empty() && s.answer && s.answer->status >= 200 && s.answer->status <= 399;
  });
  // The configuration is read only where a client was answered as if all
  // were well.
  if (!answered || !serverWideRootRule(provider, 0, p.host)) return;
  for (auto& s : p.steps) {
    if (!s.meets.empty() || !s.answer || s.answer->status < 200 || s.answer->status > 399) continue;
    std::string shown = isV6(s.addr) ? s.addr + ":" + std::to_string(p.port) : s.dial;
    s.serverRule = "a rule apache reads for every host answers in the site's place";
    if (s.answer->status == 200) s.serverRule += " (the page served begins " + pageBeginning(s.answer->start) + ")";
    s.failure = std::to_string(s.answer->status) + ", but " + s.serverRule;
    s.meets = s.failure + " from " + shown;
  }
}

}  // namespace zun::diagnosis
