// The JSON forms the host speaks: a strict reader that keeps object members in input order (so the
// last of duplicate keys wins and keys can be matched without regard to case), and a writer whose
// byte output the host relies on (HTML-safe escapes, U+2028/U+2029 escaped, invalid UTF-8 as
// \ufffd).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/util/base/result.hpp"

namespace dovrel::plugins::whatsapp::sidecar::json {

using orvane::base::Error;
using orvane::base::Result;

struct Member;

struct Value {
  enum class Kind { kNull, kBool, kInt, kUint, kFloat, kString, kArray, kObject };
  // Defined where Value is complete: clang would otherwise check the members' pairs for default
  // construction while Value is still incomplete, and fail to build.
  Value();
  Kind kind = Kind::kNull;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t unsigned_integer = 0;
  std::string text;  // string content, or the literal of a number
  std::vector<Value> items;
  std::vector<Member> members;  // in input order, duplicates kept

  // "string", "number", "object"...: the words decoding errors use.
  std::string_view KindName() const;
};

// One member of an object. Not a std::pair: naming a pair of Value inside Value makes some
// standard libraries check Value's default constructor before Value is complete.
struct Member {
  std::string first;  // the key
  Value second;
};

// Parses one JSON text; white space around it is allowed, anything else after it is an error.
// Bytes that are not valid UTF-8 are read as U+FFFD first, as the host's decoder does.
Result<Value> Parse(std::string_view text);

// Binds the members of a JSON object to record fields. A key selects the field whose name equals
// it exactly, else one whose name equals it ignoring ASCII letter case; unknown keys are ignored,
// JSON null leaves a field as it was, and a later duplicate overwrites an earlier one.
class Fields {
 public:
  explicit Fields(std::string_view type_name) : type_(type_name) {}
  Fields(const Fields&) = delete;
  Fields& operator=(const Fields&) = delete;
  Fields& String(std::string name, std::string* dst);
  Fields& Int(std::string name, int64_t* dst);
  Fields& Bool(std::string name, bool* dst);
  // Any other value: `decode` gets the member's value (never null).
  Fields& Custom(std::string name, std::function<Error(const Value&)> decode);

  // Decodes an object into the fields. Null decodes to nothing. A member of the wrong type does not
  // stop the others from being decoded; the first such error is returned at the end.
  Error Decode(const Value& v) const;

 private:
  struct Field {
    std::string name;
    std::function<Error(const Value&)> set;
  };
  Error TypeError(const Value& v, const std::string& field, std::string_view want) const;
  std::string type_;
  std::vector<Field> fields_;
};

// Appends s as a JSON string.
void AppendString(std::string& out, std::string_view s);

// s with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

}  // namespace dovrel::plugins::whatsapp::sidecar::json
