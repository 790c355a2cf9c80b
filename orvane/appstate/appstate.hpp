// App state: the account's settings and per-chat state, kept by the server as five encrypted,
// versioned collections of records that only the account's devices can read and verify.
//
// This package decodes and verifies what the server sends; it never writes to a store. A caller
// syncing a collection opens one transaction, decodes a patch list with DecodePatches (whose
// store lookups it answers from that transaction), stores every AppliedPatch it gets back
// (state, MACs and the effects of the mutations) and commits; only then does it adopt the new
// state and dispatch events. A failure part-way through the list still returns the patches that
// verified before it, so the caller keeps their progress.
//
// Threads: a Processor may be used from several threads at once; the key cache is its only
// shared state.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orvane/appstate/hash.hpp"
#include "orvane/proto/WAServerSync.pb.h"
#include "orvane/proto/WASyncAction.pb.h"
#include "orvane/store/store.hpp"
#include "orvane/util/base/context.hpp"
#include "orvane/util/base/result.hpp"
#include "orvane/util/log/log.hpp"

namespace orvane::appstate {

using base::Context;

// The collections, in the order they are synced.
inline constexpr std::string_view WAPatchCriticalBlock = "critical_block";
inline constexpr std::string_view WAPatchCriticalUnblockLow = "critical_unblock_low";
inline constexpr std::string_view WAPatchRegularHigh = "regular_high";
inline constexpr std::string_view WAPatchRegular = "regular";
inline constexpr std::string_view WAPatchRegularLow = "regular_low";
inline constexpr std::array<std::string_view, 5> AllPatchNames = {
    WAPatchCriticalBlock, WAPatchCriticalUnblockLow, WAPatchRegularHigh, WAPatchRegular, WAPatchRegularLow};

// "didn't find app state key"
extern const base::Error ErrKeyNotFound;
// "mismatching content MAC"
extern const base::Error ErrMismatchingContentMAC;
// "mismatching index MAC"
extern const base::Error ErrMismatchingIndexMAC;
// "mismatching LTHash"
extern const base::Error ErrMismatchingLTHash;
// "mismatching patch MAC"
extern const base::Error ErrMismatchingPatchMAC;
// "missing value MAC of previous SET operation" (only ever a warning)
extern const base::Error ErrMissingPreviousSetValueOperation;
// "value blob too short": shorter than IV, one cipher block and the value MAC.
extern const base::Error ErrValueBlobTooShort;
// "index is not a JSON array of texts"
extern const base::Error ErrInvalidIndex;

// A collection's state: version 0 and a zero hash mean never synced.
struct HashState {
  uint64_t Version = 0;
  AppStateHash Hash{};
  friend bool operator==(const HashState&, const HashState&) = default;
};

// One decoded record change.
struct Mutation {
  std::string KeyID;
  appstate::Operation Operation = appstate::Operation::Set;
  WASyncAction::SyncActionValue Action;
  int32_t Version = 0;  // the action's version
  std::vector<std::string> Index;
  std::string IndexMAC;  // 32 bytes
  std::string ValueMAC;  // 32 bytes
  uint64_t PatchVersion = 0;
};

// One answer of the server for a collection. External mutation lists must already be in their
// patches (AddExternalMutations) and an external snapshot downloaded and parsed.
struct PatchList {
  std::string Name{};
  bool HasMorePatches = false;
  std::vector<WAServerSync::SyncdPatch> Patches{};
  std::optional<WAServerSync::SyncdSnapshot> Snapshot{};
};

// The value MAC of the newest stored SET of an index MAC in the collection being decoded, or
// none. Called during DecodePatches, for patches only; the caller answers it from the
// transaction it will store the result in.
using PreviousValueMAC = std::function<base::Result<std::optional<std::string>>(const std::string& indexMAC)>;

// What one verified snapshot or patch changes. Storing it: for a snapshot, drop the stored
// collection first; delete the rows of RemovedIndexMACs; insert AddedMACs at State.Version; put
// State as the collection's version and hash; apply the mutations' effects.
struct AppliedPatch {
  bool Snapshot = false;
  HashState State;  // after this snapshot or patch
  // Records it ends or replaces.
  std::vector<std::string> RemovedIndexMACs;
  // The last SET of each index that no later REMOVE of the same patch ended: one row per live
  // record, however often the patch set it.
  std::vector<store::AppStateMutationMAC> AddedMACs;
  // Every mutation, in order.
  std::vector<Mutation> Mutations;
};

struct DecodedPatches {
  // In order: the snapshot first when there was one, then each patch that verified.
  std::vector<AppliedPatch> Applied;
  // After the last applied entry; the initial state when none applied.
  HashState State;
  // The failure that stopped the list; empty when every entry applied.
  base::Error Err;
};

// A collection rebuilt from the plain records the primary device sent.
struct Recovery {
  std::string Name;
  HashState State;
  std::vector<store::AppStateMutationMAC> MACs;  // one per index, the last record wins
  std::vector<Mutation> Mutations;
};

// Reads app state sync keys by id; called with the key cache's lock held.
using KeyStoreGetter = std::function<std::shared_ptr<store::AppStateSyncKeyStore>()>;

class Processor {
 public:
  Processor(KeyStoreGetter keys, log::LoggerPtr log);

  // The expanded keys of a key id: from the cache, or read from the store and expanded once.
  // ErrKeyNotFound when the store has no such key.
  base::Result<ExpandedAppStateKeys> GetAppStateKey(const Context& ctx, std::string_view keyID);

  // Verifies and decodes a list against the collection's current state: the snapshot (which
  // starts from an empty state) and then each patch, stopping at the first failure. Every MAC is
  // checked, always.
  DecodedPatches DecodePatches(const Context& ctx, const PatchList& list, const HashState& initial,
                               const PreviousValueMAC& previous);

  // Index MACs, indexes and mutations of a recovery collection, with its own version and hash.
  base::Result<Recovery> DecodeRecovery(const Context& ctx,
                                        const WASyncAction::SyncdSnapshotRecovery& recovery);

 private:
  friend class Decoder;

  KeyStoreGetter keys_;  // constant after construction
  log::LoggerPtr log_;   // constant after construction
  // A lookup and the expansion it may need happen under one hold, so a key is read and
  // expanded once.
  std::mutex keyCacheLock_;
  std::unordered_map<std::string, ExpandedAppStateKeys> keyCache_;  // guarded by keyCacheLock_; by base64 id
};

// The index bytes of a record: a flat JSON array of texts. ErrInvalidIndex otherwise.
base::Result<std::vector<std::string>> ParseIndex(std::string_view json);

// Appends a downloaded external mutation list (an encoded SyncdMutations) to its patch.
base::Error AddExternalMutations(WAServerSync::SyncdPatch& patch, std::string_view encoded);

// Every key id the list uses (snapshot, records, patches, mutations), each once, in order of
// first use; an absent (empty) id is no key to ask for.
std::vector<std::string> KeyIDsOf(const PatchList& list);

// The contacts of a full sync for one bulk write: every mutation whose index is "contact" and
// an address is taken out; each contact gets one entry with the names of its last SET (REMOVEs
// make none). Entries are in order of each contact's first mutation.
struct FullSyncContacts {
  std::vector<store::ContactEntry> Contacts;
  std::vector<Mutation> Rest;        // the other mutations, in order
  std::vector<std::string> BadJIDs;  // contact addresses that did not parse
};
FullSyncContacts SplitFullSyncContacts(std::vector<Mutation> mutations);

// Upper-case hexadecimal, as key ids and index MACs are shown in messages.
std::string HexUpper(std::string_view bytes);

}  // namespace orvane::appstate
