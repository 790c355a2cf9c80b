// AES-256-GCM with the standard 12-byte nonce and 16-byte tag.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "orvane/util/base/result.hpp"

namespace orvane::gcmutil {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// The tag did not match: the ciphertext, nonce, key or additional data differ from the sealing side.
extern const base::Error ErrOpenFailed;

// A keyed AES-256-GCM cipher. The OpenSSL contexts are made once and only re-nonced per message,
// which is several times faster than a fresh context for small messages.
// Not safe for concurrent use; movable.
class Cipher {
 public:
  // Errors: "failed to initialize AES cipher: ..." (bad key length), "failed to initialize GCM: ...".
  static base::Result<Cipher> Prepare(ByteView key);

  Cipher(Cipher&&) noexcept;
  Cipher& operator=(Cipher&&) noexcept;
  ~Cipher();

  // ciphertext || tag.
  base::Result<Bytes> Seal(ByteView nonce, ByteView plaintext, ByteView additional = {});
  // Seals buf[0, n) into buf, growing it by the tag; buf keeps its allocation when it has room.
  base::Error SealInPlace(ByteView nonce, Bytes& buf, ByteView additional = {});
  // Seals into out, which must hold plaintext.size() + kTagSize bytes; out may start exactly
  // where plaintext starts (no other overlap).
  base::Error SealInto(ByteView nonce, ByteView plaintext, std::span<uint8_t> out, ByteView additional = {});
  base::Result<Bytes> Open(ByteView nonce, ByteView ciphertext, ByteView additional = {});
  // Opens buf in place and shrinks it to the plaintext. On failure buf's content is unspecified.
  base::Error OpenInPlace(ByteView nonce, Bytes& buf, ByteView additional = {});
  // Opens buf in place: the plaintext is its first buf.size() - kTagSize bytes.
  base::Error OpenInPlace(ByteView nonce, std::span<uint8_t> buf, ByteView additional = {});

 private:
  struct Impl;
  explicit Cipher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Prepare and seal once.
base::Result<Bytes> Encrypt(ByteView key, ByteView nonce, ByteView plaintext, ByteView additional = {});
// Prepare and open once.
base::Result<Bytes> Decrypt(ByteView key, ByteView nonce, ByteView ciphertext, ByteView additional = {});

}  // namespace orvane::gcmutil
