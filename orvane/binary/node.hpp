// The stanza model: Node, its typed attribute and content values, and navigation.
//
// Decoded byte strings are slices of the frame they came from (no copy); each slice holds a
// share of the frame's buffer, so a node, or any value copied out of it, stays valid on its own
// after the frame and the decoder are gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>  // std::monostate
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
  explicit Bytes(std::string&& data);
  explicit Bytes(std::vector<uint8_t>&& data);
  // Copies, into one allocation with the share count.
  explicit Bytes(const std::string& data) : Bytes(Copy(data)) {}
  explicit Bytes(const std::vector<uint8_t>& data)
      : Bytes(Copy({reinterpret_cast<const char*>(data.data()), data.size()})) {}
  static Bytes Copy(std::string_view data);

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

namespace detail {
// Whether values, and the attribute entries holding them, move by copying their bytes and
// forgetting the source. Everything a value holds is relocatable so: a text by design, an
// address as a pointer, and a shared pointer (Bytes) or a vector (Nodes) in the standard
// library this builds with, which keeps no pointer into the object itself. Building a stanza
// moves each node several times, and this takes a switch per value and a loop per attribute
// map off that path. The debug library's checked vectors do point back at themselves.
#ifdef _GLIBCXX_DEBUG
inline constexpr bool kRelocatableByBytes = false;
#else
inline constexpr bool kRelocatableByBytes = true;
#endif
}  // namespace detail

// An attribute or content value. Absent, text, JID, integers, booleans, bytes or child nodes.
// Decoded nodes carry text, JID, bytes (content only), child lists or absent values; integers
// and booleans occur on outgoing nodes and are written as their decimal or "true"/"false" text.
//
// A tagged union rather than std::variant: stanzas are built, moved and torn down value by
// value, and a switch the compiler sees through costs far less than the variant's indirect calls.
// Addresses are kept behind a pointer: they are more than twice the size of the other values, and
// holding them inline would make every value, and so every node, that large. A moved-from value
// is absent.
class Value {
 public:
  // Implicit on purpose, so attributes read like {{"id", id}, {"count", 3}}. The one that holds
  // a list of nodes is defined below Node, which must be complete before a list can be built.
  Value() noexcept {}
  Value(std::nullptr_t) noexcept {}  // NOLINT: absent
  Value(Text v) noexcept : kind_(Kind::kText) {  // NOLINT
    ::new (static_cast<void*>(&s_.text)) Text(std::move(v));
  }
  // Texts are made in place: a text just made and at once copied would be read back before
  // its stores are done, which stalls.
  Value(const std::string& v) : kind_(Kind::kText) {  // NOLINT
    ::new (static_cast<void*>(&s_.text)) Text(v);
  }
  Value(std::string_view v) : kind_(Kind::kText) {  // NOLINT
    ::new (static_cast<void*>(&s_.text)) Text(v);
  }
  template <class P>
    requires std::is_same_v<P, const char*> || std::is_same_v<P, char*>
  Value(P v) : kind_(Kind::kText) {  // NOLINT
    ::new (static_cast<void*>(&s_.text)) Text(v);
  }
  // Literals keep the inline lookup of Text's.
  template <size_t N>
  [[gnu::always_inline]] Value(const char (&v)[N]) : kind_(Kind::kText) {  // NOLINT
    ::new (static_cast<void*>(&s_.text)) Text(v);
  }
  Value(types::JID v) : kind_(Kind::kJID) { s_.jid = NewBox(std::move(v)); }     // NOLINT
  Value(int v) noexcept : kind_(Kind::kInt) { s_.i = v; }                        // NOLINT
  Value(long v) noexcept : kind_(Kind::kInt) { s_.i = v; }                       // NOLINT
  Value(long long v) noexcept : kind_(Kind::kInt) { s_.i = v; }                  // NOLINT
  Value(unsigned v) noexcept : kind_(Kind::kUint) { s_.u = v; }                  // NOLINT
  Value(unsigned long v) noexcept : kind_(Kind::kUint) { s_.u = v; }             // NOLINT
  Value(unsigned long long v) noexcept : kind_(Kind::kUint) { s_.u = v; }        // NOLINT
  Value(bool v) noexcept : kind_(Kind::kBool) { s_.b = v; }                      // NOLINT
  Value(Bytes v) noexcept : kind_(Kind::kBytes) {  // NOLINT
    ::new (static_cast<void*>(&s_.bytes)) Bytes(std::move(v));
  }
  Value(Nodes v) noexcept;  // NOLINT

  Value(const Value& other);
  Value(Value&& other) noexcept { TakeFrom(other); }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  // The braced lists a node is built from hold values that were taken and are absent, which some
  // inlining leads the compiler to read as possibly anything; their destruction reads nothing
  // more than the kind.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  // Most values are words and numbers, which end in a compare or two; the rest end out of line,
  // which keeps this small enough to inline into the destruction of whole trees.
  ~Value() {
    if (kind_ == Kind::kText) {
      s_.text.~Text();
    } else if (kind_ > Kind::kText) {
      Destroy();
    }
  }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

  // Moves the value out of an element of a braced list (whose elements are const): a node built
  // from {{"to", jid}} takes the address instead of copying it. Such a list is used once.
  static Value Take(const Value& v) noexcept {
    Value out;
    out.TakeFrom(const_cast<Value&>(v));  // only the mutable members change
    return out;
  }
  // Take for a value being made in place: the word-by-word copies cannot be merged away, so a
  // value taken through Take and then moved is copied twice.
  struct Taking {};
  Value(Taking, const Value& v) noexcept { TakeFrom(const_cast<Value&>(v)); }

  bool IsAbsent() const { return kind_ == Kind::kAbsent; }
  template <class T>
  bool Is() const {
    return kind_ == KindOf<T>();
  }
  // The value if it holds a T, else null.
  template <class T>
  const T* Get() const {
    return const_cast<Value*>(this)->Get<T>();
  }
  template <class T>
  T* Get() {
    if (kind_ != KindOf<T>()) return nullptr;
    return Ptr<T>();
  }
  // Replaces the value with a new T and returns it.
  template <class T, class... Args>
  T& Emplace(Args&&... args) {
    Reset();
    if constexpr (std::is_same_v<T, types::JID>) {
      s_.jid = NewBox(std::forward<Args>(args)...);
    } else {
      ::new (static_cast<void*>(Ptr<T>())) T(std::forward<Args>(args)...);
    }
    kind_ = KindOf<T>();
    return *Ptr<T>();
  }
  // Calls f with the value as it is: std::monostate for an absent value, else Text,
  // types::JID, int64_t, uint64_t, bool, Bytes or Nodes.
  template <class F>
  decltype(auto) Visit(F&& f) const {
    const Storage& s = s_;
    switch (kind_) {
      case Kind::kText:
        return f(s.text);
      case Kind::kJID:
        return f(static_cast<const types::JID&>(*s.jid));
      case Kind::kInt:
        return f(s.i);
      case Kind::kUint:
        return f(s.u);
      case Kind::kBool:
        return f(s.b);
      case Kind::kBytes:
        return f(s.bytes);
      case Kind::kNodes:
        return f(s.nodes);
      case Kind::kAbsent:
        break;
    }
    return f(std::monostate{});
  }

  friend bool operator==(const Value& a, const Value& b);

 private:
  // The kinds that end without a destructor come first. A whole word, as wide as the padding it
  // would leave: a value is moved by words right after it is made, and a word read of a lone byte
  // store waits until the store reaches the cache (see detail::CopyWords).
  enum class Kind : uint64_t { kAbsent, kInt, kUint, kBool, kText, kJID, kBytes, kNodes };

  template <class T>
  static constexpr Kind KindOf() {
    if constexpr (std::is_same_v<T, Text>) {
      return Kind::kText;
    } else if constexpr (std::is_same_v<T, types::JID>) {
      return Kind::kJID;
    } else if constexpr (std::is_same_v<T, int64_t>) {
      return Kind::kInt;
    } else if constexpr (std::is_same_v<T, uint64_t>) {
      return Kind::kUint;
    } else if constexpr (std::is_same_v<T, bool>) {
      return Kind::kBool;
    } else if constexpr (std::is_same_v<T, Bytes>) {
      return Kind::kBytes;
    } else {
      static_assert(std::is_same_v<T, Nodes>, "not a value type");
      return Kind::kNodes;
    }
  }
  template <class T>
  T* Ptr() {
    if constexpr (std::is_same_v<T, Text>) {
      return &s_.text;
    } else if constexpr (std::is_same_v<T, types::JID>) {
      return s_.jid;
    } else if constexpr (std::is_same_v<T, int64_t>) {
      return &s_.i;
    } else if constexpr (std::is_same_v<T, uint64_t>) {
      return &s_.u;
    } else if constexpr (std::is_same_v<T, bool>) {
      return &s_.b;
    } else if constexpr (std::is_same_v<T, Bytes>) {
      return &s_.bytes;
    } else {
      return &s_.nodes;
    }
  }

  template <class... Args>
  static types::JID* NewBox(Args&&... args) {
    void* mem = detail::PoolAllocate(sizeof(types::JID));
    try {
      return ::new (mem) types::JID(std::forward<Args>(args)...);
    } catch (...) {
      detail::PoolFree(mem, sizeof(types::JID));
      throw;
    }
  }

  void Reset() noexcept {
    if (kind_ == Kind::kText) {
      s_.text.~Text();
      kind_ = Kind::kAbsent;
    } else if (kind_ > Kind::kText) {
      Destroy();
    }
  }
  // Ends a value that has a destructor and leaves this one absent.
  void Destroy() noexcept;
  // Takes other's value, leaving other absent; this value holds nothing.
  void TakeFrom(Value& other) noexcept;

  union Storage {
    Storage() noexcept {}  // NOLINT(modernize-use-equals-default): the kind says what is held
    ~Storage() {}          // NOLINT(modernize-use-equals-default)
    Text text;
    types::JID* jid;
    int64_t i;
    uint64_t u;
    bool b;
    Bytes bytes;
    Nodes nodes;
  };
  static constexpr bool kRelocatableByBytes = detail::kRelocatableByBytes;

  // Mutable only so that Take can move out of a braced list's const elements; nothing else
  // changes a value through a const path.
  mutable Storage s_;
  mutable Kind kind_ = Kind::kAbsent;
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
  // A pair whose only constructor takes the key and the value as they are: the key and value
  // of {"id", "x"} are then made where the braces are written, which keeps a literal's lookup
  // inline (std::pair's forwarding constructor would make them inside itself).
  struct Entry : std::pair<Text, Value> {
    Entry() = default;
    Entry(Text key, Value value) noexcept : std::pair<Text, Value>(std::move(key), std::move(value)) {}

   private:
    friend class AttrMap;
    struct TakeTag {};
    // A copy of e's key with e's value taken (see Value::Take).
    Entry(TakeTag, const Entry& e)
        : std::pair<Text, Value>(std::piecewise_construct, std::forward_as_tuple(e.first),
                                 std::forward_as_tuple(Value::Taking{}, e.second)) {}
  };

  AttrMap() = default;
  // Moves the values out of the list's elements (see Value::Take).
  AttrMap(std::initializer_list<Entry> entries);
  AttrMap(const AttrMap& other);
  // Moving or destroying an empty map (every node under construction) is a compare.
  AttrMap(AttrMap&& other) noexcept {
    if (other.size_ != 0 || !other.IsInline()) MoveFrom(other);
  }
  AttrMap& operator=(const AttrMap& other);
  AttrMap& operator=(AttrMap&& other) noexcept;
  ~AttrMap() {
    if (size_ == 0 && IsInline()) return;
    // The entries end here rather than in Clear: most are words and numbers, a compare each.
    Entry* d = data_;
    for (uint32_t i = 0, n = size_; i < n; i++) d[i].~Entry();
    if (!IsInline()) std::allocator<Entry>().deallocate(d, cap_);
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
  // Dictionary words are equal when their codes are (each word is in the dictionary once).
  static bool SameKey(const Text& a, const Text& b) {
    if ((a.Code() | b.Code()) >= 0) return a.Code() == b.Code();
    return a == b;
  }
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
  // Moves n entries from into the raw storage to; from is left raw.
  static void Relocate(Entry* from, uint32_t n, Entry* to) noexcept {
    if constexpr (detail::kRelocatableByBytes) {
      static_assert(sizeof(Entry) % 8 == 0);
      detail::CopyWords(to, from, n * sizeof(Entry) / 8);
    } else {
      for (uint32_t i = 0; i < n; i++) {
        ::new (static_cast<void*>(to + i)) Entry(std::move(from[i]));
        from[i].~Entry();
      }
    }
  }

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

inline Value::Value(Nodes v) noexcept : kind_(Kind::kNodes) {
  ::new (static_cast<void*>(&s_.nodes)) Nodes(std::move(v));
}

inline void Value::TakeFrom(Value& other) noexcept {
  if constexpr (kRelocatableByBytes) {
    static_assert(sizeof(Storage) == 24);
    detail::CopyWords<3>(&s_, &other.s_);
  } else {
    switch (other.kind_) {
      case Kind::kText:
        ::new (static_cast<void*>(&s_.text)) Text(std::move(other.s_.text));
        other.s_.text.~Text();
        break;
      case Kind::kBytes:
        ::new (static_cast<void*>(&s_.bytes)) Bytes(std::move(other.s_.bytes));
        other.s_.bytes.~Bytes();
        break;
      case Kind::kNodes:
        ::new (static_cast<void*>(&s_.nodes)) Nodes(std::move(other.s_.nodes));
        other.s_.nodes.~Nodes();
        break;
      default:
        s_.u = other.s_.u;  // the address, the integers and the boolean: every bit of the widest
        break;
    }
  }
  kind_ = other.kind_;
  other.kind_ = Kind::kAbsent;
}

inline Value::Value(const Value& other) {
  switch (other.kind_) {
    case Kind::kAbsent:
      return;
    case Kind::kText:
      ::new (static_cast<void*>(&s_.text)) Text(other.s_.text);
      break;
    case Kind::kJID:
      s_.jid = NewBox(static_cast<const types::JID&>(*other.s_.jid));
      break;
    case Kind::kBytes:
      ::new (static_cast<void*>(&s_.bytes)) Bytes(other.s_.bytes);
      break;
    case Kind::kNodes:
      ::new (static_cast<void*>(&s_.nodes)) Nodes(other.s_.nodes);
      break;
    default:
      s_.u = other.s_.u;
      break;
  }
  kind_ = other.kind_;
}

inline Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    Reset();
    TakeFrom(copy);
  }
  return *this;
}

inline Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    Reset();
    TakeFrom(other);
  }
  return *this;
}

template <class... Args>
inline AttrMap::Entry& AttrMap::EmplaceBack(Args&&... args) {
  if (size_ < cap_) return *::new (static_cast<void*>(data_ + size_++)) Entry(std::forward<Args>(args)...);
  uint32_t cap = cap_ * 2;
  Entry* fresh = std::allocator<Entry>().allocate(cap);
  ::new (static_cast<void*>(fresh + size_)) Entry(std::forward<Args>(args)...);
  Relocate(data_, size_, fresh);
  if (!IsInline()) std::allocator<Entry>().deallocate(data_, cap_);
  data_ = fresh;
  cap_ = cap;
  return data_[size_++];
}

inline void AttrMap::MoveFrom(AttrMap& other) noexcept {
  if (!other.IsInline()) {
    // Take the buffer.
    data_ = other.data_;
    size_ = other.size_;
    cap_ = other.cap_;
    other.data_ = other.inline_.items;
    other.size_ = 0;
    other.cap_ = kInline;
    return;
  }
  if constexpr (detail::kRelocatableByBytes) {
    // The whole inline storage, whatever the count: a copy of fixed size needs no loop.
    detail::CopyWords<sizeof inline_.items / 8>(inline_.items, other.inline_.items);
  } else {
    Relocate(other.data_, other.size_, data_);
  }
  size_ = other.size_;
  other.size_ = 0;
}

// Inline: nodes are mostly built from braced lists of one to a few attributes.
inline AttrMap::AttrMap(std::initializer_list<Entry> entries) {
  if (entries.size() > kInline) Reallocate(static_cast<uint32_t>(entries.size()));
  for (const Entry& e : entries) {
    // A repeated key keeps its last value, as with Set.
    Value* repeated = nullptr;
    for (uint32_t i = 0; i < size_; i++) {
      if (SameKey(data_[i].first, e.first)) {
        repeated = &data_[i].second;
        break;
      }
    }
    if (repeated != nullptr) {
      *repeated = Value::Take(e.second);
    } else {
      ::new (static_cast<void*>(data_ + size_++)) Entry(Entry::TakeTag{}, e);
    }
  }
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
