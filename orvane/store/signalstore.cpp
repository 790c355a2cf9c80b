#include "orvane/store/signalstore.hpp"

#include <signal/sender_key_record.h>
#include <signal/session_pre_key.h>
#include <signal/session_record.h>
#include <signal/signal_protocol.h>

#include <cstring>
#include <map>
#include <shared_mutex>
#include <unordered_map>

#include "orvane/util/keys/signal_context.hpp"

namespace orvane::store {

namespace {

// One send's sessions, keyed by peer address text. Records are kept in the library's serialized
// form: the library takes and gives serialized records at its store boundary anyway.
struct SessionCacheEntry {
  bool Dirty = false;
  bool Found = false;
  std::string Record;
};

}  // namespace

class SessionCache {
 public:
  std::shared_mutex mu;
  std::unordered_map<std::string, SessionCacheEntry> entries;  // guarded by mu
  // Identity keys the library saved while building sessions from bundles, written with the
  // sessions: a first send to many devices would otherwise make one durable commit per device.
  std::map<std::string, keys::Key> identities;  // guarded by mu
};

namespace {

const base::ContextKey<std::shared_ptr<SessionCache>> kSessionCacheKey{"session cache"};

SessionCache* CacheOf(const Context& ctx) {
  const auto* c = ctx.Value(kSessionCacheKey);
  return c ? c->get() : nullptr;
}

// Whether the library can read the record. Taken under the library's (recursive) lock like every
// other library call: callbacks already hold it, the prefetch does not.
int CheckSession(std::string_view bytes) {
  std::lock_guard<std::recursive_mutex> g(keys::SignalMutex());
  session_record* rec = nullptr;
  int rc = session_record_deserialize(&rec, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                      keys::SignalContext());
  if (rec) SIGNAL_UNREF(rec);
  return rc;
}

size_t RecordHash(std::string_view bytes) { return std::hash<std::string_view>{}(bytes); }

int CheckSenderKey(std::string_view bytes) {
  std::lock_guard<std::recursive_mutex> g(keys::SignalMutex());
  sender_key_record* rec = nullptr;
  int rc = sender_key_record_deserialize(&rec, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                         keys::SignalContext());
  if (rec) SIGNAL_UNREF(rec);
  return rc;
}

keys::Key KeyFrom(std::string_view key) {
  // The library hands identity keys over in their serialized form, 0x05 followed by 32 bytes.
  if (key.size() == 33 && static_cast<uint8_t>(key[0]) == keys::DjbType) key.remove_prefix(1);
  keys::Key out{};
  if (key.size() == out.size()) std::memcpy(out.data(), key.data(), out.size());
  return out;
}

// An ec_key_pair of the library for one of our key pairs; null on failure.
ec_key_pair* MakeKeyPair(const keys::KeyPair& kp) {
  uint8_t pub[33];
  pub[0] = keys::DjbType;
  std::memcpy(pub + 1, kp.Pub.data(), 32);
  ec_public_key* pk = nullptr;
  ec_private_key* sk = nullptr;
  ec_key_pair* pair = nullptr;
  if (curve_decode_point(&pk, pub, sizeof pub, keys::SignalContext()) == 0 &&
      curve_decode_private_point(&sk, kp.Priv.data(), kp.Priv.size(), keys::SignalContext()) == 0) {
    ec_key_pair_create(&pair, pk, sk);
  }
  if (pk) SIGNAL_UNREF(pk);
  if (sk) SIGNAL_UNREF(sk);
  return pair;
}

std::string BufferBytes(signal_buffer* buf) {
  std::string out(reinterpret_cast<const char*>(signal_buffer_data(buf)), signal_buffer_len(buf));
  signal_buffer_free(buf);
  return out;
}

int ToBuffer(const std::string& bytes, signal_buffer** out) {
  *out = signal_buffer_create(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return *out ? SG_SUCCESS : SG_ERR_NOMEM;
}

SignalStore* Self(void* user_data) { return static_cast<SignalStore*>(user_data); }

std::string Name(const char* name, size_t len) { return std::string(name, len); }

// Library callbacks.

int LoadSessionCb(signal_buffer** record, signal_buffer** user_record, const signal_protocol_address* address,
                  void* user_data) {
  if (user_record) *user_record = nullptr;
  std::string bytes;
  int rc = Self(user_data)->LoadSession(AddressText(*address), &bytes);
  if (rc == 1) {
    int brc = ToBuffer(bytes, record);
    if (brc < 0) return brc;
  }
  return rc;
}

int GetSubDeviceSessionsCb(signal_int_list** sessions, const char*, size_t, void*) {
  // Never asked for by the operations this program uses; an empty list is the honest answer of a
  // store that cannot enumerate.
  *sessions = signal_int_list_alloc();
  return *sessions ? 0 : SG_ERR_NOMEM;
}

int StoreSessionCb(const signal_protocol_address* address, uint8_t* record, size_t record_len, uint8_t*, size_t,
                   void* user_data) {
  return Self(user_data)->StoreSession(AddressText(*address),
                                       std::string_view(reinterpret_cast<const char*>(record), record_len));
}

int ContainsSessionCb(const signal_protocol_address* address, void* user_data) {
  return Self(user_data)->ContainsSession(AddressText(*address));
}

int DeleteSessionCb(const signal_protocol_address* address, void* user_data) {
  auto* self = Self(user_data);
  auto sessions = self->device().Sessions.Load();
  if (!sessions) return kSignalStoreFailed;
  Error err = sessions->DeleteSession(self->Ctx(), AddressText(*address));
  return err ? kSignalStoreFailed : 0;
}

int DeleteAllSessionsCb(const char* name, size_t name_len, void* user_data) {
  auto* self = Self(user_data);
  auto sessions = self->device().Sessions.Load();
  if (!sessions) return kSignalStoreFailed;
  Error err = sessions->DeleteAllSessions(self->Ctx(), Name(name, name_len));
  return err ? kSignalStoreFailed : 0;
}

int LoadPreKeyCb(signal_buffer** record, uint32_t id, void* user_data) {
  std::string bytes;
  int rc = Self(user_data)->LoadPreKey(id, &bytes);
  if (rc == SG_SUCCESS) return ToBuffer(bytes, record);
  return rc;
}

int StorePreKeyCb(uint32_t, uint8_t*, size_t, void*) {
  // Pre-keys are made and stored by the pre-key store itself, never through the library.
  return SG_ERR_UNKNOWN;
}

int ContainsPreKeyCb(uint32_t id, void* user_data) {
  std::string bytes;
  return Self(user_data)->LoadPreKey(id, &bytes) == SG_SUCCESS ? 1 : 0;
}

int RemovePreKeyCb(uint32_t id, void* user_data) { return Self(user_data)->RemovePreKey(id); }

int LoadSignedPreKeyCb(signal_buffer** record, uint32_t id, void* user_data) {
  std::string bytes;
  int rc = Self(user_data)->LoadSignedPreKey(id, &bytes);
  if (rc == SG_SUCCESS) return ToBuffer(bytes, record);
  return rc;
}

int StoreSignedPreKeyCb(uint32_t, uint8_t*, size_t, void*) { return SG_ERR_UNKNOWN; }

int ContainsSignedPreKeyCb(uint32_t id, void* user_data) {
  return Self(user_data)->device().SignedPreKey.KeyID == id ? 1 : 0;
}

int RemoveSignedPreKeyCb(uint32_t, void*) { return SG_ERR_UNKNOWN; }

int GetIdentityKeyPairCb(signal_buffer** public_data, signal_buffer** private_data, void* user_data) {
  const keys::KeyPair& kp = Self(user_data)->device().IdentityKey;
  uint8_t pub[33];
  pub[0] = keys::DjbType;
  std::memcpy(pub + 1, kp.Pub.data(), 32);
  *public_data = signal_buffer_create(pub, sizeof pub);
  *private_data = signal_buffer_create(kp.Priv.data(), kp.Priv.size());
  if (!*public_data || !*private_data) {
    signal_buffer_free(*public_data);
    signal_buffer_free(*private_data);
    *public_data = *private_data = nullptr;
    return SG_ERR_NOMEM;
  }
  return SG_SUCCESS;
}

int GetLocalRegistrationIDCb(void* user_data, uint32_t* registration_id) {
  *registration_id = Self(user_data)->device().RegistrationID;
  return SG_SUCCESS;
}

int SaveIdentityCb(const signal_protocol_address* address, uint8_t* key_data, size_t key_len, void* user_data) {
  return Self(user_data)->SaveIdentity(AddressText(*address),
                                       std::string_view(reinterpret_cast<const char*>(key_data), key_len));
}

int IsTrustedIdentityCb(const signal_protocol_address* address, uint8_t* key_data, size_t key_len,
                        void* user_data) {
  return Self(user_data)->IsTrustedIdentity(AddressText(*address),
                                            std::string_view(reinterpret_cast<const char*>(key_data), key_len));
}

int StoreSenderKeyCb(const signal_protocol_sender_key_name* name, uint8_t* record, size_t record_len, uint8_t*,
                     size_t, void* user_data) {
  return Self(user_data)->StoreSenderKey(Name(name->group_id, name->group_id_len), AddressText(name->sender),
                                         std::string_view(reinterpret_cast<const char*>(record), record_len));
}

int LoadSenderKeyCb(signal_buffer** record, signal_buffer** user_record, const signal_protocol_sender_key_name* name,
                    void* user_data) {
  if (user_record) *user_record = nullptr;
  std::string bytes;
  int rc = Self(user_data)->LoadSenderKey(Name(name->group_id, name->group_id_len), AddressText(name->sender),
                                          &bytes);
  if (rc == 1) {
    int brc = ToBuffer(bytes, record);
    if (brc < 0) return brc;
  }
  return rc;
}

}  // namespace

std::string SignalError::Message() const { return fmt::format("signal error {}", Code); }

bool SignalError::Is(const base::ErrorValue& target) const {
  const auto* other = dynamic_cast<const SignalError*>(&target);
  return other && other->Code == Code;
}

Error NewSignalError(int code) { return base::MakeError<SignalError>(code); }

std::string AddressText(const signal_protocol_address& address) {
  std::string out(address.name, address.name_len);
  out += ':';
  out += std::to_string(static_cast<uint32_t>(address.device_id));
  return out;
}

SignalStore::SignalStore(Device& device, Context ctx) : device_(device), ctx_(std::move(ctx)) {
  signal_context* global = keys::SignalContext();
  if (signal_protocol_store_context_create(&store_, global) != 0) std::abort();

  signal_protocol_session_store sessions{};
  sessions.load_session_func = LoadSessionCb;
  sessions.get_sub_device_sessions_func = GetSubDeviceSessionsCb;
  sessions.store_session_func = StoreSessionCb;
  sessions.contains_session_func = ContainsSessionCb;
  sessions.delete_session_func = DeleteSessionCb;
  sessions.delete_all_sessions_func = DeleteAllSessionsCb;
  sessions.user_data = this;
  signal_protocol_store_context_set_session_store(store_, &sessions);

  signal_protocol_pre_key_store prekeys{};
  prekeys.load_pre_key = LoadPreKeyCb;
  prekeys.store_pre_key = StorePreKeyCb;
  prekeys.contains_pre_key = ContainsPreKeyCb;
  prekeys.remove_pre_key = RemovePreKeyCb;
  prekeys.user_data = this;
  signal_protocol_store_context_set_pre_key_store(store_, &prekeys);

  signal_protocol_signed_pre_key_store signed_prekeys{};
  signed_prekeys.load_signed_pre_key = LoadSignedPreKeyCb;
  signed_prekeys.store_signed_pre_key = StoreSignedPreKeyCb;
  signed_prekeys.contains_signed_pre_key = ContainsSignedPreKeyCb;
  signed_prekeys.remove_signed_pre_key = RemoveSignedPreKeyCb;
  signed_prekeys.user_data = this;
  signal_protocol_store_context_set_signed_pre_key_store(store_, &signed_prekeys);

  signal_protocol_identity_key_store identities{};
  identities.get_identity_key_pair = GetIdentityKeyPairCb;
  identities.get_local_registration_id = GetLocalRegistrationIDCb;
  identities.save_identity = SaveIdentityCb;
  identities.is_trusted_identity = IsTrustedIdentityCb;
  identities.user_data = this;
  signal_protocol_store_context_set_identity_key_store(store_, &identities);

  signal_protocol_sender_key_store sender_keys{};
  sender_keys.store_sender_key = StoreSenderKeyCb;
  sender_keys.load_sender_key = LoadSenderKeyCb;
  sender_keys.user_data = this;
  signal_protocol_store_context_set_sender_key_store(store_, &sender_keys);
}

SignalStore::~SignalStore() { signal_protocol_store_context_destroy(store_); }

Error SignalStore::TakeError() { return std::exchange(error_, Error()); }

Error SignalStore::Wrap(int rc) {
  if (rc >= 0) return nullptr;
  if (Error e = TakeError()) return e;
  return NewSignalError(rc);
}

int SignalStore::Fail(Error err) {
  if (!error_) error_ = std::move(err);
  return kSignalStoreFailed;
}

int SignalStore::LoadSession(const std::string& address, std::string* record) {
  if (SessionCache* cache = CacheOf(ctx_)) {
    std::shared_lock<std::shared_mutex> lk(cache->mu);
    auto it = cache->entries.find(address);
    if (it != cache->entries.end()) {
      if (!it->second.Found) return 0;
      *record = it->second.Record;
      return 1;
    }
  }
  auto sessions = device_.Sessions.Load();
  if (!sessions) return Fail(base::Errorf("failed to load session with {}: {}", address, ErrDeviceDeleted));
  auto got = sessions->GetSession(ctx_, address);
  if (!got.ok()) return Fail(base::Errorf("failed to load session with {}: {}", address, got.error()));
  if (!*got) return 0;
  if (int rc = CheckSession(**got); rc < 0) {
    return Fail(base::Errorf("failed to deserialize session with {}: {}", address, NewSignalError(rc)));
  }
  *record = std::move(**got);
  return 1;
}

int SignalStore::StoreSession(const std::string& address, std::string_view record) {
  if (SessionCache* cache = CacheOf(ctx_)) {
    std::unique_lock<std::shared_mutex> lk(cache->mu);
    cache->entries[address] = SessionCacheEntry{true, true, std::string(record)};
    return 0;
  }
  auto sessions = device_.Sessions.Load();
  Error err = sessions ? sessions->PutSession(ctx_, address, std::string(record)) : ErrDeviceDeleted;
  if (err) return Fail(base::Errorf("failed to store session with {}: {}", address, err));
  return 0;
}

int SignalStore::ContainsSession(const std::string& address) {
  auto sessions = device_.Sessions.Load();
  if (!sessions) return Fail(base::Errorf("failed to check if store has session for {}: {}", address, ErrDeviceDeleted));
  auto has = sessions->HasSession(ctx_, address);
  if (!has.ok()) return Fail(base::Errorf("failed to check if store has session for {}: {}", address, has.error()));
  return *has ? 1 : 0;
}

int SignalStore::SaveIdentity(const std::string& address, std::string_view key) {
  if (SessionCache* cache = CacheOf(ctx_)) {
    std::unique_lock<std::shared_mutex> lk(cache->mu);
    cache->identities[address] = KeyFrom(key);
    return 0;
  }
  auto identities = device_.Identities.Load();
  Error err = identities ? identities->PutIdentity(ctx_, address, KeyFrom(key)) : ErrDeviceDeleted;
  if (err) return Fail(base::Errorf("failed to save identity of {}: {}", address, err));
  return 0;
}

int SignalStore::IsTrustedIdentity(const std::string& address, std::string_view key) {
  if (SessionCache* cache = CacheOf(ctx_)) {
    std::shared_lock<std::shared_mutex> lk(cache->mu);
    if (auto it = cache->identities.find(address); it != cache->identities.end()) {
      return it->second == KeyFrom(key) ? 1 : 0;
    }
  }
  auto identities = device_.Identities.Load();
  if (!identities) {
    return Fail(base::Errorf("failed to check if {}'s identity is trusted: {}", address, ErrDeviceDeleted));
  }
  auto trusted = identities->IsTrustedIdentity(ctx_, address, KeyFrom(key));
  if (!trusted.ok()) {
    return Fail(base::Errorf("failed to check if {}'s identity is trusted: {}", address, trusted.error()));
  }
  return *trusted ? 1 : 0;
}

int SignalStore::LoadPreKey(uint32_t id, std::string* record) {
  auto prekeys = device_.PreKeys.Load();
  if (!prekeys) return Fail(base::Errorf("failed to load prekey {}: {}", id, ErrDeviceDeleted));
  auto got = prekeys->GetPreKey(ctx_, id);
  if (!got.ok()) return Fail(base::Errorf("failed to load prekey {}: {}", id, got.error()));
  if (!*got) return SG_ERR_INVALID_KEY_ID;
  ec_key_pair* pair = MakeKeyPair((*got)->Pair);
  if (!pair) return SG_ERR_INVALID_KEY;
  session_pre_key* pk = nullptr;
  int rc = session_pre_key_create(&pk, id, pair);
  SIGNAL_UNREF(pair);
  if (rc < 0) return rc;
  signal_buffer* buf = nullptr;
  rc = session_pre_key_serialize(&buf, pk);
  SIGNAL_UNREF(pk);
  if (rc < 0) return rc;
  *record = BufferBytes(buf);
  return SG_SUCCESS;
}

int SignalStore::RemovePreKey(uint32_t id) {
  auto prekeys = device_.PreKeys.Load();
  Error err = prekeys ? prekeys->RemovePreKey(ctx_, id) : ErrDeviceDeleted;
  if (err) return Fail(base::Errorf("failed to remove prekey {}: {}", id, err));
  return 0;
}

int SignalStore::LoadSignedPreKey(uint32_t id, std::string* record) {
  const keys::PreKey& spk = device_.SignedPreKey;
  if (id != spk.KeyID || !spk.Sig) return SG_ERR_INVALID_KEY_ID;
  ec_key_pair* pair = MakeKeyPair(spk.Pair);
  if (!pair) return SG_ERR_INVALID_KEY;
  session_signed_pre_key* sk = nullptr;
  int rc = session_signed_pre_key_create(&sk, id, 0, pair, spk.Sig->data(), spk.Sig->size());
  SIGNAL_UNREF(pair);
  if (rc < 0) return rc;
  signal_buffer* buf = nullptr;
  rc = session_signed_pre_key_serialize(&buf, sk);
  SIGNAL_UNREF(sk);
  if (rc < 0) return rc;
  *record = BufferBytes(buf);
  return SG_SUCCESS;
}

int SignalStore::StoreSenderKey(const std::string& group, const std::string& sender, std::string_view record) {
  auto senderKeys = device_.SenderKeys.Load();
  Error err = senderKeys ? senderKeys->PutSenderKey(ctx_, group, sender, std::string(record)) : ErrDeviceDeleted;
  if (err) return Fail(base::Errorf("failed to store sender key from {} for {}: {}", sender, group, err));
  return 0;
}

int SignalStore::LoadSenderKey(const std::string& group, const std::string& sender, std::string* record) {
  auto senderKeys = device_.SenderKeys.Load();
  if (!senderKeys) {
    return Fail(base::Errorf("failed to load sender key from {} for {}: {}", sender, group, ErrDeviceDeleted));
  }
  auto got = senderKeys->GetSenderKey(ctx_, group, sender);
  if (!got.ok()) return Fail(base::Errorf("failed to load sender key from {} for {}: {}", sender, group, got.error()));
  if (!*got) return 0;
  if (int rc = CheckSenderKey(**got); rc < 0) {
    return Fail(base::Errorf("failed to deserialize sender key from {} for {}: {}", sender, group,
                             NewSignalError(rc)));
  }
  *record = std::move(**got);
  return 1;
}

// The session cache of Device.

Result<CachedSessions> Device::WithCachedSessions(const Context& ctx, const std::vector<std::string>& addresses) {
  if (addresses.empty()) return CachedSessions{{}, ctx};
  auto sessions = Sessions.Load();
  if (!sessions) return base::Errorf("failed to prefetch sessions: {}", ErrDeviceDeleted);
  auto got = sessions->GetManySessions(ctx, addresses);
  if (!got.ok()) return base::Errorf("failed to prefetch sessions: {}", got.error());
  auto cache = std::make_shared<SessionCache>();
  CachedSessions out;
  for (auto& [address, record] : *got) {
    SessionCacheEntry entry;
    if (record) {
      const size_t hash = RecordHash(*record);
      bool known = false;
      {
        std::lock_guard<std::mutex> g(decodable_mu_);
        auto it = decodable_.find(address);
        known = it != decodable_.end() && it->second == hash;
      }
      if (!known) {
        if (int rc = CheckSession(*record); rc < 0) {
          Log->Errorf("Failed to deserialize session address={} error={}", address, NewSignalError(rc));
          continue;
        }
        std::lock_guard<std::mutex> g(decodable_mu_);
        decodable_[address] = hash;
      }
      entry.Found = true;
      entry.Record = std::move(*record);
    }
    out.Found[address] = entry.Found;
    cache->entries.emplace(address, std::move(entry));
  }
  out.Ctx = base::WithValue(ctx, kSessionCacheKey, std::move(cache));
  return out;
}

Error Device::PutCachedSessions(const Context& ctx) {
  SessionCache* cache = CacheOf(ctx);
  if (!cache) return nullptr;
  std::map<std::string, std::string> dirty;
  std::map<std::string, keys::Key> identities;
  {
    std::shared_lock<std::shared_mutex> lk(cache->mu);
    for (const auto& [address, entry] : cache->entries) {
      if (entry.Dirty) dirty.emplace(address, entry.Record);
    }
    identities = cache->identities;
  }
  if (!dirty.empty() || !identities.empty()) {
    auto sessions = Sessions.Load();
    auto identityStore = Identities.Load();
    auto buffer = EventBuffer.Load();
    if (!sessions || !identityStore || !buffer)
      return base::Errorf("failed to store cached sessions: {}", ErrDeviceDeleted);
    // The identities go in the sessions' transaction: one durable commit, and a session is never
    // stored without the identity it was built on.
    auto write = [&](const Context& tx) -> Error {
      for (const auto& [address, key] : identities) ORV_CHECK(identityStore->PutIdentity(tx, address, key));
      if (dirty.empty()) return nullptr;
      return sessions->PutManySessions(tx, dirty);
    };
    Error err = identities.empty() ? write(ctx) : buffer->DoDecryptionTxn(ctx, write);
    if (err) return base::Errorf("failed to store cached sessions: {}", err);
    // What the library wrote, it can read.
    std::lock_guard<std::mutex> g(decodable_mu_);
    for (const auto& [address, record] : dirty) decodable_[address] = RecordHash(record);
  }
  std::unique_lock<std::shared_mutex> lk(cache->mu);
  cache->entries.clear();
  cache->identities.clear();
  return nullptr;
}

}  // namespace orvane::store
