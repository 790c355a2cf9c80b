#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>

#include "orvane/binary/codec.hpp"
#include "orvane/binary/token/token.hpp"
#include "orvane/util/base/gofmt.hpp"

namespace orvane::binary {

const base::Error ErrTooManyNodes = base::NewError("too many nodes in stanza");

namespace {

// Decodes in place: every value is built directly in the node tree, and the functions return
// plain success flags with the first error kept aside, so the common path moves no results or
// error values around.
class Decoder {
 public:
  Decoder(const Bytes& data, size_t maxNodes)
      : data_(data), p_(data.data()), size_(data.size()), maxNodes_(maxNodes), budget_(maxNodes) {}

  size_t Remaining() const { return size_ - pos_; }
  const base::Error& Err() const { return err_; }

  bool ReadNode(Node& node) {
    if (!Spend(1)) return false;
    uint8_t list_tag = 0;
    size_t size;
    if (!ReadByte(list_tag) || !ReadListSize(list_tag, size)) return false;
    if (size == 0) return Fail(ErrInvalidNode);
    uint8_t tag = 0;
    if (!ReadByte(tag)) return false;
    if (!IsTextTag(tag)) return NonTextTag(tag);
    if (!ReadTextWithTag(tag, node.Tag)) return false;
    if (node.Tag.empty()) return Fail(ErrInvalidNode);

    size_t attrs = (size - 1) / 2;
    if (attrs > 0) {
      if (!Spend(attrs)) return false;
      // Each attribute takes at least two bytes; never reserve more than the input can hold.
      node.Attrs.reserve(std::min(attrs, Remaining() / 2));
      for (size_t i = 0; i < attrs; i++) {
        auto& [key, value] = node.Attrs.AppendEmpty();
        if (!ReadByte(tag)) return false;
        if (!IsTextTag(tag)) return NonTextKey(tag);
        if (!ReadTextWithTag(tag, key) || !Read(true, value)) return false;
      }
    }
    if (size % 2 == 0) return Read(false, node.Content);
    return true;
  }

 private:
  // The failures of a tag or key that is not text; the value is still read, as its own errors
  // come first.
  [[gnu::noinline]] bool NonTextTag(uint8_t tag) {
    Value other;
    if (!ReadOther(tag, other)) return false;
    return Fail(ErrInvalidNode);
  }
  [[gnu::noinline]] bool NonTextKey(uint8_t tag) {
    Value other;
    if (!ReadOther(tag, other)) return false;
    return Fail(base::Errorf("{} at position {} ({}): {}", ErrNonStringKey, pos_, TypeName(other),
                             FormatValue(other)));
  }

  bool Fail(base::Error err) {
    err_ = std::move(err);
    return false;
  }

  // Takes n nodes or attributes from the budget.
  bool Spend(size_t n) {
    if (n <= budget_) {
      budget_ -= n;
      return true;
    }
    return TooMany();
  }
  [[gnu::noinline]] bool TooMany() {
    return Fail(base::Errorf("{}: more than {} at position {}", ErrTooManyNodes, maxNodes_, pos_));
  }

  bool Need(size_t n) {
    if (n > Remaining()) return Fail(ErrEOF);
    return true;
  }

  bool ReadByte(uint8_t& out) {
    if (pos_ >= size_) return Fail(ErrEOF);
    out = p_[pos_++];
    return true;
  }

  bool ReadInt(size_t n, uint32_t& out) {
    if (!Need(n)) return false;
    uint32_t v = 0;
    for (size_t i = 0; i < n; i++) v = v << 8 | p_[pos_ + i];
    pos_ += n;
    out = v;
    return true;
  }

  bool ReadListSize(uint8_t tag, size_t& out) {
    uint32_t n = 0;
    switch (tag) {
      case token::ListEmpty:
        out = 0;
        return true;
      case token::List8:
        if (!ReadInt(1, n)) return false;
        out = n;
        return true;
      case token::List16:
        if (!ReadInt(2, n)) return false;
        out = n;
        return true;
      default:
        return Fail(base::Errorf("readListSize with unknown tag {} at position {}", tag, pos_));
    }
  }

  static bool IsTextTag(uint8_t tag) {
    return (tag >= 1 && tag < token::SingleByteTokens.size()) ||
           (tag >= token::Dictionary0 && tag <= token::Dictionary3) || tag == token::Nibble8 ||
           tag == token::Hex8 || tag == token::Binary8 || tag == token::Binary20 ||
           tag == token::Binary32;
  }
  static bool IsBinaryTag(uint8_t tag) {
    return tag == token::Binary8 || tag == token::Binary20 || tag == token::Binary32;
  }

  // Reads a value that is expected to be text into out. When it is something else, is_text is
  // false and the value is in other.
  bool ReadText(std::string& out, Value& other, bool& is_text) {
    uint8_t tag;
    if (!ReadByte(tag)) return false;
    is_text = IsTextTag(tag);
    if (is_text) return ReadTextWithTag(tag, out);
    return ReadOther(tag, other);
  }

  bool Read(bool as_string, Value& out) {
    uint8_t tag;
    if (!ReadByte(tag)) return false;
    if (!IsTextTag(tag)) return ReadOther(tag, out);
    if (!as_string && IsBinaryTag(tag)) {
      size_t n;
      if (!ReadBinaryLength(tag, n) || !Need(n)) return false;
      out.Emplace<Bytes>(data_.Slice(pos_, n));
      pos_ += n;
      return true;
    }
    return ReadTextWithTag(tag, out.Emplace<Text>());
  }

  bool ReadBinaryLength(uint8_t tag, size_t& out) {
    uint32_t n = 0;
    if (tag == token::Binary8) {
      if (!ReadInt(1, n)) return false;
    } else if (tag == token::Binary20) {
      if (!ReadInt(3, n)) return false;
      n &= 0xFFFFF;
    } else {
      if (!ReadInt(4, n)) return false;
    }
    out = n;
    return true;
  }

  // Stanza texts point at the dictionary for its words; address parts are plain strings.
  static void SetWord(Text& out, int code) { out.AssignWord(code); }
  static void SetWord(std::string& out, int code) { out = token::Word(code); }
  static void SetText(Text& out, std::string_view s) { out = Text(s); }
  static void SetText(std::string& out, std::string_view s) { out = s; }
  static void SetNonWord(Text& out, std::string_view s) { out.AssignNonWord(s); }
  static void SetNonWord(std::string& out, std::string_view s) { out = s; }

  // Dictionary words inline, the rest out of line: words are most of what a stanza holds.
  template <class Out>
  [[gnu::always_inline]] bool ReadTextWithTag(uint8_t tag, Out& out) {
    if (tag < token::SingleByteTokens.size()) {
      SetWord(out, tag);
      return true;
    }
    if (tag <= token::Dictionary3) {
      uint8_t index = 0;
      if (!ReadByte(index)) return false;
      SetWord(out, (tag - token::Dictionary0 + 1) << 8 | index);
      return true;
    }
    return ReadRawText(tag, out);
  }

  // Packed texts and byte strings.
  template <class Out>
  [[gnu::noinline]] bool ReadRawText(uint8_t tag, Out& out) {
    if (tag == token::Nibble8 || tag == token::Hex8) {
      char buf[2 * token::PackedMax + 2];
      size_t n;
      if (!ReadPacked(tag, buf, n)) return false;
      if (n > token::LongestPackableWord) {
        SetNonWord(out, std::string_view(buf, n));
      } else {
        SetText(out, std::string_view(buf, n));
      }
      return true;
    }
    size_t n;
    if (!ReadBinaryLength(tag, n) || !Need(n)) return false;
    SetText(out, std::string_view(reinterpret_cast<const char*>(p_ + pos_), n));
    pos_ += n;
    return true;
  }

  // Everything that is not text: absent values, lists and addresses. These are the only values
  // that nest, so the depth bound lives here.
  bool ReadOther(uint8_t tag, Value& out) {
    if (tag == token::ListEmpty) {
      out = Value();
      return true;
    }
    bool nests = tag == token::List8 || tag == token::List16 || tag == token::JIDPair ||
                 tag == token::ADJID || tag == token::InteropJID || tag == token::FBJID;
    if (!nests) return Fail(base::Errorf("{} {} at position {}", ErrInvalidToken, tag, pos_));
    if (depth_ >= MaxNodeDepth) {
      return Fail(base::Errorf("values nested deeper than {} at position {}", MaxNodeDepth, pos_));
    }
    depth_++;
    bool ok;
    switch (tag) {
      case token::List8:
      case token::List16:
        ok = ReadList(tag, out);
        break;
      case token::JIDPair:
        ok = ReadJIDPair(out);
        break;
      case token::ADJID:
        ok = ReadADJID(out);
        break;
      case token::InteropJID:
        ok = ReadInteropJID(out);
        break;
      default:
        ok = ReadFBJID(out);
        break;
    }
    depth_--;
    return ok;
  }

  bool ReadList(uint8_t tag, Value& out) {
    size_t size;
    if (!ReadListSize(tag, size)) return false;
    // Every element is a node that would spend from the budget: a list that cannot fit fails
    // before anything is built for it.
    if (size > budget_) return TooMany();
    Nodes& nodes = out.Emplace<Nodes>();
    // A node takes at least two bytes.
    nodes.reserve(std::min(size, Remaining() / 2));
    for (size_t i = 0; i < size; i++) {
      // Built in place: a temporary node moved in costs more than the zeroing this implies.
      nodes.emplace_back();
      if (!ReadNode(nodes.back())) return false;
    }
    return true;
  }

  // Unpacks into out (room for 2 * 127 characters), giving the length in n.
  bool ReadPacked(uint8_t tag, char* out, size_t& n) {
    // The characters of the 16 codes; for nibbles, codes 12 to 14 have none (marked '\x01').
    static constexpr char kNibbleChars[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                              '8', '9', '-', '.', 1, 1, 1, '\0'};
    static constexpr char kHexChars[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                           '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
    uint8_t start;
    if (!ReadByte(start)) return false;
    size_t bytes = start & 0x7F;
    if (!Need(bytes)) return false;
    char* o = out;
    const uint8_t* in = p_ + pos_;
    if (tag == token::Hex8) {
      for (size_t i = 0; i < bytes; i++) {
        o[2 * i] = kHexChars[in[i] >> 4];
        o[2 * i + 1] = kHexChars[in[i] & 0x0F];
      }
    } else {
      bool bad = false;
      for (size_t i = 0; i < bytes; i++) {
        char hi = kNibbleChars[in[i] >> 4], lo = kNibbleChars[in[i] & 0x0F];
        bad |= hi == 1 || lo == 1;
        o[2 * i] = hi;
        o[2 * i + 1] = lo;
      }
      if (bad) {
        for (size_t i = 0; i < 2 * bytes; i++) {
          uint8_t v = i % 2 == 0 ? in[i / 2] >> 4 : in[i / 2] & 0x0F;
          if (kNibbleChars[v] == 1) return Fail(base::Errorf("unpackNibble with value {}", v));
        }
      }
    }
    pos_ += bytes;
    n = bytes * 2;
    if ((start & 0x80) != 0 && n > 0) n--;
    return true;
  }

  // An address part that must be text.
  bool ReadJIDText(std::string& out) {
    Value other;
    bool is_text = false;
    if (!ReadText(out, other, is_text)) return false;
    if (!is_text) return Fail(ErrInvalidJIDType);
    return true;
  }

  bool ReadJIDPair(Value& out) {
    types::JID& j = out.Emplace<types::JID>();
    Value other;
    bool is_text = false;
    if (!ReadText(j.User, other, is_text)) return false;
    bool user_ok = is_text || other.IsAbsent();
    if (!ReadText(j.Server, other, is_text)) return false;
    if (!is_text || !user_ok) return Fail(ErrInvalidJIDType);
    return true;
  }

  bool ReadADJID(Value& out) {
    uint8_t agent = 0, device = 0;
    if (!ReadByte(agent) || !ReadByte(device)) return false;
    types::JID& j = out.Emplace<types::JID>();
    if (!ReadJIDText(j.User)) return false;
    // As NewADJID: the agent picks the server.
    j.Device = device;
    switch (agent) {
      case types::LIDDomain:
        j.Server = types::LIDServer;
        break;
      case types::HostedDomain:
        j.Server = types::HostedPhoneServer;
        break;
      case types::HostedLIDDomain:
        j.Server = types::HostedLIDUserServer;
        break;
      default:
        j.Server = types::PhoneNumberServer;
        j.RawAgent = agent;
        break;
    }
    return true;
  }

  bool ExpectServer(const std::string& got, std::string_view want) {
    if (got == want) return true;
    return Fail(base::Errorf("{}: expected {}, got {}", ErrInvalidJIDType, base::Quote(want),
                             base::Quote(got)));
  }

  bool ReadInteropJID(Value& out) {
    types::JID& j = out.Emplace<types::JID>();
    uint32_t device, integrator;
    if (!ReadJIDText(j.User) || !ReadInt(2, device) || !ReadInt(2, integrator) ||
        !ReadJIDText(j.Server) || !ExpectServer(j.Server, types::InteropUserServer)) {
      return false;
    }
    j.Device = static_cast<uint16_t>(device);
    j.Integrator = static_cast<uint16_t>(integrator);
    return true;
  }

  bool ReadFBJID(Value& out) {
    types::JID& j = out.Emplace<types::JID>();
    uint32_t device;
    if (!ReadJIDText(j.User) || !ReadInt(2, device) || !ReadJIDText(j.Server) ||
        !ExpectServer(j.Server, types::MessengerUserServer)) {
      return false;
    }
    j.Device = static_cast<uint16_t>(device);
    return true;
  }

  const Bytes& data_;
  const uint8_t* p_;
  size_t size_;
  size_t pos_ = 0;
  int depth_ = 0;
  const size_t maxNodes_;
  size_t budget_;  // nodes and attributes this decode may still build
  base::Error err_;
};

base::Result<Bytes> Inflate(std::string_view in) {
  // The two header bytes are checked here so that a bad header reads as the reader's failure to
  // start rather than as corrupt data.
  if (in.size() < 2) return base::Errorf("failed to create zlib reader: {}", base::NewError("unexpected EOF"));
  auto cmf = static_cast<uint8_t>(in[0]);
  auto flg = static_cast<uint8_t>(in[1]);
  if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0) {
    return base::Errorf("failed to create zlib reader: {}", base::NewError("zlib: invalid header"));
  }
  if ((flg & 0x20) != 0) {
    return base::Errorf("failed to create zlib reader: {}",
                        base::NewError("zlib: invalid dictionary"));
  }

  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) {
    return base::Errorf("failed to create zlib reader: {}", base::NewError("zlib: init failed"));
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  out.resize(std::min<size_t>(std::max<size_t>(in.size() * 4, 1024), MaxUnpackedSize));
  base::Error err;
  while (true) {
    if (zs.total_out == out.size()) {
      if (out.size() >= MaxUnpackedSize) {
        err = base::Errorf("decompressed frame is larger than {} bytes", MaxUnpackedSize);
        break;
      }
      out.resize(std::min(out.size() * 2, MaxUnpackedSize));
    }
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + zs.total_out);
    zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
    int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && zs.avail_out == 0) continue;
    if (rc == Z_BUF_ERROR) {
      err = base::NewError("unexpected EOF");
    } else if (rc == Z_DATA_ERROR && zs.msg != nullptr &&
               std::string_view(zs.msg) == "incorrect data check") {
      err = base::NewError("zlib: invalid checksum");
    } else if (rc == Z_DATA_ERROR) {
      err = base::Errorf("flate: corrupt input ({})", zs.msg ? zs.msg : "bad data");
    } else {
      err = base::Errorf("zlib: inflate failed with code {}", rc);
    }
    break;
  }
  size_t total = zs.total_out;
  inflateEnd(&zs);
  if (err) return err;
  out.resize(total);
  return Bytes(std::move(out));
}

}  // namespace

base::Result<Bytes> Unpack(const Bytes& frame) {
  if (frame.empty()) return base::NewError("frame is empty");
  if ((frame[0] & 2) != 0) return Inflate(frame.view().substr(1));
  return frame.Slice(1);
}

base::Error Unmarshal(const Bytes& data, Node* out, size_t maxNodes) {
  Decoder d(data, maxNodes);
  Node node;
  if (!d.ReadNode(node)) return d.Err();
  size_t left = d.Remaining();
  *out = std::move(node);
  if (left > 0) return base::Errorf("{} leftover bytes after decoding", left);
  return nullptr;
}

base::Result<Node> Unmarshal(const Bytes& data, size_t maxNodes) {
  Node node;
  ORV_CHECK(Unmarshal(data, &node, maxNodes));
  return node;
}

}  // namespace orvane::binary
