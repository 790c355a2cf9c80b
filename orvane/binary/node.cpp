#include "orvane/binary/node.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <ostream>

#include "orvane/binary/attrs.hpp"
#include "orvane/util/base/gofmt.hpp"

namespace orvane::binary {

std::atomic<bool> IndentXML{false};

// ---- Bytes

Bytes::Bytes(std::string&& data) {
  auto owned = std::make_shared<const std::string>(std::move(data));
  size_ = owned->size();
  data_ = std::shared_ptr<const char>(owned, owned->data());
}

Bytes::Bytes(std::vector<uint8_t>&& data) {
  auto owned = std::make_shared<const std::vector<uint8_t>>(std::move(data));
  size_ = owned->size();
  data_ = std::shared_ptr<const char>(owned, reinterpret_cast<const char*>(owned->data()));
}

Bytes Bytes::Copy(std::string_view data) {
  Bytes out;
  std::shared_ptr<char[]> owned = std::make_shared_for_overwrite<char[]>(data.size());
  char* p = owned.get();
  if (!data.empty()) std::memcpy(p, data.data(), data.size());
  out.data_ = std::shared_ptr<const char>(std::move(owned), p);
  out.size_ = data.size();
  return out;
}

Bytes Bytes::Slice(size_t off, size_t len) const {
  std::string_view part = view().substr(off, len);
  Bytes out;
  out.data_ = std::shared_ptr<const char>(data_, part.data());
  out.size_ = part.size();
  return out;
}

// ---- Stanza tree storage

namespace detail {
namespace {

// Blocks up to kPooledMax bytes are pooled in 16-byte classes, at most kPoolBudget bytes of them
// per thread.
constexpr size_t kClassBytes = 16;
constexpr size_t kPooledMax = 2048;
constexpr size_t kClasses = kPooledMax / kClassBytes;
// Under AddressSanitizer every block goes back to the heap, where a use after free is caught.
#if defined(__SANITIZE_ADDRESS__)
#define ORV_POOL_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORV_POOL_OFF 1
#endif
#endif
#ifdef ORV_POOL_OFF
constexpr size_t kPoolBudget = 0;
#else
constexpr size_t kPoolBudget = 512 << 10;
#endif

// Plain data, so it stays usable after the thread's destructors have run (a block freed later,
// by another thread-local or static object, then goes straight to the heap).
struct Pool {
  void* head[kClasses];
  size_t held;
  bool closed;
};
thread_local Pool tls_pool;

// Empties the pool at thread exit. Armed by the first block the pool keeps, which makes sure
// that its destructor is registered for the thread.
struct PoolCloser {
  bool armed = false;
  void Arm() { armed = true; }
  ~PoolCloser() {
    tls_pool.closed = true;
    for (void*& head : tls_pool.head) {
      while (void* p = head) {
        head = *static_cast<void**>(p);
        ::operator delete(p);
      }
    }
    tls_pool.held = 0;
  }
};
thread_local PoolCloser tls_pool_closer;

// The class of a block size, whose blocks all have the class's largest size.
size_t ClassOf(size_t bytes) { return (bytes - 1) / kClassBytes; }

}  // namespace

void* PoolAllocate(size_t bytes) {
  if (bytes - 1 < kPooledMax) {
    void*& head = tls_pool.head[ClassOf(bytes)];
    if (void* p = head) {
      head = *static_cast<void**>(p);
      tls_pool.held -= (ClassOf(bytes) + 1) * kClassBytes;
      return p;
    }
    return ::operator new((ClassOf(bytes) + 1) * kClassBytes);
  }
  return ::operator new(bytes);
}

void PoolFree(void* p, size_t bytes) noexcept {
  if (bytes - 1 < kPooledMax) {
    Pool& pool = tls_pool;
    size_t size = (ClassOf(bytes) + 1) * kClassBytes;
    if (!pool.closed && pool.held + size <= kPoolBudget) {
      tls_pool_closer.Arm();
      void*& head = pool.head[ClassOf(bytes)];
      *static_cast<void**>(p) = head;
      head = p;
      pool.held += size;
      return;
    }
  }
  ::operator delete(p);
}

size_t PoolHeldBytes() { return tls_pool.held; }

}  // namespace detail

// ---- Value

void Value::Destroy() noexcept {
  switch (kind_) {
    case Kind::kText:
      s_.text.~Text();
      break;
    case Kind::kJID:
      s_.jid->~JID();
      detail::PoolFree(s_.jid, sizeof(types::JID));
      break;
    case Kind::kBytes:
      s_.bytes.~Bytes();
      break;
    case Kind::kNodes:
      s_.nodes.~Nodes();
      break;
    default:
      break;
  }
  kind_ = Kind::kAbsent;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  return a.Visit([&b](const auto& held) {
    using T = std::decay_t<decltype(held)>;
    if constexpr (std::is_same_v<T, std::monostate>) {
      return true;
    } else {
      return held == *b.Get<T>();
    }
  });
}

std::string TypeName(const Value& v) {
  struct Visitor {
    std::string operator()(const std::monostate&) const { return "<nil>"; }
    std::string operator()(const Text&) const { return "string"; }
    std::string operator()(const types::JID&) const { return "types.JID"; }
    std::string operator()(const int64_t&) const { return "int64"; }
    std::string operator()(const uint64_t&) const { return "uint64"; }
    std::string operator()(const bool&) const { return "bool"; }
    std::string operator()(const Bytes&) const { return "[]uint8"; }
    std::string operator()(const Nodes&) const { return "[]binary.Node"; }
  };
  return v.Visit(Visitor{});
}

std::string FormatValue(const Value& v) {
  struct Visitor {
    std::string operator()(const std::monostate&) const { return "<nil>"; }
    std::string operator()(const Text& s) const { return s.str(); }
    std::string operator()(const types::JID& j) const { return j.String(); }
    std::string operator()(const int64_t& i) const { return fmt::format("{}", i); }
    std::string operator()(const uint64_t& u) const { return fmt::format("{}", u); }
    std::string operator()(const bool& b) const { return b ? "true" : "false"; }
    std::string operator()(const Bytes& b) const {
      std::string out = "[";
      for (size_t i = 0; i < b.size(); i++) {
        if (i) out += ' ';
        out += fmt::format("{}", b[i]);
      }
      return out + "]";
    }
    std::string operator()(const Nodes& nodes) const {
      std::string out = "[";
      for (size_t i = 0; i < nodes.size(); i++) {
        if (i) out += ' ';
        out += nodes[i].String();
      }
      return out + "]";
    }
  };
  return v.Visit(Visitor{});
}

// ---- AttrMap

AttrMap::AttrMap(const AttrMap& other) {
  reserve(other.size_);
  for (const Entry& e : other) EmplaceBack(e);
}

AttrMap& AttrMap::operator=(const AttrMap& other) {
  if (this == &other) return *this;
  AttrMap copy(other);
  return *this = std::move(copy);
}

AttrMap& AttrMap::operator=(AttrMap&& other) noexcept {
  if (this == &other) return *this;
  Clear();
  MoveFrom(other);
  return *this;
}

void AttrMap::Clear() {
  for (uint32_t i = 0; i < size_; i++) data_[i].~Entry();
  if (!IsInline()) std::allocator<Entry>().deallocate(data_, cap_);
  data_ = inline_.items;
  size_ = 0;
  cap_ = kInline;
}

void AttrMap::Reallocate(uint32_t cap) {
  Entry* fresh = std::allocator<Entry>().allocate(cap);
  Relocate(data_, size_, fresh);
  if (!IsInline()) std::allocator<Entry>().deallocate(data_, cap_);
  data_ = fresh;
  cap_ = cap;
}

const Value* AttrMap::Find(std::string_view key) const {
  for (const auto& e : *this) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

Value* AttrMap::Find(std::string_view key) {
  for (auto& e : *this) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

Value& AttrMap::operator[](std::string_view key) {
  if (Value* v = Find(key)) return *v;
  return EmplaceBack(Text(key), Value()).second;
}

void AttrMap::Set(Text key, Value value) {
  if (Value* v = Find(key)) {
    *v = std::move(value);
  } else {
    EmplaceBack(std::move(key), std::move(value));
  }
}

bool AttrMap::Erase(std::string_view key) {
  Entry* it = std::find_if(begin(), end(), [&](const Entry& e) { return e.first == key; });
  if (it == end()) return false;
  std::move(it + 1, end(), it);
  data_[--size_].~Entry();
  return true;
}

bool operator==(const AttrMap& a, const AttrMap& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    const Value* other = b.Find(k);
    if (other == nullptr || !(*other == v)) return false;
  }
  return true;
}

// ---- Node

bool operator==(const Node& a, const Node& b) {
  return a.Tag == b.Tag && a.Attrs == b.Attrs && a.Content == b.Content;
}

const Nodes& Node::GetChildren() const {
  static const Nodes kEmpty;
  if (const Nodes* children = Content.Get<Nodes>()) return *children;
  return kEmpty;
}

Nodes Node::GetChildrenByTag(std::string_view tag) const {
  Nodes out;
  for (const Node& child : GetChildren()) {
    if (child.Tag == tag) out.push_back(child);
  }
  return out;
}

Node::ChildLookup Node::GetOptionalChildByTag(std::initializer_list<std::string_view> tags) const& {
  const Node* at = this;
  for (std::string_view tag : tags) {
    const Node* next = nullptr;
    for (const Node& child : at->GetChildren()) {
      if (child.Tag == tag) {
        next = &child;
        break;
      }
    }
    if (next == nullptr) return {*at, false};
    at = next;
  }
  return {*at, true};
}

AttrUtility Node::AttrGetter() const& { return AttrUtility(Attrs); }

// ---- XML rendering

namespace {

// Valid UTF-8 made only of printable characters and line breaks.
bool PrintableText(std::string_view s) {
  if (!base::ValidUTF8(s)) return false;
  for (size_t i = 0; i < s.size(); i++) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n') continue;
    if (c < 0x20 || c == 0x7F) return false;
    // C1 control characters (U+0080..U+009F) are encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < s.size()) {
      auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return false;
    }
  }
  return true;
}

void SplitLines(std::string_view text, bool indent, std::vector<std::string>& out) {
  if (!indent) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
      if (c == '\n') {
        escaped += "\\n";
      } else {
        escaped += c;
      }
    }
    out.push_back(std::move(escaped));
    return;
  }
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return;
    }
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::vector<std::string> ContentLines(const Node& n, bool indent) {
  std::vector<std::string> lines;
  const Value& c = n.Content;
  if (c.IsAbsent()) return lines;
  if (const Nodes* children = c.Get<Nodes>()) {
    for (const Node& child : *children) SplitLines(child.String(), true, lines);
  } else if (const Bytes* bytes = c.Get<Bytes>()) {
    if (!bytes->empty() && PrintableText(bytes->view())) {
      SplitLines(bytes->view(), indent, lines);
    } else if (bytes->size() > MaxBytesToPrintAsHex) {
      lines.push_back(fmt::format("<!-- {} bytes -->", bytes->size()));
    } else {
      static const char* kHex = "0123456789abcdef";
      std::string hex;
      hex.reserve(bytes->size() * 2);
      for (size_t i = 0; i < bytes->size(); i++) {
        hex += kHex[(*bytes)[i] >> 4];
        hex += kHex[(*bytes)[i] & 15];
      }
      if (!indent) {
        lines.push_back(std::move(hex));
      } else {
        for (size_t i = 0; i < hex.size() || i == 0; i += 80) lines.push_back(hex.substr(i, 80));
      }
    }
  } else {
    SplitLines(FormatValue(c), indent, lines);
  }
  if (indent && lines.size() > 1) {
    for (auto& line : lines) line.insert(0, "  ");
  }
  return lines;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const Node& n) { return os << n.String(); }

std::string Node::String() const {
  bool indent = IndentXML.load(std::memory_order_relaxed);
  std::string attrs;
  if (!Attrs.empty()) {
    std::vector<std::string> parts;
    parts.reserve(Attrs.size());
    for (const auto& [k, v] : Attrs) parts.push_back(fmt::format("{}=\"{}\"", k, FormatValue(v)));
    std::sort(parts.begin(), parts.end());
    for (const auto& p : parts) {
      attrs += ' ';
      attrs += p;
    }
  }
  std::vector<std::string> lines = ContentLines(*this, indent);
  if (lines.empty()) return fmt::format("<{}{}/>", Tag, attrs);
  std::string sep = indent && lines.size() > 1 ? "\n" : "";
  std::string body;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i) body += sep;
    body += lines[i];
  }
  return fmt::format("<{0}{1}>{3}{2}{3}</{0}>", Tag, attrs, body, sep);
}

}  // namespace orvane::binary
