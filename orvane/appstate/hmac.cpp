#include "orvane/appstate/hmac.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>

namespace orvane::appstate {

namespace {

struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct CtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

EVP_MAC* HmacAlgorithm() {
  // Fetching is a provider lookup; do it once per process.
  static std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  return mac.get();
}

base::Error OpenSSLFailure(const char* what) {
  ERR_clear_error();
  return base::Errorf("HMAC {} failed", what);
}

}  // namespace

struct Hmac::Impl {
  std::unique_ptr<EVP_MAC_CTX, CtxFree> ctx;
  size_t size = 0;
  Digest digest = Digest::SHA256;
  bool keyed = false;
};

Hmac::Hmac(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Hmac::Hmac(Hmac&&) noexcept = default;
Hmac& Hmac::operator=(Hmac&&) noexcept = default;
Hmac::~Hmac() = default;

base::Result<Hmac> Hmac::New(Digest digest, std::span<const uint8_t> key) {
  EVP_MAC* alg = HmacAlgorithm();
  if (alg == nullptr) return base::NewError("HMAC is not available");
  auto impl = std::make_unique<Impl>();
  impl->ctx.reset(EVP_MAC_CTX_new(alg));
  if (!impl->ctx) return OpenSSLFailure("allocation");
  impl->digest = digest;
  impl->size = digest == Digest::SHA256 ? 32 : 64;
  Hmac h(std::move(impl));
  ORV_CHECK(h.Rekey(key));
  return h;
}

base::Error Hmac::Rekey(std::span<const uint8_t> key) {
  char sha256[] = "SHA256";
  char sha512[] = "SHA512";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(
                             OSSL_MAC_PARAM_DIGEST, impl_->digest == Digest::SHA256 ? sha256 : sha512, 0),
                         OSSL_PARAM_construct_end()};
  // OpenSSL takes a null key as "keep the old one"; an empty key must still be a key. The digest
  // is fetched once: naming it again on every new key costs a provider lookup each time.
  static const uint8_t empty = 0;
  if (EVP_MAC_init(impl_->ctx.get(), key.empty() ? &empty : key.data(), key.size(),
                   impl_->keyed ? nullptr : params) != 1)
    return OpenSSLFailure("keying");
  impl_->keyed = true;
  return nullptr;
}

base::Error Hmac::Update(std::span<const uint8_t> data) {
  if (!data.empty() && EVP_MAC_update(impl_->ctx.get(), data.data(), data.size()) != 1)
    return OpenSSLFailure("update");
  return nullptr;
}

base::Error Hmac::Final(std::span<uint8_t> out) {
  if (out.size() < impl_->size) return base::NewError("HMAC output buffer too small");
  size_t n = 0;
  if (EVP_MAC_final(impl_->ctx.get(), out.data(), &n, out.size()) != 1) return OpenSSLFailure("final");
  if (EVP_MAC_init(impl_->ctx.get(), nullptr, 0, nullptr) != 1) return OpenSSLFailure("reset");
  return nullptr;
}

size_t Hmac::Size() const { return impl_->size; }

namespace {
constexpr std::string_view kPatchIntegrityInfo = "WhatsApp Patch Integrity";
}

base::Result<IntegrityExpander> IntegrityExpander::New() {
  const std::array<uint8_t, 32> zeroSalt{};
  ORV_TRY(Hmac extract, Hmac::New(Hmac::Digest::SHA256, zeroSalt));
  ORV_TRY(Hmac expand, Hmac::New(Hmac::Digest::SHA256, zeroSalt));
  return IntegrityExpander(std::move(extract), std::move(expand));
}

base::Result<store::AppStateHash> IntegrityExpander::Expand(std::string_view valueMAC) {
  std::array<uint8_t, 32> prk;
  ORV_CHECK(extract_.Update(valueMAC));
  ORV_CHECK(extract_.Final(prk));
  ORV_CHECK(expand_.Rekey(prk));
  store::AppStateHash out;
  for (uint8_t block = 1; block <= 4; block++) {
    const std::span<uint8_t> t(out.data() + 32 * (block - 1), 32);
    if (block > 1) ORV_CHECK(expand_.Update(std::span<const uint8_t>(t.data() - 32, 32)));
    ORV_CHECK(expand_.Update(kPatchIntegrityInfo));
    ORV_CHECK(expand_.Update(std::span(&block, 1)));
    ORV_CHECK(expand_.Final(t));
  }
  return out;
}

}  // namespace orvane::appstate
