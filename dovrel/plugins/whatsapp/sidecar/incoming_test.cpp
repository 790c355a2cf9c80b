// Incoming messages through the manager's event handler, on a fake client.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dovrel/plugins/whatsapp/sidecar/fakesession_test.hpp"

namespace dovrel::plugins::whatsapp::sidecar {
namespace {

using testing::ManagerTest;
namespace ev = sessionevents;

ev::Message Incoming(std::string id, const char* chat, const char* sender, std::string pushName) {
  ev::Message m;
  m.ID = std::move(id);
  m.Chat = *orvane::types::ParseJID(chat);
  m.Sender = *orvane::types::ParseJID(sender);
  m.IsGroup = m.Chat.Server == orvane::types::GroupChatServer;
  m.PushName = std::move(pushName);
  m.Timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(1714557600));
  return m;
}

class IncomingTest : public ManagerTest {
 protected:
  void SetUp() override {
    Pair("5511888880000@s.whatsapp.net", "Me");
    m_ = Open();
    ASSERT_TRUE(m_);
    unsubscribe_ = m_->Subscribe([this](const Message& msg) { notified_.push_back(msg); });
  }
  void TearDown() override { unsubscribe_(); }

  std::unique_ptr<Manager> m_;
  std::function<void()> unsubscribe_;
  std::vector<Message> notified_;
};

TEST_F(IncomingTest, TextIsArchivedAndNotified) {
  auto in = Incoming("IN1", "5511999990000@s.whatsapp.net", "5511999990000:3@s.whatsapp.net", "annie");
  in.Content.set_conversation("hello");
  EXPECT_TRUE(world_.Emit(in));
  ASSERT_EQ(notified_.size(), 1u);
  const Message& got = notified_[0];
  EXPECT_EQ(got.ID, "IN1");
  EXPECT_EQ(got.ChatJID, "5511999990000@s.whatsapp.net");
  EXPECT_EQ(got.ChatName, "annie");  // not in the contacts: the sender's push name
  EXPECT_EQ(got.SenderJID, "5511999990000@s.whatsapp.net");
  EXPECT_EQ(got.Text, "hello");
  EXPECT_EQ(got.TS, internal::localtime::Reformat("2024-05-01T10:00:00Z"));
  EXPECT_TRUE(got.Attachments.empty());
  EXPECT_FALSE(got.Quoted);

  // Replies: to an archived message, and to one the archive never saw.
  auto reply = Incoming("IN2", "120363000000000001@g.us", "5511977770000:2@s.whatsapp.net", "bob");
  world_.group_names["120363000000000001@g.us"] = "Family";
  auto* ext = reply.Content.mutable_extendedtextmessage();
  ext->set_text("yes");
  ext->mutable_contextinfo()->set_stanzaid("IN1");
  ext->mutable_contextinfo()->set_participant("5511999990000:3@s.whatsapp.net");
  EXPECT_TRUE(world_.Emit(reply));
  ASSERT_EQ(notified_.size(), 2u);
  EXPECT_EQ(notified_[1].ChatName, "Family");
  ASSERT_TRUE(notified_[1].Quoted);
  EXPECT_EQ(notified_[1].Quoted->Text, "hello");
  EXPECT_EQ(notified_[1].Quoted->SenderName, "annie");
  EXPECT_EQ(notified_[1].Quoted->SenderID, "5511999990000@s.whatsapp.net");

  orvane::store::ContactInfo carol;
  carol.Found = true;
  carol.FullName = "Carol";
  world_.contacts["5511966660000@s.whatsapp.net"] = carol;
  ext->mutable_contextinfo()->set_stanzaid("OLD");
  ext->mutable_contextinfo()->set_participant("5511966660000@s.whatsapp.net");
  ext->mutable_contextinfo()->mutable_quotedmessage()->set_conversation(std::string(250, 'q'));
  reply.ID = "IN3";
  EXPECT_TRUE(world_.Emit(reply));
  ASSERT_EQ(notified_.size(), 3u);
  ASSERT_TRUE(notified_[2].Quoted);
  EXPECT_EQ(notified_[2].Quoted->Text, std::string(200, 'q') + "\xE2\x80\xA6");
  EXPECT_EQ(notified_[2].Quoted->SenderName, "Carol");
  auto listed = m_->Messages({});
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 3u);
}

TEST_F(IncomingTest, NothingToKeepAndArchiveFailures) {
  // A reaction has no text: nothing archived or notified, and the event counts as handled.
  auto reaction = Incoming("R1", "5511999990000@s.whatsapp.net", "5511999990000@s.whatsapp.net", "annie");
  reaction.Content.mutable_reactionmessage()->set_text("x");
  EXPECT_TRUE(world_.Emit(reaction));
  EXPECT_TRUE(notified_.empty());

  // A message that cannot be archived is not kept: no notification, and the handler says so, so
  // that the service delivers it again.
  ASSERT_TRUE(m_->db()->Exec(orvane::base::Context(), "DROP TABLE wa_messages").ok());
  auto in = Incoming("IN9", "5511999990000@s.whatsapp.net", "5511999990000@s.whatsapp.net", "annie");
  in.Content.set_conversation("lost?");
  EXPECT_FALSE(world_.Emit(in));
  EXPECT_TRUE(notified_.empty());
  EXPECT_TRUE(logs_.Contains("whatsapp: store message IN9: "));
}

TEST(ExtractText, FirstPresentPartDecides) {
  WAWebProtobufsE2E::Message m;
  EXPECT_EQ(extractText(m), "");
  m.mutable_imagemessage()->set_caption("pic");
  EXPECT_EQ(extractText(m), "pic");
  m.mutable_extendedtextmessage();  // present with empty text: decides before the image
  EXPECT_EQ(extractText(m), "");
  m.set_conversation("plain");
  EXPECT_EQ(extractText(m), "plain");
  EXPECT_TRUE(hasMediaMessage(m));
}

}  // namespace
}  // namespace dovrel::plugins::whatsapp::sidecar
