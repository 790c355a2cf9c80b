// Files through the real binary: "sendFile" and "replyFile" encrypt and upload a local file to the
// loopback service's media host and send it as a media message that the other person's phone can
// open; refused requests upload nothing; "messages" lists what was sent with its attachment.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>

#include "orvane/binary/attrs.hpp"
#include "test/e2e/people.hpp"
#include "test/e2e/service_fixture.hpp"
#include "test/testservice/mediacrypt.hpp"
#include "test/testservice/mediahost.hpp"
#include "test/testservice/pairedstate.hpp"
#include "test/testservice/peer.hpp"
#include "test/testservice/peersend.hpp"
#include "test/testservice/world.hpp"

namespace {

using namespace std::string_literals;
using orvane::types::JID;
using namespace e2e::people;
using Message = WAWebProtobufsE2E::Message;

// The blob fields every kind of media part has.
struct MediaPart {
  std::string kind, mimetype, directPath, mediaKey, fileSHA256, fileEncSHA256, caption;
  uint64_t fileLength = 0;
  const WAWebProtobufsE2E::ContextInfo* contextInfo = nullptr;
};

template <class Part>
MediaPart Fields(std::string kind, const Part& p) {
  MediaPart m{
      std::move(kind), p.mimetype(), p.directpath(), p.mediakey(), p.filesha256(), p.fileencsha256(), ""};
  m.fileLength = p.filelength();
  if (p.has_contextinfo()) m.contextInfo = &p.contextinfo();
  return m;
}

MediaPart PartOf(const Message& msg) {
  if (msg.has_imagemessage()) {
    MediaPart m = Fields("image", msg.imagemessage());
    m.caption = msg.imagemessage().caption();
    return m;
  }
  if (msg.has_videomessage()) return Fields("video", msg.videomessage());
  if (msg.has_audiomessage()) return Fields("audio", msg.audiomessage());
  if (msg.has_documentmessage()) {
    MediaPart m = Fields("document", msg.documentmessage());
    m.caption = msg.documentmessage().caption();
    return m;
  }
  return {};
}

const std::map<std::string, std::string> kMediaTypes = {{"image", "WhatsApp Image Keys"},
                                                        {"video", "WhatsApp Video Keys"},
                                                        {"audio", "WhatsApp Audio Keys"},
                                                        {"document", "WhatsApp Document Keys"}};

class MediaSendE2E : public e2e::ServiceE2E {
 protected:
  void SetUp() override {
    ServiceE2E::SetUp();
    StartPaired({{.PN = kOwnPN, .LID = kOwnLID, .Devices = {{0}}},
                 {.PN = kAnn, .LID = kAnnLID, .Devices = {{0}, {3}}}});
  }

  std::string File(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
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

  // The blob the part points to, opened as the phone opens it, must be the file.
  void ExpectBlobIsFile(const MediaPart& part, const std::string& content) {
    const auto blob = service_->Media().Blob(part.directPath);
    ASSERT_TRUE(blob) << part.directPath;
    auto plain = orvane::testservice::OpenMedia(*blob, part.mediaKey, kMediaTypes.at(part.kind));
    ASSERT_TRUE(plain.ok()) << plain.error().Message();
    EXPECT_TRUE(*plain == content);
    EXPECT_EQ(part.fileSHA256, orvane::testservice::SHA256Of(content));
    EXPECT_EQ(part.fileEncSHA256, orvane::testservice::SHA256Of(*blob));
    EXPECT_EQ(part.fileLength, content.size());
  }

  static std::string Params(const std::string& idKey, const std::string& idValue, const std::string& path,
                            const std::string& text) {
    return "{\"" + idKey + "\":\"" + idValue + "\",\"path\":\"" + path + "\",\"text\":\"" + text + "\"}";
  }
};

TEST_F(MediaSendE2E, FilesReachThePeerAsTheirKindOfMessage) {
  std::string jpeg = "\xFF\xD8\xFF\xE0\0\x10JFIF\0"s;
  for (int i = 0; jpeg.size() < 200000; i++) jpeg += static_cast<char>(i * 31 + (i >> 8));
  struct Case {
    std::string name, content, caption, kind, mime;
  };
  const Case cases[] = {
      {"photo.jpg", jpeg, "the view", "image", "image/jpeg"},
      {"screenshot", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0"s, "", "image",
       "image/png"},
      {"report.pdf", "%PDF-1.7\n1 0 obj\n<<>>\nendobj\n%%EOF\n", "Q3", "document", "application/pdf"},
      {"voice.ogg", "OggS\0\x02\0\0\0\0\0\0\0\0"s + std::string(3000, '\x7F'), "ignored", "audio",
       "audio/ogg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = File(c.name, c.content);
    const std::string r =
        sidecar_->Call(++id_, "sendFile", Params("chat", "+55 11 98888-0000", path, c.caption));
    const std::string id = Member(r, "id");
    ASSERT_FALSE(id.empty()) << r << "\n" << sidecar_->Err();
    EXPECT_TRUE(Has(r, "\"text\":\"" + c.caption + "\"")) << r;
    EXPECT_TRUE(Has(r, "\"attachments\":[{\"path\":\"" + path + "\",\"mime\":\"" + c.mime + "\",\"name\":\"" +
                           c.name + "\",\"bytes\":" + std::to_string(c.content.size()) + "}]"))
        << r;

    for (uint16_t d : {0, 3}) {
      const MediaPart part = PartOf(Shown(Dev(kAnnLID, d), id));
      EXPECT_EQ(part.kind, c.kind);
      EXPECT_EQ(part.mimetype, c.mime);
      EXPECT_EQ(part.contextInfo, nullptr);
      if (c.kind != "audio") {
        EXPECT_EQ(part.caption, c.caption);
      }
      ExpectBlobIsFile(part, c.content);
    }
    // The account's phone gets the same part, wrapped as sent by this device.
    const Message own = Shown(Dev(kOwnLID, 0), id);
    EXPECT_EQ(PartOf(own.devicesentmessage().message()).directPath,
              PartOf(Shown(Dev(kAnnLID, 0), id)).directPath);
  }
  EXPECT_EQ(service_->Media().Uploads().size(), std::size(cases));

  // "messages" lists each with its attachment.
  const std::string listed = sidecar_->Call(++id_, "messages", "{}");
  for (const auto& c : cases) {
    EXPECT_TRUE(Has(listed, "{\"path\":\"" + dir_ + "/" + c.name + "\",\"mime\":\"" + c.mime +
                                "\",\"name\":\"" + c.name +
                                "\",\"bytes\":" + std::to_string(c.content.size()) + "}"))
        << c.name << ": " << listed;
  }
}

TEST_F(MediaSendE2E, ReplyFileQuotesTheMessageItAnswers) {
  WaitPreKeysPublished();
  auto& senders = service_->Senders();
  const JID annPhone = Dev(kAnn, 3);
  senders.AddSender(annPhone, Dev(kAnnLID, 3));
  const auto [askID, line] = PeerWrites(annPhone, "send me the invoice");
  ASSERT_FALSE(line.empty());
  const std::string senderID = Member(line, "senderId");

  const std::string content = "%PDF-1.4\ninvoice\n%%EOF\n";
  const std::string path = File("invoice.pdf", content);
  const std::string r = sidecar_->Call(++id_, "replyFile", Params("id", askID, path, "here it is"));
  const std::string id = Member(r, "id");
  ASSERT_FALSE(id.empty()) << r << "\n" << sidecar_->Err();
  EXPECT_TRUE(Has(r, "\"quoted\":{\"id\":\"" + askID + "\"")) << r;
  EXPECT_TRUE(Has(r, "\"text\":\"send me the invoice\"")) << r;

  const Message shown = Shown(Dev(kAnnLID, 0), id);
  ASSERT_TRUE(shown.has_documentmessage());
  const auto& doc = shown.documentmessage();
  EXPECT_EQ(doc.filename(), "invoice.pdf");
  EXPECT_EQ(doc.title(), "invoice.pdf");
  EXPECT_EQ(doc.caption(), "here it is");
  EXPECT_EQ(doc.contextinfo().stanzaid(), askID);
  EXPECT_EQ(doc.contextinfo().participant(), senderID);
  EXPECT_FALSE(senderID.empty());
  EXPECT_EQ(doc.contextinfo().quotedmessage().conversation(), "send me the invoice");
  ExpectBlobIsFile(PartOf(shown), content);
}

TEST_F(MediaSendE2E, RefusedFilesAreNotUploaded) {
  const std::string empty = File("empty.jpg", "");
  struct Case {
    std::string method, params, error;
  };
  const Case cases[] = {
      {"sendFile", Params("chat", "5511988880000", "   ", "x"), "whatsapp: empty file path"},
      {"sendFile", Params("chat", "5511988880000", empty, ""),
       "whatsapp: file \\\"" + empty + "\\\" is empty"},
      {"sendFile", Params("chat", "5511988880000", dir_ + "/missing.png", ""),
       "whatsapp: read file: open " + dir_ + "/missing.png: "},
      {"sendFile", Params("chat", "ann", empty, ""), "whatsapp: invalid recipient \\\"ann\\\": no digits"},
      {"replyFile", Params("id", "NOPE", empty, ""),
       "whatsapp: unknown message id \\\"NOPE\\\" (only messages seen by the daemon can be replied to)"},
  };
  for (const auto& c : cases) {
    const std::string r = sidecar_->Call(++id_, c.method, c.params);
    EXPECT_TRUE(Has(r, "\"error\":{\"message\":\"" + c.error)) << c.method << " " << c.params << ": " << r;
  }
  EXPECT_TRUE(service_->Media().Uploads().empty());
  EXPECT_TRUE(service_->Peers().Deliveries().empty());
}

}  // namespace
