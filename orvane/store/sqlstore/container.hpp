// The SQL device store: devices and all their per-device state in the orvane_ tables of one
// SQLite database.
//
// One Container lives on one shared database handle for as long as the handle. It holds no lock
// of its own; the handle pools connections and gives every transaction its own connection.
// Upgrade must run once, before any device is loaded.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/store/device.hpp"
#include "orvane/store/sqlstore/lidmap.hpp"
#include "orvane/store/sqlstore/sessioncache.hpp"
#include "orvane/util/log/log.hpp"
#include "orvane/util/sqldb/sqldb.hpp"

namespace orvane::store::sqlstore {

using base::Context;
using base::Error;
using base::Result;

class CachedLIDMap;

// "database returned byte array with illegal length"
extern const Error ErrInvalidLength;
// "device JID must be known before accessing database"
extern const Error ErrDeviceIDMustBeSet;
// "foreign keys are not enabled"
extern const Error ErrForeignKeysDisabled;

// The version table of the device store.
inline constexpr std::string_view kVersionTable = "orvane_version";

class Container final : public store::DeviceContainer, public std::enable_shared_from_this<Container> {
 public:
  // A container on an open handle. The dialect is "sqlite" (also any name beginning with "sqlite"
  // or "litestream", ignoring case); PostgreSQL names are recognised but not supported here, and
  // other names fail with "unknown dialect '<name>'". A null logger logs nothing.
  static Result<std::shared_ptr<Container>> NewWithDB(std::shared_ptr<sqldb::DB> db, std::string_view dialect,
                                                      log::LoggerPtr logger);

  // Brings the schema to the latest version.
  Error Upgrade(const Context& ctx);

  // Every stored device, loaded and bound to its stores.
  Result<std::vector<std::shared_ptr<store::Device>>> GetAllDevices(const Context& ctx);
  // The first stored device, or a new unsaved one when none is stored.
  Result<std::shared_ptr<store::Device>> GetFirstDevice(const Context& ctx);
  // The stored device with this ID, or null when there is none.
  Result<std::shared_ptr<store::Device>> GetDevice(const Context& ctx, const types::JID& jid);
  // A new device with fresh keys, not stored.
  std::shared_ptr<store::Device> NewDevice();

  // Inserts or updates the device row (keys, registration id and account signature of an existing
  // row are never overwritten); binds the device's stores when not yet bound.
  Error PutDevice(const Context& ctx, store::Device& device) override;
  // Deletes the device row; its per-device state follows by cascade (privacy tokens and the
  // shared LID map stay).
  Error DeleteDevice(const Context& ctx, store::Device& device) override;

  // Closes the database handle.
  void Close();

  sqldb::DB& DB() const { return *db_; }
  const std::shared_ptr<sqldb::DB>& DBPtr() const { return db_; }
  const log::LoggerPtr& Log() const { return log_; }

  // The one LID map of this database, shared by all its devices. Constant after construction.
  std::shared_ptr<CachedLIDMap> LIDMap;
  // The committed session records of every device of this database that are kept in memory.
  const std::shared_ptr<SessionCache> Sessions;

 private:
  Container(std::shared_ptr<sqldb::DB> db, log::LoggerPtr log);
  Result<std::shared_ptr<store::Device>> ScanDevice(const sqldb::Row& row);
  void Bind(store::Device& device);

  const std::shared_ptr<sqldb::DB> db_;
  const log::LoggerPtr log_;
};

}  // namespace orvane::store::sqlstore
