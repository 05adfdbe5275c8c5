/*
 * Checks and classifies the names the tool works with: slugs that become folder and file names,
 * host names, "domain/service" targets and domain types. It also finds a host's registrable name
 * from a small embedded public-suffix list, then turns that name into a domain id and a service
 * name, and maps each service type to its runtime needs. Every function here is stateless, and
 * registrableLabelCount parses embeddedPSL again on each call. IsApexDomain and HostBaseParts both
 * rest on registrableLabelCount, and HostToDomainService chains HostBaseParts with
 * DomainIDFromBase.
 */
#include "names.h"

#include "strfmt/strfmt.h"

namespace zun::domainmodel {

const std::string_view embeddedPSL =
    "// Minimal subset of the Public Suffix List for apex-domain detection.\n"
    "// Supports normal, wildcard and exception rule syntax.\n"
    "com\n"
    "net\n"
    "org\n"
    "test\n"
    "th\n"
    "co.th\n"
    "ac.th\n"
    "go.th\n"
    "or.th\n"
    "uk\n"
    "co.uk\n"
    "au\n"
    "com.au\n"
    "jp\n"
    "co.jp\n"
    "ck\n"
    "*.ck\n"
    "!www.ck\n";

namespace {

// Appended to the errors for localhost and single-label names, so the message ends with a
// suggested replacement.
const char* const kUseLocalOrPublic =
    ". Use a local domain such as app.test or a public domain such as app.example.com";

// ASCII only, and uppercase fails, so callers lower-case first wherever letter case should not
// matter.
bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ^[a-z0-9]([a-z0-9-]*[a-z0-9])?$
bool labelOK(std::string_view label) {
  // The first and last characters must be a letter or digit, and a hyphen may appear only inside.
  // A single character such as "a" passes.
  if (label.empty() || !isLowerAlnum(label.front()) || !isLowerAlnum(label.back())) return false;
  for (char c : label) {
    if (!isLowerAlnum(c) && c != '-') return false;
  }
  return true;
}

// ^[0-9]+$
bool digitsOnly(std::string_view s) {
  // An empty part is rejected, so "1..2.3" is not taken for an address.
  if (s.empty()) return false;
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// ^[0-9]+(\.[0-9]+){3}$
bool ipv4Like(std::string_view s) {
  auto parts = strfmt::Split(s, ".");
  if (parts.size() != 4) return false;
  for (const auto& p : parts) {
    if (!digitsOnly(p)) return false;
  }
  return true;
}

// Joins labels[from..] with dots. When from is at or past the end the result is "", and the PSL
// match compares against that.
std::string joinLabels(const std::vector<std::string>& labels, size_t from) {
  std::string out;
  for (size_t i = from; i < labels.size(); ++i) {
    if (i > from) out += '.';
    out += labels[i];
  }
  return out;
}

}  // namespace

// Looser than labelOK: a leading or trailing hyphen passes here, and RequireNewSlug adds the
// leading-hyphen check.
bool SlugOK(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!isLowerAlnum(c) && c != '-') return false;
  }
  return true;
}

Error RequireSlug(std::string_view text) {
  if (SlugOK(text)) return {};
  return Errorf("invalid slug '%s'. Use lowercase a-z, 0-9 and hyphen only", text);
}

bool IsWindowsReservedName(std::string_view name) {
  // Only the part before the first dot is compared, so "Con.txt" reduces to "con". With no dot,
  // find gives npos and the whole name is kept.
  std::string base = strfmt::ToLower(name.substr(0, name.find('.')));
  // The system drops trailing blanks before it compares ("nul .txt").
  while (!base.empty() && base.back() == ' ') base.pop_back();
  if (base == "con" || base == "prn" || base == "aux" || base == "nul") return true;
  // Accepts "com1" to "com9" and "lpt1" to "lpt9". "com0" and "com10" are not reserved.
  return base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) && base[3] >= '1' && base[3] <= '9';
}

Error RequireNewSlug(std::string_view text) {
  // The slug rule runs first, so text is non-empty before front() is read.
  if (auto err = RequireSlug(text)) return err;
  // Every command would read such a name as an option ("--help").
  if (text.front() == '-') return Errorf("invalid name '%s': a name must not begin with '-'", text);
  if (!IsWindowsReservedName(text)) return {};
  return Errorf("invalid name '%s': Windows reserves it for a device (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9), "
                "so no folder or file there can carry it. Choose another name",
                text);
}

// Checks run on a lower-cased copy, but errors quote the host as given. For example
// "App.Example.com" passes.
Error ValidateDomainName(std::string_view host) {
  if (host.empty()) return errors::New("domain name is required");
  std::string lower = strfmt::ToLower(host);
  if (lower == "localhost") return Errorf("unsupported domain name: %s%s", host, kUseLocalOrPublic);
  // The colon test also catches IPv6 literals and host:port forms.
  if (ipv4Like(lower) || lower.find(':') != std::string::npos) {
    return Errorf("IP addresses are not supported as ZUN host names: %s", host);
  }
  if (lower.size() > 253) return Errorf("domain name is too long: %s", host);
  if (lower.find('.') == std::string::npos) return Errorf("invalid domain name: %s%s", host, kUseLocalOrPublic);
  // After this no edge label can be empty, and a "a..b" middle gap fails labelOK below.
  if (lower.front() == '.' || lower.back() == '.') return Errorf("invalid domain name: %s", host);
  auto labels = strfmt::Split(lower, ".");
  for (const auto& label : labels) {
    if (label.size() > 63 || !labelOK(label)) return Errorf("invalid domain name: %s", host);
  }
  // A numeric top label is rejected, so "app.123" is not a host name.
  if (digitsOnly(labels.back())) return Errorf("invalid domain name: %s", host);
  return {};
}

// "blog/api" gives Domain blog and Service api. "blog" and "blog/" both leave Service empty, which
// skips its check. "a/b/c" fails, because "b/c" is not a slug.
Result<Target> ParseTarget(std::string_view target) {
  if (target.empty()) return Fail(errors::New("target is required"));
  Target t;
  auto slash = target.find('/');
  t.Domain = std::string(target.substr(0, slash));
  if (slash != std::string_view::npos) t.Service = std::string(target.substr(slash + 1));
  if (auto err = RequireSlug(t.Domain)) return Fail(err);
  if (!t.Service.empty()) {
    if (auto err = RequireSlug(t.Service)) return Fail(err);
  }
  return t;
}

std::vector<pslRule> parsePSL(std::string_view text) {
  std::vector<pslRule> rules;
  for (const auto& raw : strfmt::Split(text, "\n")) {
    std::string_view line = strfmt::TrimSpace(raw);
    if (line.empty() || line.starts_with("//")) continue;
    pslRule rule;
    if (line.front() == '!') {
      rule.exception = true;
      line.remove_prefix(1);
    }
    rule.labels = strfmt::Split(strfmt::ToLower(line), ".");
    rule.wildcard = !rule.labels.empty() && rule.labels.front() == "*";
    rules.push_back(std::move(rule));
  }
  return rules;
}

int registrableLabelCount(const std::vector<std::string>& labels) {
  size_t n = labels.size();
  std::vector<pslRule> rules = parsePSL(embeddedPSL);
  const pslRule* exception = nullptr;
  const pslRule* longest = nullptr;
  for (const auto& rule : rules) {
    size_t k = rule.labels.size();
    // A host shorter than the rule cannot match, so a bare "ck" skips "*.ck".
    if (n < k) continue;
    bool match = rule.wildcard ? joinLabels(labels, n - (k - 1)) == joinLabels(rule.labels, 1)
                               : joinLabels(labels, n - k) == joinLabels(rule.labels, 0);
    if (!match) continue;
    if (rule.exception) {
      if (!exception) exception = &rule;
    } else if (!longest || k > longest->labels.size()) {
      longest = &rule;
    }
  }
  // An exception rule's public suffix is one label shorter than the rule.
  if (exception) return static_cast<int>(exception->labels.size());
  // The count can exceed the label count: "co.uk" gives 3. Callers compare the count
  // (IsApexDomain) or clamp it (HostBaseParts).
  if (longest) return static_cast<int>(longest->labels.size()) + 1;
  return 2;
}

// Does no validation, so any text gets a count. Letter case and a trailing dot are ignored.
int RegistrableLabelCount(std::string_view host) {
  if (host.ends_with(".")) host.remove_suffix(1);
  auto labels = strfmt::Split(strfmt::ToLower(host), ".");
  return registrableLabelCount(labels);
}

bool IsApexDomain(std::string_view host) {
  if (ValidateDomainName(host)) return false;
  std::string_view h = host;
  if (h.ends_with(".")) h.remove_suffix(1);
  auto labels = strfmt::Split(strfmt::ToLower(h), ".");
  return static_cast<int>(labels.size()) == registrableLabelCount(labels);
}

std::string RootDomainAliasHost(std::string_view host) {
  if (!IsApexDomain(host)) return "";
  return "www." + std::string(host);
}

// For "api.example.co.uk": n=4 and b=3, so Base is "example.co.uk" and Service is "api". Only the
// first label becomes Service ("a.b.example.com" gives "a"), and an apex host gets "www". Parts
// keep their original case.
Result<HostParts> HostBaseParts(std::string_view host) {
  auto parts = strfmt::Split(host, ".");
  size_t n = parts.size();
  if (n < 2) return Fail(Errorf("cannot resolve domain from host: %s", host));
  size_t b = std::min(n, static_cast<size_t>(RegistrableLabelCount(host)));
  HostParts out;
  out.Base = joinLabels(parts, n - b);
  out.Service = b < n ? parts.front() : "www";
  return out;
}

// Reverses the labels and joins them with "-", so "example.co.uk" becomes "uk-co-example". Fewer
// than two labels, or any empty label, is an error.
Result<std::string> DomainIDFromBase(std::string_view base) {
  auto labels = strfmt::Split(base, ".");
  bool anyEmpty = false;
  for (const auto& l : labels) anyEmpty = anyEmpty || l.empty();
  if (labels.size() < 2 || anyEmpty) return Fail(Errorf("cannot resolve base domain from: %s", base));
  std::string id;
  for (size_t i = labels.size(); i > 0; --i) {
    if (!id.empty()) id += '-';
    id += labels[i - 1];
  }
  return id;
}

// A non-empty idOverride replaces only the derived id. The service still comes from the host, and
// HostBaseParts errors still apply.
Result<DomainService> HostToDomainService(std::string_view host, std::string_view idOverride) {
  auto parts = HostBaseParts(host);
  if (!parts) return Fail(parts.error());
  DomainService out;
  out.Service = parts->Service;
  if (!idOverride.empty()) {
    out.Domain = std::string(idOverride);
    return out;
  }
  auto id = DomainIDFromBase(parts->Base);
  if (!id) return Fail(id.error());
  out.Domain = *id;
  return out;
}

// Case-insensitive suffix test: "App.TEST" is local. A bare "test" lacks the leading dot and is
// public.
std::string SuggestDomainTypeForHost(std::string_view host) {
  std::string lower = strfmt::ToLower(host);
  for (const char* suffix : {".test", ".localhost", ".local"}) {
    if (lower.ends_with(suffix)) return "local";
  }
  return "public";
}

// Empty input gives an empty type, not an error. Only the listed exact spellings are accepted, so
// "Dev" fails.
Result<std::string> NormalizeDomainType(std::string_view text) {
  if (text.empty()) return std::string();
  for (const char* w : {"local", "Local", "LOCAL", "dev", "development"}) {
    if (text == w) return std::string("local");
  }
  for (const char* w : {"public", "Public", "PUBLIC"}) {
    if (text == w) return std::string("public");
  }
  return Fail(Errorf("invalid domain type: %s. Use local or public", text));
}

// Exact, case-sensitive match against AllTemplates.
bool IsValidTemplate(std::string_view type) {
  for (const auto& t : AllTemplates) {
    if (type == t) return true;
  }
  return false;
}

bool TemplateRequiresNode(std::string_view type) { return type == "node"; }
bool TemplateRequiresGo(std::string_view type) { return type == "go"; }
bool TemplateRequiresPython(std::string_view type) { return type == "python"; }
bool TemplateRequiresPHP(std::string_view type) { return type == "php"; }

// Node, go and python services run as supervised processes. Static and php do not.
bool TemplateRequiresProcessSupervisor(std::string_view type) {
  return TemplateRequiresNode(type) || TemplateRequiresGo(type) || TemplateRequiresPython(type);
}

bool TemplateRequiresPort(std::string_view type) { return TemplateRequiresProcessSupervisor(type); }

// "pm2" for supervised types, "" for the rest.
std::string ProcessProviderFor(std::string_view type) {
  return TemplateRequiresProcessSupervisor(type) ? "pm2" : "";
}

// "static" and unknown types get "".
std::string DefaultEntryPoint(std::string_view type) {
  if (type == "node") return "app.js";
  if (type == "go") return "app";
  if (type == "python") return "app.py";
  if (type == "php") return "public/index.php";
  return "";
}

}  // namespace zun::domainmodel
