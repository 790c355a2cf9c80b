// The in-memory Signal store of a test-service device and the cipher and builder calls on it.
#include "test/testservice/signalpeer.hpp"

#include <openssl/rand.h>
#include <signal/group_cipher.h>
#include <signal/group_session_builder.h>
#include <signal/protocol.h>
#include <signal/session_builder.h>
#include <signal/session_cipher.h>
#include <signal/session_pre_key.h>
#include <signal/signal_protocol.h>

#include <map>

#include "orvane/util/keys/keypair.hpp"
#include "orvane/util/keys/signal_context.hpp"

namespace orvane::testservice {

using types::JID;

bool SameAddress(const JID& a, const JID& b) {
  return !a.IsEmpty() && a.User == b.User && a.Device == b.Device && a.Server == b.Server;
}

std::optional<std::string_view> ContentOf(const binary::Node& n) {
  if (const auto* b = n.Content.Get<binary::Bytes>()) return b->view();
  if (const auto* t = n.Content.Get<binary::Text>()) return t->view();
  return std::nullopt;
}

std::string Pad(std::string plaintext) {
  uint8_t r = 0;
  RAND_bytes(&r, 1);
  uint8_t n = r & 0x0F;
  if (n == 0) n = 15;
  plaintext.append(n, static_cast<char>(n));
  return plaintext;
}

base::Result<std::string> Unpad(std::string plaintext) {
  if (plaintext.empty()) return base::NewError("empty plaintext");
  const auto n = static_cast<uint8_t>(plaintext.back());
  if (n == 0 || n > 15 || n > plaintext.size()) return base::Errorf("bad padding length {}", n);
  for (size_t i = plaintext.size() - n; i < plaintext.size(); i++) {
    if (static_cast<uint8_t>(plaintext[i]) != n) return base::NewError("bad padding bytes");
  }
  plaintext.erase(plaintext.size() - n);
  return plaintext;
}

// Everything the store callbacks reach, with the library's store context over it.
struct SignalPeer::Store {
  keys::KeyPair identity;
  uint32_t registrationID = 0;
  std::optional<keys::PreKey> signedPreKey;
  std::map<uint32_t, keys::PreKey> oneTime;
  // By address text (and group text for sender keys): serialized records.
  std::map<std::string, std::string> sessions;
  std::map<std::string, std::string> identities;
  std::map<std::string, std::string> senderKeys;
  signal_protocol_store_context* context = nullptr;

  Store();
  ~Store() {
    if (context) signal_protocol_store_context_destroy(context);
  }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
};

namespace {

SignalPeer::Store* St(void* ud) { return static_cast<SignalPeer::Store*>(ud); }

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

// The serialized form of a message the library made; releases the message.
std::string TakeSerialized(ciphertext_message* msg) {
  std::string out = FromBuffer(ciphertext_message_get_serialized(msg));
  SIGNAL_UNREF(msg);
  return out;
}

// The bytes of a buffer the library handed over; frees the buffer.
std::string TakeBuffer(signal_buffer* b) {
  std::string out = FromBuffer(b);
  signal_buffer_free(b);
  return out;
}

const uint8_t* Data(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

ec_public_key* PublicKey(const keys::Key& k) {
  // The signed message of a pre-key is the key's serialized form: type byte, then the key.
  const auto serialized = keys::SignedKeyMessage(k);
  ec_public_key* out = nullptr;
  if (curve_decode_point(&out, serialized.data(), serialized.size(), keys::SignalContext()) != 0)
    return nullptr;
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

uint32_t RandomRegistrationID() {
  uint16_t r = 0;
  RAND_bytes(reinterpret_cast<uint8_t*>(&r), sizeof r);
  return (r & 0x3FFF) + 1;
}

base::Error SignalFailure(const char* what, int rc) { return base::Errorf("{}: signal error {}", what, rc); }

// The library's address of a device and the name it points into, kept together so the name
// outlives the address.
struct Address {
  std::string name;
  signal_protocol_address addr;
  explicit Address(const JID& jid) : name(jid.SignalAddressUser()) {
    addr = signal_protocol_address{name.c_str(), name.size(), static_cast<int32_t>(jid.Device)};
  }
  Address(const Address&) = delete;
  Address& operator=(const Address&) = delete;
};

// A sender's key in a group, named as the client names it.
struct SenderKeyName {
  std::string group;
  Address sender;
  signal_protocol_sender_key_name name;
  SenderKeyName(const std::string& g, const JID& from) : group(g), sender(from) {
    name = signal_protocol_sender_key_name{group.c_str(), group.size(), sender.addr};
  }
  SenderKeyName(const SenderKeyName&) = delete;
  SenderKeyName& operator=(const SenderKeyName&) = delete;
};

using SessionCipher = std::unique_ptr<session_cipher, decltype(&session_cipher_free)>;
using GroupCipher = std::unique_ptr<group_cipher, decltype(&group_cipher_free)>;

base::Result<SessionCipher> OpenSessionCipher(signal_protocol_store_context* store, const Address& a) {
  session_cipher* c = nullptr;
  if (int rc = session_cipher_create(&c, store, &a.addr, keys::SignalContext()); rc < 0) {
    return SignalFailure("create cipher", rc);
  }
  return SessionCipher(c, session_cipher_free);
}

base::Result<GroupCipher> OpenGroupCipher(signal_protocol_store_context* store, const SenderKeyName& k) {
  group_cipher* c = nullptr;
  if (int rc = group_cipher_create(&c, store, &k.name, keys::SignalContext()); rc < 0) {
    return SignalFailure("create group cipher", rc);
  }
  return GroupCipher(c, group_cipher_free);
}

int LoadSession(signal_buffer** record, signal_buffer** user_record, const signal_protocol_address* a,
                void* ud) {
  if (user_record) *user_record = nullptr;
  auto it = St(ud)->sessions.find(AddressText(a));
  if (it == St(ud)->sessions.end()) return 0;
  int rc = ToBuffer(it->second, record);
  return rc < 0 ? rc : 1;
}
int SubDeviceSessions(signal_int_list** sessions, const char*, size_t, void*) {
  *sessions = signal_int_list_alloc();
  return 0;
}
int StoreSession(const signal_protocol_address* a, uint8_t* rec, size_t len, uint8_t*, size_t, void* ud) {
  St(ud)->sessions[AddressText(a)] = std::string(reinterpret_cast<const char*>(rec), len);
  return 0;
}
int ContainsSession(const signal_protocol_address* a, void* ud) {
  return St(ud)->sessions.count(AddressText(a)) ? 1 : 0;
}
int DeleteSession(const signal_protocol_address* a, void* ud) {
  St(ud)->sessions.erase(AddressText(a));
  return 0;
}
int DeleteAllSessions(const char*, size_t, void*) { return 0; }

// The serialized record of kind Record that create makes from the pair.
template <typename Record, typename Create, typename Serialize>
int KeyRecord(signal_buffer** out, const keys::KeyPair& kp, Create create, Serialize serialize) {
  ec_key_pair* pair = KeyPair(kp);
  if (!pair) return SG_ERR_INVALID_KEY;
  Record* record = nullptr;
  int rc = create(&record, pair);
  SIGNAL_UNREF(pair);
  if (rc < 0) return rc;
  rc = serialize(out, record);
  SIGNAL_UNREF(record);
  return rc;
}

// Pre-keys are made once by MakePreKeys; the library only reads and consumes them.
int LoadPreKey(signal_buffer** record, uint32_t id, void* ud) {
  auto it = St(ud)->oneTime.find(id);
  if (it == St(ud)->oneTime.end()) return SG_ERR_INVALID_KEY_ID;
  return KeyRecord<session_pre_key>(
      record, it->second.Pair,
      [&](session_pre_key** r, ec_key_pair* p) { return session_pre_key_create(r, id, p); },
      session_pre_key_serialize);
}
int StorePreKey(uint32_t, uint8_t*, size_t, void*) { return SG_ERR_UNKNOWN; }
int ContainsPreKey(uint32_t id, void* ud) { return St(ud)->oneTime.count(id) ? 1 : 0; }
int RemovePreKey(uint32_t id, void* ud) {
  St(ud)->oneTime.erase(id);
  return 0;
}

int LoadSignedPreKey(signal_buffer** record, uint32_t id, void* ud) {
  const std::optional<keys::PreKey>& spk = St(ud)->signedPreKey;
  if (!spk || id != spk->KeyID || !spk->Sig) return SG_ERR_INVALID_KEY_ID;
  return KeyRecord<session_signed_pre_key>(
      record, spk->Pair,
      [&](session_signed_pre_key** r, ec_key_pair* p) {
        return session_signed_pre_key_create(r, id, 0, p, spk->Sig->data(), spk->Sig->size());
      },
      session_signed_pre_key_serialize);
}
int StoreSignedPreKey(uint32_t, uint8_t*, size_t, void*) { return SG_ERR_UNKNOWN; }
int ContainsSignedPreKey(uint32_t id, void* ud) {
  const std::optional<keys::PreKey>& spk = St(ud)->signedPreKey;
  return spk && spk->KeyID == id ? 1 : 0;
}
int RemoveSignedPreKey(uint32_t, void*) { return SG_ERR_UNKNOWN; }

int GetIdentityKeyPair(signal_buffer** pub, signal_buffer** priv, void* ud) {
  const keys::KeyPair& kp = St(ud)->identity;
  const auto serialized = keys::SignedKeyMessage(kp.Pub);
  *pub = signal_buffer_create(serialized.data(), serialized.size());
  *priv = signal_buffer_create(kp.Priv.data(), kp.Priv.size());
  return SG_SUCCESS;
}
int GetRegistrationID(void* ud, uint32_t* id) {
  *id = St(ud)->registrationID;
  return SG_SUCCESS;
}
int SaveIdentity(const signal_protocol_address* a, uint8_t* key, size_t len, void* ud) {
  St(ud)->identities[AddressText(a)] = std::string(reinterpret_cast<const char*>(key), len);
  return 0;
}
// A phone trusts whoever the service vouches for; key changes are not what these peers test.
int IsTrustedIdentity(const signal_protocol_address*, uint8_t*, size_t, void*) { return 1; }

int StoreSenderKey(const signal_protocol_sender_key_name* n, uint8_t* rec, size_t len, uint8_t*, size_t,
                   void* ud) {
  St(ud)->senderKeys[SenderKeyText(n)] = std::string(reinterpret_cast<const char*>(rec), len);
  return 0;
}
int LoadSenderKey(signal_buffer** record, signal_buffer** user_record,
                  const signal_protocol_sender_key_name* n, void* ud) {
  if (user_record) *user_record = nullptr;
  auto it = St(ud)->senderKeys.find(SenderKeyText(n));
  if (it == St(ud)->senderKeys.end()) return 0;
  int rc = ToBuffer(it->second, record);
  return rc < 0 ? rc : 1;
}

}  // namespace

SignalPeer::Store::Store() : identity(keys::NewKeyPair()), registrationID(RandomRegistrationID()) {
  signal_protocol_store_context_create(&context, keys::SignalContext());
  signal_protocol_session_store ss{LoadSession,   SubDeviceSessions, StoreSession, ContainsSession,
                                   DeleteSession, DeleteAllSessions, nullptr,      this};
  signal_protocol_store_context_set_session_store(context, &ss);
  signal_protocol_pre_key_store ps{LoadPreKey, StorePreKey, ContainsPreKey, RemovePreKey, nullptr, this};
  signal_protocol_store_context_set_pre_key_store(context, &ps);
  signal_protocol_signed_pre_key_store sps{LoadSignedPreKey,   StoreSignedPreKey, ContainsSignedPreKey,
                                           RemoveSignedPreKey, nullptr,           this};
  signal_protocol_store_context_set_signed_pre_key_store(context, &sps);
  signal_protocol_identity_key_store is{GetIdentityKeyPair, GetRegistrationID, SaveIdentity,
                                        IsTrustedIdentity,  nullptr,           this};
  signal_protocol_store_context_set_identity_key_store(context, &is);
  signal_protocol_sender_key_store sks{StoreSenderKey, LoadSenderKey, nullptr, this};
  signal_protocol_store_context_set_sender_key_store(context, &sks);
}

SignalPeer::SignalPeer(JID pn, JID lid)
    : pn_(std::move(pn)), lid_(std::move(lid)), store_(std::make_unique<Store>()) {}
SignalPeer::~SignalPeer() = default;

DeviceKeys SignalPeer::MakePreKeys(int oneTime) {
  Store& s = *store_;
  s.signedPreKey = s.identity.CreateSignedPreKey(1);
  DeviceKeys published;
  published.RegistrationID = s.registrationID;
  published.Identity = s.identity.Pub;
  published.Signed = SignedKey{s.signedPreKey->KeyID, s.signedPreKey->Pair.Pub, *s.signedPreKey->Sig};
  for (int i = 0; i < oneTime; i++) {
    const auto id = static_cast<uint32_t>(100 + i);
    s.oneTime[id] = keys::NewPreKey(id);
    published.OneTime.push_back({id, s.oneTime[id].Pair.Pub});
  }
  return published;
}

bool SignalPeer::HasSession(const JID& with) const {
  Address a(with);
  return signal_protocol_session_contains_session(store_->context, &a.addr) == 1;
}

void SignalPeer::ForgetSessions() { store_->sessions.clear(); }

base::Error SignalPeer::ProcessBundle(const JID& to, const DeviceKeys& k) {
  Address a(to);
  ec_public_key* identity = PublicKey(k.Identity);
  ec_public_key* signedKey = PublicKey(k.Signed.Public);
  ec_public_key* preKey = k.OneTime.empty() ? nullptr : PublicKey(k.OneTime[0].Public);
  session_pre_key_bundle* bundle = nullptr;
  int rc = SG_ERR_INVALID_KEY;
  if (identity && signedKey) {
    rc = session_pre_key_bundle_create(
        &bundle, k.RegistrationID, static_cast<int>(to.Device), k.OneTime.empty() ? 0 : k.OneTime[0].ID,
        preKey, k.Signed.ID, signedKey, k.Signed.Signature.data(), k.Signed.Signature.size(), identity);
  }
  if (identity) SIGNAL_UNREF(identity);
  if (signedKey) SIGNAL_UNREF(signedKey);
  if (preKey) SIGNAL_UNREF(preKey);
  if (rc < 0) return SignalFailure("make bundle", rc);
  session_builder* builder = nullptr;
  rc = session_builder_create(&builder, store_->context, &a.addr, keys::SignalContext());
  if (rc >= 0) {
    rc = session_builder_process_pre_key_bundle(builder, bundle);
    session_builder_free(builder);
  }
  SIGNAL_UNREF(bundle);
  return rc < 0 ? SignalFailure("process bundle", rc) : nullptr;
}

base::Result<PeerCiphertext> SignalPeer::Encrypt(const JID& to, std::string_view padded) {
  Address a(to);
  ORV_TRY(SessionCipher cipher, OpenSessionCipher(store_->context, a));
  ciphertext_message* msg = nullptr;
  if (int rc = session_cipher_encrypt(cipher.get(), Data(padded), padded.size(), &msg); rc < 0) {
    return SignalFailure("encrypt", rc);
  }
  const bool preKey = ciphertext_message_get_type(msg) == CIPHERTEXT_PREKEY_TYPE;
  return PeerCiphertext{preKey ? "pkmsg" : "msg", TakeSerialized(msg)};
}

base::Result<std::string> SignalPeer::Decrypt(const JID& from, std::string_view type,
                                              std::string_view bytes) {
  Address a(from);
  ORV_TRY(SessionCipher cipher, OpenSessionCipher(store_->context, a));
  signal_buffer* out = nullptr;
  int rc = 0;
  if (type == "pkmsg") {
    pre_key_signal_message* msg = nullptr;
    rc = pre_key_signal_message_deserialize(&msg, Data(bytes), bytes.size(), keys::SignalContext());
    if (rc >= 0) {
      rc = session_cipher_decrypt_pre_key_signal_message(cipher.get(), msg, nullptr, &out);
      SIGNAL_UNREF(msg);
    }
  } else if (type == "msg") {
    signal_message* msg = nullptr;
    rc = signal_message_deserialize(&msg, Data(bytes), bytes.size(), keys::SignalContext());
    if (rc >= 0) {
      rc = session_cipher_decrypt_signal_message(cipher.get(), msg, nullptr, &out);
      SIGNAL_UNREF(msg);
    }
  } else {
    return base::Errorf("unknown enc type {}", type);
  }
  if (rc < 0) return SignalFailure("decrypt", rc);
  return TakeBuffer(out);
}

base::Error SignalPeer::ProcessDistribution(const std::string& group, const JID& from,
                                            std::string_view bytes) {
  SenderKeyName k(group, from);
  sender_key_distribution_message* msg = nullptr;
  int rc =
      sender_key_distribution_message_deserialize(&msg, Data(bytes), bytes.size(), keys::SignalContext());
  if (rc < 0) return SignalFailure("read distribution", rc);
  group_session_builder* builder = nullptr;
  rc = group_session_builder_create(&builder, store_->context, keys::SignalContext());
  if (rc >= 0) {
    rc = group_session_builder_process_session(builder, &k.name, msg);
    group_session_builder_free(builder);
  }
  SIGNAL_UNREF(msg);
  return rc < 0 ? SignalFailure("process distribution", rc) : nullptr;
}

base::Result<std::string> SignalPeer::DecryptGroup(const std::string& group, const JID& from,
                                                   std::string_view bytes) {
  SenderKeyName k(group, from);
  ORV_TRY(GroupCipher cipher, OpenGroupCipher(store_->context, k));
  sender_key_message* msg = nullptr;
  int rc = sender_key_message_deserialize(&msg, Data(bytes), bytes.size(), keys::SignalContext());
  signal_buffer* out = nullptr;
  if (rc >= 0) {
    rc = group_cipher_decrypt(cipher.get(), msg, nullptr, &out);
    SIGNAL_UNREF(msg);
  }
  if (rc < 0) return SignalFailure("group decrypt", rc);
  return TakeBuffer(out);
}

base::Result<std::string> SignalPeer::Distribution(const std::string& group, const JID& as) {
  SenderKeyName k(group, as);
  group_session_builder* builder = nullptr;
  sender_key_distribution_message* msg = nullptr;
  int rc = group_session_builder_create(&builder, store_->context, keys::SignalContext());
  if (rc >= 0) {
    rc = group_session_builder_create_session(builder, &msg, &k.name);
    group_session_builder_free(builder);
  }
  if (rc < 0) return SignalFailure("create sender key", rc);
  return TakeSerialized(reinterpret_cast<ciphertext_message*>(msg));
}

base::Result<std::string> SignalPeer::EncryptGroup(const std::string& group, const JID& as,
                                                   std::string_view padded) {
  SenderKeyName k(group, as);
  ORV_TRY(GroupCipher cipher, OpenGroupCipher(store_->context, k));
  ciphertext_message* msg = nullptr;
  if (int rc = group_cipher_encrypt(cipher.get(), Data(padded), padded.size(), &msg); rc < 0) {
    return SignalFailure("group encrypt", rc);
  }
  return TakeSerialized(msg);
}

}  // namespace orvane::testservice
