// A group's metadata as the service describes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvane/types/jid.hpp"

namespace orvane::types {

using GroupTime = std::chrono::system_clock::time_point;  // epoch when unknown

struct GroupName {
  std::string Name;
  GroupTime NameSetAt{};
  JID NameSetBy;
  JID NameSetByPN;
};

struct GroupTopic {
  std::string Topic;
  std::string TopicID;
  GroupTime TopicSetAt{};
  JID TopicSetBy;
  JID TopicSetByPN;
  bool TopicDeleted = false;
};

struct GroupLocked {
  bool IsLocked = false;
};

struct GroupAnnounce {
  bool IsAnnounce = false;
  std::string AnnounceVersionID;
};

struct GroupEphemeral {
  bool IsEphemeral = false;
  uint32_t DisappearingTimer = 0;  // seconds
};

struct GroupIncognito {
  bool IsIncognito = false;
};

struct GroupParent {
  bool IsParent = false;
  std::string DefaultMembershipApprovalMode;
};

struct GroupLinkedParent {
  JID LinkedParentJID;
};

struct GroupIsDefaultSub {
  bool IsDefaultSubGroup = false;
};

struct GroupMembershipApprovalMode {
  bool IsJoinApprovalRequired = false;
};

struct GroupParticipantAddRequest {
  std::string Code;
  GroupTime Expiration{};
};

struct GroupParticipant {
  types::JID JID;
  types::JID PhoneNumber;
  types::JID LID;
  bool IsAdmin = false;
  bool IsSuperAdmin = false;
  std::string DisplayName;
  int Error = 0;
  std::optional<GroupParticipantAddRequest> AddRequest;
};

struct GroupInfo {
  types::JID JID;
  types::JID OwnerJID;
  types::JID OwnerPN;
  types::GroupName GroupName;
  types::GroupTopic GroupTopic;
  types::GroupLocked GroupLocked;
  types::GroupAnnounce GroupAnnounce;
  types::GroupEphemeral GroupEphemeral;
  types::GroupIncognito GroupIncognito;
  types::GroupParent GroupParent;
  types::GroupLinkedParent GroupLinkedParent;
  types::GroupIsDefaultSub GroupIsDefaultSub;
  types::GroupMembershipApprovalMode GroupMembershipApprovalMode;
  std::string AddressingMode;  // "pn" or "lid"
  GroupTime GroupCreated{};
  std::string CreatorCountryCode;
  std::string ParticipantVersionID;
  std::vector<GroupParticipant> Participants;
  int ParticipantCount = 0;
  std::string MemberAddMode;
  bool Suspended = false;
};

// A group that a group is linked to or unlinked from, as a notification names it.
struct GroupLinkTarget {
  types::JID JID;
  types::GroupName GroupName;
  types::GroupIsDefaultSub GroupIsDefaultSub;
};

struct GroupLinkChange {
  std::string Type;          // link or unlink type
  std::string UnlinkReason;  // unlinks only
  GroupLinkTarget Group;
};

struct GroupDelete {
  bool Deleted = false;
  std::string DeleteReason;
};

}  // namespace orvane::types
