// Incoming messages: the text or caption, the media files, the chat's name and the quoted message
// of a reply are archived and handed to the host as a "message" notification.
#include <filesystem>
#include <optional>
#include <system_error>

#include "dovrel/plugins/whatsapp/sidecar/manager.hpp"
#include "orvane/core/errors.hpp"
#include "orvane/media/media.hpp"

namespace dovrel::plugins::whatsapp::sidecar {

namespace {

using orvane::base::Errorf;

// Files of one message may not take a name longer than this from its id: the client adds a
// temporary prefix and suffix while downloading, and the whole must stay within a file name's
// 255 bytes whatever a sender chose as id.
constexpr size_t kMaxStem = 128;

// FNV-1a, 64 bits: short names for long ids and for clashing senders. Not a defence against a
// sender who picks colliding inputs, which would only make two of their own files share a name.
uint64_t fnv1a(std::string_view s) {
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// Keeps ASCII letters, digits, "-", "_" and "."; anything else, "/" included, becomes "_".
std::string safeNamePart(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) c = '_';
  }
  return out;
}

// The file name of item i of a message whose files are named after stem: the stem, "-i" after the
// first, the extension. A name of dots alone ("." or "..", from an empty id and an extension of
// ".") would be the folder or its parent, so its dots become "_".
std::string mediaFileName(const std::string& stem, size_t i, std::string_view ext) {
  std::string name = stem;
  if (i > 0) name += fmt::format("-{}", i);
  name += '.';
  name += safeNamePart(ext);
  if (name.find_first_not_of('.') == std::string::npos) name.assign(name.size(), '_');
  return name;
}

// What the client would refuse in a media record in a way that no later try changes, as an error
// a retry is not made for; none for a usable record.
Error malformedMediaRecord(const google::protobuf::Message& part) {
  const orvane::media::DownloadableProto d(part);
  const std::string path = d.GetDirectPath();
  if (path.empty()) return orvane::core::ErrNoURLPresent;
  if (!path.starts_with("/")) return Errorf("{} {}", orvane::media::ErrInvalidMediaPath, orvane::base::Quote(path));
  if (const auto enc = d.GetFileEncSHA256(); !enc.empty() && enc.size() != 32) {
    return Errorf("{}: {} bytes", orvane::core::ErrInvalidMediaEncSHA256, enc.size());
  }
  return nullptr;
}

const WAWebProtobufsE2E::ContextInfo* contextInfoOf(const WAWebProtobufsE2E::Message& m) {
  if (m.has_extendedtextmessage()) return &m.extendedtextmessage().contextinfo();
  if (m.has_imagemessage()) return &m.imagemessage().contextinfo();
  if (m.has_videomessage()) return &m.videomessage().contextinfo();
  if (m.has_documentmessage()) return &m.documentmessage().contextinfo();
  if (m.has_audiomessage()) return &m.audiomessage().contextinfo();
  return nullptr;
}

}  // namespace

std::string extractText(const WAWebProtobufsE2E::Message& m) {
  if (!m.conversation().empty()) return m.conversation();
  if (m.has_extendedtextmessage()) return m.extendedtextmessage().text();
  if (m.has_imagemessage()) return m.imagemessage().caption();
  if (m.has_videomessage()) return m.videomessage().caption();
  if (m.has_documentmessage()) return m.documentmessage().caption();
  return "";
}

bool hasMediaMessage(const WAWebProtobufsE2E::Message& m) {
  return m.has_imagemessage() || m.has_videomessage() || m.has_documentmessage() || m.has_audiomessage();
}

std::string extForMime(std::string_view mime) {
  static constexpr std::pair<std::string_view, std::string_view> kKnown[] = {
      {"image/jpeg", "jpg"}, {"image/png", "png"}, {"image/webp", "webp"},     {"image/gif", "gif"},
      {"video/mp4", "mp4"},  {"audio/ogg", "ogg"}, {"application/pdf", "pdf"},
  };
  for (const auto& [prefix, ext] : kKnown) {
    if (mime.starts_with(prefix)) return std::string(ext);
  }
  const size_t slash = mime.find('/');
  if (slash == std::string_view::npos) return "bin";
  std::string_view sub = mime.substr(slash + 1);
  sub = sub.substr(0, sub.find_first_of(";+ "));
  if (sub.empty() || sub.size() > 11) return "bin";
  return std::string(sub);
}

bool mediaFailureMayPass(const Error& err) {
  namespace base = orvane::base;
  if (base::Is(err, base::ErrDeadlineExceeded) || base::Is(err, base::ErrCanceled)) return true;
  if (base::As<orvane::media::MediaNetworkError>(err) != nullptr) return true;
  if (const auto* h = base::As<orvane::media::DownloadHTTPError>(err)) {
    // A timed-out or throttled request and a failing host are worth another try; any other answer
    // (refused, not found, gone, a malformed request) stays the same.
    return h->StatusCode >= 500 || h->StatusCode == 408 || h->StatusCode == 429;
  }
  for (const Error& never :
       {orvane::core::ErrInvalidMediaHMAC, orvane::core::ErrInvalidMediaSHA256, orvane::core::ErrInvalidMediaEncSHA256,
        orvane::core::ErrInvalidUnencryptedMediaSHA256, orvane::core::ErrTooShortFile, orvane::media::ErrMediaTooLarge,
        orvane::media::ErrInvalidMediaPath, orvane::core::ErrNoURLPresent, orvane::core::ErrUnknownMediaType}) {
    if (base::Is(err, never)) return false;
  }
  // The client has no error value for a blob that passed its MAC but does not decrypt; the blob
  // is then exactly what the sender made, so fetching it again gives the same.
  if (err.Message().find("failed to decrypt file: ") != std::string::npos) return false;
  // What is left fails on this side: the media connection query, or creating, writing or moving
  // the file (a full disk, an I/O error). A later delivery may find these mended.
  return true;
}

std::optional<Quoted> Manager::buildQuoted(const Context& ctx,
                                           const WAWebProtobufsE2E::ContextInfo* ctxInfo) {
  if (!ctxInfo || ctxInfo->stanzaid().empty()) return std::nullopt;
  Quoted q;
  q.ID = ctxInfo->stanzaid();
  std::optional<orvane::types::JID> sender;
  if (!ctxInfo->participant().empty()) {
    q.SenderID = ctxInfo->participant();
    if (auto jid = orvane::types::ParseJID(q.SenderID); jid.ok()) {
      sender = jid->ToNonAD();
      q.SenderID = sender->String();
    }
  }
  auto row = db_->QueryRow(
      ctx, "SELECT text, sender_name, COALESCE(attachments, '') FROM wa_messages WHERE id = $1", q.ID);
  if (!row.ok()) {
    logf("whatsapp: lookup quoted message {}: {}", q.ID, row.error());
  } else if (*row) {
    q.Text = (*row)->Text(0);
    q.SenderName = (*row)->Text(1);
    q.HasMedia = !(*row)->Text(2).empty();
  } else if (ctxInfo->has_quotedmessage()) {
    q.Text = extractText(ctxInfo->quotedmessage());
    q.HasMedia = hasMediaMessage(ctxInfo->quotedmessage());
  }
  if (q.SenderName.empty() && sender) q.SenderName = contactName(*sender);
  q.Text = truncateQuoted(q.Text);
  return q;
}

Result<std::vector<Attachment>> Manager::downloadMedia(const sessionevents::Message& e, bool lastDelivery) {
  struct Item {
    const google::protobuf::Message* part;
    std::string mime;
    std::string name;
    uint64_t size;
  };
  const WAWebProtobufsE2E::Message& c = e.Content;
  std::vector<Item> items;
  if (c.has_imagemessage()) {
    const auto& p = c.imagemessage();
    items.push_back({&p, p.mimetype(), "", p.filelength()});
  }
  if (c.has_videomessage()) {
    const auto& p = c.videomessage();
    items.push_back({&p, p.mimetype(), "", p.filelength()});
  }
  if (c.has_documentmessage()) {
    const auto& p = c.documentmessage();
    items.push_back({&p, p.mimetype(), p.filename(), p.filelength()});
  }
  if (c.has_audiomessage()) {
    const auto& p = c.audiomessage();
    items.push_back({&p, p.mimetype(), "", p.filelength()});
  }
  std::vector<Attachment> saved;
  if (items.empty()) return saved;

  std::string stem = safeNamePart(e.ID);
  if (stem.size() > kMaxStem) stem = fmt::format("{}_{:016x}", stem.substr(0, kMaxStem - 17), fnv1a(e.ID));

  const std::shared_ptr<SessionClient> cl = client();
  if (!cl) return orvane::base::NewError("whatsapp: no client");
  for (size_t i = 0; i < items.size(); i++) {
    const Item& item = items[i];
    if (Error bad = malformedMediaRecord(*item.part)) {
      logf("whatsapp: download media for {}: {}", e.ID, bad);
      continue;
    }
    const std::string path = mediaDir_ + "/" + mediaFileName(stem, i, extForMime(item.mime));
    Result<uint64_t> n = fetchMedia(*cl, *item.part, item.size, path, e.ID);
    if (!n.ok()) {
      if (life_.Done()) return life_.Err();
      if (!mediaFailureMayPass(n.error())) {
        logf("whatsapp: download media for {}: {}", e.ID, n.error());
      } else if (lastDelivery) {
        logf("whatsapp: download media for {}: {} (failed on {} deliveries; the message is kept without it)",
             e.ID, n.error(), media_.deliveries);
      } else {
        logf("whatsapp: download media for {}: {}", e.ID, n.error());
        return n.error();
      }
      continue;
    }
    // The client's temporary files are private already; this keeps the promise whatever wrote it.
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ec);
    if (ec) {
      logf("whatsapp: write media {}: {}", path, ec.message());
      std::filesystem::remove(path, ec);
      return Errorf("whatsapp: write media {}: cannot make it private", path);
    }
    saved.push_back({path, item.mime, item.name, static_cast<int64_t>(*n)});
  }
  return saved;
}

bool Manager::handleMessage(const sessionevents::Message& e) {
  const std::string text = extractText(e.Content);
  if (text.empty() && !hasMediaMessage(e.Content)) return true;
  const std::string chat = e.Chat.String();
  const std::string sender = e.Sender.ToNonAD().String();
  // The host acts on a message by its id alone, so one that would name another chat's or sender's
  // message is not handed over at all; it is acknowledged, so that it does not come back.
  const auto dropClash = [&](const Error& why) {
    logf("whatsapp: not keeping message {} in {} from {}: {}", orvane::base::Quote(e.ID), chat, sender, why);
  };
  bool batched;
  {
    std::lock_guard lk(batchMu_);
    batched = batchThread_ == std::this_thread::get_id();
  }
  // A batch's end looks again in the transaction that archives it, and drops a clash the same way:
  // here the look is worth it only to spare a download.
  if (!batched || hasMediaMessage(e.Content)) {
    auto taken = idTakenElsewhere(Context::Background(), e.ID, chat, sender);
    if (!taken.ok()) {
      logf("whatsapp: lookup message {}: {}", e.ID, taken.error());
      return false;
    }
    if (*taken) {
      dropClash(Errorf("{}: it is archived for another chat or sender", ErrMessageIDTaken));
      return true;
    }
  }

  int64_t failed = 0;
  if (hasMediaMessage(e.Content)) {
    auto counted = failedDeliveries(e.ID);
    if (counted.ok()) {
      failed = *counted;
    } else {
      logf("whatsapp: read failed deliveries of {}: {}", e.ID, counted.error());
    }
  }
  const int64_t delivery = failed + 1;
  auto attachments = downloadMedia(e, delivery >= media_.deliveries);
  if (!attachments.ok()) {
    // Not acknowledged: the service delivers it again, and it is notified once it is whole.
    if (life_.Done()) {
      logf("whatsapp: message {} is left for the service to deliver again (stopping)", e.ID);
      return false;
    }
    if (Error err = countFailedDelivery(e.ID)) logf("whatsapp: count failed delivery of {}: {}", e.ID, err);
    logf("whatsapp: message {} is left for the service to deliver again (delivery {} of at most {})", e.ID,
         delivery, media_.deliveries);
    return false;
  }
  const auto forget = [&] {
    if (failed == 0) return;
    if (Error err = forgetFailedDeliveries(e.ID))
      logf("whatsapp: forget failed deliveries of {}: {}", e.ID, err);
  };
  if (text.empty() && attachments->empty()) {
    forget();
    return true;
  }
  Message m;
  m.ID = e.ID;
  m.ChatJID = chat;
  m.SenderJID = sender;
  m.SenderName = e.PushName;
  m.Text = text;
  m.TS = internal::localtime::FormatUTC(std::chrono::floor<std::chrono::seconds>(e.Timestamp));
  m.FromMe = e.IsFromMe;
  m.IsGroup = e.IsGroup;
  m.Attachments = std::move(*attachments);
  m.ChatName = chatName(e.Chat, !e.IsFromMe && !e.IsGroup ? e.PushName : "");
  {
    std::lock_guard lk(batchMu_);
    if (batchThread_ == std::this_thread::get_id()) {
      const WAWebProtobufsE2E::ContextInfo* quoting = contextInfoOf(e.Content);
      batch_.push_back({std::move(m), quoting ? std::make_optional(*quoting) : std::nullopt, failed > 0});
      return true;
    }
  }
  m.Quoted = buildQuoted(Context::Background(), contextInfoOf(e.Content));
  if (Error err = storeMessage(m)) {
    if (orvane::base::Is(err, ErrMessageIDTaken)) {
      // Archived for another chat or sender since the check above (a message this device sent).
      dropClash(err);
      forget();
      return true;
    }
    // Not acknowledged, so the service delivers it again; it is notified when it is kept.
    logf("whatsapp: store message {}: {}", m.ID, err);
    return false;
  }
  forget();
  m.TS = internal::localtime::Reformat(m.TS);
  dispatch(m);
  return true;
}

}  // namespace dovrel::plugins::whatsapp::sidecar
