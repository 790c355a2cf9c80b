#include "orvane/util/keys/keypair.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal/curve.h>
#include <signal/signal_protocol.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "orvane/util/base/tasks.hpp"
#include "orvane/util/keys/signal_context.hpp"

namespace orvane::keys {
namespace {

Key KeyFromHex(std::string_view hex) {
  Key k{};
  for (size_t i = 0; i < k.size(); i++) {
    k[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return k;
}

// The Signal library's own view of a public key, for cross-checks.
ec_public_key* LibraryPublicKey(const Key& pub) {
  auto encoded = SignedKeyMessage(pub);
  ec_public_key* key = nullptr;
  EXPECT_EQ(curve_decode_point(&key, encoded.data(), encoded.size(), SignalContext()), 0);
  return key;
}

ec_private_key* LibraryPrivateKey(const Key& priv) {
  ec_private_key* key = nullptr;
  EXPECT_EQ(curve_decode_private_point(&key, priv.data(), priv.size(), SignalContext()), 0);
  return key;
}

TEST(KeyPairTest, NewKeyPairIsClamped) {
  for (int i = 0; i < 64; i++) {
    KeyPair kp = NewKeyPair();
    EXPECT_EQ(kp.Priv[0] & 7, 0);
    EXPECT_EQ(kp.Priv[31] & 128, 0);
    EXPECT_EQ(kp.Priv[31] & 64, 64);
    EXPECT_EQ(NewKeyPairFromPrivateKey(kp.Priv), kp);
  }
  EXPECT_NE(NewKeyPair().Priv, NewKeyPair().Priv);
}

TEST(KeyPairTest, PublicKeyMatchesLibraryAndKnownVector) {
  // RFC 7748 section 6.1: the private key is not clamped; base-point multiplication clamps.
  Key alice_priv = KeyFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  KeyPair alice = NewKeyPairFromPrivateKey(alice_priv);
  EXPECT_EQ(alice.Priv, alice_priv);
  EXPECT_EQ(alice.Pub, KeyFromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));

  KeyPair kp = NewKeyPair();
  ec_private_key* priv = LibraryPrivateKey(kp.Priv);
  ec_public_key* pub = nullptr;
  ASSERT_EQ(curve_generate_public_key(&pub, priv), 0);
  signal_buffer* ser = nullptr;
  ASSERT_EQ(ec_public_key_serialize(&ser, pub), 0);
  ASSERT_EQ(signal_buffer_len(ser), 33u);
  EXPECT_EQ(signal_buffer_data(ser)[0], DjbType);
  EXPECT_EQ(std::memcmp(signal_buffer_data(ser) + 1, kp.Pub.data(), 32), 0);
  signal_buffer_free(ser);
  SIGNAL_UNREF(pub);
  SIGNAL_UNREF(priv);
}

TEST(KeyPairTest, AgreementMatchesLibraryAndKnownVector) {
  Key alice = KeyFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key bob_pub = KeyFromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto shared = SharedSecret(alice, bob_pub);
  ASSERT_TRUE(shared.ok()) << shared.error().Message();
  EXPECT_EQ(*shared, KeyFromHex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));

  KeyPair a = NewKeyPair(), b = NewKeyPair();
  auto ab = SharedSecret(a.Priv, b.Pub);
  auto ba = SharedSecret(b.Priv, a.Pub);
  ASSERT_TRUE(ab.ok() && ba.ok());
  EXPECT_EQ(*ab, *ba);

  ec_private_key* priv = LibraryPrivateKey(a.Priv);
  ec_public_key* pub = LibraryPublicKey(b.Pub);
  uint8_t* lib_shared = nullptr;
  ASSERT_EQ(curve_calculate_agreement(&lib_shared, pub, priv), 32);
  EXPECT_EQ(std::memcmp(lib_shared, ab->data(), 32), 0);
  std::free(lib_shared);
  SIGNAL_UNREF(pub);
  SIGNAL_UNREF(priv);
}

TEST(KeyPairTest, AgreementRejectsLowOrderPoint) {
  auto shared = SharedSecret(NewKeyPair().Priv, Key{});
  ASSERT_FALSE(shared.ok());
  EXPECT_EQ(shared.error().Message(), "x25519: low order point");
}

TEST(KeyPairTest, SignaturesInteroperateWithLibrary) {
  KeyPair identity = NewKeyPair();
  KeyPair signed_key = NewKeyPair();
  Signature sig = identity.Sign(signed_key);
  auto msg = SignedKeyMessage(signed_key.Pub);
  ASSERT_EQ(msg[0], 0x05);

  // Ours, checked by the library.
  ec_public_key* pub = LibraryPublicKey(identity.Pub);
  EXPECT_EQ(curve_verify_signature(pub, msg.data(), msg.size(), sig.data(), sig.size()), 1);

  // The library's, checked by ours.
  ec_private_key* priv = LibraryPrivateKey(identity.Priv);
  signal_buffer* lib_sig = nullptr;
  ASSERT_EQ(curve_calculate_signature(SignalContext(), &lib_sig, priv, msg.data(), msg.size()), 0);
  EXPECT_TRUE(VerifySignature(identity.Pub, msg,
                              {signal_buffer_data(lib_sig), signal_buffer_len(lib_sig)}));
  signal_buffer_free(lib_sig);
  SIGNAL_UNREF(pub);
  SIGNAL_UNREF(priv);
}

TEST(KeyPairTest, VerifyRejectsTampering) {
  KeyPair identity = NewKeyPair();
  KeyPair other = NewKeyPair();
  auto msg = SignedKeyMessage(other.Pub);
  Signature sig = SignMessage(identity.Priv, msg);
  ASSERT_TRUE(VerifySignature(identity.Pub, msg, sig));

  Signature flipped = sig;
  flipped[10] ^= 1;
  auto msg2 = msg;
  msg2[5] ^= 1;
  EXPECT_FALSE(VerifySignature(identity.Pub, msg, flipped));
  EXPECT_FALSE(VerifySignature(identity.Pub, msg2, sig));
  EXPECT_FALSE(VerifySignature(other.Pub, msg, sig));
  EXPECT_FALSE(VerifySignature(identity.Pub, msg, std::span<const uint8_t>(sig).first(63)));
}

TEST(KeyPairTest, UnclampedKeySignsButDoesNotVerify) {
  // Why NewKeyPair clamps: XEdDSA over an unclamped scalar gives a signature that no verifier
  // accepts. This pins that down so nobody drops the clamping as cosmetic.
  Key priv = NewKeyPair().Priv;
  priv[0] |= 7;
  KeyPair kp = NewKeyPairFromPrivateKey(priv);
  auto msg = SignedKeyMessage(NewKeyPair().Pub);
  EXPECT_FALSE(VerifySignature(kp.Pub, msg, SignMessage(kp.Priv, msg)));
}

TEST(KeyPairTest, PreKeys) {
  KeyPair identity = NewKeyPair();
  PreKey signed_pre_key = identity.CreateSignedPreKey(1);
  EXPECT_EQ(signed_pre_key.KeyID, 1u);
  ASSERT_TRUE(signed_pre_key.Sig.has_value());
  EXPECT_EQ(signed_pre_key.Sig->size(), 64u);
  EXPECT_TRUE(VerifySignature(identity.Pub, SignedKeyMessage(signed_pre_key.Pair.Pub),
                              *signed_pre_key.Sig));
  EXPECT_EQ(signed_pre_key.Pair.Priv[0] & 7, 0);

  PreKey one_time = NewPreKey(77);
  EXPECT_EQ(one_time.KeyID, 77u);
  EXPECT_FALSE(one_time.Sig.has_value());
  EXPECT_EQ(NewKeyPairFromPrivateKey(one_time.Pair.Priv), one_time.Pair);
}

TEST(KeyPairTest, SigningFromManyThreads) {
  KeyPair identity = NewKeyPair();
  std::vector<PreKey> keys(6);
  {
    base::TaskGroup tasks;
    for (size_t i = 0; i < keys.size(); i++) {
      tasks.Go("sign", [&, i] { keys[i] = identity.CreateSignedPreKey(static_cast<uint32_t>(i)); });
    }
  }
  for (const auto& k : keys) {
    EXPECT_TRUE(VerifySignature(identity.Pub, SignedKeyMessage(k.Pair.Pub), *k.Sig));
  }
}

}  // namespace
}  // namespace orvane::keys
