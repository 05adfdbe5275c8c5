// The catch-all site: the default domain with its "web" service and pages,
// and the default host file that serves them for names no host file
// carries.
#include "impl.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "render/render.h"
#include "strfmt/strfmt.h"
#include "templates/templates.h"

namespace zun::hostprovider {

const std::string_view defaultIndexHTML = R"(<!doctype html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <title>Application Not Found</title>
  <link rel="stylesheet" href="/assets/app.css">
</head>
<body>
  <main>
    <h1>Application Not Found</h1>
    <p>This host is not configured on this ZUN server.</p>
  </main>
</body>
</html>
)";

const std::string_view defaultAppCSS = R"(:root {
  color-scheme: light dark;
  --bg: #f4f5f7;
  --card: #ffffff;
  --text: #1f2328;
  --muted: #59636e;
}
html, body { height: 100%; margin: 0; }
body {
  display: flex;
  align-items: center;
  justify-content: center;
  background: var(--bg);
  color: var(--text);
  font-family: system-ui, Arial, sans-serif;
}
main {
  width: 720px;
  max-width: calc(100vw - 48px);
  padding: 32px 40px;
  border-radius: 12px;
  background: var(--card);
}
h1 { margin: 0 0 0.75rem; font-size: 24px; }
p { margin: 0; color: var(--muted); }
@media (prefers-color-scheme: dark) {
  :root { --bg: #0d1117; --card: #161b22; --text: #e6edf3; --muted: #8d96a0; }
}
)";

namespace {

constexpr const char* kDomain = kDefaultDomain;
constexpr const char* kService = kDefaultService;

// Written only when a stat says it does not exist, so an edited page stays.
Error writePageIfMissing(const std::string& path, std::string_view content) {
  auto info = osutil::Stat(path);
  if (info || !errors::IsNotExist(info.error())) return {};
  return osutil::WriteFile(path, content, 0644);
}

}  // namespace

Result<std::string> EnsureDefaultDomain(const domainmodel::Store& store, const std::string& backupsDir,
                                        const std::string& logsDir) {
  if (auto err = store.MakeDomainFiles(kDomain)) return Fail(err);
  std::string serviceDir = store.ServiceDir(kDomain, kService);
  std::string publicDir = pathutil::Join({serviceDir, "public"});
  for (const auto& dir : {serviceDir, publicDir, pathutil::Join({publicDir, "assets"}),
                          pathutil::Join({backupsDir, kDomain, "source"}),
                          pathutil::Join({backupsDir, kDomain, "database"}), pathutil::Join({logsDir, kDomain})}) {
    if (auto err = osutil::EnsureDir(dir)) return Fail(err);
  }
  if (auto err = writePageIfMissing(pathutil::Join({publicDir, "index.html"}), defaultIndexHTML)) return Fail(err);
  if (auto err = writePageIfMissing(pathutil::Join({publicDir, "assets", "app.css"}), defaultAppCSS)) {
    return Fail(err);
  }
  auto services = store.LoadServices(kDomain);
  if (!services) return Fail(services.error());
  if (!services->FindService(kService)) {
    domainmodel::Service web;
    web.Name = kService;
    web.Enabled = true;
    web.Type = "static";
    web.PublicPath = "public";
    web.DocumentRoot = "public";
    services->Services.push_back(std::move(web));
    if (auto err = store.SaveServices(*services)) return Fail(err);
  }
  return publicDir;
}

bool defaultHostCurrent(const std::string& file, const std::string& writtenPublicPath) {
  auto text = readConfigFile(file);
  if (!text) return true;
  // A file from before the page was answered with 404 let a missing site
  // pass for a working one: it is stale too.
  return text->find(writtenPublicPath) != std::string::npos && text->find("404 /index.html") != std::string::npos;
}

bool IsDefaultPage(std::string_view body) {
  return body.find("<title>Application Not Found</title>") != std::string_view::npos;
}

// The default host goes through the configuration test like any other
// change: a file the server refuses would keep every site from reloading.
// On a refusal the previous state is put back and nothing is reloaded.
static Error testOrRestore(const Provider& p, const providerImpl& impl, const HostConfigSnapshot& before) {
  Error testErr = impl.test();
  if (!testErr) return {};
  std::string file = before.availableFile;
  if (Error restoreErr = p.RestoreHostConfig(before)) {
    return Errorf("%s rejected the default host %s and putting the previous file back failed too (%s); fix the "
                  "configuration on disk before the next %s reload: %w",
                  p.Name, file, restoreErr, p.Name, testErr);
  }
  // nginx refuses a second default_server; apache's rivals load beside it.
  auto conflicts = p.Name == "nginx" ? impl.defaultServerConflicts() : std::vector<std::string>{};
  if (!conflicts.empty()) {
    return Errorf("%s rejected the default host %s: another enabled site also claims default_server on port 80 (%s); "
                  "disable it so the default host can answer unknown names. The previous file was restored and "
                  "nothing was reloaded: %w",
                  p.Name, file, strfmt::Join(conflicts, ", "), testErr);
  }
  return Errorf("%s rejected the default host %s, so it was not reloaded and the previous file was restored: %w", p.Name,
                file, testErr);
}

Result<std::string> Provider::renderDefaultHost(const std::string& publicPath) const {
  auto tpl = templates::Get(Name, "default.conf");
  if (!tpl) return Fail(tpl.error());
  auto vars = impl_->defaultHostVars(publicPath);
  if (!vars) return Fail(vars.error());
  return renderHostFile(*tpl, *vars);
}

DefaultHostOutcome Provider::EnsureDefaultHost(const domainmodel::Store& store, const std::string& backupsDir,
                                               const std::string& logsDir) const {
  auto publicPath = EnsureDefaultDomain(store, backupsDir, logsDir);
  if (!publicPath) return {false, false, publicPath.error()};
  if (!impl_->binary().found) return {true, false, {}};
  // The file is current when it names the public path the way it would be
  // written now: quoted and escaped as the server reads it, so a path with
  // a quote or a backslash does not count as stale on every call.
  auto vars = impl_->defaultHostVars(*publicPath);
  if (!vars) return {false, false, vars.error()};
  std::string writtenPath = (*vars)["DEFAULT_PUBLIC_PATH"];
  std::string siteFile = DefaultHostFile();
  std::string enabledFile = DefaultHostEnabledFile();

  if (pathExists(siteFile) && defaultHostCurrent(siteFile, writtenPath)) {
    if (pathExists(enabledFile)) return {true, false, {}};
    auto before = snapshotFiles(DefaultConfigName(), siteFile, enabledFile);
    if (auto err = impl_->enableHost(siteFile, enabledFile)) return {false, false, err};
    if (auto err = testOrRestore(*this, *impl_, before)) return {false, false, err};
    return {false, false, impl_->reload()};
  }

  bool regenerated = pathExists(siteFile) || pathExists(enabledFile);
  auto text = renderDefaultHost(*publicPath);
  if (!text) return {false, regenerated, text.error()};
  auto before = snapshotFiles(DefaultConfigName(), siteFile, enabledFile);
  if (auto err = osutil::WriteFilePrivileged(siteFile, *text)) return {false, regenerated, err};
  if (auto err = impl_->enableHost(siteFile, enabledFile)) return {false, regenerated, err};
  if (auto err = testOrRestore(*this, *impl_, before)) return {false, regenerated, err};
  return {false, regenerated, impl_->reload()};
}

}  // namespace zun::hostprovider
