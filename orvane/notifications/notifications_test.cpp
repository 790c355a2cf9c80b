// Server notifications through a logged-in client on the scripted service: what each type changes
// (device caches, sessions, groups, pre-keys), the events it gives, and that it is acknowledged
// once, after the handling, with its id, type and class.
#include "orvane/notifications/notifications.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "orvane/binary/attrs.hpp"
#include "orvane/messaging/receive/messagingrig_test.hpp"
#include "orvane/types/events/group.hpp"
#include "orvane/types/events/notification.hpp"
#include "test/testservice/world.hpp"

namespace orvane::notifications {
namespace {

using binary::MakeNodes;
using binary::Node;
using clientrig::Attr;
using clientrig::Dev;
using clientrig::J;
using clientrig::kBound;
using clientrig::kNow;
using clientrig::MessagingRig;
using types::JID;
using namespace clientrig::people;
using namespace std::chrono_literals;

using Devices = std::optional<std::vector<JID>>;

struct NotificationsRig : MessagingRig {
  NotificationsRig() : MessagingRig(true) {}
  media::Media& media = Add<media::Media>(*client);
  pairing::Pairing& pairing = Add<pairing::Pairing>(*client);
  Notifications& notifications =
      Add<Notifications>(*client, receipts, sessions, sender, prekeys, users, tokens, groups, media, pairing);
};

std::string Hash(const std::vector<JID>& devices) { return directory::participantListHashV2(devices); }

// Copies of the events notifications give. Those of a notification are all in before its ack.
class Seen {
 public:
  void Add(const events::Event& ev) {
    std::lock_guard lk(mu_);
    Keep<events::IdentityChange>(ev) || Keep<events::GroupInfo>(ev) || Keep<events::Picture>(ev) ||
        Keep<events::UserAbout>(ev) || Keep<events::Blocklist>(ev);
  }
  template <class T>
  std::vector<T> All() {
    std::lock_guard lk(mu_);
    std::vector<T> out;
    for (const auto& e : events_)
      if (auto* t = events::As<T>(*e)) out.push_back(*t);
    return out;
  }

 private:
  template <class T>
  bool Keep(const events::Event& ev) {
    if (auto* t = events::As<T>(ev)) events_.push_back(std::make_shared<T>(*t));
    return events::As<T>(ev) != nullptr;
  }
  std::mutex mu_;
  std::vector<std::shared_ptr<events::Event>> events_;
};

class NotificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world().AddAccount({.PN = kOwnPN, .LID = kOwnLID, .Devices = {{0}, {7}}});
    world().AddAccount({.PN = kBob, .LID = kBobLID, .Devices = {{0}, {3}}});
    world().AddAccount({.PN = kAnn, .LID = kAnnLID});
    world().AddGroup({.JID = kGroup, .Subject = "Family", .Participants = {kOwnPN, kBob}});
    rig.client->AddEventHandler([this](const events::Event& ev) { seen.Add(ev); });
    ASSERT_FALSE(rig.client->Connect());
    conn = rig.NextConn();
    ASSERT_TRUE(rig.events.Wait<events::Connected>());
  }
  void TearDown() override { rig.CloseClient(); }

  testservice::World& world() { return rig.service->World(); }
  bool Logged(const std::string& start) {
    for (const std::string& line : rig.log->Lines())
      if (line.rfind(start, 0) == 0) return true;
    return false;
  }

  // Sends the notification with a fresh id and waits for its acknowledgement.
  // Nodes the client sends before the ack are passed to passing, so that work the handling starts
  // in the background, which may overtake the ack, is not lost to the wait.
  Node Deliver(Node n, const std::function<void(const Node&)>& passing = {}) {
    const std::string id = "N" + std::to_string(++seq);
    n.Attrs.Set("id", id);
    EXPECT_FALSE(conn->SendNode(n));
    return rig.WaitNode(*conn, [&](const Node& a) {
      if (a.Tag == "ack" && Attr(a, "id") == id) return true;
      if (passing) passing(a);
      return false;
    });
  }

  // The cached list of a user, as a send would find it.
  Devices Cached(const JID& user) {
    Devices out;
    rig.users.EditCachedDevices({user}, [&](auto& lists) {
      if (lists[0]) out = lists[0]->devices;
    });
    return out;
  }
  void Cache(const JID& user, std::vector<JID> devices) {
    rig.users.EditCachedDevices({user}, [&](auto& lists) {
      lists[0] = directory::Users::deviceCache{devices, Hash(devices)};
    });
  }

  NotificationsRig rig;
  Seen seen;
  std::shared_ptr<testservice::ServerConn> conn;
  base::Context ctx;
  int seq = 0;
};

Node Notification(const std::string& type, const JID& from, binary::Nodes children = {}) {
  Node n("notification", {{"from", from}, {"type", type}, {"t", kNow}});
  if (!children.empty()) n.Content = std::move(children);
  return n;
}

Node Change(const std::string& tag, const JID& device, const std::string& hash, const JID& deviceLID = {},
            const std::string& lidHash = "") {
  Node d("device", {{"jid", device}});
  if (!deviceLID.IsEmpty()) d.Attrs.Set("lid", deviceLID);
  Node c(tag, {{"device_hash", hash}}, MakeNodes(std::move(d)));
  if (!lidHash.empty()) c.Attrs.Set("device_lid_hash", lidHash);
  return c;
}

TEST_F(NotificationTest, EveryTypeIsAcknowledgedOnceWithItsIDTypeAndClass) {
  struct Case {
    Node node;
    std::string type;  // as the ack repeats it; empty: none
  };
  Node noType("notification", {{"from", types::ServerJID}, {"t", kNow}});
  const Case cases[] = {
      {noType, ""},
      {Notification("unknown_kind", types::ServerJID), "unknown_kind"},
      {Notification("newsletter", types::ServerJID), "newsletter"},
      {Notification("mediaretry", kBob), "mediaretry"},
      {Notification("companion_reg_refresh", types::ServerJID), "companion_reg_refresh"},
      {Notification("privacy_token", kBob), "privacy_token"},
      {Notification("w:gp2", kBob, MakeNodes(Node("subject", {{"subject", "x"}, {"s_t", kNow}}))), "w:gp2"},
      {Notification("encrypt", types::ServerJID, MakeNodes(Node("count", {{"value", "many"}}))), "encrypt"},
      {Notification("server_sync", types::ServerJID,
                    MakeNodes(Node("collection", {{"name", "bogus"}, {"version", 1}}))),
       "server_sync"},
      {Notification("account_sync", kOwnPN, MakeNodes(Node("privacy"))), "account_sync"},
      {Notification("link_code_companion_reg", types::ServerJID), "link_code_companion_reg"},
  };
  for (const Case& c : cases) {
    Node ack = Deliver(c.node);
    EXPECT_EQ(Attr(ack, "class"), "notification");
    EXPECT_EQ(Attr(ack, "type"), c.type);
    EXPECT_EQ(Attr(ack, "to"), Attr(c.node, "from"));
  }
  // One ack each: a marker after them all comes next, with nothing repeated in between.
  Node marker = Notification("unknown_kind", types::ServerJID);
  marker.Attrs.Set("id", "MARK");
  ASSERT_FALSE(conn->SendNode(marker));
  std::map<std::string, int> acks;
  for (;;) {
    Node a = rig.WaitNode(*conn, [](const Node& n) { return n.Tag == "ack"; });
    if (Attr(a, "id") == "MARK" || a.Tag.empty()) break;
    acks[Attr(a, "id")]++;
  }
  for (const auto& [id, n] : acks) EXPECT_EQ(n, 1) << id;
  EXPECT_TRUE(
      rig.log->Has(log::Level::kError,
                   "Failed to parse group notification: group notification isn't from a group address"));
  EXPECT_TRUE(Logged("Didn't get number of OTKs left in encryption notification <notification"));
  EXPECT_TRUE(
      rig.log->Has(log::Level::kWarn, "Ignoring server sync notification for unknown app state bogus"));
  EXPECT_TRUE(rig.log->Has(log::Level::kDebug, "Unhandled notification with type unknown_kind"));
  EXPECT_TRUE(rig.client->IsConnected());
}

TEST_F(NotificationTest, ContactDeviceListChanges) {
  const JID b0 = Dev(kBob, 0), b3 = Dev(kBob, 3), b5 = Dev(kBob, 5);
  const JID l0 = Dev(kBobLID, 0), l5 = Dev(kBobLID, 5);
  struct Case {
    const char* name;
    binary::Nodes changes;
    Devices want;
    bool cached = true;
    bool withLID = false;
    Devices wantLID = std::nullopt;
  };
  Case cases[] = {
      {"add, hash matches", MakeNodes(Change("add", b5, Hash({b0, b3, b5}))), std::vector{b0, b3, b5}},
      {"add, hash differs", MakeNodes(Change("add", b5, "2:wrongwro")), std::nullopt},
      {"remove, hash matches", MakeNodes(Change("remove", b3, Hash({b0}))), std::vector{b0}},
      {"remove, hash differs", MakeNodes(Change("remove", b3, "2:wrongwro")), std::nullopt},
      {"update", MakeNodes(Node("update", {{"hash", "x"}})), std::nullopt},
      {"unknown tag", MakeNodes(Node("shuffle")), std::vector{b0, b3}},
      {"not cached", MakeNodes(Change("add", b5, Hash({b0, b3, b5}))), std::nullopt, false},
      {"listed device added again",
       MakeNodes(Change("add", b3, Hash({b0, b3})), Change("add", b3, Hash({b0, b3}))), std::vector{b0, b3}},
      {"another user's device", MakeNodes(Change("add", Dev(kAnn, 5), Hash({b0, b3, Dev(kAnn, 5)}))),
       std::nullopt},
      {"change without a device", MakeNodes(Node("add", {{"device_hash", Hash({b0, b3})}})), std::nullopt},
      {"change without a hash", MakeNodes(Node("add", {}, MakeNodes(Node("device", {{"jid", b5}})))),
       std::nullopt},
      {"LID list follows", MakeNodes(Change("add", b5, Hash({b0, b3, b5}), l5, Hash({l0, l5}))),
       std::vector{b0, b3, b5}, true, true, std::vector{l0, l5}},
      {"LID of another user",
       MakeNodes(Change("add", b5, Hash({b0, b3, b5}), Dev(kAnnLID, 5), Hash({l0, l5}))), std::nullopt, true,
       true, std::nullopt},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.users.ForgetDevices({kBob, kBobLID});
    if (c.cached) Cache(kBob, {b0, b3});
    if (c.withLID) Cache(kBobLID, {l0});
    Node n = Notification("devices", kBob, std::move(c.changes));
    if (c.withLID) n.Attrs.Set("lid", kBobLID);
    EXPECT_EQ(Attr(Deliver(std::move(n)), "class"), "notification");
    EXPECT_EQ(Cached(kBob), c.want);
    if (c.withLID) {
      EXPECT_EQ(Cached(kBobLID), c.wantLID);
    }
  }
  // The lid attribute is kept even when nothing was cached.
  auto lid = rig.device->LIDs.Load()->GetLIDForPN(ctx, kBob);
  ASSERT_TRUE(lid.ok());
  EXPECT_EQ(*lid, kBobLID);
}

TEST_F(NotificationTest, ContactDeviceListIsBounded) {
  std::vector<JID> full;
  for (uint16_t d = 0; d < MaxCachedDevices; d++) full.push_back(Dev(kBob, d));
  Cache(kBob, full);
  std::vector<JID> more = full;
  more.push_back(Dev(kBob, 999));
  Deliver(Notification("devices", kBob, MakeNodes(Change("add", Dev(kBob, 999), Hash(more)))));
  EXPECT_EQ(Cached(kBob), std::nullopt);
}

TEST_F(NotificationTest, OwnDeviceList) {
  const std::vector<JID> pn{Dev(kOwnPN, 0), Dev(kOwnPN, 7), Dev(kOwnPN, 9)};
  const std::vector<JID> lid{Dev(kOwnLID, 0), Dev(kOwnLID, 7), Dev(kOwnLID, 9)};
  struct Case {
    const char* name;
    JID from;
    std::vector<JID> listed;
    bool rightHash;
    Devices wantPN, wantLID;
  };
  const Case cases[] = {
      {"own number, hash matches", kOwnPN, pn, true, pn, lid},
      {"own LID, hash matches", kOwnLID, lid, true, pn, lid},
      {"own number, hash differs", kOwnPN, pn, false, std::nullopt, std::nullopt},
      {"stranger",
       kBob,
       {Dev(kBob, 0), Dev(kBob, 7)},
       true,
       std::vector{Dev(kOwnPN, 0)},
       std::vector{Dev(kOwnLID, 0)}},
      {"a stranger's device listed",
       kOwnPN,
       {Dev(kOwnPN, 0), Dev(kBob, 4)},
       true,
       std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cache(kOwnPN, {Dev(kOwnPN, 0)});
    Cache(kOwnLID, {Dev(kOwnLID, 0)});
    binary::Nodes listed;
    for (const JID& d : c.listed) listed.push_back(Node("device", {{"jid", d}}));
    Node devices("devices", {{"dhash", c.rightHash ? Hash(c.listed) : std::string("2:wrongwro")}},
                 std::move(listed));
    Deliver(Notification("account_sync", c.from, MakeNodes(std::move(devices))));
    EXPECT_EQ(Cached(kOwnPN), c.wantPN);
    EXPECT_EQ(Cached(kOwnLID), c.wantLID);
  }
}

TEST_F(NotificationTest, PreKeyCountFromTheServer) {
  // The service's real stock matches what it reports (the login's own upload was just now, so an
  // upload first asks the service again).
  auto stock = [&](uint32_t n) {
    testservice::DeviceKeys keys;
    for (uint32_t id = 1; id <= n; id++) keys.OneTime.push_back({id, keys::Key{}});
    rig.service->SetDeviceKeys(rig.paired.ID, keys);
  };
  struct Case {
    binary::Value value;
    size_t uploads;
  };
  const Case cases[] = {{int64_t{3}, 1}, {int64_t{5}, 0}, {binary::Value(), 0}, {"three", 0}};
  for (const Case& c : cases) {
    const auto* n = c.value.Get<int64_t>();
    stock(n ? static_cast<uint32_t>(*n) : 3);
    const size_t before = rig.service->Uploads().size();
    Node count("count");
    if (!c.value.IsAbsent()) count.Attrs.Set("value", c.value);
    Deliver(Notification("encrypt", types::ServerJID, MakeNodes(std::move(count))));
    const auto uploads = rig.service->Uploads();
    ASSERT_EQ(uploads.size(), before + c.uploads) << binary::FormatValue(c.value);
    if (c.uploads) {
      EXPECT_EQ(uploads.back().IDs.size(), static_cast<size_t>(prekeys::WantedPreKeyCount));
    }
  }
  EXPECT_TRUE(rig.log->Has(log::Level::kInfo, "Got prekey count from server: 3"));
}

TEST_F(NotificationTest, IdentityChangeDeletesUnderBothAddressesBeforeTheAck) {
  ASSERT_FALSE(rig.device->LIDs.Load()->PutLIDMapping(ctx, kBobLID, kBob));
  struct Case {
    const char* name;
    bool token;
  };
  for (const Case c : {Case{"with an issued token", true}, Case{"without", false}}) {
    SCOPED_TRACE(c.name);
    auto identities = rig.device->Identities.Load();
    auto sessions = rig.device->Sessions.Load();
    for (const JID& d : {Dev(kBob, 0), Dev(kBobLID, 0), Dev(kBobLID, 3), Dev(kAnn, 0)}) {
      ASSERT_FALSE(identities->PutIdentity(ctx, d.SignalAddress().String(), keys::Key{}));
      ASSERT_FALSE(sessions->PutSession(ctx, d.SignalAddress().String(), "session"));
    }
    if (c.token) {
      ASSERT_FALSE(rig.device->PrivacyTokens.Load()->PutPrivacyTokens(
          ctx, {store::PrivacyToken{kBobLID, "tok", rig.clock.SystemNow(), rig.clock.SystemNow() - 1h}}));
    }
    const size_t issued = world().IssuedTokens().size();
    const auto isPrivacySet = testservice::IsIQ("privacy", "set");
    bool reissued = false;
    Deliver(Notification("encrypt", kBob, MakeNodes(Node("identity"))),
            [&](const Node& a) { reissued = reissued || isPrivacySet(a); });
    for (const JID& d : {Dev(kBob, 0), Dev(kBobLID, 0), Dev(kBobLID, 3)}) {
      EXPECT_FALSE(*sessions->HasSession(ctx, d.SignalAddress().String())) << d.String();
    }
    EXPECT_TRUE(*sessions->HasSession(ctx, Dev(kAnn, 0).SignalAddress().String()));
    const auto changes = seen.All<events::IdentityChange>();
    ASSERT_EQ(changes.size(), c.token ? 1u : 2u);
    EXPECT_EQ(changes.back().JID, kBob);
    EXPECT_FALSE(changes.back().Implicit);
    EXPECT_EQ(changes.back().Timestamp, events::Time(std::chrono::seconds(kNow)));
    if (c.token) {
      if (!reissued) rig.WaitNode(*conn, isPrivacySet);
      EXPECT_EQ(world().IssuedTokens().size(), issued + 1);
    }
  }
  // Only users have identities: a group's "identity change" is logged and changes nothing.
  Deliver(Notification("encrypt", kGroup, MakeNodes(Node("identity"))));
  EXPECT_TRUE(rig.log->Has(log::Level::kWarn,
                           "Ignoring identity change from " + kGroup.String() + ": not a user address"));
}

TEST_F(NotificationTest, GroupRenameUpdatesAndAFailedHandlerWithholdsTheAck) {
  Deliver(world().SetSubject(kGroup, kBob, "Family & friends", kNow + 1));
  const auto infos = seen.All<events::GroupInfo>();
  ASSERT_EQ(infos.size(), 1u);
  ASSERT_TRUE(infos[0].Name);
  EXPECT_EQ(infos[0].Name->Name, "Family & friends");

  rig.client->AddEventHandlerWithSuccessStatus(
      [](const events::Event& ev) { return events::As<events::GroupInfo>(ev) == nullptr; });
  Node again = world().SetSubject(kGroup, kBob, "Family", kNow + 2);
  again.Attrs.Set("id", "WITHHELD");
  ASSERT_FALSE(conn->SendNode(again));
  Node after = Notification("unknown_kind", types::ServerJID);
  Node ack = Deliver(after);
  EXPECT_EQ(Attr(ack, "type"), "unknown_kind");
  EXPECT_TRUE(Logged("Not sending ack for node (ctx_err: <nil>, cancelled: true"));
}

TEST_F(NotificationTest, CutShortByADisconnectItIsNotAcknowledgedAndComesAgain) {
  // The picture event of an account notification holds its handling on the lane until released.
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false, release = false;
  rig.client->AddEventHandler([&](const events::Event& ev) {
    if (!events::As<events::Picture>(ev)) return;
    std::unique_lock lk(mu);
    holding = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  });
  Node n = Notification("account_sync", kOwnPN, MakeNodes(Node("picture")));
  n.Attrs.Set("id", "CUT");
  ASSERT_FALSE(conn->SendNode(n));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, kBound, [&] { return holding; }));
  }
  rig.client->Disconnect();
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(rig.log->WaitFor(log::Level::kDebug,
                               "Not sending ack for node (ctx_err: <nil>, cancelled: false, "
                               "connection ended: true, node_tag: notification)"));

  // Delivered again on the next connection: handled and acknowledged there.
  ASSERT_FALSE(rig.client->Connect());
  conn = rig.NextConn();
  ASSERT_TRUE(rig.events.Wait<events::Connected>(2));
  ASSERT_FALSE(conn->SendNode(n));
  Node ack = rig.WaitNode(*conn, [](const Node& a) { return a.Tag == "ack" && Attr(a, "id") == "CUT"; });
  EXPECT_EQ(Attr(ack, "type"), "account_sync");
  EXPECT_EQ(seen.All<events::Picture>().size(), 2u);
}

TEST_F(NotificationTest, GroupMemberCacheFollowsJoinsAndLeaves) {
  auto cached = rig.groups.getCachedGroupData(ctx, kGroup);
  ASSERT_TRUE(cached.ok());
  Deliver(world().AddParticipants(kGroup, kBob, {kAnn}, kNow + 1));
  Deliver(world().RemoveParticipants(kGroup, kBob, {kBob}, kNow + 2));
  auto now = rig.groups.getCachedGroupData(ctx, kGroup);
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(now->Members, (std::vector<JID>{kOwnPN, kAnn}));
}

TEST_F(NotificationTest, ProfileEvents) {
  Deliver(Notification("picture", kBob,
                       MakeNodes(Node("delete", {{"jid", kBob}}), Node("set", {{"jid", kAnn}, {"id", "P1"}}),
                                 Node("set", {{"jid", kAnn}}), Node("other", {{"jid", kAnn}}))));
  Deliver(Notification("status", kBob, MakeNodes(Node("set", {}, binary::Bytes(std::string("away"))))));
  Deliver(
      Notification("account_sync", kOwnPN,
                   MakeNodes(Node("blocklist", {{"dhash", "D2"}, {"prev_dhash", "D1"}, {"action", "modify"}},
                                  MakeNodes(Node("item", {{"jid", kBob}, {"action", "block"}}),
                                            Node("item", {{"action", "block"}}))))));
  const auto pictures = seen.All<events::Picture>();
  ASSERT_EQ(pictures.size(), 2u);
  EXPECT_TRUE(pictures[0].Remove);
  EXPECT_EQ(pictures[0].PictureID, "");
  EXPECT_EQ(pictures[1].JID, kAnn);
  EXPECT_EQ(pictures[1].PictureID, "P1");
  const auto about = seen.All<events::UserAbout>();
  ASSERT_EQ(about.size(), 1u);
  EXPECT_EQ(about[0].Status, "away");
  EXPECT_EQ(about[0].JID, kBob);
  const auto blocked = seen.All<events::Blocklist>();
  ASSERT_EQ(blocked.size(), 1u);
  ASSERT_EQ(blocked[0].Changes.size(), 1u);
  EXPECT_EQ(blocked[0].Changes[0].JID, kBob);
  EXPECT_EQ(blocked[0].PrevDHash, "D1");
}

}  // namespace
}  // namespace orvane::notifications
