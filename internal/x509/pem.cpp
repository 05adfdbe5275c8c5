#include "pem.h"

namespace zun::x509 {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// The type named by a "-----BEGIN <type>-----" line; false when the line
// is not one.
bool beginType(std::string_view line, std::string_view* type) {
  if (!line.starts_with(kBegin) || !line.ends_with(kDashes) || line.size() < kBegin.size() + kDashes.size()) {
    return false;
  }
  *type = line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size());
  return true;
}

std::string_view trimEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string> pemBodies(std::string_view pem, std::string_view type) {
  std::vector<std::string_view> lines;
  for (size_t at = 0; at <= pem.size();) {
    size_t nl = pem.find('\n', at);
    if (nl == std::string_view::npos) nl = pem.size();
    lines.push_back(trimEnd(pem.substr(at, nl - at)));
    at = nl + 1;
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view name;
    if (!beginType(lines[i], &name)) continue;
    std::string end = std::string(kEnd) + std::string(name) + std::string(kDashes);
    std::string body;
    bool headers = false;
    size_t j = i + 1;
    for (; j < lines.size() && lines[j] != end; ++j) {
      if (lines[j].find(':') != std::string_view::npos) headers = true;
      for (char c : lines[j]) {
        if (c != ' ' && c != '\t') body += c;
      }
    }
    if (j == lines.size()) break;  // no end line: nothing further is a block
    if (name == type && !headers) out.push_back(std::move(body));
    i = j;
  }
  return out;
}

}  // namespace zun::x509
