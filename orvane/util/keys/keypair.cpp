#include "orvane/util/keys/keypair.hpp"

#include <openssl/evp.h>
#include <signal/curve.h>
#include <signal/signal_protocol.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "orvane/util/keys/random.hpp"
#include "orvane/util/keys/signal_context.hpp"

namespace orvane::keys {
namespace {

[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "keys: %s\n", what);
  std::abort();
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

PkeyPtr PrivateKey(const Key& priv) {
  return PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
}

struct SignalUnref {
  void operator()(void* p) const { signal_type_unref(static_cast<signal_type_base*>(p)); }
};

}  // namespace

KeyPair NewKeyPairFromPrivateKey(const Key& priv) {
  // X25519 clamps the scalar itself, so an unclamped key gives the same public key as its
  // clamped form, as base-point multiplication on Curve25519 does everywhere.
  PkeyPtr pkey = PrivateKey(priv);
  KeyPair kp;
  kp.Priv = priv;
  size_t len = kp.Pub.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), kp.Pub.data(), &len) != 1 || len != 32) {
    Fatal("X25519 base-point multiplication failed");
  }
  return kp;
}

void SecureRandom(void* out, size_t n) {
  auto* p = static_cast<uint8_t*>(out);
  while (n > 0) {
    const ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      Fatal("secure random source failed");
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

KeyPair NewKeyPair() {
  Key priv;
  SecureRandom(priv.data(), priv.size());
  priv[0] &= 248;
  priv[31] &= 127;
  priv[31] |= 64;
  return NewKeyPairFromPrivateKey(priv);
}

PreKey NewPreKey(uint32_t key_id) { return PreKey{NewKeyPair(), key_id, std::nullopt}; }

std::array<uint8_t, 33> SignedKeyMessage(const Key& pub) {
  std::array<uint8_t, 33> msg;
  msg[0] = DjbType;
  std::memcpy(msg.data() + 1, pub.data(), pub.size());
  return msg;
}

Signature SignMessage(const Key& priv, std::span<const uint8_t> message) {
  signal_context* ctx = SignalContext();
  ec_private_key* raw_key = nullptr;
  if (curve_decode_private_point(&raw_key, priv.data(), priv.size(), ctx) != 0) {
    Fatal("cannot load private key");
  }
  std::unique_ptr<ec_private_key, SignalUnref> key(raw_key);
  signal_buffer* out = nullptr;
  if (curve_calculate_signature(ctx, &out, key.get(), message.data(), message.size()) != 0 ||
      signal_buffer_len(out) != 64) {
    signal_buffer_free(out);
    Fatal("XEdDSA signing failed");
  }
  Signature sig;
  std::memcpy(sig.data(), signal_buffer_data(out), sig.size());
  signal_buffer_free(out);
  return sig;
}

bool VerifySignature(const Key& pub, std::span<const uint8_t> message,
                     std::span<const uint8_t> sig) {
  if (sig.size() != 64) return false;
  auto encoded = SignedKeyMessage(pub);
  ec_public_key* raw_key = nullptr;
  if (curve_decode_point(&raw_key, encoded.data(), encoded.size(), SignalContext()) != 0) {
    return false;
  }
  std::unique_ptr<ec_public_key, SignalUnref> key(raw_key);
  return curve_verify_signature(key.get(), message.data(), message.size(), sig.data(),
                                sig.size()) == 1;
}

Signature KeyPair::Sign(const KeyPair& key_to_sign) const {
  auto msg = SignedKeyMessage(key_to_sign.Pub);
  return SignMessage(Priv, msg);
}

PreKey KeyPair::CreateSignedPreKey(uint32_t key_id) const {
  PreKey pk = NewPreKey(key_id);
  pk.Sig = Sign(pk.Pair);
  return pk;
}

base::Result<Key> SharedSecret(const Key& priv, const Key& peer_pub) {
  PkeyPtr mine = PrivateKey(priv);
  PkeyPtr peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_pub.data(), peer_pub.size()));
  if (!mine || !peer) return base::NewError("x25519: invalid key");
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(mine.get(), nullptr), EVP_PKEY_CTX_free);
  Key out{};
  size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size() ||
      out == Key{}) {
    return base::NewError("x25519: low order point");
  }
  return out;
}

}  // namespace orvane::keys
