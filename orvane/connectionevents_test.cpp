// What the client does on the service's login answer, stream errors and info broadcasts, through
// a real connection to the loopback test service.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "orvane/binary/attrs.hpp"
#include "orvane/client.hpp"
#include "orvane/clientrig_test.hpp"
#include "orvane/store/clientpayload.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using binary::MakeNodes;
using clientrig::kNow;
using clientrig::Rig;
using log::Level;

const base::Context kCtx;

// --- success ---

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

}  // namespace
}  // namespace orvane
