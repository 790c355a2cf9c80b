#include "orvane/store/sqlstore/sessioncache.hpp"

namespace orvane::store::sqlstore {

uint64_t SessionCache::Generation() {
  base::MutexLock lk(mu_);
  return gen_;
}

bool SessionCache::Get(std::string_view ourJID, std::string_view address, std::string* record) {
  base::MutexLock lk(mu_);
  Records* records = DeviceLocked(ourJID, false);
  if (!records) return false;
  auto it = records->find(address);
  if (it == records->end() || !it->second.held) return false;
  order_.splice(order_.begin(), order_, it->second.pos);
  if (record) *record = it->second.record;
  return true;
}

void SessionCache::Fill(uint64_t gen, std::string_view ourJID,
                        std::vector<std::pair<std::string, std::string>> found) {
  base::MutexLock lk(mu_);
  if (gen != gen_) return;
  Records& records = *DeviceLocked(ourJID, true);
  for (auto& [address, record] : found) PutLocked(records, std::move(address), std::move(record));
}

uint64_t SessionCache::Drop(std::string_view ourJID, const std::vector<std::string_view>& addresses) {
  base::MutexLock lk(mu_);
  if (Records* records = DeviceLocked(ourJID, false)) {
    for (std::string_view address : addresses) {
      if (auto it = records->find(address); it != records->end()) HoleLocked(it->second);
    }
  }
  return ++gen_;
}

uint64_t SessionCache::DropPrefix(std::string_view ourJID, std::string_view prefix) {
  base::MutexLock lk(mu_);
  if (Records* records = DeviceLocked(ourJID, false)) {
    auto it = records->lower_bound(prefix);
    while (it != records->end() && std::string_view(it->first).starts_with(prefix))
      EraseLocked(*records, it++);
  }
  return ++gen_;
}

void SessionCache::Commit(uint64_t gen, std::string_view ourJID,
                          std::vector<std::pair<std::string, std::string>> written) {
  base::MutexLock lk(mu_);
  Records& records = *DeviceLocked(ourJID, true);
  // A read outside the transaction may have put back the row this one replaced; when something
  // else changed the cache since the write, which of the two is newer is unknown.
  const bool newest = gen == gen_;
  for (auto& [address, record] : written) {
    if (newest) {
      PutLocked(records, std::move(address), std::move(record));
    } else if (auto it = records.find(address); it != records.end()) {
      HoleLocked(it->second);
    }
  }
  // A read that began before the commit may have seen the rows it replaced.
  ++gen_;
}

size_t SessionCache::Bytes() {
  base::MutexLock lk(mu_);
  return bytes_;
}

SessionCache::Records* SessionCache::DeviceLocked(std::string_view ourJID, bool add) {
  auto it = devices_.find(ourJID);
  if (it != devices_.end()) return &it->second;
  if (!add) return nullptr;
  return &devices_.emplace(std::string(ourJID), Records()).first->second;
}

void SessionCache::PutLocked(Records& records, std::string address, std::string record) {
  const size_t size = address.size() + record.size();
  auto it = records.find(address);
  // One huge record would push out a whole fan-out's worth of ordinary ones.
  if (size > maxBytes_ / 16) {
    if (it != records.end()) EraseLocked(records, it);
    return;
  }
  if (it != records.end()) {
    bytes_ -= it->first.size() + it->second.record.size();
    it->second.record = std::move(record);
    it->second.held = true;
    order_.splice(order_.begin(), order_, it->second.pos);
  } else {
    it = records.emplace(std::move(address), Entry{std::move(record), true, {}}).first;
    order_.emplace_front(&records, &it->first);
    it->second.pos = order_.begin();
  }
  bytes_ += size;
  while (bytes_ > maxBytes_ && order_.size() > 1) {
    auto [owner, key] = order_.back();
    EraseLocked(*owner, owner->find(*key));
  }
}

void SessionCache::HoleLocked(Entry& entry) {
  bytes_ -= entry.record.size();
  entry.record = std::string();
  entry.held = false;
}

void SessionCache::EraseLocked(Records& records, Records::iterator it) {
  bytes_ -= it->first.size() + it->second.record.size();
  order_.erase(it->second.pos);
  records.erase(it);
}

}  // namespace orvane::store::sqlstore
