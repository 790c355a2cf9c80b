// Sending through a logged-in client to the scripted service, whose accounts' devices are real
// Signal peers: what each device ends up reading, the stanzas, the acknowledgement, sender keys,
// failures, and sessions advanced by sending and receiving at once.
#include <gtest/gtest.h>
#include <signal/protocol.h>
#include <signal/session_cipher.h>
#include <signal/signal_protocol.h>

#include <set>
#include <thread>

#include "orvane/messaging/send/send.hpp"

#include "orvane/binary/attrs.hpp"
#include "orvane/core/clientrig_test.hpp"
#include "orvane/core/errors.hpp"
#include "orvane/store/signalstore.hpp"
#include "orvane/util/keys/signal_context.hpp"
#include "test/testservice/peer.hpp"
#include "test/testservice/world.hpp"

namespace orvane::messaging {
namespace {

using base::Error;
using base::Result;
using binary::Node;
using core::ErrBroadcastListUnsupported;
using core::ErrInvalidInlineBotID;
using core::ErrMessageTimedOut;
using core::ErrNoSession;
using core::ErrRecipientADJID;
using core::ErrServerReturnedError;
using core::ErrUnknownServer;
using clientrig::J;
using clientrig::Dev;
using clientrig::Attr;
using clientrig::Rig;
using testservice::AckPlan;
using testservice::Delivery;
using types::JID;
using namespace clientrig::people;
using WAWebProtobufsE2E::Message;
using namespace std::chrono_literals;

// The rig with the sender and the components it sends through on its core.
struct SendRig : Rig {
  explicit SendRig(bool scripted) : Rig(scripted) {}
  prekeys::PreKeys& prekeys = Add<prekeys::PreKeys>(*client);
  directory::PrivacyTokens& tokens = Add<directory::PrivacyTokens>(*client);
  directory::Users& users = Add<directory::Users>(*client, tokens);
  groups::Groups& groups = Add<groups::Groups>(*client);
  Sessions& sessions = Add<Sessions>(*client);
  Sender& sender = Add<Sender>(*client, sessions, prekeys, users, tokens, groups);
};

Message Text(const std::string& text) {
  Message m;
  m.set_conversation(text);
  return m;
}

bool IsMessage(const binary::Node& n) { return n.Tag == "message"; }

std::vector<std::string> Tags(const binary::Node& n) {
  std::vector<std::string> out;
  for (const auto& c : n.GetChildren()) out.emplace_back(c.Tag.view());
  return out;
}

std::vector<std::string> ToJIDs(const binary::Node& msg) {
  std::vector<std::string> out;
  auto parts = msg.GetOptionalChildByTag("participants");
  if (!parts.ok) return out;
  for (const auto& to : parts.node.GetChildren())
    out.push_back(to.AttrGetter().OptionalJIDOrEmpty("jid").String());
  std::sort(out.begin(), out.end());
  return out;
}

// The receiving side's part of a session update, as decryption will do it: under the session
// lock, straight on the device store.
Result<std::string> DecryptAsReceiver(SendRig& rig, const JID& from, const testservice::PeerCiphertext& ct) {
  base::MutexLock lk(rig.sessions.Lock());
  store::SignalStore signal(*rig.device, base::Context());
  const std::string name = from.SignalAddressUser();
  signal_protocol_address addr{name.c_str(), name.size(), static_cast<int32_t>(from.Device)};
  std::lock_guard<std::recursive_mutex> g(keys::SignalMutex());
  session_cipher* cipher = nullptr;
  int rc = session_cipher_create(&cipher, signal.Get(), &addr, keys::SignalContext());
  if (rc < 0) return signal.Wrap(rc);
  signal_message* msg = nullptr;
  rc = signal_message_deserialize(&msg, reinterpret_cast<const uint8_t*>(ct.Bytes.data()), ct.Bytes.size(),
                                  keys::SignalContext());
  signal_buffer* out = nullptr;
  if (rc >= 0) {
    rc = session_cipher_decrypt_signal_message(cipher, msg, nullptr, &out);
    SIGNAL_UNREF(msg);
  }
  session_cipher_free(cipher);
  if (rc < 0) return signal.Wrap(rc);
  std::string plain(reinterpret_cast<const char*>(signal_buffer_data(out)), signal_buffer_len(out));
  signal_buffer_free(out);
  return unpadMessage(std::move(plain), 2);
}

class SendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.service->AddPeerAccount({.PN = kOwnPN, .LID = kOwnLID, .Devices = {{0}, {7}}});
    rig.service->AddPeerAccount({.PN = kAnn, .LID = kAnnLID, .Devices = {{0}, {3}, {4}}});
    rig.service->AddPeerAccount({.PN = kBob, .LID = kBobLID, .Devices = {{0}}});
    rig.service->World().AddGroup(
        {.JID = kGroup, .Subject = "Family", .AddressingMode = "lid", .Participants = {kOwnPN, kAnn, kBob}});
    ASSERT_FALSE(rig.client->Connect());
    conn = rig.NextConn();
    ASSERT_TRUE(rig.events.Wait<events::Connected>());
  }

  testservice::Peers& peers() { return rig.service->Peers(); }

  // The deliveries of message id to a device.
  std::vector<Delivery> Got(const JID& device, const std::string& id) {
    std::vector<Delivery> out;
    for (auto& d : peers().DeliveriesTo(device))
      if (d.ID == id) out.push_back(std::move(d));
    return out;
  }

  // The one delivery of id to a device that carries content, checked to have been read.
  Message Shown(const JID& device, const std::string& id) {
    for (const Delivery& d : Got(device, id)) {
      EXPECT_EQ(d.Error, "") << device.String();
      if (d.Message && !d.Message->has_senderkeydistributionmessage()) return *d.Message;
    }
    ADD_FAILURE() << "nothing shown on " << device.String() << " for " << id;
    return Message();
  }

  binary::Node NextMessageStanza() { return rig.WaitNode(*conn, IsMessage); }

  Result<SendResponse> Send(const JID& to, const Message& m, std::vector<SendRequestExtra> extra = {}) {
    return rig.sender.SendMessage(ctx, to, m, extra);
  }

  SendRig rig{true};
  std::shared_ptr<testservice::ServerConn> conn;
  base::Context ctx;
};

TEST_F(SendTest, DirectMessageReachesEveryDeviceOfThePeerAndTheOwnOtherDevice) {
  peers().PlanAcks({AckPlan{.PHash = std::nullopt, .ServerID = 77}});
  auto resp = Send(kAnn, Text("see you at 8"));
  ASSERT_TRUE(resp.ok()) << resp.error().Message();

  for (uint16_t d : {0, 3, 4}) {
    EXPECT_EQ(Shown(Dev(kAnnLID, d), resp->ID).conversation(), "see you at 8") << d;
    EXPECT_EQ(Got(Dev(kAnnLID, d), resp->ID)[0].EncType, "pkmsg");
  }
  const Message own = Shown(Dev(kOwnLID, 0), resp->ID);
  ASSERT_TRUE(own.has_devicesentmessage());
  EXPECT_EQ(own.devicesentmessage().destinationjid(), kAnnLID.String());
  EXPECT_EQ(own.devicesentmessage().message().conversation(), "see you at 8");
  EXPECT_TRUE(Got(Dev(kOwnLID, 7), resp->ID).empty()) << "the sending device never gets a copy";

  const auto acks = peers().Acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(resp->ID.size(), 22u);
  EXPECT_EQ(resp->ID.substr(0, 4), "3EB0");
  EXPECT_EQ(resp->ServerID, 77);
  EXPECT_EQ(resp->Timestamp, acks[0].AttrGetter().OptionalUnixTime("t"));
  EXPECT_NE(resp->Timestamp, events::Time{});
  EXPECT_EQ(resp->Chat, kAnnLID);
  EXPECT_EQ(resp->Sender, rig.paired.LID);

  const binary::Node stanza = NextMessageStanza();
  EXPECT_EQ(Attr(stanza, "id"), resp->ID);
  EXPECT_EQ(Attr(stanza, "to"), kAnnLID.String());
  EXPECT_EQ(Attr(stanza, "peer_recipient_pn"), kAnn.String());
  EXPECT_EQ(Attr(stanza, "type"), "text");
  EXPECT_EQ(ToJIDs(stanza), (std::vector<std::string>{"100000000000001@lid", "200000000000001:3@lid",
                                                      "200000000000001:4@lid", "200000000000001@lid"}));
  EXPECT_TRUE(stanza.GetOptionalChildByTag("device-identity").ok);

  // Until a device has answered, its session is still the one the bundle started, so it keeps
  // getting pre-key messages; once it has, plain ones, and a stanza of only those carries no
  // identity.
  auto pending = Send(kAnn, Text("or 9?"));
  ASSERT_TRUE(pending.ok()) << pending.error().Message();
  EXPECT_EQ(Shown(Dev(kAnnLID, 3), pending->ID).conversation(), "or 9?");
  EXPECT_EQ(Got(Dev(kAnnLID, 3), pending->ID)[0].EncType, "pkmsg");
  const binary::Node pendingStanza = NextMessageStanza();
  EXPECT_TRUE(pendingStanza.GetOptionalChildByTag("device-identity").ok);
  for (const JID& d : {Dev(kAnnLID, 0), Dev(kAnnLID, 3), Dev(kAnnLID, 4), Dev(kOwnLID, 0)}) {
    auto reply = peers().EncryptTo(d, rig.paired.LID, "ok");
    ASSERT_TRUE(reply.ok()) << reply.error().Message();
    auto read = DecryptAsReceiver(rig, d, *reply);
    ASSERT_TRUE(read.ok()) << read.error().Message();
  }
  auto settled = Send(kAnn, Text("9 it is"));
  ASSERT_TRUE(settled.ok()) << settled.error().Message();
  EXPECT_EQ(Shown(Dev(kAnnLID, 3), settled->ID).conversation(), "9 it is");
  EXPECT_EQ(Got(Dev(kAnnLID, 3), settled->ID)[0].EncType, "msg");
  const binary::Node last = NextMessageStanza();
  EXPECT_FALSE(last.GetOptionalChildByTag("device-identity").ok);
  EXPECT_EQ(Attr(last, "to"), kAnnLID.String());
}

TEST_F(SendTest, StanzaAttributesFollowTheMessageKind) {
  struct Case {
    std::string name;
    Message msg;
    std::string type, edit, decryptFail, mediaType;
  };
  Message voice;
  voice.mutable_audiomessage()->set_ptt(true);
  Message link;
  link.mutable_extendedtextmessage()->set_text("https://example.org");
  link.mutable_extendedtextmessage()->set_title("Example");
  const std::vector<Case> cases = {
      {"reaction", rig.sender.BuildReaction(kAnnLID, kAnnLID, "3EB0AAA", "👍"), "reaction", "", "hide", ""},
      {"reaction removal", rig.sender.BuildReaction(kAnnLID, kAnnLID, "3EB0AAA", ""), "reaction", "7",
       "hide", ""},
      {"own revoke", rig.sender.BuildRevoke(kAnnLID, rig.paired.LID, "3EB0BBB"), "text", "7", "hide", ""},
      {"voice note", voice, "media", "", "", "ptt"},
      {"link", link, "media", "", "", "url"},
      {"text", Text("plain"), "text", "", "", ""},
  };
  for (const Case& c : cases) {
    auto resp = Send(kAnn, c.msg);
    ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.error().Message();
    const binary::Node stanza = NextMessageStanza();
    EXPECT_EQ(Attr(stanza, "type"), c.type) << c.name;
    EXPECT_EQ(Attr(stanza, "edit"), c.edit) << c.name;
    for (const auto& to : stanza.GetChildByTag("participants").GetChildren()) {
      const binary::Node enc = to.GetChildByTag("enc");
      EXPECT_EQ(Attr(enc, "decrypt-fail"), c.decryptFail) << c.name;
      EXPECT_EQ(Attr(enc, "mediatype"), c.mediaType) << c.name;
    }
    // The peer reads it in its own form.
    Message shown = Shown(Dev(kAnnLID, 0), resp->ID);
    EXPECT_EQ(shown.SerializeAsString(), c.msg.SerializeAsString()) << c.name;
  }
}

TEST_F(SendTest, ReactionAndRevokeReachThePeerInTheirForms) {
  auto sent = Send(kAnn, Text("typo"));
  ASSERT_TRUE(sent.ok()) << sent.error().Message();
  auto react = Send(kAnn, rig.sender.BuildReaction(kAnn, rig.paired.LID, sent->ID, "❤"));
  ASSERT_TRUE(react.ok()) << react.error().Message();
  auto revoke = Send(kAnn, rig.sender.BuildRevoke(kAnn, rig.paired.LID, sent->ID));
  ASSERT_TRUE(revoke.ok()) << revoke.error().Message();

  const Message r = Shown(Dev(kAnnLID, 0), react->ID);
  EXPECT_EQ(r.reactionmessage().text(), "❤");
  EXPECT_EQ(r.reactionmessage().key().id(), sent->ID);
  EXPECT_TRUE(r.reactionmessage().key().fromme());
  EXPECT_FALSE(r.reactionmessage().key().has_participant());
  EXPECT_EQ(r.reactionmessage().sendertimestampms(), clientrig::kNow * 1000);
  const Message v = Shown(Dev(kAnnLID, 4), revoke->ID);
  ASSERT_TRUE(v.protocolmessage().has_type());
  EXPECT_EQ(v.protocolmessage().type(), WAWebProtobufsE2E::ProtocolMessage::REVOKE);
  EXPECT_EQ(v.protocolmessage().key().id(), sent->ID);
  EXPECT_TRUE(v.protocolmessage().key().fromme());
}

TEST_F(SendTest, GroupSendUsesSenderKeysWithTheDistributionOnlyWhereNeeded) {
  auto first = Send(kGroup, Text("dinner?"));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  const binary::Node s1 = NextMessageStanza();
  EXPECT_EQ(Attr(s1, "addressing_mode"), "lid");
  EXPECT_EQ(Attr(s1, "phash"), peers().ExpectedPHash(kGroup, kOwnLID));
  EXPECT_EQ(ToJIDs(s1),
            (std::vector<std::string>{"100000000000001@lid", "200000000000001:3@lid", "200000000000001:4@lid",
                                      "200000000000001@lid", "200000000000002@lid"}));
  const std::vector<JID> members = {Dev(kOwnLID, 0), Dev(kAnnLID, 0), Dev(kAnnLID, 3), Dev(kAnnLID, 4),
                                    Dev(kBobLID, 0)};
  for (const JID& d : members) {
    EXPECT_EQ(Shown(d, first->ID).conversation(), "dinner?") << d.String();
    bool distributed = false;
    for (const Delivery& dl : Got(d, first->ID)) {
      distributed = distributed || (dl.Message && dl.Message->has_senderkeydistributionmessage());
      if (dl.EncType == "skmsg") continue;
      EXPECT_FALSE(dl.Message->has_conversation()) << "the pairwise part carries only the key";
    }
    EXPECT_TRUE(distributed) << d.String();
  }
  EXPECT_EQ(first->Chat, kGroup);
  EXPECT_EQ(first->Sender, rig.paired.LID);

  auto second = Send(kGroup, Text("at 8"));
  ASSERT_TRUE(second.ok()) << second.error().Message();
  const binary::Node s2 = NextMessageStanza();
  EXPECT_EQ(Tags(s2), std::vector<std::string>{"enc"});
  for (const JID& d : members) {
    EXPECT_EQ(Shown(d, second->ID).conversation(), "at 8") << d.String();
    EXPECT_EQ(Got(d, second->ID).size(), 1u) << d.String();
  }

  // A device added later: the service's hash shows the change; the next send finds the device
  // and hands it the key, and only it.
  rig.service->AddPeerDevice(kBob, 9);
  auto third = Send(kGroup, Text("who else?"));
  ASSERT_TRUE(third.ok()) << third.error().Message();
  for (const Delivery& d : Got(Dev(kBobLID, 9), third->ID)) {
    EXPECT_FALSE(d.Message) << "a device without the key cannot read the group message";
  }
  EXPECT_TRUE(rig.log->WaitFor(
      log::Level::kWarn,
      fmt::format("Server returned different participant list hash "
                  "({} != {}) when sending to {}. Some devices may "
                  "not have received the message.",
                  peers().ExpectedPHash(kGroup, kOwnLID), Attr(NextMessageStanza(), "phash"), kGroup)));
  auto fourth = Send(kGroup, Text("Bob's tablet"));
  ASSERT_TRUE(fourth.ok()) << fourth.error().Message();
  const binary::Node s4 = NextMessageStanza();
  EXPECT_EQ(ToJIDs(s4), std::vector<std::string>{"200000000000002:9@lid"});
  EXPECT_EQ(Attr(s4, "phash"), peers().ExpectedPHash(kGroup, kOwnLID));
  for (const JID& d : members) EXPECT_EQ(Shown(d, fourth->ID).conversation(), "Bob's tablet") << d.String();
  EXPECT_EQ(Shown(Dev(kBobLID, 9), fourth->ID).conversation(), "Bob's tablet");
}

TEST_F(SendTest, PhoneNumberGroupListsDevicesByNumberButEncryptsOnTheirLIDSessions) {
  const JID pnGroup = J("120363000000000002@g.us");
  rig.service->World().AddGroup(
      {.JID = pnGroup, .Subject = "Work", .AddressingMode = "pn", .Participants = {kOwnPN, kAnn, kBob}});
  auto resp = Send(pnGroup, Text("standup"));
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  const binary::Node stanza = NextMessageStanza();
  EXPECT_EQ(Attr(stanza, "addressing_mode"), "");
  EXPECT_EQ(ToJIDs(stanza),
            (std::vector<std::string>{"5511888880001:3@s.whatsapp.net", "5511888880001:4@s.whatsapp.net",
                                      "5511888880001@s.whatsapp.net", "5511888880002@s.whatsapp.net",
                                      "5511999990000@s.whatsapp.net"}));
  EXPECT_EQ(resp->Sender, rig.paired.ID);
  for (const JID& d : {Dev(kAnn, 0), Dev(kAnn, 3), Dev(kAnn, 4), Dev(kBob, 0), Dev(kOwnPN, 0)}) {
    EXPECT_EQ(Shown(d, resp->ID).conversation(), "standup") << d.String();
  }
  auto sessions = rig.device->Sessions.Load();
  for (const char* address : {"200000000000001_1:3", "200000000000002_1:0"}) {
    auto has = sessions->HasSession(ctx, address);
    ASSERT_TRUE(has.ok());
    EXPECT_TRUE(*has) << address;
  }
  for (const char* address : {"5511888880001:3", "5511888880002:0"}) {
    auto has = sessions->HasSession(ctx, address);
    ASSERT_TRUE(has.ok());
    EXPECT_FALSE(*has) << address;
  }
}

TEST_F(SendTest, DeviceWithoutABundleIsLeftOutAndTheRestStillGetTheMessage) {
  // Listed by the service but never published keys.
  ASSERT_TRUE(rig.service->World().AddAccountDevice(kAnn, testservice::WorldDevice{6}));
  auto resp = Send(kAnn, Text("partial"));
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  const binary::Node stanza = NextMessageStanza();
  EXPECT_EQ(ToJIDs(stanza), (std::vector<std::string>{"100000000000001@lid", "200000000000001:3@lid",
                                                      "200000000000001:4@lid", "200000000000001@lid"}));
  EXPECT_TRUE(
      rig.log->Has(log::Level::kWarn,
                   fmt::format("Failed to encrypt {} for 200000000000001:6@lid: {} with 200000000000001_1:6",
                               resp->ID, ErrNoSession)));
  EXPECT_EQ(Shown(Dev(kAnnLID, 4), resp->ID).conversation(), "partial");
}

TEST_F(SendTest, SendThatNoRecipientDeviceCanReadFailsBeforeAnythingGoesOut) {
  // Listed by the service, but none of her devices has keys to fetch.
  rig.service->World().AddAccount({.PN = kCarol, .LID = kCarolLID, .Devices = {{0}, {2}}});
  const JID lonely = J("120363000000000002@g.us");
  rig.service->World().AddGroup({.JID = lonely, .AddressingMode = "lid", .Participants = {kOwnPN, kCarol}});
  struct Case {
    JID to;
    std::string error;
  };
  const std::vector<Case> cases = {
      {kCarol, "no recipient device can be written to: 5511888880003@s.whatsapp.net"},
      {lonely, "no recipient device can be written to: 120363000000000002@g.us"},
  };
  for (const Case& c : cases) {
    auto r = Send(c.to, Text("anyone?"));
    ASSERT_FALSE(r.ok()) << c.to.String();
    EXPECT_TRUE(base::Is(r.error(), ErrNoRecipientDevice));
    EXPECT_EQ(r.error().Message(), c.error);
  }
  EXPECT_TRUE(peers().Deliveries().empty()) << "not even the own other device got one";
  auto ok = Send(kBob, Text("fine"));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(Attr(NextMessageStanza(), "id"), ok->ID) << "no stanza went out before it";
}

TEST_F(SendTest, SendWhoseNewSessionsCannotBeStoredFailsBeforeAnythingGoesOut) {
  // Bob's sessions come from his bundle, and the identity key it carries is stored with them.
  for (const char* table : {"orvane_identity_keys", "orvane_sessions"}) {
    SCOPED_TRACE(table);
    ASSERT_TRUE(rig.container->DB()
                    .Exec(ctx, fmt::format("CREATE TRIGGER refuse BEFORE INSERT ON {} BEGIN SELECT "
                                           "RAISE(ABORT, 'disk full'); END",
                                           table))
                    .ok());
    auto r = Send(kBob, Text("lost?"));
    ASSERT_TRUE(rig.container->DB().Exec(ctx, "DROP TRIGGER refuse").ok());
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find(
                  "failed to save cached sessions: failed to store cached sessions: disk full"),
              std::string::npos)
        << r.error().Message();
    EXPECT_TRUE(peers().Deliveries().empty());
  }
  auto ok = Send(kBob, Text("fine"));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(Attr(NextMessageStanza(), "id"), ok->ID) << "no stanza went out before it";
  EXPECT_EQ(Shown(Dev(kBobLID, 0), ok->ID).conversation(), "fine");
}

TEST_F(SendTest, SenderKeyCountsAsHeldOnlyAfterTheServerAcceptedTheSend) {
  peers().PlanAcks({AckPlan{.Error = 479, .PHash = std::nullopt}});
  auto rejected = Send(kGroup, Text("first"));
  ASSERT_FALSE(rejected.ok());
  EXPECT_TRUE(base::Is(rejected.error(), ErrServerReturnedError));
  EXPECT_EQ(rejected.error().Message(), "server returned error 479");
  const auto* ackErr = base::As<SendAckError>(rejected.error());
  ASSERT_NE(ackErr, nullptr);
  EXPECT_EQ(ackErr->Response.ID.size(), 22u);
  EXPECT_NE(ackErr->Response.Timestamp, events::Time{});
  EXPECT_EQ(ToJIDs(NextMessageStanza()).size(), 5u);

  auto again = Send(kGroup, Text("second"));
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(ToJIDs(NextMessageStanza()).size(), 5u) << "the key goes out again to every device";
  EXPECT_EQ(Shown(Dev(kBobLID, 0), again->ID).conversation(), "second");
}

TEST_F(SendTest, PeerDeviceThatAppearsLaterGetsTheNextMessage) {
  auto first = Send(kAnn, Text("one"));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  (void)NextMessageStanza();
  rig.service->AddPeerDevice(kAnn, 8);
  auto second = Send(kAnn, Text("two"));
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_TRUE(Got(Dev(kAnnLID, 8), second->ID).empty());
  const std::string sentHash = Attr(NextMessageStanza(), "phash");
  EXPECT_EQ(sentHash, "") << "direct-chat stanzas carry no hash";
  EXPECT_TRUE(rig.log->Has(
      log::Level::kWarn,
      fmt::format(
          "Server returned different participant list hash ({} != {}) when sending to {}. Some devices "
          "may not have received the message.",
          peers().ExpectedPHash(kAnnLID, kOwnLID),
          testservice::ParticipantHash(
              {Dev(kAnnLID, 0), Dev(kAnnLID, 3), Dev(kAnnLID, 4), Dev(kOwnLID, 0), Dev(kOwnLID, 7)}),
          kAnnLID)));
  auto third = Send(kAnn, Text("three"));
  ASSERT_TRUE(third.ok()) << third.error().Message();
  EXPECT_EQ(Shown(Dev(kAnnLID, 8), third->ID).conversation(), "three");
  EXPECT_EQ(Got(Dev(kAnnLID, 8), third->ID)[0].EncType, "pkmsg");
}

TEST_F(SendTest, BadInputIsRefusedBeforeAnythingIsSent) {
  SendRequestExtra one, two;
  SendRequestExtra notABot;
  notABot.InlineBotJID = kBob;
  struct Case {
    JID to;
    std::vector<SendRequestExtra> extra;
    base::Error is;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Dev(kAnn, 3), {}, ErrRecipientADJID, "message recipient must be a user JID with no device part"},
      {kAnn, {one, two}, nullptr, "only one extra parameter may be provided to SendMessage"},
      {kAnn, {notABot}, ErrInvalidInlineBotID, "invalid inline bot ID"},
      {J("12345@broadcast"),
       {},
       ErrBroadcastListUnsupported,
       "failed to get broadcast list members: sending to non-status broadcast lists is not yet supported"},
      {J("5511888880001@hosted"), {}, ErrUnknownServer, "can't send message to unknown server hosted"},
      {J("1000123@msgr"), {}, ErrUnknownServer, "can't send message to unknown server msgr"},
  };
  for (const Case& c : cases) {
    auto r = Send(c.to, Text("x"), c.extra);
    ASSERT_FALSE(r.ok()) << c.to.String();
    EXPECT_EQ(r.error().Message(), c.text);
    if (c.is) {
      EXPECT_TRUE(base::Is(r.error(), c.is)) << c.text;
    }
  }
  // The first stanza the service saw is the one sent after them.
  auto ok = Send(kBob, Text("fine"));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(Attr(NextMessageStanza(), "id"), ok->ID);
}

TEST_F(SendTest, SendToAnUnknownNumberFailsAndLeavesNothingBehind) {
  const JID unknown = J("5511000000009@s.whatsapp.net");
  SendRequestExtra extra;
  extra.ID = "3EB0000000000000000001";
  auto r = Send(unknown, Text("hello?"), {extra});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "no LID found for 5511000000009@s.whatsapp.net from server");
  EXPECT_FALSE(rig.sender.getRecentMessage(unknown, extra.ID));
  auto lid = rig.device->LIDs.Load()->GetLIDForPN(ctx, unknown);
  ASSERT_TRUE(lid.ok());
  EXPECT_TRUE(lid->IsEmpty());
  EXPECT_TRUE(peers().Deliveries().empty());

  auto ok = Send(kBob, Text("fine"));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(Attr(NextMessageStanza(), "id"), ok->ID);
}

TEST_F(SendTest, AcknowledgementTimeoutNamesTheMessage) {
  auto warm = Send(kBob, Text("warm-up"));
  ASSERT_TRUE(warm.ok()) << warm.error().Message();
  (void)NextMessageStanza();
  peers().PlanAcks({AckPlan{.Withhold = true, .Error = 0, .PHash = std::nullopt}});
  SendRequestExtra extra;
  extra.Timeout = 5s;
  Result<SendResponse> r = base::NewError("not run");
  base::Event done;
  std::thread sender([&] {
    r = Send(kBob, Text("anyone?"), {extra});
    done.Set();
  });
  const binary::Node stanza = NextMessageStanza();
  // The send's wait may begin a moment after its stanza went out: the clock moves on until the
  // send has given up.
  for (int i = 0; i < 1500 && done.WaitFor(ctx, base::RealTime(), 20ms); i++) rig.clock.Advance(1s);
  sender.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), ErrMessageTimedOut));
  EXPECT_EQ(r.error().Message(),
            "timed out waiting for message send response (id " + Attr(stanza, "id") + ")");
  ASSERT_NE(base::As<SendUnconfirmedError>(r.error()), nullptr);
}

TEST_F(SendTest, UnacknowledgedSendEndsAtTheCallersDeadlineAndNamesTheMessage) {
  peers().PlanAcks({AckPlan{.Withhold = true, .Error = 0, .PHash = std::nullopt}});
  auto [deadline, cancel] = base::WithTimeout(ctx, 300ms);
  auto r = rig.sender.SendMessage(deadline, kBob, Text("slow server"));
  ASSERT_FALSE(r.ok());
  const std::string id = Attr(NextMessageStanza(), "id");
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded));
  EXPECT_EQ(r.error().Message(), "context deadline exceeded (id " + id + ")");
  const auto* unconfirmed = base::As<SendUnconfirmedError>(r.error());
  ASSERT_NE(unconfirmed, nullptr);
  EXPECT_EQ(unconfirmed->ID, id);
}

TEST_F(SendTest, SendWaitingBehindAnUnacknowledgedOneLeavesAtItsOwnDeadline) {
  peers().PlanAcks({AckPlan{.Withhold = true, .Error = 0, .PHash = std::nullopt}});
  base::Event firstDone;
  std::thread first([&] {
    (void)Send(kBob, Text("first"));
    firstDone.Set();
  });
  (void)NextMessageStanza();
  SendRequestExtra extra;
  extra.ID = "3EB0000000000000000002";
  Result<SendResponse> second = base::NewError("not run");
  base::Event secondDone;
  std::thread waiting([&] {
    auto [deadline, cancel] = base::WithTimeout(ctx, 200ms);
    second = rig.sender.SendMessage(deadline, kAnn, Text("second"), {extra});
    secondDone.Set();
  });
  EXPECT_FALSE(secondDone.WaitFor(ctx, base::RealTime(), 10s)) << "still waiting for the first send";
  waiting.join();
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(base::Is(second.error(), base::ErrDeadlineExceeded));
  EXPECT_EQ(second.error().Message(), "waiting for an earlier send to finish: context deadline exceeded");
  EXPECT_FALSE(rig.sender.getRecentMessage(kAnnLID, extra.ID)) << "nothing of it was done";
  for (int i = 0; i < 1500 && firstDone.WaitFor(ctx, base::RealTime(), 20ms); i++) rig.clock.Advance(1s);
  first.join();
  EXPECT_TRUE(Got(Dev(kAnnLID, 3), extra.ID).empty());
}

TEST_F(SendTest, StanzaIsSentOnceMoreAfterAReconnectAndThenAcknowledged) {
  peers().PlanAcks({AckPlan{.Withhold = true, .Error = 0, .PHash = std::nullopt}});
  Result<SendResponse> r = base::NewError("not run");
  std::thread sender([&] { r = Send(kBob, Text("through the drop")); });
  const binary::Node first = NextMessageStanza();
  conn->Drop();
  auto again = rig.NextConn();
  ASSERT_TRUE(again);
  const binary::Node resent = rig.WaitNode(*again, IsMessage);
  sender.join();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(Attr(resent, "id"), r->ID);
  EXPECT_EQ(resent, first) << "the same bytes go out again";
  EXPECT_GT(r->DebugTimings.Retry, std::chrono::nanoseconds(0));
  EXPECT_EQ(r->Timestamp, peers().Acks().back().AttrGetter().OptionalUnixTime("t"));
  const auto got = Got(Dev(kBobLID, 0), r->ID);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].Message->conversation(), "through the drop");
}

TEST_F(SendTest, SendingAndReceivingOnOneSessionLoseNoUpdate) {
  auto first = Send(kBob, Text("hi Bob"));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  const JID bob = Dev(kBobLID, 0);
  constexpr int kRounds = 40;

  std::vector<std::string> sentIDs;
  std::thread sender([&] {
    for (int i = 0; i < kRounds; i++) {
      auto r = Send(kBob, Text("out " + std::to_string(i)));
      EXPECT_TRUE(r.ok()) << r.error().Message();
      if (r.ok()) sentIDs.push_back(r->ID);
    }
  });
  int received = 0;
  for (int i = 0; i < kRounds; i++) {
    auto ct = peers().EncryptTo(bob, rig.paired.LID, "in " + std::to_string(i));
    ASSERT_TRUE(ct.ok()) << ct.error().Message();
    auto plain = DecryptAsReceiver(rig, bob, *ct);
    EXPECT_TRUE(plain.ok()) << i << ": " << plain.error().Message();
    if (plain.ok() && *plain == "in " + std::to_string(i)) received++;
  }
  sender.join();
  EXPECT_EQ(received, kRounds);
  ASSERT_EQ(sentIDs.size(), static_cast<size_t>(kRounds));
  for (int i = 0; i < kRounds; i++) {
    EXPECT_EQ(Shown(bob, sentIDs[i]).conversation(), "out " + std::to_string(i));
  }
  // And after all that both directions still work.
  auto last = Send(kBob, Text("last"));
  ASSERT_TRUE(last.ok()) << last.error().Message();
  EXPECT_EQ(Shown(bob, last->ID).conversation(), "last");
}

TEST(SendBuilders, MessageKeysNameTheSenderOnlyWhenItIsSomeoneElseInAGroup) {
  SendRig rig(true);
  const JID member = J("5511888880003:2@s.whatsapp.net");
  struct Case {
    JID chat, sender;
    bool fromMe;
    std::string participant;
  };
  const std::vector<Case> cases = {
      {kGroup, rig.paired.ID, true, ""},
      {kGroup, rig.paired.LID, true, ""},
      {kGroup, {}, true, ""},
      {kGroup, member, false, "5511888880003@s.whatsapp.net"},
      {kAnn, kAnn, false, ""},
      {kAnnLID, kAnnLID, false, ""},
  };
  for (const Case& c : cases) {
    const Message r = rig.sender.BuildReaction(c.chat, c.sender, "3EB0AAA", "👍");
    EXPECT_EQ(r.reactionmessage().key().remotejid(), c.chat.String());
    EXPECT_EQ(r.reactionmessage().key().id(), "3EB0AAA");
    EXPECT_EQ(r.reactionmessage().key().fromme(), c.fromMe) << c.sender.String();
    EXPECT_EQ(r.reactionmessage().key().participant(), c.participant) << c.sender.String();
  }
  const Message req = rig.sender.BuildUnavailableMessageRequest(kAnn, kAnn, "3EB0CCC");
  EXPECT_EQ(req.protocolmessage().type(),
            WAWebProtobufsE2E::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_MESSAGE);
  EXPECT_EQ(req.protocolmessage().peerdataoperationrequestmessage().peerdataoperationrequesttype(),
            WAWebProtobufsE2E::PLACEHOLDER_MESSAGE_RESEND);
  EXPECT_EQ(req.protocolmessage()
                .peerdataoperationrequestmessage()
                .placeholdermessageresendrequest(0)
                .messagekey()
                .id(),
            "3EB0CCC");
}

TEST(SendTables, EditAttribute) {
  auto revoke = [](bool fromMe) {
    Message m;
    m.mutable_protocolmessage()->mutable_key()->set_fromme(fromMe);
    return m;
  };
  Message edit;
  edit.mutable_protocolmessage()->mutable_key()->set_id("x");
  edit.mutable_protocolmessage()->set_type(WAWebProtobufsE2E::ProtocolMessage::MESSAGE_EDIT);
  edit.mutable_protocolmessage()->mutable_editedmessage()->set_conversation("y");
  Message wrappedEdit;
  *wrappedEdit.mutable_editedmessage()->mutable_message() = edit;
  Message otherProto = revoke(true);
  otherProto.mutable_protocolmessage()->set_type(WAWebProtobufsE2E::ProtocolMessage::EPHEMERAL_SETTING);
  Message undoKeep;
  undoKeep.mutable_keepinchatmessage()->mutable_key()->set_fromme(true);
  undoKeep.mutable_keepinchatmessage()->set_keeptype(WAWebProtobufsE2E::UNDO_KEEP_FOR_ALL);
  Message keep = undoKeep;
  keep.mutable_keepinchatmessage()->set_keeptype(WAWebProtobufsE2E::KEEP_FOR_ALL);
  Message pin;
  pin.mutable_pininchatmessage()->set_type(1);
  Message reaction;
  reaction.mutable_reactionmessage()->set_text("x");
  const std::vector<std::pair<Message, std::string>> cases = {
      {edit, "1"},     {wrappedEdit, "1"}, {otherProto, ""}, {revoke(true), "7"}, {revoke(false), "8"},
      {undoKeep, "7"}, {keep, ""},         {pin, "2"},       {reaction, ""},      {Text("t"), ""},
  };
  for (size_t i = 0; i < cases.size(); i++) EXPECT_EQ(getEditAttribute(cases[i].first), cases[i].second) << i;
}

TEST(SendTables, TypesLookThroughWrappers) {
  Message image;
  image.mutable_imagemessage()->set_caption("c");
  Message viewOnce;
  *viewOnce.mutable_viewoncemessagev2()->mutable_message() = image;
  Message ephemeralVideo;
  ephemeralVideo.mutable_ephemeralmessage()->mutable_message()->mutable_videomessage()->set_gifplayback(true);
  Message poll;
  poll.mutable_pollcreationmessage()->set_name("when?");
  Message list;
  list.mutable_listmessage()->set_listtype(WAWebProtobufsE2E::ListMessage::SINGLE_SELECT);
  struct Case {
    Message m;
    std::string type, media, button;
  };
  const std::vector<Case> cases = {
      {image, "media", "image", ""}, {viewOnce, "media", "image", ""}, {ephemeralVideo, "media", "gif", ""},
      {poll, "poll", "", ""},        {list, "media", "list", "list"},  {Text("t"), "text", "", ""},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ(getTypeFromMessage(cases[i].m), cases[i].type) << i;
    EXPECT_EQ(getMediaTypeFromMessage(cases[i].m), cases[i].media) << i;
    EXPECT_EQ(getButtonTypeFromMessage(cases[i].m), cases[i].button) << i;
  }
  const binary::AttrMap listAttrs = getButtonAttributes(list);
  EXPECT_EQ(listAttrs, (binary::AttrMap{{"v", "2"}, {"type", "single_select"}}));
}

TEST(SendPadding, EveryPlaintextGrowsByOneToFifteenBytesOfItsCount) {
  std::set<size_t> seen;
  for (int i = 0; i < 400; i++) {
    const std::string padded = padMessage("abc");
    const size_t n = padded.size() - 3;
    ASSERT_GE(n, 1u);
    ASSERT_LE(n, 15u);
    EXPECT_EQ(static_cast<size_t>(padded.back()), n);
    EXPECT_EQ(padded.substr(3), std::string(n, static_cast<char>(n)));
    auto back = unpadMessage(padded, 2);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, "abc");
    seen.insert(n);
  }
  EXPECT_EQ(seen.size(), 15u);
  struct Case {
    std::string in;
    int version;
    std::string want, err;
  };
  const std::vector<Case> cases = {
      {"", 2, "", "plaintext is empty"},
      {std::string("ab\x05", 3), 2, "", "plaintext doesn't have expected padding"},
      {std::string("ab\x01\x02", 4), 2, "", "plaintext doesn't have expected padding"},
      {std::string("ab\x00", 3), 2, std::string("ab\x00", 3), ""},
      {std::string("ab\x02\x02", 4), 2, "ab", ""},
      {std::string("ab\x02\x02", 4), 3, std::string("ab\x02\x02", 4), ""},
  };
  for (const Case& c : cases) {
    auto got = unpadMessage(c.in, c.version);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(SendIDs, GeneratedIDsAreDistinctUpperHex) {
  SendRig rig(true);
  std::set<std::string> ids;
  for (int i = 0; i < 100; i++) {
    const std::string id = rig.sender.GenerateMessageID();
    ASSERT_EQ(id.size(), 22u);
    EXPECT_EQ(id.substr(0, 4), "3EB0");
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 100u);
}

TEST(SendRecent, RingKeepsTheLast256AndForgetsOldOnes) {
  SendRig rig(true);
  Sender& c = rig.sender;
  for (int i = 0; i < 257; i++) c.addRecentMessage(kAnn, "id" + std::to_string(i), Text(std::to_string(i)));
  EXPECT_FALSE(c.getRecentMessage(kAnn, "id0"));
  ASSERT_TRUE(c.getRecentMessage(kAnn, "id1"));
  EXPECT_EQ(c.getRecentMessage(kAnn, "id256")->conversation(), "256");
  EXPECT_FALSE(c.getRecentMessage(kBob, "id256"));
  rig.clock.Advance(Sender::recentMessageMaxAge + 1s);
  EXPECT_FALSE(c.getRecentMessage(kAnn, "id256"));
}

}  // namespace
}  // namespace orvane::messaging
