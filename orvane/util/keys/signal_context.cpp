#include "orvane/util/keys/signal_context.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <signal/signal_protocol.h>

#include <cstdlib>
#include <cstdio>
#include <vector>

#include "orvane/util/keys/random.hpp"

namespace orvane::keys {
namespace {

// Every HMAC the library asks for is HMAC-SHA256. Naming the digest at each start makes OpenSSL
// look it up by name again, which cost more than the hashing of a short key derivation: a keyed
// context is made once, and each start copies it and sets its own key.
const EVP_MAC_CTX* HmacPrototype() {
  static const EVP_MAC_CTX* proto = []() -> EVP_MAC_CTX* {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) return nullptr;
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);  // the context holds its own reference
    static const uint8_t kEmpty = 0;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (ctx != nullptr && EVP_MAC_init(ctx, &kEmpty, 0, params) != 1) {
      EVP_MAC_CTX_free(ctx);
      return nullptr;
    }
    return ctx;
  }();
  return proto;
}

const EVP_MD* Sha512() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  return md;
}

int Random(uint8_t* data, size_t len, void*) {
  SecureRandom(data, len);
  return SG_SUCCESS;
}

int HmacInit(void** ctx_out, const uint8_t* key, size_t key_len, void*) {
  static const uint8_t kEmpty = 0;
  const EVP_MAC_CTX* proto = HmacPrototype();
  if (proto == nullptr) return SG_ERR_UNKNOWN;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(proto);
  if (ctx == nullptr) return SG_ERR_NOMEM;
  if (EVP_MAC_init(ctx, key_len ? key : &kEmpty, key_len, nullptr) != 1) {
    EVP_MAC_CTX_free(ctx);
    return SG_ERR_UNKNOWN;
  }
  *ctx_out = ctx;
  return SG_SUCCESS;
}

int HmacUpdate(void* ctx, const uint8_t* data, size_t len, void*) {
  return EVP_MAC_update(static_cast<EVP_MAC_CTX*>(ctx), data, len) == 1 ? SG_SUCCESS
                                                                         : SG_ERR_UNKNOWN;
}

int HmacFinal(void* ctx, signal_buffer** output, void*) {
  uint8_t md[EVP_MAX_MD_SIZE];
  size_t md_len = 0;
  if (EVP_MAC_final(static_cast<EVP_MAC_CTX*>(ctx), md, &md_len, sizeof md) != 1) {
    return SG_ERR_UNKNOWN;
  }
  *output = signal_buffer_create(md, md_len);
  return *output ? SG_SUCCESS : SG_ERR_NOMEM;
}

void HmacCleanup(void* ctx, void*) { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(ctx)); }

int Sha512Init(void** ctx_out, void*) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return SG_ERR_NOMEM;
  if (EVP_DigestInit_ex(ctx, Sha512(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return SG_ERR_UNKNOWN;
  }
  *ctx_out = ctx;
  return SG_SUCCESS;
}

int Sha512Update(void* ctx, const uint8_t* data, size_t len, void*) {
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx), data, len) == 1 ? SG_SUCCESS
                                                                          : SG_ERR_UNKNOWN;
}

int Sha512Final(void* ctx, signal_buffer** output, void*) {
  auto* md_ctx = static_cast<EVP_MD_CTX*>(ctx);
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned md_len = 0;
  if (EVP_DigestFinal_ex(md_ctx, md, &md_len) != 1) return SG_ERR_UNKNOWN;
  // The library reuses the context after final.
  if (EVP_DigestInit_ex(md_ctx, Sha512(), nullptr) != 1) return SG_ERR_UNKNOWN;
  *output = signal_buffer_create(md, md_len);
  return *output ? SG_SUCCESS : SG_ERR_NOMEM;
}

void Sha512Cleanup(void* ctx, void*) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx)); }

// Fetched once for the same reason as the HMAC: the built-in handles look the implementation up
// again at every start.
const EVP_CIPHER* Fetched(const char* name) { return EVP_CIPHER_fetch(nullptr, name, nullptr); }

const EVP_CIPHER* PickCipher(int cipher, size_t key_len) {
  static const EVP_CIPHER* const cbc[] = {Fetched("AES-128-CBC"), Fetched("AES-192-CBC"),
                                          Fetched("AES-256-CBC")};
  static const EVP_CIPHER* const ctr[] = {Fetched("AES-128-CTR"), Fetched("AES-192-CTR"),
                                          Fetched("AES-256-CTR")};
  const bool isCbc = cipher == SG_CIPHER_AES_CBC_PKCS5;
  if (!isCbc && cipher != SG_CIPHER_AES_CTR_NOPADDING) return nullptr;
  if (key_len != 16 && key_len != 24 && key_len != 32) return nullptr;
  return (isCbc ? cbc : ctr)[(key_len - 16) / 8];
}

int Crypt(bool encrypt, signal_buffer** output, int cipher, const uint8_t* key, size_t key_len,
          const uint8_t* iv, size_t iv_len, const uint8_t* in, size_t in_len) {
  const EVP_CIPHER* c = PickCipher(cipher, key_len);
  if (c == nullptr || iv_len != 16 || in_len > INT32_MAX - 32) return SG_ERR_INVAL;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return SG_ERR_NOMEM;
  std::vector<uint8_t> out(in_len + 32);
  int n1 = 0, n2 = 0;
  bool ok = EVP_CipherInit_ex(ctx, c, nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &n1, in, static_cast<int>(in_len)) == 1 &&
            EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return SG_ERR_UNKNOWN;
  *output = signal_buffer_create(out.data(), static_cast<size_t>(n1 + n2));
  return *output ? SG_SUCCESS : SG_ERR_NOMEM;
}

int Encrypt(signal_buffer** output, int cipher, const uint8_t* key, size_t key_len,
            const uint8_t* iv, size_t iv_len, const uint8_t* in, size_t in_len, void*) {
  return Crypt(true, output, cipher, key, key_len, iv, iv_len, in, in_len);
}

int Decrypt(signal_buffer** output, int cipher, const uint8_t* key, size_t key_len,
            const uint8_t* iv, size_t iv_len, const uint8_t* in, size_t in_len, void*) {
  return Crypt(false, output, cipher, key, key_len, iv, iv_len, in, in_len);
}

void Lock(void* user_data) { static_cast<std::recursive_mutex*>(user_data)->lock(); }
void Unlock(void* user_data) { static_cast<std::recursive_mutex*>(user_data)->unlock(); }

signal_crypto_provider MakeProvider() {
  signal_crypto_provider provider{};
  provider.random_func = Random;
  provider.hmac_sha256_init_func = HmacInit;
  provider.hmac_sha256_update_func = HmacUpdate;
  provider.hmac_sha256_final_func = HmacFinal;
  provider.hmac_sha256_cleanup_func = HmacCleanup;
  provider.sha512_digest_init_func = Sha512Init;
  provider.sha512_digest_update_func = Sha512Update;
  provider.sha512_digest_final_func = Sha512Final;
  provider.sha512_digest_cleanup_func = Sha512Cleanup;
  provider.encrypt_func = Encrypt;
  provider.decrypt_func = Decrypt;
  return provider;
}

signal_context* CreateContext() {
  signal_context* ctx = nullptr;
  if (signal_context_create(&ctx, &SignalMutex()) != 0) {
    std::fprintf(stderr, "signal: failed to create the library context\n");
    std::abort();
  }
  if (signal_context_set_crypto_provider(ctx, &CryptoProvider()) != 0 ||
      signal_context_set_locking_functions(ctx, Lock, Unlock) != 0) {
    std::fprintf(stderr, "signal: failed to set up the library context\n");
    std::abort();
  }
  return ctx;
}

}  // namespace

std::recursive_mutex& SignalMutex() {
  // Never destroyed: library objects may still be released during static destruction.
  static auto* mu = new std::recursive_mutex();
  return *mu;
}

const signal_crypto_provider& CryptoProvider() {
  static const signal_crypto_provider provider = MakeProvider();
  return provider;
}

signal_context* SignalContext() {
  static signal_context* ctx = CreateContext();
  return ctx;
}

}  // namespace orvane::keys
