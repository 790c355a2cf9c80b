#include "orvane/socket/noisehandshake.hpp"

#include <openssl/evp.h>

#include <cstring>

#include "orvane/util/hkdfutil/hkdfutil.hpp"

namespace orvane::socket {

using base::Error;
using base::Result;
using Key = std::array<uint8_t, 32>;

std::array<uint8_t, 12> GenerateIV(uint32_t counter) {
  std::array<uint8_t, 12> iv{};
  iv[8] = static_cast<uint8_t>(counter >> 24);
  iv[9] = static_cast<uint8_t>(counter >> 16);
  iv[10] = static_cast<uint8_t>(counter >> 8);
  iv[11] = static_cast<uint8_t>(counter);
  return iv;
}

namespace {

Key Sha256(ByteView a, ByteView b = {}) {
  Key out;
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  unsigned int len = 0;
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  EVP_DigestUpdate(c, a.data(), a.size());
  if (!b.empty()) EVP_DigestUpdate(c, b.data(), b.size());
  EVP_DigestFinal_ex(c, out.data(), &len);
  EVP_MD_CTX_free(c);
  return out;
}

Result<Bytes> X25519(ByteView priv, ByteView pub) {
  if (priv.size() != 32 || pub.size() != 32) return base::NewError("bad input point: wrong key length");
  EVP_PKEY* sk = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size());
  EVP_PKEY_CTX* ctx = sk ? EVP_PKEY_CTX_new(sk, nullptr) : nullptr;
  Bytes out(32);
  size_t len = out.size();
  const bool ok = sk && pk && ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, pk) == 1 &&
                  EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == 32;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pk);
  EVP_PKEY_free(sk);
  // OpenSSL refuses low-order points (an all-zero shared secret) here.
  if (!ok) return base::NewError("bad input point: low order point");
  return out;
}

}  // namespace

Result<std::pair<Key, Key>> ExtractAndExpand(ByteView salt, ByteView data) {
  auto okm = hkdfutil::SHA256(data, salt, {}, 64);
  std::pair<Key, Key> keys;
  if (!okm.ok()) return base::Errorf("failed to read write key: {}", okm.error());
  std::memcpy(keys.first.data(), okm->data(), 32);
  std::memcpy(keys.second.data(), okm->data() + 32, 32);
  return keys;
}

Error NoiseHandshake::Start(std::string_view pattern, ByteView header) {
  ByteView data(reinterpret_cast<const uint8_t*>(pattern.data()), pattern.size());
  if (data.size() == 32) {
    std::memcpy(hash_.data(), data.data(), 32);
  } else {
    hash_ = Sha256(data);
  }
  salt_ = hash_;
  auto key = gcmutil::Cipher::Prepare(hash_);
  if (!key.ok()) return key.error();
  key_.emplace(std::move(*key));
  counter_.store(0);
  Authenticate(header);
  return nullptr;
}

void NoiseHandshake::Authenticate(ByteView data) { hash_ = Sha256(hash_, data); }

Result<Bytes> NoiseHandshake::Encrypt(ByteView plaintext) {
  auto ciphertext = key_->Seal(GenerateIV(PostIncrementCounter()), plaintext, hash_);
  if (!ciphertext.ok()) return ciphertext.error();
  Authenticate(*ciphertext);
  return ciphertext;
}

Result<Bytes> NoiseHandshake::Decrypt(ByteView ciphertext) {
  auto plaintext = key_->Open(GenerateIV(PostIncrementCounter()), ciphertext, hash_);
  if (!plaintext.ok()) return plaintext.error();
  Authenticate(ciphertext);
  return plaintext;
}

Error NoiseHandshake::MixSharedSecretIntoKey(ByteView priv, ByteView pub) {
  auto secret = X25519(priv, pub);
  if (!secret.ok()) return base::Errorf("failed to do x25519 scalar multiplication: {}", secret.error());
  return MixIntoKey(*secret);
}

Error NoiseHandshake::MixIntoKey(ByteView data) {
  counter_.store(0);
  auto keys = ExtractAndExpand(salt_, data);
  if (!keys.ok()) return base::Errorf("failed to extract keys for mixing: {}", keys.error());
  salt_ = keys->first;
  auto key = gcmutil::Cipher::Prepare(keys->second);
  if (!key.ok()) return base::Errorf("failed to create new cipher while mixing keys: {}", key.error());
  key_.emplace(std::move(*key));
  return nullptr;
}

Result<std::shared_ptr<NoiseSocket>> NoiseHandshake::Finish(std::shared_ptr<FrameSocket> fs,
                                                            NoiseSocket::FrameHandler frameHandler,
                                                            NoiseSocket::DisconnectHandler disconnectHandler) {
  auto keys = ExtractAndExpand(salt_, {});
  if (!keys.ok()) return base::Errorf("failed to extract final keys: {}", keys.error());
  auto write = gcmutil::Cipher::Prepare(keys->first);
  if (!write.ok()) return base::Errorf("failed to create final write cipher: {}", write.error());
  auto read = gcmutil::Cipher::Prepare(keys->second);
  if (!read.ok()) return base::Errorf("failed to create final read cipher: {}", read.error());
  auto ns = NoiseSocket::New(std::move(fs), std::move(*write), std::move(*read), std::move(frameHandler),
                             std::move(disconnectHandler));
  if (!ns.ok()) return base::Errorf("failed to create noise socket: {}", ns.error());
  return ns;
}

}  // namespace orvane::socket
