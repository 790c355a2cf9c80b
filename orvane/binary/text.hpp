// Text: the string type of stanzas (tags, attribute keys and text values).
//
// Most texts on the wire are words of the token dictionary. A Text finds its word's place in the
// dictionary once, when it is made, so the encoder writes it without a lookup; and a dictionary
// word points at the dictionary itself, so decoding one copies nothing. Other texts keep up to
// 16 bytes inline and larger ones on the heap. A Text is immutable; assign a new one to change it.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>

#include "orvane/binary/token/token.hpp"

namespace orvane::binary {

namespace detail {
// Copies N 8-byte words one at a time. Stanza parts are made and then moved on at once, so a
// move reads what was stored a moment before; a read wider than the store it overlaps cannot be
// served from it and waits until the store reaches the cache, many times the cost of the copy.
// Parts are therefore stored and copied word by word (the empty asm keeps the compiler from
// merging the words into wider moves).
// A value's unused words are copied as they are, uninitialised or not: they are never read as
// anything else.
#pragma GCC diagnostic push
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"
template <size_t N>
[[gnu::always_inline]] inline void CopyWords(void* to, const void* from) noexcept {
  for (size_t i = 0; i < N; i++) {
    uint64_t w;
    std::memcpy(&w, static_cast<const char*>(from) + 8 * i, 8);
    asm("" : "+r"(w));
    std::memcpy(static_cast<char*>(to) + 8 * i, &w, 8);
  }
}
inline void CopyWords(void* to, const void* from, size_t n) noexcept {
  for (size_t i = 0; i < n; i++) {
    CopyWords<1>(static_cast<char*>(to) + 8 * i, static_cast<const char*>(from) + 8 * i);
  }
}
#pragma GCC diagnostic pop
}  // namespace detail

class Text {
 public:
  Text() noexcept { SetEmpty(); }
  // Copies s and looks it up in the dictionary. Implicit on purpose, so nodes read like
  // Node{"iq", {{"type", "get"}}}.
  Text(std::string_view s) { Init(s); }    // NOLINT(google-explicit-constructor)
  Text(const std::string& s) { Init(s); }  // NOLINT(google-explicit-constructor)
  template <class P>
    requires std::is_same_v<P, const char*> || std::is_same_v<P, char*>
  Text(P s) {  // NOLINT(google-explicit-constructor)
    Init(s);
  }
  // A literal (the pointer form above takes any other string) is looked up inline, where its
  // length, key and hash fold to constants and the lookup to one probe.
  template <size_t N>
  [[gnu::always_inline]] Text(const char (&s)[N]) {  // NOLINT(google-explicit-constructor)
    InitInline(std::string_view(s, std::char_traits<char>::length(s)));
  }
  // The dictionary word with that code (as token::TokenCode gives it), which must be a valid one.
  static Text Word(int code) noexcept {
    Text t;
    t.SetWord(code);
    return t;
  }

  // Makes this text a copy of s, which the caller knows is no dictionary word (the decoder's path
  // for long packed texts), without the lookup.
  void AssignNonWord(std::string_view s) {
    // Built aside first: s may point into this text.
    Text t;
    t.Own(s);
    *this = std::move(t);
  }
  // Makes this text the dictionary word with that code, in place (the decoder's path).
  void AssignWord(int code) noexcept {
    Release();
    SetWord(code);
  }

  Text(const Text& other) {
    if (other.IsHeap()) {
      Own(other.view());
    } else {
      detail::CopyWords<3>(this, &other);
    }
  }
  Text(Text&& other) noexcept { Steal(other); }
  Text& operator=(const Text& other) {
    if (this != &other) *this = Text(other);
    return *this;
  }
  Text& operator=(Text&& other) noexcept {
    if (this != &other) {
      Release();
      Steal(other);
    }
    return *this;
  }
  ~Text() { Release(); }

  std::string_view view() const noexcept { return {data(), size_}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  const char* data() const noexcept { return IsInline() ? inline_ : ptr_; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  char operator[](size_t i) const { return data()[i]; }

  // The place in the dictionary (token::TokenCode's form), or -1 for a text that is no word.
  int Code() const noexcept { return code_; }

  friend bool operator==(const Text& a, const Text& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const Text& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const Text& a, const std::string& b) noexcept { return a.view() == b; }
  friend bool operator==(const Text& a, const char* b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const Text& a, const Text& b) noexcept {
    return a.view() <=> b.view();
  }

 private:
  static constexpr size_t kInline = 16;

  // Dictionary words point at the dictionary and are never owned; other texts live in inline_
  // or, when longer, on the heap.
  bool IsInline() const noexcept { return code_ < 0 && size_ <= kInline; }
  bool IsHeap() const noexcept { return code_ < 0 && size_ > kInline; }
  void Release() noexcept {
    if (IsHeap()) delete[] ptr_;
  }
  void SetWord(int code) noexcept {
    std::string_view word = token::Word(code);
    SetWords(reinterpret_cast<uintptr_t>(word.data()), 0, static_cast<uint32_t>(word.size()), code);
  }
  // The whole text in three word stores (see detail::CopyWords).
  void SetWords(uint64_t w0, uint64_t w1, uint32_t size, int32_t code) noexcept {
    uint64_t w2 = size | uint64_t{static_cast<uint32_t>(code)} << 32;
    std::memcpy(inline_, &w0, 8);
    std::memcpy(inline_ + 8, &w1, 8);
    std::memcpy(&size_, &w2, 8);
  }
  void SetEmpty() noexcept { SetWords(0, 0, 0, -1); }
  // Looks s up and takes the word or a copy of s; this text holds nothing.
  void Init(std::string_view s);
  [[gnu::always_inline]] void InitInline(std::string_view s) {
    if (const token::detail::Slot* slot = token::detail::FindSlotInline(s)) {
      SetWords(reinterpret_cast<uintptr_t>(slot->word), 0, slot->len, slot->code);
    } else {
      Own(s);
    }
  }
  // Copies s into inline or heap storage; this text holds nothing.
  void Own(std::string_view s);
  // Takes other's text, leaving other empty; this text holds nothing. Every form moves as its
  // bytes: the inline text is the object itself, the others are pointers.
  void Steal(Text& other) noexcept {
    detail::CopyWords<3>(this, &other);
    other.SetEmpty();
  }

  union {
    const char* ptr_;
    char inline_[kInline];
  };
  // Adjacent and in this order: SetWords writes both at once.
  uint32_t size_;
  int32_t code_;
};
static_assert(sizeof(Text) == 24);

std::ostream& operator<<(std::ostream& os, const Text& t);

}  // namespace orvane::binary

template <>
struct fmt::formatter<orvane::binary::Text> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const orvane::binary::Text& t, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(t.view(), ctx);
  }
};
