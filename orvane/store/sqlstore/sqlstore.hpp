// SQLStore: the twelve per-device stores of one device on the orvane_ tables.
//
// Safe for concurrent use. Multi-statement writes run in one transaction, or inside the caller's
// when the context carries one (DoDecryptionTxn). In-memory state (the contact cache, the session
// records of the container's SessionCache and the set of migrated users) only takes in what it
// mirrors once that has committed.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "orvane/store/store.hpp"
#include "orvane/store/sqlstore/container.hpp"

namespace orvane::store::sqlstore {

// "no free prekey ID": every pre-key number is taken by a stored key.
extern const Error ErrNoFreePreKeyID;

class SQLStore final : public store::AllSessionSpecificStores, public std::enable_shared_from_this<SQLStore> {
 public:
  // `jid` is the text form of the device's ID: the owner of every row this object touches.
  SQLStore(std::shared_ptr<Container> container, std::string jid);

  const std::string& OurJID() const { return jid_; }

  // IdentityStore
  Error PutIdentity(const Context& ctx, const std::string& address, const keys::Key& key) override;
  Error DeleteAllIdentities(const Context& ctx, const std::string& phone) override;
  Error DeleteIdentity(const Context& ctx, const std::string& address) override;
  Result<bool> IsTrustedIdentity(const Context& ctx, const std::string& address, const keys::Key& key) override;

  // SessionStore
  Result<std::optional<std::string>> GetSession(const Context& ctx, const std::string& address) override;
  Result<bool> HasSession(const Context& ctx, const std::string& address) override;
  Result<std::map<std::string, std::optional<std::string>>> GetManySessions(
      const Context& ctx, const std::vector<std::string>& addresses) override;
  Error PutSession(const Context& ctx, const std::string& address, const std::string& session) override;
  Error PutManySessions(const Context& ctx, const std::map<std::string, std::string>& sessions) override;
  Error DeleteAllSessions(const Context& ctx, const std::string& phone) override;
  Error DeleteSession(const Context& ctx, const std::string& address) override;
  Error MigratePNToLID(const Context& ctx, const types::JID& pn, const types::JID& lid) override;

  // PreKeyStore
  Result<std::vector<keys::PreKey>> GetOrGenPreKeys(const Context& ctx, uint32_t count) override;
  Result<keys::PreKey> GenOnePreKey(const Context& ctx) override;
  Result<std::optional<keys::PreKey>> GetPreKey(const Context& ctx, uint32_t id) override;
  Error RemovePreKey(const Context& ctx, uint32_t id) override;
  Error MarkPreKeysAsUploaded(const Context& ctx, uint32_t upToID) override;
  Result<int> UploadedPreKeyCount(const Context& ctx) override;

  // SenderKeyStore
  Error PutSenderKey(const Context& ctx, const std::string& group, const std::string& user,
                     const std::string& session) override;
  Result<std::optional<std::string>> GetSenderKey(const Context& ctx, const std::string& group,
                                                  const std::string& user) override;

  // AppStateSyncKeyStore
  Error PutAppStateSyncKey(const Context& ctx, const std::string& id, const store::AppStateSyncKey& key) override;
  Result<std::optional<store::AppStateSyncKey>> GetAppStateSyncKey(const Context& ctx, const std::string& id) override;

  // AppStateStore
  Error PutAppStateVersion(const Context& ctx, const std::string& name, uint64_t version,
                           const store::AppStateHash& hash) override;
  Result<store::AppStateVersion> GetAppStateVersion(const Context& ctx, const std::string& name) override;
  Error DeleteAppStateVersion(const Context& ctx, const std::string& name) override;
  Error PutAppStateMutationMACs(const Context& ctx, const std::string& name, uint64_t version,
                                const std::vector<store::AppStateMutationMAC>& macs) override;
  Error DeleteAppStateMutationMACs(const Context& ctx, const std::string& name,
                                   const std::vector<std::string>& indexMACs) override;
  Result<std::optional<std::string>> GetAppStateMutationMAC(const Context& ctx, const std::string& name,
                                                            const std::string& indexMAC) override;

  // ContactStore
  Result<store::NameChange> PutPushName(const Context& ctx, const types::JID& user,
                                        const std::string& pushName) override;
  Result<store::NameChange> PutBusinessName(const Context& ctx, const types::JID& user,
                                            const std::string& businessName) override;
  Error PutContactName(const Context& ctx, const types::JID& user, const std::string& firstName,
                       const std::string& fullName) override;
  Error PutAllContactNames(const Context& ctx, const std::vector<store::ContactEntry>& contacts) override;
  Error PutManyRedactedPhones(const Context& ctx, const std::vector<store::RedactedPhoneEntry>& entries) override;
  Result<store::ContactInfo> GetContact(const Context& ctx, const types::JID& user) override;
  Result<std::unordered_map<types::JID, store::ContactInfo>> GetAllContacts(const Context& ctx) override;

  // ChatSettingsStore
  Error PutMutedUntil(const Context& ctx, const types::JID& chat, store::Time mutedUntil) override;
  Error PutPinned(const Context& ctx, const types::JID& chat, bool pinned) override;
  Error PutArchived(const Context& ctx, const types::JID& chat, bool archived) override;
  Error PutWASARootSecretID(const Context& ctx, const types::JID& chat, const std::string& id) override;
  Result<std::string> GetWASARootSecretID(const Context& ctx, const types::JID& chat) override;

  // MsgSecretStore
  Error PutMessageSecrets(const Context& ctx, const std::vector<store::MessageSecretInsert>& inserts) override;
  Error PutMessageSecret(const Context& ctx, const types::JID& chat, const types::JID& sender,
                         const std::string& id, const std::string& secret) override;
  Result<store::MessageSecret> GetMessageSecret(const Context& ctx, const types::JID& chat,
                                                const types::JID& sender, const std::string& id) override;

  // PrivacyTokenStore
  Error PutPrivacyTokens(const Context& ctx, const std::vector<store::PrivacyToken>& tokens) override;
  Result<std::optional<store::PrivacyToken>> GetPrivacyToken(const Context& ctx, const types::JID& user) override;
  Result<int64_t> DeleteExpiredPrivacyTokens(const Context& ctx, store::Time cutoff) override;

  // NCTSaltStore
  Error PutNCTSalt(const Context& ctx, const std::string& salt) override;
  Result<std::optional<std::string>> GetNCTSalt(const Context& ctx) override;
  Error DeleteNCTSalt(const Context& ctx) override;

  // EventBuffer
  Result<std::optional<store::BufferedEvent>> GetBufferedEvent(const Context& ctx,
                                                               const std::string& ciphertextHash) override;
  Error PutBufferedEvent(const Context& ctx, const std::string& ciphertextHash, const std::string& plaintext,
                         store::Time serverTimestamp) override;
  Error DoDecryptionTxn(const Context& ctx, const std::function<Error(const Context&)>& fn) override;
  Error ClearBufferedEventPlaintext(const Context& ctx, const std::string& ciphertextHash) override;
  Error DeleteOldBufferedHashes(const Context& ctx) override;
  Error DeleteOldOutgoingEvents(const Context& ctx) override;
  Result<store::OutgoingEvent> GetOutgoingEvent(const Context& ctx, const types::JID& chatJID,
                                                const types::JID& altChatJID, const std::string& id) override;
  Error AddOutgoingEvent(const Context& ctx, const types::JID& chatJID, const std::string& id,
                         const std::string& format, const std::string& plaintext) override;

 private:
  sqldb::DB& db() const { return container_->DB(); }
  SessionCache& sessions() const { return *container_->Sessions; }
  // The number of the last pre-key given out (0 before the first).
  Result<uint32_t> LastPreKeyID(const Context& ctx);
  // Generates and stores count keys numbered after the last one, and moves the counter. Requires
  // preKeyLock_ and a transaction in tx.
  Result<std::vector<keys::PreKey>> GenPreKeys(const Context& tx, uint32_t count, bool uploaded);
  // The stored row; takes no lock.
  Result<store::ContactInfo> QueryContact(const Context& ctx, const types::JID& user);
  // The cached entry, and the cache generation to hand to the two below.
  std::optional<store::ContactInfo> CachedContact(const types::JID& user, uint64_t* gen);
  // Cache what a read at generation gen saw, unless something changed the cache since.
  void CacheContactRead(const Context& ctx, const types::JID& user, uint64_t gen, const store::ContactInfo& info);
  // Cache what a write that started at generation gen stored (once ctx's transaction commits).
  void CacheContactWrite(const Context& ctx, const types::JID& user, uint64_t gen, const store::ContactInfo& info);
  // Runs write, then apply on the stored info, unless current says the stored info already holds
  // the values. Gives the info as it was before a write, nullopt when nothing was written.
  Result<std::optional<store::ContactInfo>> UpdateContact(
      const Context& ctx, const types::JID& user, const std::function<bool(const store::ContactInfo&)>& current,
      const std::function<void(store::ContactInfo&)>& apply, const std::function<Error(const Context&)>& write);
  Result<store::NameChange> PutContactColumn(const Context& ctx, const types::JID& user, const std::string& value,
                                             const char* column, std::string store::ContactInfo::*field);
  Error PutChatSetting(const Context& ctx, const types::JID& chat, const char* column, sqldb::Value value);
  // Runs fn once what ctx's transaction wrote is committed (at once without a transaction).
  void AfterCommit(const Context& ctx, std::function<void()> fn);
  // Runs fn when ctx's transaction commits, unless this store is gone by then.
  void OnCommit(const Context& ctx, std::function<void()> fn);

  const std::shared_ptr<Container> container_;
  const std::string jid_;

  std::mutex preKeyLock_;  // held across numbering and storing new pre-keys

  // Never held while the database is used.
  std::mutex contactCacheLock_;
  std::unordered_map<types::JID, store::ContactInfo> contactCache_;  // guarded by contactCacheLock_
  uint64_t contactGen_ = 0;  // guarded by contactCacheLock_; bumped by every write's cache change

  std::mutex migratedLock_;
  std::unordered_set<std::string> migratedPNSessions_;  // guarded by migratedLock_
};

}  // namespace orvane::store::sqlstore
