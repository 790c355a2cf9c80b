#include "orvane/store/sqlstore/upgrade.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "orvane/util/base/gofmt.hpp"

namespace orvane::store::sqlstore {

using base::Errorf;
using base::Error;

const Error ErrUnsupportedDatabaseVersion = base::NewError("unsupported database schema version");

namespace {

// The header line: "-- [vFROM -> ]vTO[ (compatible with vCOMPAT+)]: MESSAGE". Read by hand rather
// than with std::regex, whose compilation alone was a visible part of every start.
struct Header {
  std::optional<int> from;
  int to = 0;
  std::optional<int> compat;
  std::string message;
};

bool Skip(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

bool Number(std::string_view& s, int& out) {
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') n++;
  if (n == 0) return false;
  out = std::stoi(std::string(s.substr(0, n)));
  s.remove_prefix(n);
  return true;
}

std::optional<Header> ParseHeader(std::string_view s) {
  Header h;
  int first = 0;
  if (!Skip(s, "-- v") || !Number(s, first)) return std::nullopt;
  if (Skip(s, " -> ")) {
    h.from = first;
    if (!Skip(s, "v") || !Number(s, h.to)) return std::nullopt;
  } else {
    h.to = first;
  }
  if (Skip(s, " (compatible with v")) {
    int compat = 0;
    if (!Number(s, compat) || !Skip(s, "+)")) return std::nullopt;
    h.compat = compat;
  }
  if (!Skip(s, ": ") || s.empty() || s.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  h.message = std::string(s);
  return h;
}

std::string LineAt(const std::string& s, size_t& pos) {
  size_t end = s.find('\n', pos);
  if (end == std::string::npos) end = s.size();
  std::string line = s.substr(pos, end - pos);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  pos = end < s.size() ? end + 1 : end;
  return line;
}

}  // namespace

base::Result<UpgradeTable> UpgradeTable::Parse(const std::vector<UpgradeFile>& files) {
  UpgradeTable table;
  for (const UpgradeFile& f : files) {
    size_t pos = 0;
    std::string header = LineAt(f.content, pos);
    const std::optional<Header> h = ParseHeader(header);
    if (!h) return Errorf("upgrade file {} has no valid header line", f.name);
    UpgradeStep step;
    step.to = h->to;
    step.from = h->from.value_or(step.to - 1);
    step.compat = h->compat.value_or(step.to);
    step.message = h->message;
    if (step.from < 0 || step.to <= step.from) {
      return Errorf("upgrade file {} does not go forwards (v{} -> v{})", f.name, step.from, step.to);
    }
    size_t after_header = pos;
    const std::string secondLine = LineAt(f.content, pos);
    std::string_view second = secondLine;
    if (Skip(second, "-- transaction: ")) {
      const size_t mode = std::min(second.find_first_not_of("abcdefghijklmnopqrstuvwxyz-"), second.size());
      return Errorf("upgrade file {} asks for transaction mode {}, which is not supported", f.name,
                    base::Quote(std::string(second.substr(0, mode))));
    }
    step.sql = f.content.substr(after_header);
    if (table.steps_.size() < static_cast<size_t>(step.to)) table.steps_.resize(step.to);
    auto& slot = table.steps_[step.from];
    if (slot) return Errorf("upgrade files {} and another both start at v{}", f.name, step.from);
    slot = std::move(step);
  }
  // The list has one place per version below the latest target, even when the last place is empty.
  return table;
}

base::Result<std::pair<int, int>> GetVersion(const base::Context& ctx, sqldb::DB& db,
                                             const std::string& versionTable) {
  ORV_TRY(auto row, db.QueryRow(ctx, "SELECT version, compat FROM " + versionTable + " LIMIT 1"));
  if (!row) return std::pair<int, int>{0, 0};
  int version = static_cast<int>(row->Int(0));
  int compat = row->IsNull(1) ? 0 : static_cast<int>(row->Int(1));
  if (compat == 0) compat = version;
  return std::pair<int, int>{version, compat};
}

namespace {

// Runs in a transaction of its own: another process may be preparing the same table, and the
// check and the change must see the same schema.
Error PrepareVersionTable(const base::Context& ctx, sqldb::DB& db, const std::string& versionTable) {
  return db.Transaction(ctx, [&](const base::Context& tx) -> Error {
    auto exists = db.QueryRow(tx, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=$1", versionTable);
    if (!exists.ok()) return Errorf("failed to check if version table exists: {}", exists.error());
    if (!*exists) {
      auto r = db.Exec(tx, "CREATE TABLE " + versionTable + " (version INTEGER, compat INTEGER)");
      if (!r.ok()) return Errorf("failed to create version table: {}", r.error());
      return nullptr;
    }
    auto hasCompat = db.QueryRow(tx, "SELECT 1 FROM pragma_table_info($1) WHERE name='compat'", versionTable);
    if (!hasCompat.ok()) return Errorf("failed to check if version table is up to date: {}", hasCompat.error());
    if (!*hasCompat) {
      auto r = db.Exec(tx, "ALTER TABLE " + versionTable + " ADD COLUMN compat INTEGER");
      if (!r.ok()) return Errorf("failed to add compat column to version table: {}", r.error());
    }
    return nullptr;
  });
}

Error CheckCompatible(int version, int compat, int latest) {
  if (compat <= latest) return nullptr;
  return Errorf("{}: currently on v{} (compatible down to v{}), latest known: v{}", ErrUnsupportedDatabaseVersion,
                version, compat, latest);
}

}  // namespace

Error RunUpgrades(const base::Context& ctx, sqldb::DB& db, const UpgradeTable& table,
                  const std::string& versionTable, log::Logger& log, std::optional<int> target) {
  ORV_CHECK(PrepareVersionTable(ctx, db, versionTable));
  ORV_TRY(auto vc, GetVersion(ctx, db, versionTable));
  auto [version, compat] = vc;
  const int latest = table.Latest();
  ORV_CHECK(CheckCompatible(version, compat, latest));
  const int stop = target ? std::min(*target, latest) : latest;
  // The version as last read or written; `version` also moves past places without a step.
  int recorded = version;
  while (version < stop) {
    const auto& step = table.At(version);
    if (!step) {
      version++;
      continue;
    }
    if (step->to > stop) break;
    log.Infof("Upgrading database from v{} to v{}: {}", step->from, step->to, step->message);
    // Another process on the same file may have run this step (or more) since the version was
    // read. The transaction holds the write lock, so the version read inside it is the one the
    // step would change; when it moved on, the step is skipped and the loop goes on from there.
    std::optional<std::pair<int, int>> movedTo;
    Error err = db.Transaction(ctx, [&](const base::Context& tx) -> Error {
      ORV_TRY(auto now, GetVersion(tx, db, versionTable));
      if (now.first != recorded) {
        movedTo = now;
        return nullptr;
      }
      ORV_CHECK(db.ExecScript(tx, step->sql));
      ORV_TRY(auto del, db.Exec(tx, "DELETE FROM " + versionTable));
      (void)del;
      ORV_TRY(auto ins,
              db.Exec(tx, "INSERT INTO " + versionTable + " (version, compat) VALUES ($1, $2)", step->to,
                      step->compat));
      (void)ins;
      return nullptr;
    });
    if (err) return Errorf("failed to run upgrade v{}->v{}: {}", step->from, step->to, err);
    if (movedTo) {
      log.Infof("Database was upgraded to v{} meanwhile by another process", movedTo->first);
      ORV_CHECK(CheckCompatible(movedTo->first, movedTo->second, latest));
      version = recorded = movedTo->first;
      continue;
    }
    version = recorded = step->to;
  }
  return nullptr;
}

}  // namespace orvane::store::sqlstore
