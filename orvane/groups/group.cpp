#include "orvane/groups/group.hpp"

#include <algorithm>
#include <unordered_map>

#include "orvane/binary/attrs.hpp"
#include "orvane/core/errors.hpp"

namespace orvane::groups {

using base::Context;
using base::Error;
using base::Errorf;
using base::Result;
using binary::Node;
using core::ElementMissingError;
using core::infoQuery;
using types::JID;

namespace {

// Invite codes are shared as links under this address.
constexpr std::string_view kInviteLinkPrefix = "https://chat.whatsapp.com/";

std::optional<std::string> bytesContent(const Node& n) {
  if (const auto* b = n.Content.Get<binary::Bytes>()) return b->str();
  // Short texts may come as dictionary words or packed digits, which decode as text.
  if (const auto* t = n.Content.Get<binary::Text>()) return std::string(t->view());
  return std::nullopt;
}

bool hasChild(const Node& n, std::string_view tag) { return n.GetOptionalChildByTag(tag).ok; }

}  // namespace

Groups::Groups(core::Core& core) : core_(core) {}

Result<Node> Groups::sendGroupIQ(const Context& ctx, const std::string& iqType, const JID& jid, Node content) {
  infoQuery q;
  q.Namespace = "w:g2";
  q.Type = iqType;
  q.To = jid;
  q.Content = binary::MakeNodes(std::move(content));
  return core_.sendIQ(ctx, std::move(q));
}

Result<types::GroupInfo> Groups::GetGroupInfo(const Context& ctx, const JID& jid) {
  ORV_TRY(types::GroupInfo info, queryGroupInfo(ctx, jid));
  storeGroupExtras(ctx, jid, cacheGroupInfo(info));
  return info;
}

Result<types::GroupInfo> Groups::queryGroupInfo(const Context& ctx, const JID& jid) {
  auto resp = sendGroupIQ(ctx, "get", jid, Node("query", {{"request", "interactive"}}));
  if (!resp.ok()) {
    if (base::Is(resp.error(), core::ErrIQNotFound))
      return base::MakeError<core::wrappedIQError>(core::ErrGroupNotFound, resp.error());
    if (base::Is(resp.error(), core::ErrIQForbidden))
      return base::MakeError<core::wrappedIQError>(core::ErrNotInGroup, resp.error());
    return resp.error();
  }
  auto [groupNode, ok] = resp->GetOptionalChildByTag("group");
  if (!ok) return base::MakeError<ElementMissingError>("group", "response to group info query");
  ParsedGroup parsed = parseGroupNode(groupNode);
  if (parsed.err) return parsed.err;
  return std::move(parsed.info);
}

void Groups::storeGroupExtras(const Context& ctx, const JID& jid, const CachedGroupExtras& extras) {
  if (!extras.lidPairs.empty()) {
    auto lids = core_.Store().LIDs.Load();
    if (Error err = lids ? lids->PutManyLIDMappings(ctx, extras.lidPairs) : Error()) {
      core_.Log()->Warnf("Failed to store LID mappings for members of {}: {}", jid, err);
    }
  }
  if (!extras.redactedPhones.empty()) {
    auto contacts = core_.Store().Contacts.Load();
    if (Error err = contacts ? contacts->PutManyRedactedPhones(ctx, extras.redactedPhones) : Error()) {
      core_.Log()->Warnf("Failed to store redacted phones for members of {}: {}", jid, err);
    }
  }
}

Result<groupMetaCache> Groups::getCachedGroupData(const Context& ctx, const JID& jid) {
  for (;;) {
    std::shared_ptr<groupFetch> fetch;
    bool mine = false;
    {
      base::MutexLock lk(cacheLock_);
      if (auto it = cache_.find(jid); it != cache_.end()) return it->second;
      auto& slot = fetches_[jid];
      if (!slot) {
        slot = std::make_shared<groupFetch>(base::NewError("group query did not finish"));
        mine = true;
      }
      fetch = slot;
    }
    if (!mine) {
      if (auto shared = fetch->Await(ctx)) return *std::move(shared);
      continue;
    }

    Result<groupMetaCache> result = base::NewError("group query did not finish");
    auto info = queryGroupInfo(ctx, jid);
    if (info.ok()) storeGroupExtras(ctx, jid, cacheGroupInfo(*info));
    {
      base::MutexLock lk(cacheLock_);
      fetches_.erase(jid);
      if (!info.ok()) {
        result = info.error();
      } else if (auto it = cache_.find(info->JID); it != cache_.end()) {
        result = it->second;
      } else if (auto it2 = cache_.find(jid); it2 != cache_.end()) {
        result = it2->second;
      } else {
        result = groupMetaCache{info->AddressingMode, false, {}};
      }
    }
    fetch->Finish(result);
    return result;
  }
}

std::vector<JID> Groups::ForgetGroup(const JID& jid) {
  base::MutexLock lk(cacheLock_);
  std::vector<JID> members;
  if (auto it = cache_.find(jid); it != cache_.end()) members = it->second.Members;
  cache_.erase(jid);
  return members;
}

Groups::ParsedGroup Groups::parseGroupNode(const Node& groupNode) const {
  ParsedGroup out;
  types::GroupInfo& g = out.info;
  auto ag = groupNode.AttrGetter();
  g.JID = types::NewJID(ag.String("id"), types::GroupChatServer);
  g.OwnerJID = ag.OptionalJIDOrEmpty("creator");
  g.OwnerPN = ag.OptionalJIDOrEmpty("creator_pn");
  g.GroupName.Name = ag.OptionalString("subject");
  g.GroupName.NameSetAt = ag.OptionalUnixTime("s_t");
  g.GroupName.NameSetBy = ag.OptionalJIDOrEmpty("s_o");
  g.GroupName.NameSetByPN = ag.OptionalJIDOrEmpty("s_o_pn");
  g.GroupCreated = ag.OptionalUnixTime("creation");
  g.CreatorCountryCode = ag.OptionalString("creator_country_code");
  g.GroupAnnounce.AnnounceVersionID = ag.OptionalString("a_v_id");
  g.ParticipantVersionID = ag.OptionalString("p_v_id");
  g.ParticipantCount = static_cast<int>(ag.OptionalInt("size"));
  g.AddressingMode = ag.OptionalString("addressing_mode");

  for (const Node& child : groupNode.GetChildren()) {
    auto cag = child.AttrGetter();
    const std::string_view tag = child.Tag.view();
    if (tag == "locked") {
      g.GroupLocked.IsLocked = true;
    } else if (tag == "parent") {
      g.GroupParent.IsParent = true;
      g.GroupParent.DefaultMembershipApprovalMode = cag.OptionalString("default_membership_approval_mode");
    } else if (tag == "ephemeral") {
      g.GroupEphemeral.IsEphemeral = true;
      g.GroupEphemeral.DisappearingTimer = static_cast<uint32_t>(cag.Int("expiration"));
    } else if (tag == "incognito") {
      g.GroupIncognito.IsIncognito = true;
    } else if (tag == "suspended") {
      g.Suspended = true;
    } else if (tag == "description") {
      if (auto [body, ok] = child.GetOptionalChildByTag("body"); ok) {
        g.GroupTopic.Topic = bytesContent(body).value_or("");
        g.GroupTopic.TopicID = cag.String("id");
        g.GroupTopic.TopicSetBy = cag.OptionalJIDOrEmpty("participant");
        g.GroupTopic.TopicSetByPN = cag.OptionalJIDOrEmpty("participant_pn");
        g.GroupTopic.TopicSetAt = cag.UnixTime("t");
      }
    } else if (tag == "participant") {
      auto p = parseParticipant(child);
      if (p.ok()) {
        g.Participants.push_back(std::move(*p));
      } else {
        // A member without a usable address would poison the member list; the rest still count.
        core_.Log()->Warnf("Possibly failed to parse {} element in group node: {}", tag, p.error());
      }
      continue;
    } else if (tag == "announcement") {
      g.GroupAnnounce.IsAnnounce = true;
    } else if (tag == "linked_parent") {
      g.GroupLinkedParent.LinkedParentJID = cag.JID("jid");
    } else if (tag == "member_add_mode") {
      g.MemberAddMode = bytesContent(child).value_or("");
    } else if (tag == "default_sub_group") {
      g.GroupIsDefaultSub.IsDefaultSubGroup = true;
    } else if (tag == "membership_approval_mode") {
      g.GroupMembershipApprovalMode.IsJoinApprovalRequired = true;
    } else {
      core_.Log()->Debugf("Unknown element in group node {}: {}", g.JID, child.XMLString());
    }
    if (!cag.OK()) core_.Log()->Warnf("Possibly failed to parse {} element in group node: {}", tag, cag.Error());
  }
  out.err = ag.Error();
  return out;
}

Result<types::GroupParticipant> parseParticipant(const Node& pcpNode) {
  auto ag = pcpNode.AttrGetter();
  types::GroupParticipant p;
  const std::string type = ag.OptionalString("type");
  p.IsAdmin = type == "admin" || type == "superadmin";
  p.IsSuperAdmin = type == "superadmin";
  p.JID = ag.JID("jid");
  p.DisplayName = ag.OptionalString("display_name");
  if (p.JID.Server == types::LIDServer) {
    p.LID = p.JID;
    p.PhoneNumber = ag.OptionalJIDOrEmpty("phone_number");
  } else if (p.JID.Server == types::PhoneNumberServer) {
    p.PhoneNumber = p.JID;
    p.LID = ag.OptionalJIDOrEmpty("lid");
  }
  if (const int64_t code = ag.OptionalInt("error"); code != 0) {
    p.Error = static_cast<int>(code);
    if (auto [req, ok] = pcpNode.GetOptionalChildByTag("add_request"); ok) {
      auto rag = req.AttrGetter();
      types::GroupParticipantAddRequest ar;
      ar.Code = rag.String("code");
      ar.Expiration = rag.UnixTime("expiration");
      if (!rag.OK()) return rag.Error();
      p.AddRequest = std::move(ar);
    }
  }
  if (!ag.OK()) return ag.Error();
  return p;
}

ParticipantList parseParticipantList(const Node& node) {
  ParticipantList out;
  for (const Node& child : node.GetChildren()) {
    if (child.Tag != "participant") continue;
    auto ag = child.AttrGetter();
    auto jid = ag.OptionalJID("jid");
    if (!jid) continue;
    out.jids.push_back(*jid);
    if (jid->Server == types::LIDServer) {
      if (auto pn = ag.OptionalJID("phone_number")) out.lidPairs.push_back({*jid, *pn});
    } else if (jid->Server == types::PhoneNumberServer) {
      if (auto lid = ag.OptionalJID("lid")) out.lidPairs.push_back({*lid, *jid});
    }
  }
  return out;
}

Groups::CachedGroupExtras Groups::cacheGroupInfo(const types::GroupInfo& info) {
  base::MutexLock lk(cacheLock_);
  return cacheGroupInfoLocked(info);
}

Groups::CachedGroupExtras Groups::cacheGroupInfoLocked(const types::GroupInfo& info) {
  CachedGroupExtras out;
  groupMetaCache entry;
  entry.AddressingMode = info.AddressingMode;
  entry.CommunityAnnouncementGroup =
      info.GroupAnnounce.IsAnnounce && info.GroupIsDefaultSub.IsDefaultSubGroup;
  entry.Members.reserve(info.Participants.size());
  for (const auto& p : info.Participants) {
    entry.Members.push_back(p.JID);
    if (!p.PhoneNumber.IsEmpty() && !p.LID.IsEmpty()) out.lidPairs.push_back({p.LID, p.PhoneNumber});
    if (!p.DisplayName.empty() && !p.LID.IsEmpty()) out.redactedPhones.push_back({p.LID, p.DisplayName});
  }
  cache_[info.JID] = std::move(entry);
  return out;
}

Result<Groups::GroupNotification> Groups::parseGroupNotification(const Node& node) {
  // Only the group itself speaks for its members; a user address here would put a stranger's
  // list in the group cache.
  if (auto from = node.AttrGetter().OptionalJID("from"); from && from->Server != types::GroupChatServer) {
    return base::NewError("group notification isn't from a group address");
  }
  const binary::Nodes& children = node.GetChildren();
  if (children.size() == 1 && children[0].Tag == "create") return parseGroupCreate(node, children[0]);
  ORV_TRY(GroupNotification out, parseGroupChange(node));
  updateGroupParticipantCache(*events::As<events::GroupInfo>(*out.event));
  return out;
}

Result<Groups::GroupNotification> Groups::parseGroupCreate(const Node& parent, const Node& child) {
  auto [groupNode, ok] = child.GetOptionalChildByTag("group");
  if (!ok) return base::NewError("group create notification didn't contain group info");
  auto evt = std::make_shared<events::JoinedGroup>();
  auto cag = child.AttrGetter();
  evt->Reason = cag.OptionalString("reason");
  evt->CreateKey = cag.OptionalString("key");
  evt->Type = cag.OptionalString("type");
  auto pag = parent.AttrGetter();
  evt->Sender = pag.OptionalJID("participant");
  evt->SenderPN = pag.OptionalJID("participant_pn");
  evt->Notify = pag.OptionalString("notify");
  ParsedGroup parsed = parseGroupNode(groupNode);
  if (parsed.err) return Errorf("failed to parse group info in create notification: {}", parsed.err);
  evt->GroupInfo = std::move(parsed.info);
  if (evt->GroupInfo.AddressingMode.empty())
    evt->GroupInfo.AddressingMode = pag.OptionalString("addressing_mode");
  CachedGroupExtras extras = cacheGroupInfo(evt->GroupInfo);
  return GroupNotification{std::move(evt), std::move(extras.lidPairs), std::move(extras.redactedPhones)};
}

Result<types::GroupLinkTarget> parseGroupLinkTargetNode(const Node& groupNode) {
  auto ag = groupNode.AttrGetter();
  types::GroupLinkTarget t;
  t.JID = ag.JID("jid");
  t.GroupName.Name = ag.OptionalString("subject");
  t.GroupName.NameSetAt = ag.OptionalUnixTime("s_t");
  t.GroupIsDefaultSub.IsDefaultSubGroup = hasChild(groupNode, "default_sub_group");
  if (!ag.OK()) return ag.Error();
  return t;
}

Result<Groups::GroupNotification> Groups::parseGroupChange(const Node& node) {
  auto evt = std::make_shared<events::GroupInfo>();
  GroupNotification out;
  auto ag = node.AttrGetter();
  evt->JID = ag.JID("from");
  evt->Timestamp = ag.UnixTime("t");
  evt->Notify = ag.OptionalString("notify");
  evt->Sender = ag.OptionalJID("participant");
  evt->SenderPN = ag.OptionalJID("participant_pn");
  if (!ag.OK()) return Errorf("group change doesn't contain required attributes: {}", ag.Error());

  for (const Node& child : node.GetChildren()) {
    auto cag = child.AttrGetter();
    const std::string_view tag = child.Tag.view();
    if (tag == "add" || tag == "remove" || tag == "promote" || tag == "demote") {
      evt->PrevParticipantVersionID = cag.OptionalString("prev_v_id");
      evt->ParticipantVersionID = cag.OptionalString("v_id");
      ParticipantList list = parseParticipantList(child);
      out.lidPairs = std::move(list.lidPairs);
      if (tag == "add") {
        evt->JoinReason = cag.OptionalString("reason");
        evt->Join = std::move(list.jids);
      } else if (tag == "remove") {
        evt->Leave = std::move(list.jids);
      } else if (tag == "promote") {
        evt->Promote = std::move(list.jids);
      } else {
        evt->Demote = std::move(list.jids);
      }
    } else if (tag == "subject") {
      types::GroupName name;
      name.Name = cag.String("subject");
      name.NameSetAt = cag.UnixTime("s_t");
      name.NameSetBy = cag.OptionalJIDOrEmpty("s_o");
      name.NameSetByPN = cag.OptionalJIDOrEmpty("s_o_pn");
      evt->Name = std::move(name);
    } else if (tag == "description") {
      types::GroupTopic topic;
      if (auto [body, ok] = child.GetOptionalChildByTag("body"); ok) {
        auto text = bytesContent(body);
        if (!text) return Errorf("group change description has unexpected body: {}", body.XMLString());
        topic.Topic = std::move(*text);
      } else if (hasChild(child, "delete")) {
        topic.TopicDeleted = true;
      }
      topic.TopicID = cag.String("id");
      topic.TopicSetAt = evt->Timestamp;
      topic.TopicSetBy = evt->Sender.value_or(JID());
      evt->Topic = std::move(topic);
    } else if (tag == "locked" || tag == "unlocked") {
      evt->Locked = types::GroupLocked{tag == "locked"};
    } else if (tag == "announcement" || tag == "not_announcement") {
      evt->Announce = types::GroupAnnounce{tag == "announcement", cag.String("v_id")};
    } else if (tag == "ephemeral") {
      evt->Ephemeral = types::GroupEphemeral{true, static_cast<uint32_t>(cag.Int("expiration"))};
    } else if (tag == "not_ephemeral") {
      evt->Ephemeral = types::GroupEphemeral{};
    } else if (tag == "membership_approval_mode") {
      evt->MembershipApprovalMode = types::GroupMembershipApprovalMode{true};
    } else if (tag == "delete") {
      evt->Delete = types::GroupDelete{true, cag.OptionalString("reason")};
    } else if (tag == "invite") {
      evt->NewInviteLink = std::string(kInviteLinkPrefix) + cag.String("code");
    } else if (tag == "link" || tag == "unlink") {
      const bool link = tag == "link";
      types::GroupLinkChange change;
      if (link) {
        change.Type = cag.String("link_type");
      } else {
        change.Type = cag.String("unlink_type");
        change.UnlinkReason = cag.String("unlink_reason");
      }
      auto [groupNode, ok] = child.GetOptionalChildByTag("group");
      if (!ok) return base::MakeError<ElementMissingError>("group", link ? "group link" : "group unlink");
      auto target = parseGroupLinkTargetNode(groupNode);
      if (!target.ok()) {
        if (link) return Errorf("failed to parse group link node in group change: {}", target.error());
        return Errorf("failed to parse group unlink node in group change: {}", target.error());
      }
      change.Group = std::move(*target);
      (link ? evt->Link : evt->Unlink) = std::move(change);
    } else if (tag == "suspended") {
      evt->Suspended = true;
    } else if (tag == "unsuspended") {
      evt->Unsuspended = true;
    } else {
      evt->UnknownChanges.push_back(child);
    }
    if (!cag.OK())
      return Errorf("group change {} element doesn't contain required attributes: {}", tag, cag.Error());
  }
  out.event = std::move(evt);
  return out;
}

void Groups::updateGroupParticipantCache(const events::GroupInfo& evt) {
  if (evt.Join.empty() && evt.Leave.empty()) return;
  base::MutexLock lk(cacheLock_);
  auto it = cache_.find(evt.JID);
  if (it == cache_.end()) return;
  auto& members = it->second.Members;
  // Positions, not searches of the list: one notification may name tens of thousands of members.
  std::unordered_map<JID, size_t> at;
  at.reserve(members.size() + evt.Join.size());
  for (size_t i = 0; i < members.size(); i++) at.emplace(members[i], i);
  for (const JID& j : evt.Join) {
    if (at.emplace(j, members.size()).second) members.push_back(j);
  }
  for (const JID& l : evt.Leave) {
    auto pos = at.find(l);
    if (pos == at.end()) continue;
    const size_t i = pos->second;
    at.erase(pos);
    if (i + 1 != members.size()) {
      members[i] = std::move(members.back());
      at[members[i]] = i;
    }
    members.pop_back();
  }
}

}  // namespace orvane::groups
