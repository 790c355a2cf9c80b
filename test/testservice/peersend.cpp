// Sending devices of the test service: the stanzas they send to the client, redelivery and retry
// answers.
#include "test/testservice/peersend.hpp"

#include <cstring>

#include "orvane/binary/attrs.hpp"
#include "orvane/util/keys/signal_context.hpp"
#include "test/testservice/conn.hpp"
#include "test/testservice/mediacrypt.hpp"
#include "test/testservice/mediahost.hpp"
#include "test/testservice/signalpeer.hpp"

namespace orvane::testservice {

using binary::Node;
using types::JID;
using WAWebProtobufsE2E::Message;

// One sending device. Touched only under PeerSenders::mu_.
struct PeerSenders::Sender : SignalPeer {
  using SignalPeer::SignalPeer;
  // Groups whose sender key the client device already got, by group text.
  std::map<std::string, bool> distributed;
};

namespace {

std::optional<uint32_t> BigEndian(const Node& parent, std::string_view tag, size_t size) {
  auto child = parent.GetOptionalChildByTag(tag);
  auto b = child.ok ? ContentOf(child.node) : std::nullopt;
  if (!b || b->size() != size) return std::nullopt;
  uint32_t v = 0;
  for (char c : *b) v = (v << 8) | static_cast<uint8_t>(c);
  return v;
}

template <size_t N>
bool CopyExact(const Node& parent, std::string_view tag, std::array<uint8_t, N>* to) {
  auto child = parent.GetOptionalChildByTag(tag);
  auto b = child.ok ? ContentOf(child.node) : std::nullopt;
  if (!b || b->size() != N) return false;
  std::memcpy(to->data(), b->data(), N);
  return true;
}

// The bundle a retry receipt carries: its registration and its keys node.
std::optional<DeviceKeys> BundleOfRetry(const Node& receipt) {
  auto keysNode = receipt.GetOptionalChildByTag("keys");
  auto reg = BigEndian(receipt, "registration", 4);
  if (!keysNode.ok || !reg) return std::nullopt;
  const Node& k = keysNode.node;
  DeviceKeys out;
  out.RegistrationID = *reg;
  if (!CopyExact(k, "identity", &out.Identity)) return std::nullopt;
  auto skey = k.GetOptionalChildByTag("skey");
  if (!skey.ok) return std::nullopt;
  auto sid = BigEndian(skey.node, "id", 3);
  if (!sid || !CopyExact(skey.node, "value", &out.Signed.Public) ||
      !CopyExact(skey.node, "signature", &out.Signed.Signature)) {
    return std::nullopt;
  }
  out.Signed.ID = *sid;
  if (auto key = k.GetOptionalChildByTag("key"); key.ok) {
    OneTimeKey one;
    auto id = BigEndian(key.node, "id", 3);
    if (!id || !CopyExact(key.node, "value", &one.Public)) return std::nullopt;
    one.ID = *id;
    out.OneTime.push_back(one);
  }
  return out;
}

void Break(std::string& bytes) {
  if (!bytes.empty()) bytes.back() = static_cast<char>(bytes.back() ^ 0x5A);
}

bool ReadVarint(const std::string& b, size_t& i, uint64_t& v) {
  v = 0;
  for (int shift = 0; i < b.size() && shift < 64; shift += 7) {
    const auto c = static_cast<uint8_t>(b[i++]);
    v |= static_cast<uint64_t>(c & 0x7F) << shift;
    if (!(c & 0x80)) return true;
  }
  return false;
}

// Breaks the MAC of the message inside a pre-key message (field 4, after the version byte), so
// the failure does not depend on whether the client already holds the session.
void BreakPreKey(std::string& bytes) {
  size_t i = 1;
  while (i < bytes.size()) {
    uint64_t tag = 0;
    uint64_t len = 0;
    if (!ReadVarint(bytes, i, tag)) break;
    if ((tag & 7) == 0) {
      if (!ReadVarint(bytes, i, len)) break;
      continue;
    }
    if ((tag & 7) != 2 || !ReadVarint(bytes, i, len) || i + len > bytes.size()) break;
    if ((tag >> 3) == 4 && len > 0) {
      bytes[i + len - 1] = static_cast<char>(bytes[i + len - 1] ^ 0x5A);
      return;
    }
    i += len;
  }
  Break(bytes);
}

}  // namespace

PeerSenders::PeerSenders(Registry& registry) : registry_(registry) {}
PeerSenders::~PeerSenders() = default;

void PeerSenders::AddSender(const JID& pn, const JID& lid) {
  auto s = std::make_unique<Sender>(pn, lid);
  std::lock_guard lk(mu_);
  std::erase_if(senders_, [&](const std::unique_ptr<Sender>& e) { return e->Is(pn) || e->Is(lid); });
  senders_.push_back(std::move(s));
}

PeerSenders::Sender* PeerSenders::FindLocked(const JID& jid) const {
  for (const auto& s : senders_)
    if (s->Is(jid)) return s.get();
  return nullptr;
}

base::Result<Node> PeerSenders::Send(const JID& from, const JID& chat, const Message& message,
                                     const PeerSendOptions& opts) {
  std::lock_guard lk(mu_);
  return SendLocked(from, chat, message, opts);
}

base::Result<Node> PeerSenders::SendText(const JID& from, const JID& chat, const std::string& text,
                                         const PeerSendOptions& opts) {
  Message m;
  m.set_conversation(text);
  return Send(from, chat, m, opts);
}

Message SealedMediaMessage(MediaHost& host, const PeerMedia& media) {
  using Kind = PeerMedia::Kind;
  const char* label = media.kind == Kind::Video      ? "WhatsApp Video Keys"
                      : media.kind == Kind::Audio    ? "WhatsApp Audio Keys"
                      : media.kind == Kind::Document ? "WhatsApp Document Keys"
                                                     : "WhatsApp Image Keys";
  const SealedMedia sealed = SealMedia(media.Bytes, label);
  const std::string directPath = host.PutBlob(sealed.Blob);
  const std::string url = "https://" + host.Hostname() + directPath;
  Message m;
  auto fill = [&](auto* part) {
    part->set_url(url);
    part->set_directpath(directPath);
    part->set_mediakey(sealed.MediaKey);
    part->set_filesha256(sealed.FileSHA256);
    part->set_fileencsha256(sealed.FileEncSHA256);
    part->set_filelength(sealed.FileLength);
    if (!media.Mimetype.empty()) part->set_mimetype(media.Mimetype);
    return part;
  };
  switch (media.kind) {
    case Kind::Image:
      if (auto* p = fill(m.mutable_imagemessage()); !media.Caption.empty()) p->set_caption(media.Caption);
      break;
    case Kind::Video:
      if (auto* p = fill(m.mutable_videomessage()); !media.Caption.empty()) p->set_caption(media.Caption);
      break;
    case Kind::Audio: {
      auto* p = fill(m.mutable_audiomessage());
      if (media.PTT) p->set_ptt(true);
      break;
    }
    case Kind::Document: {
      auto* p = fill(m.mutable_documentmessage());
      if (!media.Caption.empty()) p->set_caption(media.Caption);
      if (!media.FileName.empty()) p->set_filename(media.FileName);
      break;
    }
    case Kind::Sticker:
      fill(m.mutable_stickermessage());
      break;
  }
  return m;
}

base::Result<Node> PeerSenders::SendMedia(MediaHost& host, const JID& from, const JID& chat, const PeerMedia& media,
                                          const PeerSendOptions& opts) {
  const Message m = SealedMediaMessage(host, media);
  PeerSendOptions o = opts;
  if (o.Type.empty()) o.Type = "media";
  return Send(from, chat, m, o);
}

base::Result<Node> PeerSenders::SendReply(const JID& from, const JID& chat, const std::string& text,
                                          const std::string& quotedID, const JID& quotedSender,
                                          const std::string& quotedText, const PeerSendOptions& opts) {
  Message m;
  auto* ext = m.mutable_extendedtextmessage();
  ext->set_text(text);
  auto* ci = ext->mutable_contextinfo();
  ci->set_stanzaid(quotedID);
  ci->set_participant(quotedSender.ToNonAD().String());
  ci->mutable_quotedmessage()->set_conversation(quotedText);
  return Send(from, chat, m, opts);
}

base::Result<Node> PeerSenders::SendReaction(const JID& from, const JID& chat, const std::string& targetID,
                                             const JID& targetSender, const std::string& emoji,
                                             const PeerSendOptions& opts) {
  Message m;
  auto* r = m.mutable_reactionmessage();
  r->mutable_key()->set_remotejid(chat.String());
  r->mutable_key()->set_id(targetID);
  r->mutable_key()->set_fromme(false);
  if (!targetSender.IsEmpty()) r->mutable_key()->set_participant(targetSender.ToNonAD().String());
  r->set_text(emoji);
  PeerSendOptions o = opts;
  if (o.Type.empty()) o.Type = "reaction";
  return Send(from, chat, m, o);
}

base::Result<Node> PeerSenders::SendRevoke(const JID& from, const JID& chat, const std::string& targetID,
                                           const PeerSendOptions& opts) {
  Message m;
  auto* p = m.mutable_protocolmessage();
  p->set_type(WAWebProtobufsE2E::ProtocolMessage::REVOKE);
  p->mutable_key()->set_remotejid(chat.String());
  p->mutable_key()->set_id(targetID);
  p->mutable_key()->set_fromme(true);
  return Send(from, chat, m, opts);
}

base::Result<Node> PeerSenders::SendLocked(const JID& fromIn, const JID& chat, const Message& message,
                                           const PeerSendOptions& opts) {
  Sender* s = FindLocked(fromIn);
  if (s == nullptr) return base::Errorf("no sending device {}", fromIn);
  if (client_.IsEmpty()) return base::NewError("no client device has logged in");
  const bool group = chat.Server == types::GroupChatServer;
  const bool own = s->PN().User == client_.User;
  const std::string id = opts.ID.empty() ? fmt::format("3AF{:017X}", ++nextID_) : opts.ID;

  binary::AttrMap attrs{{"id", id}, {"t", static_cast<int64_t>(UnixNow())}};
  const bool byLID = opts.FromLID && !s->LID().IsEmpty();
  const JID& primary = byLID ? s->LID() : s->PN();
  const JID alt = opts.NoAltAddress ? JID() : byLID ? s->PN() : s->LID();
  if (group) {
    attrs.Set("from", chat);
    attrs.Set("participant", primary);
    if (!alt.IsEmpty()) attrs.Set(byLID ? "participant_pn" : "participant_lid", alt);
  } else {
    attrs.Set("from", primary);
    if (opts.Peer) {
      attrs.Set("category", "peer");
    } else if (own) {
      attrs.Set("recipient", chat);
    } else if (!alt.IsEmpty()) {
      attrs.Set(byLID ? "sender_pn" : "sender_lid", alt);
    }
  }
  attrs.Set("type", opts.Type.empty() ? (message.has_reactionmessage() ? "reaction" : "text") : opts.Type);
  if (!opts.PushName.empty()) attrs.Set("notify", opts.PushName);

  Message pairwise = message;
  if (own && !group && !opts.Peer) {
    pairwise.Clear();
    pairwise.mutable_devicesentmessage()->set_destinationjid(chat.String());
    *pairwise.mutable_devicesentmessage()->mutable_message() = message;
  }
  auto encAttrs = [&](const std::string& type) {
    binary::AttrMap a{{"v", opts.Version}, {"type", type}};
    if (opts.Count != 0) a.Set("count", opts.Count);
    return a;
  };
  auto plaintextOf = [&](const Message& m) {
    if (opts.RawPlaintext) return *opts.RawPlaintext;
    std::string bytes;
    m.SerializeToString(&bytes);
    return Pad(std::move(bytes));
  };

  std::lock_guard<std::recursive_mutex> g(keys::SignalMutex());
  auto ensureSession = [&]() -> base::Error {
    if (s->HasSession(client_)) return nullptr;
    auto bundle = registry_.TakeBundle(client_);
    if (!bundle) return base::Errorf("the client device {} published no keys", client_);
    return s->ProcessBundle(client_, *bundle);
  };
  binary::Nodes children;
  Message content = pairwise;
  if (group) {
    const JID& keyOwner = byLID ? s->LID() : s->PN();
    const std::string groupText = chat.String();
    if (!s->distributed[groupText] && !opts.SkipDistribution) {
      auto skdm = s->Distribution(groupText, keyOwner);
      if (!skdm.ok()) return skdm.error();
      Message dist;
      dist.mutable_senderkeydistributionmessage()->set_groupid(groupText);
      dist.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(*skdm);
      if (base::Error err = ensureSession()) return err;
      std::string padded;
      dist.SerializeToString(&padded);
      auto enc = s->Encrypt(client_, Pad(std::move(padded)));
      if (!enc.ok()) return enc.error();
      children.push_back(Node("enc", encAttrs(enc->Type), binary::Bytes(std::move(enc->Bytes))));
      s->distributed[groupText] = true;
    }
    // Makes the key when this is the first message of the group (distribution skipped).
    if (auto made = s->Distribution(groupText, keyOwner); !made.ok()) return made.error();
    auto enc = s->EncryptGroup(groupText, keyOwner, plaintextOf(message));
    if (!enc.ok()) return enc.error();
    if (opts.Corrupt) Break(*enc);
    children.push_back(Node("enc", encAttrs("skmsg"), binary::Bytes(std::move(*enc))));
    auto dist = s->Distribution(groupText, keyOwner);
    if (dist.ok()) {
      content.mutable_senderkeydistributionmessage()->set_groupid(groupText);
      content.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(*dist);
    }
  } else {
    if (base::Error err = ensureSession()) return err;
    auto enc = s->Encrypt(client_, plaintextOf(pairwise));
    if (!enc.ok()) return enc.error();
    if (opts.Corrupt) {
      if (enc->Type == "pkmsg") {
        BreakPreKey(enc->Bytes);
      } else {
        Break(enc->Bytes);
      }
    }
    children.push_back(Node("enc", encAttrs(enc->Type), binary::Bytes(std::move(enc->Bytes))));
  }
  Node node("message", std::move(attrs), std::move(children));
  sent_[id] = Sent{s->PN(), chat, node, content, opts.AnswerRetries};
  if (base::Error err = DeliverLocked(node, id)) return err;
  return node;
}

base::Result<Node> PeerSenders::SendUnavailable(const JID& from, const JID& chat, const std::string& type,
                                                const PeerSendOptions& opts) {
  std::lock_guard lk(mu_);
  Sender* s = FindLocked(from);
  const JID sender = s ? s->PN() : from;
  const std::string id = opts.ID.empty() ? fmt::format("3AF{:017X}", ++nextID_) : opts.ID;
  binary::AttrMap attrs{{"id", id}, {"t", static_cast<int64_t>(UnixNow())}, {"type", "text"}};
  if (chat.Server == types::GroupChatServer) {
    attrs.Set("from", chat);
    attrs.Set("participant", sender);
  } else {
    attrs.Set("from", sender);
    if (!client_.IsEmpty() && sender.User == client_.User) attrs.Set("recipient", chat);
  }
  Node node("message", std::move(attrs), binary::MakeNodes(Node("unavailable", {{"type", type}})));
  if (base::Error err = DeliverLocked(node, id)) return err;
  return node;
}

base::Error PeerSenders::SendRaw(const Node& node) {
  std::lock_guard lk(mu_);
  return DeliverLocked(node, node.AttrGetter().OptionalString("id"));
}

base::Error PeerSenders::DeliverLocked(const Node& node, const std::string& id) {
  stanzas_.push_back(PeerStanza{id, node, false, std::nullopt});
  cv_.notify_all();
  // Offline: it waits for the next login.
  if (auto st = conn_.lock()) (void)st->SendNode(node);
  return nullptr;
}

size_t PeerSenders::Redeliver() {
  std::lock_guard lk(mu_);
  auto st = conn_.lock();
  size_t n = 0;
  for (const PeerStanza& s : stanzas_) {
    if (s.Acknowledged) continue;
    n++;
    if (st) (void)st->SendNode(s.Node);
  }
  return n;
}

void PeerSenders::OnLogin(const std::shared_ptr<ServerConn::State>& st) {
  std::optional<JID> device;
  {
    std::lock_guard lk(st->nodesMu);
    device = st->device;
  }
  if (!device) return;
  const JID lid = registry_.LoginLID(*device).value_or(JID{});
  {
    std::lock_guard lk(mu_);
    if (!SameAddress(client_, *device)) {
      // A different client device has its own sessions and sender keys to be built.
      for (auto& s : senders_) {
        s->ForgetSessions();
        s->distributed.clear();
      }
    }
    client_ = *device;
    clientLID_ = lid;
    conn_ = st;
  }
  (void)Redeliver();
}

void PeerSenders::OnClientNode(const Node& node) {
  std::lock_guard lk(mu_);
  fromClient_.push_back(node);
  auto ag = node.AttrGetter();
  const std::string id = ag.OptionalString("id");
  const std::string type = ag.OptionalString("type");
  if (node.Tag == "receipt" && type == "retry") {
    AnswerRetryLocked(node);
  } else if (node.Tag == "receipt" || (node.Tag == "ack" && (ag.OptionalString("class") == "message" ||
                                                             ag.OptionalString("class") == "notification"))) {
    for (PeerStanza& s : stanzas_) {
      if (s.Acknowledged || s.ID != id) continue;
      s.Acknowledged = true;
      s.AckedBy = node;
      break;
    }
  }
  cv_.notify_all();
}

void PeerSenders::AnswerRetryLocked(const Node& receipt) {
  auto retry = receipt.GetOptionalChildByTag("retry");
  if (!retry.ok) return;
  auto rag = retry.node.AttrGetter();
  const std::string id = rag.OptionalString("id");
  const int64_t count = rag.OptionalInt("count");
  auto it = sent_.find(id);
  if (it == sent_.end() || !it->second.answerRetries) return;
  Sender* s = FindLocked(it->second.from);
  if (s == nullptr || client_.IsEmpty()) return;
  std::lock_guard<std::recursive_mutex> g(keys::SignalMutex());
  if (auto bundle = BundleOfRetry(receipt)) {
    if (s->ProcessBundle(client_, *bundle)) return;
  } else if (!s->HasSession(client_)) {
    return;
  }
  std::string bytes;
  it->second.content.SerializeToString(&bytes);
  auto enc = s->Encrypt(client_, Pad(std::move(bytes)));
  if (!enc.ok()) return;
  Node answer("message", it->second.node.Attrs,
              binary::MakeNodes(Node("enc", {{"v", 2}, {"type", enc->Type}, {"count", count}},
                                     binary::Bytes(std::move(enc->Bytes)))));
  retryAnswers_.push_back(answer);
  (void)DeliverLocked(answer, id);
}

void PeerSenders::OnClientMessage(const Node& node) {
  std::lock_guard lk(mu_);
  if (client_.IsEmpty()) return;
  const std::string id = node.AttrGetter().OptionalString("id");
  std::vector<std::pair<JID, const Node*>> parts;
  if (auto list = node.GetOptionalChildByTag("participants"); list.ok) {
    for (const Node& to : list.node.GetChildren()) {
      auto enc = to.GetOptionalChildByTag("enc");
      if (enc.ok) parts.emplace_back(to.AttrGetter().OptionalJIDOrEmpty("jid"), &enc.node);
    }
  } else if (auto enc = node.GetOptionalChildByTag("enc"); enc.ok) {
    // A retry answer in a group names the one device it is for as participant.
    auto ag = node.AttrGetter();
    JID device = ag.OptionalJIDOrEmpty("participant");
    if (device.IsEmpty()) device = ag.OptionalJIDOrEmpty("to");
    parts.emplace_back(device, &enc.node);
  }
  for (const auto& [device, enc] : parts) {
    Sender* s = FindLocked(device);
    if (s == nullptr || enc->AttrGetter().OptionalString("type") != "msg") continue;
    auto bytes = ContentOf(*enc);
    if (!bytes) continue;
    std::lock_guard<std::recursive_mutex> g(keys::SignalMutex());
    auto plain = s->Decrypt(client_, "msg", *bytes);
    if (!plain.ok()) continue;
    const size_t n = plain->empty() ? 0 : static_cast<uint8_t>(plain->back());
    Message m;
    if (n > 0 && n <= plain->size() && m.ParseFromString(plain->substr(0, plain->size() - n))) {
      clientMessages_.push_back(ClientMessage{s->PN(), id, std::move(m)});
    }
  }
}

std::vector<ClientMessage> PeerSenders::FromClientMessages() const {
  std::lock_guard lk(mu_);
  return clientMessages_;
}

std::vector<PeerStanza> PeerSenders::Stanzas() const {
  std::lock_guard lk(mu_);
  return stanzas_;
}

std::vector<Node> PeerSenders::Acks() const {
  std::lock_guard lk(mu_);
  std::vector<Node> out;
  for (const Node& n : fromClient_)
    if (n.Tag == "ack") out.push_back(n);
  return out;
}

std::vector<Node> PeerSenders::Receipts() const {
  std::lock_guard lk(mu_);
  std::vector<Node> out;
  for (const Node& n : fromClient_)
    if (n.Tag == "receipt") out.push_back(n);
  return out;
}

std::vector<Node> PeerSenders::RetryAnswers() const {
  std::lock_guard lk(mu_);
  return retryAnswers_;
}

base::Result<Node> PeerSenders::WaitAcknowledged(const base::Context& ctx, const std::string& id) {
  std::optional<Node> found;
  std::unique_lock lk(mu_);
  base::Error err = ctx.Wait(lk, cv_, [&] {
    for (const PeerStanza& s : stanzas_) {
      if (s.ID == id && s.Acknowledged) {
        found = s.AckedBy;
        return true;
      }
    }
    return false;
  });
  if (err) return err;
  return *found;
}

base::Result<Node> PeerSenders::WaitFromClient(const base::Context& ctx,
                                               const std::function<bool(const Node&)>& pred) {
  std::optional<Node> found;
  std::unique_lock lk(mu_);
  base::Error err = ctx.Wait(lk, cv_, [&] {
    for (const Node& n : fromClient_) {
      if (pred(n)) {
        found = n;
        return true;
      }
    }
    return false;
  });
  if (err) return err;
  return *found;
}

}  // namespace orvane::testservice
