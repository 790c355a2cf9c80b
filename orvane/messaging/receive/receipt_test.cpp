// Receipts through a logged-in client: incoming receipts as events with their acks, and retry
// requests from other devices answered by re-encrypting a recent send, only for its recipients.
// On the whole messaging stack: the sessions that retries answer on come from received messages.
#include <gtest/gtest.h>

#include "orvane/binary/attrs.hpp"
#include "orvane/messaging/receive/messagingrig_test.hpp"
#include "test/testservice/peer.hpp"
#include "test/testservice/peersend.hpp"
#include "test/testservice/world.hpp"

namespace orvane::messaging {
namespace {

using clientrig::J;
using clientrig::Dev;
using clientrig::Attr;
using clientrig::kBound;
using clientrig::kNow;
using base::Error;
using base::Result;
using binary::Node;
using clientrig::MessagingRig;
using types::JID;
using namespace clientrig::people;
using WAWebProtobufsE2E::Message;
using namespace std::chrono_literals;

class ReceiptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Bob and the own phone write first, so the client holds sessions with them and they read
    // what the client sends back; Carol is in no chat of the client's.
    rig.service->World().AddAccount({.PN = kOwnPN, .LID = kOwnLID, .Devices = {{0}, {7}}});
    rig.service->World().AddAccount({.PN = kBob, .LID = kBobLID});
    rig.service->World().AddGroup({.JID = kGroup, .Subject = "Family", .Participants = {kOwnPN, kBob}});
    senders().AddSender(Dev(kBob, 0), Dev(kBobLID, 0));
    senders().AddSender(Dev(kOwnPN, 0), Dev(kOwnLID, 0));
    senders().AddSender(Dev(kCarol, 0), JID());
    rig.client->AddEventHandler([this](const events::Event& ev) {
      if (auto* r = events::As<events::Receipt>(ev)) {
        std::lock_guard lk(mu);
        receipts.push_back(*r);
        cv.notify_all();
      }
    });
    ASSERT_FALSE(rig.client->Connect());
    conn = rig.NextConn();
    auto [ctx, cancel] = base::WithTimeout(base::Context(), kBound);
    ASSERT_FALSE(rig.prekeys.PreKeysUploaded.Wait(ctx));
    for (const auto& [from, chat] : {std::pair{Dev(kBob, 0), kOwnPN}, std::pair{Dev(kOwnPN, 0), kBob}}) {
      auto sent = senders().SendText(from, chat, "hello");
      ASSERT_TRUE(sent.ok()) << sent.error().Message();
      ASSERT_TRUE(senders().WaitAcknowledged(ctx, Attr(*sent, "id")).ok());
    }
    cancel();
  }

  // The client stops dispatching before the records it dispatches into go away.
  void TearDown() override { rig.CloseClient(); }

  testservice::PeerSenders& senders() { return rig.service->Senders(); }

  std::vector<events::Receipt> Receipts(size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, kBound, [&] { return receipts.size() >= n; });
    return receipts;
  }

  binary::Node FromClient(const std::function<bool(const binary::Node&)>& pred) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), kBound);
    auto n = senders().WaitFromClient(ctx, pred);
    cancel();
    EXPECT_TRUE(n.ok()) << "the client sent no such node";
    return n.ok() ? *n : binary::Node();
  }

  static std::function<bool(const binary::Node&)> AckFor(const std::string& id) {
    return [id](const binary::Node& n) { return n.Tag == "ack" && Attr(n, "id") == id; };
  }

  // What the sending device read of message id from the client, in order.
  std::vector<Message> Read(const JID& device, const std::string& id) {
    std::vector<Message> out;
    for (const auto& m : senders().FromClientMessages())
      if (m.Device == device && m.ID == id) out.push_back(m.Message);
    return out;
  }

  binary::Node RetryRequest(binary::AttrMap attrs, const std::string& id, int count) {
    attrs.Set("id", id);
    attrs.Set("type", "retry");
    attrs.Set("t", static_cast<int64_t>(kNow));
    return binary::Node(
        "receipt", std::move(attrs),
        binary::MakeNodes(
            binary::Node("retry", {{"count", count}, {"id", id}, {"t", static_cast<int64_t>(kNow)}, {"v", 1}}),
            binary::Node("registration", {}, binary::Bytes(std::string(4, '\x01')))));
  }

  MessagingRig rig{true};
  std::shared_ptr<testservice::ServerConn> conn;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<events::Receipt> receipts;  // guarded by mu
};

TEST_F(ReceiptTest, IncomingReceiptsBecomeEventsAndAreAcknowledged) {
  const binary::Value t = static_cast<int64_t>(kNow);
  struct Case {
    std::string name;
    binary::Node node;
    std::vector<std::vector<std::string>> ids;  // per event
    std::string type;
    bool group;
    std::string ackError;
  };
  const std::vector<Case> cases = {
      {"delivery", binary::Node("receipt", {{"from", Dev(kBobLID, 0)}, {"id", "R1"}, {"t", t}}), {{"R1"}}, "", false, ""},
      {"read with a list",
       binary::Node("receipt", {{"from", Dev(kBobLID, 0)}, {"id", "R2"}, {"t", t}, {"type", "read"}},
                    binary::MakeNodes(binary::Node(
                        "list", {}, binary::MakeNodes(binary::Node("item", {{"id", "R2b"}}), binary::Node("item", {{"id", "R2c"}}))))),
       {{"R2", "R2b", "R2c"}},
       "read",
       false,
       ""},
      {"group read by one",
       binary::Node("receipt", {{"from", kGroup}, {"participant", Dev(kBobLID, 0)}, {"id", "R3"}, {"t", t}, {"type", "read"}}),
       {{"R3"}},
       "read",
       true,
       ""},
      {"grouped",
       binary::Node("receipt", {{"from", kGroup}, {"id", "R4"}, {"t", t}, {"type", "read"}},
                    binary::MakeNodes(binary::Node(
                        "participants", {{"key", "R4k"}},
                        binary::MakeNodes(binary::Node("user", {{"jid", Dev(kBobLID, 0)}, {"t", t}}),
                                          binary::Node("user", {{"jid", Dev(kOwnLID, 0)}, {"t", t}}))))),
       {{"R4k"}, {"R4k"}},
       "read",
       true,
       ""},
      {"no time", binary::Node("receipt", {{"from", Dev(kBobLID, 0)}, {"id", "R5"}}), {}, "", false, "487"},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(conn->SendNode(c.node));
    binary::Node ack = FromClient(AckFor(Attr(c.node, "id")));
    EXPECT_EQ(Attr(ack, "class"), "receipt");
    EXPECT_EQ(Attr(ack, "to"), Attr(c.node, "from"));
    EXPECT_EQ(Attr(ack, "type"), c.type);
    EXPECT_EQ(Attr(ack, "error"), c.ackError);
    EXPECT_EQ(Attr(ack, "participant"), Attr(c.node, "participant"));
    auto got = Receipts(seen + c.ids.size());
    ASSERT_EQ(got.size(), seen + c.ids.size());
    for (size_t i = 0; i < c.ids.size(); i++) {
      const events::Receipt& r = got[seen + i];
      EXPECT_EQ(r.MessageIDs, c.ids[i]);
      EXPECT_EQ(r.Type, c.type);
      EXPECT_EQ(r.IsGroup, c.group);
      EXPECT_EQ(r.Timestamp.time_since_epoch(), std::chrono::seconds(kNow));
    }
    seen += c.ids.size();
  }
  auto got = Receipts(seen);
  EXPECT_EQ(got[seen - 2].Sender, Dev(kBobLID, 0));
  EXPECT_EQ(got[seen - 1].Sender, Dev(kOwnLID, 0));
}

TEST_F(ReceiptTest, RetryRequestsAreAnsweredForRecipientsOnly) {
  Message text;
  text.set_conversation("please resend");
  auto dm = rig.sender.SendMessage(base::Context(), kBob, text);
  ASSERT_TRUE(dm.ok()) << dm.error().Message();
  ASSERT_EQ(Read(Dev(kBob, 0), dm->ID).size(), 1u);
  auto group = rig.sender.SendMessage(base::Context(), kGroup, text);
  ASSERT_TRUE(group.ok()) << group.error().Message();

  // Joined after the send: the member list says yes, but the message never went to her.
  (void)rig.service->World().AddParticipants(kGroup, kOwnPN, {kCarol}, kNow);
  (void)rig.groups.ForgetGroup(kGroup);

  struct Case {
    std::string name;
    binary::AttrMap attrs;
    std::string id;
    JID reader;  // the device that must read the answer; empty: no answer
  };
  const std::vector<Case> cases = {
      {"the recipient", {{"from", Dev(kBob, 0)}}, dm->ID, Dev(kBob, 0)},
      {"the own phone", {{"from", Dev(kOwnPN, 0)}, {"recipient", kBob}}, dm->ID, Dev(kOwnPN, 0)},
      {"a group member", {{"from", kGroup}, {"participant", Dev(kBob, 0)}}, group->ID, Dev(kBob, 0)},
      {"someone outside the group", {{"from", kGroup}, {"participant", Dev(kAnn, 0)}}, group->ID, JID()},
      {"a member who joined after the send",
       {{"from", kGroup}, {"participant", Dev(kCarol, 0)}},
       group->ID,
       JID()},
      {"a device of the recipient added after the send", {{"from", Dev(kBob, 5)}}, dm->ID, JID()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const binary::Node request = RetryRequest(c.attrs, c.id, 1);
    const size_t before = c.reader.IsEmpty() ? 0 : Read(c.reader, c.id).size();
    ASSERT_FALSE(conn->SendNode(request));
    binary::Node ack = FromClient([&](const binary::Node& n) {
      return n.Tag == "ack" && Attr(n, "id") == c.id && Attr(n, "class") == "receipt" &&
             Attr(n, "to") == Attr(request, "from") && Attr(n, "participant") == Attr(request, "participant");
    });
    EXPECT_EQ(Attr(ack, "type"), "retry");
    if (c.reader.IsEmpty()) {
      const bool inGroup = c.attrs.Find("participant") != nullptr;
      const JID from = J(Attr(request, inGroup ? "participant" : "from"));
      EXPECT_TRUE(rig.log->WaitFor(log::Level::kWarn, "Ignoring retry receipt for " +
                                                          (inGroup ? kGroup : from.ToNonAD()).String() + "/" +
                                                          c.id + " from " + from.String() +
                                                          ": the message was not sent to them"));
      continue;
    }
    binary::Node answer = rig.WaitNode(*conn, [&](const binary::Node& n) {
      return n.Tag == "message" && Attr(n, "id") == c.id && n.GetOptionalChildByTag("enc").ok;
    });
    EXPECT_EQ(Attr(answer.GetChildByTag("enc"), "count"), "1");
    EXPECT_EQ(Attr(answer.GetChildByTag("enc"), "type"), "msg");  // on the existing session
    EXPECT_EQ(Attr(answer, "to"), Attr(request, "from"));
    EXPECT_EQ(Attr(answer, "device_fanout"), c.name == "a group member" ? "" : "false");
    auto read = Read(c.reader, c.id);
    ASSERT_EQ(read.size(), before + 1);
    const Message& m = read.back();
    if (c.name == "the own phone") {
      EXPECT_EQ(m.devicesentmessage().destinationjid(), kBob.String());
      EXPECT_EQ(m.devicesentmessage().message().conversation(), "please resend");
    } else {
      EXPECT_EQ(m.conversation(), "please resend");
      EXPECT_EQ(m.has_senderkeydistributionmessage(), c.name == "a group member");
    }
  }
}

TEST_F(ReceiptTest, TheTenthRetryRequestOfADeviceIsDropped) {
  Message text;
  text.set_conversation("again and again");
  auto dm = rig.sender.SendMessage(base::Context(), kBob, text);
  ASSERT_TRUE(dm.ok()) << dm.error().Message();
  auto isSend = [&](const binary::Node& n) { return n.Tag == "message" && Attr(n, "id") == dm->ID; };
  rig.WaitNode(*conn, isSend);  // the send itself
  for (int i = 1; i <= 10; i++) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(conn->SendNode(RetryRequest({{"from", Dev(kBob, 0)}}, dm->ID, 1)));
    if (i <= 9) rig.WaitNode(*conn, isSend);
  }
  ASSERT_TRUE(rig.log->WaitFor(log::Level::kWarn, "Dropping retry request from " + Dev(kBob, 0).String() + " for " +
                                                      dm->ID + ": already answered 9 times"));
  EXPECT_EQ(Read(Dev(kBob, 0), dm->ID).size(), 10u);  // the send and nine answers
  // Unknown ids fail, and are acknowledged all the same.
  ASSERT_FALSE(conn->SendNode(RetryRequest({{"from", Dev(kBob, 0)}}, "UNKNOWN1", 1)));
  FromClient(AckFor("UNKNOWN1"));
  EXPECT_TRUE(rig.log->WaitFor(log::Level::kError, "Failed to handle retry receipt for " + kBob.String() +
                                                       "/UNKNOWN1 from " + Dev(kBob, 0).String() +
                                                       ": couldn't find message UNKNOWN1"));
}

}  // namespace
}  // namespace orvane::messaging
