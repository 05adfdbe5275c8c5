// zun database add|remove|backup <domain>/<profile>[/database]
#include <algorithm>

#include "app.h"
#include "cliapp/database.h"
#include "cliapp/database_internal.h"
#include "dbbackup/dbbackup.h"
#include "domainmodel/names.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"

namespace zun::cliapp {

namespace {

// The three parts of a `<domain>/<profile>[/database]` argument; a part the argument lacks is left
// empty.
struct DatabaseTarget {
  std::string domain;
  std::string profile;
  std::string database;  // everything after the second "/", may hold more
};

// Splits only at the first two slashes. For example, "shop/main/orders/x" gives domain "shop",
// profile "main" and database "orders/x", while "shop" gives domain "shop" and leaves profile and
// database empty.
DatabaseTarget splitDatabaseTarget(const std::string& target) {
  DatabaseTarget t;
  size_t first = target.find('/');
  if (first == std::string::npos) {
    t.domain = target;
    return t;
  }
  t.domain = target.substr(0, first);
  size_t second = target.find('/', first + 1);
  if (second == std::string::npos) {
    t.profile = target.substr(first + 1);
    return t;
  }
  t.profile = target.substr(first + 1, second - first - 1);
  t.database = target.substr(second + 1);
  return t;
}

// The other domains whose list holds the profile name; an error when a
// domain's list cannot be read.
Result<std::vector<std::string>> domainsListingProfile(Context& app, const std::string& profile,
                                                       const std::string& except) {
  auto domains = app.Store.ListDomains();
  if (!domains) return Fail(domains.error());
  std::vector<std::string> out;
  for (const auto& d : *domains) {
    // The domain being changed is passed over, and so is any name that fails SlugOK, without its
    // list being read.
    if (d == except || !domainmodel::SlugOK(d)) continue;
    auto list = app.Store.LoadDatabases(d);
    // A list that cannot be read fails the whole search instead of being skipped. Otherwise the
    // caller could take "unreadable" for "no other domain lists it" and delete a file still in
    // use.
    if (!list) return Fail(Errorf("cannot tell whether %s lists the profile: %w", d, list.error()));
    if (std::any_of(list->Databases.begin(), list->Databases.end(),
                    [&](const domainmodel::Database& e) { return e.Profile == profile; })) {
      out.push_back(d);
    }
  }
  return out;
}

Error databaseAdd(Context& app, const DatabaseTarget& t, const std::string& envPath, const flags& f) {
  // The profile becomes <profile>.env, a device on Windows for such names.
  if (auto err = domainmodel::RequireNewSlug(t.profile)) return err;
  if (!osutil::Stat(app.Store.DomainDir(t.domain))) return app.errf("domain not found: %s", t.domain);
  if (auto err = osutil::MkdirAll(pathutil::Join({app.Cfg.Configs, "database"}), 0755)) return err;
  // The flag's presence decides the label, so a `--label` with an empty value gives an empty label
  // instead of the profile name.
  std::string label = f.values.count("label") ? f.Get("label", "") : t.profile;
  auto list = app.Store.LoadDatabases(t.domain);
  if (!list) return list.error();
  bool listed = std::any_of(list->Databases.begin(), list->Databases.end(),
                            [&](const domainmodel::Database& d) { return d.Profile == t.profile; });
  // A duplicate add changes nothing in the list; it only warns and goes on to check the profile
  // file.
  if (listed) {
    app.warn("Database profile already exists: %s/%s", t.domain, t.profile);
  } else {
    list->Databases.push_back({t.profile, label, true, true});
    if (auto err = app.Store.SaveDatabases(*list)) return err;
  }
  // A listed profile whose file is gone gets its file again: every backup
  // of it would fail without one.
  auto made = dbbackup::CreateProfile(envPath);
  if (!made) return made.error();
  // Already listed and the file was already there: the warning above is all there is to say.
  if (listed && !*made) return {};
  app.ok("Database profile ready: %s/%s", t.domain, t.profile);
  // The template holds no account: a backup before it is filled in dumps
  // whatever its defaults reach.
  if (*made) {
    app.info("Edit %s before the first backup: fill in DB_NAME, DB_USER and DB_PASS (and DB_ENGINE, DB_HOST and "
             "DB_PORT for a server other than MySQL on 127.0.0.1:3306).",
             envPath);
  } else {
    app.info("Profile %s already exists and was left as it is (a profile name is shared by every domain).", envPath);
  }
  return {};
}

Error databaseRemove(Context& app, const DatabaseTarget& t, const std::string& envPath) {
  if (!osutil::Stat(app.Store.DomainDir(t.domain))) return app.errf("domain not found: %s", t.domain);
  auto list = app.Store.LoadDatabases(t.domain);
  if (!list) return list.error();
  auto& entries = list->Databases;
  size_t before = entries.size();
  // Every entry with this profile name is dropped, duplicates included.
  std::erase_if(entries, [&](const domainmodel::Database& d) { return d.Profile == t.profile; });
  // Nothing matched, so the list is not saved and the error goes back unchanged.
  if (entries.size() == before) return app.errf("database profile not found: %s/%s", t.domain, t.profile);
  if (auto err = app.Store.SaveDatabases(*list)) return err;
  // One file serves every domain that lists the name: it goes with the
  // last of them, and stays while another cannot be read.
  auto others = domainsListingProfile(app, t.profile, t.domain);
  if (!others) {
    app.warn("%s was kept: %s", envPath, others.error());
  } else if (!others->empty()) {
    app.info("Profile %s was kept: it is still listed by %s", envPath, strfmt::Join(*others, ", "));
  } else if (auto info = osutil::Lstat(envPath); !info && errors::IsNotExist(info.error())) {
    app.warn("env file not found, skipped: %s", envPath);
  } else if (auto err = osutil::Remove(envPath)) {
    return err;
  }
  // The success line is also printed when the env file was kept because of an unreadable list.
  app.ok("Database profile removed: %s/%s", t.domain, t.profile);
  return {};
}

Error databaseBackup(Context& app, const DatabaseTarget& t, const std::string& envPath) {
  if (!osutil::Stat(envPath)) return app.errf("database env not found: %s", envPath);
  auto profile = dbbackup::LoadProfile(envPath);
  if (!profile) return profile.error();
  auto settings = app.Store.LoadBackupConfig(t.domain);
  if (!settings) return settings.error();
  // The optional database part goes through as it is; the domain picks the backups' place under
  // Cfg.Backups.
  dbbackup::Options options{t.domain, t.profile, app.Cfg.Backups, t.database, 0};
  std::vector<dbbackup::Result> results;
  // Backup fills `results` even when it fails, so the dumps made before the error are still
  // reported below.
  Error err = dbbackup::Backup(*profile, options, &results);
  // Names come from the server: shown, never played to the terminal.
  for (const auto& r : results) {
    app.info("Backing up %s database: %s", strfmt::EscapeControls(profile->Engine), strfmt::EscapeControls(r.Database));
    app.ok("%s", strfmt::EscapeControls(r.Path));
  }
  if (err) return err;
  // Old backups are pruned only after a backup without error, using the domain's own retention
  // days.
  return dbbackup::ApplyRetention(app.Cfg.Backups, t.domain, t.profile, settings->Database.RetentionDays);
}

}  // namespace

Error DatabaseModule::cmdDatabase(const Words& words) {
  if (words.size() < 2) {
    usage();
    return errf("database action and target are required");
  }
  const std::string& action = words[0];
  DatabaseTarget target = splitDatabaseTarget(words[1]);
  flags f = parseFlags(Words(words.begin() + 2, words.end()));
  // Both names are checked before the action is chosen, so a bad target is refused even with an
  // unknown action.
  if (auto err = domainmodel::RequireSlug(target.domain)) return err;
  if (auto err = domainmodel::RequireSlug(target.profile)) return err;
  // The env path is built from the profile name alone, not the domain. That is why one file serves
  // every domain listing the same profile.
  std::string envPath = dbbackup::ProfilePath(Cfg.Configs, target.profile);
  if (action == "add") return databaseAdd(*this, target, envPath, f);
  if (action == "remove") return databaseRemove(*this, target, envPath);
  if (action == "backup") return databaseBackup(*this, target, envPath);
  usage();
  return errf("unknown database action: %s", action);
}

}  // namespace zun::cliapp

namespace zun::cliapp::databasecmd {
Verdict Run(Context& ctx, const Words& words, bool) {
  return Verdict{false, DatabaseModule(ctx).cmdDatabase(words)};
}
}  // namespace zun::cliapp::databasecmd
