#include "rootcalls.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace zun::e2e::rootcalls {
namespace {

namespace fs = std::filesystem;

const char* const kTraced =
    "open,openat,openat2,creat,rename,renameat,renameat2,link,linkat,symlink,symlinkat,mkdir,mkdirat,mknod,mknodat,"
    "chmod,fchmodat,chown,lchown,fchownat,unlink,unlinkat,rmdir,setxattr,lsetxattr,truncate,execve,"
    "chdir,fchdir,setuid,setreuid,setresuid,clone,clone3,fork,vfork";

// One record line: "name(args) = result".
struct Call {
  std::string name;
  std::string args;
  std::string result;
};

bool parse(const std::string& line, Call* c) {
  size_t open = line.find('(');
  if (open == std::string::npos || open == 0) return false;
  // The result follows " = ", after the closing parenthesis and the blanks
  // strace pads short calls with.
  size_t eq = line.rfind(" = ");
  if (eq == std::string::npos || eq < open) return false;
  size_t close = line.find_last_not_of(' ', eq);
  if (close == std::string::npos || line[close] != ')' || close < open) return false;
  c->name = line.substr(0, open);
  if (c->name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos) return false;
  c->args = line.substr(open + 1, close - open - 1);
  c->result = line.substr(eq + 3);
  return true;
}

bool succeeded(const Call& c) { return !c.result.empty() && c.result[0] != '-' && c.result[0] != '?'; }

// The arguments, split at the top-level commas (strings and brackets kept
// whole).
std::vector<std::string> split(const std::string& args) {
  std::vector<std::string> out;
  std::string cur;
  int depth = 0;
  bool quoted = false;
  for (size_t i = 0; i < args.size(); ++i) {
    char ch = args[i];
    if (quoted) {
      cur += ch;
      if (ch == '\\' && i + 1 < args.size()) {
        cur += args[++i];
      } else if (ch == '"') {
        quoted = false;
      }
      continue;
    }
    if (ch == '"') quoted = true;
    if (ch == '[' || ch == '{' || ch == '(' || ch == '<') ++depth;
    if (ch == ']' || ch == '}' || ch == ')' || ch == '>') --depth;
    if (ch == ',' && depth == 0) {
      out.push_back(cur);
      cur.clear();
      if (i + 1 < args.size() && args[i + 1] == ' ') ++i;
      continue;
    }
    cur += ch;
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// A quoted path argument as text (strace's escapes undone for the usual
// ones); "" when it is not a string.
std::string unquote(const std::string& arg) {
  if (arg.size() < 2 || arg.front() != '"') return "";
  std::string out;
  size_t end = arg.rfind('"');
  for (size_t i = 1; i < end; ++i) {
    if (arg[i] != '\\' || i + 1 >= end) {
      out += arg[i];
      continue;
    }
    char e = arg[++i];
    if (e == 'n') {
      out += '\n';
    } else if (e == 't') {
      out += '\t';
    } else if (e == 'x' && i + 2 < end) {
      out += static_cast<char>(std::stoi(arg.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += e;
    }
  }
  return out;
}

// The path a descriptor argument names ("3</a/b>", "AT_FDCWD</a>"): the
// part in angle brackets; what is before it, in *kind.
std::string fdPath(const std::string& arg, std::string* kind) {
  size_t lt = arg.find('<');
  *kind = arg.substr(0, lt);
  if (lt == std::string::npos || arg.back() != '>') return "";
  return arg.substr(lt + 1, arg.size() - lt - 2);
}

std::string joined(const std::string& dir, const std::string& name) {
  if (name.starts_with("/")) return name;
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Another account may add, replace or remove entries of the folder (as the
// walk decides it: a sticky folder of root's keeps each entry its
// owner's).
bool othersChange(const std::string& folder) {
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0) return false;
  if (st.st_uid != 0) return true;
  if (st.st_mode & S_ISVTX) return false;
  return (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != 0);
}

// The same for a folder the process held (its working folder, printed by
// name when the call was made): what is at that name now is only known to
// be it while it is still a folder (a racing account may have put a link
// or a pipe there since).
bool heldOthersChange(const std::string& folder) {
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return othersChange(folder);
}

// The first folder above the path that another account can change, "" when
// none is.
std::string changeableAbove(const std::string& path) {
  fs::path p = fs::path(path).lexically_normal();
  for (fs::path up = p.parent_path(); !up.empty(); up = up.parent_path()) {
    if (othersChange(up.string())) return up.string();
    if (up == up.root_path()) break;
  }
  return "";
}

bool kernels(const std::string& path) {
  for (const char* top : {"/proc/", "/sys/", "/dev/"}) {
    if (path.starts_with(top)) return true;
  }
  return path == "/proc" || path == "/sys" || path == "/dev";
}

// A single name (or ".") in the working folder, and whether the call
// follows a link at it.
bool nameInWorkingFolder(const std::string& path) {
  std::string p = path.starts_with("./") ? path.substr(2) : path;
  return !p.empty() && p.find('/') == std::string::npos;
}

bool follows(const std::string& name, const std::vector<std::string>& a) {
  auto has = [&](const std::string& flag) {
    for (const auto& x : a) {
      if (x.find(flag) != std::string::npos) return true;
    }
    return false;
  };
  if (name == "open" || name == "openat" || name == "creat") {
    return !has("O_NOFOLLOW") && !(has("O_CREAT") && has("O_EXCL"));
  }
  if (name == "openat2") return !has("RESOLVE_NO_SYMLINKS");
  if (name == "fchownat") return !has("AT_SYMLINK_NOFOLLOW");
  if (name == "lchown" || name == "lsetxattr") return false;
  if (name == "chmod" || name == "fchmodat" || name == "chown" || name == "setxattr" || name == "truncate" ||
      name == "execve") {
    return true;
  }
  // The entry itself: removals, renames, links, folders and nodes made.
  return false;
}

struct Process {
  unsigned euid = 0;
  std::string cwd;
  // A web server's or php-fpm's own program and what it starts: what it
  // opens is its configuration's to say (the rig's servers read the test's
  // folders), not a step of zun's.
  bool server = false;
};

bool serverProgram(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  for (const char* server : {"nginx", "apache2", "apache2ctl", "apachectl", "httpd", "php-fpm", "systemctl", "service"}) {
    if (name == server || (std::string(server) == "php-fpm" && name.starts_with("php-fpm"))) return true;
  }
  return false;
}

// The path arguments of a call: (descriptor argument or "", path).
std::vector<std::pair<std::string, std::string>> pathsOf(const Call& c, const std::vector<std::string>& a) {
  const std::string& n = c.name;
  auto at = [&](size_t i) { return std::make_pair(i < a.size() ? a[i] : "", i + 1 < a.size() ? a[i + 1] : ""); };
  auto plain = [&](size_t i) { return std::make_pair(std::string(), i < a.size() ? a[i] : ""); };
  if (n == "openat" || n == "openat2" || n == "mkdirat" || n == "mknodat" || n == "fchmodat" || n == "fchownat" ||
      n == "unlinkat") {
    return {at(0)};
  }
  if (n == "renameat" || n == "renameat2" || n == "linkat") return {at(0), at(2)};
  if (n == "symlinkat") return {at(1)};
  if (n == "rename" || n == "link") return {plain(0), plain(1)};
  if (n == "symlink") return {plain(1)};
  return {plain(0)};
}

}  // namespace

bool Recording() {
  const char* v = getenv("ZUN_RECORD_ROOT_CALLS");
  return v && *v;
}

std::vector<std::string> Wrap(const std::string& prefix, const std::string& account,
                              const std::vector<std::string>& argv) {
  // No --seccomp-bpf: it sets no_new_privs, and sudo would run without its
  // rights.
  std::vector<std::string> out = {"strace", "-f", "-ff", "-qq", "-y", "-s", "4096", "-e", "signal=none",
                                  "-e", std::string("trace=") + kTraced, "-o", prefix};
  if (!account.empty()) out.insert(out.end(), {"-u", account});
  out.push_back("--");
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

void EndWithCommand(const std::string& marks, const std::atomic<bool>& over) {
  pid_t command = 0, tracer = 0;
  auto stateOf = [](pid_t pid, pid_t* parent) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat) || stat.rfind(')') == std::string::npos) return 'X';
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    char state = 'X';
    rest >> state >> *parent;
    return state;
  };
  while (!over) {
    if (command == 0) {
      std::ifstream in(marks);
      if (in >> command) {
        pid_t parent = 0;
        if (stateOf(command, &parent) != 'X') tracer = parent;
      }
    } else {
      pid_t parent = 0;
      char state = stateOf(command, &parent);
      if (state == 'X' || state == 'Z') {
        // Killed, the tracer leaves what it traced running untraced; the
        // records of the processes that ended are whole (each is closed
        // when its process ends).
        if (tracer > 1) kill(tracer, SIGKILL);
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<std::string> Violations(const std::string& prefix, unsigned startUID) {
  std::map<long, std::vector<std::string>> lines;
  fs::path dir = fs::path(prefix).parent_path();
  std::string stem = fs::path(prefix).filename().string() + ".";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (!name.starts_with(stem)) continue;
    long pid = std::atol(name.c_str() + stem.size());
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) lines[pid].push_back(line);
    fs::remove(e.path(), ec);
  }
  // Who started whom: the process that none started is the command.
  std::map<long, long> parentOf;
  for (const auto& [pid, text] : lines) {
    for (const auto& line : text) {
      Call c;
      if (!parse(line, &c) || (c.name != "clone" && c.name != "clone3" && c.name != "fork" && c.name != "vfork")) {
        continue;
      }
      long child = std::atol(c.result.c_str());
      if (child > 0) parentOf[child] = pid;
    }
  }
  std::vector<std::string> found;
  std::set<std::string> seen;
  std::map<long, Process> start;
  std::vector<long> todo;
  for (const auto& [pid, text] : lines) {
    if (!parentOf.count(pid)) {
      start[pid] = Process{startUID, ""};
      todo.push_back(pid);
    }
  }
  while (!todo.empty()) {
    long pid = todo.back();
    todo.pop_back();
    Process p = start[pid];
    for (const auto& line : lines[pid]) {
      Call c;
      if (!parse(line, &c)) continue;
      auto a = split(c.args);
      std::string kind;
      for (const auto& arg : a) {
        if (arg.starts_with("AT_FDCWD<")) p.cwd = fdPath(arg, &kind);
      }
      if (c.name == "clone" || c.name == "clone3" || c.name == "fork" || c.name == "vfork") {
        long child = std::atol(c.result.c_str());
        if (child > 0 && lines.count(child)) {
          start[child] = p;
          todo.push_back(child);
        }
        continue;
      }
      if (!succeeded(c)) continue;
      if (c.name == "chdir" && !a.empty()) {
        p.cwd = fs::path(joined(p.cwd, unquote(a[0]))).lexically_normal().string();
        continue;
      }
      if (c.name == "fchdir" && !a.empty()) {
        if (std::string to = fdPath(a[0], &kind); !to.empty()) p.cwd = to;
        continue;
      }
      if (c.name == "setuid" || c.name == "setreuid" || c.name == "setresuid") {
        size_t i = c.name == "setuid" ? 0 : 1;
        if (i < a.size() && a[i] != "-1") p.euid = static_cast<unsigned>(std::stoul(a[i]));
        continue;
      }
      bool wasRoot = p.euid == 0;
      if (c.name == "execve" && !a.empty()) {
        // A program that takes its owner's rights (sudo).
        struct stat st {};
        if (stat(unquote(a[0]).c_str(), &st) == 0 && (st.st_mode & S_ISUID)) p.euid = st.st_uid;
        if (serverProgram(unquote(a[0]))) p.server = true;
      }
      if (!wasRoot || p.server) continue;
      for (const auto& [fdArg, pathArg] : pathsOf(c, a)) {
        std::string path = unquote(pathArg);
        if (path.empty() && pathArg.empty()) continue;
        std::string base = p.cwd;
        if (!fdArg.empty()) {
          std::string folder = fdPath(fdArg, &kind);
          // From a descriptor the run holds: not a call by path.
          if (kind != "AT_FDCWD") continue;
          if (!folder.empty()) base = folder;
        }
        std::string full;
        std::string folder;
        if (path.starts_with("/")) {
          full = fs::path(path).lexically_normal().string();
          if (kernels(full)) continue;
          folder = changeableAbove(full);
        } else {
          // From the working folder, which the process holds: the folders
          // that count are that one and those on the relative way.
          if (path == "." || path == "./" || path.empty()) continue;
          if (nameInWorkingFolder(path) && !follows(c.name, a)) continue;
          if (base.empty()) base = "/";
          full = fs::path(joined(base, path)).lexically_normal().string();
          if (kernels(full)) continue;
          std::string at = base;
          if (heldOthersChange(at)) folder = at;
          fs::path rel = fs::path(path).lexically_normal().parent_path();
          for (const auto& part : rel) {
            if (!folder.empty()) break;
            if (part == "." || part.empty()) continue;
            at = (fs::path(at) / part).lexically_normal().string();
            if (heldOthersChange(at)) folder = at;
          }
        }
        if (folder.empty()) continue;
        std::string said = c.name + " " + full + " (below " + folder + ")";
        if (seen.insert(said).second) found.push_back(said + ": " + line);
      }
    }
  }
  return found;
}

}  // namespace zun::e2e::rootcalls
