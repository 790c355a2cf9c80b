// The host's "sendFile" and "replyFile": a local file goes out as an image, video, audio or
// document message, and is archived with the file as its attachment.
//
// Files can be large, so the file is never held in memory: only its first bytes are read, to
// detect the type, and the client encrypts and uploads it straight from disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "dovrel/plugins/whatsapp/sidecar/manager.hpp"
#include "dovrel/plugins/whatsapp/sidecar/mime.hpp"
#include "orvane/util/base/gofmt.hpp"

namespace dovrel::plugins::whatsapp::sidecar {

using orvane::base::Errorf;
using orvane::base::NewError;
using orvane::base::Quote;

namespace {

// The upload's deadline; the send after it has the send deadline. The host waits for both, and nothing
// else is read from it meanwhile.
constexpr auto kMediaTimeout = std::chrono::seconds(120);

// What sendMedia learns from the file before anything leaves the machine.
struct LocalFile {
  int64_t size = 0;
  std::string head;  // at most kMimeSniffLen bytes
};

Error osError(std::string_view op, const std::string& path, int err) {
  return Errorf("whatsapp: read file: {} {}: {}", op, path, std::strerror(err));
}

// Opens path and reads its size and first bytes. A file that cannot be opened or read fails with
// "whatsapp: read file: open|stat|read PATH: <system error>".
Result<LocalFile> inspect(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return osError("open", path, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return osError("stat", path, errno);
  // Some file systems give a directory a size of 0; it must not pass for an empty file.
  if (S_ISDIR(st.st_mode)) return osError("read", path, EISDIR);
  LocalFile f;
  f.size = st.st_size;
  if (f.size == 0) return f;
  f.head.resize(kMimeSniffLen);
  size_t got = 0;
  while (got < f.head.size()) {
    const ssize_t n = ::read(fd, f.head.data() + got, f.head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return osError("read", path, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  f.head.resize(got);
  return f;
}

// The last element of a path, trailing slashes ignored.
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1));
}

// Fills the media part of the kind: the upload's values, the type, and the caption where the kind
// has one.
template <class Part>
void setMedia(Part* part, const orvane::media::UploadResponse& up, const std::string& mime,
              const WAWebProtobufsE2E::ContextInfo* contextInfo) {
  part->set_url(up.URL);
  part->set_mimetype(mime);
  part->set_directpath(up.DirectPath);
  part->set_mediakey(std::string(up.MediaKey.begin(), up.MediaKey.end()));
  part->set_fileencsha256(std::string(up.FileEncSHA256.begin(), up.FileEncSHA256.end()));
  part->set_filesha256(std::string(up.FileSHA256.begin(), up.FileSHA256.end()));
  part->set_filelength(up.FileLength);
  if (contextInfo) *part->mutable_contextinfo() = *contextInfo;
}

WAWebProtobufsE2E::Message mediaMessage(const std::string& kind, const orvane::media::UploadResponse& up,
                                        const std::string& mime, const std::string& name,
                                        const std::optional<std::string>& caption,
                                        const WAWebProtobufsE2E::ContextInfo* contextInfo) {
  WAWebProtobufsE2E::Message msg;
  if (kind == "image") {
    auto* part = msg.mutable_imagemessage();
    if (caption) part->set_caption(*caption);
    setMedia(part, up, mime, contextInfo);
  } else if (kind == "video") {
    auto* part = msg.mutable_videomessage();
    if (caption) part->set_caption(*caption);
    setMedia(part, up, mime, contextInfo);
  } else if (kind == "audio") {
    setMedia(msg.mutable_audiomessage(), up, mime, contextInfo);
  } else {
    auto* part = msg.mutable_documentmessage();
    if (caption) part->set_caption(*caption);
    part->set_filename(name);
    part->set_title(name);
    setMedia(part, up, mime, contextInfo);
  }
  return msg;
}

const orvane::media::MediaType& uploadType(const std::string& kind) {
  if (kind == "image") return orvane::media::MediaImage;
  if (kind == "video") return orvane::media::MediaVideo;
  if (kind == "audio") return orvane::media::MediaAudio;
  return orvane::media::MediaDocument;
}

}  // namespace

Result<Message> Manager::SendMedia(std::string_view to, std::string_view path, std::string_view caption) {
  ORV_TRY(JID chat, resolveJID(to));
  return sendMedia(chat, path, caption, nullptr, std::nullopt);
}

Result<Message> Manager::ReplyMedia(std::string_view messageID, std::string_view path,
                                    std::string_view caption) {
  const std::string id = TrimSpace(messageID);
  if (id.empty()) return NewError("whatsapp: empty message id");
  if (!device()->HasID()) return ErrNotLoggedIn;
  ORV_TRY(quotedRow row, lookupQuotedRow(id));
  ORV_TRY(JID chat, parseStored("chat", row.chatJID));
  const WAWebProtobufsE2E::ContextInfo contextInfo = replyContext(id, row);
  return sendMedia(chat, path, caption, &contextInfo, row.toQuoted(id));
}

Result<Message> Manager::sendMedia(const JID& chat, std::string_view path, std::string_view caption,
                                   const WAWebProtobufsE2E::ContextInfo* contextInfo,
                                   std::optional<sidecar::Quoted> quoted) {
  if (!device()->HasID()) return ErrNotLoggedIn;
  const std::string file = TrimSpace(path);
  if (file.empty()) return NewError("whatsapp: empty file path");
  ORV_TRY(LocalFile local, inspect(file));
  if (local.size == 0) return Errorf("whatsapp: file {} is empty", Quote(file));

  const std::string mime = detectMime(file, local.head);
  const std::string kind = mediaClass(mime);
  const std::string name = baseName(file);
  std::optional<std::string> messageCaption;
  if (!TrimSpace(caption).empty()) messageCaption = std::string(caption);

  auto cli = client();
  auto [ctx, cancel] = orvane::base::WithTimeout(orvane::base::Context::Background(), kMediaTimeout);
  auto uploaded = cli->UploadFile(ctx, file, uploadType(kind));
  if (!uploaded.ok()) {
    cancel();
    return Errorf("whatsapp: upload media: {}", uploaded.error());
  }
  cancel();
  // The send has a deadline of its own: a slow upload must not leave it too little time to be
  // confirmed.
  auto [sendCtx, sendCancel] = orvane::base::WithTimeout(orvane::base::Context::Background(), sendTimeout_);
  auto sent =
      cli->SendMessage(sendCtx, chat, mediaMessage(kind, *uploaded, mime, name, messageCaption, contextInfo));
  sendCancel();
  return archiveSent(chat, sent, caption, "send media", "media", [&](Message& m) {
    // What was uploaded, which is what the peer gets, even if the file changed since it was opened.
    m.Attachments.push_back(
        Attachment{.Path = file, .Mime = mime, .Name = name, .Bytes = static_cast<int64_t>(uploaded->FileLength)});
    m.Quoted = std::move(quoted);
  });
}

}  // namespace dovrel::plugins::whatsapp::sidecar
