#include "orvane/util/cbcutil/cbcutil.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>

namespace orvane::cbcutil {

using base::Error;
using base::Result;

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
  return base::Errorf("{}: {}", what, buf);
}

// A keyed CBC context without OpenSSL's padding: padding is applied and removed here, because
// removal follows the lenient rule in the header.
Result<CtxPtr> NewContext(ByteView key, ByteView iv, bool encrypt) {
  if (key.size() != kKeySize)
    return base::Errorf("failed to initialize AES cipher: invalid key size {}", key.size());
  if (iv.size() != kIVSize)
    return base::Errorf("failed to initialize AES cipher: invalid IV size {}", iv.size());
  CtxPtr c(EVP_CIPHER_CTX_new());
  if (!c ||
      EVP_CipherInit_ex(c.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1)
    return OpenSSLError("failed to initialize AES cipher");
  EVP_CIPHER_CTX_set_padding(c.get(), 0);
  return c;
}

// EVP takes int lengths; larger inputs go in slices.
constexpr size_t kMaxSlice = size_t{1} << 30;

Result<size_t> CipherUpdate(EVP_CIPHER_CTX* c, ByteView in, uint8_t* out) {
  size_t written = 0;
  while (!in.empty()) {
    const size_t n = std::min(in.size(), kMaxSlice);
    int len = 0;
    if (EVP_CipherUpdate(c, out + written, &len, in.data(), static_cast<int>(n)) != 1)
      return OpenSSLError("AES-CBC update failed");
    written += static_cast<size_t>(len);
    in = in.subspan(n);
  }
  return written;
}

Error BlockSizeError(uint64_t n) {
  return base::Errorf("ciphertext isn't a multiple of block size: {} / {}", n, kBlockSize);
}

}  // namespace

struct Encrypter::Impl {
  CtxPtr ctx;
  uint64_t total = 0;
};

Encrypter::Encrypter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Encrypter::Encrypter(Encrypter&&) noexcept = default;
Encrypter& Encrypter::operator=(Encrypter&&) noexcept = default;
Encrypter::~Encrypter() = default;

Result<Encrypter> Encrypter::New(ByteView key, ByteView iv) {
  ORV_TRY(CtxPtr c, NewContext(key, iv, true));
  auto impl = std::make_unique<Impl>();
  impl->ctx = std::move(c);
  return Encrypter(std::move(impl));
}

Result<size_t> Encrypter::Update(ByteView in, uint8_t* out) {
  impl_->total += in.size();
  return CipherUpdate(impl_->ctx.get(), in, out);
}

Result<size_t> Encrypter::Final(uint8_t* out) {
  // A whole block of padding when the input ended on a block boundary.
  const size_t pad = kBlockSize - impl_->total % kBlockSize;
  std::array<uint8_t, kBlockSize> padding;
  padding.fill(static_cast<uint8_t>(pad));
  ORV_TRY(size_t n, CipherUpdate(impl_->ctx.get(), ByteView(padding.data(), pad), out));
  impl_->total += pad;
  return n;
}

struct Decrypter::Impl {
  CtxPtr ctx;
  uint64_t total = 0;
  // The last plaintext bytes, which padding may still remove.
  std::array<uint8_t, kHoldBack> tail{};
  size_t tailLen = 0;
};

Decrypter::Decrypter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Decrypter::Decrypter(Decrypter&&) noexcept = default;
Decrypter& Decrypter::operator=(Decrypter&&) noexcept = default;
Decrypter::~Decrypter() = default;

Result<Decrypter> Decrypter::New(ByteView key, ByteView iv) {
  ORV_TRY(CtxPtr c, NewContext(key, iv, false));
  auto impl = std::make_unique<Impl>();
  impl->ctx = std::move(c);
  return Decrypter(std::move(impl));
}

Result<size_t> Decrypter::Update(ByteView in, uint8_t* out) {
  Impl& s = *impl_;
  s.total += in.size();
  // The held tail goes first, the new plaintext right behind it; the last kHoldBack bytes of the
  // whole are held again. Nothing is moved but the tail itself.
  const size_t t = s.tailLen;
  std::memcpy(out, s.tail.data(), t);
  ORV_TRY(size_t n, CipherUpdate(s.ctx.get(), in, out + t));
  const size_t keep = std::min(kHoldBack, t + n);
  const size_t emit = t + n - keep;
  std::memcpy(s.tail.data(), out + emit, keep);
  s.tailLen = keep;
  return emit;
}

Result<size_t> Decrypter::Final(uint8_t* out) {
  Impl& s = *impl_;
  if (s.total == 0 || s.total % kBlockSize != 0) return BlockSizeError(s.total);
  const size_t pad = s.tail[s.tailLen - 1];
  if (pad > s.total) return base::Errorf("padding is greater then the length: {} / {}", pad, s.total);
  const size_t n = s.tailLen - pad;
  std::memcpy(out, s.tail.data(), n);
  s.tailLen = 0;
  return n;
}

struct KeyedDecrypter::Impl {
  CtxPtr ctx;
};

KeyedDecrypter::KeyedDecrypter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
KeyedDecrypter::KeyedDecrypter(KeyedDecrypter&&) noexcept = default;
KeyedDecrypter& KeyedDecrypter::operator=(KeyedDecrypter&&) noexcept = default;
KeyedDecrypter::~KeyedDecrypter() = default;

Result<KeyedDecrypter> KeyedDecrypter::New(ByteView key) {
  const std::array<uint8_t, kIVSize> noIV{};
  ORV_TRY(CtxPtr c, NewContext(key, noIV, false));
  auto impl = std::make_unique<Impl>();
  impl->ctx = std::move(c);
  return KeyedDecrypter(std::move(impl));
}

Error KeyedDecrypter::Decrypt(ByteView iv, ByteView ciphertext, Bytes& out) {
  if (iv.size() != kIVSize)
    return base::Errorf("failed to initialize AES cipher: invalid IV size {}", iv.size());
  if (ciphertext.empty() || ciphertext.size() % kBlockSize != 0) return BlockSizeError(ciphertext.size());
  if (EVP_DecryptInit_ex(impl_->ctx.get(), nullptr, nullptr, nullptr, iv.data()) != 1)
    return OpenSSLError("failed to initialize AES cipher");
  out.resize(ciphertext.size());
  ORV_TRY(size_t n, CipherUpdate(impl_->ctx.get(), ciphertext, out.data()));
  const size_t pad = out[n - 1];
  if (pad > n) return base::Errorf("padding is greater then the length: {} / {}", pad, n);
  out.resize(n - pad);
  return nullptr;
}

Result<Bytes> Encrypt(ByteView key, ByteView iv, ByteView plaintext) {
  ORV_TRY(Encrypter e, Encrypter::New(key, iv));
  Bytes out(plaintext.size() + 2 * kBlockSize);
  ORV_TRY(size_t n, e.Update(plaintext, out.data()));
  ORV_TRY(size_t m, e.Final(out.data() + n));
  out.resize(n + m);
  return out;
}

Result<Bytes> Decrypt(ByteView key, ByteView iv, ByteView ciphertext) {
  if (ciphertext.empty() || ciphertext.size() % kBlockSize != 0) return BlockSizeError(ciphertext.size());
  ORV_TRY(Decrypter d, Decrypter::New(key, iv));
  Bytes out(ciphertext.size() + Decrypter::kHoldBack + kBlockSize);
  ORV_TRY(size_t n, d.Update(ciphertext, out.data()));
  ORV_TRY(size_t m, d.Final(out.data() + n));
  out.resize(n + m);
  return out;
}

}  // namespace orvane::cbcutil
