#include "orvane/util/cbcutil/cbcutil.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <numeric>
#include <random>

namespace orvane::cbcutil {
namespace {

Bytes Seq(size_t n, uint8_t start = 0) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), start);
  return b;
}

// AES-256-CBC straight from OpenSSL, with its own PKCS#7 padding or none.
Bytes OpenSSLCBC(bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& in, bool pad) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_CipherInit_ex(c, EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0), 1);
  EVP_CIPHER_CTX_set_padding(c, pad ? 1 : 0);
  Bytes out(in.size() + 32);
  int n = 0, m = 0;
  EXPECT_EQ(EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
  EXPECT_EQ(EVP_CipherFinal_ex(c, out.data() + n, &m), 1);
  EVP_CIPHER_CTX_free(c);
  out.resize(n + m);
  return out;
}

const Bytes kKey = Seq(32, 1);
const Bytes kIV = Seq(16, 100);

TEST(CbcTest, MatchesOpenSSLWithPadding) {
  // One keyed decrypter for every message, each with its own IV.
  auto keyed = KeyedDecrypter::New(kKey);
  ASSERT_TRUE(keyed.ok()) << keyed.error().Message();
  for (size_t n : {0, 1, 15, 16, 17, 255, 256, 257, 1000}) {
    const Bytes plain = Seq(n, 7);
    auto enc = Encrypt(kKey, kIV, plain);
    ASSERT_TRUE(enc.ok()) << enc.error().Message();
    EXPECT_EQ(*enc, OpenSSLCBC(true, kKey, kIV, plain, true)) << n;
    // A whole block of padding when the length is a multiple of the block size.
    EXPECT_EQ(enc->size(), (n / 16 + 1) * 16) << n;
    auto dec = Decrypt(kKey, kIV, *enc);
    ASSERT_TRUE(dec.ok()) << dec.error().Message();
    EXPECT_EQ(*dec, plain) << n;
    const Bytes iv = Seq(16, static_cast<uint8_t>(n));
    Bytes back;
    ASSERT_FALSE(keyed->Decrypt(iv, *Encrypt(kKey, iv, plain), back));
    EXPECT_EQ(back, plain) << n;
  }
}

// Pieces of every size, across the held-back tail and block boundaries, give the one-shot result.
TEST(CbcTest, StreamsInPiecesEqualWhole) {
  std::mt19937 rng(42);
  for (size_t total : {0, 16, 300, 4096, 70001}) {
    const Bytes plain = Seq(total, 3);
    for (size_t maxPiece : {1, 15, 17, 256, 5000}) {
      auto e = Encrypter::New(kKey, kIV);
      ASSERT_TRUE(e.ok());
      Bytes blob;
      for (size_t off = 0; off < total;) {
        const size_t n = std::min<size_t>(total - off, 1 + rng() % maxPiece);
        Bytes out(n + kBlockSize);
        auto w = e->Update({plain.data() + off, n}, out.data());
        ASSERT_TRUE(w.ok());
        blob.insert(blob.end(), out.begin(), out.begin() + *w);
        off += n;
      }
      Bytes last(kBlockSize);
      auto w = e->Final(last.data());
      ASSERT_TRUE(w.ok());
      ASSERT_EQ(*w, kBlockSize);
      blob.insert(blob.end(), last.begin(), last.end());
      EXPECT_EQ(blob, *Encrypt(kKey, kIV, plain));

      auto d = Decrypter::New(kKey, kIV);
      ASSERT_TRUE(d.ok());
      Bytes back;
      for (size_t off = 0; off < blob.size();) {
        const size_t n = std::min<size_t>(blob.size() - off, 1 + rng() % maxPiece);
        Bytes out(n + kBlockSize + Decrypter::kHoldBack);
        auto r = d->Update({blob.data() + off, n}, out.data());
        ASSERT_TRUE(r.ok());
        back.insert(back.end(), out.begin(), out.begin() + *r);
        off += n;
      }
      Bytes tail(Decrypter::kHoldBack);
      auto r = d->Final(tail.data());
      ASSERT_TRUE(r.ok()) << r.error().Message();
      back.insert(back.end(), tail.begin(), tail.begin() + *r);
      EXPECT_EQ(back, plain) << total << " " << maxPiece;
    }
  }
}

TEST(CbcTest, DecryptRefusesBadLengthsAndPadding) {
  // Plaintext blocks chosen byte by byte, encrypted without padding, to control the last byte.
  auto raw = [](Bytes plain) { return OpenSSLCBC(true, kKey, kIV, plain, false); };
  Bytes claims32 = Seq(16);
  claims32[15] = 32;
  Bytes zeroPad = Seq(16);
  zeroPad[15] = 0;
  Bytes longPad(288, 0);
  longPad[287] = 255;  // more than one block of padding is removed, as long as the data holds it
  struct Case {
    const char* name;
    Bytes ciphertext;
    std::string err;      // empty: success
    size_t plainLen = 0;  // on success
  };
  const Case cases[] = {
      {"empty", {}, "ciphertext isn't a multiple of block size: 0 / 16"},
      {"short", Bytes(15), "ciphertext isn't a multiple of block size: 15 / 16"},
      {"ragged", Bytes(33), "ciphertext isn't a multiple of block size: 33 / 16"},
      {"padding beyond data", raw(claims32), "padding is greater then the length: 32 / 16"},
      {"zero padding removes nothing", raw(zeroPad), "", 16},
      {"long padding", raw(longPad), "", 33},
  };
  auto keyed = KeyedDecrypter::New(kKey);
  ASSERT_TRUE(keyed.ok());
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = Decrypt(kKey, kIV, tc.ciphertext);
    Bytes out;
    base::Error keyedErr = keyed->Decrypt(kIV, tc.ciphertext, out);
    if (tc.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(r->size(), tc.plainLen);
      ASSERT_FALSE(keyedErr) << keyedErr.Message();
      EXPECT_EQ(out, *r);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), tc.err);
      EXPECT_EQ(keyedErr.Message(), tc.err);
    }
  }
}

TEST(CbcTest, RefusesBadKeyAndIVSizes) {
  auto badKey = Encrypt(Seq(31), kIV, Seq(4));
  ASSERT_FALSE(badKey.ok());
  EXPECT_EQ(badKey.error().Message(), "failed to initialize AES cipher: invalid key size 31");
  auto badIV = Decrypter::New(kKey, Seq(12));
  ASSERT_FALSE(badIV.ok());
  EXPECT_EQ(badIV.error().Message(), "failed to initialize AES cipher: invalid IV size 12");
}

}  // namespace
}  // namespace orvane::cbcutil
