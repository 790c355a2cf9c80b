#include "test/testservice/mediacrypt.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

namespace orvane::testservice {

namespace {

struct Expanded {
  std::string iv, cipherKey, macKey;
};

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

base::Result<Expanded> Expand(std::string_view mediaKey, std::string_view info) {
  std::array<unsigned char, 112> okm{};
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> k(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                 EVP_PKEY_CTX_free);
  size_t len = okm.size();
  if (!k || EVP_PKEY_derive_init(k.get()) != 1 || EVP_PKEY_CTX_set_hkdf_md(k.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(k.get(), U(mediaKey), static_cast<int>(mediaKey.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(k.get(), U(info), static_cast<int>(info.size())) != 1 ||
      EVP_PKEY_derive(k.get(), okm.data(), &len) != 1) {
    return base::NewError("media key expansion failed");
  }
  const char* p = reinterpret_cast<const char*>(okm.data());
  return Expanded{std::string(p, 16), std::string(p + 16, 32), std::string(p + 48, 32)};
}

std::string MAC10(const Expanded& e, std::string_view ciphertext) {
  std::string input = e.iv;
  input.append(ciphertext);
  unsigned char mac[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), e.macKey.data(), static_cast<int>(e.macKey.size()), U(input), input.size(), mac, &n);
  return std::string(reinterpret_cast<const char*>(mac), 10);
}

}  // namespace

std::string SHA256Of(std::string_view data) {
  unsigned char out[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(out), 32);
}

SealedMedia SealMedia(std::string_view plaintext, std::string_view mediaType, std::string mediaKey) {
  if (mediaKey.empty()) {
    mediaKey.resize(32);
    RAND_bytes(reinterpret_cast<unsigned char*>(mediaKey.data()), 32);
  }
  auto e = Expand(mediaKey, mediaType);
  SealedMedia out;
  if (!e.ok()) return out;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string ct(plaintext.size() + 16, '\0');
  int n = 0, m = 0;
  EVP_EncryptInit_ex(c.get(), EVP_aes_256_cbc(), nullptr, U(e->cipherKey), U(e->iv));
  EVP_EncryptUpdate(c.get(), reinterpret_cast<unsigned char*>(ct.data()), &n, U(plaintext),
                    static_cast<int>(plaintext.size()));
  EVP_EncryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(ct.data()) + n, &m);
  ct.resize(static_cast<size_t>(n + m));
  out.Blob = ct + MAC10(*e, ct);
  out.MediaKey = std::move(mediaKey);
  out.FileSHA256 = SHA256Of(plaintext);
  out.FileEncSHA256 = SHA256Of(out.Blob);
  out.FileLength = plaintext.size();
  return out;
}

base::Result<std::string> OpenMedia(std::string_view blob, std::string_view mediaKey, std::string_view mediaType) {
  if (blob.size() < 10 + 16 || (blob.size() - 10) % 16 != 0) return base::NewError("media blob has a wrong length");
  ORV_TRY(Expanded e, Expand(mediaKey, mediaType));
  const std::string_view ct = blob.substr(0, blob.size() - 10);
  const std::string mac = MAC10(e, ct);
  if (CRYPTO_memcmp(mac.data(), blob.data() + ct.size(), 10) != 0) return base::NewError("media blob MAC mismatch");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string plain(ct.size() + 16, '\0');
  int n = 0, m = 0;
  if (EVP_DecryptInit_ex(c.get(), EVP_aes_256_cbc(), nullptr, U(e.cipherKey), U(e.iv)) != 1 ||
      EVP_DecryptUpdate(c.get(), reinterpret_cast<unsigned char*>(plain.data()), &n, U(ct),
                        static_cast<int>(ct.size())) != 1 ||
      EVP_DecryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &m) != 1) {
    return base::NewError("media blob padding is invalid");
  }
  plain.resize(static_cast<size_t>(n + m));
  return plain;
}

}  // namespace orvane::testservice
