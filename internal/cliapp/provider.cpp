// The web server of this run and the custom-config reference that every
// host write leaves in the service's folder.
#include "app.h"
#include "cliapp/host_internal.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"

namespace zun::cliapp {

Result<hostprovider::Provider> Context::Provider() {
  return ProviderNamed(providerOverride.empty() ? Cfg.HostProviderName() : providerOverride);
}

Result<hostprovider::Provider> Context::ProviderNamed(const std::string& name) {
  auto provider = hostprovider::New(name, Cfg);
  if (provider && !provider->IgnoredSettings.empty() && ignoredSettingsTold.insert(name).second) {
    std::string rootFile = config::RootSettingsFile();
    warn("%s runs as root here (its site folder %s is root's): ignored %s of this account's settings; what it reads, "
         "writes or runs comes only from root's own settings%s or the system's defaults",
         name, provider->SitesAvailable(), strfmt::Join(provider->IgnoredSettings, ", "),
         rootFile.empty() ? std::string() : " (" + rootFile + ")");
  }
  if (provider) {
    // A host file of an earlier version, which carries no mark, is this
    // workspace's when its records hold the host under the target it names
    // and it names that service's folder here.
    provider->RecordedServiceDir = [this](const std::string& host, const std::string& target) -> std::string {
      auto found = Store.ResolveHost(host);
      if (!found || found->empty() || *found != target) return "";
      auto t = domainmodel::ParseTarget(target);
      return t ? Store.ServiceDir(t->Domain, t->Service) : "";
    };
  }
  return provider;
}

void HostModule::writeCustomConfigScaffold(const hostprovider::Provider& provider,
                                           const hostprovider::WriteParams& params) {
  if (params.CustomConfigBaseDir.empty()) return;
  std::string dir = pathutil::Join({params.CustomConfigBaseDir, provider.Name});
  if (auto err = osutil::EnsureDir(dir)) {
    warn("could not create custom-config dir %s: %s", dir, err);
    return;
  }
  auto block = provider.RenderServiceConfig(params);
  if (!block) {
    warn("could not render reference custom-config: %s", block.error());
    return;
  }
  std::string path = pathutil::Join({dir, "default.conf.example"});
  std::string text = hostprovider::renderCustomConfigExample(provider.Name, dir, *block,
                                                            provider.CustomConfigCopied(params));
  if (auto err = osutil::WriteFileAtomic(path, text, 0644)) {
    warn("could not write reference custom-config %s: %s", path, err);
  }
}

}  // namespace zun::cliapp
