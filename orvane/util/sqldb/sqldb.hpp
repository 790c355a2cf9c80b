// A small SQLite database layer: a pool of connections on one file, statements with numbered
// parameters ($1 -> ?1), and transactions carried in the cancellation context.
//
// Every connection gets the same pragmas (WAL journal, busy timeout, foreign keys). A call made
// with a context that carries a transaction of this DB runs on that transaction's connection;
// any other call borrows a free connection, so one thread's statements never join another
// thread's transaction. The DB is safe to use from several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvane/util/base/context.hpp"
#include "orvane/util/base/result.hpp"

struct sqlite3;

namespace orvane::sqldb {

using base::Context;
using base::Error;
using base::Result;

// A byte string bound or read as a BLOB (as opposed to TEXT).
struct Blob {
  std::string bytes;
  friend bool operator==(const Blob&, const Blob&) = default;
};

// NULL, INTEGER, REAL, TEXT or BLOB.
using Value = std::variant<std::monostate, int64_t, double, std::string, Blob>;

// Conversions from the argument types statements take.
inline Value ToValue(std::nullptr_t) { return std::monostate{}; }
inline Value ToValue(bool v) { return int64_t{v ? 1 : 0}; }
inline Value ToValue(int v) { return int64_t{v}; }
inline Value ToValue(long v) { return int64_t{v}; }
inline Value ToValue(long long v) { return int64_t{v}; }
inline Value ToValue(unsigned v) { return int64_t{v}; }
inline Value ToValue(unsigned long v) { return static_cast<int64_t>(v); }
inline Value ToValue(unsigned long long v) { return static_cast<int64_t>(v); }
inline Value ToValue(double v) { return v; }
inline Value ToValue(std::string_view v) { return std::string(v); }
inline Value ToValue(const char* v) { return std::string(v); }
inline Value ToValue(const std::string& v) { return v; }
inline Value ToValue(Blob v) { return v; }
inline Value ToValue(Value v) { return v; }
template <class T>
Value ToValue(const std::optional<T>& v) {
  return v ? ToValue(*v) : Value{};
}

// Thrown by nothing; a row of a result with typed accessors. Column indexes start at 0.
// Accessors convert like SQLite does (an INTEGER read as text gives its decimal form); NULL gives
// 0, "" or an empty byte string.
class Row {
 public:
  explicit Row(std::vector<Value> cols) : cols_(std::move(cols)) {}
  size_t Size() const { return cols_.size(); }
  bool IsNull(size_t i) const { return std::holds_alternative<std::monostate>(cols_.at(i)); }
  int64_t Int(size_t i) const;
  bool Bool(size_t i) const { return Int(i) != 0; }
  double Real(size_t i) const;
  std::string Text(size_t i) const;
  std::string Bytes(size_t i) const;
  const Value& At(size_t i) const { return cols_.at(i); }

 private:
  std::vector<Value> cols_;
};

struct Options {
  int busy_timeout_ms = 5000;
  bool wal = true;
  bool foreign_keys = true;
  // The database file and its -wal/-shm companions are created with this mode whatever the umask.
  unsigned file_mode = 0600;
  // Connections kept open for reuse.
  size_t max_idle = 4;
  // Memory each connection may spend, about, on keeping prepared statements for reuse (checked
  // whenever one is prepared), least recently used dropped first. Statements whose text changes with their arguments (IN lists) would
  // otherwise pile up for the life of the connection. One larger than a sixteenth of this is
  // prepared for each use and not kept, so a rare bulk statement never pushes out everyday ones.
  size_t statement_cache_bytes = 2 << 20;
  // Called on the calling thread with the SQL text of every statement that ran, after it ran and
  // before its results are returned (scripts and transaction control excepted). For tracing, and
  // for tests that need a statement to be in progress.
  std::function<void(std::string_view sql)> after_statement;
};

// Returned by QueryRow's callers' conventions: no row is not an error, it is std::nullopt.

class DB : public std::enable_shared_from_this<DB> {
 public:
  // Opens (creating if missing) the file at `path`. The path is used as a plain file name, never as
  // a URI. Fails when the file cannot be opened or a pragma cannot be set.
  static Result<std::shared_ptr<DB>> Open(const std::string& path, Options opts = {});
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Runs one statement; returns the number of rows changed.
  template <class... Args>
  Result<int64_t> Exec(const Context& ctx, std::string_view sql, Args&&... args) {
    return ExecValues(ctx, sql, {ToValue(std::forward<Args>(args))...});
  }
  // Runs one query and returns all its rows.
  template <class... Args>
  Result<std::vector<Row>> Query(const Context& ctx, std::string_view sql, Args&&... args) {
    return QueryValues(ctx, sql, {ToValue(std::forward<Args>(args))...});
  }
  // The first row, or nullopt when there is none.
  template <class... Args>
  Result<std::optional<Row>> QueryRow(const Context& ctx, std::string_view sql, Args&&... args) {
    return QueryRowValues(ctx, sql, {ToValue(std::forward<Args>(args))...});
  }

  Result<int64_t> ExecValues(const Context& ctx, std::string_view sql, std::vector<Value> args);
  Result<std::vector<Row>> QueryValues(const Context& ctx, std::string_view sql, std::vector<Value> args);
  Result<std::optional<Row>> QueryRowValues(const Context& ctx, std::string_view sql, std::vector<Value> args);
  // Runs several statements separated by ";" without parameters (schema scripts).
  Error ExecScript(const Context& ctx, std::string_view sql);

  // Runs fn inside one transaction. Calls made with the context fn receives join it. If ctx
  // already carries a transaction of this DB, fn simply runs inside that one. Commits when fn
  // returns no error, otherwise rolls back and returns fn's error. `after_commit` hooks
  // registered during fn (OnCommit) run after a successful commit only.
  Error Transaction(const Context& ctx, const std::function<Error(const Context&)>& fn);

  // Inside a transaction of this DB: runs fn so that its error undoes only what fn did, the
  // OnCommit hooks it registered included, and the transaction goes on. Lets many pieces of work
  // share one commit when any of them may fail. Without a transaction, the same as Transaction.
  Error Savepoint(const Context& ctx, const std::function<Error(const Context&)>& fn);

  // Whether ctx carries a transaction of this DB.
  bool InTransaction(const Context& ctx) const;

  // A transaction begun with the returned context commits without waiting for the disk: it
  // survives a crash of the process at once, and a power loss only from the next synced commit
  // on this file on, since that one syncs the whole write-ahead log before it. For work that
  // nobody is told of before such a commit. Statements outside a transaction are not affected.
  static Context WithDeferredSync(const Context& ctx);

  // Registers fn to run once the transaction in ctx commits; without a transaction runs it now.
  // Used to update caches only when what they mirror is durable.
  void OnCommit(const Context& ctx, std::function<void()> fn);

  // Closes every idle connection; later calls fail with ErrClosed. Waits for none.
  void Close();

  const std::string& Path() const { return path_; }

  // Memory SQLite reports for the prepared statements of the idle connections, in bytes.
  size_t StatementMemory();
  // Gives back what the idle connections' page caches hold. Their pages are read again on use, so
  // this is for a quiet moment after heavy use, not for every statement.
  void ReleaseMemory();

 private:
  struct Conn;
  struct Tx;
  class Lease;
  DB(std::string path, Options opts);
  Result<std::unique_ptr<Conn>> OpenConn();
  Result<Lease> Acquire(const Context& ctx);
  void Release(std::unique_ptr<Conn> c);

  const std::string path_;
  const Options opts_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;  // guarded by mu_
  bool closed_ = false;                      // guarded by mu_
};

// "sql: database is closed"
extern const Error ErrClosed;

// Turns each "$" followed by a digit into "?" ("$1" -> "?1").
std::string RewritePlaceholders(std::string_view sql);

// "$first,$first+1,...": count numbered parameters for an IN list.
std::string Placeholders(size_t first, size_t count);

// Escapes "\", "%" and "_" for a LIKE pattern used with ESCAPE '\'.
std::string EscapeLike(std::string_view s);

}  // namespace orvane::sqldb
