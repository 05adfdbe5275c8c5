// The vocabulary every command names things with: host names, slugs, targets,
// domain ids derived from registrable names (a public-suffix subset), domain
// types and the service-type tables. Pure functions, no state.
//
// Invariant: a new domain id, service or profile name (RequireNewSlug) never
// begins with "-", which a command would take for an option, nor is a name
// Windows keeps for a device; paths are built only from names that passed
// these rules.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace zun::domainmodel {

// The five service types, in order (a constant: nothing built at start-up).
inline constexpr std::array<std::string_view, 5> AllTemplates = {"static", "node", "go", "python", "php"};

// The public-suffix subset used to find a host's registrable name.
extern const std::string_view embeddedPSL;

struct pslRule {
  std::vector<std::string> labels;
  bool exception = false;
  bool wildcard = false;
};

bool SlugOK(std::string_view text);
Error RequireSlug(std::string_view text);
// Windows gives these names to devices (CON, PRN, AUX, NUL, COM1-COM9,
// LPT1-LPT9), in any letter case and whatever extension follows: no folder
// or file there can carry one.
bool IsWindowsReservedName(std::string_view name);
// A slug that is to become a new folder or file name (a domain id, a
// service name, a database profile): the slug rule, no "-" first (a
// command would take the name for an option), and no name Windows
// reserves, so that a workspace moves between the builds. Names already on disk keep passing
// RequireSlug, so what exists stays reachable and removable.
Error RequireNewSlug(std::string_view text);
Error ValidateDomainName(std::string_view host);

struct Target {
  std::string Domain;
  std::string Service;  // empty when the target names a domain only
};
Result<Target> ParseTarget(std::string_view target);

int RegistrableLabelCount(std::string_view host);
int registrableLabelCount(const std::vector<std::string>& labels);
std::vector<pslRule> parsePSL(std::string_view text);
bool IsApexDomain(std::string_view host);
std::string RootDomainAliasHost(std::string_view host);

struct HostParts {
  std::string Service;
  std::string Base;
};
Result<HostParts> HostBaseParts(std::string_view host);
Result<std::string> DomainIDFromBase(std::string_view base);

struct DomainService {
  std::string Domain;
  std::string Service;
};
Result<DomainService> HostToDomainService(std::string_view host, std::string_view idOverride);

std::string SuggestDomainTypeForHost(std::string_view host);
Result<std::string> NormalizeDomainType(std::string_view text);

bool IsValidTemplate(std::string_view type);
bool TemplateRequiresNode(std::string_view type);
bool TemplateRequiresGo(std::string_view type);
bool TemplateRequiresPython(std::string_view type);
bool TemplateRequiresPHP(std::string_view type);
bool TemplateRequiresProcessSupervisor(std::string_view type);
bool TemplateRequiresPort(std::string_view type);
std::string ProcessProviderFor(std::string_view type);
std::string DefaultEntryPoint(std::string_view type);

}  // namespace zun::domainmodel
