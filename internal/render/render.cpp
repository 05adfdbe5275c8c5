/*
 * Fills placeholders in one left-to-right scan: Render copies text up to each "{{", asks
 * placeholderAt whether a key and "}}" follow, then appends the value or copies one brace.
 */
#include "render.h"

namespace zun::render {

namespace {

// The key whose placeholder starts at pos; nullptr when none does.
const Vars::value_type* placeholderAt(std::string_view src, size_t pos, const Vars& vars) {
  for (const auto& kv : vars) {
    const std::string& key = kv.first;
    size_t len = key.size() + 4;
    if (src.size() - pos < len) continue;
    if (src.compare(pos + 2, key.size(), key) == 0 && src.compare(pos + 2 + key.size(), 2, "}}") == 0) return &kv;
  }
  return nullptr;
}

}  // namespace

std::string Render(std::string_view src, const Vars& vars) {
  if (vars.empty()) return std::string(src);
  std::string out;
  out.reserve(src.size());
  size_t pos = 0;
  while (pos < src.size()) {
    size_t open = src.find("{{", pos);
    if (open == std::string_view::npos) break;
    out.append(src.substr(pos, open - pos));
    if (const auto* kv = placeholderAt(src, open, vars)) {
      out.append(kv->second);
      pos = open + kv->first.size() + 4;
    } else {
      out.push_back('{');
      // Stepping one brace lets "{{{A}}}" still match at the second brace, giving "{" + value +
      // "}".
      pos = open + 1;
    }
  }
  out.append(src.substr(pos));
  return out;
}

}  // namespace zun::render
