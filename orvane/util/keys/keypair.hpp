// Curve25519 key pairs and pre-keys, with XEdDSA signatures as the Signal protocol makes them.
//
// Every key of the client is one of these: the Noise static and ephemeral keys, the Signal
// identity key, signed and one-time pre-keys. All functions are pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "orvane/util/base/result.hpp"

namespace orvane::keys {

using Key = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;

// The key-type byte in front of a public key wherever the Signal protocol serializes one.
inline constexpr uint8_t DjbType = 0x05;

struct PreKey;

struct KeyPair {
  Key Pub{};
  Key Priv{};  // clamped when made by NewKeyPair

  // The XEdDSA signature by this pair's private key over 0x05 followed by key_to_sign.Pub.
  Signature Sign(const KeyPair& key_to_sign) const;
  // A fresh key pair with id key_id, signed by this (identity) pair.
  PreKey CreateSignedPreKey(uint32_t key_id) const;

  friend bool operator==(const KeyPair&, const KeyPair&) = default;
};

struct PreKey {
  KeyPair Pair;
  uint32_t KeyID = 0;
  std::optional<Signature> Sig;  // signed pre-keys only

  friend bool operator==(const PreKey&, const PreKey&) = default;
};

// 32 bytes from the system's secure random source, clamped; aborts if the source fails.
KeyPair NewKeyPair();
// The pair for a given private key, taken as it is (no clamping).
KeyPair NewKeyPairFromPrivateKey(const Key& priv);
// A one-time pre-key (no signature).
PreKey NewPreKey(uint32_t key_id);

// XEdDSA signature of message by the private key (it must be clamped for the signature to
// verify). Aborts only when the random source fails.
Signature SignMessage(const Key& priv, std::span<const uint8_t> message);
// Whether sig is a valid XEdDSA signature of message by the Curve25519 public key pub.
bool VerifySignature(const Key& pub, std::span<const uint8_t> message, std::span<const uint8_t> sig);
// The 33-byte message a pre-key signature covers: 0x05 followed by the public key.
std::array<uint8_t, 33> SignedKeyMessage(const Key& pub);

// X25519 agreement. Fails with "x25519: low order point" when the peer key yields the all-zero
// secret.
base::Result<Key> SharedSecret(const Key& priv, const Key& peer_pub);

}  // namespace orvane::keys
