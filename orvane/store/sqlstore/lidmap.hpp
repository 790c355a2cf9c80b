// CachedLIDMap: the database's one LID <-> phone-number map (orvane_lid_map), with a cache of
// bare user parts in both directions.
//
// Cache entries only ever mirror committed rows: when a call runs inside a caller's transaction,
// what it learnt or wrote reaches the cache when that transaction commits, and never when it
// rolls back.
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

namespace orvane::sqlstore {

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
  // Runs fn (which changes the caches) now when ctx carries no transaction (the write lock must be
  // held), else once ctx's transaction commits (taking the lock itself).
  void AfterCommit(const base::Context& ctx, std::function<void(Cached&)> fn);
  static void ApplyPair(Cached& c, const std::string& lid, const std::string& pn, const Displaced& db);

  const std::shared_ptr<sqldb::DB> db_;
  const log::LoggerPtr log_;
  mutable std::shared_mutex mu_;  // lidCacheLock
  Cached cache_;                  // guarded by mu_
};

}  // namespace orvane::sqlstore
