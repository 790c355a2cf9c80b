// Committed session records kept in memory, so that a send to many devices need not read them back
// from the database it wrote them to.
//
// A record is here only while it equals the committed row. Every write of a session row first drops
// what it touches and moves the generation on, and drops it again when its transaction commits
// (from a commit hook); a write keeps what it wrote only if nothing else changed the cache in
// between. A rolled-back write leaves nothing behind but the committed rows a read may put back. A
// read fills the cache only if the generation it started at is still current, so a read that
// raced a commit never puts back the record the commit replaced. Reads inside a transaction
// neither use nor fill it: they may see rows nobody has committed.
//
// One cache per Container, for every device of its database: two store objects of one device
// share it. Safe for concurrent use; its lock is never held while the database is used.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/util/base/mutex.hpp"

namespace orvane::store::sqlstore {

class SessionCache {
 public:
  // Records over maxBytes / 16 are never kept.
  explicit SessionCache(size_t maxBytes) : maxBytes_(maxBytes) {}
  SessionCache(const SessionCache&) = delete;
  SessionCache& operator=(const SessionCache&) = delete;

  // To take before reading rows that Fill may keep.
  uint64_t Generation();
  // The record of one address of device ourJID, when kept (record may be null).
  bool Get(std::string_view ourJID, std::string_view address, std::string* record);
  // Keeps what a read begun at gen found, unless a write came since.
  void Fill(uint64_t gen, std::string_view ourJID, std::vector<std::pair<std::string, std::string>> found);

  // Before a write of these addresses, and again once a delete of them commits (a read may have
  // put back the rows meanwhile). Gives the generation to hand to Commit.
  uint64_t Drop(std::string_view ourJID, const std::vector<std::string_view>& addresses);
  // The same for every address beginning with prefix ("" for all of the device's).
  uint64_t DropPrefix(std::string_view ourJID, std::string_view prefix);
  // Once the write that Drop returned gen for has committed: keeps its records, unless anything
  // else was dropped or committed since, in which case it only drops them.
  void Commit(uint64_t gen, std::string_view ourJID,
              std::vector<std::pair<std::string, std::string>> written);

  size_t Bytes();

 private:
  struct Entry;
  // One device's records by address, so that its addresses sort together.
  using Records = std::map<std::string, Entry, std::less<>>;
  // A device's records and the address of one of them, most recently used first.
  using Order = std::list<std::pair<Records*, const std::string*>>;
  // A dropped entry stays as a hole, so that the commit after the drop refills it instead of
  // making it anew; holes count toward the bound with their address and age out like records.
  struct Entry {
    std::string record;
    bool held = false;
    Order::iterator pos;
  };
  Records* DeviceLocked(std::string_view ourJID, bool add) ORV_REQUIRES(mu_);
  void PutLocked(Records& records, std::string address, std::string record) ORV_REQUIRES(mu_);
  void HoleLocked(Entry& entry) ORV_REQUIRES(mu_);
  void EraseLocked(Records& records, Records::iterator it) ORV_REQUIRES(mu_);

  const size_t maxBytes_;
  base::Mutex mu_;
  uint64_t gen_ ORV_GUARDED_BY(mu_) = 0;
  // Devices are few and never removed: Order points into their maps.
  std::map<std::string, Records, std::less<>> devices_ ORV_GUARDED_BY(mu_);
  Order order_ ORV_GUARDED_BY(mu_);
  size_t bytes_ ORV_GUARDED_BY(mu_) = 0;
};

}  // namespace orvane::store::sqlstore
