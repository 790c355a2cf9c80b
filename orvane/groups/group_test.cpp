// Group information against the scripted service's world: metadata queries, the group cache,
// what answers reveal for the store, and group notifications.
#include "orvane/groups/group.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "orvane/binary/attrs.hpp"
#include "orvane/core/clientrig_test.hpp"
#include "test/testservice/world.hpp"

namespace orvane::groups {

struct GroupsTestPeer {
  static std::optional<groupMetaCache> Cached(Groups& groups, const types::JID& g) {
    base::MutexLock lk(groups.cacheLock_);
    auto it = groups.cache_.find(g);
    if (it == groups.cache_.end()) return std::nullopt;
    return it->second;
  }
};

namespace {

using base::Error;
using core::ErrGroupNotFound;
using core::ErrIQForbidden;
using core::ErrIQNotFound;
using core::ErrNotInGroup;
using binary::MakeNodes;
using binary::Node;
using clientrig::J;
using clientrig::Rig;
using types::JID;
using namespace std::chrono_literals;

using Time = std::chrono::system_clock::time_point;
Time At(int64_t s) { return Time(std::chrono::seconds(s)); }

const JID kOwn = J("5511999990000@s.whatsapp.net");
const JID kOwnLID = J("100000000000001@lid");
const JID kAnn = J("5511888880001@s.whatsapp.net");
const JID kAnnLID = J("200000000000001@lid");
const JID kBob = J("5511888880002@s.whatsapp.net");
const JID kBobLID = J("200000000000002@lid");
const JID kFamily = J("120363000000000001@g.us");
const JID kWork = J("120363000000000002@g.us");
const JID kLeft = J("120363000000000003@g.us");

// The rig with the groups component on its core.
struct GroupsRig : Rig {
  explicit GroupsRig(bool scripted) : Rig(scripted) {}
  Groups& groups = Add<Groups>(*client);
};

class GroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& w = world();
    w.AddAccount({.PN = kOwn, .LID = kOwnLID});
    w.AddAccount({.PN = kAnn, .LID = kAnnLID, .DisplayName = "+55 11 ****-0001"});
    w.AddAccount({.PN = kBob, .LID = kBobLID});
    w.AddGroup({.JID = kFamily,
                .Subject = "Family",
                .SubjectTime = 1690000000,
                .Creator = kAnn,
                .Created = 1680000000,
                .Description = "Dinner at 8",
                .DescriptionID = "D1",
                .Participants = {kAnn, kOwn, kBob},
                .Admins = {kAnn, kBob}});
    w.AddGroup({.JID = kWork,
                .Subject = "Work",
                .Creator = kBob,
                .AddressingMode = "lid",
                .Participants = {kOwn, kAnn, kBob},
                .Admins = {kBob}});
    w.AddGroup({.JID = kLeft, .Subject = "Old", .Participants = {kAnn}});
    ASSERT_FALSE(rig.client->Connect());
    conn = rig.NextConn();
    ASSERT_TRUE(rig.events.Wait<events::Connected>());
  }

  testservice::World& world() { return rig.service->World(); }
  std::optional<groupMetaCache> Cached(const JID& g) { return GroupsTestPeer::Cached(rig.groups, g); }
  JID LIDOf(const JID& pn) {
    auto lid = rig.device->LIDs.Load()->GetLIDForPN(ctx, pn);
    EXPECT_TRUE(lid.ok());
    return lid.ok() ? *lid : JID();
  }

  GroupsRig rig{true};
  std::shared_ptr<testservice::ServerConn> conn;
  base::Context ctx;
};

TEST_F(GroupTest, MetadataParsesIntoTheRecordAndTheCache) {
  auto info = rig.groups.GetGroupInfo(ctx, kFamily);
  ASSERT_TRUE(info.ok()) << info.error().Message();

  Node iq = rig.WaitNode(*conn, testservice::IsIQ("w:g2", "get"));
  EXPECT_EQ(iq.AttrGetter().OptionalJIDOrEmpty("to"), kFamily);
  EXPECT_EQ(iq.GetChildByTag("query").AttrGetter().OptionalString("request"), "interactive");

  EXPECT_EQ(info->JID, kFamily);
  EXPECT_EQ(info->OwnerJID, kAnn);
  EXPECT_EQ(info->GroupName.Name, "Family");
  EXPECT_EQ(info->GroupName.NameSetAt, At(1690000000));
  EXPECT_EQ(info->GroupName.NameSetBy, kAnn);
  EXPECT_EQ(info->GroupCreated, At(1680000000));
  EXPECT_EQ(info->AddressingMode, "pn");
  EXPECT_EQ(info->ParticipantCount, 3);
  EXPECT_EQ(info->GroupTopic.Topic, "Dinner at 8");
  EXPECT_EQ(info->GroupTopic.TopicID, "D1");
  ASSERT_EQ(info->Participants.size(), 3u);
  const auto& ann = info->Participants[0];
  EXPECT_EQ(ann.JID, kAnn);
  EXPECT_EQ(ann.PhoneNumber, kAnn);
  EXPECT_EQ(ann.LID, kAnnLID);
  EXPECT_TRUE(ann.IsAdmin);
  EXPECT_TRUE(ann.IsSuperAdmin);
  EXPECT_FALSE(info->Participants[1].IsAdmin);
  EXPECT_TRUE(info->Participants[2].IsAdmin);
  EXPECT_FALSE(info->Participants[2].IsSuperAdmin);

  auto cached = Cached(kFamily);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->AddressingMode, "pn");
  EXPECT_EQ(cached->Members, (std::vector<JID>{kAnn, kOwn, kBob}));
  EXPECT_FALSE(cached->CommunityAnnouncementGroup);
  EXPECT_EQ(LIDOf(kAnn), kAnnLID);
  EXPECT_EQ(LIDOf(kBob), kBobLID);
}

TEST_F(GroupTest, LIDAddressedGroupFillsLIDMapAndRedactedPhones) {
  auto info = rig.groups.GetGroupInfo(ctx, kWork);
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->AddressingMode, "lid");
  EXPECT_EQ(info->GroupName.Name, "Work");
  ASSERT_EQ(info->Participants.size(), 3u);
  EXPECT_EQ(info->Participants[1].JID, kAnnLID);
  EXPECT_EQ(info->Participants[1].LID, kAnnLID);
  EXPECT_EQ(info->Participants[1].PhoneNumber, kAnn);
  EXPECT_EQ(info->Participants[1].DisplayName, "+55 11 ****-0001");

  auto cached = Cached(kWork);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->AddressingMode, "lid");
  EXPECT_EQ(cached->Members, (std::vector<JID>{kOwnLID, kAnnLID, kBobLID}));
  EXPECT_EQ(LIDOf(kAnn), kAnnLID);
  EXPECT_EQ(LIDOf(kBob), kBobLID);

  auto contact = rig.device->Contacts.Load()->GetContact(ctx, kAnnLID);
  ASSERT_TRUE(contact.ok());
  EXPECT_EQ(contact->RedactedPhone, "+55 11 ****-0001");
}

TEST_F(GroupTest, MissingAndForbiddenGroups) {
  struct Case {
    JID group;
    base::Error human;
    base::Error server;
    std::string text;
  };
  for (const Case& c :
       {Case{J("120363000000000404@g.us"), ErrGroupNotFound, ErrIQNotFound, "that group does not exist"},
        Case{kLeft, ErrNotInGroup, ErrIQForbidden, "you're not participating in that group"}}) {
    SCOPED_TRACE(c.text);
    auto info = rig.groups.GetGroupInfo(ctx, c.group);
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().Message(), c.text);
    EXPECT_TRUE(base::Is(info.error(), c.human));
    EXPECT_TRUE(base::Is(info.error(), c.server));
    EXPECT_FALSE(Cached(c.group));
  }
}

TEST_F(GroupTest, CachedGroupDataFetchesOnceOnAMiss) {
  auto first = rig.groups.getCachedGroupData(ctx, kFamily);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->Members, (std::vector<JID>{kAnn, kOwn, kBob}));
  auto second = rig.groups.getCachedGroupData(ctx, kFamily);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->Members, first->Members);
  EXPECT_EQ(world().GroupQueries(), std::vector<JID>{kFamily});

  auto missing = rig.groups.getCachedGroupData(ctx, J("120363000000000404@g.us"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::Is(missing.error(), ErrGroupNotFound));
}

TEST_F(GroupTest, MissesShareOneQueryThatNoLockAndNoImpatientCallerWaitsFor) {
  ASSERT_FALSE(conn->SetAnswer("w:g2", testservice::Answer::Hold));
  base::Result<groupMetaCache> a = base::NewError("not run"), b = base::NewError("not run");
  std::thread first([&] { a = rig.groups.getCachedGroupData(ctx, kFamily); });
  std::thread second([&] { b = rig.groups.getCachedGroupData(ctx, kFamily); });
  for (int i = 0; i < 1000 && world().GroupQueries().empty(); i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(world().GroupQueries(), std::vector<JID>{kFamily});

  base::Result<groupMetaCache> impatient = base::NewError("not run");
  base::Event impatientDone, forgotten;
  std::thread third([&] {
    auto [deadline, cancel] = base::WithTimeout(ctx, 100ms);
    impatient = rig.groups.getCachedGroupData(deadline, kFamily);
    impatientDone.Set();
  });
  std::thread other([&] {
    (void)rig.groups.ForgetGroup(kWork);
    forgotten.Set();
  });
  EXPECT_FALSE(impatientDone.WaitFor(ctx, base::RealTime(), 10s)) << "left at its own deadline";
  EXPECT_FALSE(forgotten.WaitFor(ctx, base::RealTime(), 10s)) << "the cache is not locked for the query";
  ASSERT_FALSE(conn->SetAnswer("w:g2", testservice::Answer::Reply));
  for (std::thread* t : {&first, &second, &third, &other}) t->join();
  ASSERT_FALSE(impatient.ok());
  EXPECT_TRUE(base::Is(impatient.error(), base::ErrDeadlineExceeded));
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(a->Members, (std::vector<JID>{kAnn, kOwn, kBob}));
  EXPECT_EQ(b->Members, a->Members);
  EXPECT_EQ(world().GroupQueries(), std::vector<JID>{kFamily}) << "one query for all of them";
}

TEST_F(GroupTest, GroupNodeChildrenAndMalformedParts) {
  Node g("group",
         {{"id", "120363000000000007"},
          {"subject", "Club"},
          {"creator_pn", kAnn},
          {"a_v_id", "av"},
          {"p_v_id", "pv"},
          {"creator_country_code", "BR"},
          {"size", "2"}},
         MakeNodes(Node("locked"), Node("announcement"), Node("incognito"), Node("suspended"),
                   Node("default_sub_group"), Node("membership_approval_mode"),
                   Node("parent", {{"default_membership_approval_mode", "request_required"}}),
                   Node("linked_parent", {{"jid", J("120363000000000008@g.us")}}),
                   Node("member_add_mode", {}, binary::Bytes(std::string("admin_add"))),
                   Node("ephemeral"),                         // no expiration: warned, still ephemeral
                   Node("description", {{"id", "D"}}),        // no body: no topic, nothing required
                   Node("participant", {{"type", "admin"}}),  // no address: skipped
                   Node("participant", {{"jid", kBob}, {"error", "403"}},
                        MakeNodes(Node("add_request", {{"code", "AbC"}, {"expiration", "1700001000"}}))),
                   Node("participant", {{"jid", kAnnLID}, {"phone_number", kAnn}, {"type", "superadmin"}}),
                   Node("mystery")));
  Groups::ParsedGroup parsed = rig.groups.parseGroupNode(g);
  ASSERT_FALSE(parsed.err) << parsed.err.Message();
  const types::GroupInfo& info = parsed.info;
  EXPECT_EQ(info.JID, J("120363000000000007@g.us"));
  EXPECT_EQ(info.OwnerPN, kAnn);
  EXPECT_EQ(info.GroupAnnounce.AnnounceVersionID, "av");
  EXPECT_EQ(info.ParticipantVersionID, "pv");
  EXPECT_EQ(info.CreatorCountryCode, "BR");
  EXPECT_TRUE(info.GroupLocked.IsLocked);
  EXPECT_TRUE(info.GroupAnnounce.IsAnnounce);
  EXPECT_TRUE(info.GroupIncognito.IsIncognito);
  EXPECT_TRUE(info.Suspended);
  EXPECT_TRUE(info.GroupIsDefaultSub.IsDefaultSubGroup);
  EXPECT_TRUE(info.GroupMembershipApprovalMode.IsJoinApprovalRequired);
  EXPECT_TRUE(info.GroupParent.IsParent);
  EXPECT_EQ(info.GroupParent.DefaultMembershipApprovalMode, "request_required");
  EXPECT_EQ(info.GroupLinkedParent.LinkedParentJID, J("120363000000000008@g.us"));
  EXPECT_EQ(info.MemberAddMode, "admin_add");
  EXPECT_TRUE(info.GroupEphemeral.IsEphemeral);
  EXPECT_TRUE(info.GroupTopic.Topic.empty());
  ASSERT_EQ(info.Participants.size(), 2u);
  EXPECT_EQ(info.Participants[0].JID, kBob);
  EXPECT_EQ(info.Participants[0].Error, 403);
  ASSERT_TRUE(info.Participants[0].AddRequest);
  EXPECT_EQ(info.Participants[0].AddRequest->Code, "AbC");
  EXPECT_EQ(info.Participants[0].AddRequest->Expiration, At(1700001000));
  EXPECT_TRUE(info.Participants[1].IsSuperAdmin);
  EXPECT_EQ(info.Participants[1].PhoneNumber, kAnn);
  EXPECT_TRUE(rig.log->Has(
      log::Level::kWarn,
      "Possibly failed to parse ephemeral element in group node: [didn't find required attribute "
      "'expiration']"));
  EXPECT_TRUE(
      rig.log->Has(log::Level::kWarn,
                   "Possibly failed to parse participant element in group node: [didn't find required JID "
                   "attribute 'jid']"));
  EXPECT_TRUE(
      rig.log->Has(log::Level::kDebug, "Unknown element in group node 120363000000000007@g.us: <mystery/>"));

  // The community announcement flag needs both announce and default-sub-group.
  rig.groups.cacheGroupInfo(info);
  EXPECT_TRUE(Cached(info.JID)->CommunityAnnouncementGroup);

  Groups::ParsedGroup noID = rig.groups.parseGroupNode(Node("group", {{"subject", "Nameless"}}));
  ASSERT_TRUE(noID.err);
  EXPECT_EQ(noID.err.Message(), "[didn't find required attribute 'id']");
  EXPECT_EQ(noID.info.GroupName.Name, "Nameless");
}

TEST_F(GroupTest, CreateNotificationJoinsWithTheFullRecord) {
  Node n = world().GroupCreateNotification(kWork, kBob, 1700000000);
  auto parsed = rig.groups.parseGroupNotification(n);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  const auto* joined = events::As<events::JoinedGroup>(*parsed->event);
  ASSERT_NE(joined, nullptr);
  EXPECT_EQ(joined->Reason, "create");
  EXPECT_EQ(joined->Type, "new");
  EXPECT_EQ(joined->Sender, std::optional<JID>(kBob));
  EXPECT_EQ(joined->Notify, "Creator");
  EXPECT_EQ(joined->GroupInfo.JID, kWork);
  EXPECT_EQ(joined->GroupInfo.GroupName.Name, "Work");
  EXPECT_EQ(joined->GroupInfo.Participants.size(), 3u);
  EXPECT_EQ(parsed->lidPairs.size(), 3u);
  ASSERT_EQ(parsed->redactedPhones.size(), 1u);
  EXPECT_EQ(parsed->redactedPhones[0].JID, kAnnLID);
  auto cached = Cached(kWork);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->Members, (std::vector<JID>{kOwnLID, kAnnLID, kBobLID}));

  // A group node without its own addressing mode takes the notification's.
  Node bare("notification", {{"from", kFamily}, {"t", "1700000000"}, {"addressing_mode", "lid"}},
            MakeNodes(Node("create", {}, MakeNodes(Node("group", {{"id", "120363000000000001"}})))));
  auto fromNotification = rig.groups.parseGroupNotification(bare);
  ASSERT_TRUE(fromNotification.ok()) << fromNotification.error().Message();
  EXPECT_EQ(events::As<events::JoinedGroup>(*fromNotification->event)->GroupInfo.AddressingMode, "lid");

  auto empty = rig.groups.parseGroupNotification(
      Node("notification", {{"from", kFamily}, {"t", "1"}}, MakeNodes(Node("create"))));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "group create notification didn't contain group info");
  auto broken =
      rig.groups.parseGroupNotification(Node("notification", {{"from", kFamily}, {"t", "1"}},
                                              MakeNodes(Node("create", {}, MakeNodes(Node("group"))))));
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Message(),
            "failed to parse group info in create notification: [didn't find required attribute 'id']");
}

TEST_F(GroupTest, MembershipNotificationsFollowTheCache) {
  ASSERT_TRUE(rig.groups.GetGroupInfo(ctx, kFamily).ok());

  auto subject =
      rig.groups.parseGroupNotification(world().SetSubject(kFamily, kAnn, "Family & friends", 1700000100));
  ASSERT_TRUE(subject.ok()) << subject.error().Message();
  const auto* renamed = events::As<events::GroupInfo>(*subject->event);
  ASSERT_NE(renamed, nullptr);
  EXPECT_EQ(renamed->JID, kFamily);
  EXPECT_EQ(renamed->Sender, std::optional<JID>(kAnn));
  EXPECT_EQ(renamed->Timestamp, At(1700000100));
  ASSERT_TRUE(renamed->Name);
  EXPECT_EQ(renamed->Name->Name, "Family & friends");
  EXPECT_EQ(renamed->Name->NameSetAt, At(1700000100));
  EXPECT_EQ(renamed->Name->NameSetBy, kAnn);

  auto removed =
      rig.groups.parseGroupNotification(world().RemoveParticipants(kFamily, kAnn, {kAnn}, 1700000200));
  ASSERT_TRUE(removed.ok()) << removed.error().Message();
  EXPECT_EQ(events::As<events::GroupInfo>(*removed->event)->Leave, std::vector<JID>{kAnn});
  // The last member moves into the leaver's place.
  EXPECT_EQ(Cached(kFamily)->Members, (std::vector<JID>{kBob, kOwn}));

  const JID cid = J("5511888880003@s.whatsapp.net");
  auto added =
      rig.groups.parseGroupNotification(world().AddParticipants(kFamily, kBob, {cid, kOwn}, 1700000300));
  ASSERT_TRUE(added.ok()) << added.error().Message();
  const auto* joined = events::As<events::GroupInfo>(*added->event);
  EXPECT_EQ(joined->Join, (std::vector<JID>{cid, kOwn}));
  EXPECT_EQ(joined->JoinReason, "invite");
  EXPECT_EQ(Cached(kFamily)->Members, (std::vector<JID>{kBob, kOwn, cid}));
  ASSERT_EQ(added->lidPairs.size(), 1u);
  EXPECT_EQ(added->lidPairs[0], (store::LIDMapping{kOwnLID, kOwn}));
}

TEST_F(GroupTest, EveryChangeChild) {
  auto change = [&](Node child) {
    return Node("notification",
                {{"from", kFamily}, {"t", "1700000000"}, {"participant", kBob}, {"notify", "Bob"}},
                MakeNodes(std::move(child)));
  };
  auto parse = [&](Node child) -> std::shared_ptr<const events::GroupInfo> {
    auto got = rig.groups.parseGroupNotification(change(std::move(child)));
    EXPECT_TRUE(got.ok()) << got.error().Message();
    if (!got.ok()) return nullptr;
    return std::dynamic_pointer_cast<const events::GroupInfo>(got->event);
  };

  auto topic = parse(Node("description", {{"id", "D2"}},
                          MakeNodes(Node("body", {}, binary::Bytes(std::string("new rules"))))));
  ASSERT_TRUE(topic && topic->Topic);
  EXPECT_EQ(topic->Topic->Topic, "new rules");
  EXPECT_EQ(topic->Topic->TopicID, "D2");
  EXPECT_EQ(topic->Topic->TopicSetAt, At(1700000000));
  EXPECT_EQ(topic->Topic->TopicSetBy, kBob);
  EXPECT_EQ(topic->Notify, "Bob");
  auto deleted = parse(Node("description", {{"id", "D3"}}, MakeNodes(Node("delete"))));
  ASSERT_TRUE(deleted && deleted->Topic);
  EXPECT_TRUE(deleted->Topic->TopicDeleted);

  EXPECT_EQ(parse(Node("locked"))->Locked->IsLocked, true);
  EXPECT_EQ(parse(Node("unlocked"))->Locked->IsLocked, false);
  auto announce = parse(Node("announcement", {{"v_id", "9"}}));
  EXPECT_TRUE(announce->Announce->IsAnnounce);
  EXPECT_EQ(announce->Announce->AnnounceVersionID, "9");
  EXPECT_FALSE(parse(Node("not_announcement", {{"v_id", "10"}}))->Announce->IsAnnounce);
  auto eph = parse(Node("ephemeral", {{"expiration", "86400"}}));
  EXPECT_TRUE(eph->Ephemeral->IsEphemeral);
  EXPECT_EQ(eph->Ephemeral->DisappearingTimer, 86400u);
  auto notEph = parse(Node("not_ephemeral"));
  ASSERT_TRUE(notEph->Ephemeral);
  EXPECT_FALSE(notEph->Ephemeral->IsEphemeral);
  EXPECT_TRUE(parse(Node("membership_approval_mode"))->MembershipApprovalMode->IsJoinApprovalRequired);
  auto del = parse(Node("delete", {{"reason", "admin"}}));
  EXPECT_TRUE(del->Delete->Deleted);
  EXPECT_EQ(del->Delete->DeleteReason, "admin");
  EXPECT_EQ(parse(Node("invite", {{"code", "XyZ"}}))->NewInviteLink,
            std::optional<std::string>("https://chat.whatsapp.com/XyZ"));
  auto link = parse(
      Node("link", {{"link_type", "sub_group"}},
           MakeNodes(Node("group", {{"jid", J("120363000000000009@g.us")}, {"subject", "Sub"}, {"s_t", "5"}},
                          MakeNodes(Node("default_sub_group"))))));
  ASSERT_TRUE(link->Link);
  EXPECT_EQ(link->Link->Type, "sub_group");
  EXPECT_EQ(link->Link->Group.JID, J("120363000000000009@g.us"));
  EXPECT_EQ(link->Link->Group.GroupName.Name, "Sub");
  EXPECT_TRUE(link->Link->Group.GroupIsDefaultSub.IsDefaultSubGroup);
  auto unlink = parse(Node("unlink", {{"unlink_type", "sub_group"}, {"unlink_reason", "delete_parent"}},
                           MakeNodes(Node("group", {{"jid", J("120363000000000009@g.us")}}))));
  ASSERT_TRUE(unlink->Unlink);
  EXPECT_EQ(unlink->Unlink->UnlinkReason, "delete_parent");
  EXPECT_TRUE(parse(Node("suspended"))->Suspended);
  EXPECT_TRUE(parse(Node("unsuspended"))->Unsuspended);
  auto promote = parse(Node("promote", {{"prev_v_id", "1"}, {"v_id", "2"}},
                            MakeNodes(Node("participant", {{"jid", kAnnLID}, {"phone_number", kAnn}}))));
  EXPECT_EQ(promote->Promote, std::vector<JID>{kAnnLID});
  EXPECT_EQ(promote->PrevParticipantVersionID, "1");
  EXPECT_EQ(promote->ParticipantVersionID, "2");
  EXPECT_EQ(parse(Node("demote", {}, MakeNodes(Node("participant", {{"jid", kAnn}}))))->Demote,
            std::vector<JID>{kAnn});
  auto unknown = parse(Node("frobnicate", {{"x", "1"}}));
  ASSERT_EQ(unknown->UnknownChanges.size(), 1u);
  EXPECT_EQ(unknown->UnknownChanges[0].Tag, "frobnicate");
}

TEST_F(GroupTest, MalformedChangesAreRefused) {
  struct Case {
    Node node;
    std::string err;
  };
  auto n = [](binary::Nodes children) {
    return Node("notification", {{"from", kFamily}, {"t", "1700000000"}}, std::move(children));
  };
  std::vector<Case> cases;
  cases.push_back(
      {Node("notification", {{"t", "1"}}, MakeNodes(Node("locked"))),
       "group change doesn't contain required attributes: [didn't find required JID attribute 'from']"});
  cases.push_back(
      {n(MakeNodes(Node("description", {{"id", "D"}}, MakeNodes(Node("body", {}, MakeNodes(Node("p"))))))),
       "group change description has unexpected body: <body><p/></body>"});
  cases.push_back({n(MakeNodes(Node("subject", {{"subject", "x"}}))),
                   "group change subject element doesn't contain required attributes: [didn't find required "
                   "attribute 's_t']"});
  cases.push_back({n(MakeNodes(Node("invite"))),
                   "group change invite element doesn't contain required attributes: [didn't find required "
                   "attribute 'code']"});
  cases.push_back(
      {n(MakeNodes(Node("link", {{"link_type", "sub_group"}}))), "missing <group> element in group link"});
  cases.push_back({n(MakeNodes(Node("unlink", {{"unlink_type", "t"}, {"unlink_reason", "r"}}))),
                   "missing <group> element in group unlink"});
  cases.push_back(
      {n(MakeNodes(Node("link", {{"link_type", "sub_group"}}, MakeNodes(Node("group"))))),
       "failed to parse group link node in group change: [didn't find required JID attribute 'jid']"});
  cases.push_back(
      {n(MakeNodes(Node("unlink", {{"unlink_type", "t"}, {"unlink_reason", "r"}}, MakeNodes(Node("group"))))),
       "failed to parse group unlink node in group change: [didn't find required JID attribute 'jid']"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto got = rig.groups.parseGroupNotification(c.node);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.err);
  }
}

}  // namespace
}  // namespace orvane::groups
