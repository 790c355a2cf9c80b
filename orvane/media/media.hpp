// Media transfer: the media types and their keys, the blob format, the records of the media
// connection and of uploads, and the Media component that runs the transfers (media.cpp).
//
// Files never sit whole in memory: a blob is encrypted from a file (or buffer) into a temporary
// file while every hash and the MAC are computed in the same pass, and a downloaded blob is
// checked and decrypted from a temporary file into a temporary file beside its destination, which
// is renamed into place only when every check passed. Memory stays flat for any size.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/binary/node.hpp"
#include "orvane/core/core.hpp"
#include "orvane/types/events/events.hpp"
#include "orvane/types/jid.hpp"
#include "orvane/util/base/context.hpp"
#include "orvane/util/base/flight.hpp"
#include "orvane/util/base/event.hpp"
#include "orvane/util/base/mutex.hpp"
#include "orvane/util/base/result.hpp"

namespace orvane::socket {
class HTTPSClient;
}

namespace google::protobuf {
class Message;
}

namespace orvane::media {

// The kind of a blob; also the info label of its key expansion.
using MediaType = std::string;
inline const MediaType MediaImage = "WhatsApp Image Keys";
inline const MediaType MediaVideo = "WhatsApp Video Keys";
inline const MediaType MediaAudio = "WhatsApp Audio Keys";
inline const MediaType MediaDocument = "WhatsApp Document Keys";
inline const MediaType MediaHistory = "WhatsApp History Keys";
inline const MediaType MediaAppState = "WhatsApp App State Keys";
inline const MediaType MediaStickerPack = "WhatsApp Sticker Pack Keys";
inline const MediaType MediaLinkThumbnail = "WhatsApp Link Thumbnail Keys";

// The upload/download path segment of a media type; empty for an unknown one.
std::string MediaTypeToMMSType(const MediaType& mediaType);

// A record that points to a blob. The media messages of the message schema are read through
// DownloadableProto instead.
class DownloadableMessage {
 public:
  virtual ~DownloadableMessage() = default;
  virtual std::string GetDirectPath() const = 0;
  virtual std::vector<uint8_t> GetMediaKey() const = 0;
  virtual std::vector<uint8_t> GetFileSHA256() const = 0;
  virtual std::vector<uint8_t> GetFileEncSHA256() const = 0;
  // The record's type as errors name it.
  virtual std::string TypeName() const = 0;
};

// A record that is not a schema message but names its own media type.
class MediaTypeable {
 public:
  virtual ~MediaTypeable() = default;
  virtual MediaType GetMediaType() const = 0;
};

// A media message of the schema (ImageMessage, DocumentMessage, ...) as a DownloadableMessage:
// its fields directPath, mediaKey, fileSHA256 and fileEncSHA256. The message must outlive it.
class DownloadableProto final : public DownloadableMessage {
 public:
  explicit DownloadableProto(const google::protobuf::Message& m) : m_(m) {}
  std::string GetDirectPath() const override;
  std::vector<uint8_t> GetMediaKey() const override;
  std::vector<uint8_t> GetFileSHA256() const override;
  std::vector<uint8_t> GetFileEncSHA256() const override;
  std::string TypeName() const override;
  const google::protobuf::Message& Message() const { return m_; }

 private:
  const google::protobuf::Message& m_;
};

// The media type of a schema message by its name (empty when the name is not a media message).
MediaType GetMediaType(const google::protobuf::Message& message);
// The same for any downloadable record: schema messages by name, MediaTypeable by its own answer.
MediaType GetMediaType(const DownloadableMessage& message);

// --- Progress of a download ---

// Told of each piece of a download's body as it arrives: the bytes this request has received so far
// and the length the host announced for it (-1 when it announced none). Called on the downloading
// thread; must be quick and must not block.
using MediaProgress = std::function<void(uint64_t received, int64_t announced)>;
// ctx carrying fn as the progress hook of the downloads run under it. A caller that cancels a
// download once no byte arrived for a while bounds it by its progress, whatever carries the bytes.
base::Context WithMediaProgress(const base::Context& ctx, MediaProgress fn);
// The progress hook ctx carries; null when it carries none.
const MediaProgress* MediaProgressOf(const base::Context& ctx);
// ctx with a tighter size limit for the downloads run under it: a blob the client reads itself
// is refused with ErrMediaTooLarge past maxBytes, however large MaxMediaSize is.
base::Context WithMediaSizeLimit(const base::Context& ctx, uint64_t maxBytes);

// --- Keys and the blob format ---

struct MediaKeys {
  std::array<uint8_t, 16> IV{};
  std::array<uint8_t, 32> CipherKey{};
  std::array<uint8_t, 32> MACKey{};
  std::array<uint8_t, 32> RefKey{};
};
inline constexpr size_t kMediaMACSize = 10;

// HKDF-SHA256 of the 32-byte media key with the media type as info, 112 bytes split in order.
base::Result<MediaKeys> getMediaKeys(std::span<const uint8_t> mediaKey, const MediaType& mediaType);
// The truncated HMAC-SHA256 under macKey over iv and the ciphertext `file`, compared with mac in
// constant time; ErrInvalidMediaHMAC when it differs or mac is not 10 bytes.
base::Error validateMedia(std::span<const uint8_t> iv, std::span<const uint8_t> file,
                          std::span<const uint8_t> macKey, std::span<const uint8_t> mac);

// Writes all n bytes to the open file fd, going on after interrupted writes.
base::Error writeMediaFile(int fd, const uint8_t* p, size_t n);

// Gives the next bytes of a plaintext: how many were written to buf (0 at the end), or an error.
using MediaSource = std::function<base::Result<size_t>(std::span<uint8_t> buf)>;

// What encrypting a file produced: the blob in `blobFd`'s file and the record's hashes.
struct EncryptedMedia {
  std::vector<uint8_t> FileSHA256;
  std::vector<uint8_t> FileEncSHA256;
  uint64_t FileLength = 0;  // plaintext bytes
  uint64_t BlobLength = 0;  // ciphertext, padding and MAC
};
// Encrypts the source into the open file blobFd (written from its current position) in one pass.
// More than maxSize plaintext bytes fail with ErrMediaTooLarge.
base::Result<EncryptedMedia> encryptMediaStream(const MediaSource& src, int blobFd, const MediaKeys& keys,
                                                uint64_t maxSize);
// Checks the blob held in the open file blobFd (ciphertext and 10-byte MAC, read from offset 0,
// blobLength bytes) and decrypts it into the open file outFd, in one pass. Errors, in this order
// of precedence: ErrInvalidMediaHMAC (also when there is no MAC), "failed to decrypt file: ...",
// ErrInvalidMediaSHA256 (fileSHA256 must be the 32-byte plaintext hash). outFd's content is
// unspecified after a failure.
base::Result<uint64_t> decryptMediaFile(int blobFd, uint64_t blobLength, bool hasMAC, const MediaKeys& keys,
                                        std::span<const uint8_t> fileSHA256, int outFd);

// The token of an upload or download: the ciphertext hash in URL-safe base64 with padding.
std::string mediaToken(std::span<const uint8_t> fileEncSHA256);

// --- Records ---

struct MediaConnHost {
  std::string Hostname;  // may carry a port: "host:port"
};

struct MediaConn {
  std::string Auth;  // the upload credential; never logged
  int64_t AuthTTL = 0;
  int64_t TTL = 0;  // seconds
  int64_t MaxBuckets = 0;
  std::chrono::system_clock::time_point FetchedAt{};
  std::vector<MediaConnHost> Hosts;

  std::chrono::system_clock::time_point Expiry() const { return FetchedAt + std::chrono::seconds(TTL); }
};

struct UploadResponse {
  std::string URL;
  std::string DirectPath;
  std::string Handle;
  std::string ObjectID;

  std::vector<uint8_t> MediaKey;
  std::vector<uint8_t> FileEncSHA256;
  std::vector<uint8_t> FileSHA256;
  uint64_t FileLength = 0;
};

// --- Errors ---

// A download answered with another status than 200: "download failed with status code N".
// Matches another DownloadHTTPError with the same status.
class DownloadHTTPError final : public base::ErrorValue {
 public:
  explicit DownloadHTTPError(int status, std::string retryAfter = "")
      : StatusCode(status), RetryAfter(std::move(retryAfter)) {}
  std::string Message() const override;
  bool Is(const base::ErrorValue& target) const override;
  int StatusCode;
  std::string RetryAfter;  // the response's Retry-After header, as sent
};
extern const base::Error ErrMediaDownloadFailedWith403;
extern const base::Error ErrMediaDownloadFailedWith404;
extern const base::Error ErrMediaDownloadFailedWith410;

// "media file too large": a file to upload or a blob to download above the client's size limit.
extern const base::Error ErrMediaTooLarge;
// "invalid media direct path": a direct path with control characters, blanks or "#".
extern const base::Error ErrInvalidMediaPath;
// "no media hosts": the media connection names no host to use.
extern const base::Error ErrNoMediaHosts;

// A transfer that failed below HTTP (connection, TLS, a dropped or cut transfer); retried by
// downloads.
class MediaNetworkError final : public base::ErrorValue {
 public:
  explicit MediaNetworkError(std::string text) : Text(std::move(text)) {}
  std::string Message() const override { return Text; }
  std::string Text;
};

// --- Media retry notifications ---

// The failure a phone reports instead of re-uploaded media.
struct MediaRetryError {
  int Code = 0;
};

}  // namespace orvane::media

namespace orvane::events {

// A phone answered a media re-upload request: either the encrypted result or an error.
struct MediaRetry final : Event {
  ORV_EVENT_TYPE(MediaRetry)
  std::vector<uint8_t> Ciphertext;
  std::vector<uint8_t> IV;
  std::optional<media::MediaRetryError> Error;
  Time Timestamp{};
  std::string MessageID;
  types::JID ChatID;
  types::JID SenderID;
  bool FromMe = false;
};

}  // namespace orvane::events

namespace orvane::media {

// Uploads, downloads and deletes on the media hosts. Safe from any thread.
class Media {
 public:
  explicit Media(core::Core& core);
  Media(const Media&) = delete;
  Media& operator=(const Media&) = delete;

  // Files and blobs above this many bytes are refused (uploads before any work, downloads as
  // soon as the host announces or sends more). Set before the first transfer.
  uint64_t MaxMediaSize = uint64_t{2} << 30;
  // Where uploads keep their encrypted copy and the in-memory downloads their file while they
  // run; empty: the system's temporary directory. Downloads to a file work beside the file.
  // Set before the first transfer.
  std::filesystem::path MediaTempDir;

  // Encrypts a local file and uploads the blob to the first media host; the result carries what
  // the message needs (URL, direct path, key, both hashes, length). One attempt, no retries.
  base::Result<UploadResponse> UploadFile(const base::Context& ctx, const std::filesystem::path& file,
                                          const MediaType& mediaType);
  // The same from bytes in memory.
  base::Result<UploadResponse> Upload(const base::Context& ctx, std::span<const uint8_t> plaintext,
                                      const MediaType& mediaType);
  // Downloads, checks and decrypts a message's blob into dest (replaced only when every check
  // passed; no partial file is left on failure). Returns the plaintext length.
  base::Result<uint64_t> DownloadToFile(const base::Context& ctx, const google::protobuf::Message& message,
                                        const std::filesystem::path& dest);
  base::Result<uint64_t> DownloadToFile(const base::Context& ctx, const DownloadableMessage& message,
                                        const std::filesystem::path& dest);
  // The same into memory, for blobs the client itself reads (history and app-state blobs).
  base::Result<std::vector<uint8_t>> Download(const base::Context& ctx, const google::protobuf::Message& message);
  base::Result<std::vector<uint8_t>> Download(const base::Context& ctx, const DownloadableMessage& message);
  // From the raw values; an empty mmsType follows from the media type.
  base::Result<uint64_t> DownloadMediaWithPathToFile(const base::Context& ctx, const std::string& directPath,
                                                     std::span<const uint8_t> encFileHash,
                                                     std::span<const uint8_t> fileHash,
                                                     std::span<const uint8_t> mediaKey, const MediaType& mediaType,
                                                     std::string mmsType, bool allowNoHash,
                                                     const std::filesystem::path& dest);
  base::Result<std::vector<uint8_t>> DownloadMediaWithPath(const base::Context& ctx, const std::string& directPath,
                                                           std::span<const uint8_t> encFileHash,
                                                           std::span<const uint8_t> fileHash,
                                                           std::span<const uint8_t> mediaKey,
                                                           const MediaType& mediaType, const std::string& mmsType,
                                                           bool allowNoHash);
  // Asks the first media host to delete an uploaded blob; nothing to do for an empty path.
  base::Error DeleteMedia(const base::Context& ctx, const MediaType& mediaType, const std::string& directPath,
                          std::span<const uint8_t> encFileHash, const std::string& encHandle);

  // The cached media connection, fetched again when missing, expired or forced. One query at a
  // time, without holding the lock; later callers wait for it as long as their own context allows.
  base::Result<MediaConn> refreshMediaConn(const base::Context& ctx, bool force) ORV_EXCLUDES(connLock_);
  base::Result<MediaConn> queryMediaConn(const base::Context& ctx);
  // The "mediaretry" notification: a MediaRetry event, or a warning when it does not parse.
  void handleMediaRetryNotification(const base::Context& ctx, const binary::Node& node);
  static base::Result<events::MediaRetry> parseMediaRetryNotification(const binary::Node& node);

 private:
  friend struct MediaTestPeer;

  struct fetchedBlob {
    uint64_t length = 0;
    std::vector<uint8_t> sha256;
  };
  base::Result<UploadResponse> uploadFrom(const base::Context& ctx, const MediaSource& src,
                                          const MediaType& mediaType);
  base::Error rawUpload(const base::Context& ctx, int blobFd, uint64_t blobLength,
                        std::span<const uint8_t> fileEncSHA256, const std::string& mmsType, UploadResponse& resp);
  base::Result<uint64_t> downloadAndDecrypt(const base::Context& ctx, const std::string& url,
                                            std::span<const uint8_t> mediaKey, const MediaType& mediaType,
                                            std::span<const uint8_t> encFileHash, std::span<const uint8_t> fileHash,
                                            const std::filesystem::path& dest);
  // Up to five attempts into the file fd (emptied before each).
  base::Result<fetchedBlob> downloadWithRetries(const base::Context& ctx, const std::string& url, int fd);
  base::Result<fetchedBlob> downloadOnce(const base::Context& ctx, const std::string& url, int fd);
  std::filesystem::path mediaScratchPath();
  // One HTTPS client for every transfer, trusting the system's CAs plus the settings' extra ones;
  // built on first use (a bad CA file fails every transfer with the load error).
  base::Result<std::shared_ptr<socket::HTTPSClient>> httpsClient();

  // The media connection query in flight; its result is written before done is set.
  using connFetch = base::Flight<MediaConn>;

  core::Core& core_;
  // Never held across the query: concurrent transfers share the one in flight instead.
  base::Mutex connLock_;
  std::optional<MediaConn> conn_ ORV_GUARDED_BY(connLock_);
  std::shared_ptr<connFetch> fetch_ ORV_GUARDED_BY(connLock_);
  std::once_flag httpsOnce_;
  // Constant once httpsOnce_ ran: the client, or why it could not be built.
  std::shared_ptr<socket::HTTPSClient> https_;
  base::Error httpsErr_;
};

}  // namespace orvane::media
