// The certificate store of the Windows build: the store's paths joined with
// backslashes, copies made without an ownership step (the ids passed are not
// used), and the folder's hand-over a listing that changes nothing. The pair
// check's openssl is a stand-in: wine has no such program.
#include <gtest/gtest.h>

#include "../windows_support.h"
#include "ssl/ssl.h"

namespace zun::ssl {
namespace {

using testutil::readText;
using testutil::ScopedEnv;
using testutil::StandIn;
using testutil::TempDir;
using testutil::writeText;

TEST(Paths, JoinedWithBackslashes) {
  EXPECT_EQ(HostDir("C:\\w\\ssl", "app.test"), "C:\\w\\ssl\\hosts\\app.test");
  auto [cert, key] = ManagedPaths("C:/w/ssl", "app.test");
  EXPECT_EQ(cert, "C:\\w\\ssl\\hosts\\app.test\\fullchain.pem");
  EXPECT_EQ(key, "C:\\w\\ssl\\hosts\\app.test\\privkey.pem");
}

TEST(Copy, NoOwnershipStepWhateverTheIds) {
  TempDir dir;
  std::string root = dir / "ssl";
  // Both public keys read the same: the pair matches.
  StandIn openssl(dir / "bin", "openssl");
  ScopedEnv path("PATH", dir / "bin");
  openssl.answer(0, "PUBLIC KEY\n");
  writeText(dir / "src/fullchain.pem", "CERT one\n");
  writeText(dir / "src/privkey.pem", "KEY one\n");
  // Ids no Windows account has: a unix form would fail to hand the files
  // over; here they are not used.
  auto first = CopyCertificate(root, "app.test", dir / "src/fullchain.pem", dir / "src/privkey.pem", 4321, 4322);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_TRUE(first->changed);
  EXPECT_EQ(readText(first->cert), "CERT one\n");
  EXPECT_EQ(readText(first->key), "KEY one\n");
  auto same = CopyCertificate(root, "app.test", dir / "src/fullchain.pem", dir / "src/privkey.pem", 0, 0);
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(same->changed);

  writeText(dir / "src/privkey.pem", "KEY two\n");
  auto renewed = CopyCertificate(root, "app.test", dir / "src/fullchain.pem", dir / "src/privkey.pem", 1, 1);
  ASSERT_TRUE(renewed.has_value());
  EXPECT_TRUE(renewed->changed);
  EXPECT_EQ(readText(renewed->key), "KEY two\n");

  // Each copy that placed files checked the pair first, the certificate's
  // key then the private key's; the unchanged one ran nothing.
  auto calls = openssl.calls();
  ASSERT_EQ(calls.size(), 4u);
  for (size_t i : {0u, 2u}) {
    EXPECT_EQ(testutil::recordedArgs(calls[i]), (std::vector<std::string>{"x509", "-noout", "-pubkey"}));
    EXPECT_EQ(testutil::recordedArgs(calls[i + 1]), (std::vector<std::string>{"pkey", "-pubout", "-passin", "pass:"}));
  }
}

// A pair openssl refuses is not placed: the managed copy stays as it was.
TEST(Copy, ARefusedPairIsNotPlaced) {
  TempDir dir;
  std::string root = dir / "ssl";
  StandIn openssl(dir / "bin", "openssl");
  ScopedEnv path("PATH", dir / "bin");
  openssl.answer(1, "", "unable to load certificate\n");
  writeText(dir / "src/fullchain.pem", "CERT one\n");
  writeText(dir / "src/privkey.pem", "KEY one\n");
  auto copied = CopyCertificate(root, "app.test", dir / "src/fullchain.pem", dir / "src/privkey.pem", 0, 0);
  ASSERT_FALSE(copied.has_value());
  EXPECT_NE(copied.error().Message().find("cannot load certificate " + dir / "src/fullchain.pem"), std::string::npos)
      << copied.error().Message();
  auto [cert, key] = ManagedPaths(root, "app.test");
  EXPECT_FALSE(std::filesystem::exists(TempDir::fsPath(cert)));
  EXPECT_FALSE(std::filesystem::exists(TempDir::fsPath(key)));
}

TEST(Copy, TheFoldersHandOverChangesNothing) {
  TempDir dir;
  std::string root = dir / "ssl";
  writeText(HostDir(root, "app.test") + "\\fullchain.pem", "c");
  EXPECT_FALSE(ChownHostDir(root, "app.test", 4321, 4322));
  EXPECT_EQ(readText(HostDir(root, "app.test") + "\\fullchain.pem"), "c");
  // A host without a folder has nothing to list.
  EXPECT_FALSE(ChownHostDir(root, "other.test", 4321, 4322));
  EXPECT_TRUE(ChownHostDir(root, "..", 0, 0));
}

// The key openssl writes goes into a file zun made private beforehand, so it
// never takes the access list its folder hands down. The stand-in batch file
// notes whether the key's file was there when it started, then writes the
// pair; asked for a public key, it answers the same for both halves.
TEST(Issue, TheKeysFileIsMadePrivateBeforeOpensslWrites) {
  TempDir dir;
  std::string root = dir / "ssl";
  writeText(dir / "bin/openssl.cmd",
            "@echo off\r\n"
            "if not \"%1\"==\"req\" (echo PUBLIC KEY& exit /b 0)\r\n"
            "if exist \"%~9\" (echo present>\"%~dp0keyout.seen\") else (echo absent>\"%~dp0keyout.seen\")\r\n"
            "echo KEY>\"%~9\"\r\n"
            "shift\r\nshift\r\n"
            "echo CERT>\"%~9\"\r\n");
  ScopedEnv path("PATH", dir / "bin");
  auto pair = IssueSelfSigned(root, "a.test", {});
  ASSERT_TRUE(pair.has_value()) << pair.error().Message();
  EXPECT_EQ(readText(dir / "bin/keyout.seen"), "present\r\n");
  EXPECT_EQ(readText(pair->key), "KEY\r\n");
  EXPECT_EQ(readText(pair->cert), "CERT\r\n");
  EXPECT_FALSE(std::filesystem::exists(TempDir::fsPath(HostDir(root, "a.test") + "\\.zun-new-pair")));
}

// Let's Encrypt is refused before anything runs: a certbot on the search
// path (and in an Administrator terminal) is never started.
TEST(LetsEncrypt, RefusedWithoutRunningCertbot) {
  TempDir dir;
  StandIn certbot(dir / "bin", "certbot");
  StandIn net(dir / "bin", "net");
  net.answer(0);
  ScopedEnv path("PATH", dir / "bin");
  auto issued = IssueLetsEncrypt("app.example.com", {"www.app.example.com"}, dir / "acme", "", Registration{true, ""});
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued.Message(),
            "Let's Encrypt via certbot is not supported on Windows; use --provider=self-signed or --provider=custom");
  auto renewed = RenewLetsEncrypt();
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed.Message(), "Let's Encrypt via certbot is not supported on Windows");
  EXPECT_TRUE(certbot.calls().empty());
}

}  // namespace
}  // namespace zun::ssl
