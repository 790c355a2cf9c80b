// Group events: the account joined a group, or a group it is in changed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "orvane/binary/node.hpp"
#include "orvane/types/events/events.hpp"
#include "orvane/types/group.hpp"

namespace orvane::events {

// The account was added to a group or created one; carries the whole group record.
struct JoinedGroup final : Event {
  ORV_EVENT_TYPE(JoinedGroup)
  std::string Reason;
  std::string Type;
  std::string CreateKey;
  std::optional<types::JID> Sender;
  std::optional<types::JID> SenderPN;
  std::string Notify;
  types::GroupInfo GroupInfo;
};

// Something about a group changed; only the changes the notification carried are set.
struct GroupInfo final : Event {
  ORV_EVENT_TYPE(GroupInfo)
  types::JID JID;
  std::string Notify;
  std::optional<types::JID> Sender;
  std::optional<types::JID> SenderPN;
  Time Timestamp{};

  std::optional<types::GroupName> Name;
  std::optional<types::GroupTopic> Topic;
  std::optional<types::GroupLocked> Locked;
  std::optional<types::GroupAnnounce> Announce;
  std::optional<types::GroupEphemeral> Ephemeral;
  std::optional<types::GroupMembershipApprovalMode> MembershipApprovalMode;
  std::optional<types::GroupDelete> Delete;
  std::optional<types::GroupLinkChange> Link;
  std::optional<types::GroupLinkChange> Unlink;
  std::optional<std::string> NewInviteLink;

  std::string PrevParticipantVersionID;
  std::string ParticipantVersionID;
  std::string JoinReason;
  std::vector<types::JID> Join;
  std::vector<types::JID> Leave;
  std::vector<types::JID> Promote;
  std::vector<types::JID> Demote;
  bool Suspended = false;
  bool Unsuspended = false;

  std::vector<binary::Node> UnknownChanges;
};

}  // namespace orvane::events
