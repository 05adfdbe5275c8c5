// zun path and zun shell-init: moving around the workspace from a shell.
#include "app.h"
#include "cliapp/path.h"
#include "cliapp/path_internal.h"
#include "domainmodel/names.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"

namespace zun::cliapp {

namespace {

// A picker entry: label is the menu text, and dir is what gets printed when that entry is chosen.
struct pathOption {
  std::string label;
  std::string dir;
};

// The cd has to happen inside the user's shell, which a child process cannot change, so goto runs
// "command zun path" (command skips this function and so avoids recursion) and cd's to whatever it
// prints. The "|| return $?" keeps zun's failure status, and every other subcommand passes
// straight through.
constexpr const char* kShellIntegration = R"SH(# zun shell integration
# Add this line to ~/.bashrc or ~/.zshrc:
#   eval "$(zun shell-init)"
# Then:
#   zun goto <domain>            cd to ZUN_HOME/domains/<domain>
#   zun goto <domain>/<service>  cd to ZUN_HOME/domains/<domain>/<service>
#   zun goto .                   cd to ZUN_HOME
#   zun goto ./<path>            cd to ZUN_HOME/<path> (for example ./logs)
#   zun goto                     numbered menu (ZUN_HOME first, then every
#                                domain and domain/service); cd to the one
#                                picked
zun() {
    if [ "$1" = "goto" ]; then
        shift
        local _zun_dir
        _zun_dir="$(command zun path "$@")" || return $?
        cd "$_zun_dir" || return $?
    else
        command zun "$@"
    fi
}
)SH";

// At most 9 digits keeps n below 1,000,000,000, so n * 10 cannot overflow an int. Signs and spaces
// are rejected, leading zeros are accepted ("007" gives 7), and *out is written only on success.
bool wholeNumber(const std::string& s, int* out) {
  if (s.empty() || s.size() > 9) return false;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  *out = n;
  return true;
}

// A cleaned relative path that leads out of the folder it is joined to:
// up and out, rooted, or (on Windows) on a drive of its own, "C:x" too.
bool escapesRoot(const std::string& rest) {
  // Checking for ".." plus a separator rather than a bare ".." prefix keeps a name such as "..x"
  // inside the root, while ".." and "../x" escape.
  const std::string up = std::string("..") + pathutil::Separator;
  return rest == ".." || rest.starts_with(up) || rest.starts_with(pathutil::Separator) || pathutil::IsAbs(rest) ||
         (pathutil::Separator == '\\' && !pathutil::windows::VolumeName(rest).empty());
}

}  // namespace

Error PathModule::cmdPath(const Words& words) {
  bool pick = false;
  std::string target;
  for (const auto& w : words) {
    if (w == "--pick") {
      pick = true;
      continue;
    }
    // Only --pick is a flag; any other dash word is rejected instead of being taken as a target,
    // and a second target is an error.
    if (!w.empty() && w[0] == '-') return errf("unknown flag: %s (usage: zun path [--pick] [<domain>[/<service>]])", w);
    if (!target.empty()) return errf("usage: zun path [--pick] [<domain>[/<service>]]");
    target = w;
  }
  if (pick && !target.empty()) return errf("--pick and an explicit <domain>[/<service>] target are mutually exclusive");
  // No target means the menu, whether or not --pick was given.
  if (target.empty()) return pathPick();

  std::string dir;
  if (target == ".") {
    dir = Cfg.ZunHome;
  } else if (target.starts_with("./")) {
    // Cleaning runs before the escape check, so "./a/../../x" becomes "../x" and is refused.
    std::string rest = pathutil::Clean(target.substr(2));
    if (escapesRoot(rest)) {
      return errf("path escapes ZUN_HOME: %s", target);
    }
    // When cleaning leaves ".", as with "./logs/..", the result is ZUN_HOME itself rather than a
    // join with ".".
    dir = rest == "." ? Cfg.ZunHome : pathutil::Join({Cfg.ZunHome, rest});
  } else {
    auto t = domainmodel::ParseTarget(target);
    if (!t) return t.error();
    dir = t->Service.empty() ? pathutil::Join({Store.DomainsDir, t->Domain}) : Store.ServiceDir(t->Domain, t->Service);
  }
  auto info = osutil::Stat(dir);
  if (!info) {
    // Only a missing folder gets the hint. Other stat errors are returned as they are, and a plain
    // file is refused below.
    if (errors::IsNotExist(info.error())) {
      return errf("no such directory: %s (check `zun domain add` / `zun service add`, or the spelling)", dir);
    }
    return info.error();
  }
  if (!info->isDir) return errf("not a directory: %s", dir);
  // The folder and its newline are the only output on stdout, and the shell function's "$(...)"
  // captures exactly that.
  return Out->Write(dir + "\n");
}

// ZUN_HOME comes first. Each non-hidden domain folder follows, with its non-hidden service folders
// right after it, in ReadDir order. A domain whose folder cannot be read is listed without
// services.
Error PathModule::pathPick() {
  auto entries = osutil::ReadDir(Store.DomainsDir);
  if (!entries) return entries.error();
  std::vector<pathOption> options = {{"ZUN_HOME (" + Cfg.ZunHome + ")", Cfg.ZunHome}};
  for (const auto& e : *entries) {
    if (!e.isDir || e.name.starts_with(".")) continue;
    std::string domainDir = pathutil::Join({Store.DomainsDir, e.name});
    options.push_back({e.name, domainDir});
    auto services = osutil::ReadDir(domainDir);
    if (!services) continue;
    for (const auto& s : *services) {
      if (!s.isDir || s.name.starts_with(".")) continue;
      options.push_back({e.name + "/" + s.name, pathutil::Join({domainDir, s.name})});
    }
  }
  // The width is the digit count of the entry total, so with 12 entries " 1)" lines up with "12)".
  int width = static_cast<int>(std::to_string(options.size()).size());
  std::string menu = "\n";
  for (size_t i = 0; i < options.size(); ++i) menu += strfmt::Sprintf("  %*d) %s\n", width, i + 1, options[i].label);
  // The menu goes to stderr so that stdout carries only the chosen path for the shell function.
  Err->Write(menu);
  int count = static_cast<int>(options.size());
  while (true) {
    std::string answer = prompt(strfmt::Sprintf("Select 1-%d (Enter to cancel): ", count));
    if (answer.empty()) return errf("cancelled");
    int n = 0;
    if (wholeNumber(answer, &n) && n >= 1 && n <= count) {
      return Out->Write(options[static_cast<size_t>(n - 1)].dir + "\n");
    }
    Err->Write(strfmt::Sprintf("Pick a number between 1 and %d.\n", count));
    // The check comes after the message, so a last unterminated answer is still judged. Without
    // it, a closed input would keep re-prompting forever.
    if (In->AtEnd()) return errf("cancelled");
  }
}

Error PathModule::cmdShellInit(const Words& words) {
  // The script is printed word for word; any argument is an error, so nothing can alter it.
  if (!words.empty()) return errf("usage: zun shell-init (takes no arguments; eval its output in your shell rc file)");
  return Out->Write(kShellIntegration);
}

}  // namespace zun::cliapp

namespace zun::cliapp::pathcmd {
Verdict Run(Context& ctx, const Words& words, bool) { return {false, PathModule(ctx).cmdPath(words)}; }
Verdict ShellInit(Context& ctx, const Words& words, bool) { return {false, PathModule(ctx).cmdShellInit(words)}; }
}  // namespace zun::cliapp::pathcmd
