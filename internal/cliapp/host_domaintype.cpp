// The domain-type step of host add: whether a host is a local development
// name (reached through a loopback line in the hosts file, offered here) or
// a public one (DNS must point at this machine), and the closing note.
#include "app.h"
#include "cliapp/host_internal.h"
#include "domainmodel/names.h"
#include "hostsfile/hostsfile.h"
#include "osutil/osutil.h"

namespace zun::cliapp {

Result<hostWizardResult> HostModule::runHostDomainWizard(const std::string& host, const std::string& domain,
                                                         const std::string& service, const std::string& requestedType,
                                                         const std::string& hostsMode) {
  if (auto err = domainmodel::ValidateDomainName(host)) return Fail(err);
  auto requested = domainmodel::NormalizeDomainType(requestedType);
  if (!requested) return Fail(requested.error());
  bool withService = !domain.empty() && !service.empty();
  std::string chosen;
  std::string stored = withService ? Store.ServiceDomainType(domain, service) : "";
  if (!stored.empty()) {
    auto normalized = domainmodel::NormalizeDomainType(stored);
    if (!normalized) return Fail(normalized.error());
    chosen = *normalized;
    ok("Domain Type already configured: %s", chosen);
  } else if (!requested->empty()) {
    chosen = *requested;
  } else {
    auto answer = promptDomainType(domainmodel::SuggestDomainTypeForHost(host));
    if (!answer) return Fail(answer.error());
    chosen = *answer;
  }

  hostWizardResult result;
  if (chosen == "local") {
    auto local = configureLocalHostsEntry(host, hostsMode);
    if (!local) return Fail(local.error());
    result = *local;
  } else {
    info("Public domain selected. Make sure DNS points to this server.");
    result = {"public", "", false};
  }
  if (withService) {
    if (auto err = Store.SetServiceDomainMetadata(domain, service, result.DomainType, result.HostsEntry)) {
      return Fail(err);
    }
  }
  return result;
}

Result<std::string> HostModule::promptDomainType(const std::string& defaultType) {
  Err->Write("\nDomain Type\n\n1. Local Development\n2. Public Domain\n\n");
  std::string def = defaultType == "local" ? "1" : "2";
  std::string answer = prompt(strfmt::Sprintf("Choose domain type [%s]: ", def));
  if (auto err = inputFailure()) return Fail(err);
  if (answer.empty()) answer = def;
  if (answer == "1" || answer == "Local" || answer == "local") return std::string("local");
  if (answer == "2" || answer == "Public" || answer == "public") return std::string("public");
  return Fail(errf("invalid domain type: %s", answer));
}

Result<hostWizardResult> HostModule::configureLocalHostsEntry(const std::string& host, const std::string& hostsMode) {
  std::string entry = "127.0.0.1 " + host;
  // A hosts file that cannot be read counts as not listing the host. An
  // entry that sends the name elsewhere is no entry for this machine: zun's
  // block is written again with the loopback address.
  auto address = hostsfile::EntryAddress(host);
  bool elsewhere = address && !address->empty() && !isLoopback(*address);
  if (address && !address->empty() && !elsewhere) {
    ok("hosts entry already exists: %s", entry);
    return hostWizardResult{"local", entry, false};
  }
  if (elsewhere) warn("the hosts file sends %s to %s, not to this machine", host, *address);
  if (hostsMode == "summary") return hostWizardResult{"local", entry, false};
  auto manual = [&] {
    warn("Add this manually:");
    Out->Write("  " + entry + "\n");
    return hostWizardResult{"local", "", false};
  };
  if (hostsMode == "no") return manual();
  if (hostsMode != "yes") {
    Out->Write("\nAdd local hosts entry?\n" + entry + "\n");
    if (!confirmYesDefaultYes("Requires sudo/Administrator.")) {
      if (auto err = inputFailure()) return Fail(err);
      return manual();
    }
  }
  const std::string hint(osutil::kSudoHint);
  if (!rootstep::IsRoot()) warn("Not running elevated (%s). Attempting to write the hosts file anyway.", hint);
  if (auto err = hostsfile::Add(host)) return Fail(errf("cannot add hosts entry (%s): %w", hint, err));
  // A line of the operator's before zun's block still wins the lookup.
  if (auto now = hostsfile::EntryAddress(host); now && !now->empty() && !isLoopback(*now)) {
    return Fail(errf("the hosts file %s still sends %s to %s on a line outside zun's block: remove that line",
                     hostsfile::Path(), host, *now));
  }
  ok("hosts entry added");
  return hostWizardResult{"local", entry, true};
}

void HostModule::domainTypeSummaryNote(const hostWizardResult& result, const std::string& host) {
  if (result.DomainType == "local") {
    Out->Write(strfmt::Sprintf("Hosts Entry : %s\n", result.HostsEntry.empty() ? "127.0.0.1 " + host : result.HostsEntry));
  } else if (result.DomainType == "public") {
    Out->Write("DNS Note    : Make sure DNS points to this server.\n");
  }
}

}  // namespace zun::cliapp
