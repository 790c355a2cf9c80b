#include <fmt/format.h>

#include <charconv>
#include <cstring>

#include "orvane/binary/codec.hpp"
#include "orvane/binary/token/token.hpp"

namespace orvane::binary {

const base::Error ErrInvalidType = base::NewError("unsupported payload type");
const base::Error ErrInvalidJIDType = base::NewError("invalid JID type");
const base::Error ErrInvalidNode = base::NewError("invalid node");
const base::Error ErrInvalidToken = base::NewError("invalid token with tag");
const base::Error ErrNonStringKey = base::NewError("non-string key");
const base::Error ErrEOF = base::NewError("EOF");

namespace {

constexpr size_t kMaxByteLength = 2147483647;  // 2^31 - 1

bool IsNibbleChar(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '.'; }
bool IsHexChar(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

uint8_t NibbleCode(char c) {
  if (c == '-') return 10;
  if (c == '.') return 11;
  return static_cast<uint8_t>(c - '0');
}
uint8_t HexCode(char c) {
  return c <= '9' ? static_cast<uint8_t>(c - '0') : static_cast<uint8_t>(c - 'A' + 10);
}

// Writes into a string grown ahead of need and cut to length at the end, so single bytes are
// plain stores.
class Encoder {
 public:
  explicit Encoder(std::string& out) : out_(out), len_(out.size()) {}
  ~Encoder() { out_.resize(len_); }

  base::Error WriteNode(const Node& n) {
    if (n.Tag == "0") {
      Byte(token::List8);
      Byte(token::ListEmpty);
      return nullptr;
    }
    size_t attrs = 0;
    for (const auto& [k, v] : n.Attrs) {
      if (Kept(v)) attrs++;
    }
    bool has_content = !n.Content.IsAbsent();
    ORV_CHECK(WriteListStart(1 + 2 * attrs + (has_content ? 1 : 0)));
    ORV_CHECK(WriteString(n.Tag));
    for (const auto& [k, v] : n.Attrs) {
      if (!Kept(v)) continue;
      ORV_CHECK(WriteString(k));
      ORV_CHECK(Write(v));
    }
    if (has_content) ORV_CHECK(Write(n.Content));
    return nullptr;
  }

 private:
  // Absent values and empty texts are left out of the attribute list.
  static bool Kept(const Value& v) {
    if (v.IsAbsent()) return false;
    const std::string* s = v.Get<std::string>();
    return s == nullptr || !s->empty();
  }

  char* Room(size_t n) {
    if (out_.size() - len_ < n) out_.resize(std::max(out_.size() * 2, len_ + n + 64));
    char* p = out_.data() + len_;
    len_ += n;
    return p;
  }
  void Byte(uint8_t b) { *Room(1) = static_cast<char>(b); }
  void Raw(std::string_view data) {
    if (!data.empty()) std::memcpy(Room(data.size()), data.data(), data.size());
  }

  base::Error WriteListStart(size_t size) {
    if (size == 0) {
      Byte(token::ListEmpty);
    } else if (size < 256) {
      Byte(token::List8);
      Byte(static_cast<uint8_t>(size));
    } else if (size <= 65535) {
      Byte(token::List16);
      Byte(static_cast<uint8_t>(size >> 8));
      Byte(static_cast<uint8_t>(size));
    } else {
      // Writing the low 16 bits would silently corrupt the stanza.
      return base::Errorf("list too large to encode: {}", size);
    }
    return nullptr;
  }

  base::Error Write(const Value& v) {
    struct Visitor {
      Encoder& e;
      base::Error operator()(const std::monostate&) const {
        e.Byte(token::ListEmpty);
        return nullptr;
      }
      base::Error operator()(const std::string& s) const { return e.WriteString(s); }
      base::Error operator()(const types::JID& j) const { return e.WriteJID(j); }
      base::Error operator()(const int64_t& i) const { return e.WriteNumber(i); }
      base::Error operator()(const uint64_t& u) const { return e.WriteNumber(u); }
      base::Error operator()(const bool& b) const { return e.WriteString(b ? "true" : "false"); }
      base::Error operator()(const Bytes& b) const { return e.WriteBytes(b.view()); }
      base::Error operator()(const Nodes& nodes) const {
        ORV_CHECK(e.WriteListStart(nodes.size()));
        for (const Node& n : nodes) ORV_CHECK(e.WriteNode(n));
        return nullptr;
      }
    };
    return std::visit(Visitor{*this}, v.variant());
  }

  template <class Int>
  base::Error WriteNumber(Int v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return WriteString(std::string_view(buf, static_cast<size_t>(end - buf)));
  }

  base::Error WriteBytes(std::string_view data) {
    size_t len = data.size();
    if (len >= kMaxByteLength) return base::Errorf("length is too large: {}", len);
    if (len < 256) {
      Byte(token::Binary8);
      Byte(static_cast<uint8_t>(len));
    } else if (len < (size_t{1} << 20)) {
      Byte(token::Binary20);
      Byte(static_cast<uint8_t>((len >> 16) & 0x0F));
      Byte(static_cast<uint8_t>(len >> 8));
      Byte(static_cast<uint8_t>(len));
    } else {
      Byte(token::Binary32);
      Byte(static_cast<uint8_t>(len >> 24));
      Byte(static_cast<uint8_t>(len >> 16));
      Byte(static_cast<uint8_t>(len >> 8));
      Byte(static_cast<uint8_t>(len));
    }
    Raw(data);
    return nullptr;
  }

  base::Error WriteString(std::string_view s) {
    if (auto at = token::IndexOfToken(s)) {
      if (at->Dictionary >= 0) Byte(static_cast<uint8_t>(token::Dictionary0 + at->Dictionary));
      Byte(at->Index);
      return nullptr;
    }
    if (s.size() <= token::PackedMax) {
      bool nibble = true, hex = true;
      for (char c : s) {
        nibble = nibble && IsNibbleChar(c);
        hex = hex && IsHexChar(c);
        if (!nibble && !hex) break;
      }
      if (nibble) {
        Pack(token::Nibble8, s, NibbleCode);
        return nullptr;
      }
      if (hex) {
        Pack(token::Hex8, s, HexCode);
        return nullptr;
      }
    }
    return WriteBytes(s);
  }

  // Two characters per byte, first in the high nibble; an odd count sets bit 7 of the count byte
  // and fills the last low nibble with 15. The caller has checked length and alphabet.
  void Pack(uint8_t tag, std::string_view s, uint8_t (*code)(char)) {
    size_t n = s.size();
    size_t bytes = (n + 1) / 2;
    char* p = Room(2 + bytes);
    *p++ = static_cast<char>(tag);
    *p++ = static_cast<char>(bytes | (n % 2 == 1 ? 0x80 : 0));
    for (size_t i = 0; i + 1 < n; i += 2) {
      *p++ = static_cast<char>(code(s[i]) << 4 | code(s[i + 1]));
    }
    if (n % 2 == 1) *p = static_cast<char>(code(s[n - 1]) << 4 | 15);
  }

  base::Error WriteJID(const types::JID& j) {
    using namespace types;
    bool device_form = ((j.Server == PhoneNumberServer || j.Server == LIDServer) && j.Device != 0) ||
                       j.Server == HostedPhoneServer || j.Server == HostedLIDUserServer;
    if (device_form) {
      Byte(token::ADJID);
      Byte(j.ActualAgent());
      Byte(static_cast<uint8_t>(j.Device));
      return WriteString(j.User);
    }
    if (j.Server == MessengerUserServer) {
      Byte(token::FBJID);
      ORV_CHECK(WriteString(j.User));
      Uint16(j.Device);
      return WriteString(j.Server);
    }
    if (j.Server == InteropUserServer) {
      Byte(token::InteropJID);
      ORV_CHECK(WriteString(j.User));
      Uint16(j.Device);
      Uint16(j.Integrator);
      return WriteString(j.Server);
    }
    Byte(token::JIDPair);
    if (j.User.empty()) {
      Byte(token::ListEmpty);
    } else {
      ORV_CHECK(WriteString(j.User));
    }
    return WriteString(j.Server);
  }

  void Uint16(uint16_t v) {
    Byte(static_cast<uint8_t>(v >> 8));
    Byte(static_cast<uint8_t>(v));
  }

  std::string& out_;
  size_t len_;
};

}  // namespace

base::Error AppendNode(std::string& out, const Node& node) { return Encoder(out).WriteNode(node); }

base::Result<std::string> Marshal(const Node& node) {
  std::string out;
  out.reserve(256);
  out.push_back('\0');
  ORV_CHECK(AppendNode(out, node));
  return out;
}

}  // namespace orvane::binary
