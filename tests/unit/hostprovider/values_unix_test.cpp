// What reaches a configuration file: names are checked, the preferred name
// must be one of the host's names, and paths are quoted or refused so that
// no value can end a directive or add one.
#include <gtest/gtest.h>

#include "../testutil.h"
#include "hostprovider/impl.h"
#include "hostprovider/provider.h"
#include "strfmt/strfmt.h"

namespace zun::hostprovider {
namespace {

using testutil::readText;
using testutil::TempDir;

// Builds a static-service host for app.test with a document root and a default public path.
// Aliases, the preferred name, SSL and the log folder are not set here, so each test adds only the
// fields it exercises.
WriteParams params() {
  WriteParams p;
  p.Host = "app.test";
  p.Domain = "test-app";
  p.Service = "web";
  p.SvcType = "static";
  p.DocumentRoot = "/srv/zun/domains/test-app/web/public";
  p.DefaultPublicPath = "/srv/zun/domains/default/web/public";
  return p;
}

// Holds the write's error together with the file's text. The text stays empty whenever err is set,
// because render reads the file only after a successful write.
struct Rendered {
  Error err;
  std::string text;
};

// Writes one host file for the named server into a fresh temporary folder. Both servers' site and
// log folders get the same values, so either server name works. The logDir argument sends a log
// folder through the config instead of through WriteParams. The TempDir is removed on return, so
// the text has to be read before then.
Rendered render(const std::string& server, const WriteParams& in, const std::string& logDir = "/var/log/x") {
  TempDir dir;
  config::Config cfg;
  cfg.NginxSitesAvailable = dir.path();
  cfg.ApacheSitesAvailable = dir.path();
  cfg.NginxLogDir = logDir;
  cfg.ApacheLogDir = logDir;
  auto p = New(server, cfg);
  WriteParams w = in;
  // The site file is set on a copy, so the caller's params stay unchanged and can be passed again
  // for the other server.
  w.SiteFile = dir / "site.conf";
  Rendered r;
  r.err = p->WriteConfig(w, w.SiteFile);
  if (!r.err) r.text = readText(w.SiteFile);
  return r;
}

// The accepted names show that these pass: wildcard labels at either end, mixed case, digits,
// hyphens, underscores and a lone underscore. The refused names cover an empty name, a blank,
// directive and block delimiters, a newline, a leading tilde regex, both quote kinds, a slash, a
// dollar sign and a hash.
TEST(ServerNames, Rule) {
  for (const char* ok : {"app.test", "*.example.com", "www.example.*", "A-b_c.d9", "_"}) {
    EXPECT_FALSE(checkServerName(ok)) << ok;
  }
  for (const char* bad : {"", "a b", "a;b", "a{b", "a\nb", "~^re$", "a\"b", "a/b", "a$b", "a'b", "a#b"}) {
    auto err = checkServerName(bad);
    ASSERT_TRUE(err) << bad;
  }
  // The message quotes the refused name whole, exactly as it was given.
  EXPECT_EQ(checkServerName("x;include /etc/passwd").Message(),
            "invalid host name for a web-server configuration: \"x;include /etc/passwd\"");
}

// The host and every alias go through the same name check. A single bad alias among good ones
// fails the whole write in either server.
TEST(ServerNames, RefusedForHostsAndAliasesInBothServers) {
  for (const std::string server : {"nginx", "apache"}) {
    auto host = params();
    host.Host = "app.test; return 200";
    EXPECT_TRUE(render(server, host).err) << server;
    auto alias = params();
    alias.Aliases = {"ok.test", "bad.test\n    include /tmp/x.conf"};
    EXPECT_TRUE(render(server, alias).err) << server;
  }
}

TEST(Preferred, MustBeOneOfTheNames) {
  for (const std::string server : {"nginx", "apache"}) {
    auto p = params();
    p.Aliases = {"www.app.test"};
    p.Preferred = "evil.test";
    auto r = render(server, p);
    ASSERT_TRUE(r.err) << server;
    EXPECT_EQ(r.err.Message(), "preferred host \"evil.test\" is not one of the names of this host file [app.test www.app.test]");
    // No aliases: only the host itself may be preferred (forced HTTPS would
    // otherwise send every request to a name this file does not serve).
    auto lone = params();
    // SSL, forced HTTPS and both certificate files are set, so only the preferred name decides the
    // outcome. A foreign name fails, and the host's own name then succeeds.
    lone.Preferred = "other.test";
    lone.SSLEnabled = true;
    lone.ForceHTTPS = true;
    lone.SSLCertFile = "/c.pem";
    lone.SSLKeyFile = "/k.pem";
    EXPECT_TRUE(render(server, lone).err) << server;
    lone.Preferred = "app.test";
    EXPECT_FALSE(render(server, lone).err) << server;
  }
}

// With a single name there is nothing to redirect from. nginx writes no 301 but still answers any
// other Host with 421, and apache writes no Rewrite lines at all.
TEST(Preferred, WithoutAliasesThereIsNoRedirect) {
  auto p = params();
  p.Preferred = "app.test";
  auto nginx = render("nginx", p);
  ASSERT_FALSE(nginx.err);
  EXPECT_EQ(nginx.text.find("return 301"), std::string::npos);
  // The guard is built from the host name: dots are escaped, the name sits in an anchored group,
  // and it is matched without case through !~*.
  EXPECT_NE(nginx.text.find("if ($host !~* ^(app\\.test)$) {\n        return 421;\n    }"), std::string::npos);
  auto apache = render("apache", p);
  ASSERT_FALSE(apache.err);
  EXPECT_EQ(apache.text.find("Rewrite"), std::string::npos);
}

// What a rewrite of the file keeps: the preferred name read back from the
// written file, spelled as the file names it; none when nothing redirects
// to one of its names.
TEST(Preferred, ReadBackFromTheWrittenFile) {
  // want is what PreferredName reads back from the file once it is written.
  struct Case {
    std::vector<std::string> aliases;
    std::string preferred;
    bool forced;
    std::string want;
  };
  // The cases are a preferred name among two aliases, kept without forced HTTPS; an alias
  // preferred with HTTPS forced; a mixed-case alias, kept as spelled; no aliases with HTTPS
  // forced, where the host comes back; and no preferred name, where nothing comes back whether or
  // not HTTPS is forced.
  const Case cases[] = {
      {{"www.app.test", "b.test"}, "app.test", false, "app.test"},
      {{"www.app.test"}, "www.app.test", true, "www.app.test"},
      {{"WWW.App.test"}, "WWW.App.test", false, "WWW.App.test"},
      {{}, "app.test", true, "app.test"},
      {{"www.app.test"}, "", true, ""},
      {{"www.app.test"}, "", false, ""},
  };
  for (const std::string server : {"nginx", "apache"}) {
    for (const auto& c : cases) {
      TempDir dir;
      config::Config cfg;
      cfg.NginxSitesAvailable = dir.path();
      cfg.ApacheSitesAvailable = dir.path();
      auto provider = New(server, cfg);
      auto p = params();
      p.Aliases = c.aliases;
      p.Preferred = c.preferred;
      // Each case sets SSL and forced HTTPS to the same value. The certificate and key are set in
      // every case, so only these flags vary.
      p.SSLEnabled = p.ForceHTTPS = c.forced;
      p.SSLCertFile = "/c.pem";
      p.SSLKeyFile = "/k.pem";
      p.SiteFile = dir / "site.conf";
      // Each case gets its own TempDir and provider, so no file from an earlier case can be read
      // back.
      ASSERT_FALSE(provider->WriteConfig(p, p.SiteFile)) << server;
      EXPECT_EQ(provider->PreferredName(p.SiteFile), c.want) << server << " " << c.preferred << " " << c.forced;
    }
  }
}

// Names keep the letters they were typed with; every comparison of the
// request's host with them ignores case.
TEST(Names, CapitalisedNamesAreComparedWithoutCase) {
  auto p = params();
  p.Host = "App.Example.test";
  p.Aliases = {"WWW.Example.test"};
  p.Preferred = "App.Example.test";
  auto nginx = render("nginx", p);
  ASSERT_FALSE(nginx.err) << nginx.err.Message();
  // server_name and the access log file name keep the letters as typed. The 421 guard and the www
  // redirect use ~* or !~*, and the redirect target keeps the host's spelling.
  for (const char* line : {"server_name App.Example.test WWW.Example.test;",
                           "if ($host !~* ^(App\\.Example\\.test|WWW\\.Example\\.test)$) {",
                           "if ($host ~* ^WWW\\.Example\\.test$) {\n        return 301 $scheme://App.Example.test$request_uri;",
                           "access_log /var/log/x/App.Example.test.access.log;"}) {
    EXPECT_NE(nginx.text.find(line), std::string::npos) << line;
  }
  auto apache = render("apache", p);
  ASSERT_FALSE(apache.err) << apache.err.Message();
  // In apache, the [NC] flag on RewriteCond makes the Host match ignore case. The RewriteRule
  // target keeps the name as typed.
  for (const char* line : {"ServerName App.Example.test", "ServerAlias WWW.Example.test",
                           "RewriteCond %{HTTP_HOST} ^WWW\\.Example\\.test$ [NC]",
                           "RewriteRule ^/(.*)$ %{REQUEST_SCHEME}://App.Example.test/$1 [R=301,L]"}) {
    EXPECT_NE(apache.text.find(line), std::string::npos) << line;
  }
}

// nginxWord leaves a plain path bare. It wraps the path in quotes once it holds a blank, a
// semicolon, a quote, a backslash, a brace or a hash. Inside the quotes a quote becomes \" and a
// backslash becomes \\, so /srv/q"uote turns into "/srv/q\"uote".
TEST(Paths, BlanksAndSemicolonsAreQuotedForNginx) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"/srv/plain/public", "/srv/plain/public"},
      {"/srv/My Sites/public", "\"/srv/My Sites/public\""},
      {"/srv/a;include /etc/x;/public", "\"/srv/a;include /etc/x;/public\""},
      {"/srv/q\"uote", "\"/srv/q\\\"uote\""},
      {"/srv/back\\slash", "\"/srv/back\\\\slash\""},
      {"/srv/{brace}", "\"/srv/{brace}\""},
      {"/srv/#hash", "\"/srv/#hash\""},
  };
  for (const auto& c : cases) EXPECT_EQ(nginxWord(c.in), c.want) << c.in;

  // Every path field of a PHP host with SSL then gets a blank or a semicolon. Each matching
  // directive in the written file must carry the quoted word, including fastcgi_pass, both
  // certificate lines, the ACME root and the include.
  auto p = params();
  p.DocumentRoot = "/srv/My Sites/app;evil/public";
  p.CustomConfigBaseDir = "/srv/My Sites/app/.zun";
  p.SvcType = "php";
  p.PHPFPMEndpoint = "unix:/run/php fpm.sock";
  p.SSLEnabled = true;
  p.SSLCertFile = "/etc/ssl/my cert.pem";
  p.SSLKeyFile = "/etc/ssl/my key.pem";
  p.ACMEWebroot = "/srv/acme root";
  auto r = render("nginx", p);
  ASSERT_FALSE(r.err) << r.err.Message();
  for (const char* line : {"root \"/srv/My Sites/app;evil/public\";", "fastcgi_pass \"unix:/run/php fpm.sock\";",
                           "ssl_certificate \"/etc/ssl/my cert.pem\";", "ssl_certificate_key \"/etc/ssl/my key.pem\";",
                           "root \"/srv/acme root\";", "include \"/srv/My Sites/app/.zun/nginx/*.conf\";"}) {
    EXPECT_NE(r.text.find(line), std::string::npos) << line;
  }
}

// apache writes its paths in quotes even when they are plain, as the DocumentRoot check in
// ApacheDocumentRootLineByType shows. An inner quote becomes \". The log folder passed through
// render lands inside the quoted ErrorLog path.
TEST(Paths, QuotedForApache) {
  auto p = params();
  p.DocumentRoot = "/srv/My \"Sites\"/public";
  p.SvcType = "php";
  p.PHPFPMEndpoint = "proxy:unix:/run/a\"b.sock|fcgi://localhost/";
  p.CustomConfigBaseDir = "/srv/My Sites/.zun";
  auto r = render("apache", p, "/var/log/my logs");
  ASSERT_FALSE(r.err) << r.err.Message();
  for (const char* line : {"DocumentRoot \"/srv/My \\\"Sites\\\"/public\"", "<Directory \"/srv/My \\\"Sites\\\"/public\">",
                           "SetHandler \"proxy:unix:/run/a\\\"b.sock|fcgi://localhost/\"",
                           "ErrorLog \"/var/log/my logs/app.test.error.log\"",
                           "IncludeOptional \"/srv/My Sites/.zun/apache/*.conf\""}) {
    EXPECT_NE(r.text.find(line), std::string::npos) << line;
  }
}

// A newline fails the write in both servers when it appears in the document root, the service name
// or the log folder. The message shows the newline as \n, so the value prints on one line.
TEST(Paths, ControlCharactersAreRefused) {
  for (const std::string server : {"nginx", "apache"}) {
    auto p = params();
    p.DocumentRoot = "/srv/x;\n    include /etc/evil.conf;\n#";
    auto r = render(server, p);
    ASSERT_TRUE(r.err) << server;
    EXPECT_EQ(r.err.Message(), "the document root \"/srv/x;\\n    include /etc/evil.conf;\\n#\" holds a control character");
    auto banner = params();
    banner.Service = "web\nlisten 8080;";
    EXPECT_TRUE(render(server, banner).err) << server;
    EXPECT_TRUE(render(server, params(), "/var/log/a\nb").err) << server;
  }
}

// "$" starts a variable in nginx and "${" one in apache; neither can be
// escaped, so a path holding one is refused with its name and value.
TEST(Paths, VariablesAreRefused) {
  // Pairs the wording used in the error message with a pointer to a WriteParams member, so one
  // loop can set each path field in turn.
  struct Field {
    const char* what;
    std::string WriteParams::*member;
  };
  const Field fields[] = {
      {"document root", &WriteParams::DocumentRoot},
      {"default public path", &WriteParams::DefaultPublicPath},
      {"custom-config folder", &WriteParams::CustomConfigBaseDir},
      {"ACME webroot", &WriteParams::ACMEWebroot},
      {"certificate file", &WriteParams::SSLCertFile},
      {"key file", &WriteParams::SSLKeyFile},
      {"PHP-FPM endpoint", &WriteParams::PHPFPMEndpoint},
  };
  // Each run is a PHP host with SSL, an ACME webroot and a custom-config folder, so every listed
  // field is actually written to the file.
  for (const auto& f : fields) {
    auto p = params();
    p.SvcType = "php";
    p.PHPFPMEndpoint = "127.0.0.1:9000";
    p.SSLEnabled = true;
    p.SSLCertFile = "/c.pem";
    p.SSLKeyFile = "/k.pem";
    p.ACMEWebroot = "/srv/acme";
    p.CustomConfigBaseDir = "/srv/.zun";

    // A lone "$" fails only nginx. The same params then render for apache without error.
    p.*f.member = "/srv/w$host/x";
    auto nginx = render("nginx", p);
    ASSERT_TRUE(nginx.err) << f.what;
    EXPECT_EQ(nginx.err.Message(), std::string("the ") + f.what +
                                       " \"/srv/w$host/x\" holds \"$\", which nginx reads as the start of a variable and "
                                       "has no escape for; use a path without \"$\"");
    EXPECT_FALSE(render("apache", p).err) << f.what << ": a lone \"$\" is plain text to apache";

    // The "${" form is refused by apache, with the field's own wording in the message.
    p.*f.member = "/srv/w${HOME}/x";
    auto apache = render("apache", p);
    ASSERT_TRUE(apache.err) << f.what;
    EXPECT_EQ(apache.err.Message(), std::string("the ") + f.what +
                                        " \"/srv/w${HOME}/x\" holds \"${\", which apache reads as the start of a "
                                        "variable and has no escape for; use a path without \"${\"");
  }
  // The log folder, given through the config, is held to the same rules in each server.
  EXPECT_TRUE(render("nginx", params(), "/var/log/$host").err);
  EXPECT_TRUE(render("apache", params(), "/var/log/${APACHE_LOG_DIR}").err);

  // The default host too.
  TempDir dir;
  // renderDefaultHost is given the default public path directly. nginx refuses "$" with the full
  // message; apache refuses "${" but accepts a lone "$", as in the host files.
  config::Config cfg;
  cfg.NginxLogDir = "/l";
  cfg.ApacheLogDir = "/l";
  EXPECT_EQ(New("nginx", cfg)->renderDefaultHost("/srv/$x/public").error().Message(),
            "the default public path \"/srv/$x/public\" holds \"$\", which nginx reads as the start of a variable and "
            "has no escape for; use a path without \"$\"");
  EXPECT_TRUE(New("apache", cfg)->renderDefaultHost("/srv/${x}/public").error().Message().starts_with(
      "the default public path \"/srv/${x}/public\" holds \"${\""));
  auto dollar = New("apache", cfg)->renderDefaultHost("/srv/$x/public");
  EXPECT_TRUE(dollar) << dollar.error().Message();
}

// Each nginx log file is one word, the folder and the name joined: quoted
// as a whole (with \" and \\) when the folder needs it, as paths are
// elsewhere, in the host files and in the default host alike.
TEST(Paths, NginxLogFilesAreQuotedWhereNeeded) {
  // dir is the configured log folder and word is the expected access_log argument. A plain folder
  // stays bare, and a trailing slash is not doubled. A blank, ";", braces or "#" make the word
  // quoted, a quote or backslash is escaped, and {{HOST}} is written as plain text inside quotes.
  struct Case {
    std::string dir, word;
  } cases[] = {
      {"/var/log/nginx-1.22", "/var/log/nginx-1.22/app.test.access.log"},
      {"/var/log/nginx/", "/var/log/nginx/app.test.access.log"},
      {"/var/log/my logs", "\"/var/log/my logs/app.test.access.log\""},
      {"/var/log/a;b{c}#d", "\"/var/log/a;b{c}#d/app.test.access.log\""},
      {"/var/log/\"q\"", "\"/var/log/\\\"q\\\"/app.test.access.log\""},
      {"/var/log/n\\x", "\"/var/log/n\\\\x/app.test.access.log\""},
      {"/var/log/{{HOST}}", "\"/var/log/{{HOST}}/app.test.access.log\""},
  };
  for (const auto& c : cases) {
    auto r = render("nginx", params(), c.dir);
    ASSERT_FALSE(r.err) << c.dir << ": " << r.err.Message();
    EXPECT_NE(r.text.find("    access_log " + c.word + ";\n"), std::string::npos) << c.dir << "\n" << r.text;
    std::string error = c.word;
    // 11 is the length of ".access.log". The same word with ".error.log" must appear on the
    // error_log line.
    error.replace(error.find(".access.log"), 11, ".error.log");
    EXPECT_NE(r.text.find("    error_log " + error + ";\n"), std::string::npos) << c.dir << "\n" << r.text;
    config::Config cfg;
    cfg.NginxLogDir = c.dir;
    auto def = New("nginx", cfg)->renderDefaultHost("/srv/default/public");
    ASSERT_TRUE(def) << c.dir;
    std::string access = c.word;
    // 8 is the length of "app.test". The default host writes zun-default in place of the host name
    // and quotes the word the same way.
    access.replace(access.find("app.test"), 8, "zun-default");
    EXPECT_NE(def->find("    access_log " + access + ";\n"), std::string::npos) << c.dir << "\n" << *def;
  }
  EXPECT_TRUE(render("nginx", params(), "/var/log/$x").err);
  EXPECT_TRUE(render("nginx", params(), "/var/log/a\nb").err);
}

// RenderServiceConfig returns only the service block and writes no file. Port 0 is not refused:
// proxy_pass simply ends at the colon. Any type without a template fails, and the message names
// nginx/<type>.conf.
TEST(ServiceBlock, TypesAndPorts) {
  TempDir dir;
  config::Config cfg;
  cfg.NginxLogDir = "/l";
  cfg.ApacheLogDir = "/l";
  auto nginx = New("nginx", cfg);
  auto apache = New("apache", cfg);
  auto p = params();
  p.SvcType = "python";
  p.Port = 8000;
  EXPECT_NE(nginx->RenderServiceConfig(p)->find("proxy_pass http://127.0.0.1:8000;"), std::string::npos);
  EXPECT_NE(apache->RenderServiceConfig(p)->find("ProxyPass / http://127.0.0.1:8000/\n"), std::string::npos);
  p.Port = 0;
  EXPECT_NE(nginx->RenderServiceConfig(p)->find("proxy_pass http://127.0.0.1:;"), std::string::npos);
  // The empty type and a type that steps back through ../ into nginx/static both fail with the
  // not-found message.
  for (const std::string type : {"", "ruby", "../nginx/static"}) {
    p.SvcType = type;
    auto block = nginx->RenderServiceConfig(p);
    ASSERT_FALSE(block) << type;
    EXPECT_TRUE(block.error().Message().starts_with("template not found: nginx/" + type + ".conf: ")) << type;
  }
}

// apache writes DocumentRoot for static and php but not for the proxied node, go and python types.
// With an empty document root, a static host still writes but has no DocumentRoot line.
TEST(ServiceBlock, ApacheDocumentRootLineByType) {
  for (const std::string type : {"static", "php", "node", "go", "python"}) {
    auto p = params();
    p.SvcType = type;
    p.Port = 3000;
    auto r = render("apache", p);
    ASSERT_FALSE(r.err) << type;
    bool proxied = type == "node" || type == "go" || type == "python";
    EXPECT_EQ(r.text.find("DocumentRoot \"/srv/zun/domains/test-app/web/public\"") != std::string::npos, !proxied) << type;
  }
  auto noRoot = params();
  noRoot.DocumentRoot = "";
  auto r = render("apache", noRoot);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.text.find("DocumentRoot"), std::string::npos);
}

}  // namespace
}  // namespace zun::hostprovider

namespace zun::hostprovider {
namespace {

// hostCheckPattern turns each server_name form into the regex used in the 421 guard. A leading *.
// becomes .+\., which needs at least one label. A trailing .* becomes \..+. A leading dot makes
// the subdomain optional, so the bare domain also matches. A * in the middle stays a literal \*.
TEST(HostCheck, WildcardNamesMatchWhatNginxServesForThem) {
  struct Case {
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"app.example.com", "app\\.example\\.com"},
      {"*.example.com", ".+\\.example\\.com"},
      {"www.example.*", "www\\.example\\..+"},
      {".example.com", "(.+\\.)?example\\.com"},
      {"a*b.com", "a\\*b\\.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(hostCheckPattern(c.name), c.want) << c.name;
}

// The group a root-run server gives its workers, from its own files: only
// a main-context directive or assignment counts, and only a plain name.
TEST(WorkerGroup, NginxUserDirectiveAndApacheEnvvars) {
  struct Case {
    std::string text;
    std::string want;
  };
  // For nginx, two words after user give the group from the second word; a single word is both
  // user and group. Commented lines and anything inside braces are skipped. A quoted name gives
  // "". The directive may span several lines, and the last top-level directive wins.
  const Case nginx[] = {
      {"user www-data;\nworker_processes auto;\n", "www-data"},
      {"user  nginx  web ; # both\n", "web"},
      {"# user nobody;\nevents {}\n", ""},
      {"http {\n  user inside;\n}\nuser outside;\n", "outside"},
      {"http { server { user deep; } }\n", ""},
      {"user \"www data\";\n", ""},
      {"user\nwww-data\n;", "www-data"},
  };
  for (const auto& c : nginx) EXPECT_EQ(nginxUserGroup(c.text), c.want) << c.text;
  // For apache, the last APACHE_RUN_GROUP assignment wins and single quotes are stripped. A
  // commented line or a command substitution gives "".
  const Case apache[] = {
      {"export APACHE_RUN_USER=www-data\nexport APACHE_RUN_GROUP=www-data\n", "www-data"},
      {"APACHE_RUN_GROUP='web'\n", "web"},
      {"export APACHE_RUN_GROUP=a\nexport APACHE_RUN_GROUP=b\n", "b"},
      {"# export APACHE_RUN_GROUP=commented\n", ""},
      {"export APACHE_RUN_GROUP=$(id -gn)\n", ""},
  };
  for (const auto& c : apache) EXPECT_EQ(apacheRunGroup(c.text), c.want) << c.text;

  // Read beside the site folder; www-data when the file names none.
  TempDir dir;
  // The config files are found one level above sites-available, as nginx/nginx.conf and
  // apache2/envvars in this layout. When a file is missing, www-data is returned.
  config::Config cfg;
  cfg.NginxSitesAvailable = dir / "nginx/sites-available";
  cfg.ApacheSitesAvailable = dir / "apache2/sites-available";
  EXPECT_EQ(New("nginx", cfg)->WorkerGroup(), "www-data");
  EXPECT_EQ(New("apache", cfg)->WorkerGroup(), "www-data");
  testutil::writeText(dir / "nginx/nginx.conf", "user nginx;\n");
  testutil::writeText(dir / "apache2/envvars", "export APACHE_RUN_GROUP=apache\n");
  EXPECT_EQ(New("nginx", cfg)->WorkerGroup(), "nginx");
  EXPECT_EQ(New("apache", cfg)->WorkerGroup(), "apache");
}

// Where each server's master writes its pid, from its own files: nginx's
// main-context pid directive, Debian's envvars with the instance's suffix.
TEST(PidFile, NginxDirectiveAndApacheEnvvars) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The quoted pid form is unquoted. A relative path, a commented line or a pid inside braces
  // gives "", and the last top-level pid wins.
  const Case nginx[] = {
      {"user www-data;\nworker_processes auto;\npid /run/nginx.pid;\n", "/run/nginx.pid"},
      {"pid \"/run/quoted.pid\";\n", "/run/quoted.pid"},
      {"# pid /run/commented.pid;\n", ""},
      {"pid logs/nginx.pid;\n", ""},
      {"http { pid /run/inside.pid; }\n", ""},
      {"pid /run/a.pid;\npid /run/b.pid;\n", "/run/b.pid"},
  };
  for (const auto& c : nginx) EXPECT_EQ(nginxPidFile(c.text), c.want) << c.text;
  // Every $SUFFIX and ${SUFFIX} is replaced with the suffix argument, so "" removes them. A
  // relative path or any other variable gives "".
  const Case apache[] = {
      {"export APACHE_PID_FILE=/var/run/apache2$SUFFIX/apache2.pid\n", "/var/run/apache2/apache2.pid"},
      {"export APACHE_PID_FILE=/run/apache2${SUFFIX}/x${SUFFIX}.pid\n", "/run/apache2/x.pid"},
      {"APACHE_PID_FILE=run/apache2.pid\n", ""},
      {"export APACHE_PID_FILE=$APACHE_RUN_DIR/apache2.pid\n", ""},
      {"# export APACHE_PID_FILE=/run/x.pid\n", ""},
  };
  for (const auto& c : apache) EXPECT_EQ(apachePidFile(c.text, ""), c.want) << c.text;
  EXPECT_EQ(apachePidFile("export APACHE_PID_FILE=/var/run/apache2$SUFFIX/apache2.pid\n", "-www"),
            "/var/run/apache2-www/apache2.pid");
}

// Debian's apache2 loads these only once enabled; each host file asks for
// the ones its directives and PHP handler use.
TEST(ApacheModules, NamedByTheHostFile) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // Each module appears once, in a fixed order instead of the text's order: SetHandler comes
  // before RewriteEngine in the text, yet rewrite is listed first. An http ProxyPass needs
  // proxy_http, an fcgi SetHandler needs proxy_fcgi, RewriteEngine needs rewrite and SSLEngine
  // needs ssl.
  const Case cases[] = {
      {"<VirtualHost *:80>\n    DocumentRoot \"/x\"\n</VirtualHost>\n", {}},
      {"ProxyPreserveHost On\n    ProxyPass / http://127.0.0.1:3000/\n", {"proxy_http"}},
      {"SetHandler \"proxy:unix:/run/php/a.sock|fcgi://localhost/\"\nRewriteEngine On\n", {"rewrite", "proxy_fcgi"}},
      {"SetHandler \"proxy:fcgi://127.0.0.1:9000\"\n", {"proxy_fcgi"}},
      {"RewriteEngine On\nSSLEngine On\nRewriteEngine On\n", {"rewrite", "ssl"}},
  };
  for (const auto& c : cases) EXPECT_EQ(apacheModulesFor(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace zun::hostprovider
