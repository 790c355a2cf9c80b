// Server notifications: the service's pushes about pre-keys, identities, device lists, groups,
// profiles and the account, turned into changes of the client's state and into events, and
// acknowledged only once that handling is over (a notification that was not acknowledged comes
// again after the next login, so a crash or a lost connection loses nothing).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvane/binary/node.hpp"
#include "orvane/core/core.hpp"
#include "orvane/directory/privacytoken.hpp"
#include "orvane/directory/usync.hpp"
#include "orvane/groups/group.hpp"
#include "orvane/media/media.hpp"
#include "orvane/messaging/receipts/receipt.hpp"
#include "orvane/messaging/send/send.hpp"
#include "orvane/messaging/send/sessions.hpp"
#include "orvane/pairing/pairing.hpp"
#include "orvane/prekeys/prekeys.hpp"
#include "orvane/types/jid.hpp"
#include "orvane/util/base/chan.hpp"
#include "orvane/util/base/context.hpp"
#include "orvane/util/base/mutex.hpp"

namespace orvane::notifications {

// A cached device list past this many devices is dropped rather than grown: no account has that
// many, and the next send asks the service instead.
inline constexpr size_t MaxCachedDevices = 256;
// Background handlings waiting on a connection's lane; when it is full the handler queue waits.
inline constexpr size_t BackgroundLaneDepth = 32;

// What the app-state sync offers the "server_sync" notification: an incremental fetch of one
// collection. Filled in by whoever owns app-state sync.
class AppStateFetcher {
 public:
  virtual ~AppStateFetcher() = default;
  virtual base::Error FetchAppState(const base::Context& ctx, const std::string& name) = 0;
};

// Safe from any thread.
class Notifications {
 public:
  // Registers the "notification" node handler and the hooks that end a connection's lane.
  Notifications(core::Core& core, messaging::Receipts& receipts, messaging::Sessions& sessions,
                messaging::Sender& sender, prekeys::PreKeys& prekeys, directory::Users& users,
                directory::PrivacyTokens& tokens, groups::Groups& groups, media::Media& media,
                pairing::Pairing& pairing);
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;

  // Null (the default): app-state notifications are only logged and acknowledged.
  void SetAppStateFetcher(AppStateFetcher* fetcher) { appState_.store(fetcher); }

  // The "notification" node handler.
  void handleNotification(const base::Context& ctx, const binary::Node& node);

  // Per type; each returns whether the notification may be acknowledged (false: the service
  // should deliver it again).
  // "encrypt" from the server: its count of this device's one-time keys (may upload more).
  bool handlePreKeyCount(const base::Context& ctx, const binary::Node& node);
  // "encrypt" from a contact.
  bool handleEncryptNotification(const base::Context& ctx, const binary::Node& node);
  bool handleIdentityChange(const base::Context& ctx, const binary::Node& node, const types::JID& from);
  bool handleDeviceNotification(const base::Context& ctx, const binary::Node& node);
  bool handleOwnDeviceNotification(const base::Context& ctx, const types::JID& from,
                                   const binary::Node& devices);
  bool handleAccountSyncNotification(const base::Context& ctx, const binary::Node& node);
  bool handleAppStateNotification(const base::Context& ctx, const binary::Node& node);
  bool handleGroupNotification(const base::Context& ctx, const binary::Node& node);
  bool handlePictureNotification(const base::Context& ctx, const binary::Node& node);
  bool handleStatusNotification(const base::Context& ctx, const binary::Node& node);

 private:
  // One per connection: the handlings that may wait on the store or the network run here, in
  // arrival order, instead of holding up the handler queue or starting a thread each.
  struct Lane {
    base::Chan<std::function<void()>> queue{BackgroundLaneDepth};
    base::Context ctx;
    base::CancelFunc cancel;
  };
  std::shared_ptr<Lane> currentLane() ORV_EXCLUDES(laneMu_);
  void endLane() ORV_EXCLUDES(laneMu_);
  // Queues fn on the connection's lane, waiting for room; false when the connection ended first.
  bool runInLane(std::function<void()> fn);
  // Handles the notification on the lane and acknowledges it there once handled.
  void handleInLane(const base::Context& ctx, const binary::Node& node, uint64_t generation,
                    std::function<bool(const base::Context&, const binary::Node&)> handler);
  // Sends the acknowledgement unless handling said not to, or the connection the notification
  // came on has ended (it will come again on the next one).
  void finish(const base::Context& ctx, const binary::Node& node, uint64_t generation, bool ack);

  core::Core& core_;
  messaging::Receipts& receipts_;
  messaging::Sessions& sessions_;
  messaging::Sender& sender_;
  prekeys::PreKeys& prekeys_;
  directory::Users& users_;
  directory::PrivacyTokens& tokens_;
  groups::Groups& groups_;
  media::Media& media_;
  pairing::Pairing& pairing_;
  std::atomic<AppStateFetcher*> appState_{nullptr};

  // Counts logins and disconnects: a handling that began under another count belongs to a
  // connection that is gone.
  std::atomic<uint64_t> generation_{0};
  base::Mutex laneMu_;
  std::shared_ptr<Lane> lane_ ORV_GUARDED_BY(laneMu_);
};

}  // namespace orvane::notifications
