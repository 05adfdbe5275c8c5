// The flag reader and the prompts every handler shares.
#include "app.h"

namespace zun::cliapp {

namespace {
// A bare "--" also counts as a flag word, one with an empty name.
bool isFlagWord(const std::string& w) { return w.size() >= 2 && w[0] == '-' && w[1] == '-'; }
}  // namespace

// Flags may sit anywhere among the words. "--a=b=c" splits at the first '=' and gives a = "b=c",
// and a repeated name keeps its last value. "--x" and "--x=1" go to different maps, so Has("x") is
// false for "--x=1".
flags parseFlags(const Words& words) {
  flags f;
  for (const auto& w : words) {
    if (!isFlagWord(w)) continue;
    std::string name = w.substr(2);
    auto eq = name.find('=');
    if (eq != std::string::npos) {
      f.values[name.substr(0, eq)] = name.substr(eq + 1);
    } else {
      f.set[name] = true;
    }
  }
  return f;
}

// A flag given without a value is not found here, so def is returned.
std::string flags::Get(const std::string& key, const std::string& def) const {
  auto it = values.find(key);
  return it == values.end() ? def : it->second;
}

bool flags::Has(const std::string& key) const { return set.count(key) > 0; }

// A single-dash word such as "-f" counts as positional; the result is "" when every word is a
// flag.
std::string positionalArg(const Words& words) {
  for (const auto& w : words) {
    if (!isFlagWord(w)) return w;
  }
  return "";
}

// The prompt goes to Err and the answer is trimmed of surrounding whitespace.
std::string Context::prompt(const std::string& message) {
  Err->Write(message);
  std::string line;
  In->ReadLine(&line);
  return std::string(strfmt::TrimSpace(line));
}

// For example, ("Port", "80") shows "Port [80]: ", and an empty answer gives "80".
std::string Context::promptDefault(const std::string& message, const std::string& def) {
  std::string answer = prompt(strfmt::Sprintf("%s [%s]: ", message, def));
  return answer.empty() ? def : answer;
}

// The check ignores case; anything but y or yes is no, including an empty answer or a failed read.
bool Context::confirmYesDefaultNo(const std::string& message) {
  std::string answer = strfmt::ToLower(prompt(message + " [y/N]: "));
  return answer == "y" || answer == "yes";
}

bool Context::confirmYesDefaultYes(const std::string& message) {
  std::string answer = strfmt::ToLower(prompt(message + " [Y/n]: "));
  // Checked before the empty-means-yes rule, so a failed read does not turn into consent.
  if (inputFailure()) return false;
  return answer.empty() || answer == "y" || answer == "yes";
}

bool Context::confirmConsent(const std::string& message) {
  Err->Write(message + " [Y/n]: ");
  std::string line;
  bool ended = !In->ReadLine(&line);
  // Input that has ended with nothing typed refuses, while a bare Enter consents.
  if (inputFailure() || (ended && line.empty())) return false;
  std::string answer = strfmt::ToLower(strfmt::TrimSpace(line));
  return answer.empty() || answer == "y" || answer == "yes";
}

// Only Y, y, N or n are accepted, not "yes"; any other answer asks again, and a failed read stops
// the loop with false.
bool Context::confirmYN(const std::string& message) {
  while (true) {
    std::string answer = prompt(message + " [Y/n]: ");
    if (inputFailure()) return false;
    if (answer.empty() || answer == "Y" || answer == "y") return true;
    if (answer == "N" || answer == "n") return false;
    Err->Write("Please answer Y, y, N, or n.\n");
  }
}

Error Context::requireTyped(const std::string& message, const std::string& word) {
  std::string answer = prompt(message);
  if (auto err = inputFailure()) return err;
  // The match is exact and case-sensitive after trimming; anything else gives "cancelled".
  if (answer == word) return {};
  return errors::New("cancelled");
}

}  // namespace zun::cliapp
