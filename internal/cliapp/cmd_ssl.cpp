// Certificates: the ssl command (issue, install, redirect, renew, remove;
// sync and status in ssl_sync.cpp), the issuance steps that need the run's
// configuration, and who owns the files of the certificate store.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

#include "app.h"
#include "cliapp/host_internal.h"
#include "cliapp/ssl.h"
#include "cliapp/ssl_internal.h"
#include "domainmodel/names.h"
#include "osutil/file.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "rootstep/rootstep.h"
#include "ssl/ssl.h"
#include "x509/x509.h"

namespace zun::cliapp {

// A pair every client refuses today is installed as asked, with the dates
// that make it so.
void SSLModule::warnOutsideValidity(const std::string& certPath) {
  // Reads at most 16 MiB (16 << 20 bytes) of the certificate. An unreadable file or one whose
  // dates cannot be parsed ends the check without a word, because the pair has already been
  // installed by then and this only warns.
  auto text = osutil::ReadRegularFile(certPath, 16 << 20);
  if (!text) return;
  auto v = x509::ValidityOf(*text);
  if (!v) return;
  // The current time in whole seconds since the Unix epoch, which judgeValidity weighs against the
  // parsed validity dates.
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto judged = judgeValidity(*v, now);
  // Only the not-yet-valid and expired states print anything; every other state judgeValidity
  // returns stays silent.
  if (judged.state == ValidityState::notYet) {
    warn("the certificate is not valid yet: valid from %s to %s (UTC); clients refuse it until then",
         formatDateUTC(v->notBefore), formatDateUTC(v->notAfter));
  } else if (judged.state == ValidityState::expired) {
    warn("the certificate has expired: valid from %s to %s (UTC); clients refuse it", formatDateUTC(v->notBefore),
         formatDateUTC(v->notAfter));
  }
}

namespace {

const char* onOffLabel(bool on) { return on ? "on" : "off"; }

// The seven words cmdSSL accepts as an action, compared case-sensitively, so "Issue" is refused as
// unknown.
bool isAction(const std::string& word) {
  for (const char* a : {"issue", "install", "redirect", "sync", "renew", "status", "remove"}) {
    if (word == a) return true;
  }
  return false;
}

}  // namespace

// Tells a domain/service reference from a bare host name wherever this command takes a target.
bool containsSlash(const std::string& text) { return text.find('/') != std::string::npos; }

// Used by resolveForceHTTPS to make the redirect question default to no. For example, " Box.Local.
// " is trimmed, lowered and loses one trailing dot to become "box.local", which matches ".local".
// "myhost" has no dot and counts as local. "example.com" is not local, since it does not end in
// ".example".
bool isLocalHostname(const std::string& host) {
  std::string h = strfmt::ToLower(strfmt::TrimSpace(host));
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h.empty()) return false;
  if (h.find('.') == std::string::npos) return true;
  for (const char* suffix : {".local", ".localhost", ".test", ".example", ".invalid"}) {
    if (h.ends_with(suffix)) return true;
  }
  return false;
}

// Uses the provider's ready-made reload line when it has one. Otherwise each word is quoted by
// shellWord and the words are joined by single spaces, so a word holding a space still shows as
// one word.
std::string reloadCommandShown(const hostprovider::Provider& provider) {
  auto reload = provider.ReloadCommand();
  if (!reload.line.empty()) return reload.line;
  std::vector<std::string> words;
  for (const auto& w : reload.words) words.push_back(shellWord(w));
  return strfmt::Join(words, " ");
}

// Every value is quoted, the host too: certbot hands the line to a shell
// as root, and a record edited by hand must not turn it into a command.
std::string renewHookLine(const std::string& zunHome, const std::string& program, const std::string& host) {
  return strfmt::Sprintf("env ZUN_HOME=%s %s ssl sync %s --skip-if-busy", shellQuote(zunHome), shellQuote(program),
                         shellQuote(host));
}

// The owner of ZUN_HOME decides who owns copied certificate files. A non-root owner is used as it
// is. A root-owned home is accepted only when this run is root, giving uid 0 with the home's
// group. Any other case fails, because no operator account can be inferred.
Result<osutil::Owner> SSLModule::certificateOwner() {
  auto owner = osutil::FileOwner(Cfg.ZunHome);
  if (!owner) return Fail(owner.error());
  if (owner->uid != 0) return *owner;
  if (rootstep::IsRoot()) return osutil::Owner{0, owner->gid};
  return Fail(errf("ZUN_HOME (%s) is owned by root, but you are not, so zun cannot tell which user should own the "
                   "certificate files.\nGive it back to the operator first (for example: sudo chown -R $(id -un) %s), "
                   "then run this again.",
                   Cfg.ZunHome, Cfg.ZunHome));
}

// Best effort. A failed owner lookup returns silently, and a failed chown only warns; in
// sslIssueLetsEncrypt the same lookup has already succeeded during the copy.
void SSLModule::giveCertificateFilesToOperator(const std::string& host) {
  auto owner = certificateOwner();
  if (!owner) return;
  if (auto err = ssl::ChownHostDir(Cfg.SSL, host, owner->uid, owner->gid)) {
    warn("could not set ownership on the certificate files for %s: %s", host, err);
  }
}

// Maps a bare host to its owning service through the store; an empty answer means no record holds
// the host. The service's host list then splits into a primary and aliases. A host given by name
// can therefore come back as an alias, with another host as primary.
Result<SSLModule::SSLTarget> SSLModule::resolveSSLTarget(const std::string& target) {
  std::string ref = target;
  if (!containsSlash(target)) {
    auto found = Store.ResolveHost(target);
    if (!found) return Fail(found.error());
    if (found->empty()) return Fail(errf("host not found in services.config.json: %s", target));
    ref = *found;
  }
  auto t = domainmodel::ParseTarget(ref);
  if (!t) return Fail(t.error());
  auto hosts = Store.ListHostsForService(t->Domain, t->Service);
  if (!hosts) return Fail(hosts.error());
  if (hosts->empty()) return Fail(errf("service has no registered hosts: %s/%s", t->Domain, t->Service));
  return SSLTarget{hosts->front(), std::vector<std::string>(hosts->begin() + 1, hosts->end()), t->Domain, t->Service};
}

namespace {

// certbot names a lineage after the host, with "-0001" and on for a second
// lineage of the same name; the hook acts only on the host it renewed.
Error checkRenewedLineage(SSLModule& m, const std::string& host) {
  // When certbot did not set the variable, as outside a deploy hook, the check passes.
  std::string lineage = osutil::Getenv("RENEWED_LINEAGE");
  if (lineage.empty()) return {};
  std::string base = pathutil::Base(lineage);
  // For host "a.com", base "a.com-0001" has '-' at index 5 and only digits after it, so it counts
  // as numbered and only its first five characters are compared. "a.com" is compared whole.
  // "a.com-x" is not numbered, so it is compared whole and fails. Letter case is ignored.
  bool numbered = base.size() > host.size() + 1 && base[host.size()] == '-' &&
                  base.find_first_not_of("0123456789", host.size() + 1) == std::string::npos;
  if (!strfmt::EqualFold(base.substr(0, numbered ? host.size() : std::string::npos), host)) {
    return m.errf("certbot renewed %s, not %s: the hook acts only on the host certbot names; nothing was synced",
                  lineage, host);
  }
  return {};
}

// The server that holds this workspace's file for the host, and the file,
// whatever the settings the operator's account can write say.
Result<std::pair<std::string, std::string>> hostFileHolder(SSLModule& m, const std::string& host) {
  // holders collects the servers whose file this workspace wrote. looked collects every existing
  // file, whoever wrote it, so the error can name them.
  std::vector<std::string> holders, looked;
  std::string file;
  for (const char* name : {"nginx", "apache"}) {
    auto provider = m.ProviderNamed(name);
    // A provider that cannot be built is skipped instead of failing the hook.
    if (!provider) continue;
    auto path = provider->SiteAvailableFile(host);
    if (!path) return Fail(path.error());
    // Lstat does not follow a link. A missing file means that server has no file for the host.
    if (!osutil::Lstat(*path)) continue;
    looked.push_back(*path);
    // A file written by someone else is listed in looked but never held.
    if (provider->HostFileAuthor(*path).kind != hostprovider::Authorship::Mine) continue;
    holders.push_back(name);
    file = *path;
  }
  // For example, an nginx file written by hand gives the suffix " (/path/to/file is not this
  // workspace's)".
  if (holders.empty()) {
    std::string seen = looked.empty() ? "" : " (" + strfmt::Join(looked, ", ") + " is not this workspace's)";
    return Fail(
        m.errf("no host file of this workspace (%s) serves %s%s; nothing was synced", m.Cfg.ZunHome, host, seen));
  }
  // With two holders the hook cannot tell which file to rewrite, so it refuses and the operator
  // removes one first.
  if (holders.size() > 1) {
    return Fail(m.errf("both nginx and apache hold a host file of this workspace for %s; nothing was synced (remove "
                       "the one no longer served)",
                       host));
  }
  return std::pair{holders[0], file};
}

// The same names, whatever their letter case, order or repetition.
bool sameNames(std::vector<std::string> a, std::vector<std::string> b) {
  for (auto* v : {&a, &b}) {
    for (auto& n : *v) n = strfmt::ToLower(n);
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }
  return a == b;
}

}  // namespace

// Replaces resolveSSLTarget when sync runs as root. Once a certificate with source paths is on
// record, it refuses a domain/service target and requires all of the following: a renewed lineage
// that matches, exactly one server holding this workspace's file, the host as its record's
// primary, and the file serving exactly the recorded names.
Result<SSLModule::SSLTarget> SSLModule::resolveHookTarget(const std::string& target) {
  // Nothing to sync (no certificate on record, or one zun owns itself):
  // the sync says so and writes nothing.
  auto named = resolveSSLTarget(target);
  if (!named) return named;
  auto loaded = ssl::LoadState(Cfg.SSL, named->primary);
  // A load error, a missing record, or a state whose SourcePaths is not ok all return the plain
  // resolution unchanged.
  if (loaded.err || !loaded.found || !ssl::SourcePaths(named->primary, loaded.state).ok) return named;
  if (containsSlash(target)) {
    return Fail(errf("as root, ssl sync takes the host certbot renewed, not a domain/service target (%s)", target));
  }
  // Past the slash check, the target is the bare host as it was typed.
  const std::string& host = target;
  if (auto err = checkRenewedLineage(*this, host)) return Fail(err);
  auto holder = hostFileHolder(*this, host);
  if (!holder) return Fail(holder.error());
  const std::string& file = holder->second;
  // Set before Provider() is called, so that call returns the server holding the file rather than
  // the configured one.
  providerOverride = holder->first;
  auto provider = Provider();
  if (!provider) return Fail(provider.error());
  auto t = resolveSSLTarget(host);
  if (!t) return Fail(t.error());
  std::string ref = t->domain + "/" + t->service;
  if (!strfmt::EqualFold(t->primary, host)) {
    return Fail(errf("the record of %s names %s first, not %s; the hook acts only on the host it is given, whose "
                     "record names it first; nothing was synced",
                     ref, t->primary, host));
  }
  // The record may take no name the file does not serve (another host
  // file's above all), nor drop one.
  auto served = provider->ServedNames(file);
  // The primary followed by the aliases, compared with the served names while ignoring case, order
  // and repeats.
  std::vector<std::string> recorded = {t->primary};
  recorded.insert(recorded.end(), t->aliases.begin(), t->aliases.end());
  if (!sameNames(served, recorded)) {
    return Fail(errf("the record of %s names %v, but %s serves %v; the hook takes no name its host file does not "
                     "serve; nothing was synced (publish the names again as the operator: zun host add %s --replace)",
                     ref, recorded, file, served, host));
  }
  // The names as the file spells them: the rewrite serves exactly those.
  t->aliases.clear();
  for (const auto& n : served) {
    if (!strfmt::EqualFold(n, host)) t->aliases.push_back(n);
  }
  return t;
}

// Rewrites the host file from the record through HostModule::writeHostConfig. sslRemove calls it
// after RemoveState, and sslIssueLetsEncrypt calls it before any new state is written, so the file
// can answer the ACME challenge.
Error SSLModule::rewriteHostConfigWithSSL(const std::string& host, const std::string& domain,
                                          const std::string& service, const std::string& svcType,
                                          const std::vector<std::string>& aliases, const std::string& preferred) {
  auto provider = Provider();
  if (!provider) return provider.error();
  auto siteFile = provider->SiteAvailableFile(host);
  if (!siteFile) return siteFile.error();
  return HostModule(*this).writeHostConfig(*provider, host, domain, service, svcType,
                                           proxiedPort(Store, domain, service, svcType), *siteFile, aliases, preferred);
}

// Builds the same parameters writeHostConfig would, then overlays the certificate, key and
// redirect from the given state. The host file can therefore take a pair whose state is not
// written yet. applyNewRecord omits rootPair, so its declared default applies.
Error SSLModule::applyHostConfigWithState(const std::string& host, const std::string& domain,
                                          const std::string& service, const std::string& svcType,
                                          const std::vector<std::string>& aliases, const std::string& preferred,
                                          const ssl::State& state,
                                          const std::pair<std::string, std::string>& rootPair) {
  auto provider = Provider();
  if (!provider) return provider.error();
  auto siteFile = provider->SiteAvailableFile(host);
  if (!siteFile) return siteFile.error();
  auto params = HostModule(*this).buildWriteParams(*provider, host, domain, service, svcType,
                                                   proxiedPort(Store, domain, service, svcType), *siteFile, aliases,
                                                   preferred);
  if (!params) return params.error();
  params->SSLEnabled = true;
  params->SSLCertFile = state.CertFile;
  params->SSLKeyFile = state.KeyFile;
  // Goes through storedForceHTTPS, so a state without a recorded choice falls back per provider.
  params->ForceHTTPS = storedForceHTTPS(state);
  params->RootPairCertSource = rootPair.first;
  params->RootPairKeySource = rootPair.second;
  return HostModule(*this).applyHostParams(*provider, *params);
}

// The host file is applied first and the state written second. A failed apply therefore leaves the
// previous record in place and rolls the certificate pair back.
Error SSLModule::applyNewRecord(const SSLTarget& t, const std::string& svcType, const std::string& preferred,
                                const ssl::State& state, ssl::PairChange* change) {
  Error err = applyHostConfigWithState(t.primary, t.domain, t.service, svcType, t.aliases, preferred, state);
  // ErrNotLoaded does not stop the work. The state is still written, and the error is returned
  // afterwards so the caller can report it.
  if (err && !errors::Is(err, ErrNotLoaded)) {
    // The host file is back as it was; so is the pair it names.
    if (change) {
      // change is null when called from sslRedirect, which changes no certificate files and has
      // nothing to roll back.
      if (auto undo = change->Rollback()) {
        warn("could not put the previous certificate of %s back: %s", t.primary, undo);
      }
    }
    return err;
  }
  // Written only after the host file took the new pair; a write failure takes precedence over an
  // ErrNotLoaded error.
  if (auto werr = ssl::WriteState(Cfg.SSL, t.primary, state)) return werr;
  return err;
}

bool SSLModule::storedForceHTTPS(const ssl::State& state) const {
  // The fallback handed to ForceHTTPSOr is true only when the configured host provider is apache.
  return state.ForceHTTPSOr(Cfg.HostProviderName() == "apache");
}

Result<bool> SSLModule::resolveForceHTTPS(const flags& f, const std::string& provider, const std::string& host) {
  // The flags skip the question. When both are given, --redirect wins.
  if (f.Has("redirect")) return true;
  if (f.Has("no-redirect")) return false;
  // A redirect to a certificate the browser does not trust locks visitors
  // out behind a warning, so only a trusted one on a public name defaults
  // to yes.
  bool trusted = provider == "letsencrypt" || provider == "custom";
  std::string question = strfmt::Sprintf("Redirect http://%s to https?", host);
  // For example, letsencrypt on "shop.example.com" defaults to yes. Self-signed on any host, or
  // letsencrypt on "box.local", defaults to no.
  bool yes = trusted && !isLocalHostname(host) ? confirmYesDefaultYes(question) : confirmYesDefaultNo(question);
  // Failed input overrides whatever answer came back and aborts the action.
  if (auto err = inputFailure()) return Fail(err);
  return yes;
}

void SSLModule::reportRedirect(const std::string& host, bool force) {
  info("HTTP -> HTTPS redirect: %s (change it with `zun ssl redirect %s on|off`)", onOffLabel(force), host);
}

// Creates the webroot, then .well-known, then acme-challenge, each parent before its child, and
// hands each to the operator user. The first failure stops the rest.
Error SSLModule::prepareACMEWebroot() {
  std::string wellKnown = pathutil::Join({Cfg.ACME, ".well-known"});
  for (const auto& dir : {Cfg.ACME, wellKnown, pathutil::Join({wellKnown, "acme-challenge"})}) {
    if (auto err = osutil::EnsureDir(dir)) return err;
    if (auto err = osutil::EnsureOwnedBy(dir, Cfg.OperatorUser)) return err;
  }
  return {};
}

std::string SSLModule::renewHookCommand(const std::string& host) {
  auto exe = osutil::Executable();
  // An empty return means no hook. sslIssueLetsEncrypt passes it on as it is and issues anyway.
  if (!exe || exe->empty()) {
    warn("could not resolve zun's own path; the renewal hook for %s will not be registered", host);
    return "";
  }
  std::string program = *exe;
  // Resolving links makes the check look at the file that would actually run. If resolution fails,
  // the path as reported is kept.
  if (auto real = osutil::RealPath(program)) program = *real;
  // Whoever can change the program would run it as root at the next
  // renewal.
  if (rootstep::NonRootCanChange(program)) {
    warn("%s can be changed by an account other than root, and certbot runs its renewal hook as root; the renewal "
         "hook for %s will not be registered (install zun where only root can change it)",
         program, host);
    return "";
  }
  return renewHookLine(Cfg.ZunHome, program, host);
}

void SSLModule::warnIfRenewalHookMissing(const std::string& host) {
  auto has = ssl::RenewalConfHasRenewHook(host);
  // Stays quiet when the renewal config cannot be read or already has a hook. It warns only when
  // the config was read and lacks one.
  if (!has || *has) return;
  warn("certbot's renewal config for %s has no renewal hook, so renewals will not refresh zun's copy of the "
       "certificate.",
       host);
  info("This happens when the existing certificate was still valid and certbot kept it rather than reissuing.");
  info("Run `zun ssl sync %s` after each renewal, or force a reissue to register the hook.", host);
}

// Fails before copying anything if no owner can be chosen. Otherwise it copies certbot's live
// fullchain.pem and privkey.pem into the store under that owner.
Result<ssl::Copied> SSLModule::copyManagedCertificate(const std::string& host) {
  auto owner = certificateOwner();
  if (!owner) return Fail(owner.error());
  std::string live = ssl::LetsEncryptCertDir(host);
  return ssl::CopyCertificate(Cfg.SSL, host, pathutil::Join({live, "fullchain.pem"}),
                              pathutil::Join({live, "privkey.pem"}), owner->uid, owner->gid);
}

// Returns a host name that still serves this host without a record, or nullopt. A zun host file
// returns the host itself, another file naming it returns that file's host, and a provider that
// cannot be built counts as not served.
std::optional<std::string> SSLModule::servedUnrecorded(const std::string& host) {
  auto provider = Provider();
  if (!provider) return std::nullopt;
  if (!provider->ExistingHostFiles(host).empty()) return host;
  auto naming = provider->OtherFilesNaming(host);
  if (!naming.empty()) return naming.front().host;
  // A file written by hand that names it.
  if (auto exists = provider->HostExists(host); !exists || *exists) return host;
  return std::nullopt;
}

Error SSLModule::removeUnrecordedCertificate(const std::string& typedHost, const flags& f) {
  if (auto err = domainmodel::ValidateDomainName(typedHost)) return err;
  std::string host;
  // Matches store folders ignoring case and keeps the folder's own spelling; the last match wins.
  // For example, typing "A.com" finds folder "a.com".
  for (const auto& folder : ssl::HostsWithFolders(Cfg.SSL)) {
    if (strfmt::EqualFold(folder, typedHost)) host = folder;
  }
  if (host.empty()) return errf("host not found in services.config.json: %s", typedHost);
  // A host file may name the pair: the files go together, with the host.
  if (auto file = servedUnrecorded(host)) {
    return errf("%s is in no service record, but the host file of %s still serves it and may name its certificate; "
                "remove them together with: zun host remove %s",
                host, *file, *file);
  }
  // --yes never deletes certificate files here or in sslRemove; only an explicit yes at the prompt
  // does.
  if (f.Has("yes") || f.Has("y")) {
    info("The certificate files of %s were kept (--yes keeps them); delete them with `zun ssl remove %s` and y, or "
         "with `zun clean`",
         host, host);
    return {};
  }
  bool remove = confirmYesDefaultNo(strfmt::Sprintf("Delete ZUN-managed certificate files for %s?", host));
  if (auto err = inputFailure()) return err;
  if (!remove) {
    info("The certificate files of %s were kept.", host);
    return {};
  }
  if (auto err = ssl::RemoveHostDir(Cfg.SSL, host)) return err;
  ok("Certificate files removed: %s (no service record holds the host)", host);
  return {};
}

// words[0] is the action, and the remaining words hold the target and flags; at least two words
// are needed.
Error SSLModule::cmdSSL(const Words& words, bool jsonMode) {
  if (words.size() < 2) {
    usage();
    return errf("ssl action and host are required");
  }
  const std::string& action = words[0];
  if (!isAction(action)) {
    usage();
    return errf("unknown ssl action: %s", action);
  }
  Words rest(words.begin() + 1, words.end());
  std::string target = positionalArg(rest);
  if (target.empty()) return errf("ssl %s requires a host or domain/service target", action);
  flags f = parseFlags(rest);
  // A certificate folder that no record's host holds any more (left by an
  // earlier removal) is removed by its host's name.
  if (action == "remove" && !containsSlash(target)) {
    // Only a successful lookup with an empty owner takes this path. A lookup error falls through
    // to resolveSSLTarget, which reports it.
    if (auto owner = Store.ResolveHost(target); owner && owner->empty()) return removeUnrecordedCertificate(target, f);
  }
  // As root (certbot's hook) a sync acts on exactly what it is given.
  auto t = action == "sync" && rootstep::IsRoot() ? resolveHookTarget(target) : resolveSSLTarget(target);
  if (!t) return t.error();
  const std::string& host = t->primary;
  std::string svcType = Store.GetServiceType(t->domain, t->service);
  std::string preferred = f.Get("preferred", "");

  // A status speaks of the host it is asked about, not of its service's
  // first one.
  if (action == "status") {
    std::string asked = host;
    if (!containsSlash(target)) {
      if (auto spelled = Store.HostSpelling(target); spelled && !spelled->empty()) asked = *spelled;
    }
    return sslStatus(asked, t->domain, t->service, jsonMode);
  }
  if (action == "sync") return sslSync(host, t->domain, t->service, svcType, t->aliases, preferred);
  if (action == "issue") return sslIssue(*t, svcType, preferred, f);
  if (action == "install") return sslInstall(*t, svcType, f);
  if (action == "redirect") {
    // The on/off word is read from the words after the second one, which follow the target when
    // the target comes right after the action.
    return sslRedirect(*t, svcType, preferred, positionalArg(Words(words.begin() + 2, words.end())));
  }
  if (action == "renew") return sslRenew(host);
  return sslRemove(*t, svcType, f);
}

Error SSLModule::sslIssue(const SSLTarget& t, const std::string& svcType, const std::string& preferred,
                          const flags& f) {
  const std::string& host = t.primary;
  // --provider overrides the configured provider. "none" changes nothing, "custom" points to
  // install, "letsencrypt" takes its own path, and every other normalized name issues a
  // self-signed pair.
  auto provider = ssl::NormalizeProvider(f.Get("provider", Cfg.SSLProviderName()));
  if (!provider) return provider.error();
  if (*provider == "none") {
    ok("SSL skipped: %s", host);
    return {};
  }
  if (*provider == "custom") {
    return errf("use: zun ssl install %s --cert=/path/fullchain.pem --key=/path/privkey.pem", host);
  }
  if (*provider == "letsencrypt") return sslIssueLetsEncrypt(t, svcType, preferred, f);
  auto pair = ssl::IssueSelfSigned(Cfg.SSL, host, t.aliases);
  if (!pair) return pair.error();
  auto redirect = resolveForceHTTPS(f, "self-signed", host);
  if (!redirect) return redirect.error();
  bool force = *redirect;
  // Self-signed and custom records mark renewal as "unsupported"; only the Let's Encrypt record
  // uses "enabled".
  ssl::State state{true, "self-signed", pair->cert, pair->key, "unsupported", force};
  if (auto err = applyNewRecord(t, svcType, preferred, state, &pair->change)) return err;
  ok("Self-signed SSL installed: %s", host);
  reportRedirect(host, force);
  return {};
}

Error SSLModule::sslIssueLetsEncrypt(const SSLTarget& t, const std::string& svcType, const std::string& preferred,
                                     const flags& f) {
  const std::string& host = t.primary;
  // The question comes before anything is touched, so failed input leaves no change. Next come the
  // webroot, the host file serving the challenge, certbot, the copy and the apply.
  auto redirect = resolveForceHTTPS(f, "letsencrypt", host);
  if (!redirect) return redirect.error();
  bool force = *redirect;
  if (auto err = prepareACMEWebroot()) return err;
  if (auto err = rewriteHostConfigWithSSL(host, t.domain, t.service, svcType, t.aliases, preferred)) {
    return errf("could not prepare %s to answer the ACME challenge: %w", host, err);
  }
  std::string hook = renewHookCommand(host);
  // The terms of service count as not agreed when the setting is absent.
  ssl::Registration reg{Cfg.LetsEncryptAgreeTOS.value_or(false), Cfg.LetsEncryptEmail};
  if (auto err = ssl::IssueLetsEncrypt(host, t.aliases, Cfg.ACME, hook, reg)) return err;
  auto copied = copyManagedCertificate(host);
  if (!copied) return copied.error();
  ssl::State state{true, "letsencrypt", copied->cert, copied->key, "enabled", force};
  if (auto err = applyNewRecord(t, svcType, preferred, state, &copied->change)) return err;
  // Runs after the record is applied; a failure here only warns.
  giveCertificateFilesToOperator(host);
  ok("Let's Encrypt SSL installed: %s", host);
  reportRedirect(host, force);
  warnIfRenewalHookMissing(host);
  return {};
}

Error SSLModule::sslInstall(const SSLTarget& t, const std::string& svcType, const flags& f) {
  const std::string& host = t.primary;
  std::string cert = f.Get("cert", ""), key = f.Get("key", "");
  if (cert.empty() || key.empty()) return errf("--cert and --key are required");
  // Stores the pair first, then checks the dates of the operator's source file.
  auto pair = ssl::InstallCustom(Cfg.SSL, host, cert, key);
  if (!pair) return pair.error();
  warnOutsideValidity(cert);
  auto redirect = resolveForceHTTPS(f, "custom", host);
  if (!redirect) return redirect.error();
  bool force = *redirect;
  ssl::State state{true, "custom", pair->cert, pair->key, "unsupported", force};
  // No preferred host is passed for install.
  if (auto err = applyNewRecord(t, svcType, "", state, &pair->change)) return err;
  ok("Custom SSL installed: %s", host);
  reportRedirect(host, force);
  return {};
}

Error SSLModule::sslRedirect(const SSLTarget& t, const std::string& svcType, const std::string& preferred,
                             const std::string& word) {
  const std::string& host = t.primary;
  // Only the exact lower-case words "on" and "off" are accepted.
  if (word != "on" && word != "off") return errf("use: zun ssl redirect %s on|off", host);
  bool choice = word == "on";
  auto loaded = ssl::LoadState(Cfg.SSL, host);
  if (loaded.err) return loaded.err;
  if (!loaded.found) return errf("%s has no certificate on record; run `zun ssl issue %s` first", host, host);
  // Only an explicitly recorded choice equal to the request is a no-op. A state with no recorded
  // choice is always rewritten, even when its fallback already matches.
  if (loaded.state.Recorded() && *loaded.state.ForceHTTPS == choice) {
    info("HTTPS redirect for %s is already %s.", host, word);
    return {};
  }
  loaded.state.SetForceHTTPS(choice);
  if (auto err = applyNewRecord(t, svcType, preferred, loaded.state, nullptr)) return err;
  ok("HTTPS redirect for %s is now %s.", host, word);
  return {};
}

Error SSLModule::sslRenew(const std::string& host) {
  auto loaded = ssl::LoadState(Cfg.SSL, host);
  // A load error or a missing record falls through to the message, like any other provider.
  if (loaded.found && loaded.state.Provider == "letsencrypt") return ssl::RenewLetsEncrypt();
  info("Auto renew is not supported for this SSL provider.");
  return {};
}

Error SSLModule::sslRemove(const SSLTarget& t, const std::string& svcType, const flags& f) {
  const std::string& host = t.primary;
  auto loaded = ssl::LoadState(Cfg.SSL, host);
  bool deleteFiles = false;
  // Without a record there is no prompt and no deletion; the host file is still rewritten without
  // SSL.
  if (loaded.found) {
    if (!f.Has("yes") && !f.Has("y")) {
      deleteFiles = confirmYesDefaultNo(strfmt::Sprintf("Delete ZUN-managed certificate files for %s?", host));
      if (auto err = inputFailure()) return err;
    }
    // Removed before the rewrite. State that is already gone counts as removed.
    if (auto err = ssl::RemoveState(Cfg.SSL, host); err && !errors::IsNotExist(err)) return err;
  }
  if (auto err = rewriteHostConfigWithSSL(host, t.domain, t.service, svcType, t.aliases, "")) return err;
  // Files go only after the host file stops naming them. A failure only warns, because the host
  // file has already changed.
  if (deleteFiles) {
    if (auto err = ssl::RemoveHostDir(Cfg.SSL, host)) {
      warn("could not delete the certificate files for %s: %s", host, err);
    }
  }
  ok("SSL removed from host config: %s", host);
  return {};
}

}  // namespace zun::cliapp

namespace zun::cliapp::sslcmd {
Verdict Run(Context& ctx, const Words& words, bool jsonMode) {
  // Each run builds a fresh SSLModule from the context.
  return Verdict{false, SSLModule(ctx).cmdSSL(words, jsonMode)};
}
}  // namespace zun::cliapp::sslcmd
