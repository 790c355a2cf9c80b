// Received media through the real binary: what the loopback service's people send as images, voice
// notes and documents arrives as one "message" notification each, with its file decrypted into the
// media folder; a download that may pass leaves the message to be delivered again, and one that
// cannot succeed leaves only the text and no file behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

using nlohmann::json;
using orvane::testservice::MediaFault;
using orvane::testservice::PeerMedia;
using orvane::types::JID;
using namespace e2e::people;

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class MediaReceiveE2E : public e2e::ServiceE2E {
 protected:
  void SetUp() override {
    ServiceE2E::SetUp();
    StartPaired({{.PN = kOwnPN, .LID = kOwnLID, .Devices = {{0}}},
                 {.PN = kAnn, .LID = kAnnLID, .Devices = {{0}, {3}}}},
                SidecarEnv());
    WaitPreKeysPublished();
    service_->Senders().AddSender(annPhone_, Dev(kAnnLID, 3));
  }

  // What the sidecar gets in its environment besides the service's address.
  virtual std::vector<std::string> SidecarEnv() const { return {}; }

  std::string MediaDir() const { return StateDir() + "/media/whatsapp"; }

  // Sends media from Ann's phone; the id of its stanza.
  std::string SendMedia(const PeerMedia& media, const orvane::testservice::PeerSendOptions& opts = {}) {
    auto stanza = service_->Senders().SendMedia(service_->Media(), annPhone_, kOwnPN, media, opts);
    EXPECT_TRUE(stanza.ok()) << stanza.error().Message();
    return stanza.ok() ? stanza->AttrGetter().OptionalString("id") : "";
  }
  std::string SendText(const std::string& text) {
    auto stanza = service_->Senders().SendText(annPhone_, kOwnPN, text);
    EXPECT_TRUE(stanza.ok()) << stanza.error().Message();
    return stanza.ok() ? stanza->AttrGetter().OptionalString("id") : "";
  }

  // The params of the next "message" notification; none when none comes in time.
  std::optional<json> NextMessage() {
    while (auto line = sidecar_->ReadLine()) {
      json j = json::parse(*line, nullptr, false);
      if (j.is_object() && j.value("method", "") == "message") return j["params"];
    }
    ADD_FAILURE() << "no message notification\nstderr:\n" << sidecar_->Err();
    return std::nullopt;
  }

  void WaitAcknowledged(const std::string& id) {
    auto [ctx, cancel] = orvane::base::WithTimeout(orvane::base::Context(), std::chrono::seconds(30));
    auto acked = service_->Senders().WaitAcknowledged(ctx, id);
    cancel();
    EXPECT_TRUE(acked.ok()) << id << ": " << acked.error().Message() << "\n" << sidecar_->Err();
  }

  bool Acknowledged(const std::string& id) {
    for (const auto& s : service_->Senders().Stanzas()) {
      if (s.ID == id && s.Acknowledged) return true;
    }
    return false;
  }

  // Waits until the sidecar logged text, up to a limit.
  bool Logged(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Has(sidecar_->Err(), text)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "never logged " << text << "\nstderr:\n" << sidecar_->Err();
    return false;
  }

  // Every entry of the media folder, hidden ones included.
  std::vector<std::string> MediaFiles() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(MediaDir())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Checks that the notification carries one attachment with this file, and the file's content
  // and mode.
  void ExpectFile(const json& msg, const std::string& name, const std::string& mime,
                  const std::string& fileName, const std::string& content) {
    ASSERT_TRUE(msg.contains("attachments")) << msg.dump();
    ASSERT_EQ(msg["attachments"].size(), 1u) << msg.dump();
    const json& a = msg["attachments"][0];
    const std::filesystem::path path = a.value("path", "");
    EXPECT_EQ(std::filesystem::weakly_canonical(path.parent_path()),
              std::filesystem::weakly_canonical(MediaDir()));
    EXPECT_EQ(path.filename(), name);
    EXPECT_EQ(a.value("mime", ""), mime);
    EXPECT_EQ(a.value("name", ""), fileName);
    EXPECT_EQ(a.value("bytes", int64_t{0}), static_cast<int64_t>(content.size()));
    EXPECT_EQ(ReadFile(path), content);
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::mask,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  const JID annPhone_ = Dev(kAnn, 3);
};

TEST_F(MediaReceiveE2E, ImageVoiceNoteAndDocumentArriveWithTheirFiles) {
  const std::string photo(70000, 'p');  // several cipher blocks and more than one read
  const std::string voice = "OggS voice note";
  const std::string report = "%PDF-1.4 quarterly";

  const std::string imageID =
      SendMedia({.kind = PeerMedia::Kind::Image, .Bytes = photo, .Mimetype = "image/jpeg", .Caption = "hi"});
  auto msg = NextMessage();
  ASSERT_TRUE(msg);
  EXPECT_EQ((*msg)["id"], imageID);
  EXPECT_EQ((*msg)["text"], "hi");
  ExpectFile(*msg, imageID + ".jpg", "image/jpeg", "", photo);
  WaitAcknowledged(imageID);

  const std::string voiceID = SendMedia(
      {.kind = PeerMedia::Kind::Audio, .Bytes = voice, .Mimetype = "audio/ogg; codecs=opus", .PTT = true});
  msg = NextMessage();
  ASSERT_TRUE(msg);
  EXPECT_EQ((*msg)["id"], voiceID);
  EXPECT_EQ(msg->value("text", ""), "");
  ExpectFile(*msg, voiceID + ".ogg", "audio/ogg; codecs=opus", "", voice);
  WaitAcknowledged(voiceID);

  const std::string docID = SendMedia({.kind = PeerMedia::Kind::Document,
                                       .Bytes = report,
                                       .Mimetype = "application/pdf",
                                       .FileName = "report.pdf"});
  msg = NextMessage();
  ASSERT_TRUE(msg);
  EXPECT_EQ((*msg)["id"], docID);
  ExpectFile(*msg, docID + ".pdf", "application/pdf", "report.pdf", report);
  WaitAcknowledged(docID);

  // A sticker is acknowledged and shows nothing: the next notification is the text after it.
  const std::string stickerID =
      SendMedia({.kind = PeerMedia::Kind::Sticker, .Bytes = "RIFF webp", .Mimetype = "image/webp"});
  const std::string textID = SendText("after the sticker");
  msg = NextMessage();
  ASSERT_TRUE(msg);
  EXPECT_EQ((*msg)["id"], textID);
  WaitAcknowledged(stickerID);

  std::vector<std::string> want{imageID + ".jpg", voiceID + ".ogg", docID + ".pdf"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(MediaFiles(), want);
  const json listed = json::parse(sidecar_->Call(++id_, "messages", "{}"), nullptr, false);
  ASSERT_TRUE(listed.contains("result")) << listed.dump();
  std::map<std::string, std::string> files;
  for (const json& m : listed["result"]) {
    if (m.contains("attachments"))
      files[m["id"]] = std::filesystem::path(m["attachments"][0].value("path", "")).filename();
  }
  EXPECT_EQ(files, (std::map<std::string, std::string>{
                       {imageID, imageID + ".jpg"}, {voiceID, voiceID + ".ogg"}, {docID, docID + ".pdf"}}));
  EXPECT_FALSE(Has(listed.dump(), stickerID));
}

TEST_F(MediaReceiveE2E, AnIdThatNamesAPathStaysInTheMediaFolder) {
  const std::string id =
      SendMedia({.kind = PeerMedia::Kind::Image, .Bytes = "escape?", .Mimetype = "image/gif"},
                {.ID = "../../3AF0ESCAPE"});
  ASSERT_EQ(id, "../../3AF0ESCAPE");
  auto msg = NextMessage();
  ASSERT_TRUE(msg);
  EXPECT_EQ((*msg)["id"], id);
  ExpectFile(*msg, ".._.._3AF0ESCAPE.gif", "image/gif", "", "escape?");
  EXPECT_EQ(MediaFiles(), std::vector<std::string>{".._.._3AF0ESCAPE.gif"});
  // Nothing beside the folder either.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(StateDir() + "/media"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(MediaReceiveE2E, PassingDownloadFailureIsDeliveredAgain) {
  // The host is busy for every request of this delivery: five tries of the client, each of the
  // sidecar's three times.
  service_->Media().SetFault(
      {.kind = MediaFault::Kind::Status, .Status = 503, .RetryAfter = "0", .Times = 15});
  const std::string id = SendMedia(
      {.kind = PeerMedia::Kind::Image, .Bytes = "later", .Mimetype = "image/png", .Caption = "busy"});
  ASSERT_TRUE(Logged("whatsapp: message " + id + " is left for the service to deliver again"));
  EXPECT_TRUE(Logged("whatsapp: download media for " + id + ": "));
  EXPECT_FALSE(Acknowledged(id));

  // Delivered again on the same connection, once the host serves it: notified once, with its file.
  EXPECT_EQ(service_->Senders().Redeliver(), 1u);
  auto msg = NextMessage();
  ASSERT_TRUE(msg);
  EXPECT_EQ((*msg)["id"], id);
  EXPECT_EQ((*msg)["text"], "busy");
  ExpectFile(*msg, id + ".png", "image/png", "", "later");
  WaitAcknowledged(id);
  const std::string listed = sidecar_->Call(++id_, "messages", "{}");
  const size_t first = listed.find("\"busy\"");
  ASSERT_NE(first, std::string::npos) << listed;
  EXPECT_EQ(listed.find("\"busy\"", first + 1), std::string::npos) << listed;
}

TEST_F(MediaReceiveE2E, RedeliveryAfterTheSendersLIDBecameKnownIsKeptOnce) {
  // Another phone of Ann's, whose stanzas name her phone number alone.
  const JID phone = Dev(kAnn, 5);
  service_->Senders().AddSender(phone, Dev(kAnnLID, 5));
  // The first delivery fails in the handler: the host is busy for every try of it.
  service_->Media().SetFault(
      {.kind = MediaFault::Kind::Status, .Status = 503, .RetryAfter = "0", .Times = 15});
  auto stanza = service_->Senders().SendMedia(
      service_->Media(), phone, kOwnPN,
      {.kind = PeerMedia::Kind::Image, .Bytes = "meanwhile", .Mimetype = "image/png", .Caption = "lid later"},
      {.NoAltAddress = true});
  ASSERT_TRUE(stanza.ok()) << stanza.error().Message();
  const std::string id = stanza->AttrGetter().OptionalString("id");
  ASSERT_TRUE(Logged("whatsapp: message " + id + " is left for the service to deliver again"));

  // Writing to Ann teaches the sidecar her LID.
  const std::string sent =
      sidecar_->Call(++id_, "send", "{\"chat\":\"+55 (11) 98888-0000\",\"text\":\"are you there?\"}");
  ASSERT_FALSE(Has(sent, "\"error\"")) << sent;
  ASSERT_FALSE(service_->Peers().DeliveriesTo(Dev(kAnnLID, 0)).empty()) << "sent to her LID";

  EXPECT_EQ(service_->Senders().Redeliver(), 1u);
  auto msg = NextMessage();
  ASSERT_TRUE(msg);
  EXPECT_EQ((*msg)["id"], id);
  EXPECT_EQ((*msg)["text"], "lid later");
  ExpectFile(*msg, id + ".png", "image/png", "", "meanwhile");
  WaitAcknowledged(id);
  EXPECT_EQ(sidecar_->ReadLine(std::chrono::milliseconds(500)), std::nullopt) << "notified once";
  const std::string listed = sidecar_->Call(++id_, "messages", "{}");
  const size_t first = listed.find("\"lid later\"");
  ASSERT_NE(first, std::string::npos) << listed;
  EXPECT_EQ(listed.find("\"lid later\"", first + 1), std::string::npos) << listed;
}

TEST_F(MediaReceiveE2E, LastingDownloadFailureKeepsOnlyTheText) {
  service_->Media().SetFault({.kind = MediaFault::Kind::Status, .Status = 404, .Times = 1});
  const std::string captioned = SendMedia(
      {.kind = PeerMedia::Kind::Image, .Bytes = "gone", .Mimetype = "image/jpeg", .Caption = "was here"});
  auto msg = NextMessage();
  ASSERT_TRUE(msg);
  EXPECT_EQ((*msg)["id"], captioned);
  EXPECT_EQ((*msg)["text"], "was here");
  EXPECT_FALSE(msg->contains("attachments")) << msg->dump();
  WaitAcknowledged(captioned);

  service_->Media().SetFault({.kind = MediaFault::Kind::Status, .Status = 404, .Times = 1});
  const std::string bare =
      SendMedia({.kind = PeerMedia::Kind::Image, .Bytes = "gone", .Mimetype = "image/jpeg"});
  const std::string marker = SendText("marker");
  msg = NextMessage();
  ASSERT_TRUE(msg);
  EXPECT_EQ((*msg)["id"], marker);
  WaitAcknowledged(bare);
  EXPECT_TRUE(MediaFiles().empty());
  EXPECT_FALSE(Has(sidecar_->Call(++id_, "messages", "{}"), bare));
}

TEST_F(MediaReceiveE2E, HostileMediaLeavesNoFileBehind) {
  auto& host = service_->Media();
  // A blob whose MAC is wrong although its hash is what the message says.
  WAWebProtobufsE2E::Message badMAC = orvane::testservice::SealedMediaMessage(
      host, {.kind = PeerMedia::Kind::Image, .Bytes = std::string(5000, 'm'), .Mimetype = "image/jpeg"});
  std::string blob = *host.Blob(badMAC.imagemessage().directpath());
  blob[blob.size() - 1] ^= 1;
  const std::string path = host.PutBlob(blob);
  badMAC.mutable_imagemessage()->set_directpath(path);
  badMAC.mutable_imagemessage()->set_url("https://" + host.Hostname() + path);
  badMAC.mutable_imagemessage()->set_fileencsha256(orvane::testservice::SHA256Of(blob));
  badMAC.mutable_imagemessage()->set_caption("bad mac");

  struct Case {
    std::string caption;
    std::optional<MediaFault> fault;
    std::string logged;
  };
  const Case cases[] = {
      {"flipped", MediaFault{.kind = MediaFault::Kind::Corrupt, .Bytes = 100, .Times = 1},
       "hash of media ciphertext doesn't match"},
      {"cut", MediaFault{.kind = MediaFault::Kind::Truncate, .Bytes = 4000, .Times = 1},
       "hash of media ciphertext doesn't match"},
      {"bad mac", std::nullopt, "invalid media hmac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caption);
    std::string id;
    if (c.fault) {
      host.SetFault(*c.fault);
      id = SendMedia({.kind = PeerMedia::Kind::Image,
                      .Bytes = std::string(5000, 'x'),
                      .Mimetype = "image/jpeg",
                      .Caption = c.caption});
    } else {
      auto stanza = service_->Senders().Send(annPhone_, kOwnPN, badMAC, {.Type = "media"});
      ASSERT_TRUE(stanza.ok()) << stanza.error().Message();
      id = stanza->AttrGetter().OptionalString("id");
    }
    auto msg = NextMessage();
    ASSERT_TRUE(msg);
    EXPECT_EQ((*msg)["id"], id);
    EXPECT_EQ((*msg)["text"], c.caption);
    EXPECT_FALSE(msg->contains("attachments")) << msg->dump();
    WaitAcknowledged(id);
    EXPECT_TRUE(MediaFiles().empty()) << ::testing::PrintToString(MediaFiles());
    // Standard error is read apart from the notifications, so its line may come a moment later.
    ASSERT_TRUE(Logged("whatsapp: download media for " + id + ": "));
    const std::string err = sidecar_->Err();
    const size_t line = err.find("whatsapp: download media for " + id + ": ");
    ASSERT_NE(line, std::string::npos) << err;
    EXPECT_NE(err.substr(line, err.find('\n', line) - line).find(c.logged), std::string::npos) << err;
  }
}

// The stall bound cut short: a silent host fails every try however short it is, and a delivery's
// three tries then take little more than their back-off.
class MediaStallE2E : public MediaReceiveE2E {
 protected:
  std::vector<std::string> SidecarEnv() const override { return {"WHATSAPP_SIDECAR_MEDIA_STALL=500ms"}; }
};

TEST_F(MediaStallE2E, StalledDownloadIsTriedAgainAndAtLastGivenUp) {
  // The host takes every download and never sends a byte.
  service_->Media().SetFault({.kind = MediaFault::Kind::Silent});
  const std::string id = SendMedia(
      {.kind = PeerMedia::Kind::Video, .Bytes = "never comes", .Mimetype = "video/mp4", .Caption = "stuck"});
  for (int delivery = 1; delivery <= 2; delivery++) {
    ASSERT_TRUE(Logged("whatsapp: message " + id + " is left for the service to deliver again (delivery " +
                       std::to_string(delivery) + " of at most 3)"));
    EXPECT_FALSE(Acknowledged(id));
    EXPECT_EQ(service_->Senders().Redeliver(), 1u);
  }
  // The third delivery keeps the caption without the file.
  auto msg = NextMessage();
  ASSERT_TRUE(msg);
  EXPECT_EQ((*msg)["id"], id);
  EXPECT_EQ((*msg)["text"], "stuck");
  EXPECT_FALSE(msg->contains("attachments")) << msg->dump();
  WaitAcknowledged(id);
  EXPECT_TRUE(MediaFiles().empty()) << ::testing::PrintToString(MediaFiles());
  ASSERT_TRUE(Logged("whatsapp: download media for " + id + ": no data for 500ms (failed on 3 deliveries"));
  // Three tries on each delivery.
  const std::string err = sidecar_->Err();
  const std::string retried =
      "whatsapp: download media for " + id + " failed (no data for 500ms); trying again";
  size_t retries = 0;
  for (size_t at = 0; (at = err.find(retried, at)) != std::string::npos; at++) retries++;
  EXPECT_EQ(retries, 6u) << err;
  const std::string listed = sidecar_->Call(++id_, "messages", "{}");
  const size_t first = listed.find("\"stuck\"");
  ASSERT_NE(first, std::string::npos) << listed;
  EXPECT_EQ(listed.find("\"stuck\"", first + 1), std::string::npos) << listed;
}

}  // namespace
