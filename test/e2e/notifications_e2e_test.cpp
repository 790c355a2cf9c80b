// The service's notifications and calls through the real binary: what they change shows in where
// the host's next "send" goes and in the chat names it reads; calls reach the host not at all.
#include <gtest/gtest.h>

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

}  // namespace
