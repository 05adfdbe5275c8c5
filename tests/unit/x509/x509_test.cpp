// The end of validity of certificates made by openssl: one whose end is a
// UTCTime (before 2050) and one whose end is a GeneralizedTime, with keys,
// other blocks and broken blocks around them. The same cases run against
// libcrypto (Linux) and crypt32 (Windows, under wine).
#include <gtest/gtest.h>

#include "x509/pem.h"
#include "x509/x509.h"

namespace zun::x509 {
namespace {

// notAfter=Dec 31 23:59:59 2030 GMT
const std::string kUTCTimeCert =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBEjCBuQICEAAwCgYIKoZIzj0EAwIwFTETMBEGA1UEAwwKZml4ZWQudGVzdDAe\n"
    "Fw0yNTAxMDEwMDAwMDBaFw0zMDEyMzEyMzU5NTlaMBUxEzARBgNVBAMMCmZpeGVk\n"
    "LnRlc3QwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAASFowJ5liIsGXRJd0JG8qS5\n"
    "KEmuB5820RXJa188QnvH5PThXRw15i37js1yAr0pnCAO8OCCVsj4mFOIg3RrN6/C\n"
    "MAoGCCqGSM49BAMCA0gAMEUCICVNbq9f31kmtdeOKGabtdbVxFj6o2Sihof5Tui0\n"
    "cAGeAiEAmFa7zc60wk6NV7ZRBdaxlhUvDvkZDXGDfJdR0wEuQjA=\n"
    "-----END CERTIFICATE-----\n";
constexpr int64_t kUTCTimeEnd = 1924991999;

// notAfter=Jan  2 03:04:05 2060 GMT
const std::string kGeneralizedTimeCert =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBEzCBuwICEAAwCgYIKoZIzj0EAwIwFTETMBEGA1UEAwwKZml4ZWQudGVzdDAg\n"
    "Fw0yNTAxMDEwMDAwMDBaGA8yMDYwMDEwMjAzMDQwNVowFTETMBEGA1UEAwwKZml4\n"
    "ZWQudGVzdDBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABKw51dxNGCq6/eoRsTts\n"
    "8CwxS1BRoO9pl6gkMJZcLprd0EFXVvp3GylhNlyTacmTAM8LFy8cB03qjF8U3kJO\n"
    "zD8wCgYIKoZIzj0EAwIDRwAwRAIgXkVHTzZ0zgUj4nobfLZuAWWc5bEgaB5j0wVC\n"
    "kZCMPTwCICiQREe969GLLFq4icRQKK0ShvdUk9O2GKy5mWU1vxyE\n"
    "-----END CERTIFICATE-----\n";
constexpr int64_t kGeneralizedTimeEnd = 2840238245;

const std::string kKey =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHcCAQEEILI9GfN4RjISfw6Zf3ZIbXKj02nAoV+DoMhFyin4/2pHoAoGCCqGSM49\n"
    "AwEHoUQDQgAEhaMCeZYiLBl0SXdCRvKkuShJrgefNtEVyWtfPEJ7x+T04V0cNeYt\n"
    "+47NcgK9KZwgDvDgglbI+JhTiIN0azevwg==\n"
    "-----END EC PRIVATE KEY-----\n";

// Subject CN=other.test; alternative names DNS:a.test, IP:127.0.0.1,
// email:x@y.test, DNS:*.wild.test.
const std::string kSANCert =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBszCCAVmgAwIBAgIUaqejSwDyKwdodTeqj9FespnopxMwCgYIKoZIzj0EAwIw\n"
    "FTETMBEGA1UEAwwKb3RoZXIudGVzdDAgFw0yNjEyMTUxMTA4NDZaGA8yMTI2MTEy\n"
    "MTExMDg0NlowFTETMBEGA1UEAwwKb3RoZXIudGVzdDBZMBMGByqGSM49AgEGCCqG\n"
    "SM49AwEHA0IABCfWHZgVWCAZVBEOwIeuSechGIDqUmjtAhtdH8+05ZOU7jP78+SD\n"
    "XehBAzgd1ChKFeEzxdtETv0PctEVsv1AIZSjgYQwgYEwHQYDVR0OBBYEFFZ1ycn5\n"
    "RtTuo+9uz51DVrpyXOe+MB8GA1UdIwQYMBaAFFZ1ycn5RtTuo+9uz51DVrpyXOe+\n"
    "MA8GA1UdEwEB/wQFMAMBAf8wLgYDVR0RBCcwJYIGYS50ZXN0hwR/AAABgQh4QHku\n"
    "dGVzdIILKi53aWxkLnRlc3QwCgYIKoZIzj0EAwIDSAAwRQIhAOAq8sIPhhcZThyM\n"
    "Mey9cDgmozcHM8Ftq5CAGchyXFQ0AiAz6Ojq27RNd882gQwHTwpVcBOQ+IxS1Liq\n"
    "d1rysL41Zw==\n"
    "-----END CERTIFICATE-----\n";

// Subject CN=Cn.Test, no alternative names.
const std::string kCNCert =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBezCCASGgAwIBAgIUcMFLP/GIFTNWmgKZyLAJqkjEE3wwCgYIKoZIzj0EAwIw\n"
    "EjEQMA4GA1UEAwwHQ24uVGVzdDAgFw0yNjEyMTUxMTA4NDZaGA8yMTI2MTEyMTEx\n"
    "MDg0NlowEjEQMA4GA1UEAwwHQ24uVGVzdDBZMBMGByqGSM49AgEGCCqGSM49AwEH\n"
    "A0IABCfWHZgVWCAZVBEOwIeuSechGIDqUmjtAhtdH8+05ZOU7jP78+SDXehBAzgd\n"
    "1ChKFeEzxdtETv0PctEVsv1AIZSjUzBRMB0GA1UdDgQWBBRWdcnJ+UbU7qPvbs+d\n"
    "Q1a6clznvjAfBgNVHSMEGDAWgBRWdcnJ+UbU7qPvbs+dQ1a6clznvjAPBgNVHRMB\n"
    "Af8EBTADAQH/MAoGCCqGSM49BAMCA0gAMEUCIQDQpvauC8FJlRLms0AP4jpc2giB\n"
    "Zmke9RtbxE/oPx0TcgIgfDwTeDyzZkfAZUhpBgZwMeAJqZctXJeKTsYmsbB0vss=\n"
    "-----END CERTIFICATE-----\n";

// Subject O=nobody: no name at all.
const std::string kNamelessCert =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBeTCCAR+gAwIBAgIUOm5MmqTPtXbaKAbPAccUIULp/WUwCgYIKoZIzj0EAwIw\n"
    "ETEPMA0GA1UECgwGbm9ib2R5MCAXDTI2MTIxNTExMDg0NloYDzIxMjYxMTIxMTEw\n"
    "ODQ2WjARMQ8wDQYDVQQKDAZub2JvZHkwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNC\n"
    "AAQn1h2YFVggGVQRDsCHrknnIRiA6lJo7QIbXR/PtOWTlO4z+/Pkg13oQQM4HdQo\n"
    "ShXhM8XbRE79D3LRFbL9QCGUo1MwUTAdBgNVHQ4EFgQUVnXJyflG1O6j727PnUNW\n"
    "unJc574wHwYDVR0jBBgwFoAUVnXJyflG1O6j727PnUNWunJc574wDwYDVR0TAQH/\n"
    "BAUwAwEB/zAKBggqhkjOPQQDAgNIADBFAiBa+J+6G/x84ccPbYyzj4NRRZEUZbrF\n"
    "9aDRSMzf/1H1CwIhALDdRexupuJSfKS+Kmn1Sq38koFFnbTYo0SZXTnZW8wN\n"
    "-----END CERTIFICATE-----\n";

// Self-signed for k.test on keys of other curves and algorithms.
const std::string kSecp256k1Cert =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBdjCCARygAwIBAgIUUCsaKTXKXk3cunN2c5Dp/lmqvigwCgYIKoZIzj0EAwIw\n"
    "ETEPMA0GA1UEAwwGay50ZXN0MCAXDTI2MTIxNzA2MjI0OFoYDzIxMjYxMTIzMDYy\n"
    "MjQ4WjARMQ8wDQYDVQQDDAZrLnRlc3QwVjAQBgcqhkjOPQIBBgUrgQQACgNCAATO\n"
    "m/DGFfok5sfBoSp8UgymmF5g9zCaRSUgyyTIlP/Ui25MRKFjs+WKm6WD4tvWmGkr\n"
    "++LQC06itVubWFu7NVNOo1MwUTAdBgNVHQ4EFgQUUJARfiVepae6cgSfyzTet94d\n"
    "60MwHwYDVR0jBBgwFoAUUJARfiVepae6cgSfyzTet94d60MwDwYDVR0TAQH/BAUw\n"
    "AwEB/zAKBggqhkjOPQQDAgNIADBFAiBoIlUE4KkA3ZbvooUTBu8VbcRn7/M9saZW\n"
    "mZtNSZaPeQIhAOyzyR1XpYAruX6MHGoJn0Okr3C0Dvwd9HMnXkzEWjRb\n"
    "-----END CERTIFICATE-----\n";
const std::string kBrainpoolCert =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBezCCASCgAwIBAgIUNtkF3sqPtFCdshbuagskEY67/18wCgYIKoZIzj0EAwIw\n"
    "ETEPMA0GA1UEAwwGay50ZXN0MCAXDTI2MTIxNzA2MjI0OFoYDzIxMjYxMTIzMDYy\n"
    "MjQ4WjARMQ8wDQYDVQQDDAZrLnRlc3QwWjAUBgcqhkjOPQIBBgkrJAMDAggBAQcD\n"
    "QgAEjZZQ6y0zLTK0CerQMQMkIB+iSrIHUWq+GtuQCjv9rB85kDeYrbOiNo3zQMHo\n"
    "ljqEe+3f1VjmNhc01mUoIWwEUqNTMFEwHQYDVR0OBBYEFJx/T+tonx59EpHoFbR5\n"
    "A7ytnoChMB8GA1UdIwQYMBaAFJx/T+tonx59EpHoFbR5A7ytnoChMA8GA1UdEwEB\n"
    "/wQFMAMBAf8wCgYIKoZIzj0EAwIDSQAwRgIhAI35b0bj2YtMMSPH1xN0mWcTLQAc\n"
    "bQHQPuFBYFISlC7WAiEAmKOCJWCJRn6CLx/XUGIHVNzfYLK0ERAa0bPXZI92lpQ=\n"
    "-----END CERTIFICATE-----\n";
const std::string kP384Cert =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBtTCCATygAwIBAgIUVK3pGc5103ofZf93uaLBhGSbWDwwCgYIKoZIzj0EAwIw\n"
    "ETEPMA0GA1UEAwwGay50ZXN0MCAXDTI2MTIxNzA2MjI0OFoYDzIxMjYxMTIzMDYy\n"
    "MjQ4WjARMQ8wDQYDVQQDDAZrLnRlc3QwdjAQBgcqhkjOPQIBBgUrgQQAIgNiAAQ2\n"
    "0uV9VOGZsWATcYMjOeUPJughMbpPbPgYboUyn7HKleKnszF4c7EK30D+CHP8XIzT\n"
    "q1NmInTKf20NoMqX3uxQDm+FNxaP7tcDvZJy8gsRB4p+EFfrCUe0PRtAlYCS9Laj\n"
    "UzBRMB0GA1UdDgQWBBRwdxslHXpFcgjKjYtuHCtp5opO/TAfBgNVHSMEGDAWgBRw\n"
    "dxslHXpFcgjKjYtuHCtp5opO/TAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMC\n"
    "A2cAMGQCMHeA1TMaMllvPC99aunpyTYlcxjHD7xwjl0naeSrMWqFbyHRWzkzM46s\n"
    "giksW9ibqQIwKVHwsLBWkJSNK8y7gAgplERobvRxmd3SCGNzrsMvXV1IJApnoNIy\n"
    "sB3h2aCYbY1R\n"
    "-----END CERTIFICATE-----\n";
const std::string kEd25519Cert =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBODCB66ADAgECAhRVExfhJgEBE9jTJsoolgy45SlldzAFBgMrZXAwETEPMA0G\n"
    "A1UEAwwGay50ZXN0MCAXDTI2MTIxNzA2MjI0OFoYDzIxMjYxMTIzMDYyMjQ4WjAR\n"
    "MQ8wDQYDVQQDDAZrLnRlc3QwKjAFBgMrZXADIQC/cUhPG7f2d3IpAa+V107/xlzt\n"
    "b6/OVaDE4cMCitZp36NTMFEwHQYDVR0OBBYEFIWsuiLNZ9G6sIqxrBdPCr3NUV8F\n"
    "MB8GA1UdIwQYMBaAFIWsuiLNZ9G6sIqxrBdPCr3NUV8FMA8GA1UdEwEB/wQFMAMB\n"
    "Af8wBQYDK2VwA0EAC3EQdFD/BhC+xWWwBjh83AXzQSe6X5AEAlU7Qr9QEpNZHZhZ\n"
    "xmgjc8CnFYSuqL8AXuYm2/eWGb57C66oYhsqBQ==\n"
    "-----END CERTIFICATE-----\n";

std::string crlf(std::string s) {
  std::string out;
  for (char c : s) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

TEST(NotAfter, ReadsTheFirstCertificate) {
  struct Case {
    const char* name;
    std::string pem;
    int64_t end;
  };
  const Case cases[] = {
      {"UTCTime", kUTCTimeCert, kUTCTimeEnd},
      {"GeneralizedTime", kGeneralizedTimeCert, kGeneralizedTimeEnd},
      {"key first", kKey + kGeneralizedTimeCert, kGeneralizedTimeEnd},
      {"chain: the first one counts", kUTCTimeCert + kGeneralizedTimeCert, kUTCTimeEnd},
      {"text around and CR LF line ends", "subject=CN = fixed.test\r\n" + crlf(kGeneralizedTimeCert) + "trailer\n",
       kGeneralizedTimeEnd},
  };
  for (const auto& c : cases) {
    auto end = NotAfter(c.pem);
    ASSERT_TRUE(end.has_value()) << c.name << ": " << end.error().Message();
    EXPECT_EQ(*end, c.end) << c.name;
  }
}

// Both ends: a certificate is refused before its start as after its end.
TEST(Validity, BothEndsOfTheFirstCertificate) {
  struct Case {
    const char* name;
    std::string pem;
    int64_t notBefore, notAfter;
  };
  const Case cases[] = {
      {"UTCTime", kUTCTimeCert, 1735689600, kUTCTimeEnd},
      {"GeneralizedTime end", kKey + kGeneralizedTimeCert, 1735689600, kGeneralizedTimeEnd},
      {"a start in 2026", kSANCert, 1797332926, 4950932926},
  };
  for (const auto& c : cases) {
    auto v = ValidityOf(c.pem);
    ASSERT_TRUE(v.has_value()) << c.name << ": " << v.error().Message();
    EXPECT_EQ(v->notBefore, c.notBefore) << c.name;
    EXPECT_EQ(v->notAfter, c.notAfter) << c.name;
  }
  EXPECT_EQ(ValidityOf(kKey).error().Message(), "no CERTIFICATE block found");
}

// A certificate handed over as DER (the one a server presented) is the same
// certificate as the PEM text it came from.
TEST(PEMFromDER, TheSameCertificateAsItsText) {
  auto decode = [](const std::string& b64) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t bits = 0;
    int n = 0;
    for (char c : b64) {
      if (c == '=') break;
      bits = bits << 6 | static_cast<uint32_t>(alphabet.find(c));
      if ((n += 6) >= 8) {
        n -= 8;
        out += static_cast<char>((bits >> n) & 0xff);
      }
    }
    return out;
  };
  for (const auto& pem : {kUTCTimeCert, kGeneralizedTimeCert, kSANCert}) {
    std::string body = FirstCertificateBody(pem);
    ASSERT_FALSE(body.empty());
    std::string again = PEMFromDER(decode(body));
    EXPECT_EQ(FirstCertificateBody(again), body);
    EXPECT_EQ(NotAfter(again).value(), NotAfter(pem).value());
  }
  EXPECT_EQ(PEMFromDER("ab"), "-----BEGIN CERTIFICATE-----\nYWI=\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(FirstCertificateBody(kKey), "");
  EXPECT_NE(FirstCertificateBody(kUTCTimeCert + kGeneralizedTimeCert), FirstCertificateBody(kGeneralizedTimeCert));
}

TEST(NotAfter, ErrorsInsteadOfAnEndDate) {
  std::string notACert = "-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::string pem;
    std::string err;
  };
  const Case cases[] = {
      {"empty", "", "no CERTIFICATE block found"},
      {"plain text", "hello, this is not a certificate\n", "no CERTIFICATE block found"},
      {"only a key", kKey, "no CERTIFICATE block found"},
      {"another type's end line", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END X509 CRL-----\n",
       "no CERTIFICATE block found"},
      {"base64 that is no certificate", notACert, "x509: malformed certificate"},
      {"a malformed block before a good one", notACert + kUTCTimeCert, "x509: malformed certificate"},
  };
  for (const auto& c : cases) {
    auto end = NotAfter(c.pem);
    ASSERT_FALSE(end.has_value()) << c.name;
    EXPECT_EQ(end.error().Message(), c.err) << c.name;
  }
}

TEST(HostNames, TheFirstCertificatesDNSNamesAndCommonName) {
  struct Case {
    const char* name;
    std::string pem;
    std::vector<std::string> dns;
    std::string commonName;
    std::vector<std::string> covered;
  };
  const Case cases[] = {
      {"alternative names (IP and e-mail ones left out) before the common name", kKey + kSANCert,
       {"a.test", "*.wild.test"}, "other.test", {"a.test", "*.wild.test"}},
      {"common name alone", kCNCert + kSANCert, {}, "Cn.Test", {"Cn.Test"}},
      {"neither", kNamelessCert, {}, "", {}},
  };
  for (const auto& c : cases) {
    auto names = HostNames(c.pem);
    ASSERT_TRUE(names.has_value()) << c.name << ": " << names.error().Message();
    EXPECT_EQ(names->dns, c.dns) << c.name;
    EXPECT_EQ(names->commonName, c.commonName) << c.name;
    EXPECT_EQ(CoveredNames(*names), c.covered) << c.name;
  }
  auto none = HostNames(kKey);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "no CERTIFICATE block found");
}

TEST(Covers, ExactNamesAndOneLabelWildcards) {
  const std::vector<std::string> names = {"a.test", "*.wild.test", "Cn.Test", "*.com", "*bad.test"};
  struct Case {
    const char* host;
    bool covered;
  };
  const Case cases[] = {
      {"a.test", true},        {"A.TEST", true},         {"a.test.", true},       {"cn.test", true},
      {"x.wild.test", true},   {"X.Wild.Test", true},    {"wild.test", false},    {"a.b.wild.test", false},
      {".wild.test", false},   {"b.test", false},        {"example.com", false},  {"xbad.test", false},
      {"other.test", false},   {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Covers(names, c.host), c.covered) << c.host;
  EXPECT_FALSE(Covers({}, "a.test"));
}

TEST(PemBodies, BlocksOfOneTypeInOrder) {
  auto bodies = pemBodies(kKey + "junk\n" + kUTCTimeCert + kGeneralizedTimeCert, "CERTIFICATE");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_TRUE(bodies[0].starts_with("MIIBEjCBuQICEAAw"));
  EXPECT_TRUE(bodies[0].ends_with("DXGDfJdR0wEuQjA="));
  EXPECT_EQ(bodies[0].find('\n'), std::string::npos);
  EXPECT_TRUE(bodies[1].starts_with("MIIBEzCBuwICEAAw"));
  EXPECT_EQ(pemBodies(kKey, "EC PRIVATE KEY").size(), 1u);
  // "CERTIFICATE REQUEST" is another type, and an unended block is none.
  EXPECT_TRUE(pemBodies("-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n-----END CERTIFICATE REQUEST-----\n",
                        "CERTIFICATE")
                  .empty());
  EXPECT_TRUE(pemBodies("-----BEGIN CERTIFICATE-----\nMIIB\n", "CERTIFICATE").empty());
}

}  // namespace
}  // namespace zun::x509

namespace zun::x509 {
namespace {

TEST(KeyOf, AlgorithmAndCurveOfTheFirstCertificate) {
  struct Case {
    const char* name;
    std::string pem;
    std::string algorithm;
    std::string curve;
    bool refused;
  };
  const Case cases[] = {
      {"P-256 after a key", kKey + kUTCTimeCert, "EC", "prime256v1", false},
      {"P-384", kP384Cert, "EC", "secp384r1", false},
      {"secp256k1", kSecp256k1Cert, "EC", "secp256k1", true},
      {"brainpool", kBrainpoolCert, "EC", "brainpoolP256r1", true},
      {"Ed25519", kEd25519Cert, "ED25519", "", false},
  };
  for (const auto& c : cases) {
    auto key = KeyOf(c.pem);
    ASSERT_TRUE(key.has_value()) << c.name << ": " << key.error().Message();
    EXPECT_EQ(key->algorithm, c.algorithm) << c.name;
    EXPECT_EQ(key->curve, c.curve) << c.name;
    EXPECT_EQ(!KeyRefusal(*key).empty(), c.refused) << c.name;
  }
  EXPECT_FALSE(KeyOf(kKey).has_value());
}

TEST(KeyRefusal, CurvesAndAlgorithmsClientsDoNotTake) {
  const std::string take = " (they take RSA, or EC on P-256, P-384 or P-521)";
  struct Case {
    PublicKey key;
    std::string want;
  };
  const Case cases[] = {
      {{"RSA", ""}, ""},
      {{"RSA-PSS", ""}, ""},
      {{"EC", "prime256v1"}, ""},
      {{"EC", "P-384"}, ""},
      {{"EC", "secp521r1"}, ""},
      {{"ED25519", ""}, ""},
      {{"EC", "secp256k1"}, "the certificate's key is on the curve secp256k1, which TLS clients do not accept" + take},
      {{"EC", "brainpoolP384r1"},
       "the certificate's key is on the curve brainpoolP384r1, which TLS clients do not accept" + take},
      {{"EC", "prime192v1"}, "the certificate's key is on the curve prime192v1, which TLS clients do not accept" + take},
      {{"EC", ""},
       "the certificate's key is on a curve given by its parameters, not by name, which TLS clients do not accept" +
           take},
      {{"DSA", ""}, "the certificate's key is a DSA key, which TLS clients do not accept" + take},
      {{"DH", ""}, "the certificate's key is a DH key, which TLS clients do not accept" + take},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeyRefusal(c.key), c.want) << c.key.algorithm << " " << c.key.curve;
  }
}

}  // namespace
}  // namespace zun::x509
