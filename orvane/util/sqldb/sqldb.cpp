#include "orvane/util/sqldb/sqldb.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <unordered_map>
#include <utility>

namespace orvane::sqldb {

const Error ErrClosed = base::NewError("sql: database is closed");
const Error ErrTxDone = base::NewError("sql: transaction has already been committed or rolled back");

namespace {

// The error of a failed SQLite call, carrying SQLite's (extended) result code.
class SQLiteError final : public base::ErrorValue {
 public:
  SQLiteError(int code, std::string msg) : code_(code), msg_(std::move(msg)) {}
  std::string Message() const override { return fmt::format("{} ({})", msg_, code_); }

 private:
  int code_;
  std::string msg_;
};

Error SQLiteErr(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return base::MakeError<SQLiteError>(db ? sqlite3_extended_errcode(db) : rc, msg ? msg : sqlite3_errstr(rc));
}

}  // namespace

std::string RewritePlaceholders(std::string_view sql) {
  std::string out(sql);
  for (size_t i = 0; i + 1 < out.size(); i++) {
    if (out[i] == '$' && out[i + 1] >= '0' && out[i + 1] <= '9') out[i] = '?';
  }
  return out;
}

std::string Placeholders(size_t first, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; i++) {
    if (i) out += ",";
    out += "$" + std::to_string(first + i);
  }
  return out;
}

std::string EscapeLike(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

int64_t Row::Int(size_t i) const {
  const Value& v = cols_.at(i);
  if (auto* p = std::get_if<int64_t>(&v)) return *p;
  if (auto* p = std::get_if<double>(&v)) return static_cast<int64_t>(*p);
  if (auto* p = std::get_if<std::string>(&v)) return std::strtoll(p->c_str(), nullptr, 10);
  return 0;
}

double Row::Real(size_t i) const {
  const Value& v = cols_.at(i);
  if (auto* p = std::get_if<double>(&v)) return *p;
  if (auto* p = std::get_if<int64_t>(&v)) return static_cast<double>(*p);
  if (auto* p = std::get_if<std::string>(&v)) return std::strtod(p->c_str(), nullptr);
  return 0;
}

std::string Row::Text(size_t i) const {
  const Value& v = cols_.at(i);
  if (auto* p = std::get_if<std::string>(&v)) return *p;
  if (auto* p = std::get_if<Blob>(&v)) return p->bytes;
  if (auto* p = std::get_if<int64_t>(&v)) return std::to_string(*p);
  if (auto* p = std::get_if<double>(&v)) return fmt::format("{}", *p);
  return {};
}

std::string Row::Bytes(size_t i) const { return Text(i); }

namespace {

// A prepared statement for one run: either one kept in its connection's cache (reset after the
// run) or one prepared for this run only (finalized after it).
class Statement {
 public:
  Statement(sqlite3_stmt* st, bool cached) : st_(st), cached_(cached) {}
  Statement(Statement&& o) noexcept : st_(std::exchange(o.st_, nullptr)), cached_(o.cached_) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement() {
    if (st_ == nullptr) return;
    if (cached_) {
      sqlite3_reset(st_);
      sqlite3_clear_bindings(st_);
    } else {
      sqlite3_finalize(st_);
    }
  }
  sqlite3_stmt* get() const { return st_; }

 private:
  sqlite3_stmt* st_;
  bool cached_;
};

}  // namespace

struct DB::Conn {
  sqlite3* db = nullptr;
  const Options* opts = nullptr;  // the owning DB's; constant after creation

  // The kept statements, most recently used first, and an index into them by SQL text. Only the
  // thread that holds the connection touches these.
  struct Kept {
    std::string sql;
    sqlite3_stmt* st;
  };
  std::list<Kept> kept;
  std::unordered_map<std::string_view, std::list<Kept>::iterator> keptBySQL;

  ~Conn() {
    for (auto& k : kept) sqlite3_finalize(k.st);
    if (db) sqlite3_close_v2(db);
  }

  // SQLite's own count of the memory held by this connection's statements.
  size_t StatementMemory() const {
    int current = 0, highwater = 0;
    if (sqlite3_db_status(db, SQLITE_DBSTATUS_STMT_USED, &current, &highwater, 0) != SQLITE_OK) return 0;
    return static_cast<size_t>(current);
  }

  Result<Statement> Prepare(std::string_view sql) {
    std::string key = RewritePlaceholders(sql);
    if (auto it = keptBySQL.find(key); it != keptBySQL.end()) {
      kept.splice(kept.begin(), kept, it->second);
      return Statement(it->second->st, true);
    }
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v3(db, key.data(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT, &st,
                                nullptr);
    if (rc != SQLITE_OK) return SQLiteErr(db, rc);
    if (st == nullptr) return base::NewError("sql: empty statement");
    const auto bytes = static_cast<size_t>(sqlite3_stmt_status(st, SQLITE_STMTSTATUS_MEMUSED, 0));
    if (bytes > opts->statement_cache_bytes / 16) return Statement(st, false);
    kept.push_front(Kept{std::move(key), st});
    keptBySQL.emplace(kept.front().sql, kept.begin());
    // Measured again after each drop: SQLite's count is what the budget bounds. This runs only
    // when a statement is prepared, which costs more.
    while (kept.size() > 1 && StatementMemory() > opts->statement_cache_bytes) {
      Kept& last = kept.back();
      keptBySQL.erase(last.sql);
      sqlite3_finalize(last.st);
      kept.pop_back();
    }
    return Statement(st, true);
  }

  // Runs one statement; fills rows when given. Returns changes().
  Result<int64_t> Run(std::string_view sql, const std::vector<Value>& args, std::vector<Row>* rows,
                      size_t max_rows) {
    ORV_TRY(Statement stmt, Prepare(sql));
    sqlite3_stmt* st = stmt.get();
    int want = sqlite3_bind_parameter_count(st);
    if (want != static_cast<int>(args.size())) {
      return base::Errorf("sql: expected {} arguments, got {}", want, args.size());
    }
    for (size_t i = 0; i < args.size(); i++) {
      int idx = static_cast<int>(i) + 1;
      int rc = std::visit(
          [&](const auto& v) -> int {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
              return sqlite3_bind_null(st, idx);
            } else if constexpr (std::is_same_v<T, int64_t>) {
              return sqlite3_bind_int64(st, idx, v);
            } else if constexpr (std::is_same_v<T, double>) {
              return sqlite3_bind_double(st, idx, v);
            } else if constexpr (std::is_same_v<T, std::string>) {
              return sqlite3_bind_text64(st, idx, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
            } else {
              return sqlite3_bind_blob64(st, idx, v.bytes.data(), v.bytes.size(), SQLITE_STATIC);
            }
          },
          args[i]);
      if (rc != SQLITE_OK) return SQLiteErr(db, rc);
    }
    for (;;) {
      int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return SQLiteErr(db, rc);
      if (!rows || rows->size() >= max_rows) continue;
      int n = sqlite3_column_count(st);
      std::vector<Value> cols;
      cols.reserve(n);
      for (int c = 0; c < n; c++) {
        switch (sqlite3_column_type(st, c)) {
          case SQLITE_INTEGER: cols.emplace_back(int64_t{sqlite3_column_int64(st, c)}); break;
          case SQLITE_FLOAT: cols.emplace_back(sqlite3_column_double(st, c)); break;
          case SQLITE_TEXT: {
            auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
            cols.emplace_back(std::string(p, sqlite3_column_bytes(st, c)));
            break;
          }
          case SQLITE_BLOB: {
            auto* p = static_cast<const char*>(sqlite3_column_blob(st, c));
            cols.emplace_back(Blob{std::string(p ? p : "", sqlite3_column_bytes(st, c))});
            break;
          }
          default: cols.emplace_back(std::monostate{});
        }
      }
      rows->emplace_back(std::move(cols));
    }
    const auto changes = static_cast<int64_t>(sqlite3_changes64(db));
    if (opts->after_statement) opts->after_statement(sql);
    return changes;
  }

  Error Script(std::string_view sql) {
    std::string text(sql);
    char* msg = nullptr;
    int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
      Error e = base::MakeError<SQLiteError>(sqlite3_extended_errcode(db), msg ? msg : sqlite3_errstr(rc));
      sqlite3_free(msg);
      return e;
    }
    return nullptr;
  }
};

// A transaction: its connection, serialised for callers that share the context across threads.
struct DB::Tx {
  const DB* owner;
  Conn* conn;
  std::mutex mu;
  bool done = false;                         // guarded by mu
  std::vector<std::function<void()>> hooks;  // guarded by mu
};

namespace {
const base::ContextKey<std::shared_ptr<void>> kTxKey{"sqldb.tx"};
const base::ContextKey<bool> kDeferredSyncKey{"sqldb.deferred-sync"};
}

// A borrowed connection: either a pooled one (returned on destruction) or a transaction's.
class DB::Lease {
 public:
  Lease(DB* db, std::unique_ptr<Conn> owned) : db_(db), owned_(std::move(owned)), conn_(owned_.get()) {}
  Lease(std::shared_ptr<Tx> tx) : tx_(std::move(tx)), conn_(tx_->conn), txlock_(tx_->mu) {}
  Lease(Lease&& o) noexcept = default;
  ~Lease() {
    if (owned_) db_->Release(std::move(owned_));
  }
  Conn* operator->() const { return conn_; }
  bool TxDone() const { return tx_ && tx_->done; }

 private:
  DB* db_ = nullptr;
  std::unique_ptr<Conn> owned_;
  std::shared_ptr<Tx> tx_;
  Conn* conn_;
  std::unique_lock<std::mutex> txlock_;
};

Result<std::shared_ptr<DB>> DB::Open(const std::string& path, Options opts) {
  // Create the file owner-only before SQLite does (it would follow the umask); SQLite gives its
  // -wal and -shm files the main file's mode.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, opts.file_mode);
  if (fd < 0) {
    int err = errno;
    return base::Errorf("open {}: {}", path, std::strerror(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 0777) != opts.file_mode) ::fchmod(fd, opts.file_mode);
  ::close(fd);
  std::shared_ptr<DB> db(new DB(path, opts));
  // Open one connection now so a bad file or pragma fails here, not at the first statement.
  ORV_TRY(std::unique_ptr<Conn> c, db->OpenConn());
  db->Release(std::move(c));
  return db;
}

DB::DB(std::string path, Options opts) : path_(std::move(path)), opts_(opts) {}

DB::~DB() { Close(); }

Result<std::unique_ptr<DB::Conn>> DB::OpenConn() {
  auto c = std::make_unique<Conn>();
  c->opts = &opts_;
  int rc = sqlite3_open_v2(path_.c_str(), &c->db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error e = SQLiteErr(c->db, rc);
    return base::Errorf("open {}: {}", path_, e);
  }
  sqlite3_extended_result_codes(c->db, 1);
  sqlite3_busy_timeout(c->db, opts_.busy_timeout_ms);
  std::string pragmas = fmt::format("PRAGMA busy_timeout = {};", opts_.busy_timeout_ms);
  if (opts_.wal) pragmas += "PRAGMA journal_mode = WAL;";
  pragmas += opts_.foreign_keys ? "PRAGMA foreign_keys = 1;" : "PRAGMA foreign_keys = 0;";
  if (Error e = c->Script(pragmas)) return base::Errorf("set pragmas on {}: {}", path_, e);
  return c;
}

Result<DB::Lease> DB::Acquire(const Context& ctx) {
  if (Error e = ctx.Err()) return e;
  if (const auto* any = ctx.Value(kTxKey)) {
    auto tx = std::static_pointer_cast<Tx>(*any);
    if (tx->owner == this) {
      Lease l(tx);
      if (l.TxDone()) return ErrTxDone;
      return l;
    }
  }
  {
    std::lock_guard lk(mu_);
    if (closed_) return ErrClosed;
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(c));
    }
  }
  ORV_TRY(std::unique_ptr<Conn> c, OpenConn());
  return Lease(this, std::move(c));
}

void DB::Release(std::unique_ptr<Conn> c) {
  std::lock_guard lk(mu_);
  if (!closed_ && idle_.size() < opts_.max_idle) idle_.push_back(std::move(c));
  // Otherwise the connection closes as c goes out of scope.
}

void DB::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    idle.swap(idle_);
  }
}

size_t DB::StatementMemory() {
  std::lock_guard lk(mu_);
  size_t total = 0;
  for (const auto& c : idle_) total += c->StatementMemory();
  return total;
}

void DB::ReleaseMemory() {
  std::lock_guard lk(mu_);
  for (const auto& c : idle_) sqlite3_db_release_memory(c->db);
}

Result<int64_t> DB::ExecValues(const Context& ctx, std::string_view sql, std::vector<Value> args) {
  ORV_TRY(Lease conn, Acquire(ctx));
  return conn->Run(sql, args, nullptr, 0);
}

Result<std::vector<Row>> DB::QueryValues(const Context& ctx, std::string_view sql, std::vector<Value> args) {
  ORV_TRY(Lease conn, Acquire(ctx));
  std::vector<Row> rows;
  ORV_CHECK(conn->Run(sql, args, &rows, SIZE_MAX).error());
  return rows;
}

Result<std::optional<Row>> DB::QueryRowValues(const Context& ctx, std::string_view sql, std::vector<Value> args) {
  ORV_TRY(Lease conn, Acquire(ctx));
  std::vector<Row> rows;
  ORV_CHECK(conn->Run(sql, args, &rows, 1).error());
  if (rows.empty()) return std::optional<Row>();
  return std::optional<Row>(std::move(rows.front()));
}

Error DB::ExecScript(const Context& ctx, std::string_view sql) {
  ORV_TRY(Lease conn, Acquire(ctx));
  return conn->Script(sql);
}

bool DB::InTransaction(const Context& ctx) const {
  const auto* any = ctx.Value(kTxKey);
  return any && std::static_pointer_cast<Tx>(*any)->owner == this;
}

void DB::OnCommit(const Context& ctx, std::function<void()> fn) {
  if (const auto* any = ctx.Value(kTxKey)) {
    auto tx = std::static_pointer_cast<Tx>(*any);
    if (tx->owner == this) {
      std::lock_guard lk(tx->mu);
      if (!tx->done) {
        tx->hooks.push_back(std::move(fn));
        return;
      }
    }
  }
  fn();
}

Error DB::Transaction(const Context& ctx, const std::function<Error(const Context&)>& fn) {
  if (InTransaction(ctx)) return fn(ctx);
  if (Error e = ctx.Err()) return e;
  std::unique_ptr<Conn> conn;
  {
    std::lock_guard lk(mu_);
    if (closed_) return ErrClosed;
    if (!idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!conn) {
    ORV_TRY(conn, OpenConn());
  }
  // The level cannot change inside a transaction; it goes back before the connection is reused.
  const bool deferSync = ctx.Value(kDeferredSyncKey) != nullptr;
  if (deferSync) {
    if (Error e = conn->Script("PRAGMA synchronous = NORMAL")) {
      Release(std::move(conn));
      return base::Wrap(e, "failed to start transaction");
    }
  }
  const auto restoreSync = [&] {
    if (deferSync && conn->Script("PRAGMA synchronous = FULL")) {
      // A connection whose commits might not be synced is not handed out again.
      conn.reset();
    }
  };
  if (Error e = conn->Script("BEGIN IMMEDIATE")) {
    restoreSync();
    if (conn) Release(std::move(conn));
    return base::Wrap(e, "failed to start transaction");
  }
  auto tx = std::make_shared<Tx>();
  tx->owner = this;
  tx->conn = conn.get();
  Context txctx = base::WithValue(ctx, kTxKey, std::static_pointer_cast<void>(tx));
  Error err = fn(txctx);
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lk(tx->mu);
    tx->done = true;
    hooks.swap(tx->hooks);
  }
  if (!err) {
    if (Error ce = conn->Script("COMMIT")) err = base::Wrap(ce, "failed to commit transaction");
  }
  if (err) {
    if (!sqlite3_get_autocommit(conn->db)) (void)conn->Script("ROLLBACK");
    restoreSync();
    if (conn) Release(std::move(conn));
    return err;
  }
  restoreSync();
  if (conn) Release(std::move(conn));
  for (auto& h : hooks) h();
  return nullptr;
}

Error DB::Savepoint(const Context& ctx, const std::function<Error(const Context&)>& fn) {
  if (!InTransaction(ctx)) return Transaction(ctx, fn);
  if (Error e = ctx.Err()) return e;
  auto tx = std::static_pointer_cast<Tx>(*ctx.Value(kTxKey));
  size_t hooksBefore;
  {
    Lease conn(tx);
    if (conn.TxDone()) return ErrTxDone;
    ORV_CHECK(conn->Script("SAVEPOINT orv_part"));
    hooksBefore = tx->hooks.size();
  }
  Error err = fn(ctx);
  // Taken without looking at ctx: a cancelled fn's statements must still be undone.
  Lease conn(tx);
  if (conn.TxDone()) return err ? err : ErrTxDone;
  if (!err) return conn->Script("RELEASE orv_part");
  if (Error e = conn->Script("ROLLBACK TO orv_part; RELEASE orv_part")) {
    return base::Wrap(e, fmt::format("{}; failed to roll back", err));
  }
  if (tx->hooks.size() > hooksBefore) tx->hooks.resize(hooksBefore);
  return err;
}

Context DB::WithDeferredSync(const Context& ctx) { return base::WithValue(ctx, kDeferredSyncKey, true); }

}  // namespace orvane::sqldb
