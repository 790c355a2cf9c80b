// Helpers for the store's tests: a database file in a fresh temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "orvane/store/sqlstore/container.hpp"
#include "orvane/types/jid_sql.hpp"
#include "orvane/util/sqldb/sqldb.hpp"

namespace orvane::store::sqlstore::testing {

// A temporary folder removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-store-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return (std::filesystem::path(path_) / name).string(); }

 private:
  std::string path_;
};

inline std::shared_ptr<sqldb::DB> OpenDB(const std::string& path, bool foreignKeys = true) {
  sqldb::Options opts;
  opts.foreign_keys = foreignKeys;
  auto db = sqldb::DB::Open(path, opts);
  EXPECT_TRUE(db.ok()) << db.error().Message();
  return *db;
}

// A container on `path` with the schema upgraded.
inline std::shared_ptr<Container> OpenContainer(const std::string& path) {
  auto c = Container::NewWithDB(OpenDB(path), "sqlite", nullptr);
  EXPECT_TRUE(c.ok()) << c.error().Message();
  Error err = (*c)->Upgrade(base::Context());
  EXPECT_FALSE(err) << err.Message();
  return *c;
}

// A new device paired as `jid` (account fields filled so that the row is valid) and saved.
inline std::shared_ptr<store::Device> PairedDevice(Container& c, const std::string& jid) {
  auto dev = c.NewDevice();
  dev->ID.Store(*types::ParseJID(jid));
  WAAdv::ADVSignedDeviceIdentity account;
  account.set_details("details");
  account.set_accountsignature(std::string(64, 'a'));
  account.set_accountsignaturekey(std::string(32, 'k'));
  account.set_devicesignature(std::string(64, 'd'));
  dev->Account.Store(account);
  Error err = dev->Save(base::Context());
  EXPECT_FALSE(err) << err.Message();
  return dev;
}

}  // namespace orvane::store::sqlstore::testing
