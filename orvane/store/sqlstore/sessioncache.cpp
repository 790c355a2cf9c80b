#include "orvane/store/sqlstore/sessioncache.hpp"

namespace orvane::store::sqlstore {

std::string SessionCache::Key(std::string_view ourJID, std::string_view address) {
  std::string key;
  key.reserve(ourJID.size() + 1 + address.size());
  key.append(ourJID);
  key.push_back('\0');
  key.append(address);
  return key;
}

uint64_t SessionCache::Generation() {
  base::MutexLock lk(mu_);
  return gen_;
}

bool SessionCache::Get(std::string_view ourJID, std::string_view address, std::string* record) {
  const std::string key = Key(ourJID, address);
  base::MutexLock lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  order_.splice(order_.begin(), order_, it->second.pos);
  if (record) *record = it->second.record;
  return true;
}

void SessionCache::Fill(uint64_t gen, std::string_view ourJID,
                        std::vector<std::pair<std::string, std::string>> found) {
  base::MutexLock lk(mu_);
  if (gen != gen_) return;
  for (auto& [address, record] : found) PutLocked(ourJID, address, std::move(record));
}

uint64_t SessionCache::Drop(std::string_view ourJID, const std::vector<std::string_view>& addresses) {
  base::MutexLock lk(mu_);
  for (std::string_view address : addresses) {
    if (auto it = entries_.find(Key(ourJID, address)); it != entries_.end()) EraseLocked(it);
  }
  return ++gen_;
}

uint64_t SessionCache::DropPrefix(std::string_view ourJID, std::string_view prefix) {
  const std::string from = Key(ourJID, prefix);
  base::MutexLock lk(mu_);
  auto it = entries_.lower_bound(from);
  while (it != entries_.end() && std::string_view(it->first).starts_with(from)) EraseLocked(it++);
  return ++gen_;
}

void SessionCache::Commit(uint64_t gen, std::string_view ourJID,
                          std::vector<std::pair<std::string, std::string>> written) {
  base::MutexLock lk(mu_);
  // A read outside the transaction may have put back the row this one replaced; when something
  // else changed the cache since the write, which of the two is newer is unknown.
  const bool newest = gen == gen_;
  for (auto& [address, record] : written) {
    if (newest) {
      PutLocked(ourJID, address, std::move(record));
    } else if (auto it = entries_.find(Key(ourJID, address)); it != entries_.end()) {
      EraseLocked(it);
    }
  }
  // A read that began before the commit may have seen the rows it replaced.
  ++gen_;
}

size_t SessionCache::Bytes() {
  base::MutexLock lk(mu_);
  return bytes_;
}

void SessionCache::PutLocked(std::string_view ourJID, std::string_view address, std::string record) {
  std::string key = Key(ourJID, address);
  auto it = entries_.find(key);
  if (it != entries_.end()) EraseLocked(it);
  // One huge record would push out a whole fan-out's worth of ordinary ones.
  const size_t size = key.size() + record.size();
  if (size > maxBytes_ / 16) return;
  while (bytes_ + size > maxBytes_ && !order_.empty()) EraseLocked(entries_.find(*order_.back()));
  it = entries_.emplace(std::move(key), Entry{std::move(record), {}}).first;
  order_.push_front(&it->first);
  it->second.pos = order_.begin();
  bytes_ += size;
}

void SessionCache::EraseLocked(std::map<std::string, Entry>::iterator it) {
  bytes_ -= it->first.size() + it->second.record.size();
  order_.erase(it->second.pos);
  entries_.erase(it);
}

}  // namespace orvane::store::sqlstore
