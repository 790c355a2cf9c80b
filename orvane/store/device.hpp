// Device: the linked companion device's record, its keys and the stores it reaches.
//
// Threads: one Device is shared by the client's tasks. Fields written after the device is
// shared (by pairing, connect success, protocol messages and deletion) are Guarded: every read
// is a snapshot taken under the field's own lock, so readers never race a writer. Fields marked
// "constant after creation" are set by the container before the record is handed out and never
// change afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvane/proto/WAAdv.pb.h"
#include "orvane/store/store.hpp"
#include "orvane/types/jid.hpp"
#include "orvane/util/keys/keypair.hpp"
#include "orvane/util/log/log.hpp"

namespace orvane::store {

// A value behind its own mutex. Load returns a copy; Store replaces it; Update runs fn on the
// value under the lock (fn must not call back into the same field).
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T v) : v_(std::move(v)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  T Load() const {
    std::lock_guard<std::mutex> g(mu_);
    return v_;
  }
  void Store(T v) {
    std::lock_guard<std::mutex> g(mu_);
    v_ = std::move(v);
  }
  template <class F>
  auto Update(F&& fn) {
    std::lock_guard<std::mutex> g(mu_);
    return fn(v_);
  }

 private:
  mutable std::mutex mu_;
  T v_{};  // guarded by mu_
};

// The nil UUID means none.
using UUID = std::array<uint8_t, 16>;

// What WithCachedSessions answers: whether each prefetched address has a session, and the
// context that carries the cache. Pass that context to every later store and Signal call of the
// same send.
struct CachedSessions {
  std::map<std::string, bool> Found;
  Context Ctx;
};

class Device {
 public:
  Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Constant after creation.
  log::LoggerPtr Log = log::Noop();
  keys::KeyPair NoiseKey;
  keys::KeyPair IdentityKey;
  keys::PreKey SignedPreKey;
  uint32_t RegistrationID = 0;
  UUID FacebookUUID{};

  // Replaced when the server asks for a new pairing secret while a QR code is shown.
  Guarded<std::string> AdvSecretKey;  // 32 bytes

  Guarded<std::optional<types::JID>> ID;  // none until paired
  Guarded<types::JID> LID;                // empty until known
  Guarded<std::optional<WAAdv::ADVSignedDeviceIdentity>> Account;
  Guarded<std::string> Platform;
  Guarded<std::string> BusinessName;
  Guarded<std::string> PushName;
  Guarded<int64_t> LIDMigrationTimestamp;  // 0 unknown
  Guarded<std::string> CompanionMetaNonce;

  Guarded<bool> Initialized;  // the stores are bound to ID
  Guarded<bool> Deleted;

  Guarded<std::shared_ptr<IdentityStore>> Identities;
  Guarded<std::shared_ptr<SessionStore>> Sessions;
  Guarded<std::shared_ptr<PreKeyStore>> PreKeys;
  Guarded<std::shared_ptr<SenderKeyStore>> SenderKeys;
  Guarded<std::shared_ptr<AppStateSyncKeyStore>> AppStateKeys;
  Guarded<std::shared_ptr<AppStateStore>> AppState;
  Guarded<std::shared_ptr<ContactStore>> Contacts;
  Guarded<std::shared_ptr<ChatSettingsStore>> ChatSettings;
  Guarded<std::shared_ptr<MsgSecretStore>> MsgSecrets;
  Guarded<std::shared_ptr<PrivacyTokenStore>> PrivacyTokens;
  Guarded<std::shared_ptr<NCTSaltStore>> NCTSalt;
  Guarded<std::shared_ptr<store::EventBuffer>> EventBuffer;
  Guarded<std::shared_ptr<LIDStore>> LIDs;                 // shared by the container's devices
  Guarded<std::shared_ptr<DeviceContainer>> Container;     // saves and deletes this record

  // ErrDeviceDeleted once deleted; otherwise PutDevice of Container. Never races Delete: a save
  // that starts after Delete has begun cannot bring the row back.
  Error Save(const Context& ctx);
  // Deletes the record through Container, then clears ID and LID and binds no-op stores that
  // fail with ErrDeviceDeleted. A second call does nothing. On failure nothing changes.
  Error Delete(const Context& ctx);

  // The ID, or the empty JID.
  types::JID GetJID() const;
  types::JID GetLID() const { return LID.Load(); }
  // The other address of a user: the LID of a phone-number JID, the phone number of a LID;
  // the empty JID for any other server.
  Result<types::JID> GetAltJID(const Context& ctx, const types::JID& jid);

  // Binds one object to all twelve per-device stores.
  void SetAllStores(const std::shared_ptr<AllSessionSpecificStores>& s);

  // Prefetches the sessions of one send with a single query; the returned context carries a
  // cache that the Signal store adapter reads and writes instead of the database.
  Result<CachedSessions> WithCachedSessions(const Context& ctx, const std::vector<std::string>& addresses);
  // Writes the cache's changed sessions with one PutManySessions and empties it; without a cache
  // in ctx, does nothing. On failure the cache is kept.
  Error PutCachedSessions(const Context& ctx);

 private:
  // Held across Save's deleted-check and write, and across Delete.
  std::mutex lifecycle_mu_;

  // Per address, a hash of the session record last known to decode: the one the library wrote
  // through the cache, or one the prefetch decoded. A prefetched record with the same hash is the
  // same record, so the prefetch skips decoding it once more (the library decodes it anyway when
  // it uses it); any other record, a corrupted one included, is decoded as before.
  std::mutex decodable_mu_;
  std::unordered_map<std::string, size_t> decodable_;  // guarded by decodable_mu_
};

}  // namespace orvane::store
