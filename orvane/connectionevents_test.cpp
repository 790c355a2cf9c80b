// What the client does on the service's login answer, stream errors and info broadcasts, through
// a real connection to the loopback test service.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "orvane/binary/attrs.hpp"
#include "orvane/client.hpp"
#include "orvane/clientrig_test.hpp"
#include "orvane/prekeys.hpp"
#include "orvane/store/clientpayload.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using binary::MakeNodes;
using clientrig::kNow;
using clientrig::Rig;
using log::Level;

const base::Context kCtx;

std::vector<uint32_t> Range(uint32_t from, uint32_t to) {
  std::vector<uint32_t> out;
  for (uint32_t i = from; i <= to; i++) out.push_back(i);
  return out;
}

// --- success ---

TEST(ConnectSuccess, LogsInFillsTheServerStockGoesActiveAndThenEmitsConnected) {
  Rig rig(true, [](testservice::Behaviour& b) { b.LoginTime = kNow + 42; });
  rig.client->AutoReconnectErrors.store(3);
  ASSERT_FALSE(rig.client->Connect());
  auto conn = rig.NextConn();
  ASSERT_TRUE(conn);

  // The requests of the post-login task, in this order.
  rig.WaitNode(*conn, testservice::IsIQ("encrypt", "get"));
  Node upload = rig.WaitNode(*conn, testservice::IsIQ("encrypt", "set"));
  rig.WaitNode(*conn, testservice::IsIQ("encrypt", "get"));
  Node passive = rig.WaitNode(*conn, testservice::IsIQ("passive", "set"));
  EXPECT_EQ(passive.GetChildren(), MakeNodes(Node("active")));
  ASSERT_TRUE(rig.events.Wait<events::Connected>());

  EXPECT_TRUE(rig.client->IsLoggedIn());
  EXPECT_EQ(rig.client->ServerTimeOffset(), 42s);
  EXPECT_EQ(rig.client->LastSuccessfulConnect(), events::Time(std::chrono::seconds(kNow)));
  EXPECT_EQ(rig.client->AutoReconnectErrors.load(), 0);
  EXPECT_TRUE(rig.client->PreKeysUploaded.IsSet());

  // Neither side had keys: the initial batch, numbered from 1, each key the one the store keeps.
  const auto uploads = rig.service->Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].Device, rig.paired.ID);
  EXPECT_EQ(uploads[0].IDs, Range(1, 812));
  auto prekeys = rig.device->PreKeys.Load();
  EXPECT_EQ(*prekeys->UploadedPreKeyCount(kCtx), 812);
  const auto& list = upload.GetChildByTag("list").GetChildren();
  ASSERT_EQ(list.size(), 812u);
  for (const Node& k : list) {
    auto pub = nodeToPreKey(k);
    ASSERT_TRUE(pub.ok()) << pub.error().Message();
    auto stored = prekeys->GetPreKey(kCtx, pub->KeyID);
    ASSERT_TRUE(stored.ok() && stored->has_value()) << pub->KeyID;
    ASSERT_EQ((*stored)->Pair.Pub, pub->Pub) << pub->KeyID;
  }
  EXPECT_EQ(upload.GetChildByTag("skey"), preKeyToNode(rig.device->SignedPreKey));

  EXPECT_TRUE(rig.log->Has(Level::kInfo, "Successfully authenticated"));
  EXPECT_TRUE(rig.log->Has(Level::kDebug, "Database has 0 prekeys, server says we have 0"));
  EXPECT_TRUE(rig.log->Has(Level::kInfo, "Uploading 812 new prekeys to server"));
  EXPECT_TRUE(rig.log->Has(Level::kDebug, "Prekey count after upload: 812"));
}


TEST(ConnectSuccess, ExpiredPrivacyTokensArePruned) {
  Rig rig(true);
  auto tokens = rig.device->PrivacyTokens.Load();
  const JID oldContact = *types::ParseJID("600@s.whatsapp.net");
  const JID freshContact = *types::ParseJID("601@s.whatsapp.net");
  const store::Time now{std::chrono::seconds(kNow)};
  ASSERT_FALSE(tokens->PutPrivacyTokens(kCtx, {{oldContact, "old", now - std::chrono::hours(24 * 365), {}},
                                               {freshContact, "fresh", now, {}}}));
  ASSERT_FALSE(rig.client->Connect());
  ASSERT_TRUE(rig.events.Wait<events::Connected>());
  rig.CloseClient();
  auto old = tokens->GetPrivacyToken(kCtx, oldContact);
  ASSERT_TRUE(old.ok()) << old.error().Message();
  EXPECT_FALSE(old->has_value());
  auto fresh = tokens->GetPrivacyToken(kCtx, freshContact);
  ASSERT_TRUE(fresh.ok()) << fresh.error().Message();
  EXPECT_TRUE(fresh->has_value());
}


TEST(ConnectSuccess, AStockedServerGetsNoUpload) {
  Rig rig(true);
  ASSERT_FALSE(rig.client->Connect());
  ASSERT_TRUE(rig.events.Wait<events::Connected>());
  rig.client->Disconnect();
  ASSERT_FALSE(rig.client->Connect());
  ASSERT_TRUE(rig.events.Wait<events::Connected>(2));
  EXPECT_EQ(rig.service->Uploads().size(), 1u);
  EXPECT_TRUE(rig.log->Has(Level::kDebug, "Database has 812 prekeys, server says we have 812"));
}


}  // namespace
}  // namespace orvane
