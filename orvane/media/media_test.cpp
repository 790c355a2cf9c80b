// Media transfer against the test service's media host: uploads and downloads of every media
// type, the blob format byte for byte, hostile blobs, host fail-over and retries, direct path
// checks, the credential's absence from texts, deletes and media retry notifications.
#include "orvane/media/media.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

#include "orvane/binary/attrs.hpp"
#include "orvane/core/clientrig_test.hpp"
#include "orvane/core/errors.hpp"
#include "orvane/proto/WAWebProtobufsE2E.pb.h"
#include "test/testservice/mediahost.hpp"

namespace orvane::media {

struct MediaTestPeer {
  static bool HasConn(Media& media) {
    base::MutexLock lk(media.connLock_);
    return media.conn_.has_value();
  }
};

namespace {

using base::Error;
using base::Result;
using binary::Node;
using core::ErrInvalidMediaEncSHA256;
using core::ErrInvalidMediaHMAC;
using core::ErrInvalidMediaSHA256;
using core::ErrInvalidUnencryptedMediaSHA256;
using core::ErrNoURLPresent;
using core::ErrTooShortFile;
using core::ErrUnknownMediaType;

namespace fs = std::filesystem;
namespace E2E = WAWebProtobufsE2E;
using binary::MakeNodes;
using clientrig::Rig;
using testservice::MediaFault;
using Bytes = std::vector<uint8_t>;

Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<uint8_t>(rng());
  return b;
}

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

void WriteFile(const fs::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}

Bytes ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

Bytes Sum(const Bytes& data) {
  Bytes out(32);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

// The blob of a plaintext, computed with bare OpenSSL: HKDF-SHA256 to 112 bytes, AES-256-CBC with
// PKCS#7 padding, and the first 10 bytes of HMAC-SHA256 over IV and ciphertext. With pad false
// the plaintext is encrypted as it is (its length must be a multiple of 16).
struct RefBlob {
  Bytes blob, iv, cipherKey, macKey;
};
RefBlob Reference(const Bytes& mediaKey, const std::string& info, const Bytes& plain, bool pad = true,
                  bool withMAC = true) {
  Bytes okm(112);
  EVP_PKEY_CTX* k = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  EXPECT_EQ(EVP_PKEY_derive_init(k), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_hkdf_md(k, EVP_sha256()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_key(k, mediaKey.data(), static_cast<int>(mediaKey.size())), 1);
  EXPECT_EQ(EVP_PKEY_CTX_add1_hkdf_info(k, reinterpret_cast<const unsigned char*>(info.data()),
                                        static_cast<int>(info.size())),
            1);
  size_t len = okm.size();
  EXPECT_EQ(EVP_PKEY_derive(k, okm.data(), &len), 1);
  EVP_PKEY_CTX_free(k);
  RefBlob r;
  r.iv.assign(okm.begin(), okm.begin() + 16);
  r.cipherKey.assign(okm.begin() + 16, okm.begin() + 48);
  r.macKey.assign(okm.begin() + 48, okm.begin() + 80);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, r.cipherKey.data(), r.iv.data());
  EVP_CIPHER_CTX_set_padding(c, pad ? 1 : 0);
  Bytes ct(plain.size() + 16);
  int n = 0, m = 0;
  EVP_EncryptUpdate(c, ct.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, ct.data() + n, &m);
  EVP_CIPHER_CTX_free(c);
  ct.resize(n + m);
  Bytes macInput = r.iv;
  macInput.insert(macInput.end(), ct.begin(), ct.end());
  unsigned char mac[32];
  unsigned int macLen = 0;
  HMAC(EVP_sha256(), r.macKey.data(), 32, macInput.data(), macInput.size(), mac, &macLen);
  r.blob = ct;
  if (withMAC) r.blob.insert(r.blob.end(), mac, mac + 10);
  return r;
}

TEST(MediaBlobTest, KeyExpansionAndBlobMatchBareOpenSSL) {
  const Bytes key = RandomBytes(32, 1);
  for (size_t size : {0, 1, 16, 1000, 300000}) {
    const Bytes plain = RandomBytes(size, 2);
    const RefBlob ref = Reference(key, MediaImage, plain);
    auto keys = getMediaKeys(key, MediaImage);
    ASSERT_TRUE(keys.ok());
    EXPECT_EQ(Bytes(keys->IV.begin(), keys->IV.end()), ref.iv);
    EXPECT_EQ(Bytes(keys->CipherKey.begin(), keys->CipherKey.end()), ref.cipherKey);
    EXPECT_EQ(Bytes(keys->MACKey.begin(), keys->MACKey.end()), ref.macKey);

    FILE* f = std::tmpfile();
    size_t off = 0;
    MediaSource src = [&](std::span<uint8_t> buf) -> base::Result<size_t> {
      const size_t n = std::min(buf.size(), plain.size() - off);
      if (n > 0) std::memcpy(buf.data(), plain.data() + off, n);
      off += n;
      return n;
    };
    auto enc = encryptMediaStream(src, fileno(f), *keys, 1 << 20);
    ASSERT_TRUE(enc.ok()) << enc.error().Message();
    Bytes blob(enc->BlobLength);
    ASSERT_EQ(pread(fileno(f), blob.data(), blob.size(), 0), static_cast<ssize_t>(blob.size()));
    std::fclose(f);
    EXPECT_EQ(blob, ref.blob) << size;
    // A whole padding block on a block boundary; an empty file is one block and the MAC.
    EXPECT_EQ(blob.size(), (size / 16 + 1) * 16 + 10);
    EXPECT_EQ(enc->FileSHA256, Sum(plain));
    EXPECT_EQ(enc->FileEncSHA256, Sum(ref.blob));
    EXPECT_EQ(enc->FileLength, size);
  }
  auto image = getMediaKeys(key, MediaImage);
  auto video = getMediaKeys(key, MediaVideo);
  EXPECT_NE(image->IV, video->IV);
  EXPECT_NE(image->CipherKey, video->CipherKey);
  EXPECT_EQ(mediaToken(Bytes(32, 0xfb)).size(), 44u);
  EXPECT_EQ(mediaToken(Bytes(32, 0xfb)), "-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s=");
}

TEST(MediaBlobTest, ValidateMediaChecksTheTruncatedMAC) {
  const Bytes key = RandomBytes(32, 3);
  const RefBlob ref = Reference(key, MediaAudio, RandomBytes(100, 4));
  const Bytes ct(ref.blob.begin(), ref.blob.end() - 10);
  const Bytes mac(ref.blob.end() - 10, ref.blob.end());
  EXPECT_FALSE(validateMedia(ref.iv, ct, ref.macKey, mac));
  Bytes flipped = mac;
  flipped[9] ^= 1;
  EXPECT_EQ(validateMedia(ref.iv, ct, ref.macKey, flipped), ErrInvalidMediaHMAC);
  EXPECT_EQ(validateMedia(ref.iv, ct, ref.macKey, Bytes(mac.begin(), mac.end() - 1)), ErrInvalidMediaHMAC);
}

TEST(MediaBlobTest, MediaTypeOfMessages) {
  EXPECT_EQ(GetMediaType(E2E::ImageMessage()), MediaImage);
  EXPECT_EQ(GetMediaType(E2E::StickerMessage()), MediaImage);
  EXPECT_EQ(GetMediaType(E2E::VideoMessage()), MediaVideo);
  EXPECT_EQ(GetMediaType(E2E::AudioMessage()), MediaAudio);
  EXPECT_EQ(GetMediaType(E2E::DocumentMessage()), MediaDocument);
  EXPECT_EQ(GetMediaType(E2E::ExtendedTextMessage()), "");
  EXPECT_EQ(MediaTypeToMMSType(MediaHistory), "md-msg-hist");
  EXPECT_EQ(MediaTypeToMMSType("nonsense"), "");
}

template <class M>
M MessageOf(const UploadResponse& r) {
  M m;
  m.set_directpath(r.DirectPath);
  m.set_mediakey(Str(r.MediaKey));
  m.set_filesha256(Str(r.FileSHA256));
  m.set_fileencsha256(Str(r.FileEncSHA256));
  m.set_filelength(r.FileLength);
  return m;
}

// The rig with the media component on its core.
struct MediaRig : Rig {
  explicit MediaRig(bool scripted) : Rig(scripted) {}
  Media& media = Add<Media>(*client);
};

class MediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(rig.client->Connect());
    conn = rig.NextConn();
    ASSERT_TRUE(rig.events.Wait<events::Connected>());
    host = &rig.service->Media();
    fs::create_directories(tmp);
    fs::create_directories(out);
    rig.media.MediaTempDir = tmp;
  }

  void TearDown() override {
    // No transfer leaves anything behind in the scratch folder.
    EXPECT_TRUE(Entries(tmp).empty());
  }

  base::Result<UploadResponse> UploadBytes(const Bytes& b, const MediaType& t = MediaDocument) {
    const fs::path src = rig.dir / "upload-src";
    WriteFile(src, b);
    return rig.media.UploadFile(ctx, src, t);
  }

  // Puts a reference blob of plain on the host; the message that points to it.
  E2E::DocumentMessage PutReference(const RefBlob& ref, const Bytes& mediaKey, const Bytes& plain) {
    E2E::DocumentMessage m;
    m.set_directpath(host->PutBlob(Str(ref.blob)));
    m.set_mediakey(Str(mediaKey));
    m.set_filesha256(Str(Sum(plain)));
    m.set_fileencsha256(Str(Sum(ref.blob)));
    return m;
  }

  MediaRig rig{true};
  std::shared_ptr<testservice::ServerConn> conn;
  testservice::MediaHost* host = nullptr;
  base::Context ctx;
  fs::path tmp = rig.dir / "scratch";
  fs::path out = rig.dir / "out";
};

TEST_F(MediaTest, RoundTripForEveryMediaType) {
  struct Case {
    MediaType type;
    std::string mms;
    size_t size;
  };
  const Case cases[] = {
      {MediaImage, "image", 48213},
      {MediaVideo, "video", 200000},
      {MediaAudio, "audio", 16},
      {MediaDocument, "document", 0},
      {MediaHistory, "md-msg-hist", 1000},
      {MediaAppState, "md-app-state", 33},
      {MediaStickerPack, "sticker-pack", 5},
      {MediaLinkThumbnail, "thumbnail-link", 700},
  };
  uint32_t seed = 10;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.mms);
    const Bytes plain = RandomBytes(tc.size, seed++);
    auto up = UploadBytes(plain, tc.type);
    ASSERT_TRUE(up.ok()) << up.error().Message();
    EXPECT_EQ(up->FileLength, tc.size);
    EXPECT_EQ(up->FileSHA256, Sum(plain));
    EXPECT_EQ(up->MediaKey.size(), 32u);
    const auto uploads = host->Uploads();
    ASSERT_FALSE(uploads.empty());
    const auto& last = uploads.back();
    EXPECT_EQ(last.MMSType, tc.mms);
    EXPECT_EQ(last.Token, mediaToken(up->FileEncSHA256));
    EXPECT_EQ(last.Blob, Str(Reference(up->MediaKey, tc.type, plain).blob));
    EXPECT_EQ(last.DirectPath, up->DirectPath);
    EXPECT_EQ(last.Headers.at("origin"), "https://web.whatsapp.com");
    EXPECT_EQ(last.Headers.at("referer"), "https://web.whatsapp.com/");
    EXPECT_EQ(up->URL, "https://" + host->Hostname() + up->DirectPath + "&mms3=true");
    EXPECT_FALSE(up->Handle.empty());
    EXPECT_FALSE(up->ObjectID.empty());

    const fs::path dest = out / tc.mms;
    base::Result<uint64_t> got = base::NewError("not run");
    if (tc.type == MediaImage) {
      got = rig.media.DownloadToFile(ctx, MessageOf<E2E::ImageMessage>(*up), dest);
    } else if (tc.type == MediaVideo) {
      got = rig.media.DownloadToFile(ctx, MessageOf<E2E::VideoMessage>(*up), dest);
    } else if (tc.type == MediaAudio) {
      got = rig.media.DownloadToFile(ctx, MessageOf<E2E::AudioMessage>(*up), dest);
    } else if (tc.type == MediaDocument) {
      got = rig.media.DownloadToFile(ctx, MessageOf<E2E::DocumentMessage>(*up), dest);
    } else {
      got = rig.media.DownloadMediaWithPathToFile(ctx, up->DirectPath, up->FileEncSHA256, up->FileSHA256,
                                                    up->MediaKey, tc.type, "", false, dest);
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, tc.size);
    EXPECT_EQ(ReadFile(dest), plain);
    EXPECT_EQ(fs::status(dest).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  // The download carried the client's headers and the query after the direct path.
  const auto reqs = host->Requests();
  const auto& get = reqs.back();
  EXPECT_EQ(get.Method, "GET");
  EXPECT_TRUE(get.Target.find("&mms-type=thumbnail-link&__wa-mms=") != std::string::npos) << get.Target;
  EXPECT_EQ(get.Headers.at("origin"), "https://web.whatsapp.com");
  EXPECT_FALSE(get.Headers.at("user-agent").empty());
  // One media connection served every transfer.
  EXPECT_EQ(host->MediaConnQueries(), 1);
  EXPECT_EQ(Entries(out).size(), std::size(cases));

  // The in-memory forms.
  const Bytes small = RandomBytes(77, 99);
  auto up = rig.media.Upload(ctx, small, MediaImage);
  ASSERT_TRUE(up.ok()) << up.error().Message();
  auto back = rig.media.Download(ctx, MessageOf<E2E::ImageMessage>(*up));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, small);
}

TEST_F(MediaTest, HostileBlobsAreRefusedAndLeaveNoFile) {
  const Bytes key = RandomBytes(32, 5);
  const Bytes plain = RandomBytes(1000, 6);
  const RefBlob good = Reference(key, MediaDocument, plain);
  RefBlob badMAC = good;
  badMAC.blob.back() ^= 1;
  Bytes claims32 = RandomBytes(16, 7);
  claims32[15] = 32;
  const RefBlob badPadding = Reference(key, MediaDocument, claims32, false);
  // A ciphertext that is no whole number of blocks, with a MAC that fits it.
  RefBlob ragged = Reference(key, MediaDocument, RandomBytes(32, 8), false, false);
  ragged.blob.push_back(0x42);
  {
    Bytes macInput = ragged.iv;
    macInput.insert(macInput.end(), ragged.blob.begin(), ragged.blob.end());
    unsigned char mac[32];
    unsigned int n = 0;
    HMAC(EVP_sha256(), ragged.macKey.data(), 32, macInput.data(), macInput.size(), mac, &n);
    ragged.blob.insert(ragged.blob.end(), mac, mac + 10);
  }

  const std::string last = "failed to download media from last host: ";
  struct Case {
    const char* name;
    RefBlob blob;
    std::function<void(E2E::DocumentMessage&)> edit;
    MediaFault fault;
    uint64_t limit;
    Error is;
    std::string text;
  };
  const uint64_t big = 1 << 20;
  const Case cases[] = {
      {"wrong mac", badMAC, nullptr, {}, big, ErrInvalidMediaHMAC, last + "invalid media hmac"},
      {"wrong ciphertext hash",
       good,
       [](auto& m) { m.set_fileencsha256(std::string(32, 'x')); },
       {},
       big,
       ErrInvalidMediaEncSHA256,
       last + "hash of media ciphertext doesn't match"},
      {"wrong plaintext hash",
       good,
       [](auto& m) { m.set_filesha256(std::string(32, 'x')); },
       {},
       big,
       ErrInvalidMediaSHA256,
       "hash of media plaintext doesn't match"},
      {"no plaintext hash",
       good,
       [](auto& m) { m.clear_filesha256(); },
       {},
       big,
       ErrInvalidMediaSHA256,
       "hash of media plaintext doesn't match"},
      {"short ciphertext hash",
       good,
       [](auto& m) { m.set_fileencsha256(std::string(31, 'x')); },
       {},
       big,
       nullptr,
       last + "invalid checksum length: expected 32, got 31"},
      {"body of 10 bytes",
       good,
       nullptr,
       {.kind = MediaFault::Kind::Truncate, .Bytes = 10},
       big,
       ErrTooShortFile,
       last + "file too short"},
      {"truncated body",
       good,
       nullptr,
       {.kind = MediaFault::Kind::Truncate, .Bytes = 500},
       big,
       ErrInvalidMediaEncSHA256,
       last + "hash of media ciphertext doesn't match"},
      {"corrupted byte",
       good,
       nullptr,
       {.kind = MediaFault::Kind::Corrupt, .Bytes = 17},
       big,
       ErrInvalidMediaEncSHA256,
       last + "hash of media ciphertext doesn't match"},
      {"padding beyond the data",
       badPadding,
       nullptr,
       {},
       big,
       nullptr,
       last + "failed to decrypt file: padding is greater then the length: 32 / 16"},
      {"ragged ciphertext",
       ragged,
       nullptr,
       {},
       big,
       nullptr,
       last + "failed to decrypt file: ciphertext isn't a multiple of block size: 33 / 16"},
      {"announced blob too large",
       good,
       nullptr,
       {},
       1000,
       ErrMediaTooLarge,
       "media file too large: the host announced 1018 bytes, the limit is 1000"},
      {"unannounced blob too large",
       good,
       nullptr,
       {.kind = MediaFault::Kind::Extra, .Bytes = 100000, .Chunked = true},
       1100,
       ErrMediaTooLarge,
       "media file too large: the host sent more than 1100 bytes"},
  };
  const fs::path dest = out / "doc.pdf";
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    E2E::DocumentMessage m = PutReference(tc.blob, key, plain);
    if (tc.edit) tc.edit(m);
    host->SetFault(tc.fault);
    rig.media.MaxMediaSize = tc.limit;
    // A file already there stays as it was.
    WriteFile(dest, {'o', 'l', 'd'});
    auto got = rig.media.DownloadToFile(ctx, m, dest);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), tc.text);
    if (tc.is) {
      EXPECT_TRUE(base::Is(got.error(), tc.is));
    }
    EXPECT_EQ(ReadFile(dest), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(Entries(out), std::vector<std::string>{"doc.pdf"});
  }
  host->SetFault({});
  rig.media.MaxMediaSize = big;
  auto ok = rig.media.DownloadToFile(ctx, PutReference(good, key, plain), dest);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ReadFile(dest), plain);
}

TEST_F(MediaTest, UploadRefusesFilesAboveTheLimit) {
  rig.media.MaxMediaSize = 100;
  auto up = UploadBytes(RandomBytes(101, 1));
  ASSERT_FALSE(up.ok());
  EXPECT_TRUE(base::Is(up.error(), ErrMediaTooLarge));
  EXPECT_EQ(up.error().Message(), "media file too large: 101 bytes, the limit is 100");
  auto mem = rig.media.Upload(ctx, RandomBytes(101, 1), MediaImage);
  ASSERT_FALSE(mem.ok());
  EXPECT_TRUE(base::Is(mem.error(), ErrMediaTooLarge));
  EXPECT_TRUE(host->Requests().empty());
  auto exact = UploadBytes(RandomBytes(100, 1));
  EXPECT_TRUE(exact.ok()) << exact.error().Message();
}

TEST_F(MediaTest, UploadFailures) {
  host->SetFault({.kind = MediaFault::Kind::Status, .Status = 500});
  auto up = UploadBytes(RandomBytes(10, 1));
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(up.error().Message(), "upload failed with status code 500");
  // Uploads are not retried.
  EXPECT_EQ(host->Requests().size(), 1u);
  host->SetFault({});
  auto missing = rig.media.UploadFile(ctx, rig.dir / "no-such-file", MediaImage);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "failed to open " + (rig.dir / "no-such-file").string() + ": No such file or directory");
  auto unknown = rig.media.Upload(ctx, RandomBytes(1, 1), "WhatsApp Nonsense Keys");
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(base::Is(unknown.error(), ErrUnknownMediaType));
}

TEST_F(MediaTest, FailOverToTheNextHost) {
  const Bytes plain = RandomBytes(5000, 1);
  auto up = UploadBytes(plain, MediaImage);
  ASSERT_TRUE(up.ok()) << up.error().Message();
  const auto msg = MessageOf<E2E::ImageMessage>(*up);
  auto bad = host->AddHostBefore({.kind = MediaFault::Kind::Status, .Status = 500});
  ASSERT_TRUE(bad.ok());
  // The host list is read again once the cached connection has expired.
  ASSERT_TRUE(rig.media.refreshMediaConn(ctx, true).ok());

  auto got = rig.media.DownloadToFile(ctx, msg, out / "a.jpg");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(ReadFile(out / "a.jpg"), plain);
  EXPECT_TRUE(rig.log->Has(
      log::Level::kWarn,
      "Failed to download media: download failed with status code 500, trying with next host..."));
  auto reqs = host->Requests();
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[reqs.size() - 2].Host, *bad);
  EXPECT_EQ(reqs.back().Host, host->Hostname());

  // A failure on the last host too is reported as such.
  host->SetFault({.kind = MediaFault::Kind::Status, .Status = 500});
  got = rig.media.DownloadToFile(ctx, msg, out / "b.jpg");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "failed to download media from last host: download failed with status code 500");

  // 403, 404 and 410 stop at the first host.
  for (int status : {403, 404, 410}) {
    const auto before = host->Requests().size();
    host->SetFault({});
    auto firstBad = host->AddHostBefore({.kind = MediaFault::Kind::Status, .Status = status});
    ASSERT_TRUE(firstBad.ok());
    ASSERT_TRUE(rig.media.refreshMediaConn(ctx, true).ok());
    got = rig.media.DownloadToFile(ctx, msg, out / "c.jpg");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), fmt::format("download failed with status code {}", status));
    EXPECT_TRUE(base::Is(got.error(), base::MakeError<DownloadHTTPError>(status)));
    EXPECT_EQ(host->Requests().size(), before + 1);
  }
  EXPECT_TRUE(base::Is(base::MakeError<DownloadHTTPError>(404), ErrMediaDownloadFailedWith404));
  EXPECT_FALSE(base::Is(base::MakeError<DownloadHTTPError>(404), ErrMediaDownloadFailedWith410));
  EXPECT_FALSE(fs::exists(out / "b.jpg"));
  EXPECT_FALSE(fs::exists(out / "c.jpg"));
}

// Which failures are retried, and how long the client waits first (on the test's clock).
TEST_F(MediaTest, RetriesFollowTheStatusAndRetryAfter) {
  const Bytes plain = RandomBytes(3000, 2);
  auto up = UploadBytes(plain, MediaVideo);
  ASSERT_TRUE(up.ok()) << up.error().Message();
  const auto msg = MessageOf<E2E::VideoMessage>(*up);
  struct Case {
    MediaFault fault;
    bool retried;
    std::string wait;  // the delay the warning names
  };
  const Case cases[] = {
      {{.kind = MediaFault::Kind::Status, .Status = 429, .Times = 1}, true, "1s"},
      {{.kind = MediaFault::Kind::Status, .Status = 502, .Times = 1}, true, "1s"},
      {{.kind = MediaFault::Kind::Status, .Status = 503, .RetryAfter = "7", .Times = 1}, true, "7s"},
      {{.kind = MediaFault::Kind::Status, .Status = 504, .RetryAfter = "soon", .Times = 1}, true, "1s"},
      {{.kind = MediaFault::Kind::Drop, .Times = 1}, true, "1s"},
      {{.kind = MediaFault::Kind::Status, .Status = 500, .Times = 1}, false, ""},
      {{.kind = MediaFault::Kind::Status, .Status = 404, .Times = 1}, false, ""},
  };
  int n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.fault.Status);
    host->SetFault(tc.fault);
    const auto before = host->Requests().size();
    const size_t waiters = rig.clock.Waiters();
    const fs::path dest = out / ("v" + std::to_string(n++));
    base::Result<uint64_t> got = base::NewError("not run");
    std::thread t([&] { got = rig.media.DownloadToFile(ctx, msg, dest); });
    if (tc.retried) {
      auto [wctx, cancel] = base::WithTimeout(base::Context(), clientrig::kBound);
      ASSERT_FALSE(rig.clock.AwaitWaiters(wctx, waiters + 1));
      cancel();
      rig.clock.Advance(std::chrono::seconds(std::stoi(tc.wait)));
    }
    t.join();
    if (tc.retried) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(ReadFile(dest), plain);
      EXPECT_EQ(host->Requests().size(), before + 2);
      bool named = false;
      for (const auto& line : rig.log->Lines())
        named = named || (line.starts_with("Failed to download media due to network error: ") &&
                          line.ends_with(", retrying in " + tc.wait + "..."));
      EXPECT_TRUE(named);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(host->Requests().size(), before + 1);
    }
  }
}

TEST_F(MediaTest, CancellingAStalledDownloadLeavesNothing) {
  const Bytes plain = RandomBytes(100000, 3);
  auto up = UploadBytes(plain, MediaAudio);
  ASSERT_TRUE(up.ok()) << up.error().Message();
  host->SetFault({.kind = MediaFault::Kind::Stall});
  auto [dctx, cancel] = base::WithCancel(base::Context());
  base::Result<uint64_t> got = base::NewError("not run");
  std::thread t([&, &dctx = dctx] {
    got = rig.media.DownloadToFile(dctx, MessageOf<E2E::AudioMessage>(*up), out / "a.ogg");
  });
  auto [wctx, wcancel] = base::WithTimeout(base::Context(), clientrig::kBound);
  ASSERT_FALSE(host->WaitStalled(wctx));
  wcancel();
  cancel();
  t.join();
  host->ReleaseStalled();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), base::ErrCanceled);
  EXPECT_TRUE(Entries(out).empty());
}

TEST_F(MediaTest, DirectPathsAreCheckedAndKeptAsGiven) {
  const Bytes h(32, 1);
  struct Case {
    std::string path;
    std::string err;  // empty: reaches the host unchanged (which knows no such blob)
  };
  const Case cases[] = {
      {"v/t62/x?a=1", "media download path does not start with slash: v/t62/x?a=1"},
      {"/v/t62/x?a=1\n", "invalid media direct path \"/v/t62/x?a=1\\n\""},
      {"/v/t62/x?a=1\r\nHost: evil", "invalid media direct path \"/v/t62/x?a=1\\r\\nHost: evil\""},
      {"/v/t62/x?a=1\t", "invalid media direct path \"/v/t62/x?a=1\\t\""},
      {"/v/t62/x?a=b c", "invalid media direct path \"/v/t62/x?a=b c\""},
      {"/v/t62/x?a=1#frag", "invalid media direct path \"/v/t62/x?a=1#frag\""},
      {std::string("/v/t62/x?a=\0", 12), "invalid media direct path \"/v/t62/x?a=\\x00\""},
      {"/v/t62/x?a=\x7f", "invalid media direct path \"/v/t62/x?a=\\x7f\""},
      {"/v/t62.7118-24/a%2Fb.enc?ccb=11-4&oh=01_Q5A&oe=6A1B&_nc_sid=5e03e0", ""},
      {"/o1/v/t62/x?a=1&b=%3D%3d&c=~!$'()*+,;@[]", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    const auto before = host->Requests().size();
    auto got =
        rig.media.DownloadMediaWithPathToFile(ctx, tc.path, h, h, h, MediaImage, "", false, out / "x");
    ASSERT_FALSE(got.ok());
    if (tc.err.empty()) {
      EXPECT_TRUE(base::Is(got.error(), ErrMediaDownloadFailedWith404)) << got.error().Message();
      ASSERT_EQ(host->Requests().size(), before + 1);
      EXPECT_EQ(host->Requests().back().Target,
                tc.path + "&hash=" + mediaToken(h) + "&mms-type=image&__wa-mms=");
    } else {
      EXPECT_EQ(got.error().Message(), tc.err);
      if (tc.path.starts_with("/")) {
        EXPECT_TRUE(base::Is(got.error(), ErrInvalidMediaPath));
      }
      EXPECT_EQ(host->Requests().size(), before);
    }
  }
}

TEST_F(MediaTest, TheUploadCredentialAppearsInNoErrorOrLogLine) {
  const std::string auth = host->Auth();
  std::vector<std::string> errors;
  auto ok = UploadBytes(RandomBytes(10, 1));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  for (MediaFault f : {MediaFault{.kind = MediaFault::Kind::Status, .Status = 401},
                       MediaFault{.kind = MediaFault::Kind::Drop}}) {
    host->SetFault(f);
    auto up = UploadBytes(RandomBytes(10, 1));
    ASSERT_FALSE(up.ok());
    errors.push_back(up.error().Message());
    auto del = rig.media.DeleteMedia(ctx, MediaDocument, ok->DirectPath, ok->FileEncSHA256, "h");
    ASSERT_TRUE(del);
    errors.push_back(del.Message());
  }
  EXPECT_EQ(errors[0], "upload failed with status code 401");
  EXPECT_TRUE(errors[2].starts_with("failed to execute request: ")) << errors[2];
  // The credential did travel, escaped, in the request.
  bool sent = false;
  for (const auto& r : host->Requests()) sent = sent || r.Target.find("auth=AU") != std::string::npos;
  EXPECT_TRUE(sent);
  auto lines = rig.log->Lines();
  lines.insert(lines.end(), errors.begin(), errors.end());
  const std::string escaped = auth.substr(0, 10);  // what precedes the first escaped character
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(auth), std::string::npos) << line;
    EXPECT_EQ(line.find(escaped), std::string::npos) << line;
  }
}

TEST_F(MediaTest, DeleteMedia) {
  auto up = UploadBytes(RandomBytes(64, 1));
  ASSERT_TRUE(up.ok());
  rig.device->CompanionMetaNonce.Store("nonce-1");
  ASSERT_FALSE(rig.media.DeleteMedia(ctx, MediaDocument, up->DirectPath, up->FileEncSHA256, "handle-1"));
  EXPECT_FALSE(host->Blob(up->DirectPath));
  const auto reqs = host->Requests();
  const auto& del = reqs.back();
  EXPECT_EQ(del.Method, "DELETE");
  EXPECT_TRUE(del.Target.starts_with("/mms/document/" + mediaToken(up->FileEncSHA256) + "?auth="))
      << del.Target;
  EXPECT_NE(del.Target.find("&d_md="), std::string::npos) << del.Target;
  EXPECT_NE(del.Target.find("&e_handle=handle-1&token="), std::string::npos) << del.Target;
  EXPECT_EQ(del.Headers.at("companion_user_secret"), "nonce-1");
  // Deleting it again: the host no longer has it.
  Error again = rig.media.DeleteMedia(ctx, MediaDocument, up->DirectPath, up->FileEncSHA256, "");
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Message(), "media delete failed with status code 404");
  const auto count = host->Requests().size();
  EXPECT_FALSE(rig.media.DeleteMedia(ctx, MediaDocument, "", up->FileEncSHA256, ""));
  EXPECT_EQ(host->Requests().size(), count);
}

TEST_F(MediaTest, MediaConnectionIsCachedUntilItExpires) {
  host->SetTTL(60);
  ASSERT_TRUE(rig.media.refreshMediaConn(ctx, true).ok());
  const int queries = host->MediaConnQueries();
  auto conn = rig.media.refreshMediaConn(ctx, false);
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(host->MediaConnQueries(), queries);
  EXPECT_EQ(conn->Auth, host->Auth());
  EXPECT_EQ(conn->TTL, 60);
  EXPECT_EQ(conn->AuthTTL, 21600);
  EXPECT_EQ(conn->MaxBuckets, 12);
  ASSERT_EQ(conn->Hosts.size(), 1u);
  EXPECT_EQ(conn->Hosts[0].Hostname, host->Hostname());
  rig.clock.Advance(std::chrono::seconds(61));
  ASSERT_TRUE(rig.media.refreshMediaConn(ctx, false).ok());
  EXPECT_EQ(host->MediaConnQueries(), queries + 1);
}

TEST_F(MediaTest, OneMediaConnectionQueryThatNoImpatientCallerWaitsFor) {
  using namespace std::chrono_literals;
  ASSERT_FALSE(conn->SetAnswer("w:m", testservice::Answer::Hold));
  const int before = host->MediaConnQueries();
  const auto waitForQueries = [&](int n) {
    for (int i = 0; i < 1000 && host->MediaConnQueries() < before + n; i++) std::this_thread::sleep_for(10ms);
    return host->MediaConnQueries() - before;
  };
  base::Result<MediaConn> a = base::NewError("not run"), b = base::NewError("not run");
  std::thread first([&] { a = rig.media.refreshMediaConn(ctx, false); });
  ASSERT_EQ(waitForQueries(1), 1);
  std::thread second([&] { b = rig.media.refreshMediaConn(ctx, false); });

  base::Result<MediaConn> impatient = base::NewError("not run");
  base::Event impatientDone;
  std::thread third([&] {
    auto [deadline, cancel] = base::WithTimeout(ctx, 100ms);
    impatient = rig.media.refreshMediaConn(deadline, false);
    impatientDone.Set();
  });
  EXPECT_FALSE(impatientDone.WaitFor(ctx, base::RealTime(), 10s)) << "left at its own deadline";
  EXPECT_EQ(host->MediaConnQueries(), before + 1) << "later callers share the query in flight";
  ASSERT_FALSE(conn->SetAnswer("w:m", testservice::Answer::Reply));
  for (std::thread* t : {&first, &second, &third}) t->join();
  ASSERT_FALSE(impatient.ok());
  EXPECT_TRUE(base::Is(impatient.error(), base::ErrDeadlineExceeded)) << impatient.error().Message();
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(a->Auth, host->Auth());
  EXPECT_EQ(b->Auth, host->Auth());
  EXPECT_EQ(host->MediaConnQueries(), before + 1);

  // A caller that shared a query its starter gave up on asks again rather than taking the
  // starter's cancel as its own.
  ASSERT_FALSE(conn->SetAnswer("w:m", testservice::Answer::Hold));
  auto [starterCtx, cancelStarter] = base::WithCancel(ctx);
  base::Result<MediaConn> started = base::NewError("not run"), patient = base::NewError("not run");
  std::thread starter(
      [&, &starterCtx = starterCtx] { started = rig.media.refreshMediaConn(starterCtx, true); });
  ASSERT_EQ(waitForQueries(2), 2);
  std::thread joiner([&] { patient = rig.media.refreshMediaConn(ctx, true); });
  std::this_thread::sleep_for(50ms);
  cancelStarter();
  starter.join();
  ASSERT_FALSE(started.ok());
  EXPECT_TRUE(base::Is(started.error(), base::ErrCanceled)) << started.error().Message();
  EXPECT_EQ(waitForQueries(3), 3);
  ASSERT_FALSE(conn->SetAnswer("w:m", testservice::Answer::Reply));
  joiner.join();
  ASSERT_TRUE(patient.ok()) << patient.error().Message();
  EXPECT_EQ(patient->Auth, host->Auth());
}

// Answers the client's media connection query by hand with each content and checks what the
// client makes of it.
TEST_F(MediaTest, MalformedMediaConnectionAnswers) {
  using binary::Node;
  ASSERT_FALSE(conn->SetAnswer("w:m", testservice::Answer::Ignore));
  const auto host = [](binary::AttrMap a) { return Node("host", std::move(a)); };
  struct Case {
    const char* name;
    binary::Nodes content;
    std::string err;  // empty: parsed, with one host
  };
  const Case cases[] = {
      {"no child", {}, "failed to query media connections: unexpected child tag"},
      {"other child", MakeNodes(Node("media", {})),
       "failed to query media connections: unexpected child tag"},
      {"missing attributes", MakeNodes(Node("media_conn", {{"auth", "a"}, {"ttl", "60"}})),
       "failed to parse media connections: "},
      {"host without name",
       MakeNodes(Node("media_conn", {{"auth", "a"}, {"ttl", "60"}, {"auth_ttl", "1"}, {"max_buckets", "2"}},
                      MakeNodes(host({{"name", "x"}})))),
       "failed to parse media connection host: "},
      {"unexpected child skipped",
       MakeNodes(Node("media_conn", {{"auth", "a"}, {"ttl", "60"}, {"auth_ttl", "1"}, {"max_buckets", "2"}},
                      MakeNodes(Node("extra", {}), host({{"hostname", "h.example:8443"}})))),
       ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::Result<MediaConn> got = base::NewError("not run");
    std::thread t([&] { got = rig.media.refreshMediaConn(ctx, true); });
    const Node iq = rig.WaitNode(*conn, testservice::IsIQ("w:m", "set"));
    auto ag = iq.AttrGetter();
    EXPECT_FALSE(conn->SendNode(
        Node("iq", {{"from", types::ServerJID}, {"id", ag.OptionalString("id")}, {"type", "result"}},
             binary::Value(binary::Nodes(tc.content)))));
    t.join();
    if (tc.err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      ASSERT_EQ(got->Hosts.size(), 1u);
      EXPECT_EQ(got->Hosts[0].Hostname, "h.example:8443");
      EXPECT_TRUE(rig.log->WaitFor(log::Level::kWarn, "Unexpected child in media_conn element: <extra/>"));
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Message().starts_with(tc.err)) << got.error().Message();
      // A failed fetch leaves nothing cached.
      EXPECT_FALSE(MediaTestPeer::HasConn(rig.media));
    }
  }
}

const types::JID kChat = *types::ParseJID("5511@s.whatsapp.net");
const types::JID kSender = *types::ParseJID("5522@s.whatsapp.net");

TEST(MediaRetryTest, ParsesNotifications) {
  using binary::Node;
  auto rmr = [](binary::AttrMap a) { return Node("rmr", std::move(a)); };
  auto enc = Node("encrypt", {},
                  MakeNodes(Node("enc_p", {}, binary::Bytes::Copy("cipher")),
                            Node("enc_iv", {}, binary::Bytes::Copy("iv"))));
  struct Case {
    const char* name;
    Node node;
    std::string err;
  };
  const Case cases[] = {
      {"encrypted",
       Node("notification", {{"t", "1700000000"}, {"id", "M1"}},
            MakeNodes(rmr({{"jid", kChat}, {"from_me", "true"}}), enc)),
       ""},
      {"error",
       Node("notification", {{"t", "1700000000"}, {"id", "M1"}},
            MakeNodes(rmr({{"jid", kChat}, {"from_me", "false"}, {"participant", kSender}}),
                      Node("error", {{"code", "2"}}))),
       ""},
      {"no rmr", Node("notification", {{"t", "1"}, {"id", "M1"}}, MakeNodes(enc)),
       "missing <rmr> element in retry notification"},
      {"no enc_iv",
       Node("notification", {{"t", "1"}, {"id", "M1"}},
            MakeNodes(rmr({{"jid", kChat}, {"from_me", "true"}}),
                      Node("encrypt", {}, MakeNodes(Node("enc_p", {}, binary::Bytes::Copy("c")))))),
       "missing <enc_iv> element in retry notification M1"},
      {"no enc_p",
       Node("notification", {{"t", "1"}, {"id", "M2"}},
            MakeNodes(rmr({{"jid", kChat}, {"from_me", "true"}}))),
       "missing <enc_p> element in retry notification M2"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto ev = Media::parseMediaRetryNotification(tc.node);
    if (!tc.err.empty()) {
      ASSERT_FALSE(ev.ok());
      EXPECT_EQ(ev.error().Message(), tc.err);
      continue;
    }
    ASSERT_TRUE(ev.ok()) << ev.error().Message();
    EXPECT_EQ(ev->MessageID, "M1");
    EXPECT_EQ(ev->Timestamp, events::Time(std::chrono::seconds(1700000000)));
    EXPECT_EQ(ev->ChatID.String(), "5511@s.whatsapp.net");
    if (std::string(tc.name) == "error") {
      ASSERT_TRUE(ev->Error);
      EXPECT_EQ(ev->Error->Code, 2);
      EXPECT_FALSE(ev->FromMe);
      EXPECT_EQ(ev->SenderID.String(), "5522@s.whatsapp.net");
    } else {
      EXPECT_FALSE(ev->Error);
      EXPECT_TRUE(ev->FromMe);
      EXPECT_EQ(Str(ev->Ciphertext), "cipher");
      EXPECT_EQ(Str(ev->IV), "iv");
    }
  }
  // Missing attributes are listed.
  auto noAttrs = Media::parseMediaRetryNotification(Node("notification", {{"id", "M1"}}));
  ASSERT_FALSE(noAttrs.ok());
  auto rmrAttrs = Media::parseMediaRetryNotification(
      Node("notification", {{"t", "1"}, {"id", "M1"}}, MakeNodes(rmr({{"from_me", "true"}}))));
  ASSERT_FALSE(rmrAttrs.ok());
  EXPECT_TRUE(rmrAttrs.error().Message().starts_with("missing attributes in <rmr> tag: "))
      << rmrAttrs.error().Message();
}

TEST_F(MediaTest, RetryNotificationBecomesAnEvent) {
  rig.media.handleMediaRetryNotification(
      ctx, binary::Node("notification", {{"t", "1700000000"}, {"id", "M1"}},
                        MakeNodes(binary::Node("rmr", {{"jid", kChat}, {"from_me", "true"}}),
                                  binary::Node("error", {{"code", "1"}}))));
  const auto names = rig.events.Names();
  EXPECT_NE(std::find(names.begin(), names.end(), "*events.MediaRetry"), names.end());
  rig.media.handleMediaRetryNotification(ctx, binary::Node("notification", {{"id", "M1"}}));
  bool warned = false;
  for (const auto& l : rig.log->Lines())
    warned = warned || l.starts_with("Failed to parse media retry notification: ");
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace orvane::media
