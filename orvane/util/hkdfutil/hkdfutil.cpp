#include "orvane/util/hkdfutil/hkdfutil.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

namespace orvane::hkdfutil {

namespace {

struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};

EVP_KDF* HkdfAlgorithm() {
  // Fetching is a provider lookup; do it once per process.
  static std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  return kdf.get();
}

}  // namespace

base::Result<std::vector<uint8_t>> SHA256(std::span<const uint8_t> key, std::span<const uint8_t> salt,
                                          std::span<const uint8_t> info, size_t length) {
  EVP_KDF* alg = HkdfAlgorithm();
  if (alg == nullptr) return base::NewError("HKDF is not available");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(alg);
  if (ctx == nullptr) return base::NewError("failed to allocate HKDF context");
  // OpenSSL rejects a null pointer even with length 0, so point empty inputs at a dummy byte.
  static uint8_t empty = 0;
  auto ptr = [](std::span<const uint8_t> s) {
    return const_cast<uint8_t*>(s.empty() ? &empty : s.data());
  };
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  int i = 0;
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(key), key.size());
  if (!salt.empty()) params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt), salt.size());
  if (!info.empty()) params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info), info.size());
  params[i] = OSSL_PARAM_construct_end();
  std::vector<uint8_t> out(length);
  const int rc = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (rc != 1) {
    ERR_clear_error();
    return base::NewError("HKDF derivation failed");
  }
  return out;
}

}  // namespace orvane::hkdfutil
