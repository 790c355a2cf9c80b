// The manager on the product's own device store: what a paired device in the state directory's
// database looks like to the host, and what logout leaves behind.
#include <gtest/gtest.h>

#include "dovrel/plugins/whatsapp/sidecar/manager.hpp"
#include "dovrel/plugins/whatsapp/sidecar/testutil.hpp"
#include "orvane/store/device.hpp"
#include "orvane/store/sqlstore/container.hpp"
#include "orvane/types/jid.hpp"

namespace dovrel::plugins::whatsapp::sidecar {
namespace {

namespace sqlstore = orvane::store::sqlstore;

int64_t Count(Manager& m, const std::string& sql) {
  auto row = m.db()->QueryRow(Context(), sql);
  EXPECT_TRUE(row.ok()) << row.error().Message();
  return row.ok() && row->has_value() ? (*row)->Int(0) : -1;
}

// Stores a paired device in the state directory's database, as pairing would.
void StorePairedDevice(const std::string& dir, const std::string& jid, const std::string& name) {
  auto db = orvane::sqldb::DB::Open(dir + "/whatsapp.db");
  ASSERT_TRUE(db.ok()) << db.error().Message();
  auto c = sqlstore::Container::NewWithDB(*db, "sqlite", nullptr);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ASSERT_FALSE((*c)->Upgrade(Context()));
  auto device = (*c)->NewDevice();
  auto id = orvane::types::ParseJID(jid);
  ASSERT_TRUE(id.ok());
  device->ID.Store(*id);
  device->PushName.Store(name);
  // Pairing leaves the account's signed identity; its shape is all the row needs here.
  WAAdv::ADVSignedDeviceIdentity account;
  account.set_details("details");
  account.set_accountsignature(std::string(64, 'a'));
  account.set_accountsignaturekey(std::string(32, 'k'));
  account.set_devicesignature(std::string(64, 'd'));
  device->Account.Store(account);
  Error saved = device->Save(Context());
  ASSERT_FALSE(saved) << saved.Message();
  (*c)->Close();
}

TEST(SessionBackend, FreshStateDirectoryGetsTheStoreSchemaOnce) {
  testing::TempDir dir;
  std::string schema;
  for (int run = 0; run < 2; run++) {
    auto m = Manager::New(dir.path(), nullptr);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    EXPECT_FALSE((*m)->Status().Paired);
    EXPECT_EQ(Count(**m, "SELECT COUNT(*) FROM orvane_device"), 0);
    EXPECT_EQ(Count(**m, "SELECT COUNT(*) FROM orvane_version"), 1);
    auto rows = (*m)->db()->Query(Context(), "SELECT type, name, sql FROM sqlite_master ORDER BY name");
    ASSERT_TRUE(rows.ok());
    std::string now;
    for (const auto& r : *rows) now += r.Text(0) + " " + r.Text(1) + " " + r.Text(2) + "\n";
    if (run == 0) {
      schema = now;
    } else {
      EXPECT_EQ(now, schema) << "a second start must change nothing";
    }
  }
}

TEST(SessionBackend, PairedDeviceShowsInStatusAndLogoutDeletesIt) {
  testing::TempDir dir;
  StorePairedDevice(dir.path(), "5511999999999:3@s.whatsapp.net", "Me");
  testing::LogSink logs;
  auto m = Manager::New(dir.path(), logs.func());
  ASSERT_TRUE(m.ok()) << m.error().Message();
  Status s = (*m)->Status();
  EXPECT_TRUE(s.Paired);
  EXPECT_EQ(s.JID, "5511999999999@s.whatsapp.net");
  EXPECT_EQ(s.PushName, "Me");

  // The server cannot be told while offline; the local session goes all the same.
  Error e = (*m)->Logout();
  EXPECT_FALSE(e) << e.Message();
  EXPECT_TRUE(logs.Contains("deleting local session anyway"));
  EXPECT_FALSE((*m)->Status().Paired);
  EXPECT_EQ(Count(**m, "SELECT COUNT(*) FROM orvane_device"), 0);
  EXPECT_FALSE((*m)->Close());

  auto again = Manager::New(dir.path(), nullptr);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE((*again)->Status().Paired);
}

}  // namespace
}  // namespace dovrel::plugins::whatsapp::sidecar
