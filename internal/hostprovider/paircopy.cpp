// Root's copy of a host's certificate pair for a server that runs as root:
// the operator's pair on record lies in the workspace, where the
// operator's account could put a link (to a key only root may read) or a
// named pipe (that blocks root's server) in its place.
#include "impl.h"
#include "osutil/file.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "rootstep/rootstep.h"
#include "ssl/ssl.h"
#include "strfmt/strfmt.h"

namespace zun::hostprovider {

namespace {

// A chain with its intermediates and a key stay far below this.
constexpr size_t kMaxPairFile = 1 << 20;

// One file of the pair, read with this run's rights: a regular file only,
// never through a link, and a named pipe cannot block the read.
Result<std::string> readPairFile(const std::string& server, const std::string& path) {
  auto info = osutil::Lstat(path);
  if (!info) return Fail(info.error());
  if (info->isSymlink || !info->isRegular) {
    return Fail(notRegularForRoot(path, server, "serves root's copy of the certificate pair, which is taken from"));
  }
  auto data = osutil::ReadRegularFile(path, kMaxPairFile);
  if (!data && errors::IsPermission(data.error())) {
    return Fail(Errorf("%s cannot be read by this account: %s runs as root here and serves only a certificate pair "
                       "the operator's account can read, copied for root (%w)",
                       path, server, data.error()));
  }
  return data;
}

// The pair read and checked before it becomes root's: the key belongs to
// the chain, and the chain, which every account may read, holds no key.
// certbot's pair (rootsOwn) is read through certbot's links into its
// archive, which root's walk follows only where no other account can
// change them; the operator's pair is read as regular files only.
Result<std::vector<CopiedFile>> readPair(const std::string& server, const std::string& cert, const std::string& key,
                                         bool rootsOwn) {
  auto read = [&](const std::string& path) {
    return rootsOwn ? osutil::ReadRegularFile(path, kMaxPairFile) : readPairFile(server, path);
  };
  auto chain = read(cert);
  if (!chain) return Fail(chain.error());
  auto secret = read(key);
  if (!secret) return Fail(secret.error());
  if (ssl::HoldsPrivateKey(*chain)) return Fail(Errorf("certificate file %s holds a private key", cert));
  if (auto err = ssl::CheckPair(*chain, *secret, cert, key)) return Fail(err);
  return std::vector<CopiedFile>{{"fullchain.pem", std::move(*chain), 0644, false},
                                 {"privkey.pem", std::move(*secret), 0600, false}};
}

}  // namespace

bool pairCopied(const std::string& sitesAvailable, const std::string& cert, const std::string& key,
                bool othersRecords) {
  if (cert.empty() || key.empty() || !serverReadsAsRoot(sitesAvailable)) return false;
  // A path a record of another account's names is never opened by root's
  // server, whatever it names (a file missing now, another host's copy).
  if (othersRecords) return true;
  return rootstep::NonRootCanChange(cert) || rootstep::NonRootCanChange(key);
}

bool recordsOfOthers(bool systemProgramsOnly) { return !rootstep::IsRoot() || systemProgramsOnly; }

Result<PairConfig> pairConfigFor(const std::string& server, const std::string& sitesAvailable, const WriteParams& p,
                                 bool reading, bool othersRecords) {
  PairConfig c;
  c.cert = p.SSLCertFile;
  c.key = p.SSLKeyFile;
  if (checkHostForPath(p.Host)) return c;
  c.dir = pairCopyDir(sitesAvailable, p.Host);
  if (!p.SSLEnabled || !pairCopied(sitesAvailable, p.SSLCertFile, p.SSLKeyFile, othersRecords)) return c;
  c.copied = true;
  c.cert = pairCopyFile(c.dir, "fullchain.pem");
  c.key = pairCopyFile(c.dir, "privkey.pem");
  if (auto err = checkConfigText("certificate copy folder", c.dir)) return Fail(err);
  if (auto err = checkNoVariable(server, "certificate copy folder", c.dir)) return Fail(err);
  if (!reading) return c;
  c.certFrom = p.SSLCertFile;
  c.keyFrom = p.SSLKeyFile;
  if (rootstep::IsRoot()) {
    // A run as root never takes the operator's pair: certbot's own, or the
    // copies it finds.
    if (p.RootPairCertSource.empty()) {
      for (const auto& path : {c.cert, c.key}) {
        auto info = osutil::Lstat(path);
        if (!info || !info->isRegular) {
          return Fail(Errorf("%s has no copy of its certificate pair for root's %s (%s), and a run as root takes none "
                             "from the operator's workspace; run the command as the operator",
                             p.Host, server, path));
        }
      }
      return c;
    }
    c.certFrom = p.RootPairCertSource;
    c.keyFrom = p.RootPairKeySource;
    for (const auto& path : {c.certFrom, c.keyFrom}) {
      if (rootstep::NonRootCanChange(path)) {
        return Fail(Errorf("%s can be changed by an account other than root; root's copy of the certificate pair of "
                           "%s is taken only from certbot's own folder",
                           path, p.Host));
      }
    }
  }
  auto files = readPair(server, c.certFrom, c.keyFrom, rootstep::IsRoot());
  if (!files) return Fail(files.error());
  c.files = std::move(*files);
  c.take = true;
  return c;
}

WriteParams withPair(const WriteParams& p, const PairConfig& pair) {
  WriteParams named = p;
  named.SSLCertFile = pair.cert;
  named.SSLKeyFile = pair.key;
  return named;
}

// ---- the provider's part ----

bool Provider::PairCopied(const WriteParams& p) const {
  return p.SSLEnabled && pairCopied(impl_->sitesAvailable(), p.SSLCertFile, p.SSLKeyFile, impl_->othersRecords());
}

std::vector<std::string> Provider::PairCopyFiles(const std::string& host) const {
  if (checkHostForPath(host)) return {};
  std::string dir = pairCopyDir(impl_->sitesAvailable(), host);
  std::vector<std::string> files = {pairCopyFile(dir, "fullchain.pem"), pairCopyFile(dir, "privkey.pem")};
  auto file = SiteAvailableFile(host);
  if (!file) return {};
  auto text = readConfigFile(*file);
  if (!text || text->find(files[0]) == std::string::npos) return {};
  return files;
}

}  // namespace zun::hostprovider
