#include "dovrel/plugins/whatsapp/sidecar/json.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <limits>

#include "orvane/util/base/gofmt.hpp"

namespace dovrel::plugins::whatsapp::sidecar::json {

Value::Value() = default;

namespace {

using orvane::base::NewError;

// Deeper nesting is refused so that freeing a parsed tree cannot exhaust the stack.
constexpr size_t kMaxDepth = 10000;

class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  Value root;
  std::string error;

  bool null() override { return Add(Value{}); }
  bool boolean(bool v) override {
    Value x;
    x.kind = Value::Kind::kBool;
    x.boolean = v;
    return Add(std::move(x));
  }
  bool number_integer(number_integer_t v) override {
    Value x;
    x.kind = Value::Kind::kInt;
    x.integer = v;
    x.text = std::to_string(v);
    return Add(std::move(x));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Value x;
    x.kind = Value::Kind::kUint;
    x.unsigned_integer = v;
    x.text = std::to_string(v);
    return Add(std::move(x));
  }
  bool number_float(number_float_t, const string_t& literal) override {
    Value x;
    x.kind = Value::Kind::kFloat;
    x.text = literal;
    return Add(std::move(x));
  }
  bool string(string_t& v) override {
    Value x;
    x.kind = Value::Kind::kString;
    x.text = std::move(v);
    return Add(std::move(x));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Open(Value::Kind::kObject); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return Open(Value::Kind::kArray); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto p = what.find("] "); !what.empty() && what[0] == '[' && p != std::string::npos) {
      what = what.substr(p + 2);
    }
    error = "invalid JSON: " + what;
    return false;
  }

 private:
  Value* Add(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Value* top = stack_.back();
    if (top->kind == Value::Kind::kArray) {
      top->items.push_back(std::move(v));
      return &top->items.back();
    }
    top->members.push_back({std::move(key_), std::move(v)});
    return &top->members.back().second;
  }
  bool Open(Value::Kind kind) {
    if (stack_.size() >= kMaxDepth) {
      error = "invalid JSON: exceeded max depth";
      return false;
    }
    Value v;
    v.kind = kind;
    stack_.push_back(Add(std::move(v)));
    return true;
  }

  std::vector<Value*> stack_;
  std::string key_;
};

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string_view Value::KindName() const {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kFloat: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

Result<Value> Parse(std::string_view text) {
  // The library would skip a byte order mark; the host's protocol has none.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    return NewError("invalid JSON: invalid character at the beginning of value");
  }
  const std::string valid = ToValidUTF8(text);
  if (valid.find_first_not_of(" \t\r\n") == std::string::npos) {
    return NewError("unexpected end of JSON input");
  }
  Builder b;
  const bool ok = nlohmann::json::sax_parse(valid, &b, nlohmann::json::input_format_t::json, true);
  if (!ok) return NewError(b.error.empty() ? "invalid JSON" : b.error);
  return std::move(b.root);
}

Fields& Fields::String(std::string name, std::string* dst) {
  std::string n = name;
  fields_.push_back({std::move(name), [this, n, dst](const Value& v) -> Error {
                       if (v.kind != Value::Kind::kString) return TypeError(v, n, "string");
                       *dst = v.text;
                       return nullptr;
                     }});
  return *this;
}

Fields& Fields::Int(std::string name, int64_t* dst) {
  std::string n = name;
  fields_.push_back({std::move(name), [this, n, dst](const Value& v) -> Error {
                       if (v.kind == Value::Kind::kInt) {
                         *dst = v.integer;
                       } else if (v.kind == Value::Kind::kUint &&
                                  v.unsigned_integer <= uint64_t(std::numeric_limits<int64_t>::max())) {
                         *dst = int64_t(v.unsigned_integer);
                       } else {
                         return TypeError(v, n, "int64");
                       }
                       return nullptr;
                     }});
  return *this;
}

Fields& Fields::Bool(std::string name, bool* dst) {
  std::string n = name;
  fields_.push_back({std::move(name), [this, n, dst](const Value& v) -> Error {
                       if (v.kind != Value::Kind::kBool) return TypeError(v, n, "bool");
                       *dst = v.boolean;
                       return nullptr;
                     }});
  return *this;
}

Fields& Fields::Custom(std::string name, std::function<Error(const Value&)> decode) {
  fields_.push_back({std::move(name), std::move(decode)});
  return *this;
}

Error Fields::TypeError(const Value& v, const std::string& field, std::string_view want) const {
  std::string what(v.KindName());
  if (v.kind == Value::Kind::kInt || v.kind == Value::Kind::kUint || v.kind == Value::Kind::kFloat) {
    what += " " + v.text;
  }
  return NewError(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", what, type_, field, want));
}

Error Fields::Decode(const Value& v) const {
  if (v.kind == Value::Kind::kNull) return nullptr;
  if (v.kind != Value::Kind::kObject) {
    return NewError(fmt::format("json: cannot unmarshal {} into value of type {}", v.KindName(), type_));
  }
  Error first;
  for (const auto& [key, value] : v.members) {
    const Field* match = nullptr;
    for (const auto& f : fields_) {
      if (f.name == key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const auto& f : fields_) {
        if (EqualFoldASCII(f.name, key)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr || value.kind == Value::Kind::kNull) continue;
    if (Error e = match->set(value); e && !first) first = e;
  }
  return first;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = orvane::base::DecodeRune(s, i);
    if (r < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += char(c);
          }
      }
      i++;
      continue;
    }
    auto [r, n] = orvane::base::DecodeRune(s, i);
    if (r < 0) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

}  // namespace dovrel::plugins::whatsapp::sidecar::json
