// Sending devices of the test service: in-memory Signal stores, the stanzas they send to the
// client, redelivery and retry answers.
#include "test/testservice/peersend.hpp"

#include <openssl/rand.h>
#include <signal/group_cipher.h>
#include <signal/group_session_builder.h>
#include <signal/protocol.h>
#include <signal/session_builder.h>
#include <signal/session_cipher.h>
#include <signal/session_pre_key.h>
#include <signal/signal_protocol.h>

#include <cstring>

#include "orvane/binary/attrs.hpp"
#include "orvane/util/keys/signal_context.hpp"
#include "test/testservice/conn.hpp"
#include "test/testservice/mediacrypt.hpp"
#include "test/testservice/mediahost.hpp"

namespace orvane::testservice {

using binary::Node;
using types::JID;
using WAWebProtobufsE2E::Message;

namespace {

bool SameAddress(const JID& a, const JID& b) {
  return !a.IsEmpty() && a.User == b.User && a.Device == b.Device && a.Server == b.Server;
}

std::string AddressText(const signal_protocol_address* a) {
  return std::string(a->name, a->name_len) + ":" + std::to_string(a->device_id);
}

std::string SenderKeyText(const signal_protocol_sender_key_name* n) {
  return std::string(n->group_id, n->group_id_len) + "|" + AddressText(&n->sender);
}

std::string FromBuffer(const signal_buffer* b) {
  return std::string(reinterpret_cast<const char*>(signal_buffer_const_data(b)), signal_buffer_len(b));
}

ec_public_key* PublicKey(const keys::Key& k) {
  uint8_t pub[33];
  pub[0] = keys::DjbType;
  std::memcpy(pub + 1, k.data(), 32);
  ec_public_key* out = nullptr;
  if (curve_decode_point(&out, pub, sizeof pub, keys::SignalContext()) != 0) return nullptr;
  return out;
}

std::string Pad(std::string plaintext) {
  uint8_t r = 0;
  RAND_bytes(&r, 1);
  uint8_t n = r & 0x0F;
  if (n == 0) n = 15;
  plaintext.append(n, static_cast<char>(n));
  return plaintext;
}

base::Error SignalFailure(const char* what, int rc) { return base::Errorf("{}: signal error {}", what, rc); }

std::optional<std::string_view> ContentOf(const Node& n) {
  if (const auto* b = n.Content.Get<binary::Bytes>()) return b->view();
  if (const auto* t = n.Content.Get<binary::Text>()) return t->view();
  return std::nullopt;
}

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

}  // namespace

// One sending device and its in-memory Signal store. Touched only under PeerSenders::mu_.
struct PeerSenders::Sender {
  JID pn;
  JID lid;
  keys::KeyPair identity;
  uint32_t registrationID = 0;
  std::map<std::string, std::string> sessions;
  std::map<std::string, std::string> senderKeys;
  // Groups whose sender key the client device already got, by group text.
  std::map<std::string, bool> distributed;
  signal_protocol_store_context* store = nullptr;

  bool Is(const JID& jid) const { return SameAddress(pn, jid) || SameAddress(lid, jid); }
  void MakeStore();
  ~Sender() {
    if (store) signal_protocol_store_context_destroy(store);
  }
};

namespace {

PeerSenders::Sender* S(void* ud) { return static_cast<PeerSenders::Sender*>(ud); }

int LoadSession(signal_buffer** record, signal_buffer** user_record, const signal_protocol_address* a, void* ud) {
  if (user_record) *user_record = nullptr;
  auto it = S(ud)->sessions.find(AddressText(a));
  if (it == S(ud)->sessions.end()) return 0;
  *record = signal_buffer_create(reinterpret_cast<const uint8_t*>(it->second.data()), it->second.size());
  return 1;
}
int SubDeviceSessions(signal_int_list** sessions, const char*, size_t, void*) {
  *sessions = signal_int_list_alloc();
  return 0;
}
int StoreSession(const signal_protocol_address* a, uint8_t* rec, size_t len, uint8_t*, size_t, void* ud) {
  S(ud)->sessions[AddressText(a)] = std::string(reinterpret_cast<const char*>(rec), len);
  return 0;
}
int ContainsSession(const signal_protocol_address* a, void* ud) { return S(ud)->sessions.count(AddressText(a)) ? 1 : 0; }
int DeleteSession(const signal_protocol_address* a, void* ud) {
  S(ud)->sessions.erase(AddressText(a));
  return 0;
}
int DeleteAllSessions(const char*, size_t, void*) { return 0; }
// Senders never receive pkmsg, so they hold no pre-keys.
int LoadPreKey(signal_buffer**, uint32_t, void*) { return SG_ERR_INVALID_KEY_ID; }
int StorePreKey(uint32_t, uint8_t*, size_t, void*) { return SG_ERR_UNKNOWN; }
int ContainsPreKey(uint32_t, void*) { return 0; }
int RemovePreKey(uint32_t, void*) { return 0; }
int LoadSignedPreKey(signal_buffer**, uint32_t, void*) { return SG_ERR_INVALID_KEY_ID; }
int StoreSignedPreKey(uint32_t, uint8_t*, size_t, void*) { return SG_ERR_UNKNOWN; }
int ContainsSignedPreKey(uint32_t, void*) { return 0; }
int RemoveSignedPreKey(uint32_t, void*) { return 0; }
int GetIdentityKeyPair(signal_buffer** pub, signal_buffer** priv, void* ud) {
  const keys::KeyPair& kp = S(ud)->identity;
  uint8_t p[33];
  p[0] = keys::DjbType;
  std::memcpy(p + 1, kp.Pub.data(), 32);
  *pub = signal_buffer_create(p, sizeof p);
  *priv = signal_buffer_create(kp.Priv.data(), kp.Priv.size());
  return SG_SUCCESS;
}
int GetRegistrationID(void* ud, uint32_t* id) {
  *id = S(ud)->registrationID;
  return SG_SUCCESS;
}
int SaveIdentity(const signal_protocol_address*, uint8_t*, size_t, void*) { return 0; }
int IsTrustedIdentity(const signal_protocol_address*, uint8_t*, size_t, void*) { return 1; }
int StoreSenderKey(const signal_protocol_sender_key_name* n, uint8_t* rec, size_t len, uint8_t*, size_t, void* ud) {
  S(ud)->senderKeys[SenderKeyText(n)] = std::string(reinterpret_cast<const char*>(rec), len);
  return 0;
}
int LoadSenderKey(signal_buffer** record, signal_buffer** user_record, const signal_protocol_sender_key_name* n,
                  void* ud) {
  if (user_record) *user_record = nullptr;
  auto it = S(ud)->senderKeys.find(SenderKeyText(n));
  if (it == S(ud)->senderKeys.end()) return 0;
  *record = signal_buffer_create(reinterpret_cast<const uint8_t*>(it->second.data()), it->second.size());
  return 1;
}

signal_protocol_address AddressOf(const JID& jid, const std::string& name) {
  return signal_protocol_address{name.c_str(), name.size(), static_cast<int32_t>(jid.Device)};
}

base::Error ProcessBundle(PeerSenders::Sender& s, const JID& to, const DeviceKeys& k) {
  const std::string name = to.SignalAddressUser();
  signal_protocol_address addr = AddressOf(to, name);
  ec_public_key* identity = PublicKey(k.Identity);
  ec_public_key* signedKey = PublicKey(k.Signed.Public);
  ec_public_key* preKey = k.OneTime.empty() ? nullptr : PublicKey(k.OneTime[0].Public);
  session_pre_key_bundle* bundle = nullptr;
  int rc = SG_ERR_INVALID_KEY;
  if (identity && signedKey) {
    rc = session_pre_key_bundle_create(&bundle, k.RegistrationID, static_cast<int>(to.Device),
                                       k.OneTime.empty() ? 0 : k.OneTime[0].ID, preKey, k.Signed.ID, signedKey,
                                       k.Signed.Signature.data(), k.Signed.Signature.size(), identity);
  }
  if (identity) SIGNAL_UNREF(identity);
  if (signedKey) SIGNAL_UNREF(signedKey);
  if (preKey) SIGNAL_UNREF(preKey);
  if (rc < 0) return SignalFailure("make bundle", rc);
  session_builder* builder = nullptr;
  rc = session_builder_create(&builder, s.store, &addr, keys::SignalContext());
  if (rc >= 0) {
    rc = session_builder_process_pre_key_bundle(builder, bundle);
    session_builder_free(builder);
  }
  SIGNAL_UNREF(bundle);
  return rc < 0 ? SignalFailure("process bundle", rc) : nullptr;
}

struct Cipher {
  std::string type;
  std::string bytes;
};

base::Result<Cipher> EncryptPairwise(PeerSenders::Sender& s, const JID& to, const std::string& padded) {
  const std::string name = to.SignalAddressUser();
  signal_protocol_address addr = AddressOf(to, name);
  session_cipher* cipher = nullptr;
  int rc = session_cipher_create(&cipher, s.store, &addr, keys::SignalContext());
  if (rc < 0) return SignalFailure("create cipher", rc);
  ciphertext_message* msg = nullptr;
  rc = session_cipher_encrypt(cipher, reinterpret_cast<const uint8_t*>(padded.data()), padded.size(), &msg);
  session_cipher_free(cipher);
  if (rc < 0) return SignalFailure("encrypt", rc);
  Cipher out{ciphertext_message_get_type(msg) == CIPHERTEXT_PREKEY_TYPE ? "pkmsg" : "msg",
             FromBuffer(ciphertext_message_get_serialized(msg))};
  SIGNAL_UNREF(msg);
  return out;
}

// The sender key name of the sender in a group: the address the client names it by.
struct KeyName {
  std::string group;
  std::string user;
  signal_protocol_sender_key_name name;
  KeyName(const JID& g, const JID& sender) : group(g.String()), user(sender.SignalAddressUser()) {
    name = signal_protocol_sender_key_name{group.c_str(), group.size(), AddressOf(sender, user)};
  }
};

base::Result<std::string> Distribution(PeerSenders::Sender& s, const KeyName& k) {
  group_session_builder* builder = nullptr;
  sender_key_distribution_message* msg = nullptr;
  int rc = group_session_builder_create(&builder, s.store, keys::SignalContext());
  if (rc >= 0) {
    rc = group_session_builder_create_session(builder, &msg, &k.name);
    group_session_builder_free(builder);
  }
  if (rc < 0) return SignalFailure("create sender key", rc);
  std::string out = FromBuffer(ciphertext_message_get_serialized(reinterpret_cast<ciphertext_message*>(msg)));
  SIGNAL_UNREF(msg);
  return out;
}

base::Result<std::string> EncryptGroup(PeerSenders::Sender& s, const KeyName& k, const std::string& padded) {
  group_cipher* cipher = nullptr;
  int rc = group_cipher_create(&cipher, s.store, &k.name, keys::SignalContext());
  if (rc < 0) return SignalFailure("create group cipher", rc);
  ciphertext_message* msg = nullptr;
  rc = group_cipher_encrypt(cipher, reinterpret_cast<const uint8_t*>(padded.data()), padded.size(), &msg);
  group_cipher_free(cipher);
  if (rc < 0) return SignalFailure("group encrypt", rc);
  std::string out = FromBuffer(ciphertext_message_get_serialized(msg));
  SIGNAL_UNREF(msg);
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

void PeerSenders::Sender::MakeStore() {
  signal_protocol_store_context_create(&store, keys::SignalContext());
  signal_protocol_session_store ss{LoadSession, SubDeviceSessions, StoreSession, ContainsSession,
                                   DeleteSession, DeleteAllSessions, nullptr, this};
  signal_protocol_store_context_set_session_store(store, &ss);
  signal_protocol_pre_key_store ps{LoadPreKey, StorePreKey, ContainsPreKey, RemovePreKey, nullptr, this};
  signal_protocol_store_context_set_pre_key_store(store, &ps);
  signal_protocol_signed_pre_key_store sps{LoadSignedPreKey, StoreSignedPreKey, ContainsSignedPreKey,
                                           RemoveSignedPreKey, nullptr, this};
  signal_protocol_store_context_set_signed_pre_key_store(store, &sps);
  signal_protocol_identity_key_store is{GetIdentityKeyPair, GetRegistrationID, SaveIdentity, IsTrustedIdentity,
                                        nullptr, this};
  signal_protocol_store_context_set_identity_key_store(store, &is);
  signal_protocol_sender_key_store sks{StoreSenderKey, LoadSenderKey, nullptr, this};
  signal_protocol_store_context_set_sender_key_store(store, &sks);
}

PeerSenders::PeerSenders(Registry& registry) : registry_(registry) {}
PeerSenders::~PeerSenders() = default;

void PeerSenders::AddSender(const JID& pn, const JID& lid) {
  auto s = std::make_unique<Sender>();
  s->pn = pn;
  s->lid = lid;
  s->identity = keys::NewKeyPair();
  uint16_t r = 0;
  RAND_bytes(reinterpret_cast<uint8_t*>(&r), sizeof r);
  s->registrationID = (r & 0x3FFF) + 1;
  s->MakeStore();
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
  const bool own = s->pn.User == client_.User;
  const std::string id = opts.ID.empty() ? fmt::format("3AF{:017X}", ++nextID_) : opts.ID;

  binary::AttrMap attrs{{"id", id}, {"t", static_cast<int64_t>(UnixNow())}};
  const bool byLID = opts.FromLID && !s->lid.IsEmpty();
  const JID& primary = byLID ? s->lid : s->pn;
  const JID& alt = byLID ? s->pn : s->lid;
  if (group) {
    attrs.Set("from", chat);
    attrs.Set("participant", primary);
    if (!alt.IsEmpty()) attrs.Set(byLID ? "participant_pn" : "participant_lid", alt);
  } else {
    attrs.Set("from", primary);
    if (own) {
      attrs.Set("recipient", chat);
    } else if (!alt.IsEmpty()) {
      attrs.Set(byLID ? "sender_pn" : "sender_lid", alt);
    }
  }
  attrs.Set("type", opts.Type.empty() ? (message.has_reactionmessage() ? "reaction" : "text") : opts.Type);
  if (!opts.PushName.empty()) attrs.Set("notify", opts.PushName);

  Message pairwise = message;
  if (own && !group) {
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
  const std::string clientName = client_.SignalAddressUser();
  signal_protocol_address clientAddr = AddressOf(client_, clientName);
  auto ensureSession = [&]() -> base::Error {
    if (signal_protocol_session_contains_session(s->store, &clientAddr) == 1) return nullptr;
    auto bundle = registry_.TakeBundle(client_);
    if (!bundle) return base::Errorf("the client device {} published no keys", client_);
    return ProcessBundle(*s, client_, *bundle);
  };
  binary::Nodes children;
  Message content = pairwise;
  if (group) {
    KeyName key(chat, byLID ? s->lid : s->pn);
    const std::string groupText = chat.String();
    if (!s->distributed[groupText] && !opts.SkipDistribution) {
      auto skdm = Distribution(*s, key);
      if (!skdm.ok()) return skdm.error();
      Message dist;
      dist.mutable_senderkeydistributionmessage()->set_groupid(groupText);
      dist.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(*skdm);
      if (base::Error err = ensureSession()) return err;
      std::string padded;
      dist.SerializeToString(&padded);
      auto enc = EncryptPairwise(*s, client_, Pad(std::move(padded)));
      if (!enc.ok()) return enc.error();
      children.push_back(Node("enc", encAttrs(enc->type), binary::Bytes(std::move(enc->bytes))));
      s->distributed[groupText] = true;
    }
    // Makes the key when this is the first message of the group (distribution skipped).
    if (auto made = Distribution(*s, key); !made.ok()) return made.error();
    auto enc = EncryptGroup(*s, key, plaintextOf(message));
    if (!enc.ok()) return enc.error();
    if (opts.Corrupt) Break(*enc);
    children.push_back(Node("enc", encAttrs("skmsg"), binary::Bytes(std::move(*enc))));
    auto dist = Distribution(*s, key);
    if (dist.ok()) {
      content.mutable_senderkeydistributionmessage()->set_groupid(groupText);
      content.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(*dist);
    }
  } else {
    if (base::Error err = ensureSession()) return err;
    auto enc = EncryptPairwise(*s, client_, plaintextOf(pairwise));
    if (!enc.ok()) return enc.error();
    if (opts.Corrupt) {
      if (enc->type == "pkmsg") {
        BreakPreKey(enc->bytes);
      } else {
        Break(enc->bytes);
      }
    }
    children.push_back(Node("enc", encAttrs(enc->type), binary::Bytes(std::move(enc->bytes))));
  }
  Node node("message", std::move(attrs), std::move(children));
  sent_[id] = Sent{s->pn, chat, node, content, opts.AnswerRetries};
  if (base::Error err = DeliverLocked(node, id)) return err;
  return node;
}

base::Result<Node> PeerSenders::SendUnavailable(const JID& from, const JID& chat, const std::string& type,
                                                const PeerSendOptions& opts) {
  std::lock_guard lk(mu_);
  Sender* s = FindLocked(from);
  const JID sender = s ? s->pn : from;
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
        s->sessions.clear();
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
  } else if (node.Tag == "receipt" || (node.Tag == "ack" && ag.OptionalString("class") == "message")) {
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
    if (ProcessBundle(*s, client_, *bundle)) return;
  } else {
    const std::string clientName = client_.SignalAddressUser();
    signal_protocol_address clientAddr = AddressOf(client_, clientName);
    if (signal_protocol_session_contains_session(s->store, &clientAddr) != 1) return;
  }
  std::string bytes;
  it->second.content.SerializeToString(&bytes);
  auto enc = EncryptPairwise(*s, client_, Pad(std::move(bytes)));
  if (!enc.ok()) return;
  Node answer("message", it->second.node.Attrs,
              binary::MakeNodes(Node("enc", {{"v", 2}, {"type", enc->type}, {"count", count}},
                                     binary::Bytes(std::move(enc->bytes)))));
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
    const std::string name = client_.SignalAddressUser();
    signal_protocol_address addr = AddressOf(client_, name);
    session_cipher* cipher = nullptr;
    if (session_cipher_create(&cipher, s->store, &addr, keys::SignalContext()) < 0) continue;
    signal_message* msg = nullptr;
    signal_buffer* out = nullptr;
    int rc = signal_message_deserialize(&msg, reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size(),
                                        keys::SignalContext());
    if (rc >= 0) {
      rc = session_cipher_decrypt_signal_message(cipher, msg, nullptr, &out);
      SIGNAL_UNREF(msg);
    }
    session_cipher_free(cipher);
    if (rc < 0) continue;
    std::string plain = FromBuffer(out);
    signal_buffer_free(out);
    const auto n = plain.empty() ? 0 : static_cast<uint8_t>(plain.back());
    Message m;
    if (n > 0 && n <= plain.size() && m.ParseFromString(plain.substr(0, plain.size() - n))) {
      clientMessages_.push_back(ClientMessage{s->pn, id, std::move(m)});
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
