#include "orvane/util/gcmutil/gcmutil.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvane::gcmutil {
namespace {

Bytes Hex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes Nonce(uint32_t n) {
  Bytes out(kNonceSize);
  out[8] = n >> 24, out[9] = n >> 16, out[10] = n >> 8, out[11] = n;
  return out;
}

// Published AES-256-GCM vectors (all-zero key and nonce).
TEST(GcmTest, KnownVectors) {
  const Bytes key(32), nonce(12);
  auto empty = Encrypt(key, nonce, {});
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  EXPECT_EQ(*empty, Hex("530f8afbc74536b9a963b4f1c4cb738b"));
  auto block = Encrypt(key, nonce, Bytes(16));
  ASSERT_TRUE(block.ok());
  EXPECT_EQ(*block, Hex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"));
  auto back = Decrypt(key, nonce, *block);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, Bytes(16));
}

// A reused cipher must give exactly what a fresh one gives for every nonce, in both directions and
// in place, even when seal and open calls alternate on one cipher.
TEST(GcmTest, ReusedCipherMatchesFreshOne) {
  const Bytes key = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  auto c = Cipher::Prepare(key);
  ASSERT_TRUE(c.ok());
  const Bytes ad = {1, 2, 3};
  for (uint32_t n = 0; n < 5; n++) {
    Bytes plain(37 * n + 1, static_cast<uint8_t>(n));
    auto fresh = Encrypt(key, Nonce(n), plain, ad);
    ASSERT_TRUE(fresh.ok());
    auto sealed = c->Seal(Nonce(n), plain, ad);
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(*sealed, *fresh) << n;
    Bytes inplace = plain;
    ASSERT_FALSE(c->SealInPlace(Nonce(n), inplace, ad));
    EXPECT_EQ(inplace, *fresh);
    ASSERT_FALSE(c->OpenInPlace(Nonce(n), inplace, ad));
    EXPECT_EQ(inplace, plain);
    auto opened = c->Open(Nonce(n), *fresh, ad);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(*opened, plain);
  }
}

TEST(GcmTest, OpenRejectsAnyChange) {
  const Bytes key(32, 7);
  const Bytes ad = {9};
  auto sealed = Encrypt(key, Nonce(1), Bytes{'h', 'e', 'l', 'l', 'o'}, ad);
  ASSERT_TRUE(sealed.ok());
  struct Case {
    const char* name;
    Bytes nonce, ciphertext, ad;
  };
  Bytes flippedBody = *sealed, flippedTag = *sealed;
  flippedBody[0] ^= 1;
  flippedTag.back() ^= 0x80;
  const Case cases[] = {
      {"wrong nonce", Nonce(2), *sealed, ad},
      {"flipped body", Nonce(1), flippedBody, ad},
      {"flipped tag", Nonce(1), flippedTag, ad},
      {"other additional data", Nonce(1), *sealed, {}},
      {"truncated", Nonce(1), Bytes(sealed->begin(), sealed->end() - 1), ad},
      {"shorter than a tag", Nonce(1), Bytes(15), ad},
  };
  auto c = Cipher::Prepare(key);
  ASSERT_TRUE(c.ok());
  for (const Case& tc : cases) {
    auto r = c->Open(tc.nonce, tc.ciphertext, tc.ad);
    ASSERT_FALSE(r.ok()) << tc.name;
    EXPECT_TRUE(base::Is(r.error(), ErrOpenFailed)) << tc.name << ": " << r.error().Message();
  }
  // A failed open leaves the cipher usable.
  auto ok = c->Open(Nonce(1), *sealed, ad);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(std::string(ok->begin(), ok->end()), "hello");
}

TEST(GcmTest, PrepareRejectsWrongKeyLength) {
  for (size_t n : {0, 16, 31, 33}) {
    auto r = Cipher::Prepare(Bytes(n));
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_EQ(r.error().Message(), fmt::format("failed to initialize AES cipher: invalid key size {}", n));
  }
}

}  // namespace
}  // namespace orvane::gcmutil
