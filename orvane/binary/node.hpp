// The stanza model: Node, its typed attribute and content values, and navigation.
//
// Decoded byte strings are slices of the frame they came from (no copy); each slice holds a
// share of the frame's buffer, so a node, or any value copied out of it, stays valid on its own
// after the frame and the decoder are gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orvane/binary/text.hpp"
#include "orvane/types/jid.hpp"

namespace orvane::binary {

// An immutable byte string, shared and cheap to copy. Either it owns its bytes or it is a slice
// of a shared buffer (a received frame) that it keeps alive.
class Bytes {
 public:
  Bytes() = default;
  // Takes ownership.
  explicit Bytes(std::string data);
  explicit Bytes(std::vector<uint8_t> data);
  static Bytes Copy(std::string_view data) { return Bytes(std::string(data)); }

  // A slice sharing this one's buffer. off + len must be within size().
  Bytes Slice(size_t off, size_t len) const;
  Bytes Slice(size_t off) const { return Slice(off, size() - off); }

  std::string_view view() const { return {data_.get(), size_}; }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(data_.get()); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string str() const { return std::string(view()); }
  uint8_t operator[](size_t i) const { return static_cast<uint8_t>(data_.get()[i]); }

  // Whether this slice shares its buffer with other (used by tests of the no-copy decoding).
  bool SharesBufferWith(const Bytes& other) const {
    return data_.use_count() > 0 && !data_.owner_before(other.data_) &&
           !other.data_.owner_before(data_);
  }

  friend bool operator==(const Bytes& a, const Bytes& b) { return a.view() == b.view(); }

 private:
  // Points at the first byte and shares ownership of the whole buffer.
  std::shared_ptr<const char> data_;
  size_t size_ = 0;
};

struct Node;

namespace detail {
// Storage for the parts of a stanza tree: short lists of nodes and boxed addresses. Decoding
// allocates one of these per element with children or an address attribute, and destroying the
// tree frees them all at once, in sizes that the general allocator serves slowly in bulk; they
// come back from a short per-thread free list instead. Memory may be freed on any thread.
void* PoolAllocate(size_t bytes);
void PoolFree(void* p, size_t bytes) noexcept;
// The bytes the calling thread's pool holds for reuse.
size_t PoolHeldBytes();
}  // namespace detail

template <class T>
struct NodeListAllocator {
  using value_type = T;
  NodeListAllocator() noexcept = default;
  template <class U>
  NodeListAllocator(const NodeListAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  T* allocate(size_t n) { return static_cast<T*>(detail::PoolAllocate(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { detail::PoolFree(p, n * sizeof(T)); }
  friend bool operator==(const NodeListAllocator&, const NodeListAllocator&) noexcept { return true; }
};

using Nodes = std::vector<Node, NodeListAllocator<Node>>;

// A value kept behind a pointer, copied deeply: addresses are more than twice the size of the
// other values, and holding them inline would make every value, and so every node, that large.
template <class T>
class Boxed {
 public:
  template <class... Args>
  explicit Boxed(std::in_place_t, Args&&... args) : p_(Make(std::forward<Args>(args)...)) {}
  Boxed(const Boxed& other) : p_(other.p_ ? Make(*other.p_) : nullptr) {}
  Boxed(Boxed&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Boxed& operator=(const Boxed& other) {
    if (this != &other) *this = Boxed(other);
    return *this;
  }
  Boxed& operator=(Boxed&& other) noexcept {
    if (this != &other) {
      Destroy(p_);
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  ~Boxed() { Destroy(p_); }

  // Null only once moved from (a moved-from value then reads as absent).
  T* get() const { return p_; }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    if (!a.p_ || !b.p_) return a.p_ == b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  template <class... Args>
  static T* Make(Args&&... args) {
    void* mem = detail::PoolAllocate(sizeof(T));
    try {
      return ::new (mem) T(std::forward<Args>(args)...);
    } catch (...) {
      detail::PoolFree(mem, sizeof(T));
      throw;
    }
  }
  static void Destroy(T* p) noexcept {
    if (p == nullptr) return;
    p->~T();
    detail::PoolFree(p, sizeof(T));
  }

  T* p_;
};

// An attribute or content value. Absent, text, JID, integers, booleans, bytes or child nodes.
// Decoded nodes carry text, JID, bytes (content only), child lists or absent values; integers
// and booleans occur on outgoing nodes and are written as their decimal or "true"/"false" text.
class Value {
  template <class T>
  struct Stored {
    using type = T;
  };

 public:
  // Implicit on purpose, so attributes read like {{"id", id}, {"count", 3}}. Defined below Node:
  // the variant holds a list of nodes, which must be complete before it can be built.
  Value();
  Value(std::nullptr_t);        // NOLINT: absent
  Value(Text v);                // NOLINT(google-explicit-constructor)
  Value(const std::string& v);  // NOLINT
  Value(std::string_view v);    // NOLINT
  Value(const char* v);         // NOLINT
  Value(types::JID v);          // NOLINT
  Value(int v);                 // NOLINT
  Value(long v);                // NOLINT
  Value(long long v);           // NOLINT
  Value(unsigned v);            // NOLINT
  Value(unsigned long v);       // NOLINT
  Value(unsigned long long v);  // NOLINT
  Value(bool v);                // NOLINT
  Value(Bytes v);               // NOLINT
  Value(Nodes v);               // NOLINT

  bool IsAbsent() const {
    if (std::holds_alternative<std::monostate>(v_)) return true;
    const auto* boxed = std::get_if<Boxed<types::JID>>(&v_);
    return boxed != nullptr && boxed->get() == nullptr;
  }
  template <class T>
  bool Is() const {
    return Get<T>() != nullptr;
  }
  // The value if it holds a T, else null.
  template <class T>
  const T* Get() const {
    return const_cast<Value*>(this)->Get<T>();
  }
  template <class T>
  T* Get() {
    auto* held = std::get_if<typename Stored<T>::type>(&v_);
    if constexpr (std::is_same_v<typename Stored<T>::type, T>) {
      return held;
    } else {
      return held ? held->get() : nullptr;
    }
  }
  // Replaces the value with a new T and returns it.
  template <class T, class... Args>
  T& Emplace(Args&&... args) {
    if constexpr (std::is_same_v<typename Stored<T>::type, T>) {
      return v_.template emplace<T>(std::forward<Args>(args)...);
    } else {
      return *v_.template emplace<typename Stored<T>::type>(std::in_place, std::forward<Args>(args)...)
                  .get();
    }
  }
  // Calls f with the value as it is: std::monostate for an absent value, else Text,
  // types::JID, int64_t, uint64_t, bool, Bytes or Nodes.
  template <class F>
  decltype(auto) Visit(F&& f) const {
    return std::visit(
        [&f](const auto& held) -> decltype(auto) {
          if constexpr (std::is_same_v<std::decay_t<decltype(held)>, Boxed<types::JID>>) {
            // Only a moved-from value has no address; it reads as absent.
            if (held.get() == nullptr) return f(std::monostate{});
            return f(*held.get());
          } else {
            return f(held);
          }
        },
        v_);
  }

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, Text, Boxed<types::JID>, int64_t, uint64_t, bool, Bytes, Nodes> v_;
};

template <>
struct Value::Stored<types::JID> {
  using type = Boxed<types::JID>;
};

// The type name of a value as error texts show it ("string", "types.JID", "[]uint8", ...).
std::string TypeName(const Value& v);
// A value in its default print form (text as is, JID in its text form, numbers in decimal,
// bytes as "[1 2 3]").
std::string FormatValue(const Value& v);

// Attributes: a small map from name to value. Kept as a flat list in insertion order, which is
// faster than a tree for the handful of attributes a stanza has; the order carries no meaning
// (equality ignores it). The first two entries live inside the map itself, so most nodes of a
// decoded stanza need no separate allocation for their attributes.
class AttrMap {
 public:
  using Entry = std::pair<Text, Value>;

  AttrMap() = default;
  AttrMap(std::initializer_list<Entry> entries);
  AttrMap(const AttrMap& other);
  // Moving or destroying an empty map (every node under construction) is a compare.
  AttrMap(AttrMap&& other) noexcept {
    if (other.size_ != 0 || !other.IsInline()) MoveFrom(other);
  }
  AttrMap& operator=(const AttrMap& other);
  AttrMap& operator=(AttrMap&& other) noexcept;
  ~AttrMap() {
    if (size_ != 0 || !IsInline()) Clear();
  }

  // The value of key, or null.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }
  // The value of key, inserted as absent when missing.
  Value& operator[](std::string_view key);
  void Set(Text key, Value value);
  bool Erase(std::string_view key);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void reserve(size_t n);
  const Entry* begin() const { return data_; }
  const Entry* end() const { return data_ + size_; }
  Entry* begin() { return data_; }
  Entry* end() { return data_ + size_; }

  // Appends without checking for an existing key (the decoder's fast path; a repeated key on the
  // wire keeps its first value for Find).
  void AppendUnchecked(Text key, Value value);
  // Appends an entry with an empty key and an absent value, for the decoder to fill in.
  Entry& AppendEmpty();

  friend bool operator==(const AttrMap& a, const AttrMap& b);

 private:
  static constexpr uint32_t kInline = 2;
  union Inline {
    Inline() {}
    ~Inline() {}
    Entry items[kInline];
  };

  bool IsInline() const { return data_ == inline_.items; }
  // Constructs a new last entry from args, moving the entries to a larger buffer when full. The
  // new entry is built before the old ones move, so args may refer into this map.
  template <class... Args>
  Entry& EmplaceBack(Args&&... args);
  // Moves the entries to a buffer of cap entries (cap >= size).
  void Reallocate(uint32_t cap);
  // Destroys the entries and returns to the inline storage.
  void Clear();
  // Takes other's entries; this map is empty.
  void MoveFrom(AttrMap& other) noexcept;

  Entry* data_ = inline_.items;
  uint32_t size_ = 0;
  uint32_t cap_ = kInline;
  Inline inline_;
};

class AttrUtility;

struct Node {
  Text Tag;
  AttrMap Attrs;
  Value Content;

  // Provided rather than defaulted: a defaulted one would zero-fill the whole node before
  // constructing its members, which the decoder pays for every node it reads.
  Node() noexcept {}  // NOLINT(modernize-use-equals-default)
  explicit Node(Text tag) : Tag(std::move(tag)) {}
  Node(Text tag, AttrMap attrs, Value content = {})
      : Tag(std::move(tag)), Attrs(std::move(attrs)), Content(std::move(content)) {}
  // Attributes in braces are built in place rather than built and then moved.
  Node(Text tag, std::initializer_list<AttrMap::Entry> attrs, Value content = {})
      : Tag(std::move(tag)), Attrs(attrs), Content(std::move(content)) {}

  // The content if it is a list of nodes, else an empty list.
  const Nodes& GetChildren() const;
  // The children with that tag, in order (copies; they share byte buffers, not nodes).
  Nodes GetChildrenByTag(std::string_view tag) const;

  struct ChildLookup {
    const Node& node;
    bool ok;
  };
  // Walks down the path of tags, taking at each step the first child with the next tag. On
  // success gives the last child and true; otherwise the deepest node reached and false (the
  // node itself when the first tag is missing). The result refers into this node.
  ChildLookup GetOptionalChildByTag(std::initializer_list<std::string_view> tags) const&;
  template <class... Tags>
  ChildLookup GetOptionalChildByTag(const Tags&... tags) const& {
    return GetOptionalChildByTag({std::string_view(tags)...});
  }
  // The node part of GetOptionalChildByTag: a missing child gives the deepest node reached, so a
  // caller that reads attributes without checking reads the parent's.
  template <class... Tags>
  const Node& GetChildByTag(const Tags&... tags) const& {
    return GetOptionalChildByTag({std::string_view(tags)...}).node;
  }
  template <class... Tags>
  Node GetChildByTag(const Tags&... tags) && {
    return GetOptionalChildByTag({std::string_view(tags)...}).node;
  }
  ChildLookup GetOptionalChildByTag(std::initializer_list<std::string_view>) && = delete;
  template <class... Tags>
  ChildLookup GetOptionalChildByTag(const Tags&...) && = delete;

  // An attribute reader over this node's attributes (which must outlive it).
  AttrUtility AttrGetter() const&;
  AttrUtility AttrGetter() && = delete;

  // The XML rendering, for logs.
  std::string String() const;
  // Same as String.
  std::string XMLString() const { return String(); }

  friend bool operator==(const Node& a, const Node& b);
};

// A list of nodes made by moving each one in: a braced Nodes{...} copies every node, subtree and
// all, because the elements of a braced list are const.
template <class... N>
Nodes MakeNodes(N&&... nodes) {
  Nodes out;
  out.reserve(sizeof...(nodes));
  (out.push_back(std::forward<N>(nodes)), ...);
  return out;
}

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(Text v) : v_(std::move(v)) {}
inline Value::Value(const std::string& v) : v_(Text(v)) {}
inline Value::Value(std::string_view v) : v_(Text(v)) {}
inline Value::Value(const char* v) : v_(Text(v)) {}
inline Value::Value(types::JID v) : v_(Boxed<types::JID>(std::in_place, std::move(v))) {}
inline Value::Value(int v) : v_(int64_t{v}) {}
inline Value::Value(long v) : v_(int64_t{v}) {}
inline Value::Value(long long v) : v_(int64_t{v}) {}
inline Value::Value(unsigned v) : v_(uint64_t{v}) {}
inline Value::Value(unsigned long v) : v_(uint64_t{v}) {}
inline Value::Value(unsigned long long v) : v_(uint64_t{v}) {}
inline Value::Value(bool v) : v_(v) {}
inline Value::Value(Bytes v) : v_(std::move(v)) {}
inline Value::Value(Nodes v) : v_(std::move(v)) {}

template <class... Args>
inline AttrMap::Entry& AttrMap::EmplaceBack(Args&&... args) {
  if (size_ < cap_) return *::new (static_cast<void*>(data_ + size_++)) Entry(std::forward<Args>(args)...);
  uint32_t cap = cap_ * 2;
  Entry* fresh = std::allocator<Entry>().allocate(cap);
  ::new (static_cast<void*>(fresh + size_)) Entry(std::forward<Args>(args)...);
  for (uint32_t i = 0; i < size_; i++) {
    ::new (static_cast<void*>(fresh + i)) Entry(std::move(data_[i]));
    data_[i].~Entry();
  }
  if (!IsInline()) std::allocator<Entry>().deallocate(data_, cap_);
  data_ = fresh;
  cap_ = cap;
  return data_[size_++];
}

inline void AttrMap::reserve(size_t n) {
  if (n > cap_) Reallocate(static_cast<uint32_t>(n));
}
inline AttrMap::Entry& AttrMap::AppendEmpty() { return EmplaceBack(); }
inline void AttrMap::AppendUnchecked(Text key, Value value) {
  EmplaceBack(std::move(key), std::move(value));
}

// Writes the XML rendering (test failure messages, debugging).
std::ostream& operator<<(std::ostream& os, const Node& n);

// Whether String splits long content and children over indented lines. Off by default.
extern std::atomic<bool> IndentXML;
// Byte strings longer than this that are not printable text render as "<!-- N bytes -->".
inline constexpr size_t MaxBytesToPrintAsHex = 128;

}  // namespace orvane::binary

template <>
struct fmt::formatter<orvane::binary::Node> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const orvane::binary::Node& n, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(n.String(), ctx);
  }
};
