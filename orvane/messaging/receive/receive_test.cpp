// Receiving through a logged-in client: the scripted service's sending devices encrypt to it
// with their own Signal identities, and the test reads the events the client dispatched and the
// receipts and acks it sent back.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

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
using base::Error;
using base::Result;
using binary::Node;
using clientrig::MessagingRig;
using testservice::PeerSendOptions;
using types::JID;
using namespace clientrig::people;
using WAWebProtobufsE2E::Message;
using namespace std::chrono_literals;

// The events of the client that this test reads, in order, with a switch for making the
// message handler fail.
class Received {
 public:
  enum class Fail { None, ReturnFalse, Throw };

  explicit Received(core::ClientCore& c) {
    c.AddEventHandlerWithSuccessStatus([this](const events::Event& ev) {
      std::lock_guard lk(mu_);
      if (auto* m = events::As<events::Message>(ev)) {
        const Fail f = fail_;
        fail_ = Fail::None;
        if (f == Fail::Throw) throw std::runtime_error("handler crashed");
        if (f == Fail::ReturnFalse) return false;
        messages_.push_back(*m);
      } else if (auto* u = events::As<events::UndecryptableMessage>(ev)) {
        undecryptable_.push_back(*u);
      }
      cv_.notify_all();
      return true;
    });
  }

  // The next message event fails this way.
  void FailNext(Fail f) {
    std::lock_guard lk(mu_);
    fail_ = f;
  }

  // Waits for at least n message events and returns all of them.
  std::vector<events::Message> Messages(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, kBound, [&] { return messages_.size() >= n; });
    return messages_;
  }
  std::vector<events::UndecryptableMessage> Undecryptable(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, kBound, [&] { return undecryptable_.size() >= n; });
    return undecryptable_;
  }
  // Message events with this id so far.
  std::vector<events::Message> WithID(const std::string& id) {
    std::lock_guard lk(mu_);
    std::vector<events::Message> out;
    for (const auto& m : messages_)
      if (m.Info.ID == id) out.push_back(m);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Fail fail_ = Fail::None;                              // guarded by mu_
  std::vector<events::Message> messages_;               // guarded by mu_
  std::vector<events::UndecryptableMessage> undecryptable_;  // guarded by mu_
};

class ReceiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The own phone (device 0) only writes here, so the client's own device list is itself.
    rig.service->World().AddAccount({.PN = kOwnPN, .LID = kOwnLID, .Devices = {{7}}});
    rig.service->World().AddAccount({.PN = kBob, .LID = kBobLID});
    rig.service->World().AddGroup(
        {.JID = kGroup, .Subject = "Family", .Participants = {kOwnPN, kBob, kCarol}});
    senders().AddSender(Dev(kBob, 0), Dev(kBobLID, 0));
    senders().AddSender(Dev(kCarol, 0), Dev(kCarolLID, 0));
    senders().AddSender(Dev(kOwnPN, 0), Dev(kOwnLID, 0));
    Connect();
  }

  // The client stops dispatching before the records it dispatches into go away.
  void TearDown() override { rig.CloseClient(); }

  // Logged in, with the pre-keys on the service the first time.
  void Connect() {
    ASSERT_FALSE(rig.client->Connect());
    conn = rig.NextConn();
    ASSERT_TRUE(rig.events.Wait<events::Connected>(++connects));
    if (connects == 1) {
      auto [ctx, cancel] = base::WithTimeout(base::Context(), kBound);
      ASSERT_FALSE(rig.prekeys.PreKeysUploaded.Wait(ctx));
      cancel();
    }
  }
  int connects = 0;

  testservice::PeerSenders& senders() { return rig.service->Senders(); }

  // The ack or receipt that acknowledged stanza id.
  binary::Node AckOf(const std::string& id) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), kBound);
    auto n = senders().WaitAcknowledged(ctx, id);
    cancel();
    EXPECT_TRUE(n.ok()) << "no acknowledgement of " << id;
    return n.ok() ? *n : binary::Node();
  }

  binary::Node FromClient(const std::function<bool(const binary::Node&)>& pred) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), kBound);
    auto n = senders().WaitFromClient(ctx, pred);
    cancel();
    EXPECT_TRUE(n.ok()) << "the client sent no such node";
    return n.ok() ? *n : binary::Node();
  }

  static std::function<bool(const binary::Node&)> RetryReceiptFor(const std::string& id, int count) {
    return [id, count](const binary::Node& n) {
      return n.Tag == "receipt" && Attr(n, "type") == "retry" && Attr(n, "id") == id &&
             Attr(n.GetChildByTag("retry"), "count") == std::to_string(count);
    };
  }

  MessagingRig rig{true};
  Received received{*rig.client};
  std::shared_ptr<testservice::ServerConn> conn;
};

std::string EncType(const binary::Node& stanza, size_t i) {
  size_t seen = 0;
  for (const auto& c : stanza.GetChildren()) {
    if (c.Tag != "enc") continue;
    if (seen++ == i) return Attr(c, "type");
  }
  return "";
}

TEST_F(ReceiveTest, DirectMessagesBecomeEventsAndAreAcknowledgedWithReceipts) {
  const JID bob0 = Dev(kBob, 0);
  auto first = senders().SendText(bob0, kOwnPN, "hi there", {.PushName = "Bob"});
  ASSERT_TRUE(first.ok()) << first.error().Message();
  auto reply = senders().SendReply(bob0, kOwnPN, "and again", Attr(*first, "id"), bob0, "hi there");
  ASSERT_TRUE(reply.ok());
  auto reaction = senders().SendReaction(bob0, kOwnPN, Attr(*first, "id"), bob0, "👍");
  ASSERT_TRUE(reaction.ok());
  auto revoke = senders().SendRevoke(bob0, kOwnPN, Attr(*first, "id"));
  ASSERT_TRUE(revoke.ok());
  EXPECT_EQ(EncType(*first, 0), "pkmsg");
  EXPECT_EQ(EncType(*reply, 0), "pkmsg");  // no answer from the client yet, so still pre-key

  auto got = received.Messages(4);
  ASSERT_EQ(got.size(), 4u);
  const events::Message& m = got[0];
  EXPECT_EQ(m.Info.ID, Attr(*first, "id"));
  EXPECT_EQ(m.Info.Chat, kBob);
  EXPECT_EQ(m.Info.Sender, bob0);
  EXPECT_EQ(m.Info.SenderAlt, Dev(kBobLID, 0));
  EXPECT_FALSE(m.Info.IsFromMe);
  EXPECT_FALSE(m.Info.IsGroup);
  EXPECT_EQ(m.Info.PushName, "Bob");
  EXPECT_EQ(m.Info.Timestamp.time_since_epoch(), std::chrono::seconds(std::stoll(Attr(*first, "t"))));
  EXPECT_EQ(m.Message.conversation(), "hi there");
  EXPECT_EQ(got[1].Message.extendedtextmessage().contextinfo().stanzaid(), m.Info.ID);
  EXPECT_EQ(got[2].Message.reactionmessage().text(), "👍");
  EXPECT_EQ(got[3].Message.protocolmessage().type(), WAWebProtobufsE2E::ProtocolMessage::REVOKE);

  for (const auto* stanza : {&*first, &*reply, &*reaction, &*revoke}) {
    binary::Node r = AckOf(Attr(*stanza, "id"));
    EXPECT_EQ(r.Tag, "receipt");
    EXPECT_EQ(Attr(r, "to"), bob0.String());
    EXPECT_EQ(Attr(r, "type"), "inactive");
    EXPECT_EQ(Attr(r, "participant"), "");
  }
  // The LID the stanza named is remembered for the phone number.
  auto lid = rig.device->LIDs.Load()->GetLIDForPN(base::Context(), kBob);
  ASSERT_TRUE(lid.ok());
  EXPECT_EQ(*lid, kBobLID);

  // Once the client answered on the session, Bob's messages are plain msg.
  Message answer;
  answer.set_conversation("got it");
  auto sent = rig.sender.SendMessage(base::Context(), kBob, answer);
  ASSERT_TRUE(sent.ok()) << sent.error().Message();
  ASSERT_EQ(senders().FromClientMessages().size(), 1u);
  EXPECT_EQ(senders().FromClientMessages()[0].Message.conversation(), "got it");
  auto later = senders().SendText(bob0, kOwnPN, "later");
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(EncType(*later, 0), "msg");
  EXPECT_EQ(received.Messages(5).back().Message.conversation(), "later");
  EXPECT_EQ(AckOf(Attr(*later, "id")).Tag, "receipt");
}

TEST_F(ReceiveTest, GroupMessagesAfterTheDistributionAndFromTheOwnPhone) {
  const JID bob0 = Dev(kBob, 0);
  auto first = senders().SendText(bob0, kGroup, "hello group");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(EncType(*first, 0), "pkmsg");
  EXPECT_EQ(EncType(*first, 1), "skmsg");
  auto second = senders().SendText(bob0, kGroup, "second");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(EncType(*second, 0), "skmsg");
  auto own = senders().SendText(Dev(kOwnPN, 0), kBob, "sent from my phone");
  ASSERT_TRUE(own.ok()) << own.error().Message();

  auto got = received.Messages(4);
  ASSERT_EQ(got.size(), 4u);
  // The pairwise part carried only the sender key: an event without visible content first.
  EXPECT_TRUE(got[0].Message.has_senderkeydistributionmessage());
  EXPECT_FALSE(got[0].Message.has_conversation());
  EXPECT_EQ(got[1].Message.conversation(), "hello group");
  EXPECT_EQ(got[2].Message.conversation(), "second");
  for (int i : {1, 2}) {
    EXPECT_EQ(got[i].Info.Chat, kGroup);
    EXPECT_EQ(got[i].Info.Sender, bob0);
    EXPECT_TRUE(got[i].Info.IsGroup);
    EXPECT_FALSE(got[i].Info.IsFromMe);
  }
  const events::Message& mine = got[3];
  EXPECT_TRUE(mine.Info.IsFromMe);
  EXPECT_EQ(mine.Info.Chat, kBob);
  EXPECT_EQ(mine.Message.conversation(), "sent from my phone");
  ASSERT_TRUE(mine.Info.DeviceSentMeta.has_value());
  EXPECT_EQ(mine.Info.DeviceSentMeta->DestinationJID, kBob.String());
  EXPECT_TRUE(mine.RawMessage.has_devicesentmessage());

  for (const auto* stanza : {&*first, &*second}) {
    binary::Node r = AckOf(Attr(*stanza, "id"));
    EXPECT_EQ(r.Tag, "receipt");
    EXPECT_EQ(Attr(r, "to"), kGroup.String());
    EXPECT_EQ(Attr(r, "participant"), bob0.String());
    EXPECT_EQ(Attr(r, "type"), "inactive");
  }
  binary::Node r = AckOf(Attr(*own, "id"));
  EXPECT_EQ(Attr(r, "type"), "sender");
  EXPECT_EQ(Attr(r, "recipient"), kBob.String());
  // One receipt per stanza, the group stanza's two parts included.
  EXPECT_EQ(senders().Receipts().size(), 3u);
}

TEST_F(ReceiveTest, NewIdentityNoticedOnReceiptGetsTheGroupKeyOnTheNextSend) {
  rig.service->World().AddAccount({.PN = kCarol, .LID = kCarolLID});
  const JID lidGroup = J("120363000000000005@g.us");
  rig.service->World().AddGroup({.JID = lidGroup,
                                 .Subject = "Friends",
                                 .AddressingMode = "lid",
                                 .Participants = {kOwnPN, kBob, kCarol}});
  // Both write first: the client writes back on the sessions their messages started.
  for (const JID& from : {Dev(kBob, 0), Dev(kCarol, 0)}) {
    auto s = senders().SendText(from, kOwnPN, "hi");
    ASSERT_TRUE(s.ok()) << s.error().Message();
    AckOf(Attr(*s, "id"));
  }
  base::Context ctx;
  Message text;
  text.set_conversation("one");
  auto keyedBy = [&](const std::string& id) {
    std::set<std::string> keyed;
    for (const auto& m : senders().FromClientMessages()) {
      if (m.ID == id && m.Message.has_senderkeydistributionmessage()) keyed.insert(m.Device.User);
    }
    return keyed;
  };
  for (const JID& group : {kGroup, lidGroup}) {
    auto sent = rig.sender.SendMessage(ctx, group, text);
    ASSERT_TRUE(sent.ok()) << group.String() << ": " << sent.error().Message();
    ASSERT_EQ(keyedBy(sent->ID), (std::set<std::string>{kBob.User, kCarol.User})) << group.String();
  }

  // Bob's phone is installed anew and writes without any word from the service.
  senders().AddSender(Dev(kBob, 0), Dev(kBobLID, 0));
  auto again = senders().SendText(Dev(kBob, 0), kOwnPN, "new phone");
  ASSERT_TRUE(again.ok()) << again.error().Message();
  AckOf(Attr(*again, "id"));
  ASSERT_EQ(received.WithID(Attr(*again, "id")).size(), 1u);

  // Whether the group names members by number or by LID, the new install is given the key and
  // Carol, who holds it, is not.
  text.set_conversation("two");
  for (const JID& group : {kGroup, lidGroup}) {
    auto sent = rig.sender.SendMessage(ctx, group, text);
    ASSERT_TRUE(sent.ok()) << group.String() << ": " << sent.error().Message();
    EXPECT_EQ(keyedBy(sent->ID), std::set<std::string>{kBob.User}) << group.String();
  }
}

TEST_F(ReceiveTest, CorruptedStanzaIsRetriedAndArrivesOnce) {
  struct Case {
    const char* name;
    bool sessionFirst;  // an earlier message built the session, so the corrupted one is a msg
  };
  for (const Case& c : {Case{"first message", false}, Case{"later message", true}}) {
    SCOPED_TRACE(c.name);
    const JID from = c.sessionFirst ? Dev(kBob, 0) : Dev(kCarol, 0);
    size_t before = received.Messages(0).size();
    if (c.sessionFirst) {
      auto ok = senders().SendText(from, kOwnPN, "fine");
      ASSERT_TRUE(ok.ok());
      AckOf(Attr(*ok, "id"));
      before++;
    }
    auto bad = senders().SendText(from, kOwnPN, "garbled on the way", {.Corrupt = true});
    ASSERT_TRUE(bad.ok()) << bad.error().Message();
    const std::string id = Attr(*bad, "id");

    binary::Node retry = FromClient(RetryReceiptFor(id, 1));
    EXPECT_EQ(Attr(retry, "to"), from.String());
    EXPECT_FALSE(retry.GetOptionalChildByTag("keys").ok);  // the first retry carries no keys
    EXPECT_TRUE(retry.GetOptionalChildByTag("registration").ok);
    binary::Node ack = FromClient([&](const binary::Node& n) { return n.Tag == "ack" && Attr(n, "id") == id; });
    EXPECT_EQ(Attr(ack, "class"), "message");
    EXPECT_EQ(Attr(ack, "error"), "");

    auto got = received.Messages(before + 1);
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back().Message.conversation(), "garbled on the way");
    EXPECT_EQ(got.back().RetryCount, 1);
    auto undecryptable = received.Undecryptable(c.sessionFirst ? 2 : 1);
    EXPECT_EQ(undecryptable.back().Info.ID, id);
    EXPECT_FALSE(undecryptable.back().IsUnavailable);
    // The answer is acknowledged with a receipt, and the event came once.
    ASSERT_EQ(senders().RetryAnswers().size(), c.sessionFirst ? 2u : 1u);
    FromClient([&](const binary::Node& n) { return n.Tag == "receipt" && Attr(n, "id") == id; });
    EXPECT_EQ(received.WithID(id).size(), 1u);
  }
}

TEST_F(ReceiveTest, FailedHandlerWithholdsTheAcknowledgementAndRedeliveryIsHandled) {
  struct Case {
    const char* name;
    Received::Fail fail;
    bool buffer;
    bool redeliveredEvent;  // whether the redelivered stanza becomes an event again
  };
  const Case cases[] = {
      {"returns false, no buffer: the used-up key loses the message", Received::Fail::ReturnFalse, false, false},
      {"returns false, buffer", Received::Fail::ReturnFalse, true, true},
      {"throws, buffer", Received::Fail::Throw, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.receiver.EnableDecryptedEventBuffer.store(c.buffer);
    const JID bob0 = Dev(kBob, 0);
    received.FailNext(c.fail);
    auto msg = senders().SendText(bob0, kOwnPN, std::string("redeliver me: ") + c.name);
    ASSERT_TRUE(msg.ok());
    const std::string id = Attr(*msg, "id");
    ASSERT_TRUE(rig.log->WaitFor(log::Level::kWarn, "Handler for " + id + " failed"));
    EXPECT_TRUE(received.WithID(id).empty());
    // A later stanza is acknowledged while the failed one is not.
    auto later = senders().SendText(bob0, kOwnPN, "later");
    ASSERT_TRUE(later.ok());
    AckOf(Attr(*later, "id"));
    for (const auto& s : senders().Stanzas()) {
      if (s.ID == id) {
        EXPECT_FALSE(s.Acknowledged);
      }
    }

    rig.client->Disconnect();
    Connect();  // the service delivers what is unacknowledged again
    binary::Node ack = AckOf(id);
    EXPECT_EQ(ack.Tag, "receipt");
    EXPECT_EQ(received.WithID(id).size(), c.redeliveredEvent ? 1u : 0u);
    if (c.redeliveredEvent) {
      EXPECT_EQ(received.WithID(id)[0].Message.conversation(), std::string("redeliver me: ") + c.name);
    }
    if (c.buffer) {
      // Handled: the plaintext is gone from the buffer, so the same ciphertext once more is only
      // acknowledged.
      binary::Node again = *msg;
      again.Attrs.Set("id", id + "-again");
      ASSERT_FALSE(senders().SendRaw(again));
      EXPECT_EQ(AckOf(id + "-again").Tag, "receipt");
      EXPECT_TRUE(received.WithID(id + "-again").empty());
    }
  }
}

TEST_F(ReceiveTest, ABatchIsAcknowledgedAfterItsEndAndAFailedEndLeavesItToBeDeliveredAgain) {
  rig.receiver.EnableDecryptedEventBuffer.store(true);
  struct Batches {
    std::mutex mu;
    bool open = false;
    bool failNextEnd = true;
    std::vector<std::string> current, failed;
    std::vector<std::string> faults;
  };
  auto b = std::make_shared<Batches>();
  testservice::PeerSenders* service = &senders();
  rig.client->AddEventHandlerWithSuccessStatus([b, service](const events::Event& ev) {
    std::lock_guard lk(b->mu);
    if (events::As<events::MessageBatchBegin>(ev)) {
      if (b->open) b->faults.push_back("a batch began inside another");
      b->open = true;
      b->current.clear();
    } else if (auto* m = events::As<events::Message>(ev)) {
      if (!b->open) b->faults.push_back("message " + m->Info.ID + " outside a batch");
      b->current.push_back(m->Info.ID);
    } else if (events::As<events::MessageBatchEnd>(ev)) {
      b->open = false;
      for (const auto& s : service->Stanzas()) {
        for (const auto& id : b->current) {
          if (s.ID == id && s.Acknowledged)
            b->faults.push_back(id + " acknowledged before the end of its batch");
        }
      }
      if (b->failNextEnd && !b->current.empty()) {
        b->failNextEnd = false;
        b->failed = b->current;
        return false;
      }
    }
    return true;
  });

  // Queued while the client is away, and delivered together at its login.
  rig.client->Disconnect();
  const JID bob0 = Dev(kBob, 0);
  std::vector<std::string> ids;
  for (int i = 0; i < 6; i++) {
    auto msg = senders().SendText(bob0, kOwnPN, "queued " + std::to_string(i));
    ASSERT_TRUE(msg.ok());
    ids.push_back(Attr(*msg, "id"));
  }
  Connect();
  for (int i = 0; i < 500; i++) {
    {
      std::lock_guard lk(b->mu);
      if (!b->failed.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::vector<std::string> failed;
  {
    std::lock_guard lk(b->mu);
    failed = b->failed;
  }
  ASSERT_FALSE(failed.empty());
  for (const auto& id : ids) {
    if (std::find(failed.begin(), failed.end(), id) == failed.end()) AckOf(id);
  }
  for (const auto& s : senders().Stanzas()) {
    if (std::find(failed.begin(), failed.end(), s.ID) != failed.end()) {
      EXPECT_FALSE(s.Acknowledged) << s.ID;
    }
  }

  rig.client->Disconnect();
  Connect();
  for (const auto& id : ids) {
    EXPECT_EQ(AckOf(id).Tag, "receipt");
    const bool wasFailed = std::find(failed.begin(), failed.end(), id) != failed.end();
    // Handled again from the kept plaintext: the sender is not asked to encrypt again.
    EXPECT_EQ(received.WithID(id).size(), wasFailed ? 2u : 1u) << id;
  }
  for (const auto& r : senders().Receipts()) EXPECT_NE(Attr(r, "type"), "retry");
  std::lock_guard lk(b->mu);
  EXPECT_EQ(b->faults, std::vector<std::string>{});
}

TEST_F(ReceiveTest, ABacklogWithAGarbledStanzaHandlesEachOtherOnceInEachSendersOrder) {
  rig.receiver.EnableDecryptedEventBuffer.store(true);
  // Bob's session exists before the backlog; Carol's first messages start hers in it.
  auto warm = senders().SendText(Dev(kBob, 0), kOwnPN, "warm up");
  ASSERT_TRUE(warm.ok());
  AckOf(Attr(*warm, "id"));
  const size_t before = received.Messages(1).size();

  rig.client->Disconnect();
  struct Sent {
    JID from;
    std::string id, text;
  };
  std::vector<Sent> sent;
  std::string garbled;
  // More than one run of stanzas decrypted together, with the garbled one inside the first.
  for (int i = 0; i < 45; i++) {
    const JID from = i % 3 == 2 ? Dev(kCarol, 0) : Dev(kBob, 0);
    const std::string text = "backlog " + std::to_string(i);
    auto msg = senders().SendText(from, kOwnPN, text, {.Corrupt = i == 10});
    ASSERT_TRUE(msg.ok()) << msg.error().Message();
    sent.push_back({from, Attr(*msg, "id"), text});
    if (i == 10) garbled = sent.back().id;
  }
  Connect();
  for (const Sent& s : sent) EXPECT_EQ(AckOf(s.id).Tag, s.id == garbled ? "ack" : "receipt") << s.text;
  const auto got = received.Messages(before + sent.size());
  ASSERT_EQ(got.size(), before + sent.size());
  for (const Sent& s : sent) EXPECT_EQ(received.WithID(s.id).size(), 1u) << s.text;
  // Each sender's messages arrive in the order sent; the garbled one comes with its answer.
  for (const JID& from : {Dev(kBob, 0), Dev(kCarol, 0)}) {
    std::vector<std::string> want, seen;
    for (const Sent& s : sent)
      if (s.from == from && s.id != garbled) want.push_back(s.text);
    for (size_t i = before; i < got.size(); i++)
      if (got[i].Info.Sender.User == from.User && got[i].Info.ID != garbled)
        seen.push_back(got[i].Message.conversation());
    EXPECT_EQ(seen, want) << from.String();
  }
  FromClient(RetryReceiptFor(garbled, 1));
  for (const auto& r : senders().Receipts())
    if (Attr(r, "type") == "retry") EXPECT_EQ(Attr(r, "id"), garbled);
}

TEST_F(ReceiveTest, RedeliveryAfterTheSendersLIDBecameKnownIsHandledOnce) {
  rig.receiver.EnableDecryptedEventBuffer.store(true);
  const JID bob0 = Dev(kBob, 0);
  // The client does not know Bob's LID yet, and the stanza does not name it.
  received.FailNext(Received::Fail::ReturnFalse);
  auto msg = senders().SendText(bob0, kOwnPN, "before the LID", {.NoAltAddress = true});
  ASSERT_TRUE(msg.ok());
  const std::string id = Attr(*msg, "id");
  ASSERT_TRUE(rig.log->WaitFor(log::Level::kWarn, "Handler for " + id + " failed"));
  ASSERT_FALSE(rig.device->LIDs.Load()->PutLIDMapping(base::Context(), kBobLID, kBob));

  rig.client->Disconnect();
  Connect();  // the same stanza again, now decrypted on the LID's session
  EXPECT_EQ(AckOf(id).Tag, "receipt");
  const auto got = received.WithID(id);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Message.conversation(), "before the LID");

  binary::Node again = *msg;
  again.Attrs.Set("id", id + "-again");
  ASSERT_FALSE(senders().SendRaw(again));
  EXPECT_EQ(AckOf(id + "-again").Tag, "receipt");
  EXPECT_TRUE(received.WithID(id + "-again").empty()) << "handled, so a copy is only acknowledged";
}

TEST_F(ReceiveTest, HostileStanzasGetTheirAnswerAndLeaveOtherSessionsAlone) {
  // Bob's session exists before the hostile stanzas; it must still work after them.
  auto warm = senders().SendText(Dev(kBob, 0), kOwnPN, "warm up");
  ASSERT_TRUE(warm.ok());
  AckOf(Attr(*warm, "id"));
  const JID carol0 = Dev(kCarol, 0);
  auto warmCarol = senders().SendText(carol0, kOwnPN, "carol warm up");
  ASSERT_TRUE(warmCarol.ok());
  AckOf(Attr(*warmCarol, "id"));

  auto garbage = [](const std::string& id, binary::AttrMap encAttrs, std::string bytes) {
    return binary::Node("message",
                        {{"from", Dev(kCarol, 0)}, {"id", id}, {"t", static_cast<int64_t>(clientrig::kNow)},
                         {"type", "text"}},
                        binary::MakeNodes(binary::Node("enc", std::move(encAttrs), binary::Bytes(std::move(bytes)))));
  };
  struct Case {
    std::string name;
    std::function<base::Error(const std::string& id)> send;
    std::string answer;  // "receipt", "retry" (retry receipt and ack), or "ack:<code>"
    std::string logLine;  // a warning that must have been logged; empty: none checked
  };
  const std::vector<Case> cases = {
      {"missing t",
       [&](const std::string& id) {
         return senders().SendRaw(binary::Node("message", {{"from", carol0}, {"id", id}, {"type", "text"}},
                                               binary::MakeNodes(binary::Node("enc", {{"v", 2}, {"type", "msg"}}))));
       },
       "ack:487", ""},
      {"no enc child",
       [&](const std::string& id) {
         return senders().SendRaw(binary::Node(
             "message", {{"from", carol0}, {"id", id}, {"t", static_cast<int64_t>(clientrig::kNow)}, {"type", "text"}},
             binary::MakeNodes(binary::Node("other"))));
       },
       "ack:488", ""},
      {"unknown enc type",
       [&](const std::string& id) { return senders().SendRaw(garbage(id, {{"v", 2}, {"type", "frob"}}, "x")); },
       "receipt", "Unhandled encrypted message (type frob) from 5511888880003@s.whatsapp.net"},
      {"group part outside a group",
       [&](const std::string& id) { return senders().SendRaw(garbage(id, {{"v", 2}, {"type", "skmsg"}}, "x")); },
       "receipt", "Unhandled encrypted message (type skmsg) from 5511888880003@s.whatsapp.net"},
      {"garbage ciphertext",
       [&](const std::string& id) { return senders().SendRaw(garbage(id, {{"v", 2}, {"type", "msg"}}, "\x01garbage")); },
       "retry", ""},
      {"garbage pre-key ciphertext",
       [&](const std::string& id) { return senders().SendRaw(garbage(id, {{"v", 2}, {"type", "pkmsg"}}, "\x33zz")); },
       "retry", ""},
      {"huge retry count",
       [&](const std::string& id) {
         return senders().SendRaw(garbage(id, {{"v", 2}, {"type", "msg"}, {"count", 2000000000}}, "\x01garbage"));
       },
       "ack:0", ""},
      {"bad padding",
       [&](const std::string& id) {
         return senders()
             .SendText(carol0, kOwnPN, "", {.ID = id, .AnswerRetries = false, .RawPlaintext = std::string("abc\x09", 4)})
             .error();
       },
       "retry", ""},
      {"unparsable protobuf",
       [&](const std::string& id) {
         return senders().SendText(carol0, kOwnPN, "", {.ID = id, .RawPlaintext = std::string("\xff\xff\xff\x01", 4)}).error();
       },
       "ack:491", ""},
      {"unknown version",
       [&](const std::string& id) { return senders().SendText(carol0, kOwnPN, "v5", {.ID = id, .Version = 5}).error(); },
       "receipt", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "HOSTILE" + std::to_string(++n);
    ASSERT_FALSE(c.send(id));
    if (c.answer == "receipt") {
      binary::Node r = AckOf(id);
      EXPECT_EQ(r.Tag, "receipt");
    } else if (c.answer == "retry") {
      FromClient(RetryReceiptFor(id, 1));
      binary::Node ack = AckOf(id);
      EXPECT_EQ(ack.Tag, "ack");
      EXPECT_EQ(Attr(ack, "error"), "");
    } else {
      binary::Node ack = AckOf(id);
      EXPECT_EQ(ack.Tag, "ack");
      EXPECT_EQ(Attr(ack, "class"), "message");
      const std::string code = c.answer.substr(4);
      EXPECT_EQ(Attr(ack, "error"), code == "0" ? "" : code);
    }
    if (!c.logLine.empty()) {
      EXPECT_TRUE(rig.log->WaitFor(log::Level::kWarn, c.logLine));
    }
    EXPECT_TRUE(received.WithID(id).empty());
  }
  EXPECT_TRUE(rig.log->Has(log::Level::kWarn, "Not sending any more retry receipts for HOSTILE7"));
  EXPECT_TRUE(rig.log->Has(log::Level::kWarn, "Unknown version 5 in decrypted message from 5511888880003@s.whatsapp.net"));

  // The connection and both sessions still carry messages.
  auto after = senders().SendText(Dev(kBob, 0), kOwnPN, "still here");
  ASSERT_TRUE(after.ok());
  auto afterCarol = senders().SendText(carol0, kOwnPN, "carol still here");
  ASSERT_TRUE(afterCarol.ok());
  EXPECT_EQ(AckOf(Attr(*after, "id")).Tag, "receipt");
  EXPECT_EQ(AckOf(Attr(*afterCarol, "id")).Tag, "receipt");
  EXPECT_EQ(received.WithID(Attr(*after, "id")).size(), 1u);
  EXPECT_EQ(received.WithID(Attr(*afterCarol, "id")).size(), 1u);
}

TEST_F(ReceiveTest, UnknownSenderKeyAndUnavailableStanzasAreUnavailable) {
  auto noKey = senders().SendText(Dev(kCarol, 0), kGroup, "you lack my key", {.SkipDistribution = true});
  ASSERT_TRUE(noKey.ok()) << noKey.error().Message();
  const std::string id = Attr(*noKey, "id");
  binary::Node retry = FromClient(RetryReceiptFor(id, 1));
  // An unavailable sender key makes even the first retry carry this device's keys.
  auto keys = retry.GetOptionalChildByTag("keys");
  ASSERT_TRUE(keys.ok);
  std::vector<std::string> tags;
  for (const auto& k : keys.node.GetChildren()) tags.emplace_back(k.Tag.view());
  EXPECT_EQ(tags, (std::vector<std::string>{"type", "identity", "key", "skey", "device-identity"}));
  EXPECT_EQ(Attr(retry, "participant"), Dev(kCarol, 0).String());
  // The answer carries the key and the content pairwise.
  auto got = received.Messages(1);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().Message.conversation(), "you lack my key");

  auto unavailable = senders().SendUnavailable(Dev(kBob, 0), kOwnPN, "view_once");
  ASSERT_TRUE(unavailable.ok());
  binary::Node ack = AckOf(Attr(*unavailable, "id"));
  EXPECT_EQ(ack.Tag, "ack");
  auto und = received.Undecryptable(2);
  ASSERT_EQ(und.size(), 2u);
  EXPECT_TRUE(und[0].IsUnavailable);
  EXPECT_TRUE(und[1].IsUnavailable);
  EXPECT_EQ(und[1].UnavailableType, "view_once");
}

TEST_F(ReceiveTest, RetryReceiptsCountUpToFourAndCarryKeysFromTheSecond) {
  // The same undecryptable stanza, delivered again and again (its id is unknown to the sender,
  // so nobody answers).
  binary::Node stanza("message",
                      {{"from", Dev(kCarol, 0)}, {"id", "RETRIED1"}, {"t", static_cast<int64_t>(clientrig::kNow)},
                       {"type", "text"}},
                      binary::MakeNodes(binary::Node("enc", {{"v", 2}, {"type", "msg"}}, binary::Bytes("\x01junk"))));
  for (int count = 1; count <= 5; count++) {
    SCOPED_TRACE(count);
    ASSERT_FALSE(senders().SendRaw(stanza));
    if (count <= 4) {
      binary::Node retry = FromClient(RetryReceiptFor("RETRIED1", count));
      EXPECT_EQ(retry.GetOptionalChildByTag("keys").ok, count > 1);
    } else {
      ASSERT_TRUE(rig.log->WaitFor(log::Level::kWarn, "Not sending any more retry receipts for RETRIED1"));
    }
  }
}

}  // namespace
}  // namespace orvane::messaging
