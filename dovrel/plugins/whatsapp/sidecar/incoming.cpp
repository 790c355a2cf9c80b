// Incoming messages: the text or caption, the chat's name and the quoted message of a reply are
// archived and handed to the host as a "message" notification.
#include <optional>

#include "dovrel/plugins/whatsapp/sidecar/manager.hpp"

namespace dovrel::plugins::whatsapp::sidecar {

namespace {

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

std::optional<Quoted> Manager::buildQuoted(const WAWebProtobufsE2E::ContextInfo* ctxInfo) {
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
  auto row = db_->QueryRow(orvane::base::Context::Background(),
                           "SELECT text, sender_name, COALESCE(attachments, '') FROM wa_messages WHERE id = $1", q.ID);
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

bool Manager::handleMessage(const sessionevents::Message& e) {
  const std::string text = extractText(e.Content);
  // Media files are not saved yet: a message whose only content is a file has nothing to keep.
  if (text.empty()) return true;
  Message m;
  m.ID = e.ID;
  m.ChatJID = e.Chat.String();
  m.SenderJID = e.Sender.ToNonAD().String();
  m.SenderName = e.PushName;
  m.Text = text;
  m.TS = internal::localtime::FormatUTC(std::chrono::floor<std::chrono::seconds>(e.Timestamp));
  m.FromMe = e.IsFromMe;
  m.IsGroup = e.IsGroup;
  m.ChatName = chatName(e.Chat, !e.IsFromMe && !e.IsGroup ? e.PushName : "");
  m.Quoted = buildQuoted(contextInfoOf(e.Content));
  if (Error err = storeMessage(m)) {
    // Not acknowledged, so the service delivers it again; it is notified when it is kept.
    logf("whatsapp: store message {}: {}", m.ID, err);
    return false;
  }
  m.TS = internal::localtime::Reformat(m.TS);
  dispatch(m);
  return true;
}

}  // namespace dovrel::plugins::whatsapp::sidecar
