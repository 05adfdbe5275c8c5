// The web server of this run and the custom-config reference that every
// host write leaves in the service's folder.
#include "app.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"

namespace zun::cliapp {

Result<hostprovider::Provider> App::Provider() { return hostprovider::New(Cfg.HostProviderName(), Cfg); }

void App::writeCustomConfigScaffold(const hostprovider::Provider& provider, const hostprovider::WriteParams& params) {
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
