// Privacy tokens: received by notification, attached to direct messages and user queries while
// valid, replaced by the contact-salt token when not, issued at most once per week bucket, and
// expired ones purged at most once a day.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "orvane/directory/privacytoken.hpp"

#include "orvane/binary/attrs.hpp"
#include "orvane/core/clientrig_test.hpp"
#include "orvane/directory/usync.hpp"
#include "test/testservice/world.hpp"

namespace orvane::directory {

struct PrivacyTokensTestPeer {
  static events::Time LastPrune(PrivacyTokens& tokens) {
    base::MutexLock lk(tokens.pruneLock_);
    return tokens.lastDBPrune_;
  }
};

namespace {

using binary::MakeNodes;
using binary::Node;
using clientrig::J;
using clientrig::kNow;
using clientrig::Rig;
using types::JID;
using namespace clientrig::people;
using namespace std::chrono_literals;

using Time = std::chrono::system_clock::time_point;
Time At(int64_t s) { return Time(std::chrono::seconds(s)); }

// kNow lies in the week bucket that began on Thursday 2023-11-09; tokens from three weeks before
// that are still valid.
constexpr int64_t kBucketStart = 1699488000;
constexpr int64_t kCutoff = kBucketStart - 21 * 24 * 3600;


std::string ContentOf(const Node& n) {
  if (const auto* b = n.Content.Get<binary::Bytes>()) return b->str();
  if (const auto* t = n.Content.Get<binary::Text>()) return std::string(t->view());
  return "<not bytes>";
}

std::string HMACSHA256(const std::string& key, const std::string& msg) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &n);
  return std::string(reinterpret_cast<const char*>(out), n);
}

// The rig with the directory's components on its core.
struct DirectoryRig : Rig {
  explicit DirectoryRig(bool scripted) : Rig(scripted) {}
  PrivacyTokens& tokens = Add<PrivacyTokens>(*client);
  Users& users = Add<Users>(*client, tokens);
};

class PrivacyTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world().AddAccount({.PN = kAnn, .LID = kAnnLID});
    world().AddAccount({.PN = kBob, .LID = kBobLID});
    ASSERT_FALSE(rig.device->LIDs.Load()->PutLIDMapping(ctx, kAnnLID, kAnn));
    // Every login purges expired tokens; with one to remove, the purge says when it is done, so
    // it cannot race what a test stores afterwards.
    Put(J("200000000000099@lid"), "stale", kCutoff - 1);
    ASSERT_FALSE(rig.client->Connect());
    conn = rig.NextConn();
    ASSERT_TRUE(rig.events.Wait<events::Connected>());
    ASSERT_TRUE(rig.log->WaitFor(log::Level::kDebug, "Removed 1 expired tctokens from DB"));
  }

  testservice::World& world() { return rig.service->World(); }
  store::PrivacyTokenStore& tokens() { return *rig.device->PrivacyTokens.Load(); }
  void Put(const JID& user, const std::string& token, int64_t t) {
    ASSERT_FALSE(tokens().PutPrivacyTokens(ctx, {store::PrivacyToken{user, token, At(t), {}}}));
  }
  std::optional<store::PrivacyToken> Stored(const JID& user) {
    auto got = tokens().GetPrivacyToken(ctx, user);
    EXPECT_TRUE(got.ok());
    return got.ok() ? *got : std::nullopt;
  }
  // The tag and content of each node the direct-message path would attach.
  std::vector<std::pair<std::string, std::string>> Attached(PrivacyTokens& c, const JID& to) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Node& n : c.privacyTokenNodes(ctx, to))
      out.emplace_back(std::string(n.Tag.view()), ContentOf(n));
    return out;
  }
  using Attachment = std::vector<std::pair<std::string, std::string>>;

  DirectoryRig rig{true};
  std::shared_ptr<testservice::ServerConn> conn;
  base::Context ctx;
};

TEST_F(PrivacyTokenTest, NotifiedTokenGoesOnDirectMessagesAndUserQueries) {
  rig.tokens.handlePrivacyTokenNotification(
      ctx, world().TokenNotification(J("5511888880001:4@s.whatsapp.net"), "tok-ann", kNow - 3600));
  // Kept under the contact's LID, which the LID map knows.
  auto stored = Stored(kAnnLID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Token, "tok-ann");
  EXPECT_EQ(stored->Timestamp, At(kNow - 3600));
  EXPECT_TRUE(
      rig.log->Has(log::Level::kDebug,
                   "Received privacy token from 200000000000001@lid (ts: 2023-11-14 21:13:20 +0000 UTC)"));

  EXPECT_EQ(Attached(rig.tokens, kAnn), (Attachment{{"tctoken", "tok-ann"}}));
  EXPECT_EQ(Attached(rig.tokens, J("200000000000001:2@lid")), (Attachment{{"tctoken", "tok-ann"}}));
  EXPECT_TRUE(Attached(rig.tokens, kBob).empty());

  ASSERT_TRUE(rig.users.GetUserInfo(ctx, {kAnn, kBob}).ok());
  auto queries = world().UsyncQueries();
  ASSERT_EQ(queries.size(), 1u);
  ASSERT_EQ(queries[0].Users.size(), 2u);
  auto [annToken, annHas] = queries[0].Users[0].GetOptionalChildByTag("tctoken");
  ASSERT_TRUE(annHas);
  EXPECT_EQ(ContentOf(annToken), "tok-ann");
  EXPECT_FALSE(queries[0].Users[1].GetOptionalChildByTag("tctoken").ok);
}

TEST_F(PrivacyTokenTest, ExpiredTokenGivesWayToTheContactSaltToken) {
  Put(kAnnLID, "old", kCutoff - 1);
  EXPECT_TRUE(Attached(rig.tokens, kAnn).empty()) << "no salt stored: nothing";
  auto ensured = rig.tokens.ensureTCToken(ctx, kAnn);
  ASSERT_TRUE(ensured.ok());
  EXPECT_FALSE(ensured->has_value());

  const std::string salt(32, '\x5a');
  ASSERT_FALSE(rig.device->NCTSalt.Load()->PutNCTSalt(ctx, salt));
  const std::string cs = HMACSHA256(salt, "200000000000001@lid");
  EXPECT_EQ(Attached(rig.tokens, kAnn), (Attachment{{"cstoken", cs}}));
  EXPECT_EQ(Attached(rig.tokens, J("200000000000001:3@lid")), (Attachment{{"cstoken", cs}}));
  // A phone number whose LID is unknown has no contact-salt token.
  EXPECT_TRUE(Attached(rig.tokens, kBob).empty());
  // Neither does the announcements account nor a bot.
  EXPECT_TRUE(Attached(rig.tokens, types::PSAJID).empty());
  EXPECT_TRUE(Attached(rig.tokens, J("867051314767696@bot")).empty());
  EXPECT_TRUE(Attached(rig.tokens, J("13135550002@s.whatsapp.net")).empty());

  // Dated exactly at the cut-off it is still valid.
  Put(kAnnLID, "edge", kCutoff);
  EXPECT_EQ(Attached(rig.tokens, kAnn), (Attachment{{"tctoken", "edge"}}));
}

TEST_F(PrivacyTokenTest, SenderLIDOwnsTheToken) {
  rig.tokens.handlePrivacyTokenNotification(
      ctx, world().TokenNotification(kBob, "tok-bob", kNow - 10, J("200000000000002:5@lid")));
  auto stored = Stored(kBobLID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Token, "tok-bob");
  EXPECT_FALSE(Stored(kBob));
}

TEST_F(PrivacyTokenTest, MalformedNotificationsStoreOnlyTheGoodTokens) {
  rig.tokens.handlePrivacyTokenNotification(
      ctx, Node("notification", {{"from", kAnn}, {"type", "privacy_token"}}));
  EXPECT_TRUE(rig.log->Has(log::Level::kWarn, "privacy_token notification didn't contain <tokens> tag"));

  rig.tokens.handlePrivacyTokenNotification(
      ctx, Node("notification", {{"type", "privacy_token"}}, MakeNodes(Node("tokens"))));
  EXPECT_TRUE(
      rig.log->Has(log::Level::kWarn,
                   "privacy_token notification didn't have a sender ([didn't find required JID attribute "
                   "'from'])"));

  rig.tokens.handlePrivacyTokenNotification(
      ctx, Node("notification", {{"from", kBob}},
                MakeNodes(Node(
                    "tokens", {},
                    MakeNodes(Node("key", {{"type", "trusted_contact"}}),
                              Node("token", {{"type", "other"}, {"t", "1"}}, binary::Bytes(std::string("x"))),
                              Node("token", {{"type", "trusted_contact"}, {"t", "1"}}, MakeNodes(Node("b"))),
                              Node("token", {{"type", "trusted_contact"}, {"t", std::to_string(kNow)}},
                                   binary::Bytes(std::string("good"))))))));
  EXPECT_TRUE(rig.log->Has(log::Level::kWarn, "privacy_token notification contained unexpected <key> tag"));
  EXPECT_TRUE(
      rig.log->Has(log::Level::kWarn, "privacy_token notification contained unexpected token type other"));
  EXPECT_TRUE(rig.log->Has(log::Level::kWarn, "privacy_token notification contained non-binary token"));
  auto stored = Stored(kBob);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Token, "good");

  // Without a time the token is still stored (and is expired at once).
  rig.tokens.handlePrivacyTokenNotification(
      ctx, Node("notification", {{"from", kAnn}},
                MakeNodes(Node("tokens", {},
                               MakeNodes(Node("token", {{"type", "trusted_contact"}},
                                              binary::Bytes(std::string("untimed"))))))));
  EXPECT_TRUE(rig.log->Has(
      log::Level::kWarn,
      "privacy_token notification is missing some fields: [didn't find required attribute 't']"));
  ASSERT_TRUE(Stored(kAnnLID));
  EXPECT_EQ(Stored(kAnnLID)->Token, "untimed");
  EXPECT_TRUE(Attached(rig.tokens, kAnn).empty());

  rig.device->ID.Store(std::nullopt);
  rig.tokens.handlePrivacyTokenNotification(ctx, world().TokenNotification(kAnn, "late", kNow));
  EXPECT_TRUE(rig.log->Has(log::Level::kDebug, "Ignoring privacy token notification, session was deleted"));
  EXPECT_EQ(Stored(kAnnLID)->Token, "untimed");
  auto ensured = rig.tokens.ensureTCToken(ctx, kAnn);
  ASSERT_FALSE(ensured.ok());
  EXPECT_EQ(ensured.error(), core::ErrNotLoggedIn);
}

TEST_F(PrivacyTokenTest, IssuedAtMostOncePerWeekBucket) {
  Put(kAnnLID, "tok-ann", kNow - 100);
  EXPECT_FALSE(rig.tokens.issuePrivacyTokenIfDue(ctx, types::PSAJID));
  EXPECT_FALSE(rig.tokens.issuePrivacyTokenIfDue(ctx, J("867051314767696@bot")));
  EXPECT_FALSE(rig.tokens.issuePrivacyTokenIfDue(ctx, J("120363000000000001@g.us")));
  EXPECT_TRUE(rig.tokens.shouldSendNewTCToken(rig.tokens.getTCTokenSenderTS(kAnnLID)));

  // What the background task of a send does, here on the test's thread so its end is known.
  rig.tokens.issuePrivacyTokenAndSave(kAnnLID, At(kNow));
  Node iq = rig.WaitNode(*conn, testservice::IsIQ("privacy", "set"));
  auto tag = iq.GetChildByTag("tokens", "token").AttrGetter();
  EXPECT_EQ(tag.OptionalJIDOrEmpty("jid"), kAnnLID);
  EXPECT_EQ(tag.OptionalString("t"), std::to_string(kNow));
  EXPECT_EQ(tag.OptionalString("type"), "trusted_contact");
  auto issued = world().IssuedTokens();
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(issued[0].To, kAnnLID);
  EXPECT_EQ(rig.tokens.getTCTokenSenderTS(kAnnLID), At(kNow));
  EXPECT_EQ(Stored(kAnnLID)->SenderTimestamp, At(kNow));
  // Sends in the same bucket issue nothing, under either address of the contact.
  EXPECT_FALSE(rig.tokens.issuePrivacyTokenIfDue(ctx, kAnn));
  EXPECT_FALSE(rig.tokens.issuePrivacyTokenIfDue(ctx, J("200000000000001:2@lid")));

  // A new client learns the issue time from the stored token as it reads the token.
  {
    core::ClientCore otherCore(rig.device, nullptr);
    otherCore.Time = &rig.clock;
    PrivacyTokens again(otherCore);
    EXPECT_EQ(again.getTCTokenSenderTS(kAnnLID), Time{});
    auto tok = again.ensureTCToken(ctx, kAnn);
    ASSERT_TRUE(tok.ok());
    EXPECT_EQ(*tok, std::optional<std::string>("tok-ann"));
    EXPECT_EQ(again.getTCTokenSenderTS(kAnnLID), At(kNow));
    EXPECT_FALSE(again.issuePrivacyTokenIfDue(ctx, kAnn));
    EXPECT_TRUE(otherCore.Close(10s));
  }

  // The next bucket begins on Thursday; the first send after it issues again.
  rig.clock.Advance(std::chrono::seconds(kBucketStart + 7 * 24 * 3600 - kNow - 1));
  EXPECT_FALSE(rig.tokens.issuePrivacyTokenIfDue(ctx, kAnn));
  rig.clock.Advance(1s);
  ASSERT_TRUE(rig.tokens.issuePrivacyTokenIfDue(ctx, kAnn));
  Node next = rig.WaitNode(*conn, testservice::IsIQ("privacy", "set"));
  EXPECT_EQ(next.GetChildByTag("tokens", "token").AttrGetter().OptionalString("t"),
            std::to_string(kBucketStart + 7 * 24 * 3600));
}

TEST_F(PrivacyTokenTest, RememberedIssueTimes) {
  PrivacyTokens& c = rig.tokens;
  const JID carl = J("200000000000007@lid");
  EXPECT_FALSE(c.validateAndSetTCTokenSenderTS(carl, Time{}));
  EXPECT_FALSE(c.validateAndSetTCTokenSenderTS(carl, At(kCutoff - 1)));
  EXPECT_TRUE(c.validateAndSetTCTokenSenderTS(J("200000000000007:3@lid"), At(kCutoff)));
  // An offer never replaces what is remembered; an issue does.
  EXPECT_TRUE(c.validateAndSetTCTokenSenderTS(carl, At(kNow)));
  EXPECT_EQ(c.getTCTokenSenderTS(carl), At(kCutoff));
  c.setTCTokenSenderTS(carl, At(kNow));
  EXPECT_EQ(c.getTCTokenSenderTS(carl), At(kNow));

  // A week later, writing another entry drops the ones from before the cut-off.
  rig.clock.Advance(24h * 28);
  c.setTCTokenSenderTS(kAnnLID, At(kNow + 28 * 24 * 3600));
  EXPECT_EQ(c.getTCTokenSenderTS(carl), Time{});
  EXPECT_EQ(c.getTCTokenSenderTS(kAnnLID), At(kNow + 28 * 24 * 3600));
}

TEST_F(PrivacyTokenTest, ExpiredTokensArePurgedAtMostOnceADay) {
  // The login's purge ran at kNow; within the day no other starts.
  EXPECT_EQ(PrivacyTokensTestPeer::LastPrune(rig.tokens), At(kNow));
  Put(kAnnLID, "valid", kNow - 100);
  Put(kBobLID, "stale", kCutoff - 10);
  Put(J("200000000000008@lid"), "stale", kCutoff - 10);
  rig.clock.Advance(23h);
  ASSERT_TRUE(rig.tokens.ensureTCToken(ctx, kAnn).ok());
  EXPECT_EQ(PrivacyTokensTestPeer::LastPrune(rig.tokens), At(kNow));
  EXPECT_TRUE(Stored(kBobLID));

  rig.clock.Advance(1h);
  ASSERT_TRUE(rig.tokens.ensureTCToken(ctx, kAnn).ok());
  ASSERT_TRUE(rig.log->WaitFor(log::Level::kDebug, "Removed 2 expired tctokens from DB"));
  EXPECT_EQ(PrivacyTokensTestPeer::LastPrune(rig.tokens), At(kNow + 24 * 3600));
  EXPECT_FALSE(Stored(kBobLID));
  EXPECT_TRUE(Stored(kAnnLID));
}

TEST(PrivacyTokenLogin, ExpiredTokensArePruned) {
  DirectoryRig rig(true);
  auto tokens = rig.device->PrivacyTokens.Load();
  const JID oldContact = *types::ParseJID("600@s.whatsapp.net");
  const JID freshContact = *types::ParseJID("601@s.whatsapp.net");
  const store::Time now{std::chrono::seconds(kNow)};
  ASSERT_FALSE(tokens->PutPrivacyTokens(base::Context(), {{oldContact, "old", now - std::chrono::hours(24 * 365), {}},
                                               {freshContact, "fresh", now, {}}}));
  ASSERT_FALSE(rig.client->Connect());
  ASSERT_TRUE(rig.events.Wait<events::Connected>());
  // The purge runs beside the login; closing the client before it is done would cancel it.
  ASSERT_TRUE(rig.log->WaitFor(log::Level::kDebug, "Removed 1 expired tctokens from DB"));
  rig.CloseClient();
  auto old = tokens->GetPrivacyToken(base::Context(), oldContact);
  ASSERT_TRUE(old.ok()) << old.error().Message();
  EXPECT_FALSE(old->has_value());
  auto fresh = tokens->GetPrivacyToken(base::Context(), freshContact);
  ASSERT_TRUE(fresh.ok()) << fresh.error().Message();
  EXPECT_TRUE(fresh->has_value());
}

}  // namespace
}  // namespace orvane::directory
