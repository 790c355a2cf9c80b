// The media types, their keys and the blob format, as streams over files.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "orvane/core/errors.hpp"
#include "orvane/media/media.hpp"
#include "orvane/util/cbcutil/cbcutil.hpp"
#include "orvane/util/hkdfutil/hkdfutil.hpp"

namespace orvane::media {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

using base::Error;
using base::Errorf;
using base::Result;
using core::ErrInvalidMediaHMAC;
using core::ErrInvalidMediaSHA256;
using core::ErrTooShortFile;

const Error ErrMediaDownloadFailedWith403 = base::MakeError<DownloadHTTPError>(403);
const Error ErrMediaDownloadFailedWith404 = base::MakeError<DownloadHTTPError>(404);
const Error ErrMediaDownloadFailedWith410 = base::MakeError<DownloadHTTPError>(410);
const Error ErrMediaTooLarge = base::NewError("media file too large");
const Error ErrInvalidMediaPath = base::NewError("invalid media direct path");
const Error ErrNoMediaHosts = base::NewError("no media hosts");

std::string DownloadHTTPError::Message() const {
  return fmt::format("download failed with status code {}", StatusCode);
}

bool DownloadHTTPError::Is(const base::ErrorValue& target) const {
  const auto* t = dynamic_cast<const DownloadHTTPError*>(&target);
  return t != nullptr && t->StatusCode == StatusCode;
}

std::string MediaTypeToMMSType(const MediaType& mediaType) {
  static const std::map<std::string, std::string, std::less<>> kMMS = {
      {MediaImage, "image"},
      {MediaVideo, "video"},
      {MediaAudio, "audio"},
      {MediaDocument, "document"},
      {MediaHistory, "md-msg-hist"},
      {MediaAppState, "md-app-state"},
      {MediaStickerPack, "sticker-pack"},
      {MediaLinkThumbnail, "thumbnail-link"},
  };
  auto it = kMMS.find(mediaType);
  return it == kMMS.end() ? std::string() : it->second;
}

MediaType GetMediaType(const google::protobuf::Message& message) {
  static const std::map<std::string, MediaType, std::less<>> kByName = {
      {"ImageMessage", MediaImage},
      {"StickerMessage", MediaImage},
      {"StickerMetadata", MediaImage},
      {"VideoMessage", MediaVideo},
      {"AudioMessage", MediaAudio},
      {"DocumentMessage", MediaDocument},
      {"StickerPackMessage", MediaStickerPack},
      {"HistorySyncNotification", MediaHistory},
      {"ExternalBlobReference", MediaAppState},
  };
  // An item of a sticker pack is a nested message of the pack and uses image keys.
  const std::string& full = message.GetDescriptor()->full_name();
  if (full.find("StickerPackMessage.Sticker") != std::string::npos) return MediaImage;
  auto it = kByName.find(message.GetDescriptor()->name());
  return it == kByName.end() ? MediaType() : it->second;
}

MediaType GetMediaType(const DownloadableMessage& message) {
  if (const auto* p = dynamic_cast<const DownloadableProto*>(&message)) return GetMediaType(p->Message());
  if (const auto* t = dynamic_cast<const MediaTypeable*>(&message)) return t->GetMediaType();
  return MediaType();
}

namespace {

// A field of the message by name, as text; empty when it has none.
std::string FieldText(const google::protobuf::Message& m, const char* name) {
  const auto* f = m.GetDescriptor()->FindFieldByName(name);
  if (f == nullptr || f->is_repeated() || f->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_STRING)
    return {};
  return m.GetReflection()->GetString(m, f);
}

Bytes AsBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

std::string DownloadableProto::GetDirectPath() const { return FieldText(m_, "directPath"); }
Bytes DownloadableProto::GetMediaKey() const { return AsBytes(FieldText(m_, "mediaKey")); }
Bytes DownloadableProto::GetFileSHA256() const { return AsBytes(FieldText(m_, "fileSHA256")); }
Bytes DownloadableProto::GetFileEncSHA256() const { return AsBytes(FieldText(m_, "fileEncSHA256")); }
std::string DownloadableProto::TypeName() const { return "*" + m_.GetDescriptor()->full_name(); }

Result<MediaKeys> getMediaKeys(ByteView mediaKey, const MediaType& mediaType) {
  const auto* info = reinterpret_cast<const uint8_t*>(mediaType.data());
  ORV_TRY(Bytes expanded, hkdfutil::SHA256(mediaKey, {}, ByteView(info, mediaType.size()), 112));
  MediaKeys k;
  std::memcpy(k.IV.data(), expanded.data(), 16);
  std::memcpy(k.CipherKey.data(), expanded.data() + 16, 32);
  std::memcpy(k.MACKey.data(), expanded.data() + 48, 32);
  std::memcpy(k.RefKey.data(), expanded.data() + 80, 32);
  OPENSSL_cleanse(expanded.data(), expanded.size());
  return k;
}

namespace {

struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

class SHA256Stream {
 public:
  SHA256Stream() : c_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(c_.get(), EVP_sha256(), nullptr); }
  void Update(const uint8_t* p, size_t n) { EVP_DigestUpdate(c_.get(), p, n); }
  Bytes Final() {
    Bytes out(32);
    unsigned int n = 0;
    EVP_DigestFinal_ex(c_.get(), out.data(), &n);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdFree> c_;
};

class HMACStream {
 public:
  explicit HMACStream(ByteView key) {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    c_.reset(EVP_MAC_CTX_new(mac));
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    EVP_MAC_init(c_.get(), key.data(), key.size(), params);
  }
  void Update(const uint8_t* p, size_t n) { EVP_MAC_update(c_.get(), p, n); }
  std::array<uint8_t, 32> Final() {
    std::array<uint8_t, 32> out{};
    size_t n = 0;
    EVP_MAC_final(c_.get(), out.data(), &n, out.size());
    return out;
  }

 private:
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> c_;
};

// Large enough that the per-call overhead vanishes next to the cipher, small enough to stay in
// the cache.
constexpr size_t kChunk = 256 * 1024;

// Reads exactly n bytes at off unless the file ends first; returns how many were read.
Result<size_t> ReadAt(int fd, uint8_t* p, size_t n, uint64_t off) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, p + got, n - got, static_cast<off_t>(off + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Errorf("failed to read media file: {}", std::strerror(errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

}  // namespace

Error validateMedia(ByteView iv, ByteView file, ByteView macKey, ByteView mac) {
  HMACStream h(macKey);
  h.Update(iv.data(), iv.size());
  h.Update(file.data(), file.size());
  auto sum = h.Final();
  if (mac.size() != kMediaMACSize || CRYPTO_memcmp(sum.data(), mac.data(), kMediaMACSize) != 0)
    return ErrInvalidMediaHMAC;
  return nullptr;
}

Error writeMediaFile(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Errorf("failed to write media file: {}", std::strerror(errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return nullptr;
}

Result<EncryptedMedia> encryptMediaStream(const MediaSource& src, int blobFd, const MediaKeys& keys,
                                          uint64_t maxSize) {
  ORV_TRY(cbcutil::Encrypter enc, cbcutil::Encrypter::New(keys.CipherKey, keys.IV));
  SHA256Stream plainHash, blobHash;
  HMACStream mac(keys.MACKey);
  mac.Update(keys.IV.data(), keys.IV.size());
  std::vector<uint8_t> in(kChunk), out(kChunk + cbcutil::kBlockSize);
  EncryptedMedia res;
  auto emit = [&](size_t n) -> Error {
    mac.Update(out.data(), n);
    blobHash.Update(out.data(), n);
    res.BlobLength += n;
    return writeMediaFile(blobFd, out.data(), n);
  };
  for (;;) {
    ORV_TRY(size_t n, src(std::span<uint8_t>(in.data(), in.size())));
    if (n == 0) break;
    res.FileLength += n;
    if (res.FileLength > maxSize) return Errorf("{}: more than {} bytes", ErrMediaTooLarge, maxSize);
    plainHash.Update(in.data(), n);
    ORV_TRY(size_t m, enc.Update(ByteView(in.data(), n), out.data()));
    ORV_CHECK(emit(m));
  }
  ORV_TRY(size_t m, enc.Final(out.data()));
  ORV_CHECK(emit(m));
  auto sum = mac.Final();
  blobHash.Update(sum.data(), kMediaMACSize);
  ORV_CHECK(writeMediaFile(blobFd, sum.data(), kMediaMACSize));
  res.BlobLength += kMediaMACSize;
  res.FileSHA256 = plainHash.Final();
  res.FileEncSHA256 = blobHash.Final();
  return res;
}

Result<uint64_t> decryptMediaFile(int blobFd, uint64_t blobLength, bool hasMAC, const MediaKeys& keys,
                                  ByteView fileSHA256, int outFd) {
  if (hasMAC && blobLength < kMediaMACSize) return ErrTooShortFile;
  const uint64_t ctLen = hasMAC ? blobLength - kMediaMACSize : blobLength;
  ORV_TRY(cbcutil::Decrypter dec, cbcutil::Decrypter::New(keys.CipherKey, keys.IV));
  HMACStream mac(keys.MACKey);
  mac.Update(keys.IV.data(), keys.IV.size());
  SHA256Stream plainHash;
  std::vector<uint8_t> in(kChunk), out(kChunk + cbcutil::Decrypter::kHoldBack + cbcutil::kBlockSize);
  uint64_t written = 0;
  for (uint64_t off = 0; off < ctLen;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, ctLen - off));
    ORV_TRY(size_t n, ReadAt(blobFd, in.data(), want, off));
    if (n != want) return base::NewError("failed to read media file: it ended early");
    mac.Update(in.data(), n);
    off += n;
    // A ragged ciphertext is reported by Final, after the MAC had its say.
    auto m = dec.Update(ByteView(in.data(), n), out.data());
    if (!m.ok()) return Errorf("failed to decrypt file: {}", m.error());
    plainHash.Update(out.data(), *m);
    ORV_CHECK(writeMediaFile(outFd, out.data(), *m));
    written += *m;
  }
  std::array<uint8_t, kMediaMACSize> got{};
  if (hasMAC) {
    ORV_TRY(size_t n, ReadAt(blobFd, got.data(), got.size(), ctLen));
    if (n != got.size()) return base::NewError("failed to read media file: it ended early");
  }
  auto sum = mac.Final();
  if (!hasMAC || CRYPTO_memcmp(sum.data(), got.data(), kMediaMACSize) != 0) return ErrInvalidMediaHMAC;
  auto m = dec.Final(out.data());
  if (!m.ok()) return Errorf("failed to decrypt file: {}", m.error());
  plainHash.Update(out.data(), *m);
  ORV_CHECK(writeMediaFile(outFd, out.data(), *m));
  written += *m;
  const Bytes plainSum = plainHash.Final();
  if (fileSHA256.size() != plainSum.size() ||
      CRYPTO_memcmp(plainSum.data(), fileSHA256.data(), plainSum.size()) != 0)
    return ErrInvalidMediaSHA256;
  return written;
}

std::string mediaToken(ByteView fileEncSHA256) {
  std::string out(4 * ((fileEncSHA256.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), fileEncSHA256.data(),
                                static_cast<int>(fileEncSHA256.size()));
  out.resize(static_cast<size_t>(n));
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

}  // namespace orvane::media
