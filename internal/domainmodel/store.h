// The registry of domains and services: three JSON records per domain folder
// under the domains directory, read and written whole on every operation.
//
// Entry points: Store (LoadServices, SaveServices, AddService,
// ListAllServices), host lookup (ResolveHost, HostSpelling), AddHostToService,
// TakeHostFromOtherServices and PutHostBack, RemoveHostFromServices.
//
// Invariants:
// - Each record is read only as a regular file of at most 16 MiB and written
//   through an atomic privileged write; the services record, which holds the
//   services' environment, stays 0600 and the operator's, also after a sudo
//   write.
// - Host names match whatever their letter case and are used as the workspace
//   spells them.
// - A host moving to another service is registered on the new one before it is
//   taken off the others, so it is in a record at every step; a record it
//   cannot read stops the move, and a failed put-back is reported with that
//   failure.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "jsonio/jsonio.h"
#include "names.h"

namespace zun::domainmodel {

struct ServiceRuntime {
  bool Node = false;
  bool Go = false;
  bool Python = false;
  bool PHP = false;
  bool PM2 = false;
  bool Systemd = false;
  bool Port = false;
};

struct Service {
  std::string Name;
  bool Enabled = false;
  std::string Type;
  std::vector<std::string> Hosts;
  std::string PublicPath;
  std::string DocumentRoot;
  ServiceRuntime Runtime;
  int Port = 0;
  std::string EntryPoint;
  std::map<std::string, std::string> Env;
  std::string DomainType;
  std::vector<std::string> HostsEntries;
  std::string PHPVersion;
  std::string PHPPoolGroup;

  bool UsesPerServicePHPFPM() const { return !PHPVersion.empty(); }
};

struct ServicesConfig {
  std::string Domain;
  std::vector<Service> Services;

  Service* FindService(const std::string& name);
  const Service* FindService(const std::string& name) const;
};

struct ServiceRef {
  std::string Domain;
  domainmodel::Service Service;
};

struct Database {
  std::string Profile;
  std::string Label;
  bool Enabled = false;
  bool Backup = false;
};

struct DatabasesConfig {
  std::string Domain;
  std::vector<Database> Databases;
};

struct SourceBackupConfig {
  bool Enabled = true;
  int RetentionDays = 0;
  std::string Compression = "zip";
  bool UseGitIgnore = true;
  std::vector<std::string> Include;
  std::vector<std::string> Exclude = {".git", ".idea", ".vscode", ".DS_Store", "Thumbs.db"};
  bool VerifyAfterBackup = true;
};

struct DatabaseBackupConfig {
  bool Enabled = true;
  int RetentionDays = 7;
  std::string Compression = "gzip";
  bool ExcludeSystemDatabase = true;
  bool VerifyAfterBackup = true;
};

struct BackupConfig {
  SourceBackupConfig Source;
  DatabaseBackupConfig Database;
};

BackupConfig DefaultBackupConfig();

// Record encodings (the file content without the final line feed).
jsonio::Value ToJSON(const ServicesConfig& c);
jsonio::Value ToJSON(const DatabasesConfig& c);
jsonio::Value ToJSON(const BackupConfig& c);

class Store {
 public:
  explicit Store(std::string domainsDir) : DomainsDir(std::move(domainsDir)) {}

  std::string DomainsDir;
  // Receives one line for every domain that a listing skips because its
  // records cannot be read (so it is never mistaken for an absent one).
  std::function<void(const std::string&)> Warn;

  std::string DomainDir(const std::string& domain) const;
  std::string ServiceDir(const std::string& domain, const std::string& service) const;
  std::string ServicesPath(const std::string& domain) const;
  std::string DatabasesPath(const std::string& domain) const;
  std::string BackupConfigPath(const std::string& domain) const;

  Result<ServicesConfig> LoadServices(const std::string& domain) const;
  Error SaveServices(const ServicesConfig& c) const;
  Result<DatabasesConfig> LoadDatabases(const std::string& domain) const;
  Error SaveDatabases(const DatabasesConfig& c) const;
  Result<BackupConfig> LoadBackupConfig(const std::string& domain) const;
  Error MakeDomainFiles(const std::string& domain) const;
  Result<std::vector<std::string>> ListDomains() const;

  bool ServiceExists(const std::string& domain, const std::string& service) const;
  Error AddService(const std::string& domain, const std::string& name, const std::string& host, int port,
                   const std::string& type, const std::string& entryPoint) const;
  Error RemoveService(const std::string& domain, const std::string& name) const;
  Error AddHostToService(const std::string& domain, const std::string& service, const std::string& host) const;
  std::string GetServiceType(const std::string& domain, const std::string& service) const;
  std::string GetServiceEntryPoint(const std::string& domain, const std::string& service) const;
  Result<int> GetServicePort(const std::string& domain, const std::string& service) const;
  std::string GetServicePHPVersion(const std::string& domain, const std::string& service) const;
  Error SetServicePHPFPM(const std::string& domain, const std::string& service, const std::string& version,
                         const std::string& poolGroup) const;
  Error ClearServicePHPFPM(const std::string& domain, const std::string& service) const;
  Result<std::vector<std::string>> ListHostsForService(const std::string& domain, const std::string& service) const;
  Error SetServiceDomainMetadata(const std::string& domain, const std::string& service,
                                 const std::string& domainType, const std::string& hostsEntry) const;
  std::string ServiceDomainType(const std::string& domain, const std::string& service) const;

  // Across all domains. A domain whose records cannot be read fails these
  // (a corrupt record may hold the host or port in question). Host names
  // match whatever their letter case: DNS knows none, so App.Test and
  // app.test are one host.
  // Takes the host, and the hosts entries recorded for it, out of every
  // service.
  Error RemoveHostFromServices(const std::string& host) const;
  // "<domain>/<service>" of the first service carrying the host; "" when none.
  Result<std::string> ResolveHost(const std::string& host) const;
  // The host as the first service carrying it spells it; "" when none does.
  Result<std::string> HostSpelling(const std::string& host) const;
  // Where a host was registered: the service and its place in the list.
  struct HostPlace {
    std::string domain;
    std::string service;
    size_t index = 0;
    std::string spelling;
    // The service's hosts entries of the host, with their places.
    std::vector<std::pair<size_t, std::string>> entries;
  };
  // Takes the host (and its hosts entries) out of every service but
  // domain/service (a host moving there) and tells where it was, for
  // PutHostBack.
  Result<std::vector<HostPlace>> TakeHostFromOtherServices(const std::string& host, const std::string& domain,
                                                           const std::string& service) const;
  // Registers the host again where TakeHostFromOtherServices found it.
  Error PutHostBack(const std::vector<HostPlace>& places) const;
  Result<std::set<int>> ConfiguredPorts() const;
  // "<domain>/<service>" of every service that records the port, as its
  // port or its environment's PORT.
  Result<std::vector<std::string>> ServicesWithPort(int port) const;
  // Listings: an unreadable domain is skipped with a warning.
  Result<std::vector<std::string>> ListServiceTargets() const;
  Result<std::vector<ServiceRef>> ListAllServices() const;

 private:
  Error changeService(const std::string& domain, const std::string& service,
                      const std::function<void(Service&)>& change) const;
  void warnSkip(const std::string& domain, const Error& err) const;
  // Each domain's record, domains in order; a record that cannot be read
  // ends the walk with its error, as does an error of the visit.
  Error eachDomainRecord(const std::function<Error(const std::string& domain, ServicesConfig& record)>& visit) const;
  // Every recorded port of every service: the port field, then the
  // environment's PORT when it differs.
  Error eachRecordedPort(const std::function<void(const std::string&, const Service&, int)>& visit) const;

  // The first service (domains in order, services in record order) whose
  // hosts hold the host, letter case aside: its target and the spelling.
  Result<std::pair<std::string, std::string>> findHost(const std::string& host) const;
};

// Whether a recorded hosts entry ("127.0.0.1 <name>...") maps the host,
// whatever its letter case.
bool EntryMapsHost(const std::string& entry, const std::string& host);
// Takes the host's recorded hosts entries off the service; the entries
// taken, each with the place it had.
std::vector<std::pair<size_t, std::string>> DropHostsEntries(Service& s, const std::string& host);

// The decimal number at the start of a PORT value (blanks and a sign
// allowed, text after the digits ignored); 0 when there is none.
int portFromEnv(const std::string& value);
// The port a service listens on: its port field, else its environment's
// PORT, else 3000.
int ServicePort(const Service& s);

}  // namespace zun::domainmodel
