// wa-node: decodes and encodes stanzas of the binary format for people debugging the wire.
//
//   wa-node decode   hex of a stanza on stdin (with or without the frame's flag byte) -> XML
//   wa-node encode   JSON form of a node on stdin -> hex of the encoded node (no flag byte)
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace orvane::tools {

// Runs the tool with its arguments (without the program name); returns the exit status: 0 on
// success, 1 on bad input, 2 on bad usage.
int RunWaNode(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
              std::ostream& err);

}  // namespace orvane::tools
