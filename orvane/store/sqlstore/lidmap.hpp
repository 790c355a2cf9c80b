// CachedLIDMap: the database's one LID <-> phone-number map (orvane_lid_map), with a cache of
// bare user parts in both directions.
//
// Cache entries only ever mirror committed rows: what a call writes reaches the cache once its
// transaction (or the caller's, when the context carries one) has committed, and never when it
// rolls back; reads inside a caller's transaction are not cached.
//
// The cache lock is never held while the database is used. A thread inside a transaction holds
// SQLite's write lock; if it could wait for the cache lock while another thread held that lock
// and waited for SQLite, both would stall until the busy timeout. Instead every cache change
// bumps a generation number: a lookup caches its answer only when no write landed while it
// queried, and a write whose commit raced another write drops the entries it touched rather
// than caching a value that may already be stale.
#pragma once

#include <memory>
#include <functional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvane/store/store.hpp"
#include "orvane/util/log/log.hpp"
#include "orvane/util/sqldb/sqldb.hpp"

namespace orvane::store::sqlstore {

class CachedLIDMap final : public store::LIDStore, public std::enable_shared_from_this<CachedLIDMap> {
 public:
  CachedLIDMap(std::shared_ptr<sqldb::DB> db, log::LoggerPtr log) : db_(std::move(db)), log_(std::move(log)) {}

  base::Result<types::JID> GetLIDForPN(const base::Context& ctx, const types::JID& pn) override;
  base::Result<std::unordered_map<types::JID, types::JID>> GetManyLIDsForPNs(
      const base::Context& ctx, const std::vector<types::JID>& pns) override;
  base::Result<types::JID> GetPNForLID(const base::Context& ctx, const types::JID& lid) override;
  base::Error PutManyLIDMappings(const base::Context& ctx, const std::vector<store::LIDMapping>& mappings) override;
  base::Error PutLIDMapping(const base::Context& ctx, const types::JID& lid, const types::JID& pn) override;

 private:
  using Map = std::unordered_map<std::string, std::string>;
  struct Cached {
    Map pnToLID;  // "" records that no mapping exists
    Map lidToPN;
  };

  base::Result<types::JID> Lookup(const base::Context& ctx, const types::JID& jid, const char* query, Map Cached::*src,
                                  Map Cached::*rev, std::string_view targetServer);
  // The rows this pair displaced: the LID the phone number had and the phone number the LID had.
  struct Displaced {
    std::string lid;
    std::string pn;
  };
  base::Result<Displaced> StoreOne(const base::Context& tx, const store::LIDMapping& m);
  struct Written {
    std::string lid;
    std::string pn;
    Displaced displaced;
  };
  // Brings the caches up to date with committed writes that started at generation `gen`: now when
  // ctx carries no transaction, else when ctx's transaction commits.
  void AfterWrite(const base::Context& ctx, uint64_t gen, std::vector<Written> written);
  void ApplyWrittenLocked(uint64_t gen, const std::vector<Written>& written);
  uint64_t Generation() const;

  const std::shared_ptr<sqldb::DB> db_;
  const log::LoggerPtr log_;
  mutable std::shared_mutex mu_;  // lidCacheLock
  Cached cache_;                  // guarded by mu_
  uint64_t gen_ = 0;              // guarded by mu_; bumped by every write's cache change
};

}  // namespace orvane::store::sqlstore
