// The web server's own view of its sites (nginx -T, apache -t -D
// DUMP_VHOSTS): which server block, or virtual host, it gives a name that
// a client asks for on an address and port.
#include <algorithm>

#include "engine.h"

namespace zun::diagnosis {

namespace {

bool isV6Address(std::string_view addr) { return addr.find(':') != std::string_view::npos; }

// An address as both servers write it, brackets taken off ("[::1]" -> "::1").
std::string bare(std::string_view addr) {
  if (addr.size() >= 2 && addr.front() == '[' && addr.back() == ']') addr = addr.substr(1, addr.size() - 2);
  return std::string(addr);
}

bool isWildcard(const std::string& addr) { return addr == "*" || addr == "0.0.0.0" || addr == "::" || addr.empty(); }

// A name pattern of a server name list against the host: exact (letters
// without case), "*.x" and ".x" for subdomains, "x.*" for any ending.
// 3: exact; 2: wildcard at the start; 1: wildcard at the end; 0: none.
int nameMatch(std::string_view pattern, std::string_view host) {
  if (pattern.empty() || pattern.front() == '~') return 0;  // a regular expression is not judged here
  if (strfmt::EqualFold(pattern, host)) return 3;
  auto endsWith = [&](std::string_view suffix) {
    return host.size() > suffix.size() && strfmt::EqualFold(host.substr(host.size() - suffix.size()), suffix);
  };
  if (pattern.starts_with("*.") && endsWith(pattern.substr(1))) return 2;
  if (pattern.starts_with('.')) {
    if (strfmt::EqualFold(pattern.substr(1), host) || endsWith(pattern)) return 2;
  }
  if (pattern.ends_with(".*")) {
    std::string_view head = pattern.substr(0, pattern.size() - 1);
    if (host.size() > head.size() && strfmt::EqualFold(host.substr(0, head.size()), head)) return 1;
  }
  return 0;
}

struct ListenEntry {
  std::string addr;  // "" for every address
  int port = 80;
  bool v6 = false;
  bool defaultServer = false;
  int line = 0;
  std::string text;  // the directive as written, "listen 127.0.0.1:80;"
};

struct ServerBlock {
  std::string file;
  int line = 0;
  std::vector<ListenEntry> listens;
  std::vector<std::string> names;
};

// "80", "127.0.0.1:80", "*:443", "[::]:80", "[::1]:8080", "localhost"; a
// unix socket is none.
std::optional<ListenEntry> parseListen(const std::vector<std::string>& args) {
  if (args.empty() || args[0].starts_with("unix:")) return std::nullopt;
  ListenEntry e;
  const std::string& where = args[0];
  std::string port = where;
  if (where.starts_with('[')) {
    size_t close = where.find(']');
    if (close == std::string::npos) return std::nullopt;
    e.addr = bare(where.substr(0, close + 1));
    e.v6 = true;
    port = close + 1 < where.size() && where[close + 1] == ':' ? where.substr(close + 2) : "80";
  } else if (size_t colon = where.rfind(':'); colon != std::string::npos) {
    e.addr = where.substr(0, colon);
    port = where.substr(colon + 1);
  } else if (where.find_first_not_of("0123456789") != std::string::npos) {
    e.addr = where;  // an address without a port
    port = "80";
  }
  if (e.addr == "*") e.addr = "";
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  e.port = std::stoi(port);
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "default_server" || args[i] == "default") e.defaultServer = true;
  }
  return e;
}

// The server blocks of the http context of an nginx -T dump, in the order
// nginx defined them.
std::vector<ServerBlock> nginxServers(std::string_view dump) {
  std::vector<ServerBlock> out;
  std::string file;
  int line = 0;
  // Per file: the blocks open at this point, and the directive being read.
  std::vector<std::string> stack;
  std::vector<std::string> words;
  int wordsLine = 0;
  int current = -1;   // the server block being read (index into out)
  size_t depthOfCurrent = 0;
  auto directive = [&](bool opensBlock) {
    if (words.empty()) return;
    const std::string& name = words[0];
    if (opensBlock) {
      bool httpServer = name == "server" && (stack.empty() || stack.back() == "http");
      if (httpServer && current < 0) {
        out.push_back({file, wordsLine, {}, {}});
        current = static_cast<int>(out.size()) - 1;
        depthOfCurrent = stack.size() + 1;
      }
      stack.push_back(name);
    } else if (current >= 0 && stack.size() == depthOfCurrent) {
      std::vector<std::string> args(words.begin() + 1, words.end());
      if (name == "listen") {
        if (auto e = parseListen(args)) {
          e->line = wordsLine;
          e->text = strfmt::Join(words, " ") + ";";
          out[current].listens.push_back(*e);
        }
      } else if (name == "server_name") {
        out[current].names.insert(out[current].names.end(), args.begin(), args.end());
      }
    }
    words.clear();
  };
  size_t i = 0;
  while (i < dump.size()) {
    // A file of the dump begins with its marker line.
    if ((i == 0 || dump[i - 1] == '\n') && dump.substr(i).starts_with("# configuration file ")) {
      size_t end = dump.find('\n', i);
      std::string_view marker = dump.substr(i + 21, (end == std::string_view::npos ? dump.size() : end) - i - 21);
      if (marker.ends_with(':')) marker.remove_suffix(1);
      file = std::string(marker);
      line = 0;
      stack.clear();
      words.clear();
      current = -1;
      i = end == std::string_view::npos ? dump.size() : end + 1;
      ++line;
      continue;
    }
    char c = dump[i];
    if (c == '\n') {
      ++line;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '#') {
      size_t end = dump.find('\n', i);
      i = end == std::string_view::npos ? dump.size() : end;
      continue;
    }
    if (c == ';') {
      directive(false);
      ++i;
      continue;
    }
    if (c == '{') {
      directive(true);
      ++i;
      continue;
    }
    if (c == '}') {
      words.clear();
      if (!stack.empty()) stack.pop_back();
      if (current >= 0 && stack.size() < depthOfCurrent) current = -1;
      ++i;
      continue;
    }
    std::string word;
    if (c == '"' || c == '\'') {
      char quote = c;
      ++i;
      while (i < dump.size() && dump[i] != quote) {
        if (dump[i] == '\\' && i + 1 < dump.size()) ++i;
        if (dump[i] == '\n') ++line;
        word += dump[i++];
      }
      ++i;
    } else {
      while (i < dump.size() && std::string_view(" \t\r\n;{}\"'").find(dump[i]) == std::string_view::npos) {
        word += dump[i++];
      }
    }
    if (words.empty()) wordsLine = line;
    words.push_back(std::move(word));
  }
  return out;
}

// The listen entry of the block that a connection to addr:port reaches;
// exact: by its own address, else by a wildcard of the family.
const ListenEntry* listenFor(const ServerBlock& b, const std::string& addr, int port, bool exact) {
  bool v6 = isV6Address(addr);
  for (const auto& l : b.listens) {
    if (l.port != port) continue;
    if (exact && !l.addr.empty() && bare(l.addr) == addr) return &l;
    if (!exact && isWildcard(l.addr) && l.v6 == v6) return &l;
  }
  return nullptr;
}

}  // namespace

ServedBy nginxServerFor(std::string_view dump, const std::string& addr, int port, const std::string& host) {
  auto blocks = nginxServers(dump);
  // A block without a listen directive listens on every address at 80.
  for (auto& b : blocks) {
    if (b.listens.empty()) b.listens.push_back({"", 80, false, false, 0, ""});
  }
  // The blocks of the most specific address that listens: nginx picks the
  // address first, the name among that address's blocks.
  std::vector<std::pair<const ServerBlock*, const ListenEntry*>> candidates;
  for (bool exact : {true, false}) {
    for (const auto& b : blocks) {
      if (auto l = listenFor(b, addr, port, exact)) candidates.emplace_back(&b, l);
    }
    if (!candidates.empty()) break;
  }
  ServedBy out;
  if (candidates.empty()) return out;
  out.found = true;
  const ServerBlock* best = nullptr;
  int bestRank = 0;
  size_t bestLen = 0;
  for (const auto& [b, l] : candidates) {
    for (const auto& n : b->names) {
      int rank = nameMatch(n, host);
      // Exact names first (the first defined), then the longest wildcard.
      if (rank > bestRank || (rank == bestRank && rank > 0 && rank < 3 && n.size() > bestLen)) {
        best = b;
        bestRank = rank;
        bestLen = n.size();
      }
    }
  }
  if (!best) {
    best = candidates.front().first;
    for (const auto& [b, l] : candidates) {
      if (l->defaultServer) {
        best = b;
        break;
      }
    }
    out.byDefault = true;
  }
  out.file = best->file;
  out.line = best->line;
  return out;
}

ServedBy apacheVhostFor(std::string_view dump, const std::string& addr, int port, const std::string& host) {
  // "<addr>:<port>  is a NameVirtualHost" and its "default server",
  // "port N namevhost <name> (<file>:<line>)", "alias <name>", "wild alias
  // <pattern>" lines; or "<addr>:<port>  <name> (<file>:<line>)" alone.
  struct VHost {
    std::string file;
    int line = 0;
    std::vector<std::string> names;
  };
  struct Section {
    std::string addr;
    std::string listed;  // as apache lists it
    int port = 0;
    std::vector<VHost> hosts;  // the default server first
  };
  std::vector<Section> sections;
  auto where = [](std::string_view text, VHost& v) {
    size_t open = text.rfind(" (");
    size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
    std::string_view loc = text.substr(open + 2, close - open - 2);
    size_t colon = loc.rfind(':');
    if (colon == std::string_view::npos) return false;
    v.file = std::string(loc.substr(0, colon));
    v.line = std::atoi(std::string(loc.substr(colon + 1)).c_str());
    v.names.emplace_back(strfmt::TrimSpace(text.substr(0, open)));
    return true;
  };
  bool inVhosts = false;
  for (const auto& raw : strfmt::Split(dump, "\n")) {
    std::string_view line = raw;
    if (line.starts_with("VirtualHost configuration:")) {
      inVhosts = true;
      continue;
    }
    if (!inVhosts || strfmt::TrimSpace(line).empty()) continue;
    if (line.front() != ' ' && line.front() != '\t') {
      auto fields = strfmt::Fields(line);
      if (fields.empty()) continue;
      size_t colon = fields[0].rfind(':');
      if (colon == std::string::npos || fields[0].find_first_of("/\"") != std::string::npos) {
        inVhosts = false;  // the rest of the dump (ServerRoot:, ...)
        continue;
      }
      Section s;
      s.listed = fields[0];
      s.addr = bare(fields[0].substr(0, colon));
      s.port = std::atoi(fields[0].substr(colon + 1).c_str());
      std::string_view rest = strfmt::TrimSpace(line.substr(fields[0].size()));
      if (!rest.starts_with("is a NameVirtualHost")) {
        VHost v;
        if (where(rest, v)) s.hosts.push_back(std::move(v));
      }
      sections.push_back(std::move(s));
      continue;
    }
    if (sections.empty()) continue;
    std::string_view text = strfmt::TrimSpace(line);
    auto& s = sections.back();
    if (text.starts_with("default server ")) {
      // The first virtual host of the address, named again among the
      // namevhosts that follow.
      continue;
    }
    if (text.starts_with("port ")) {
      size_t at = text.find(" namevhost ");
      VHost v;
      if (at != std::string_view::npos && where(text.substr(at + 11), v)) s.hosts.push_back(std::move(v));
      continue;
    }
    if (s.hosts.empty()) continue;
    if (text.starts_with("alias ")) s.hosts.back().names.emplace_back(strfmt::TrimSpace(text.substr(6)));
    if (text.starts_with("wild alias ")) s.hosts.back().names.emplace_back(strfmt::TrimSpace(text.substr(11)));
  }
  // The virtual hosts of the address itself, else of every address.
  ServedBy out;
  const Section* chosen = nullptr;
  for (bool exact : {true, false}) {
    for (const auto& s : sections) {
      if (s.port != port || s.hosts.empty()) continue;
      bool matches = exact ? (!isWildcard(s.addr) && s.addr != "_default_" && s.addr == addr)
                           : (isWildcard(s.addr) || s.addr == "_default_");
      if (matches) {
        chosen = &s;
        break;
      }
    }
    if (chosen) break;
  }
  if (!chosen) return out;
  out.found = true;
  if (!isWildcard(chosen->addr) && chosen->addr != "_default_") out.boundTo = chosen->listed;
  for (const auto& v : chosen->hosts) {
    for (const auto& n : v.names) {
      bool wild = n.find_first_of("*?") != std::string::npos;
      bool match = wild ? (n.starts_with("*.") && nameMatch(n, host) == 2) : strfmt::EqualFold(n, host);
      if (!match) continue;
      out.file = v.file;
      out.line = v.line;
      return out;
    }
  }
  out.file = chosen->hosts.front().file;
  out.line = chosen->hosts.front().line;
  if (!chosen->hosts.front().names.empty()) out.name = chosen->hosts.front().names.front();
  out.byDefault = true;
  return out;
}

namespace {

// A file name against an include's pattern of '*' and '?' (what the stock
// includes use; a bracket class is taken as written).
bool globMatch(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string_view dirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

}  // namespace

std::string configFileOfCommand(std::string_view commandLine, std::string_view flag) {
  auto words = strfmt::Fields(commandLine);
  std::string file;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == flag && i + 1 < words.size()) {
      file = words[++i];
    } else if (words[i].size() > flag.size() && words[i].starts_with(flag)) {
      file = words[i].substr(flag.size());
    }
  }
  return file.starts_with("/") ? file : "";
}

std::vector<std::string> nginxViewFiles(std::string_view dump) {
  std::vector<std::string> out;
  for (const auto& raw : strfmt::Split(dump, "\n")) {
    std::string_view l = raw;
    if (l.starts_with("# configuration file ") && l.ends_with(":")) out.emplace_back(l.substr(21, l.size() - 22));
  }
  return out;
}

std::optional<IncludeAt> nginxMissingInclude(std::string_view dump, const std::string& enabledDir,
                                             const std::string& fileName) {
  std::string_view dir = enabledDir;
  while (dir.size() > 1 && dir.ends_with('/')) dir.remove_suffix(1);
  std::string mainFile;
  std::string file;
  int n = 0;
  int httpLine = 0;
  for (const auto& raw : strfmt::Split(dump, "\n")) {
    std::string_view l = raw;
    if (l.starts_with("# configuration file ") && l.ends_with(":")) {
      file = std::string(l.substr(21, l.size() - 22));
      if (mainFile.empty()) mainFile = file;
      n = 0;
      continue;
    }
    ++n;
    if (file.empty()) continue;
    std::string_view code = strfmt::TrimSpace(l);
    bool commented = code.starts_with('#');
    while (code.starts_with('#')) code = strfmt::TrimSpace(code.substr(1));
    if (!commented) code = strfmt::TrimSpace(code.substr(0, code.find('#')));
    if (!commented && file == mainFile && httpLine == 0 && code.starts_with("http") &&
        strfmt::TrimSpace(code.substr(4)).starts_with('{')) {
      httpLine = n;
    }
    if (!commented || !code.starts_with("include") || !code.ends_with(';')) continue;
    auto words = strfmt::Fields(code.substr(0, code.size() - 1));
    if (words.size() != 2 || words[0] != "include") continue;
    std::string pattern = words[1];
    // A relative include is read from the main file's folder.
    if (!pattern.starts_with('/')) pattern = std::string(dirOf(mainFile)) + "/" + pattern;
    if (dirOf(pattern) != dir || !globMatch(pattern.substr(pattern.rfind('/') + 1), fileName)) continue;
    return IncludeAt{file, n, std::string(code), true};
  }
  if (mainFile.empty() || httpLine == 0) return std::nullopt;
  return IncludeAt{mainFile, httpLine, "include " + std::string(dir) + "/*;", false};
}

std::optional<ListenTakeover> nginxListenTakesName(std::string_view dump, const std::string& addr, int port,
                                                   const std::string& host) {
  auto blocks = nginxServers(dump);
  for (auto& b : blocks) {
    if (b.listens.empty()) b.listens.push_back({"", 80, false, false, 0, ""});
  }
  auto claims = [&](const ServerBlock& b) {
    return std::any_of(b.names.begin(), b.names.end(), [&](const std::string& n) { return nameMatch(n, host) > 0; });
  };
  std::vector<std::pair<const ServerBlock*, const ListenEntry*>> exact;
  bool claimedOnWildcard = false;
  for (const auto& b : blocks) {
    if (auto l = listenFor(b, addr, port, true)) {
      if (claims(b)) return std::nullopt;  // the address's own blocks give it the name
      exact.emplace_back(&b, l);
    } else if (listenFor(b, addr, port, false) && claims(b)) {
      claimedOnWildcard = true;
    }
  }
  if (exact.empty() || !claimedOnWildcard) return std::nullopt;
  auto chosen = exact.front();
  for (const auto& e : exact) {
    if (e.second->defaultServer) {
      chosen = e;
      break;
    }
  }
  if (chosen.second->line == 0) return std::nullopt;
  return ListenTakeover{chosen.first->file, chosen.first->line, chosen.second->line, chosen.second->text};
}

}  // namespace zun::diagnosis
