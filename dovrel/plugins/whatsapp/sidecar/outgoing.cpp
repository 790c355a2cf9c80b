// The host's "send", "reply", "react" and "delete": recipients and archived ids become addresses,
// the client sends, and what was sent is archived so that the host can refer to it later.
#include <chrono>

#include "dovrel/plugins/whatsapp/sidecar/manager.hpp"
#include "orvane/util/base/gofmt.hpp"

namespace dovrel::plugins::whatsapp::sidecar {

using orvane::base::Errorf;
using orvane::base::NewError;
using orvane::base::Quote;
using orvane::types::JID;

const Error ErrNotLoggedIn = NewError("whatsapp: not logged in");

Result<JID> parseStored(std::string_view what, const std::string& text) {
  auto jid = orvane::types::ParseJID(text);
  if (!jid.ok()) return Errorf("whatsapp: stored {} JID {}: {}", what, Quote(text), jid.error());
  return *jid;
}

WAWebProtobufsE2E::ContextInfo replyContext(const std::string& id, const quotedRow& row) {
  WAWebProtobufsE2E::ContextInfo info;
  info.set_stanzaid(id);
  info.set_participant(row.senderJID);
  info.mutable_quotedmessage()->set_conversation(row.text);
  return info;
}

Result<JID> resolveJID(std::string_view to) {
  const std::string t = TrimSpace(to);
  if (t.empty()) return NewError("whatsapp: empty recipient");
  if (t.find('@') == std::string::npos) {
    std::string digits;
    for (char c : t) {
      if (c >= '0' && c <= '9') digits += c;
    }
    if (digits.empty()) return Errorf("whatsapp: invalid recipient {}: no digits", Quote(t));
    return orvane::types::NewJID(digits, orvane::types::PhoneNumberServer);
  }
  auto jid = orvane::types::ParseJID(t);
  if (!jid.ok()) return Errorf("whatsapp: invalid JID {}: {}", Quote(t), jid.error());
  if (jid->User.empty()) return Errorf("whatsapp: invalid JID {}: empty user part", Quote(t));
  return *jid;
}

// Sends under the send deadline.
static Result<SentMessage> sendWithDeadline(SessionClient& client, const JID& to,
                                            const WAWebProtobufsE2E::Message& message,
                                            orvane::base::Duration timeout) {
  auto [ctx, cancel] = orvane::base::WithTimeout(orvane::base::Context::Background(), timeout);
  auto sent = client.SendMessage(ctx, to, message);
  cancel();
  return sent;
}

Message Manager::sentRecord(const JID& to, const SentMessage& sent, std::string_view text) {
  auto dev = device();
  const JID chat = hostChat(to);
  Message m;
  m.ID = sent.ID;
  m.ChatJID = chat.String();
  m.ChatName = chatName(chat, "");
  m.SenderJID = dev->OwnAddress();
  m.SenderName = dev->PushName();
  m.Text = std::string(text);
  m.TS = internal::localtime::FormatUTC(std::chrono::floor<std::chrono::seconds>(sent.Timestamp));
  m.FromMe = true;
  m.IsGroup = chat.Server == orvane::types::GroupChatServer;
  return m;
}

Result<Message> Manager::archiveSent(const JID& chat, const Result<SentMessage>& sent, std::string_view text,
                                     std::string_view verb, std::string_view noun,
                                     const std::function<void(Message&)>& fill) {
  SentMessage record;
  if (sent.ok()) {
    record = *sent;
  } else if (const auto* u = orvane::base::As<orvane::messaging::SendUnconfirmedError>(sent.error())) {
    // The message went out and may well have arrived: the host gets an error naming its id, and
    // the record lets "reply", "react" and "delete" name it, so a retry is never the only way on.
    record.ID = u->ID;
    record.Timestamp = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(now_().time_since_epoch()));
  } else {
    return Errorf("whatsapp: {}: {}", verb, sent.error());
  }
  Message m = sentRecord(chat, record, text);
  if (fill) fill(m);
  if (Error e = storeMessage(m)) logf("whatsapp: store sent {}: {}", noun, e);
  if (!sent.ok()) return Errorf("whatsapp: {}: {}", verb, sent.error());
  m.TS = internal::localtime::Reformat(m.TS);
  return m;
}

Result<Message> Manager::SendText(std::string_view to, std::string_view text) {
  if (TrimSpace(text).empty()) return NewError("whatsapp: empty message text");
  ORV_TRY(JID chat, resolveJID(to));
  if (!device()->HasID()) return ErrNotLoggedIn;
  WAWebProtobufsE2E::Message msg;
  msg.set_conversation(std::string(text));
  return archiveSent(chat, sendWithDeadline(*client(), chat, msg, sendTimeout_), text, "send", "message");
}

Result<Message> Manager::Reply(std::string_view messageID, std::string_view text) {
  if (TrimSpace(text).empty()) return NewError("whatsapp: empty message text");
  const std::string id = TrimSpace(messageID);
  if (id.empty()) return NewError("whatsapp: empty message id");
  if (!device()->HasID()) return ErrNotLoggedIn;
  ORV_TRY(quotedRow row, lookupQuotedRow(id));
  ORV_TRY(JID chat, parseStored("chat", row.chatJID));
  WAWebProtobufsE2E::Message msg;
  auto* ext = msg.mutable_extendedtextmessage();
  ext->set_text(std::string(text));
  *ext->mutable_contextinfo() = replyContext(id, row);
  return archiveSent(chat, sendWithDeadline(*client(), chat, msg, sendTimeout_), text, "reply", "reply",
                     [&](Message& m) { m.Quoted = row.toQuoted(id); });
}

Result<Manager::archivedTarget> Manager::lookupTarget(std::string_view messageID, std::string_view verb) {
  archivedTarget t;
  t.id = TrimSpace(messageID);
  if (t.id.empty()) return NewError("whatsapp: empty message id");
  if (!device()->HasID()) return ErrNotLoggedIn;
  auto row = db_->QueryRow(orvane::base::Context::Background(),
                           "SELECT chat_jid, sender_jid, from_me FROM wa_messages WHERE id = $1", t.id);
  if (!row.ok()) return Errorf("whatsapp: lookup message: {}", row.error());
  if (!*row) {
    return Errorf("whatsapp: unknown message id {} (only messages seen by the daemon can be {})", Quote(t.id),
                  verb);
  }
  ORV_TRY(t.chat, parseStored("chat", (*row)->Text(0)));
  ORV_TRY(t.sender, parseStored("sender", (*row)->Text(1)));
  t.fromMe = (*row)->Int(2) != 0;
  return t;
}

Error Manager::React(std::string_view messageID, std::string_view emoji) {
  ORV_TRY(archivedTarget t, lookupTarget(messageID, "reacted to"));
  auto cli = client();
  auto sent = sendWithDeadline(*cli, t.chat, cli->BuildReaction(t.chat, t.sender, t.id, std::string(emoji)),
                               sendTimeout_);
  if (!sent.ok()) return Errorf("whatsapp: react: {}", sent.error());
  return nullptr;
}

Error Manager::Delete(std::string_view messageID) {
  ORV_TRY(archivedTarget t, lookupTarget(messageID, "deleted"));
  if (!t.fromMe) {
    return NewError(
        "whatsapp: can only delete your OWN messages \xE2\x80\x94 delete-for-everyone does not apply to messages "
        "from others");
  }
  auto cli = client();
  auto sent = sendWithDeadline(*cli, t.chat, cli->BuildRevoke(t.chat, t.sender, t.id), sendTimeout_);
  if (!sent.ok()) return Errorf("whatsapp: delete: {}", sent.error());
  return nullptr;
}

}  // namespace dovrel::plugins::whatsapp::sidecar
