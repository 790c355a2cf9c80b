// Incoming messages through the manager's event handler, on a fake client.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dovrel/plugins/whatsapp/sidecar/fakesession_test.hpp"
#include "orvane/core/errors.hpp"
#include "orvane/media/media.hpp"
#include "orvane/util/base/timesource.hpp"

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
    Configure();
    m_ = Open();
    ASSERT_TRUE(m_);
    unsubscribe_ = m_->Subscribe([this](const Message& msg) { notified_.push_back(msg); });
  }
  void TearDown() override { unsubscribe_(); }
  // Sets options_ before the manager is made. Retries of failed downloads follow at once unless a
  // test drives the time.
  virtual void Configure() { options_.media.backoff = {}; }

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
  EXPECT_TRUE(logs_.Contains("whatsapp: lookup message IN9: "));
}

TEST_F(IncomingTest, ABatchIsArchivedAtItsEndAndNotifiedInOrderOnlyOnceKept) {
  const auto text = [](const char* id, const char* body) {
    auto in = Incoming(id, "5511999990000@s.whatsapp.net", "5511999990000:3@s.whatsapp.net", "annie");
    in.Content.set_conversation(body);
    return in;
  };
  const auto archived = [&] {
    return (*m_->db()->QueryRow(orvane::base::Context(), "SELECT COUNT(*) FROM wa_messages"))->Int(0);
  };
  EXPECT_TRUE(world_.Emit(ev::MessageBatchBegin{}));
  EXPECT_TRUE(world_.Emit(text("B1", "first")));
  // A reply to a message earlier in the same batch quotes it as archived.
  auto reply = Incoming("B2", "5511999990000@s.whatsapp.net", "5511999990000:3@s.whatsapp.net", "annie");
  reply.Content.mutable_extendedtextmessage()->set_text("second");
  reply.Content.mutable_extendedtextmessage()->mutable_contextinfo()->set_stanzaid("B1");
  EXPECT_TRUE(world_.Emit(reply));
  EXPECT_TRUE(notified_.empty());
  EXPECT_EQ(archived(), 0);
  EXPECT_TRUE(world_.Emit(ev::MessageBatchEnd{}));
  ASSERT_EQ(notified_.size(), 2u);
  EXPECT_EQ(notified_[0].ID, "B1");
  EXPECT_EQ(notified_[1].ID, "B2");
  ASSERT_TRUE(notified_[1].Quoted);
  EXPECT_EQ(notified_[1].Quoted->Text, "first");
  EXPECT_EQ(archived(), 2);

  // A batch that cannot be archived notifies none of its messages, and its end says so.
  EXPECT_TRUE(world_.Emit(ev::MessageBatchBegin{}));
  EXPECT_TRUE(world_.Emit(text("B3", "third")));
  ASSERT_TRUE(m_->db()
                  ->Exec(orvane::base::Context(),
                         "CREATE TRIGGER refuse BEFORE INSERT ON wa_messages"
                         " BEGIN SELECT RAISE(FAIL, 'disk full'); END")
                  .ok());
  EXPECT_FALSE(world_.Emit(ev::MessageBatchEnd{}));
  EXPECT_EQ(notified_.size(), 2u);
  EXPECT_EQ(archived(), 2);
  EXPECT_TRUE(logs_.Contains("whatsapp: store 1 messages: "));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::filesystem::perms Mode(const std::string& path) {
  return std::filesystem::status(path).permissions() & std::filesystem::perms::mask;
}

constexpr auto kPrivate = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

const char* kAnn = "5511999990000@s.whatsapp.net";
const char* kAnnDevice = "5511999990000:3@s.whatsapp.net";

// A media host for the fake client: blobs by direct path, each either its plaintext or the error
// its download fails with. Files are written world-readable, as a careless writer would.
class FakeMedia {
 public:
  void Put(const std::string& path, std::string content) { blobs_[path] = std::move(content); }
  // err empty: the path is served again.
  void Fail(const std::string& path, Error err) {
    if (err) {
      errors_[path] = std::move(err);
    } else {
      errors_.erase(path);
    }
  }

  std::function<Result<uint64_t>(const Context&, const google::protobuf::Message&,
                                 const std::filesystem::path&)>
  Hook() {
    return [this](const Context&, const google::protobuf::Message& part,
                  const std::filesystem::path& dest) -> Result<uint64_t> {
      const std::string path = orvane::media::DownloadableProto(part).GetDirectPath();
      fetched.push_back(path);
      if (auto e = errors_.find(path); e != errors_.end()) return e->second;
      auto b = blobs_.find(path);
      if (b == blobs_.end()) return orvane::media::ErrMediaDownloadFailedWith404;
      std::ofstream(dest, std::ios::binary | std::ios::trunc) << b->second;
      std::filesystem::permissions(dest, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                             std::filesystem::perms::others_read);
      return b->second.size();
    };
  }

  std::vector<std::string> fetched;

 private:
  std::map<std::string, std::string> blobs_;
  std::map<std::string, Error> errors_;
};

template <class Part>
void PointAt(Part* p, const std::string& directPath, const std::string& mime) {
  p->set_directpath(directPath);
  p->set_mimetype(mime);
  p->set_mediakey(std::string(32, 'k'));
  p->set_fileencsha256(std::string(32, 'e'));
  p->set_filesha256(std::string(32, 's'));
}

class IncomingMediaTest : public IncomingTest {
 protected:
  void SetUp() override {
    IncomingTest::SetUp();
    world_.download = media_.Hook();
  }
  std::string MediaPath(const std::string& name) const { return m_->mediaDir() + "/" + name; }
  std::vector<Message> Archived() {
    auto listed = m_->Messages({});
    EXPECT_TRUE(listed.ok()) << listed.error().Message();
    return listed.ok() ? *listed : std::vector<Message>{};
  }
  // The failed deliveries of id counted in the database.
  int64_t FailedDeliveries(const std::string& id) {
    auto row = m_->db()->QueryRow(orvane::base::Context(),
                                  "SELECT failures FROM wa_delivery_failures WHERE id = $1", id);
    EXPECT_TRUE(row.ok());
    return row.ok() && *row ? (*row)->Int(0) : 0;
  }
  // The handler on a thread of its own, for when it waits on something the test does next.
  std::future<bool> EmitAsync(const ev::Message& in) {
    return std::async(std::launch::async, [this, in] { return world_.Emit(in); });
  }
  // Waits (bounded) until the log holds at least n lines containing part.
  bool WaitLogged(const std::string& part, size_t n = 1) {
    for (int i = 0; i < 2000; i++) {
      size_t found = 0;
      for (const auto& line : logs_.lines()) found += line.find(part) != std::string::npos ? 1 : 0;
      if (found >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "never logged " << n << " times: " << part;
    return false;
  }

  FakeMedia media_;
};

TEST_F(IncomingMediaTest, EachKindIsSavedUnderTheIdWithItsExtension) {
  struct Case {
    std::string kind, mime, fileName, caption;
    std::string file, text, name;
  };
  const Case cases[] = {
      {"image", "image/jpeg", "", "hi", "X.jpg", "hi", ""},
      {"image", "image/png", "", "", "X.png", "", ""},
      {"video", "video/mp4", "", "look", "X.mp4", "look", ""},
      {"document", "application/pdf", "report.pdf", "", "X.pdf", "", "report.pdf"},
      {"audio", "audio/ogg; codecs=opus", "", "", "X.ogg", "", ""},
      {"document", "", "notes", "", "X.bin", "", "notes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.mime);
    notified_.clear();
    const std::string content = "bytes of " + c.kind + " " + c.mime;
    media_.Put("/v/" + c.file, content);
    auto in = Incoming("X", kAnn, kAnnDevice, "annie");
    if (c.kind == "image") {
      PointAt(in.Content.mutable_imagemessage(), "/v/" + c.file, c.mime);
      in.Content.mutable_imagemessage()->set_caption(c.caption);
    } else if (c.kind == "video") {
      PointAt(in.Content.mutable_videomessage(), "/v/" + c.file, c.mime);
      in.Content.mutable_videomessage()->set_caption(c.caption);
    } else if (c.kind == "document") {
      PointAt(in.Content.mutable_documentmessage(), "/v/" + c.file, c.mime);
      in.Content.mutable_documentmessage()->set_filename(c.fileName);
    } else {
      PointAt(in.Content.mutable_audiomessage(), "/v/" + c.file, c.mime);
      in.Content.mutable_audiomessage()->set_ptt(true);
    }
    ASSERT_TRUE(world_.Emit(in));
    ASSERT_EQ(notified_.size(), 1u);
    EXPECT_EQ(notified_[0].Text, c.text);
    const Attachment want{MediaPath(c.file), c.mime, c.name, static_cast<int64_t>(content.size())};
    ASSERT_EQ(notified_[0].Attachments, std::vector<Attachment>{want});
    EXPECT_EQ(ReadFile(want.Path), content);
    EXPECT_EQ(Mode(want.Path), kPrivate);
    // A message delivered again replaces its own file and row.
    const auto archived = Archived();
    ASSERT_EQ(archived.size(), 1u);
    EXPECT_EQ(archived[0].Attachments, std::vector<Attachment>{want});
  }
  // No download has a fixed deadline: each is bounded by its progress instead.
  ASSERT_EQ(world_.download_time_left.size(), std::size(cases));
  for (const auto& left : world_.download_time_left) EXPECT_FALSE(left.has_value());
}

TEST_F(IncomingMediaTest, ItemsAreNumberedOverTheItemsFound) {
  // The image fails for good: it is skipped, and the others keep the numbers they had.
  auto in = Incoming("M", kAnn, kAnnDevice, "annie");
  PointAt(in.Content.mutable_imagemessage(), "/v/gone", "image/jpeg");
  PointAt(in.Content.mutable_videomessage(), "/v/video", "video/mp4");
  PointAt(in.Content.mutable_documentmessage(), "/v/doc", "application/zip");
  in.Content.mutable_documentmessage()->set_filename("all.zip");
  PointAt(in.Content.mutable_audiomessage(), "/v/audio", "audio/mpeg");
  media_.Put("/v/video", "v");
  media_.Put("/v/doc", "dd");
  media_.Put("/v/audio", "aaa");
  ASSERT_TRUE(world_.Emit(in));
  EXPECT_EQ(media_.fetched, (std::vector<std::string>{"/v/gone", "/v/video", "/v/doc", "/v/audio"}));
  ASSERT_EQ(notified_.size(), 1u);
  EXPECT_EQ(notified_[0].Attachments, (std::vector<Attachment>{{MediaPath("M-1.mp4"), "video/mp4", "", 1},
                                                                {MediaPath("M-2.zip"), "application/zip", "all.zip", 2},
                                                                {MediaPath("M-3.mpeg"), "audio/mpeg", "", 3}}));
  EXPECT_FALSE(std::filesystem::exists(MediaPath("M.jpg")));
  EXPECT_TRUE(logs_.Contains("whatsapp: download media for M: download failed with status code 404"));
}

TEST_F(IncomingMediaTest, PermanentFailureSkipsTheItem) {
  // A captioned image keeps its text; an image alone is not kept, and both count as handled.
  media_.Fail("/v/bad", orvane::base::Errorf("failed to download media from last host: {}",
                                             orvane::core::ErrInvalidMediaHMAC));
  auto captioned = Incoming("C", kAnn, kAnnDevice, "annie");
  PointAt(captioned.Content.mutable_imagemessage(), "/v/bad", "image/jpeg");
  captioned.Content.mutable_imagemessage()->set_caption("see this");
  EXPECT_TRUE(world_.Emit(captioned));
  ASSERT_EQ(notified_.size(), 1u);
  EXPECT_EQ(notified_[0].Text, "see this");
  EXPECT_TRUE(notified_[0].Attachments.empty());

  auto bare = Incoming("B", kAnn, kAnnDevice, "annie");
  PointAt(bare.Content.mutable_imagemessage(), "/v/bad", "image/jpeg");
  EXPECT_TRUE(world_.Emit(bare));
  EXPECT_EQ(notified_.size(), 1u);
  const auto archived = Archived();
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(archived[0].ID, "C");
  EXPECT_TRUE(logs_.Contains("whatsapp: download media for B: failed to download media from last host: "));
  EXPECT_TRUE(std::filesystem::is_empty(m_->mediaDir()));

  // A record the client could never fetch from is skipped without asking it.
  auto malformed = Incoming("P", kAnn, kAnnDevice, "annie");
  PointAt(malformed.Content.mutable_imagemessage(), "v/no-slash", "image/jpeg");
  malformed.Content.mutable_imagemessage()->set_caption("odd");
  EXPECT_TRUE(world_.Emit(malformed));
  EXPECT_EQ(media_.fetched.size(), 2u);
  ASSERT_EQ(notified_.size(), 2u);
  EXPECT_TRUE(notified_[1].Attachments.empty());
  EXPECT_TRUE(logs_.Contains("whatsapp: download media for P: invalid media direct path \"v/no-slash\""));
}

TEST_F(IncomingMediaTest, PassingFailureLeavesTheMessageToComeAgain) {
  auto in = Incoming("T", kAnn, kAnnDevice, "annie");
  PointAt(in.Content.mutable_imagemessage(), "/v/busy", "image/jpeg");
  in.Content.mutable_imagemessage()->set_caption("wait for it");
  media_.Fail("/v/busy", orvane::base::MakeError<orvane::media::DownloadHTTPError>(503));
  EXPECT_FALSE(world_.Emit(in));
  EXPECT_TRUE(notified_.empty());
  EXPECT_TRUE(Archived().empty());
  EXPECT_TRUE(logs_.Contains("whatsapp: download media for T: download failed with status code 503"));

  // The disk was full: as passing as the host.
  media_.Fail("/v/busy", orvane::base::NewError("failed to write media file: No space left on device"));
  EXPECT_FALSE(world_.Emit(in));
  EXPECT_TRUE(notified_.empty());

  // Delivered again once the host serves it: kept and notified once, with its file.
  media_.Fail("/v/busy", nullptr);
  media_.Put("/v/busy", "finally");
  EXPECT_TRUE(world_.Emit(in));
  ASSERT_EQ(notified_.size(), 1u);
  EXPECT_EQ(notified_[0].Text, "wait for it");
  EXPECT_EQ(notified_[0].Attachments, (std::vector<Attachment>{{MediaPath("T.jpg"), "image/jpeg", "", 7}}));
  EXPECT_EQ(Archived().size(), 1u);
  EXPECT_EQ(FailedDeliveries("T"), 0);
}

TEST_F(IncomingMediaTest, CloseCancelsARunningDownload) {
  std::promise<void> started;
  world_.download = [&](const Context& ctx, const google::protobuf::Message&,
                        const std::filesystem::path&) -> Result<uint64_t> {
    started.set_value();
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lk(mu);
    return ctx.Wait(lk, cv, [] { return false; });
  };
  auto in = Incoming("C", kAnn, kAnnDevice, "annie");
  PointAt(in.Content.mutable_videomessage(), "/v/endless", "video/mp4");
  auto kept = EmitAsync(in);
  started.get_future().wait();
  EXPECT_FALSE(m_->Close());
  ASSERT_EQ(kept.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(kept.get());
  EXPECT_TRUE(notified_.empty());
  EXPECT_TRUE(logs_.Contains("whatsapp: message C is left for the service to deliver again (stopping)"));
}

// Downloads wait on the manager's time, which the test moves.
class DownloadTimeTest : public IncomingMediaTest {
 protected:
  void Configure() override { options_.time = &time_; }
  void TearDown() override {
    IncomingMediaTest::TearDown();
    m_.reset();
  }
  // Until n waits are pending on the manager's time.
  void AwaitWaiters(size_t n) {
    auto [ctx, cancel] = orvane::base::WithTimeout(orvane::base::Context(), std::chrono::seconds(10));
    ASSERT_FALSE(time_.AwaitWaiters(ctx, n));
    cancel();
  }

  orvane::base::FakeTime time_;
};

TEST_F(DownloadTimeTest, PassingFailureIsTriedAgainCountedAndAtLastGivenUp) {
  using namespace std::chrono_literals;
  media_.Fail("/v/busy", orvane::base::MakeError<orvane::media::DownloadHTTPError>(503));
  std::mutex mu;
  std::vector<orvane::base::TimePoint> tries;  // guarded by mu
  world_.download = [&, hook = media_.Hook()](const Context& ctx, const google::protobuf::Message& part,
                                              const std::filesystem::path& dest) {
    {
      std::lock_guard lk(mu);
      tries.push_back(time_.Now());
    }
    return hook(ctx, part, dest);
  };
  auto in = Incoming("T", kAnn, kAnnDevice, "annie");
  PointAt(in.Content.mutable_imagemessage(), "/v/busy", "image/jpeg");
  in.Content.mutable_imagemessage()->set_caption("wait for it");

  for (int delivery = 1; delivery <= 3; delivery++) {
    SCOPED_TRACE(delivery);
    auto kept = EmitAsync(in);
    // A first try, and two more after waits of 1 s and 2 s.
    for (int retry = 1; retry <= 2; retry++) {
      ASSERT_TRUE(WaitLogged("whatsapp: download media for T failed (download failed with status code 503)",
                             size_t(2 * (delivery - 1) + retry)));
      AwaitWaiters(1);
      time_.Advance(retry * 1s);
    }
    if (delivery < 3) {
      // Left for the service to deliver again, and counted.
      EXPECT_FALSE(kept.get());
      EXPECT_TRUE(notified_.empty());
      EXPECT_EQ(FailedDeliveries("T"), delivery);
      continue;
    }
    // The third delivery keeps what the message has without the file.
    EXPECT_TRUE(kept.get());
  }
  ASSERT_EQ(notified_.size(), 1u);
  EXPECT_EQ(notified_[0].Text, "wait for it");
  EXPECT_TRUE(notified_[0].Attachments.empty());
  EXPECT_TRUE(
      logs_.Contains("whatsapp: download media for T: download failed with status code 503 (failed on 3 "
                     "deliveries; the message is kept without it)"));
  EXPECT_EQ(FailedDeliveries("T"), 0);
  ASSERT_EQ(tries.size(), 9u);
  for (size_t d = 0; d < 3; d++) {
    EXPECT_EQ(tries[3 * d + 1] - tries[3 * d], 1s);
    EXPECT_EQ(tries[3 * d + 2] - tries[3 * d + 1], 2s);
  }
}

class SingleTryTest : public DownloadTimeTest {
 protected:
  void Configure() override {
    DownloadTimeTest::Configure();
    options_.media.attempts = 1;
  }
};

TEST_F(SingleTryTest, DownloadIsBoundByItsProgressNotByATotal) {
  using namespace std::chrono_literals;
  using orvane::base::Duration;
  struct Case {
    const char* id;
    uint64_t fileLength;  // as the message announces it
    int pieces;           // one arrives every `every`; then nothing more
    Duration every;
    int steps;       // moves of `every` before the last move
    size_t waiting;  // waits pending before the last move: the watch's, and the download's while it sleeps
    Duration last;
    const char* why;
  };
  const Case cases[] = {
      // A piece every 10 s keeps it going past a minute; 30 s without one ends it.
      {"stalled", 10 << 20, 5, 10s, 5, 1, 20s, "no data for 30s"},
      // A trickle that never stalls ends once it ran longer than its size allows at the floor rate:
      // 60 s plus 640 KiB at 64 KiB/s.
      {"trickle", 640 << 10, 1000, 20s, 3, 2, 10s, "still running after 1m10s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Duration ranFor{};
    world_.download = [&](const Context& ctx, const google::protobuf::Message&,
                          const std::filesystem::path&) -> Result<uint64_t> {
      const auto start = time_.Now();
      Error err;
      for (int i = 1; i <= c.pieces && !err; i++) {
        if (const auto* progress = orvane::media::MediaProgressOf(ctx)) (*progress)(uint64_t(i) * 1000, -1);
        err = time_.Sleep(ctx, c.every);
      }
      if (!err) {
        std::mutex mu;
        std::condition_variable cv;
        std::unique_lock lk(mu);
        err = ctx.Wait(lk, cv, [] { return false; });
      }
      ranFor = time_.Now() - start;
      return err;
    };
    auto in = Incoming(c.id, kAnn, kAnnDevice, "annie");
    PointAt(in.Content.mutable_videomessage(), "/v/slow", "video/mp4");
    in.Content.mutable_videomessage()->set_filelength(c.fileLength);
    in.Content.mutable_videomessage()->set_caption("slow");
    auto kept = EmitAsync(in);
    for (int i = 0; i < c.steps; i++) {
      AwaitWaiters(2);  // the download and its watch
      time_.Advance(c.every);
    }
    AwaitWaiters(c.waiting);
    time_.Advance(c.last);
    EXPECT_FALSE(kept.get());  // a failure that may pass: the message comes again
    EXPECT_EQ(ranFor, 70s);
    EXPECT_TRUE(logs_.Contains(std::string("whatsapp: download media for ") + c.id + ": " + c.why));
    EXPECT_TRUE(notified_.empty());
  }
}

TEST_F(IncomingMediaTest, HostileIdsStayInsideTheMediaFolder) {
  const std::string longID(300, 'L');
  struct Case {
    std::string id, mime, file;
  };
  const Case cases[] = {
      {"a/b", "image/jpeg", "a_b.jpg"},
      {"../../etc/passwd", "image/jpeg", ".._.._etc_passwd.jpg"},
      {"..", "image/jpeg", "...jpg"},
      {"", "x/.", "__"},
      {"sp ace\\back", "image/x/y", "sp_ace_back.x_y"},
      {"ok", "../../../x", "ok..._.._x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + c.mime);
    notified_.clear();
    media_.Put("/v/1", "one");
    auto in = Incoming(c.id, kAnn, kAnnDevice, "annie");
    PointAt(in.Content.mutable_imagemessage(), "/v/1", c.mime);
    ASSERT_TRUE(world_.Emit(in));
    ASSERT_EQ(notified_.size(), 1u);
    ASSERT_EQ(notified_[0].Attachments.size(), 1u);
    EXPECT_EQ(notified_[0].Attachments[0].Path, MediaPath(c.file));
    EXPECT_TRUE(std::filesystem::is_regular_file(MediaPath(c.file)));
  }
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(m_->mediaDir()).parent_path())) {
    EXPECT_TRUE(e.path().filename() == "whatsapp") << e.path();
  }

  // An id too long for a file name is cut, and two that differ only past the cut keep apart.
  std::vector<std::string> paths;
  for (char last : {'1', '2'}) {
    notified_.clear();
    auto in = Incoming(longID + last, kAnn, kAnnDevice, "annie");
    PointAt(in.Content.mutable_imagemessage(), "/v/1", "image/jpeg");
    ASSERT_TRUE(world_.Emit(in));
    ASSERT_EQ(notified_.size(), 1u);
    ASSERT_EQ(notified_[0].Attachments.size(), 1u);
    paths.push_back(notified_[0].Attachments[0].Path);
    EXPECT_LE(std::filesystem::path(paths.back()).filename().string().size(), 150u);
    EXPECT_TRUE(std::filesystem::is_regular_file(paths.back()));
  }
  EXPECT_NE(paths[0], paths[1]);
}

TEST_F(IncomingMediaTest, NoContentToKeep) {
  auto sticker = Incoming("S", kAnn, kAnnDevice, "annie");
  sticker.Content.mutable_stickermessage()->set_directpath("/v/sticker");
  auto reaction = Incoming("R", kAnn, kAnnDevice, "annie");
  reaction.Content.mutable_reactionmessage()->set_text("x");
  auto revoke = Incoming("D", kAnn, kAnnDevice, "annie");
  revoke.Content.mutable_protocolmessage()->set_type(WAWebProtobufsE2E::ProtocolMessage::REVOKE);
  for (const auto* e : {&sticker, &reaction, &revoke}) EXPECT_TRUE(world_.Emit(*e)) << e->ID;
  EXPECT_TRUE(notified_.empty());
  EXPECT_TRUE(Archived().empty());
  EXPECT_EQ(world_.downloads, 0);
}

TEST_F(IncomingMediaTest, AnIdArchivedForAnotherChatIsNotHandedOver) {
  media_.Put("/v/ann", "ann's picture");
  auto first = Incoming("DUP", kAnn, kAnnDevice, "annie");
  PointAt(first.Content.mutable_imagemessage(), "/v/ann", "image/jpeg");
  ASSERT_TRUE(world_.Emit(first));

  // Another sender picked the same id: "reply", "react" and "delete" with it would act on Ann's
  // message, so the host never sees it. It counts as handled, and nothing of it is fetched.
  media_.Put("/v/bob", "bob's picture");
  auto second = Incoming("DUP", "5511977770000@s.whatsapp.net", "5511977770000@s.whatsapp.net", "bob");
  PointAt(second.Content.mutable_imagemessage(), "/v/bob", "image/jpeg");
  second.Content.mutable_imagemessage()->set_caption("mine now");
  EXPECT_TRUE(world_.Emit(second));
  auto text = Incoming("DUP", kAnn, "5511977770000@s.whatsapp.net", "bob");
  text.Content.set_conversation("in Ann's chat");
  EXPECT_TRUE(world_.Emit(text));
  ASSERT_EQ(notified_.size(), 1u);
  EXPECT_EQ(media_.fetched, std::vector<std::string>{"/v/ann"});
  EXPECT_TRUE(
      logs_.Contains("whatsapp: not keeping message \"DUP\" in 5511977770000@s.whatsapp.net from "
                     "5511977770000@s.whatsapp.net: whatsapp: message id taken"));
  EXPECT_EQ(ReadFile(MediaPath("DUP.jpg")), "ann's picture");
  const auto archived = Archived();
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(archived[0].ChatJID, kAnn);
  EXPECT_EQ(archived[0].Attachments[0].Path, MediaPath("DUP.jpg"));

  // Ann's own message delivered again still replaces its row and file.
  media_.Put("/v/ann", "ann's again");
  ASSERT_TRUE(world_.Emit(first));
  ASSERT_EQ(notified_.size(), 2u);
  EXPECT_EQ(notified_.back().Attachments[0].Path, MediaPath("DUP.jpg"));
  EXPECT_EQ(ReadFile(MediaPath("DUP.jpg")), "ann's again");
}

TEST(MediaFailureMayPass, TellsPassingFromLasting) {
  using orvane::base::Errorf;
  using orvane::base::MakeError;
  const auto net = MakeError<orvane::media::MediaNetworkError>("Connection refused");
  struct Case {
    const char* what;
    Error err;
    bool passes;
  };
  const Case cases[] = {
      {"network", net, true},
      {"network on the last host", Errorf("failed to download media from last host: {}", net), true},
      {"500", MakeError<orvane::media::DownloadHTTPError>(500), true},
      {"503", MakeError<orvane::media::DownloadHTTPError>(503, "5"), true},
      {"504", MakeError<orvane::media::DownloadHTTPError>(504), true},
      {"408", MakeError<orvane::media::DownloadHTTPError>(408), true},
      {"429", MakeError<orvane::media::DownloadHTTPError>(429), true},
      {"deadline", orvane::base::ErrDeadlineExceeded, true},
      {"cancelled", orvane::base::ErrCanceled, true},
      {"disk full", orvane::base::NewError("failed to write media file: No space left on device"), true},
      {"temporary file", orvane::base::NewError("failed to create temporary file in /m: Input/output error"), true},
      {"media connection", Errorf("failed to refresh media connections: {}", orvane::core::ErrIQDisconnected), true},
      {"no hosts", orvane::media::ErrNoMediaHosts, true},
      {"403", orvane::media::ErrMediaDownloadFailedWith403, false},
      {"404", MakeError<orvane::media::DownloadHTTPError>(404), false},
      {"410", orvane::media::ErrMediaDownloadFailedWith410, false},
      {"400", MakeError<orvane::media::DownloadHTTPError>(400), false},
      {"416", Errorf("failed to download media from last host: {}", MakeError<orvane::media::DownloadHTTPError>(416)),
       false},
      {"MAC", orvane::core::ErrInvalidMediaHMAC, false},
      {"plaintext hash", orvane::core::ErrInvalidMediaSHA256, false},
      {"blob hash", Errorf("failed to download media from last host: {}", orvane::core::ErrInvalidMediaEncSHA256), false},
      {"unencrypted hash", orvane::core::ErrInvalidUnencryptedMediaSHA256, false},
      {"short blob", orvane::core::ErrTooShortFile, false},
      {"too large", Errorf("{}: the host sent more than 10 bytes", orvane::media::ErrMediaTooLarge), false},
      {"direct path", Errorf("{} \"/a b\"", orvane::media::ErrInvalidMediaPath), false},
      {"no URL", orvane::core::ErrNoURLPresent, false},
      {"unknown type", Errorf("{} *X", orvane::core::ErrUnknownMediaType), false},
      {"bad padding", Errorf("failed to download media from last host: {}",
                             Errorf("failed to decrypt file: {}", orvane::base::NewError("padding is greater then "
                                                                                         "the length: 17 / 16"))),
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(mediaFailureMayPass(c.err), c.passes) << c.what << ": " << c.err.Message();
}

TEST(ExtForMime, FirstMatchWins) {
  const std::pair<const char*, const char*> cases[] = {
      {"image/jpeg", "jpg"},       {"image/png", "png"},
      {"image/webp", "webp"},      {"image/gif", "gif"},
      {"video/mp4", "mp4"},        {"audio/ogg; codecs=opus", "ogg"},
      {"application/pdf", "pdf"},  {"image/svg+xml", "svg"},
      {"application/zip", "zip"},  {"audio/mpeg", "mpeg"},
      {"text/Plain", "Plain"},     {"video/x-matroska", "x-matroska"},
      {"a/b c", "b"},              {"a/12345678901", "12345678901"},
      {"a/123456789012", "bin"},   {"image/", "bin"},
      {"image/;x", "bin"},         {"", "bin"},
      {"nothing", "bin"},          {"IMAGE/JPEG", "JPEG"},
      {"image/jpegish", "jpg"},
  };
  for (const auto& [mime, ext] : cases) EXPECT_EQ(extForMime(mime), ext) << mime;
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
