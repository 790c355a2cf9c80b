// The service's notifications and calls through the real binary: what they change shows in where
// the host's next "send" goes and in the chat names it reads; calls reach the host not at all.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "orvane/binary/attrs.hpp"
#include "orvane/directory/usync.hpp"
#include "test/e2e/people.hpp"
#include "test/e2e/service_fixture.hpp"
#include "test/testservice/pairedstate.hpp"
#include "test/testservice/peer.hpp"
#include "test/testservice/peersend.hpp"
#include "test/testservice/world.hpp"

namespace {

using e2e::kSanitized;
using e2e::ProcStatus;

using orvane::binary::MakeNodes;
using orvane::binary::Node;
using orvane::types::JID;
using namespace e2e::people;

constexpr int64_t kT = 1700000000;

std::string AttrOf(const Node& n, const char* key) {
  const auto* v = n.Attrs.Find(key);
  return v ? orvane::binary::FormatValue(*v) : "";
}

class NotificationsE2E : public e2e::ServiceE2E {
 protected:
  void SetUp() override {
    ServiceE2E::SetUp();
    service_->World().AddGroup(
        {.JID = kGroup, .Subject = "Family", .AddressingMode = "lid", .Participants = {kOwnPN, kAnn, kBob}});
    StartPaired({{.PN = kOwnPN, .LID = kOwnLID, .Devices = {{0}, {7}}},
                 {.PN = kAnn, .LID = kAnnLID, .Devices = {{0}, {3}}},
                 {.PN = kBob, .LID = kBobLID, .Devices = {{0}}}});
    conn_ = LatestConn();
    ASSERT_TRUE(conn_);
  }

  std::string Send(const std::string& to, const std::string& text) {
    return sidecar_->Call(++id_, "send", "{\"chat\":\"" + to + "\",\"text\":\"" + text + "\"}");
  }

  // Sends the stanza with a fresh id and waits for the client's acknowledgement of it.
  Node Deliver(Node n) {
    const std::string id = "E2E" + std::to_string(++seq_);
    n.Attrs.Set("id", id);
    EXPECT_FALSE(conn_->SendNode(n));
    auto [ctx, cancel] = orvane::base::WithTimeout(orvane::base::Context(), std::chrono::seconds(30));
    auto ack = conn_->WaitNode(ctx, [&](const Node& a) { return a.Tag == "ack" && AttrOf(a, "id") == id; });
    cancel();
    EXPECT_TRUE(ack.ok()) << "no ack for " << n.XMLString() << "\n" << sidecar_->Err();
    return ack.ok() ? *ack : Node();
  }

  // The devices that got a readable copy of message id.
  std::vector<JID> Reached(const std::string& id) {
    std::vector<JID> out;
    for (const auto& d : service_->Peers().Deliveries()) {
      if (d.ID == id && d.Error.empty() && d.Message && !d.Message->has_senderkeydistributionmessage()) {
        out.push_back(d.Device);
      }
    }
    return out;
  }
  static bool Contains(const std::vector<JID>& list, const JID& jid) {
    return std::find(list.begin(), list.end(), jid) != list.end();
  }

  // Session rows of a user under either address, read from the running sidecar's database; -1
  // when it cannot be read.
  int64_t SessionRows(const JID& pn, const JID& lid) {
    auto db = orvane::sqldb::DB::Open(StateDir() + "/whatsapp.db");
    if (!db.ok()) return -1;
    int64_t n = -1;
    auto row = (*db)->QueryRow(orvane::base::Context(),
                               "SELECT COUNT(*) FROM orvane_sessions WHERE their_id LIKE $1 OR their_id LIKE $2",
                               pn.User + "%", lid.User + "%");
    if (row.ok() && *row) n = (*row)->Int(0);
    (*db)->Close();
    return n;
  }

  std::shared_ptr<orvane::testservice::ServerConn> conn_;
  int seq_ = 0;
};

TEST_F(NotificationsE2E, ContactDevicesFollowTheirNotifications) {
  const std::string first = Member(Send(kAnn.String(), "one"), "id");
  ASSERT_FALSE(first.empty()) << sidecar_->Err();
  ASSERT_FALSE(Contains(Reached(first), Dev(kAnnLID, 5)));
  const size_t queries = service_->World().UsyncQueries().size();

  // A new phone is announced: the next send reaches it without asking the service.
  service_->AddPeerDevice(kAnn, 5);
  const std::vector<JID> added{Dev(kAnnLID, 0), Dev(kAnnLID, 3), Dev(kAnnLID, 5)};
  Deliver(Node("notification", {{"from", kAnnLID}, {"type", "devices"}, {"t", kT}},
               MakeNodes(Node("add", {{"device_hash", orvane::directory::participantListHashV2(added)}},
                              MakeNodes(Node("device", {{"jid", Dev(kAnnLID, 5)}}))))));
  const std::string second = Member(Send(kAnn.String(), "two"), "id");
  EXPECT_TRUE(Contains(Reached(second), Dev(kAnnLID, 5))) << sidecar_->Err();
  EXPECT_EQ(service_->World().UsyncQueries().size(), queries);

  // A removed one gets nothing.
  const std::vector<JID> removed{Dev(kAnnLID, 0), Dev(kAnnLID, 5)};
  Deliver(Node("notification", {{"from", kAnnLID}, {"type", "devices"}, {"t", kT}},
               MakeNodes(Node("remove", {{"device_hash", orvane::directory::participantListHashV2(removed)}},
                              MakeNodes(Node("device", {{"jid", Dev(kAnnLID, 3)}}))))));
  const std::string third = Member(Send(kAnn.String(), "three"), "id");
  const auto reached = Reached(third);
  EXPECT_FALSE(Contains(reached, Dev(kAnnLID, 3)));
  EXPECT_TRUE(Contains(reached, Dev(kAnnLID, 5)));

  // A wrong hash: the next send asks the service and reaches exactly what it lists (3 is still
  // there as far as the service knows).
  Deliver(Node("notification", {{"from", kAnnLID}, {"type", "devices"}, {"t", kT}},
               MakeNodes(Node("add", {{"device_hash", "2:wrongwro"}},
                              MakeNodes(Node("device", {{"jid", Dev(kAnnLID, 9)}}))))));
  const std::string fourth = Member(Send(kAnn.String(), "four"), "id");
  EXPECT_EQ(service_->World().UsyncQueries().size(), queries + 1);
  const auto all = Reached(fourth);
  EXPECT_TRUE(Contains(all, Dev(kAnnLID, 3)));
  EXPECT_FALSE(Contains(all, Dev(kAnnLID, 9)));
}

TEST_F(NotificationsE2E, GroupRenameNamesLaterMessages) {
  const std::string before = Send(kGroup.String(), "before");
  EXPECT_TRUE(Has(before, "\"chatName\":\"Family\"")) << before;
  Node ack = Deliver(service_->World().SetSubject(kGroup, kAnn, "Family and friends", kT + 10));
  EXPECT_EQ(AttrOf(ack, "class"), "notification");
  EXPECT_EQ(AttrOf(ack, "type"), "w:gp2");
  const std::string after = Send(kGroup.String(), "after");
  EXPECT_TRUE(Has(after, "\"chatName\":\"Family and friends\"")) << after;
  // Rows archived before keep the name they had.
  const std::string rows = sidecar_->Call(++id_, "messages", "{}");
  EXPECT_TRUE(Has(rows, "\"chatName\":\"Family\"")) << rows;
  EXPECT_TRUE(Has(rows, "\"chatName\":\"Family and friends\"")) << rows;
}

TEST_F(NotificationsE2E, CallIsAcknowledgedAndNeverReachesTheHost) {
  WaitPreKeysPublished();
  Node ack =
      Deliver(Node("call", {{"from", Dev(kAnnLID, 3)}, {"t", kT}, {"platform", "android"}},
                   MakeNodes(Node("offer", {{"call-id", "CALL1"}, {"call-creator", Dev(kAnnLID, 3)}}))));
  EXPECT_EQ(AttrOf(ack, "class"), "call");
  // The next line on standard output is the message sent after the call.
  service_->Senders().AddSender(Dev(kAnn, 3), Dev(kAnnLID, 3));
  auto stanza = service_->Senders().SendText(
      Dev(kAnn, 3), orvane::testservice::DefaultPairedDevice().ID.ToNonAD(), "after the call");
  ASSERT_TRUE(stanza.ok()) << stanza.error().Message();
  auto line = sidecar_->ReadLine(std::chrono::seconds(30));
  ASSERT_TRUE(line);
  EXPECT_TRUE(Has(*line, "\"method\":\"message\"")) << *line;
  EXPECT_TRUE(Has(*line, "after the call")) << *line;
}

TEST_F(NotificationsE2E, NewOwnCompanionGetsTheNextDeviceSentCopy) {
  const std::string first = Member(Send(kAnn.String(), "one"), "id");
  ASSERT_FALSE(first.empty()) << sidecar_->Err();
  const size_t queries = service_->World().UsyncQueries().size();

  service_->AddPeerDevice(kOwnPN, 9);
  Deliver(service_->World().OwnDevicesNotification(kOwnPN, kT));
  const std::string second = Member(Send(kAnn.String(), "two"), "id");
  ASSERT_FALSE(second.empty()) << sidecar_->Err();
  bool copied = false;
  for (const auto& d : service_->Peers().DeliveriesTo(Dev(kOwnPN, 9))) {
    EXPECT_EQ(d.Error, "") << d.ID;
    copied = copied || (d.ID == second && d.Message && d.Message->has_devicesentmessage() &&
                        d.Message->devicesentmessage().message().conversation() == "two");
  }
  EXPECT_TRUE(copied) << sidecar_->Err();
  EXPECT_EQ(service_->World().UsyncQueries().size(), queries) << "the notification, not a query, told it";
}

TEST_F(NotificationsE2E, AnnouncedReinstallIsWrittenToOnItsNewIdentity) {
  // The sessions live under her LID; the service names her number.
  ASSERT_TRUE(Contains(Reached(Member(Send(kAnn.String(), "before"), "id")), Dev(kAnnLID, 3)));
  ASSERT_TRUE(Contains(Reached(Member(Send(kGroup.String(), "group before"), "id")), Dev(kAnnLID, 3)));

  ASSERT_GT(SessionRows(kAnn, kAnnLID), 0);
  service_->ReinstallPeer(Dev(kAnn, 3));
  Deliver(service_->World().IdentityChangeNotification(kAnn, kT));
  // Acknowledged only once her sessions are gone from the database: a crash after the ack must
  // not leave the dead ones to be written to.
  EXPECT_EQ(SessionRows(kAnn, kAnnLID), 0);

  const std::string direct = Member(Send(kAnn.String(), "after"), "id");
  bool fresh = false;
  for (const auto& d : service_->Peers().DeliveriesTo(Dev(kAnn, 3))) {
    if (d.ID != direct) continue;
    EXPECT_EQ(d.Error, "");
    fresh = d.EncType == "pkmsg" && d.Message && d.Message->conversation() == "after";
  }
  EXPECT_TRUE(fresh) << sidecar_->Err();
  // The new install holds no sender key yet: the next group message hands it one.
  const std::string group = Member(Send(kGroup.String(), "group after"), "id");
  EXPECT_TRUE(Contains(Reached(group), Dev(kAnnLID, 3))) << sidecar_->Err();
}

TEST_F(NotificationsE2E, UnannouncedReinstallIsReadAndWrittenToOnItsNewIdentity) {
  WaitPreKeysPublished();
  ASSERT_TRUE(Contains(Reached(Member(Send(kAnn.String(), "before"), "id")), Dev(kAnnLID, 3)));
  ASSERT_TRUE(Contains(Reached(Member(Send(kGroup.String(), "group before"), "id")), Dev(kAnnLID, 3)));

  // No notification: her first message from the new install is all the client hears of it.
  service_->ReinstallAsSender(Dev(kAnn, 3));
  const Written w = PeerWrites(Dev(kAnn, 3), "new phone");
  EXPECT_TRUE(Has(w.line, "new phone")) << w.line;

  const std::string direct = Member(Send(kAnn.String(), "after"), "id");
  const std::string group = Member(Send(kGroup.String(), "group after"), "id");
  bool readDirect = false;
  bool gotKey = false;
  for (const auto& m : service_->Senders().FromClientMessages()) {
    if (m.Device.Device != 3) continue;
    readDirect = readDirect || (m.ID == direct && m.Message.conversation() == "after");
    gotKey = gotKey || (m.ID == group && m.Message.has_senderkeydistributionmessage());
  }
  EXPECT_TRUE(readDirect) << "written to the dead session\n" << sidecar_->Err();
  EXPECT_TRUE(gotKey) << "the new install was not given the group's sender key";
}

TEST_F(NotificationsE2E, IdentityChangeWhileTheStateWasDeletedIsHandledAfterRePairing) {
  ASSERT_TRUE(Contains(Reached(Member(Send(kAnn.String(), "before"), "id")), Dev(kAnnLID, 3)));
  sidecar_.reset();
  std::filesystem::remove_all(StateDir());
  ASSERT_FALSE(
      orvane::testservice::CreatePairedState(StateDir(), orvane::testservice::DefaultPairedDevice()));

  // Meanwhile she reinstalls; the service holds its word of it until the next login.
  service_->ReinstallPeer(Dev(kAnn, 3));
  const Node change = service_->World().IdentityChangeNotification(kAnn, kT);
  ASSERT_FALSE(service_->Senders().SendRaw(change));
  Start();
  Online();
  auto [ctx, cancel] = orvane::base::WithTimeout(orvane::base::Context(), std::chrono::seconds(30));
  EXPECT_TRUE(service_->Senders().WaitAcknowledged(ctx, AttrOf(change, "id")).ok()) << sidecar_->Err();
  cancel();

  const std::string after = Member(Send(kAnn.String(), "after"), "id");
  bool read = false;
  for (const auto& d : service_->Peers().DeliveriesTo(Dev(kAnn, 3))) {
    if (d.ID == after) read = d.Error.empty() && d.Message && d.Message->conversation() == "after";
  }
  EXPECT_TRUE(read) << sidecar_->Err();
  int acks = 0;
  for (const Node& a : service_->Senders().Acks()) acks += AttrOf(a, "id") == AttrOf(change, "id");
  EXPECT_EQ(acks, 1);
}

TEST_F(NotificationsE2E, GroupChangesDecideWhoTheNextGroupMessageReaches) {
  const JID picnic = J("120363000000000009@g.us");
  service_->World().AddGroup({.JID = picnic,
                              .Subject = "Picnic",
                              .Creator = kAnn,
                              .Created = kT,
                              .AddressingMode = "lid",
                              .Participants = {kOwnPN, kAnn}});
  Deliver(service_->World().GroupCreateNotification(picnic, kAnn, kT));
  WaitPreKeysPublished();
  service_->Senders().AddSender(Dev(kAnn, 6), Dev(kAnnLID, 6));
  ASSERT_TRUE(service_->Senders().SendText(Dev(kAnn, 6), picnic, "bring plates").ok());
  const std::string line = NextMessageLine().value_or("");
  EXPECT_TRUE(Has(line, "bring plates")) << line;
  EXPECT_TRUE(Has(line, "\"chatName\":\"Picnic\"")) << line;
  for (const JID& g : service_->World().GroupQueries()) EXPECT_NE(g, picnic) << "the notification named it";

  // The fixture's group: Bob leaves, Cara joins.
  const JID cara = J("5511966660000@s.whatsapp.net");
  const JID caraLID = J("100000000000004@lid");
  service_->AddPeerAccount({.PN = cara, .LID = caraLID, .Devices = {{0}, {2}}});
  ASSERT_TRUE(Contains(Reached(Member(Send(kGroup.String(), "hello all"), "id")), Dev(kBobLID, 0)));
  Deliver(service_->World().RemoveParticipants(kGroup, kAnn, {kBob}, kT + 1));
  Deliver(service_->World().AddParticipants(kGroup, kAnn, {cara}, kT + 2));
  const std::string id = Member(Send(kGroup.String(), "after the changes"), "id");
  ASSERT_FALSE(id.empty()) << sidecar_->Err();
  const auto reached = Reached(id);
  EXPECT_TRUE(Contains(reached, Dev(caraLID, 0)));
  EXPECT_TRUE(Contains(reached, Dev(caraLID, 2)));
  EXPECT_TRUE(Contains(reached, Dev(kAnnLID, 3)));
  for (const auto& d : service_->Peers().Deliveries()) {
    EXPECT_FALSE(d.ID == id && d.Device.User == kBobLID.User) << "a removed member's device got it";
  }
}

TEST_F(NotificationsE2E, LowPreKeyStockIsToppedUp) {
  WaitPreKeysPublished();
  const JID self = orvane::testservice::DefaultPairedDevice().ID;
  struct Case {
    size_t left;
    size_t uploaded;
  };
  // Five is enough; the upload after three is not held back by the one at login a moment ago.
  for (const Case& c : {Case{5, 0}, Case{3, 50}}) {
    service_->LeavePreKeys(self, c.left);
    const size_t uploads = service_->Uploads().size();
    Deliver(service_->PreKeyCountNotification(self));
    const auto all = service_->Uploads();
    size_t uploaded = 0;
    for (size_t i = uploads; i < all.size(); i++) uploaded += all[i].IDs.size();
    EXPECT_EQ(uploaded, c.uploaded) << c.left << " left";
    EXPECT_EQ(service_->PreKeyCount(self), c.left + c.uploaded) << c.left << " left";
  }
}

TEST_F(NotificationsE2E, NotificationsAreAcknowledgedOnceAndThoseCutShortComeAgain) {
  WaitPreKeysPublished();
  const JID self = orvane::testservice::DefaultPairedDevice().ID;
  auto& senders = service_->Senders();
  auto [ctx, cancel] = orvane::base::WithTimeout(orvane::base::Context(), std::chrono::seconds(60));
  const std::vector<Node> handled = {
      service_->World().DeviceNotification(kAnnLID, "add", Dev(kAnnLID, 3), kT),
      service_->World().SetSubject(kGroup, kAnn, "Family and friends", kT),
      service_->World().IdentityChangeNotification(kBob, kT),
      service_->World().OwnDevicesNotification(kOwnPN, kT),
  };
  for (const Node& n : handled) {
    ASSERT_FALSE(senders.SendRaw(n));
    ASSERT_TRUE(senders.WaitAcknowledged(ctx, AttrOf(n, "id")).ok()) << n.XMLString() << sidecar_->Err();
  }

  // The stock runs low and the client asks about it; the connection drops before any answer.
  service_->LeavePreKeys(self, 3);
  ASSERT_FALSE(conn_->SetAnswer("encrypt", orvane::testservice::Answer::Hold));
  const Node low = service_->PreKeyCountNotification(self);
  ASSERT_FALSE(senders.SendRaw(low));
  ASSERT_TRUE(conn_->WaitNode(ctx, orvane::testservice::IsIQ("encrypt")).ok()) << sidecar_->Err();
  for (const Node& a : senders.Acks())
    ASSERT_NE(AttrOf(a, "id"), AttrOf(low, "id")) << "acknowledged unhandled";
  conn_->Drop();
  auto acked = senders.WaitAcknowledged(ctx, AttrOf(low, "id"));
  ASSERT_TRUE(acked.ok()) << sidecar_->Err();
  EXPECT_EQ(service_->PreKeyCount(self), 53u) << "one top-up, as for one delivery";

  // Each once, with its id, type and class.
  std::map<std::string, int> acks;
  for (const Node& a : senders.Acks()) acks[AttrOf(a, "id")]++;
  for (const Node& n : handled) {
    EXPECT_EQ(acks[AttrOf(n, "id")], 1) << n.XMLString();
  }
  EXPECT_EQ(acks[AttrOf(low, "id")], 1);
  for (const Node& a : senders.Acks()) {
    for (const Node& n : handled) {
      if (AttrOf(a, "id") != AttrOf(n, "id")) continue;
      EXPECT_EQ(AttrOf(a, "class"), "notification");
      EXPECT_EQ(AttrOf(a, "type"), AttrOf(n, "type"));
    }
  }
  cancel();
}

TEST_F(NotificationsE2E, FloodOfNotificationsKeepsThreadsAndMemoryFlat) {
  WaitPreKeysPublished();
  const pid_t pid = sidecar_->Pid();
  const int64_t threadsBefore = ProcStatus(pid, "Threads");
  const int64_t rssBefore = ProcStatus(pid, "VmRSS");
  const JID stranger = J("5511955550000@s.whatsapp.net");
  // Handled in line, on the background lane, or not acknowledged at all (presence and typing).
  const std::vector<Node> kinds = {
      Node("notification", {{"from", stranger}, {"type", "devices"}, {"t", kT}},
           MakeNodes(Node("add", {{"device_hash", "2:AAAAAAAA"}},
                          MakeNodes(Node("device", {{"jid", Dev(stranger, 2)}}))))),
      Node("notification", {{"from", kOwnPN}, {"type", "account_sync"}, {"t", kT}},
           MakeNodes(Node("blocklist", {{"action", "block"}, {"jid", stranger}}))),
      Node("notification", {{"from", kAnn}, {"type", "picture"}, {"t", kT}}),
      Node("notification", {{"from", kAnn}, {"type", "no-such-type"}, {"t", kT}}),
      Node("presence", {{"from", kAnn}, {"type", "unavailable"}, {"last", kT}}),
      Node("chatstate", {{"from", kAnn}}, MakeNodes(Node("composing"))),
  };
  // First 5,000 presence and typing stanzas, then notifications of every kind among them.
  constexpr int kPresence = 5000;
  constexpr int kStanzas = kPresence + 1200;
  std::set<std::string> notified;
  int64_t peakThreads = threadsBefore;
  std::string last;
  for (int i = 0; i < kStanzas; i++) {
    Node n = i < kPresence ? kinds[kinds.size() - 2 + i % 2] : kinds[i % kinds.size()];
    if (n.Tag == "notification") {
      last = "F" + std::to_string(i);
      n.Attrs.Set("id", last);
      notified.insert(last);
    }
    ASSERT_FALSE(conn_->SendNode(n));
    if (i % 100 == 0) peakThreads = std::max(peakThreads, ProcStatus(pid, "Threads"));
  }
  // The host still hears of a message, and every notification is acknowledged once.
  service_->Senders().AddSender(Dev(kAnn, 6), Dev(kAnnLID, 6));
  EXPECT_TRUE(Has(PeerWrites(Dev(kAnn, 6), "after the flood").line, "after the flood"));
  auto [ctx, cancel] = orvane::base::WithTimeout(orvane::base::Context(), std::chrono::seconds(120));
  auto lastAck =
      conn_->WaitNode(ctx, [&](const Node& a) { return a.Tag == "ack" && AttrOf(a, "id") == last; });
  cancel();
  ASSERT_TRUE(lastAck.ok()) << sidecar_->Err().substr(0, 4000);
  std::map<std::string, int> acks;
  for (const Node& a : service_->Senders().Acks()) {
    if (AttrOf(a, "class") == "notification") acks[AttrOf(a, "id")]++;
    EXPECT_NE(AttrOf(a, "class"), "presence");
    EXPECT_NE(AttrOf(a, "class"), "chatstate");
  }
  for (const std::string& id : notified) EXPECT_EQ(acks[id], 1) << id;
  const int64_t rssAfter = ProcStatus(pid, "VmRSS");
  // The worker pool and the connection's loops, not a thread per notification.
  EXPECT_LE(peakThreads, threadsBefore + 20);
  EXPECT_LE(ProcStatus(pid, "Threads"), threadsBefore + 20);
  // A sanitizer's allocator keeps freed memory in quarantine: the figure means something only in a
  // plain build.
  if (!kSanitized) EXPECT_LT(rssAfter - rssBefore, 64 * 1024) << "KiB";
  std::printf("flood: stanzas=%d threads before/peak=%lld/%lld rss KiB before/after=%lld/%lld\n", kStanzas,
              static_cast<long long>(threadsBefore), static_cast<long long>(peakThreads),
              static_cast<long long>(rssBefore), static_cast<long long>(rssAfter));
}

}  // namespace
