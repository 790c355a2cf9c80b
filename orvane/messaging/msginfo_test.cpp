// Message records: every addressing case of the source parser and the message facts.
#include <gtest/gtest.h>

#include <algorithm>

#include "orvane/core/errors.hpp"
#include "orvane/messaging/msginfo.hpp"
#include "orvane/util/base/capturelog_test.hpp"

namespace orvane::messaging {
namespace {

using binary::MakeNodes;
using binary::Node;
using types::JID;

JID J(std::string_view text) {
  auto j = types::ParseJID(text);
  EXPECT_TRUE(j.ok()) << text;
  return j.ok() ? *j : JID();
}

const JID kOwnPN = J("5511999990000:7@s.whatsapp.net");
const JID kOwnLID = J("100000000000001:7@lid");

class MsgInfoTest : public ::testing::Test {
 protected:
  MsgInfoTest() {
    device->ID.Store(kOwnPN);
    device->LID.Store(kOwnLID);
  }
  std::shared_ptr<store::Device> device = std::make_shared<store::Device>();
  std::shared_ptr<base::testutil::CaptureLogger> log = std::make_shared<base::testutil::CaptureLogger>();

  bool Logged(const std::string& prefix) const {
    auto lines = log->Lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
};

struct SourceCase {
  std::string name;
  Node node;
  bool requireParticipant = true;
  // Expected result, or the error text.
  types::MessageSource want{};
  std::string err{};
};

types::MessageSource Src(JID chat, JID sender, bool fromMe, bool group, JID senderAlt = {}) {
  types::MessageSource s;
  s.Chat = std::move(chat);
  s.Sender = std::move(sender);
  s.IsFromMe = fromMe;
  s.IsGroup = group;
  s.SenderAlt = std::move(senderAlt);
  return s;
}

TEST_F(MsgInfoTest, SourceOfEveryAddressingCase) {
  std::vector<SourceCase> cases;
  cases.push_back({"group, phone-number sender with LID",
                   Node("message", {{"from", J("120363000000000001@g.us")},
                                    {"participant", J("5511888880001:3@s.whatsapp.net")},
                                    {"participant_lid", J("200000000000001@lid")}}),
                   true,
                   Src(J("120363000000000001@g.us"), J("5511888880001:3@s.whatsapp.net"), false, true,
                       J("200000000000001:3@lid"))});
  {
    auto want = Src(J("120363000000000002@g.us"), J("200000000000001:2@lid"), false, true,
                    J("5511888880001:2@s.whatsapp.net"));
    want.AddressingMode = "lid";
    cases.push_back({"LID group, sender's phone number",
                     Node("message", {{"from", J("120363000000000002@g.us")},
                                      {"participant", J("200000000000001:2@lid")},
                                      {"participant_pn", J("5511888880001@s.whatsapp.net")},
                                      {"addressing_mode", "lid"}}),
                     true, want});
  }
  {
    auto want = Src(J("120363000000000002@g.us"), J("200000000000001@lid"), false, true);
    want.AddressingMode = "lid";
    cases.push_back({"LID group ignores participant_lid",
                     Node("message", {{"from", J("120363000000000002@g.us")},
                                      {"participant", J("200000000000001@lid")},
                                      {"participant_lid", J("200000000000009@lid")},
                                      {"addressing_mode", "lid"}}),
                     true, want});
  }
  cases.push_back({"group without participant, required",
                   Node("message", {{"from", J("120363000000000001@g.us")}}),
                   true,
                   {},
                   "[didn't find required JID attribute 'participant']"});
  cases.push_back({"group without participant, optional",
                   Node("receipt", {{"from", J("120363000000000001@g.us")}}), false,
                   Src(J("120363000000000001@g.us"), JID(), false, true)});
  cases.push_back(
      {"group message from the own LID",
       Node("message", {{"from", J("120363000000000001@g.us")}, {"participant", J("100000000000001:4@lid")}}),
       true, Src(J("120363000000000001@g.us"), J("100000000000001:4@lid"), true, true)});
  {
    auto want = Src(J("1700000000@broadcast"), kOwnPN, true, true);
    want.BroadcastListOwner = J("5511999990000@s.whatsapp.net");
    want.BroadcastRecipients = {{J("200000000000001@lid"), J("5511888880001@s.whatsapp.net")},
                                {J("200000000000002@lid"), J("5511888880002@s.whatsapp.net")}};
    cases.push_back(
        {"own broadcast list message with recipients",
         Node("message",
              {{"from", J("1700000000@broadcast")},
               {"participant", kOwnPN},
               {"recipient", J("5511999990000@s.whatsapp.net")}},
              MakeNodes(Node("participants", {},
                             MakeNodes(Node("to", {{"jid", J("200000000000001@lid")},
                                                   {"peer_recipient_pn", J("5511888880001@s.whatsapp.net")}}),
                                       Node("to", {{"jid", J("5511888880002@s.whatsapp.net")},
                                                   {"peer_recipient_lid", J("200000000000002@lid")}}))))),
         true, want});
  }
  {
    auto want = Src(J("1700000000@broadcast"), J("5511888880001@s.whatsapp.net"), false, true);
    cases.push_back(
        {"someone else's broadcast keeps no recipients",
         Node(
             "message",
             {{"from", J("1700000000@broadcast")}, {"participant", J("5511888880001@s.whatsapp.net")}},
             MakeNodes(Node("participants", {}, MakeNodes(Node("to", {{"jid", J("200000000000001@lid")}}))))),
         true, want});
  }
  cases.push_back({"broadcast recipient without jid",
                   Node("message", {{"from", J("1700000000@broadcast")}, {"participant", kOwnPN}},
                        MakeNodes(Node("participants", {}, MakeNodes(Node("to"))))),
                   true,
                   {},
                   "[didn't find required JID attribute 'jid']"});
  cases.push_back(
      {"channel", Node("message", {{"from", J("120363000000000009@newsletter")}}), true,
       Src(J("120363000000000009@newsletter"), J("120363000000000009@newsletter"), false, false)});
  {
    auto want = Src(J("200000000000003@lid"), J("100000000000001:3@lid"), true, false);
    want.RecipientAlt = J("5511777770000@s.whatsapp.net");
    cases.push_back({"own other LID device to a LID recipient",
                     Node("message", {{"from", J("100000000000001:3@lid")},
                                      {"recipient", J("200000000000003@lid")},
                                      {"peer_recipient_pn", J("5511777770000@s.whatsapp.net")},
                                      {"peer_recipient_lid", J("200000000000099@lid")}}),
                     true, want});
  }
  cases.push_back({"own other device without recipient",
                   Node("message", {{"from", J("100000000000001:3@lid")}}), true,
                   Src(J("100000000000001@lid"), J("100000000000001:3@lid"), true, false)});
  {
    auto want = Src(J("5511777770000@s.whatsapp.net"), J("5511999990000:99@s.whatsapp.net"), true, false);
    want.RecipientAlt = J("200000000000003@lid");
    cases.push_back({"own hosted device to a phone-number recipient",
                     Node("message", {{"from", J("5511999990000:99@hosted")},
                                      {"recipient", J("5511777770000@s.whatsapp.net")},
                                      {"peer_recipient_lid", J("200000000000003@lid")}}),
                     true, want});
  }
  cases.push_back({"bot with target chat",
                   Node("message", {{"from", J("867051314767696@bot")}},
                        MakeNodes(Node("meta", {{"target_chat_jid", J("5511777770000:2@s.whatsapp.net")}}))),
                   true, Src(J("5511777770000@s.whatsapp.net"), J("867051314767696@bot"), false, false)});
  cases.push_back({"bot without meta", Node("message", {{"from", J("867051314767696@bot")}}), true,
                   Src(J("867051314767696@bot"), J("867051314767696@bot"), false, false)});
  cases.push_back({"LID sender with phone number takes the device",
                   Node("message", {{"from", J("200000000000001:4@lid")},
                                    {"sender_pn", J("5511888880001@s.whatsapp.net")}}),
                   true,
                   Src(J("200000000000001@lid"), J("200000000000001:4@lid"), false, false,
                       J("5511888880001:4@s.whatsapp.net"))});
  cases.push_back({"hosted LID sender",
                   Node("message", {{"from", J("200000000000001:5@hosted.lid")},
                                    {"sender_pn", J("5511888880001:9@s.whatsapp.net")}}),
                   true,
                   Src(J("200000000000001@lid"), J("200000000000001:5@lid"), false, false,
                       J("5511888880001:9@s.whatsapp.net"))});
  cases.push_back({"phone-number sender with LID",
                   Node("message", {{"from", J("5511888880001:2@s.whatsapp.net")},
                                    {"sender_lid", J("200000000000001@lid")},
                                    {"sender_pn", J("5511000000000@s.whatsapp.net")}}),
                   true,
                   Src(J("5511888880001@s.whatsapp.net"), J("5511888880001:2@s.whatsapp.net"), false, false,
                       J("200000000000001:2@lid"))});
  cases.push_back(
      {"no from", Node("message", {{"id", "X"}}), true, {}, "[didn't find required JID attribute 'from']"});
  cases.push_back({"from is not an address",
                   Node("message", {{"from", "5511888880001@s.whatsapp.net"}}),
                   true,
                   {},
                   "[expected attribute 'from' to be JID, but was string]"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseMessageSource(*device, c.node, c.requireParticipant);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->Chat, c.want.Chat);
    EXPECT_EQ(got->Sender, c.want.Sender);
    EXPECT_EQ(got->IsFromMe, c.want.IsFromMe);
    EXPECT_EQ(got->IsGroup, c.want.IsGroup);
    EXPECT_EQ(got->AddressingMode, c.want.AddressingMode);
    EXPECT_EQ(got->SenderAlt, c.want.SenderAlt);
    EXPECT_EQ(got->RecipientAlt, c.want.RecipientAlt);
    EXPECT_EQ(got->BroadcastListOwner, c.want.BroadcastListOwner);
    EXPECT_EQ(got->BroadcastRecipients, c.want.BroadcastRecipients);
  }
}

TEST_F(MsgInfoTest, WithoutOwnIDNothingIsRead) {
  device->ID.Store(std::nullopt);
  // Not even a missing from is reported: the device check comes first.
  auto got = parseMessageSource(*device, Node("message"), true);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), core::ErrNotLoggedIn);
  auto info = parseMessageInfo(*device, *log, Node("message"));
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error(), core::ErrNotLoggedIn);
}

std::string Certificate(const std::string& name) {
  WAWebProtobufsVnameCert::VerifiedNameCertificate::Details details;
  details.set_serial(42);
  details.set_verifiedname(name);
  WAWebProtobufsVnameCert::VerifiedNameCertificate cert;
  cert.set_details(details.SerializeAsString());
  cert.set_signature("sig");
  return cert.SerializeAsString();
}

TEST_F(MsgInfoTest, MessageFactsAndSideData) {
  Node n("message",
         {{"from", J("5511888880001:2@s.whatsapp.net")},
          {"id", "3EB0C431C26A1916E07A"},
          {"server_id", "77"},
          {"t", "1700000000"},
          {"notify", "Ann"},
          {"category", "peer"},
          {"type", "text"},
          {"edit", "7"}},
         MakeNodes(Node("bot", {{"edit", "last"},
                                {"edit_target_id", "ABC"},
                                {"sender_timestamp_ms", "1700000000123"},
                                {"client_thread_id", "th"}}),
                   Node("meta", {{"target_id", "T1"},
                                 {"target_sender_jid", J("5511777770000@s.whatsapp.net")},
                                 {"deprecated_lid_session", "false"},
                                 {"thread_msg_id", "TM"}}),
                   Node("multicast"), Node("trace", {{"mediatype", "ignored"}}),
                   Node("enc", {{"mediatype", "image"}, {"type", "msg"}}),
                   Node("verified_name",
                        {{"verified_level", "high"}, {"v", "2"}, {"privacy_mode_ts", "1690000000"}},
                        binary::Bytes(Certificate("Acme")))));
  auto info = parseMessageInfo(*device, *log, n);
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->Chat, J("5511888880001@s.whatsapp.net"));
  EXPECT_EQ(info->ID, "3EB0C431C26A1916E07A");
  EXPECT_EQ(info->ServerID, 77);
  EXPECT_EQ(info->Timestamp, std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  EXPECT_EQ(info->PushName, "Ann");
  EXPECT_EQ(info->Category, "peer");
  EXPECT_EQ(info->Type, "text");
  EXPECT_EQ(info->Edit, "7");
  EXPECT_EQ(info->MsgBotInfo.EditType, "last");
  EXPECT_EQ(info->MsgBotInfo.EditTargetID, "ABC");
  EXPECT_EQ(info->MsgBotInfo.EditSenderTimestampMS,
            std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123)));
  EXPECT_EQ(info->MsgBotInfo.ClientThreadID, "th");
  EXPECT_EQ(info->MsgMetaInfo.TargetID, "T1");
  EXPECT_EQ(info->MsgMetaInfo.TargetSender, J("5511777770000@s.whatsapp.net"));
  EXPECT_EQ(info->MsgMetaInfo.DeprecatedLIDSession, std::optional<bool>(false));
  EXPECT_EQ(info->MsgMetaInfo.ThreadMessageID, "TM");
  EXPECT_TRUE(info->Multicast);
  EXPECT_EQ(info->MediaType, "image");
  ASSERT_TRUE(info->VerifiedName.has_value());
  EXPECT_EQ(info->VerifiedName->Details.verifiedname(), "Acme");
  EXPECT_EQ(info->VerifiedName->Details.serial(), 42u);
  EXPECT_EQ(info->VerifiedName->VerifiedLevel, "high");
  EXPECT_EQ(info->VerifiedName->Version, 2);
  EXPECT_EQ(info->VerifiedName->PrivacyModeTS,
            std::chrono::system_clock::time_point(std::chrono::seconds(1690000000)));
  EXPECT_EQ(info->SourceString(), "5511888880001:2@s.whatsapp.net in 5511888880001@s.whatsapp.net");
}

TEST_F(MsgInfoTest, MissingFactsFailAndBadSideDataOnlyWarns) {
  auto noT =
      parseMessageInfo(*device, *log, Node("message", {{"from", J("5511888880001@s.whatsapp.net")}, {"id", "A"}}));
  ASSERT_FALSE(noT.ok());
  EXPECT_EQ(noT.error().Message(), "[didn't find required attribute 't']");

  auto noID =
      parseMessageInfo(*device, *log, Node("message", {{"from", J("5511888880001@s.whatsapp.net")}, {"t", "1"}}));
  ASSERT_FALSE(noID.ok());
  EXPECT_EQ(noID.error().Message(), "[didn't find required attribute 'id']");

  Node n("message",
         {{"from", J("120363000000000001@g.us")},
          {"participant", J("5511888880001@s.whatsapp.net")},
          {"id", "B"},
          {"t", "1700000000"}},
         MakeNodes(Node("bot", {{"edit", "inner"}, {"client_thread_id", "kept"}}),
                   Node("meta", {{"target_sender_jid", "not-an-address"}, {"target_id", "T"}}),
                   Node("verified_name", {}, binary::Bytes(std::string("\xff\xff\xff", 3)))));
  auto info = parseMessageInfo(*device, *log, n);
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->MsgBotInfo.EditType, "inner");
  EXPECT_EQ(info->MsgBotInfo.ClientThreadID, "kept");
  EXPECT_EQ(info->MsgMetaInfo.TargetID, "T");
  EXPECT_FALSE(info->VerifiedName.has_value());
  EXPECT_TRUE(Logged("Failed to parse <bot> node in B: [didn't find required attribute 'edit_target_id'"));
  EXPECT_TRUE(Logged("Failed to parse <meta> node in B: [expected attribute 'target_sender_jid' to be JID"));
  EXPECT_TRUE(Logged("Failed to parse verified_name node in B: "));
  EXPECT_EQ(info->SourceString(), "5511888880001@s.whatsapp.net in 120363000000000001@g.us");
}

TEST(MessageSourceTest, SourceStringOfAChannelIsTheChat) {
  types::MessageSource s;
  s.Chat = s.Sender = types::NewJID("120363000000000009", types::ChannelServer);
  EXPECT_EQ(s.SourceString(), "120363000000000009@newsletter");
}

}  // namespace
}  // namespace orvane::messaging
