#include "orvane/store/sqlstore/sqlstore.hpp"

#include <algorithm>
#include <cstring>
#include <map>

#include "orvane/types/jid_sql.hpp"

namespace orvane::store::sqlstore {

using base::Errorf;
using store::Time;
using types::JID;

const Error ErrNoFreePreKeyID = base::NewError("no free prekey ID");

namespace {

constexpr size_t kContactChunk = 300;
constexpr size_t kMACChunk = 400;
constexpr size_t kPrivacyTokenChunk = 1000;
// Keeps IN lists well below SQLite's limit on parameters per statement.
constexpr size_t kMaxInList = 5000;
// Rows per session upsert statement; smaller batches are this divided by powers of four.
constexpr size_t kSessionBatch = 64;

sqldb::Blob B(std::string s) { return sqldb::Blob{std::move(s)}; }
sqldb::Blob B(std::span<const uint8_t> s) {
  return sqldb::Blob{std::string(reinterpret_cast<const char*>(s.data()), s.size())};
}

// A LIKE pattern matching every address of one Signal address name.
std::string AddressesOf(const std::string& name) { return sqldb::EscapeLike(name) + ":%"; }

int64_t UnixSeconds(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
int64_t UnixMillis(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
Time FromSeconds(int64_t s) { return Time(std::chrono::seconds(s)); }
Time FromMillis(int64_t ms) { return Time(std::chrono::milliseconds(ms)); }

// SQL for the other address of a JID text parameter: the mapped phone-number JID of a LID JID,
// the mapped LID JID of a phone-number JID, NULL otherwise.
std::string CounterpartSQL(const std::string& p) {
  const std::string pnSuffix = "@" + std::string(types::PhoneNumberServer);
  return fmt::format(
      "(CASE WHEN {p} LIKE '%@lid' THEN (SELECT pn || '{pns}' FROM orvane_lid_map WHERE lid=substr({p}, 1, "
      "length({p})-4)) WHEN {p} LIKE '%{pns}' THEN (SELECT lid || '@lid' FROM orvane_lid_map WHERE "
      "pn=substr({p}, 1, length({p})-{n})) END)",
      fmt::arg("p", p), fmt::arg("pns", pnSuffix), fmt::arg("n", pnSuffix.size()));
}

// The upsert of n sessions (n one of the batch sizes): $1 our JID, then address and record of
// each row.
const std::string& SessionUpsert(size_t n) {
  static const auto texts = [] {
    std::map<size_t, std::string> out;
    for (size_t size = kSessionBatch; size > 0; size /= 4) {
      std::string sql = "INSERT INTO orvane_sessions (our_jid, their_id, session) VALUES ";
      for (size_t i = 0; i < size; i++) {
        if (i) sql += ", ";
        sql += fmt::format("($1, ${}, ${})", 2 + 2 * i, 3 + 2 * i);
      }
      sql += " ON CONFLICT (our_jid, their_id) DO UPDATE SET session=excluded.session";
      out.emplace(size, std::move(sql));
    }
    return out;
  }();
  return texts.at(n);
}

template <class T, class KeyFn>
std::vector<T> Dedup(const std::vector<T>& in, KeyFn key, size_t* removed) {
  std::vector<T> out;
  std::unordered_set<JID> seen;
  for (const auto& e : in) {
    if (seen.insert(key(e)).second) out.push_back(e);
  }
  *removed = in.size() - out.size();
  return out;
}

}  // namespace

SQLStore::SQLStore(std::shared_ptr<Container> container, std::string jid)
    : container_(std::move(container)), jid_(std::move(jid)) {}

void SQLStore::OnCommit(const Context& ctx, std::function<void()> fn) {
  // The device may be deleted (and this store dropped) before the caller's transaction ends.
  db().OnCommit(ctx, [weak = weak_from_this(), fn = std::move(fn)] {
    if (auto self = weak.lock()) fn();
  });
}

void SQLStore::AfterCommit(const Context& ctx, std::function<void()> fn) {
  if (db().InTransaction(ctx)) {
    OnCommit(ctx, std::move(fn));
  } else {
    fn();
  }
}

// Identities

Error SQLStore::PutIdentity(const Context& ctx, const std::string& address, const keys::Key& key) {
  return db()
      .Exec(ctx,
            "INSERT INTO orvane_identity_keys (our_jid, their_id, identity) VALUES ($1, $2, $3) "
            "ON CONFLICT (our_jid, their_id) DO UPDATE SET identity=excluded.identity",
            jid_, address, B(key))
      .error();
}

Error SQLStore::DeleteAllIdentities(const Context& ctx, const std::string& phone) {
  return db()
      .Exec(ctx, "DELETE FROM orvane_identity_keys WHERE our_jid=$1 AND their_id LIKE $2 ESCAPE '\\'", jid_,
            AddressesOf(phone))
      .error();
}

Error SQLStore::DeleteIdentity(const Context& ctx, const std::string& address) {
  // An exact match: as a LIKE pattern, the "_" of a LID address would match any character.
  return db().Exec(ctx, "DELETE FROM orvane_identity_keys WHERE our_jid=$1 AND their_id=$2", jid_, address).error();
}

Result<bool> SQLStore::IsTrustedIdentity(const Context& ctx, const std::string& address, const keys::Key& key) {
  ORV_TRY(auto row,
          db().QueryRow(ctx, "SELECT identity FROM orvane_identity_keys WHERE our_jid=$1 AND their_id=$2", jid_, address));
  if (!row) return true;
  std::string stored = row->Bytes(0);
  if (stored.size() != key.size()) return ErrInvalidLength;
  return std::memcmp(stored.data(), key.data(), key.size()) == 0;
}

// Sessions

// A transaction may have written rows nobody else can see yet: its reads go to the database and
// never fill the cache.

Result<std::optional<std::string>> SQLStore::GetSession(const Context& ctx, const std::string& address) {
  const bool cached = !db().InTransaction(ctx);
  uint64_t gen = 0;
  if (cached) {
    std::string record;
    if (sessions().Get(jid_, address, &record)) return std::optional<std::string>(std::move(record));
    gen = sessions().Generation();
  }
  ORV_TRY(auto row,
          db().QueryRow(ctx, "SELECT session FROM orvane_sessions WHERE our_jid=$1 AND their_id=$2", jid_, address));
  if (!row) return std::optional<std::string>();
  std::string record = row->Bytes(0);
  if (cached) sessions().Fill(gen, jid_, {{address, record}});
  return std::optional<std::string>(std::move(record));
}

Result<bool> SQLStore::HasSession(const Context& ctx, const std::string& address) {
  if (!db().InTransaction(ctx) && sessions().Get(jid_, address, nullptr)) return true;
  ORV_TRY(auto row,
          db().QueryRow(ctx, "SELECT true FROM orvane_sessions WHERE our_jid=$1 AND their_id=$2", jid_, address));
  return row.has_value();
}

Result<std::map<std::string, std::optional<std::string>>> SQLStore::GetManySessions(
    const Context& ctx, const std::vector<std::string>& addresses) {
  std::map<std::string, std::optional<std::string>> out;
  if (addresses.empty()) return out;
  const bool cached = !db().InTransaction(ctx);
  std::vector<std::string> missing;
  for (const auto& a : addresses) {
    auto [it, added] = out.emplace(a, std::nullopt);
    if (!added) continue;
    std::string record;
    if (cached && sessions().Get(jid_, a, &record)) {
      it->second = std::move(record);
    } else {
      missing.push_back(a);
    }
  }
  if (missing.empty()) return out;
  const uint64_t gen = cached ? sessions().Generation() : 0;
  std::vector<std::pair<std::string, std::string>> found;
  for (size_t start = 0; start < missing.size(); start += kMaxInList) {
    const size_t n = std::min(kMaxInList, missing.size() - start);
    std::vector<sqldb::Value> args{jid_};
    for (size_t i = 0; i < n; i++) args.emplace_back(missing[start + i]);
    ORV_TRY(auto rows, db().QueryValues(ctx,
                                        "SELECT their_id, session FROM orvane_sessions WHERE our_jid=$1 AND "
                                        "their_id IN (" + sqldb::Placeholders(2, n) + ")",
                                        std::move(args)));
    for (const auto& row : rows) {
      std::string address = row.Text(0);
      std::string record = row.Bytes(1);
      out[address] = record;
      if (cached) found.emplace_back(std::move(address), std::move(record));
    }
  }
  if (cached) sessions().Fill(gen, jid_, std::move(found));
  return out;
}

Error SQLStore::PutSession(const Context& ctx, const std::string& address, const std::string& session) {
  const uint64_t gen = sessions().Drop(jid_, {address});
  ORV_CHECK(db().Exec(ctx,
                      "INSERT INTO orvane_sessions (our_jid, their_id, session) VALUES ($1, $2, $3) "
                      "ON CONFLICT (our_jid, their_id) DO UPDATE SET session=excluded.session",
                      jid_, address, B(session))
                .error());
  db().OnCommit(ctx, [cache = container_->Sessions, jid = jid_, gen, address, session] {
    cache->Commit(gen, jid, {{address, session}});
  });
  return nullptr;
}

Error SQLStore::PutManySessions(const Context& ctx, const std::map<std::string, std::string>& sessions) {
  // Several rows per statement: a send writes hundreds of sessions at once, and running one
  // statement per row costs about as much again as the rows themselves. Batches come in a few
  // fixed sizes so that each size's statement is prepared once and kept.
  return db().Transaction(ctx, [&](const Context& tx) -> Error {
    std::vector<std::string_view> addresses;
    addresses.reserve(sessions.size());
    for (const auto& [address, record] : sessions) addresses.push_back(address);
    const uint64_t gen = this->sessions().Drop(jid_, addresses);
    auto it = sessions.begin();
    size_t left = sessions.size();
    while (left > 0) {
      size_t n = kSessionBatch;
      while (n > left) n /= 4;
      std::vector<sqldb::Value> args;
      args.reserve(1 + 2 * n);
      args.emplace_back(jid_);
      for (size_t i = 0; i < n; i++, ++it) {
        args.emplace_back(it->first);
        args.emplace_back(B(it->second));
      }
      ORV_CHECK(db().ExecValues(tx, SessionUpsert(n), std::move(args)).error());
      left -= n;
    }
    std::vector<std::pair<std::string, std::string>> written(sessions.begin(), sessions.end());
    db().OnCommit(tx,
                  [cache = container_->Sessions, jid = jid_, gen, written = std::move(written)]() mutable {
                    cache->Commit(gen, jid, std::move(written));
                  });
    return nullptr;
  });
}

// LIKE matches ASCII letters in either case, so the statements that select a user's rows with it
// may reach rows that a prefix of the name would miss: they drop the device's whole copy, which
// only costs the next send one read.
Error SQLStore::DeleteAllSessions(const Context& ctx, const std::string& phone) {
  sessions().DropPrefix(jid_, "");
  ORV_CHECK(db().Exec(ctx, "DELETE FROM orvane_sessions WHERE our_jid=$1 AND their_id LIKE $2 ESCAPE '\\'",
                      jid_, AddressesOf(phone))
                .error());
  db().OnCommit(ctx, [cache = container_->Sessions, jid = jid_] { cache->DropPrefix(jid, ""); });
  return nullptr;
}

Error SQLStore::DeleteSession(const Context& ctx, const std::string& address) {
  sessions().Drop(jid_, {address});
  ORV_CHECK(
      db().Exec(ctx, "DELETE FROM orvane_sessions WHERE our_jid=$1 AND their_id=$2", jid_, address).error());
  db().OnCommit(ctx, [cache = container_->Sessions, jid = jid_, address] { cache->Drop(jid, {address}); });
  return nullptr;
}

Error SQLStore::MigratePNToLID(const Context& ctx, const JID& pn, const JID& lid) {
  const std::string pnName = pn.SignalAddressUser();
  const std::string lidName = lid.SignalAddressUser();
  {
    std::lock_guard<std::mutex> g(migratedLock_);
    if (migratedPNSessions_.count(pnName)) return nullptr;
  }
  const std::string pattern = AddressesOf(pnName);
  // Only the name prefix is renamed: the new key is the LID name followed by the old key's
  // ":device" suffix, whatever else the key contains.
  const int64_t suffixStart = static_cast<int64_t>(pnName.size()) + 1;
  int64_t sessions = 0, identities = 0, senderKeys = 0;
  // Both users' rows change (the phone number's go, the LID's are overwritten), found with LIKE.
  const auto dropDevice = [cache = container_->Sessions, jid = jid_] { cache->DropPrefix(jid, ""); };
  dropDevice();
  Error err = db().Transaction(ctx, [&](const Context& tx) -> Error {
    auto r = db().Exec(tx,
                       "INSERT INTO orvane_sessions (our_jid, their_id, session) "
                       "SELECT our_jid, $3 || substr(their_id, $4), session FROM orvane_sessions "
                       "WHERE our_jid=$1 AND their_id LIKE $2 ESCAPE '\\' "
                       "ON CONFLICT (our_jid, their_id) DO UPDATE SET session=excluded.session",
                       jid_, pattern, lidName, suffixStart);
    if (!r.ok()) return Errorf("failed to migrate sessions: {}", r.error());
    sessions = *r;
    r = db().Exec(tx, "DELETE FROM orvane_sessions WHERE our_jid=$1 AND their_id LIKE $2 ESCAPE '\\'", jid_, pattern);
    if (!r.ok()) return Errorf("failed to delete extra sessions: {}", r.error());

    r = db().Exec(tx,
                  "INSERT INTO orvane_identity_keys (our_jid, their_id, identity) "
                  "SELECT our_jid, $3 || substr(their_id, $4), identity FROM orvane_identity_keys "
                  "WHERE our_jid=$1 AND their_id LIKE $2 ESCAPE '\\' "
                  "ON CONFLICT (our_jid, their_id) DO UPDATE SET identity=excluded.identity",
                  jid_, pattern, lidName, suffixStart);
    if (!r.ok()) return Errorf("failed to migrate identity keys: {}", r.error());
    identities = *r;
    r = db().Exec(tx, "DELETE FROM orvane_identity_keys WHERE our_jid=$1 AND their_id LIKE $2 ESCAPE '\\'", jid_,
                  pattern);
    if (!r.ok()) return Errorf("failed to delete extra identity keys: {}", r.error());

    r = db().Exec(tx,
                  "INSERT INTO orvane_sender_keys (our_jid, chat_id, sender_id, sender_key) "
                  "SELECT our_jid, chat_id, $3 || substr(sender_id, $4), sender_key FROM orvane_sender_keys "
                  "WHERE our_jid=$1 AND sender_id LIKE $2 ESCAPE '\\' "
                  "ON CONFLICT (our_jid, chat_id, sender_id) DO UPDATE SET sender_key=excluded.sender_key",
                  jid_, pattern, lidName, suffixStart);
    if (!r.ok()) return Errorf("failed to migrate sender keys: {}", r.error());
    senderKeys = *r;
    r = db().Exec(tx, "DELETE FROM orvane_sender_keys WHERE our_jid=$1 AND sender_id LIKE $2 ESCAPE '\\'", jid_,
                  pattern);
    if (!r.ok()) return Errorf("failed to delete extra sender keys: {}", r.error());
    db().OnCommit(tx, dropDevice);
    return nullptr;
  });
  if (err) return err;
  // Marked done only once the moved rows are durable: a migration that rolled back (here or in
  // the caller's transaction) is tried again next time.
  AfterCommit(ctx, [this, pnName, lidName, sessions, identities, senderKeys] {
    {
      std::lock_guard<std::mutex> g(migratedLock_);
      migratedPNSessions_.insert(pnName);
    }
    if (sessions > 0 || identities > 0 || senderKeys > 0) {
      container_->Log()->Infof("Migrated {} sessions, {} identity keys and {} sender keys from {} to {}", sessions,
                               identities, senderKeys, pnName, lidName);
    } else {
      container_->Log()->Debugf("No sessions or sender keys found to migrate from {} to {}", pnName, lidName);
    }
  });
  return nullptr;
}

// Pre-keys
//
// A peer may hold a pre-key it fetched from the server for a long time before it uses it, and it
// addresses the key only by number; giving that number to a new key would pair its message with
// the wrong secret. So numbers follow a per-device counter that only moves forward, instead of
// the highest key still stored, and come round again only after the 24-bit space is used up.

namespace {

constexpr uint32_t kMaxPreKeyID = 0xFFFFFF;

uint32_t PreKeyIDAfter(uint32_t id) { return id >= kMaxPreKeyID ? 1 : id + 1; }

}  // namespace

Result<uint32_t> SQLStore::LastPreKeyID(const Context& ctx) {
  // A device without a counter row has never generated a key since the counter exists; its
  // highest stored key is where numbering stands.
  auto row = db().QueryRow(ctx,
                           "SELECT COALESCE((SELECT last_key_id FROM orvane_pre_key_counter WHERE jid=$1), "
                           "(SELECT MAX(key_id) FROM orvane_pre_keys WHERE jid=$1), 0)",
                           jid_);
  if (!row.ok()) return Errorf("failed to query next prekey ID: {}", row.error());
  if (!*row || (*row)->IsNull(0)) return uint32_t{0};
  return static_cast<uint32_t>((*row)->Int(0));
}

Result<std::vector<keys::PreKey>> SQLStore::GenPreKeys(const Context& tx, uint32_t count, bool uploaded) {
  ORV_TRY(uint32_t last, LastPreKeyID(tx));
  std::vector<keys::PreKey> out;
  out.reserve(count);
  for (uint32_t i = 0; i < count; i++) {
    keys::PreKey key = keys::NewPreKey(0);
    // Once the counter has come round, numbers of keys still stored are skipped: those keys are
    // still on offer or held by a peer.
    bool stored = false;
    for (uint32_t tries = 0; tries < kMaxPreKeyID && !stored; tries++) {
      last = PreKeyIDAfter(last);
      key.KeyID = last;
      ORV_TRY(int64_t n, db().Exec(tx,
                                   "INSERT INTO orvane_pre_keys (jid, key_id, key, uploaded) VALUES ($1, $2, $3, $4) "
                                   "ON CONFLICT (jid, key_id) DO NOTHING",
                                   jid_, key.KeyID, B(key.Pair.Priv), uploaded));
      stored = n > 0;
    }
    if (!stored) return ErrNoFreePreKeyID;
    out.push_back(std::move(key));
  }
  ORV_TRY(auto r, db().Exec(tx,
                            "INSERT INTO orvane_pre_key_counter (jid, last_key_id) VALUES ($1, $2) "
                            "ON CONFLICT (jid) DO UPDATE SET last_key_id=excluded.last_key_id",
                            jid_, last));
  (void)r;
  return out;
}

Result<keys::PreKey> SQLStore::GenOnePreKey(const Context& ctx) {
  std::lock_guard<std::mutex> g(preKeyLock_);
  keys::PreKey out;
  Error err = db().Transaction(ctx, [&](const Context& tx) -> Error {
    ORV_TRY(auto keys, GenPreKeys(tx, 1, true));
    out = std::move(keys.front());
    return nullptr;
  });
  if (err) return err;
  return out;
}

Result<std::vector<keys::PreKey>> SQLStore::GetOrGenPreKeys(const Context& ctx, uint32_t count) {
  std::lock_guard<std::mutex> g(preKeyLock_);
  std::vector<keys::PreKey> out;
  // One transaction: a failure leaves no partial batch behind, and hundreds of inserts commit
  // once instead of once each.
  Error err = db().Transaction(ctx, [&](const Context& tx) -> Error {
    out.clear();
    auto rows = db().Query(tx,
                           "SELECT key_id, key FROM orvane_pre_keys WHERE jid=$1 AND uploaded=false "
                           "ORDER BY key_id LIMIT $2",
                           jid_, count);
    if (!rows.ok()) return Errorf("failed to query existing prekeys: {}", rows.error());
    for (const auto& row : *rows) {
      keys::Key priv{};
      std::string bytes = row.Bytes(1);
      if (bytes.size() != priv.size()) return ErrInvalidLength;
      std::memcpy(priv.data(), bytes.data(), priv.size());
      keys::PreKey k;
      k.Pair = keys::NewKeyPairFromPrivateKey(priv);
      k.KeyID = static_cast<uint32_t>(row.Int(0));
      out.push_back(std::move(k));
    }
    if (out.size() < count) {
      auto fresh = GenPreKeys(tx, count - static_cast<uint32_t>(out.size()), false);
      if (!fresh.ok()) return Errorf("failed to generate prekey: {}", fresh.error());
      for (auto& k : *fresh) out.push_back(std::move(k));
    }
    return nullptr;
  });
  if (err) return err;
  return out;
}

Result<std::optional<keys::PreKey>> SQLStore::GetPreKey(const Context& ctx, uint32_t id) {
  ORV_TRY(auto row, db().QueryRow(ctx, "SELECT key_id, key FROM orvane_pre_keys WHERE jid=$1 AND key_id=$2", jid_, id));
  if (!row) return std::optional<keys::PreKey>();
  keys::Key priv{};
  std::string bytes = row->Bytes(1);
  if (bytes.size() != priv.size()) return ErrInvalidLength;
  std::memcpy(priv.data(), bytes.data(), priv.size());
  keys::PreKey k;
  k.Pair = keys::NewKeyPairFromPrivateKey(priv);
  k.KeyID = static_cast<uint32_t>(row->Int(0));
  return std::optional<keys::PreKey>(std::move(k));
}

Error SQLStore::RemovePreKey(const Context& ctx, uint32_t id) {
  return db().Exec(ctx, "DELETE FROM orvane_pre_keys WHERE jid=$1 AND key_id=$2", jid_, id).error();
}

Error SQLStore::MarkPreKeysAsUploaded(const Context& ctx, uint32_t upToID) {
  return db().Exec(ctx, "UPDATE orvane_pre_keys SET uploaded=true WHERE jid=$1 AND key_id<=$2", jid_, upToID).error();
}

Result<int> SQLStore::UploadedPreKeyCount(const Context& ctx) {
  ORV_TRY(auto row, db().QueryRow(ctx, "SELECT COUNT(*) FROM orvane_pre_keys WHERE jid=$1 AND uploaded=true", jid_));
  return row ? static_cast<int>(row->Int(0)) : 0;
}

// Sender keys

Error SQLStore::PutSenderKey(const Context& ctx, const std::string& group, const std::string& user,
                             const std::string& session) {
  return db()
      .Exec(ctx,
            "INSERT INTO orvane_sender_keys (our_jid, chat_id, sender_id, sender_key) VALUES ($1, $2, $3, $4) "
            "ON CONFLICT (our_jid, chat_id, sender_id) DO UPDATE SET sender_key=excluded.sender_key",
            jid_, group, user, B(session))
      .error();
}

Result<std::optional<std::string>> SQLStore::GetSenderKey(const Context& ctx, const std::string& group,
                                                          const std::string& user) {
  ORV_TRY(auto row, db().QueryRow(ctx,
                                  "SELECT sender_key FROM orvane_sender_keys WHERE our_jid=$1 AND chat_id=$2 AND "
                                  "sender_id=$3",
                                  jid_, group, user));
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(row->Bytes(0));
}

// App state

Error SQLStore::PutAppStateSyncKey(const Context& ctx, const std::string& id, const store::AppStateSyncKey& key) {
  return db()
      .Exec(ctx,
            "INSERT INTO orvane_app_state_sync_keys (jid, key_id, key_data, timestamp, fingerprint) "
            "VALUES ($1, $2, $3, $4, $5) "
            "ON CONFLICT (jid, key_id) DO UPDATE SET key_data=excluded.key_data, timestamp=excluded.timestamp, "
            "fingerprint=excluded.fingerprint WHERE excluded.timestamp > orvane_app_state_sync_keys.timestamp",
            jid_, B(id), B(key.Data), key.Timestamp, B(key.Fingerprint))
      .error();
}

Result<std::optional<store::AppStateSyncKey>> SQLStore::GetAppStateSyncKey(const Context& ctx,
                                                                           const std::string& id) {
  ORV_TRY(auto row, db().QueryRow(ctx,
                                  "SELECT key_data, timestamp, fingerprint FROM orvane_app_state_sync_keys WHERE "
                                  "jid=$1 AND key_id=$2",
                                  jid_, B(id)));
  if (!row) return std::optional<store::AppStateSyncKey>();
  return std::optional<store::AppStateSyncKey>(store::AppStateSyncKey{row->Bytes(0), row->Bytes(2), row->Int(1)});
}

Error SQLStore::PutAppStateVersion(const Context& ctx, const std::string& name, uint64_t version,
                                   const store::AppStateHash& hash) {
  return db()
      .Exec(ctx,
            "INSERT INTO orvane_app_state_version (jid, name, version, hash) VALUES ($1, $2, $3, $4) "
            "ON CONFLICT (jid, name) DO UPDATE SET version=excluded.version, hash=excluded.hash",
            jid_, name, version, B(hash))
      .error();
}

Result<store::AppStateVersion> SQLStore::GetAppStateVersion(const Context& ctx, const std::string& name) {
  ORV_TRY(auto row, db().QueryRow(ctx, "SELECT version, hash FROM orvane_app_state_version WHERE jid=$1 AND name=$2",
                                  jid_, name));
  store::AppStateVersion out;
  if (!row) return out;
  std::string hash = row->Bytes(1);
  if (hash.size() != out.Hash.size()) return ErrInvalidLength;
  std::memcpy(out.Hash.data(), hash.data(), hash.size());
  out.Version = static_cast<uint64_t>(row->Int(0));
  if (out.Version == 0) {
    std::string hex;
    for (uint8_t b : out.Hash) hex += fmt::format("{:02x}", b);
    return Errorf("invalid saved app state version 0 for name {} (hash {})", name, hex);
  }
  return out;
}

Error SQLStore::DeleteAppStateVersion(const Context& ctx, const std::string& name) {
  return db().Exec(ctx, "DELETE FROM orvane_app_state_version WHERE jid=$1 AND name=$2", jid_, name).error();
}

Error SQLStore::PutAppStateMutationMACs(const Context& ctx, const std::string& name, uint64_t version,
                                        const std::vector<store::AppStateMutationMAC>& macs) {
  if (macs.empty()) return nullptr;
  return db().Transaction(ctx, [&](const Context& tx) -> Error {
    for (size_t start = 0; start < macs.size(); start += kMACChunk) {
      const size_t n = std::min(kMACChunk, macs.size() - start);
      std::string sql = "INSERT INTO orvane_app_state_mutation_macs (jid, name, version, index_mac, value_mac) VALUES ";
      std::vector<sqldb::Value> args{jid_, name, static_cast<int64_t>(version)};
      for (size_t i = 0; i < n; i++) {
        if (i) sql += ",";
        sql += fmt::format("($1, $2, $3, ${}, ${})", 4 + 2 * i, 5 + 2 * i);
        args.emplace_back(B(macs[start + i].IndexMAC));
        args.emplace_back(B(macs[start + i].ValueMAC));
      }
      ORV_TRY(auto r, db().ExecValues(tx, sql, std::move(args)));
      (void)r;
    }
    return nullptr;
  });
}

Error SQLStore::DeleteAppStateMutationMACs(const Context& ctx, const std::string& name,
                                           const std::vector<std::string>& indexMACs) {
  if (indexMACs.empty()) return nullptr;
  return db().Transaction(ctx, [&](const Context& tx) -> Error {
    for (size_t start = 0; start < indexMACs.size(); start += kMaxInList) {
      const size_t n = std::min(kMaxInList, indexMACs.size() - start);
      std::vector<sqldb::Value> args{jid_, name};
      for (size_t i = 0; i < n; i++) args.emplace_back(B(indexMACs[start + i]));
      ORV_TRY(auto r, db().ExecValues(tx,
                                      "DELETE FROM orvane_app_state_mutation_macs WHERE jid=$1 AND name=$2 AND "
                                      "index_mac IN (" + sqldb::Placeholders(3, n) + ")",
                                      std::move(args)));
      (void)r;
    }
    return nullptr;
  });
}

Result<std::optional<std::string>> SQLStore::GetAppStateMutationMAC(const Context& ctx, const std::string& name,
                                                                    const std::string& indexMAC) {
  ORV_TRY(auto row, db().QueryRow(ctx,
                                  "SELECT value_mac FROM orvane_app_state_mutation_macs WHERE jid=$1 AND name=$2 "
                                  "AND index_mac=$3 ORDER BY version DESC LIMIT 1",
                                  jid_, name, B(indexMAC)));
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(row->Bytes(0));
}

// Contacts
//
// The cache lock is never held while the database is used, for the reason the LID map gives
// (lidmap.hpp): a thread inside a transaction holds SQLite's write lock, and if it could wait for
// the cache lock while another thread held that lock and waited for SQLite, both would stall
// until the busy timeout; a slow query would also hold up every cache hit. Instead every cache
// change bumps contactGen_: a lookup caches its answer only when no write changed the cache while
// it queried, and a write whose commit raced another write drops its entry rather than caching a
// value that may already be stale.

Result<store::ContactInfo> SQLStore::QueryContact(const Context& ctx, const JID& user) {
  ORV_TRY(auto row, db().QueryRow(ctx,
                                  "SELECT first_name, full_name, push_name, business_name, redacted_phone FROM "
                                  "orvane_contacts WHERE our_jid=$1 AND their_jid=$2",
                                  jid_, user));
  store::ContactInfo info;
  if (row) info = store::ContactInfo{true, row->Text(0), row->Text(1), row->Text(2), row->Text(3), row->Text(4)};
  return info;
}

std::optional<store::ContactInfo> SQLStore::CachedContact(const JID& user, uint64_t* gen) {
  std::lock_guard<std::mutex> g(contactCacheLock_);
  *gen = contactGen_;
  if (auto it = contactCache_.find(user); it != contactCache_.end()) return it->second;
  return std::nullopt;
}

void SQLStore::CacheContactRead(const Context& ctx, const JID& user, uint64_t gen, const store::ContactInfo& info) {
  // A read inside a transaction may see rows that are not committed yet; those are not cached.
  if (db().InTransaction(ctx)) return;
  std::lock_guard<std::mutex> g(contactCacheLock_);
  if (gen == contactGen_) contactCache_[user] = info;
}

void SQLStore::CacheContactWrite(const Context& ctx, const JID& user, uint64_t gen, const store::ContactInfo& info) {
  if (db().InTransaction(ctx)) {
    // Until the caller's transaction ends, reads go to the database, which shows the caller what
    // it wrote; afterwards too, as it may roll back.
    {
      std::lock_guard<std::mutex> g(contactCacheLock_);
      contactCache_.erase(user);
      contactGen_++;
    }
    OnCommit(ctx, [this, user] {
      std::lock_guard<std::mutex> g(contactCacheLock_);
      contactCache_.erase(user);
      contactGen_++;
    });
    return;
  }
  std::lock_guard<std::mutex> g(contactCacheLock_);
  if (gen == contactGen_) {
    contactCache_[user] = info;
  } else {
    contactCache_.erase(user);
  }
  contactGen_++;
}

Result<store::ContactInfo> SQLStore::GetContact(const Context& ctx, const JID& user) {
  uint64_t gen;
  if (auto hit = CachedContact(user, &gen)) return *hit;
  ORV_TRY(auto info, QueryContact(ctx, user));
  CacheContactRead(ctx, user, gen, info);
  return info;
}

Result<std::optional<store::ContactInfo>> SQLStore::UpdateContact(
    const Context& ctx, const JID& user, const std::function<bool(const store::ContactInfo&)>& current,
    const std::function<void(store::ContactInfo&)>& apply, const std::function<Error(const Context&)>& write) {
  uint64_t gen;
  if (auto hit = CachedContact(user, &gen); hit && current(*hit)) return std::optional<store::ContactInfo>();
  // The comparison and the write share one transaction, so against any other writer the stored
  // row is what was compared, and a change is reported once.
  store::ContactInfo info;
  std::optional<store::ContactInfo> previous;
  ORV_CHECK(db().Transaction(ctx, [&](const Context& tx) -> Error {
    previous.reset();
    ORV_TRY(info, QueryContact(tx, user));
    if (current(info)) return nullptr;
    ORV_CHECK(write(tx));
    previous = info;
    apply(info);
    info.Found = true;
    return nullptr;
  }));
  if (previous) {
    CacheContactWrite(ctx, user, gen, info);
  } else {
    CacheContactRead(ctx, user, gen, info);
  }
  return previous;
}

Result<store::NameChange> SQLStore::PutContactColumn(const Context& ctx, const JID& user, const std::string& value,
                                                     const char* column, std::string store::ContactInfo::*field) {
  ORV_TRY(auto previous,
          UpdateContact(
              ctx, user, [&](const store::ContactInfo& c) { return c.*field == value; },
              [&](store::ContactInfo& c) { c.*field = value; },
              [&](const Context& tx) {
                return db()
                    .Exec(tx,
                          fmt::format("INSERT INTO orvane_contacts (our_jid, their_jid, {0}) VALUES ($1, $2, $3) "
                                      "ON CONFLICT (our_jid, their_jid) DO UPDATE SET {0}=excluded.{0}",
                                      column),
                          jid_, user, value)
                    .error();
              }));
  if (!previous) return store::NameChange{};
  return store::NameChange{true, (*previous).*field};
}

Result<store::NameChange> SQLStore::PutPushName(const Context& ctx, const JID& user, const std::string& pushName) {
  return PutContactColumn(ctx, user, pushName, "push_name", &store::ContactInfo::PushName);
}

Result<store::NameChange> SQLStore::PutBusinessName(const Context& ctx, const JID& user,
                                                    const std::string& businessName) {
  return PutContactColumn(ctx, user, businessName, "business_name", &store::ContactInfo::BusinessName);
}

Error SQLStore::PutContactName(const Context& ctx, const JID& user, const std::string& firstName,
                               const std::string& fullName) {
  return UpdateContact(
             ctx, user,
             [&](const store::ContactInfo& c) { return c.FirstName == firstName && c.FullName == fullName; },
             [&](store::ContactInfo& c) {
               c.FirstName = firstName;
               c.FullName = fullName;
             },
             [&](const Context& tx) {
               return db()
                   .Exec(tx,
                         "INSERT INTO orvane_contacts (our_jid, their_jid, first_name, full_name) VALUES ($1, $2, "
                         "$3, $4) ON CONFLICT (our_jid, their_jid) DO UPDATE SET first_name=excluded.first_name, "
                         "full_name=excluded.full_name",
                         jid_, user, firstName, fullName)
                   .error();
             })
      .error();
}

Error SQLStore::PutAllContactNames(const Context& ctx, const std::vector<store::ContactEntry>& contacts) {
  if (contacts.empty()) return nullptr;
  size_t removed = 0;
  auto entries = Dedup(contacts, [](const store::ContactEntry& e) { return e.JID; }, &removed);
  if (removed > 0) container_->Log()->Warnf("{} duplicate contacts found in PutAllContactNames", removed);
  ORV_CHECK(db().Transaction(ctx, [&](const Context& tx) -> Error {
    for (size_t start = 0; start < entries.size(); start += kContactChunk) {
      const size_t n = std::min(kContactChunk, entries.size() - start);
      std::string sql = "INSERT INTO orvane_contacts (our_jid, their_jid, first_name, full_name) VALUES ";
      std::vector<sqldb::Value> args{jid_};
      for (size_t i = 0; i < n; i++) {
        const size_t k = 2 + 3 * i;
        if (i) sql += ", ";
        sql += fmt::format("($1, ${}, ${}, ${})", k, k + 1, k + 2);
        const auto& e = entries[start + i];
        args.push_back(types::ToValue(e.JID));
        args.emplace_back(e.FirstName);
        args.emplace_back(e.FullName);
      }
      sql += " ON CONFLICT (our_jid, their_jid) DO UPDATE SET first_name=excluded.first_name, "
             "full_name=excluded.full_name";
      ORV_TRY(auto r, db().ExecValues(tx, sql, std::move(args)));
      (void)r;
    }
    return nullptr;
  }));
  AfterCommit(ctx, [this] {
    std::lock_guard<std::mutex> g(contactCacheLock_);
    contactCache_.clear();
    contactGen_++;
  });
  return nullptr;
}

Error SQLStore::PutManyRedactedPhones(const Context& ctx, const std::vector<store::RedactedPhoneEntry>& entries_in) {
  if (entries_in.empty()) return nullptr;
  size_t removed = 0;
  auto entries = Dedup(entries_in, [](const store::RedactedPhoneEntry& e) { return e.JID; }, &removed);
  if (removed > 0) container_->Log()->Warnf("{} duplicate contacts found in PutManyRedactedPhones", removed);
  ORV_CHECK(db().Transaction(ctx, [&](const Context& tx) -> Error {
    for (size_t start = 0; start < entries.size(); start += kContactChunk) {
      const size_t n = std::min(kContactChunk, entries.size() - start);
      std::string sql = "INSERT INTO orvane_contacts (our_jid, their_jid, redacted_phone) VALUES ";
      std::vector<sqldb::Value> args{jid_};
      for (size_t i = 0; i < n; i++) {
        const size_t k = 2 + 2 * i;
        if (i) sql += ", ";
        sql += fmt::format("($1, ${}, ${})", k, k + 1);
        args.push_back(types::ToValue(entries[start + i].JID));
        args.emplace_back(entries[start + i].RedactedPhone);
      }
      sql += " ON CONFLICT (our_jid, their_jid) DO UPDATE SET redacted_phone=excluded.redacted_phone";
      ORV_TRY(auto r, db().ExecValues(tx, sql, std::move(args)));
      (void)r;
    }
    return nullptr;
  }));
  AfterCommit(ctx, [this, entries = std::move(entries)] {
    std::lock_guard<std::mutex> g(contactCacheLock_);
    for (const auto& e : entries) {
      auto it = contactCache_.find(e.JID);
      if (it != contactCache_.end() && it->second.RedactedPhone != e.RedactedPhone) contactCache_.erase(it);
    }
    contactGen_++;
  });
  return nullptr;
}

Result<std::unordered_map<JID, store::ContactInfo>> SQLStore::GetAllContacts(const Context& ctx) {
  uint64_t gen;
  {
    std::lock_guard<std::mutex> g(contactCacheLock_);
    gen = contactGen_;
  }
  ORV_TRY(auto rows, db().Query(ctx,
                                "SELECT their_jid, first_name, full_name, push_name, business_name, redacted_phone "
                                "FROM orvane_contacts WHERE our_jid=$1",
                                jid_));
  std::unordered_map<JID, store::ContactInfo> out;
  for (const auto& row : rows) {
    JID jid;
    if (Error e = types::ScanJID(row.At(0), &jid)) return Errorf("error scanning row: {}", e);
    out[jid] = store::ContactInfo{true, row.Text(1), row.Text(2), row.Text(3), row.Text(4), row.Text(5)};
  }
  if (!db().InTransaction(ctx)) {
    std::lock_guard<std::mutex> g(contactCacheLock_);
    if (gen == contactGen_) {
      for (const auto& [jid, info] : out) contactCache_[jid] = info;
    }
  }
  return out;
}

// Chat settings

Error SQLStore::PutChatSetting(const Context& ctx, const JID& chat, const char* column, sqldb::Value value) {
  return db()
      .ExecValues(ctx,
                  fmt::format("INSERT INTO orvane_chat_settings (our_jid, chat_jid, {0}) VALUES ($1, $2, $3) "
                              "ON CONFLICT (our_jid, chat_jid) DO UPDATE SET {0}=excluded.{0}",
                              column),
                  {jid_, types::ToValue(chat), std::move(value)})
      .error();
}

Error SQLStore::PutMutedUntil(const Context& ctx, const JID& chat, Time mutedUntil) {
  int64_t v = 0;
  if (mutedUntil == store::MutedForever) v = -1;
  else if (mutedUntil != Time{}) v = UnixSeconds(mutedUntil);
  return PutChatSetting(ctx, chat, "muted_until", v);
}

Error SQLStore::PutPinned(const Context& ctx, const JID& chat, bool pinned) {
  return PutChatSetting(ctx, chat, "pinned", sqldb::ToValue(pinned));
}

Error SQLStore::PutArchived(const Context& ctx, const JID& chat, bool archived) {
  return PutChatSetting(ctx, chat, "archived", sqldb::ToValue(archived));
}

Error SQLStore::PutWASARootSecretID(const Context& ctx, const JID& chat, const std::string& id) {
  return PutChatSetting(ctx, chat, "wasa_root_secret_id", id);
}

Result<std::string> SQLStore::GetWASARootSecretID(const Context& ctx, const JID& chat) {
  ORV_TRY(auto row, db().QueryRow(ctx,
                                  "SELECT wasa_root_secret_id FROM orvane_chat_settings WHERE our_jid=$1 AND "
                                  "chat_jid=$2",
                                  jid_, chat));
  return row ? row->Text(0) : std::string();
}

// Message secrets

Error SQLStore::PutMessageSecret(const Context& ctx, const JID& chat, const JID& sender, const std::string& id,
                                 const std::string& secret) {
  return db()
      .Exec(ctx,
            "INSERT INTO orvane_message_secrets (our_jid, chat_jid, sender_jid, message_id, key) "
            "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (our_jid, chat_jid, sender_jid, message_id) DO NOTHING",
            jid_, chat.ToNonAD(), sender.ToNonAD(), id, B(secret))
      .error();
}

Error SQLStore::PutMessageSecrets(const Context& ctx, const std::vector<store::MessageSecretInsert>& inserts) {
  if (inserts.empty()) return nullptr;
  return db().Transaction(ctx, [&](const Context& tx) -> Error {
    for (const auto& in : inserts) {
      if (in.Chat.Server.empty() || in.Sender.Server.empty() || in.ID.empty() || in.Secret.empty()) continue;
      ORV_CHECK(PutMessageSecret(tx, in.Chat, in.Sender, in.ID, in.Secret));
    }
    return nullptr;
  });
}

Result<store::MessageSecret> SQLStore::GetMessageSecret(const Context& ctx, const JID& chat, const JID& sender,
                                                        const std::string& id) {
  const std::string sql = fmt::format(
      "SELECT key, sender_jid FROM orvane_message_secrets WHERE our_jid=$1 AND message_id=$4 "
      "AND (chat_jid=$2 OR chat_jid={}) AND (sender_jid=$3 OR sender_jid={})",
      CounterpartSQL("$2"), CounterpartSQL("$3"));
  ORV_TRY(auto row, db().QueryRow(ctx, sql, jid_, chat.ToNonAD().String(), sender.ToNonAD().String(), id));
  store::MessageSecret out;
  if (!row) return out;
  out.Secret = row->Bytes(0);
  if (Error e = types::ScanJID(row->At(1), &out.Sender)) return e;
  return out;
}

// Privacy tokens

Error SQLStore::PutPrivacyTokens(const Context& ctx, const std::vector<store::PrivacyToken>& tokens) {
  if (tokens.empty()) return nullptr;
  return db().Transaction(ctx, [&](const Context& tx) -> Error {
    for (size_t start = 0; start < tokens.size(); start += kPrivacyTokenChunk) {
      const size_t n = std::min(kPrivacyTokenChunk, tokens.size() - start);
      std::string sql = "INSERT INTO orvane_privacy_tokens (our_jid, their_jid, token, timestamp, sender_timestamp) VALUES ";
      std::vector<sqldb::Value> args{jid_};
      for (size_t i = 0; i < n; i++) {
        const size_t k = 2 + 4 * i;
        if (i) sql += ", ";
        sql += fmt::format("($1, ${}, ${}, ${}, ${})", k, k + 1, k + 2, k + 3);
        const auto& t = tokens[start + i];
        args.push_back(types::ToValue(t.User.ToNonAD()));
        args.emplace_back(B(t.Token));
        args.emplace_back(UnixSeconds(t.Timestamp));
        if (t.SenderTimestamp == Time{}) args.emplace_back(std::monostate{});
        else args.emplace_back(UnixSeconds(t.SenderTimestamp));
      }
      sql += " ON CONFLICT (our_jid, their_jid) DO UPDATE SET token=excluded.token, timestamp=excluded.timestamp, "
             "sender_timestamp=COALESCE(excluded.sender_timestamp, orvane_privacy_tokens.sender_timestamp) "
             "WHERE excluded.timestamp >= orvane_privacy_tokens.timestamp";
      ORV_TRY(auto r, db().ExecValues(tx, sql, std::move(args)));
      (void)r;
    }
    return nullptr;
  });
}

Result<std::optional<store::PrivacyToken>> SQLStore::GetPrivacyToken(const Context& ctx, const JID& user) {
  const JID nonAD = user.ToNonAD();
  const std::string sql = fmt::format(
      "SELECT token, timestamp, sender_timestamp FROM orvane_privacy_tokens WHERE our_jid=$1 "
      "AND (their_jid=$2 OR their_jid={}) ORDER BY timestamp DESC LIMIT 1",
      CounterpartSQL("$2"));
  ORV_TRY(auto row, db().QueryRow(ctx, sql, jid_, nonAD.String()));
  if (!row) return std::optional<store::PrivacyToken>();
  store::PrivacyToken t;
  t.User = nonAD;
  t.Token = row->Bytes(0);
  t.Timestamp = FromSeconds(row->Int(1));
  if (!row->IsNull(2)) t.SenderTimestamp = FromSeconds(row->Int(2));
  return std::optional<store::PrivacyToken>(std::move(t));
}

Result<int64_t> SQLStore::DeleteExpiredPrivacyTokens(const Context& ctx, Time cutoff) {
  return db().Exec(ctx, "DELETE FROM orvane_privacy_tokens WHERE our_jid=$1 AND timestamp<$2", jid_,
                   UnixSeconds(cutoff));
}

// NCT salt

Error SQLStore::PutNCTSalt(const Context& ctx, const std::string& salt) {
  return db()
      .Exec(ctx,
            "INSERT INTO orvane_nct_salt (our_jid, salt) VALUES ($1, $2) "
            "ON CONFLICT (our_jid) DO UPDATE SET salt=excluded.salt",
            jid_, B(salt))
      .error();
}

Result<std::optional<std::string>> SQLStore::GetNCTSalt(const Context& ctx) {
  ORV_TRY(auto row, db().QueryRow(ctx, "SELECT salt FROM orvane_nct_salt WHERE our_jid=$1", jid_));
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(row->Bytes(0));
}

Error SQLStore::DeleteNCTSalt(const Context& ctx) {
  return db().Exec(ctx, "DELETE FROM orvane_nct_salt WHERE our_jid=$1", jid_).error();
}

// Event and retry buffers

Result<std::optional<store::BufferedEvent>> SQLStore::GetBufferedEvent(const Context& ctx,
                                                                       const std::string& ciphertextHash) {
  ORV_TRY(auto row, db().QueryRow(ctx,
                                  "SELECT plaintext, server_timestamp, insert_timestamp FROM orvane_event_buffer "
                                  "WHERE our_jid=$1 AND ciphertext_hash=$2",
                                  jid_, B(ciphertextHash)));
  if (!row) return std::optional<store::BufferedEvent>();
  store::BufferedEvent ev;
  if (!row->IsNull(0)) ev.Plaintext = row->Bytes(0);
  ev.ServerTime = FromSeconds(row->Int(1));
  ev.InsertTime = FromMillis(row->Int(2));
  return std::optional<store::BufferedEvent>(std::move(ev));
}

Error SQLStore::PutBufferedEvent(const Context& ctx, const std::string& ciphertextHash, const std::string& plaintext,
                                 Time serverTimestamp) {
  return db()
      .Exec(ctx,
            "INSERT INTO orvane_event_buffer (our_jid, ciphertext_hash, plaintext, server_timestamp, "
            "insert_timestamp) VALUES ($1, $2, $3, $4, $5)",
            jid_, B(ciphertextHash), B(plaintext), UnixSeconds(serverTimestamp),
            UnixMillis(std::chrono::system_clock::now()))
      .error();
}

// Inside a transaction the context already carries, fn's failure undoes only fn's own work: the
// decryptions of a backlog share one commit, and one that fails must not take the others with it.
Error SQLStore::DoDecryptionTxn(const Context& ctx, const std::function<Error(const Context&)>& fn) {
  return db().Savepoint(ctx, fn);
}

Error SQLStore::ClearBufferedEventPlaintext(const Context& ctx, const std::string& ciphertextHash) {
  return db()
      .Exec(ctx, "UPDATE orvane_event_buffer SET plaintext=NULL WHERE our_jid=$1 AND ciphertext_hash=$2", jid_,
            B(ciphertextHash))
      .error();
}

Error SQLStore::DeleteOldBufferedHashes(const Context& ctx) {
  const Time cutoff = std::chrono::system_clock::now() - std::chrono::hours(24 * 14);
  return db().Exec(ctx, "DELETE FROM orvane_event_buffer WHERE insert_timestamp<$1", UnixMillis(cutoff)).error();
}

Error SQLStore::DeleteOldOutgoingEvents(const Context& ctx) {
  const Time cutoff = std::chrono::system_clock::now() - std::chrono::hours(24 * 7);
  return db()
      .Exec(ctx, "DELETE FROM orvane_retry_buffer WHERE our_jid=$1 AND timestamp<$2", jid_, UnixMillis(cutoff))
      .error();
}

Result<store::OutgoingEvent> SQLStore::GetOutgoingEvent(const Context& ctx, const JID& chatJID, const JID& altChatJID,
                                                        const std::string& id) {
  ORV_TRY(auto row, db().QueryRow(ctx,
                                  "SELECT format, plaintext FROM orvane_retry_buffer WHERE our_jid=$1 AND "
                                  "(chat_jid=$2 OR chat_jid=$3) AND message_id=$4",
                                  jid_, chatJID, altChatJID, id));
  if (!row) return store::ErrNoRows;
  return store::OutgoingEvent{row->Text(0), row->Bytes(1)};
}

Error SQLStore::AddOutgoingEvent(const Context& ctx, const JID& chatJID, const std::string& id,
                                 const std::string& format, const std::string& plaintext) {
  return db()
      .Exec(ctx,
            "INSERT INTO orvane_retry_buffer (our_jid, chat_jid, message_id, format, plaintext, timestamp) "
            "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (our_jid, chat_jid, message_id) DO UPDATE SET "
            "format=excluded.format, plaintext=excluded.plaintext, timestamp=excluded.timestamp",
            jid_, chatJID, id, format, B(plaintext), UnixMillis(std::chrono::system_clock::now()))
      .error();
}

}  // namespace orvane::store::sqlstore
