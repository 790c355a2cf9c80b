#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>

#include "orvane/binary/codec.hpp"
#include "orvane/binary/token/token.hpp"
#include "orvane/util/base/gofmt.hpp"

namespace orvane::binary {
namespace {

class Decoder {
 public:
  explicit Decoder(const Bytes& data) : data_(data), p_(data.data()), size_(data.size()) {}

  size_t Remaining() const { return size_ - pos_; }

  base::Result<Node> ReadNode() {
    ORV_TRY(uint8_t list_tag, ReadByte());
    ORV_TRY(size_t size, ReadListSize(list_tag));
    if (size == 0) return ErrInvalidNode;
    ORV_TRY(Value tag_value, Read(true));
    std::string* tag = tag_value.Get<std::string>();
    if (tag == nullptr || tag->empty()) return ErrInvalidNode;

    Node node;
    node.Tag = std::move(*tag);
    size_t attrs = (size - 1) / 2;
    // Each attribute takes at least two bytes; never reserve more than the input can hold.
    node.Attrs.reserve(std::min(attrs, Remaining() / 2));
    for (size_t i = 0; i < attrs; i++) {
      ORV_TRY(Value key, Read(true));
      std::string* key_text = key.Get<std::string>();
      if (key_text == nullptr) {
        return base::Errorf("{} at position {} ({}): {}", ErrNonStringKey, pos_, TypeName(key),
                            FormatValue(key));
      }
      ORV_TRY(Value value, Read(true));
      node.Attrs.AppendUnchecked(std::move(*key_text), std::move(value));
    }
    if (size % 2 == 0) {
      ORV_TRY(Value content, Read(false));
      node.Content = std::move(content);
    }
    return node;
  }

 private:
  base::Error CheckEOS(size_t n) const {
    if (n > Remaining()) return ErrEOF;
    return nullptr;
  }

  base::Result<uint8_t> ReadByte() {
    ORV_CHECK(CheckEOS(1));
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

  base::Result<Value> ReadList(uint8_t tag) {
    ORV_TRY(size_t size, ReadListSize(tag));
    Nodes nodes;
    // A node takes at least two bytes.
    nodes.reserve(std::min(size, Remaining() / 2));
    for (size_t i = 0; i < size; i++) {
      auto node = ReadNode();
      if (!node.ok()) return node.error();
      nodes.push_back(std::move(node).value());
    }
    return Value(std::move(nodes));
  }

  // A byte string of n bytes: text when the caller reads text, else a slice of the input.
  base::Result<Value> ReadBytesOrString(size_t n, bool as_string) {
    ORV_CHECK(CheckEOS(n));
    size_t at = pos_;
    pos_ += n;
    if (as_string) return Value(std::string(reinterpret_cast<const char*>(p_ + at), n));
    return Value(data_.Slice(at, n));
  }

  base::Result<std::string> ReadPacked(uint8_t tag) {
    ORV_TRY(uint8_t start, ReadByte());
    size_t bytes = start & 0x7F;
    ORV_CHECK(CheckEOS(bytes));
    std::string out;
    out.resize(bytes * 2);
    for (size_t i = 0; i < bytes; i++) {
      uint8_t b = p_[pos_ + i];
      ORV_TRY(char hi, Unpack(tag, b >> 4));
      ORV_TRY(char lo, Unpack(tag, b & 0x0F));
      out[2 * i] = hi;
      out[2 * i + 1] = lo;
    }
    pos_ += bytes;
    if ((start & 0x80) != 0 && !out.empty()) out.pop_back();
    return out;
  }

  static base::Result<char> Unpack(uint8_t tag, uint8_t v) {
    if (tag == token::Hex8) {
      return static_cast<char>(v < 10 ? '0' + v : 'A' + v - 10);
    }
    if (v < 10) return static_cast<char>('0' + v);
    switch (v) {
      case 10:
        return '-';
      case 11:
        return '.';
      case 15:
        return '\0';
      default:
        return base::Errorf("unpackNibble with value {}", v);
    }
  }

  // An address part that must be text.
  base::Result<std::string> ReadJIDText() {
    ORV_TRY(Value v, Read(true));
    std::string* s = v.Get<std::string>();
    if (s == nullptr) return ErrInvalidJIDType;
    return std::move(*s);
  }

  base::Result<Value> ReadJIDPair() {
    ORV_TRY(Value user, Read(true));
    ORV_TRY(Value server, Read(true));
    std::string* server_text = server.Get<std::string>();
    if (server_text == nullptr) return ErrInvalidJIDType;
    if (user.IsAbsent()) return Value(types::NewJID("", *server_text));
    std::string* user_text = user.Get<std::string>();
    if (user_text == nullptr) return ErrInvalidJIDType;
    return Value(types::NewJID(*user_text, *server_text));
  }

  base::Result<Value> ReadADJID() {
    ORV_TRY(uint8_t agent, ReadByte());
    ORV_TRY(uint8_t device, ReadByte());
    ORV_TRY(std::string user, ReadJIDText());
    return Value(types::NewADJID(user, agent, device));
  }

  base::Error ExpectServer(const std::string& got, std::string_view want) {
    if (got == want) return nullptr;
    return base::Errorf("{}: expected {}, got {}", ErrInvalidJIDType, base::Quote(want),
                        base::Quote(got));
  }

  base::Result<Value> ReadInteropJID() {
    ORV_TRY(std::string user, ReadJIDText());
    ORV_TRY(uint32_t device, ReadInt(2));
    ORV_TRY(uint32_t integrator, ReadInt(2));
    ORV_TRY(std::string server, ReadJIDText());
    ORV_CHECK(ExpectServer(server, types::InteropUserServer));
    types::JID j;
    j.User = std::move(user);
    j.Device = static_cast<uint16_t>(device);
    j.Integrator = static_cast<uint16_t>(integrator);
    j.Server = std::move(server);
    return Value(std::move(j));
  }

  base::Result<Value> ReadFBJID() {
    ORV_TRY(std::string user, ReadJIDText());
    ORV_TRY(uint32_t device, ReadInt(2));
    ORV_TRY(std::string server, ReadJIDText());
    ORV_CHECK(ExpectServer(server, types::MessengerUserServer));
    types::JID j;
    j.User = std::move(user);
    j.Device = static_cast<uint16_t>(device);
    j.Server = std::move(server);
    return Value(std::move(j));
  }

  // Values nest through lists and addresses; the depth bound keeps a hostile input from
  // recursing the stack away.
  base::Result<Value> Read(bool as_string) {
    if (depth_ >= MaxNodeDepth) {
      return base::Errorf("values nested deeper than {} at position {}", MaxNodeDepth, pos_);
    }
    depth_++;
    auto v = ReadValue(as_string);
    depth_--;
    return v;
  }

  base::Result<Value> ReadValue(bool as_string) {
    ORV_TRY(uint8_t tag, ReadByte());
    switch (tag) {
      case token::ListEmpty:
        return Value();
      case token::List8:
      case token::List16:
        return ReadList(tag);
      case token::Binary8: {
        ORV_TRY(uint32_t n, ReadInt(1));
        return ReadBytesOrString(n, as_string);
      }
      case token::Binary20: {
        ORV_TRY(uint32_t n, ReadInt(3));
        return ReadBytesOrString(n & 0xFFFFF, as_string);
      }
      case token::Binary32: {
        ORV_TRY(uint32_t n, ReadInt(4));
        return ReadBytesOrString(n, as_string);
      }
      case token::Dictionary0:
      case token::Dictionary1:
      case token::Dictionary2:
      case token::Dictionary3: {
        ORV_TRY(uint8_t index, ReadByte());
        ORV_TRY(std::string_view word, token::GetDoubleToken(tag - token::Dictionary0, index));
        return Value(std::string(word));
      }
      case token::JIDPair:
        return ReadJIDPair();
      case token::ADJID:
        return ReadADJID();
      case token::InteropJID:
        return ReadInteropJID();
      case token::FBJID:
        return ReadFBJID();
      case token::Nibble8:
      case token::Hex8: {
        ORV_TRY(std::string s, ReadPacked(tag));
        return Value(std::move(s));
      }
      default:
        if (tag >= 1 && tag < token::SingleByteTokens.size()) {
          return Value(std::string(token::SingleByteTokens[tag]));
        }
        return base::Errorf("{} {} at position {}", ErrInvalidToken, tag, pos_);
    }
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
  auto node = d.ReadNode();
  if (!node.ok()) return node.error();
  size_t left = d.Remaining();
  *out = std::move(node).value();
  if (left > 0) return base::Errorf("{} leftover bytes after decoding", left);
  return nullptr;
}

base::Result<Node> Unmarshal(const Bytes& data) {
  Node node;
  ORV_CHECK(Unmarshal(data, &node));
  return node;
}

}  // namespace orvane::binary
