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
