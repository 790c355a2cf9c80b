// The client side of app state: keeps the account's five collections in step with the server,
// verifies every answer (orvane/appstate), stores each applied list in one transaction together
// with its effects on contacts, chat settings and the device, asks the primary device for keys it
// lacks, and dispatches what changed as events (types/events/appstate.hpp).
//
// Threads: every call is safe from any thread. Syncs run one collection at a time under
// appStateSyncLock_, which is held across the sync's own requests and blob downloads (a sync of
// the same collection must not interleave with another). Events are dispatched after the lock is
// released, so a handler may start another sync.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/appstate/appstate.hpp"
#include "orvane/core/core.hpp"
#include "orvane/media/media.hpp"
#include "orvane/messaging/send/send.hpp"
#include "orvane/util/base/mutex.hpp"

namespace orvane::appstatesync {

// Blobs the client reads itself are refused above this size unless told otherwise.
inline constexpr uint64_t kDefaultMaxBlobSize = uint64_t{256} << 20;
// A key id is asked for again only after this long.
inline constexpr std::chrono::hours kKeyRequestInterval{24};

using EventList = std::vector<std::shared_ptr<const events::Event>>;

class AppStateSync {
 public:
  AppStateSync(core::Core& core, media::Media& media, messaging::Sender& sender);
  AppStateSync(const AppStateSync&) = delete;
  AppStateSync& operator=(const AppStateSync&) = delete;

  // --- Settings, set before the first Connect. ---

  // Raise events for what a full sync replays (contacts included), not only for later changes.
  std::atomic<bool> EmitAppStateEventsOnFullSync{false};
  // Log each received mutation at debug level.
  std::atomic<bool> AppStateDebugLogs{false};
  // Snapshots and mutation lists above this many bytes are refused and nothing of them is stored.
  std::atomic<uint64_t> MaxBlobSize{kDefaultMaxBlobSize};

  // Syncs one collection and dispatches what changed. A forced full sync starts over from a
  // snapshot; onlyIfNotSynced does nothing for a collection synced before. A collection whose
  // last sync failed verification is synced in full once, whatever the caller asks.
  base::Error FetchAppState(const base::Context& ctx, std::string_view name, bool fullSync,
                            bool onlyIfNotSynced) ORV_EXCLUDES(appStateSyncLock_);

  // Rebuilds a collection from the primary device's plain records when they are newer than what
  // is stored, and dispatches the result as a full sync marked Recovery.
  base::Error ApplyRecovery(const base::Context& ctx, const WASyncAction::SyncdSnapshotRecovery& recovery)
      ORV_EXCLUDES(appStateSyncLock_);

  // Asks the own devices for the keys of these ids that the store lacks, each at most once per
  // kKeyRequestInterval. Sends nothing when none is left.
  void RequestMissingAppStateKeys(const base::Context& ctx, const std::vector<std::string>& keyIDs)
      ORV_EXCLUDES(keyRequestLock_);
  // Whether this device asked for any of these key ids.
  bool WasAnyKeyRequested(const std::vector<std::string>& keyIDs) ORV_EXCLUDES(keyRequestLock_);

  appstate::Processor& Processor() { return proc_; }

 private:
  struct Outcome {
    EventList events;
    base::Error err;
  };
  Outcome fetchLocked(const base::Context& ctx, const std::string& name, bool fullSync, bool onlyIfNotSynced)
      ORV_REQUIRES(appStateSyncLock_);
  base::Result<appstate::PatchList> fetchPatches(const base::Context& ctx, const std::string& name,
                                                 uint64_t fromVersion, bool snapshot)
      ORV_REQUIRES(appStateSyncLock_);
  base::Result<std::string> downloadBlob(const base::Context& ctx,
                                         const WAServerSync::ExternalBlobReference& ref);
  // Decodes and stores one list in one transaction, then moves state on and appends the events.
  base::Error applyList(const base::Context& ctx, const appstate::PatchList& list, appstate::HashState& state,
                        bool fullSync, bool emit, EventList& out) ORV_REQUIRES(appStateSyncLock_);
  // The store effects (made with tx) and the events of a list's mutations.
  base::Error applyEffects(const base::Context& tx, const std::string& name,
                           std::vector<appstate::Mutation> muts, bool fullSync, bool emit, EventList& out,
                           std::optional<std::string>& oldPushName);
  base::Error dispatchMutation(const base::Context& tx, const appstate::Mutation& m, bool fullSync, bool emit,
                               EventList& out, std::optional<std::string>& oldPushName);
  void dispatchAll(const EventList& evs);

  core::Core& core_;
  media::Media& media_;
  messaging::Sender& sender_;
  appstate::Processor proc_;

  base::Mutex appStateSyncLock_;
  // Collections whose last sync failed verification: their next sync is a full one.
  std::set<std::string> needsFullSync_ ORV_GUARDED_BY(appStateSyncLock_);

  // Key shares read it, key requests write it.
  base::SharedMutex keyRequestLock_;
  // By lower-case hexadecimal key id: when it was last asked for.
  std::map<std::string, std::chrono::system_clock::time_point> keyRequests_ ORV_GUARDED_BY(keyRequestLock_);
};

}  // namespace orvane::appstatesync
