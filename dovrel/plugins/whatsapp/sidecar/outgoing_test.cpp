// The host's send, reply, react and delete, and the chat names they carry, on a fake client.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "dovrel/plugins/whatsapp/sidecar/fakesession_test.hpp"

namespace dovrel::plugins::whatsapp::sidecar {
namespace {

using orvane::base::NewError;
using testing::ManagerTest;
using orvane::types::JID;
namespace ev = sessionevents;

orvane::store::ContactInfo Contact(std::string full, std::string push, std::string business, std::string first = "") {
  orvane::store::ContactInfo c;
  c.Found = true;
  c.FirstName = std::move(first);
  c.FullName = std::move(full);
  c.PushName = std::move(push);
  c.BusinessName = std::move(business);
  return c;
}

TEST(ResolveJID, RecipientForms) {
  struct Case {
    std::string to, want, error;
  };
  const Case cases[] = {
      {"+55 (11) 99999-0000", "5511999990000@s.whatsapp.net", ""},
      {"  5511999990000 ", "5511999990000@s.whatsapp.net", ""},
      {"120363000000000001@g.us", "120363000000000001@g.us", ""},
      {"100000000000001@lid", "100000000000001@lid", ""},
      {"   ", "", "whatsapp: empty recipient"},
      {"alice", "", "whatsapp: invalid recipient \"alice\": no digits"},
      {"\xd9\xa1\xd9\xa2", "", "whatsapp: invalid recipient \"\xd9\xa1\xd9\xa2\": no digits"},  // other scripts' digits
      {"@s.whatsapp.net", "", "whatsapp: invalid JID \"@s.whatsapp.net\": empty user part"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    auto jid = resolveJID(c.to);
    if (c.error.empty()) {
      ASSERT_TRUE(jid.ok()) << jid.error().Message();
      EXPECT_EQ(jid->String(), c.want);
    } else {
      ASSERT_FALSE(jid.ok());
      EXPECT_EQ(jid.error().Message(), c.error);
    }
  }
}

class OutgoingTest : public ManagerTest {
 protected:
  void SetUp() override {
    Pair("5511888880000@s.whatsapp.net", "Me");
    m_ = Open();
    ASSERT_TRUE(m_);
  }
  const testing::FakeWorld::Sent& LastSent() {
    std::lock_guard lk(world_.mu);
    return world_.sent.back();
  }
  size_t SentCount() {
    std::lock_guard lk(world_.mu);
    return world_.sent.size();
  }
  std::unique_ptr<Manager> m_;
};

TEST_F(OutgoingTest, SendArchivesWhatWasSent) {
  world_.contacts["5511999990000@s.whatsapp.net"] = Contact("Ann", "annie", "");
  auto msg = m_->SendText("+55 11 99999-0000", "  hi there ");
  ASSERT_TRUE(msg.ok()) << msg.error().Message();
  EXPECT_EQ(LastSent().to, "5511999990000@s.whatsapp.net");
  EXPECT_EQ(LastSent().message.conversation(), "  hi there ");
  EXPECT_TRUE(LastSent().had_deadline);
  EXPECT_EQ(msg->ID, "3EB0AAAA");
  EXPECT_EQ(msg->ChatName, "Ann");
  EXPECT_EQ(msg->SenderJID, "5511888880000@s.whatsapp.net");
  EXPECT_EQ(msg->SenderName, "Me");
  EXPECT_TRUE(msg->FromMe);
  EXPECT_FALSE(msg->IsGroup);
  // Returned in local time, archived in UTC: the listing shows the same instant.
  EXPECT_EQ(msg->TS, internal::localtime::Reformat("2024-05-01T10:00:00Z"));
  auto listed = m_->Messages({});
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Text, "  hi there ");
  EXPECT_EQ((*listed)[0].TS, msg->TS);

  // A group: its name from the service, asked once.
  world_.group_names["120363000000000001@g.us"] = "Family";
  world_.next_id = "3EB0BBBB";
  for (int i = 0; i < 2; i++) {
    msg = m_->SendText("120363000000000001@g.us", "hello all");
    ASSERT_TRUE(msg.ok());
    EXPECT_TRUE(msg->IsGroup);
    EXPECT_EQ(msg->ChatName, "Family");
  }
  EXPECT_EQ(world_.group_queries, 1);
}

TEST_F(OutgoingTest, ADirectChatKeepsOneChatIdWhicheverAddressThePeerOrHostUses) {
  const JID annLID = *orvane::types::ParseJID("100000000000002@lid");
  const JID annPN = *orvane::types::ParseJID("5511999990000@s.whatsapp.net");
  world_.lid_to_pn[annLID.String()] = annPN;

  // The host writes to the LID: the message goes there, and is kept under the phone number.
  auto sent = m_->SendText(annLID.String(), "hi");
  ASSERT_TRUE(sent.ok()) << sent.error().Message();
  EXPECT_EQ(LastSent().to, annLID.String());
  EXPECT_EQ(sent->ChatJID, annPN.String());

  // The peer writes from its LID: the same chat id.
  sessionevents::Message in;
  in.ID = "IN1";
  in.Chat = annLID;
  in.Sender = annLID;
  in.Timestamp = world_.send_time;
  in.Content.set_conversation("hello");
  EXPECT_TRUE(world_.Emit(in));
  MessagesQuery q;
  q.Chat = annPN.String();
  auto listed = m_->Messages(q);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 2u);

  // A LID the map does not know, and a group, keep their addresses.
  in.ID = "IN2";
  in.Chat = in.Sender = *orvane::types::ParseJID("100000000000009@lid");
  EXPECT_TRUE(world_.Emit(in));
  in.ID = "IN3";
  in.Chat = *orvane::types::ParseJID("120363000000000001@g.us");
  in.IsGroup = true;
  in.Sender = annLID;
  EXPECT_TRUE(world_.Emit(in));
  for (const char* chat : {"100000000000009@lid", "120363000000000001@g.us"}) {
    q.Chat = chat;
    listed = m_->Messages(q);
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(listed->size(), 1u) << chat;
  }
}

TEST_F(OutgoingTest, RefusalsComeBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::function<Error(Manager&)> op;
    std::string want;
  };
  const Case cases[] = {
      {"blank text", [](Manager& m) { return m.SendText("123", "  ").error(); }, "whatsapp: empty message text"},
      {"blank recipient", [](Manager& m) { return m.SendText(" ", "x").error(); }, "whatsapp: empty recipient"},
      {"reply blank id", [](Manager& m) { return m.Reply(" ", "x").error(); }, "whatsapp: empty message id"},
      {"reply unknown", [](Manager& m) { return m.Reply("NOPE", "x").error(); },
       "whatsapp: unknown message id \"NOPE\" (only messages seen by the daemon can be replied to)"},
      {"react unknown", [](Manager& m) { return m.React("NOPE", "x"); },
       "whatsapp: unknown message id \"NOPE\" (only messages seen by the daemon can be reacted to)"},
      {"delete unknown", [](Manager& m) { return m.Delete("NOPE"); },
       "whatsapp: unknown message id \"NOPE\" (only messages seen by the daemon can be deleted)"},
      {"delete theirs", [](Manager& m) { return m.Delete("THEIRS"); },
       "whatsapp: can only delete your OWN messages \xE2\x80\x94 delete-for-everyone does not apply to messages "
       "from others"},
      {"react bad stored chat", [](Manager& m) { return m.React("BROKEN", "x"); },
       "whatsapp: stored chat JID \"1:x@s.whatsapp.net\": failed to parse device from JID"},
  };
  Message theirs;
  theirs.ID = "THEIRS";
  theirs.ChatJID = theirs.SenderJID = "5511999990000@s.whatsapp.net";
  theirs.TS = "2024-05-01T10:00:00Z";
  ASSERT_FALSE(m_->storeMessage(theirs));
  Message broken = theirs;
  broken.ID = "BROKEN";
  broken.ChatJID = "1:x@s.whatsapp.net";
  broken.SenderJID = "x@s.whatsapp.net";
  ASSERT_FALSE(m_->storeMessage(broken));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = c.op(*m_);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message().rfind(c.want, 0), 0u) << e.Message();
  }
  EXPECT_EQ(SentCount(), 0u);

  // Not logged in: the input is checked first.
  {
    std::lock_guard lk(world_.mu);
    world_.has_id = false;
  }
  EXPECT_EQ(m_->SendText("abc", "x").error().Message(), "whatsapp: invalid recipient \"abc\": no digits");
  EXPECT_EQ(m_->SendText("123", "x").error().Message(), "whatsapp: not logged in");
  EXPECT_EQ(m_->Delete("THEIRS").Message(), "whatsapp: not logged in");
  EXPECT_EQ(SentCount(), 0u);
}

TEST_F(OutgoingTest, ReplyReactAndDeleteReferToTheArchivedMessage) {
  Message received;
  received.ID = "IN1";
  received.ChatJID = "5511999990000@s.whatsapp.net";
  received.SenderJID = "5511999990000@s.whatsapp.net";
  received.SenderName = "Ann";
  received.Text = std::string(300, 'a');
  received.TS = "2024-05-01T09:00:00Z";
  ASSERT_FALSE(m_->storeMessage(received));

  auto reply = m_->Reply(" IN1 ", "sure");
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  const auto& ext = LastSent().message.extendedtextmessage();
  EXPECT_EQ(ext.text(), "sure");
  EXPECT_EQ(ext.contextinfo().stanzaid(), "IN1");
  EXPECT_EQ(ext.contextinfo().participant(), "5511999990000@s.whatsapp.net");
  EXPECT_EQ(ext.contextinfo().quotedmessage().conversation(), received.Text);  // in full
  ASSERT_TRUE(reply->Quoted);
  EXPECT_EQ(reply->Quoted->Text, std::string(200, 'a') + "\xE2\x80\xA6");
  EXPECT_EQ(reply->Quoted->SenderName, "Ann");

  ASSERT_FALSE(m_->React("IN1", ""));  // an empty emoji removes a reaction
  EXPECT_TRUE(LastSent().message.has_reactionmessage());
  EXPECT_EQ(LastSent().message.reactionmessage().text(), "");
  EXPECT_EQ(LastSent().message.reactionmessage().key().id(), "IN1");

  ASSERT_FALSE(m_->Delete(reply->ID));
  EXPECT_EQ(LastSent().message.protocolmessage().key().id(), reply->ID);
  EXPECT_EQ(LastSent().to, "5511999990000@s.whatsapp.net");
  // The deleted message stays archived.
  auto listed = m_->Messages({});
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 2u);

  // A failed send archives nothing and says which operation failed.
  world_.send_error = NewError("no route");
  world_.next_id = "3EB0CCCC";
  EXPECT_EQ(m_->SendText("123", "x").error().Message(), "whatsapp: send: no route");
  EXPECT_EQ(m_->Reply("IN1", "x").error().Message(), "whatsapp: reply: no route");
  EXPECT_EQ(m_->React("IN1", "x").Message(), "whatsapp: react: no route");
  EXPECT_EQ(m_->Delete(reply->ID).Message(), "whatsapp: delete: no route");
  listed = m_->Messages({});
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 2u);
}

TEST_F(OutgoingTest, ASendThatWentOutUnconfirmedIsArchivedAndItsErrorNamesTheId) {
  Message received;
  received.ID = "IN1";
  received.ChatJID = "5511999990000@s.whatsapp.net";
  received.SenderJID = "5511999990000@s.whatsapp.net";
  received.Text = "lunch?";
  received.TS = "2024-05-01T09:00:00Z";
  ASSERT_FALSE(m_->storeMessage(received));
  struct Case {
    std::string id;
    std::function<Result<Message>()> run;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"3EB0UNCONFIRMED1", [&] { return m_->SendText("5511999990000", "are you there?"); },
       "whatsapp: send: context deadline exceeded (id 3EB0UNCONFIRMED1)"},
      {"3EB0UNCONFIRMED2", [&] { return m_->Reply("IN1", "yes"); },
       "whatsapp: reply: context deadline exceeded (id 3EB0UNCONFIRMED2)"},
  };
  for (const Case& c : cases) {
    world_.send_error =
        orvane::base::MakeError<orvane::messaging::SendUnconfirmedError>(orvane::base::ErrDeadlineExceeded, c.id);
    auto r = c.run();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.error);
  }
  auto listed = m_->Messages({});
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 3u);
  std::map<std::string, Message> byID;
  for (const Message& m : *listed) byID[m.ID] = m;
  ASSERT_TRUE(byID.count("3EB0UNCONFIRMED1") && byID.count("3EB0UNCONFIRMED2"));
  EXPECT_TRUE(byID["3EB0UNCONFIRMED1"].FromMe);
  EXPECT_EQ(byID["3EB0UNCONFIRMED1"].Text, "are you there?");
  EXPECT_EQ(byID["3EB0UNCONFIRMED1"].ChatJID, "5511999990000@s.whatsapp.net");
  ASSERT_TRUE(byID["3EB0UNCONFIRMED2"].Quoted);
  EXPECT_EQ(byID["3EB0UNCONFIRMED2"].Quoted->ID, "IN1");

  world_.send_error = nullptr;
  ASSERT_FALSE(m_->Delete("3EB0UNCONFIRMED1"));
  EXPECT_EQ(LastSent().message.protocolmessage().key().id(), "3EB0UNCONFIRMED1");
}

TEST_F(ManagerTest, ChatNames) {
  auto m = Open();
  ASSERT_TRUE(m);
  world_.contacts["1@s.whatsapp.net"] = Contact("", "", "Bakery");
  world_.contacts["2@s.whatsapp.net"] = Contact("Full", "push", "");
  world_.contacts["3@s.whatsapp.net"] = Contact("", "", "", "OnlyFirst");
  const auto jid = [](const char* s) { return *orvane::types::ParseJID(s); };
  EXPECT_EQ(m->chatName(jid("1:4@s.whatsapp.net"), "fb"), "Bakery");
  EXPECT_EQ(m->chatName(jid("2@s.whatsapp.net"), "fb"), "Full");
  EXPECT_EQ(m->chatName(jid("3@s.whatsapp.net"), "fb"), "fb");
  EXPECT_EQ(m->chatName(jid("4@s.whatsapp.net"), "fb"), "fb");

  // A group whose name query fails is asked again next time; events name groups without asking.
  EXPECT_EQ(m->chatName(jid("10@g.us"), ""), "");
  EXPECT_TRUE(logs_.Contains("whatsapp: group info for 10@g.us: item-not-found"));
  EXPECT_EQ(m->chatName(jid("10@g.us"), ""), "");
  EXPECT_EQ(world_.group_queries, 2);
  world_.Emit(ev::GroupNamed{"10@g.us", "Team"});
  EXPECT_EQ(m->chatName(jid("10@g.us"), ""), "Team");
  world_.Emit(ev::GroupNamed{"10@g.us", "Renamed"});
  world_.Emit(ev::GroupNamed{"10@g.us", ""});  // an empty name changes nothing
  EXPECT_EQ(m->chatName(jid("10@g.us"), ""), "Renamed");
  EXPECT_EQ(world_.group_queries, 2);
}

TEST_F(ManagerTest, BackfillNamesArchivedGroupRows) {
  auto m = Open();
  ASSERT_TRUE(m);
  const auto store = [&](const char* id, const char* chat, const char* name) {
    Message msg;
    msg.ID = id;
    msg.ChatJID = chat;
    msg.ChatName = name;
    msg.IsGroup = true;
    msg.TS = "2024-05-01T10:00:00Z";
    ASSERT_FALSE(m->storeMessage(msg));
  };
  store("A", "10@g.us", "");
  store("B", "10@g.us", "Kept");
  store("C", "11@g.us", "");
  store("D", "not a jid@@", "");
  world_.group_names["10@g.us"] = "Team";
  m->backfillGroupNames();
  auto listed = m->Messages({});
  ASSERT_TRUE(listed.ok());
  std::map<std::string, std::string> names;
  for (const auto& msg : *listed) names[msg.ID] = msg.ChatName;
  EXPECT_EQ(names["A"], "Team");
  EXPECT_EQ(names["B"], "Kept");
  EXPECT_EQ(names["C"], "");
  EXPECT_TRUE(logs_.Contains("whatsapp: backfilled names for 1 group(s)"));
}

}  // namespace
}  // namespace dovrel::plugins::whatsapp::sidecar
