// Media blob crypto on a 64 MiB file: encrypt + MAC + both hashes from a file into a blob file,
// and MAC check + decrypt + plaintext hash from the blob file into an output file, next to bare
// OpenSSL doing the same cipher, MAC and hash work over the same bytes in memory (64 KiB steps,
// reused contexts). The files sit in the temporary directory, normally in the page cache.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "orvane/media/media.hpp"

namespace orvane::media {
namespace {

constexpr size_t kSize = 64 << 20;
constexpr size_t kStep = 64 << 10;

struct Files {
  std::filesystem::path dir;
  std::vector<uint8_t> plain;
  MediaKeys keys;
  EncryptedMedia enc;
  int plainFd = -1, blobFd = -1, outFd = -1;

  Files() {
    dir = std::filesystem::temp_directory_path() / ("media-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    plain.resize(kSize);
    std::mt19937_64 rng(1);
    for (size_t i = 0; i + 8 <= plain.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(plain.data() + i, &v, 8);
    }
    plainFd = ::open((dir / "plain").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    blobFd = ::open((dir / "blob").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    outFd = ::open((dir / "out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (::write(plainFd, plain.data(), plain.size()) != static_cast<ssize_t>(plain.size())) std::abort();
    keys = *getMediaKeys(std::vector<uint8_t>(32, 7), MediaVideo);
    enc = *Encrypt();
  }
  ~Files() {
    ::close(plainFd);
    ::close(blobFd);
    ::close(outFd);
    std::filesystem::remove_all(dir);
  }

  base::Result<EncryptedMedia> Encrypt() {
    ::lseek(plainFd, 0, SEEK_SET);
    ::ftruncate(blobFd, 0);
    ::lseek(blobFd, 0, SEEK_SET);
    MediaSource src = [this](std::span<uint8_t> buf) -> base::Result<size_t> {
      return static_cast<size_t>(::read(plainFd, buf.data(), buf.size()));
    };
    return encryptMediaStream(src, blobFd, keys, uint64_t{1} << 32);
  }
  base::Result<uint64_t> Decrypt() {
    ::ftruncate(outFd, 0);
    ::lseek(outFd, 0, SEEK_SET);
    return decryptMediaFile(blobFd, enc.BlobLength, true, keys, enc.FileSHA256, outFd);
  }
};

Files& TheFiles() {
  static Files f;
  return f;
}

void BM_MediaEncryptFile(benchmark::State& state) {
  Files& f = TheFiles();
  for (auto _ : state) {
    auto r = f.Encrypt();
    if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_MediaDecryptFile(benchmark::State& state) {
  Files& f = TheFiles();
  for (auto _ : state) {
    auto r = f.Decrypt();
    if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// The cipher, MAC and hash work alone: AES-256-CBC, HMAC-SHA256 over the ciphertext and SHA-256
// over the plaintext and the ciphertext (encrypting) or over the plaintext (decrypting).
void BareOpenSSL(benchmark::State& state, bool encrypt) {
  Files& f = TheFiles();
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_MD_CTX* h1 = EVP_MD_CTX_new();
  EVP_MD_CTX* h2 = EVP_MD_CTX_new();
  EVP_MAC* macAlg = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* mac = EVP_MAC_CTX_new(macAlg);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  std::vector<uint8_t> src = f.plain;
  if (!encrypt) {
    src.resize(f.enc.BlobLength - kMediaMACSize);
    if (::pread(f.blobFd, src.data(), src.size(), 0) != static_cast<ssize_t>(src.size())) std::abort();
  }
  std::vector<uint8_t> dst(src.size() + 32);
  for (auto _ : state) {
    EVP_CipherInit_ex(c, EVP_aes_256_cbc(), nullptr, f.keys.CipherKey.data(), f.keys.IV.data(),
                      encrypt ? 1 : 0);
    EVP_DigestInit_ex(h1, EVP_sha256(), nullptr);
    EVP_DigestInit_ex(h2, EVP_sha256(), nullptr);
    EVP_MAC_init(mac, f.keys.MACKey.data(), 32, params);
    EVP_MAC_update(mac, f.keys.IV.data(), 16);
    size_t out = 0;
    for (size_t off = 0; off < src.size(); off += kStep) {
      const size_t n = std::min(kStep, src.size() - off);
      int len = 0;
      EVP_CipherUpdate(c, dst.data() + out, &len, src.data() + off, static_cast<int>(n));
      if (encrypt) {
        EVP_DigestUpdate(h1, src.data() + off, n);
        EVP_MAC_update(mac, dst.data() + out, static_cast<size_t>(len));
        EVP_DigestUpdate(h2, dst.data() + out, static_cast<size_t>(len));
      } else {
        EVP_MAC_update(mac, src.data() + off, n);
        EVP_DigestUpdate(h1, dst.data() + out, static_cast<size_t>(len));
      }
      out += static_cast<size_t>(len);
    }
    int len = 0;
    EVP_CipherFinal_ex(c, dst.data() + out, &len);
    uint8_t sum[64];
    size_t macLen = 0;
    unsigned int n = 0;
    EVP_MAC_final(mac, sum, &macLen, sizeof sum);
    EVP_DigestFinal_ex(h1, sum, &n);
    EVP_DigestFinal_ex(h2, sum, &n);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  EVP_MAC_CTX_free(mac);
  EVP_MAC_free(macAlg);
  EVP_MD_CTX_free(h1);
  EVP_MD_CTX_free(h2);
  EVP_CIPHER_CTX_free(c);
}

// The same decryption work with the blob read from its file and the plaintext written to a
// file, as the media path does: what is left between the two is the file copying and the
// kernel's page-cache work, not the crypto.
void BM_BareOpenSSLDecryptFileIO(benchmark::State& state) {
  Files& f = TheFiles();
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_MD_CTX* h = EVP_MD_CTX_new();
  EVP_MAC* macAlg = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* mac = EVP_MAC_CTX_new(macAlg);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  const size_t ctLen = f.enc.BlobLength - kMediaMACSize;
  std::vector<uint8_t> in(256 << 10), out((256 << 10) + 32);
  for (auto _ : state) {
    ::ftruncate(f.outFd, 0);
    ::lseek(f.outFd, 0, SEEK_SET);
    EVP_CipherInit_ex(c, EVP_aes_256_cbc(), nullptr, f.keys.CipherKey.data(), f.keys.IV.data(), 0);
    EVP_DigestInit_ex(h, EVP_sha256(), nullptr);
    EVP_MAC_init(mac, f.keys.MACKey.data(), 32, params);
    EVP_MAC_update(mac, f.keys.IV.data(), 16);
    for (size_t off = 0; off < ctLen; off += in.size()) {
      const size_t n = std::min(in.size(), ctLen - off);
      if (::pread(f.blobFd, in.data(), n, static_cast<off_t>(off)) != static_cast<ssize_t>(n)) std::abort();
      int len = 0;
      EVP_MAC_update(mac, in.data(), n);
      EVP_CipherUpdate(c, out.data(), &len, in.data(), static_cast<int>(n));
      EVP_DigestUpdate(h, out.data(), static_cast<size_t>(len));
      if (::write(f.outFd, out.data(), static_cast<size_t>(len)) != len) std::abort();
    }
    int len = 0;
    EVP_CipherFinal_ex(c, out.data(), &len);
    uint8_t sum[64];
    size_t macLen = 0;
    unsigned int n = 0;
    EVP_MAC_final(mac, sum, &macLen, sizeof sum);
    EVP_DigestFinal_ex(h, sum, &n);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  EVP_MAC_CTX_free(mac);
  EVP_MAC_free(macAlg);
  EVP_MD_CTX_free(h);
  EVP_CIPHER_CTX_free(c);
}

void BM_BareOpenSSLEncrypt(benchmark::State& state) { BareOpenSSL(state, true); }
void BM_BareOpenSSLDecrypt(benchmark::State& state) { BareOpenSSL(state, false); }

BENCHMARK(BM_MediaEncryptFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareOpenSSLEncrypt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MediaDecryptFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareOpenSSLDecrypt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareOpenSSLDecryptFileIO)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvane::media

BENCHMARK_MAIN();
