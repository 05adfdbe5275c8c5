/*
 * Gives the Unix hosts file's path and the lines its standard form holds, with the machine's name
 * taken from the first of two files that yields one.
 */
#include "hostsfile.h"
#include "osutil/file.h"
#include "strfmt/strfmt.h"

namespace zun::hostsfile {

std::string systemPath() { return "/etc/hosts"; }

// As Debian's installer writes the file: the machine's name (/etc/hostname,
// else the kernel's) on 127.0.1.1.
std::string standardLines() {
  std::string name;
  for (const char* file : {"/etc/hostname", "/proc/sys/kernel/hostname"}) {
    if (auto text = osutil::ReadRegularFile(file, 4096)) {
      auto fields = strfmt::Fields(*text);
      if (!fields.empty()) {
        // Only the first whitespace-separated word is the name; an unreadable or blank file falls
        // through to the next.
        name = fields.front();
        break;
      }
    }
  }
  std::string out = "127.0.0.1\tlocalhost\n";
  if (!name.empty() && name != "localhost") out += "127.0.1.1\t" + name + "\n";
  out += "\n# The following lines are desirable for IPv6 capable hosts\n"
         "::1     localhost ip6-localhost ip6-loopback\n"
         "ff02::1 ip6-allnodes\n"
         "ff02::2 ip6-allrouters\n";
  return out;
}

}  // namespace zun::hostsfile
