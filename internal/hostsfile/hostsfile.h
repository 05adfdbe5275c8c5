// The program's managed block in the system hosts file (ZUN_HOSTS_FILE,
// default /etc/hosts): loopback entries of local host names between two marker
// lines, the rest of the file left as the operator wrote it.
//
// Entry points: Add, Remove, RemoveAll, ListHosts, EntryAddress (the address
// the first matching line gives, so a caller can tell a line outside the block
// that wins), LinesNaming (every line naming a host, with its number and
// whether the block holds it).
//
// Invariants: the file is read only as a regular file of at most 64 MiB and
// written through a privileged atomic write keeping its line ends; a host is
// one entry whatever its letter case.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace zun::hostsfile {

inline constexpr std::string_view StartMarker = "# >>> ZUN-HOSTS >>>";
inline constexpr std::string_view EndMarker = "# <<< ZUN-HOSTS <<<";

// ZUN_HOSTS_FILE when set and not empty, else systemPath().
std::string Path();
// The system's own hosts file: /etc/hosts on unix; on Windows
// %SystemRoot%\System32\drivers\etc\hosts (SystemRoot "C:\Windows" when unset).
std::string systemPath();

// The lines the system's own hosts file holds as the system installs it
// (unix: localhost, this machine's own name, the IPv6 names; "" where the
// system names localhost itself). A system hosts file Add creates starts
// with them: without them the machine loses localhost.
std::string standardLines();

Result<bool> EntryExists(const std::string& host);
// The address of the first line that names the host, the one the resolver
// answers with; "" when no line names it.
Result<std::string> EntryAddress(const std::string& host);
// A line that names the host: its number (from 1), its text, the address
// it gives and whether it lies inside a block of zun's (which Add writes
// again).
struct HostLine {
  int number = 0;
  std::string text;
  std::string address;
  bool managed = false;
};
Result<std::vector<HostLine>> LinesNaming(const std::string& host);
Error Add(const std::string& host);
Error Remove(const std::string& host);
Result<std::vector<std::string>> ListHosts();
Error RemoveAll();

// The hosts of the first block, and the text with every block cut out.
struct ParsedBlock {
  std::set<std::string> hosts;
  std::string rest;
  std::string eol;  // the first block's line end; empty without a block
};
ParsedBlock parseBlockHosts(std::string_view text);
std::vector<std::string> sortedKeys(const std::set<std::string>& hosts);

}  // namespace zun::hostsfile
