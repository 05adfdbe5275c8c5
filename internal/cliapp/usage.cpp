/*
 * Keeps the whole usage text as one printf-style template and serves it two ways. Context::usage
 * fills in the product name, the version and the run's environment, workspace root and
 * configuration file, then writes the full text to the error stream. App::commandUsage instead
 * cuts the same template into forms, each a form line with its indented note lines, and prints
 * only those of one command to standard output. Because of this, a form added to kUsage reaches
 * both outputs with no further code.
 */
#include <algorithm>

#include "app.h"
#include "version/version.h"

namespace zun::cliapp {

namespace {

// Filled with the product name, the version, and the environment name,
// workspace root and configuration file of the run.
constexpr const char* kUsage = R"(%s v%s

Usage:
  zun version [--json]
  zun upgrade [--yes]
      (compares this program against the release the download site
      publishes, shows both and installs the newer one after
      confirmation; --yes skips the confirmation)
  zun --version
  zun setup
  zun doctor [--json]
  zun env
  zun clean
  zun reset
  zun create [host]
      (interactive only, no other flags accepted; prompts for service
      type, domain id override, domain type and hosts entry)

  zun domain add <domain-id>
  zun domain remove <domain-id>

  zun path [.|./<path>|<domain>[/<service>]]
      (prints the absolute directory of a domain or service; "." is
      ZUN_HOME itself and "./<path>" is ZUN_HOME/<path>, any subtree;
      meant for scripting with command substitution; with no argument
      a numbered menu, ZUN_HOME first, then every domain and
      domain/service, prints the one selected)
  zun shell-init
      (prints a shell function for the shell's start-up file, installed
      by evaluating the output of "zun shell-init"; afterwards
      "zun goto <domain>[/<service>]" changes into that folder and a
      bare "zun goto" opens the numbered picker)

  zun service add <domain>/<service> [--host=<host>] [--port=<port>] [--entry=<entry-point>] [--service-type=static|node|go|python|php] [--php-version=<version>] [--no-php-pool] [--no-start]
      (php services get their own PHP-FPM pool when exactly one PHP-FPM
      version is detected; --php-version= picks one of several;
      --no-php-pool uses the shared PHP_FPM_ENDPOINT; node, go and
      python services are started after creation unless --no-start)
  zun service remove <domain>/<service> [--cascade] [--yes]
  zun service start <domain>/<service>
  zun service stop <domain>/<service>
  zun service restart <domain>/<service>
  zun service reload <domain>/<service>
      (php services with their own pool only; re-renders the pool from
      .zun/php.ini and .zun/php-fpm.ini, validates it, reloads php-fpm
      and prints what is in force; configuration only, service restart
      restarts the process and host reload re-renders a virtual host)
  zun service status
  zun service logs <domain>/<service> [--lines=100] [--no-follow]
      (follows the log until interrupted; --no-follow prints the last
      lines and ends)
  zun service chown <domain>/<service> [<user>]
      (hands the service's files back to the operator account or to the
      named user; owner only, never the group; needs elevation)

  zun run
      (makes sure every enabled service, and the runtimes and web server
      it needs, is up; offers to register pm2's boot start-up when it
      was never set up; skips a failed service and continues; ends with
      a started/failed summary line)

  zun host add <host> [--target=<domain>/<service>] [--server=nginx|apache] [--replace] [--domain-type=local|public] [--add-hosts|--no-hosts]
  zun host remove <host> [--yes]
  zun host list
  zun host test
  zun host reload
  zun host logs <host> [access|error] [--lines=100]

  zun database add <domain>/<profile> [--label="Label"]
  zun database remove <domain>/<profile>
  zun database backup <domain>/<profile>[/database]

  zun source clone <domain> <git-url>
  zun source clone <domain>/<service> <git-url>
      (a target that already has a source tree is first backed up with
      source backup and then replaced; because replacing the tree would
      also replace .env and .zun, it asks what to do with each before
      doing anything)
  zun source pull <domain> [--stash]
  zun source pull <domain>/<service> [--stash]
  zun source backup <domain> [--gitignore=enable|disable]
  zun source backup <domain>/<service> [--gitignore=enable|disable]

  zun deploy <host|domain/service> [--pull-only] [--no-pull] [--no-restart] [--force] [--stash]
      (for a php service with its own pool also re-renders the pool from
      the service's settings files; an invalid file fails the deploy
      before the tree is touched; an unchanged pool is not reloaded)
  zun rollback <domain>/<service> [--yes]
      (hard-resets the service's source to origin/<branch>, discarding
      uncommitted changes, after a source backup; requires
      domain/service, never a bare domain)

  zun ssl issue <host> [--provider=letsencrypt|self-signed|custom|none] [--preferred=<host>] [--redirect|--no-redirect]
      (asks whether plain HTTP should redirect to HTTPS, offering on for
      a letsencrypt or custom certificate and off for a self-signed one
      or any local host name; --redirect and --no-redirect answer
      without asking)
  zun ssl redirect <host> on|off
      (turns the redirect on or off for a host that already has a
      certificate, without reissuing it)
  zun ssl sync <host> [--skip-if-busy]
      (refreshes zun's own copy of the certificate from certbot's store
      and reloads; registered as certbot's renewal hook; --skip-if-busy
      exits successfully, with an explanation, when the zun command
      whose certbot fired the hook (an issuance zun is still running)
      holds the workspace lock, and waits up to 30 s for any other
      holder, then fails; without the flag a busy lock is reported as
      an error)
  zun ssl renew <host>
  zun ssl status <host> [--json]
  zun ssl remove <host> [--yes]
  zun ssl install <host> --cert=/path/fullchain.pem --key=/path/privkey.pem
  zun info <host|domain/service>
  zun health [--json]
      (fleet-wide sweep of every enabled service: process or pool, port
      and one real HTTP request through the web server, pointing broken
      ones to zun diagnose <target>; read-only; exit status 1 when a
      problem is found)
  --json
      (accepted by the four read-only reports version, doctor, health
      and ssl status and by nothing else; prints one JSON document on
      standard output carrying "schema": 1; the exit status is
      unchanged and the human ERROR line still goes to standard error;
      a failed run prints the error document instead, so standard
      output always holds exactly one document)
  zun diagnose <host|domain/service>
      (read-only root-cause analysis of one service: configuration, DNS,
      web server, certificate expiry, process state, port, HTTP
      reachability, file permissions, disk and logs, then the root
      cause, evidence and fix commands; it never changes anything; exit
      status 1 when a problem is found)

Environment:
  ZUN_ENV=%s
  ZUN_HOME=%s
  Config=%s
)";

}  // namespace

// The five arguments fill kUsage's five %s in order: the name and version in the heading, then the
// ZUN_ENV, ZUN_HOME and Config lines.
void Context::usage() {
  Err->Write(strfmt::Sprintf(kUsage, version::ProductName, version::Version, Cfg.Env, Cfg.ZunHome, Cfg.ConfigFile));
}

namespace {

// The forms of the usage text, each with its note: a form line ("  zun
// ...", "  --json") and the note lines indented below it.
std::vector<std::string> usageForms() {
  // Reads the unfilled template; its %s placeholders all sit in the heading and the Environment
  // block, which lie outside the slice cut below.
  std::string_view text = kUsage;
  // 7 is the length of "Usage:\n", so the slice starts at the first form line; `to` stops before
  // the newline that precedes "Environment:", leaving that block out.
  size_t from = text.find("Usage:\n") + 7;
  size_t to = text.find("\nEnvironment:");
  std::vector<std::string> forms;
  for (const auto& line : strfmt::Split(std::string(text.substr(from, to - from)), "\n")) {
    // The six-space test must come before the two-space one, since a note line also starts with
    // two spaces. A note with no form above it is dropped by the empty check, and blank separator
    // lines match neither branch, so they never reach the output.
    if (line.starts_with("      ") && !forms.empty()) {
      forms.back() += line + "\n";
    } else if (line.starts_with("  ")) {
      // Each piece keeps its own "\n", so joining the chosen forms with "" rebuilds their lines
      // exactly.
      forms.push_back(line + "\n");
    }
  }
  return forms;
}

// Whether a form is one of "zun <words...>": the words, then a blank or
// the end of the form line.
bool formOf(const std::string& form, const std::string& words) {
  // Example: with words "ssl", the form "  zun ssl issue <host> ..." matches because a blank
  // follows the lead. "  zun setup" does not match words "set", because 'u' follows. "  --json"
  // never matches any words, as it lacks "zun ".
  std::string lead = "  zun " + words;
  // The newline case admits forms with no arguments, such as "  zun setup\n" or "  zun run\n".
  return form.starts_with(lead) && (form.size() == lead.size() || form[lead.size()] == ' ' ||
                                    form[lead.size()] == '\n');
}

}  // namespace

// Returns false when it prints nothing, leaving the caller to handle the word. This happens for an
// empty word, the help words, or a command that no form names.
bool App::commandUsage(const std::string& word, const Words& rest) {
  // "-v" maps to the version forms; "--version" is looked up as it stands and, since no form
  // starts with "zun --version ", yields false.
  std::string command = word == "-v" ? "version" : word;
  if (command.empty() || command == "-h" || command == "help" || command == "--help") return false;
  auto forms = usageForms();
  std::vector<std::string> chosen;
  std::copy_if(forms.begin(), forms.end(), std::back_inserter(chosen),
               [&](const std::string& f) { return formOf(f, command); });
  // A command word that no form names prints nothing here.
  if (chosen.empty()) return false;
  // A sub-command named: its forms alone, when the command has it.
  if (!rest.empty() && !rest[0].starts_with("-")) {
    std::vector<std::string> sub;
    std::copy_if(chosen.begin(), chosen.end(), std::back_inserter(sub),
                 [&](const std::string& f) { return formOf(f, command + " " + rest[0]); });
    if (!sub.empty()) chosen = std::move(sub);
  }
  // copy_if keeps kUsage's order, so forms print as they appear in the full text, notes included.
  Out->Write("Usage:\n" + strfmt::Join(chosen, ""));
  return true;
}

}  // namespace zun::cliapp
