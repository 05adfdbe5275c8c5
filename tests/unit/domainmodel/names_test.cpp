/*
 * Table tests for the naming rules of the domain model. They cover which host names are accepted
 * as domains, what counts as a slug or a target, which device names Windows reserves, how the
 * embedded public-suffix list finds the registrable part of a host, and how a host becomes a
 * domain id and service name. Each test gives many inputs to one family of functions and checks
 * both the accepted value and the exact error text, so a changed message or rule fails as a named
 * case. The tests share no state and can run in any order.
 */
#include "domainmodel/names.h"

#include <gtest/gtest.h>

namespace zun::domainmodel {
namespace {

// Suffix added to the errors for localhost and for bare single-label names. Cases without it
// expect the plain message, so the table pins down which rejections carry the hint.
const std::string kUse = ". Use a local domain such as app.test or a public domain such as app.example.com";

// An empty err means the host must validate. Letter case is accepted, a host with a port is
// reported as an IP address, an all-numeric last label is invalid, and a 63-byte label passes
// while a 64-byte one fails.
TEST(ValidateDomainName, Table) {
  struct Case {
    std::string host, err;
  } cases[] = {
      {"app.example.com", ""},
      {"App.Example.COM", ""},
      {"app.localhost", ""},
      {"", "domain name is required"},
      {"localhost", "unsupported domain name: localhost" + kUse},
      {"LOCALHOST", "unsupported domain name: LOCALHOST" + kUse},
      {"10.0.0.1", "IP addresses are not supported as ZUN host names: 10.0.0.1"},
      {"::1", "IP addresses are not supported as ZUN host names: ::1"},
      {"app.test:8080", "IP addresses are not supported as ZUN host names: app.test:8080"},
      {"1.2.3", "invalid domain name: 1.2.3"},
      {"app.123", "invalid domain name: app.123"},
      {"app", "invalid domain name: app" + kUse},
      {"app_1.test", "invalid domain name: app_1.test"},
      {"-app.test", "invalid domain name: -app.test"},
      {"app-.test", "invalid domain name: app-.test"},
      {"app..test", "invalid domain name: app..test"},
      {".app.test", "invalid domain name: .app.test"},
      {"app.test.", "invalid domain name: app.test."},
      {"a b.test", "invalid domain name: a b.test"},
      {"app/../x.test", "invalid domain name: app/../x.test"},
      {std::string("app\n.test"), "invalid domain name: app\n.test"},
      {std::string(63, 'a') + ".test", ""},
      {std::string(64, 'a') + ".test", "invalid domain name: " + std::string(64, 'a') + ".test"},
  };
  // Passing cases are compared against an empty string, so a success Error must report an empty
  // message.
  for (const auto& c : cases) {
    Error err = ValidateDomainName(c.host);
    EXPECT_EQ(err.Message(), c.err) << c.host;
  }
  // 253 bytes pass the length test, 254 do not.
  std::string label(63, 'a');
  // Three 63-byte labels plus three dots make 192 bytes, and 61 more make 253. Each label stays
  // legal, so only the total length is under test.
  std::string host253 = label + "." + label + "." + label + "." + std::string(61, 'b');
  ASSERT_EQ(host253.size(), 253u);
  EXPECT_FALSE(ValidateDomainName(host253));
  // One more byte makes the last label 62 bytes, still a legal label, and the total 254. That
  // gives the dedicated too-long message instead of the generic invalid one.
  EXPECT_EQ(ValidateDomainName(host253 + "c").Message(), "domain name is too long: " + host253 + "c");
}

// SlugOK accepts only lowercase letters, digits and hyphen. ParseTarget splits at the first slash,
// and a trailing slash gives an empty service.
TEST(Slugs, AndTargets) {
  EXPECT_TRUE(SlugOK("com-example"));
  for (const char* bad : {"", "Example", "a.b", "a_b", "a/b", "..", "a b"}) {
    EXPECT_FALSE(SlugOK(bad)) << bad;
  }
  EXPECT_EQ(RequireSlug("Example").Message(), "invalid slug 'Example'. Use lowercase a-z, 0-9 and hyphen only");
  struct Case {
    std::string target, domain, service, err;
  } cases[] = {
      {"com-example", "com-example", "", ""},
      {"com-example/app", "com-example", "app", ""},
      {"com-example/", "com-example", "", ""},
      {"", "", "", "target is required"},
      {"/app", "", "", "invalid slug ''. Use lowercase a-z, 0-9 and hyphen only"},
      {"com-example/app/x", "", "", "invalid slug 'app/x'. Use lowercase a-z, 0-9 and hyphen only"},
      {"Com-example", "", "", "invalid slug 'Com-example'. Use lowercase a-z, 0-9 and hyphen only"},
      {"com-example/..", "", "", "invalid slug '..'. Use lowercase a-z, 0-9 and hyphen only"},
  };
  for (const auto& c : cases) {
    // The result converts to bool. On success Domain and Service are read through it; on failure
    // error() names the slug part that failed. A second slash ends up inside the service part and
    // is refused there.
    auto t = ParseTarget(c.target);
    if (c.err.empty()) {
      ASSERT_TRUE(t) << c.target;
      EXPECT_EQ(t->Domain, c.domain);
      EXPECT_EQ(t->Service, c.service);
    } else {
      ASSERT_FALSE(t) << c.target;
      EXPECT_EQ(t.error().Message(), c.err);
    }
  }
}

// Names Windows keeps for devices, in any case and with any extension, are
// refused for what zun creates; near misses pass. The slug rule still comes
// first, and what exists on disk stays a valid slug.
TEST(Slugs, WindowsReservedNamesAreRefusedForNewNames) {
  // Matching ignores letter case and anything after the first dot, including a bare trailing dot,
  // and a space before the dot still counts.
  for (const char* reserved : {"con", "prn", "aux", "nul", "com1", "com9", "lpt1", "lpt9", "CON", "Nul", "nul.txt",
                               "Com3.tar.gz", "lpt5.", "aux .conf"}) {
    EXPECT_TRUE(IsWindowsReservedName(reserved)) << reserved;
  }
  // Near misses pass: a digit 0 or a two-digit number, extra letters before or after, or the
  // reserved word only as an extension.
  for (const char* fine : {"", "con-1", "cons", "nul1", "com", "com0", "com10", "lpt", "lpt0", "xcon", "a.con",
                           "console", "com-example"}) {
    EXPECT_FALSE(IsWindowsReservedName(fine)) << fine;
  }
  // These names pass SlugOK, so existing folders that carry them stay addressable. Only
  // RequireNewSlug, the check for names being created, refuses them.
  for (const char* name : {"con", "nul", "aux", "prn", "com1", "lpt9"}) {
    EXPECT_TRUE(SlugOK(name)) << name;
    EXPECT_EQ(RequireNewSlug(name).Message(),
              std::string("invalid name '") + name +
                  "': Windows reserves it for a device (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9), so no folder or "
                  "file there can carry it. Choose another name");
  }
  EXPECT_FALSE(RequireNewSlug("com-example"));
  EXPECT_FALSE(RequireNewSlug("example-"));
  // CON fails the slug rule first, so the slug message is reported instead of the device one.
  EXPECT_EQ(RequireNewSlug("CON").Message(), "invalid slug 'CON'. Use lowercase a-z, 0-9 and hyphen only");
  // A name an option could be taken for: existing ones stay reachable.
  for (const char* option : {"--help", "-h", "-", "-x1"}) {
    // A leading hyphen is legal for SlugOK but refused by RequireNewSlug, so a new name can't be
    // read as a command-line option.
    EXPECT_TRUE(SlugOK(option)) << option;
    EXPECT_EQ(RequireNewSlug(option).Message(),
              std::string("invalid name '") + option + "': a name must not begin with '-'");
  }
}

// The embedded list is pinned by byte length and by rule count. RegistrableLabelCount gives the
// number of trailing labels in the registrable domain, and IsApexDomain is true when the host has
// exactly that many labels. For example, co.uk has 2 labels against a count of 3, so it is not an
// apex.
TEST(PublicSuffix, EmbeddedSubsetAndCounts) {
  EXPECT_EQ(embeddedPSL.size(), 215u);
  auto rules = parsePSL(embeddedPSL);
  ASSERT_EQ(rules.size(), 18u);
  EXPECT_TRUE(rules[16].wildcard);
  EXPECT_TRUE(rules[17].exception);
  EXPECT_EQ(rules[17].labels, (std::vector<std::string>{"www", "ck"}));
  struct Case {
    const char* host;
    int count;
    bool apex;
  } cases[] = {
      {"example.com", 2, true},   {"app.example.com", 2, false}, {"example.co.uk", 3, true},
      {"co.uk", 3, false},        {"app.test", 2, true},         {"www.ck", 2, true},
      {"foo.ck", 3, false},       {"a.foo.ck", 3, true},         {"a.www.ck", 2, false},
      {"app.example.dev", 2, false}, {"Example.COM.", 2, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RegistrableLabelCount(c.host), c.count) << c.host;
    if (std::string(c.host) != "Example.COM.") {
      EXPECT_EQ(IsApexDomain(c.host), c.apex) << c.host;
    }
  }
  // Only an apex gets a www alias host; any other host gets an empty string.
  EXPECT_EQ(RootDomainAliasHost("example.com"), "www.example.com");
  EXPECT_EQ(RootDomainAliasHost("app.example.com"), "");
  EXPECT_FALSE(IsApexDomain("localhost"));
}

// The domain id is the registrable part with its labels reversed and joined by hyphens, keeping
// letter case. The service is the next label to the left, or www when the host is itself
// registrable. A non-empty override replaces the id. For example, shop.example.co.uk gives
// uk-co-example and shop.
TEST(HostToDomainService, Table) {
  struct Case {
    const char *host, *override_, *domain, *service;
  } cases[] = {
      {"app.example.com", "", "com-example", "app"},     {"example.com", "", "com-example", "www"},
      {"shop.example.co.uk", "", "uk-co-example", "shop"}, {"app.test", "", "test-app", "www"},
      {"api.app.test", "", "test-app", "api"},           {"app.example.dev", "", "dev-example", "app"},
      {"a.foo.ck", "", "ck-foo-a", "www"},               {"foo.ck", "", "ck-foo", "www"},
      {"www.ck", "", "ck-www", "www"},                   {"a.www.ck", "", "ck-www", "a"},
      {"App.Example.COM", "", "COM-Example", "App"},     {"app.example.com", "my-id", "my-id", "app"},
  };
  for (const auto& c : cases) {
    auto r = HostToDomainService(c.host, c.override_);
    ASSERT_TRUE(r) << c.host << ": " << r.error().Message();
    EXPECT_EQ(r->Domain, c.domain) << c.host;
    EXPECT_EQ(r->Service, c.service) << c.host;
  }
  // A bare public suffix still splits into a base plus the www service; a single label has no dot
  // to split at.
  auto base = HostBaseParts("co.uk");
  ASSERT_TRUE(base);
  EXPECT_EQ(base->Base, "co.uk");
  EXPECT_EQ(base->Service, "www");
  EXPECT_EQ(HostBaseParts("nodot").error().Message(), "cannot resolve domain from host: nodot");
  EXPECT_EQ(DomainIDFromBase("a..b").error().Message(), "cannot resolve base domain from: a..b");
  EXPECT_EQ(DomainIDFromBase("com").error().Message(), "cannot resolve base domain from: com");
}

// The test, localhost and local suffixes suggest local in any case. NormalizeDomainType lowercases
// local and public, but the dev aliases match only in lowercase, so DEV fails.
TEST(DomainTypes, SuggestAndNormalize) {
  EXPECT_EQ(SuggestDomainTypeForHost("app.test"), "local");
  EXPECT_EQ(SuggestDomainTypeForHost("App.LOCALHOST"), "local");
  EXPECT_EQ(SuggestDomainTypeForHost("x.local"), "local");
  EXPECT_EQ(SuggestDomainTypeForHost("app.example.com"), "public");
  for (auto [in, want] : std::initializer_list<std::pair<const char*, const char*>>{
           {"", ""}, {"local", "local"}, {"LOCAL", "local"}, {"dev", "local"}, {"development", "local"},
           {"Public", "public"}, {"PUBLIC", "public"}}) {
    auto r = NormalizeDomainType(in);
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(*r, want);
  }
  EXPECT_EQ(NormalizeDomainType("DEV").error().Message(), "invalid domain type: DEV. Use local or public");
  EXPECT_FALSE(NormalizeDomainType("lan"));
}

// Supervisor and port needs go together in every row. node, go and python run under pm2 with their
// own default entry, php needs PHP but no supervisor, and an unknown type gets false and empty
// values everywhere.
TEST(ServiceTypes, Tables) {
  EXPECT_EQ(std::vector<std::string>(AllTemplates.begin(), AllTemplates.end()),
            (std::vector<std::string>{"static", "node", "go", "python", "php"}));
  EXPECT_FALSE(IsValidTemplate("Node"));
  struct Case {
    const char* type;
    bool supervisor;
    const char *provider, *entry;
    bool php;
  } cases[] = {
      {"static", false, "", "", false},   {"node", true, "pm2", "app.js", false},
      {"go", true, "pm2", "app", false},  {"python", true, "pm2", "app.py", false},
      {"php", false, "", "public/index.php", true}, {"ruby", false, "", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TemplateRequiresProcessSupervisor(c.type), c.supervisor) << c.type;
    EXPECT_EQ(TemplateRequiresPort(c.type), c.supervisor) << c.type;
    EXPECT_EQ(ProcessProviderFor(c.type), c.provider) << c.type;
    EXPECT_EQ(DefaultEntryPoint(c.type), c.entry) << c.type;
    EXPECT_EQ(TemplateRequiresPHP(c.type), c.php) << c.type;
  }
}

}  // namespace
}  // namespace zun::domainmodel
