// The account's app state as its phone keeps it: one collection's records by index MAC, sealed
// into patches and snapshots with the real keys (fresh IVs, value and index MACs, snapshot and
// patch MACs), and broken on demand in the ways a device must refuse.
//
// Written with bare OpenSSL and nothing of the client's app state code, so that the client is
// checked against a second reading of the format. The LT-hash is never kept incrementally: it is
// recomputed from all current records whenever one is needed.
//
// Not thread-safe: the owner serializes calls.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orvane/proto/WAServerSync.pb.h"
#include "orvane/proto/WASyncAction.pb.h"
#include "orvane/store/store.hpp"

namespace orvane::testservice {

// One app state sync key as the phone shares it.
struct AppStateKey {
  std::string ID;
  std::string Data;  // 32 bytes
  int64_t Timestamp = 0;
};

// A random key with a random 6-byte id.
AppStateKey NewAppStateKey(int64_t timestamp = 1);

// What the phone breaks in a patch or snapshot it hands out.
enum class AppStateFault {
  None,
  PatchMAC,        // the patch MAC is wrong (snapshots: no effect)
  SnapshotMAC,     // the snapshot MAC is wrong (for a patch, its patch MAC is made over the wrong one)
  LTHash,          // the MACs are made over a hash with one word off
  IndexMAC,        // one record's index MAC is wrong: a patch's first SET of an index it did not
                   // hold before (else its first mutation), a snapshot's first record
  ContentMAC,      // one record's ciphertext changed after its value MAC was taken
  UnknownKey,      // the patch or snapshot and its records name a key the device was never given
  TruncatedValue,  // one record's value blob cut to 40 bytes
};

class AppStateCollection {
 public:
  AppStateCollection(std::string name, AppStateKey key);

  const std::string& Name() const { return name_; }
  uint64_t Version() const { return version_; }
  const AppStateKey& Key() const { return key_; }
  // Seals what comes next with another key (already shared or not).
  void SetKey(AppStateKey key) { key_ = std::move(key); }

  // Stages a change for the next patch; changes stay in order.
  void Set(const std::vector<std::string>& index, const WASyncAction::SyncActionValue& value,
           int32_t version = 2);
  void Remove(const std::vector<std::string>& index);

  // Seals the staged changes (none: an empty patch) as the next version and applies them to
  // the records.
  WAServerSync::SyncdPatch Commit();

  // The patches committed after version v (oldest first).
  std::vector<WAServerSync::SyncdPatch> PatchesSince(uint64_t v) const;
  // A copy of a committed patch (by version) broken as fault says.
  WAServerSync::SyncdPatch Broken(uint64_t version, AppStateFault fault) const;
  // The current records as a snapshot of the current version.
  WAServerSync::SyncdSnapshot Snapshot(AppStateFault fault = AppStateFault::None) const;

  // The LT-hash of the current records, recomputed from all of them.
  store::AppStateHash Hash() const;
  size_t RecordCount() const { return records_.size(); }

  // Index MAC and value MAC of a live record, by its index; empty when there is none.
  std::pair<std::string, std::string> RecordMACs(const std::vector<std::string>& index) const;

 private:
  struct Record {
    std::string index;  // the JSON text
    std::string indexMAC;
    std::string blob;  // IV, ciphertext, value MAC
    std::string keyID;
  };
  struct Staged {
    bool set = true;
    std::string index;
    WASyncAction::SyncActionValue value;
    int32_t version = 0;
  };
  struct Sealed {
    WAServerSync::SyncdPatch patch;
    store::AppStateHash after{};
    int firstFreshSet = -1;  // the first SET of an index not held before the patch
  };

  WAServerSync::SyncdMutation Seal(const Staged& s) const;
  void Reseal(WAServerSync::SyncdPatch& p, const store::AppStateHash& hash) const;

  const std::string name_;
  AppStateKey key_;
  uint64_t version_ = 0;
  std::map<std::string, Record> records_;  // by index MAC
  std::vector<Staged> staged_;
  std::vector<Sealed> history_;
};

// An encrypted blob on a media host as an app state reference: the plaintext sealed as the
// phone does ("WhatsApp App State Keys"), stored with put (which answers the direct path).
WAServerSync::ExternalBlobReference PutAppStateBlob(std::string_view plaintext,
                                                    const std::function<std::string(std::string blob)>& put);
// The patch with its mutations moved into a blob (an encoded SyncdMutations) stored with put.
WAServerSync::SyncdPatch ExternalizeMutations(WAServerSync::SyncdPatch patch,
                                              const std::function<std::string(std::string blob)>& put);

}  // namespace orvane::testservice
