// The service's peer devices: in-memory Signal stores, decryption of what the client sends, the
// message acknowledgement and encryption towards the client.
#include "test/testservice/peer.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <signal/group_cipher.h>
#include <signal/group_session_builder.h>
#include <signal/protocol.h>
#include <signal/session_builder.h>
#include <signal/session_cipher.h>
#include <signal/session_pre_key.h>
#include <signal/signal_protocol.h>

#include <algorithm>
#include <cstring>

#include "orvane/binary/attrs.hpp"
#include "orvane/util/keys/signal_context.hpp"
#include "test/testservice/conn.hpp"
#include "test/testservice/world.hpp"

namespace orvane::testservice {

using binary::Node;
using types::JID;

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

int ToBuffer(const std::string& bytes, signal_buffer** out) {
  *out = signal_buffer_create(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return *out ? SG_SUCCESS : SG_ERR_NOMEM;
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

ec_key_pair* KeyPair(const keys::KeyPair& kp) {
  ec_public_key* pub = PublicKey(kp.Pub);
  ec_private_key* priv = nullptr;
  ec_key_pair* pair = nullptr;
  if (pub && curve_decode_private_point(&priv, kp.Priv.data(), kp.Priv.size(), keys::SignalContext()) == 0) {
    ec_key_pair_create(&pair, pub, priv);
  }
  if (pub) SIGNAL_UNREF(pub);
  if (priv) SIGNAL_UNREF(priv);
  return pair;
}

// The receiving side of the padding: 1 to 15 bytes, each equal to their count.
base::Result<std::string> Unpad(std::string plaintext) {
  if (plaintext.empty()) return base::NewError("empty plaintext");
  const auto n = static_cast<uint8_t>(plaintext.back());
  if (n == 0 || n > 15 || n > plaintext.size()) return base::Errorf("bad padding length {}", n);
  for (size_t i = plaintext.size() - n; i < plaintext.size(); i++) {
    if (static_cast<uint8_t>(plaintext[i]) != n) return base::NewError("bad padding bytes");
  }
  plaintext.resize(plaintext.size() - n);
  return plaintext;
}

std::string Pad(std::string plaintext) {
  uint8_t r = 0;
  RAND_bytes(&r, 1);
  uint8_t n = r & 0x0F;
  if (n == 0) n = 15;
  plaintext.append(n, static_cast<char>(n));
  return plaintext;
}

uint32_t RandomRegistrationID() {
  uint16_t r = 0;
  RAND_bytes(reinterpret_cast<uint8_t*>(&r), sizeof r);
  return (r & 0x3FFF) + 1;
}

}  // namespace

std::string ParticipantHash(const std::vector<JID>& devices) {
  std::vector<std::string> texts;
  for (const JID& d : devices) texts.push_back(d.ADString());
  std::sort(texts.begin(), texts.end());
  std::string joined;
  for (const auto& t : texts) joined += t;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  unsigned char b64[9];
  EVP_EncodeBlock(b64, digest, 6);
  return "2:" + std::string(reinterpret_cast<const char*>(b64), 8);
}

// One peer device: its keys and its in-memory Signal store. Touched only under Peers::mu_.
struct Peers::Device {
  JID pn;
  JID lid;
  keys::KeyPair identity;
  uint32_t registrationID = 0;
  keys::PreKey signedPreKey;
  std::map<uint32_t, keys::PreKey> oneTime;
  std::map<std::string, std::string> sessions;
  std::map<std::string, std::string> identities;
  std::map<std::string, std::string> senderKeys;
  signal_protocol_store_context* store = nullptr;

  bool Is(const JID& jid) const { return SameAddress(pn, jid) || SameAddress(lid, jid); }

  void MakeStore();
  ~Device() {
    if (store) signal_protocol_store_context_destroy(store);
  }
};

namespace {

Peers::Device* Dev(void* ud) { return static_cast<Peers::Device*>(ud); }

int LoadSession(signal_buffer** record, signal_buffer** user_record, const signal_protocol_address* a,
                void* ud) {
  if (user_record) *user_record = nullptr;
  auto it = Dev(ud)->sessions.find(AddressText(a));
  if (it == Dev(ud)->sessions.end()) return 0;
  int rc = ToBuffer(it->second, record);
  return rc < 0 ? rc : 1;
}
int SubDeviceSessions(signal_int_list** sessions, const char*, size_t, void*) {
  *sessions = signal_int_list_alloc();
  return 0;
}
int StoreSession(const signal_protocol_address* a, uint8_t* rec, size_t len, uint8_t*, size_t, void* ud) {
  Dev(ud)->sessions[AddressText(a)] = std::string(reinterpret_cast<const char*>(rec), len);
  return 0;
}
int ContainsSession(const signal_protocol_address* a, void* ud) {
  return Dev(ud)->sessions.count(AddressText(a)) ? 1 : 0;
}
int DeleteSession(const signal_protocol_address* a, void* ud) {
  Dev(ud)->sessions.erase(AddressText(a));
  return 0;
}
int DeleteAllSessions(const char*, size_t, void*) { return 0; }

int LoadPreKey(signal_buffer** record, uint32_t id, void* ud) {
  auto it = Dev(ud)->oneTime.find(id);
  if (it == Dev(ud)->oneTime.end()) return SG_ERR_INVALID_KEY_ID;
  ec_key_pair* pair = KeyPair(it->second.Pair);
  if (!pair) return SG_ERR_INVALID_KEY;
  session_pre_key* pk = nullptr;
  int rc = session_pre_key_create(&pk, id, pair);
  SIGNAL_UNREF(pair);
  if (rc < 0) return rc;
  rc = session_pre_key_serialize(record, pk);
  SIGNAL_UNREF(pk);
  return rc;
}
int StorePreKey(uint32_t, uint8_t*, size_t, void*) { return SG_ERR_UNKNOWN; }
int ContainsPreKey(uint32_t id, void* ud) { return Dev(ud)->oneTime.count(id) ? 1 : 0; }
int RemovePreKey(uint32_t id, void* ud) {
  Dev(ud)->oneTime.erase(id);
  return 0;
}

int LoadSignedPreKey(signal_buffer** record, uint32_t id, void* ud) {
  const keys::PreKey& spk = Dev(ud)->signedPreKey;
  if (id != spk.KeyID || !spk.Sig) return SG_ERR_INVALID_KEY_ID;
  ec_key_pair* pair = KeyPair(spk.Pair);
  if (!pair) return SG_ERR_INVALID_KEY;
  session_signed_pre_key* sk = nullptr;
  int rc = session_signed_pre_key_create(&sk, id, 0, pair, spk.Sig->data(), spk.Sig->size());
  SIGNAL_UNREF(pair);
  if (rc < 0) return rc;
  rc = session_signed_pre_key_serialize(record, sk);
  SIGNAL_UNREF(sk);
  return rc;
}
int StoreSignedPreKey(uint32_t, uint8_t*, size_t, void*) { return SG_ERR_UNKNOWN; }
int ContainsSignedPreKey(uint32_t id, void* ud) { return Dev(ud)->signedPreKey.KeyID == id ? 1 : 0; }
int RemoveSignedPreKey(uint32_t, void*) { return SG_ERR_UNKNOWN; }

int GetIdentityKeyPair(signal_buffer** pub, signal_buffer** priv, void* ud) {
  const keys::KeyPair& kp = Dev(ud)->identity;
  uint8_t p[33];
  p[0] = keys::DjbType;
  std::memcpy(p + 1, kp.Pub.data(), 32);
  *pub = signal_buffer_create(p, sizeof p);
  *priv = signal_buffer_create(kp.Priv.data(), kp.Priv.size());
  return SG_SUCCESS;
}
int GetRegistrationID(void* ud, uint32_t* id) {
  *id = Dev(ud)->registrationID;
  return SG_SUCCESS;
}
int SaveIdentity(const signal_protocol_address* a, uint8_t* key, size_t len, void* ud) {
  Dev(ud)->identities[AddressText(a)] = std::string(reinterpret_cast<const char*>(key), len);
  return 0;
}
// A phone trusts whoever the service vouches for; key changes are not what these peers test.
int IsTrustedIdentity(const signal_protocol_address*, uint8_t*, size_t, void*) { return 1; }

int StoreSenderKey(const signal_protocol_sender_key_name* n, uint8_t* rec, size_t len, uint8_t*, size_t,
                   void* ud) {
  Dev(ud)->senderKeys[SenderKeyText(n)] = std::string(reinterpret_cast<const char*>(rec), len);
  return 0;
}
int LoadSenderKey(signal_buffer** record, signal_buffer** user_record,
                  const signal_protocol_sender_key_name* n, void* ud) {
  if (user_record) *user_record = nullptr;
  auto it = Dev(ud)->senderKeys.find(SenderKeyText(n));
  if (it == Dev(ud)->senderKeys.end()) return 0;
  int rc = ToBuffer(it->second, record);
  return rc < 0 ? rc : 1;
}

// The library's address of a device; name points into `name`, which must outlive it.
signal_protocol_address AddressOf(const JID& jid, const std::string& name) {
  return signal_protocol_address{name.c_str(), name.size(), static_cast<int32_t>(jid.Device)};
}

base::Error SignalFailure(const char* what, int rc) { return base::Errorf("{}: signal error {}", what, rc); }

// Decrypts a pairwise ciphertext from `from` on the device's store.
base::Result<std::string> DecryptPairwise(Peers::Device& d, const JID& from, const std::string& type,
                                          const std::string& bytes) {
  const std::string name = from.SignalAddressUser();
  signal_protocol_address addr = AddressOf(from, name);
  session_cipher* cipher = nullptr;
  int rc = session_cipher_create(&cipher, d.store, &addr, keys::SignalContext());
  if (rc < 0) return SignalFailure("create cipher", rc);
  signal_buffer* out = nullptr;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  if (type == "pkmsg") {
    pre_key_signal_message* msg = nullptr;
    rc = pre_key_signal_message_deserialize(&msg, data, bytes.size(), keys::SignalContext());
    if (rc >= 0) {
      rc = session_cipher_decrypt_pre_key_signal_message(cipher, msg, nullptr, &out);
      SIGNAL_UNREF(msg);
    }
  } else if (type == "msg") {
    signal_message* msg = nullptr;
    rc = signal_message_deserialize(&msg, data, bytes.size(), keys::SignalContext());
    if (rc >= 0) {
      rc = session_cipher_decrypt_signal_message(cipher, msg, nullptr, &out);
      SIGNAL_UNREF(msg);
    }
  } else {
    session_cipher_free(cipher);
    return base::Errorf("unknown enc type {}", type);
  }
  session_cipher_free(cipher);
  if (rc < 0) return SignalFailure("decrypt", rc);
  std::string plain = FromBuffer(out);
  signal_buffer_free(out);
  return plain;
}

base::Error ProcessDistribution(Peers::Device& d, const std::string& group, const JID& from,
                                const std::string& bytes) {
  const std::string name = from.SignalAddressUser();
  signal_protocol_sender_key_name skn{group.c_str(), group.size(), AddressOf(from, name)};
  sender_key_distribution_message* msg = nullptr;
  int rc = sender_key_distribution_message_deserialize(&msg, reinterpret_cast<const uint8_t*>(bytes.data()),
                                                       bytes.size(), keys::SignalContext());
  if (rc < 0) return SignalFailure("read distribution", rc);
  group_session_builder* builder = nullptr;
  rc = group_session_builder_create(&builder, d.store, keys::SignalContext());
  if (rc >= 0) {
    rc = group_session_builder_process_session(builder, &skn, msg);
    group_session_builder_free(builder);
  }
  SIGNAL_UNREF(msg);
  return rc < 0 ? SignalFailure("process distribution", rc) : nullptr;
}

base::Result<std::string> DecryptGroup(Peers::Device& d, const std::string& group, const JID& from,
                                       const std::string& bytes) {
  const std::string name = from.SignalAddressUser();
  signal_protocol_sender_key_name skn{group.c_str(), group.size(), AddressOf(from, name)};
  group_cipher* cipher = nullptr;
  int rc = group_cipher_create(&cipher, d.store, &skn, keys::SignalContext());
  if (rc < 0) return SignalFailure("create group cipher", rc);
  sender_key_message* msg = nullptr;
  rc = sender_key_message_deserialize(&msg, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                      keys::SignalContext());
  signal_buffer* out = nullptr;
  if (rc >= 0) {
    rc = group_cipher_decrypt(cipher, msg, nullptr, &out);
    SIGNAL_UNREF(msg);
  }
  group_cipher_free(cipher);
  if (rc < 0) return SignalFailure("group decrypt", rc);
  std::string plain = FromBuffer(out);
  signal_buffer_free(out);
  return plain;
}

std::string ContentBytes(const Node& n) {
  if (const auto* b = n.Content.Get<binary::Bytes>()) return std::string(b->view());
  if (const auto* t = n.Content.Get<binary::Text>()) return std::string(t->view());
  return {};
}

}  // namespace

void Peers::Device::MakeStore() {
  signal_protocol_store_context_create(&store, keys::SignalContext());
  signal_protocol_session_store ss{LoadSession,   SubDeviceSessions, StoreSession, ContainsSession,
                                   DeleteSession, DeleteAllSessions, nullptr,      this};
  signal_protocol_store_context_set_session_store(store, &ss);
  signal_protocol_pre_key_store ps{LoadPreKey, StorePreKey, ContainsPreKey, RemovePreKey, nullptr, this};
  signal_protocol_store_context_set_pre_key_store(store, &ps);
  signal_protocol_signed_pre_key_store sps{LoadSignedPreKey,   StoreSignedPreKey, ContainsSignedPreKey,
                                           RemoveSignedPreKey, nullptr,           this};
  signal_protocol_store_context_set_signed_pre_key_store(store, &sps);
  signal_protocol_identity_key_store is{GetIdentityKeyPair, GetRegistrationID, SaveIdentity,
                                        IsTrustedIdentity,  nullptr,           this};
  signal_protocol_store_context_set_identity_key_store(store, &is);
  signal_protocol_sender_key_store sks{StoreSenderKey, LoadSenderKey, nullptr, this};
  signal_protocol_store_context_set_sender_key_store(store, &sks);
}

Peers::Peers(std::shared_ptr<World> world) : world_(std::move(world)) {}
Peers::~Peers() = default;

DeviceKeys Peers::AddDevice(const JID& pn, const JID& lid, int oneTimeKeys) {
  auto d = std::make_unique<Device>();
  d->pn = pn;
  d->lid = lid;
  d->identity = keys::NewKeyPair();
  d->registrationID = RandomRegistrationID();
  d->signedPreKey = d->identity.CreateSignedPreKey(1);
  DeviceKeys published;
  published.RegistrationID = d->registrationID;
  published.Identity = d->identity.Pub;
  published.Signed = SignedKey{d->signedPreKey.KeyID, d->signedPreKey.Pair.Pub, *d->signedPreKey.Sig};
  for (int i = 0; i < oneTimeKeys; i++) {
    const auto id = static_cast<uint32_t>(100 + i);
    d->oneTime[id] = keys::NewPreKey(id);
    published.OneTime.push_back({id, d->oneTime[id].Pair.Pub});
  }
  d->MakeStore();
  std::lock_guard lk(mu_);
  std::erase_if(devices_, [&](const std::unique_ptr<Device>& e) { return e->Is(pn) || e->Is(lid); });
  devices_.push_back(std::move(d));
  return published;
}

bool Peers::Has(const JID& device) const {
  std::lock_guard lk(mu_);
  return FindLocked(device) != nullptr;
}

Peers::Device* Peers::FindLocked(const JID& jid) const {
  for (const auto& d : devices_)
    if (d->Is(jid)) return d.get();
  return nullptr;
}

std::vector<JID> Peers::DevicesForHashLocked(const JID& chat, const JID& sender) const {
  std::vector<JID> out;
  if (chat.Server == types::GroupChatServer) {
    auto g = world_->GetGroup(chat);
    if (!g) return out;
    for (const JID& member : g->Participants) {
      JID user = member;
      if (g->AddressingMode == "lid") {
        auto acct = world_->GetAccount(member);
        if (acct && !acct->LID.IsEmpty()) user = acct->LID;
      }
      for (JID& d : world_->DevicesOf(user)) {
        // Hosted devices take no part in groups.
        if (d.Server == types::HostedPhoneServer || d.Server == types::HostedLIDUserServer) continue;
        out.push_back(std::move(d));
      }
    }
    return out;
  }
  for (JID& d : world_->DevicesOf(chat)) out.push_back(std::move(d));
  JID own = sender.ToNonAD();
  if (chat.Server == types::LIDServer) {
    if (auto acct = world_->GetAccount(sender); acct && !acct->LID.IsEmpty()) own = acct->LID;
  }
  for (JID& d : world_->DevicesOf(own)) out.push_back(std::move(d));
  return out;
}

std::string Peers::ExpectedPHash(const JID& chat, const JID& sender) const {
  std::lock_guard lk(mu_);
  return ParticipantHash(DevicesForHashLocked(chat, sender));
}

std::optional<Node> Peers::OnMessage(const Node& message, const JID& senderID, const JID& senderLID) {
  auto ag = message.AttrGetter();
  const std::string id = ag.OptionalString("id");
  const JID chat = ag.OptionalJIDOrEmpty("to");
  // Sessions and sender keys of the peers are keyed by the sender's LID device when it has one,
  // the address the client itself names its sender key by.
  const JID from = senderLID.IsEmpty() ? senderID : senderLID;

  std::lock_guard lk(mu_);
  bool anyPreKey = false;
  const bool hasIdentity = message.GetOptionalChildByTag("device-identity").ok;
  if (auto parts = message.GetOptionalChildByTag("participants"); parts.ok) {
    for (const Node& to : parts.node.GetChildren()) {
      if (to.Tag != "to") continue;
      Delivery dl;
      dl.Device = to.AttrGetter().OptionalJIDOrEmpty("jid");
      dl.Chat = chat;
      dl.Sender = from;
      dl.ID = id;
      auto enc = to.GetOptionalChildByTag("enc");
      dl.EncType = enc.ok ? enc.node.AttrGetter().OptionalString("type") : "";
      anyPreKey = anyPreKey || dl.EncType == "pkmsg";
      Device* d = FindLocked(dl.Device);
      if (!enc.ok) {
        dl.Error = "no enc";
      } else if (d == nullptr) {
        dl.Error = "no such peer device";
      } else if (auto plain = DecryptPairwise(*d, from, dl.EncType, ContentBytes(enc.node)); !plain.ok()) {
        dl.Error = plain.error().Message();
      } else if (auto unpadded = Unpad(std::move(*plain)); !unpadded.ok()) {
        dl.Error = unpadded.error().Message();
      } else {
        WAWebProtobufsE2E::Message m;
        if (!m.ParseFromString(*unpadded)) {
          dl.Error = "undecodable message";
        } else {
          if (m.has_senderkeydistributionmessage()) {
            const auto& skdm = m.senderkeydistributionmessage();
            if (base::Error err = ProcessDistribution(*d, skdm.groupid(), from,
                                                      skdm.axolotlsenderkeydistributionmessage())) {
              dl.Error = err.Message();
            }
          }
          dl.Message = std::move(m);
        }
      }
      deliveries_.push_back(std::move(dl));
    }
  }
  if (anyPreKey && !hasIdentity) {
    deliveries_.push_back(
        Delivery{{}, chat, from, id, "pkmsg", std::nullopt, "pkmsg without device-identity"});
  }
  for (const Node& enc : message.GetChildren()) {
    if (enc.Tag != "enc" || enc.AttrGetter().OptionalString("type") != "skmsg") continue;
    const std::string bytes = ContentBytes(enc);
    for (const JID& device : DevicesForHashLocked(chat, from)) {
      Device* d = FindLocked(device);
      if (d == nullptr || d->Is(senderID) || d->Is(senderLID)) continue;
      Delivery dl{device, chat, from, id, "skmsg", std::nullopt, ""};
      auto plain = DecryptGroup(*d, chat.String(), from, bytes);
      if (!plain.ok()) {
        dl.Error = plain.error().Message();
      } else if (auto unpadded = Unpad(std::move(*plain)); !unpadded.ok()) {
        dl.Error = unpadded.error().Message();
      } else if (WAWebProtobufsE2E::Message m; !m.ParseFromString(*unpadded)) {
        dl.Error = "undecodable message";
      } else {
        dl.Message = std::move(m);
      }
      deliveries_.push_back(std::move(dl));
    }
  }

  AckPlan plan;
  if (!plans_.empty()) {
    plan = plans_.front();
    plans_.pop_front();
  }
  if (plan.Withhold) return std::nullopt;
  Node ack{"ack", {{"class", "message"}, {"id", id}, {"from", chat}, {"t", static_cast<int64_t>(UnixNow())}}};
  ack.Attrs.Set("phash", plan.PHash ? *plan.PHash : ParticipantHash(DevicesForHashLocked(chat, from)));
  if (plan.ServerID != 0) ack.Attrs.Set("server_id", plan.ServerID);
  if (plan.Error != 0) ack.Attrs.Set("error", plan.Error);
  acks_.push_back(ack);
  return ack;
}

std::vector<Delivery> Peers::DeliveriesTo(const JID& device) const {
  std::lock_guard lk(mu_);
  const Device* d = FindLocked(device);
  std::vector<Delivery> out;
  for (const Delivery& dl : deliveries_) {
    if (d ? d->Is(dl.Device) : SameAddress(dl.Device, device)) out.push_back(dl);
  }
  return out;
}

std::vector<Delivery> Peers::Deliveries() const {
  std::lock_guard lk(mu_);
  return deliveries_;
}

std::vector<Node> Peers::Acks() const {
  std::lock_guard lk(mu_);
  return acks_;
}

void Peers::PlanAcks(std::vector<AckPlan> plans) {
  std::lock_guard lk(mu_);
  for (auto& p : plans) plans_.push_back(std::move(p));
}

base::Result<PeerCiphertext> Peers::EncryptTo(const JID& peerDevice, const JID& to,
                                              const std::string& plaintext) {
  std::lock_guard lk(mu_);
  Device* d = FindLocked(peerDevice);
  if (d == nullptr) return base::Errorf("no peer device {}", peerDevice);
  const std::string name = to.SignalAddressUser();
  signal_protocol_address addr = AddressOf(to, name);
  session_cipher* cipher = nullptr;
  int rc = session_cipher_create(&cipher, d->store, &addr, keys::SignalContext());
  if (rc < 0) return SignalFailure("create cipher", rc);
  const std::string padded = Pad(plaintext);
  ciphertext_message* msg = nullptr;
  rc = session_cipher_encrypt(cipher, reinterpret_cast<const uint8_t*>(padded.data()), padded.size(), &msg);
  session_cipher_free(cipher);
  if (rc < 0) return SignalFailure("encrypt", rc);
  PeerCiphertext out;
  out.Type = ciphertext_message_get_type(msg) == CIPHERTEXT_PREKEY_TYPE ? "pkmsg" : "msg";
  out.Bytes = FromBuffer(ciphertext_message_get_serialized(msg));
  SIGNAL_UNREF(msg);
  return out;
}

}  // namespace orvane::testservice
