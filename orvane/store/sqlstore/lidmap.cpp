#include "orvane/store/sqlstore/lidmap.hpp"

#include <mutex>
#include <unordered_set>

namespace orvane::store::sqlstore {

using base::Context;
using base::Error;
using base::Errorf;
using base::Result;
using types::JID;

namespace {

// Keeps IN lists well below SQLite's limit on parameters per statement.
constexpr size_t kMaxInList = 5000;

JID Answer(const std::string& user, uint16_t device, std::string_view server) {
  if (user.empty()) return JID{};
  JID out = types::NewJID(user, server);
  out.Device = device;
  return out;
}

}  // namespace

uint64_t CachedLIDMap::Generation() const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return gen_;
}

void CachedLIDMap::ApplyWrittenLocked(uint64_t gen, const std::vector<Written>& written) {
  const bool raced = gen != gen_;
  gen_++;
  for (const auto& w : written) {
    std::unordered_set<std::string> oldLIDs{w.displaced.lid}, oldPNs{w.displaced.pn};
    if (auto it = cache_.pnToLID.find(w.pn); it != cache_.pnToLID.end()) oldLIDs.insert(it->second);
    if (auto it = cache_.lidToPN.find(w.lid); it != cache_.lidToPN.end()) oldPNs.insert(it->second);
    if (raced) {
      // Another write committed meanwhile, possibly after this one: forget rather than guess.
      cache_.pnToLID.erase(w.pn);
      cache_.lidToPN.erase(w.lid);
      for (const auto& l : oldLIDs) cache_.lidToPN.erase(l);
      for (const auto& p : oldPNs) cache_.pnToLID.erase(p);
      continue;
    }
    cache_.pnToLID[w.pn] = w.lid;
    cache_.lidToPN[w.lid] = w.pn;
    for (const auto& oldPN : oldPNs) {
      if (oldPN.empty() || oldPN == w.pn) continue;
      if (auto it = cache_.pnToLID.find(oldPN); it != cache_.pnToLID.end() && it->second == w.lid) {
        cache_.pnToLID.erase(it);
      }
    }
    for (const auto& oldLID : oldLIDs) {
      if (oldLID.empty() || oldLID == w.lid) continue;
      if (auto it = cache_.lidToPN.find(oldLID); it != cache_.lidToPN.end() && it->second == w.pn) {
        cache_.lidToPN.erase(it);
      }
    }
  }
}

void CachedLIDMap::AfterWrite(const Context& ctx, uint64_t gen, std::vector<Written> written) {
  if (!db_->InTransaction(ctx)) {
    std::unique_lock<std::shared_mutex> lk(mu_);
    ApplyWrittenLocked(gen, written);
    return;
  }
  db_->OnCommit(ctx, [weak = weak_from_this(), gen, written = std::move(written)] {
    if (auto self = weak.lock()) {
      std::unique_lock<std::shared_mutex> lk(self->mu_);
      self->ApplyWrittenLocked(gen, written);
    }
  });
}

Result<JID> CachedLIDMap::Lookup(const Context& ctx, const JID& jid, const char* query, Map Cached::*src,
                                 Map Cached::*rev, std::string_view targetServer) {
  uint64_t gen;
  {
    std::shared_lock<std::shared_mutex> lk(mu_);
    auto it = (cache_.*src).find(jid.User);
    if (it != (cache_.*src).end()) return Answer(it->second, jid.Device, targetServer);
    gen = gen_;
  }
  ORV_TRY(auto row, db_->QueryRow(ctx, query, jid.User));
  std::string answer = row ? row->Text(0) : std::string();
  if (!db_->InTransaction(ctx)) {
    std::unique_lock<std::shared_mutex> lk(mu_);
    if (gen == gen_) {
      (cache_.*src)[jid.User] = answer;
      if (!answer.empty()) (cache_.*rev)[answer] = jid.User;
    }
  }
  return Answer(answer, jid.Device, targetServer);
}

Result<JID> CachedLIDMap::GetLIDForPN(const Context& ctx, const JID& pn) {
  if (pn.Server != types::PhoneNumberServer) return Errorf("invalid GetLIDForPN call with non-PN JID {}", pn);
  return Lookup(ctx, pn, "SELECT lid FROM orvane_lid_map WHERE pn=$1", &Cached::pnToLID, &Cached::lidToPN,
                types::LIDServer);
}

Result<JID> CachedLIDMap::GetPNForLID(const Context& ctx, const JID& lid) {
  if (lid.Server != types::LIDServer) return Errorf("invalid GetPNForLID call with non-LID JID {}", lid);
  return Lookup(ctx, lid, "SELECT pn FROM orvane_lid_map WHERE lid=$1", &Cached::lidToPN, &Cached::pnToLID,
                types::PhoneNumberServer);
}

Result<std::unordered_map<JID, JID>> CachedLIDMap::GetManyLIDsForPNs(const Context& ctx,
                                                                     const std::vector<JID>& pns) {
  std::unordered_map<JID, JID> result;
  if (pns.empty()) return result;
  std::vector<std::string> missing;
  std::unordered_map<std::string, std::vector<JID>> waiting;  // phone-number user -> asked JIDs
  {
    std::shared_lock<std::shared_mutex> lk(mu_);
    for (const JID& pn : pns) {
      if (pn.Server != types::PhoneNumberServer) continue;
      auto it = cache_.pnToLID.find(pn.User);
      if (it != cache_.pnToLID.end() && !it->second.empty()) {
        result[pn] = Answer(it->second, pn.Device, types::LIDServer);
        continue;
      }
      auto& w = waiting[pn.User];
      if (w.empty()) missing.push_back(pn.User);
      w.push_back(pn);
    }
  }
  if (missing.empty()) return result;
  const uint64_t gen = Generation();
  std::vector<std::pair<std::string, std::string>> found;  // (lid, pn)
  for (size_t start = 0; start < missing.size(); start += kMaxInList) {
    const size_t n = std::min(kMaxInList, missing.size() - start);
    std::vector<sqldb::Value> args;
    args.reserve(n);
    for (size_t i = 0; i < n; i++) args.emplace_back(missing[start + i]);
    ORV_TRY(auto rows, db_->QueryValues(ctx, "SELECT lid, pn FROM orvane_lid_map WHERE pn IN (" +
                                                 sqldb::Placeholders(1, n) + ")",
                                        std::move(args)));
    for (const auto& row : rows) found.emplace_back(row.Text(0), row.Text(1));
  }
  for (const auto& [lid, pn] : found) {
    for (const JID& asked : waiting[pn]) result[asked] = Answer(lid, asked.Device, types::LIDServer);
  }
  if (!db_->InTransaction(ctx)) {
    std::unique_lock<std::shared_mutex> lk(mu_);
    if (gen == gen_) {
      for (const auto& [lid, pn] : found) {
        cache_.pnToLID[pn] = lid;
        cache_.lidToPN[lid] = pn;
      }
    }
  }
  return result;
}

Result<CachedLIDMap::Displaced> CachedLIDMap::StoreOne(const Context& tx, const store::LIDMapping& m) {
  if (m.LID.Server != types::LIDServer || m.PN.Server != types::PhoneNumberServer) {
    return Errorf("invalid PutLIDMapping call {}/{}", m.LID, m.PN);
  }
  Displaced displaced;
  ORV_TRY(auto oldLID, db_->QueryRow(tx, "SELECT lid FROM orvane_lid_map WHERE pn=$1", m.PN.User));
  if (oldLID) displaced.lid = oldLID->Text(0);
  ORV_TRY(auto oldPN, db_->QueryRow(tx, "SELECT pn FROM orvane_lid_map WHERE lid=$1", m.LID.User));
  if (oldPN) displaced.pn = oldPN->Text(0);
  ORV_TRY(auto del, db_->Exec(tx, "DELETE FROM orvane_lid_map WHERE (lid<>$1 AND pn=$2)", m.LID.User, m.PN.User));
  (void)del;
  ORV_TRY(auto ins, db_->Exec(tx,
                              "INSERT INTO orvane_lid_map (lid, pn) VALUES ($1, $2) "
                              "ON CONFLICT (lid) DO UPDATE SET pn=excluded.pn WHERE orvane_lid_map.pn<>excluded.pn",
                              m.LID.User, m.PN.User));
  (void)ins;
  return displaced;
}

Error CachedLIDMap::PutLIDMapping(const Context& ctx, const JID& lid, const JID& pn) {
  if (lid.Server != types::LIDServer || pn.Server != types::PhoneNumberServer) {
    return Errorf("invalid PutLIDMapping call {}/{}", lid, pn);
  }
  uint64_t gen;
  {
    std::shared_lock<std::shared_mutex> lk(mu_);
    if (auto it = cache_.pnToLID.find(pn.User); it != cache_.pnToLID.end() && it->second == lid.User) return nullptr;
    gen = gen_;
  }
  std::vector<Written> written;
  ORV_CHECK(db_->Transaction(ctx, [&](const Context& tx) -> Error {
    ORV_TRY(auto displaced, StoreOne(tx, store::LIDMapping{lid, pn}));
    written = {Written{lid.User, pn.User, std::move(displaced)}};
    return nullptr;
  }));
  AfterWrite(ctx, gen, std::move(written));
  return nullptr;
}

Error CachedLIDMap::PutManyLIDMappings(const Context& ctx, const std::vector<store::LIDMapping>& mappings) {
  std::vector<store::LIDMapping> todo;
  uint64_t gen;
  {
    std::shared_lock<std::shared_mutex> lk(mu_);
    std::unordered_set<std::string> seen;
    for (const auto& m : mappings) {
      if (m.LID.Server != types::LIDServer || m.PN.Server != types::PhoneNumberServer) {
        log_->Debugf("Ignoring invalid entry in PutManyLIDMappings entry_lid={} entry_pn={}", m.LID, m.PN);
        continue;
      }
      if (auto it = cache_.pnToLID.find(m.PN.User); it != cache_.pnToLID.end() && it->second == m.LID.User) continue;
      if (!seen.insert(m.LID.User + "\n" + m.PN.User).second) continue;
      todo.push_back(m);
    }
    gen = gen_;
  }
  if (todo.empty()) return nullptr;
  std::vector<Written> written;
  ORV_CHECK(db_->Transaction(ctx, [&](const Context& tx) -> Error {
    written.clear();
    for (const auto& m : todo) {
      ORV_TRY(auto d, StoreOne(tx, m));
      written.push_back(Written{m.LID.User, m.PN.User, std::move(d)});
    }
    return nullptr;
  }));
  AfterWrite(ctx, gen, std::move(written));
  return nullptr;
}

}  // namespace orvane::store::sqlstore
