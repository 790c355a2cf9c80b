// The JSON form of a node, for tools and tests: {"Tag": ..., "Attrs": {...}, "Content": ...}
// with member names matched without regard to case.
#pragma once

#include <string_view>

#include "orvane/binary/node.hpp"
#include "orvane/util/base/result.hpp"

namespace orvane::binary {

// Attribute numbers become signed 64-bit integers (booleans stay booleans); texts that parse as a
// JID on the phone-number, channel, group or broadcast server become JIDs. Content must be an
// array of nodes or a base64 string ("node content must be an array of nodes or a base64
// string"); a missing or null content is no content.
base::Result<Node> NodeFromJSON(std::string_view json);

}  // namespace orvane::binary
