// The host's "sendFile" and "replyFile" on a fake client: what is checked before anything leaves,
// the message each kind of file becomes, and what is returned and archived.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "dovrel/plugins/whatsapp/sidecar/fakesession_test.hpp"

namespace dovrel::plugins::whatsapp::sidecar {
namespace {

using namespace std::string_literals;
using orvane::base::NewError;
using testing::ManagerTest;

const std::string kPNG = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0"s;

class OutgoingMediaTest : public ManagerTest {
 protected:
  void SetUp() override {
    Pair("5511888880000@s.whatsapp.net", "Me");
    m_ = Open();
    ASSERT_TRUE(m_);
  }
  // Writes a file into the test's directory and returns its path.
  std::string File(const std::string& name, const std::string& content) {
    const std::string path = dir_.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  size_t SentCount() {
    std::lock_guard lk(world_.mu);
    return world_.sent.size();
  }
  size_t UploadCount() {
    std::lock_guard lk(world_.mu);
    return world_.uploads.size();
  }
  std::vector<Message> Archived() {
    auto listed = m_->Messages({});
    EXPECT_TRUE(listed.ok()) << listed.error().Message();
    return listed.ok() ? *listed : std::vector<Message>{};
  }
  std::unique_ptr<Manager> m_;
};

TEST_F(OutgoingMediaTest, RefusalsComeBeforeAnythingIsUploaded) {
  File("empty.bin", "");
  File("photo.jpg", "\xFF\xD8\xFF\xE0"s);
  const std::string dir = dir_.path();
  Message theirs;
  theirs.ID = "THEIRS";
  theirs.ChatJID = "1:x@s.whatsapp.net";  // a stored chat that no longer parses
  theirs.SenderJID = "x@s.whatsapp.net";
  theirs.TS = "2024-05-01T10:00:00Z";
  ASSERT_FALSE(m_->storeMessage(theirs));

  struct Case {
    const char* name;
    std::function<Error(Manager&)> op;
    std::string want;
  };
  const Case cases[] = {
      {"invalid recipient before the path", [](Manager& m) { return m.SendMedia("ann", " ", "").error(); },
       "whatsapp: invalid recipient \"ann\": no digits"},
      {"blank path", [](Manager& m) { return m.SendMedia("123", " \t ", "x").error(); },
       "whatsapp: empty file path"},
      {"missing file", [&](Manager& m) { return m.SendMedia("123", dir + "/missing.jpg ", "").error(); },
       "whatsapp: read file: open " + dir + "/missing.jpg: No such file or directory"},
      {"directory", [&](Manager& m) { return m.SendMedia("123", dir, "").error(); },
       "whatsapp: read file: read " + dir + ": Is a directory"},
      {"empty file", [&](Manager& m) { return m.SendMedia("123", "  " + dir + "/empty.bin", "").error(); },
       "whatsapp: file \"" + dir + "/empty.bin\" is empty"},
      {"reply blank id", [](Manager& m) { return m.ReplyMedia("  ", "", "").error(); },
       "whatsapp: empty message id"},
      {"reply to an unknown id before the file",
       [&](Manager& m) { return m.ReplyMedia("NOPE", dir + "/missing.jpg", "").error(); },
       "whatsapp: unknown message id \"NOPE\" (only messages seen by the daemon can be replied to)"},
      {"reply into a broken stored chat",
       [&](Manager& m) { return m.ReplyMedia("THEIRS", dir + "/photo.jpg", "").error(); },
       "whatsapp: stored chat JID \"1:x@s.whatsapp.net\": failed to parse device from JID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = c.op(*m_);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message().substr(0, c.want.size()), c.want);
  }

  // Not logged in: the recipient comes first, then the login, then the path.
  {
    std::lock_guard lk(world_.mu);
    world_.has_id = false;
  }
  EXPECT_EQ(m_->SendMedia("ann", " ", "").error().Message(),
            "whatsapp: invalid recipient \"ann\": no digits");
  EXPECT_EQ(m_->SendMedia("123", " ", "").error().Message(), "whatsapp: not logged in");
  EXPECT_EQ(m_->ReplyMedia(" ", "", "").error().Message(), "whatsapp: empty message id");
  EXPECT_EQ(m_->ReplyMedia("NOPE", "", "").error().Message(), "whatsapp: not logged in");

  EXPECT_EQ(UploadCount(), 0u);
  EXPECT_EQ(SentCount(), 0u);
  EXPECT_EQ(Archived().size(), 1u);
}

// The upload values every kind of part carries.
template <class Part>
void ExpectUploaded(const Part& part, const std::string& mime, uint64_t length) {
  EXPECT_EQ(part.url(), "https://media.example/blob");
  EXPECT_EQ(part.directpath(), "/v/t62/blob");
  EXPECT_EQ(part.mimetype(), mime);
  EXPECT_EQ(part.mediakey(), std::string(32, '\x01'));
  EXPECT_EQ(part.fileencsha256(), std::string(32, '\x02'));
  EXPECT_EQ(part.filesha256(), std::string(32, '\x03'));
  EXPECT_EQ(part.filelength(), length);
  EXPECT_FALSE(part.has_contextinfo());
}

TEST_F(OutgoingMediaTest, EachKindOfFileBecomesItsMessage) {
  struct Case {
    std::string name, content, caption;
    std::string mime, kind;
    const orvane::media::MediaType* type;
    bool captioned;  // whether the message carries the caption
  };
  const Case cases[] = {
      {"photo.JPG", "by name only, not by content", "look", "image/jpeg", "image", &orvane::media::MediaImage, true},
      {"picture", kPNG, "", "image/png", "image", &orvane::media::MediaImage, false},
      {"notes.txt", "buy milk\n", "read me", "text/plain", "document", &orvane::media::MediaDocument, true},
      {"song.mp3", "ID3\x04\0\0\0\0\0\0"s, "listen", "audio/mpeg", "audio", &orvane::media::MediaAudio, false},
      {"clip.mp4",
       "\0\0\0\x18"
       "ftypmp42\0\0\0\0mp42isom"s,
       "  ", "video/mp4", "video", &orvane::media::MediaVideo, false},
      {"report.pdf", "%PDF-1.7\n", "", "application/pdf", "document", &orvane::media::MediaDocument, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world_.next_id = "3EB0000" + std::to_string(n);
    world_.send_time += std::chrono::minutes(n++);  // one order in the archive
    const std::string path = File(c.name, c.content);
    auto msg = m_->SendMedia("+55 11 99999-0000", " " + path + "\n", c.caption);
    ASSERT_TRUE(msg.ok()) << msg.error().Message();

    {
      std::lock_guard lk(world_.mu);
      ASSERT_EQ(world_.uploads.size(), static_cast<size_t>(n));
      EXPECT_EQ(world_.uploads.back().file, path);
      EXPECT_EQ(world_.uploads.back().type, *c.type);
      EXPECT_TRUE(world_.uploads.back().had_deadline);
    }
    testing::FakeWorld::Sent sent;
    {
      std::lock_guard lk(world_.mu);
      ASSERT_EQ(world_.sent.size(), static_cast<size_t>(n));
      sent = world_.sent.back();
    }
    EXPECT_EQ(sent.to, "5511999990000@s.whatsapp.net");
    EXPECT_TRUE(sent.had_deadline);
    const auto& m = sent.message;
    EXPECT_EQ(m.has_imagemessage(), c.kind == "image");
    EXPECT_EQ(m.has_videomessage(), c.kind == "video");
    EXPECT_EQ(m.has_audiomessage(), c.kind == "audio");
    EXPECT_EQ(m.has_documentmessage(), c.kind == "document");
    const std::string caption = c.captioned ? c.caption : "";
    if (c.kind == "image") {
      ExpectUploaded(m.imagemessage(), c.mime, c.content.size());
      EXPECT_EQ(m.imagemessage().has_caption(), c.captioned);
      EXPECT_EQ(m.imagemessage().caption(), caption);
    } else if (c.kind == "video") {
      ExpectUploaded(m.videomessage(), c.mime, c.content.size());
      EXPECT_EQ(m.videomessage().has_caption(), c.captioned);
    } else if (c.kind == "audio") {
      ExpectUploaded(m.audiomessage(), c.mime, c.content.size());
    } else {
      const auto& doc = m.documentmessage();
      ExpectUploaded(doc, c.mime, c.content.size());
      EXPECT_EQ(doc.has_caption(), c.captioned);
      EXPECT_EQ(doc.caption(), caption);
      EXPECT_EQ(doc.filename(), c.name);
      EXPECT_EQ(doc.title(), c.name);
    }

    // Returned and archived with the caption as given and the file as the attachment.
    EXPECT_EQ(msg->ID, world_.next_id);
    EXPECT_EQ(msg->Text, c.caption);
    EXPECT_EQ(msg->ChatJID, "5511999990000@s.whatsapp.net");
    EXPECT_EQ(msg->SenderJID, "5511888880000@s.whatsapp.net");
    EXPECT_EQ(msg->SenderName, "Me");
    EXPECT_TRUE(msg->FromMe);
    EXPECT_FALSE(msg->Quoted);
    const Attachment want{.Path = path, .Mime = c.mime, .Name = c.name, .Bytes = int64_t(c.content.size())};
    ASSERT_EQ(msg->Attachments.size(), 1u);
    EXPECT_EQ(msg->Attachments[0], want);
    const auto archived = Archived();
    ASSERT_EQ(archived.size(), static_cast<size_t>(n));
    EXPECT_EQ(ToJSON(archived.back()), ToJSON(*msg));  // oldest first
  }
}

TEST_F(OutgoingMediaTest, ReplyFileQuotesTheArchivedMessage) {
  Message received;
  received.ID = "IN1";
  received.ChatJID = "120363000000000001@g.us";
  received.SenderJID = "5511999990000@s.whatsapp.net";
  received.SenderName = "Ann";
  received.Text = std::string(300, 'a');
  received.TS = "2024-05-01T09:00:00Z";
  received.IsGroup = true;
  ASSERT_FALSE(m_->storeMessage(received));
  world_.group_names["120363000000000001@g.us"] = "Family";
  const std::string path = File("shot.png", kPNG);

  auto msg = m_->ReplyMedia(" IN1 ", path, "");
  ASSERT_TRUE(msg.ok()) << msg.error().Message();
  testing::FakeWorld::Sent sent;
  {
    std::lock_guard lk(world_.mu);
    ASSERT_EQ(world_.sent.size(), 1u);
    sent = world_.sent.back();
  }
  EXPECT_EQ(sent.to, "120363000000000001@g.us");
  const auto& image = sent.message.imagemessage();
  EXPECT_FALSE(image.has_caption());
  EXPECT_EQ(image.contextinfo().stanzaid(), "IN1");
  EXPECT_EQ(image.contextinfo().participant(), "5511999990000@s.whatsapp.net");
  EXPECT_EQ(image.contextinfo().quotedmessage().conversation(), received.Text);  // in full

  EXPECT_TRUE(msg->IsGroup);
  EXPECT_EQ(msg->ChatName, "Family");
  EXPECT_EQ(msg->Text, "");
  ASSERT_TRUE(msg->Quoted);
  EXPECT_EQ(msg->Quoted->ID, "IN1");
  EXPECT_EQ(msg->Quoted->SenderName, "Ann");
  EXPECT_EQ(msg->Quoted->Text, std::string(200, 'a') + "\xE2\x80\xA6");
  ASSERT_EQ(msg->Attachments.size(), 1u);
  EXPECT_EQ(msg->Attachments[0].Mime, "image/png");
  const auto archived = Archived();
  ASSERT_EQ(archived.size(), 2u);
  EXPECT_EQ(ToJSON(archived.back()), ToJSON(*msg));
}

TEST_F(OutgoingMediaTest, FailuresAfterTheChecks) {
  const std::string path = File("photo.jpg", "\xFF\xD8\xFF\xE0"s);

  // An upload failure sends nothing.
  world_.upload = [](const std::filesystem::path&,
                     const orvane::media::MediaType&) -> Result<orvane::media::UploadResponse> {
    return orvane::media::ErrMediaTooLarge;
  };
  auto msg = m_->SendMedia("123", path, "hi");
  ASSERT_FALSE(msg.ok());
  EXPECT_EQ(msg.error().Message(), "whatsapp: upload media: media file too large");
  EXPECT_TRUE(orvane::base::Is(msg.error(), orvane::media::ErrMediaTooLarge));
  EXPECT_EQ(SentCount(), 0u);

  // A send failure after the upload archives nothing.
  world_.upload = nullptr;
  world_.send_error = NewError("no route");
  msg = m_->SendMedia("123", path, "hi");
  ASSERT_FALSE(msg.ok());
  EXPECT_EQ(msg.error().Message(), "whatsapp: send media: no route");
  EXPECT_EQ(UploadCount(), 2u);
  EXPECT_TRUE(Archived().empty());

  // An archive failure is only logged: the host still gets the sent message.
  world_.send_error = nullptr;
  ASSERT_TRUE(m_->db()->Exec(orvane::base::Context(), "DROP TABLE wa_messages").ok());
  msg = m_->SendMedia("123", path, "hi");
  ASSERT_TRUE(msg.ok()) << msg.error().Message();
  EXPECT_EQ(msg->Attachments.size(), 1u);
  EXPECT_TRUE(logs_.Contains("whatsapp: store sent media: "));
}

}  // namespace
}  // namespace dovrel::plugins::whatsapp::sidecar
