// Feeds arbitrary frames through Unpack and Unmarshal and checks that whatever decodes also
// encodes, and that encoding and decoding agree from then on.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "orvane/binary/codec.hpp"

namespace {

using orvane::binary::Bytes;
using orvane::binary::Node;
using orvane::binary::Nodes;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

// A tag of "0" is written as an empty list, which does not decode again; nodes holding one are
// the only ones whose encoding may fail to decode.
bool HasZeroTag(const Node& n) {
  if (n.Tag == "0") return true;
  for (const Node& child : n.GetChildren()) {
    if (HasZeroTag(child)) return true;
  }
  for (const auto& [k, v] : n.Attrs) {
    if (const Nodes* nodes = v.Get<Nodes>()) {
      for (const Node& child : *nodes) {
        if (HasZeroTag(child)) return true;
      }
    }
  }
  return false;
}

std::string Encode(const Node& n) {
  auto out = orvane::binary::Marshal(n);
  if (!out.ok()) Fail("decoded node does not encode", out.error().Message());
  return out->substr(1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes frame(std::string(reinterpret_cast<const char*>(data), size));
  auto body = orvane::binary::Unpack(frame);
  if (!body.ok()) return 0;
  Node first;
  if (orvane::binary::Unmarshal(*body, &first) && first.Tag.empty()) return 0;

  orvane::binary::IndentXML = (size % 2) == 1;
  (void)first.String();
  orvane::binary::IndentXML = false;

  // The first round may normalise (empty lists vanish, text becomes bytes, raw agents of the
  // phone-number server are dropped); after that, encode(decode(x)) must reproduce x.
  std::string once = Encode(first);
  auto second = orvane::binary::Unmarshal(Bytes(once));
  if (!second.ok()) {
    if (HasZeroTag(first)) return 0;
    Fail("encoded node does not decode", second.error().Message());
  }
  std::string twice = Encode(*second);
  auto third = orvane::binary::Unmarshal(Bytes(twice));
  if (!third.ok()) {
    if (HasZeroTag(*second)) return 0;
    Fail("re-encoded node does not decode", third.error().Message());
  }
  if (Encode(*third) != twice) Fail("encoding is not stable", third->String());
  return 0;
}
