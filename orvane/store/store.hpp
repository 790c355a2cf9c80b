// The abstract stores of one linked device, their records, and the no-op store.
//
// Every operation takes a cancellation context first and returns an error (alone or inside a
// Result). "None" answers are std::nullopt without an error. Implementations must be safe to
// call from several threads at once; the SQL implementation lives in orvane/store/sqlstore.
//
// Byte strings are std::string (as protobuf and the database layer hold them); fixed-size keys
// are keys::Key.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvane/types/jid.hpp"
#include "orvane/util/base/context.hpp"
#include "orvane/util/base/result.hpp"
#include "orvane/util/keys/keypair.hpp"

namespace orvane::store {

using base::Context;
using base::Error;
using base::Result;
using types::JID;

using Time = std::chrono::system_clock::time_point;

// A chat muted with this value is muted without end. (The year-9999 instant of the stored form
// is beyond system_clock's range; the stored value is -1 either way.)
inline constexpr Time MutedForever = Time::max();

// "invalid use of deleted device"
extern const Error ErrDeviceDeleted;
// "sql: no rows in result set": what GetOutgoingEvent answers when nothing matches.
extern const Error ErrNoRows;

// The 128-byte state hash of one app state collection.
using AppStateHash = std::array<uint8_t, 128>;

struct AppStateSyncKey {
  std::string Data;
  std::string Fingerprint;  // an encoded fingerprint message
  int64_t Timestamp = 0;
  friend bool operator==(const AppStateSyncKey&, const AppStateSyncKey&) = default;
};

struct AppStateMutationMAC {
  std::string IndexMAC;  // 32 bytes
  std::string ValueMAC;  // 32 bytes
};

struct AppStateVersion {
  uint64_t Version = 0;
  AppStateHash Hash{};
};

// A contact's names as far as the device knows them.
struct ContactInfo {
  bool Found = false;  // a stored contact row exists
  std::string FirstName;
  std::string FullName;
  std::string PushName;
  std::string BusinessName;
  std::string RedactedPhone;
  friend bool operator==(const ContactInfo&, const ContactInfo&) = default;
};

struct ContactEntry {
  types::JID JID;
  std::string FirstName;
  std::string FullName;
};

struct RedactedPhoneEntry {
  types::JID JID;
  std::string RedactedPhone;
};

// Result of PutPushName and PutBusinessName.
struct NameChange {
  bool Changed = false;
  std::string Previous;
};

struct MessageSecretInsert {
  types::JID Chat;
  types::JID Sender;
  std::string ID;
  std::string Secret;
};

struct MessageSecret {
  std::optional<std::string> Secret;
  types::JID Sender;  // as stored
};

struct PrivacyToken {
  types::JID User;
  std::string Token;
  Time Timestamp{};
  Time SenderTimestamp{};  // epoch (zero) when unknown
};

struct BufferedEvent {
  std::optional<std::string> Plaintext;  // none once cleared
  Time InsertTime{};
  Time ServerTime{};
};

struct OutgoingEvent {
  std::string Format;
  std::string Plaintext;
};

struct LIDMapping {
  types::JID LID;  // on LIDServer
  types::JID PN;   // on PhoneNumberServer
  friend bool operator==(const LIDMapping&, const LIDMapping&) = default;
};

class IdentityStore {
 public:
  virtual ~IdentityStore() = default;
  virtual Error PutIdentity(const Context& ctx, const std::string& address, const keys::Key& key) = 0;
  // Removes the identities of every address of the user (Signal address name `phone`).
  virtual Error DeleteAllIdentities(const Context& ctx, const std::string& phone) = 0;
  virtual Error DeleteIdentity(const Context& ctx, const std::string& address) = 0;
  // True when nothing is stored for the address or the stored key equals `key`.
  virtual Result<bool> IsTrustedIdentity(const Context& ctx, const std::string& address,
                                         const keys::Key& key) = 0;
};

class SessionStore {
 public:
  virtual ~SessionStore() = default;
  virtual Result<std::optional<std::string>> GetSession(const Context& ctx, const std::string& address) = 0;
  virtual Result<bool> HasSession(const Context& ctx, const std::string& address) = 0;
  // Every requested address maps to its record or none; empty input gives an empty map.
  virtual Result<std::map<std::string, std::optional<std::string>>> GetManySessions(
      const Context& ctx, const std::vector<std::string>& addresses) = 0;
  virtual Error PutSession(const Context& ctx, const std::string& address, const std::string& session) = 0;
  // All in one transaction.
  virtual Error PutManySessions(const Context& ctx, const std::map<std::string, std::string>& sessions) = 0;
  virtual Error DeleteAllSessions(const Context& ctx, const std::string& phone) = 0;
  virtual Error DeleteSession(const Context& ctx, const std::string& address) = 0;
  // Moves sessions, identity keys and sender keys of the phone-number user to the LID user.
  virtual Error MigratePNToLID(const Context& ctx, const JID& pn, const JID& lid) = 0;
};

class PreKeyStore {
 public:
  virtual ~PreKeyStore() = default;
  // `count` pre-keys not yet uploaded, generating missing ones.
  virtual Result<std::vector<keys::PreKey>> GetOrGenPreKeys(const Context& ctx, uint32_t count) = 0;
  // One new pre-key, already marked uploaded.
  virtual Result<keys::PreKey> GenOnePreKey(const Context& ctx) = 0;
  virtual Result<std::optional<keys::PreKey>> GetPreKey(const Context& ctx, uint32_t id) = 0;
  virtual Error RemovePreKey(const Context& ctx, uint32_t id) = 0;
  virtual Error MarkPreKeysAsUploaded(const Context& ctx, uint32_t upToID) = 0;
  virtual Result<int> UploadedPreKeyCount(const Context& ctx) = 0;
};

class SenderKeyStore {
 public:
  virtual ~SenderKeyStore() = default;
  virtual Error PutSenderKey(const Context& ctx, const std::string& group, const std::string& user,
                             const std::string& session) = 0;
  virtual Result<std::optional<std::string>> GetSenderKey(const Context& ctx, const std::string& group,
                                                          const std::string& user) = 0;
};

class AppStateSyncKeyStore {
 public:
  virtual ~AppStateSyncKeyStore() = default;
  // Keeps a stored key with the same id that is at least as new.
  virtual Error PutAppStateSyncKey(const Context& ctx, const std::string& id, const AppStateSyncKey& key) = 0;
  virtual Result<std::optional<AppStateSyncKey>> GetAppStateSyncKey(const Context& ctx,
                                                                    const std::string& id) = 0;
};

class AppStateStore {
 public:
  virtual ~AppStateStore() = default;
  virtual Error PutAppStateVersion(const Context& ctx, const std::string& name, uint64_t version,
                                   const AppStateHash& hash) = 0;
  // Version 0 and an all-zero hash when nothing is stored.
  virtual Result<AppStateVersion> GetAppStateVersion(const Context& ctx, const std::string& name) = 0;
  // Also removes the collection's mutation MACs.
  virtual Error DeleteAppStateVersion(const Context& ctx, const std::string& name) = 0;
  virtual Error PutAppStateMutationMACs(const Context& ctx, const std::string& name, uint64_t version,
                                        const std::vector<AppStateMutationMAC>& macs) = 0;
  virtual Error DeleteAppStateMutationMACs(const Context& ctx, const std::string& name,
                                           const std::vector<std::string>& indexMACs) = 0;
  // Value MAC of the newest version holding that index MAC.
  virtual Result<std::optional<std::string>> GetAppStateMutationMAC(const Context& ctx, const std::string& name,
                                                                    const std::string& indexMAC) = 0;
};

class ContactStore {
 public:
  virtual ~ContactStore() = default;
  // Nothing is written when the name is unchanged.
  virtual Result<NameChange> PutPushName(const Context& ctx, const JID& user, const std::string& pushName) = 0;
  virtual Result<NameChange> PutBusinessName(const Context& ctx, const JID& user,
                                             const std::string& businessName) = 0;
  virtual Error PutContactName(const Context& ctx, const JID& user, const std::string& firstName,
                               const std::string& fullName) = 0;
  virtual Error PutAllContactNames(const Context& ctx, const std::vector<ContactEntry>& contacts) = 0;
  virtual Error PutManyRedactedPhones(const Context& ctx, const std::vector<RedactedPhoneEntry>& entries) = 0;
  // A zero record with Found false when unknown.
  virtual Result<ContactInfo> GetContact(const Context& ctx, const JID& user) = 0;
  virtual Result<std::unordered_map<JID, ContactInfo>> GetAllContacts(const Context& ctx) = 0;
};

class ChatSettingsStore {
 public:
  virtual ~ChatSettingsStore() = default;
  // MutedForever mutes without end; the epoch (zero) time means not muted.
  virtual Error PutMutedUntil(const Context& ctx, const JID& chat, Time mutedUntil) = 0;
  virtual Error PutPinned(const Context& ctx, const JID& chat, bool pinned) = 0;
  virtual Error PutArchived(const Context& ctx, const JID& chat, bool archived) = 0;
  virtual Error PutWASARootSecretID(const Context& ctx, const JID& chat, const std::string& id) = 0;
  // Empty when nothing is stored.
  virtual Result<std::string> GetWASARootSecretID(const Context& ctx, const JID& chat) = 0;
};

class MsgSecretStore {
 public:
  virtual ~MsgSecretStore() = default;
  virtual Error PutMessageSecrets(const Context& ctx, const std::vector<MessageSecretInsert>& inserts) = 0;
  // An existing secret is not replaced.
  virtual Error PutMessageSecret(const Context& ctx, const JID& chat, const JID& sender, const std::string& id,
                                 const std::string& secret) = 0;
  virtual Result<MessageSecret> GetMessageSecret(const Context& ctx, const JID& chat, const JID& sender,
                                                 const std::string& id) = 0;
};

class PrivacyTokenStore {
 public:
  virtual ~PrivacyTokenStore() = default;
  virtual Error PutPrivacyTokens(const Context& ctx, const std::vector<PrivacyToken>& tokens) = 0;
  virtual Result<std::optional<PrivacyToken>> GetPrivacyToken(const Context& ctx, const JID& user) = 0;
  // Number of rows removed.
  virtual Result<int64_t> DeleteExpiredPrivacyTokens(const Context& ctx, Time cutoff) = 0;
};

class NCTSaltStore {
 public:
  virtual ~NCTSaltStore() = default;
  virtual Error PutNCTSalt(const Context& ctx, const std::string& salt) = 0;
  virtual Result<std::optional<std::string>> GetNCTSalt(const Context& ctx) = 0;
  virtual Error DeleteNCTSalt(const Context& ctx) = 0;
};

class EventBuffer {
 public:
  virtual ~EventBuffer() = default;
  virtual Result<std::optional<BufferedEvent>> GetBufferedEvent(const Context& ctx,
                                                                const std::string& ciphertextHash) = 0;
  // The insert time is now; a hash that is already buffered fails.
  virtual Error PutBufferedEvent(const Context& ctx, const std::string& ciphertextHash,
                                 const std::string& plaintext, Time serverTimestamp) = 0;
  // Runs fn inside one database transaction; store calls made with the context fn receives join it.
  virtual Error DoDecryptionTxn(const Context& ctx, const std::function<Error(const Context&)>& fn) = 0;
  virtual Error ClearBufferedEventPlaintext(const Context& ctx, const std::string& ciphertextHash) = 0;
  // Removes entries inserted more than 14 days ago, of every device in the database.
  virtual Error DeleteOldBufferedHashes(const Context& ctx) = 0;
  // Removes sent-message entries older than 7 days.
  virtual Error DeleteOldOutgoingEvents(const Context& ctx) = 0;
  // ErrNoRows when nothing matches.
  virtual Result<OutgoingEvent> GetOutgoingEvent(const Context& ctx, const JID& chatJID, const JID& altChatJID,
                                                 const std::string& id) = 0;
  virtual Error AddOutgoingEvent(const Context& ctx, const JID& chatJID, const std::string& id,
                                 const std::string& format, const std::string& plaintext) = 0;
};

class LIDStore {
 public:
  virtual ~LIDStore() = default;
  // The LID with the same device number, or the empty JID.
  virtual Result<JID> GetLIDForPN(const Context& ctx, const JID& pn) = 0;
  // Only JIDs that have a LID appear in the result.
  virtual Result<std::unordered_map<JID, JID>> GetManyLIDsForPNs(const Context& ctx,
                                                                  const std::vector<JID>& pns) = 0;
  virtual Result<JID> GetPNForLID(const Context& ctx, const JID& lid) = 0;
  virtual Error PutManyLIDMappings(const Context& ctx, const std::vector<LIDMapping>& mappings) = 0;
  virtual Error PutLIDMapping(const Context& ctx, const JID& lid, const JID& pn) = 0;
};

class Device;

class DeviceContainer {
 public:
  virtual ~DeviceContainer() = default;
  virtual Error PutDevice(const Context& ctx, Device& device) = 0;
  // Removes the record and, by cascade, its per-device rows (privacy tokens excepted).
  virtual Error DeleteDevice(const Context& ctx, Device& device) = 0;
};

// The twelve per-device stores, always one object bound to one device ID.
class AllSessionSpecificStores : public IdentityStore,
                                 public SessionStore,
                                 public PreKeyStore,
                                 public SenderKeyStore,
                                 public AppStateSyncKeyStore,
                                 public AppStateStore,
                                 public ContactStore,
                                 public ChatSettingsStore,
                                 public MsgSecretStore,
                                 public PrivacyTokenStore,
                                 public NCTSaltStore,
                                 public EventBuffer {};

// Every operation answers zero values and `Error`. Stands in for the stores of a deleted device.
class NoopStore final : public AllSessionSpecificStores, public LIDStore, public DeviceContainer {
 public:
  explicit NoopStore(Error error) : Error_(std::move(error)) {}
  const base::Error& GetError() const { return Error_; }

  Error PutIdentity(const Context&, const std::string&, const keys::Key&) override { return Error_; }
  Error DeleteAllIdentities(const Context&, const std::string&) override { return Error_; }
  Error DeleteIdentity(const Context&, const std::string&) override { return Error_; }
  Result<bool> IsTrustedIdentity(const Context&, const std::string&, const keys::Key&) override;

  Result<std::optional<std::string>> GetSession(const Context&, const std::string&) override;
  Result<bool> HasSession(const Context&, const std::string&) override;
  Result<std::map<std::string, std::optional<std::string>>> GetManySessions(
      const Context&, const std::vector<std::string>&) override;
  Error PutSession(const Context&, const std::string&, const std::string&) override { return Error_; }
  Error PutManySessions(const Context&, const std::map<std::string, std::string>&) override { return Error_; }
  Error DeleteAllSessions(const Context&, const std::string&) override { return Error_; }
  Error DeleteSession(const Context&, const std::string&) override { return Error_; }
  Error MigratePNToLID(const Context&, const JID&, const JID&) override { return Error_; }

  Result<std::vector<keys::PreKey>> GetOrGenPreKeys(const Context&, uint32_t) override;
  Result<keys::PreKey> GenOnePreKey(const Context&) override;
  Result<std::optional<keys::PreKey>> GetPreKey(const Context&, uint32_t) override;
  Error RemovePreKey(const Context&, uint32_t) override { return Error_; }
  Error MarkPreKeysAsUploaded(const Context&, uint32_t) override { return Error_; }
  Result<int> UploadedPreKeyCount(const Context&) override;

  Error PutSenderKey(const Context&, const std::string&, const std::string&, const std::string&) override {
    return Error_;
  }
  Result<std::optional<std::string>> GetSenderKey(const Context&, const std::string&,
                                                  const std::string&) override;

  Error PutAppStateSyncKey(const Context&, const std::string&, const AppStateSyncKey&) override {
    return Error_;
  }
  Result<std::optional<AppStateSyncKey>> GetAppStateSyncKey(const Context&, const std::string&) override;

  Error PutAppStateVersion(const Context&, const std::string&, uint64_t, const AppStateHash&) override {
    return Error_;
  }
  Result<AppStateVersion> GetAppStateVersion(const Context&, const std::string&) override;
  Error DeleteAppStateVersion(const Context&, const std::string&) override { return Error_; }
  Error PutAppStateMutationMACs(const Context&, const std::string&, uint64_t,
                                const std::vector<AppStateMutationMAC>&) override {
    return Error_;
  }
  Error DeleteAppStateMutationMACs(const Context&, const std::string&, const std::vector<std::string>&) override {
    return Error_;
  }
  Result<std::optional<std::string>> GetAppStateMutationMAC(const Context&, const std::string&,
                                                            const std::string&) override;

  Result<NameChange> PutPushName(const Context&, const JID&, const std::string&) override;
  Result<NameChange> PutBusinessName(const Context&, const JID&, const std::string&) override;
  Error PutContactName(const Context&, const JID&, const std::string&, const std::string&) override {
    return Error_;
  }
  Error PutAllContactNames(const Context&, const std::vector<ContactEntry>&) override { return Error_; }
  Error PutManyRedactedPhones(const Context&, const std::vector<RedactedPhoneEntry>&) override { return Error_; }
  Result<ContactInfo> GetContact(const Context&, const JID&) override;
  Result<std::unordered_map<JID, ContactInfo>> GetAllContacts(const Context&) override;

  Error PutMutedUntil(const Context&, const JID&, Time) override { return Error_; }
  Error PutPinned(const Context&, const JID&, bool) override { return Error_; }
  Error PutArchived(const Context&, const JID&, bool) override { return Error_; }
  Error PutWASARootSecretID(const Context&, const JID&, const std::string&) override { return Error_; }
  Result<std::string> GetWASARootSecretID(const Context&, const JID&) override;

  Error PutMessageSecrets(const Context&, const std::vector<MessageSecretInsert>&) override { return Error_; }
  Error PutMessageSecret(const Context&, const JID&, const JID&, const std::string&,
                         const std::string&) override {
    return Error_;
  }
  Result<MessageSecret> GetMessageSecret(const Context&, const JID&, const JID&, const std::string&) override;

  Error PutPrivacyTokens(const Context&, const std::vector<PrivacyToken>&) override { return Error_; }
  Result<std::optional<PrivacyToken>> GetPrivacyToken(const Context&, const JID&) override;
  Result<int64_t> DeleteExpiredPrivacyTokens(const Context&, Time) override;

  Error PutNCTSalt(const Context&, const std::string&) override { return Error_; }
  Result<std::optional<std::string>> GetNCTSalt(const Context&) override;
  Error DeleteNCTSalt(const Context&) override { return Error_; }

  Result<std::optional<BufferedEvent>> GetBufferedEvent(const Context&, const std::string&) override;
  Error PutBufferedEvent(const Context&, const std::string&, const std::string&, Time) override { return Error_; }
  Error DoDecryptionTxn(const Context&, const std::function<Error(const Context&)>&) override { return Error_; }
  Error ClearBufferedEventPlaintext(const Context&, const std::string&) override { return Error_; }
  Error DeleteOldBufferedHashes(const Context&) override { return Error_; }
  Error DeleteOldOutgoingEvents(const Context&) override { return Error_; }
  Result<OutgoingEvent> GetOutgoingEvent(const Context&, const JID&, const JID&, const std::string&) override;
  Error AddOutgoingEvent(const Context&, const JID&, const std::string&, const std::string&,
                         const std::string&) override {
    return Error_;
  }

  Result<JID> GetLIDForPN(const Context&, const JID&) override;
  Result<std::unordered_map<JID, JID>> GetManyLIDsForPNs(const Context&, const std::vector<JID>&) override;
  Result<JID> GetPNForLID(const Context&, const JID&) override;
  Error PutManyLIDMappings(const Context&, const std::vector<LIDMapping>&) override { return Error_; }
  Error PutLIDMapping(const Context&, const JID&, const JID&) override { return Error_; }

  Error PutDevice(const Context&, Device&) override { return Error_; }
  Error DeleteDevice(const Context&, Device&) override { return Error_; }

 private:
  // A Result needs an error to hold; a NoopStore built with no error answers zero values.
  template <class T>
  Result<T> Answer(T zero) const {
    if (Error_) return Error_;
    return zero;
  }
  const base::Error Error_;
};

}  // namespace orvane::store
