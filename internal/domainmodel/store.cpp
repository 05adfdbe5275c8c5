/*
 * Stores each domain's three JSON records (services, databases, backup) under DomainsDir/<domain>/
 * and provides the service operations built on them. Every change loads the whole services record,
 * edits the in-memory ServicesConfig and saves the whole file again through SaveServices.
 * Operations that span domains walk ListDomains and skip folder names that are not slugs.
 * eachDomainRecord and findHost stop at the first unreadable record, while ListAllServices warns
 * and skips it. Host moves record each HostPlace they emptied, so PutHostBack can restore them.
 */
#include "store.h"

#include <algorithm>

#include "osutil/osutil.h"
#include "osutil/file.h"
#include "pathutil/pathutil.h"
#include "strfmt/strfmt.h"

namespace zun::domainmodel {

namespace {

using jsonio::Value;

// Always writes all seven flags, under the same keys that decodeRuntime reads back.
Value runtimeJSON(const ServiceRuntime& r) {
  Value v = Value::object();
  v["node"] = r.Node;
  v["go"] = r.Go;
  v["python"] = r.Python;
  v["php"] = r.PHP;
  v["pm2"] = r.PM2;
  v["systemd"] = r.Systemd;
  v["port"] = r.Port;
  return v;
}

// Core fields are always written. Optional ones are left out when zero or empty, so a default
// service saves as a short object.
Value serviceJSON(const Service& s) {
  Value v = Value::object();
  v["name"] = s.Name;
  v["enabled"] = s.Enabled;
  v["type"] = s.Type;
  v["hosts"] = jsonio::StringArray(s.Hosts);
  v["publicPath"] = s.PublicPath;
  v["documentRoot"] = s.DocumentRoot;
  v["runtime"] = runtimeJSON(s.Runtime);
  if (s.Port != 0) v["port"] = s.Port;
  if (!s.EntryPoint.empty()) v["entryPoint"] = s.EntryPoint;
  if (!s.Env.empty()) {
    Value env = Value::object();
    for (const auto& [k, val] : s.Env) env[k] = val;  // std::map: ascending byte order
    v["env"] = env;
  }
  if (!s.DomainType.empty()) v["domainType"] = s.DomainType;
  if (!s.HostsEntries.empty()) v["hostsEntries"] = jsonio::StringArray(s.HostsEntries);
  if (!s.PHPVersion.empty()) v["phpVersion"] = s.PHPVersion;
  if (!s.PHPPoolGroup.empty()) v["phpPoolGroup"] = s.PHPPoolGroup;
  return v;
}

// A record or a part of one must be an object; null leaves it as it was.
Error requireObject(const Value& v, const char* what) {
  if (v.is_object() || v.is_null()) return {};
  // The error names the JSON type found, for example when an array is given where "runtime" should
  // be.
  return Errorf("json: cannot unmarshal %s into %s", jsonio::TypeName(v), what);
}

// Here "port" is the Runtime.Port flag, not the service's port number.
Error decodeRuntime(const Value& obj, ServiceRuntime* r) {
  if (auto err = requireObject(obj, "runtime")) return err;
  for (auto [key, field] : std::initializer_list<std::pair<const char*, bool*>>{
           {"node", &r->Node}, {"go", &r->Go}, {"python", &r->Python}, {"php", &r->PHP},
           {"pm2", &r->PM2}, {"systemd", &r->Systemd}, {"port", &r->Port}}) {
    if (auto err = jsonio::ReadBool(obj, key, field)) return err;
  }
  return {};
}

// Reads over the fields of an existing Service. The || chain stops at the first failing read and
// returns its error, so runtime and env are only read once all scalar fields succeed.
Error decodeService(const Value& obj, Service* s) {
  if (auto err = requireObject(obj, "service")) return err;
  Error err;
  if ((err = jsonio::ReadString(obj, "name", &s->Name)) || (err = jsonio::ReadBool(obj, "enabled", &s->Enabled)) ||
      (err = jsonio::ReadString(obj, "type", &s->Type)) || (err = jsonio::ReadStringList(obj, "hosts", &s->Hosts)) ||
      (err = jsonio::ReadString(obj, "publicPath", &s->PublicPath)) ||
      (err = jsonio::ReadString(obj, "documentRoot", &s->DocumentRoot)) ||
      (err = jsonio::ReadInt(obj, "port", &s->Port)) ||
      (err = jsonio::ReadString(obj, "entryPoint", &s->EntryPoint)) ||
      (err = jsonio::ReadString(obj, "domainType", &s->DomainType)) ||
      (err = jsonio::ReadStringList(obj, "hostsEntries", &s->HostsEntries)) ||
      (err = jsonio::ReadString(obj, "phpVersion", &s->PHPVersion)) ||
      (err = jsonio::ReadString(obj, "phpPoolGroup", &s->PHPPoolGroup))) {
    return err;
  }
  if (const Value* rt = jsonio::Member(obj, "runtime")) {
    if (auto e = decodeRuntime(*rt, &s->Runtime)) return e;
  }
  if (const Value* env = jsonio::Member(obj, "env")) {
    if (!env->is_object() && !env->is_null()) return errors::New("json: cannot unmarshal env: not an object");
    // null empties the map; a null value reads as an empty text.
    std::map<std::string, std::string> m;
    // The is_object test in the loop condition lets a null env run no iterations and still assign
    // the empty map below.
    for (auto it = env->begin(); env->is_object() && it != env->end(); ++it) {
      if (it.value().is_null()) {
        // operator[] inserts the key with an empty string.
        m[it.key()];
        continue;
      }
      if (!it.value().is_string()) return Errorf("json: cannot unmarshal env %s: not a string", it.key());
      m[it.key()] = it.value().get<std::string>();
    }
    s->Env = std::move(m);
  }
  return {};
}

// A non-object record errors, unless it is null, which changes nothing. An absent "services" keeps
// the list as passed in, and null clears it. Services are built in a fresh vector, so a failure
// partway leaves c->Services untouched.
Error decodeServices(const Value& doc, ServicesConfig* c) {
  if (!doc.is_object()) return requireObject(doc, "services record");
  if (auto err = jsonio::ReadString(doc, "domain", &c->Domain)) return err;
  const Value* list = jsonio::Member(doc, "services");
  if (!list) return {};
  if (list->is_null()) {
    c->Services.clear();
    return {};
  }
  if (!list->is_array()) return errors::New("json: cannot unmarshal services: not an array");
  std::vector<Service> services;
  for (const auto& item : *list) {
    Service s;
    if (auto err = decodeService(item, &s)) return err;
    // Service names become folder and process names: a hand-edited name
    // that is not a slug must not reach a path.
    if (auto err = RequireSlug(s.Name)) return err;
    services.push_back(std::move(s));
  }
  c->Services = std::move(services);
  return {};
}

// Same shape as decodeServices: an absent list is kept, null clears it, and a bad entry fails
// before c->Databases is replaced.
Error decodeDatabases(const Value& doc, DatabasesConfig* c) {
  if (!doc.is_object()) return requireObject(doc, "databases record");
  if (auto err = jsonio::ReadString(doc, "domain", &c->Domain)) return err;
  const Value* list = jsonio::Member(doc, "databases");
  if (!list) return {};
  if (list->is_null()) {
    c->Databases.clear();
    return {};
  }
  if (!list->is_array()) return errors::New("json: cannot unmarshal databases: not an array");
  std::vector<Database> dbs;
  for (const auto& item : *list) {
    if (auto err = requireObject(item, "database")) return err;
    Database d;
    Error err;
    if ((err = jsonio::ReadString(item, "profile", &d.Profile)) || (err = jsonio::ReadString(item, "label", &d.Label)) ||
        (err = jsonio::ReadBool(item, "enabled", &d.Enabled)) || (err = jsonio::ReadBool(item, "backup", &d.Backup))) {
      return err;
    }
    dbs.push_back(std::move(d));
  }
  c->Databases = std::move(dbs);
  return {};
}

// An absent or null "source" or "database" keeps the defaults the caller passed in, and present
// keys are read over them.
Error decodeBackup(const Value& doc, BackupConfig* c) {
  if (!doc.is_object()) return requireObject(doc, "backup record");
  if (const Value* src = jsonio::Member(doc, "source"); src && !src->is_null()) {
    if (auto err = requireObject(*src, "source")) return err;
    auto& s = c->Source;
    Error err;
    if ((err = jsonio::ReadBool(*src, "enabled", &s.Enabled)) ||
        (err = jsonio::ReadInt(*src, "retentionDays", &s.RetentionDays)) ||
        (err = jsonio::ReadString(*src, "compression", &s.Compression)) ||
        (err = jsonio::ReadBool(*src, "useGitIgnore", &s.UseGitIgnore)) ||
        (err = jsonio::ReadStringList(*src, "include", &s.Include)) ||
        (err = jsonio::ReadStringList(*src, "exclude", &s.Exclude)) ||
        (err = jsonio::ReadBool(*src, "verifyAfterBackup", &s.VerifyAfterBackup))) {
      return err;
    }
  }
  if (const Value* db = jsonio::Member(doc, "database"); db && !db->is_null()) {
    if (auto err = requireObject(*db, "database")) return err;
    auto& d = c->Database;
    Error err;
    if ((err = jsonio::ReadBool(*db, "enabled", &d.Enabled)) ||
        (err = jsonio::ReadInt(*db, "retentionDays", &d.RetentionDays)) ||
        (err = jsonio::ReadString(*db, "compression", &d.Compression)) ||
        (err = jsonio::ReadBool(*db, "excludeSystemDatabase", &d.ExcludeSystemDatabase)) ||
        (err = jsonio::ReadBool(*db, "verifyAfterBackup", &d.VerifyAfterBackup))) {
      return err;
    }
  }
  return {};
}

// Far above any real record (a hundred thousand keys take under 2 MiB), and
// low enough that a runaway file cannot exhaust memory.
constexpr size_t kMaxRecord = 16 * 1024 * 1024;

// Reads a record file; nullopt when it does not exist. Only a regular file
// of bounded size is read.
Result<std::optional<Value>> readRecord(const std::string& path) {
  // Chunks are appended until the next one would push the total past kMaxRecord. Exactly 16 MiB is
  // allowed. The callback's false return stops the read.
  std::string data;
  bool tooLarge = false;
  auto err = osutil::ReadRegularFile(path, [&](std::string_view chunk) {
    if (data.size() + chunk.size() > kMaxRecord) {
      tooLarge = true;
      return false;
    }
    data.append(chunk);
    return true;
  });
  if (err) {
    // A missing file is not an error: the empty optional tells loadRecord to keep its starting
    // value.
    if (errors::IsNotExist(err)) return std::optional<Value>();
    return Fail(err);
  }
  if (tooLarge) return Fail(Errorf("read %s: larger than 16 MiB", path));
  auto doc = jsonio::Parse(data);
  if (!doc) return Fail(doc.error());
  return std::optional<Value>(std::move(*doc));
}

Error writeRecord(const std::string& path, const Value& v, const osutil::WriteSpec& spec = {}) {
  // Adds a trailing newline. Databases and backup use the default WriteSpec, and services pass
  // kPrivateRecord.
  return osutil::WriteFilePrivileged(path, jsonio::Marshal(v) + "\n", spec);
}

// The services record carries each service's environment (keys, database
// URLs): private to the operator on every write, the elevated one included.
const osutil::WriteSpec kPrivateRecord{0600, true, true};

Error serviceNotFound(const std::string& domain, const std::string& service) {
  return Errorf("service not found: %s/%s", domain, service);
}

// Whether the list holds the name, letter case aside.
bool holdsHost(const std::vector<std::string>& list, const std::string& name) {
  // Case-insensitive, so "App.Test" and "app.test" count as the same host.
  return std::any_of(list.begin(), list.end(), [&](const std::string& h) { return strfmt::EqualFold(h, name); });
}

bool missing(const std::string& path) {
  auto st = osutil::Stat(path);
  // True only for a not-exist error. A file that Stat fails on for another reason counts as
  // present, so MakeDomainFiles does not overwrite it.
  return !st && errors::IsNotExist(st.error());
}

}  // namespace

// Linear search by exact, case-sensitive name that returns the first match. The pointer goes into
// Services and is only valid until that vector changes.
Service* ServicesConfig::FindService(const std::string& name) {
  for (auto& s : Services) {
    if (s.Name == name) return &s;
  }
  return nullptr;
}

const Service* ServicesConfig::FindService(const std::string& name) const {
  for (const auto& s : Services) {
    if (s.Name == name) return &s;
  }
  return nullptr;
}

BackupConfig DefaultBackupConfig() { return BackupConfig{}; }

// "services" is always an array, even when empty.
Value ToJSON(const ServicesConfig& c) {
  Value v = Value::object();
  v["domain"] = c.Domain;
  v["services"] = Value::array();
  for (const auto& s : c.Services) v["services"].push_back(serviceJSON(s));
  return v;
}

Value ToJSON(const DatabasesConfig& c) {
  Value v = Value::object();
  v["domain"] = c.Domain;
  v["databases"] = Value::array();
  for (const auto& d : c.Databases) {
    Value e = Value::object();
    e["profile"] = d.Profile;
    e["label"] = d.Label;
    e["enabled"] = d.Enabled;
    e["backup"] = d.Backup;
    v["databases"].push_back(e);
  }
  return v;
}

Value ToJSON(const BackupConfig& c) {
  Value src = Value::object();
  src["enabled"] = c.Source.Enabled;
  src["retentionDays"] = c.Source.RetentionDays;
  src["compression"] = c.Source.Compression;
  src["useGitIgnore"] = c.Source.UseGitIgnore;
  src["include"] = jsonio::StringArray(c.Source.Include);
  src["exclude"] = jsonio::StringArray(c.Source.Exclude);
  src["verifyAfterBackup"] = c.Source.VerifyAfterBackup;
  Value db = Value::object();
  db["enabled"] = c.Database.Enabled;
  db["retentionDays"] = c.Database.RetentionDays;
  db["compression"] = c.Database.Compression;
  db["excludeSystemDatabase"] = c.Database.ExcludeSystemDatabase;
  db["verifyAfterBackup"] = c.Database.VerifyAfterBackup;
  Value v = Value::object();
  v["source"] = src;
  v["database"] = db;
  return v;
}

// Skips leading whitespace, takes an optional sign, then reads digits up to the first non-digit,
// so " 8080abc" gives 8080 and "-5" gives -5. No digits, or a magnitude above 2147483647, gives 0,
// which callers treat as "no port".
int portFromEnv(const std::string& value) {
  size_t i = 0;
  while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == '\n' || value[i] == '\r' ||
                              value[i] == '\v' || value[i] == '\f')) {
    ++i;
  }
  bool neg = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) neg = value[i++] == '-';
  long long n = 0;
  bool any = false;
  while (i < value.size() && value[i] >= '0' && value[i] <= '9') {
    n = n * 10 + (value[i++] - '0');
    any = true;
    if (n > 0x7fffffff) return 0;
  }
  if (!any) return 0;
  return static_cast<int>(neg ? -n : n);
}

// Paths are joined without checks. loadRecord and the Save methods slug-check the domain before
// using them.
std::string Store::DomainDir(const std::string& domain) const { return pathutil::Join({DomainsDir, domain}); }
std::string Store::ServiceDir(const std::string& domain, const std::string& service) const {
  return pathutil::Join({DomainsDir, domain, service});
}
std::string Store::ServicesPath(const std::string& domain) const {
  return pathutil::Join({DomainDir(domain), "services.config.json"});
}
std::string Store::DatabasesPath(const std::string& domain) const {
  return pathutil::Join({DomainDir(domain), "databases.config.json"});
}
std::string Store::BackupConfigPath(const std::string& domain) const {
  return pathutil::Join({DomainDir(domain), "backup.config.json"});
}

namespace {

// Reads one of the domain's records over its starting value; a failure
// names the file and the domain.
template <class T>
Result<T> loadRecord(const std::string& domain, const std::string& path, const char* file, T record,
                     Error (*decode)(const Value&, T*)) {
  // The domain is slug-checked before any path built from it is read.
  if (auto err = RequireSlug(domain)) return Fail(err);
  auto doc = readRecord(path);
  Error err = doc ? Error() : doc.error();
  // *doc is the optional and **doc the parsed value. An empty optional skips decoding and keeps
  // the starting record.
  if (!err && *doc) err = decode(**doc, &record);
  // %w wraps the cause with the file and domain names in front.
  if (err) return Fail(Errorf("%s for domain %s: %w", file, domain, err));
  return record;
}

}  // namespace

Result<ServicesConfig> Store::LoadServices(const std::string& domain) const {
  // The starting value has no services, so a missing file reads as an empty domain.
  auto c = loadRecord(domain, ServicesPath(domain), "services.config.json", ServicesConfig{domain, {}}, decodeServices);
  // The folder names the domain: a record copied or edited by hand never
  // redirects later writes to another folder.
  if (c) c->Domain = domain;
  return c;
}

Error Store::SaveServices(const ServicesConfig& c) const {
  // The Domain field may come from the caller, so it is checked again before it becomes a path.
  if (auto err = RequireSlug(c.Domain)) return err;
  return writeRecord(ServicesPath(c.Domain), ToJSON(c), kPrivateRecord);
}

Result<DatabasesConfig> Store::LoadDatabases(const std::string& domain) const {
  auto c = loadRecord(domain, DatabasesPath(domain), "databases.config.json", DatabasesConfig{domain, {}},
                      decodeDatabases);
  if (c) c->Domain = domain;
  return c;
}

Error Store::SaveDatabases(const DatabasesConfig& c) const {
  if (auto err = RequireSlug(c.Domain)) return err;
  return writeRecord(DatabasesPath(c.Domain), ToJSON(c));
}

Result<BackupConfig> Store::LoadBackupConfig(const std::string& domain) const {
  // The backup record holds no domain name, so nothing is pinned after loading.
  return loadRecord(domain, BackupConfigPath(domain), "backup.config.json", DefaultBackupConfig(), decodeBackup);
}

// Idempotent: the folder is ensured first, then only missing records are created, and existing
// files are kept as they are.
Error Store::MakeDomainFiles(const std::string& domain) const {
  if (auto err = RequireSlug(domain)) return err;
  if (auto err = osutil::EnsureDir(DomainDir(domain))) return err;
  if (missing(ServicesPath(domain))) {
    if (auto err = SaveServices(ServicesConfig{domain, {}})) return err;
  }
  if (missing(DatabasesPath(domain))) {
    if (auto err = SaveDatabases(DatabasesConfig{domain, {}})) return err;
  }
  if (missing(BackupConfigPath(domain))) {
    if (auto err = writeRecord(BackupConfigPath(domain), ToJSON(DefaultBackupConfig()))) return err;
  }
  return {};
}

Result<std::vector<std::string>> Store::ListDomains() const {
  auto entries = osutil::ReadDir(DomainsDir);
  if (!entries) {
    // A missing DomainsDir means no domains yet: an empty list, not an error.
    if (errors::IsNotExist(entries.error())) return std::vector<std::string>{};
    return Fail(entries.error());
  }
  std::vector<std::string> out;
  for (const auto& e : *entries) {
    // Only directories count. Order is whatever ReadDir returns.
    if (e.isDir) out.push_back(e.name);
  }
  return out;
}

bool Store::ServiceExists(const std::string& domain, const std::string& service) const {
  auto c = LoadServices(domain);
  // A record that cannot be loaded counts as "no such service".
  return c && c->FindService(service);
}

Error Store::AddService(const std::string& domain, const std::string& name, const std::string& host, int port,
                        const std::string& type, const std::string& entryPoint) const {
  // The record is loaded before the name is checked, so a load error is reported first.
  auto c = LoadServices(domain);
  if (!c) return c.error();
  if (auto err = RequireSlug(name)) return err;
  if (!host.empty()) {
    if (auto err = ValidateDomainName(host)) return err;
  }
  // The duplicate check compares exact names, case-sensitively.
  if (c->FindService(name)) return Errorf("service already exists: %s/%s", domain, name);
  Service s;
  s.Enabled = true;
  s.PublicPath = "public";
  s.DocumentRoot = "public";
  s.Name = name;
  s.Type = type;
  if (!host.empty()) s.Hosts.push_back(host);
  s.Runtime.Node = TemplateRequiresNode(type);
  s.Runtime.Go = TemplateRequiresGo(type);
  s.Runtime.Python = TemplateRequiresPython(type);
  s.Runtime.PHP = TemplateRequiresPHP(type);
  s.Runtime.PM2 = ProcessProviderFor(type) == "pm2";
  s.Runtime.Systemd = ProcessProviderFor(type) == "systemd";
  s.Runtime.Port = TemplateRequiresPort(type);
  // Only supervised types get a port. For example type "node" with port 3001 yields Port 3001, Env
  // PORT="3001" and NODE_ENV="production", while "static" and "php" get neither.
  if (TemplateRequiresPort(type)) {
    s.Port = port;
    s.Env["PORT"] = std::to_string(port);
    if (type == "node") s.Env["NODE_ENV"] = "production";
  }
  s.EntryPoint = entryPoint.empty() ? DefaultEntryPoint(type) : entryPoint;
  c->Services.push_back(std::move(s));
  return SaveServices(*c);
}

Error Store::RemoveService(const std::string& domain, const std::string& name) const {
  auto c = LoadServices(domain);
  if (!c) return c.error();
  // Removes every service with that name. An absent name is not an error, and the record is
  // rewritten either way.
  std::erase_if(c->Services, [&](const Service& s) { return s.Name == name; });
  return SaveServices(*c);
}

// Loads the record, finds the service, applies change to it in the loaded copy and saves. A
// missing service returns before anything is written.
Error Store::changeService(const std::string& domain, const std::string& service,
                           const std::function<void(Service&)>& change) const {
  auto c = LoadServices(domain);
  if (!c) return c.error();
  Service* s = c->FindService(service);
  if (!s) return serviceNotFound(domain, service);
  change(*s);
  return SaveServices(*c);
}

Error Store::AddHostToService(const std::string& domain, const std::string& service, const std::string& host) const {
  // The host is validated before any record is loaded. The lambda keeps the first spelling already
  // on the service.
  if (auto err = ValidateDomainName(host)) return err;
  return changeService(domain, service, [&](Service& s) {
    if (!holdsHost(s.Hosts, host)) s.Hosts.push_back(host);
  });
}

std::string Store::GetServiceType(const std::string& domain, const std::string& service) const {
  auto c = LoadServices(domain);
  // Falls back to "static" when the record or the service is missing, so callers treat unknown
  // services as static.
  if (!c) return "static";
  const Service* s = c->FindService(service);
  return s ? s->Type : "static";
}

std::string Store::GetServiceEntryPoint(const std::string& domain, const std::string& service) const {
  auto c = LoadServices(domain);
  if (!c) return "";
  const Service* s = c->FindService(service);
  if (!s) return "";
  return s->EntryPoint.empty() ? DefaultEntryPoint(s->Type) : s->EntryPoint;
}

Result<int> Store::GetServicePort(const std::string& domain, const std::string& service) const {
  auto c = LoadServices(domain);
  if (!c) return Fail(c.error());
  const Service* s = c->FindService(service);
  if (!s) return Fail(serviceNotFound(domain, service));
  return ServicePort(*s);
}

// Precedence: an explicit Port, then Env PORT if it parses to non-zero, then 3000. For example
// Port 0 with PORT="8080" gives 8080, and PORT="abc" gives 3000.
int ServicePort(const Service& s) {
  if (s.Port != 0) return s.Port;
  if (auto it = s.Env.find("PORT"); it != s.Env.end()) {
    if (int p = portFromEnv(it->second); p != 0) return p;
  }
  return 3000;
}

std::string Store::GetServicePHPVersion(const std::string& domain, const std::string& service) const {
  auto c = LoadServices(domain);
  if (!c) return "";
  const Service* s = c->FindService(service);
  return s ? s->PHPVersion : "";
}

Error Store::SetServicePHPFPM(const std::string& domain, const std::string& service, const std::string& version,
                              const std::string& poolGroup) const {
  // Overwrites both fields. With empty values, as ClearServicePHPFPM passes, serviceJSON leaves
  // both keys out of the file.
  return changeService(domain, service, [&](Service& s) {
    s.PHPVersion = version;
    s.PHPPoolGroup = poolGroup;
  });
}

Error Store::ClearServicePHPFPM(const std::string& domain, const std::string& service) const {
  return SetServicePHPFPM(domain, service, "", "");
}

Result<std::vector<std::string>> Store::ListHostsForService(const std::string& domain,
                                                            const std::string& service) const {
  auto c = LoadServices(domain);
  if (!c) return Fail(c.error());
  const Service* s = c->FindService(service);
  // A missing service gives an empty list, not an error, unlike GetServicePort.
  return s ? s->Hosts : std::vector<std::string>{};
}

Error Store::SetServiceDomainMetadata(const std::string& domain, const std::string& service,
                                      const std::string& domainType, const std::string& hostsEntry) const {
  return changeService(domain, service, [&](Service& s) {
    // The domain type is set only while it is empty, so the first call wins.
    if (s.DomainType.empty()) s.DomainType = domainType;
    // Hosts entries are recorded only for local domains, and an entry already held (ignoring case)
    // is not added twice.
    if (domainType == "local" && !hostsEntry.empty() && !holdsHost(s.HostsEntries, hostsEntry)) {
      s.HostsEntries.push_back(hostsEntry);
    }
  });
}

std::string Store::ServiceDomainType(const std::string& domain, const std::string& service) const {
  auto c = LoadServices(domain);
  if (!c) return "";
  const Service* s = c->FindService(service);
  return s ? s->DomainType : "";
}

void Store::warnSkip(const std::string& domain, const Error& err) const {
  // Without a Warn callback the skip is silent.
  if (Warn) Warn(strfmt::Sprintf("skipping domain %s (%s): %s", domain, ServicesPath(domain), err.Message()));
}

// Calls visit with a mutable copy of each slug-named domain's record, and visit must save its own
// changes. The walk stops at the first load or visit error, and saves made for earlier domains
// stay on disk.
Error Store::eachDomainRecord(
    const std::function<Error(const std::string& domain, ServicesConfig& record)>& visit) const {
  auto domains = ListDomains();
  if (!domains) return domains.error();
  for (const auto& d : *domains) {
    if (!SlugOK(d)) continue;  // not a folder zun made: no domain lives there
    auto c = LoadServices(d);
    if (!c) return c.error();
    if (auto err = visit(d, *c)) return err;
  }
  return {};
}

bool EntryMapsHost(const std::string& entry, const std::string& host) {
  auto fields = strfmt::Fields(entry);
  return std::any_of(fields.begin() + (fields.empty() ? 0 : 1), fields.end(),
                     [&](const std::string& f) { return strfmt::EqualFold(f, host); });
}

std::vector<std::pair<size_t, std::string>> DropHostsEntries(Service& s, const std::string& host) {
  std::vector<std::pair<size_t, std::string>> taken;
  // Walking backwards keeps unvisited indices valid while erasing. Inserting at the front keeps
  // the result in ascending original order. For example with [a,b,c] where a and c match, the
  // result is [(0,a),(2,c)]. Inserting those in order rebuilds [a,b,c].
  for (size_t i = s.HostsEntries.size(); i-- > 0;) {
    if (!EntryMapsHost(s.HostsEntries[i], host)) continue;
    taken.insert(taken.begin(), {i, s.HostsEntries[i]});
    s.HostsEntries.erase(s.HostsEntries.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return taken;
}

Error Store::RemoveHostFromServices(const std::string& host) const {
  return eachDomainRecord([&](const std::string&, ServicesConfig& c) -> Error {
    bool changed = false;
    for (auto& s : c.Services) {
      // The erase sits left of || so it always runs. With changed first, short-circuiting would
      // skip later services.
      changed = std::erase_if(s.Hosts, [&](const std::string& h) { return strfmt::EqualFold(h, host); }) > 0 || changed;
      changed = !DropHostsEntries(s, host).empty() || changed;
    }
    // Only records that lost a host or an entry are rewritten.
    return changed ? SaveServices(c) : Error{};
  });
}

// Returns the first match, in ListDomains order then service order, as "domain/service" plus the
// spelling stored there. No match is a pair of empty strings, not an error.
Result<std::pair<std::string, std::string>> Store::findHost(const std::string& host) const {
  auto domains = ListDomains();
  if (!domains) return Fail(domains.error());
  for (const auto& d : *domains) {
    if (!SlugOK(d)) continue;  // not a folder zun made: no domain lives there
    auto c = LoadServices(d);
    if (!c) return Fail(c.error());
    for (const auto& s : c->Services) {
      for (const auto& h : s.Hosts) {
        if (strfmt::EqualFold(h, host)) return std::pair(d + "/" + s.Name, h);
      }
    }
  }
  return std::pair(std::string(), std::string());
}

Result<std::string> Store::ResolveHost(const std::string& host) const {
  auto found = findHost(host);
  if (!found) return Fail(found.error());
  return found->first;
}

Result<std::string> Store::HostSpelling(const std::string& host) const {
  auto found = findHost(host);
  if (!found) return Fail(found.error());
  return found->second;
}

// Removes the host (ignoring case) from every service except domain/service. Each removal is
// recorded as a HostPlace with its original index and spelling. Within one service the hosts are
// walked from the end, so each recorded index is the position before any erase.
Result<std::vector<Store::HostPlace>> Store::TakeHostFromOtherServices(const std::string& host,
                                                                       const std::string& domain,
                                                                       const std::string& service) const {
  std::vector<HostPlace> taken;
  auto err = eachDomainRecord([&](const std::string& d, ServicesConfig& c) -> Error {
    std::vector<HostPlace> here;
    for (auto& s : c.Services) {
      if (d == domain && s.Name == service) continue;
      size_t first = here.size();
      for (size_t i = s.Hosts.size(); i-- > 0;) {
        if (!strfmt::EqualFold(s.Hosts[i], host)) continue;
        here.push_back({d, s.Name, i, s.Hosts[i], {}});
        s.Hosts.erase(s.Hosts.begin() + static_cast<std::ptrdiff_t>(i));
      }
      // The entries go with the host, and come back with its last place.
      if (here.size() > first) here.back().entries = DropHostsEntries(s, host);
    }
    if (here.empty()) return {};
    // A record is saved before its places join taken, so taken lists only removals that reached
    // disk.
    if (auto saveErr = SaveServices(c)) return saveErr;
    taken.insert(taken.end(), here.begin(), here.end());
    return {};
  });
  if (err) {
    // What was taken so far goes back; a put-back that fails is told too,
    // or the host would have left those records without a word.
    if (auto back = PutHostBack(taken)) {
      return Fail(Errorf("%w; %s could not be put back where it was taken from: %w", err, host, back));
    }
    return Fail(err);
  }
  return taken;
}

// Keeps going after a failure and returns the first error, so one unwritable record does not stop
// the others from being restored.
Error Store::PutHostBack(const std::vector<HostPlace>& places) const {
  Error first;
  // Last taken first: within a list the places were taken from the end, so
  // each goes back to the index it had.
  for (size_t i = places.size(); i-- > 0;) {
    const HostPlace& p = places[i];
    Error err = changeService(p.domain, p.service, [&](Service& s) {
      for (const auto& [index, entry] : p.entries) {
        // An entry already present (exact text) is not inserted again.
        if (std::find(s.HostsEntries.begin(), s.HostsEntries.end(), entry) != s.HostsEntries.end()) continue;
        // The index is clamped, so if the list has since shrunk the entry goes at the end.
        s.HostsEntries.insert(s.HostsEntries.begin() + static_cast<std::ptrdiff_t>(std::min(index, s.HostsEntries.size())),
                              entry);
      }
      // A host already held under any spelling is left alone.
      if (holdsHost(s.Hosts, p.spelling)) return;
      s.Hosts.insert(s.Hosts.begin() + static_cast<std::ptrdiff_t>(std::min(p.index, s.Hosts.size())), p.spelling);
    });
    if (err && !first) first = err;
  }
  return first;
}

// Reports a service up to twice: its Port, and Env PORT when that parses to non-zero and differs.
// Port 3000 with PORT=3001 reports both, while Port 0 with PORT=3000 reports 3000 once.
Error Store::eachRecordedPort(const std::function<void(const std::string&, const Service&, int)>& visit) const {
  return eachDomainRecord([&](const std::string& d, ServicesConfig& c) -> Error {
    for (const auto& s : c.Services) {
      if (s.Port != 0) visit(d, s, s.Port);
      if (auto it = s.Env.find("PORT"); it != s.Env.end()) {
        if (int p = portFromEnv(it->second); p != 0 && p != s.Port) visit(d, s, p);
      }
    }
    return {};
  });
}

Result<std::set<int>> Store::ConfiguredPorts() const {
  std::set<int> ports;
  // The set removes duplicates across services and domains.
  if (auto err = eachRecordedPort([&](const std::string&, const Service&, int port) { ports.insert(port); })) {
    return Fail(err);
  }
  return ports;
}

Result<std::vector<std::string>> Store::ServicesWithPort(int port) const {
  std::vector<std::string> targets;
  auto err = eachRecordedPort([&](const std::string& domain, const Service& s, int p) {
    // A service appears at most once per port, because eachRecordedPort skips an Env port equal to
    // Port.
    if (p == port) targets.push_back(domain + "/" + s.Name);
  });
  if (err) return Fail(err);
  return targets;
}

Result<std::vector<std::string>> Store::ListServiceTargets() const {
  // Built on ListAllServices, so unreadable domains are skipped with a warning instead of failing
  // the listing.
  auto all = ListAllServices();
  if (!all) return Fail(all.error());
  std::vector<std::string> out;
  for (const auto& ref : *all) out.push_back(ref.Domain + "/" + ref.Service.Name);
  return out;
}

Result<std::vector<ServiceRef>> Store::ListAllServices() const {
  auto domains = ListDomains();
  if (!domains) return Fail(domains.error());
  std::vector<ServiceRef> out;
  for (const auto& d : *domains) {
    if (!SlugOK(d)) continue;  // not a folder zun made: no domain lives there
    auto c = LoadServices(d);
    // Unlike eachDomainRecord, a bad record does not abort the listing: it is reported through
    // warnSkip and the walk goes on.
    if (!c) {
      warnSkip(d, c.error());
      continue;
    }
    for (const auto& s : c->Services) out.push_back({d, s});
  }
  return out;
}

}  // namespace zun::domainmodel
