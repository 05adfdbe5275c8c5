// Which PEM texts hold a private key: the check that keeps a key out of
// the certificate chain every account may read.
#include <gtest/gtest.h>

#include "ssl/ssl.h"

namespace zun::ssl {
namespace {

TEST(Pem, APrivateKeyBlockOfAnyKind) {
  const std::string cert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  const std::pair<std::string, bool> cases[] = {
      {cert, false},
      {cert + cert, false},
      {cert + "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n", true},
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----\n" + cert, true},
      {cert + "-----BEGIN EC PRIVATE KEY-----\nx\n-----END EC PRIVATE KEY-----\n", true},
      {cert + "-----BEGIN ENCRYPTED PRIVATE KEY-----\nx\n-----END ENCRYPTED PRIVATE KEY-----\n", true},
      // Words in a comment are not a block.
      {"# the PRIVATE KEY goes elsewhere\n" + cert, false},
      {"-----BEGIN CERTIFICATE\nPRIVATE KEY-----\n", false},
  };
  for (const auto& [pem, holds] : cases) EXPECT_EQ(HoldsPrivateKey(pem), holds) << pem;
}

}  // namespace
}  // namespace zun::ssl
