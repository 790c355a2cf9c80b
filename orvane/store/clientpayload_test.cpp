#include "orvane/store/clientpayload.hpp"

#include <gtest/gtest.h>

#include "orvane/store/device.hpp"

namespace orvane::store {
namespace {

TEST(ClientPayloadTest, VersionAndHash) {
  EXPECT_EQ(GetWAVersion().String(), "2.3000.1049294120");
  const std::array<uint8_t, 16> want = {0xd2, 0x5d, 0x09, 0x73, 0x3a, 0x03, 0xef, 0xd0,
                                        0x01, 0xf9, 0xad, 0xee, 0x66, 0xad, 0x10, 0x66};
  EXPECT_EQ(GetWAVersionHash(), want);
  EXPECT_EQ((WAVersionContainer{{1, 2, 3}}.String()), "1.2.3");
}

TEST(ClientPayloadTest, RegistrationPayload) {
  Device d;
  d.IdentityKey = keys::NewKeyPair();
  // Only the low 24 bits of the signed pre-key id go out.
  d.SignedPreKey = d.IdentityKey.CreateSignedPreKey(0x01020304);
  d.RegistrationID = 0xdeadbeef;
  auto p = GetClientPayload(d);
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p->has_devicepairingdata());
  const auto& reg = p->devicepairingdata();
  EXPECT_EQ(reg.eregid(), "\xde\xad\xbe\xef");
  EXPECT_EQ(reg.eskeyid(), "\x02\x03\x04");
  EXPECT_EQ(reg.eskeysig().size(), 64u);
  EXPECT_EQ(reg.buildhash(), std::string(GetWAVersionHash().begin(), GetWAVersionHash().end()));
  EXPECT_FALSE(p->has_username());
  EXPECT_TRUE(p->has_passive() && !p->passive());
  EXPECT_TRUE(p->has_pull() && !p->pull());

  WACompanionReg::DeviceProps props;
  ASSERT_TRUE(props.ParseFromString(reg.deviceprops()));
  EXPECT_EQ(props.os(), "orvane");
  EXPECT_EQ(props.version().secondary(), 1u);
  EXPECT_TRUE(props.has_requirefullsync() && !props.requirefullsync());
  EXPECT_EQ(props.historysyncconfig().storagequotamb(), 10240u);
  EXPECT_EQ(props.historysyncconfig().thumbnailsyncdayslimit(), 60u);
  EXPECT_TRUE(props.historysyncconfig().supporthatchhistory());

  // The base payload is copied, not changed.
  EXPECT_FALSE(BaseClientPayload().has_devicepairingdata());
  EXPECT_EQ(BaseClientPayload().useragent().platform(), WAWebProtobufsWa6::ClientPayload::UserAgent::WEB);
  EXPECT_EQ(BaseClientPayload().useragent().device(), "Desktop");
  EXPECT_TRUE(BaseClientPayload().useragent().has_manufacturer());
  EXPECT_EQ(BaseClientPayload().connectreason(), WAWebProtobufsWa6::ClientPayload::USER_ACTIVATED);
}

TEST(ClientPayloadTest, LoginPayloadNeedsAnAddress) {
  Device d;
  d.ID.Store(types::JID{});
  auto empty = GetClientPayload(d);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "GetClientPayload called with empty JID");

  types::JID id;
  id.User = "5511999990000";
  id.Server = "s.whatsapp.net";
  id.Device = 12;
  d.ID.Store(id);
  auto p = GetClientPayload(d);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->username(), 5511999990000u);
  EXPECT_EQ(p->device(), 12u);
  EXPECT_EQ(p->lc(), 1);
  EXPECT_TRUE(p->liddbmigrated());
}

}  // namespace
}  // namespace orvane::store
