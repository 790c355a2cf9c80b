// The versioned schema upgrade runner of the device store.
//
// The schema history is a set of numbered upgrade files (embedded at build time). The first line
// of each names the step: "-- v2 -> v3 (compatible with v3+): message"; a step without a source
// version starts at target - 1 and one without a compatibility clause is compatible with its
// target only. Steps are indexed by their source version; each runs in its own transaction
// together with the version row it writes, so an interrupted upgrade resumes at the last
// committed step.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "orvane/util/base/context.hpp"
#include "orvane/util/base/result.hpp"
#include "orvane/util/log/log.hpp"
#include "orvane/util/sqldb/sqldb.hpp"

namespace orvane::store::sqlstore {

struct UpgradeFile {
  std::string name;
  std::string content;
};

// The files compiled into the program, sorted by name.
const std::vector<UpgradeFile>& EmbeddedUpgradeFiles();

struct UpgradeStep {
  int from = 0;
  int to = 0;
  int compat = 0;
  std::string message;
  std::string sql;
};

class UpgradeTable {
 public:
  // Parses upgrade files. Errors name the file: a first line that does not match the pattern, a
  // step that does not go forwards, two steps from one version, or a transaction mode other than
  // the default (no step needs one).
  static base::Result<UpgradeTable> Parse(const std::vector<UpgradeFile>& files);

  // Number of places (source versions 0 .. Latest()-1); also the version an upgrade reaches.
  int Latest() const { return static_cast<int>(steps_.size()); }
  const std::optional<UpgradeStep>& At(int from) const { return steps_.at(static_cast<size_t>(from)); }

 private:
  std::vector<std::optional<UpgradeStep>> steps_;
};

// "unsupported database schema version"
extern const base::Error ErrUnsupportedDatabaseVersion;

// Brings the database to the latest version of `table` (or only up to `target`, when given and
// lower; tests use that to build databases of older versions). The version is kept in
// `versionTable` (one row: version, compat). Several processes may run it on one file at once:
// each step reads the version again inside its own transaction and is skipped when another
// process has moved the database past it.
base::Error RunUpgrades(const base::Context& ctx, sqldb::DB& db, const UpgradeTable& table,
                        const std::string& versionTable, log::Logger& log,
                        std::optional<int> target = std::nullopt);

// Reads the (version, compat) row; (0, 0) when the table is empty.
base::Result<std::pair<int, int>> GetVersion(const base::Context& ctx, sqldb::DB& db,
                                             const std::string& versionTable);

}  // namespace orvane::store::sqlstore
