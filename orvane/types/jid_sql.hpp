// The database column form of a JID: NULL for an empty JID, otherwise its text form.
//
// `ToValue` is found by argument-dependent lookup, so a JID can be passed straight to
// sqldb::DB::Exec/Query as a statement argument.
#pragma once

#include "orvane/types/jid.hpp"
#include "orvane/util/sqldb/sqldb.hpp"

namespace orvane::types {

inline sqldb::Value ToValue(const JID& jid) {
  if (jid.IsEmpty()) return std::monostate{};
  return jid.String();
}

// Reads a column into *out. NULL leaves *out unchanged; text and blobs are parsed (a parse error
// leaves *out unchanged); numbers fail with "unsupported type <type> for scanning JID".
inline base::Error ScanJID(const sqldb::Value& value, JID* out) {
  if (std::holds_alternative<std::monostate>(value)) return nullptr;
  if (const auto* text = std::get_if<std::string>(&value)) return out->UnmarshalText(*text);
  if (const auto* blob = std::get_if<sqldb::Blob>(&value)) return out->UnmarshalText(blob->bytes);
  const char* type = std::holds_alternative<int64_t>(value) ? "int64" : "float64";
  return base::Errorf("unsupported type {} for scanning JID", type);
}

}  // namespace orvane::types
