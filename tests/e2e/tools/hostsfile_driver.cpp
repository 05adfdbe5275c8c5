// Test driver for the hosts-file block (no command reaches all of it yet):
//   add <host> | remove <host> | list | exists <host> | remove-all
// Operations are separated by "--" and run in one process.
#include <vector>

#include "driver_common.h"
#include "hostsfile/hostsfile.h"

using namespace zun;

namespace {

Error runOp(const std::vector<std::string>& op) {
  const std::string& name = op.at(0);
  if (name == "add") return hostsfile::Add(op.at(1));
  if (name == "remove") return hostsfile::Remove(op.at(1));
  if (name == "remove-all") return hostsfile::RemoveAll();
  if (name == "list") {
    auto hosts = hostsfile::ListHosts();
    if (!hosts) return hosts.error();
    for (const auto& h : *hosts) driver::out.Write(h + "\n");
    return {};
  }
  if (name == "exists") {
    auto found = hostsfile::EntryExists(op.at(1));
    if (!found) return found.error();
    driver::out.Write(*found ? "yes\n" : "no\n");
    return {};
  }
  return errors::New("unknown operation " + name);
}

}  // namespace

int main(int argc, char** argv) { return driver::RunOps(argc, argv, runOp); }
