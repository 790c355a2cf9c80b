#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>

#include "orvane/binary/codec.hpp"
#include "orvane/binary/token/token.hpp"
#include "orvane/util/base/gofmt.hpp"

namespace orvane::binary {
namespace {

// Decodes in place: every value is built directly in the node tree (no intermediate results to
// move around), which keeps decoding at the speed of a protobuf parse.
class Decoder {
 public:
  explicit Decoder(const Bytes& data) : data_(data), p_(data.data()), size_(data.size()) {}

  size_t Remaining() const { return size_ - pos_; }

  base::Error ReadNode(Node& node) {
    ORV_TRY(uint8_t list_tag, ReadByte());
    ORV_TRY(size_t size, ReadListSize(list_tag));
    if (size == 0) return ErrInvalidNode;
    Value other;
    bool is_text = false;
    ORV_CHECK(ReadText(node.Tag, other, is_text));
    if (!is_text || node.Tag.empty()) return ErrInvalidNode;

    size_t attrs = (size - 1) / 2;
    if (attrs > 0) {
      // Each attribute takes at least two bytes; never reserve more than the input can hold.
      node.Attrs.reserve(std::min(attrs, Remaining() / 2));
      for (size_t i = 0; i < attrs; i++) {
        auto& [key, value] = node.Attrs.AppendEmpty();
        ORV_CHECK(ReadText(key, other, is_text));
        if (!is_text) {
          return base::Errorf("{} at position {} ({}): {}", ErrNonStringKey, pos_, TypeName(other),
                              FormatValue(other));
        }
        ORV_CHECK(Read(true, value));
      }
    }
    if (size % 2 == 0) ORV_CHECK(Read(false, node.Content));
    return nullptr;
  }

 private:
  base::Error CheckEOS(size_t n) const {
    if (n > Remaining()) return ErrEOF;
    return nullptr;
  }

  base::Result<uint8_t> ReadByte() {
    if (pos_ >= size_) return ErrEOF;
    return p_[pos_++];
  }

  base::Result<uint32_t> ReadInt(size_t n) {
    ORV_CHECK(CheckEOS(n));
    uint32_t v = 0;
    for (size_t i = 0; i < n; i++) v = v << 8 | p_[pos_ + i];
    pos_ += n;
    return v;
  }

  base::Result<size_t> ReadListSize(uint8_t tag) {
    switch (tag) {
      case token::ListEmpty:
        return size_t{0};
      case token::List8: {
        ORV_TRY(uint32_t n, ReadInt(1));
        return size_t{n};
      }
      case token::List16: {
        ORV_TRY(uint32_t n, ReadInt(2));
        return size_t{n};
      }
      default:
        return base::Errorf("readListSize with unknown tag {} at position {}", tag, pos_);
    }
  }

  static bool IsTextTag(uint8_t tag) {
    return (tag >= 1 && tag < token::SingleByteTokens.size()) ||
           (tag >= token::Dictionary0 && tag <= token::Dictionary3) || tag == token::Nibble8 ||
           tag == token::Hex8 || tag == token::Binary8 || tag == token::Binary20 ||
           tag == token::Binary32;
  }

  // Reads a value that is expected to be text into out. When it is something else, is_text is
  // false and the value is in other.
  base::Error ReadText(std::string& out, Value& other, bool& is_text) {
    ORV_TRY(uint8_t tag, ReadByte());
    is_text = IsTextTag(tag);
    if (is_text) return ReadTextWithTag(tag, out);
    return ReadOther(tag, true, other);
  }

  base::Error Read(bool as_string, Value& out) {
    ORV_TRY(uint8_t tag, ReadByte());
    if (IsTextTag(tag)) {
      if (!as_string && (tag == token::Binary8 || tag == token::Binary20 || tag == token::Binary32)) {
        ORV_TRY(size_t n, ReadBinaryLength(tag));
        ORV_CHECK(CheckEOS(n));
        out = Value(data_.Slice(pos_, n));
        pos_ += n;
        return nullptr;
      }
      return ReadTextWithTag(tag, out.Emplace<std::string>());
    }
    return ReadOther(tag, as_string, out);
  }

  base::Result<size_t> ReadBinaryLength(uint8_t tag) {
    switch (tag) {
      case token::Binary8: {
        ORV_TRY(uint32_t n, ReadInt(1));
        return size_t{n};
      }
      case token::Binary20: {
        ORV_TRY(uint32_t n, ReadInt(3));
        return size_t{n & 0xFFFFF};
      }
      default: {
        ORV_TRY(uint32_t n, ReadInt(4));
        return size_t{n};
      }
    }
  }

  base::Error ReadTextWithTag(uint8_t tag, std::string& out) {
    switch (tag) {
      case token::Dictionary0:
      case token::Dictionary1:
      case token::Dictionary2:
      case token::Dictionary3: {
        ORV_TRY(uint8_t index, ReadByte());
        ORV_TRY(std::string_view word, token::GetDoubleToken(tag - token::Dictionary0, index));
        out.append(word.data(), word.size());  // out starts empty
        return nullptr;
      }
      case token::Nibble8:
      case token::Hex8:
        return ReadPacked(tag, out);
      case token::Binary8:
      case token::Binary20:
      case token::Binary32: {
        ORV_TRY(size_t n, ReadBinaryLength(tag));
        ORV_CHECK(CheckEOS(n));
        out.append(reinterpret_cast<const char*>(p_ + pos_), n);
        pos_ += n;
        return nullptr;
      }
      default: {
        std::string_view word = token::SingleByteTokens[tag];
        out.append(word.data(), word.size());  // out starts empty
        return nullptr;
      }
    }
  }

  // Everything that is not text: absent values, lists and addresses. These are the only values
  // that nest, so the depth bound lives here.
  base::Error ReadOther(uint8_t tag, bool as_string, Value& out) {
    if (tag == token::ListEmpty) {
      out = Value();
      return nullptr;
    }
    bool nests = tag == token::List8 || tag == token::List16 || tag == token::JIDPair ||
                 tag == token::ADJID || tag == token::InteropJID || tag == token::FBJID;
    if (!nests) return base::Errorf("{} {} at position {}", ErrInvalidToken, tag, pos_);
    if (depth_ >= MaxNodeDepth) {
      return base::Errorf("values nested deeper than {} at position {}", MaxNodeDepth, pos_);
    }
    depth_++;
    base::Error err;
    switch (tag) {
      case token::List8:
      case token::List16:
        err = ReadList(tag, out);
        break;
      case token::JIDPair:
        err = ReadJIDPair(out);
        break;
      case token::ADJID:
        err = ReadADJID(out);
        break;
      case token::InteropJID:
        err = ReadInteropJID(out);
        break;
      default:
        err = ReadFBJID(out);
        break;
    }
    depth_--;
    return err;
  }

  base::Error ReadList(uint8_t tag, Value& out) {
    ORV_TRY(size_t size, ReadListSize(tag));
    Nodes& nodes = out.Emplace<Nodes>();
    // A node takes at least two bytes.
    nodes.reserve(std::min(size, Remaining() / 2));
    for (size_t i = 0; i < size; i++) {
      // Member-wise construction: value-initialising a Node would first zero all of it.
      nodes.push_back(Node{std::string(), AttrMap(), Value()});
      ORV_CHECK(ReadNode(nodes.back()));
    }
    return nullptr;
  }

  base::Error ReadPacked(uint8_t tag, std::string& out) {
    ORV_TRY(uint8_t start, ReadByte());
    size_t bytes = start & 0x7F;
    ORV_CHECK(CheckEOS(bytes));
    out.resize(bytes * 2);
    char* o = out.data();
    for (size_t i = 0; i < bytes; i++) {
      uint8_t b = p_[pos_ + i];
      ORV_CHECK(Unpack(tag, b >> 4, o[2 * i]));
      ORV_CHECK(Unpack(tag, b & 0x0F, o[2 * i + 1]));
    }
    pos_ += bytes;
    if ((start & 0x80) != 0 && !out.empty()) out.pop_back();
    return nullptr;
  }

  static base::Error Unpack(uint8_t tag, uint8_t v, char& out) {
    if (tag == token::Hex8) {
      out = static_cast<char>(v < 10 ? '0' + v : 'A' + v - 10);
      return nullptr;
    }
    if (v < 10) {
      out = static_cast<char>('0' + v);
      return nullptr;
    }
    switch (v) {
      case 10:
        out = '-';
        return nullptr;
      case 11:
        out = '.';
        return nullptr;
      case 15:
        out = '\0';
        return nullptr;
      default:
        return base::Errorf("unpackNibble with value {}", v);
    }
  }

  // An address part that must be text.
  base::Error ReadJIDText(std::string& out) {
    Value other;
    bool is_text = false;
    ORV_CHECK(ReadText(out, other, is_text));
    if (!is_text) return ErrInvalidJIDType;
    return nullptr;
  }

  base::Error ReadJIDPair(Value& out) {
    types::JID& j = out.Emplace<types::JID>();
    Value other;
    bool is_text = false;
    ORV_CHECK(ReadText(j.User, other, is_text));
    bool user_ok = is_text || other.IsAbsent();
    ORV_CHECK(ReadText(j.Server, other, is_text));
    if (!is_text || !user_ok) return ErrInvalidJIDType;
    return nullptr;
  }

  base::Error ReadADJID(Value& out) {
    ORV_TRY(uint8_t agent, ReadByte());
    ORV_TRY(uint8_t device, ReadByte());
    types::JID& j = out.Emplace<types::JID>();
    ORV_CHECK(ReadJIDText(j.User));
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
    return nullptr;
  }

  static base::Error ExpectServer(const std::string& got, std::string_view want) {
    if (got == want) return nullptr;
    return base::Errorf("{}: expected {}, got {}", ErrInvalidJIDType, base::Quote(want),
                        base::Quote(got));
  }

  base::Error ReadInteropJID(Value& out) {
    types::JID& j = out.Emplace<types::JID>();
    ORV_CHECK(ReadJIDText(j.User));
    ORV_TRY(uint32_t device, ReadInt(2));
    ORV_TRY(uint32_t integrator, ReadInt(2));
    ORV_CHECK(ReadJIDText(j.Server));
    ORV_CHECK(ExpectServer(j.Server, types::InteropUserServer));
    j.Device = static_cast<uint16_t>(device);
    j.Integrator = static_cast<uint16_t>(integrator);
    return nullptr;
  }

  base::Error ReadFBJID(Value& out) {
    types::JID& j = out.Emplace<types::JID>();
    ORV_CHECK(ReadJIDText(j.User));
    ORV_TRY(uint32_t device, ReadInt(2));
    ORV_CHECK(ReadJIDText(j.Server));
    ORV_CHECK(ExpectServer(j.Server, types::MessengerUserServer));
    j.Device = static_cast<uint16_t>(device);
    return nullptr;
  }

  const Bytes& data_;
  const uint8_t* p_;
  size_t size_;
  size_t pos_ = 0;
  int depth_ = 0;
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

base::Error Unmarshal(const Bytes& data, Node* out) {
  Decoder d(data);
  Node node;
  ORV_CHECK(d.ReadNode(node));
  size_t left = d.Remaining();
  *out = std::move(node);
  if (left > 0) return base::Errorf("{} leftover bytes after decoding", left);
  return nullptr;
}

base::Result<Node> Unmarshal(const Bytes& data) {
  Node node;
  ORV_CHECK(Unmarshal(data, &node));
  return node;
}

}  // namespace orvane::binary
