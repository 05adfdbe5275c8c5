// The host-name rule of certificates, the same on every platform.
#include <algorithm>

#include "x509.h"

namespace zun::x509 {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool matches(std::string_view pattern, std::string_view host) {
  std::string p = lower(pattern), h = lower(host);
  // A fully qualified name's final dot changes nothing.
  if (!p.empty() && p.back() == '.') p.pop_back();
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (p.empty() || h.empty()) return false;
  if (!p.starts_with("*.")) return p == h;
  std::string_view rest = std::string_view(p).substr(2);
  // A wildcard stands for one label, never for a public suffix's parent.
  if (rest.find('.') == std::string_view::npos) return false;
  size_t dot = h.find('.');
  if (dot == 0 || dot == std::string::npos) return false;
  return std::string_view(h).substr(dot + 1) == rest;
}

}  // namespace

std::vector<std::string> CoveredNames(const Names& names) {
  if (!names.dns.empty()) return names.dns;
  if (names.commonName.empty()) return {};
  return {names.commonName};
}

bool Covers(const std::vector<std::string>& names, std::string_view host) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return matches(n, host); });
}

std::string NameMismatch(const std::vector<std::string>& covered, const std::string& host) {
  if (Covers(covered, host)) return "";
  std::string list;
  for (const auto& n : covered) list += (list.empty() ? "" : ", ") + n;
  return "the certificate is for " + (list.empty() ? std::string("no name") : list) + ", not " + host;
}

}  // namespace zun::x509
