#include "tools/wa_node.hpp"

#include <istream>
#include <iterator>
#include <ostream>

#include "orvane/binary/codec.hpp"
#include "orvane/binary/json.hpp"
#include "orvane/binary/token/token.hpp"
#include "orvane/util/base/gofmt.hpp"
#include "orvane/util/base/result.hpp"

namespace orvane::tools {
namespace {

constexpr const char* kUsage =
    "usage: wa-node decode   < hex of a stanza (with or without the frame's flag byte)\n"
    "       wa-node encode   < JSON form of a node ({\"Tag\":..., \"Attrs\":{...}, "
    "\"Content\":[...] or base64})\n";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hex digits, with any white space between them ignored.
base::Result<std::string> ParseHex(std::string_view text) {
  std::string out;
  int high = -1;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    int v = HexDigit(c);
    if (v < 0) return base::Errorf("invalid hex character {} at offset {}", base::Quote(std::string(1, c)), i);
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) return base::NewError("odd number of hex digits");
  return out;
}

std::string ToHex(std::string_view data) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

int Decode(std::istream& in, std::ostream& out, std::ostream& err) {
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto raw = ParseHex(text);
  if (!raw.ok()) {
    err << "wa-node: " << raw.error().Message() << "\n";
    return 1;
  }
  if (raw->empty()) {
    err << "wa-node: no input\n";
    return 1;
  }
  binary::Bytes data(std::move(raw).value());
  // A node starts with a list tag; anything else is the frame's flag byte.
  if (data[0] != binary::token::List8 && data[0] != binary::token::List16) {
    auto body = binary::Unpack(data);
    if (!body.ok()) {
      err << "wa-node: failed to unpack frame: " << body.error().Message() << "\n";
      return 1;
    }
    data = std::move(body).value();
  }
  binary::Node node;
  base::Error decode_err = binary::Unmarshal(data, &node);
  if (!node.Tag.empty()) {
    binary::IndentXML = true;
    out << node.String() << "\n";
  }
  if (decode_err) {
    err << "wa-node: failed to decode node: " << decode_err.Message() << "\n";
    return 1;
  }
  return 0;
}

int Encode(std::istream& in, std::ostream& out, std::ostream& err) {
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto node = binary::NodeFromJSON(text);
  if (!node.ok()) {
    err << "wa-node: failed to read node: " << node.error().Message() << "\n";
    return 1;
  }
  std::string encoded;
  if (base::Error e = binary::AppendNode(encoded, *node)) {
    err << "wa-node: failed to encode node: " << e.Message() << "\n";
    return 1;
  }
  out << ToHex(encoded) << "\n";
  return 0;
}

}  // namespace

int RunWaNode(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
              std::ostream& err) {
  if (args.size() == 1 && args[0] == "decode") return Decode(in, out, err);
  if (args.size() == 1 && args[0] == "encode") return Encode(in, out, err);
  err << kUsage;
  return 2;
}

}  // namespace orvane::tools
