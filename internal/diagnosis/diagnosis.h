// The reports on the services: `zun diagnose` (one service, every check, the
// ranked verdict) and `zun health` (every enabled service, a cheaper subset of
// the same checks) run on one engine (engine.h) over the Workspace the command
// layer hands it. This header holds the record every check reports through
// (rows, candidate causes, evidence, notes), its verdict, and the probes and
// readers the checks use.
//
// How a report runs: the client's path to each host first (path.cpp: the
// system's resolver and hosts file, every address of this machine, connect,
// TLS verified against the trust store, the request, and who answered), then
// the checks hung on its steps (checks.cpp, process.cpp, probes.cpp,
// reach.cpp, view.cpp: the server's own view of which block takes the name),
// the servers' own log lines since the last start or change (logs.cpp), and
// the verdict (record.cpp). resources.cpp samples the figures health and info
// share.
//
// Invariants:
// - "No problems found" only when every step of the client's path passed; a
//   step a client fails is a FAIL quoting what it met.
// - Another run holding the workspace lock is reported as a change under way,
//   never as a fault.
// - A fix is printed only where it runs as printed; commands that only show
//   are printed under "To look closer", never among the fixes.
// - Outside text (tool output, log lines, paths) is printed with its controls
//   escaped; logs are read from at most their last MiB and scanned without
//   regular expressions; a line older than the latest start or change of what
//   it speaks of is shown but never weighed.
// - The reports take no lock, write nothing to the workspace and never start
//   pm2's daemon.
//
// Its operating-system calls (resolver, dial, disk figures, file times, access
// lists) are in platform_unix.cpp and platform_windows.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "diagnosis/platform.h"
#include "config/config.h"
#include "domainmodel/store.h"
#include "errors/errors.h"
#include "hostprovider/provider.h"
#include "phpfpm/phpfpm.h"
#include "procfs/procfs.h"
#include "osutil/stream.h"
#include "strfmt/strfmt.h"
#include "systemd/systemd.h"
#include "x509/x509.h"

namespace zun::diagnosis {

namespace color = strfmt::color;

enum diagConfidence : int { confLow = 0, confMed = 1, confHigh = 2 };

// The kind of the cause a failed step of the client's path gives: the
// symptom, the root cause only when nothing explains it ("not identified").
inline constexpr const char* kClientKind = "client";
inline constexpr const char* kNotIdentified = "not identified";
// The cause of a request through the web server that gets no answer.
inline constexpr const char* kWebServerHangs = "the web server accepts connections but never answers";
// The cause of requests to 127.0.0.1 that make no connection while the
// loopback interface is down, and its fix.
inline constexpr const char* kLoopbackDown =
    "the loopback interface lo is down: no connection to 127.0.0.1 reaches this machine's servers";
inline constexpr const char* kLoopbackUpFix = "sudo ip link set lo up";
inline constexpr int diagEvidencePerSource = 3;
inline constexpr size_t diagEvidenceWidth = 400;
inline constexpr int diagOtherPossibilities = 2;
inline constexpr std::chrono::milliseconds diagDNSTimeout{3000};
inline constexpr std::chrono::milliseconds diagDialTimeout{1500};
inline constexpr std::chrono::milliseconds diagHTTPTimeout{5000};
inline constexpr int diagLogLines = 30;
inline constexpr std::chrono::seconds diagLogFreshness{3600};
inline constexpr int64_t diagFlapRestarts = 5;
inline constexpr int64_t diagFlapWindow = 600;  // seconds
// The most of a log's end that is read for its last lines.
inline constexpr size_t diagLogTailBytes = 1 << 20;

struct diagCause {
  std::string kind;
  std::string text;
  diagConfidence conf = confLow;
  int seq = 0;
  std::vector<std::string> fixes;
  std::vector<std::string> details;
  std::string textDetail;
  // The crash's own words the text ends with (": <words>"); a finding a
  // log names in its place takes them off.
  std::string quoted;

  void addFixes(const std::vector<std::string>& more);
  std::vector<std::string> cascade() const;
};

struct evidenceItem {
  std::string source;
  std::string line;
  // Shown whole, never cut at diagEvidenceWidth: an error that names its
  // file and reason at the end (a configuration test's).
  bool whole = false;
};

// One probe's answer: its status, and whether the page is the default
// host's (no site for the name is loaded: a 404 that is not the site's).
struct ProbeAnswer {
  int status = 0;
  bool defaultPage = false;
  std::string certificate;  // over TLS: the one the server presented (PEM)
  std::string body;  // the first bytes of a 404's body
  std::vector<std::string> chain;  // over TLS: all it presented, its own first
  std::string server;              // the answer's Server header
  std::string location;            // a redirect's Location header
  // Read as a client: the body ended before its Content-Length or last
  // chunk; the bytes that came, and its length (-1: none, chunked).
  bool cutShort = false;
  uint64_t bodyReceived = 0;
  int64_t bodyExpected = -1;
  bool bodyWhole = false;  // read to its end (never on Windows)
  std::string start;       // read as a client: the first bytes of a 200's body
};
// ---- the client's path ----

// One address of a host as a client of this machine meets it.
struct ClientStep {
  std::string addr;  // as resolved: "127.0.0.1", "::1"
  std::string dial;  // "127.0.0.1:443", "[::1]:443"
  Error err;         // the connection, the handshake or the request failed
  std::optional<ProbeAnswer> answer;
  x509::Verification tls;  // over TLS, once answered
  // What answered instead of the web server; "" when it is the web
  // server's, or when that cannot be told.
  std::string answered;
  // What a client meets when the step fails for it; "" when it passes.
  std::string meets;
  // The same without the address ("connection refused").
  std::string failure;
  // The redirects the client followed from the first answer, each as the
  // absolute URL it asked next; the last answer's status (the first's
  // when none was followed).
  std::vector<std::string> redirects;
  int finalStatus = 0;
  // A redirect to a host this machine does not serve: where the path left.
  std::string leftFor;
  // The step failed on the redirects followed (meets says how).
  bool redirectFailed = false;
  // The page it answered is the one names no site serves get: another
  // site's (meets says so).
  bool otherSite = false;
  // The page's body is PHP's source (its open tag), not what PHP made of
  // it: the web server hands the script out as a file (meets says so).
  bool sourceShown = false;
  // A 200 whose whole body is empty: a blank page (meets says so).
  bool emptyPage = false;
  // Refused to a real client's User-Agent (its access log's) where the
  // probe's passed (meets says so).
  bool agentRefused = false;
  // A 200 whose body is a Git LFS pointer, not the file it stands for:
  // what the page is ("the page is a Git LFS pointer (oid ..., size 12),
  // not the file"; meets says so too); "" for any other body.
  std::string lfsPointer;
  // A 200 whose body is not the bytes of the index file "/" serves: what
  // the page is ("the page is not <file> (the page served begins ...)");
  // "" otherwise.
  std::string notIndex;
  // An answer a server-wide rule of apache's gave in the site's place (a
  // handler, an alias taking every host's "/"): what the page is ("a rule
  // apache reads for every host answers in the site's place (the page
  // served begins ...)"); "" otherwise.
  std::string serverRule;
};
// The path of a client of this machine to a host: the name resolved, each
// address of this machine taken in the resolver's order.
struct ClientPath {
  std::string host;
  bool tls = false;
  int port = 80;
  std::string url;  // "https://web.test/"
  Error lookup;     // the name does not resolve
  std::vector<std::string> addrs;      // as resolved, in order
  std::vector<std::string> elsewhere;  // of them, those not of this machine: not taken
  std::vector<ClientStep> steps;       // one per address of this machine, in order
  std::string rootIndex;               // as given to takeClientPath
  const ClientStep* at(const std::string& addr) const;
  // What a client meets first: the failed lookup, or the first step that
  // fails; "" when every step passed.
  std::string meets() const;
  bool failed() const;
};
// A Git LFS pointer file: its first line exactly "version
// https://git-lfs.github.com/spec/v1", then "oid sha256:<64 hex>" and
// "size <bytes>" among its key-value lines; none for any other text.
struct LfsPointer {
  std::string oid;  // "sha256:..."
  std::string size;
};
std::optional<LfsPointer> lfsPointerOf(std::string_view text);
// The first line of a .gitattributes text that sends the path (relative to
// the file's folder, "/" between segments) through the lfs filter: its
// number (from 1) and its pattern; 0 when none does.
struct LfsAttribute {
  int line = 0;
  std::string pattern;
};
LfsAttribute lfsAttributeFor(std::string_view gitattributes, const std::string& path);
// Whether the head of a body a client was served (its first bytes; whole:
// all of it, size bytes) can be the index file whose first bytes are
// fileHead (as many as the body's head holds, or the whole file) and whose
// size is fileSize.
bool servedAsFile(std::string_view head, bool whole, uint64_t size, std::string_view fileHead, uint64_t fileSize);
// Whether the service holds custom config of its own for the server (the
// "*.conf" files its host file includes).
bool hasCustomConfig(const std::string& serviceDir, const std::string& server);
// The first line of those files that sends clients to an https URL
// (nginx's return or rewrite, apache's Redirect family or RewriteRule):
// its file, line (from 1) and text; none when no line does.
struct ConfigLine {
  std::string file;
  int line = 0;
  std::string text;
};
std::optional<ConfigLine> httpsRedirectInCustomConfig(const std::string& serviceDir, const std::string& server);
// Whether those files hold one of the words (lower case), in any case.
bool customConfigMentions(const std::string& serviceDir, const std::string& server,
                          const std::vector<std::string>& words);
// A page's first bytes as the operator knows it: its first line that is
// not blank, cut short, and its <title> when there is one.
std::string pageBeginning(std::string_view head);
// An apache directive that takes the URL path "/": Alias or AliasMatch
// (status 0), or Redirect or RedirectMatch with the status it answers
// (302 when none is given; "permanent" 301, "temp" 302, "seeother" 303,
// "gone" 410); none for any other line.
struct ApacheRootRule {
  std::string directive;
  int status = 0;
};
std::optional<ApacheRootRule> apacheRootRule(std::string_view line);
// Whether an apache section's opening line (<Location>, <LocationMatch>)
// selects the URL path "/"; false for any other line.
bool apacheLocationTakesRoot(std::string_view line);
// The handler a SetHandler line names (unquoted); none for any other line,
// and for "none", which names no handler.
std::optional<std::string> apacheSetHandler(std::string_view line);
// The body holds PHP's open tag at its start or a line's ("<?php", or the
// short "<?" or "<?="): a script's source handed out as a file.
bool holdsPHPSource(const std::string& body);
// The first line (from 1) of a page that opens PHP with the bare short tag
// ("<?" then a blank or the line's end), which PHP reads as text while
// short_open_tag is off; 0 for none.
int shortOpenTagLine(std::string_view text);
// Whether nginx configuration text sets the fastcgi_param name (php-fpm's
// request: REQUEST_METHOD and the like).
bool setsFastcgiParam(std::string_view text, std::string_view name);
// A plain GET of "/" with the name is a request every server must take:
// refusing it as malformed or too large (400, 414, 431) refuses every
// client.
inline bool refusesPlainRequest(int code) { return code == 400 || code == 414 || code == 431; }
// A login asked for "/" (401, or a proxy's 407): no client without one
// gets the site.
inline bool asksLogin(int code) { return code == 401 || code == 407; }
// The request limit a server's refusal page names in its own words
// (apache's and nginx's pages for 400 and 414): the directive that sets
// it, the page's words and the directive's default.
struct RequestLimit {
  std::string directive;
  std::string words;
  std::string byDefault;
};
// server: the provider's name ("apache", "nginx"); none when the page
// names no such limit.
std::optional<RequestLimit> requestLimitNamed(const std::string& server, std::string_view body);
// Takes the path. anchors: the certificate on record, which a client is
// taken to trust when the server presents it (a self-signed pair is
// accepted as such); provider: the web server whose answer it must be
// (null: not compared).
// rootIndex: the file "/" serves (a 404 there fails), "" when none.
// anchorsFor: the same for another host a redirect leads to.
ClientPath takeClientPath(const std::string& host, bool tls, const std::vector<std::string>& anchors,
                          const std::set<std::string>& local, const hostprovider::Provider* provider,
                          const std::string& rootIndex = "",
                          const std::function<std::vector<std::string>(const std::string&)>& anchorsFor = {});
// A redirect's target as a client takes it: location resolved against
// the URL that was asked (absolute, scheme-relative, absolute-path or
// relative), the fragment dropped, tabs and line breaks taken out and the
// bytes a request cannot carry percent-encoded, as a browser does. None for
// a scheme other than http(s) or a target that cannot be sent.
struct RedirectTarget {
  bool tls = false;
  std::string host;
  int port = 80;
  std::string path;  // "/..." as sent
  std::string url;   // "https://h/p", the port only where it is not the scheme's
};
std::optional<RedirectTarget> resolveRedirect(const RedirectTarget& from, const std::string& location);
// Whether a Location names a scheme other than http(s) (mailto:, an
// app's own), which a client hands elsewhere rather than fails on.
bool leavesTheWeb(const std::string& location);
// The index a php or static site's "/" serves, when its document root
// holds one; "" otherwise (a node, go or python app decides its own "/").
std::string indexAtRoot(const std::string& serviceDir, const domainmodel::Service& svc);
// What holds the listening socket a connection to addr:port reaches when
// it is not the web server: its program and pid where this account may see
// them, else the account that opened it; "" when it is the web server's or
// that cannot be told. server: the answer's Server header, quoted.
std::string whoAnswers(const hostprovider::Provider& provider, const std::string& addr, int port,
                       const std::string& server);
// What listens on the TCP port (any address): "<program> (pid N)" where
// this account may see it, else "a process of <account>"; "" for nothing.
std::string holderOf(int port);

struct diagnosis {
  diagnosis(osutil::Writer* out, bool color, std::string target, std::string dir)
      : out(out), useColor(color), target(std::move(target)), dir(std::move(dir)) {}

  osutil::Writer* out;
  bool useColor = false;
  std::string target;
  std::string dir;
  // The host whose path the report takes ("" when the service has none).
  std::string probeHost;
  // The file the site's "/" serves, found in its document root (a php or
  // static site's index): a 404 there is a failure, never an API's way.
  // "" when nothing says "/" should answer.
  std::string rootIndex;
  std::string docroot;  // the site's document root ("" when not known)
  bool php = false;  // a php service: its pages must never read as PHP's source
  bool failed = false;
  int failCount = 0;
  int warnCount = 0;
  int seq = 0;
  std::vector<std::shared_ptr<diagCause>> causes;
  std::vector<std::string> notes;
  std::vector<evidenceItem> evidence;
  bool sslEnabled = false;
  bool procKnown = false;
  bool procRunning = false;
  // The error log pm2 reports for the service's process and when pm2 last
  // started it (milliseconds since the epoch, 0 when unknown), set by the
  // pm2 check when pm2 lists it; the log scan reads them.
  std::string pm2ErrLog;
  int64_t pm2Started = 0;
  // The pid pm2 lists for an online process, and the PORT it was started
  // with ("" when unknown).
  int64_t pm2PID = 0;
  std::string pm2Port;
  // The output log of an app that ends by itself at each start, when it
  // printed something: what the log scan must not call silence.
  std::string pm2OutSpoke;
  // Lines of the app's error log a cause was already named from: no log
  // pattern is laid over that cause for them again.
  std::set<std::string> namedFrom;
  // The web server answered the site's "/" with 2xx or 3xx (http-host).
  bool siteAnswered = false;
  // When this run began (ms since the epoch): a log last written before
  // then met none of this run's own requests.
  int64_t begunMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  // The line of the web server's failed configuration test that refuses
  // the probed host's own certificate or key (the certificate check fails
  // on it too); "" when there is none.
  std::string pairRefusal;
  // Why it refuses it in zun's words where the line's own reason says too
  // little (a certificate file in DER form); "" when the line's stands.
  std::string pairRefusalWhy;
  // When the components the service's logs speak of last started or were
  // last changed by zun (milliseconds since the epoch, 0 unknown): a log
  // line written before the latest of them belongs to an earlier state.
  int64_t componentsSince = 0;
  // The client's path to the probed host, taken before the checks.
  std::optional<ClientPath> path;
  // The rows as printed, in order: health reads its lines from them.
  struct Row {
    std::string status;
    std::string label;
    std::string detail;
  };
  std::vector<Row> rows;
  // The cheaper subset of a sweep: nothing is waited for (pm2's next start
  // of a stopped process).
  bool quick = false;
  // Steps with root rights (a root-only log read, php-fpm's own test) may
  // ask the run's consent question; false: only those that need no new
  // question are taken, the rest is read as the account may.
  bool mayAsk = true;
  // The files of an unfinished merge in the service's checkout, as paths.
  std::vector<std::string> unmerged;
  // A state left half-way that a passing run names in its verdict
  // instead of an all-clear ("a merge is unfinished in <dir>").
  std::string unfinished;
  // Another run held the workspace lock meanwhile: "<command> (pid N)".
  // What was seen may be caught mid-change: reported as such, never as a
  // fault, and no repair is advised.
  std::string change;
  // The last row of the label, or none.
  const Row* lastRow(const std::string& label) const;

  void line(const std::string& status, const std::string& label, const std::string& detail);
  void pass(const std::string& label, const std::string& detail) { line("pass", label, detail); }
  void warn(const std::string& label, const std::string& detail);
  void skip(const std::string& label, const std::string& detail) { line("skip", label, detail); }
  void fail(const std::string& label, const std::string& detail, const std::string& kind, diagConfidence conf,
            const std::string& cause, const std::vector<std::string>& fixes);
  void addCause(const std::string& kind, const std::string& text, diagConfidence conf,
                const std::vector<std::string>& fixes);
  void addCauseDetail(const std::string& kind, const std::string& text, diagConfidence conf, const std::string& detail,
                      const std::vector<std::string>& fixes);
  std::shared_ptr<diagCause> causeByKind(const std::string& kind) const;
  void note(const std::string& text);
  void addEvidence(const std::string& source, const std::vector<std::string>& lines, bool whole = false);
  std::vector<std::shared_ptr<diagCause>> rankedCauses() const;
  // The root cause as the verdict names it ("" without a failure).
  std::string rootText() const;
  void printVerdict();
  void printEvidence();
  void printNotes();
};

// ---- verdict helpers ----
// Whether the failure's root cause lies in the service's own code (an
// error naming one of its files, the app failing in its code): what a
// recent source change may have brought, and a rollback undo.
bool causeInAppCode(const diagnosis& d);
void diagSection(osutil::Writer* w, const std::string& title);
// A command that only shows (a configuration test, a log view, a listing
// of owners and modes, a listener lookup): it goes under "To look closer",
// never among the fixes, which change something.
bool isLookCommand(const std::string& command);
int printFixGroup(osutil::Writer* w, int step, const std::string& title, const std::vector<std::string>& fixes);
std::vector<std::string> renderEvidence(const std::vector<evidenceItem>& items);
std::string evidenceCore(std::string_view line);
std::string truncateLine(const std::string& line);
// node, go and python: the types with a process on a port of their own.
bool diagProcessType(const std::string& type);
// Outside text (tool output, log lines, paths) for one terminal line: tabs
// as blanks, other controls (C0, DEL, C1) as \xNN.
std::string diagSafe(std::string_view text);

// ---- configuration, name, web-server and certificate checks ----
// Where a certificate stands in its validity window: before it (days until
// it starts, rounded up), after it (whole days since it ended), within its
// last 14 days, or valid (whole days left).
enum class ValidityState { notYet, expired, endsSoon, valid };
struct ValidityJudgement {
  ValidityState state = ValidityState::valid;
  int64_t days = 0;
};
ValidityJudgement judgeValidity(const x509::Validity& v, int64_t now);
// A certificate's names (those a client checks) and validity.
struct CertSummary {
  bool read = false;
  std::vector<std::string> names;
  x509::Validity validity;
};
CertSummary summarizeCertificate(std::string_view pem);
// "for a.test, www.a.test, valid 2025-01-01 to 2026-01-01".
std::string describeCertificate(const CertSummary& c);
// The names joined by ", ", "(none)" for none.
std::string coveredText(const std::vector<std::string>& names);
// The certificate the web server presents for the host against the pair on
// record: the same one; or another, which covers the host (an earlier one
// still loaded) or does not (another site's).
enum class ServedVerdict { same, earlier, otherSite };
struct ServedComparison {
  ServedVerdict verdict = ServedVerdict::same;
  CertSummary served;
  CertSummary record;
};
ServedComparison compareServed(std::string_view served, std::string_view onRecord, const std::string& host);
// Why the certificate (PEM text) and the key file do not make a pair the
// web server loads ("private key ... does not match certificate ..."); ""
// when they do, or when the key cannot be read or openssl is missing.
std::string pairProblem(const std::string& cert, const std::string& keyFile);
// Why no TLS client can use the first certificate of the PEM text: its
// key's algorithm or curve; "" when they can, or it cannot be read.
std::string certificateKeyRefusal(const std::string& pem);
// The first step of the client's path whose TLS handshake fails (the
// connection taken, no answer); none when every handshake went through.
const ClientStep* failedHandshake(const ClientPath* path);
// Which certificate after the server's own a client refuses for its dates,
// and why: "intermediate \"CN=...\" (certificate 2 of fullchain.pem)
// expired on 2025-01-01 (certificate has expired)", its place in the file
// on record named when the file holds it there; "" for any other refusal.
std::string chainRefusal(const x509::Verification& v, const std::vector<std::string>& chain,
                         const std::string& onRecord, const std::string& certFile);
// The fix of such a chain: the provider's new pair, or, for one put in by
// hand, the install of a chain with that certificate current.
std::string chainRefusalFix(const std::string& host, const std::string& provider, const x509::Verification& v);
// A certificate file whose host's own certificate (the one the key
// matches) is not the first: what a server makes of it; "" when in place.
std::string chainOrderProblem(const std::string& cert, const std::string& keyFile, const std::string& certFile);
// The certificate the local web server presents over TLS on 127.0.0.1:443
// with the host as the server name, as PEM ("" when it sent none).
Result<std::string> servedCertificate(const std::string& host);

// Whether the service folder is a git working tree (deploy needs one).
bool gitTree(const std::string& dir);
// The rule of `git check-ignore -v -z --stdin` output's first record
// ("<source>\0<line>\0<pattern>\0<path>\0", each field as it is, colons
// and blanks kept): the file that holds it (as git names it), its line
// (from 1) and pattern; none when the output names no rule, or a negated
// one.
struct gitIgnoreRule {
  std::string source;
  int line = 0;
  std::string pattern;
};
std::optional<gitIgnoreRule> gitCheckIgnoreVerbose(std::string_view out);
// The command that puts the work tree in dir back on branch. A ref's name
// is whatever a file under .git/refs/heads is called: one that starts with
// "-" is kept from reading as an option (checkout would take "--force" as
// its own, and throw local changes away).
std::string checkoutFix(const std::string& dir, const std::string& branch);
// The paths of the submodules a .gitmodules file lists, in its order.
std::vector<std::string> gitSubmodulePaths(std::string_view text);
// The submodule path (as .gitmodules gives it) of the git tree at dir that
// holds file and whose folder is empty or missing: not checked out. ""
// when file lies in no such submodule.
std::string submoduleNotCheckedOut(const std::string& dir, const std::string& file);
// The entry of a missing file's folder whose name differs from the file's
// only in letter case (lib/config.php for lib/Config.php): a name that a
// case-insensitive disk finds and this one does not. "" when the file is
// there, or its folder holds no such entry.
std::string caseTwinOf(const std::string& file);
// The folder of dir (or dir itself) whose composer.json installs the
// missing file under its vendor/ folder; "" when file is there, or is no
// such file.
std::string composerVendorMissing(const std::string& dir, const std::string& file);
// A file PHP looked up along its include_path ("Failed opening required
// 'X' (include_path='P')") that lies under one of PHP's own library
// folders (Debian's /usr/share/php, /usr/share/pear) which P leaves out,
// and under none of P's folders (relative ones taken from scriptDir).
struct IncludePathMiss {
  std::string file;         // as PHP was asked for it
  std::string includePath;  // P
  std::string folder;       // the library folder that holds it
};
// The file PHP's "Failed opening required '<file>' (include_path='...')"
// (or include's "Failed opening '<file>' for inclusion (include_path=
// '...')") names, taken up to the words PHP writes after it, so a quote
// or a blank in the file's name stays; none when message holds neither.
// after: where the words after the file begin.
struct PHPFailedOpening {
  std::string file;
  size_t after = 0;
};
std::optional<PHPFailedOpening> phpFailedOpening(std::string_view message);
std::optional<IncludePathMiss> phpIncludePathMiss(const std::string& message, const std::string& scriptDir,
                                                  const std::function<bool(const std::string&)>& exists);
// The fix that brings a service's missing source back; build: the command
// that makes a missing program from the source, "" when there is none.
std::string sourceFix(const diagnosis& d, const std::string& build);
std::string resolveDocroot(const std::string& serviceDir, const std::string& documentRoot,
                           const std::string& publicPath);
std::set<std::string> localAddrSet();
struct ConfigTestVerdict {
  std::string verdict;  // "ok", "broken", "stuck" or "unverified"
  std::vector<std::string> lines;
  // A passing test's output with the server's own view of its sites
  // (ViewCommand's); "" when none was asked for.
  std::string view;
  // The test could not be run at all (its elevated command was refused
  // the run's consent): why.
  std::string notRun;
  // The test ran through sudo: the run's consent is given, and later root
  // steps ask nothing more.
  bool consented = false;
  // stuck: the test was not run, or was ended by its bound, and why; the
  // file it would read that never ends, where one was found.
  std::string stuck;
  std::string stuckFile;
};
// The most of a server's view of its configuration that is kept.
inline constexpr size_t kViewLimit = 16 << 20;
ConfigTestVerdict classifyConfigTest(const std::string& output, const Error& runErr);
// The first entry of the server's enabled folders (its sites, conf.d,
// conf-enabled, mods-enabled, modules-enabled) that its configuration
// reads and that is no regular file (a named pipe, a device, also through
// a link): the test would wait on it for good. "" for none.
std::string endlessInclude(const hostprovider::Provider& provider);
// What apache's test refuses in its own words: "Syntax error on line N of
// FILE:" and the line after it, which says what (the directive and why).
struct ApacheRefusal {
  std::string file;
  int line = 0;
  std::string words;
};
std::optional<ApacheRefusal> apacheSyntaxRefusal(const std::string& output);
// A root authority's certificate among the operator's files that signs
// the host's certificate (leaf, as PEM): its file and its common name.
// places: folders with how many levels below each are looked through;
// skip: a file not to take (the pair on record).
struct AuthorityAtHand {
  std::string file;
  std::string name;
};
std::optional<AuthorityAtHand> authorityAtHand(const std::string& leaf, const std::string& host,
                                               const std::vector<std::pair<std::string, int>>& places,
                                               const std::string& skip);
// The provider's configuration test (TestCommand: elevated where the
// server is root's), run and classified; view: the reports' form of it
// (ViewCommand: the server's view of its sites kept, nothing left behind).
ConfigTestVerdict runConfigTest(const hostprovider::Provider& provider, bool view = false);
// The site the web server's own view gives a name on an address and port:
// the file (as the server read it) and line of its server block or virtual
// host; byDefault: no site claims the name there, the default one takes
// it. found false: no site listens there, or the view cannot tell.
struct ServedBy {
  std::string file;
  int line = 0;
  bool found = false;
  bool byDefault = false;
  // apache: the address of the chosen hosts when they are bound to it
  // ("127.0.0.1:80"), which puts them before every host of "*:<port>";
  // name: the chosen host's first name.
  std::string boundTo;
  std::string name;
};
// From nginx -T's dump of its configuration files.
ServedBy nginxServerFor(std::string_view dump, const std::string& addr, int port, const std::string& host);
// From apache's -t -D DUMP_VHOSTS.
ServedBy apacheVhostFor(std::string_view dump, const std::string& addr, int port, const std::string& host);
// The configuration file a server's command line names by its flag ("-c"
// for nginx, "-f" for apache), joined or apart ("-c x", "-cx"); "" when
// it names none, or a relative one (read against a prefix it may not say).
std::string configFileOfCommand(std::string_view commandLine, std::string_view flag);
// The files nginx -T's dump holds, in the order nginx read them.
std::vector<std::string> nginxViewFiles(std::string_view dump);
// The include that would read fileName of the sites folder enabledDir and
// that nginx does not read: a commented-out include of its own view
// (commented true), else the main file's http block, where one belongs;
// none when neither can be told.
struct IncludeAt {
  std::string file;
  int line = 0;
  std::string text;  // the include, uncommented
  bool commented = false;
};
std::optional<IncludeAt> nginxMissingInclude(std::string_view dump, const std::string& enabledDir,
                                             const std::string& fileName);
// A server block listening on addr:port itself, where no block of that
// address claims host while a block on every address at the port does:
// by nginx's rule the more specific address wins, so it answers the name
// there. Its block's file and line, and its listen line and text.
struct ListenTakeover {
  std::string file;
  int blockLine = 0;
  int listenLine = 0;
  std::string listen;
};
std::optional<ListenTakeover> nginxListenTakesName(std::string_view dump, const std::string& addr, int port,
                                                   const std::string& host);

// How much of a tool's error line is kept and searched: the file and
// reason it names come early, and a line can be of any length.
inline constexpr size_t kErrorLineScan = 2048;
// The file, and its line (0: none given), that an error line of a
// configuration test names.
struct NamedFile {
  std::string path;
  int line = 0;
};
std::optional<NamedFile> fileNamedByError(const std::string& line);
std::optional<NamedFile> fileNamedIn(std::string_view line);
// The folder a configuration test's error line needs and that is gone
// (the nearest missing one on the way to the file it must open); none
// when the line names no such folder.
std::optional<std::string> missingFolderNamed(const std::string& line);
// A file a configuration test's error line says it could not open because
// it is not there (nginx: open() "<path>" failed (2: No such file or
// directory)), its folder being there: the path, the link's target when
// the path is a link whose target is gone, and the server's own words
// from open() on. None when the line names no such file.
struct MissingOpened {
  std::string path;
  std::string linkTarget;  // "" when the path is no link
  std::string words;
};
std::optional<MissingOpened> missingFileOpened(const std::string& line);
// The account (group: true, the group) a server's refusal names as
// unknown to the system: nginx's getpwnam("<name>") failed, apache's "bad
// user name <name>". None for any other line.
struct MissingAccount {
  std::string name;
  bool group = false;
};
std::optional<MissingAccount> missingAccountNamed(const std::string& line);
// The commands (root's) that make the account again: www-data with its
// base ids where they are free.
std::string accountFix(const std::string& name, bool group);
// The owner, group and mode the web server's package gives one of its
// folders (its log folder); none for any other.
struct PackagedDir {
  std::string owner;
  std::string group;
  std::string mode;
};
std::optional<PackagedDir> packagedFolder(const std::string& server, const std::string& path);
// The reason at the end of an error line (OpenSSL's "key values mismatch"),
// else the whole line.
std::string refusalReason(const std::string& line);
// OpenSSL's whole reason at the end of an error line, after the routines'
// name ("no start line:Expecting: TRUSTED CERTIFICATE"); refusalReason's
// where the line has none.
std::string opensslReason(const std::string& line);
// The first bytes of a certificate file in DER form where PEM belongs
// ("30 82": an ASN.1 sequence with its length in long form); "" for
// anything else, PEM above all.
std::string derCertificateStart(std::string_view bytes);
// The not-after time of the file's first certificate, seconds since the epoch.
Result<int64_t> certNotAfter(const std::string& certFile);
// "2026-12-14" in UTC.
std::string formatDateUTC(int64_t unixSeconds);
// The command that gives the host a working certificate again, by the
// provider of its record: letsencrypt renews an ended one and issues again
// otherwise, self-signed issues again, a custom pair is installed anew.
std::string certificateFix(const std::string& host, const std::string& provider, bool expired);
// The key file of the host's pair (root's copy first, then the pair on
// record) that is encrypted with a passphrase; "" when none is, or none
// could be read (with root rights where mayAsk).
std::string encryptedKeyFile(const hostprovider::Provider& provider, const std::string& host,
                             const std::string& keyFile, bool mayAsk);
// What a certificate file says about the host: "" when the file's
// certificate covers it (or its names cannot be read), else the names it
// does cover, joined by ", " ("(none)" for a certificate without any).
std::string certificateMismatch(const std::string& certFile, const std::string& host);

// ---- process checks ----
struct SystemdResultDescription {
  std::string kind;
  diagConfidence conf = confMed;
  std::string cause;
  std::string fix;
};
SystemdResultDescription describeSystemdResult(const systemd::DiagState& state, const std::string& target);
bool endpointAccepting(const std::string& endpoint);
// "php-fpm <N> cannot start: its configuration test fails at <file>:<line>".
std::string phpConfigCause(const phpfpm::Version& version, const std::vector<std::string>& errors);
// The message line of the last crash an app's error log holds (a node
// error's, a go panic's), cut to a bounded length; "" when there is none.
std::string lastCrashLine(const std::string& errLog);
// V8's own line for a heap it cannot grow ("Fatal javascript OOM in ...",
// "FATAL ERROR: Reached heap limit ... JavaScript heap out of memory"),
// the last such line of lines, trimmed of the "#" frame V8 draws; "" when
// none.
std::string nodeHeapOOMLine(const std::vector<std::string>& lines);
// node's heap cap set by options (NODE_OPTIONS' words): the option as
// written ("--max-old-space-size=2") and its megabytes; none when unset.
struct HeapCapOption {
  std::string option;
  int64_t megabytes = 0;
};
std::optional<HeapCapOption> nodeHeapCapOption(std::string_view options);
// The words an app wrote last before it ended itself (go's log.Fatal, a
// message and exit), its log stamp taken off, cut to a bounded length; ""
// when the log ends on an error a runtime threw (a stack, a traceback, a
// panic) or holds nothing.
std::string exitWords(const std::vector<std::string>& lines);
// The environment variable such words say is not set ("config: API_KEY is
// not set") when env lacks it; "" when they name none.
std::string unsetVariableNamed(const std::string& said, const std::map<std::string, std::string>& env);
// The variables a runtime reads at its own start (python: PYTHON*, node:
// NODE_*, go: GO*; the locale's for any) that kept holds and given does not
// (or holds otherwise), and that words name or quote the value of.
std::vector<std::string> keptStartVariables(const std::string& type, const std::string& words,
                                            const std::map<std::string, std::string>& kept,
                                            const std::map<std::string, std::string>& given);
// A module python says it cannot find ("No module named 'X'") whose
// top-level file (X.py) or package folder (X/) is in one of folders (the
// app's own): no package to install, python did not look there.
struct OwnModule {
  std::string name;  // as python gave it, dotted or not
  std::string path;  // its top-level file or folder
};
std::optional<OwnModule> pythonOwnModule(const std::string& said, const std::vector<std::string>& folders);
// A process other than the app's own that holds one of the sqlite
// databases of the service folder (.db, .sqlite, .sqlite3) open: the one
// whose write lock is on it, else the only one holding it.
struct LockHolder {
  std::string database;
  int64_t pid = 0;
  std::optional<uint32_t> uid;
  std::string command;  // its command line, arguments joined by spaces
};
std::optional<LockHolder> sqliteLockHolder(const std::string& dir, int64_t appPID);
// A group the account joined after pm2's daemon started: the account
// database puts it in the group that opens the path (the file, or a
// folder above it), but the daemon, and so its apps (the app's process
// when one runs), lack it.
struct LateGroup {
  std::string user;
  std::string group;
  int64_t daemon = 0;
};
std::optional<LateGroup> groupJoinedAfterPM2(const diagnosis& d, const std::string& path);
// The file a crash line says is not there ("stat templates/x.html: no such
// file or directory"), relative paths taken in dir, when it is still
// missing; "" otherwise.
std::string missingFileNamed(const std::string& line, const std::string& dir);
// The link a crash line says stands where the app made a folder (python's
// FileExistsError, node's EEXIST on mkdir) when its target is not there;
// a relative path is dir's. None for any other line.
struct DanglingLink {
  std::string path;
  std::string target;
};
std::optional<DanglingLink> danglingLinkNamed(const std::string& line, const std::string& dir);
// Whether a module python reports missing is one of its standard library's
// (never a package to install).
bool pythonStandardModule(const std::string& module);
// node's JSON.parse refusing a byte order mark at a text's start, in the
// words of a crash line ("Unexpected token '\xEF\xBB\xBF', ..." or "...
// in JSON at position 0").
bool jsonRefusesByteOrderMark(std::string_view crash);
// The .json file names a line of source gives as quoted strings
// ('settings.json', "conf/app.json").
std::vector<std::string> quotedJSONNames(std::string_view source);
// The numbered line (from 1) of a regular file, read no further than that
// line; nullopt for no such line, a line past 64 KiB, or what is no
// regular file (a named pipe, a device, a link to one).
std::optional<std::string> sourceLine(const std::string& path, int64_t number);
// What a crash refused shared memory names (python's SemLock refused with
// Errno 13, or any crash naming /dev/shm and a refusal): "python
// multiprocessing", "the app", or "" when the lines (an error log's end,
// the crash last) tell no such refusal.
std::string sharedMemoryRefusedBy(const std::vector<std::string>& lines);
// A python compile error that ended an app's last run, from the end of its
// error log: the file and line python names ('File "/x/app.py", line 61'),
// its message ("SyntaxError: invalid syntax") and the log's lines from the
// one naming the file to the message. None when the log's last error is
// another (or there is none).
struct PythonCompileError {
  std::string path;
  int line = 0;
  std::string message;
  std::vector<std::string> lines;
};
std::optional<PythonCompileError> pythonCompileError(const std::vector<std::string>& lines);
// A file node could not parse as JSON (a package.json it reads to start
// the app), from the end of an app's error log: "SyntaxError: Error parsing
// /x/package.json: Expected ',' or '}' after property value in JSON at
// position 35". The path, node's message after it, the position (-1 when
// it gives none), the line its message names ("(line 2 column 5)", 0 when
// none) and the log's line. None when the log's last error is another.
struct NodeParseError {
  std::string path;
  std::string message;
  int64_t position = -1;
  int line = 0;
  std::string said;
};
std::optional<NodeParseError> nodeParseError(const std::vector<std::string>& lines);
// The line (from 1) holding the character at position (from 0) of text,
// counted in characters of UTF-8; 0 when text is shorter.
int lineAtPosition(std::string_view text, int64_t position);
// The program a shell read as a script, from the shell's complaint
// ('/x/app: 1: Syntax error: "(" unexpected', bash's '/x/app: line 1:
// syntax error ...'); "" when the line is no such complaint.
std::string programReadAsScript(const std::string& line);
// The machine an ELF file's header says it is built for (e_machine), from
// the file's first bytes; none for a file that is no ELF.
std::optional<uint16_t> elfMachine(std::string_view head);
// Whether a kernel of this machine (uname's name) runs programs built for
// that ELF machine; none for a machine this does not know.
std::optional<bool> machineRuns(const std::string& machine, uint16_t elf);
// The usual name of an ELF machine ("aarch64"); its number otherwise.
std::string elfMachineName(uint16_t elf);
// The native module whose load node refused, from its crash line
// ("Error: /x/build/Release/y.node: invalid ELF header"); "" when the line
// is no such refusal.
std::string dlopenRefusedAddon(std::string_view crash);
// What a library's first bytes say it is, when a loader of ELF class
// loaderClass (1: 32-bit, 2: 64-bit) and machine loaderMachine cannot
// load it: "Mach-O 64-bit x86_64, a macOS build", "PE, a Windows build",
// "ELF 64-bit for aarch64; node here is 64-bit x86_64". "" for an ELF of
// the loader's own class and machine.
std::string foreignLibraryKind(std::string_view head, int loaderClass, uint16_t loaderMachine);
// A program the dynamic loader could not start for a library it did not
// find ("/x/app: error while loading shared libraries: libz.so.1: cannot
// open shared object file: ...").
struct MissingLibrary {
  std::string program;
  std::string library;
};
std::optional<MissingLibrary> loaderMissingLibrary(std::string_view line);
// The installed packages that dpkg's search (`dpkg-query -S '*/<name>'`)
// says own a file called library, from that search's output.
std::vector<std::string> dpkgOwners(std::string_view out, std::string_view library);
// The kinds of authentication ("RSA", "ECDSA", ...) of the TLS 1.2 and
// older ciphers a cipher list names, as this machine's openssl expands it
// (`openssl ciphers -v`); empty when openssl cannot say.
std::set<std::string> cipherAuthKinds(const std::string& list);
// pm2's flapping rule: many restarts while up only briefly.
bool pm2Flapping(int64_t restarts, int64_t uptimeSeconds);
// pm2's state in words, the same in every report: errored or stopped is
// pm2 having given up restarting the app; online, its restarts climbing,
// is pm2 restarting it still.
std::string pm2RestartState(const std::string& status);

// ---- port, HTTP and disk probes ----
// The account whose access the reachability check decides.
struct WorkerAccount {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;  // supplementary
};
// Whether the account may use the file as asked (want: 4 read, 2 write,
// 1 search or execute), as the kernel decides: by the file's access list
// when it carries one, else by its permission bits.
bool accountMay(const FileAccess& f, const WorkerAccount& who, unsigned want);
// The file's access as `chmod o+x` leaves it: the search bit for other
// accounts, which an access list keeps in its other entry.
FileAccess withOthersSearch(FileAccess f);
// The command that gives the account the access it lacks to the file (want
// as for accountMay) and takes nothing from anyone: the bits of the class
// the kernel puts the account in (the owner's too, when it lacks them), or
// an entry of the file's access list when it has one.
std::string permissionFix(const FileAccess& f, const WorkerAccount& who, unsigned want, const std::string& path,
                          const std::string& account);
// The fix that edits a file at a line: "editor <file>   # <what>" (the
// system's editor command), or for
// another account's file (root's) "sudoedit <file>   # root's: <what>";
// what holds one %d for the line. A link is named by the file it leads to.
std::string editFix(const std::string& file, int line, const std::string& what);
// The edit a configuration test asks for, at the file and line it names.
std::string correctionFix(const NamedFile& named);
// The system's name-service switch, whose hosts line orders the sources
// the resolver asks.
inline constexpr const char* kNSSwitchFile = "/etc/nsswitch.conf";
// Its hosts line when it leaves the hosts file out ("hosts: dns"): its
// number, its text and its sources; none when the file is read (or there
// is no such line, or no such file).
struct NsswitchHosts {
  int line = 0;
  std::string text;
  std::string rest;
};
std::optional<NsswitchHosts> hostsLineSkipsFiles(const std::string& file);
// The fix that takes the host out of the line of the system's hosts file
// that sends it to addr ("" when no line does); why ends the comment.
std::vector<std::string> hostsLineFix(const std::string& host, const std::string& addr, const std::string& why);
// The fixes that give the workers what they lack of a file or folder: the
// permission fix where it is this account's; for another account's (root's)
// inside the service folder, zun service chown first; elsewhere the fix
// with sudo, saying whose it is.
std::vector<std::string> accessFixes(const std::string& serviceDir, const std::string& target, const FileAccess& f,
                                     const WorkerAccount& who, unsigned want, const std::string& path,
                                     const std::string& account);
// The first path from "/" down to path that the account may not use:
// each folder above it searched, path itself used as asked; nothing when
// all may be, or when a step cannot be examined.
std::optional<std::string> firstRefusal(const std::string& path, const WorkerAccount& who, unsigned want,
                                        const std::function<Result<FileAccess>(const std::string&)>& read);

// The first step on the way to a service's entry (path, itself used as
// want asks) that the service's account, this run's, may not use: its
// path and access; nothing when it may (or on Windows).
struct EntryRefusal {
  std::string path;
  FileAccess access;
  WorkerAccount who;
};
std::optional<EntryRefusal> entryRefusal(const std::string& path, unsigned want);
// Permission bits as chmod writes them: "0644", "4755".
std::string modeText(uint32_t mode);

// The web server's running workers as the walk sees them; nothing when
// none runs.
std::optional<WorkerAccount> webWorkers(const hostprovider::Provider& provider);
// The configuration files apache's conf-enabled folder holds, in the
// order apache includes them.
std::vector<std::string> apacheConfEnabled(const hostprovider::Provider& provider);
// The first folder on the way to path that the running workers may not
// enter, their account and the smallest fix: search rights for that
// account alone (setfacl, where its tools are installed; chmod o+x then
// the alternative), else for every account. Nothing when they may, or when
// no worker runs to ask for (or on Windows).
struct ReachRefusal {
  std::string folder;
  std::string account;
  std::string fix;
  bool fixByACL = false;  // the fix is the setfacl
  // chmod o+x, where it would let the workers in.
  std::string alternative;
  // The fix, and the alternative after "# or:".
  std::string fixLine() const;
};
std::optional<ReachRefusal> workersCannotReach(const hostprovider::Provider& provider, const std::string& path);

bool tcpListening(int port);
std::string portListenerDetail(int port);
// A status a client follows to the Location it names.
bool isRedirectStatus(int status);
// asClient: the body is read whole, as a client takes it (bounded by
// kClientBodyCap and the probe's time): one cut short is told so.
// A file of apache's conf-enabled folder (apache's layout): the command
// that turns it off ("sudo a2disconf <name>"); nullopt for any other file.
std::optional<std::string> apacheConfOff(const hostprovider::Provider& provider, const std::string& file);
// userAgent: the User-Agent sent ("": the probe's own).
Result<ProbeAnswer> httpProbe(const std::string& addr, const std::string& host, bool useTLS,
                             const std::string& path = "/", bool asClient = false,
                             const std::string& userAgent = "");
// The most of an answer's body a client's probe reads: a longer body is
// not judged. Above what a connection holds on its way (a server's send
// buffer grows to a few MiB), so an answer a server cuts short once that
// is full is seen as such.
inline constexpr size_t kClientBodyCap = 8 << 20;
// What a client meets when the answer ends before the end its framing
// announces: "the answer was cut short after N of M bytes".
std::string cutShortText(const ProbeAnswer& answer);
// A name that no site serves (".invalid" is reserved for that): the one
// the default host is asked for.
inline constexpr const char* kUnservedName = "no-such-site.invalid";
// What an answer to that name is, for messages: "the default host's
// page", "<status> from another site", "no answer (<reason>)".
std::string describeAnswer(const Result<ProbeAnswer>& answer);
// A status no site's page is served with: a server error, or a request
// limit's refusal (429).
inline bool serverRefusal(int status) { return status >= 500 || status == 429; }
bool isTimeout(const Error& err);
std::string connErrShort(const Error& err);
std::optional<int> diskUsagePercent(const std::string& path);
struct DiskBytes {
  int64_t used = 0;
  int64_t total = 0;
};
std::optional<DiskBytes> diskUsageBytes(const std::string& path);
// (total - available) / total as a whole percent, rounded half up.
int usagePercent(uint64_t total, uint64_t available);
// How full one file system is: its space and its inodes (an out-of-inodes
// file system refuses new files however much space is free), the higher
// share deciding.
struct DiskFill {
  std::string what;  // "ZUN_HOME", "the document root (<path>)", "the logs (<path>)"
  int space = 0;
  int inodes = -1;  // -1: the file system counts no inodes
  int percent() const { return inodes > space ? inodes : space; }
  bool byInodes() const { return inodes > space; }
};
DiskFill fillOf(const std::string& what, const FSStats& st);
// "filesystem holding ZUN_HOME is 97% full", or by inodes "filesystem
// holding ZUN_HOME has 100% of its inodes in use (3% of its space)".
std::string diskFillText(const DiskFill& f);
// The fullest of the file systems that hold the places (what, path), each
// file system once, in the order given when equal; nothing when none can be
// measured.
std::optional<DiskFill> fullestDisk(const std::vector<std::pair<std::string, std::string>>& places);
// The disk rule of diagnose and health: 98% and more fails, 90% warns.
inline constexpr int diskFailPercent = 98;
inline constexpr int diskWarnPercent = 90;

// ---- log scan ----
struct logPattern {
  std::string substr;
  std::string kind;
  std::string cause;
  std::string fix;
};
const std::vector<logPattern>& logPatterns();
// The frame of a python traceback nearest above the line at index (the
// file and line that raised it), none when the traceback names none.
std::optional<NamedFile> pythonFrameAbove(const std::vector<std::string>& lines, size_t index);
// The pip of the service's own environment (venv/bin/pip, relative to dir)
// when its requirements.txt lists the module; "" otherwise.
std::string pythonVenvInstalling(const std::string& dir, const std::string& module);
// The last n lines of the file, reading at most its last diagLogTailBytes;
// none when it cannot be opened or read.
std::vector<std::string> tailFileLines(const std::string& path, int n);
// The same, with the error of a file that cannot be opened or read.
Result<std::vector<std::string>> tailFile(const std::string& path, int n);
// A failure a server's log line names in its own words: a PHP fatal or
// parse error (its message, file and line), the pool at its process limit
// (the limit in line), an address in use (the address in message),
// permission denied on a path.
struct NamedFailure {
  // "php", "pool-limit", "address-in-use", "permission", "open-basedir",
  // "script-unknown", "deny-rule", "module", "worker-connections",
  // "limit-req", "limit-extensions", "memory-limit", "prepend", "esm",
  // "enoent", "eacces", "unknown-directive", "proxy-handler",
  // "php-extension" (name: the function or class), "php-eacces",
  // "header-buffer", "htaccess-eacces", "upstream-connect" (name: the
  // address it tried), "sqlite-readonly", "erofs" (path: the file the
  // app could not write), "upstream-refused" (name: the address the app
  // tried), "temp-eacces" (path: the web server's temporary file),
  // "temp-enospc" (path: the web server's temporary file on a full disk),
  // "unresolved" (name: the name the app could not resolve, "" where its
  // line names none), "db-table" (database, name: the table gone),
  // "db-connections", "db-expired" (the account's password expired),
  // "db-readonly" (the server refuses writes),
  // "py-enoent" (path: the file python could not open)
  std::string kind;
  std::string what;  // "a PHP fatal error", ...
  std::string message;
  std::string path;
  int line = 0;
  std::string name;  // the nginx zone a limit names; apache's directive or proxy scheme; nginx's
                     // upstream module of a header buffer ("fastcgi", "proxy")
  // db-login: the PHP file and line whose uncaught call the database
  // refused ("" where the line is not PHP's).
  std::string callFile;
  int callLine = 0;
  std::string database;  // "db-rights", "db-table": the database, "" where the line names none
};
std::optional<NamedFailure> failureInOwnWords(const std::string& line);
// The temporary folder a web server's temporary file is made in: the
// file's folder above its hashed levels ("/var/lib/nginx/proxy" of
// "/var/lib/nginx/proxy/6/00/0000000006").
std::string tempFolderOf(const std::string& file);
// That folder when its workers may not write it, or a level inside it:
// its path and access, and the level that refuses them; seen false when
// this account may not look inside it, so the refusal is not seen (a
// client's answer cut short tells it). Nothing when they may, or when a
// folder above it is what refuses them.
struct TempRefusal {
  std::string folder;
  FileAccess access;
  bool seen = true;
  std::string level;
  FileAccess levelAccess;
};
std::optional<TempRefusal> tempFolderRefusal(const std::string& file, const WorkerAccount& who);
// Whether a client's answer came cut short on the path the diagnosis took.
bool clientsCutShort(const diagnosis& d);
// The file system a web server's temporary folder is on, how full it is
// and what it holds in MiB (rounded up); nothing where it cannot be read.
struct FullTempFolder {
  procfs::Mount mount;
  int percent = 0;
  int64_t usedMiB = 0;
};
std::optional<FullTempFolder> fullTempFolder(const std::string& folder);
// From this use on, a temporary folder counts as full without a client's
// answer cut short to tell it.
inline constexpr int kTempFullPercent = 99;
// An app's own line of a connection refused ("upstream-refused"): node's
// "connect ECONNREFUSED <host>:<port>", python's drivers around "[Errno
// 111] Connection refused", PHP's "SQLSTATE[HY000] [2002] Connection
// refused" (path "mysql"). name: the "<host>:<port>" it tried, "" where
// the line names none.
std::optional<NamedFailure> refusedConnection(std::string_view line);
// A database's refusal of the app's login ("db-login"): MariaDB's and
// MySQL's "Access denied for user '<u>'@'<h>' (using password: YES|NO)",
// PostgreSQL's "password authentication failed for user "<u>"". name: the
// user; path: the account as the server writes it ("'u'@'h'", "\"u\"");
// what: the server ("MariaDB/MySQL", "PostgreSQL"); line: 1 where the app
// gave no password ("using password: NO").
std::optional<NamedFailure> databaseLoginRefused(std::string_view line);
// A database's refusal of rights to an account it let in ("db-rights"):
// MariaDB's and MySQL's "Access denied for user '<u>'@'<h>' to database
// '<db>'" (1044) and "<COMMAND> command denied to user '<u>'@'<h>' for
// table `<db>`.`<t>`" (1142). name: the user; path: the account as the
// server writes it; database: the database ("" where a bare table name
// leaves it unnamed); message: from its error number where the line gives
// one.
std::optional<NamedFailure> databaseRightsRefused(std::string_view line);
// A database server's error the app quotes that is no refusal of its
// account: MariaDB's and MySQL's "Table '<db>.<t>' doesn't exist" (1146,
// "db-table"; database and name: the database and the table) and "Too
// many connections" (1040, "db-connections"), and an expired password's
// "You must SET PASSWORD before executing this statement" (1820) or "Your
// password has expired" (1862) ("db-expired"), and a server that runs
// read-only: "The MariaDB server is running with the --read-only option so
// it cannot execute this statement" (1290, "db-readonly"; also MySQL's
// --super-read-only). message: the server's words
// from its error number on where the line gives one.
std::optional<NamedFailure> databaseServerError(std::string_view line);
// python's "FileNotFoundError: [Errno 2] No such file or directory:
// '<path>'" ("py-enoent"); path: the file it could not open.
std::optional<NamedFailure> pythonFileNotFound(std::string_view line);
// The command that gives a MariaDB/MySQL account all rights on a database,
// for a shell: the names quoted for SQL, the statement for bash.
std::string grantAllCommand(const std::string& client, const std::string& user, const std::string& host,
                            const std::string& database);
// The commands that give each expired MariaDB account of the user (every
// expired account where user is "") its own password again, which ends
// the expiry and keeps the password: a query that writes the statements,
// piped into the client. Quoted for SQL and for bash.
std::string unexpireCommand(const std::string& client, const std::string& user);
// The host:port of a proxy variable's value ("http://127.0.0.1:3128/",
// "127.0.0.1:3128"); "" where it names none.
std::string proxyAddress(std::string_view value);
// Whether a NO_PROXY list ("localhost,.internal,10.0.0.1", "*") names the
// host, so that requests to it go direct.
bool noProxyCovers(std::string_view noProxy, std::string_view host);
// An app's own line of a name it could not resolve ("unresolved"): node's
// "getaddrinfo ENOTFOUND <name>" and "getaddrinfo EAI_AGAIN <name>" (name:
// the name), python's "socket.gaierror: ... Name or service not known" and
// "... Temporary failure in name resolution" (no name).
std::optional<NamedFailure> unresolvedName(std::string_view line);
// Whether a log line is of a resolver failure that no longer holds: every
// name the lines could not resolve resolves now, and the line is of such a
// report.
std::function<bool(const std::string&)> resolvedNow(const std::vector<std::string>& lines,
                                                    const std::function<bool(const std::string&)>& resolves);
// The address such a refusal names: MySQL's own 127.0.0.1:3306 where PHP's
// names none.
std::string refusedAddress(const NamedFailure& f);
// The port of an address of this machine (localhost, 127.x); 0 for any
// other or a malformed one.
int localPortOf(const std::string& address);
// Whether a log line is of a refusal that no longer holds: every address
// of this machine the lines name as refused listens now, and the line is
// of such a report.
std::function<bool(const std::string&)> refusalListensNow(const std::vector<std::string>& lines);
// The server a well-known port belongs to, and the first of its Debian
// units installed here (installed: whether a unit's init script or unit
// file exists; "" when none is).
struct PortService {
  std::string name;  // "MariaDB/MySQL"
  std::string unit;  // "mariadb"
};
std::optional<PortService> serviceOfPort(int port, const std::function<bool(const std::string&)>& installed);
std::optional<PortService> serviceOfPort(int port);
// The settings of a MariaDB/MySQL server that decide where it listens, as
// the server reads them: the [mysqld], [mariadb], [mariadbd] and [server]
// groups (and [client-server] for the socket) of the files given, in order,
// with the files their !include and !includedir lines name (a folder's
// .cnf files by name); the last one read of each wins. read gives a file's
// text, list a folder's file names.
struct MySQLSetting {
  std::string file;
  int line = 0;
  std::string text;   // the line as written, trimmed
  std::string value;  // "" for a bare option
};
struct MySQLListenSettings {
  std::optional<MySQLSetting> skipNetworking;  // only while it turns TCP off
  std::optional<MySQLSetting> port;
  std::optional<MySQLSetting> socket;
  std::optional<MySQLSetting> bindAddress;
  std::optional<MySQLSetting> maxConnections;
  std::optional<MySQLSetting> readOnly;  // only while it turns writes off
};
MySQLListenSettings readMySQLListenSettings(
    const std::vector<std::string>& files,
    const std::function<std::optional<std::string>(const std::string&)>& read,
    const std::function<std::vector<std::string>(const std::string&)>& list);
// The host:port an upstream URL names ("http://127.0.0.1:8099/" gives
// "127.0.0.1:8099"; the scheme's port when it names none); "" for a unix
// socket or a scheme without a port of its own.
std::string upstreamAddress(std::string_view url);
// The PHP extension that gives a function or class PHP reports undefined
// ("ctype_digit": ctype in Debian's php<N>-common), as phpenmod names its
// module and apt its package; empty for one of PHP's core or one this
// table does not know.
struct PHPExtension {
  std::string module;   // "ctype", "mbstring", "dom", ...
  std::string package;  // the package's name after "php<N>-": "common", "mbstring", "xml", ...
};
PHPExtension phpExtensionOf(std::string_view name);
// The directive apache names as one it does not know ("Invalid command
// 'RewriteEngine', perhaps misspelled or defined by a module not
// included ..."); "" for any other line.
std::string unknownApacheDirective(std::string_view line);
// The module of Debian's apache2 that gives the directive ("RewriteRule":
// "rewrite"); "" for one of the core or one this table does not know.
std::string apacheModuleOfDirective(std::string_view directive);
// The module mod_proxy needs for an upstream of the scheme ("http":
// "proxy_http"); "" for a scheme it does not know.
std::string apacheProxyModuleOf(std::string_view scheme);
// Whether the line is a crash over a file that is still missing: the next
// start meets it again, however long ago the line was written.
bool crashStillHolds(const std::string& line);
// Whether the line tells of a failure at all: an error level of nginx,
// apache or php-fpm, a PHP fatal or parse error.
bool namesFailure(const std::string& line);
// Whether the line tells only of a file a client asked for that is not
// there: the 404 that client got, no failure of the site.
bool missingFileAsked(const std::string& line);
// The same over a text that is the end of a file; atStart says whether it
// starts at the file's first byte (else its partial first line is dropped).
std::vector<std::string> tailLinesOf(std::string_view text, bool atStart, int n);
std::vector<std::string> freshLogLines(const std::vector<std::string>& lines,
                                       std::chrono::system_clock::time_point now);
// Whether a stamped web-server log line was written before since (ms since
// the epoch, 0 unknown), or before a later change of a workspace file it
// names in double quotes (or of a folder above that file within zunHome).
bool lineIsEarlier(const std::string& line, int64_t since, const std::string& zunHome);
// The same, telling apart a line stamped in the very second of that start
// or change: whole seconds cannot say whether it came before or after.
enum class LineAge { current, sameSecond, earlier };
LineAge ageOfLine(const std::string& line, int64_t since, const std::string& zunHome);
// The process that wrote an nginx or apache error-log line (nginx's
// "327#327:", apache's "[pid 1234"); none when the line names none.
std::optional<int64_t> webLogPID(const std::string& line);
// The line of the web server's last start attempt (the lines the process
// that wrote the last one wrote) where OpenSSL refuses a key or a
// certificate ("ee key too small", "key values mismatch") or could not
// get a key's passphrase; "" when none.
std::string pairRefusalOfLastStart(const std::vector<std::string>& lines);
// The unix socket a web server's log line says it could not connect to
// because no file was there (nginx's "connect() to unix:<path> failed (2:
// No such file or directory)", apache's "(2)No such file or directory: ...
// Unix domain socket <path> ("); "" for any other line.
std::string missingSocketNamed(std::string_view line);
// Whether a web server's log line says its start could not get a key's
// passphrase (apache: AH02580, "Pass phrase incorrect").
bool asksPassphrase(const std::string& line);
// Whether PEM text holds a private key encrypted with a passphrase (PKCS#8
// or the older Proc-Type header).
bool encryptedKey(std::string_view pem);
// The end of the web server's error log of a host, read with the rights it
// needs when the run may ask for them.
std::vector<std::string> hostErrorLogEnd(const hostprovider::Provider& provider, const std::string& host,
                                         bool mayAsk);
// The end of the web server's own error log (apache's error.log, where
// what concerns no host is written), read as hostErrorLogEnd reads.
std::vector<std::string> serverErrorLogEnd(const hostprovider::Provider& provider, bool mayAsk);
// apache's line saying all its workers are busy (AH00484, "server reached
// MaxRequestWorkers setting"), when one was written since its last start
// ("resuming normal operations"); "" otherwise.
std::string apacheWorkersExhausted(const std::vector<std::string>& lines);
// The stamp of an nginx or apache error-log line, read in local time.
std::optional<std::chrono::system_clock::time_point> webLogTime(const std::string& line);
// One request of a web server's access log in the combined format (zun's
// hosts log so on nginx and apache), its quoted fields unescaped: \"
// and \\, apache's \n-style letters, and \xHH (nginx's) or \xhh
// (apache's) bytes.
struct AccessRequest {
  std::string client;
  std::chrono::system_clock::time_point when;
  std::string method;  // "" for a request line that is not one ("-")
  std::string target;
  int status = 0;
  std::string userAgent;  // "" for none ("-")
};
std::optional<AccessRequest> parseAccessLine(std::string_view line);
// The last request of the lines for target (a GET) made within the
// window before now that failed (400 and up), sent by a client with a
// User-Agent other than the probe's.
std::optional<AccessRequest> lastFailedClientRequest(const std::vector<std::string>& lines, const std::string& target,
                                                     const std::string& probeAgent,
                                                     std::chrono::system_clock::time_point now,
                                                     std::chrono::seconds window);
// The end of a host's access log, read as hostErrorLogEnd reads.
std::vector<std::string> hostAccessLogEnd(const hostprovider::Provider& provider, const std::string& host,
                                          bool mayAsk);
std::string staleZunPath(const std::string& line, const std::string& zunHome);
const logPattern* matchLogPattern(const std::string& line);
// Lower case for matching: ASCII letters and the two characters whose lower
// case is ASCII (KELVIN SIGN, LATIN CAPITAL LETTER I WITH DOT ABOVE).
std::string lowerForMatch(std::string_view text);
void mergeLogPattern(diagnosis& d, const logPattern& pattern, const std::vector<std::string>& fixes);
inline void mergeLogPattern(diagnosis& d, const logPattern& pattern, const std::string& fix) {
  mergeLogPattern(d, pattern, std::vector<std::string>{fix});
}
// A php service's web-server log line of a refused connect to a php-fpm
// socket: the pattern for the service's own pool or the shared one;
// nothing for any other line or service.
const logPattern* phpSocketDenial(const std::string& line, const domainmodel::Service& svc);

// ---- what holds a service back while its records say it runs ----

// A process the kernel keeps from running its code.
struct HaltedProcess {
  int64_t pid = 0;
  std::string comm;
  char state = '?';
};
// "stopped by a signal (state T)", "stopped by a tracer (state t)", "a
// zombie, exited but not reaped (state Z)"; "" for any other state.
std::string haltedStateText(char state);
// The process when it is halted (stopped or a zombie), else the first
// process below it that is stopped; none when all run or it cannot be read.
std::optional<HaltedProcess> haltedInTree(int64_t pid);
// A log file of the app that pm2 could not open, in pm2's own words.
struct PM2LogRefusal {
  std::string path;
  std::string kind;  // "EACCES", "ENOENT"
  std::string line;  // "EACCES: permission denied, open '<path>'"
};
// The last of pm2's own log lines that names one of the paths as refused;
// none when none does.
std::optional<PM2LogRefusal> pm2LogRefusal(const std::vector<std::string>& lines,
                                           const std::vector<std::string>& paths);
// The mount a lookup of path meets on its way below within: on path or a
// folder above it, strictly inside within; none when there is none.
std::optional<procfs::Mount> mountOver(const std::vector<procfs::Mount>& mounts, const std::string& path,
                                       const std::string& within);
// "<point> is a mount point (<fstype> from <source>) that hides the
// deployed files beneath it".
std::string mountHidesText(const procfs::Mount& m);
// One mount /etc/fstab lists: its line, source and point (escapes such as
// \040 undone, the point cleaned).
struct FstabEntry {
  int line = 0;
  std::string source;
  std::string point;
};
std::vector<FstabEntry> parseFstab(std::string_view text);
// The mount /etc/fstab lists on path or on a folder between it and
// within (within left out) where nothing is mounted now; none when there
// is none, or fstab or the mounts cannot be read.
std::optional<FstabEntry> unmountedFstabPoint(const std::string& path, const std::string& within);
// "<point> is listed in /etc/fstab (line N: <source>) but nothing is
// mounted there, so <shown> is the empty folder beneath it".
std::string unmountedText(const FstabEntry& e, const std::string& shown);
// The mount a lookup of the path meets: the deepest mount point over it,
// the later of two on one point; none when no mount holds it.
std::optional<procfs::Mount> mountHolding(const std::vector<procfs::Mount>& mounts, const std::string& path);
// The mount that hides what was made in the folder before it was mounted:
// the one a lookup of the folder meets, where it sits on the folder itself
// or over an earlier mount on its own point; none otherwise ("/" never).
std::optional<procfs::Mount> mountOverFolder(const std::vector<procfs::Mount>& mounts, const std::string& folder);
// Whether the mount's own options hold "noexec".
bool mountedNoexec(const procfs::Mount& m);
// Whether the mount point, or the file system under it, is read-only.
bool mountedReadOnly(const procfs::Mount& m);
// The command that makes a read-only mount writable again: the file
// system's own remount where it is read-only itself, else the mount
// point's alone ("remount,bind,rw": a bind mount made read-only).
std::string readWriteRemount(const procfs::Mount& m);
// The mount the file (its real path) is on when that mount is noexec.
std::optional<procfs::Mount> noexecMountOf(const std::string& path);
// The client's evidence of a step that got no answer, in zun's words:
// "GET <url> at <addr>: <what it met>"; connects: a new connection to the
// address is taken (a timeout then waited for the answer).
std::string clientEvidence(const ClientPath& p, const ClientStep& s, bool connects);
// Whether the line is the web server's complaint that a folder has no index
// while the folder holds one now (a mount over it was taken away, a
// deploy put it back): history, not today's failure.
bool indexComplaintMended(const std::string& line);
// Whether the line is PHP's warning that a file a page includes is not
// there while it is there now (a submodule checked out since): history.
bool missingIncludeMended(const std::string& line);

// ---- a change under way ----

// Another run that holds the workspace lock: its pid and what it runs.
struct WorkspaceChanger {
  int64_t pid = 0;
  std::string text;  // "zun host add a.test (pid 123)"
};
// The run that holds ZUN_HOME's lock, other than this one; nothing when
// none does (or where the lock table cannot be read).
std::optional<WorkspaceChanger> workspaceChange(const std::string& zunHome);
// "A change is under way: <what> holds the workspace lock; what is seen
// now may be caught mid-change and is not judged."
std::string changeUnderWay(const WorkspaceChanger& c);

// ---- what the command layer shares with the reports ----

// A loopback address as text: ::1 or a dotted 127.x.y.z.
bool isLoopback(const std::string& addr);
// Whether the loopback interface is known to be down.
bool loopbackDown();
// Whether the resolver takes the first field of a hosts-file line as an
// address: IPv4 as the C library reads it there (one to four numbers,
// decimal, octal with a leading 0 or hex with 0x), IPv6 by its letters.
bool hostsAddressReadable(std::string_view addr);
// The service's document root: DocumentRoot, else PublicPath, else
// "public"; a relative one is joined to the service folder.
std::string resolveDocroot(const std::string& serviceDir, const domainmodel::Service& svc);
// The account's name, or "uid N" when the id has no account.
std::string accountLabel(uint32_t uid);
// The account as a command takes it: its name, or its number.
std::string accountWord(uint32_t uid);
// The path is a folder (links followed).
bool dirExists(const std::string& path);
// The command that writes a host's file again as zun writes it.
std::string hostRewriteFix(const std::string& host, const std::string& target);
// The local web server's answer to a name no site serves on port 80;
// defaultPage: the default host's page, also as the operator made it on
// disk.
Result<ProbeAnswer> probeDefaultHost(const domainmodel::Store& store);

// A service's .zun/php.ini and .zun/php-fpm.ini against the pool in force.
struct phpSettingsFile {
  std::string Path;
  bool Exists = false;             // the path exists, whatever its kind
  std::vector<std::string> Lines;  // the file's entries as rendered
};
struct phpSettingsState {
  std::vector<phpSettingsFile> Files;  // php.ini, then php-fpm.ini
  Error Err;                           // the first load or parse error
  bool UpToDate = false;               // the pool file equals the rendering
  bool PoolRead = false;               // the pool file could be read and compared
  std::string Rendered;                // the pool file as zun writes it now ("" unknown)

  bool Configured() const;
  bool Drifted() const;
};

// A setting of a pool file that differs from what zun writes: its line in
// the file (0: the file lacks it), the line as it reads there and as zun
// writes it ("" when zun writes no such setting).
struct PoolLineDiff {
  int line = 0;
  std::string have;
  std::string want;
};
// The settings (key = value lines, comments and blank lines aside) in which
// the pool file's text differs from the text zun writes, in the file's
// order, then those it lacks.
std::vector<PoolLineDiff> poolFileDifferences(std::string_view onDisk, std::string_view rendered);
// The pool file's listen line (the last, which php-fpm keeps) when it names
// another address than zun's socket for the pool; none when it names the
// socket or there is none.
std::optional<PoolLineDiff> poolListensElsewhere(std::string_view onDisk, const std::string& socket);
// "line 3 reads \"user = nobody\" where zun writes \"user = zuntest\"", ...
std::string describePoolDiff(const PoolLineDiff& diff);
// The lines in which a host file differs from the text zun writes for it,
// blank lines and spacing at either end aside: a line in place of zun's
// line, a line zun does not write, and one of zun's the file lacks, in the
// file's order (a directive may repeat, so lines are matched in order).
std::vector<PoolLineDiff> hostFileDifferences(std::string_view onDisk, std::string_view written);

// The service a report names by one of its hosts or by its target:
// "host not found in services.config.json: %s", the target's own error,
// "could not load services for domain %s: %s", "service not found: %s/%s".
struct NamedService {
  std::string domain;
  std::string service;
  std::string host;  // the word when it was a host, else ""
  domainmodel::Service svc;
};
Result<NamedService> resolveServiceWord(domainmodel::Store& store, const std::string& word);
// "  [ssl: <provider>]" for a host with an enabled certificate record,
// else "  [ssl: none]".
std::string hostSSLSuffix(const std::string& sslRoot, const std::string& host);

// What the reports ask of the command layer: the run's settings, records
// and web server, and what only the command layer knows how to do.
class Workspace {
 public:
  virtual ~Workspace() = default;
  virtual const config::Config& Settings() = 0;
  virtual domainmodel::Store& Records() = 0;
  virtual Result<hostprovider::Provider> WebServer() = 0;
  // Why the service type's runtime cannot run here; none when it can.
  virtual Error RuntimeMissing(const std::string& type) = 0;
  // The texts `zun host add <host> --replace` writes for the host's file
  // now (either place of its custom config), given the file enabled now
  // (which names the service's other hosts it serves and its preferred
  // name); nothing when that cannot be told.
  virtual std::optional<std::vector<std::string>> HostFileAsWritten(
      const hostprovider::Provider& provider, const std::string& host, const std::string& enabledFile,
      const std::string& domain, const std::string& service, const std::vector<std::string>& serviceHosts,
      const std::vector<phpfpm::Version>* detected) = 0;
  virtual phpSettingsState PHPSettings(const std::string& domain, const domainmodel::Service& svc,
                                       const phpfpm::Version& version) = 0;
  // "nginx (nginx/1.22.1)", "<name> (not installed)" or "(not configured)".
  virtual std::string ServerLabel() = 0;
  // One git query in the folder: its trimmed output and the run's error;
  // input: what git reads on its standard input (none: the null device).
  virtual std::pair<std::string, Error> Git(const std::string& dir, const std::vector<std::string>& args,
                                            const std::optional<std::string>& input = std::nullopt) = 0;
};

// A report's verdict: failed without an error ends the run with status 1
// silently.
struct Verdict {
  bool failed = false;
  Error err;
};

}  // namespace zun::diagnosis
