// The service's side of app state: the account's five collections (as its phone keeps and seals
// them, appstatebuilder.hpp) answered to `w:sync:app:state` requests. A request for a snapshot
// gets the snapshot as a blob on the media host and the patches after it; any other request the
// patches after its version, a page at a time with has_more_patches. Every request is recorded.
// On demand a collection's answers are broken: no collection, has_more_patches forever without
// progress, a snapshot nobody asked for, a broken snapshot or first patch, mutations moved into
// blobs.
//
// Thread-safe: one lock covers the collections and the settings.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvane/binary/node.hpp"
#include "test/testservice/appstatebuilder.hpp"

namespace orvane::testservice {

// How the service answers for one collection.
struct AppStateAnswering {
  size_t PageSize = 0;                                // patches per answer; 0: all
  bool Endless = false;                               // has_more_patches at the same version, forever
  bool Missing = false;                               // the answer has no <collection>
  bool UnaskedSnapshot = false;                       // a snapshot in every answer
  AppStateFault SnapshotFault = AppStateFault::None;  // of every snapshot handed out
  AppStateFault PatchFault = AppStateFault::None;     // of the first patch of every answer
  bool ExternalMutations = false;                     // every patch's mutations in a blob
};

struct AppStateRequest {
  std::string Name;
  bool ReturnSnapshot = false;
  std::optional<uint64_t> Version;
};

class AppStateServer {
 public:
  // Collections are sealed with a random key until SetKey.
  AppStateServer();

  // Where snapshot and mutation blobs go: stores one, answers its direct path.
  void SetBlobStore(std::function<std::string(std::string blob)> put);

  // The key collections are sealed with from now on (the one the phone shares).
  AppStateKey Key() const;
  void SetKey(AppStateKey key);

  // Runs fn on a collection (created empty on first use) under the lock.
  void Edit(const std::string& name, const std::function<void(AppStateCollection&)>& fn);
  // Snapshot requests get the collection as it is now, even after later patches; without a
  // mark they get it as it is when asked.
  void MarkSnapshot(const std::string& name);
  void SetAnswering(const std::string& name, AppStateAnswering a);

  std::vector<AppStateRequest> Requests() const;

  // The answer to a `w:sync:app:state` request; none for any other node.
  std::optional<binary::Node> Answer(const binary::Node& iq);

 private:
  struct Entry {
    std::optional<AppStateCollection> coll;
    std::optional<AppStateCollection> marked;  // the collection as it was when marked
    AppStateAnswering answering;
  };
  Entry& EntryOf(const std::string& name);                                 // requires mu_
  std::optional<binary::Node> AnswerCollection(const AppStateRequest& r);  // requires mu_

  mutable std::mutex mu_;
  AppStateKey key_;                              // guarded by mu_
  std::function<std::string(std::string)> put_;  // guarded by mu_
  std::map<std::string, Entry> entries_;         // guarded by mu_
  std::vector<AppStateRequest> requests_;        // guarded by mu_
};

}  // namespace orvane::testservice
