// The symmetric state of the Noise XX handshake: running hash, chaining key, cipher and nonce.
#pragma once

#include <array>
#include <atomic>
#include <optional>
#include <string_view>

#include "orvane/socket/noisesocket.hpp"
#include "orvane/util/gcmutil/gcmutil.hpp"

namespace orvane::socket {

// "Noise_XX_25519_AESGCM_SHA256" and four zero bytes: exactly 32 bytes, so used as is.
inline constexpr std::string_view NoiseStartPattern{"Noise_XX_25519_AESGCM_SHA256\0\0\0\0", 32};

// The 12-byte AES-GCM nonce for a counter: eight zero bytes, then the counter big-endian.
std::array<uint8_t, 12> GenerateIV(uint32_t counter);

// Not safe for concurrent use: one handshake runs on one task.
class NoiseHandshake {
 public:
  base::Error Start(std::string_view pattern, ByteView header);
  void Authenticate(ByteView data);
  base::Result<Bytes> Encrypt(ByteView plaintext);
  base::Result<Bytes> Decrypt(ByteView ciphertext);
  base::Error MixSharedSecretIntoKey(ByteView priv, ByteView pub);
  base::Error MixIntoKey(ByteView data);
  // Splits the final transport keys and builds the noise socket on fs.
  base::Result<std::shared_ptr<NoiseSocket>> Finish(std::shared_ptr<FrameSocket> fs, NoiseSocket::FrameHandler frameHandler,
                                                    NoiseSocket::DisconnectHandler disconnectHandler);

  const std::array<uint8_t, 32>& Hash() const { return hash_; }
  const std::array<uint8_t, 32>& Salt() const { return salt_; }

 private:
  uint32_t PostIncrementCounter() { return counter_.fetch_add(1); }

  std::array<uint8_t, 32> hash_{};
  std::array<uint8_t, 32> salt_{};
  std::optional<gcmutil::Cipher> key_;
  std::atomic<uint32_t> counter_{0};
};

// HKDF-SHA256 of data with salt, split into two 32-byte keys.
base::Result<std::pair<std::array<uint8_t, 32>, std::array<uint8_t, 32>>> ExtractAndExpand(ByteView salt, ByteView data);

}  // namespace orvane::socket
