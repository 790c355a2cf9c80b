#include "orvane/store/sqlstore/upgrade.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orvane/store/sqlstore/container.hpp"
#include "orvane/store/sqlstore/testutil.hpp"

namespace orvane::store::sqlstore {
namespace {

using testing::OpenDB;
using testing::TempDir;

const base::Context kCtx;

// The device store's schema as SQLite describes it: per table its columns (name, type, not null,
// default, key position) and foreign keys, and the names of the explicit indexes. Column order
// is left out: columns added by an upgrade come last.
std::map<std::string, std::set<std::string>> Schema(sqldb::DB& db) {
  std::map<std::string, std::set<std::string>> out;
  auto tables = db.Query(kCtx, "SELECT name FROM sqlite_master WHERE type='table' AND name LIKE 'orvane%'");
  EXPECT_TRUE(tables.ok());
  for (const auto& t : *tables) {
    const std::string name = t.Text(0);
    auto cols = db.Query(kCtx, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info($1)", name);
    for (const auto& c : *cols) {
      out[name].insert(fmt::format("col {} {} {} {} {}", c.Text(0), c.Text(1), c.Int(2), c.Text(3), c.Int(4)));
    }
    auto fks = db.Query(kCtx, "SELECT \"table\", \"from\", \"to\", on_update, on_delete FROM pragma_foreign_key_list($1)",
                        name);
    for (const auto& f : *fks) {
      out[name].insert(fmt::format("fk {} {} {} {} {}", f.Text(0), f.Text(1), f.Text(2), f.Text(3), f.Text(4)));
    }
  }
  auto indexes = db.Query(kCtx, "SELECT name, tbl_name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL");
  for (const auto& i : *indexes) out["indexes"].insert(i.Text(0) + " on " + i.Text(1));
  return out;
}

std::pair<int, int> Version(sqldb::DB& db) {
  auto v = GetVersion(kCtx, db, std::string(kVersionTable));
  EXPECT_TRUE(v.ok()) << v.error().Message();
  return v.ok() ? *v : std::pair<int, int>{-1, -1};
}

// The device store as it stood at version 2 (before the version table had a compat column).
constexpr const char* kSchemaV2 = R"(
CREATE TABLE orvane_version (version INTEGER);
CREATE TABLE orvane_device (
	jid TEXT PRIMARY KEY,
	registration_id BIGINT NOT NULL CHECK ( registration_id >= 0 AND registration_id < 4294967296 ),
	noise_key    bytea NOT NULL CHECK ( length(noise_key) = 32 ),
	identity_key bytea NOT NULL CHECK ( length(identity_key) = 32 ),
	signed_pre_key     bytea   NOT NULL CHECK ( length(signed_pre_key) = 32 ),
	signed_pre_key_id  INTEGER NOT NULL CHECK ( signed_pre_key_id >= 0 AND signed_pre_key_id < 16777216 ),
	signed_pre_key_sig bytea   NOT NULL CHECK ( length(signed_pre_key_sig) = 64 ),
	adv_key             bytea NOT NULL,
	adv_details         bytea NOT NULL,
	adv_account_sig     bytea NOT NULL CHECK ( length(adv_account_sig) = 64 ),
	adv_account_sig_key bytea NOT NULL CHECK ( length(adv_account_sig_key) = 32 ),
	adv_device_sig      bytea NOT NULL CHECK ( length(adv_device_sig) = 64 ),
	platform      TEXT NOT NULL DEFAULT '',
	business_name TEXT NOT NULL DEFAULT '',
	push_name     TEXT NOT NULL DEFAULT ''
);
CREATE TABLE orvane_identity_keys (
	our_jid TEXT, their_id TEXT, identity bytea NOT NULL CHECK ( length(identity) = 32 ),
	PRIMARY KEY (our_jid, their_id),
	FOREIGN KEY (our_jid) REFERENCES orvane_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE orvane_pre_keys (
	jid TEXT, key_id INTEGER CHECK ( key_id >= 0 AND key_id < 16777216 ),
	key bytea NOT NULL CHECK ( length(key) = 32 ), uploaded BOOLEAN NOT NULL,
	PRIMARY KEY (jid, key_id),
	FOREIGN KEY (jid) REFERENCES orvane_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE orvane_sessions (
	our_jid TEXT, their_id TEXT, session bytea,
	PRIMARY KEY (our_jid, their_id),
	FOREIGN KEY (our_jid) REFERENCES orvane_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE orvane_sender_keys (
	our_jid TEXT, chat_id TEXT, sender_id TEXT, sender_key bytea NOT NULL,
	PRIMARY KEY (our_jid, chat_id, sender_id),
	FOREIGN KEY (our_jid) REFERENCES orvane_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE orvane_app_state_sync_keys (
	jid TEXT, key_id bytea, key_data bytea NOT NULL, timestamp BIGINT NOT NULL, fingerprint bytea NOT NULL,
	PRIMARY KEY (jid, key_id),
	FOREIGN KEY (jid) REFERENCES orvane_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE orvane_app_state_version (
	jid TEXT, name TEXT, version BIGINT NOT NULL, hash bytea NOT NULL CHECK ( length(hash) = 128 ),
	PRIMARY KEY (jid, name),
	FOREIGN KEY (jid) REFERENCES orvane_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE orvane_app_state_mutation_macs (
	jid TEXT, name TEXT, version BIGINT, index_mac bytea CHECK ( length(index_mac) = 32 ),
	value_mac bytea NOT NULL CHECK ( length(value_mac) = 32 ),
	PRIMARY KEY (jid, name, version, index_mac),
	FOREIGN KEY (jid, name) REFERENCES orvane_app_state_version(jid, name) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE orvane_contacts (
	our_jid TEXT, their_jid TEXT, first_name TEXT, full_name TEXT, push_name TEXT, business_name TEXT,
	PRIMARY KEY (our_jid, their_jid),
	FOREIGN KEY (our_jid) REFERENCES orvane_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE orvane_chat_settings (
	our_jid TEXT, chat_jid TEXT,
	muted_until BIGINT NOT NULL DEFAULT 0, pinned BOOLEAN NOT NULL DEFAULT false,
	archived BOOLEAN NOT NULL DEFAULT false,
	PRIMARY KEY (our_jid, chat_jid),
	FOREIGN KEY (our_jid) REFERENCES orvane_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
)";

const UpgradeTable& Embedded() {
  static const auto t = UpgradeTable::Parse(EmbeddedUpgradeFiles());
  EXPECT_TRUE(t.ok()) << t.error().Message();
  return *t;
}

std::shared_ptr<sqldb::DB> DatabaseAtV2(const std::string& path, int recordedVersion) {
  auto db = OpenDB(path);
  EXPECT_FALSE(db->ExecScript(kCtx, kSchemaV2));
  EXPECT_TRUE(db->Exec(kCtx, "INSERT INTO orvane_version (version) VALUES ($1)", recordedVersion).ok());
  return db;
}

TEST(UpgradeTest, EmbeddedFilesDescribeEighteenPlacesWithPlaceOneEmpty) {
  const UpgradeTable& t = Embedded();
  ASSERT_EQ(t.Latest(), 18);
  EXPECT_FALSE(t.At(1).has_value());
  ASSERT_TRUE(t.At(0).has_value());
  EXPECT_EQ(t.At(0)->to, 16);
  EXPECT_EQ(t.At(0)->compat, 8);
  EXPECT_EQ(t.At(0)->message, "Latest schema");
  // Compatibility values of the steps, by source version.
  const std::map<int, int> compat = {{2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 6}, {7, 8}, {8, 8}, {15, 8}, {16, 8}, {17, 8}};
  for (auto [from, c] : compat) {
    ASSERT_TRUE(t.At(from).has_value()) << from;
    EXPECT_EQ(t.At(from)->to, from + 1);
    EXPECT_EQ(t.At(from)->compat, c) << from;
  }
}

TEST(UpgradeTest, EmptyDatabaseGetsLatestSchemaAndNothingElse) {
  TempDir dir;
  auto c = testing::OpenContainer(dir.File("a.db"));
  EXPECT_EQ(Version(c->DB()), (std::pair<int, int>{18, 8}));
  auto schema = Schema(c->DB());
  const std::set<std::string> tables = {
      "orvane_device",         "orvane_identity_keys",   "orvane_pre_keys",
      "orvane_sessions",       "orvane_sender_keys",     "orvane_app_state_sync_keys",
      "orvane_app_state_version", "orvane_app_state_mutation_macs", "orvane_contacts",
      "orvane_chat_settings",  "orvane_message_secrets", "orvane_privacy_tokens",
      "orvane_lid_map",        "orvane_event_buffer",    "orvane_retry_buffer",
      "orvane_nct_salt",       "orvane_pre_key_counter", "orvane_version"};
  std::set<std::string> got;
  for (const auto& [name, _] : schema) {
    if (name != "indexes") got.insert(name);
  }
  EXPECT_EQ(got, tables);
  EXPECT_EQ(schema["indexes"], (std::set<std::string>{
                                   "idx_orvane_privacy_tokens_our_jid_timestamp on orvane_privacy_tokens",
                                   "orvane_app_state_mutation_macs_index on orvane_app_state_mutation_macs",
                                   "orvane_retry_buffer_timestamp_idx on orvane_retry_buffer"}));

  // Nothing is stored until a device is paired and saved.
  auto dev = c->GetFirstDevice(kCtx);
  ASSERT_TRUE(dev.ok());
  EXPECT_FALSE((*dev)->ID.Load().has_value());
  EXPECT_FALSE((*dev)->Initialized.Load());
  auto rows = c->DB().QueryRow(kCtx, "SELECT COUNT(*) FROM orvane_device");
  EXPECT_EQ((*rows)->Int(0), 0);
}

TEST(UpgradeTest, SecondUpgradeChangesNothing) {
  TempDir dir;
  auto c = testing::OpenContainer(dir.File("a.db"));
  auto dump = [&] {
    auto rows = c->DB().Query(kCtx, "SELECT type, name, sql FROM sqlite_master ORDER BY name");
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(r.Text(0) + r.Text(1) + r.Text(2));
    return out;
  };
  auto before = dump();
  ASSERT_FALSE(c->Upgrade(kCtx));
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(Version(c->DB()), (std::pair<int, int>{18, 8}));
}

// From every version the files can start at, the upgrade ends at the same schema as a new file.
TEST(UpgradeTest, EveryOlderVersionReachesTheLatestSchema) {
  TempDir dir;
  auto fresh = testing::OpenContainer(dir.File("fresh.db"));
  const auto want = Schema(fresh->DB());
  for (int start = 1; start <= 16; start++) {
    SCOPED_TRACE(start);
    const std::string path = dir.File("v" + std::to_string(start) + ".db");
    auto db = DatabaseAtV2(path, std::min(start, 2));
    if (start > 2) {
      ASSERT_FALSE(RunUpgrades(kCtx, *db, Embedded(), std::string(kVersionTable), *log::Noop(), start));
    }
    auto recorded = db->QueryRow(kCtx, "SELECT version FROM orvane_version");
    EXPECT_EQ((*recorded)->Int(0), start);
    auto c = Container::NewWithDB(db, "sqlite", nullptr);
    ASSERT_TRUE(c.ok());
    Error err = (*c)->Upgrade(kCtx);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(Version(*db), (std::pair<int, int>{18, 8}));
    EXPECT_EQ(Schema(*db), want);
  }
}

TEST(UpgradeTest, OldRowsSurviveAndAgentZeroIsDroppedFromDeviceJIDs) {
  TempDir dir;
  auto db = DatabaseAtV2(dir.File("a.db"), 2);
  const std::string k32(32, '\x01'), k64(64, '\x02');
  ASSERT_TRUE(db->Exec(kCtx,
                       "INSERT INTO orvane_device (jid, registration_id, noise_key, identity_key, signed_pre_key, "
                       "signed_pre_key_id, signed_pre_key_sig, adv_key, adv_details, adv_account_sig, "
                       "adv_account_sig_key, adv_device_sig, push_name) VALUES ($1, 7, $2, $2, $2, 1, $3, $2, $4, $3, "
                       "$2, $3, 'me')",
                       "123.0:5@s.whatsapp.net", sqldb::Blob{k32}, sqldb::Blob{k64}, sqldb::Blob{"d"})
                  .ok());
  ASSERT_TRUE(db->Exec(kCtx, "INSERT INTO orvane_sessions (our_jid, their_id, session) VALUES ($1, '9:0', x'00')",
                       "123.0:5@s.whatsapp.net")
                  .ok());
  auto c = Container::NewWithDB(db, "sqlite", nullptr);
  ASSERT_FALSE((*c)->Upgrade(kCtx));
  auto devices = (*c)->GetAllDevices(kCtx);
  ASSERT_TRUE(devices.ok()) << devices.error().Message();
  ASSERT_EQ(devices->size(), 1u);
  auto& dev = devices->front();
  EXPECT_EQ(dev->GetJID().String(), "123:5@s.whatsapp.net");
  EXPECT_EQ(dev->PushName.Load(), "me");
  EXPECT_EQ(dev->RegistrationID, 7u);
  EXPECT_TRUE(dev->LID.Load().IsEmpty());
  auto has = dev->Sessions.Load()->HasSession(kCtx, "9:0");
  ASSERT_TRUE(has.ok());
  EXPECT_TRUE(*has);
}

TEST(UpgradeTest, NewerVersions) {
  struct Case {
    int version, compat;
    std::string error;  // empty: used unchanged
  };
  const Case cases[] = {
      {20, 12, ""},
      {20, 18, ""},
      {20, 19,
       "unsupported database schema version: currently on v20 (compatible down to v19), latest known: v18"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.compat);
    TempDir dir;
    auto db = OpenDB(dir.File("a.db"));
    ASSERT_TRUE(db->Exec(kCtx, "CREATE TABLE orvane_version (version INTEGER, compat INTEGER)").ok());
    ASSERT_TRUE(db->Exec(kCtx, "INSERT INTO orvane_version VALUES ($1, $2)", tc.version, tc.compat).ok());
    auto c = Container::NewWithDB(db, "sqlite", nullptr);
    Error err = (*c)->Upgrade(kCtx);
    if (tc.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_TRUE(base::Is(err, ErrUnsupportedDatabaseVersion));
      EXPECT_EQ(err.Message(), tc.error);
    }
    EXPECT_EQ(Version(*db), (std::pair<int, int>{tc.version, tc.compat}));
    auto tables = db->QueryRow(kCtx, "SELECT COUNT(*) FROM sqlite_master WHERE type='table'");
    EXPECT_EQ((*tables)->Int(0), 1);
  }
}

TEST(UpgradeTest, VersionTableWithoutCompatGetsTheColumn) {
  TempDir dir;
  auto db = OpenDB(dir.File("a.db"));
  ASSERT_TRUE(db->Exec(kCtx, "CREATE TABLE orvane_version (version INTEGER)").ok());
  ASSERT_TRUE(db->Exec(kCtx, "INSERT INTO orvane_version VALUES (18)").ok());
  auto c = Container::NewWithDB(db, "sqlite", nullptr);
  ASSERT_FALSE((*c)->Upgrade(kCtx));
  auto col = db->QueryRow(kCtx, "SELECT COUNT(*) FROM pragma_table_info('orvane_version') WHERE name='compat'");
  EXPECT_EQ((*col)->Int(0), 1);
  EXPECT_EQ(Version(*db), (std::pair<int, int>{18, 18}));
}

TEST(UpgradeTest, ForeignKeysOffIsRefusedWithoutChanges) {
  TempDir dir;
  auto db = OpenDB(dir.File("a.db"), /*foreignKeys=*/false);
  auto c = Container::NewWithDB(db, "sqlite", nullptr);
  Error err = (*c)->Upgrade(kCtx);
  EXPECT_TRUE(base::Is(err, ErrForeignKeysDisabled));
  EXPECT_EQ(err.Message(), "foreign keys are not enabled");
  auto tables = db->QueryRow(kCtx, "SELECT COUNT(*) FROM sqlite_master");
  EXPECT_EQ((*tables)->Int(0), 0);
}

TEST(UpgradeTest, FailingStepRollsBackAndKeepsEarlierSteps) {
  auto table = UpgradeTable::Parse({
      {"00.sql", "-- v0 -> v1: First\nCREATE TABLE t_one (x INTEGER);\n"},
      {"02.sql", "-- v2: Second\nCREATE TABLE t_two (y INTEGER);\nCREATE TABLE t_one (z INTEGER);\n"},
  });
  ASSERT_TRUE(table.ok()) << table.error().Message();
  TempDir dir;
  auto db = OpenDB(dir.File("a.db"));
  Error err = RunUpgrades(kCtx, *db, *table, "t_version", *log::Noop());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("failed to run upgrade v1->v2: ", 0), 0u) << err.Message();
  auto v = GetVersion(kCtx, *db, "t_version");
  EXPECT_EQ(*v, (std::pair<int, int>{1, 1}));
  auto two = db->QueryRow(kCtx, "SELECT COUNT(*) FROM sqlite_master WHERE name='t_two'");
  EXPECT_EQ((*two)->Int(0), 0);
}

// Records lines; at the first announced step it runs `meanwhile`, which falls between the runner's
// version read and the step's transaction.
class InterleavingLogger : public log::Logger {
 public:
  explicit InterleavingLogger(std::function<void()> meanwhile) : meanwhile_(std::move(meanwhile)) {}
  void Log(log::Level, std::string_view text) override {
    lines.emplace_back(text);
    if (meanwhile_ && text.starts_with("Upgrading database")) std::exchange(meanwhile_, nullptr)();
  }
  log::LoggerPtr Sub(std::string_view) override { return log::Noop(); }

  std::vector<std::string> lines;

 private:
  std::function<void()> meanwhile_;
};

TEST(UpgradeTest, StepsAnotherProcessRanMeanwhileAreSkipped) {
  // Neither step may run twice: the table would exist already.
  auto table = UpgradeTable::Parse({
      {"00.sql", "-- v0 -> v1: First\nCREATE TABLE t_one (x INTEGER);\nINSERT INTO t_one VALUES (1);\n"},
      {"01.sql", "-- v2: Second\nCREATE TABLE t_two (y INTEGER);\n"},
  });
  ASSERT_TRUE(table.ok()) << table.error().Message();
  for (int otherReaches : {1, 2}) {
    SCOPED_TRACE(otherReaches);
    TempDir dir;
    const std::string path = dir.File("a.db");
    auto db = OpenDB(path);
    InterleavingLogger log([&] {
      auto other = OpenDB(path);
      Error err = RunUpgrades(kCtx, *other, *table, "t_version", *log::Noop(), otherReaches);
      EXPECT_FALSE(err) << err.Message();
    });
    Error err = RunUpgrades(kCtx, *db, *table, "t_version", log);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(*GetVersion(kCtx, *db, "t_version"), (std::pair<int, int>{2, 2}));
    auto rows = db->Query(kCtx, "SELECT x FROM t_one");
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().Int(0), 1);
    EXPECT_TRUE(db->QueryRow(kCtx, "SELECT y FROM t_two").ok());
    EXPECT_NE(std::find(log.lines.begin(), log.lines.end(),
                        fmt::format("Database was upgraded to v{} meanwhile by another process", otherReaches)),
              log.lines.end());
  }
}

TEST(UpgradeTest, HeaderLinesGiveTheStep) {
  struct Case {
    std::string content;
    int from, to, compat;
    std::string message, sql;
  };
  const Case cases[] = {
      {"-- v2: Step\nSELECT 1;\n", 1, 2, 2, "Step", "SELECT 1;\n"},
      {"-- v0 -> v16 (compatible with v8+): Latest schema\r\nSELECT 1;", 0, 16, 8, "Latest schema",
       "SELECT 1;"},
      {"-- v6 -> v7: Two: parts (v9+)\n", 6, 7, 7, "Two: parts (v9+)", ""},
      {"-- v3 (compatible with v1+): Old reader\n", 2, 3, 1, "Old reader", ""},
      {"-- v2: Step\n-- transactions are not named here\n", 1, 2, 2, "Step",
       "-- transactions are not named here\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.content);
    auto t = UpgradeTable::Parse({{"f.sql", tc.content}});
    ASSERT_TRUE(t.ok()) << t.error().Message();
    ASSERT_EQ(t->Latest(), tc.to);
    const auto& step = t->At(tc.from);
    ASSERT_TRUE(step.has_value());
    EXPECT_EQ(step->from, tc.from);
    EXPECT_EQ(step->to, tc.to);
    EXPECT_EQ(step->compat, tc.compat);
    EXPECT_EQ(step->message, tc.message);
    EXPECT_EQ(step->sql, tc.sql);
  }
}

TEST(UpgradeTest, BadUpgradeFilesAreRejected) {
  struct Case {
    std::string content, error;
  };
  const Case cases[] = {
      {"CREATE TABLE x (y INTEGER);\n", "upgrade file f.sql has no valid header line"},
      {"-- v3 -> v2: Backwards\n", "upgrade file f.sql does not go forwards (v3 -> v2)"},
      {"-- v2: Step\n-- transaction: off\nSELECT 1;\n",
       "upgrade file f.sql asks for transaction mode \"off\", which is not supported"},
      {"-- v2: Step\n-- transaction: no-tx; really\n",
       "upgrade file f.sql asks for transaction mode \"no-tx\", which is not supported"},
      {"-- v2:\n", "upgrade file f.sql has no valid header line"},
      {"-- v2: \n", "upgrade file f.sql has no valid header line"},
      {"-- v2 Step\n", "upgrade file f.sql has no valid header line"},
      {"-- 2: Step\n", "upgrade file f.sql has no valid header line"},
      {"--  v2: Step\n", "upgrade file f.sql has no valid header line"},
      {"-- v1 -> 2: Step\n", "upgrade file f.sql has no valid header line"},
      {"-- v1 -> v2 (compatible with v1): Step\n", "upgrade file f.sql has no valid header line"},
      {"-- v1 -> v2 (compatible with 1+): Step\n", "upgrade file f.sql has no valid header line"},
      {"-- v2: Two\rlines\n", "upgrade file f.sql has no valid header line"},
  };
  for (const auto& tc : cases) {
    auto t = UpgradeTable::Parse({{"f.sql", tc.content}});
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().Message(), tc.error);
  }
}

}  // namespace
}  // namespace orvane::store::sqlstore
