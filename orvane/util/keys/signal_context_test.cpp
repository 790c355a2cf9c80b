#include "orvane/util/keys/signal_context.hpp"

#include <gtest/gtest.h>
#include <signal/signal_protocol.h>

#include <string>
#include <vector>

#include "orvane/util/base/tasks.hpp"

namespace orvane::keys {
namespace {

std::vector<uint8_t> Unhex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> TakeBuffer(signal_buffer* buf) {
  std::vector<uint8_t> out(signal_buffer_data(buf), signal_buffer_data(buf) + signal_buffer_len(buf));
  signal_buffer_free(buf);
  return out;
}

TEST(CryptoProviderTest, HmacSha256) {
  const auto& p = CryptoProvider();
  struct Case {
    std::vector<uint8_t> key, data;
    std::string want;
  };
  const Case cases[] = {
      {Bytes("Jefe"), Bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::vector<uint8_t>(20, 0x0b), Bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {{}, {}, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  // All started before any is finished, as the library nests them: each keeps its own key.
  std::vector<void*> ctxs(std::size(cases));
  for (size_t i = 0; i < ctxs.size(); i++) {
    ASSERT_EQ(p.hmac_sha256_init_func(&ctxs[i], cases[i].key.data(), cases[i].key.size(), p.user_data), 0);
  }
  for (size_t i = 0; i < ctxs.size(); i++) {
    SCOPED_TRACE(i);
    const auto& data = cases[i].data;
    // Fed in two pieces, as the library does.
    const size_t half = data.size() / 2;
    ASSERT_EQ(p.hmac_sha256_update_func(ctxs[i], data.data(), half, p.user_data), 0);
    ASSERT_EQ(p.hmac_sha256_update_func(ctxs[i], data.data() + half, data.size() - half, p.user_data), 0);
    signal_buffer* out = nullptr;
    ASSERT_EQ(p.hmac_sha256_final_func(ctxs[i], &out, p.user_data), 0);
    p.hmac_sha256_cleanup_func(ctxs[i], p.user_data);
    EXPECT_EQ(TakeBuffer(out), Unhex(cases[i].want));
  }
}

TEST(CryptoProviderTest, Sha512ContextIsReusableAfterFinal) {
  const auto& p = CryptoProvider();
  auto want = Unhex(
      "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fe"
      "ebbd454d4423643ce80e2a9ac94fa54ca49f");
  void* ctx = nullptr;
  ASSERT_EQ(p.sha512_digest_init_func(&ctx, p.user_data), 0);
  for (int round = 0; round < 2; round++) {
    auto abc = Bytes("abc");
    ASSERT_EQ(p.sha512_digest_update_func(ctx, abc.data(), abc.size(), p.user_data), 0);
    signal_buffer* out = nullptr;
    ASSERT_EQ(p.sha512_digest_final_func(ctx, &out, p.user_data), 0);
    EXPECT_EQ(TakeBuffer(out), want) << "round " << round;
  }
  p.sha512_digest_cleanup_func(ctx, p.user_data);
}

TEST(CryptoProviderTest, AesVectorsAndRoundTrip) {
  const auto& p = CryptoProvider();
  auto key = Unhex("2b7e151628aed2a6abf7158809cf4f3c");
  auto plain = Unhex("6bc1bee22e409f96e93d7e117393172a");
  struct Case {
    int cipher;
    std::vector<uint8_t> iv;
    std::string want_prefix;  // hex of the first 16 output bytes
    size_t want_len;
  };
  const Case cases[] = {
      {SG_CIPHER_AES_CBC_PKCS5, Unhex("000102030405060708090a0b0c0d0e0f"),
       "7649abac8119b246cee98e9b12e9197d", 32},  // a full block of padding follows
      {SG_CIPHER_AES_CTR_NOPADDING, Unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"),
       "874d6191b620e3261bef6864990db6ce", 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher);
    signal_buffer* out = nullptr;
    ASSERT_EQ(p.encrypt_func(&out, c.cipher, key.data(), key.size(), c.iv.data(), c.iv.size(),
                             plain.data(), plain.size(), p.user_data),
              0);
    auto ct = TakeBuffer(out);
    ASSERT_EQ(ct.size(), c.want_len);
    EXPECT_EQ(std::vector<uint8_t>(ct.begin(), ct.begin() + 16), Unhex(c.want_prefix));
    ASSERT_EQ(p.decrypt_func(&out, c.cipher, key.data(), key.size(), c.iv.data(), c.iv.size(),
                             ct.data(), ct.size(), p.user_data),
              0);
    EXPECT_EQ(TakeBuffer(out), plain);
  }
}

TEST(CryptoProviderTest, RejectsBadParameters) {
  const auto& p = CryptoProvider();
  std::vector<uint8_t> key(32), iv(16), data(16);
  signal_buffer* out = nullptr;
  EXPECT_EQ(p.encrypt_func(&out, SG_CIPHER_AES_CBC_PKCS5, key.data(), 20, iv.data(), iv.size(),
                           data.data(), data.size(), p.user_data),
            SG_ERR_INVAL);
  EXPECT_EQ(p.encrypt_func(&out, SG_CIPHER_AES_CBC_PKCS5, key.data(), 32, iv.data(), 8,
                           data.data(), data.size(), p.user_data),
            SG_ERR_INVAL);
  EXPECT_EQ(p.encrypt_func(&out, 99, key.data(), 32, iv.data(), iv.size(), data.data(),
                           data.size(), p.user_data),
            SG_ERR_INVAL);
  // A CBC ciphertext whose padding is wrong fails instead of returning garbage.
  EXPECT_LT(p.decrypt_func(&out, SG_CIPHER_AES_CBC_PKCS5, key.data(), 32, iv.data(), iv.size(),
                           data.data(), data.size(), p.user_data),
            0);
  EXPECT_EQ(out, nullptr);
}

TEST(SignalContextTest, OneContextForAllThreads) {
  std::vector<signal_context*> seen(8);
  {
    base::TaskGroup tasks;
    for (size_t i = 0; i < seen.size(); i++) {
      tasks.Go("ctx", [&seen, i] { seen[i] = SignalContext(); });
    }
  }
  for (auto* c : seen) EXPECT_EQ(c, seen[0]);
  EXPECT_NE(seen[0], nullptr);
}

}  // namespace
}  // namespace orvane::keys
