#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>

#include "orvane/binary/codec.hpp"
#include "orvane/binary/token/token.hpp"

namespace orvane::binary {

static_assert(std::endian::native == std::endian::little, "the packer's word loads assume little endian");

const base::Error ErrInvalidType = base::NewError("unsupported payload type");
const base::Error ErrInvalidJIDType = base::NewError("invalid JID type");
const base::Error ErrInvalidNode = base::NewError("invalid node");
const base::Error ErrInvalidToken = base::NewError("invalid token with tag");
const base::Error ErrNonStringKey = base::NewError("non-string key");
const base::Error ErrEOF = base::NewError("EOF");

namespace {

constexpr size_t kMaxByteLength = 2147483647;  // 2^31 - 1

const Text kTrue("true");
// A node with this tag is written as an empty list.
const Text kZeroTag("0");
const Text kFalse("false");

// Per byte: its code in the packed alphabet, 0xFF for a byte outside it. Nibbles: "0"-"9" are
// 0-9, "-" 10, "." 11; hex: "0"-"9" are 0-9 and "A"-"F" 10-15.
constexpr std::array<uint8_t, 256> BuildPackCodes(bool hex) {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = 0xFF;
  for (int c = '0'; c <= '9'; c++) t[c] = static_cast<uint8_t>(c - '0');
  if (hex) {
    for (int c = 'A'; c <= 'F'; c++) t[c] = static_cast<uint8_t>(c - 'A' + 10);
  } else {
    t['-'] = 10;
    t['.'] = 11;
  }
  return t;
}
constexpr std::array<uint8_t, 256> kNibbleCodes = BuildPackCodes(false);
constexpr std::array<uint8_t, 256> kHexCodes = BuildPackCodes(true);

// Equality of short texts without a call: server names are compared for every address.
inline bool SameText(std::string_view a, std::string_view b) {
  size_t n = a.size();
  if (n != b.size()) return false;
  if (n < 8 || n > 16) return a == b;
  uint64_t a0, a1, b0, b1;
  std::memcpy(&a0, a.data(), 8);
  std::memcpy(&a1, a.data() + n - 8, 8);
  std::memcpy(&b0, b.data(), 8);
  std::memcpy(&b1, b.data() + n - 8, 8);
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// Small numbers as they are written: device numbers, key indexes, counts and versions are set as
// integers, and their text would otherwise be made and looked up in the dictionary every time.
struct SmallNumber {
  uint8_t len = 0;
  char bytes[7] = {};
};
const std::array<SmallNumber, 1024> kSmallNumbers = [] {
  std::array<SmallNumber, 1024> table;
  for (size_t i = 0; i < table.size(); i++) {
    SmallNumber& out = table[i];
    const std::string text = std::to_string(i);
    const int code = token::TokenCode(text);
    if (code >= 0 && code < 256) {
      out.bytes[out.len++] = static_cast<char>(code);
    } else if (code >= 256) {
      out.bytes[out.len++] = static_cast<char>(token::Dictionary0 + (code >> 8) - 1);
      out.bytes[out.len++] = static_cast<char>(code & 0xFF);
    } else {
      // Digits pack as nibbles, two to a byte; an odd count is flagged and ends with a filler.
      const size_t n = text.size();
      out.bytes[out.len++] = static_cast<char>(token::Nibble8);
      out.bytes[out.len++] = static_cast<char>((n + 1) / 2 | (n % 2 == 1 ? 0x80 : 0));
      for (size_t d = 0; d < n; d += 2) {
        const int hi = text[d] - '0', lo = d + 1 < n ? text[d + 1] - '0' : 15;
        out.bytes[out.len++] = static_cast<char>(hi << 4 | lo);
      }
    }
  }
  return table;
}();

// The encoder's working buffer: one per thread, kept between calls, so that encoding neither
// allocates nor zero-fills as it goes. The result is copied out once, at its exact size.
struct Scratch {
  std::unique_ptr<char[]> data;
  size_t cap = 0;
};
thread_local Scratch tls_scratch;
// A buffer grown past this by an unusually large stanza is given back after use.
constexpr size_t kScratchKeep = size_t{1} << 20;

// Writes into the scratch buffer through a cursor, so single bytes are plain stores. Encoding
// errors are programming errors of the caller and rare: the first one is kept and reported at
// the end instead of being checked after every write.
class Encoder {
 public:
  Encoder()
      : scratch_(tls_scratch),
        begin_(scratch_.data.get()),
        cur_(begin_),
        end_(begin_ + scratch_.cap) {}
  ~Encoder() {
    if (scratch_.cap > kScratchKeep) scratch_ = Scratch{};
  }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Appends the encoded node to out, or nothing on error.
  base::Error Finish(const Node& n, std::string& out) {
    WriteNode(n);
    if (err_) return err_;
    out.append(begin_, static_cast<size_t>(cur_ - begin_));
    return nullptr;
  }

 private:
  void Fail(base::Error err) {
    if (!err_) err_ = std::move(err);
  }

  void WriteNode(const Node& n) {
    if (WriteHead(n)) WriteContent(n.Content);
  }

  // The list header, tag and attributes; whether the content is still to be written. Inlined in
  // the children loop, so a leaf costs no call.
  [[gnu::always_inline]] bool WriteHead(const Node& n) {
    // Past an error the output is dropped, so the walk simply goes on.
    if (n.Tag.Code() == kZeroTag.Code()) {
      Byte(token::List8);
      Byte(token::ListEmpty);
      return false;
    }
    bool has_content = !n.Content.IsAbsent();
    if (1 + 2 * n.Attrs.size() + (has_content ? 1 : 0) >= 256) {
      WriteLargeNode(n);
      return false;
    }
    // Room for the header and every dictionary word of the node (two bytes at most each) is
    // made once, so words are written without checks; whatever else is written checks for
    // itself and restores that room after it.
    Reserve();
    // The cursor is kept in a local while words are written: stores through a char pointer may
    // alias anything, which would otherwise send the member to memory after every byte.
    char* p = cur_;
    // The list size is one byte whatever attributes are left out, so it is filled in after them
    // instead of counting them first.
    p[0] = static_cast<char>(token::List8);
    size_t size_at = static_cast<size_t>(p + 1 - begin_);
    p += 2;
    size_t size = has_content ? 2 : 1;
    PutText(p, n.Tag);
    for (const auto& [k, v] : n.Attrs) {
      // Texts first: nearly every attribute is one.
      if (const Text* t = v.Get<Text>()) {
        if (t->empty()) continue;
        PutText(p, k);
        PutText(p, *t);
      } else if (const types::JID* j = v.Get<types::JID>()) {
        PutText(p, k);
        cur_ = p;
        WriteJID(*j);
        Reserve();
        p = cur_;
      } else if (const SmallNumber* small = SmallNumberOf(v)) {
        PutText(p, k);
        // A number may take more than the two bytes a word leaves room for.
        cur_ = p;
        Reserve();
        p = cur_;
        PutSmallNumber(p, *small);
      } else {
        if (v.IsAbsent()) continue;
        PutText(p, k);
        cur_ = p;
        Write(v);
        Reserve();
        p = cur_;
      }
      size += 2;
    }
    cur_ = p;
    begin_[size_at] = static_cast<char>(size);
    return has_content;
  }

  // The header and words of a node with up to 127 attributes.
  static constexpr size_t kHeadRoom = 2 + 2 + 127 * 4;
  void Reserve() {
    if (static_cast<size_t>(end_ - cur_) < kHeadRoom) Grow(kHeadRoom);
  }
  // A text at p, where Reserve made room for its word.
  void PutText(char*& p, const Text& t) {
    int code = t.Code();
    if (code < 0) {
      cur_ = p;
      WriteRaw(t.view());
      Reserve();
      p = cur_;
    } else if (code < 256) {
      *p++ = static_cast<char>(code);
    } else {
      p[0] = static_cast<char>(token::Dictionary0 + (code >> 8) - 1);
      p[1] = static_cast<char>(code & 0xFF);
      p += 2;
    }
  }

  // Child lists and byte strings directly, the rest through the general path.
  void WriteContent(const Value& content) {
    if (const Nodes* children = content.Get<Nodes>()) {
      WriteListStart(children->size());
      for (const Node& child : *children) {
        if (WriteHead(child)) WriteContent(child.Content);
      }
    } else if (const Bytes* bytes = content.Get<Bytes>()) {
      WriteBytes(bytes->view());
    } else {
      Write(content);
    }
  }

  // A node with over 127 attributes: counted first, for the two-byte list size.
  [[gnu::noinline]] void WriteLargeNode(const Node& n) {
    size_t attrs = 0;
    for (const auto& [k, v] : n.Attrs) {
      if (Kept(v)) attrs++;
    }
    bool has_content = !n.Content.IsAbsent();
    WriteListStart(1 + 2 * attrs + (has_content ? 1 : 0));
    WriteText(n.Tag);
    for (const auto& [k, v] : n.Attrs) {
      if (!Kept(v)) continue;
      WriteText(k);
      Write(v);
    }
    if (has_content) Write(n.Content);
  }

  // Absent values and empty texts are left out of the attribute list.
  static bool Kept(const Value& v) {
    if (v.IsAbsent()) return false;
    const Text* s = v.Get<Text>();
    return s == nullptr || !s->empty();
  }

  char* Room(size_t n) {
    if (static_cast<size_t>(end_ - cur_) < n) Grow(n);
    char* p = cur_;
    cur_ += n;
    return p;
  }
  // Out of line: the common path of Room is one compare.
  [[gnu::noinline]] void Grow(size_t n) {
    size_t len = static_cast<size_t>(cur_ - begin_);
    size_t cap = std::max({scratch_.cap * 2, len + n, size_t{16} << 10});
    auto fresh = std::make_unique<char[]>(cap);
    if (len > 0) std::memcpy(fresh.get(), begin_, len);
    scratch_.data = std::move(fresh);
    scratch_.cap = cap;
    begin_ = scratch_.data.get();
    cur_ = begin_ + len;
    end_ = begin_ + cap;
  }
  void Byte(uint8_t b) { *Room(1) = static_cast<char>(b); }
  void Raw(std::string_view data) {
    if (!data.empty()) std::memcpy(Room(data.size()), data.data(), data.size());
  }

  void WriteListStart(size_t size) {
    if (size == 0) {
      Byte(token::ListEmpty);
    } else if (size < 256) {
      char* p = Room(2);
      p[0] = static_cast<char>(token::List8);
      p[1] = static_cast<char>(size);
    } else if (size <= 65535) {
      char* p = Room(3);
      p[0] = static_cast<char>(token::List16);
      p[1] = static_cast<char>(size >> 8);
      p[2] = static_cast<char>(size);
    } else {
      // Writing the low 16 bits would silently corrupt the stanza.
      Fail(base::Errorf("list too large to encode: {}", size));
    }
  }

  void Write(const Value& v) {
    struct Visitor {
      Encoder& e;
      void operator()(const std::monostate&) const { e.Byte(token::ListEmpty); }
      void operator()(const Text& s) const { e.WriteText(s); }
      void operator()(const types::JID& j) const { e.WriteJID(j); }
      void operator()(const int64_t& i) const { e.WriteNumber(i); }
      void operator()(const uint64_t& u) const { e.WriteNumber(u); }
      void operator()(const bool& b) const { e.WriteText(b ? kTrue : kFalse); }
      void operator()(const Bytes& b) const { e.WriteBytes(b.view()); }
      void operator()(const Nodes& nodes) const {
        e.WriteListStart(nodes.size());
        for (const Node& n : nodes) e.WriteNode(n);
      }
    };
    v.Visit(Visitor{*this});
  }

  // The table's entry for an integer value it holds, else null.
  static const SmallNumber* SmallNumberOf(const Value& v) {
    if (const int64_t* i = v.Get<int64_t>()) {
      const auto n = static_cast<uint64_t>(*i);
      return *i >= 0 && n < kSmallNumbers.size() ? &kSmallNumbers[n] : nullptr;
    }
    if (const uint64_t* u = v.Get<uint64_t>())
      return *u < kSmallNumbers.size() ? &kSmallNumbers[*u] : nullptr;
    return nullptr;
  }
  // Copies the whole entry, a fixed size, whatever its length: p must have that much room.
  static void PutSmallNumber(char*& p, const SmallNumber& small) {
    std::memcpy(p, small.bytes, sizeof small.bytes);
    p += small.len;
  }

  template <class Int>
  void WriteNumber(Int v) {
    if (v >= 0 && static_cast<uint64_t>(v) < kSmallNumbers.size()) {
      if (static_cast<size_t>(end_ - cur_) < sizeof(SmallNumber::bytes)) Grow(sizeof(SmallNumber::bytes));
      PutSmallNumber(cur_, kSmallNumbers[static_cast<size_t>(v)]);
      return;
    }
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    WriteString(std::string_view(buf, static_cast<size_t>(end - buf)));
  }

  void WriteBytes(std::string_view data) {
    size_t len = data.size();
    if (len >= kMaxByteLength) {
      Fail(base::Errorf("length is too large: {}", len));
      return;
    }
    if (len < 256) {
      char* p = Room(2);
      p[0] = static_cast<char>(token::Binary8);
      p[1] = static_cast<char>(len);
    } else if (len < (size_t{1} << 20)) {
      char* p = Room(4);
      p[0] = static_cast<char>(token::Binary20);
      p[1] = static_cast<char>((len >> 16) & 0x0F);
      p[2] = static_cast<char>(len >> 8);
      p[3] = static_cast<char>(len);
    } else {
      char* p = Room(5);
      p[0] = static_cast<char>(token::Binary32);
      p[1] = static_cast<char>(len >> 24);
      p[2] = static_cast<char>(len >> 16);
      p[3] = static_cast<char>(len >> 8);
      p[4] = static_cast<char>(len);
    }
    Raw(data);
  }

  // A text knows its dictionary code already.
  void WriteText(const Text& t) {
    int code = t.Code();
    if (code >= 0) return WriteCode(code);
    WriteRaw(t.view());
  }
  // A text with no known code: a long packable text cannot be a word, so it is packed at once;
  // anything else is looked up.
  void WriteString(std::string_view s) {
    bool long_text = s.size() > token::LongestPackableWord;
    if (long_text && TryPack(s)) return;
    int code = token::TokenCode(s);
    if (code >= 0) return WriteCode(code);
    // A long text was tried for packing already.
    if (long_text) return WriteBytes(s);
    WriteRaw(s);
  }

  void WriteCode(int code) {
    if (code < 256) return Byte(static_cast<uint8_t>(code));
    char* p = Room(2);
    p[0] = static_cast<char>(token::Dictionary0 + (code >> 8) - 1);
    p[1] = static_cast<char>(code & 0xFF);
  }

  // A text that is no dictionary word: packed when its characters allow, else a byte string.
  [[gnu::noinline]] void WriteRaw(std::string_view s) {
    if (!TryPack(s)) WriteBytes(s);
  }

  // Packs s when it is short enough and all its characters belong to one alphabet.
  bool TryPack(std::string_view s) {
    if (s.size() > token::PackedMax) return false;
    // Numbers are by far the most common packed texts: packed as nibbles in one pass, which is
    // taken back when a character falls outside.
    size_t start = static_cast<size_t>(cur_ - begin_);
    if (Pack<false>(token::Nibble8, s)) return true;
    cur_ = begin_ + start;
    if (Pack<true>(token::Hex8, s)) return true;
    cur_ = begin_ + start;
    return false;
  }

  // Two characters per byte, first in the high nibble; an odd count sets bit 7 of the count byte
  // and fills the last low nibble with 15. False when a character is outside the alphabet (what
  // was written is then garbage for the caller to drop).
  template <bool Hex>
  bool Pack(uint8_t tag, std::string_view s) {
    const std::array<uint8_t, 256>& codes = Hex ? kHexCodes : kNibbleCodes;
    size_t n = s.size();
    size_t bytes = (n + 1) / 2;
    char* p = Room(2 + bytes);
    *p++ = static_cast<char>(tag);
    *p++ = static_cast<char>(bytes | (n % 2 == 1 ? 0x80 : 0));
    unsigned bad = 0;
    size_t i = 0;
    if constexpr (!Hex) {
      // Eight digits at a time: numbers are most of what is packed.
      for (; i + 8 <= n; i += 8) {
        uint64_t x;
        std::memcpy(&x, s.data() + i, 8);
        uint64_t low = x & 0x0F0F0F0F0F0F0F0FULL;
        bool digits = (x & 0xF0F0F0F0F0F0F0F0ULL) == 0x3030303030303030ULL &&
                      ((low + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) == 0;
        if (!digits) break;
        // Each even byte takes its digit high and the next byte's digit low; then the even
        // bytes are gathered into four.
        uint64_t w = ((low << 4) | (low >> 8)) & 0x00FF00FF00FF00FFULL;
        w = (w | (w >> 8)) & 0x0000FFFF0000FFFFULL;
        w = (w | (w >> 16)) & 0x00000000FFFFFFFFULL;
        auto four = static_cast<uint32_t>(w);
        std::memcpy(p, &four, 4);
        p += 4;
      }
    }
    for (; i + 1 < n; i += 2) {
      uint8_t hi = codes[static_cast<uint8_t>(s[i])], lo = codes[static_cast<uint8_t>(s[i + 1])];
      bad |= hi | lo;
      *p++ = static_cast<char>(hi << 4 | (lo & 0x0F));
    }
    if (n % 2 == 1) {
      uint8_t hi = codes[static_cast<uint8_t>(s[n - 1])];
      bad |= hi;
      *p = static_cast<char>(hi << 4 | 15);
    }
    return (bad & 0xF0) == 0;
  }

  void WriteJID(const types::JID& j) {
    using namespace types;
    std::string_view server = j.Server;
    // The common address first: a user or server on the phone-number server, as a pair.
    if (j.Device == 0 && !j.User.empty() && SameText(server, PhoneNumberServer)) {
      Byte(token::JIDPair);
      WriteString(j.User);
      return WriteServer(server);
    }
    bool device_form = (j.Device != 0 && (SameText(server, PhoneNumberServer) || SameText(server, LIDServer))) ||
                       SameText(server, HostedPhoneServer) || SameText(server, HostedLIDUserServer);
    if (device_form) {
      char* p = Room(3);
      p[0] = static_cast<char>(token::ADJID);
      p[1] = static_cast<char>(j.ActualAgent());
      p[2] = static_cast<char>(j.Device);
      WriteString(j.User);
      return;
    }
    if (SameText(server, MessengerUserServer)) {
      Byte(token::FBJID);
      WriteString(j.User);
      Uint16(j.Device);
      WriteServer(j.Server);
      return;
    }
    if (SameText(server, InteropUserServer)) {
      Byte(token::InteropJID);
      WriteString(j.User);
      Uint16(j.Device);
      Uint16(j.Integrator);
      WriteServer(j.Server);
      return;
    }
    Byte(token::JIDPair);
    if (j.User.empty()) {
      Byte(token::ListEmpty);
    } else {
      WriteString(j.User);
    }
    WriteServer(j.Server);
  }

  // Server names are dictionary words or plain names, never packable numbers. A stanza's
  // addresses mostly share one server, so the last one's code is kept.
  void WriteServer(std::string_view s) {
    if (!SameText(s, last_server_)) {
      last_server_ = s;
      last_server_code_ = token::TokenCode(s);
    }
    if (last_server_code_ >= 0) return WriteCode(last_server_code_);
    WriteRaw(s);
  }

  void Uint16(uint16_t v) {
    char* p = Room(2);
    p[0] = static_cast<char>(v >> 8);
    p[1] = static_cast<char>(v);
  }

  // Valid for the encoder's one call: the node, and so the server name, outlives it.
  std::string_view last_server_;
  int last_server_code_ = -1;
  Scratch& scratch_;
  // The start of the buffer, the next byte to write and the end of the room.
  char* begin_;
  char* cur_;
  char* end_;
  base::Error err_;
};

}  // namespace

base::Error AppendNode(std::string& out, const Node& node) { return Encoder().Finish(node, out); }

base::Result<std::string> Marshal(const Node& node) {
  std::string out(1, '\0');
  ORV_CHECK(AppendNode(out, node));
  return out;
}

}  // namespace orvane::binary
