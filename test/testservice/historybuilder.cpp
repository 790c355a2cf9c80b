#include "test/testservice/historybuilder.hpp"

#include <zlib.h>

#include <stdexcept>

#include "test/testservice/mediacrypt.hpp"

namespace orvane::testservice {

std::string DeflateZlib(std::string_view data) {
  uLongf n = compressBound(static_cast<uLong>(data.size()));
  std::string out(n, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION) != Z_OK) {
    throw std::runtime_error("history builder: deflate failed");
  }
  out.resize(n);
  return out;
}

HistoryBuilder::HistoryBuilder(HistoryType type, uint32_t chunkOrder) {
  h_.set_synctype(type);
  h_.set_chunkorder(chunkOrder);
  h_.set_progress(100);
}

HistoryBuilder& HistoryBuilder::Conversation(const std::string& chat, const std::string& tcToken,
                                             uint64_t tokenTime, uint64_t senderTime) {
  auto* c = h_.add_conversations();
  c->set_id(chat);
  if (!tcToken.empty()) {
    c->set_tctoken(tcToken);
    c->set_tctokentimestamp(tokenTime);
    c->set_tctokensendertimestamp(senderTime);
  }
  return *this;
}

HistoryBuilder& HistoryBuilder::Message(const std::string& id, bool fromMe, const std::string& text,
                                        uint64_t time, const std::string& secret,
                                        const std::string& participant, const std::string& pushName) {
  if (h_.conversations_size() == 0)
    throw std::runtime_error("history builder: message before any conversation");
  auto* c = h_.mutable_conversations(h_.conversations_size() - 1);
  auto* w = c->add_messages()->mutable_message();
  w->mutable_key()->set_remotejid(c->id());
  w->mutable_key()->set_fromme(fromMe);
  w->mutable_key()->set_id(id);
  if (!participant.empty()) w->mutable_key()->set_participant(participant);
  w->mutable_message()->set_conversation(text);
  w->set_messagetimestamp(time);
  if (!secret.empty()) w->set_messagesecret(secret);
  if (!pushName.empty()) w->set_pushname(pushName);
  return *this;
}

HistoryBuilder& HistoryBuilder::PushName(const std::string& id, const std::string& name) {
  auto* p = h_.add_pushnames();
  p->set_id(id);
  p->set_pushname(name);
  return *this;
}

HistoryBuilder& HistoryBuilder::PNToLID(const std::string& pn, const std::string& lid) {
  auto* m = h_.add_phonenumbertolidmappings();
  m->set_pnjid(pn);
  m->set_lidjid(lid);
  return *this;
}

HistoryBuilder& HistoryBuilder::NCTSalt(const std::string& salt) {
  h_.set_nctsalt(salt);
  return *this;
}

HistoryBuilder& HistoryBuilder::LIDMigrationTime(int64_t seconds) {
  h_.mutable_globalsettings()->set_chatdblidmigrationtimestamp(seconds);
  return *this;
}

HistoryBuilder& HistoryBuilder::CompanionNonce(const std::string& nonce) {
  h_.set_companionmetanonce(nonce);
  return *this;
}

std::string HistoryBuilder::Deflated() const { return DeflateZlib(h_.SerializeAsString()); }

WAWebProtobufsE2E::HistorySyncNotification HistoryBuilder::Announcement() const {
  WAWebProtobufsE2E::HistorySyncNotification n;
  // The two schemas number the history types alike.
  n.set_synctype(static_cast<WAWebProtobufsE2E::HistorySyncNotification::HistorySyncType>(h_.synctype()));
  n.set_chunkorder(h_.chunkorder());
  n.set_progress(h_.progress());
  return n;
}

WAWebProtobufsE2E::HistorySyncNotification HistoryBuilder::OnHost(
    const std::function<std::string(std::string blob)>& put,
    const std::optional<std::string>& deflated) const {
  SealedMedia sealed = SealMedia(deflated ? *deflated : Deflated(), "WhatsApp History Keys");
  WAWebProtobufsE2E::HistorySyncNotification n = Announcement();
  n.set_filesha256(sealed.FileSHA256);
  n.set_filelength(sealed.FileLength);
  n.set_mediakey(sealed.MediaKey);
  n.set_fileencsha256(sealed.FileEncSHA256);
  n.set_directpath(put(std::move(sealed.Blob)));
  n.set_enchandle("hist-" + std::to_string(h_.chunkorder()));
  return n;
}

WAWebProtobufsE2E::HistorySyncNotification HistoryBuilder::Inline() const {
  WAWebProtobufsE2E::HistorySyncNotification n = Announcement();
  n.set_initialhistbootstrapinlinepayload(Deflated());
  return n;
}

}  // namespace orvane::testservice
