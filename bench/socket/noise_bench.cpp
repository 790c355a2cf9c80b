// Transport frame crypto: the noise socket's per-frame path (seal into a frame buffer, take the
// frame apart as the read pump does, open in place) next to bare OpenSSL AES-256-GCM with reused
// contexts and preallocated buffers, on the same sizes: once in the common form (the nonce by
// init, the tag by ctrl) and once with the calls the socket makes (the tag set with the nonce on
// opening and read as a parameter on sealing), which shows what the socket adds to the same calls.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "orvane/socket/framesocket.hpp"
#include "orvane/socket/noisehandshake.hpp"
#include "orvane/socket/noisesocket.hpp"

namespace orvane::socket {
namespace {

const Bytes kKey(32, 0x42);

void BM_NoiseFrameSealOpen(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto write = gcmutil::Cipher::Prepare(kKey);
  auto read = gcmutil::Cipher::Prepare(kKey);
  const Bytes plaintext(n, 0x5a);
  FrameReassembler reassembler;
  uint32_t wc = 0, rc = 0;
  bool ok = true;
  for (auto _ : state) {
    auto framed = SealFrame(*write, wc++, plaintext);
    // What the peer's read pump gets: the length prefix and the ciphertext in one message.
    const size_t len = framed->size() - FrameLengthSize;
    (*framed)[0] = static_cast<uint8_t>(len >> 16);
    (*framed)[1] = static_cast<uint8_t>(len >> 8);
    (*framed)[2] = static_cast<uint8_t>(len);
    reassembler.Process(std::move(*framed), [&](ReceivedFrame frame) {
      ok &= !OpenFrame(*read, rc++, frame);
      benchmark::DoNotOptimize(frame.Payload().data());
      return true;
    });
  }
  if (!ok) state.SkipWithError("frame did not open");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_RawOpenSSLGcmSealOpen(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc, EVP_aes_256_gcm(), nullptr, kKey.data(), nullptr);
  EVP_DecryptInit_ex(dec, EVP_aes_256_gcm(), nullptr, kKey.data(), nullptr);
  const Bytes plaintext(n, 0x5a);
  Bytes ct(n + 16), pt(n);
  uint32_t counter = 0;
  bool ok = true;
  for (auto _ : state) {
    const auto iv = GenerateIV(counter++);
    int len = 0;
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv.data());
    EVP_EncryptUpdate(enc, ct.data(), &len, plaintext.data(), static_cast<int>(n));
    EVP_EncryptFinal_ex(enc, ct.data() + n, &len);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, ct.data() + n);
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv.data());
    EVP_DecryptUpdate(dec, pt.data(), &len, ct.data(), static_cast<int>(n));
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, ct.data() + n);
    ok &= EVP_DecryptFinal_ex(dec, pt.data() + len, &len) == 1;
    benchmark::DoNotOptimize(pt.data());
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  if (!ok) state.SkipWithError("frame did not open");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_RawOpenSSLGcmSealOpenTagParams(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(enc, cipher, kKey.data(), nullptr, nullptr);
  EVP_DecryptInit_ex2(dec, cipher, kKey.data(), nullptr, nullptr);
  const Bytes plaintext(n, 0x5a);
  Bytes ct(n + 16), pt(n);
  uint32_t counter = 0;
  bool ok = true;
  for (auto _ : state) {
    const auto iv = GenerateIV(counter++);
    int len = 0;
    EVP_EncryptInit_ex2(enc, nullptr, nullptr, iv.data(), nullptr);
    EVP_EncryptUpdate(enc, ct.data(), &len, plaintext.data(), static_cast<int>(n));
    EVP_EncryptFinal_ex(enc, ct.data() + n, &len);
    OSSL_PARAM get[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, ct.data() + n, 16),
                         OSSL_PARAM_END};
    EVP_CIPHER_CTX_get_params(enc, get);
    OSSL_PARAM set[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, ct.data() + n, 16),
                         OSSL_PARAM_END};
    EVP_DecryptInit_ex2(dec, nullptr, nullptr, iv.data(), set);
    EVP_DecryptUpdate(dec, pt.data(), &len, ct.data(), static_cast<int>(n));
    ok &= EVP_DecryptFinal_ex(dec, pt.data() + len, &len) == 1;
    benchmark::DoNotOptimize(pt.data());
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  EVP_CIPHER_free(cipher);
  if (!ok) state.SkipWithError("frame did not open");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

BENCHMARK(BM_NoiseFrameSealOpen)->Arg(200)->Arg(64 << 10);
BENCHMARK(BM_RawOpenSSLGcmSealOpen)->Arg(200)->Arg(64 << 10);
BENCHMARK(BM_RawOpenSSLGcmSealOpenTagParams)->Arg(200)->Arg(64 << 10);

}  // namespace
}  // namespace orvane::socket

BENCHMARK_MAIN();
