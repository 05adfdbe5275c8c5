/*
 * Checks the SHA-1 and SHA-256 helpers against published vectors, both in one call and streamed.
 * SHA256Stream::New returns an expected-style value. Update returns an error that is false on
 * success, and FinishHex yields the hex digest once. After that the stream is spent, so a second
 * FinishHex and any further Update both fail. Load is expected to report no error.
 */
#include "digest/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace zun::digest {
namespace {

// Published test vectors (FIPS 180 examples and the empty message).
TEST(Digest, KnownVectors) {
  // A million 'a' bytes, the long FIPS vector.
  const std::string million(1000000, 'a');
  struct Case {
    std::string input;
    const char* sha1;
    const char* sha256;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string("a\0b", 3), "4a3dec2d1f8245280855c42db0ee4239f917fdb8",
       "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SHA1Hex(c.input), c.sha1) << c.input.size();
    EXPECT_EQ(SHA256Hex(c.input), c.sha256) << c.input.size();
    // Streamed in uneven pieces, the same vectors.
    auto s = SHA256Stream::New();
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    // Seven-byte pieces, with the last one possibly shorter; the empty input makes no Update call
    // at all.
    for (size_t at = 0; at < c.input.size(); at += 7) ASSERT_FALSE(s->Update(std::string_view(c.input).substr(at, 7)));
    EXPECT_EQ(s->FinishHex().value_or(""), c.sha256) << c.input.size();
  }
  EXPECT_FALSE(Load());
}

// The streamed digest equals the one-shot one however the data is cut.
TEST(Digest, StreamedEqualsOneShot) {
  std::string data;
  for (int i = 0; i < 300000; ++i) data += static_cast<char>(i * 7 + i / 256);
  // Pieces of 1, 63, 64 and 65537 bytes and the whole input fall differently across SHA-256's
  // 64-byte blocks.
  for (size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{65537}, data.size()}) {
    auto s = SHA256Stream::New();
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    for (size_t at = 0; at < data.size(); at += piece) {
      ASSERT_FALSE(s->Update(std::string_view(data).substr(at, piece)));
    }
    auto sum = s->FinishHex();
    ASSERT_TRUE(sum.has_value());
    EXPECT_EQ(*sum, SHA256Hex(data)) << piece;
    // Spent: a second finish or more data is an error, not a wrong digest.
    EXPECT_FALSE(s->FinishHex().has_value());
    EXPECT_TRUE(s->Update("x"));
  }
  // A stream finished without any Update gives the empty-message digest.
  auto empty = SHA256Stream::New();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->FinishHex().value_or(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace zun::digest
