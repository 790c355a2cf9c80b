#include "orvane/store/sqlstore/container.hpp"

#include <gtest/gtest.h>

#include "orvane/store/sqlstore/lidmap.hpp"
#include "orvane/store/sqlstore/testutil.hpp"

namespace orvane::store::sqlstore {
namespace {

using testing::OpenContainer;
using testing::PairedDevice;
using testing::TempDir;

const base::Context kCtx;

std::span<const uint8_t> Span(const std::array<uint8_t, 33>& a) { return a; }

int64_t Count(sqldb::DB& db, const std::string& table) {
  auto row = db.QueryRow(kCtx, "SELECT COUNT(*) FROM " + table);
  EXPECT_TRUE(row.ok());
  return (*row)->Int(0);
}

TEST(ContainerTest, Dialects) {
  TempDir dir;
  auto db = testing::OpenDB(dir.File("a.db"));
  struct Case {
    std::string dialect, error;
  };
  const Case cases[] = {
      {"sqlite", ""},
      {"SQLite3", ""},
      {"litestream", ""},
      {"postgres", "dialect 'postgres' is not supported by this build"},
      {"pgx", "dialect 'pgx' is not supported by this build"},
      {"mysql", "unknown dialect 'mysql'"},
  };
  for (const auto& tc : cases) {
    auto c = Container::NewWithDB(db, tc.dialect, nullptr);
    if (tc.error.empty()) {
      EXPECT_TRUE(c.ok()) << tc.dialect;
    } else {
      ASSERT_FALSE(c.ok()) << tc.dialect;
      EXPECT_EQ(c.error().Message(), tc.error);
    }
  }
}

TEST(ContainerTest, NewDeviceHasFreshValidKeys) {
  TempDir dir;
  auto c = OpenContainer(dir.File("a.db"));
  auto a = c->NewDevice();
  auto b = c->NewDevice();
  EXPECT_FALSE(a->ID.Load().has_value());
  EXPECT_EQ(a->AdvSecretKey.Load().size(), 32u);
  EXPECT_NE(a->AdvSecretKey.Load(), b->AdvSecretKey.Load());
  EXPECT_NE(a->IdentityKey, b->IdentityKey);
  EXPECT_NE(a->NoiseKey, a->IdentityKey);
  EXPECT_EQ(a->SignedPreKey.KeyID, 1u);
  ASSERT_TRUE(a->SignedPreKey.Sig.has_value());
  EXPECT_TRUE(keys::VerifySignature(a->IdentityKey.Pub, Span(keys::SignedKeyMessage(a->SignedPreKey.Pair.Pub)),
                                    *a->SignedPreKey.Sig));
  EXPECT_EQ(a->Container.Load().get(), c.get());
}

TEST(ContainerTest, SaveAndLoadRoundTrip) {
  TempDir dir;
  const std::string path = dir.File("a.db");
  std::shared_ptr<store::Device> saved;
  {
    auto c = OpenContainer(path);
    saved = PairedDevice(*c, "1234:7@s.whatsapp.net");
    EXPECT_TRUE(saved->Initialized.Load());
    saved->LID.Store(*types::ParseJID("999:7@lid"));
    saved->Platform.Store("android");
    saved->BusinessName.Store("Shop");
    saved->PushName.Store("Me");
    saved->LIDMigrationTimestamp.Store(1700000000);
    saved->CompanionMetaNonce.Store("nonce");
    ASSERT_FALSE(saved->Save(kCtx));
    c->Close();
  }
  auto c = OpenContainer(path);
  auto loaded = c->GetFirstDevice(kCtx);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  auto& d = *loaded;
  EXPECT_EQ(d->GetJID().String(), "1234:7@s.whatsapp.net");
  EXPECT_EQ(d->GetLID().String(), "999:7@lid");
  EXPECT_EQ(d->RegistrationID, saved->RegistrationID);
  EXPECT_EQ(d->NoiseKey, saved->NoiseKey);
  EXPECT_EQ(d->IdentityKey, saved->IdentityKey);
  EXPECT_EQ(d->SignedPreKey, saved->SignedPreKey);
  EXPECT_EQ(d->AdvSecretKey.Load(), saved->AdvSecretKey.Load());
  EXPECT_EQ(d->Account.Load()->SerializeAsString(), saved->Account.Load()->SerializeAsString());
  EXPECT_EQ(d->Platform.Load(), "android");
  EXPECT_EQ(d->BusinessName.Load(), "Shop");
  EXPECT_EQ(d->PushName.Load(), "Me");
  EXPECT_EQ(d->LIDMigrationTimestamp.Load(), 1700000000);
  EXPECT_EQ(d->CompanionMetaNonce.Load(), "nonce");
  EXPECT_EQ(d->FacebookUUID, store::UUID{});
  EXPECT_TRUE(d->Initialized.Load());
  EXPECT_EQ(d->LIDs.Load(), std::static_pointer_cast<store::LIDStore>(c->LIDMap));

  auto byID = c->GetDevice(kCtx, *types::ParseJID("1234:7@s.whatsapp.net"));
  ASSERT_TRUE(byID.ok());
  ASSERT_TRUE(*byID);
  auto missing = c->GetDevice(kCtx, *types::ParseJID("1:1@s.whatsapp.net"));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);
}

TEST(ContainerTest, SavingAgainUpdatesOnlyTheChangeableColumns) {
  TempDir dir;
  const std::string path = dir.File("a.db");
  auto c = OpenContainer(path);
  auto dev = PairedDevice(*c, "1234@s.whatsapp.net");
  const keys::KeyPair identity = dev->IdentityKey;
  const uint32_t regID = dev->RegistrationID;
  dev->PushName.Store("New name");
  dev->IdentityKey = keys::NewKeyPair();
  dev->RegistrationID = regID + 1;
  dev->FacebookUUID[0] = 1;
  ASSERT_FALSE(dev->Save(kCtx));
  auto loaded = c->GetAllDevices(kCtx);
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ(loaded->front()->PushName.Load(), "New name");
  EXPECT_EQ(loaded->front()->IdentityKey, identity);
  EXPECT_EQ(loaded->front()->RegistrationID, regID);
  EXPECT_EQ(loaded->front()->FacebookUUID, store::UUID{});
}

TEST(ContainerTest, DeviceWithoutIDCannotBeWritten) {
  TempDir dir;
  auto c = OpenContainer(dir.File("a.db"));
  auto dev = c->NewDevice();
  EXPECT_EQ(dev->Save(kCtx), ErrDeviceIDMustBeSet);
  EXPECT_EQ(c->DeleteDevice(kCtx, *dev), ErrDeviceIDMustBeSet);
  EXPECT_EQ(ErrDeviceIDMustBeSet.Message(), "device JID must be known before accessing database");
}

TEST(ContainerTest, BadRowsGiveErrorsNotCrashes) {
  struct Case {
    std::string name, update, error;
  };
  const Case cases[] = {
      {"short signature", "UPDATE orvane_device SET signed_pre_key_sig=zeroblob(63)",
       "database returned byte array with illegal length"},
      {"long noise key", "UPDATE orvane_device SET noise_key=zeroblob(33)",
       "database returned byte array with illegal length"},
      {"unparseable jid", "UPDATE orvane_device SET jid='1.2.3@x'",
       "failed to scan session: unexpected number of dots in JID"},
      {"bad uuid", "UPDATE orvane_device SET facebook_uuid='not-a-uuid'", "failed to scan session: invalid UUID length"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    auto c = OpenContainer(dir.File("a.db"));
    PairedDevice(*c, "1234@s.whatsapp.net");
    // The schema's checks would refuse these rows; a damaged or foreign file may hold them anyway.
    ASSERT_FALSE(c->DB().Transaction(kCtx, [&](const base::Context& tx) -> base::Error {
      ORV_CHECK(c->DB().Exec(tx, "PRAGMA ignore_check_constraints=1").error());
      ORV_CHECK(c->DB().Exec(tx, tc.update).error());
      return c->DB().Exec(tx, "PRAGMA ignore_check_constraints=0").error();
    }));
    auto all = c->GetAllDevices(kCtx);
    ASSERT_FALSE(all.ok());
    EXPECT_EQ(all.error().Message(), tc.error);
    auto first = c->GetFirstDevice(kCtx);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().Message(), tc.error);
  }
}

TEST(ContainerTest, DeleteCascadesButKeepsPrivacyTokensAndLIDMap) {
  TempDir dir;
  auto c = OpenContainer(dir.File("a.db"));
  auto dev = PairedDevice(*c, "1234@s.whatsapp.net");
  auto other = PairedDevice(*c, "5678@s.whatsapp.net");
  ASSERT_FALSE(dev->Sessions.Load()->PutSession(kCtx, "1:0", "s"));
  ASSERT_FALSE(other->Sessions.Load()->PutSession(kCtx, "1:0", "s"));
  ASSERT_TRUE(dev->Contacts.Load()->PutPushName(kCtx, *types::ParseJID("1@s.whatsapp.net"), "One").ok());
  ASSERT_FALSE(dev->PrivacyTokens.Load()->PutPrivacyTokens(
      kCtx, {{*types::ParseJID("1@s.whatsapp.net"), "tok", std::chrono::system_clock::now(), {}}}));
  ASSERT_FALSE(dev->LIDs.Load()->PutLIDMapping(kCtx, *types::ParseJID("77@lid"), *types::ParseJID("1@s.whatsapp.net")));

  ASSERT_FALSE(dev->Delete(kCtx));
  EXPECT_EQ(Count(c->DB(), "orvane_sessions"), 1);  // the other device's
  EXPECT_EQ(Count(c->DB(), "orvane_contacts"), 0);
  EXPECT_EQ(Count(c->DB(), "orvane_device"), 1);
  EXPECT_EQ(Count(c->DB(), "orvane_privacy_tokens"), 1);
  EXPECT_EQ(Count(c->DB(), "orvane_lid_map"), 1);
}

TEST(ContainerTest, DeletedDeviceRefusesEverything) {
  TempDir dir;
  auto c = OpenContainer(dir.File("a.db"));
  auto dev = PairedDevice(*c, "1234@s.whatsapp.net");
  dev->LID.Store(*types::ParseJID("88@lid"));
  ASSERT_FALSE(dev->Delete(kCtx));
  EXPECT_TRUE(dev->Deleted.Load());
  EXPECT_TRUE(dev->GetJID().IsEmpty());
  EXPECT_TRUE(dev->GetLID().IsEmpty());
  EXPECT_EQ(dev->Save(kCtx), store::ErrDeviceDeleted);
  EXPECT_EQ(dev->Sessions.Load()->PutSession(kCtx, "1:0", "s"), store::ErrDeviceDeleted);
  EXPECT_EQ(dev->Contacts.Load()->GetContact(kCtx, types::JID{}).error(), store::ErrDeviceDeleted);
  EXPECT_EQ(dev->PreKeys.Load()->GetOrGenPreKeys(kCtx, 1).error().Message(), "invalid use of deleted device");
  // The shared stores stay usable.
  EXPECT_EQ(dev->LIDs.Load(), std::static_pointer_cast<store::LIDStore>(c->LIDMap));
  // A second delete does not touch the database, even a closed one.
  c->Close();
  EXPECT_FALSE(dev->Delete(kCtx));
}

TEST(ContainerTest, FailedDeleteChangesNothing) {
  TempDir dir;
  auto c = OpenContainer(dir.File("a.db"));
  auto dev = PairedDevice(*c, "1234@s.whatsapp.net");
  c->Close();
  Error err = dev->Delete(kCtx);
  EXPECT_EQ(err, sqldb::ErrClosed);
  EXPECT_FALSE(dev->Deleted.Load());
  EXPECT_EQ(dev->GetJID().String(), "1234@s.whatsapp.net");
}

TEST(ContainerTest, GetAltJID) {
  TempDir dir;
  auto c = OpenContainer(dir.File("a.db"));
  auto dev = PairedDevice(*c, "1234@s.whatsapp.net");
  ASSERT_FALSE(dev->LIDs.Load()->PutLIDMapping(kCtx, *types::ParseJID("77@lid"), *types::ParseJID("1@s.whatsapp.net")));
  auto alt = dev->GetAltJID(kCtx, *types::ParseJID("1:3@s.whatsapp.net"));
  ASSERT_TRUE(alt.ok());
  EXPECT_EQ(alt->String(), "77:3@lid");
  alt = dev->GetAltJID(kCtx, *types::ParseJID("77@lid"));
  EXPECT_EQ(alt->String(), "1@s.whatsapp.net");
  alt = dev->GetAltJID(kCtx, *types::ParseJID("12345-678@g.us"));
  ASSERT_TRUE(alt.ok());
  EXPECT_TRUE(alt->IsEmpty());
}

}  // namespace
}  // namespace orvane::store::sqlstore
