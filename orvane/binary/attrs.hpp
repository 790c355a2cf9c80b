// AttrUtility: reads typed attributes and collects every problem instead of failing at once, so
// a stanza parser reads all it needs and checks once at the end:
//
//   auto ag = node.AttrGetter();
//   auto id = ag.String("id");
//   auto from = ag.JID("from");
//   if (!ag.OK()) return ag.Error();
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/binary/node.hpp"
#include "orvane/util/base/error.hpp"

namespace orvane::binary {

// A point in time; the zero time_point (the epoch) stands for "no time".
using Time = std::chrono::system_clock::time_point;

// Several errors as one: its text is the errors' texts in order, space-separated, in square
// brackets. Is/As find each of the errors.
class ErrorList final : public base::ErrorValue {
 public:
  explicit ErrorList(std::vector<base::Error> errors) : errors_(std::move(errors)) {}
  std::string Message() const override;
  const std::vector<base::Error>* Causes() const override { return &errors_; }
  const std::vector<base::Error>& Errors() const { return errors_; }

 private:
  std::vector<base::Error> errors_;
};

class AttrUtility {
 public:
  // Reads attrs, which must outlive the reader.
  explicit AttrUtility(const AttrMap& attrs) : Attrs(&attrs) {}
  explicit AttrUtility(AttrMap&&) = delete;

  const AttrMap* Attrs;
  std::vector<base::Error> Errors;

  // Getters: the value and whether it was found and of the right form. A missing key is recorded
  // only when require is set; a value of the wrong type or form is always recorded.
  std::pair<std::string, bool> GetString(std::string_view key, bool require);
  std::pair<types::JID, bool> GetJID(std::string_view key, bool require);
  std::pair<int64_t, bool> GetInt64(std::string_view key, bool require);
  std::pair<uint64_t, bool> GetUint64(std::string_view key, bool require);
  std::pair<bool, bool> GetBool(std::string_view key, bool require);
  // Seconds since 1970; 0 gives the zero time.
  std::pair<Time, bool> GetUnixTime(std::string_view key, bool require);
  // Milliseconds since 1970; 0 gives the zero time.
  std::pair<Time, bool> GetUnixMilli(std::string_view key, bool require);

  // Required.
  std::string String(std::string_view key) { return GetString(key, true).first; }
  int64_t Int(std::string_view key) { return GetInt64(key, true).first; }
  uint64_t Uint64(std::string_view key) { return GetUint64(key, true).first; }
  bool Bool(std::string_view key) { return GetBool(key, true).first; }
  types::JID JID(std::string_view key) { return GetJID(key, true).first; }
  Time UnixTime(std::string_view key) { return GetUnixTime(key, true).first; }
  Time UnixMilli(std::string_view key) { return GetUnixMilli(key, true).first; }

  // Optional.
  std::string OptionalString(std::string_view key) { return GetString(key, false).first; }
  int64_t OptionalInt(std::string_view key) { return GetInt64(key, false).first; }
  bool OptionalBool(std::string_view key) { return GetBool(key, false).first; }
  Time OptionalUnixTime(std::string_view key) { return GetUnixTime(key, false).first; }
  // The JID when present and a JID, else nothing.
  std::optional<types::JID> OptionalJID(std::string_view key);
  // The JID when present and a JID, else the empty JID.
  types::JID OptionalJIDOrEmpty(std::string_view key);

  bool OK() const { return Errors.empty(); }
  // No error when OK, else an ErrorList of the collected errors.
  base::Error Error() const;

 private:
  // The raw value, recording a missing required key with missing_text.
  const Value* Lookup(std::string_view key, bool require, const char* missing_text);
  std::pair<std::string_view, bool> TextOf(std::string_view key, bool require);
};

}  // namespace orvane::binary
