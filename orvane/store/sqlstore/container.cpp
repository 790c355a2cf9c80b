#include "orvane/store/sqlstore/container.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "orvane/store/sqlstore/lidmap.hpp"
#include "orvane/store/sqlstore/sqlstore.hpp"
#include "orvane/store/sqlstore/upgrade.hpp"
#include "orvane/types/jid_sql.hpp"
#include "orvane/util/keys/random.hpp"

namespace orvane::store::sqlstore {

using base::Errorf;

const Error ErrInvalidLength = base::NewError("database returned byte array with illegal length");
const Error ErrDeviceIDMustBeSet = base::NewError("device JID must be known before accessing database");
const Error ErrForeignKeysDisabled = base::NewError("foreign keys are not enabled");

namespace {

// Room for the sessions of a few large fan-outs; a typical record is one to two kilobytes.
constexpr size_t kSessionCacheBytes = 8 << 20;

constexpr std::string_view kDeviceColumns =
    "jid, lid, registration_id, noise_key, identity_key, signed_pre_key, signed_pre_key_id, "
    "signed_pre_key_sig, adv_key, adv_details, adv_account_sig, adv_account_sig_key, adv_device_sig, "
    "platform, business_name, push_name, facebook_uuid, lid_migration_ts, companion_meta_nonce";

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

template <size_t N>
bool CopyExact(const std::string& in, std::array<uint8_t, N>* out) {
  if (in.size() != N) return false;
  std::memcpy(out->data(), in.data(), N);
  return true;
}

std::string AsBytes(std::span<const uint8_t> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

bool IsNilUUID(const store::UUID& u) {
  return std::all_of(u.begin(), u.end(), [](uint8_t b) { return b == 0; });
}

std::string UUIDText(const store::UUID& u) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < u.size(); i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[u[i] >> 4];
    out += hex[u[i] & 15];
  }
  return out;
}

// The text form (with or without dashes) or 16 raw bytes; anything else is an error.
Result<store::UUID> ParseUUID(const sqldb::Value& v) {
  store::UUID out{};
  if (std::holds_alternative<std::monostate>(v)) return out;
  if (const auto* blob = std::get_if<sqldb::Blob>(&v); blob && blob->bytes.size() == 16) {
    std::memcpy(out.data(), blob->bytes.data(), 16);
    return out;
  }
  std::string text;
  if (const auto* s = std::get_if<std::string>(&v)) text = *s;
  else if (const auto* b = std::get_if<sqldb::Blob>(&v)) text = b->bytes;
  text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (text.size() != 32) return base::NewError("invalid UUID length");
  for (size_t i = 0; i < 16; i++) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return base::NewError("invalid UUID format");
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace

Container::Container(std::shared_ptr<sqldb::DB> db, log::LoggerPtr log)
    : LIDMap(std::make_shared<CachedLIDMap>(db, log ? log : log::Noop())),
      Sessions(std::make_shared<SessionCache>(kSessionCacheBytes)),
      db_(std::move(db)),
      log_(log ? std::move(log) : log::Noop()) {}

Result<std::shared_ptr<Container>> Container::NewWithDB(std::shared_ptr<sqldb::DB> db, std::string_view dialect,
                                                        log::LoggerPtr logger) {
  const std::string d = Lower(dialect);
  if (StartsWith(d, "postgres") || d == "pgx") {
    return Errorf("dialect '{}' is not supported by this build", dialect);
  }
  if (!StartsWith(d, "sqlite") && !StartsWith(d, "litestream")) {
    return Errorf("unknown dialect '{}'", dialect);
  }
  if (!db) return base::NewError("no database handle");
  return std::shared_ptr<Container>(new Container(std::move(db), std::move(logger)));
}

Error Container::Upgrade(const Context& ctx) {
  auto fk = db_->QueryRow(ctx, "PRAGMA foreign_keys");
  if (!fk.ok()) return Errorf("failed to check if foreign keys are enabled: {}", fk.error());
  if (!*fk || (*fk)->Int(0) == 0) return ErrForeignKeysDisabled;
  static const base::Result<UpgradeTable> table = UpgradeTable::Parse(EmbeddedUpgradeFiles());
  if (!table.ok()) return table.error();
  return RunUpgrades(ctx, *db_, *table, std::string(kVersionTable), *log_);
}

Result<std::shared_ptr<store::Device>> Container::ScanDevice(const sqldb::Row& row) {
  auto dev = std::make_shared<store::Device>();
  types::JID id, lid;
  if (Error e = types::ScanJID(row.At(0), &id)) return e;
  if (Error e = types::ScanJID(row.At(1), &lid)) return e;
  if (!id.IsEmpty()) dev->ID.Store(id);
  dev->LID.Store(lid);
  dev->RegistrationID = static_cast<uint32_t>(row.Int(2));
  keys::Key noise{}, identity{}, spk{};
  keys::Signature sig{};
  if (!CopyExact(row.Bytes(3), &noise) || !CopyExact(row.Bytes(4), &identity) || !CopyExact(row.Bytes(5), &spk) ||
      !CopyExact(row.Bytes(7), &sig)) {
    return ErrInvalidLength;
  }
  dev->NoiseKey = keys::NewKeyPairFromPrivateKey(noise);
  dev->IdentityKey = keys::NewKeyPairFromPrivateKey(identity);
  dev->SignedPreKey.Pair = keys::NewKeyPairFromPrivateKey(spk);
  dev->SignedPreKey.KeyID = static_cast<uint32_t>(row.Int(6));
  dev->SignedPreKey.Sig = sig;
  dev->AdvSecretKey.Store(row.Bytes(8));
  WAAdv::ADVSignedDeviceIdentity account;
  account.set_details(row.Bytes(9));
  account.set_accountsignature(row.Bytes(10));
  account.set_accountsignaturekey(row.Bytes(11));
  account.set_devicesignature(row.Bytes(12));
  dev->Account.Store(std::move(account));
  dev->Platform.Store(row.Text(13));
  dev->BusinessName.Store(row.Text(14));
  dev->PushName.Store(row.Text(15));
  auto uuid = ParseUUID(row.At(16));
  if (!uuid.ok()) return uuid.error();
  dev->FacebookUUID = *uuid;
  dev->LIDMigrationTimestamp.Store(row.Int(17));
  dev->CompanionMetaNonce.Store(row.Text(18));
  dev->Log = log_;
  dev->Container.Store(shared_from_this());
  Bind(*dev);
  return dev;
}

void Container::Bind(store::Device& device) {
  auto id = device.ID.Load();
  device.SetAllStores(std::make_shared<SQLStore>(shared_from_this(), id ? id->String() : std::string()));
  device.LIDs.Store(LIDMap);
  device.Container.Store(shared_from_this());
  device.Initialized.Store(true);
}

Result<std::vector<std::shared_ptr<store::Device>>> Container::GetAllDevices(const Context& ctx) {
  ORV_TRY(auto rows, db_->Query(ctx, fmt::format("SELECT {} FROM orvane_device", kDeviceColumns)));
  std::vector<std::shared_ptr<store::Device>> out;
  for (const auto& row : rows) {
    auto dev = ScanDevice(row);
    if (!dev.ok()) {
      if (base::Is(dev.error(), ErrInvalidLength)) return dev.error();
      return Errorf("failed to scan session: {}", dev.error());
    }
    out.push_back(std::move(*dev));
  }
  return out;
}

Result<std::shared_ptr<store::Device>> Container::GetFirstDevice(const Context& ctx) {
  ORV_TRY(auto devices, GetAllDevices(ctx));
  if (devices.empty()) return NewDevice();
  return devices.front();
}

Result<std::shared_ptr<store::Device>> Container::GetDevice(const Context& ctx, const types::JID& jid) {
  ORV_TRY(auto row, db_->QueryRow(ctx, fmt::format("SELECT {} FROM orvane_device WHERE jid=$1", kDeviceColumns), jid));
  if (!row) return std::shared_ptr<store::Device>();
  auto dev = ScanDevice(*row);
  if (!dev.ok()) {
    if (base::Is(dev.error(), ErrInvalidLength)) return dev.error();
    return Errorf("failed to scan session: {}", dev.error());
  }
  return dev;
}

std::shared_ptr<store::Device> Container::NewDevice() {
  auto dev = std::make_shared<store::Device>();
  dev->NoiseKey = keys::NewKeyPair();
  dev->IdentityKey = keys::NewKeyPair();
  keys::SecureRandom(&dev->RegistrationID, sizeof dev->RegistrationID);
  std::string adv(32, '\0');
  keys::SecureRandom(adv.data(), adv.size());
  dev->AdvSecretKey.Store(std::move(adv));
  dev->SignedPreKey = dev->IdentityKey.CreateSignedPreKey(1);
  dev->Log = log_;
  dev->Container.Store(shared_from_this());
  return dev;
}

Error Container::PutDevice(const Context& ctx, store::Device& device) {
  auto id = device.ID.Load();
  if (!id) return ErrDeviceIDMustBeSet;
  const auto account = device.Account.Load().value_or(WAAdv::ADVSignedDeviceIdentity());
  const keys::Signature sig = device.SignedPreKey.Sig.value_or(keys::Signature{});
  const std::string sql = fmt::format(
      "INSERT INTO orvane_device ({}) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, "
      "$16, $17, $18, $19) "
      "ON CONFLICT (jid) DO UPDATE SET lid=excluded.lid, platform=excluded.platform, "
      "business_name=excluded.business_name, push_name=excluded.push_name, "
      "lid_migration_ts=excluded.lid_migration_ts, companion_meta_nonce=excluded.companion_meta_nonce",
      kDeviceColumns);
  std::optional<std::string> uuid;
  if (!IsNilUUID(device.FacebookUUID)) uuid = UUIDText(device.FacebookUUID);
  auto res = db_->Exec(ctx, sql, *id, device.LID.Load(), device.RegistrationID,
                       sqldb::Blob{AsBytes(device.NoiseKey.Priv)}, sqldb::Blob{AsBytes(device.IdentityKey.Priv)},
                       sqldb::Blob{AsBytes(device.SignedPreKey.Pair.Priv)}, device.SignedPreKey.KeyID,
                       sqldb::Blob{AsBytes(sig)}, sqldb::Blob{device.AdvSecretKey.Load()},
                       sqldb::Blob{account.details()}, sqldb::Blob{account.accountsignature()},
                       sqldb::Blob{account.accountsignaturekey()}, sqldb::Blob{account.devicesignature()},
                       device.Platform.Load(), device.BusinessName.Load(), device.PushName.Load(), uuid,
                       device.LIDMigrationTimestamp.Load(), device.CompanionMetaNonce.Load());
  if (!device.Initialized.Load()) Bind(device);
  return res.error();
}

Error Container::DeleteDevice(const Context& ctx, store::Device& device) {
  auto id = device.ID.Load();
  if (!id) return ErrDeviceIDMustBeSet;
  // The device's sessions go by cascade, past the store that keeps the cache.
  const std::string jid = id->String();
  Sessions->DropPrefix(jid, "");
  ORV_CHECK(db_->Exec(ctx, "DELETE FROM orvane_device WHERE jid=$1", jid).error());
  db_->OnCommit(ctx, [cache = Sessions, jid] { cache->DropPrefix(jid, ""); });
  return nullptr;
}

void Container::Close() { db_->Close(); }

}  // namespace orvane::store::sqlstore
