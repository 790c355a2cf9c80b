#include "orvane/util/sqldb/sqldb.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "orvane/util/base/tasks.hpp"

namespace orvane::sqldb {
namespace {

namespace fs = std::filesystem;

class SQLDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fs::path("sqldb_test_" + std::to_string(::getpid()) + "_" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto db = DB::Open((dir_ / "t.db").string());
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = *db;
    ASSERT_FALSE(db_->ExecScript(ctx_, "CREATE TABLE kv (k TEXT PRIMARY KEY, v BLOB, n INTEGER)"));
  }
  void TearDown() override {
    db_.reset();
    fs::remove_all(dir_);
  }
  int64_t Count() { return (*db_->QueryRow(ctx_, "SELECT COUNT(*) FROM kv"))->Int(0); }

  fs::path dir_;
  base::Context ctx_;
  std::shared_ptr<DB> db_;
};

TEST(SQLText, PlaceholdersAndLikeEscaping) {
  EXPECT_EQ(RewritePlaceholders("SELECT $1, $2 FROM t WHERE a=$10 AND b='$'"),
            "SELECT ?1, ?2 FROM t WHERE a=?10 AND b='$'");
  EXPECT_EQ(EscapeLike("123_1%x\\"), "123\\_1\\%x\\\\");
  EXPECT_EQ(Placeholders(2, 3), "$2,$3,$4");
  EXPECT_EQ(Placeholders(1, 0), "");
}

TEST_F(SQLDBTest, TypesRoundTrip) {
  std::string bytes("\x00\x01\xff", 3);
  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO kv (k, v, n) VALUES ($1, $2, $3)", "a", Blob{bytes}, 42).ok());
  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO kv (k, v, n) VALUES ($1, $2, $3)", "b", nullptr, std::optional<int>()).ok());
  auto row = db_->QueryRow(ctx_, "SELECT v, n FROM kv WHERE k=$1", "a");
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->Bytes(0), bytes);
  EXPECT_EQ((*row)->Int(1), 42);
  auto nulls = db_->QueryRow(ctx_, "SELECT v, n FROM kv WHERE k=$1", "b");
  EXPECT_TRUE((*nulls)->IsNull(0));
  EXPECT_EQ((*nulls)->Int(1), 0);
  auto none = db_->QueryRow(ctx_, "SELECT v FROM kv WHERE k=$1", "zz");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // The same number may be used twice, as with numbered parameters.
  auto rows = db_->Query(ctx_, "SELECT k FROM kv WHERE k=$1 OR k||'x'=$1||'x' ORDER BY k", "b");
  ASSERT_EQ(rows->size(), 1u);
}

TEST_F(SQLDBTest, ErrorsCarrySQLiteText) {
  auto r = db_->Exec(ctx_, "ALTER TABLE kv ADD COLUMN n INTEGER");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("duplicate column"), std::string::npos) << r.error().Message();
  EXPECT_FALSE(db_->Exec(ctx_, "INSERT INTO kv (k) VALUES ($1)").ok()) << "missing argument";
}

TEST_F(SQLDBTest, TransactionCommitsOrRollsBackAndRunsHooksAfterCommit) {
  int hooks = 0;
  Error e = db_->Transaction(ctx_, [&](const base::Context& tx) -> Error {
    ORV_CHECK(db_->Exec(tx, "INSERT INTO kv (k) VALUES ($1)", "x").error());
    db_->OnCommit(tx, [&] { hooks++; });
    EXPECT_EQ(hooks, 0);
    // Nested calls join the outer transaction.
    return db_->Transaction(tx, [&](const base::Context& inner) {
      return db_->Exec(inner, "INSERT INTO kv (k) VALUES ($1)", "y").error();
    });
  });
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(Count(), 2);

  const Error boom = base::NewError("boom");
  e = db_->Transaction(ctx_, [&](const base::Context& tx) -> Error {
    ORV_CHECK(db_->Exec(tx, "INSERT INTO kv (k) VALUES ($1)", "z").error());
    db_->OnCommit(tx, [&] { hooks++; });
    return boom;
  });
  EXPECT_EQ(e, boom);
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(Count(), 2);
}

TEST_F(SQLDBTest, AFailedSavepointUndoesOnlyItsOwnWorkAndHooks) {
  std::vector<std::string> hooks;
  const Error boom = base::NewError("boom");
  const auto part = [&](const base::Context& tx, const char* key, Error outcome) {
    return db_->Savepoint(tx, [&](const base::Context& sp) -> Error {
      ORV_CHECK(db_->Exec(sp, "INSERT INTO kv (k) VALUES ($1)", key).error());
      db_->OnCommit(sp, [&hooks, key] { hooks.push_back(key); });
      return outcome;
    });
  };
  Error e = db_->Transaction(ctx_, [&](const base::Context& tx) -> Error {
    EXPECT_FALSE(part(tx, "a", nullptr));
    EXPECT_EQ(part(tx, "b", boom), boom);
    // A failed part's key is free again within the same transaction.
    EXPECT_FALSE(part(tx, "b", nullptr));
    return nullptr;
  });
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(hooks, (std::vector<std::string>{"a", "b"}));
  auto rows = db_->Query(ctx_, "SELECT k FROM kv ORDER BY k");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1].Text(0), "b");

  // Outside a transaction a savepoint is a transaction of its own.
  EXPECT_EQ(part(ctx_, "c", boom), boom);
  EXPECT_FALSE(part(ctx_, "d", nullptr));
  EXPECT_EQ(Count(), 3);
}

TEST_F(SQLDBTest, DeferredSyncHoldsForItsOwnTransactionOnly) {
  const auto level = [&](const base::Context& ctx) {
    return (*db_->QueryRow(ctx, "PRAGMA synchronous"))->Int(0);
  };
  const Error boom = base::NewError("boom");
  for (const Error& outcome : {Error(), boom}) {
    Error e = db_->Transaction(DB::WithDeferredSync(ctx_), [&](const base::Context& tx) -> Error {
      EXPECT_EQ(level(tx), 1);  // NORMAL
      ORV_CHECK(db_->Exec(tx, "INSERT INTO kv (k) VALUES ($1)", outcome ? "rolled back" : "kept").error());
      return outcome;
    });
    EXPECT_EQ(e, outcome);
    EXPECT_EQ(Count(), 1);
    // The pool has one idle connection: the one the deferred transaction ran on.
    ASSERT_FALSE(db_->Transaction(ctx_, [&](const base::Context& tx) -> Error {
      EXPECT_EQ(level(tx), 2) << "a later transaction must sync its commit (FULL)";
      return nullptr;
    }));
  }
}

TEST_F(SQLDBTest, StatementMemoryStaysWithinTheBudgetAcrossInListLengths) {
  Options opts;
  opts.statement_cache_bytes = 256 << 10;
  auto opened = DB::Open((dir_ / "in.db").string(), opts);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  DB& db = **opened;
  ASSERT_FALSE(db.ExecScript(ctx_, "CREATE TABLE kv (k TEXT PRIMARY KEY, n INTEGER)"));
  for (int i = 0; i < 50; i++) {
    ASSERT_TRUE(db.Exec(ctx_, "INSERT INTO kv (k, n) VALUES ($1, $2)", "k" + std::to_string(i), i).ok());
  }

  size_t most = 0;
  for (size_t n = 1; n <= 300; n++) {
    std::vector<Value> keys;
    for (size_t i = 0; i < n; i++) keys.emplace_back("k" + std::to_string(i));
    auto row =
        db.QueryRowValues(ctx_, "SELECT COUNT(*) FROM kv WHERE k IN (" + Placeholders(1, n) + ")", keys);
    ASSERT_TRUE(row.ok() && row->has_value()) << n;
    EXPECT_EQ((*row)->Int(0), static_cast<int64_t>(std::min<size_t>(n, 50))) << n;
    // An everyday statement between them keeps answering.
    auto hot = db.QueryRow(ctx_, "SELECT n FROM kv WHERE k=$1", "k" + std::to_string(n % 50));
    ASSERT_TRUE(hot.ok() && hot->has_value()) << n;
    EXPECT_EQ((*hot)->Int(0), static_cast<int64_t>(n % 50));
    most = std::max(most, db.StatementMemory());
  }
  // Kept for every length, these statements would take about 10 MB. The budget is enforced when a
  // statement is prepared; one may grow a little at its first run.
  EXPECT_LE(most, opts.statement_cache_bytes + opts.statement_cache_bytes / 16);
  EXPECT_GT(db.StatementMemory(), 0u);
}

TEST_F(SQLDBTest, ReleaseMemoryEmptiesTheIdleConnectionsPageCaches) {
  const std::string value(1000, 'x');
  ASSERT_FALSE(db_->Transaction(ctx_, [&](const base::Context& tx) -> Error {
    for (int i = 0; i < 2000; i++) {
      ORV_CHECK(
          db_->Exec(tx, "INSERT INTO kv (k, v) VALUES ($1, $2)", "r" + std::to_string(i), value).error());
    }
    return nullptr;
  }));
  ASSERT_TRUE(db_->Query(ctx_, "SELECT v FROM kv").ok());
  const int64_t cached = sqlite3_memory_used();
  db_->ReleaseMemory();
  EXPECT_LT(sqlite3_memory_used(), cached - (1 << 20));
  EXPECT_EQ(Count(), 2000) << "read again on use";
}

TEST_F(SQLDBTest, OtherThreadsDoNotJoinATransaction) {
  std::atomic<bool> outside_done{false};
  base::TaskGroup tasks;
  Error e = db_->Transaction(ctx_, [&](const base::Context& tx) -> Error {
    ORV_CHECK(db_->Exec(tx, "INSERT INTO kv (k) VALUES ($1)", "in-tx").error());
    // A write from another thread waits for our commit instead of joining (and being rolled back).
    tasks.Go("outside", [&] {
      auto r = db_->Exec(base::Context(), "INSERT INTO kv (k) VALUES ($1)", "outside");
      EXPECT_TRUE(r.ok()) << r.error().Message();
      outside_done = true;
    });
    EXPECT_EQ((*db_->QueryRow(tx, "SELECT COUNT(*) FROM kv"))->Int(0), 1);
    return base::NewError("roll back");
  });
  EXPECT_TRUE(e);
  tasks.Wait();
  EXPECT_TRUE(outside_done);
  auto rows = db_->Query(ctx_, "SELECT k FROM kv");
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().Text(0), "outside");
}

TEST_F(SQLDBTest, ConcurrentWritersAllLand) {
  base::TaskGroup tasks;
  for (int t = 0; t < 4; t++) {
    tasks.Go("writer", [&, t] {
      for (int i = 0; i < 50; i++) {
        Error e = db_->Transaction(ctx_, [&](const base::Context& tx) {
          return db_->Exec(tx, "INSERT INTO kv (k, n) VALUES ($1, $2)", fmt::format("{}-{}", t, i), i).error();
        });
        EXPECT_FALSE(e) << e.Message();
      }
    });
  }
  tasks.Wait();
  EXPECT_EQ(Count(), 200);
}

TEST_F(SQLDBTest, FilesAreOwnerOnlyAndPathIsNotAURI) {
  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO kv (k) VALUES ('w')").ok());
  for (const char* name : {"t.db", "t.db-wal", "t.db-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  // Characters that mean something in a URI are part of the file name.
  fs::path odd = dir_ / "a?mode=ro#x%20";
  fs::create_directories(odd);
  auto db = DB::Open((odd / "whatsapp.db").string());
  ASSERT_TRUE(db.ok()) << db.error().Message();
  ASSERT_TRUE((*db)->Exec(ctx_, "CREATE TABLE t (x)").ok());
  EXPECT_TRUE(fs::exists(odd / "whatsapp.db"));
}

TEST_F(SQLDBTest, ClosedAndCancelled) {
  auto [cctx, cancel] = base::WithCancel(ctx_);
  cancel();
  EXPECT_EQ(db_->Exec(cctx, "SELECT 1").error(), base::ErrCanceled);
  db_->Close();
  EXPECT_EQ(db_->Exec(ctx_, "SELECT 1").error(), ErrClosed);
}

}  // namespace
}  // namespace orvane::sqldb
