// zun setup: the wizard that prepares the machine and the workspace. It
// asks for the environment, the workspace root, the web server, the default
// certificate provider and the PHP-FPM endpoint, changing the run's Config
// in place; nothing is written before the operator confirms the summary.
#include <algorithm>

#include "app.h"
#include "cliapp/create_internal.h"
#include "cliapp/host_internal.h"
#include "cliapp/setup.h"
#include "cliapp/setup_internal.h"
#include "cliapp/ssl_internal.h"
#include "cliapp/workspace_tree.h"
#include "hostprovider/provider.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "phpfpm/phpfpm.h"

namespace zun::cliapp {

namespace {

// The version a web server's program reports, without its label.
std::string serverVersion(const std::string& program, std::string_view label) {
  std::string v = osutil::RunVersion(program, {"-v"});
  if (strfmt::HasPrefix(v, label)) v.erase(0, label.size());
  return v;
}

// A whole number from 1 to max as typed; 0 for anything else.
size_t menuChoice(const std::string& answer, size_t max) {
  if (answer.empty() || answer.size() > 9) return 0;
  size_t n = 0;
  for (char c : answer) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n >= 1 && n <= max ? n : 0;
}

// Whether a typed value can be saved in the configuration file and read
// back unchanged: "#" starts a comment there, and a control byte (NUL above
// all) would name another path to the system than the one saved.
bool savable(const std::string& value) {
  for (unsigned char c : value) {
    if (c == '#' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

Error SetupModule::cmdSetup(const Words& words, const std::function<Error()>& createFirstWebsite) {
  if (!words.empty()) return errf("unknown option for zun setup: %s", words[0]);

  bool configExisted = osutil::Stat(Cfg.ConfigFile).has_value();
  const std::string recordedWebServer = Cfg.HostProvider;
  const std::string recordedSSL = Cfg.SSLProvider;
  const std::string recordedEndpoint = Cfg.PHPFPMEndpoint;

  Out->Write("ZUN Setup Wizard\n================\n\n");
  if (auto err = setupWorkspaceRoot(configExisted)) return err;
  if (auto err = setupWebServer(configExisted, recordedWebServer)) return err;
  // Leaving a web server: the hosts zun publishes there move to the new
  // one, or the change is refused now, before anything is written.
  const std::string leftServer = configExisted && Cfg.HostProvider != recordedWebServer &&
                                         (recordedWebServer == "nginx" || recordedWebServer == "apache")
                                     ? recordedWebServer
                                     : "";
  if (!leftServer.empty()) {
    if (auto err = checkServerSwitch(leftServer, Cfg.HostProvider)) return err;
  }
  setupSSL(configExisted, recordedSSL);
  setupPHP(recordedEndpoint);
  if (!savable(Cfg.PHPFPMEndpoint)) {
    return errf("PHP-FPM endpoint must not contain '#' or control characters: %q", Cfg.PHPFPMEndpoint);
  }
  WorkspaceTree(*this).setupOperatorAccount();
  printSetupSummary();
  if (!confirmYesDefaultYes("Proceed with setup?")) return errf("setup cancelled");

  // The move comes before the configuration names the new server: a move
  // the new server refuses leaves both servers and the configuration as
  // they were.
  std::optional<hostprovider::Provider> oldServer;
  std::vector<std::string> unserved;
  if (!leftServer.empty()) {
    if (auto err = moveHostsOff(leftServer, &oldServer, &unserved)) return err;
  }
  if (auto err = writeWorkspace()) return err;

  std::optional<hostprovider::Provider> server;
  if (Cfg.HostProvider != "skip") {
    if (auto provider = Provider()) server = *provider;
    if (server && server->Binary().found) setupServerSteps(*server);
  }
  // Nothing of zun's stays live on a server zun no longer manages, also
  // where an earlier switch was stopped before it cleared the old one.
  if (oldServer) {
    if (auto err = retireServer(*oldServer, server ? &*server : nullptr)) return err;
  }
  if (auto err = retireOtherServers(server ? &*server : nullptr, leftServer)) return err;
  if (!unserved.empty()) {
    return errf("the hosts moved from %s to %s, but not every one is answered by its site: %s (zun diagnose <host> "
                "names the cause)",
                leftServer, Cfg.HostProvider, strfmt::Join(unserved, "; "));
  }

  if (!confirmYesDefaultNo("Would you like to create your first website? (y to run zun create)")) return {};
  return createFirstWebsite();
}

Error SetupModule::setupWorkspaceRoot(bool configExisted) {
  const std::string recordedEnv = Cfg.Env;
  const std::string recordedRoot = Cfg.ZunHome;
  std::string envDefault = configExisted && recordedEnv == "production" ? "1" : "2";
  Cfg.Env = promptDefault("Select Environment (1=Production, 2=Development)", envDefault) == "1" ? "production"
                                                                                                  : "development";

  std::string defaultRoot = config::DefaultZunHome(Cfg.Env);
  std::string customLabel = configExisted ? strfmt::Sprintf("2=Custom: %s", recordedRoot) : "2=Custom";
  std::string rootAnswer = promptDefault(
      strfmt::Sprintf("Select ZUN_HOME (1=Default: %s, %s)", defaultRoot, customLabel), configExisted ? "2" : "1");
  std::string root = defaultRoot;
  if (rootAnswer == "2") {
    if (dirExists(recordedRoot)) {
      root = recordedRoot;
      ok("Using existing ZUN_HOME: %s", root);
    } else {
      warn("Recorded ZUN_HOME not found on disk: %s", recordedRoot);
      root = promptDefault("Enter ZUN_HOME", recordedRoot);
    }
  }
  // A relative root would name another workspace in every folder zun is
  // run from.
  if (!pathutil::IsAbs(root)) return errf("ZUN_HOME must be an absolute path: %s", root);
  if (!savable(root)) return errf("ZUN_HOME must not contain '#' or control characters: %q", root);

  Cfg.ZunHome = root;
  Cfg.Domains = pathutil::Join({root, "domains"});
  Cfg.Backups = pathutil::Join({root, "backups"});
  Cfg.Configs = pathutil::Join({root, "configs"});
  Cfg.Logs = pathutil::Join({root, "logs"});
  Cfg.SSL = pathutil::Join({root, "ssl"});
  Cfg.ACME = pathutil::Join({Cfg.SSL, "acme"});
  Store.DomainsDir = Cfg.Domains;
  return {};
}

void SetupModule::printSetupSummary() {
  std::string phpLine;
  if (!Cfg.PHPEnabled) {
    phpLine = "php not installed";
  } else if (!Cfg.PHPFPMEndpoint.empty()) {
    phpLine = Cfg.PHPFPMEndpoint;
  } else if (auto versions = phpfpm::DetectVersions(); !versions.empty()) {
    // php services get pools of their own and pass their runtime check.
    phpLine = "per-service pools (PHP-FPM " + phpVersionNumbers(versions) + ")";
  } else {
    phpLine = "not configured (PHP services will fail preflight)";
  }
  Out->Write(strfmt::Sprintf(
      "\nSetup Summary\n=============\nenvironment  : %s\nZUN_HOME     : %s\nhost_provider: %s\n"
      "ssl_provider : %s\nphp_fpm      : %s\nconfig       : %s\n\n",
      Cfg.Env, Cfg.ZunHome, Cfg.HostProvider, Cfg.SSLProvider, phpLine, Cfg.ConfigFile));
}

Error SetupModule::moveHostsOff(const std::string& leftServer, std::optional<hostprovider::Provider>* oldServer,
                                std::vector<std::string>* unserved) {
  // Before the first step: a run stopped anywhere on the way leaves the
  // mark by which the next setup or clean clears the server left.
  // Both servers are named: only they can hold what the change left.
  const bool earlier = osutil::Lstat(serverSwitchMark()).has_value();
  Error marked = osutil::MkdirAll(Cfg.Configs, 0755);
  if (!marked) {
    marked = osutil::WriteFileAtomic(serverSwitchMark(), leftServer + " " + Cfg.HostProvider + "\n", 0644);
  }
  if (marked) return errf("cannot record the change of web server, so nothing changed: %w", marked);
  // A change refused before the configuration names the new server left
  // nothing on it; a mark from an earlier stopped change stays.
  auto refused = [&](Error err) {
    if (!earlier) {
      if (auto e = osutil::Remove(serverSwitchMark()); e && !errors::IsNotExist(e)) warn("%s", e);
    }
    return err;
  };
  if (auto from = ProviderNamed(leftServer)) {
    if (Cfg.HostProvider != "skip") {
      auto to = Provider();
      if (!to) return refused(to.error());
      if (auto err = moveHosts(*from, *to, unserved)) return refused(err);
    }
    *oldServer = *from;
  }
  return {};
}

Error SetupModule::writeWorkspace() {
  if (auto err = Cfg.Save()) return err;
  if (auto err = WorkspaceTree(*this).applyOperatorAccount()) return err;
  auto priorOwners = WorkspaceTree(*this).treeOwnerUIDs();
  if (auto err = WorkspaceTree(*this).ensureRootDirs()) return err;
  if (auto err = WorkspaceTree(*this).alignTreeOwnership(priorOwners)) return err;
  ok("Config written: %s", Cfg.ConfigFile);
  ok("ZUN_HOME ready: %s", Cfg.ZunHome);
  return {};
}

Error SetupModule::setupWebServer(bool configExisted, const std::string& recordedWebServer) {
  std::string def = "3";
  if (configExisted && recordedWebServer == "nginx") def = "1";
  if (configExisted && recordedWebServer == "apache") def = "2";
  while (true) {
    hostprovider::BinaryPath programs[2];
    const char* names[2] = {"nginx", "apache"};
    for (int i = 0; i < 2; ++i) {
      auto provider = hostprovider::New(names[i], Cfg);
      if (provider) programs[i] = provider->Binary();
    }
    std::string nginxVersion =
        programs[0].found ? serverVersion(programs[0].path, "nginx version: ") : "not installed";
    std::string apacheVersion =
        programs[1].found ? serverVersion(programs[1].path, "Server version: ") : "not installed";
    Out->Write(strfmt::Sprintf("\nSelect Web Server Provider\n1. nginx : %s\n2. apache : %s\n3. skip\n", nginxVersion,
                               apacheVersion));
    if (!programs[0].found && !programs[1].found) {
      info("nginx/apache not installed. Install one, then re-run zun setup, or choose skip.");
    }
    std::string answer = promptDefault("Choose", def);
    int chosen;
    if (answer == "1" || answer == "nginx") {
      chosen = 0;
    } else if (answer == "2" || answer == "apache") {
      chosen = 1;
    } else if (answer == "3" || answer == "skip") {
      Cfg.HostProvider = "skip";
      return {};
    } else {
      return errf("invalid web server provider: %s", answer);
    }
    if (programs[chosen].found) {
      Cfg.HostProvider = names[chosen];
      return {};
    }
    warn("%s is not installed.", names[chosen]);
    // Once the input has ended every repetition reads the default again;
    // when that names a missing server the question would never end.
    if (In->AtEnd() && def != "3") {
      int fallback = def == "1" ? 0 : 1;
      if (!programs[fallback].found) return errf("%s is not installed.", names[fallback]);
    }
  }
}

void SetupModule::setupSSL(bool configExisted, const std::string& recordedSSL) {
  std::string certbot = osutil::Which("certbot");
  std::string openssl = osutil::Which("openssl");
  bool usable = letsEncryptUsable(!certbot.empty(), Cfg.HostProvider);
  std::string opensslVersion = openssl.empty() ? "not installed" : osutil::RunVersion(openssl, {"version"});
  std::string certbotVersion = certbot.empty() ? "not installed" : osutil::RunVersion(certbot, {"--version"});
  Out->Write(strfmt::Sprintf("\nDefault SSL Provider\n1. self-signed : %s\n2. letsencrypt : %s%s\n3. skip/none\n",
                             opensslVersion, certbotVersion, usable ? "" : " (not available)"));

  std::string def = Cfg.Env == "production" ? "2" : "1";
  if (configExisted) {
    if (recordedSSL == "none" || recordedSSL == "skip") def = "3";
    if (recordedSSL == "letsencrypt") def = "2";
    if (recordedSSL == "self-signed") def = "1";
  }
  std::string answer = promptDefault("Choose", def);
  if (answer == "2" || answer == "letsencrypt") {
    if (usable) {
      Cfg.SSLProvider = "letsencrypt";
      return;
    }
    warn(
        "letsencrypt is not available here (needs certbot, a non-Windows OS, and host_provider=nginx or apache). "
        "Falling back to self-signed.");
    Cfg.SSLProvider = "self-signed";
  } else if (answer == "3" || answer == "none" || answer == "skip") {
    Cfg.SSLProvider = "none";
  } else {
    Cfg.SSLProvider = "self-signed";
  }
}

void SetupModule::setupPHP(const std::string& recordedEndpoint) {
  Out->Write("\nPHP / PHP-FPM\n");
  std::string php = osutil::Which("php");
  if (php.empty()) {
    Out->Write("php     : not installed\n");
    info("PHP not installed -- skipping PHP-FPM setup. Install PHP and re-run zun setup if you plan to host PHP "
         "sites.");
    Cfg.PHPEnabled = false;
    return;
  }
  Cfg.PHP = {php, osutil::RunVersion(php, {"--version"})};
  Cfg.PHPEnabled = true;
  Out->Write(strfmt::Sprintf("php     : %s\n", Cfg.PHP.Version));
  std::string fpmConf;
  std::string fpm = setupPHPFPMProgram(&fpmConf);
  if (chooseDetectedEndpoint(fpm, fpmConf)) return;
  askPHPFPMEndpoint(recordedEndpoint);
}

std::string SetupModule::setupPHPFPMProgram(std::string* fpmConf) {
  // The php-fpm the per-service pools use (the newest installation the
  // pool detection finds, which doctor lists too); else one by its plain
  // name, also in the sbin folders an ordinary account's search path lacks.
  std::string fpm;
  for (const auto& v : phpfpm::DetectVersions()) {
    if (!v.FPMBin.empty()) {
      fpm = v.FPMBin;
      *fpmConf = pathutil::Join({pathutil::Dir(v.PoolDir), "php-fpm.conf"});
      break;
    }
  }
  if (fpm.empty()) fpm = osutil::FindSystemProgram("php-fpm");
  if (!fpm.empty()) {
    Cfg.PHPFPM = {fpm, osutil::RunVersion(fpm, {"--version"})};
    Out->Write(strfmt::Sprintf("php-fpm : %s\n", Cfg.PHPFPM.Version));
  } else {
    Out->Write("php-fpm : not installed\n");
  }
  return fpm;
}

namespace {

// Listen addresses offered as they would be stored: a bare port is one on
// every address, loopback's among them; what is no endpoint is not offered.
std::vector<std::string> offeredEndpoints(const std::vector<std::string>& addrs) {
  std::vector<std::string> offered;
  for (const auto& addr : addrs) {
    bool port = !addr.empty() && addr.find_first_not_of("0123456789") == std::string::npos;
    std::string ep = hostprovider::EndpointFromText(port ? "127.0.0.1:" + addr : addr);
    if (!ep.empty() && std::find(offered.begin(), offered.end(), ep) == offered.end()) offered.push_back(ep);
  }
  return offered;
}

}  // namespace

bool SetupModule::chooseDetectedEndpoint(const std::string& fpm, const std::string& fpmConf) {
  auto [endpoint, found] = hostprovider::PHPFPMEndpoint(Cfg);
  // A recorded value that is no endpoint (an answer an earlier setup took
  // as typed) is neither offered nor kept.
  if (found && hostprovider::EndpointFromText(endpoint).empty()) found = false;
  if (found) {
    if (confirmYesDefaultYes(strfmt::Sprintf("Detected PHP-FPM endpoint: %s. Use it?", endpoint))) {
      Cfg.PHPFPMEndpoint = endpoint;
      return true;
    }
    return false;
  }
  auto addrs = hostprovider::DetectListenAddrs(Cfg.PHPFPM.Bin);
  // php-fpm's own test names its configuration only to an account that
  // may open its logs (Debian's are root's); the detected installation's
  // master configuration is where that test would point.
  if (addrs.empty() && !fpmConf.empty() && Cfg.PHPFPM.Bin == fpm) {
    addrs = hostprovider::listenAddrsFromConfig(fpmConf);
  }
  addrs = offeredEndpoints(addrs);
  if (addrs.empty()) {
    warn("No PHP-FPM endpoint found at the usual unix socket locations or in php-fpm's own config.");
    return false;
  }
  std::string menu = "Detected PHP-FPM listen address(es):\n";
  for (size_t i = 0; i < addrs.size(); ++i) menu += strfmt::Sprintf("%d. %s\n", i + 1, addrs[i]);
  menu += strfmt::Sprintf("%d. Enter manually\n", addrs.size() + 1);
  Out->Write(menu);
  if (size_t n = menuChoice(promptDefault("Choose", "1"), addrs.size())) {
    Cfg.PHPFPMEndpoint = addrs[n - 1];
    return true;
  }
  return false;
}

void SetupModule::askPHPFPMEndpoint(const std::string& recordedEndpoint) {
  const std::string recorded = hostprovider::EndpointFromText(recordedEndpoint);
  // Only an endpoint is stored: anything else is asked for again (the end
  // of input answers with the default, which is one or nothing).
  while (true) {
    std::string answer = promptDefault(
        "Enter PHP-FPM endpoint (unix:/path/to.sock or host:port), or leave blank to configure later", recorded);
    Cfg.PHPFPMEndpoint = hostprovider::EndpointFromText(answer);
    if (answer.empty() || !Cfg.PHPFPMEndpoint.empty()) return;
    warn("not a PHP-FPM endpoint: %q (a socket as unix:/path/to.sock, or host:port)", answer);
  }
}

}  // namespace zun::cliapp

namespace zun::cliapp::setupcmd {
Verdict Run(Context& ctx, const Words& words, bool) {
  // create is still reached through the run's App, which ctx is.
  return Verdict{false, SetupModule(ctx).cmdSetup(words, [&] { return CreateModule(ctx).cmdCreate({}); })};
}
}  // namespace zun::cliapp::setupcmd
