// Messaging through the real binary: "send", "reply", "react" and "delete" reach the phones of the
// loopback service's people, end-to-end encrypted, in direct chats and groups; what they send
// arrives as a "message" notification.
#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orvane/binary/attrs.hpp"
#include "test/e2e/people.hpp"
#include "test/e2e/service_fixture.hpp"
#include "test/testservice/pairedstate.hpp"
#include "test/testservice/peer.hpp"
#include "test/testservice/peersend.hpp"
#include "test/testservice/world.hpp"

namespace {

using orvane::types::JID;
using namespace e2e::people;
using Message = WAWebProtobufsE2E::Message;

class MessagingE2E : public e2e::ServiceE2E {
 protected:
  void SetUp() override {
    ServiceE2E::SetUp();
    service_->World().AddGroup(
        {.JID = kGroup, .Subject = "Family", .AddressingMode = "lid", .Participants = {kOwnPN, kAnn, kBob}});
    StartPaired({{.PN = kOwnPN, .LID = kOwnLID, .Devices = {{0}, {7}}},
                 {.PN = kAnn, .LID = kAnnLID, .Devices = {{0}, {3}}},
                 {.PN = kBob, .LID = kBobLID, .Devices = {{0}}}});
  }

  // What a device shows for message id: the one delivery with content, which it could read.
  Message Shown(const JID& device, const std::string& id) {
    for (const auto& d : service_->Peers().DeliveriesTo(device)) {
      if (d.ID != id) continue;
      EXPECT_EQ(d.Error, "") << device.String();
      if (d.Message && !d.Message->has_senderkeydistributionmessage()) return *d.Message;
    }
    ADD_FAILURE() << "nothing shown on " << device.String() << " for " << id;
    return Message();
  }

  std::string Send(const std::string& to, const std::string& text) {
    return sidecar_->Call(++id_, "send", "{\"chat\":\"" + to + "\",\"text\":\"" + text + "\"}");
  }
};

TEST_F(MessagingE2E, DirectChatSendReplyReactAndDelete) {
  std::string r = Send("+55 (11) 98888-0000", "see you at 8");
  const std::string id = Member(r, "id");
  ASSERT_FALSE(id.empty()) << r << "\n" << sidecar_->Err();
  EXPECT_TRUE(Has(r, "\"chatId\":\"5511988880000@s.whatsapp.net\"")) << r;
  EXPECT_TRUE(Has(r, "\"fromMe\":true")) << r;
  for (uint16_t d : {0, 3}) EXPECT_EQ(Shown(Dev(kAnnLID, d), id).conversation(), "see you at 8") << d;
  // The account's phone gets its copy wrapped as sent by this device.
  const Message own = Shown(Dev(kOwnLID, 0), id);
  EXPECT_EQ(own.devicesentmessage().message().conversation(), "see you at 8");
  EXPECT_TRUE(Has(sidecar_->Call(++id_, "messages", "{}"), id));

  r = sidecar_->Call(++id_, "reply", "{\"id\":\"" + id + "\",\"text\":\"or 9?\"}");
  const std::string replyID = Member(r, "id");
  ASSERT_FALSE(replyID.empty()) << r;
  const Message reply = Shown(Dev(kAnnLID, 0), replyID);
  EXPECT_EQ(reply.extendedtextmessage().text(), "or 9?");
  EXPECT_EQ(reply.extendedtextmessage().contextinfo().stanzaid(), id);
  EXPECT_EQ(reply.extendedtextmessage().contextinfo().quotedmessage().conversation(), "see you at 8");

  for (const std::string emoji : {"\xF0\x9F\x91\x8D", ""}) {
    const size_t before = service_->Peers().DeliveriesTo(Dev(kAnnLID, 0)).size();
    r = sidecar_->Call(++id_, "react", "{\"id\":\"" + id + "\",\"emoji\":\"" + emoji + "\"}");
    EXPECT_FALSE(Has(r, "\"error\"")) << r;
    const auto got = service_->Peers().DeliveriesTo(Dev(kAnnLID, 0));
    ASSERT_EQ(got.size(), before + 1);
    ASSERT_TRUE(got.back().Message);
    EXPECT_EQ(got.back().Message->reactionmessage().text(), emoji);
    EXPECT_EQ(got.back().Message->reactionmessage().key().id(), id);
  }

  r = sidecar_->Call(++id_, "delete", "{\"id\":\"" + replyID + "\"}");
  EXPECT_FALSE(Has(r, "\"error\"")) << r;
  const auto got = service_->Peers().DeliveriesTo(Dev(kAnnLID, 3));
  ASSERT_FALSE(got.empty());
  ASSERT_TRUE(got.back().Message);
  EXPECT_EQ(got.back().Message->protocolmessage().key().id(), replyID);
}

TEST_F(MessagingE2E, GroupSendReachesEveryMemberDevice) {
  const std::string r = Send(kGroup.String(), "dinner?");
  const std::string id = Member(r, "id");
  ASSERT_FALSE(id.empty()) << r << "\n" << sidecar_->Err();
  EXPECT_TRUE(Has(r, "\"chatName\":\"Family\"")) << r;
  EXPECT_TRUE(Has(r, "\"isGroup\":true")) << r;
  for (const JID& d : {Dev(kAnnLID, 0), Dev(kAnnLID, 3), Dev(kBobLID, 0), Dev(kOwnLID, 0)}) {
    EXPECT_EQ(Shown(d, id).conversation(), "dinner?") << d.String();
  }
}

TEST_F(MessagingE2E, BadInputAndUnknownRecipientsAreRefused) {
  struct Case {
    std::string method, params, error;
  };
  const Case cases[] = {
      {"send", "{\"chat\":\"5511988880000\",\"text\":\"  \"}", "whatsapp: empty message text"},
      {"send", "{\"chat\":\"ann\",\"text\":\"hi\"}", "whatsapp: invalid recipient \\\"ann\\\": no digits"},
      {"reply", "{\"id\":\"NOPE\",\"text\":\"hi\"}",
       "whatsapp: unknown message id \\\"NOPE\\\" (only messages seen by the daemon can be replied to)"},
      {"delete", "{\"id\":\"NOPE\"}",
       "whatsapp: unknown message id \\\"NOPE\\\" (only messages seen by the daemon can be deleted)"},
  };
  for (const auto& c : cases) {
    const std::string r = sidecar_->Call(++id_, c.method, c.params);
    EXPECT_TRUE(Has(r, c.error)) << c.method << " " << c.params << ": " << r;
  }
  EXPECT_TRUE(service_->Peers().Deliveries().empty());
  // A number the service does not know: a clear failure, nothing delivered, nothing archived.
  const std::string r = Send("5511900000000", "anyone?");
  EXPECT_TRUE(Has(r, "\"error\"")) << r;
  EXPECT_TRUE(Has(r, "whatsapp: send: ")) << r;
  EXPECT_TRUE(service_->Peers().Deliveries().empty());
  EXPECT_FALSE(Has(sidecar_->Call(++id_, "messages", "{}"), "anyone?"));
}

TEST_F(MessagingE2E, SendTheServiceNeverConfirmsNamesItsIdAndCanBeDeleted) {
  // A deadline short enough to pass while the service holds back its acknowledgement.
  sidecar_.reset();
  Start({"WHATSAPP_SIDECAR_SEND_TIMEOUT=2s"});
  Online();
  service_->Peers().PlanAcks(
      {orvane::testservice::AckPlan{.Withhold = true, .Error = 0, .PHash = std::nullopt}});
  const std::string r = Send("+55 (11) 98888-0000", "did it arrive?");
  const std::string prefix = "\"whatsapp: send: context deadline exceeded (id ";
  const size_t at = r.find(prefix);
  ASSERT_NE(at, std::string::npos) << r << "\n" << sidecar_->Err();
  const size_t start = at + prefix.size();
  const std::string id = r.substr(start, r.find(')', start) - start);
  EXPECT_EQ(r.substr(start + id.size(), 3), ")\"}") << r;
  // It went out: the id is the one the recipient's devices show.
  EXPECT_EQ(Shown(Dev(kAnnLID, 0), id).conversation(), "did it arrive?");
  const std::string listed = sidecar_->Call(++id_, "messages", "{}");
  EXPECT_TRUE(Has(listed, "\"id\":\"" + id + "\"")) << listed;
  EXPECT_TRUE(Has(listed, "did it arrive?")) << listed;

  const std::string deleted = sidecar_->Call(++id_, "delete", "{\"id\":\"" + id + "\"}");
  EXPECT_FALSE(Has(deleted, "\"error\"")) << deleted;
  const auto got = service_->Peers().DeliveriesTo(Dev(kAnnLID, 3));
  ASSERT_FALSE(got.empty());
  ASSERT_TRUE(got.back().Message);
  EXPECT_EQ(got.back().Message->protocolmessage().key().id(), id);
}

TEST_F(MessagingE2E, SendToAContactWithoutKeysFailsAndReachesNoDevice) {
  // Known to the service, but none of her devices published keys: every bundle fetch is refused.
  const JID carol = J("5511966660000@s.whatsapp.net");
  service_->World().AddAccount({.PN = carol, .LID = J("100000000000004@lid"), .Devices = {{0}, {2}}});
  const std::string r = Send("+55 11 96666-0000", "hello?");
  EXPECT_TRUE(
      Has(r, "\"whatsapp: send: no recipient device can be written to: 5511966660000@s.whatsapp.net\""))
      << r;
  EXPECT_TRUE(service_->Peers().Deliveries().empty()) << "not even the account's own devices";
  EXPECT_FALSE(Has(sidecar_->Call(++id_, "messages", "{}"), "hello?"));
}

TEST_F(MessagingE2E, ReceivedTextIsNotifiedArchivedAndAcknowledged) {
  WaitPreKeysPublished();
  auto& senders = service_->Senders();
  const JID annPhone = Dev(kAnn, 3);
  senders.AddSender(annPhone, Dev(kAnnLID, 3));
  orvane::testservice::PeerSendOptions opts;
  opts.PushName = "Ann";
  // The notification comes on its own line, before any reply.
  const auto [id, line] = PeerWrites(annPhone, "hello from Ann", opts);
  ASSERT_FALSE(line.empty());
  EXPECT_TRUE(Has(line, "\"text\":\"hello from Ann\"")) << line;
  EXPECT_TRUE(Has(line, "\"chatName\":\"Ann\"")) << line;
  EXPECT_TRUE(Has(line, "\"id\":\"" + id + "\"")) << line;
  auto [ctx, cancel] = orvane::base::WithTimeout(orvane::base::Context(), std::chrono::seconds(30));
  auto acked = senders.WaitAcknowledged(ctx, id);
  cancel();
  EXPECT_TRUE(acked.ok()) << acked.error().Message();
  EXPECT_TRUE(Has(sidecar_->Call(++id_, "messages", "{}"), "hello from Ann"));

  // A reply to it from the host quotes it.
  const std::string r = sidecar_->Call(++id_, "reply", "{\"id\":\"" + id + "\",\"text\":\"hi Ann\"}");
  const std::string replyID = Member(r, "id");
  ASSERT_FALSE(replyID.empty()) << r;
  EXPECT_EQ(Shown(Dev(kAnnLID, 0), replyID).extendedtextmessage().contextinfo().stanzaid(), id);
}

TEST_F(MessagingE2E, KilledRightAfterAMessageLosesNothing) {
  WaitPreKeysPublished();
  auto& senders = service_->Senders();
  const JID annPhone = Dev(kAnn, 3);
  senders.AddSender(annPhone, Dev(kAnnLID, 3));
  const std::string id = PeerWrites(annPhone, "do not lose me").id;
  ASSERT_FALSE(id.empty());
  // Killed the moment the host saw the message: the acknowledgement may or may not have gone out.
  ASSERT_EQ(kill(sidecar_->Pid(), SIGKILL), 0);
  EXPECT_EQ(sidecar_->Wait(), 128 + SIGKILL);

  // After a restart the service delivers again whatever was not acknowledged; the sidecar handles
  // it from the plaintext it kept, without asking the sender to encrypt again.
  Start();
  Online();
  auto [ctx, cancel] = orvane::base::WithTimeout(orvane::base::Context(), std::chrono::seconds(30));
  auto acked = senders.WaitAcknowledged(ctx, id);
  cancel();
  ASSERT_TRUE(acked.ok()) << acked.error().Message() << "\n" << sidecar_->Err();
  const std::string listed = sidecar_->Call(++id_, "messages", "{}");
  const size_t first = listed.find("do not lose me");
  ASSERT_NE(first, std::string::npos) << listed;
  EXPECT_EQ(listed.find("do not lose me", first + 1), std::string::npos) << listed;
  for (const auto& r : senders.Receipts()) {
    EXPECT_NE(r.AttrGetter().OptionalString("type"), "retry") << "asked to encrypt again";
  }
}

// Where the sidecar kills itself while it keeps a backlog that was queued while it was stopped.
struct KillPoint {
  const char* name;
  const char* at;
};

class BacklogKillE2E : public e2e::ServiceE2E, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(BacklogKillE2E, AKillInTheMiddleOfABacklogLosesNothingAndNotifiesOnlyTheUnacknowledgedAgain) {
  StartPaired({{.PN = kOwnPN, .LID = kOwnLID, .Devices = {{0}, {7}}},
               {.PN = kAnn, .LID = kAnnLID, .Devices = {{0}, {3}}},
               {.PN = kBob, .LID = kBobLID, .Devices = {{0}}}});
  WaitPreKeysPublished();
  auto& senders = service_->Senders();
  senders.AddSender(Dev(kAnn, 3), Dev(kAnnLID, 3));
  senders.AddSender(Dev(kBob, 0), Dev(kBobLID, 0));
  sidecar_->CloseIn();
  ASSERT_EQ(sidecar_->Wait(), 0);

  constexpr int kQueued = 40;
  std::set<std::string> ids;
  for (int i = 0; i < kQueued; i++) {
    auto st = senders.SendText(i % 2 ? Dev(kAnn, 3) : Dev(kBob, 0), kOwnPN.ToNonAD(),
                               "backlog " + std::to_string(i));
    ASSERT_TRUE(st.ok()) << st.error().Message();
    ids.insert(st->AttrGetter().OptionalString("id"));
  }
  const auto notifiedIDs = [&] {
    std::multiset<std::string> seen;
    while (auto line = NextMessageLine()) seen.insert(Member(*line, "id"));
    return seen;
  };

  Start({std::string("WHATSAPP_SIDECAR_TEST_KILL_AT=") + GetParam().at});
  const std::multiset<std::string> first = notifiedIDs();  // up to the kill, which ends the output
  ASSERT_EQ(sidecar_->Wait(), 128 + SIGKILL) << sidecar_->Err();
  {
    // Whatever the sidecar wrote before it died has been read by the service.
    auto conn = LatestConn();
    ASSERT_TRUE(conn);
    auto [ctx, cancel] = orvane::base::WithTimeout(orvane::base::Context(), std::chrono::seconds(30));
    ASSERT_FALSE(conn->WaitClosed(ctx));
    cancel();
  }
  std::set<std::string> unacked;
  for (const auto& s : senders.Stanzas()) {
    if (!s.Acknowledged) unacked.insert(s.ID);
  }
  ASSERT_FALSE(unacked.empty()) << "killed after the whole backlog";

  Start();
  std::multiset<std::string> second;
  while (second.size() < unacked.size()) {
    auto line = NextMessageLine();
    ASSERT_TRUE(line) << "notified again " << second.size() << " of " << unacked.size() << "\n"
                      << sidecar_->Err();
    second.insert(Member(*line, "id"));
  }
  for (const std::string& id : ids) {
    auto [ctx, cancel] = orvane::base::WithTimeout(orvane::base::Context(), std::chrono::seconds(30));
    EXPECT_TRUE(senders.WaitAcknowledged(ctx, id).ok()) << id;
    cancel();
    // Once per run at most; again after the restart exactly when it was not acknowledged before
    // the kill (at least once: a kill between a notification and its acknowledgement repeats it).
    EXPECT_LE(first.count(id), 1u) << id;
    EXPECT_EQ(second.count(id), unacked.count(id)) << id;
    EXPECT_EQ(first.count(id) + second.count(id) > 0, true) << id << " never notified";
  }
  // Each kept once, and read from the plaintexts kept before the kill: no sender was asked to
  // encrypt again.
  const std::string listed = sidecar_->Call(++id_, "messages", "{\"limit\":500}");
  for (int i = 0; i < kQueued; i++) {
    const std::string text = "\"backlog " + std::to_string(i) + "\"";
    const size_t at = listed.find(text);
    EXPECT_NE(at, std::string::npos) << text;
    EXPECT_EQ(listed.find(text, at + 1), std::string::npos) << text;
  }
  for (const auto& r : senders.Receipts()) EXPECT_NE(r.AttrGetter().OptionalString("type"), "retry");
}

INSTANTIATE_TEST_SUITE_P(KillPoints, BacklogKillE2E,
                         ::testing::Values(KillPoint{"AfterAnArchiveInsertBeforeTheCommit", "insert:5"},
                                           KillPoint{"AfterACommitBeforeItsNotifications", "commit:1"},
                                           KillPoint{"BetweenNotificationsAndAcknowledgements", "notify:7"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
