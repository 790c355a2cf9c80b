// Media transfer over HTTPS: the media connection, uploads, downloads with host fail-over and
// retries, deletes, and media retry notifications.
#include "orvane/media/media.hpp"

#include <fcntl.h>
#include <google/protobuf/message.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "orvane/binary/attrs.hpp"
#include "orvane/core/errors.hpp"
#include "orvane/socket/httpsclient.hpp"
#include "orvane/util/base/gofmt.hpp"
#include "orvane/util/keys/random.hpp"

namespace orvane::media {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

using base::Context;
using base::Error;
using base::Errorf;
using base::Result;
using binary::Node;
using core::ElementMissingError;
using core::ErrInvalidMediaEncSHA256;
using core::ErrInvalidMediaSHA256;
using core::ErrInvalidUnencryptedMediaSHA256;
using core::ErrNoURLPresent;
using core::ErrTooShortFile;
using core::ErrUnknownMediaType;
using core::infoQuery;

namespace {

// Used when the client has no user agent of its own: a desktop browser, as the service's web
// client would send.
constexpr const char* kDefaultUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36";

const base::ContextKey<MediaProgress> kMediaProgressKey{"media progress"};
const base::ContextKey<uint64_t> kMediaSizeLimitKey{"media size limit"};

// Percent-escapes like a form value: only letters, digits and "-_.~" stay as they are.
std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Keys in sorted order, as a form encoder writes them.
std::string EncodeQuery(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

// The credential is part of upload and delete addresses; nothing that reaches an error text or a
// log line may carry it, whatever a lower layer chose to quote.
Error Redact(const Error& err, const std::string& secret) {
  if (!err || secret.empty()) return err;
  std::string text = err.Message();
  bool changed = false;
  for (const std::string& form : {secret, QueryEscape(secret)}) {
    for (size_t pos; (pos = text.find(form)) != std::string::npos;) {
      text.replace(pos, form.size(), "[redacted]");
      changed = true;
    }
  }
  return changed ? base::NewError(text) : err;
}

// One HTTP exchange, ended early by ctx. Failures below HTTP are MediaNetworkError; an answer
// with any status is a result.
Result<socket::HTTPSResponse> DoHTTP(const Context& ctx, const socket::HTTPSClient& client,
                                     const socket::HTTPSRequest& req) {
  if (Error e = ctx.Err()) return e;
  auto res = client.Do(ctx, req);
  if (res.ok()) return res;
  if (const auto* t = base::As<socket::HTTPSTransportError>(res.error()))
    return base::MakeError<MediaNetworkError>(t->Message());
  return res.error();
}

// An open file that is removed on destruction unless it was renamed into place.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // A new file (mode 0600) in dir named after `base`.
  static Result<std::unique_ptr<TempFile>> Create(const std::filesystem::path& dir, const std::string& base) {
    auto f = std::make_unique<TempFile>();
    std::string tmpl = (dir / ("." + base + ".tmp-XXXXXX")).string();
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0)
      return Errorf("failed to create temporary file in {}: {}", dir.string(), std::strerror(errno));
    f->fd_ = fd;
    f->path_ = tmpl;
    return f;
  }

  int fd() const { return fd_; }
  Error Truncate() {
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0)
      return Errorf("failed to reset temporary file: {}", std::strerror(errno));
    return nullptr;
  }
  // Moves the file to dest (replacing it); it is then no longer removed.
  Error Commit(const std::filesystem::path& dest) {
    if (::rename(path_.c_str(), dest.c_str()) != 0)
      return Errorf("failed to move media file into place: {}", std::strerror(errno));
    path_.clear();
    return nullptr;
  }

 private:
  int fd_ = -1;
  std::string path_;
};

std::filesystem::path DirOf(const std::filesystem::path& p) {
  auto dir = p.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

// Why a direct path may not go into a URL as given: control characters, blanks or "#" would end
// or change the request line or the address.
bool ValidDirectPath(std::string_view p) {
  for (unsigned char c : p) {
    if (c < 0x20 || c == 0x7f || c == ' ' || c == '#') return false;
  }
  return true;
}

std::string SafeQuote(std::string_view s) { return base::Quote(s); }

bool IsRetryable(const Error& err) {
  if (base::As<MediaNetworkError>(err) != nullptr) return true;
  if (err.Message().starts_with("stream error:")) return true;
  if (const auto* h = base::As<DownloadHTTPError>(err)) {
    return h->StatusCode == 429 || h->StatusCode == 502 || h->StatusCode == 503 || h->StatusCode == 504;
  }
  return false;
}

// A Retry-After value: whole seconds, or an HTTP date in GMT as time from now.
std::optional<std::chrono::nanoseconds> ParseRetryAfter(const std::string& v,
                                                        std::chrono::system_clock::time_point now) {
  if (v.empty()) return std::nullopt;
  if (std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }) && v.size() < 10)
    return std::chrono::seconds(std::stoll(v));
  std::tm tm{};
  const char* end = ::strptime(v.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  const auto at = std::chrono::system_clock::from_time_t(::timegm(&tm));
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at - now);
}

}  // namespace

Media::Media(core::Core& core) : core_(core) {}

Result<std::shared_ptr<socket::HTTPSClient>> Media::httpsClient() {
  std::call_once(httpsOnce_, [this] {
    const core::ServiceSettings& settings = core_.Service();
    socket::HTTPSOptions opts;
    opts.CAFile = settings.CAFile;
    opts.CAPEM = settings.CAPEM;
    auto client = socket::HTTPSClient::New(std::move(opts));
    if (client.ok()) {
      https_ = *std::move(client);
    } else {
      httpsErr_ = client.error();
    }
  });
  if (httpsErr_) return httpsErr_;
  return https_;
}

base::Context WithMediaProgress(const base::Context& ctx, MediaProgress fn) {
  return base::WithValue(ctx, kMediaProgressKey, std::move(fn));
}

const MediaProgress* MediaProgressOf(const base::Context& ctx) { return ctx.Value(kMediaProgressKey); }

base::Context WithMediaSizeLimit(const base::Context& ctx, uint64_t maxBytes) {
  return base::WithValue(ctx, kMediaSizeLimitKey, maxBytes);
}

// --- The media connection ---

Result<MediaConn> Media::queryMediaConn(const Context& ctx) {
  infoQuery q;
  q.Namespace = "w:m";
  q.Type = "set";
  q.To = types::ServerJID;
  q.Content = binary::MakeNodes(Node("media_conn"));
  auto resp = core_.sendIQ(ctx, std::move(q));
  if (!resp.ok()) return Errorf("failed to query media connections: {}", resp.error());
  const auto& children = resp->GetChildren();
  if (children.empty() || children.front().Tag != "media_conn")
    return base::NewError("failed to query media connections: unexpected child tag");
  const Node& mc = children.front();
  MediaConn conn;
  auto ag = mc.AttrGetter();
  conn.Auth = ag.String("auth");
  conn.TTL = ag.Int("ttl");
  conn.AuthTTL = ag.Int("auth_ttl");
  conn.MaxBuckets = ag.Int("max_buckets");
  if (!ag.OK()) return Errorf("failed to parse media connections: {}", ag.Error());
  for (const Node& child : mc.GetChildren()) {
    if (child.Tag != "host") {
      core_.Log()->Warnf("Unexpected child in media_conn element: {}", child.XMLString());
      continue;
    }
    auto hag = child.AttrGetter();
    MediaConnHost host;
    host.Hostname = hag.String("hostname");
    if (!hag.OK()) return Errorf("failed to parse media connection host: {}", hag.Error());
    conn.Hosts.push_back(std::move(host));
  }
  conn.FetchedAt = core_.Clock().SystemNow();
  return conn;
}

Result<MediaConn> Media::refreshMediaConn(const Context& ctx, bool force) {
  for (;;) {
    std::shared_ptr<connFetch> fetch;
    bool mine = false;
    {
      base::MutexLock lk(connLock_);
      if (conn_ && !force && core_.Clock().SystemNow() <= conn_->Expiry()) return *conn_;
      // A query already in flight is as fresh as a forced one would be.
      if (!fetch_) {
        fetch_ = std::make_shared<connFetch>(base::NewError("media connection query did not finish"));
        mine = true;
      }
      fetch = fetch_;
    }
    if (!mine) {
      if (auto shared = fetch->Await(ctx)) return *std::move(shared);
      continue;
    }

    auto fresh = queryMediaConn(ctx);
    {
      base::MutexLock lk(connLock_);
      fetch_.reset();
      if (fresh.ok()) {
        conn_ = *fresh;
      } else {
        conn_.reset();
      }
    }
    fetch->Finish(fresh);
    return fresh;
  }
}

// --- Upload ---

Result<UploadResponse> Media::Upload(const Context& ctx, ByteView plaintext, const MediaType& mediaType) {
  size_t off = 0;
  MediaSource src = [&](std::span<uint8_t> buf) -> Result<size_t> {
    const size_t n = std::min(buf.size(), plaintext.size() - off);
    if (n > 0) std::memcpy(buf.data(), plaintext.data() + off, n);
    off += n;
    return n;
  };
  if (plaintext.size() > MaxMediaSize)
    return Errorf("{}: {} bytes, the limit is {}", ErrMediaTooLarge, plaintext.size(), MaxMediaSize);
  return uploadFrom(ctx, src, mediaType);
}

Result<UploadResponse> Media::UploadFile(const Context& ctx, const std::filesystem::path& file,
                                          const MediaType& mediaType) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("failed to open {}: {}", file.string(), std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Errorf("failed to read {}: {}", file.string(), std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Errorf("failed to read {}: not a regular file", file.string());
  if (static_cast<uint64_t>(st.st_size) > MaxMediaSize)
    return Errorf("{}: {} bytes, the limit is {}", ErrMediaTooLarge, st.st_size, MaxMediaSize);
  MediaSource src = [fd, &file](std::span<uint8_t> buf) -> Result<size_t> {
    for (;;) {
      ssize_t r = ::read(fd, buf.data(), buf.size());
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return Errorf("failed to read {}: {}", file.string(), std::strerror(errno));
    }
  };
  return uploadFrom(ctx, src, mediaType);
}

Result<UploadResponse> Media::uploadFrom(const Context& ctx, const MediaSource& src,
                                          const MediaType& mediaType) {
  const std::string mmsType = MediaTypeToMMSType(mediaType);
  if (mmsType.empty()) return Errorf("{} {}", ErrUnknownMediaType, SafeQuote(mediaType));
  UploadResponse resp;
  resp.MediaKey.resize(32);
  orvane::keys::SecureRandom(resp.MediaKey.data(), resp.MediaKey.size());
  ORV_TRY(MediaKeys keys, getMediaKeys(resp.MediaKey, mediaType));
  ORV_TRY(auto blob,
          TempFile::Create(MediaTempDir.empty() ? std::filesystem::temp_directory_path() : MediaTempDir,
                           "upload"));
  auto enc = encryptMediaStream(src, blob->fd(), keys, MaxMediaSize);
  if (!enc.ok()) return Errorf("failed to encrypt file: {}", enc.error());
  resp.FileSHA256 = enc->FileSHA256;
  resp.FileEncSHA256 = enc->FileEncSHA256;
  resp.FileLength = enc->FileLength;
  ORV_CHECK(rawUpload(ctx, blob->fd(), enc->BlobLength, resp.FileEncSHA256, mmsType, resp));
  return resp;
}

Error Media::rawUpload(const Context& ctx, int blobFd, uint64_t blobLength, ByteView fileEncSHA256,
                        const std::string& mmsType, UploadResponse& resp) {
  auto conn = refreshMediaConn(ctx, false);
  if (!conn.ok()) return Errorf("failed to refresh media connections: {}", conn.error());
  if (conn->Hosts.empty()) return ErrNoMediaHosts;
  const std::string token = mediaToken(fileEncSHA256);
  const std::string query = EncodeQuery({{"auth", conn->Auth}, {"token", token}});
  ORV_TRY(std::shared_ptr<socket::HTTPSClient> client, httpsClient());
  socket::HTTPSRequest call;
  call.Method = "POST";
  call.URL = "https://" + conn->Hosts.front().Hostname + "/mms/" + mmsType + "/" + token + "?" + query;
  call.Headers = {{"Origin", core_.Service().Origin},
                  {"Referer", core_.Service().Origin + "/"},
                  {"Content-Type", "application/octet-stream"}};
  call.BodyFd = blobFd;
  call.BodyLength = blobLength;
  core_.Log()->Debugf("Uploading {} bytes to {}/mms/{}/{}", blobLength, conn->Hosts.front().Hostname, mmsType, token);
  auto res = DoHTTP(ctx, *client, call);
  if (!res.ok()) {
    if (ctx.Err()) return res.error();
    return Redact(Errorf("failed to execute request: {}", res.error()), conn->Auth);
  }
  if (res->Status != 200) return Errorf("upload failed with status code {}", res->Status);
  try {
    auto j = nlohmann::json::parse(res->Body);
    auto text = [&](const char* key) -> std::string {
      auto it = j.find(key);
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (!j.is_object()) throw nlohmann::json::type_error::create(302, "reply is not an object", nullptr);
    resp.URL = text("url");
    resp.DirectPath = text("direct_path");
    resp.Handle = text("handle");
    resp.ObjectID = text("object_id");
  } catch (const nlohmann::json::exception& e) {
    return Errorf("failed to parse upload response: {}", e.what());
  }
  return nullptr;
}

// --- Download ---

Result<uint64_t> Media::DownloadToFile(const Context& ctx, const DownloadableMessage& message,
                                        const std::filesystem::path& dest) {
  const MediaType mediaType = GetMediaType(message);
  if (mediaType.empty()) return Errorf("{} {}", ErrUnknownMediaType, message.TypeName());
  const std::string directPath = message.GetDirectPath();
  if (directPath.empty()) return ErrNoURLPresent;
  Bytes encHash = message.GetFileEncSHA256();
  Bytes mediaKey = message.GetMediaKey();
  // Without the ciphertext hash the blob is taken as plaintext.
  if (encHash.empty()) mediaKey.clear();
  return DownloadMediaWithPathToFile(ctx, directPath, encHash, message.GetFileSHA256(), mediaKey, mediaType,
                                     MediaTypeToMMSType(mediaType), false, dest);
}

Result<uint64_t> Media::DownloadToFile(const Context& ctx, const google::protobuf::Message& message,
                                        const std::filesystem::path& dest) {
  return DownloadToFile(ctx, DownloadableProto(message), dest);
}

namespace {
// Reads a finished download back and removes it.
Result<Bytes> ReadBack(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  Bytes out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const bool ok = !in.bad();
  std::error_code ec;
  std::filesystem::remove(p, ec);
  if (!ok) return base::NewError("failed to read downloaded media file");
  return out;
}
}  // namespace

std::filesystem::path Media::mediaScratchPath() {
  static std::atomic<uint64_t> seq{0};
  const auto dir = MediaTempDir.empty() ? std::filesystem::temp_directory_path() : MediaTempDir;
  return dir / fmt::format("orvane-media-{}-{}", ::getpid(), seq.fetch_add(1));
}

Result<Bytes> Media::Download(const Context& ctx, const DownloadableMessage& message) {
  const auto p = mediaScratchPath();
  ORV_TRY(uint64_t n, DownloadToFile(ctx, message, p));
  (void)n;
  return ReadBack(p);
}

Result<Bytes> Media::Download(const Context& ctx, const google::protobuf::Message& message) {
  return Download(ctx, DownloadableProto(message));
}

Result<Bytes> Media::DownloadMediaWithPath(const Context& ctx, const std::string& directPath,
                                            ByteView encFileHash, ByteView fileHash, ByteView mediaKey,
                                            const MediaType& mediaType, const std::string& mmsType,
                                            bool allowNoHash) {
  const auto p = mediaScratchPath();
  ORV_TRY(uint64_t n, DownloadMediaWithPathToFile(ctx, directPath, encFileHash, fileHash, mediaKey, mediaType,
                                                  mmsType, allowNoHash, p));
  (void)n;
  return ReadBack(p);
}

Result<uint64_t> Media::DownloadMediaWithPathToFile(const Context& ctx, const std::string& directPath,
                                                     ByteView encFileHash, ByteView fileHash,
                                                     ByteView mediaKey, const MediaType& mediaType,
                                                     std::string mmsType, bool allowNoHash,
                                                     const std::filesystem::path& dest) {
  static const Bytes kZeroHash(32, 0);
  if (!allowNoHash && fileHash.empty()) fileHash = kZeroHash;
  if (!directPath.starts_with("/"))
    return Errorf("media download path does not start with slash: {}", directPath);
  if (!ValidDirectPath(directPath)) return Errorf("{} {}", ErrInvalidMediaPath, SafeQuote(directPath));
  if (mmsType.empty()) mmsType = MediaTypeToMMSType(mediaType);
  auto conn = refreshMediaConn(ctx, false);
  if (!conn.ok()) return Errorf("failed to refresh media connections: {}", conn.error());
  if (conn->Hosts.empty()) return ErrNoMediaHosts;
  const std::string token = mediaToken(encFileHash);
  for (size_t i = 0; i < conn->Hosts.size(); i++) {
    const std::string url = "https://" + conn->Hosts[i].Hostname + directPath + "&hash=" + token +
                            "&mms-type=" + mmsType + "&__wa-mms=";
    auto res = downloadAndDecrypt(ctx, url, mediaKey, mediaType, encFileHash, fileHash, dest);
    if (res.ok()) return res;
    const Error err = res.error();
    if (base::Is(err, ErrInvalidMediaSHA256) || base::Is(err, ErrMediaDownloadFailedWith403) ||
        base::Is(err, ErrMediaDownloadFailedWith404) || base::Is(err, ErrMediaDownloadFailedWith410) ||
        base::Is(err, ErrMediaTooLarge) || ctx.Err()) {
      return err;
    }
    if (i + 1 == conn->Hosts.size()) return Errorf("failed to download media from last host: {}", err);
    core_.Log()->Warnf("Failed to download media: {}, trying with next host...", err);
  }
  return ErrNoMediaHosts;
}

Result<uint64_t> Media::downloadAndDecrypt(const Context& ctx, const std::string& url, ByteView mediaKey,
                                            const MediaType& mediaType, ByteView encFileHash,
                                            ByteView fileHash, const std::filesystem::path& dest) {
  ORV_TRY(MediaKeys keys, getMediaKeys(mediaKey, mediaType));
  const std::filesystem::path dir = DirOf(dest);
  const std::string base = dest.filename().string();
  ORV_TRY(auto blob, TempFile::Create(dir, base));
  ORV_TRY(auto fetched, downloadWithRetries(ctx, url, blob->fd()));
  bool hasMAC = false;
  if (!encFileHash.empty()) {
    if (encFileHash.size() != 32)
      return Errorf("invalid checksum length: expected 32, got {}", encFileHash.size());
    if (fetched.length <= kMediaMACSize) return ErrTooShortFile;
    if (fetched.sha256 != Bytes(encFileHash.begin(), encFileHash.end())) return ErrInvalidMediaEncSHA256;
    hasMAC = true;
  }
  if (!mediaKey.empty() || hasMAC) {
    ORV_TRY(auto out, TempFile::Create(dir, base));
    ORV_TRY(uint64_t n, decryptMediaFile(blob->fd(), fetched.length, hasMAC, keys, fileHash, out->fd()));
    ORV_CHECK(out->Commit(dest));
    return n;
  }
  if (!fileHash.empty()) {
    if (fileHash.size() != 32 || fetched.sha256 != Bytes(fileHash.begin(), fileHash.end()))
      return ErrInvalidUnencryptedMediaSHA256;
  }
  ORV_CHECK(blob->Commit(dest));
  return fetched.length;
}

Result<Media::fetchedBlob> Media::downloadWithRetries(const Context& ctx, const std::string& url, int fd) {
  constexpr int kAttempts = 5;
  for (int attempt = 1;; attempt++) {
    auto res = downloadOnce(ctx, url, fd);
    if (res.ok()) return res;
    const Error err = res.error();
    if (ctx.Err() || !IsRetryable(err) || attempt == kAttempts) return err;
    std::chrono::nanoseconds delay = std::chrono::seconds(attempt);
    if (const auto* h = base::As<DownloadHTTPError>(err)) {
      if (auto d = ParseRetryAfter(h->RetryAfter, core_.Clock().SystemNow())) delay = *d;
    }
    core_.Log()->Warnf("Failed to download media due to network error: {}, retrying in {}...", err,
               base::FormatDuration(delay));
    if (Error e = core_.Clock().Sleep(ctx, std::chrono::duration_cast<base::Duration>(delay))) return e;
  }
}

Result<Media::fetchedBlob> Media::downloadOnce(const Context& ctx, const std::string& url, int fd) {
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)
    return Errorf("failed to reset temporary file: {}", std::strerror(errno));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  struct MdFree {
    EVP_MD_CTX* md;
    ~MdFree() { EVP_MD_CTX_free(md); }
  } mdFree{md};
  fetchedBlob out;
  const uint64_t* ctxLimit = ctx.Value(kMediaSizeLimitKey);
  const uint64_t limit = ctxLimit ? std::min<uint64_t>(MaxMediaSize, *ctxLimit) : MaxMediaSize;
  ORV_TRY(std::shared_ptr<socket::HTTPSClient> client, httpsClient());
  socket::HTTPSRequest call;
  call.URL = url;
  call.Headers = {{"Origin", core_.Service().Origin},
                  {"Referer", core_.Service().Origin + "/"},
                  {"User-Agent", core_.GetUserAgent().empty() ? std::string(kDefaultUserAgent) : core_.GetUserAgent()}};
  const MediaProgress* progress = MediaProgressOf(ctx);
  call.Sink = [&](const uint8_t* p, size_t n, int64_t contentLength) -> Error {
    if (contentLength > 0 && static_cast<uint64_t>(contentLength) > limit)
      return Errorf("{}: the host announced {} bytes, the limit is {}", ErrMediaTooLarge, contentLength,
                    limit);
    if (out.length + n > limit)
      return Errorf("{}: the host sent more than {} bytes", ErrMediaTooLarge, limit);
    out.length += n;
    EVP_DigestUpdate(md, p, n);
    ORV_CHECK(writeMediaFile(fd, p, n));
    if (progress != nullptr && *progress) (*progress)(out.length, static_cast<int64_t>(contentLength));
    return nullptr;
  };
  ORV_TRY(socket::HTTPSResponse res, DoHTTP(ctx, *client, call));
  if (res.Status != 200) return base::MakeError<DownloadHTTPError>(res.Status, res.Header("Retry-After"));
  out.sha256.resize(32);
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, out.sha256.data(), &len);
  return out;
}

// --- Delete ---

Error Media::DeleteMedia(const Context& ctx, const MediaType& mediaType, const std::string& directPath,
                          ByteView encFileHash, const std::string& encHandle) {
  if (directPath.empty()) return nullptr;
  auto conn = refreshMediaConn(ctx, false);
  if (!conn.ok()) return Errorf("failed to refresh media connections: {}", conn.error());
  if (conn->Hosts.empty()) return ErrNoMediaHosts;
  std::string cut = directPath;
  if (size_t q = cut.find('?'); q != std::string::npos && q > 0) cut.resize(q);
  std::string dmd(4 * ((cut.size() + 2) / 3) + 1, '\0');
  dmd.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(dmd.data()),
                                                 reinterpret_cast<const unsigned char*>(cut.data()),
                                                 static_cast<int>(cut.size()))));
  for (char& c : dmd) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!dmd.empty() && dmd.back() == '=') dmd.pop_back();
  const std::string token = mediaToken(encFileHash);
  std::map<std::string, std::string> values = {{"auth", conn->Auth}, {"d_md", dmd}, {"token", token}};
  if (!encHandle.empty()) values["e_handle"] = encHandle;
  ORV_TRY(std::shared_ptr<socket::HTTPSClient> client, httpsClient());
  socket::HTTPSRequest call;
  call.Method = "DELETE";
  call.URL = "https://" + conn->Hosts.front().Hostname + "/mms/" + MediaTypeToMMSType(mediaType) + "/" +
             token + "?" + EncodeQuery(values);
  call.Headers = {{"Origin", core_.Service().Origin}, {"Referer", core_.Service().Origin + "/"}};
  const std::string nonce = core_.Store().CompanionMetaNonce.Load();
  if (!nonce.empty() && !encHandle.empty()) call.Headers.emplace_back("Companion_User_Secret", nonce);
  auto res = DoHTTP(ctx, *client, call);
  if (!res.ok()) {
    if (ctx.Err()) return res.error();
    return Redact(Errorf("failed to execute request: {}", res.error()), conn->Auth);
  }
  if (res->Status < 200 || res->Status > 299)
    return Errorf("media delete failed with status code {}", res->Status);
  return nullptr;
}

// --- Media retry notifications ---

namespace {
std::optional<Bytes> LeafBytes(const Node& n) {
  if (const auto* b = n.Content.Get<binary::Bytes>()) return Bytes(b->data(), b->data() + b->size());
  if (const auto* t = n.Content.Get<binary::Text>()) {
    auto v = t->view();
    return Bytes(v.begin(), v.end());
  }
  return std::nullopt;
}
}  // namespace

Result<events::MediaRetry> Media::parseMediaRetryNotification(const Node& node) {
  events::MediaRetry evt;
  auto ag = node.AttrGetter();
  evt.Timestamp = ag.UnixTime("t");
  evt.MessageID = ag.String("id");
  if (!ag.OK()) return ag.Error();
  auto rmr = node.GetOptionalChildByTag("rmr");
  if (!rmr.ok) return base::MakeError<ElementMissingError>("rmr", "retry notification");
  auto rag = rmr.node.AttrGetter();
  evt.ChatID = rag.JID("jid");
  evt.FromMe = rag.Bool("from_me");
  evt.SenderID = rag.OptionalJIDOrEmpty("participant");
  if (!rag.OK()) return Errorf("missing attributes in <rmr> tag: {}", rag.Error());
  if (auto errNode = node.GetOptionalChildByTag("error"); errNode.ok) {
    auto eag = errNode.node.AttrGetter();
    evt.Error = MediaRetryError{static_cast<int>(eag.Int("code"))};
    return evt;
  }
  auto encP = node.GetOptionalChildByTag("encrypt", "enc_p");
  std::optional<Bytes> ct = encP.ok ? LeafBytes(encP.node) : std::nullopt;
  if (!ct) return base::MakeError<ElementMissingError>("enc_p", "retry notification " + evt.MessageID);
  auto encIV = node.GetOptionalChildByTag("encrypt", "enc_iv");
  std::optional<Bytes> iv = encIV.ok ? LeafBytes(encIV.node) : std::nullopt;
  if (!iv) return base::MakeError<ElementMissingError>("enc_iv", "retry notification " + evt.MessageID);
  evt.Ciphertext = std::move(*ct);
  evt.IV = std::move(*iv);
  return evt;
}

void Media::handleMediaRetryNotification(const Context& ctx, const Node& node) {
  auto evt = parseMediaRetryNotification(node);
  if (!evt.ok()) {
    core_.Log()->Warnf("Failed to parse media retry notification: {}", evt.error());
    return;
  }
  core_.dispatchEvent(*evt);
}

}  // namespace orvane::media
