#include "orvane/store/sqlstore/sqlstore.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "orvane/store/sqlstore/testutil.hpp"
#include "orvane/store/sqlstore/upgrade.hpp"

namespace orvane::store::sqlstore {
namespace {

using std::chrono::seconds;
using store::Time;
using types::JID;

const base::Context kCtx;

JID J(const std::string& s) { return *types::ParseJID(s); }

class SQLStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c = testing::OpenContainer(dir.File("a.db"));
    dev = testing::PairedDevice(*c, "1000@s.whatsapp.net");
    s = std::dynamic_pointer_cast<SQLStore>(dev->Sessions.Load());
    ASSERT_TRUE(s);
  }

  sqldb::DB& db() { return c->DB(); }
  int64_t Count(const std::string& sql) {
    auto row = db().QueryRow(kCtx, sql);
    EXPECT_TRUE(row.ok()) << row.error().Message();
    return (*row)->Int(0);
  }
  std::set<std::string> SessionKeys() {
    std::set<std::string> out;
    auto rows = db().Query(kCtx, "SELECT their_id FROM orvane_sessions");
    for (const auto& r : *rows) out.insert(r.Text(0));
    return out;
  }
  std::set<std::string> Column(const std::string& sql) {
    std::set<std::string> out;
    auto rows = db().Query(kCtx, sql);
    EXPECT_TRUE(rows.ok()) << rows.error().Message();
    for (const auto& r : *rows) out.insert(r.Text(0));
    return out;
  }

  testing::TempDir dir;
  std::shared_ptr<Container> c;
  std::shared_ptr<store::Device> dev;
  std::shared_ptr<SQLStore> s;
};

keys::Key Key(uint8_t b) {
  keys::Key k;
  k.fill(b);
  return k;
}

TEST_F(SQLStoreTest, IdentityTrustOnFirstUse) {
  auto trusted = s->IsTrustedIdentity(kCtx, "5:1", Key(1));
  ASSERT_TRUE(trusted.ok());
  EXPECT_TRUE(*trusted);
  ASSERT_FALSE(s->PutIdentity(kCtx, "5:1", Key(1)));
  EXPECT_TRUE(*s->IsTrustedIdentity(kCtx, "5:1", Key(1)));
  EXPECT_FALSE(*s->IsTrustedIdentity(kCtx, "5:1", Key(2)));
  EXPECT_TRUE(*s->IsTrustedIdentity(kCtx, "5:2", Key(2)));
  ASSERT_FALSE(s->PutIdentity(kCtx, "5:1", Key(2)));
  EXPECT_TRUE(*s->IsTrustedIdentity(kCtx, "5:1", Key(2)));

  ASSERT_FALSE(db().Transaction(kCtx, [&](const base::Context& tx) -> Error {
    ORV_CHECK(db().Exec(tx, "PRAGMA ignore_check_constraints=1").error());
    ORV_CHECK(db().Exec(tx, "UPDATE orvane_identity_keys SET identity=zeroblob(31)").error());
    return db().Exec(tx, "PRAGMA ignore_check_constraints=0").error();
  }));
  EXPECT_EQ(s->IsTrustedIdentity(kCtx, "5:1", Key(2)).error(), ErrInvalidLength);
}

// A user's addresses are the keys that begin with the user's name and a colon, and nothing else:
// "_" and "%" in a name are literal characters.
TEST_F(SQLStoreTest, DeletingAllOfAUserTouchesOnlyThatUser) {
  struct Case {
    std::string name;
    std::set<std::string> left;
  };
  const std::set<std::string> stored = {"123:0", "123:5", "1234:0", "123_1:0", "12341:0", "123_1:7", "1%3:0"};
  const Case cases[] = {
      {"123", {"1234:0", "123_1:0", "12341:0", "123_1:7", "1%3:0"}},
      {"123_1", {"123:0", "123:5", "1234:0", "12341:0", "1%3:0"}},
      {"1%3", {"123:0", "123:5", "1234:0", "123_1:0", "12341:0", "123_1:7"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(db().Exec(kCtx, "DELETE FROM orvane_sessions").ok());
    ASSERT_TRUE(db().Exec(kCtx, "DELETE FROM orvane_identity_keys").ok());
    for (const auto& a : stored) {
      ASSERT_FALSE(s->PutSession(kCtx, a, "s"));
      ASSERT_FALSE(s->PutIdentity(kCtx, a, Key(1)));
    }
    ASSERT_FALSE(s->DeleteAllSessions(kCtx, tc.name));
    ASSERT_FALSE(s->DeleteAllIdentities(kCtx, tc.name));
    EXPECT_EQ(SessionKeys(), tc.left);
    EXPECT_EQ(Column("SELECT their_id FROM orvane_identity_keys"), tc.left);
  }
  // One address, exactly.
  ASSERT_FALSE(s->PutIdentity(kCtx, "12341:0", Key(1)));
  ASSERT_FALSE(s->PutIdentity(kCtx, "123_1:0", Key(1)));
  ASSERT_FALSE(s->DeleteIdentity(kCtx, "123_1:0"));
  EXPECT_EQ(Column("SELECT their_id FROM orvane_identity_keys WHERE their_id IN ('12341:0', '123_1:0')"),
            (std::set<std::string>{"12341:0"}));
}

TEST_F(SQLStoreTest, Sessions) {
  auto none = s->GetSession(kCtx, "1:0");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(*s->HasSession(kCtx, "1:0"));
  ASSERT_FALSE(s->PutSession(kCtx, "1:0", std::string("a\0b", 3)));
  EXPECT_EQ(**s->GetSession(kCtx, "1:0"), std::string("a\0b", 3));
  EXPECT_TRUE(*s->HasSession(kCtx, "1:0"));
  ASSERT_FALSE(s->PutManySessions(kCtx, {{"2:0", "x"}, {"1:0", "y"}}));
  auto many = s->GetManySessions(kCtx, {"1:0", "2:0", "3:0"});
  ASSERT_TRUE(many.ok());
  EXPECT_EQ(*many, (std::map<std::string, std::optional<std::string>>{{"1:0", "y"}, {"2:0", "x"}, {"3:0", {}}}));
  EXPECT_TRUE(s->GetManySessions(kCtx, {})->empty());
  ASSERT_FALSE(s->DeleteSession(kCtx, "1:0"));
  EXPECT_FALSE(*s->HasSession(kCtx, "1:0"));
}

TEST_F(SQLStoreTest, PutManySessionsIsAllOrNothing) {
  ASSERT_TRUE(db().Exec(kCtx,
                        "CREATE TRIGGER refuse BEFORE INSERT ON orvane_sessions WHEN NEW.their_id='bad:0' "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                  .ok());
  Error err = s->PutManySessions(kCtx, {{"a:0", "1"}, {"bad:0", "2"}, {"c:0", "3"}});
  ASSERT_TRUE(err);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM orvane_sessions"), 0);
}

TEST_F(SQLStoreTest, PutManySessionsWritesEveryRowWhateverTheCount) {
  // Counts around the sizes in which rows are grouped into statements, each with some rows that
  // already exist (updated) and some that do not (inserted), next to another device's row.
  auto other = testing::PairedDevice(*c, "2000@s.whatsapp.net");
  ASSERT_FALSE(other->Sessions.Load()->PutSession(kCtx, "7:0", "other device"));
  for (size_t n : {1u, 3u, 4u, 5u, 15u, 16u, 17u, 63u, 64u, 65u, 85u, 150u, 300u}) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(db().Exec(kCtx, "DELETE FROM orvane_sessions WHERE our_jid=$1", "1000@s.whatsapp.net").ok());
    std::map<std::string, std::string> want;
    std::vector<std::string> addresses;
    for (size_t i = 0; i < n; i++) {
      const std::string address = std::to_string(i) + ":" + std::to_string(i % 3);
      want[address] = "record " + std::to_string(i) + std::string(i % 7, '\0');
      addresses.push_back(address);
    }
    ASSERT_FALSE(db().Transaction(kCtx, [&](const base::Context& tx) -> Error {
      for (size_t i = 0; i < n; i += 2) ORV_CHECK(s->PutSession(tx, addresses[i], "old"));
      return nullptr;
    }));
    ASSERT_FALSE(s->PutManySessions(kCtx, want));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM orvane_sessions WHERE our_jid='1000@s.whatsapp.net'"),
              static_cast<int64_t>(n));
    auto got = s->GetManySessions(kCtx, addresses);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    for (const auto& [address, record] : want) EXPECT_EQ((*got)[address], record) << address;
  }
  EXPECT_EQ(**other->Sessions.Load()->GetSession(kCtx, "7:0"), "other device");
}

TEST_F(SQLStoreTest, PutManySessionsRefusedLateWritesNothing) {
  // The refused row comes after whole statements' worth of rows that were already written.
  ASSERT_TRUE(db().Exec(kCtx,
                        "CREATE TRIGGER refuse BEFORE INSERT ON orvane_sessions WHEN NEW.their_id='bad:0' "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                  .ok());
  std::map<std::string, std::string> sessions;
  for (int i = 0; i < 100; i++) sessions["a" + std::to_string(i) + ":0"] = "s";
  sessions["bad:0"] = "s";
  Error err = s->PutManySessions(kCtx, sessions);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("refused", 0), 0u) << err.Message();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM orvane_sessions"), 0);
}

// Sends read sessions from memory, which must never differ from the committed rows: a write that
// rolls back leaves nothing of its own behind, and a row that a read outside the transaction put
// back into memory while the transaction was open does not outlive the commit that replaced it.
TEST_F(SQLStoreTest, SessionsReadAfterAWriteAreTheCommittedOnes) {
  using Rows = std::map<std::string, std::optional<std::string>>;
  const std::vector<std::string> addresses = {"1:0", "900_1:0", "2:0"};
  const Rows before = {{"1:0", "old"}, {"900_1:0", "lid"}, {"2:0", "other"}};
  struct Case {
    const char* name;
    std::function<Error(const base::Context&)> write;
    Rows committed;
  };
  const Case cases[] = {
      {"put",
       [&](const base::Context& tx) { return s->PutSession(tx, "1:0", "new"); },
       {{"1:0", "new"}, {"900_1:0", "lid"}, {"2:0", "other"}}},
      {"put many",
       [&](const base::Context& tx) {
         return s->PutManySessions(tx, {{"1:0", "new"}, {"3:0", "x"}});
       },
       {{"1:0", "new"}, {"900_1:0", "lid"}, {"2:0", "other"}}},
      {"put, then put another",
       [&](const base::Context& tx) -> Error {
         ORV_CHECK(s->PutSession(tx, "1:0", "new"));
         return s->PutSession(tx, "2:0", "two");
       },
       {{"1:0", "new"}, {"900_1:0", "lid"}, {"2:0", "two"}}},
      {"delete",
       [&](const base::Context& tx) { return s->DeleteSession(tx, "1:0"); },
       {{"1:0", {}}, {"900_1:0", "lid"}, {"2:0", "other"}}},
      {"delete the user's",
       [&](const base::Context& tx) { return s->DeleteAllSessions(tx, "1"); },
       {{"1:0", {}}, {"900_1:0", "lid"}, {"2:0", "other"}}},
      {"move to the LID",
       [&](const base::Context& tx) { return s->MigratePNToLID(tx, J("1@s.whatsapp.net"), J("900@lid")); },
       {{"1:0", {}}, {"900_1:0", "old"}, {"2:0", "other"}}},
      {"delete the device",
       [&](const base::Context& tx) { return c->DeleteDevice(tx, *dev); },
       {{"1:0", {}}, {"900_1:0", {}}, {"2:0", {}}}},
  };
  auto read = [&](const base::Context& ctx) {
    auto got = s->GetManySessions(ctx, addresses);
    EXPECT_TRUE(got.ok()) << got.error().Message();
    Rows one;
    for (const auto& a : addresses) {
      auto row = s->GetSession(ctx, a);
      EXPECT_TRUE(row.ok()) << row.error().Message();
      one[a] = *row;
    }
    EXPECT_EQ(one, *got);
    return *got;
  };
  const Error undo = base::NewError("undo");
  for (const Case& tc : cases) {
    for (bool commit : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", tc.name, commit ? "committed" : "rolled back"));
      ASSERT_FALSE(c->PutDevice(kCtx, *dev));
      ASSERT_FALSE(s->PutManySessions(kCtx, {{"1:0", "old"}, {"900_1:0", "lid"}, {"2:0", "other"}}));
      ASSERT_EQ(read(kCtx), before);
      Error err = db().Transaction(kCtx, [&](const base::Context& tx) -> Error {
        ORV_CHECK(tc.write(tx));
        EXPECT_EQ(read(kCtx), before);
        EXPECT_EQ(read(tx), tc.committed);
        return commit ? nullptr : undo;
      });
      EXPECT_EQ(err, commit ? Error() : undo);
      EXPECT_EQ(read(kCtx), commit ? tc.committed : before);
    }
  }
  // A part of a transaction that fails is undone on its own, the records it wrote with it.
  ASSERT_FALSE(c->PutDevice(kCtx, *dev));
  ASSERT_FALSE(s->PutManySessions(kCtx, {{"1:0", "old"}, {"900_1:0", "lid"}, {"2:0", "other"}}));
  ASSERT_EQ(read(kCtx), before);
  ASSERT_FALSE(db().Transaction(kCtx, [&](const base::Context& tx) -> Error {
    EXPECT_EQ(s->DoDecryptionTxn(tx,
                                 [&](const base::Context& part) -> Error {
                                   ORV_CHECK(s->PutSession(part, "2:0", "lost"));
                                   return undo;
                                 }),
              undo);
    return s->PutSession(tx, "1:0", "kept");
  }));
  EXPECT_EQ(read(kCtx), (Rows{{"1:0", "kept"}, {"900_1:0", "lid"}, {"2:0", "other"}}));
}

// Memory for records stays within its bound, the least recently used going first.
TEST(SessionCacheTest, KeepsWithinItsBound) {
  SessionCache cache(16 * 100);
  const std::string record(80, 'r');
  for (int i = 0; i < 40; i++) {
    const std::string address = fmt::format("{}:0", i);
    cache.Commit(cache.Drop("me", {address}), "me", {{address, record}});
    ASSERT_TRUE(cache.Get("me", "0:0", nullptr)) << "used after every write, so kept";
    EXPECT_LE(cache.Bytes(), 16u * 100);
  }
  EXPECT_TRUE(cache.Get("me", "39:0", nullptr));
  EXPECT_FALSE(cache.Get("me", "1:0", nullptr));
  // One record too large to keep without pushing out many others is not kept.
  cache.Commit(cache.Drop("me", {"big:0"}), "me", {{"big:0", std::string(100, 'b')}});
  EXPECT_FALSE(cache.Get("me", "big:0", nullptr));
}

TEST_F(SQLStoreTest, MigratePNToLIDMovesOnlyThatUsersRows) {
  // The phone-number user "1" has a device 1; a plain text replacement of "1" would also rewrite
  // the device number and touch the user "12".
  const JID pn = J("1@s.whatsapp.net"), lid = J("900@lid");
  ASSERT_FALSE(s->PutSession(kCtx, "1:1", "s11"));
  ASSERT_FALSE(s->PutSession(kCtx, "1:0", "s10"));
  ASSERT_FALSE(s->PutSession(kCtx, "12:0", "s12"));
  ASSERT_FALSE(s->PutSession(kCtx, "900_1:0", "old"));
  ASSERT_FALSE(s->PutIdentity(kCtx, "1:1", Key(1)));
  ASSERT_FALSE(s->PutIdentity(kCtx, "12:1", Key(2)));
  ASSERT_FALSE(s->PutSenderKey(kCtx, "g1@g.us", "1:1", "sk"));
  ASSERT_FALSE(s->PutSenderKey(kCtx, "g1@g.us", "12:1", "sk12"));

  ASSERT_FALSE(s->MigratePNToLID(kCtx, pn, lid));
  EXPECT_EQ(SessionKeys(), (std::set<std::string>{"900_1:1", "900_1:0", "12:0"}));
  EXPECT_EQ(**s->GetSession(kCtx, "900_1:0"), "s10");  // the moved row replaces the existing one
  EXPECT_EQ(Column("SELECT their_id FROM orvane_identity_keys"), (std::set<std::string>{"900_1:1", "12:1"}));
  EXPECT_EQ(Column("SELECT sender_id FROM orvane_sender_keys"), (std::set<std::string>{"900_1:1", "12:1"}));

  // Done once per process: rows that appear later under the old name stay.
  ASSERT_FALSE(s->PutSession(kCtx, "1:3", "late"));
  ASSERT_FALSE(s->MigratePNToLID(kCtx, pn, lid));
  EXPECT_TRUE(*s->HasSession(kCtx, "1:3"));
}

TEST_F(SQLStoreTest, MigrationThatRolledBackIsTriedAgain) {
  const JID pn = J("5@s.whatsapp.net"), lid = J("600@lid");
  ASSERT_FALSE(s->PutSession(kCtx, "5:0", "s"));
  const Error boom = base::NewError("boom");
  Error err = s->DoDecryptionTxn(kCtx, [&](const base::Context& tx) -> Error {
    ORV_CHECK(s->MigratePNToLID(tx, pn, lid));
    return boom;
  });
  EXPECT_EQ(err, boom);
  EXPECT_EQ(SessionKeys(), (std::set<std::string>{"5:0"}));
  ASSERT_FALSE(s->MigratePNToLID(kCtx, pn, lid));
  EXPECT_EQ(SessionKeys(), (std::set<std::string>{"600_1:0"}));
}

TEST_F(SQLStoreTest, PreKeyNumbering) {
  auto ids = [](const std::vector<keys::PreKey>& ks) {
    std::vector<uint32_t> out;
    for (const auto& k : ks) out.push_back(k.KeyID);
    return out;
  };
  auto first = s->GetOrGenPreKeys(kCtx, 5);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(ids(*first), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(*s->UploadedPreKeyCount(kCtx), 0);
  // Not yet uploaded keys are given again, unchanged.
  auto again = s->GetOrGenPreKeys(kCtx, 3);
  EXPECT_EQ(ids(*again), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ((*again)[2].Pair, (*first)[2].Pair);

  ASSERT_FALSE(s->MarkPreKeysAsUploaded(kCtx, 5));
  EXPECT_EQ(ids(*s->GetOrGenPreKeys(kCtx, 5)), (std::vector<uint32_t>{6, 7, 8, 9, 10}));
  auto one = s->GenOnePreKey(kCtx);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->KeyID, 11u);
  EXPECT_EQ(*s->UploadedPreKeyCount(kCtx), 6);
  EXPECT_EQ(ids(*s->GetOrGenPreKeys(kCtx, 7)), (std::vector<uint32_t>{6, 7, 8, 9, 10, 12, 13}));

  auto got = s->GetPreKey(kCtx, 3);
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Pair, (*first)[2].Pair);
  EXPECT_FALSE((*got)->Sig.has_value());
  ASSERT_FALSE(s->RemovePreKey(kCtx, 3));
  EXPECT_FALSE(s->GetPreKey(kCtx, 3)->has_value());

  ASSERT_FALSE(db().Transaction(kCtx, [&](const base::Context& tx) -> Error {
    ORV_CHECK(db().Exec(tx, "PRAGMA ignore_check_constraints=1").error());
    ORV_CHECK(db().Exec(tx, "UPDATE orvane_pre_keys SET key=zeroblob(16) WHERE key_id=4").error());
    return db().Exec(tx, "PRAGMA ignore_check_constraints=0").error();
  }));
  EXPECT_EQ(s->GetPreKey(kCtx, 4).error(), ErrInvalidLength);
}

std::vector<uint32_t> PreKeyIDs(const std::vector<keys::PreKey>& ks) {
  std::vector<uint32_t> out;
  for (const auto& k : ks) out.push_back(k.KeyID);
  return out;
}

// A peer may still hold a consumed key's number; new keys never take it again.
TEST_F(SQLStoreTest, NumbersOfConsumedPreKeysAreNotGivenAgain) {
  auto first = s->GetOrGenPreKeys(kCtx, 5);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_FALSE(s->MarkPreKeysAsUploaded(kCtx, 5));
  // Peers consume the highest keys.
  ASSERT_FALSE(s->RemovePreKey(kCtx, 5));
  ASSERT_FALSE(s->RemovePreKey(kCtx, 4));
  auto next = s->GetOrGenPreKeys(kCtx, 2);
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_EQ(PreKeyIDs(*next), (std::vector<uint32_t>{6, 7}));
  EXPECT_NE((*next)[0].Pair, (*first)[3].Pair);

  // Every key removed, the numbering still goes on, for both ways of making keys.
  for (uint32_t id = 1; id <= 7; id++) ASSERT_FALSE(s->RemovePreKey(kCtx, id));
  auto one = s->GenOnePreKey(kCtx);
  ASSERT_TRUE(one.ok()) << one.error().Message();
  EXPECT_EQ(one->KeyID, 8u);
  ASSERT_FALSE(s->RemovePreKey(kCtx, 8));
  EXPECT_EQ(PreKeyIDs(*s->GetOrGenPreKeys(kCtx, 1)), (std::vector<uint32_t>{9}));

  // Each device counts on its own.
  auto other = testing::PairedDevice(*c, "2000@s.whatsapp.net");
  auto otherKeys = other->PreKeys.Load()->GetOrGenPreKeys(kCtx, 2);
  ASSERT_TRUE(otherKeys.ok()) << otherKeys.error().Message();
  EXPECT_EQ(PreKeyIDs(*otherKeys), (std::vector<uint32_t>{1, 2}));
}

// A key made inside a transaction that rolls back was never given out: its number comes again.
TEST_F(SQLStoreTest, RolledBackPreKeyLeavesTheCounterAlone) {
  const Error boom = base::NewError("boom");
  uint32_t rolledBack = 0;
  Error err = s->DoDecryptionTxn(kCtx, [&](const base::Context& tx) -> Error {
    ORV_TRY(keys::PreKey k, s->GenOnePreKey(tx));
    rolledBack = k.KeyID;
    return boom;
  });
  ASSERT_EQ(err, boom);
  EXPECT_EQ(rolledBack, 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM orvane_pre_keys"), 0);
  auto one = s->GenOnePreKey(kCtx);
  ASSERT_TRUE(one.ok()) << one.error().Message();
  EXPECT_EQ(one->KeyID, 1u);
}

// Numbers are 24 bits on the wire: after the last one the count starts again at 1, passing over
// numbers whose keys are still stored.
TEST_F(SQLStoreTest, PreKeyNumbersWrapAtTheLimitAndSkipStoredKeys) {
  for (int id : {16777214, 1}) {
    ASSERT_TRUE(db().Exec(kCtx, "INSERT INTO orvane_pre_keys (jid, key_id, key, uploaded) VALUES ($1, $2, "
                                "randomblob(32), true)", s->OurJID(), id).ok());
  }
  auto got = s->GetOrGenPreKeys(kCtx, 2);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(PreKeyIDs(*got), (std::vector<uint32_t>{16777215, 2}));
  ASSERT_FALSE(s->MarkPreKeysAsUploaded(kCtx, 16777215));
  auto one = s->GenOnePreKey(kCtx);
  ASSERT_TRUE(one.ok()) << one.error().Message();
  EXPECT_EQ(one->KeyID, 3u);
  EXPECT_EQ(Column("SELECT key_id FROM orvane_pre_keys ORDER BY key_id"),
            (std::set<std::string>{"1", "16777214", "16777215", "2", "3"}));
}

// A database from before the counter continues after its highest stored key, even once that
// key is consumed.
TEST(PreKeyCounterUpgradeTest, OldDatabaseContinuesAfterItsHighestStoredKey) {
  testing::TempDir dir;
  auto db = testing::OpenDB(dir.File("old.db"));
  auto table = UpgradeTable::Parse(EmbeddedUpgradeFiles());
  ASSERT_TRUE(table.ok()) << table.error().Message();
  ASSERT_FALSE(RunUpgrades(kCtx, *db, *table, std::string(kVersionTable), *log::Noop(), 16));
  auto c = Container::NewWithDB(db, "sqlite", nullptr);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto dev = testing::PairedDevice(**c, "1000@s.whatsapp.net");
  const std::string jid = "1000@s.whatsapp.net";
  for (int id = 1; id <= 7; id++) {
    ASSERT_TRUE(db->Exec(kCtx, "INSERT INTO orvane_pre_keys (jid, key_id, key, uploaded) VALUES ($1, $2, "
                               "randomblob(32), true)", jid, id).ok());
  }

  Error err = (*c)->Upgrade(kCtx);
  ASSERT_FALSE(err) << err.Message();
  auto prekeys = dev->PreKeys.Load();
  ASSERT_FALSE(prekeys->RemovePreKey(kCtx, 7));
  ASSERT_FALSE(prekeys->RemovePreKey(kCtx, 6));
  auto got = prekeys->GetOrGenPreKeys(kCtx, 2);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(PreKeyIDs(*got), (std::vector<uint32_t>{8, 9}));
}

TEST_F(SQLStoreTest, AppStateSyncKeysKeepTheNewest) {
  ASSERT_FALSE(s->PutAppStateSyncKey(kCtx, "k", {"data1", "fp1", 10}));
  ASSERT_FALSE(s->PutAppStateSyncKey(kCtx, "k", {"older", "fp", 9}));
  ASSERT_FALSE(s->PutAppStateSyncKey(kCtx, "k", {"equal", "fp", 10}));
  EXPECT_EQ(**s->GetAppStateSyncKey(kCtx, "k"), (store::AppStateSyncKey{"data1", "fp1", 10}));
  ASSERT_FALSE(s->PutAppStateSyncKey(kCtx, "k", {"newer", "fp2", 11}));
  EXPECT_EQ(**s->GetAppStateSyncKey(kCtx, "k"), (store::AppStateSyncKey{"newer", "fp2", 11}));
  EXPECT_FALSE(s->GetAppStateSyncKey(kCtx, "other")->has_value());
}

TEST_F(SQLStoreTest, AppStateVersionsAndMACs) {
  auto none = s->GetAppStateVersion(kCtx, "regular");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Version, 0u);
  EXPECT_EQ(none->Hash, store::AppStateHash{});

  store::AppStateHash hash{};
  hash[0] = 0xab;
  ASSERT_FALSE(s->PutAppStateVersion(kCtx, "regular", 3, hash));
  EXPECT_EQ(s->GetAppStateVersion(kCtx, "regular")->Version, 3u);
  EXPECT_EQ(s->GetAppStateVersion(kCtx, "regular")->Hash, hash);

  // 900 MACs: three statements of at most 400.
  std::vector<store::AppStateMutationMAC> macs;
  for (int i = 0; i < 900; i++) {
    macs.push_back({fmt::format("{:032}", i), std::string(32, static_cast<char>('a' + i % 26))});
  }
  ASSERT_FALSE(s->PutAppStateMutationMACs(kCtx, "regular", 3, macs));
  ASSERT_FALSE(s->PutAppStateVersion(kCtx, "regular", 4, hash));
  ASSERT_FALSE(s->PutAppStateMutationMACs(kCtx, "regular", 4, {{macs[5].IndexMAC, std::string(32, 'Z')}}));
  EXPECT_EQ(**s->GetAppStateMutationMAC(kCtx, "regular", macs[5].IndexMAC), std::string(32, 'Z'));
  EXPECT_EQ(**s->GetAppStateMutationMAC(kCtx, "regular", macs[899].IndexMAC), macs[899].ValueMAC);
  EXPECT_FALSE(s->GetAppStateMutationMAC(kCtx, "regular", std::string(32, '?'))->has_value());

  ASSERT_FALSE(s->DeleteAppStateMutationMACs(kCtx, "regular", {macs[0].IndexMAC, macs[1].IndexMAC}));
  EXPECT_FALSE(s->GetAppStateMutationMAC(kCtx, "regular", macs[0].IndexMAC)->has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM orvane_app_state_mutation_macs"), 899);
  ASSERT_FALSE(s->DeleteAppStateVersion(kCtx, "regular"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM orvane_app_state_mutation_macs"), 0);

  ASSERT_TRUE(db().Exec(kCtx, "INSERT INTO orvane_app_state_version VALUES ($1, 'zero', 0, zeroblob(128))",
                        s->OurJID()).ok());
  EXPECT_EQ(s->GetAppStateVersion(kCtx, "zero").error().Message(),
            "invalid saved app state version 0 for name zero (hash " + std::string(256, '0') + ")");
}

TEST_F(SQLStoreTest, PushAndBusinessNames) {
  const JID u = J("7@s.whatsapp.net");
  auto r = s->PutPushName(kCtx, u, "Alice");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Changed);
  EXPECT_EQ(r->Previous, "");
  r = s->PutPushName(kCtx, u, "Alice");
  EXPECT_FALSE(r->Changed);
  r = s->PutPushName(kCtx, u, "Alicia");
  EXPECT_TRUE(r->Changed);
  EXPECT_EQ(r->Previous, "Alice");
  r = s->PutBusinessName(kCtx, u, "Alice Ltd");
  EXPECT_TRUE(r->Changed);
  ASSERT_FALSE(s->PutContactName(kCtx, u, "Al", "Alice Smith"));
  auto info = s->GetContact(kCtx, u);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(*info, (store::ContactInfo{true, "Al", "Alice Smith", "Alicia", "Alice Ltd", ""}));
  EXPECT_EQ(*s->GetContact(kCtx, J("8@s.whatsapp.net")), store::ContactInfo{});
}

TEST_F(SQLStoreTest, ContactCacheAnswersUntilBulkWrites) {
  const JID u = J("7@s.whatsapp.net");
  EXPECT_FALSE(s->GetContact(kCtx, u)->Found);
  // A row written behind the store's back is not seen: the negative answer is cached.
  ASSERT_TRUE(db().Exec(kCtx, "INSERT INTO orvane_contacts (our_jid, their_jid, push_name) VALUES ($1, $2, 'X')",
                        s->OurJID(), u).ok());
  EXPECT_FALSE(s->GetContact(kCtx, u)->Found);
  // A bulk write empties the cache; the first entry of a repeated JID wins.
  ASSERT_FALSE(s->PutAllContactNames(kCtx, {{J("9@s.whatsapp.net"), "First", "Full"},
                                            {J("9@s.whatsapp.net"), "Second", "Other"}}));
  EXPECT_EQ(*s->GetContact(kCtx, u), (store::ContactInfo{true, "", "", "X", "", ""}));
  EXPECT_EQ(s->GetContact(kCtx, J("9@s.whatsapp.net"))->FirstName, "First");

  ASSERT_FALSE(s->PutManyRedactedPhones(kCtx, {{u, "+1 ***"}, {J("10@lid"), "+2 ***"}}));
  EXPECT_EQ(s->GetContact(kCtx, u)->RedactedPhone, "+1 ***");
  auto all = s->GetAllContacts(kCtx);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 3u);
  EXPECT_EQ(all->at(J("10@lid")).RedactedPhone, "+2 ***");
}

TEST_F(SQLStoreTest, BulkContactWritesUseChunksInOneTransaction) {
  std::vector<store::ContactEntry> entries;
  for (int i = 0; i < 650; i++) entries.push_back({J(fmt::format("{}@s.whatsapp.net", 100 + i)), "F", "N"});
  ASSERT_FALSE(s->PutAllContactNames(kCtx, entries));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM orvane_contacts"), 650);

  // A failing chunk leaves none of the others.
  ASSERT_TRUE(db().Exec(kCtx, "DELETE FROM orvane_contacts").ok());
  ASSERT_TRUE(db().Exec(kCtx,
                        "CREATE TRIGGER refuse BEFORE INSERT ON orvane_contacts WHEN NEW.their_jid='700@s.whatsapp.net' "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                  .ok());
  EXPECT_TRUE(s->PutAllContactNames(kCtx, entries));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM orvane_contacts"), 0);
}

TEST_F(SQLStoreTest, ChatSettings) {
  const JID chat = J("123-456@g.us");
  struct Case {
    Time muted;
    int64_t stored;
  };
  const Case cases[] = {{store::MutedForever, -1}, {Time{}, 0}, {Time(seconds(1700000000)), 1700000000}};
  for (const auto& tc : cases) {
    ASSERT_FALSE(s->PutMutedUntil(kCtx, chat, tc.muted));
    EXPECT_EQ(Count("SELECT muted_until FROM orvane_chat_settings"), tc.stored);
  }
  ASSERT_FALSE(s->PutPinned(kCtx, chat, true));
  ASSERT_FALSE(s->PutArchived(kCtx, chat, true));
  EXPECT_EQ(Count("SELECT muted_until FROM orvane_chat_settings"), 1700000000);  // untouched by the others
  EXPECT_EQ(Count("SELECT pinned + archived FROM orvane_chat_settings"), 2);
  EXPECT_EQ(*s->GetWASARootSecretID(kCtx, chat), "");
  ASSERT_FALSE(s->PutWASARootSecretID(kCtx, chat, "root-1"));
  EXPECT_EQ(*s->GetWASARootSecretID(kCtx, chat), "root-1");
}

TEST_F(SQLStoreTest, MessageSecrets) {
  const JID chat = J("1@s.whatsapp.net"), sender = J("1:4@s.whatsapp.net");
  ASSERT_FALSE(s->PutMessageSecret(kCtx, chat, sender, "m1", "first"));
  ASSERT_FALSE(s->PutMessageSecret(kCtx, chat, sender, "m1", "second"));
  auto got = s->GetMessageSecret(kCtx, chat, sender, "m1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Secret, "first");
  EXPECT_EQ(got->Sender.String(), "1@s.whatsapp.net");  // stored in non-device form

  // Found through the LID counterparts of chat and sender.
  ASSERT_FALSE(c->LIDMap->PutLIDMapping(kCtx, J("50@lid"), J("1@s.whatsapp.net")));
  got = s->GetMessageSecret(kCtx, J("50@lid"), J("50:2@lid"), "m1");
  EXPECT_EQ(got->Secret, "first");
  EXPECT_EQ(got->Sender.String(), "1@s.whatsapp.net");

  got = s->GetMessageSecret(kCtx, chat, sender, "nope");
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->Secret.has_value());
  EXPECT_TRUE(got->Sender.IsEmpty());

  ASSERT_FALSE(s->PutMessageSecrets(kCtx, {{chat, sender, "m2", "s2"},
                                           {JID{}, sender, "m3", "s3"},
                                           {chat, sender, "", "s4"},
                                           {chat, sender, "m5", ""}}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM orvane_message_secrets"), 2);
}

TEST_F(SQLStoreTest, PrivacyTokens) {
  const JID u = J("3:9@s.whatsapp.net");
  const Time t100(seconds(100)), t200(seconds(200)), t50(seconds(50));
  ASSERT_FALSE(s->PutPrivacyTokens(kCtx, {{u, "tok1", t100, t50}}));
  ASSERT_FALSE(s->PutPrivacyTokens(kCtx, {{u, "older", Time(seconds(99)), {}}}));
  auto got = s->GetPrivacyToken(kCtx, u);
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Token, "tok1");
  EXPECT_EQ((*got)->User.String(), "3@s.whatsapp.net");

  // Newer without a sender time keeps the stored one.
  ASSERT_FALSE(s->PutPrivacyTokens(kCtx, {{u, "tok2", t200, {}}}));
  got = s->GetPrivacyToken(kCtx, u);
  EXPECT_EQ((*got)->Token, "tok2");
  EXPECT_EQ((*got)->Timestamp, t200);
  EXPECT_EQ((*got)->SenderTimestamp, t50);

  // Found through the LID of the user, and the other way round.
  ASSERT_FALSE(c->LIDMap->PutLIDMapping(kCtx, J("30@lid"), J("3@s.whatsapp.net")));
  EXPECT_EQ((**s->GetPrivacyToken(kCtx, J("30@lid"))).Token, "tok2");
  ASSERT_FALSE(s->PutPrivacyTokens(kCtx, {{J("31@lid"), "lidtok", t100, {}}}));
  ASSERT_FALSE(c->LIDMap->PutLIDMapping(kCtx, J("31@lid"), J("4@s.whatsapp.net")));
  EXPECT_EQ((**s->GetPrivacyToken(kCtx, J("4@s.whatsapp.net"))).Token, "lidtok");
  EXPECT_FALSE(s->GetPrivacyToken(kCtx, J("5@s.whatsapp.net"))->has_value());

  auto removed = s->DeleteExpiredPrivacyTokens(kCtx, Time(seconds(150)));
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 1);
}

TEST_F(SQLStoreTest, NCTSalt) {
  EXPECT_FALSE(s->GetNCTSalt(kCtx)->has_value());
  ASSERT_FALSE(s->PutNCTSalt(kCtx, "salt1"));
  ASSERT_FALSE(s->PutNCTSalt(kCtx, "salt2"));
  EXPECT_EQ(**s->GetNCTSalt(kCtx), "salt2");
  ASSERT_FALSE(s->DeleteNCTSalt(kCtx));
  EXPECT_FALSE(s->GetNCTSalt(kCtx)->has_value());
}

TEST_F(SQLStoreTest, EventBuffer) {
  const std::string hash(32, 'h');
  EXPECT_FALSE(s->GetBufferedEvent(kCtx, hash)->has_value());
  ASSERT_FALSE(s->PutBufferedEvent(kCtx, hash, "plain", Time(seconds(1234))));
  auto ev = s->GetBufferedEvent(kCtx, hash);
  ASSERT_TRUE(ev.ok());
  ASSERT_TRUE(ev->has_value());
  EXPECT_EQ((*ev)->Plaintext, "plain");
  EXPECT_EQ((*ev)->ServerTime, Time(seconds(1234)));
  EXPECT_LE((*ev)->InsertTime, std::chrono::system_clock::now());
  EXPECT_TRUE(s->PutBufferedEvent(kCtx, hash, "again", Time(seconds(1))));
  ASSERT_FALSE(s->ClearBufferedEventPlaintext(kCtx, hash));
  ev = s->GetBufferedEvent(kCtx, hash);
  ASSERT_TRUE(ev->has_value());
  EXPECT_FALSE((*ev)->Plaintext.has_value());

  // Old entries go, also those of other devices in the same database.
  auto other = testing::PairedDevice(*c, "2000@s.whatsapp.net");
  const int64_t old = std::chrono::duration_cast<std::chrono::milliseconds>(
                          (std::chrono::system_clock::now() - std::chrono::hours(24 * 15)).time_since_epoch())
                          .count();
  ASSERT_TRUE(db().Exec(kCtx, "INSERT INTO orvane_event_buffer VALUES ('2000@s.whatsapp.net', $1, NULL, 0, $2)",
                        sqldb::Blob{std::string(32, 'o')}, old).ok());
  ASSERT_FALSE(s->DeleteOldBufferedHashes(kCtx));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM orvane_event_buffer"), 1);
}

TEST_F(SQLStoreTest, DecryptionTransactionCommitsOrLeavesNothing) {
  const std::string hash(32, 'x');
  const Error boom = base::NewError("boom");
  Error err = s->DoDecryptionTxn(kCtx, [&](const base::Context& tx) -> Error {
    ORV_CHECK(s->PutSession(tx, "1:0", "advanced"));
    ORV_CHECK(s->PutBufferedEvent(tx, hash, "plain", Time{}));
    return boom;
  });
  EXPECT_EQ(err, boom);
  EXPECT_FALSE(*s->HasSession(kCtx, "1:0"));
  EXPECT_FALSE(s->GetBufferedEvent(kCtx, hash)->has_value());

  ASSERT_FALSE(s->DoDecryptionTxn(kCtx, [&](const base::Context& tx) -> Error {
    ORV_CHECK(s->PutSession(tx, "1:0", "advanced"));
    return s->PutBufferedEvent(tx, hash, "plain", Time{});
  }));
  EXPECT_TRUE(*s->HasSession(kCtx, "1:0"));
  EXPECT_TRUE(s->GetBufferedEvent(kCtx, hash)->has_value());
}

TEST_F(SQLStoreTest, RetryBuffer) {
  const JID chat = J("1@s.whatsapp.net"), alt = J("70@lid");
  EXPECT_EQ(s->GetOutgoingEvent(kCtx, chat, JID{}, "m").error(), store::ErrNoRows);
  ASSERT_FALSE(s->AddOutgoingEvent(kCtx, alt, "m", "wa", "p1"));
  ASSERT_FALSE(s->AddOutgoingEvent(kCtx, alt, "m", "fb", "p2"));
  auto got = s->GetOutgoingEvent(kCtx, chat, alt, "m");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Format, "fb");
  EXPECT_EQ(got->Plaintext, "p2");
  // An empty alternative matches nothing.
  EXPECT_EQ(s->GetOutgoingEvent(kCtx, chat, JID{}, "m").error(), store::ErrNoRows);

  ASSERT_TRUE(db().Exec(kCtx, "UPDATE orvane_retry_buffer SET timestamp=1").ok());
  ASSERT_FALSE(s->AddOutgoingEvent(kCtx, chat, "fresh", "wa", "p"));
  ASSERT_FALSE(s->DeleteOldOutgoingEvents(kCtx));
  EXPECT_EQ(Column("SELECT message_id FROM orvane_retry_buffer"), (std::set<std::string>{"fresh"}));
}

}  // namespace
}  // namespace orvane::store::sqlstore
