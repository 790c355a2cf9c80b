// The binary stanza codec: Marshal (node -> frame plaintext), Unpack (frame -> node bytes) and
// Unmarshal (node bytes -> node).
//
// All three are pure functions over byte strings. Decoding never trusts its input: any
// malformed, truncated or oversized input gives an error, never a crash or an unbounded
// allocation.
#pragma once

#include <string>

#include "orvane/binary/node.hpp"
#include "orvane/util/base/result.hpp"

namespace orvane::binary {

// "unsupported payload type"
extern const base::Error ErrInvalidType;
// "invalid JID type"
extern const base::Error ErrInvalidJIDType;
// "invalid node"
extern const base::Error ErrInvalidNode;
// "invalid token with tag"
extern const base::Error ErrInvalidToken;
// "non-string key"
extern const base::Error ErrNonStringKey;
// "EOF": the input ended inside a node.
extern const base::Error ErrEOF;

// Deepest nesting of values (node lists, addresses) the decoder accepts: "values nested deeper
// than %d at position %d". Real stanzas stay far below it; the bound keeps a hostile frame from
// exhausting the stack.
inline constexpr int MaxNodeDepth = 256;
// Largest size a compressed frame may inflate to.
inline constexpr size_t MaxUnpackedSize = 64 << 20;
// Default budget of one decode: every node and every attribute takes one from it. Each takes
// only two bytes of input but well over a hundred bytes of tree, so a small compressed frame
// that inflates to the size bound above could otherwise unfold into gigabytes. The largest real
// stanzas (group and device lists) hold tens of thousands.
inline constexpr size_t MaxStanzaNodes = 1'000'000;
// "too many nodes in stanza": the decode ran out of its budget.
extern const base::Error ErrTooManyNodes;

// The frame plaintext: flag byte 0 (not compressed), then the encoded node. Errors are
// programming errors of the caller: "list too large to encode: %d", "length is too large: %d".
base::Result<std::string> Marshal(const Node& node);
// Appends the encoded node (without flag byte) to out.
base::Error AppendNode(std::string& out, const Node& node);

// Removes the flag byte; when its bit value 2 is set the rest is a zlib stream and is inflated,
// otherwise the rest is returned as a slice of frame (no copy). Errors: "failed to create zlib
// reader: ...", "zlib: invalid checksum", "flate: corrupt input", "unexpected EOF", "frame is
// empty", "decompressed frame is larger than %d bytes".
base::Result<Bytes> Unpack(const Bytes& frame);

// Decodes exactly one node from data. Byte-string content refers into data's buffer. Bytes left
// after the node fail with "%d leftover bytes after decoding"; that overload gives the node too.
// More than maxNodes nodes and attributes together fail with "too many nodes in stanza: more than
// %d at position %d" (ErrTooManyNodes).
base::Result<Node> Unmarshal(const Bytes& data, size_t maxNodes = MaxStanzaNodes);
base::Error Unmarshal(const Bytes& data, Node* out, size_t maxNodes = MaxStanzaNodes);

}  // namespace orvane::binary
