#include "test/testservice/pairedstate.hpp"

#include <chrono>
#include <filesystem>

#include "orvane/proto/WAAdv.pb.h"
#include "orvane/store/sqlstore/container.hpp"

namespace orvane::testservice {

using base::Error;

namespace {

std::string AsString(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

std::span<const uint8_t> View(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The account's signed statement about a device with this identity, as the primary device signs
// it during pairing, countersigned by the device.
WAAdv::ADVSignedDeviceIdentity SignedIdentity(const keys::KeyPair& primary, const keys::KeyPair& identity) {
  WAAdv::ADVDeviceIdentity details;
  details.set_rawid(1);
  details.set_timestamp(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));
  details.set_keyindex(1);
  WAAdv::ADVSignedDeviceIdentity signedIdentity;
  signedIdentity.set_details(details.SerializeAsString());
  signedIdentity.set_accountsignaturekey(AsString(primary.Pub));
  const std::string accountMsg =
      std::string("\x06\x00", 2) + signedIdentity.details() + AsString(identity.Pub);
  signedIdentity.set_accountsignature(AsString(keys::SignMessage(primary.Priv, View(accountMsg))));
  const std::string deviceMsg =
      std::string("\x06\x01", 2) + signedIdentity.details() + AsString(identity.Pub) + AsString(primary.Pub);
  signedIdentity.set_devicesignature(AsString(keys::SignMessage(identity.Priv, View(deviceMsg))));
  return signedIdentity;
}

}  // namespace

PairedDevice DefaultPairedDevice() {
  return {*types::ParseJID("5511999990000:7@s.whatsapp.net"), *types::ParseJID("100000000000001:7@lid")};
}

Error CreatePairedState(const std::string& stateDir, const PairedDevice& device) {
  std::error_code ec;
  std::filesystem::create_directories(stateDir, ec);
  if (ec) return base::NewError(fmt::format("create state directory {}: {}", stateDir, ec.message()));
  ORV_TRY(auto db, sqldb::DB::Open(stateDir + "/whatsapp.db"));
  struct CloseDB {
    std::shared_ptr<sqldb::DB> db;
    ~CloseDB() { db->Close(); }
  } closeDB{db};
  const base::Context ctx;
  ORV_TRY(auto container, store::sqlstore::Container::NewWithDB(db, "sqlite", nullptr));
  ORV_CHECK_WRAP(container->Upgrade(ctx), "upgrade device store");
  auto dev = container->NewDevice();
  dev->ID.Store(device.ID);
  dev->LID.Store(device.LID);
  const keys::KeyPair primary = keys::NewKeyPair();
  dev->Account.Store(SignedIdentity(primary, dev->IdentityKey));
  ORV_CHECK_WRAP(dev->Save(ctx), "save paired device");
  ORV_CHECK_WRAP(
      dev->Identities.Load()->PutIdentity(ctx, device.LID.ToNonAD().SignalAddress().String(), primary.Pub),
      "store primary identity");
  ORV_CHECK_WRAP(dev->LIDs.Load()->PutLIDMapping(ctx, device.LID.ToNonAD(), device.ID.ToNonAD()),
                 "store own LID mapping");
  return nullptr;
}

}  // namespace orvane::testservice
