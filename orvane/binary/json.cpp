#include "orvane/binary/json.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

#include "orvane/util/base/gofmt.hpp"

namespace orvane::binary {
namespace {

using nlohmann::json;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; line breaks are skipped.
base::Result<std::string> DecodeBase64(std::string_view in) {
  std::string clean;
  clean.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') clean += c;
  }
  auto fail = [](size_t at) {
    return base::Errorf("illegal base64 data at input byte {}", at);
  };
  if (clean.size() % 4 != 0) return fail(clean.size() - clean.size() % 4);
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      char c = clean[i + k];
      bool last_quad = i + 4 == clean.size();
      if (c == '=' && last_quad && k >= 2) {
        if (k == 2 && clean[i + 3] != '=') return fail(i + 2);
        v[k] = 0;
        pad++;
        continue;
      }
      if (pad > 0) return fail(i + k);
      v[k] = Base64Value(c);
      if (v[k] < 0) return fail(i + k);
    }
    uint32_t n = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>(n >> 8);
    if (pad < 1) out += static_cast<char>(n);
  }
  return out;
}

bool IsJIDAttrServer(std::string_view server) {
  return server == types::PhoneNumberServer || server == types::ChannelServer ||
         server == types::GroupChatServer || server == types::BroadcastListServer;
}

base::Result<Value> AttrFromJSON(const std::string& key, const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return Value();
    case json::value_t::boolean:
      return Value(v.get<bool>());
    case json::value_t::number_integer:
      return Value(v.get<int64_t>());
    case json::value_t::number_unsigned: {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(INT64_MAX)) {
        return base::Errorf("attribute {}: number {} does not fit a signed 64-bit integer",
                            base::Quote(key), u);
      }
      return Value(static_cast<int64_t>(u));
    }
    case json::value_t::number_float: {
      double d = v.get<double>();
      if (!(std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18)) {
        return base::Errorf("attribute {}: number {} is not an integer", base::Quote(key), d);
      }
      return Value(static_cast<int64_t>(d));
    }
    case json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      auto jid = types::ParseJID(s);
      if (jid.ok() && IsJIDAttrServer(jid->Server)) return Value(std::move(jid).value());
      return Value(s);
    }
    default:
      return base::Errorf("attribute {}: unsupported JSON value type {}", base::Quote(key),
                          v.type_name());
  }
}

base::Result<Node> NodeFromValue(const json& j, int depth) {
  if (depth > 256) return base::NewError("node nesting too deep");
  if (!j.is_object()) return base::Errorf("node must be a JSON object, got {}", j.type_name());
  const json* tag = nullptr;
  const json* attrs = nullptr;
  const json* content = nullptr;
  bool tag_exact = false, attrs_exact = false, content_exact = false;
  // An exact member name wins over one that matches only without regard to case.
  auto pick = [](const std::string& key, const json& value, std::string_view name,
                 const json*& slot, bool& exact) {
    if (key == name) {
      slot = &value;
      exact = true;
    } else if (!exact && EqualFold(key, name)) {
      slot = &value;
    }
  };
  for (const auto& [key, value] : j.items()) {
    pick(key, value, "Tag", tag, tag_exact);
    pick(key, value, "Attrs", attrs, attrs_exact);
    pick(key, value, "Content", content, content_exact);
  }

  Node node;
  if (tag == nullptr || !tag->is_string()) return base::NewError("node tag must be a string");
  node.Tag = tag->get<std::string>();
  if (attrs != nullptr && !attrs->is_null()) {
    if (!attrs->is_object()) return base::NewError("node attributes must be an object");
    for (const auto& [key, value] : attrs->items()) {
      ORV_TRY(Value v, AttrFromJSON(key, value));
      node.Attrs.Set(key, std::move(v));
    }
  }
  if (content != nullptr && !content->is_null()) {
    if (content->is_array()) {
      Nodes children;
      children.reserve(content->size());
      for (const auto& child : *content) {
        ORV_TRY(Node c, NodeFromValue(child, depth + 1));
        children.push_back(std::move(c));
      }
      node.Content = Value(std::move(children));
    } else if (content->is_string()) {
      ORV_TRY(std::string bytes, DecodeBase64(content->get_ref<const std::string&>()));
      node.Content = Value(Bytes(std::move(bytes)));
    } else {
      return base::NewError("node content must be an array of nodes or a base64 string");
    }
  }
  return node;
}

}  // namespace

base::Result<Node> NodeFromJSON(std::string_view text) {
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::NewError("invalid JSON");
  return NodeFromValue(j, 0);
}

}  // namespace orvane::binary
