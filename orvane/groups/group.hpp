// Group information: metadata queries, the group cache that group sends use, and group
// notifications turned into events.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvane/binary/node.hpp"
#include "orvane/core/core.hpp"
#include "orvane/store/store.hpp"
#include "orvane/types/events/group.hpp"
#include "orvane/types/group.hpp"
#include "orvane/types/jid.hpp"
#include "orvane/util/base/flight.hpp"
#include "orvane/util/base/event.hpp"
#include "orvane/util/base/mutex.hpp"
#include "orvane/util/base/result.hpp"

namespace orvane::groups {

base::Result<types::GroupParticipant> parseParticipant(const binary::Node& pcpNode);
struct ParticipantList {
  std::vector<types::JID> jids;
  std::vector<store::LIDMapping> lidPairs;
};
ParticipantList parseParticipantList(const binary::Node& node);
base::Result<types::GroupLinkTarget> parseGroupLinkTargetNode(const binary::Node& groupNode);

// What a send needs of a group.
struct groupMetaCache {
  std::string AddressingMode;
  bool CommunityAnnouncementGroup = false;
  std::vector<types::JID> Members;
};

// Safe from any thread.
class Groups {
 public:
  explicit Groups(core::Core& core);
  Groups(const Groups&) = delete;
  Groups& operator=(const Groups&) = delete;

  // The group's metadata from the server; refreshes the group cache.
  base::Result<types::GroupInfo> GetGroupInfo(const base::Context& ctx, const types::JID& jid)
      ORV_EXCLUDES(cacheLock_);
  // The cached entry, fetched on a miss without holding the lock: one query per group at a time,
  // which later callers wait for as long as their own context allows.
  base::Result<groupMetaCache> getCachedGroupData(const base::Context& ctx, const types::JID& jid)
      ORV_EXCLUDES(cacheLock_);
  // Drops a group's entry (its member list went stale) and gives back the members it listed.
  std::vector<types::JID> ForgetGroup(const types::JID& jid) ORV_EXCLUDES(cacheLock_);
  base::Result<binary::Node> sendGroupIQ(const base::Context& ctx, const std::string& iqType,
                                         const types::JID& jid, binary::Node content);

  // On an error in the group's own attributes the partly filled record comes with the error.
  struct ParsedGroup {
    types::GroupInfo info;
    base::Error err;
  };
  ParsedGroup parseGroupNode(const binary::Node& groupNode) const;
  struct CachedGroupExtras {
    std::vector<store::LIDMapping> lidPairs;
    std::vector<store::RedactedPhoneEntry> redactedPhones;
  };
  CachedGroupExtras cacheGroupInfo(const types::GroupInfo& info) ORV_EXCLUDES(cacheLock_);

  struct GroupNotification {
    std::shared_ptr<const events::Event> event;  // events::JoinedGroup or events::GroupInfo
    std::vector<store::LIDMapping> lidPairs;
    std::vector<store::RedactedPhoneEntry> redactedPhones;
  };
  // A "w:gp2" notification as an event, with what it reveals for the store.
  base::Result<GroupNotification> parseGroupNotification(const binary::Node& node);
  base::Result<GroupNotification> parseGroupCreate(const binary::Node& parent, const binary::Node& child);
  base::Result<GroupNotification> parseGroupChange(const binary::Node& node);
  void updateGroupParticipantCache(const events::GroupInfo& evt) ORV_EXCLUDES(cacheLock_);

 private:
  friend struct GroupsTestPeer;

  // Queries and parses the group's metadata.
  base::Result<types::GroupInfo> queryGroupInfo(const base::Context& ctx, const types::JID& jid);
  CachedGroupExtras cacheGroupInfoLocked(const types::GroupInfo& info) ORV_REQUIRES(cacheLock_);
  // Keeps the LID pairs and redacted phone numbers a group's member list revealed.
  void storeGroupExtras(const base::Context& ctx, const types::JID& jid, const CachedGroupExtras& extras);

  // A group query in flight; its result is written before done is set.
  using groupFetch = base::Flight<groupMetaCache>;

  core::Core& core_;
  base::Mutex cacheLock_;
  std::unordered_map<types::JID, groupMetaCache> cache_ ORV_GUARDED_BY(cacheLock_);
  std::unordered_map<types::JID, std::shared_ptr<groupFetch>> fetches_ ORV_GUARDED_BY(cacheLock_);
};

}  // namespace orvane::groups
