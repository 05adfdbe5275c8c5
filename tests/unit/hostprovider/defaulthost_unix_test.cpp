/*
 * Tests for the default domain, which serves hosts the server has not been told about.
 * EnsureDefaultDomain builds that domain's folders, pages and services record inside a temporary
 * Workspace. defaultHostCurrent decides whether an existing host file still fits, and
 * IsDefaultPage recognises the stock page. Each test builds its own Workspace, so the tests share
 * no state and can run in any order. Repeated EnsureDefaultDomain calls must bring back deleted
 * pages while keeping edited pages and an existing web service.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "../testutil.h"
#include "hostprovider/provider.h"

namespace zun::hostprovider {
namespace {

namespace fs = std::filesystem;
using testutil::readText;
using testutil::TempDir;
using testutil::writeText;

// Lays out every path under one TempDir, so each test starts with empty folders. publicDir is the
// public folder EnsureDefaultDomain must return for the domain named default.
struct Workspace {
  TempDir dir;
  // dir is declared first, so it is built before these members read it; moving it below them would
  // use an unconstructed TempDir.
  domainmodel::Store store{dir / "domains"};
  std::string backups = dir / "backups";
  std::string logs = dir / "logs";
  std::string publicDir = dir / "domains/default/web/public";
};

// Pins the exact byte sizes of both pages, so any edit to their text fails here until the counts
// change. Also checks the title, heading, message and stylesheet link the page must carry.
TEST(Pages, Sizes) {
  EXPECT_EQ(defaultIndexHTML.size(), 368u);
  EXPECT_EQ(defaultAppCSS.size(), 653u);
  EXPECT_NE(defaultIndexHTML.find("<title>Application Not Found</title>"), std::string_view::npos);
  EXPECT_NE(defaultIndexHTML.find("<h1>Application Not Found</h1>"), std::string_view::npos);
  EXPECT_NE(defaultIndexHTML.find("This host is not configured on this ZUN server."), std::string_view::npos);
  EXPECT_NE(defaultIndexHTML.find("href=\"/assets/app.css\""), std::string_view::npos);
  EXPECT_NE(defaultAppCSS.find("prefers-color-scheme: dark"), std::string_view::npos);
}

TEST(DefaultDomain, MakesFoldersPagesAndRecord) {
  Workspace w;
  auto pub = EnsureDefaultDomain(w.store, w.backups, w.logs);
  ASSERT_TRUE(pub) << pub.error().Message();
  EXPECT_EQ(*pub, w.publicDir);
  // Backups need separate source and database folders under the domain name, and logs need one
  // folder per domain; all four must exist after a single call.
  for (const std::string& d : {w.publicDir + "/assets", w.backups + "/default/source", w.backups + "/default/database",
                              w.logs + "/default"}) {
    EXPECT_TRUE(fs::is_directory(d)) << d;
  }
  EXPECT_EQ(readText(w.publicDir + "/index.html"), defaultIndexHTML);
  EXPECT_EQ(readText(w.publicDir + "/assets/app.css"), defaultAppCSS);
  // Masking with perms::all drops the type and special bits, so the page must be exactly owner
  // read-write with read-only for group and others.
  EXPECT_EQ((fs::status(w.publicDir + "/index.html").permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // The record is compared as exact text, so key order, two-space indenting and the final newline
  // all have to match.
  EXPECT_EQ(readText(w.dir / "domains/default/services.config.json"),
            "{\n"
            "  \"domain\": \"default\",\n"
            "  \"services\": [\n"
            "    {\n"
            "      \"name\": \"web\",\n"
            "      \"enabled\": true,\n"
            "      \"type\": \"static\",\n"
            "      \"hosts\": [],\n"
            "      \"publicPath\": \"public\",\n"
            "      \"documentRoot\": \"public\",\n"
            "      \"runtime\": {\n"
            "        \"node\": false,\n"
            "        \"go\": false,\n"
            "        \"python\": false,\n"
            "        \"php\": false,\n"
            "        \"pm2\": false,\n"
            "        \"systemd\": false,\n"
            "        \"port\": false\n"
            "      }\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

// A second call writes back the removed stylesheet but leaves an index.html the operator changed
// untouched.
TEST(DefaultDomain, EditedPagesStayAndDeletedOnesReturn) {
  Workspace w;
  ASSERT_TRUE(EnsureDefaultDomain(w.store, w.backups, w.logs));
  writeText(w.publicDir + "/index.html", "mine");
  fs::remove(w.publicDir + "/assets/app.css");
  ASSERT_TRUE(EnsureDefaultDomain(w.store, w.backups, w.logs));
  EXPECT_EQ(readText(w.publicDir + "/index.html"), "mine");
  EXPECT_EQ(readText(w.publicDir + "/assets/app.css"), defaultAppCSS);
}

TEST(DefaultDomain, ExistingWebServiceIsKept) {
  Workspace w;
  // These return an error value, so ASSERT_FALSE expects success; a node web service exists before
  // EnsureDefaultDomain runs.
  ASSERT_FALSE(w.store.MakeDomainFiles("default"));
  ASSERT_FALSE(w.store.AddService("default", "web", "", 3000, "node", ""));
  ASSERT_TRUE(EnsureDefaultDomain(w.store, w.backups, w.logs));
  auto services = w.store.LoadServices("default");
  ASSERT_TRUE(services);
  ASSERT_EQ(services->Services.size(), 1u);
  // Still one service, still node: the static web service is neither added beside it nor written
  // over it.
  EXPECT_EQ(services->Services[0].Type, "node");
}

TEST(DefaultDomain, FolderErrorsAreReturned) {
  Workspace w;
  // A plain file at the logs path makes creating the logs folder fail, and that failure must come
  // back as an error, not a public path.
  writeText(w.logs, "a file where the logs folder goes");
  auto pub = EnsureDefaultDomain(w.store, w.backups, w.logs);
  ASSERT_FALSE(pub);
}

TEST(DefaultHostCurrent, NamesThePublicPathAndAnswers404OrIsUnreadable) {
  TempDir dir;
  writeText(dir / "a.conf", "root /srv/zun/domains/default/web/public;\nerror_page 404 /index.html;\n");
  // Current only when the file names this exact public path and answers 404 with the page; the
  // same file no longer fits once the path differs.
  EXPECT_TRUE(defaultHostCurrent(dir / "a.conf", "/srv/zun/domains/default/web/public"));
  EXPECT_FALSE(defaultHostCurrent(dir / "a.conf", "/home/me/zun/domains/default/web/public"));
  // A file that cannot be read counts as current, as does a folder standing in its place below.
  EXPECT_TRUE(defaultHostCurrent(dir / "missing.conf", "/anything"));
  // One written before the page was answered with 404 is rewritten.
  writeText(dir / "old.conf", "root /srv/zun/domains/default/web/public;\ntry_files $uri $uri/ /index.html;\n");
  EXPECT_FALSE(defaultHostCurrent(dir / "old.conf", "/srv/zun/domains/default/web/public"));
  // The path is looked for as it is written: quoted and escaped.
  writeText(dir / "q.conf", "root \"/srv/q\\\"x\\\\y/public\";\nErrorDocument 404 /index.html\n");
  EXPECT_TRUE(defaultHostCurrent(dir / "q.conf", "\"/srv/q\\\"x\\\\y/public\""));
  // The unescaped spelling of the same path is not found.
  EXPECT_FALSE(defaultHostCurrent(dir / "q.conf", "/srv/q\"x\\y/public"));
  fs::create_directories(dir / "folder.conf");
  EXPECT_TRUE(defaultHostCurrent(dir / "folder.conf", "/anything"));
}

TEST(DefaultPage, ToldByItsTitle) {
  EXPECT_TRUE(IsDefaultPage(defaultIndexHTML));
  EXPECT_TRUE(IsDefaultPage(defaultIndexHTML.substr(0, 200)));
  // The first 200 bytes still tell the page apart but the first 100 do not, and another title is
  // not the default page.
  EXPECT_FALSE(IsDefaultPage(defaultIndexHTML.substr(0, 100)));
  EXPECT_FALSE(IsDefaultPage("<html><title>Not Found</title></html>"));
}

}  // namespace
}  // namespace zun::hostprovider
