#include "orvane/util/gcmutil/gcmutil.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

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

  // The direction's context with the nonce set, or null with err set. The common case (a keyed
  // context, a nonce of the right size) costs no more than the re-nonce itself.
  EVP_CIPHER_CTX* Ready(bool encrypt, ByteView nonce, Error& err) {
    if (nonce.size() != kNonceSize) {
      err = base::NewError("invalid nonce length");
      return nullptr;
    }
    CtxPtr& slot = encrypt ? enc : dec;
    if (!slot) [[unlikely]] {
      if (err = Key(encrypt, slot); err) return nullptr;
    }
    if (EVP_CipherInit_ex(slot.get(), nullptr, nullptr, nullptr, nonce.data(), -1) != 1) {
      err = OpenSSLError("failed to set nonce");
      return nullptr;
    }
    return slot.get();
  }

  Error Key(bool encrypt, CtxPtr& slot) {
    CtxPtr c(EVP_CIPHER_CTX_new());
    if (!c) return OpenSSLError("failed to allocate cipher context");
    if (EVP_CipherInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key, nullptr, encrypt ? 1 : 0) != 1)
      return OpenSSLError("failed to key cipher");
    slot = std::move(c);
    return nullptr;
  }

  // out may equal in (OpenSSL's GCM allows exact overlap).
  Error Seal(ByteView nonce, const uint8_t* in, size_t n, uint8_t* out, ByteView ad) {
    Error err;
    EVP_CIPHER_CTX* c = Ready(true, nonce, err);
    if (c == nullptr) return err;
    int len = 0;
    if (!ad.empty() && EVP_EncryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
      return OpenSSLError("failed to add additional data");
    if (n > 0 && EVP_EncryptUpdate(c, out, &len, in, static_cast<int>(n)) != 1)
      return OpenSSLError("failed to encrypt");
    if (EVP_EncryptFinal_ex(c, out + n, &len) != 1) return OpenSSLError("failed to finish encryption");
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTagSize, out + n) != 1)
      return OpenSSLError("failed to get tag");
    return nullptr;
  }

  Error Open(ByteView nonce, const uint8_t* in, size_t n, uint8_t* out, ByteView ad) {
    if (n < kTagSize) return ErrOpenFailed;
    Error err;
    EVP_CIPHER_CTX* c = Ready(false, nonce, err);
    if (c == nullptr) return err;
    const size_t body = n - kTagSize;
    int len = 0;
    if (!ad.empty() && EVP_DecryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
      return OpenSSLError("failed to add additional data");
    if (body > 0 && EVP_DecryptUpdate(c, out, &len, in, static_cast<int>(body)) != 1)
      return OpenSSLError("failed to decrypt");
    // The tag is read after the body is decrypted, which writes only the body's bytes.
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTagSize, const_cast<uint8_t*>(in + body)) != 1)
      return OpenSSLError("failed to set tag");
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
  if (impl->Ready(true, ByteView(kZeroNonce, kNonceSize), err) == nullptr)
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

Result<Bytes> Encrypt(ByteView key, ByteView nonce, ByteView plaintext, ByteView additional) {
  ORV_TRY(Cipher c, Cipher::Prepare(key));
  return c.Seal(nonce, plaintext, additional);
}

Result<Bytes> Decrypt(ByteView key, ByteView nonce, ByteView ciphertext, ByteView additional) {
  ORV_TRY(Cipher c, Cipher::Prepare(key));
  return c.Open(nonce, ciphertext, additional);
}

}  // namespace orvane::gcmutil
