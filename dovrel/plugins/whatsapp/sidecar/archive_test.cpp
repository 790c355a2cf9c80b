#include <gtest/gtest.h>

#include <cstdlib>

#include "dovrel/plugins/whatsapp/sidecar/manager.hpp"
#include "dovrel/plugins/whatsapp/sidecar/testutil.hpp"

namespace dovrel::plugins::whatsapp::sidecar {
namespace {

namespace localtime = internal::localtime;
using orvane::base::Context;

// The archive in UTC, so that returned time stamps read like stored ones.
class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz) old_tz_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
    Manager::Options opts;
    opts.now = [this] { return now_; };
    auto m = Manager::New(dir_.path(), logs_.func(), opts);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    mgr_ = std::move(*m);
  }
  void TearDown() override {
    mgr_.reset();
    if (old_tz_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_tz_.c_str(), 1);
    }
    tzset();
  }

  static Message Msg(std::string id, std::string chat, std::string chat_name, std::string ts,
                     std::string sender = "1@s.whatsapp.net") {
    Message m;
    m.ID = std::move(id);
    m.ChatJID = std::move(chat);
    m.ChatName = std::move(chat_name);
    m.SenderJID = std::move(sender);
    m.SenderName = "Ann";
    m.Text = "text of " + m.ID;
    m.TS = std::move(ts);
    return m;
  }
  void Store(const Message& m) { ASSERT_FALSE(mgr_->storeMessage(m)) << m.ID; }
  std::vector<std::string> Query(const MessagesQuery& q) {
    auto r = mgr_->Messages(q);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    std::vector<std::string> ids;
    if (r.ok()) {
      for (const auto& m : *r) ids.push_back(m.ID);
    }
    return ids;
  }

  testing::TempDir dir_;
  testing::LogSink logs_;
  localtime::Time now_ = *localtime::ParseRFC3339("2024-05-01T12:00:00.5Z");
  std::unique_ptr<Manager> mgr_;
  std::string old_tz_;
};

using Ids = std::vector<std::string>;

TEST_F(ArchiveTest, RoundTripsEveryColumn) {
  Message m = Msg("A", "g@g.us", "Group <1>", "2024-05-01T10:00:00Z", "2@s.whatsapp.net");
  m.FromMe = true;
  m.IsGroup = true;
  m.Attachments = {{"/media/a.jpg", "image/jpeg", "a.jpg", 10}};
  m.Quoted = Quoted{"Q", "3@s.whatsapp.net", "Bob", "quoted", true};
  Store(m);
  auto r = mgr_->Messages({});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0], m);

  // The JSON columns are stored with the host's escaping.
  auto row = mgr_->db()->QueryRow(Context(), "SELECT attachments, quoted FROM wa_messages WHERE id = 'A'");
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ((*row)->Text(0), R"([{"path":"/media/a.jpg","mime":"image/jpeg","name":"a.jpg","bytes":10}])");
  EXPECT_EQ((*row)->Text(1), R"({"id":"Q","senderId":"3@s.whatsapp.net","senderName":"Bob","text":"quoted","hasMedia":true})");
}

TEST_F(ArchiveTest, ReplacingARowResetsEveryColumn) {
  Message m = Msg("A", "c@s.whatsapp.net", "Ann", "2024-05-01T10:00:00Z");
  m.Attachments = {{"/x", "", "", 0}};
  m.Quoted = Quoted{"Q", "", "", "", false};
  Store(m);
  Message again = Msg("A", "c@s.whatsapp.net", "", "2024-05-01T11:00:00Z");
  again.Text = "edited";
  Store(again);
  auto row = mgr_->db()->QueryRow(Context(), "SELECT text, ts, attachments IS NULL, quoted IS NULL, chat_name FROM wa_messages");
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ((*row)->Text(0), "edited");
  EXPECT_EQ((*row)->Text(1), "2024-05-01T11:00:00Z");
  EXPECT_TRUE((*row)->Bool(2));
  EXPECT_TRUE((*row)->Bool(3));
  EXPECT_EQ((*row)->Text(4), "");
}

TEST_F(ArchiveTest, AnIdOfAnotherChatOrSenderDoesNotOverwrite) {
  Store(Msg("A", "c1@s.whatsapp.net", "", "2024-05-01T10:00:00Z", "1@s.whatsapp.net"));
  for (const Message& other :
       {Msg("A", "c2@s.whatsapp.net", "", "2024-05-01T10:01:00Z", "1@s.whatsapp.net"),
        Msg("A", "c1@s.whatsapp.net", "", "2024-05-01T10:02:00Z", "9@s.whatsapp.net")}) {
    Error err = mgr_->storeMessage(other);
    EXPECT_TRUE(orvane::base::Is(err, ErrMessageIDTaken)) << err.Message();
    EXPECT_EQ(err.Message(), R"(whatsapp: message id taken: "A" is archived for another chat or sender)");
  }
  auto r = mgr_->Messages({});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].ChatJID, "c1@s.whatsapp.net");
  EXPECT_EQ((*r)[0].TS, "2024-05-01T10:00:00Z");
}

TEST_F(ArchiveTest, LimitIsClampedAndNewestComeOldestFirst) {
  // 600 rows a minute apart, from 2024-05-01T00:00:00Z on.
  const auto start = *localtime::ParseRFC3339("2024-05-01T00:00:00Z");
  for (int i = 0; i < 600; i++) {
    Store(Msg(fmt::format("M{:03}", i), "c@s.whatsapp.net", "", localtime::FormatUTC(start + std::chrono::minutes(i))));
  }
  struct Case {
    int64_t limit;
    size_t want;
  };
  for (const Case c : {Case{0, 50}, Case{-5, 50}, Case{1, 1}, Case{120, 120}, Case{500, 500}, Case{10000, 500}}) {
    MessagesQuery q;
    q.Limit = c.limit;
    std::vector<std::string> ids = Query(q);
    ASSERT_EQ(ids.size(), c.want) << c.limit;
    EXPECT_EQ(ids.back(), "M599") << c.limit;
    EXPECT_EQ(ids.front(), fmt::format("M{:03}", 600 - c.want)) << c.limit;
  }
}

TEST_F(ArchiveTest, Since) {
  // now_ is 2024-05-01T12:00:00.5Z.
  Store(Msg("old", "c@s.whatsapp.net", "", "2024-05-01T09:59:59Z"));
  Store(Msg("twoh", "c@s.whatsapp.net", "", "2024-05-01T10:00:00Z"));
  Store(Msg("prevsec", "c@s.whatsapp.net", "", "2024-05-01T11:59:59Z"));
  Store(Msg("now", "c@s.whatsapp.net", "", "2024-05-01T12:00:00Z"));
  struct Case {
    const char* since;
    Ids want;
  };
  const Case cases[] = {
      {"", {"old", "twoh", "prevsec", "now"}},
      {"2h", {"twoh", "prevsec", "now"}},
      {"  2h\t", {"twoh", "prevsec", "now"}},
      {"120m", {"twoh", "prevsec", "now"}},
      {"1h59m59.5s", {"prevsec", "now"}},
      {"0", {"now"}},
      {"-2h", {}},
      {"2024-05-01T10:00:00Z", {"twoh", "prevsec", "now"}},
      {"2024-05-01T12:00:00+02:00", {"twoh", "prevsec", "now"}},
      {"2024-05-01T11:59:59.999Z", {"prevsec", "now"}},
      // Far beyond the clock's nanosecond range either way.
      {"2562047h", {"old", "twoh", "prevsec", "now"}},
      {"-2562047h", {}},
      {"5057-05-01T00:00:00+02:00", {}},
      {"0001-01-01T00:00:00Z", {"old", "twoh", "prevsec", "now"}},
  };
  for (const auto& c : cases) {
    MessagesQuery q;
    q.Since = c.since;
    EXPECT_EQ(Query(q), c.want) << c.since;
  }
  for (const char* bad : {"yesterday", " yesterday ", "2h30", "2024-05-01"}) {
    MessagesQuery q;
    q.Since = bad;
    auto r = mgr_->Messages(q);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(),
              fmt::format("whatsapp: invalid since \"{}\": want a duration such as \"2h\" or an RFC3339 timestamp", bad));
  }
}

TEST_F(ArchiveTest, ChatFilter) {
  Store(Msg("a", "111@s.whatsapp.net", "family chat", "2024-05-01T10:00:00Z"));
  Store(Msg("b", "222@g.us", "My FAMILY", "2024-05-01T10:01:00Z"));
  Store(Msg("c", "333@s.whatsapp.net", "work", "2024-05-01T10:02:00Z"));
  Store(Msg("d", "1111@s.whatsapp.net", "", "2024-05-01T10:03:00Z"));
  Store(Msg("e", "444@s.whatsapp.net", "100%_sure", "2024-05-01T10:04:00Z"));
  struct Case {
    const char* chat;
    Ids want;
  };
  const Case cases[] = {
      {"Family", {"a", "b"}},
      {"  family ", {"a", "b"}},
      {"111@s.whatsapp.net", {"a"}},
      {"11@s.whatsapp.net", {}},
      {"%", {"e"}},
      {"_", {"e"}},
      {"nobody", {}},
  };
  for (const auto& c : cases) {
    MessagesQuery q;
    q.Chat = c.chat;
    EXPECT_EQ(Query(q), c.want) << c.chat;
  }
}

TEST_F(ArchiveTest, BadStoredJSONIsLoggedAndSkipped) {
  Store(Msg("A", "c@s.whatsapp.net", "", "2024-05-01T10:00:00Z"));
  ASSERT_TRUE(mgr_->db()->Exec(Context(), "UPDATE wa_messages SET attachments = '[{', quoted = '{\"id\":5}'").ok());
  auto r = mgr_->Messages({});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_TRUE((*r)[0].Attachments.empty());
  EXPECT_FALSE((*r)[0].Quoted.has_value());
  EXPECT_TRUE(logs_.Contains("whatsapp: bad attachments JSON for A: "));
  EXPECT_TRUE(logs_.Contains("whatsapp: bad quoted JSON for A: "));
}

TEST_F(ArchiveTest, TimestampsAreReturnedInLocalTime) {
  Store(Msg("A", "c@s.whatsapp.net", "", "2024-05-01T09:30:00Z"));
  Store(Msg("B", "c@s.whatsapp.net", "", "not a time"));
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  auto r = mgr_->Messages({});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].TS, "2024-05-01T11:30:00+02:00");
  EXPECT_EQ((*r)[1].TS, "not a time");
}

TEST_F(ArchiveTest, LookupQuotedRow) {
  Message m = Msg("A", "c@s.whatsapp.net", "", "2024-05-01T10:00:00Z");
  m.Text = std::string(300, 'x');
  m.Attachments = {{"/x", "", "", 0}};
  Store(m);
  auto q = mgr_->lookupQuotedRow("A");
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->chatJID, "c@s.whatsapp.net");
  EXPECT_EQ(q->text, m.Text);
  EXPECT_TRUE(q->hasMedia);
  Quoted quoted = q->toQuoted("A");
  EXPECT_EQ(quoted.Text, std::string(200, 'x') + "…");
  EXPECT_EQ(quoted.SenderID, "1@s.whatsapp.net");

  auto missing = mgr_->lookupQuotedRow("nope\"");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            R"(whatsapp: unknown message id "nope\"" (only messages seen by the daemon can be replied to))");
}

TEST(TruncateQuoted, CountsCodePoints) {
  std::string e200;
  for (int i = 0; i < 200; i++) e200 += "é";
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), std::string(200, 'a') + "…"},
      {e200, e200},
      {e200 + "😀", e200 + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncateQuoted(c.in), c.want) << c.in.size();
}

TEST(TrimSpace, UnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace(" \t\r\n\v\f x y \xC2\xA0\xE3\x80\x80"), "x y");
  EXPECT_EQ(TrimSpace("\xFF "), "\xFF");
  EXPECT_EQ(TrimSpace("   "), "");
}

}  // namespace
}  // namespace dovrel::plugins::whatsapp::sidecar
