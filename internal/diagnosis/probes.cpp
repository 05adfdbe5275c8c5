// The port, HTTP, reachability and disk checks of a diagnosis, and the
// probes under them (shared with the health sweep).
#include <algorithm>
#include <cerrno>
#include <functional>
#include <set>
#include <sstream>

#include "engine.h"
#include "platform.h"
#include "domainmodel/names.h"
#include "hostprovider/provider.h"
#include "http/http.h"
#include "osutil/file.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "procfs/procfs.h"
#include "phpfpm/phpfpm.h"
#include "pm2/pm2.h"
#include "proc/proc.h"
#include "rootstep/rootstep.h"
#include "ssl/ssl.h"
#include "x509/x509.h"

namespace zun::diagnosis {

namespace {

bool textHasTimeout(const Error& err) {
  if (!err) return false;
  const std::string& m = err.Message();
  if (m.find("timeout") != std::string::npos || m.find("deadline exceeded") != std::string::npos) return true;
  return false;
}

}  // namespace

bool tcpListening(int port) { return !dialTCP(strfmt::Sprintf("127.0.0.1:%d", port), diagDialTimeout); }

std::string portListenerDetail(int port) {
  if (!osutil::Exists("lsof")) return "";
  proc::Cmd cmd;
  cmd.program = "lsof";
  cmd.args = {"-nP", strfmt::Sprintf("-iTCP:%d", port), "-sTCP:LISTEN"};
  cmd.out = proc::Output::Capture;
  cmd.err = proc::Output::Null;
  cmd.keepLast = 1 << 20;
  auto r = proc::Run(cmd);
  if (r.err) return "";
  auto lines = strfmt::Split(strfmt::TrimSpace(r.out), "\n");
  if (lines.size() < 2) return "";
  auto fields = strfmt::Fields(lines[1]);
  if (fields.size() < 2) return std::string(strfmt::TrimSpace(lines[1]));
  return strfmt::Sprintf("%s (pid %s)", fields[0], fields[1]);
}

Result<ProbeAnswer> httpProbe(const std::string& addr, const std::string& host, bool useTLS,
                             const std::string& path, bool asClient, const std::string& userAgent) {
  http::ProbeOptions opts;
  opts.path = path;
  opts.userAgent = userAgent;
  if (asClient) {
    opts.wholeBodyCap = kClientBodyCap;
    // Enough of a page to tell a pointer file from the file.
    opts.bodyLimit = 1024;
  }
  opts.connectTimeoutMs = static_cast<int>(diagDialTimeout.count());
  opts.totalTimeoutMs = static_cast<int>(diagHTTPTimeout.count());
  // Enough of a 404's page to tell the default host's from the site's.
  opts.notFoundBodyLimit = 1024;
  opts.wantCertificate = useTLS;
  auto reply = http::ProbePage(addr, host, useTLS, opts);
  if (!reply) return Fail(reply.error());
  bool notFound = reply->status == 404;
  std::string start = asClient && reply->status == 200 ? reply->body : std::string();
  return ProbeAnswer{reply->status,
                     notFound && hostprovider::IsDefaultPage(reply->body),
                     std::move(reply->certificate),
                     notFound ? std::move(reply->body) : std::string(),
                     std::move(reply->chain),
                     std::move(reply->server),
                     std::move(reply->location),
                     reply->cutShort,
                     reply->bodyReceived,
                     reply->bodyExpected,
                     reply->bodyWhole,
                     std::move(start)};
}

std::string cutShortText(const ProbeAnswer& answer) {
  if (answer.bodyExpected < 0) {
    return strfmt::Sprintf("the answer was cut short after %d bytes, without its last chunk", answer.bodyReceived);
  }
  return strfmt::Sprintf("the answer was cut short after %d of %d bytes", answer.bodyReceived, answer.bodyExpected);
}

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isTimeout(const Error& err) {
  if (!err) return false;
  if (errors::Is(err, http::ErrTimeout) || errors::IsErrno(err, ETIMEDOUT)) return true;
  if (textHasTimeout(err)) return true;
  for (const auto& c : err.Causes()) {
    if (isTimeout(c)) return true;
  }
  return false;
}

std::string connErrShort(const Error& err) {
  const std::string& m = err.Message();
  size_t at = m.rfind(": ");
  return at == std::string::npos ? m : m.substr(at + 2);
}

namespace {

// Whether the addresses an app listens on are what "localhost" resolves to
// now, IPv6 only, with no 127.0.0.1 line for the name in the hosts file.
// line: the first hosts-file line that gives localhost an IPv6 address (0
// where none does).
bool localhostLostIPv4(const std::vector<std::string>& listened, int* line) {
  if (listened.empty()) return false;
  // What "localhost" resolves to now: exactly the addresses listened on,
  // none of them IPv4.
  auto now = lookupHost("localhost", diagDNSTimeout);
  if (!now || now->empty()) return false;
  for (const auto& a : *now) {
    if (a.find(':') == std::string::npos) return false;
    if (std::find(listened.begin(), listened.end(), a) == listened.end()) return false;
  }
  for (const auto& a : listened) {
    if (std::find(now->begin(), now->end(), a) == now->end()) return false;
  }
  // And the hosts file holds no 127.0.0.1 line naming it.
  auto text = osutil::ReadRegularFile("/etc/hosts", 64 << 20);
  if (!text) return false;
  *line = 0;
  strfmt::Lines lines(*text);
  size_t i = 0;
  for (std::string_view l; lines.Next(&l); ++i) {
    auto fields = strfmt::Fields(l.substr(0, l.find('#')));
    if (fields.size() < 2) continue;
    bool v4 = fields[0].find(':') == std::string::npos;
    for (size_t n = 1; n < fields.size(); ++n) {
      if (!strfmt::EqualFold(fields[n], "localhost")) continue;
      if (v4 && fields[0].starts_with("127.")) return false;
      if (!v4 && *line == 0) *line = static_cast<int>(i + 1);
    }
  }
  return true;
}

}  // namespace

void Engine::diagPort(diagnosis& d, const domainmodel::Service& svc) {
  if (!diagProcessType(svc.Type)) return;
  if (svc.Port == 0) {
    d.warn("port", "no port configured for this service");
    return;
  }
  int port = svc.Port;
  bool listening = tcpListening(port);
  bool down = d.procKnown && !d.procRunning;
  if (listening && down) {
    std::string holder = portListenerDetail(port);
    if (!holder.empty()) d.addEvidence("port", {"held by " + holder});
    std::string what = holder.empty() ? "the program" : holder;
    d.fail("port", strfmt::Sprintf("port %d is in use by ANOTHER process (ours is down)", port), "port", confHigh,
           strfmt::Sprintf("port %d is occupied by another process -- this service cannot bind it", port),
           {strfmt::Sprintf("stop %s, which holds port %d, or give this service another port; then: zun service "
                            "restart %s",
                            what, port, d.target),
            strfmt::Sprintf("lsof -nP -iTCP:%d -sTCP:LISTEN   # who holds the port", port)});
    return;
  }
  if (listening) {
    d.pass("port", strfmt::Sprintf("something is listening on 127.0.0.1:%d", port));
    return;
  }
  if (d.procKnown && d.procRunning) {
    // Where it does listen, from the process's own sockets.
    std::string elsewhere;
    // The addresses it holds its own port on ("[::1]:3000").
    std::vector<std::string> ownPortAt;
    std::vector<std::string> ownPortAddrs;
    if (d.pm2PID > 0) {
      if (auto listeners = procfs::TreeListeners(d.pm2PID); listeners && !listeners->empty()) {
        std::set<int> ports;
        for (const auto& l : *listeners) {
          ports.insert(l.port);
          if (l.port != port ||
              std::find(ownPortAddrs.begin(), ownPortAddrs.end(), l.addr) != ownPortAddrs.end()) {
            continue;
          }
          ownPortAddrs.push_back(l.addr);
          ownPortAt.push_back(strfmt::Sprintf(l.v6 ? "[%s]:%d" : "%s:%d", l.addr, port));
        }
        std::vector<std::string> shown;
        for (int p : ports) shown.push_back(std::to_string(p));
        elsewhere = strfmt::Join(shown, ", ");
      }
    }
    std::string detail = strfmt::Sprintf("process is up but nothing listens on 127.0.0.1:%d", port);
    // Its own port, yet not on 127.0.0.1: it binds another address, which
    // the web server does not connect to; PORT is not the fault.
    if (!ownPortAt.empty()) {
      std::string at = strfmt::Join(ownPortAt, ", ");
      // An app that listens on "localhost" takes the address the name
      // resolves to: without the hosts file's 127.0.0.1 line for it, that
      // is ::1 alone.
      int v6Line = 0;
      if (localhostLostIPv4(ownPortAddrs, &v6Line)) {
        // The resolver puts ::1 before 127.0.0.1 for a name that has both:
        // the line back alone leaves the app on ::1.
        std::string edit = "put back the line \"127.0.0.1 localhost\"";
        if (v6Line > 0) edit += ", and take localhost out of line %d (::1), which comes first for the name";
        d.fail("port", detail + strfmt::Sprintf("; it listens on %s only", at), "port", confHigh,
               strfmt::Sprintf("the app listens on %s only, not on 127.0.0.1:%d where the web server connects: it "
                               "listens on \"localhost\", which /etc/hosts gives only as %s (no 127.0.0.1 line for "
                               "localhost)",
                               at, port, strfmt::Join(ownPortAddrs, ", ")),
               {editFix("/etc/hosts", v6Line, edit),
                "zun service restart " + d.target});
        return;
      }
      d.fail("port", detail + strfmt::Sprintf("; it listens on port %d of another address (%s)", port, at), "port",
             confHigh,
             strfmt::Sprintf("the app listens on port %d of another address, not on 127.0.0.1 where the web server "
                             "connects",
                             port),
             {strfmt::Sprintf("make the app listen on 127.0.0.1 (or on every address), then: zun service restart %s",
                              d.target)});
      return;
    }
    if (!elsewhere.empty()) detail += "; it listens on " + elsewhere;
    // Started outside zun with another PORT: a restart from zun's own
    // environment puts it back on its port.
    if (!d.pm2Port.empty() && d.pm2Port != std::to_string(port)) {
      d.fail("port", detail, "port", confHigh,
             strfmt::Sprintf("the app runs with PORT=%s from a start outside zun%s; zun sets PORT=%d", d.pm2Port,
                             elsewhere.empty() ? "" : " (it listens on " + elsewhere + ")", port),
             {strfmt::Sprintf("zun service restart %s   # restarts it with zun's environment (PORT=%d)", d.target,
                              port)});
      return;
    }
    d.fail("port", detail, "port", confMed,
           strfmt::Sprintf("the app is running but not listening on its configured port %d (PORT env ignored, or "
                           "binding another port)%s",
                           port, elsewhere.empty() ? "" : "; it listens on " + elsewhere),
           {strfmt::Sprintf("check the app reads the PORT environment variable (zun sets PORT=%d%s), then: zun "
                            "service restart %s",
                            port, elsewhere.empty() ? "" : "; it listens on " + elsewhere, d.target)});
    return;
  }
  d.skip("port", "(process not running)");
}

// What brings back a service that answers with a server error: its process
// restarted (a php service's own pool reloaded, the shared php-fpm
// restarted), and, for a tree from git, a deploy of the fixed code.
std::vector<std::string> Engine::appErrorFixes(diagnosis& d, const domainmodel::Service& svc) {
  std::vector<std::string> fixes;
  if (diagProcessType(svc.Type)) {
    fixes.push_back("zun service restart " + d.target);
  } else if (domainmodel::TemplateRequiresPHP(svc.Type)) {
    fixes.push_back(svc.PHPVersion.empty()
                        ? "restart php-fpm (e.g. sudo systemctl restart php*-fpm), then: zun host reload"
                        : "zun service reload " + d.target + "   # restarts its php-fpm workers");
  }
  if (gitTree(d.dir)) {
    // A deploy of the head the tree already holds repairs nothing: a
    // fix only when the origin is ahead or the tree was changed by hand.
    auto [ahead, aheadErr] = ws_.Git(d.dir, {"rev-list", "--count", "HEAD..@{u}"});
    auto [changed, changedErr] = ws_.Git(d.dir, {"status", "--porcelain", "--untracked-files=no"});
    bool atHead = !aheadErr && !changedErr && strfmt::TrimSpace(ahead) == "0" && strfmt::TrimSpace(changed).empty();
    std::string deploy = "zun deploy " + d.target + "   # when the error is in the source: once its fix is pushed";
    if (atHead) {
      d.note(deploy);
    } else {
      fixes.push_back(deploy);
    }
  }
  return fixes;
}

namespace {

struct HandlerLine {
  std::string file;
  int line = 0;
  std::string text;
};

// A handler line for php in an .htaccess of the document root or a folder
// above it, up to the service's folder: apache takes it over the site's.
std::optional<HandlerLine> phpHandlerOverride(const std::string& docroot, const std::string& serviceDir) {
  std::string dir = docroot;
  for (;;) {
    std::string file = pathutil::Join({dir, ".htaccess"});
    if (auto text = osutil::ReadRegularFile(file, 1 << 20)) {
      std::istringstream in(*text);
      std::string line;
      for (int n = 1; std::getline(in, line); ++n) {
        std::string t(strfmt::TrimSpace(line));
        auto words = strfmt::Fields(strfmt::ToLower(t));
        if (words.size() < 2 || words[1].find("php") == std::string::npos) continue;
        // SetHandler sets it for what its section selects; AddHandler and
        // AddType only for the extensions they list (".phps" is not ".php").
        bool forPHP = words[0] == "sethandler";
        if (words[0] == "addhandler" || words[0] == "addtype") {
          forPHP = std::any_of(words.begin() + 2, words.end(),
                               [](const std::string& ext) { return ext == ".php" || ext == "php"; });
        }
        if (forPHP) return HandlerLine{file, n, t};
      }
    }
    if (dir == serviceDir || dir.size() <= serviceDir.size() || !dir.starts_with(serviceDir)) break;
    dir = pathutil::Dir(dir);
  }
  return std::nullopt;
}

}  // namespace

void Engine::diagHTTP(diagnosis& d, const std::string& probeHost, const domainmodel::Service& svc) {
  // When the process checks already found what is wrong with the app, the
  // probes' view of it is one more symptom: their fixes stand alone.
  auto unlessKnown = [&](std::vector<std::string> fixes) {
    return d.causeByKind("proc") ? std::vector<std::string>{} : fixes;
  };
  if (diagProcessType(svc.Type) && svc.Port != 0) {
    std::string addr = strfmt::Sprintf("127.0.0.1:%d", svc.Port);
    auto answer = httpProbe(addr, "127.0.0.1", false);
    if (answer && answer->status < 500) {
      d.pass("http-app", strfmt::Sprintf("direct %s -> %d", addr, answer->status));
    } else if (answer) {
      d.fail("http-app", strfmt::Sprintf("direct %s -> %d (app is up but erroring)", addr, answer->status), "proc",
             confMed, strfmt::Sprintf("the app answers %d: an error inside the app", answer->status),
             unlessKnown(appErrorFixes(d, svc)));
    } else if (isTimeout(answer.error())) {
      d.fail("http-app", strfmt::Sprintf("direct %s -> no response within %s (app hung?)", addr, "5s"), "proc", confMed,
             "the app accepts connections but never answers (hung, deadlocked, or overloaded)",
             unlessKnown({"zun service restart " + d.target}));
    } else {
      d.fail("http-app", strfmt::Sprintf("direct %s -> %s", addr, connErrShort(answer.error())), "proc", confMed,
             "the app is not accepting connections",
             unlessKnown({"zun service restart " + d.target, "zun service logs " + d.target + " --no-follow"}));
    }
  }
  if (probeHost.empty()) {
    d.skip("http-host", "(no host to probe through the web server)");
    return;
  }
  std::string webPort = d.sslEnabled ? "443" : "80";
  std::string p = strfmt::Sprintf("via %s :%s -> ", probeHost, webPort);
  // The client's path asked 127.0.0.1 already when the name leads there.
  Result<ProbeAnswer> answer = Fail(Error());
  const ClientStep* step = d.path && d.path->tls == d.sslEnabled ? d.path->at("127.0.0.1") : nullptr;
  if (step && step->answer) {
    answer = *step->answer;
  } else if (step) {
    answer = Fail(step->err);
  } else {
    answer = httpProbe("127.0.0.1:" + webPort, probeHost, d.sslEnabled);
  }
  // What brings the app behind the web server back: a process is
  // restarted; a php service's own pool is rewritten and reloaded (php has
  // no process of its own to restart); the shared php-fpm is the system's.
  std::string restart = "zun service restart " + d.target;
  bool ownProcess = diagProcessType(svc.Type) || domainmodel::TemplateRequiresPHP(svc.Type);
  if (domainmodel::TemplateRequiresPHP(svc.Type)) {
    restart = svc.PHPVersion.empty() ? "restart php-fpm (e.g. sudo systemctl restart php*-fpm), then: zun host reload"
                                     : "zun service reload " + d.target;
  }
  if (!answer) {
    if (loopbackDown()) {
      // Nothing sent to 127.0.0.1 arrives: no server of this machine is
      // asked at all.
      d.fail("http-host", p + "no connection (the loopback interface lo is down)", "net", confHigh, kLoopbackDown,
             {kLoopbackUpFix});
    } else if (isTimeout(answer.error()) && dialTCP("127.0.0.1:" + webPort, diagDialTimeout)) {
      // No connection is made at all: nothing says the web server hangs.
      d.fail("http-host", p + "no connection within 1.5s", "server", confMed,
             strfmt::Sprintf("no connection to the web server on 127.0.0.1:%s is made within 1.5s", webPort), {});
    } else if (isTimeout(answer.error())) {
      diagHostTimeout(d, p, svc);
    } else if (d.sslEnabled && errors::Is(answer.error(), http::ErrHandshake)) {
      // The connection was accepted: the handshake is what fails.
      diagHandshake(d, p, answer.error());
    } else if (auto moved = apacheListenMoved(d, webPort, answer.error())) {
      d.fail("http-host", p + connErrShort(answer.error()), "server", confHigh, moved->cause, moved->fixes);
    } else if (answer.error().Message().find(": connect: ") == std::string::npos &&
               !dialTCP("127.0.0.1:" + webPort, diagDialTimeout)) {
      // The connection was made and then ended: over TLS 1.3 the server's
      // refusal (a client certificate it demands) arrives after the
      // handshake, with the first read. Nothing is down to start.
      if (d.sslEnabled) {
        diagHandshake(d, p, answer.error());
      } else {
        d.fail("http-host", p + connErrShort(answer.error()), "server", confMed,
               strfmt::Sprintf("the web server accepts connections on port %s but ends them before it answers (%s)",
                               webPort, connErrShort(answer.error())),
               {});
      }
    } else {
      // A web server found down, or unable to start, already has its fix.
      d.fail("http-host", p + connErrShort(answer.error()), "server", confMed,
             strfmt::Sprintf("the web server is not accepting connections on port %s", webPort),
             d.causeByKind("server") ? std::vector<std::string>{} : std::vector<std::string>{"zun run"});
    }
    return;
  }
  int code = answer->status;
  // A host file edited by hand decides where the server sends the request:
  // writing it again is the fix, not a restart of what it no longer names.
  // A static site has no process of its own to restart.
  std::vector<std::string> restartFixes =
      d.causeByKind("vhost") || !ownProcess ? std::vector<std::string>{} : unlessKnown({restart});
  // A refusal the server's configuration or the files it reads on the
  // way explain: nginx's disable_symlinks over a linked page, an .htaccess
  // apache's workers may not read.
  std::optional<Finding> refused;
  // Who wrote a refusal page, asked once and only for a refusal.
  std::optional<RefusalSource> refusal;
  auto source = [&] {
    if (!refusal) refusal = refusalSource(d, svc, code);
    return *refusal;
  };
  // A server-wide rule of apache's that answers the status itself.
  auto statusRule = [&]() -> std::optional<Finding> {
    auto provider = Provider();
    return provider ? serverWideRootRule(*provider, code) : std::nullopt;
  };
  if (code == 403 && !diagProcessType(svc.Type)) {
    if (auto provider = Provider()) {
      refused = provider->Name == "nginx"
                    ? symlinkRefusal(*provider, d, svc)
                    : htaccessRefusal(*provider, pathutil::Join({resolveDocroot(d.dir, svc), ".htaccess"}));
    }
  }
  if (step && step->redirectFailed) {
    // The redirects a client follows from here fail it (a loop, too
    // many): the client's row names them, and this answer is theirs.
    auto why = d.causeByKind("redirect");
    d.fail("http-host", strfmt::Sprintf("%s%d (%s)", p, code, step->failure), why ? "redirect" : kClientKind,
           confMed, why ? why->text : step->meets, {});
  } else if (step && step->otherSite) {
    // The server's own view, when read, names the block (its row).
    d.fail("http-host", strfmt::Sprintf("%s%d from another site (the page a name no site serves gets)", p, code),
           "vhost", confMed,
           strfmt::Sprintf("another site answers %s on %s: the page a name no site serves gets, not the site's",
                           probeHost, step->dial),
           {});
  } else if (step && step->sourceShown) {
    auto at = phpHandlerOverride(resolveDocroot(d.dir, svc), d.dir);
    std::string shown = "the client gets the PHP source of the page, not its output: the web server does not hand "
                        ".php files to php-fpm";
    if (at) {
      d.fail("http-host", strfmt::Sprintf("%s%d (%s)", p, code, step->failure), "vhost", confHigh,
             strfmt::Sprintf("%s:%d: \"%s\" gives .php files a handler of its own: %s", at->file, at->line,
                             at->text, shown),
             {editFix(at->file, at->line,
                      "take out line %d (\"" + strfmt::ReplaceAll(at->text, "%", "%%") +
                          "\"): the site's own handler sends .php files to php-fpm")});
    } else if (auto tag = shortOpenTagCause(d, svc)) {
      d.fail("http-host", strfmt::Sprintf("%s%d (%s)", p, code, step->failure), tag->kind, confHigh, tag->text,
             tag->fixes);
    } else {
      d.fail("http-host", strfmt::Sprintf("%s%d (%s)", p, code, step->failure), "vhost", confMed, shown, {});
    }
  } else if (step && !step->lfsPointer.empty()) {
    std::string detail = strfmt::Sprintf("%s%d, but %s", p, code, step->lfsPointer);
    if (auto why = lfsPointerCause(d, svc)) {
      d.fail("http-host", detail, why->kind, confHigh, why->text, why->fixes);
    } else {
      d.fail("http-host", detail, kClientKind, confLow, step->meets, {});
    }
  } else if (step && (!step->notIndex.empty() || !step->serverRule.empty())) {
    const std::string& seen = !step->notIndex.empty() ? step->notIndex : step->serverRule;
    std::string detail = strfmt::Sprintf("%s%d, but %s", p, code, seen);
    auto provider = Provider();
    auto rule = provider ? serverWideRootRule(*provider, 0, probeHost) : std::nullopt;
    if (rule) {
      d.fail("http-host", detail, "server", confHigh, rule->text, rule->fixes);
    } else {
      d.fail("http-host", detail, kClientKind, confLow, step->meets, {});
    }
  } else if (step && step->emptyPage) {
    std::string detail = strfmt::Sprintf("%s%d (%s)", p, code, step->failure);
    if (auto why = emptyPageCause(d, svc)) {
      d.fail("http-host", detail, why->kind, confHigh, why->text, why->fixes);
    } else {
      d.fail("http-host", detail, kClientKind, confLow, step->meets, {});
    }
  } else if (code >= 200 && code <= 399 && step && step->answer && d.path->tls && !step->tls.ok) {
    // Answered, but only to a probe that verifies nothing: a client
    // refuses the certificate, as its row says.
    d.siteAnswered = true;
    d.fail("http-host", strfmt::Sprintf("%s%d (%s)", p, code, step->tls.reason), kClientKind, confLow, step->meets,
           {});
  } else if (step && step->agentRefused) {
    // The probe's own request passed; a real client's is refused.
    d.fail("http-host", strfmt::Sprintf("%s%d, but %s", p, code, step->failure), kClientKind, confLow, step->meets,
           {});
  } else if (code >= 200 && code <= 399 && answer->cutShort) {
    // The status came, the page did not: clients get less than was sent.
    d.siteAnswered = true;
    d.fail("http-host", strfmt::Sprintf("%s%d (%s)", p, code, cutShortText(*answer)), kClientKind, confLow,
           step && !step->meets.empty() ? step->meets : cutShortText(*answer), {});
  } else if (code >= 200 && code <= 399) {
    d.siteAnswered = true;
    d.pass("http-host", strfmt::Sprintf("%s%d", p, code));
  } else if (auto rule = code >= 400 ? statusRule() : std::nullopt) {
    // apache answers the status itself, before any host's own rules.
    d.fail("http-host", strfmt::Sprintf("%s%d", p, code), "server", confHigh, rule->text, rule->fixes);
  } else if ((code == 502 || code == 503) && ownProcess) {
    // The app answers on its own port, yet the server's configuration
    // sends the host's requests elsewhere: that line, not the app.
    auto provider = diagProcessType(svc.Type) ? Provider() : Fail(Error());
    auto elsewhere = provider ? proxyElsewhere(*provider, d, svc, "") : std::nullopt;
    if (elsewhere) {
      d.fail("http-host", strfmt::Sprintf("%s%d", p, code), "proxy-target", confHigh, elsewhere->text,
             elsewhere->fixes);
    } else {
      d.fail("http-host", strfmt::Sprintf("%s%d", p, code), "proc", confMed,
             strfmt::Sprintf("the web server is up but cannot reach the app behind it (%d)", code), restartFixes);
    }
  } else if (code == 504) {
    diagGatewayTimeout(d, svc, p + "504", restartFixes);
  } else if (code == 403 && refused) {
    d.fail("http-host", p + "403", "file-access", confHigh, refused->text, refused->fixes);
  } else if (code == 403) {
    d.fail("http-host", p + "403", "perm", confMed,
           "the web server denies access to the service's files (permissions or docroot)",
           {"namei -l " + strfmt::ShellWord(resolveDocroot(d.dir, svc)) +
            "   # the web server's workers must be able to enter every folder (the files row names the one)"});
  } else if ((code == 404 && answer->defaultPage) || code == 421) {
    // Its default host answered, or (apache over https, which has no
    // default host there) another site turned the name away: no site of
    // the web server's is loaded for the name, whatever files are on disk.
    bool other = code == 421;
    d.fail("http-host",
           p + (other ? "421 from another site" : "404 from the default host") + " (no site for this name is loaded)",
           "vhost", confMed,
           strfmt::Sprintf("the web server has no site loaded for %s: %s", probeHost,
                           other ? "another site turned the name away" : "its default host answered"),
           {strfmt::Sprintf("zun host add %s --target=%s --replace", probeHost, d.target)});
  } else if (code == 404 && !d.rootIndex.empty()) {
    // The site's own index is there, yet "/" is not found: the server or
    // php refuses it. php says so in the page (php-fpm's "No input file
    // specified.", "File not found.") and in the logs.
    std::string why;
    if (domainmodel::TemplateRequiresPHP(svc.Type)) {
      for (const char* said : {"No input file specified.", "File not found."}) {
        if (answer->body.find(said) != std::string::npos) why = said;
      }
    }
    std::string detail = strfmt::Sprintf("%s404 (nothing served at /, though %s is there)", p, d.rootIndex);
    if (!why.empty()) {
      NamedFailure f;
      f.kind = "script-unknown";
      f.what = "php-fpm finds no script to run";
      f.message = why;
      auto named = phpScriptRefusal(d, svc, f);
      d.fail("http-host", detail, "script", confMed, named.text, named.fixes);
    } else {
      d.fail("http-host", detail, "script", confLow,
             strfmt::Sprintf("the web server answers 404 at / for %s, though %s is there", probeHost, d.rootIndex),
             {});
    }
  } else if (code == 404) {
    d.warn("http-host", p + "404 (served, but nothing at / -- wrong docroot or route?)");
  } else if (code >= 500) {
    bool app = diagProcessType(svc.Type) || domainmodel::TemplateRequiresPHP(svc.Type);
    d.fail("http-host", strfmt::Sprintf("%s%d (served, app-level error)", p, code), app ? "proc" : "server", confMed,
           app ? strfmt::Sprintf("the app answers %d through the web server: an error inside the app", code)
               : strfmt::Sprintf("the web server answers %d for %s: its error log names the cause", code, probeHost),
           unlessKnown(appErrorFixes(d, svc)));
  } else if (auto limit = refusesPlainRequest(code) && source() == RefusalSource::Server
                               ? requestLimitRefusal(d, webPort, code)
                               : std::nullopt) {
    d.fail("http-host", strfmt::Sprintf("%s%d (a plain request refused)", p, code), "server", confHigh, limit->text,
           limit->fixes);
  } else if (refusesPlainRequest(code) && source() != RefusalSource::App) {
    d.fail("http-host", strfmt::Sprintf("%s%d (a plain request refused)", p, code), "server", confMed,
           strfmt::Sprintf("the web server refuses a plain request for %s with %d: a limit of its configuration on "
                           "requests (their line, header fields or size) is set below what clients send",
                           probeHost, code),
           {});
  } else if (asksLogin(code)) {
    // A login the host's own configuration asks for is the site's way;
    // asked from elsewhere, no client gets the site.
    auto provider = Provider();
    bool own = provider && hostAsksLogin(*provider, d);
    auto login = provider && !own ? loginElsewhere(*provider, d) : std::nullopt;
    if (own) {
      d.pass("http-host", strfmt::Sprintf("%s%d (a login the host's own configuration asks for)", p, code));
    } else if (login) {
      d.fail("http-host", strfmt::Sprintf("%s%d (a login asked of every client)", p, code), "server", confHigh,
             login->text, login->fixes);
    } else if (source() == RefusalSource::App) {
      d.fail("http-host", strfmt::Sprintf("%s%d (a login asked)", p, code), "proc", confMed,
             strfmt::Sprintf("the app asks every client of %s for a login (%d) at /", probeHost, code), {});
    } else {
      d.fail("http-host", strfmt::Sprintf("%s%d (a login asked)", p, code), "server", confMed,
             strfmt::Sprintf("the web server asks every client of %s for a login (%d), which the host's own "
                             "configuration does not ask for",
                             probeHost, code),
             {});
    }
  } else {
    d.warn("http-host", strfmt::Sprintf("%s%d (served, app-level error)", p, code));
    d.note(strfmt::Sprintf("zun service logs %s --no-follow   # app answers %d through the web server", d.target,
                           code));
  }
}

namespace {

// An open_basedir setting where it was found.
struct BasedirAt {
  std::string file;
  int line = 0;
  std::string value;
};

// The first line of the file that sets open_basedir (php.ini's
// "open_basedir = ...", a pool's "php_admin_value[open_basedir] = ...").
std::optional<BasedirAt> basedirIn(const std::string& file) {
  auto at = phpSettingIn(file, "open_basedir");
  if (!at) return std::nullopt;
  return BasedirAt{at->file, at->line, at->value};
}

// Whether PHP's open_basedir (paths joined by ':') lets it open path.
bool basedirAllows(const std::string& value, const std::string& path) {
  for (const auto& allowed : strfmt::Split(value, ":")) {
    std::string a(strfmt::TrimSpace(allowed));
    if (a.empty()) continue;
    // A prefix, as PHP takes it; "/srv/" only what is under /srv.
    if (path.starts_with(a)) return true;
  }
  return false;
}

}  // namespace

std::optional<Engine::SettingAt> phpSettingIn(const std::string& file, const std::string& name) {
  auto text = osutil::ReadRegularFile(file, 4 << 20);
  if (!text) return std::nullopt;
  auto lines = strfmt::Split(*text, "\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = strfmt::TrimSpace(lines[i]);
    if (l.empty() || l[0] == ';' || l[0] == '#') continue;
    size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(strfmt::TrimSpace(l.substr(0, eq)));
    if (key != name && key != "php_admin_value[" + name + "]" && key != "php_value[" + name + "]") continue;
    std::string value(strfmt::TrimSpace(l.substr(eq + 1)));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (value.empty()) continue;  // an empty one sets nothing
    return Engine::SettingAt{file, static_cast<int>(i + 1), value, ""};
  }
  return std::nullopt;
}

namespace {

// Where a PHP setting may be set for this service, in the order PHP lets
// the first one count: the service's own settings first (zun renders them
// into its pool file), then the pool, the site's .user.ini and php-fpm's
// own files. version: the pool's php-fpm, when the service has one.
struct PHPPlaces {
  std::vector<std::pair<std::string, std::string>> files;  // file, kind
  std::optional<phpfpm::Version> version;
};

PHPPlaces phpSettingPlaces(const diagnosis& d, const domainmodel::Service& svc) {
  std::string domain = d.target.substr(0, d.target.find('/'));
  PHPPlaces p;
  p.files.push_back({pathutil::Join({d.dir, ".zun", "php.ini"}), "settings"});
  if (svc.UsesPerServicePHPFPM()) {
    if (auto [v, found] = phpfpm::ResolveVersion(svc.PHPVersion); found) p.version = v;
  }
  if (p.version) p.files.push_back({phpfpm::PoolFilePath(*p.version, domain, svc.Name), "pool"});
  p.files.push_back({pathutil::Join({resolveDocroot(d.dir, svc), ".user.ini"}), "user"});
  if (p.version && !p.version->PoolDir.empty()) {
    std::string fpm = pathutil::Dir(p.version->PoolDir);
    p.files.push_back({pathutil::Join({fpm, "php.ini"}), "system"});
    if (auto entries = osutil::ReadDir(pathutil::Join({fpm, "conf.d"}))) {
      std::vector<std::string> names;
      for (const auto& e : *entries) {
        if (e.name.ends_with(".ini")) names.push_back(e.name);
      }
      std::sort(names.begin(), names.end());
      for (const auto& n : names) p.files.push_back({pathutil::Join({fpm, "conf.d", n}), "system"});
    }
    p.files.push_back({pathutil::Join({fpm, "php-fpm.conf"}), "system"});
  }
  return p;
}

}  // namespace

std::optional<Engine::SettingAt> Engine::phpSettingFor(const diagnosis& d, const domainmodel::Service& svc,
                                                       const std::string& name) {
  for (const auto& [file, kind] : phpSettingPlaces(d, svc).files) {
    if (auto at = phpSettingIn(file, name)) {
      at->kind = kind;
      return at;
    }
  }
  return std::nullopt;
}

std::optional<Engine::PageCause> Engine::lfsPointerCause(const diagnosis& d, const domainmodel::Service& svc) {
  // The page "/" serves, a pointer on disk: git wrote it so where its lfs
  // filter did not run.
  std::string index = indexAtRoot(d.dir, svc);
  auto text = index.empty() ? Fail(Error()) : osutil::ReadRegularFile(index, 4096);
  if (!text || !lfsPointerOf(*text) || !index.starts_with(d.dir + "/")) return std::nullopt;
  std::string rel = index.substr(d.dir.size() + 1);
  std::string attributes = pathutil::Join({d.dir, ".gitattributes"});
  auto rules = osutil::ReadRegularFile(attributes, 1 << 20);
  LfsAttribute by = rules ? lfsAttributeFor(*rules, rel) : LfsAttribute{};
  if (by.line == 0) return std::nullopt;
  bool installed = static_cast<bool>(proc::LookPath("git-lfs"));
  std::string dir = strfmt::ShellWord(d.dir);
  PageCause c{"page",
              strfmt::Sprintf("%s is a Git LFS pointer, not the page: %s line %d sends %s through the lfs filter, and "
                              "%s",
                              index, attributes, by.line, by.pattern,
                              installed ? "the objects were not fetched (git lfs pull), so the checkout holds pointers"
                                        : "git-lfs is not installed here, so checkouts write pointers"),
              {}};
  if (!installed) {
    c.fixes = {"sudo apt-get install git-lfs",
               strfmt::Sprintf("cd %s && git lfs install --local && git lfs pull", dir)};
  } else {
    c.fixes = {strfmt::Sprintf("cd %s && git lfs pull", dir)};
  }
  return c;
}

std::optional<Engine::PageCause> Engine::emptyPageCause(const diagnosis& d, const domainmodel::Service& svc) {
  // The page "/" serves, empty on disk: the client gets what it holds.
  std::string index = indexAtRoot(d.dir, svc);
  if (auto info = osutil::Stat(index); !index.empty() && info && info->isRegular && info->size == 0) {
    PageCause c{"page", strfmt::Sprintf("the site's index file %s is empty (0 bytes)", index), {}};
    std::string rel = index.starts_with(d.dir + "/") ? index.substr(d.dir.size() + 1) : "";
    // git's checkout brings the page back from its index only where the
    // copy there has something in it.
    bool committed = false;
    if (!rel.empty() && gitTree(d.dir) && !ws_.Git(d.dir, {"ls-files", "--error-unmatch", "--", rel}).second) {
      auto [size, err] = ws_.Git(d.dir, {"cat-file", "-s", ":./" + rel});
      std::string_view n = strfmt::TrimSpace(size);
      committed = !err && !n.empty() && n != "0";
    }
    c.fixes.push_back(committed ? strfmt::Sprintf("cd %s && git checkout -- %s", strfmt::ShellWord(d.dir),
                                                  strfmt::ShellWord(rel))
                                : strfmt::Sprintf("put the page back in %s (from the site's source or its backup)",
                                                  index));
    return c;
  }
  // nginx hands php-fpm the request in fastcgi_param lines, most of them
  // from a file the host's PHP block includes: without REQUEST_METHOD,
  // php-fpm runs nothing and answers 200 with no body.
  auto provider = Provider();
  if (!d.php || !provider || provider->Name != "nginx" || svc.Hosts.empty()) return std::nullopt;
  auto hostFile = provider->SitesEnabled() != provider->SitesAvailable()
                      ? provider->SiteEnabledFile(svc.Hosts.front())
                      : provider->SiteAvailableFile(svc.Hosts.front());
  if (!hostFile) return std::nullopt;
  auto text = osutil::ReadRegularFile(*hostFile, 1 << 20);
  if (!text) return std::nullopt;
  // nginx reads a relative include from the folder of its main file, the
  // first its own view names.
  std::string prefix = pathutil::Dir(provider->SitesAvailable());
  const std::string& view = configTest(*provider).view;
  if (size_t at = view.find("# configuration file "); at != std::string::npos) {
    size_t end = view.find(":\n", at);
    if (end != std::string::npos) prefix = pathutil::Dir(view.substr(at + 21, end - at - 21));
  }
  struct Include {
    int line;
    std::string file;
    std::optional<std::string> text;
  };
  std::vector<Include> includes;
  bool methodSet = false;
  int depth = 0;
  int phpDepth = 0;  // the depth inside the PHP block; 0 outside it
  int n = 0;
  for (const auto& raw : strfmt::Split(*text, "\n")) {
    ++n;
    std::string line = raw.substr(0, raw.find('#'));
    auto fields = strfmt::Fields(line);
    if (phpDepth == 0 && !fields.empty() && fields[0] == "location" && line.find("php") != std::string::npos &&
        line.find('{') != std::string::npos) {
      phpDepth = depth + 1;
    }
    if (phpDepth > 0 && fields.size() == 2 && fields[0] == "include" && fields[1].ends_with(";")) {
      std::string arg = fields[1].substr(0, fields[1].size() - 1);
      std::string file = arg.starts_with("/") ? arg : pathutil::Join({prefix, arg});
      if (file.find_first_of("*?[") == std::string::npos) {
        auto body = osutil::ReadRegularFile(file, 1 << 20);
        std::optional<std::string> got;
        if (body) got = std::move(*body);
        if (got && setsFastcgiParam(*got, "REQUEST_METHOD")) methodSet = true;
        includes.push_back({n, file, std::move(got)});
      }
    }
    if (phpDepth > 0 && setsFastcgiParam(line, "REQUEST_METHOD")) methodSet = true;
    for (char ch : line) {
      if (ch == '{') ++depth;
      if (ch == '}' && --depth < phpDepth) phpDepth = 0;
    }
  }
  if (methodSet) return std::nullopt;
  const Include* named = nullptr;
  for (const auto& inc : includes) {
    if (inc.text && strfmt::TrimSpace(*inc.text).empty()) {
      named = &inc;
      break;
    }
  }
  for (size_t i = 0; !named && i < includes.size(); ++i) {
    if (includes[i].text && pathutil::Base(includes[i].file).find("fastcgi") != std::string::npos) {
      named = &includes[i];
    }
  }
  if (!named) return std::nullopt;
  bool empty = strfmt::TrimSpace(*named->text).empty();
  PageCause c{"fastcgi",
              strfmt::Sprintf("the host's PHP block includes %s (%s line %d), which %s: php-fpm is given no "
                              "REQUEST_METHOD, so PHP runs nothing and the page is empty",
                              named->file, *hostFile, named->line, empty ? "is empty" : "sets no REQUEST_METHOD"),
              {}};
  // A file of a Debian package's configuration comes back from the
  // package once the broken copy is out of its way.
  std::string package;
  for (const char* pkg : {"nginx-common", "nginx-core", "nginx"}) {
    auto list = osutil::ReadRegularFile(std::string("/var/lib/dpkg/info/") + pkg + ".conffiles", 1 << 20);
    if (!list) continue;
    for (const auto& l : strfmt::Split(*list, "\n")) {
      if (strfmt::TrimSpace(l) == named->file) package = pkg;
    }
    if (!package.empty()) break;
  }
  std::string file = strfmt::ShellWord(named->file);
  if (!package.empty()) {
    c.fixes.push_back(strfmt::Sprintf("sudo mv %s %s.broken && sudo apt-get install --reinstall -o "
                                      "Dpkg::Options::=--force-confmiss %s   # %s's own copy of the file comes back",
                                      file, file, package, package));
  } else {
    c.fixes.push_back(strfmt::Sprintf("put nginx's fastcgi_param lines (REQUEST_METHOD and the others) back in %s",
                                      named->file));
  }
  c.fixes.push_back("zun host reload");
  return c;
}

std::optional<Engine::PageCause> Engine::shortOpenTagCause(const diagnosis& d, const domainmodel::Service& svc) {
  std::string page = indexAtRoot(d.dir, svc);
  if (!page.ends_with(".php")) return std::nullopt;
  auto text = osutil::ReadRegularFile(page, 1 << 20);
  int line = text ? shortOpenTagLine(*text) : 0;
  if (line == 0) return std::nullopt;
  auto set = phpSettingFor(d, svc, "short_open_tag");
  if (!set) return std::nullopt;
  std::string value = strfmt::ToLower(std::string(strfmt::TrimSpace(set->value)));
  if (value != "off" && value != "0" && value != "false" && value != "no" && value != "") return std::nullopt;
  return PageCause{
      "page",
      strfmt::Sprintf("the page %s opens PHP with \"<?\", which PHP reads as text: short_open_tag is %s (%s line %d), "
                      "so clients get its source",
                      page, set->value, set->file, set->line),
      {editFix(page, line, "make line %d open PHP with \"<?php\" (short_open_tag is off here)")}};
}

std::optional<Engine::SettingAt> Engine::phpDisabledBy(const diagnosis& d, const domainmodel::Service& svc,
                                                       const std::string& function) {
  if (function.empty()) return std::nullopt;
  for (const auto& [file, kind] : phpSettingPlaces(d, svc).files) {
    // A site's .user.ini may not set it: PHP ignores it there.
    if (kind == "user") continue;
    auto at = phpSettingIn(file, "disable_functions");
    if (!at) continue;
    for (const auto& item : strfmt::Split(at->value, ",")) {
      if (strfmt::EqualFold(strfmt::TrimSpace(item), function)) {
        at->kind = kind;
        return at;
      }
    }
  }
  return std::nullopt;
}

std::vector<Engine::RuleAt> Engine::nginxDirectives(const hostprovider::Provider& provider, const std::string& name) {
  std::vector<RuleAt> out;
  if (provider.Name != "nginx") return out;
  // The server's own view: each file it read, after its header line.
  const std::string& view = configTest(provider).view;
  std::string file;
  int n = 0;
  for (const auto& raw : strfmt::Split(view, "\n")) {
    std::string_view l = strfmt::TrimSpace(raw);
    if (l.starts_with("# configuration file ") && l.ends_with(":")) {
      file = std::string(l.substr(21, l.size() - 22));
      n = 0;
      continue;
    }
    ++n;
    std::string_view code = strfmt::TrimSpace(l.substr(0, l.find('#')));
    if (!file.empty() && code.starts_with(name + " ") && code.ends_with(";")) out.push_back({file, n, std::string(code)});
  }
  return out;
}


std::optional<int64_t> nginxTimeMs(std::string_view value) {
  // nginx's times: a number with a unit, several in a row ("1m30s"); a bare
  // number is seconds.
  if (value.empty()) return std::nullopt;
  struct Unit {
    std::string_view name;
    int64_t ms;
  };
  static constexpr Unit units[] = {{"ms", 1},           {"s", 1000},          {"m", 60000},
                                   {"h", 3600000},      {"d", 86400000},      {"w", 7 * 86400000LL},
                                   {"M", 30 * 86400000LL}, {"y", 365 * 86400000LL}};
  int64_t total = 0;
  size_t i = 0;
  while (i < value.size()) {
    size_t start = i;
    int64_t n = 0;
    while (i < value.size() && value[i] >= '0' && value[i] <= '9') {
      if (n > (int64_t{1} << 40)) return std::nullopt;
      n = n * 10 + (value[i++] - '0');
    }
    if (i == start) return std::nullopt;
    if (i == value.size()) {
      // A bare number is seconds, and only alone.
      if (start != 0) return std::nullopt;
      return n * 1000;
    }
    const Unit* unit = nullptr;
    for (const auto& u : units) {
      if (value.substr(i).starts_with(u.name) && (!unit || u.name.size() > unit->name.size())) unit = &u;
    }
    if (!unit) return std::nullopt;
    i += unit->name.size();
    total += n * unit->ms;
  }
  return total;
}

bool pathGlobMatch(std::string_view pattern, std::string_view path) {
  // '*' and '?' stop at a '/', as the shell's and nginx's globs do; the
  // last '*' is where a mismatch starts again.
  size_t p = 0, s = 0, star = std::string_view::npos, mark = 0;
  while (s < path.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = s;
    } else if (p < pattern.size() && path[s] != '/' && (pattern[p] == '?' || pattern[p] == path[s])) {
      ++p;
      ++s;
    } else if (p < pattern.size() && pattern[p] == '/' && path[s] == '/') {
      ++p;
      ++s;
      star = std::string_view::npos;
    } else if (star != std::string_view::npos && path[mark] != '/') {
      p = star + 1;
      s = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::optional<Engine::RuleAt> Engine::nginxSettingFor(const hostprovider::Provider& provider, const diagnosis& d,
                                                      const std::string& name) {
  if (provider.Name != "nginx" || d.probeHost.empty()) return std::nullopt;
  std::vector<std::string> ours;
  for (auto file : {provider.SiteEnabledFile(d.probeHost), provider.SiteAvailableFile(d.probeHost)}) {
    if (!file) continue;
    ours.push_back(*file);
    if (auto real = osutil::RealPath(*file)) ours.push_back(*real);
  }
  auto under = [](const std::string& file, const std::string& dir) {
    return !dir.empty() && file.starts_with(dir + "/");
  };
  auto isOurs = [&](const std::string& file) { return std::find(ours.begin(), ours.end(), file) != ours.end(); };
  auto siteFile = [&](const std::string& file) {
    return under(file, provider.SitesEnabled()) || under(file, provider.SitesAvailable());
  };
  // Relative includes are read from nginx's own folder.
  const std::string prefix = pathutil::Dir(provider.SitesAvailable());
  const auto includes = nginxDirectives(provider, "include");
  std::optional<RuleAt> found;
  for (auto& at : nginxDirectives(provider, name)) {
    bool mine = isOurs(at.file);
    // Another site's file sets it for that site's blocks, not this host's.
    if (!mine && siteFile(at.file)) continue;
    if (!mine) {
      // A snippet counts where it is included: in this host's file, at the
      // http level, or only in other sites' files (then not here).
      bool others = false, here = false;
      for (const auto& inc : includes) {
        auto words = strfmt::Fields(std::string_view(inc.text).substr(0, inc.text.size() - 1));
        if (words.size() != 2) continue;
        std::string pattern = words[1].starts_with('/') ? words[1] : pathutil::Join({prefix, words[1]});
        if (!pathGlobMatch(pattern, at.file)) continue;
        if (isOurs(inc.file)) {
          mine = true;
        } else if (siteFile(inc.file)) {
          others = true;
        } else {
          here = true;
        }
      }
      if (others && !mine && !here) continue;
    }
    // The host's own block decides over the http level it inherits from.
    if (mine) return at;
    if (!found) found = at;
  }
  return found;
}

namespace {

// Whether the file is zun's own file of the host (enabled or available).
bool isHostFile(const hostprovider::Provider& provider, const std::string& host, const std::string& file) {
  for (auto own : {provider.SiteEnabledFile(host), provider.SiteAvailableFile(host)}) {
    if (!own) continue;
    auto real = osutil::RealPath(*own);
    if (*own == file || (real && *real == file)) return true;
  }
  return false;
}

// Whether an ssl_protocols line ("ssl_protocols TLSv1 TLSv1.1;") allows a
// protocol today's clients offer: OpenSSL 3 at Debian's default security
// level refuses everything older than TLSv1.2.
bool allowsCurrentTLS(std::string_view line) {
  auto words = strfmt::Fields(line.substr(0, line.size() - 1));
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i] == "TLSv1.2" || words[i] == "TLSv1.3") return true;
  }
  return false;
}

// Each line of apache's files, its comment cut off, that sets something
// for every host or for this one: a file marked as the host's own is read
// whole, another's host blocks are passed over. fn returns false to stop.
void eachApacheServerLine(const std::vector<std::pair<std::string, bool>>& files,
                          const std::function<bool(const std::string& file, bool own, int line,
                                                   std::string_view code)>& fn) {
  for (const auto& [file, own] : files) {
    auto text = osutil::ReadRegularFile(file, 4 << 20);
    if (!text) continue;
    auto lines = strfmt::Split(*text, "\n");
    int hosts = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string_view code = strfmt::TrimSpace(std::string_view(lines[i]).substr(0, lines[i].find('#')));
      std::string lower = strfmt::ToLower(code);
      if (lower.starts_with("<virtualhost")) ++hosts;
      if (lower.starts_with("</virtualhost") && hosts > 0) --hosts;
      if (!own && hosts > 0) continue;
      if (!fn(file, own, static_cast<int>(i + 1), code)) return;
    }
  }
}

}  // namespace

std::set<std::string> cipherAuthKinds(const std::string& list) {
  auto openssl = proc::LookPath("openssl");
  if (!openssl) return {};
  proc::Cmd cmd;
  cmd.program = *openssl;
  // The list is the configuration's text: after "--", one beginning with
  // "-" is never read as an option (-provider=<file> would load a library).
  cmd.args = {"ciphers", "-v", "--", list};
  cmd.out = proc::Output::Capture;
  cmd.err = proc::Output::Null;
  cmd.keepLast = 1 << 20;
  auto r = proc::Run(cmd);
  if (r.err) return {};
  std::set<std::string> kinds;
  strfmt::Lines lines(r.out);
  for (std::string_view l; lines.Next(&l);) {
    auto words = strfmt::Fields(l);
    // TLS 1.3's suites come with every list and take any key.
    if (words.size() < 4 || words[1] == "TLSv1.3") continue;
    for (const auto& w : words) {
      if (w.starts_with("Au=")) kinds.insert(std::string(w.substr(3)));
    }
  }
  return kinds;
}

namespace {

// The authentication a TLS 1.2 cipher needs for a key of this algorithm
// (as x509::KeyOf names it).
std::string authFor(const std::string& algorithm) {
  if (algorithm == "RSA" || algorithm == "RSA-PSS") return "RSA";
  if (algorithm == "EC" || algorithm == "ED25519" || algorithm == "ED448") return "ECDSA";
  if (algorithm == "DSA") return "DSS";
  return "";
}

std::string withoutSemicolon(const std::string& text) {
  return text.ends_with(';') ? text.substr(0, text.size() - 1) : text;
}

}  // namespace

std::optional<Engine::Finding> Engine::cipherKeyMismatch(const hostprovider::Provider& provider,
                                                         const diagnosis& d, const std::string& said) {
  auto ciphers = nginxSettingFor(provider, d, "ssl_ciphers");
  if (!ciphers) return std::nullopt;
  auto protocols = nginxSettingFor(provider, d, "ssl_protocols");
  // Without a line of its own, nginx 1.22 offers no TLS 1.3 either.
  if (protocols && strfmt::Fields(withoutSemicolon(protocols->text)).size() > 1) {
    for (const auto& w : strfmt::Fields(withoutSemicolon(protocols->text))) {
      if (w == "TLSv1.3") return std::nullopt;
    }
  }
  auto loaded = ssl::LoadState(Cfg.SSL, d.probeHost);
  if (!loaded.found || loaded.err || !loaded.state.Enabled) return std::nullopt;
  auto pem = osutil::ReadRegularFile(loaded.state.CertFile, 16 << 20);
  if (!pem) return std::nullopt;
  auto key = x509::KeyOf(*pem);
  if (!key) return std::nullopt;
  std::string need = authFor(key->algorithm);
  auto words = strfmt::Fields(withoutSemicolon(ciphers->text));
  if (need.empty() || words.size() != 2) return std::nullopt;
  std::string list(words[1]);
  if (list.size() >= 2 && (list.front() == '"' || list.front() == '\'') && list.back() == list.front()) {
    list = list.substr(1, list.size() - 2);
  }
  auto kinds = cipherAuthKinds(list);
  if (kinds.empty() || kinds.contains(need)) return std::nullopt;
  std::string others;
  for (const auto& k : kinds) others += (others.empty() ? "" : ", ") + k;
  std::string keyName = need == "ECDSA" ? key->algorithm : need;
  const std::string cipherFile = osutil::RealPath(ciphers->file).value_or(ciphers->file);
  std::string off = protocols ? strfmt::Sprintf("%s:%d: %s", osutil::RealPath(protocols->file).value_or(protocols->file),
                                                protocols->line, withoutSemicolon(protocols->text))
                              : "nginx's default ssl_protocols leaves it out";
  Finding out;
  out.text = strfmt::Sprintf(
      "the TLS handshake with nginx fails (%s): %s:%d: %s holds no cipher for this site's %s key (only %s ciphers), "
      "and TLS 1.3 is off (%s), so no handshake can succeed",
      said, cipherFile, ciphers->line, withoutSemicolon(ciphers->text), keyName, others, off);
  // Either edit alone lets clients in; both keep TLS 1.2 clients too.
  auto esc = [](const std::string& t) { return strfmt::ReplaceAll(t, "%", "%%"); };
  std::string takeOut = "take out line " + std::to_string(ciphers->line) + " \"" + esc(ciphers->text) + "\"";
  std::string protoLine = "make line " + std::to_string(protocols ? protocols->line : 0) +
                          " read \"ssl_protocols TLSv1.2 TLSv1.3;\"";
  bool cipherOwn = isHostFile(provider, d.probeHost, ciphers->file);
  bool protoOwn = protocols && isHostFile(provider, d.probeHost, protocols->file);
  if (cipherOwn || protoOwn) {
    out.fixes.push_back(hostRewriteFix(d.probeHost, d.target) +
                        "   # writes the host's file again, without the lines added there");
  }
  if (!cipherOwn && protocols && !protoOwn && osutil::RealPath(protocols->file).value_or(protocols->file) == cipherFile) {
    out.fixes.push_back(editFix(cipherFile, ciphers->line, takeOut + " and " + protoLine));
  } else {
    if (!cipherOwn) out.fixes.push_back(editFix(cipherFile, ciphers->line, takeOut));
    if (protocols && !protoOwn) out.fixes.push_back(editFix(protocols->file, protocols->line, protoLine));
  }
  out.fixes.push_back("zun host reload");
  return out;
}

std::optional<Engine::Finding> Engine::proxyElsewhere(const hostprovider::Provider& provider, const diagnosis& d,
                                                      const domainmodel::Service& svc, const std::string& address) {
  if (svc.Port == 0 || d.probeHost.empty()) return std::nullopt;
  auto portOf = [](const std::string& addr) {
    size_t colon = addr.rfind(':');
    return colon == std::string::npos ? std::string() : addr.substr(colon + 1);
  };
  const std::string ownPort = std::to_string(svc.Port);
  if (!address.empty() && portOf(address) == ownPort) return std::nullopt;
  const std::string hostFile = "zun__" + d.probeHost + ".conf";
  std::optional<RuleAt> found;
  std::string to;
  auto consider = [&](const std::string& file, int line, std::string_view text, std::string_view url) {
    std::string addr = upstreamAddress(url);
    if (addr.empty() || found) return;
    if (address.empty() ? portOf(addr) == ownPort : addr != address) return;
    found = RuleAt{file, line, std::string(text)};
    to = addr;
  };
  if (provider.Name == "nginx") {
    // Only the log tells which block nginx chose: the line it names.
    if (address.empty()) return std::nullopt;
    for (const auto& r : nginxDirectives(provider, "proxy_pass")) {
      std::string base = pathutil::Base(r.file);
      if (base.starts_with("zun__") && base != hostFile) continue;
      auto words = strfmt::Fields(std::string_view(r.text).substr(0, r.text.size() - 1));
      if (words.size() == 2) consider(r.file, r.line, r.text, words[1]);
    }
  } else if (provider.Name == "apache") {
    // The host's own file (only where the log names the address) and the
    // configuration apache enables for every host, outside any host's
    // block: a ProxyPass there comes before each host's own.
    std::vector<std::pair<std::string, bool>> files;
    if (auto own = provider.SiteAvailableFile(d.probeHost); own && !address.empty()) files.push_back({*own, true});
    for (auto& file : apacheConfEnabled(provider)) files.push_back({std::move(file), false});
    eachApacheServerLine(files, [&](const std::string& file, bool, int line, std::string_view code) {
      // "ProxyPass /path url", or "ProxyPass url" inside a <Location>.
      auto words = strfmt::Fields(code);
      if (words.size() >= 2 && strfmt::EqualFold(words[0], "ProxyPass")) {
        std::string_view url = words.size() >= 3 && words[1].find("://") == std::string::npos ? words[2] : words[1];
        consider(file, line, code, url);
      }
      return true;
    });
  }
  if (!found) return std::nullopt;
  // Said only where it holds: nothing answers at the address it sends to.
  if (address.empty() && httpProbe(to, "127.0.0.1", false)) return std::nullopt;
  const auto* app = d.lastRow("http-app");
  bool appAnswers = app && app->status == "pass";
  Finding out;
  out.text = strfmt::Sprintf("%s sends the requests for %s to %s, where nothing answers: \"%s\" at %s:%d%s",
                             provider.Name, d.probeHost, to, found->text, found->file, found->line,
                             appAnswers ? strfmt::Sprintf("; the app answers on its own port %d", svc.Port) : "");
  std::string reload = provider.IsRunning() ? "zun host reload" : "zun run";
  std::string confEnabled = pathutil::Join({pathutil::Dir(provider.SitesEnabled()), "conf-enabled"});
  if (pathutil::Base(found->file) == hostFile) {
    out.fixes.push_back(hostRewriteFix(d.probeHost, d.target) + "   # writes the host file again, without the line");
  } else if (provider.Name == "apache" && pathutil::Dir(found->file) == confEnabled &&
             found->file.ends_with(".conf")) {
    // A file of apache's conf-enabled, which zun never writes: turned off
    // as apache's own tools do.
    std::string name = pathutil::Base(found->file);
    name.resize(name.size() - 5);
    std::string service = provider.ServiceCommand("reload");
    out.fixes.push_back("sudo a2disconf " + strfmt::ShellWord(name) + " && " +
                        (service.empty() || !provider.IsRunning() ? reload : service));
  } else {
    out.fixes.push_back(editFix(found->file, found->line,
                                "take out \"" + strfmt::ReplaceAll(found->text, "%", "%%") +
                                    "\" at line %d (or send it to the app's port " + ownPort + ")"));
    out.fixes.push_back(reload);
  }
  return out;
}

bool Engine::hostAsksLogin(const hostprovider::Provider& provider, const diagnosis& d) {
  if (d.probeHost.empty()) return false;
  std::vector<std::string> files;
  if (auto own = provider.SiteAvailableFile(d.probeHost)) files.push_back(*own);
  for (const std::string& dir : {pathutil::Join({d.dir, ".zun", provider.Name}),
                                 pathutil::Join({provider.SitesAvailable(), ".zun-snippets__" + d.probeHost})}) {
    if (auto entries = osutil::ReadDir(dir)) {
      for (const auto& e : *entries) files.push_back(pathutil::Join({dir, e.name}));
    }
  }
  if (!d.docroot.empty()) files.push_back(pathutil::Join({d.docroot, ".htaccess"}));
  for (const auto& file : files) {
    auto text = osutil::ReadRegularFile(file, 4 << 20);
    if (!text) continue;
    for (const auto& raw : strfmt::Split(*text, "\n")) {
      std::string code = strfmt::ToLower(strfmt::TrimSpace(std::string_view(raw).substr(0, raw.find('#'))));
      auto words = strfmt::Fields(code);
      if (words.size() < 2) continue;
      if ((words[0] == "auth_basic" && words[1] != "off;") || words[0] == "auth_request" ||
          words[0] == "authtype" || (words[0] == "require" && (words[1] == "valid-user" || words[1] == "user"))) {
        return true;
      }
    }
  }
  return false;
}

std::vector<Engine::RuleAt> Engine::rewriteRules(const hostprovider::Provider& provider, const diagnosis& d,
                                                 const domainmodel::Service& svc) {
  std::vector<std::string> files;
  if (auto own = provider.SiteAvailableFile(d.probeHost)) files.push_back(*own);
  if (auto entries = osutil::ReadDir(pathutil::Join({d.dir, ".zun", provider.Name}))) {
    for (const auto& e : *entries) files.push_back(pathutil::Join({d.dir, ".zun", provider.Name, e.name}));
  }
  // apache reads an .htaccess in each folder on the way to a page.
  std::string docroot = pathutil::Clean(resolveDocroot(d.dir, svc));
  std::string dir = pathutil::Clean(d.dir);
  if (docroot == dir || docroot.starts_with(dir + "/")) {
    for (std::string folder = docroot;; folder = pathutil::Dir(folder)) {
      files.push_back(pathutil::Join({folder, ".htaccess"}));
      if (folder == dir || folder.size() <= dir.size()) break;
    }
  }
  std::vector<RuleAt> out;
  for (const auto& file : files) {
    auto text = osutil::ReadRegularFile(file, 4 << 20);
    if (!text) continue;
    int n = 0;
    for (const auto& raw : strfmt::Split(*text, "\n")) {
      ++n;
      std::string_view line = strfmt::TrimSpace(raw);
      auto words = strfmt::Fields(line);
      // A rule is shown as far as a line of a report holds it.
      if (!words.empty() && strfmt::EqualFold(words[0], "RewriteRule")) {
        out.push_back({file, n, std::string(line.substr(0, 300))});
      }
      if (out.size() > kRulesNamed) return out;
    }
  }
  return out;
}

std::optional<Engine::Finding> Engine::loginElsewhere(const hostprovider::Provider& provider, const diagnosis& d) {
  std::optional<RuleAt> found;
  std::string context;
  std::string reload = provider.IsRunning() ? "zun host reload" : "zun run";
  if (provider.Name == "nginx") {
    auto at = nginxSettingFor(provider, d, "auth_basic");
    if (!at || at->text == "auth_basic off;" || isHostFile(provider, d.probeHost, at->file)) return std::nullopt;
    found = at;
  } else if (provider.Name == "apache") {
    // apache's main file and its conf-enabled, outside any host's block: a
    // login asked for "/" there is asked of every host.
    std::vector<std::pair<std::string, bool>> files = {
        {pathutil::Join({pathutil::Dir(provider.SitesEnabled()), "apache2.conf"}), false}};
    for (auto& file : apacheConfEnabled(provider)) files.push_back({std::move(file), false});
    std::string section, authType;
    eachApacheServerLine(files, [&](const std::string& file, bool, int line, std::string_view code) {
      auto words = strfmt::Fields(code);
      if (words.empty()) return true;
      std::string first = strfmt::ToLower(words[0]);
      if (first.starts_with("</")) {
        section.clear();
        authType.clear();
      } else if (first.starts_with("<")) {
        std::string arg = words.size() > 1 ? std::string(words[1]) : "";
        if (arg.ends_with(">")) arg.pop_back();
        section = first == "<location" && (arg == "/" || arg == "\"/\"") ? "<Location />" : "";
        authType.clear();
      } else if (!section.empty() && first == "authtype" && words.size() > 1) {
        authType = words[1];
      } else if (!section.empty() && first == "require" && words.size() > 1 &&
                 (strfmt::EqualFold(words[1], "valid-user") || strfmt::EqualFold(words[1], "user"))) {
        found = RuleAt{file, line, std::string(code)};
        context = "in " + section + (authType.empty() ? "" : ", AuthType " + authType);
        return false;
      }
      return true;
    });
  }
  if (!found) return std::nullopt;
  Finding out;
  out.text = strfmt::Sprintf("%s asks every client for a login: %s line %d: %s%s", provider.Name, found->file,
                             found->line, found->text, context.empty() ? "" : " (" + context + ")");
  if (auto off = apacheConfOff(provider, found->file)) {
    out.fixes.push_back(*off);
  } else {
    out.fixes.push_back(editFix(found->file, found->line,
                                "line %d asks every client for a login: take it out, or move it to the place "
                                "that needs one"));
  }
  out.fixes.push_back(reload);
  return out;
}

std::optional<Engine::Finding> Engine::serverWideRootRule(const hostprovider::Provider& provider, int status,
                                                          const std::string& host) {
  if (provider.Name != "apache") return std::nullopt;
  // The handlers the host's own file sets (php-fpm's for .php files): one
  // of them set for every "/" is the site's own way of answering.
  std::set<std::string> own;
  if (auto file = host.empty() ? Fail(Error()) : provider.SiteAvailableFile(host)) {
    if (auto text = osutil::ReadRegularFile(*file, 4 << 20)) {
      for (const auto& l : strfmt::Split(*text, "\n")) {
        if (auto h = apacheSetHandler(strfmt::TrimSpace(std::string_view(l).substr(0, l.find('#'))))) {
          own.insert(strfmt::ToLower(*h));
        }
      }
    }
  }
  // apache's main file and its conf-enabled, outside any host's block and
  // any section but the conditional ones: a rule there is every host's.
  std::vector<std::pair<std::string, bool>> files = {
      {pathutil::Join({pathutil::Dir(provider.SitesEnabled()), "apache2.conf"}), false}};
  for (auto& file : apacheConfEnabled(provider)) files.push_back({std::move(file), false});
  std::optional<RuleAt> found;
  std::string target;
  std::string handler;
  std::string section;
  std::string lastFile;
  int sections = 0;
  // The <Location> that takes "/" the lines are in, at the top level.
  std::string rootSection;
  eachApacheServerLine(files, [&](const std::string& file, bool, int line, std::string_view code) {
    if (file != lastFile) {
      sections = 0;
      rootSection.clear();
    }
    lastFile = file;
    std::string lower = strfmt::ToLower(code);
    bool conditional = lower.starts_with("<ifmodule") || lower.starts_with("<ifdefine") ||
                       lower.starts_with("<ifversion") || lower.starts_with("</ifmodule") ||
                       lower.starts_with("</ifdefine") || lower.starts_with("</ifversion");
    if (lower.starts_with("</")) {
      if (!conditional && !lower.starts_with("</virtualhost") && sections > 0) --sections;
      if (sections == 0) rootSection.clear();
      return true;
    }
    if (lower.starts_with("<")) {
      if (!conditional && !lower.starts_with("<virtualhost")) {
        if (sections == 0 && apacheLocationTakesRoot(code)) rootSection = std::string(code);
        ++sections;
      }
      return true;
    }
    // A handler set for every URL path: apache hands each host's "/" to
    // it, over the handlers the host sets for its files.
    if (sections == 1 && !rootSection.empty() && status == 0) {
      auto h = apacheSetHandler(code);
      if (!h || own.contains(strfmt::ToLower(*h))) return true;
      found = RuleAt{file, line, std::string(code)};
      handler = *h;
      section = rootSection;
      return false;
    }
    if (sections > 0) return true;
    auto rule = apacheRootRule(code);
    if (!rule || rule->status != status) return true;
    found = RuleAt{file, line, std::string(code)};
    auto words = strfmt::Fields(code);
    target = words.size() >= 3 ? std::string(words[2]) : "";
    return false;
  });
  if (!found) return std::nullopt;
  Finding out;
  if (!handler.empty()) {
    out.text = strfmt::Sprintf("apache hands every host's / to its handler %s: %s line %d: %s (in %s, server-wide)",
                               handler, found->file, found->line, found->text, section);
  } else if (status == 0) {
    out.text = strfmt::Sprintf("apache serves every host's / from %s: %s line %d: %s (server-wide)", target,
                               found->file, found->line, found->text);
  } else {
    out.text = strfmt::Sprintf("apache answers %d to every request by a rule of its configuration: %s line %d: %s "
                               "(server-wide)",
                               status, found->file, found->line, found->text);
  }
  if (auto off = apacheConfOff(provider, found->file)) {
    out.fixes.push_back(*off);
  } else {
    out.fixes.push_back(editFix(found->file, found->line,
                                "line %d is read for every host: take it out, or move it to the host that needs it"));
  }
  out.fixes.push_back(provider.IsRunning() ? "zun host reload" : "zun run");
  return out;
}

std::optional<std::string> apacheConfOff(const hostprovider::Provider& provider, const std::string& file) {
  std::string confEnabled = pathutil::Join({pathutil::Dir(provider.SitesEnabled()), "conf-enabled"});
  if (provider.Name != "apache" || pathutil::Dir(file) != confEnabled || !file.ends_with(".conf")) return std::nullopt;
  // A file of apache's conf-enabled, which zun never writes: turned off as
  // apache's own tools do.
  std::string name = pathutil::Base(file);
  name.resize(name.size() - 5);
  return "sudo a2disconf " + strfmt::ShellWord(name);
}

std::optional<Engine::Finding> Engine::symlinkRefusal(const hostprovider::Provider& provider, const diagnosis& d,
                                                      const domainmodel::Service& svc) {
  auto rule = nginxSettingFor(provider, d, "disable_symlinks");
  if (!rule) return std::nullopt;
  auto words = strfmt::Fields(std::string_view(rule->text).substr(0, rule->text.size() - 1));
  if (words.size() < 2 || words[1] == "off") return std::nullopt;
  bool ifNotOwner = words[1] == "if_not_owner";
  std::string docroot = resolveDocroot(d.dir, svc);
  // "from=": the part of the path nginx takes as it is.
  std::string from;
  for (size_t i = 2; i < words.size(); ++i) {
    if (words[i].starts_with("from=")) {
      from = strfmt::ReplaceAll(words[i].substr(5), "$document_root", docroot);
    }
  }
  if (from.find('$') != std::string::npos) return std::nullopt;
  from = from.empty() ? "" : pathutil::Clean(from);
  std::string path = pathutil::Clean(d.rootIndex.empty() ? docroot : d.rootIndex);
  bool inFrom = !from.empty() && (path == from || path.starts_with(from + "/"));
  std::string link;
  bool sameOwner = false;
  std::string at;
  for (const auto& part : strfmt::Split(path, "/")) {
    if (part.empty()) continue;
    at += "/" + part;
    if (inFrom && (from == at || from.starts_with(at + "/"))) continue;
    auto info = osutil::Lstat(at);
    if (!info || !info->isSymlink) continue;
    auto target = osutil::Stat(at);
    bool same = target && target->uid == info->uid;
    if (ifNotOwner && same) continue;
    link = at;
    sameOwner = same;
    break;
  }
  if (link.empty()) return std::nullopt;
  auto real = osutil::RealPath(link);
  Finding out;
  out.text = strfmt::Sprintf("nginx will not follow the symlink %s%s: \"%s\" at %s:%d forbids links on the way to "
                             "the site's files",
                             link, real ? " (to " + *real + ")" : std::string(), rule->text, rule->file, rule->line);
  if (isHostFile(provider, d.probeHost, rule->file)) {
    out.fixes.push_back(hostRewriteFix(d.probeHost, d.target) + "   # writes the host file again, without the line");
    return out;
  }
  out.fixes.push_back(editFix(rule->file, rule->line,
                              "turn \"" + strfmt::ReplaceAll(rule->text, "%", "%%") + "\" at line %d off" +
                                  (sameOwner && !ifNotOwner ? " (or if_not_owner)" : "")));
  out.fixes.push_back(provider.IsRunning() ? "zun host reload" : "zun run");
  return out;
}

std::optional<Engine::Finding> Engine::htaccessRefusal(const hostprovider::Provider& provider,
                                                       const std::string& path) {
  if (provider.Name != "apache" || !kUnixPermissions) return std::nullopt;
  auto who = workers(provider);
  if (!who) return std::nullopt;
  auto access = readFileAccess(path);
  if (!access || access->isDir) return std::nullopt;
  // A folder above it shut is the files row's finding.
  auto refused = firstRefusal(path, *who, 4, readFileAccess);
  if (!refused || *refused != path) return std::nullopt;
  Finding out;
  // chown and chmod follow a link: the file they would change is its
  // target, wherever that is. The link is named, and nothing is changed.
  if (auto link = osutil::Lstat(path); link && link->isSymlink) {
    auto real = osutil::RealPath(path);
    std::string target = real ? *real : std::string("a file outside the site");
    out.text = strfmt::Sprintf("apache's workers (%s) may not read %s, a link to %s (mode %s, owner %s), which "
                               "apache reads for the folder's settings",
                               accountLabel(who->uid), path, target, modeText(access->mode),
                               accountLabel(access->uid));
    out.fixes.push_back(strfmt::Sprintf("put the site's own .htaccess in place of the link %s (to %s): no chown or "
                                        "chmod is given, as it would change %s",
                                        path, target, target));
    return out;
  }
  out.text = strfmt::Sprintf("apache's workers (%s) may not read %s (mode %s, owner %s), which apache reads for the "
                             "folder's settings",
                             accountLabel(who->uid), path, modeText(access->mode), accountLabel(access->uid));
  // The operator's file again, with the workers' read, as the site's other
  // files have it.
  auto me = ownUID();
  FileAccess mine = *access;
  if (me) mine.uid = *me;
  std::string change = permissionFix(mine, *who, 4, path, accountLabel(who->uid));
  if (size_t alt = change.find("   # or: "); alt != std::string::npos) change.resize(alt);
  if (me && access->uid != *me) {
    std::string account = accountLabel(*me);
    if (account.starts_with("uid ")) account = std::to_string(*me);
    change = strfmt::Sprintf("sudo chown %s %s && %s", strfmt::ShellWord(account), strfmt::ShellWord(path), change);
  }
  out.fixes.push_back(change);
  return out;
}

std::vector<ApacheListen> apacheListenLines(std::string_view text) {
  std::vector<ApacheListen> out;
  int nested = 0, n = 0;
  for (const auto& raw : strfmt::Split(text, "\n")) {
    ++n;
    std::string_view code = strfmt::TrimSpace(raw);
    if (code.starts_with('#')) continue;
    std::string lower = strfmt::ToLower(code);
    if (lower.starts_with("</")) {
      if (nested > 0) --nested;
      continue;
    }
    if (lower.starts_with("<")) {
      ++nested;
      continue;
    }
    auto words = strfmt::Fields(code);
    if (words.size() < 2 || strfmt::ToLower(words[0]) != "listen") continue;
    // "80", "127.0.0.1:80", "[::1]:80": the port is after the last colon.
    std::string_view where = words[1];
    size_t colon = where.rfind(':');
    std::string_view digits = colon == std::string_view::npos ? where : where.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    out.push_back({n, std::string(code), std::stoi(std::string(digits)), nested > 0});
  }
  return out;
}

std::optional<Engine::ListenMoved> Engine::apacheListenMoved(const diagnosis& d, const std::string& webPort,
                                                             const Error& err) {
  if (!errors::IsErrno(err, ECONNREFUSED) || d.causeByKind("server")) return std::nullopt;
  auto provider = Provider();
  if (!provider || provider->Name != "apache") return std::nullopt;
  auto master = provider->MasterPID();
  if (!master) return std::nullopt;
  // The files that say where apache listens: its main file and ports file,
  // the configuration it enables and the host's own file.
  const std::string root = pathutil::Dir(provider->SitesEnabled());
  std::vector<std::string> files;
  for (const char* name : {"ports.conf", "apache2.conf", "httpd.conf"}) files.push_back(pathutil::Join({root, name}));
  for (auto& file : apacheConfEnabled(*provider)) files.push_back(std::move(file));
  if (auto own = provider->SiteAvailableFile(d.probeHost)) files.push_back(*own);
  const int wanted = std::stoi(webPort);
  std::optional<RuleAt> first;
  int firstPort = 0;
  for (const auto& file : files) {
    auto text = osutil::ReadRegularFile(file, 4 << 20);
    if (!text) continue;
    for (const auto& l : apacheListenLines(*text)) {
      // Any line for the port, even one a module decides, leaves the cause
      // elsewhere.
      if (l.port == wanted) return std::nullopt;
      if (!l.nested && !first) {
        first = RuleAt{file, l.line, l.text};
        firstPort = l.port;
      }
    }
  }
  if (!first) return std::nullopt;
  // Its own socket on that port says the line is what it runs with.
  auto listeners = procfs::TCPListeners();
  auto ids = procfs::ReadIDs(*master);
  if (!listeners || !ids) return std::nullopt;
  bool listens = std::any_of(listeners->begin(), listeners->end(),
                             [&](const procfs::Listener& l) { return l.port == firstPort && l.uid == ids->uid; });
  if (!listens) return std::nullopt;
  auto words = strfmt::Fields(first->text);
  std::string where(words[1]);
  size_t colon = where.rfind(':');
  std::string fixed = "Listen " + (colon == std::string::npos ? webPort : where.substr(0, colon + 1) + webPort);
  ListenMoved out;
  out.cause = strfmt::Sprintf("apache runs but listens on port %d, not on %s where clients connect: \"%s\" at %s:%d",
                              firstPort, webPort, first->text, first->file, first->line);
  out.fixes = {editFix(first->file, first->line, "make line %d read \"" + strfmt::ReplaceAll(fixed, "%", "%%") + "\""),
               "zun host reload"};
  return out;
}

std::optional<RequestLimit> requestLimitNamed(const std::string& server, std::string_view body) {
  // The pages' words, each with the directive whose limit they report;
  // the page's line breaks are its own, so blanks are compared as one.
  struct Known {
    const char* server;
    const char* words;
    const char* directive;
    const char* byDefault;
  };
  static constexpr Known known[] = {
      {"apache", "Size of a request header field exceeds server limit.", "LimitRequestFieldSize", "8190"},
      {"apache", "The number of request header fields exceeds this server's limit.", "LimitRequestFields", "100"},
      {"apache", "The requested URL's length exceeds the capacity limit for this server.", "LimitRequestLine",
       "8190"},
      {"nginx", "Request Header Or Cookie Too Large", "large_client_header_buffers", "4 8k"},
      {"nginx", "Request-URI Too Large", "large_client_header_buffers", "4 8k"},
  };
  std::string text;
  for (char c : body) {
    bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
    if (!blank) {
      text += c;
    } else if (!text.empty() && text.back() != ' ') {
      text += ' ';
    }
  }
  for (const auto& k : known) {
    if (server == k.server && text.find(k.words) != std::string::npos) {
      return RequestLimit{k.directive, k.words, k.byDefault};
    }
  }
  return std::nullopt;
}

std::optional<Engine::RuleAt> Engine::apacheSettingFor(const hostprovider::Provider& provider, const diagnosis& d,
                                                       const std::string& name) {
  if (provider.Name != "apache") return std::nullopt;
  // apache shows no files in its view: its main file, its modules' and
  // ports files, the configuration it enables for every host (in its
  // order, the last line holds) and the host's own file, which decides for
  // the host.
  const std::string root = pathutil::Dir(provider.SitesEnabled());
  std::vector<std::pair<std::string, bool>> files;
  for (const char* file : {"apache2.conf", "httpd.conf"}) files.push_back({pathutil::Join({root, file}), false});
  // Its modules' settings (the MPM's among them) come before ports.conf.
  if (auto entries = osutil::ReadDir(pathutil::Join({root, "mods-enabled"}))) {
    std::vector<std::string> names;
    for (const auto& e : *entries) {
      if (e.name.ends_with(".conf")) names.push_back(e.name);
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) files.push_back({pathutil::Join({root, "mods-enabled", name}), false});
  }
  files.push_back({pathutil::Join({root, "ports.conf"}), false});
  for (auto& file : apacheConfEnabled(provider)) files.push_back({std::move(file), false});
  if (auto own = provider.SiteAvailableFile(d.probeHost)) files.push_back({*own, true});
  std::optional<RuleAt> found;
  // Another host's block sets it for that host only.
  eachApacheServerLine(files, [&](const std::string& file, bool own, int line, std::string_view code) {
    auto words = strfmt::Fields(code);
    if (words.size() < 2 || !strfmt::EqualFold(words[0], name)) return true;
    found = RuleAt{file, line, std::string(code)};
    return !own;
  });
  return found;
}

Engine::RefusalSource Engine::refusalSource(const diagnosis& d, const domainmodel::Service& svc, int code) {
  // A site of files has nothing behind the server to send the page.
  if (!diagProcessType(svc.Type) && !domainmodel::TemplateRequiresPHP(svc.Type)) return RefusalSource::Server;
  // The server refuses before it passes the request on; an app that gives
  // the same request the same status on its own port wrote the page itself
  // (any app can print the server's words). php has no port to ask.
  if (!diagProcessType(svc.Type) || svc.Port == 0) return RefusalSource::Unknown;
  http::ProbeOptions opts;
  opts.connectTimeoutMs = static_cast<int>(diagDialTimeout.count());
  opts.totalTimeoutMs = static_cast<int>(diagHTTPTimeout.count());
  auto own = http::ProbePage(strfmt::Sprintf("127.0.0.1:%d", svc.Port), d.probeHost, false, opts);
  if (!own) return RefusalSource::Unknown;
  return own->status == code ? RefusalSource::App : RefusalSource::Server;
}

std::optional<Engine::Finding> Engine::requestLimitRefusal(const diagnosis& d, const std::string& webPort, int code) {
  auto provider = Provider();
  if (!provider || d.probeHost.empty()) return std::nullopt;
  // The refusal's page says which limit the request went over.
  http::ProbeOptions opts;
  opts.connectTimeoutMs = static_cast<int>(diagDialTimeout.count());
  opts.totalTimeoutMs = static_cast<int>(diagHTTPTimeout.count());
  opts.bodyLimit = 2048;
  auto page = http::ProbePage("127.0.0.1:" + webPort, d.probeHost, d.sslEnabled, opts);
  if (!page || page->status != code) return std::nullopt;
  auto limit = requestLimitNamed(provider->Name, page->body);
  if (!limit) return std::nullopt;
  std::optional<RuleAt> at = provider->Name == "nginx" ? nginxSettingFor(*provider, d, limit->directive)
                                                       : apacheSettingFor(*provider, d, limit->directive);
  Finding out;
  out.text = strfmt::Sprintf("%s refuses every plain request for %s with %d (%s)", provider->Name, d.probeHost, code,
                             limit->words);
  if (!at) {
    out.text += strfmt::Sprintf(": its %s is set below what clients send", limit->directive);
    return out;
  }
  // sudoedit edits no link: the file the line is in.
  std::string file = osutil::RealPath(at->file).value_or(at->file);
  out.text += strfmt::Sprintf(": \"%s\" at %s:%d", at->text, file, at->line);
  if (isHostFile(*provider, d.probeHost, at->file)) {
    out.fixes = {hostRewriteFix(d.probeHost, d.target) + "   # writes the host's file again, without the " +
                 limit->directive + " line added there"};
  } else {
    out.fixes = {editFix(file, at->line,
                         "line %d: take out \"" + strfmt::ReplaceAll(at->text, "%", "%%") + "\" or raise it (" +
                             provider->Name + "'s default is " + limit->byDefault + ")"),
                 "zun host reload"};
  }
  return out;
}

void Engine::diagHandshake(diagnosis& d, const std::string& p, const Error& err) {
  const std::string said = connErrShort(err);
  auto provider = Provider();
  std::optional<RuleAt> at = provider ? nginxSettingFor(*provider, d, "ssl_protocols") : std::nullopt;
  if (at && !allowsCurrentTLS(at->text)) {
    std::vector<std::string> fixes =
        isHostFile(*provider, d.probeHost, at->file)
            ? std::vector<std::string>{hostRewriteFix(d.probeHost, d.target) +
                                       "   # writes the host's file again, without the ssl_protocols line added "
                                       "there"}
            : std::vector<std::string>{
                  editFix(at->file, at->line, "make line %d read \"ssl_protocols TLSv1.2 TLSv1.3;\""),
                  "zun host reload"};
    d.fail("http-host", p + said, "handshake", confHigh,
           strfmt::Sprintf("the TLS handshake with nginx fails (%s): \"%s\" at %s:%d allows no protocol clients "
                           "offer (OpenSSL refuses TLSv1 and TLSv1.1 at its default security level)",
                           said, at->text, at->file, at->line),
           fixes);
    return;
  }
  if (auto mismatch = provider ? cipherKeyMismatch(*provider, d, said) : std::nullopt) {
    d.fail("http-host", p + said, "handshake", confHigh, mismatch->text, mismatch->fixes);
    return;
  }
  d.fail("http-host", p + said, "handshake", confMed,
         strfmt::Sprintf("the web server accepts connections on port 443, but the TLS handshake fails (%s)", said), {});
}

void Engine::diagGatewayTimeout(diagnosis& d, const domainmodel::Service& svc, const std::string& detail,
                                const std::vector<std::string>& restartFixes) {
  bool php = domainmodel::TemplateRequiresPHP(svc.Type);
  const std::string setting = php ? "fastcgi_read_timeout" : "proxy_read_timeout";
  auto provider = Provider();
  std::optional<RuleAt> at = provider ? nginxSettingFor(*provider, d, setting) : std::nullopt;
  std::string value;
  if (at) {
    auto words = strfmt::Fields(std::string_view(at->text).substr(0, at->text.size() - 1));
    if (words.size() == 2 && nginxTimeMs(words[1])) {
      value = words[1];
    } else {
      at.reset();
    }
  }
  if (at) {
    // The web server gives up on the app after the time set here: only an
    // edit of that line, then a reload, changes it; a line added to zun's
    // own host file goes when zun writes the file again.
    bool zunsFile = isHostFile(*provider, d.probeHost, at->file);
    std::vector<std::string> fixes =
        zunsFile ? std::vector<std::string>{hostRewriteFix(d.probeHost, d.target) + "   # writes the host's file "
                                                                                      "again, without the " +
                                            setting + " line added there"}
                 : std::vector<std::string>{editFix(at->file, at->line,
                                                    "raise " + setting +
                                                        " at line %d (nginx's default is 60s), or take the line out"),
                                            "zun host reload"};
    d.fail("http-host", detail, "config", confHigh,
           strfmt::Sprintf("nginx gives up on the app after %s: \"%s\" at %s:%d", value, at->text, at->file,
                           at->line),
           fixes);
    return;
  }
  // Nothing shortens the web server's wait: the app itself is too slow.
  std::string upstream;
  if (php) {
    upstream = "its php-fpm pool " + phpfpm::PoolName(d.target.substr(0, d.target.find('/')), svc.Name);
  } else if (svc.Port != 0) {
    upstream = strfmt::Sprintf("the app on 127.0.0.1:%d", svc.Port);
  } else {
    upstream = "the app";
  }
  d.fail("http-host", detail, "proc", confMed,
         strfmt::Sprintf("the app behind the web server timed out (hung or too slow): %s did not answer within the "
                         "web server's wait",
                         upstream),
         php ? std::vector<std::string>{} : restartFixes);
}

Engine::ScriptRefusal Engine::phpScriptRefusal(const diagnosis& d, const domainmodel::Service& svc,
                                               const NamedFailure& f) {
  std::string script = d.rootIndex.empty() ? resolveDocroot(d.dir, svc) : d.rootIndex;
  // Every place open_basedir may be set, not only the first: the one
  // that keeps the script out is the one to name.
  auto places = phpSettingPlaces(d, svc);
  const auto& version = places.version;
  std::string reload = version ? "zun service reload " + d.target
                               : std::string("restart php-fpm (e.g. sudo systemctl restart php*-fpm)");
  for (const auto& [file, kind] : places.files) {
    auto set = basedirIn(file);
    if (!set || basedirAllows(set->value, script)) continue;
    std::string text = strfmt::Sprintf(
        "open_basedir = %s (line %d of %s) keeps PHP out of the site's own script %s (%s)", set->value, set->line,
        file, script, f.kind == "open-basedir" ? "open_basedir restriction in effect" : f.message);
    std::string what = "take open_basedir out of line %d, or add " + strfmt::ReplaceAll(d.dir, "%", "%%") + " to it";
    std::vector<std::string> fixes;
    if (kind == "pool") {
      // zun's pool file, edited behind its back: written again from the
      // service's own settings.
      fixes.push_back("zun service reload " + d.target + "   # writes its pool file again, without the open_basedir "
                      "line added there");
    } else {
      fixes.push_back(editFix(file, set->line, what));
      fixes.push_back(reload);
    }
    return {text, fixes};
  }
  return {strfmt::Sprintf("php-fpm does not run the site's own script %s (\"%s\")", script, f.message), {}};
}

namespace {

enum ACLTag : uint16_t {
  aclUserObj = 0x01,
  aclUser = 0x02,
  aclGroupObj = 0x04,
  aclGroup = 0x08,
  aclMask = 0x10,
  aclOther = 0x20,
};

struct ACLEntry {
  uint16_t tag;
  uint16_t perm;
  uint32_t id;
};

// The entries of a raw access list (version 2, little-endian); none when
// it is not one.
std::vector<ACLEntry> parseACL(std::string_view raw) {
  auto u16 = [&](size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(raw[at]) | static_cast<unsigned char>(raw[at + 1]) << 8);
  };
  auto u32 = [&](size_t at) { return static_cast<uint32_t>(u16(at)) | static_cast<uint32_t>(u16(at + 2)) << 16; };
  std::vector<ACLEntry> out;
  if (raw.size() < 4 || (raw.size() - 4) % 8 != 0 || u32(0) != 2) return out;
  for (size_t at = 4; at < raw.size(); at += 8) out.push_back({u16(at), u16(at + 2), u32(at + 4)});
  return out;
}

}  // namespace

FileAccess withOthersSearch(FileAccess f) {
  f.mode |= 01;
  // chmod sets an access list's other entry as the bits: the low byte of
  // its perm, after the little-endian tag.
  if (parseACL(f.acl).empty()) return f;
  for (size_t at = 4; at + 8 <= f.acl.size(); at += 8) {
    if (static_cast<unsigned char>(f.acl[at]) == aclOther && f.acl[at + 1] == 0) {
      f.acl[at + 2] = static_cast<char>(f.acl[at + 2] | 1);
    }
  }
  return f;
}

std::string permissionFix(const FileAccess& f, const WorkerAccount& who, unsigned want, const std::string& path,
                          const std::string& account) {
  std::string perm = want == 4 ? "r" : want == 2 ? "w" : "x";
  std::string word = strfmt::ShellWord(path);
  // The owner's own bits decide for the owner, whatever entries an access
  // list holds for named accounts.
  if (who.uid == f.uid) return strfmt::Sprintf("chmod u+%s %s", perm, word);
  std::string acl = strfmt::Sprintf("setfacl -m u:%s:%s %s", account, perm, word);
  // An access list decides before the bits: the workers' own entry in it.
  if (!parseACL(f.acl).empty()) return acl;
  // The bits of the class the kernel puts the workers in; the owner keeps
  // what it has and gets the same access when it lacks it.
  bool member = who.gid == f.gid || std::find(who.groups.begin(), who.groups.end(), f.gid) != who.groups.end();
  std::string who_ = member ? "g" : "o";
  std::string change = who_ + "+" + perm;
  if (who_ != "u" && ((f.mode >> 6) & want) == 0) change = "u+" + perm + "," + change;
  return strfmt::Sprintf("chmod %s %s   # or: %s", change, word, acl);
}

bool accountMay(const FileAccess& f, const WorkerAccount& who, unsigned want) {
  if (who.uid == 0) return (want & 1) == 0 || f.isDir || (f.mode & 0111) != 0;
  auto has = [&](unsigned perm) { return (perm & want) == want; };
  auto member = [&](uint32_t gid) {
    return gid == who.gid || std::find(who.groups.begin(), who.groups.end(), gid) != who.groups.end();
  };
  auto entries = parseACL(f.acl);
  if (entries.empty()) {
    if (who.uid == f.uid) return has((f.mode >> 6) & 7);
    if (member(f.gid)) return has((f.mode >> 3) & 7);
    return has(f.mode & 7);
  }
  // The kernel's order: owner, named user, the groups, other; named
  // entries and the owning group are limited by the mask.
  std::optional<unsigned> mask;
  for (const auto& e : entries) {
    if (e.tag == aclMask) mask = e.perm;
  }
  auto masked = [&](unsigned perm) { return mask ? perm & *mask : perm; };
  for (const auto& e : entries) {
    if (e.tag == aclUserObj && who.uid == f.uid) return has(e.perm);
  }
  for (const auto& e : entries) {
    if (e.tag == aclUser && e.id == who.uid) return has(masked(e.perm));
  }
  bool groupMatched = false;
  for (const auto& e : entries) {
    bool matches = (e.tag == aclGroupObj && member(f.gid)) || (e.tag == aclGroup && member(e.id));
    if (!matches) continue;
    groupMatched = true;
    if (has(masked(e.perm))) return true;
  }
  if (groupMatched) return false;
  for (const auto& e : entries) {
    if (e.tag == aclOther) return has(e.perm);
  }
  return false;
}

std::optional<std::string> firstRefusal(const std::string& path, const WorkerAccount& who, unsigned want,
                                        const std::function<Result<FileAccess>(const std::string&)>& read) {
  // Permission bits and access lists are unix's: so are the paths.
  std::vector<std::string> chain;
  for (std::string p = path;; p = pathutil::posix::Dir(p)) {
    chain.push_back(p);
    if (pathutil::posix::Dir(p) == p) break;
  }
  std::reverse(chain.begin(), chain.end());
  for (size_t i = 0; i < chain.size(); ++i) {
    auto access = read(chain[i]);
    if (!access) return std::nullopt;
    bool last = i + 1 == chain.size();
    if (!accountMay(*access, who, last ? want : 1)) return chain[i];
  }
  return std::nullopt;
}

std::vector<std::string> accessFixes(const std::string& serviceDir, const std::string& target, const FileAccess& f,
                                     const WorkerAccount& who, unsigned want, const std::string& path,
                                     const std::string& account) {
  // chmod, chown and setfacl follow a link: the file they would change is
  // its target, wherever that is. The link is named instead.
  if (auto link = osutil::Lstat(path); link && link->isSymlink) {
    auto real = osutil::RealPath(path);
    std::string target = real ? *real : std::string("a file elsewhere");
    return {strfmt::Sprintf("put a file of the site's own in place of the link %s (to %s): no chmod is given, as it "
                            "would change %s",
                            path, target, target)};
  }
  std::string fix = permissionFix(f, who, want, path, account);
  auto me = ownUID();
  if (!me || f.uid == *me) return {fix};
  // Another account's (root's): the operator's own chmod is refused.
  std::string owner = accountLabel(f.uid);
  if (path == serviceDir || path.starts_with(serviceDir + "/")) {
    return {strfmt::Sprintf("zun service chown %s %s   # %s is %s's: gives the service's folder back to you", target,
                            accountWord(*me), path, owner),
            fix};
  }
  size_t alt = fix.find("   # or: ");
  std::string first = alt == std::string::npos ? fix : fix.substr(0, alt);
  std::string line = strfmt::Sprintf("sudo %s   # %s is %s's", first, path, owner);
  if (alt != std::string::npos) line += "; or: sudo " + fix.substr(alt + 9);
  return {line};
}

namespace {
// The regular files under a document root the workers may not read, from
// a bounded walk (links and .git left out).
struct UnreadableFiles {
  size_t count = 0;
  std::vector<std::string> names;  // a few, relative to the root, the page first
  std::set<uint32_t> modes;
  // Every one the operator's, readable by its owner and without an access
  // list: the operator's own chmod of the class "others" opens them all.
  bool plain = true;
  bool cut = false;  // the walk stopped at its bound: more may be closed
};

UnreadableFiles unreadableUnder(const std::string& root, const WorkerAccount& who, const std::string& page) {
  constexpr size_t kNamed = 3, kVisits = 20000;
  UnreadableFiles out;
  auto me = ownUID();
  std::vector<std::string> others;
  bool pageFound = false;
  size_t visits = 0;
  std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& dir,
                                                                          const std::string& rel) {
    auto entries = osutil::ReadDir(dir);
    if (!entries) return;
    std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const auto& e : *entries) {
      if (++visits > kVisits) {
        out.cut = true;
        return;
      }
      if (e.name == ".git" || e.isSymlink) continue;
      std::string path = pathutil::Join({dir, e.name});
      std::string name = rel.empty() ? e.name : rel + "/" + e.name;
      if (e.isDir) {
        walk(path, name);
        continue;
      }
      if (!e.isRegular) continue;
      auto access = readFileAccess(path);
      if (!access || accountMay(*access, who, 4)) continue;
      ++out.count;
      out.modes.insert(access->mode & 07777);
      if (name == page) {
        pageFound = true;
      } else if (others.size() < kNamed) {
        others.push_back(name);
      }
      if (!access->acl.empty() || !(access->mode & 0400) || !me || access->uid != *me) out.plain = false;
    }
  };
  walk(root, "");
  if (pageFound) out.names.push_back(page);
  for (const auto& name : others) {
    if (out.names.size() < kNamed) out.names.push_back(name);
  }
  return out;
}
}  // namespace

bool Engine::danglingPage(diagnosis& d, const std::string& docroot) {
  std::string page = pathutil::Join({docroot, "index.html"});
  auto link = osutil::Lstat(page);
  auto to = link && link->isSymlink ? osutil::Readlink(page) : Fail(Error());
  if (!to) return false;
  std::string target = to->starts_with('/') ? *to : pathutil::Join({docroot, *to});
  std::string cause = strfmt::Sprintf("%s is a link to %s, which does not exist", page, target);
  std::vector<std::string> fixes;
  // Committed so, the page came from git as a link: the commit that made
  // it one names it, and its parent holds the page as it was.
  std::string rel = page.starts_with(d.dir + "/") ? page.substr(d.dir.size() + 1) : "";
  auto [staged, stagedErr] =
      rel.empty() ? std::pair{std::string(), Error()} : ws_.Git(d.dir, {"ls-files", "-s", "--", rel});
  if (gitTree(d.dir) && !stagedErr && staged.starts_with("120000 ")) {
    auto [commit, logErr] = ws_.Git(d.dir, {"log", "-1", "--format=%h", "--", rel});
    auto [subject, subjectErr] = ws_.Git(d.dir, {"log", "-1", "--format=%s", "--", rel});
    if (!logErr && !commit.empty()) {
      cause += strfmt::Sprintf(" (as committed: %s %s)", commit, subject);
      auto [before, beforeErr] = ws_.Git(d.dir, {"ls-tree", commit + "~1", "--", rel});
      if (!beforeErr && before.starts_with("100")) {
        fixes.push_back(strfmt::Sprintf(
            "git -C %s checkout %s~1 -- %s   # the page as it was before that commit; commit and push it too",
            strfmt::ShellWord(d.dir), commit, strfmt::ShellWord(rel)));
      }
    }
  }
  if (fixes.empty()) {
    fixes.push_back(strfmt::Sprintf("put the page at %s, or replace the link %s with the page itself", target, page));
  }
  d.fail("files", strfmt::Sprintf("index.html in %s is a link to a missing file", docroot), "git-checkout", confHigh,
         cause, fixes);
  return true;
}

std::optional<Engine::Finding> Engine::workersUserMoved(const hostprovider::Provider& provider,
                                                        const std::string& account, const std::string& target,
                                                        unsigned want) {
  // Debian's package runs nginx's workers as www-data: the account zun
  // opens the operator's folders to.
  const std::string expected = "www-data";
  if (provider.Name != "nginx" || account == expected) return std::nullopt;
  auto user = osutil::LookupUser(expected);
  if (!user) return std::nullopt;
  WorkerAccount sites{static_cast<uint32_t>(std::stoul(user->uid)), static_cast<uint32_t>(std::stoul(user->gid)), {}};
  if (firstRefusal(target, sites, want, readFileAccess)) return std::nullopt;
  std::optional<RuleAt> at;
  for (auto& r : nginxDirectives(provider, "user")) {
    auto words = strfmt::Fields(std::string_view(r.text).substr(0, r.text.size() - 1));
    if (words.size() >= 2 && words[1] == account) {
      at = r;
      break;
    }
  }
  if (!at) return std::nullopt;
  const std::string file = osutil::RealPath(at->file).value_or(at->file);
  auto text = osutil::ReadRegularFile(file, 4 << 20);
  if (!text) return std::nullopt;
  auto lines = strfmt::Split(*text, "\n");
  if (at->line < 1 || static_cast<size_t>(at->line) > lines.size()) return std::nullopt;
  const std::string& raw = lines[static_cast<size_t>(at->line - 1)];
  if (strfmt::TrimSpace(std::string_view(raw).substr(0, raw.find('#'))) != at->text) return std::nullopt;
  // sed's pattern: the line as it is, every character it reads as special
  // escaped, so the edit changes that line and nothing else.
  std::string pattern;
  for (char c : raw) {
    if (std::string_view("\\.*[]^$/").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  Finding out;
  out.text = strfmt::Sprintf("%s line %d (%s) runs the workers as %s, not %s, the account this machine's sites are "
                             "opened to",
                             file, at->line, at->text, account, expected);
  out.fixes = {strfmt::Sprintf("%ssed -i %s %s", rootstep::IsRoot() ? "" : "sudo ",
                               strfmt::ShellQuote(strfmt::Sprintf("%ds/^%s$/user %s;/", at->line, pattern, expected)),
                               strfmt::ShellWord(file)),
               "zun host reload"};
  return out;
}

void Engine::diagReachability(diagnosis& d, const std::string& domain, const domainmodel::Service& svc) {
  if (!kUnixPermissions) {
    d.skip("files", "permission traversal not checked on Windows");
    return;
  }
  auto provider = Provider();
  if (!provider || (provider->Name != "nginx" && provider->Name != "apache")) {
    d.skip("files", "reachability not checked (no nginx/apache provider)");
    return;
  }
  if (diagProcessType(svc.Type)) {
    d.skip("files", "(proxied to the app -- the web server opens none of its files)");
    return;
  }
  if (auto real = osutil::RealPath(resolveDocroot(d.dir, svc)); real && diagDocrootMounted(d, *real)) return;
  // The check runs as the kernel would for the workers that serve the
  // requests, whoever runs zun: Debian's run as www-data, while the
  // operator owns the tree (a home folder of mode 0700 shuts them out).
  auto workers = this->workers(*provider);
  if (!workers) {
    d.skip("files", strfmt::Sprintf("reachability not checked (no %s worker process found)", provider->Name));
    return;
  }
  const WorkerAccount& who = *workers;
  std::string account = accountLabel(who.uid);
  std::string docroot = resolveDocroot(d.dir, svc);
  auto real = osutil::RealPath(docroot);
  if (!real || !dirExists(*real)) {
    d.skip("files", "(document root missing)");
    return;
  }
  // A static site's files are read; a php service's scripts are only
  // looked up by the web server, and read by the pool.
  std::string target = *real;
  unsigned want = 1;
  bool noIndex = false;
  if (!domainmodel::TemplateRequiresPHP(svc.Type)) {
    std::string index = pathutil::Join({*real, "index.html"});
    if (osutil::Stat(index)) {
      target = index;
      want = 4;
    } else {
      noIndex = true;
    }
  }
  if (auto refused = firstRefusal(target, who, want, readFileAccess)) {
    bool file = *refused == target && want == 4;
    std::string detail = strfmt::Sprintf("workers as %s cannot %s %s", account, file ? "read" : "enter", *refused);
    std::vector<std::string> fix;
    if (auto access = readFileAccess(*refused)) {
      fix = accessFixes(d.dir, d.target, *access, who, file ? 4 : 1, *refused, account);
    } else {
      std::string path = strfmt::ShellWord(*refused);
      fix = {strfmt::Sprintf("chmod o+%s %s", file ? "r" : "x", path)};
    }
    // Workers moved off the account the sites are opened to: the line that
    // moved them is the cause, not the folder.
    if (auto moved = workersUserMoved(*provider, account, target, want)) {
      d.fail("files", detail, "perm", confHigh,
             moved->text + strfmt::Sprintf("; as %s they cannot %s %s", account, file ? "read" : "enter", *refused),
             moved->fixes);
      return;
    }
    // The folder is reached and its files are not read: the files named
    // by their mode, and where this run's umask gives that mode, the umask
    // a deploy from the same shell wrote them under.
    auto page = osutil::Lstat(target);
    if (file && page && !page->isSymlink) {
      auto unread = unreadableUnder(*real, who, pathutil::Base(target));
      if (unread.count > 0 && unread.plain) {
        std::vector<std::string> modes;
        for (auto mode : unread.modes) modes.push_back(modeText(mode));
        std::string text = strfmt::Sprintf(
            "%s%d %s under %s cannot be read by the workers (%s): %s %s, e.g. %s", unread.cut ? "at least " : "",
            static_cast<int64_t>(unread.count),
            unread.count == 1 ? "file" : "files", docroot, account, modes.size() == 1 ? "mode" : "modes",
            strfmt::Join(modes, ", "), strfmt::Join(unread.names, ", "));
        std::string fixLine = "chmod -R o+rX " + strfmt::ShellQuote(docroot);
        auto mask = ownUmask();
        bool underMask = mask && (*mask & 04) && gitTree(d.dir) &&
                         std::all_of(unread.modes.begin(), unread.modes.end(), [&](uint32_t mode) {
                           return mode == (0666 & ~*mask) || mode == (0777 & ~*mask);
                         });
        if (underMask) {
          std::string umask = modeText(*mask).substr(1);
          text += strfmt::Sprintf("; files written under umask %s (this shell's), as a deploy from it writes them",
                                  umask);
          fixLine += strfmt::Sprintf("   # a deploy under umask %s writes its files so again: run it under umask 022",
                                     umask);
        }
        d.fail("files", detail, "perm", confHigh, text, {fixLine});
        return;
      }
    }
    d.fail("files", detail, "perm", confHigh,
           strfmt::Sprintf("the web server's workers (%s) cannot reach the document root %s", account, docroot), fix);
    return;
  }
  // A static site answers "/" with its index.html: without it the web
  // server refuses the folder (403) or loops looking for the page (500).
  // A site that answers all the same has another index (its .htaccess).
  if (noIndex && !d.siteAnswered) {
    // A disk fstab mounts there that is not mounted: the page is on it.
    if (auto listed = unmountedFstabPoint(docroot, d.dir)) {
      d.fail("files", strfmt::Sprintf("no index.html in %s: nothing is mounted at %s", docroot, listed->point),
             "mount", confHigh, unmountedText(*listed, docroot), {"sudo mount " + strfmt::ShellWord(listed->point)});
      return;
    }
    if (danglingPage(d, docroot)) return;
    d.fail("files", strfmt::Sprintf("no index.html in %s", docroot), "deploy", confHigh,
           strfmt::Sprintf("the document root %s has no index.html, the page the site answers / with", docroot),
           {sourceFix(d, "")});
    return;
  }
  if (domainmodel::TemplateRequiresPHP(svc.Type) && diagPoolReach(d, domain, svc, *real)) return;
  std::string detail = strfmt::Sprintf("workers as %s can reach %s", account, docroot);
  if (!svc.PHPVersion.empty()) {
    auto [version, found] = phpfpm::ResolveVersion(svc.PHPVersion);
    std::string socket = found ? phpfpm::SocketPath(version, domain, svc.Name) : "";
    if (!socket.empty() && osutil::Stat(socket)) {
      if (auto refused = firstRefusal(socket, who, 2, readFileAccess)) {
        std::string fix =
            *refused == socket
                ? strfmt::Sprintf("zun service reload %s   # gives the pool's socket the web server's group", d.target)
                : strfmt::Sprintf("chmod o+x %s", strfmt::ShellWord(*refused));
        d.fail("files", strfmt::Sprintf("workers as %s cannot connect to %s", account, socket), "perm", confHigh,
               strfmt::Sprintf("the web server's workers (%s) may not connect to this service's php-fpm socket",
                               account),
               {fix});
        return;
      }
      detail += " and its php-fpm socket";
    }
  }
  d.pass("files", detail);
}

int usagePercent(uint64_t total, uint64_t available) {
  double used = static_cast<double>(total - std::min(available, total));
  return static_cast<int>(used / static_cast<double>(total) * 100.0 + 0.5);
}

std::optional<int> diskUsagePercent(const std::string& path) {
  auto st = statFS(path);
  if (!st || st->blocks == 0) return std::nullopt;
  return usagePercent(st->blocks, st->available);
}

std::optional<DiskBytes> diskUsageBytes(const std::string& path) {
  auto st = statFS(path);
  if (!st || st->blocks == 0) return std::nullopt;
  uint64_t avail = std::min(st->available, st->blocks);
  return DiskBytes{static_cast<int64_t>((st->blocks - avail) * st->blockSize),
                   static_cast<int64_t>(st->blocks * st->blockSize)};
}

DiskFill fillOf(const std::string& what, const FSStats& st) {
  DiskFill f{what, st.blocks > 0 ? usagePercent(st.blocks, st.available) : 0, -1};
  if (st.files > 0) f.inodes = usagePercent(st.files, st.filesAvailable);
  return f;
}

std::string diskFillText(const DiskFill& f) {
  if (f.byInodes()) {
    return strfmt::Sprintf("filesystem holding %s has %d%% of its inodes in use (%d%% of its space)", f.what, f.inodes,
                           f.space);
  }
  return strfmt::Sprintf("filesystem holding %s is %d%% full", f.what, f.space);
}

std::optional<DiskFill> fullestDisk(const std::vector<std::pair<std::string, std::string>>& places) {
  std::optional<DiskFill> fullest;
  std::set<uint64_t> seen;
  for (const auto& [what, path] : places) {
    if (path.empty()) continue;
    auto st = statFS(path);
    if (!st || st->blocks == 0 || !seen.insert(st->device).second) continue;
    DiskFill f = fillOf(what, *st);
    if (!fullest || f.percent() > fullest->percent()) fullest = f;
  }
  return fullest;
}

std::vector<std::pair<std::string, std::string>> diskPlaces(const config::Config& cfg,
                                                            const domainmodel::Store& store,
                                                            const hostprovider::Provider* provider,
                                                            const std::vector<domainmodel::ServiceRef>& refs) {
  std::vector<std::pair<std::string, std::string>> places = {{"ZUN_HOME", cfg.ZunHome}};
  bool anyPM2 = false;
  for (const auto& ref : refs) {
    const auto& svc = ref.Service;
    if (domainmodel::ProcessProviderFor(svc.Type) == "pm2") anyPM2 = true;
    if (diagProcessType(svc.Type)) continue;
    std::string root = resolveDocroot(store.ServiceDir(ref.Domain, svc.Name), svc);
    places.push_back({"the document root (" + root + ")", root});
  }
  if (provider) {
    std::string logs = provider->LogDir();
    places.push_back({"the logs (" + logs + ")", logs});
  }
  if (anyPM2) {
    if (auto home = pm2::Home()) places.push_back({"the logs (" + *home + "/logs)", *home + "/logs"});
  }
  return places;
}

void Engine::diagDisk(diagnosis& d, const std::string& domain, const domainmodel::Service& svc) {
  auto provider = Provider();
  auto fill = fullestDisk(diskPlaces(Cfg, Store, provider ? &*provider : nullptr, {{domain, svc}}));
  if (!fill) {
    d.skip("disk", "usage not checked on this platform");
    return;
  }
  int pct = fill->percent();
  if (pct >= diskFailPercent) {
    d.fail("disk", diskFillText(*fill), "disk", confHigh,
           fill->byInodes() ? "the disk is out of inodes -- no file can be created, however much space is free"
                            : "the disk is (nearly) full -- logs, sockets, and databases fail silently in this state",
           {fill->byInodes() ? "delete files that are not needed: many small files use up inodes (caches, sessions, "
                               "old backups/logs are the usual candidates)"
                             : "free disk space (old backups/logs are the usual candidates)"});
  } else if (pct < diskWarnPercent) {
    d.pass("disk", fill->byInodes() ? strfmt::Sprintf("%d%% of inodes used", pct) : strfmt::Sprintf("%d%% used", pct));
  } else {
    d.warn("disk", diskFillText(*fill));
  }
}

}  // namespace zun::diagnosis
