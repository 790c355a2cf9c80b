#include "orvane/util/gcmutil/gcmutil.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>

namespace orvane::gcmutil {

using base::Error;
using base::Result;

const Error ErrOpenFailed = base::NewError("message authentication failed");

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

Error OpenSSLError(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return base::NewError(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return base::NewError(std::string(what) + ": " + buf);
}

}  // namespace

struct Cipher::Impl {
  uint8_t key[kKeySize];
  // One context per direction, keyed lazily: a cipher is usually only sealed or only opened with.
  CtxPtr enc;
  CtxPtr dec;

  ~Impl() { OPENSSL_cleanse(key, sizeof key); }

  // The direction's context with the nonce (and, when opening, the expected tag) set, or null
  // with err set. The tag goes in with the nonce because every separate parameter call costs a
  // walk of the provider's parameter names, which for a small frame is as much as the AES work.
  EVP_CIPHER_CTX* Ready(bool encrypt, ByteView nonce, const uint8_t* tag, Error& err) {
    if (nonce.size() != kNonceSize) {
      err = base::NewError("invalid nonce length");
      return nullptr;
    }
    CtxPtr& slot = encrypt ? enc : dec;
    if (!slot) [[unlikely]] {
      if (err = Key(encrypt, slot); err) return nullptr;
    }
    OSSL_PARAM params[2] = {OSSL_PARAM_END, OSSL_PARAM_END};
    if (tag != nullptr) {
      // Only read, and copied before the call returns.
      params[0] =
          OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, const_cast<uint8_t*>(tag), kTagSize);
    }
    if (EVP_CipherInit_ex2(slot.get(), nullptr, nullptr, nonce.data(), -1,
                           tag != nullptr ? params : nullptr) != 1) {
      err = OpenSSLError("failed to set nonce");
      return nullptr;
    }
    return slot.get();
  }

  Error Key(bool encrypt, CtxPtr& slot) {
    const EVP_CIPHER* cipher = Aes256Gcm();
    if (cipher == nullptr) return OpenSSLError("failed to fetch AES-256-GCM");
    CtxPtr c(EVP_CIPHER_CTX_new());
    if (!c) return OpenSSLError("failed to allocate cipher context");
    if (EVP_CipherInit_ex2(c.get(), cipher, key, nullptr, encrypt ? 1 : 0, nullptr) != 1)
      return OpenSSLError("failed to key cipher");
    slot = std::move(c);
    return nullptr;
  }

  // Fetched once for the process: a fetch by name looks the algorithm up in the provider store.
  static const EVP_CIPHER* Aes256Gcm() {
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
  }

  // out may equal in (OpenSSL's GCM allows exact overlap).
  Error Seal(ByteView nonce, const uint8_t* in, size_t n, uint8_t* out, ByteView ad) {
    Error err;
    EVP_CIPHER_CTX* c = Ready(true, nonce, nullptr, err);
    if (c == nullptr) return err;
    int len = 0;
    if (!ad.empty() && EVP_EncryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
      return OpenSSLError("failed to add additional data");
    if (n > 0 && EVP_EncryptUpdate(c, out, &len, in, static_cast<int>(n)) != 1)
      return OpenSSLError("failed to encrypt");
    if (EVP_EncryptFinal_ex(c, out + n, &len) != 1) return OpenSSLError("failed to finish encryption");
    OSSL_PARAM params[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out + n, kTagSize),
                            OSSL_PARAM_END};
    if (EVP_CIPHER_CTX_get_params(c, params) != 1) return OpenSSLError("failed to get tag");
    return nullptr;
  }

  Error Open(ByteView nonce, const uint8_t* in, size_t n, uint8_t* out, ByteView ad) {
    if (n < kTagSize) return ErrOpenFailed;
    const size_t body = n - kTagSize;
    Error err;
    EVP_CIPHER_CTX* c = Ready(false, nonce, in + body, err);
    if (c == nullptr) return err;
    int len = 0;
    if (!ad.empty() && EVP_DecryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
      return OpenSSLError("failed to add additional data");
    if (body > 0 && EVP_DecryptUpdate(c, out, &len, in, static_cast<int>(body)) != 1)
      return OpenSSLError("failed to decrypt");
    if (EVP_DecryptFinal_ex(c, out + body, &len) != 1) {
      ERR_clear_error();
      return ErrOpenFailed;
    }
    return nullptr;
  }
};

Cipher::Cipher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Cipher::Cipher(Cipher&&) noexcept = default;
Cipher& Cipher::operator=(Cipher&&) noexcept = default;
Cipher::~Cipher() = default;

Result<Cipher> Cipher::Prepare(ByteView key) {
  if (key.size() != kKeySize)
    return base::Errorf("failed to initialize AES cipher: {}",
                        base::NewError(fmt::format("invalid key size {}", key.size())));
  auto impl = std::make_unique<Impl>();
  std::memcpy(impl->key, key.data(), kKeySize);
  // Key the encryption side now so that a broken OpenSSL shows up here rather than on first use.
  static const uint8_t kZeroNonce[kNonceSize] = {};
  Error err;
  if (impl->Ready(true, ByteView(kZeroNonce, kNonceSize), nullptr, err) == nullptr)
    return base::Errorf("failed to initialize GCM: {}", err);
  return Cipher(std::move(impl));
}

Result<Bytes> Cipher::Seal(ByteView nonce, ByteView plaintext, ByteView additional) {
  Bytes out(plaintext.size() + kTagSize);
  ORV_CHECK(impl_->Seal(nonce, plaintext.data(), plaintext.size(), out.data(), additional));
  return out;
}

Error Cipher::SealInPlace(ByteView nonce, Bytes& buf, ByteView additional) {
  const size_t n = buf.size();
  buf.resize(n + kTagSize);
  Error err = impl_->Seal(nonce, buf.data(), n, buf.data(), additional);
  if (err) buf.resize(n);
  return err;
}

Error Cipher::SealInto(ByteView nonce, ByteView plaintext, std::span<uint8_t> out, ByteView additional) {
  if (out.size() != plaintext.size() + kTagSize) return base::NewError("output size must be plaintext size plus tag");
  return impl_->Seal(nonce, plaintext.data(), plaintext.size(), out.data(), additional);
}

Result<Bytes> Cipher::Open(ByteView nonce, ByteView ciphertext, ByteView additional) {
  if (ciphertext.size() < kTagSize) return ErrOpenFailed;
  Bytes out(ciphertext.size() - kTagSize);
  ORV_CHECK(impl_->Open(nonce, ciphertext.data(), ciphertext.size(), out.data(), additional));
  return out;
}

Error Cipher::OpenInPlace(ByteView nonce, Bytes& buf, ByteView additional) {
  ORV_CHECK(impl_->Open(nonce, buf.data(), buf.size(), buf.data(), additional));
  buf.resize(buf.size() - kTagSize);
  return nullptr;
}

Error Cipher::OpenInPlace(ByteView nonce, std::span<uint8_t> buf, ByteView additional) {
  return impl_->Open(nonce, buf.data(), buf.size(), buf.data(), additional);
}

Result<Bytes> Encrypt(ByteView key, ByteView nonce, ByteView plaintext, ByteView additional) {
  ORV_TRY(Cipher c, Cipher::Prepare(key));
  return c.Seal(nonce, plaintext, additional);
}

Result<Bytes> Decrypt(ByteView key, ByteView nonce, ByteView ciphertext, ByteView additional) {
  ORV_TRY(Cipher c, Cipher::Prepare(key));
  return c.Open(nonce, ciphertext, additional);
}

}  // namespace orvane::gcmutil
