// Device discovery against the scripted service's world: device lists and their cache, full
// user queries with LID learning, Messenger lookups, and malformed answers.
#include <gtest/gtest.h>

#include <thread>

#include "orvane/directory/usync.hpp"

#include "orvane/binary/attrs.hpp"
#include "orvane/core/clientrig_test.hpp"
#include "test/testservice/world.hpp"

namespace orvane::directory {

struct UsersTestPeer {
  static std::optional<Users::deviceCache> Cached(Users& users, const types::JID& user) {
    if (!users.cacheLock_.LockFor(base::Context())) return std::nullopt;
    auto it = users.cache_.find(user);
    std::optional<Users::deviceCache> out;
    if (it != users.cache_.end()) out = it->second;
    users.cacheLock_.Unlock();
    return out;
  }
};

namespace {

using base::Result;
using binary::Node;
using clientrig::J;
using clientrig::Rig;
using types::JID;

// The rig with the directory's components on its core.
struct DirectoryRig : Rig {
  explicit DirectoryRig(bool scripted) : Rig(scripted) {}
  PrivacyTokens& tokens = Add<PrivacyTokens>(*client);
  Users& users = Add<Users>(*client, tokens);
};

std::string Certificate(const std::string& name) {
  WAWebProtobufsVnameCert::VerifiedNameCertificate::Details details;
  details.set_serial(7);
  details.set_verifiedname(name);
  WAWebProtobufsVnameCert::VerifiedNameCertificate cert;
  cert.set_details(details.SerializeAsString());
  return cert.SerializeAsString();
}

const JID kAnn = J("5511888880001@s.whatsapp.net");
const JID kAnnLID = J("200000000000001@lid");
const JID kBob = J("5511888880002@s.whatsapp.net");
const JID kCidLID = J("200000000000003@lid");
const JID kDan = J("5511888880004@s.whatsapp.net");
const JID kFay = J("5511888880006@s.whatsapp.net");

class UsyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& w = rig.service->World();
    w.AddAccount({.PN = kAnn,
                  .LID = kAnnLID,
                  .Devices = {{0}, {3}},
                  .Status = "at work",
                  .PictureID = "pic-1",
                  .VerifiedNameCert = Certificate("Ann's Bakery"),
                  .VerifiedLevel = "high"});
    w.AddAccount({.PN = kBob, .LID = J("200000000000002@lid"), .Devices = {{0}, {5, true}}});
    w.AddAccount({.PN = J("5511888880003@s.whatsapp.net"), .LID = kCidLID, .Devices = {{0}, {2, true}}});
    w.AddAccount({.PN = kDan, .Devices = {}, .Status = "no phone"});
    // A certificate that does not decode.
    w.AddAccount(
        {.PN = kFay, .LID = J("200000000000006@lid"), .VerifiedNameCert = std::string("\xff\xff\xff", 3)});
    ASSERT_FALSE(rig.client->Connect());
    conn = rig.NextConn();
    ASSERT_TRUE(rig.events.Wait<events::Connected>());
  }

  testservice::World& world() { return rig.service->World(); }
  auto Cached(const JID& user) { return UsersTestPeer::Cached(rig.users, user); }

  DirectoryRig rig{true};
  std::shared_ptr<testservice::ServerConn> conn;
  base::Context ctx;
};

TEST_F(UsyncTest, SeveralUsersInOneQueryThenFromTheCache) {
  auto devices = rig.users.GetUserDevices(ctx, {kAnn, kBob, kCidLID});
  ASSERT_TRUE(devices.ok()) << devices.error().Message();
  const std::vector<JID> want = {J("5511888880001@s.whatsapp.net"), J("5511888880001:3@s.whatsapp.net"),
                                 J("5511888880002@s.whatsapp.net"), J("5511888880002:5@hosted"),
                                 J("200000000000003@lid"),          J("200000000000003:2@hosted.lid")};
  EXPECT_EQ(*devices, want);

  // The stanza on the wire.
  Node iq = rig.WaitNode(*conn, testservice::IsIQ("usync", "get"));
  EXPECT_EQ(iq.AttrGetter().OptionalJIDOrEmpty("to"), types::ServerJID);
  const Node& usync = iq.GetChildByTag("usync");
  auto uag = usync.AttrGetter();
  EXPECT_EQ(uag.OptionalString("mode"), "query");
  EXPECT_EQ(uag.OptionalString("context"), "message");
  EXPECT_EQ(uag.OptionalString("last"), "true");
  EXPECT_EQ(uag.OptionalString("index"), "0");
  EXPECT_FALSE(uag.OptionalString("sid").empty());
  EXPECT_EQ(usync.GetChildByTag("query", "devices").AttrGetter().OptionalString("version"), "2");
  std::vector<JID> asked;
  for (const Node& u : usync.GetChildByTag("list").GetChildren())
    asked.push_back(u.AttrGetter().OptionalJIDOrEmpty("jid"));
  EXPECT_EQ(asked, (std::vector<JID>{kAnn, kBob, kCidLID}));

  auto ann = Cached(kAnn);
  ASSERT_TRUE(ann);
  EXPECT_EQ(ann->devices, (std::vector<JID>{want[0], want[1]}));
  EXPECT_EQ(ann->dhash, participantListHashV2(ann->devices));

  // Cached users cost nothing: no second query, same devices in input order.
  auto again = rig.users.GetUserDevices(ctx, {kCidLID, kAnn});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, (std::vector<JID>{want[4], want[5], want[0], want[1]}));
  EXPECT_EQ(world().UsyncQueries().size(), 1u);
}

TEST_F(UsyncTest, ParticipantHashIsOrderFree) {
  const std::vector<JID> a = {J("5511888880001@s.whatsapp.net"), J("5511888880001:3@s.whatsapp.net")};
  const std::vector<JID> b = {a[1], a[0]};
  const std::string h = participantListHashV2(a);
  EXPECT_EQ(h, participantListHashV2(b));
  EXPECT_EQ(h.size(), 10u);
  EXPECT_EQ(h.substr(0, 2), "2:");
  EXPECT_NE(h, participantListHashV2({a[0]}));
  // The empty list hashes the empty text: SHA-256("") begins e3 b0 c4 42 98 fc.
  EXPECT_EQ(participantListHashV2({}), "2:47DEQpj8");
}

TEST_F(UsyncTest, EmptyCachedListIsQueriedAgain) {
  auto first = rig.users.GetUserDevices(ctx, {kDan});
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->empty());
  auto cached = Cached(kDan);
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->devices.empty());
  auto second = rig.users.GetUserDevices(ctx, {kDan});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(world().UsyncQueries().size(), 2u);
}

TEST_F(UsyncTest, NothingToAskSendsNothing) {
  auto none = rig.users.GetUserDevices(ctx, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  const JID bot = J("867051314767696@bot");
  auto bots = rig.users.GetUserDevices(ctx, {bot});
  ASSERT_TRUE(bots.ok());
  EXPECT_EQ(*bots, std::vector<JID>{bot});
  EXPECT_FALSE(Cached(bot));
  EXPECT_TRUE(world().UsyncQueries().empty());
}

TEST_F(UsyncTest, QueryErrorsFailTheWholeCall) {
  ASSERT_TRUE(rig.users.GetUserDevices(ctx, {kAnn}).ok());
  auto bad = rig.users.GetUserDevices(ctx, {kAnn, J("120363000000000001@g.us")});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "unknown user server 'g.us'");
  EXPECT_EQ(world().UsyncQueries().size(), 1u);

  Users::UsyncQueryExtras a, b;
  auto two = rig.users.usync(ctx, {kAnn}, "query", "message", {}, {a, b});
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().Message(), "only one extra parameter may be provided to usync()");

  // An error answer comes back wrapped, still matching the server's error.
  ASSERT_FALSE(conn->SetAnswer("usync", testservice::Answer::Ignore));
  auto [short_ctx, cancel] = base::WithCancel(ctx);
  std::thread canceller([&, c = cancel] {
    (void)rig.WaitNode(*conn, testservice::IsIQ("usync", "get"));
    (void)rig.WaitNode(*conn, testservice::IsIQ("usync", "get"));
    c();
  });
  auto dropped = rig.users.GetUserDevices(short_ctx, {kBob});
  canceller.join();
  ASSERT_FALSE(dropped.ok());
  EXPECT_TRUE(dropped.error().Message().starts_with("failed to send usync query: "))
      << dropped.error().Message();
  EXPECT_TRUE(base::Is(dropped.error(), base::ErrCanceled));
  EXPECT_FALSE(Cached(kBob));
}

TEST_F(UsyncTest, MalformedEntriesAreSkipped) {
  world().AddRawUsyncUser(
      Node("user", {}, binary::MakeNodes(Node("devices", {}, binary::MakeNodes(Node("device-list"))))));
  world().AddRawUsyncUser(Node("user", {{"jid", "not an address"}}));
  world().AddRawUsyncUser(Node("contact", {{"jid", J("5511888880009@s.whatsapp.net")}}));
  world().AddRawUsyncUser(
      Node("user", {{"jid", J("5511888880008@s.whatsapp.net")}},
           binary::MakeNodes(
               Node("devices", {},
                    binary::MakeNodes(Node(
                        "device-list", {},
                        binary::MakeNodes(Node("device"), Node("device", {{"id", "x"}}),
                                          Node("other", {{"id", "6"}}), Node("device", {{"id", "4"}}))))))));
  auto devices = rig.users.GetUserDevices(ctx, {kAnn});
  ASSERT_TRUE(devices.ok()) << devices.error().Message();
  EXPECT_EQ(*devices,
            (std::vector<JID>{J("5511888880001@s.whatsapp.net"), J("5511888880001:3@s.whatsapp.net"),
                              J("5511888880008:4@s.whatsapp.net")}));
  EXPECT_FALSE(Cached(J("5511888880009@s.whatsapp.net")));
}

TEST(ParseDeviceListTest, Cases) {
  const JID pn = types::NewJID("5511888880001", types::PhoneNumberServer);
  const JID lid = types::NewJID("200000000000001", types::LIDServer);
  auto list = [](binary::Nodes devices) {
    return Node("devices", {}, binary::MakeNodes(Node("device-list", {}, std::move(devices))));
  };
  struct Case {
    std::string name;
    JID user;
    Node node;
    std::vector<std::string> want;
  };
  std::vector<Case> cases;
  cases.push_back({"order kept, device 0 included",
                   pn,
                   list(binary::MakeNodes(Node("device", {{"id", "2"}}), Node("device", {{"id", "0"}}))),
                   {"5511888880001:2@s.whatsapp.net", "5511888880001@s.whatsapp.net"}});
  cases.push_back({"hosted under a LID user",
                   lid,
                   list(binary::MakeNodes(Node("device", {{"id", "9"}, {"is_hosted", "true"}}))),
                   {"200000000000001:9@hosted.lid"}});
  cases.push_back({"hosted under a phone-number user",
                   pn,
                   list(binary::MakeNodes(Node("device", {{"id", "9"}, {"is_hosted", "true"}}),
                                          Node("device", {{"id", "8"}, {"is_hosted", "false"}}))),
                   {"5511888880001:9@hosted", "5511888880001:8@s.whatsapp.net"}});
  cases.push_back(
      {"no device-list", pn, Node("devices", {}, binary::MakeNodes(Node("device", {{"id", "1"}}))), {}});
  cases.push_back(
      {"wrong tag", pn, Node("device-list", {}, binary::MakeNodes(Node("device", {{"id", "1"}}))), {}});
  cases.push_back({"bad ids skipped, good kept",
                   lid,
                   list(binary::MakeNodes(Node("device"), Node("device", {{"id", "one"}}),
                                          Node("device", {{"id", "-1"}}), Node("device", {{"id", "70000"}}),
                                          Node("key", {{"id", "3"}}), Node("device", {{"id", "1"}}))),
                   {"200000000000001:1@lid"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const JID& d : parseDeviceList(c.user, c.node)) got.push_back(d.String());
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(UsyncTest, FullQueryLearnsLIDsAndProfile) {
  auto info = rig.users.GetUserInfo(ctx, {kAnn, kDan, kFay});
  ASSERT_TRUE(info.ok()) << info.error().Message();

  auto queries = world().UsyncQueries();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].Mode, "full");
  EXPECT_EQ(queries[0].Context, "background");
  EXPECT_EQ(queries[0].Query, (std::vector<std::string>{"business", "status", "picture", "devices", "lid"}));

  const types::UserInfo& ann = info->at(kAnn);
  ASSERT_TRUE(ann.VerifiedName.has_value());
  EXPECT_EQ(ann.VerifiedName->Details.verifiedname(), "Ann's Bakery");
  EXPECT_EQ(ann.VerifiedName->VerifiedLevel, "high");
  EXPECT_EQ(ann.Status, "at work");
  EXPECT_EQ(ann.PictureID, "pic-1");
  EXPECT_EQ(ann.Devices,
            (std::vector<JID>{J("5511888880001@s.whatsapp.net"), J("5511888880001:3@s.whatsapp.net")}));
  EXPECT_EQ(ann.LID, kAnnLID);

  const types::UserInfo& dan = info->at(kDan);
  EXPECT_TRUE(dan.LID.IsEmpty());
  EXPECT_FALSE(dan.VerifiedName.has_value());
  EXPECT_EQ(dan.Status, "no phone");

  // A certificate that does not decode loses the name, not the rest.
  const types::UserInfo& fay = info->at(kFay);
  EXPECT_FALSE(fay.VerifiedName.has_value());
  EXPECT_EQ(fay.LID, J("200000000000006@lid"));
  EXPECT_TRUE(
      rig.log->Has(log::Level::kWarn,
                   "Failed to parse 5511888880006@s.whatsapp.net's verified name details: failed to decode "
                   "verified name certificate"));

  auto lids = rig.device->LIDs.Load();
  auto annLID = lids->GetLIDForPN(ctx, kAnn);
  ASSERT_TRUE(annLID.ok());
  EXPECT_EQ(*annLID, kAnnLID);
  auto danLID = lids->GetLIDForPN(ctx, kDan);
  ASSERT_TRUE(danLID.ok());
  EXPECT_TRUE(danLID->IsEmpty());
  // The full query leaves the device cache alone.
  EXPECT_FALSE(Cached(kAnn));
}

TEST_F(UsyncTest, MessengerUsersInChunksOfFifteen) {
  std::vector<JID> users;
  for (int i = 0; i < 17; i++)
    users.push_back(types::NewJID(std::to_string(100000 + i), types::MessengerUserServer));
  auto devices = rig.users.GetUserDevices(ctx, users);
  ASSERT_TRUE(devices.ok()) << devices.error().Message();
  auto queries = world().FBIDQueries();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0], std::vector<JID>(users.begin(), users.begin() + 15));
  EXPECT_EQ(queries[1], std::vector<JID>(users.begin() + 15, users.end()));
  ASSERT_EQ(devices->size(), 34u);
  JID second = users[16];
  second.Device = 1;
  EXPECT_EQ(devices->back(), second);
  auto cached = Cached(users[16]);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->dhash, "dhash-100016");
  EXPECT_TRUE(world().UsyncQueries().empty());
}

// Two sends that need the same unknown user while the first query is still out: the second waits
// for the first and is served from the cache.
TEST_F(UsyncTest, ConcurrentCallersShareOneQuery) {
  ASSERT_FALSE(conn->SetAnswer("usync", testservice::Answer::Hold));
  Result<std::vector<JID>> first = base::NewError("not run"), second = base::NewError("not run");
  std::thread a([&] { first = rig.users.GetUserDevices(ctx, {kBob}); });
  (void)rig.WaitNode(*conn, testservice::IsIQ("usync", "get"));
  std::thread b([&] { second = rig.users.GetUserDevices(ctx, {kBob}); });
  // A caller with a deadline of its own does not wait out someone else's query.
  Result<std::vector<JID>> impatient = base::NewError("not run");
  base::Event impatientDone;
  std::thread c([&] {
    auto [deadline, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(100));
    impatient = rig.users.GetUserDevices(deadline, {kBob});
    impatientDone.Set();
  });
  EXPECT_FALSE(impatientDone.WaitFor(ctx, base::RealTime(), std::chrono::seconds(10)));
  ASSERT_FALSE(conn->SetAnswer("usync", testservice::Answer::Reply));
  a.join();
  b.join();
  c.join();
  ASSERT_FALSE(impatient.ok());
  EXPECT_TRUE(base::Is(impatient.error(), base::ErrDeadlineExceeded));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(world().UsyncQueries().size(), 1u);
}

}  // namespace
}  // namespace orvane::directory
