// Device discovery: user-synchronisation queries, the per-user device cache, full user queries
// with verified names and LIDs, and the Messenger device lookup.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvane/binary/node.hpp"
#include "orvane/core/core.hpp"
#include "orvane/directory/privacytoken.hpp"
#include "orvane/types/jid.hpp"
#include "orvane/types/user.hpp"
#include "orvane/util/base/mutex.hpp"
#include "orvane/util/base/result.hpp"

namespace orvane::directory {

// The devices a <devices> node lists for user (device 0 included); malformed entries skipped.
std::vector<types::JID> parseDeviceList(const types::JID& user, const binary::Node& devicesNode);
// The participant-list hash (version 2) of a device list: "2:" and eight base64 characters.
std::string participantListHashV2(const std::vector<types::JID>& devices);
// None (and no error) when there is nothing to decode.
base::Result<std::optional<types::VerifiedName>> parseVerifiedName(const binary::Node& business);
base::Result<std::optional<types::VerifiedName>> parseVerifiedNameContent(const binary::Node& verifiedName);

// Safe from any thread.
class Users {
 public:
  // Token lookups for the full user query go through tokens.
  Users(core::Core& core, PrivacyTokens& tokens);
  Users(const Users&) = delete;
  Users& operator=(const Users&) = delete;

  // Device lists: cached users' devices (and bot users themselves) in input order, then the
  // devices of users fetched in one query, in the answer's order, then the Messenger users'.
  // Holds the cache lock throughout, network included, so no user is queried twice at once; a
  // caller waits for it only as long as ctx allows.
  base::Result<std::vector<types::JID>> GetUserDevices(const base::Context& ctx, const std::vector<types::JID>& jids)
      ORV_EXCLUDES(cacheLock_);
  // Profile facts of each user the answer names; learned LIDs go into the LID map.
  base::Result<std::unordered_map<types::JID, types::UserInfo>> GetUserInfo(const base::Context& ctx,
                                                                           const std::vector<types::JID>& jids);
  // At most one extra may be given.
  struct UsyncQueryExtras {
    std::vector<types::BotListInfo> BotListInfo;
    bool IncludePrivacyToken = false;
  };
  // The answer's <list> node.
  base::Result<binary::Node> usync(const base::Context& ctx, const std::vector<types::JID>& jids,
                                   const std::string& mode, const std::string& context, binary::Nodes query,
                                   const std::vector<UsyncQueryExtras>& extras = {});
  // Devices of Messenger users, queried 15 users at a time.
  base::Result<std::vector<types::JID>> getFBIDDevices(const base::Context& ctx, const std::vector<types::JID>& jids)
      ORV_EXCLUDES(cacheLock_);
  // Drops the cached device lists of these users, so the next send asks again.
  void ForgetDevices(const std::vector<types::JID>& users) ORV_EXCLUDES(cacheLock_);

  struct deviceCache {
    std::vector<types::JID> devices;
    std::string dhash;
  };
  // Calls edit once, under the cache lock, with the cached lists of these users (none where a
  // user is not cached); what it leaves in each slot replaces the cached list, an emptied slot
  // drops it. For changes the service announces, which must not interleave with a query.
  void EditCachedDevices(const std::vector<types::JID>& users,
                         const std::function<void(std::vector<std::optional<deviceCache>>&)>& edit)
      ORV_EXCLUDES(cacheLock_);

 private:
  friend struct UsersTestPeer;

  base::Result<std::vector<types::JID>> getUserDevicesLocked(const base::Context& ctx,
                                                             const std::vector<types::JID>& jids)
      ORV_REQUIRES(cacheLock_);
  base::Result<std::vector<types::JID>> getFBIDDevicesLocked(const base::Context& ctx,
                                                            const std::vector<types::JID>& jids)
      ORV_REQUIRES(cacheLock_);

  core::Core& core_;
  PrivacyTokens& tokens_;
  // Every reader and writer of the cache holds the lock for its whole operation.
  base::ContextMutex cacheLock_;
  std::unordered_map<types::JID, deviceCache> cache_ ORV_GUARDED_BY(cacheLock_);
};

}  // namespace orvane::directory
