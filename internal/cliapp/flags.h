// The words of one command and the flag reader every handler shares.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zun::cliapp {

using Words = std::vector<std::string>;

// Parsed flags of one handler: "--name" is set, "--name=value" has a value.
class flags {
 public:
  std::string Get(const std::string& key, const std::string& def) const;
  bool Has(const std::string& key) const;
  bool Any() const { return !values.empty() || !set.empty(); }

  std::map<std::string, std::string> values;
  std::map<std::string, bool> set;
};

flags parseFlags(const Words& words);
std::string positionalArg(const Words& words);

}  // namespace zun::cliapp
