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

class Text {
 public:
  Text() noexcept : inline_{} {}
  // Copies s and looks it up in the dictionary. Implicit on purpose, so nodes read like
  // Node{"iq", {{"type", "get"}}}.
  Text(std::string_view s) : inline_{} { Init(s); }        // NOLINT(google-explicit-constructor)
  Text(const std::string& s) : inline_{} { Init(s); }      // NOLINT(google-explicit-constructor)
  template <class P>
    requires std::is_same_v<P, const char*> || std::is_same_v<P, char*>
  Text(P s) : inline_{} {  // NOLINT(google-explicit-constructor)
    Init(s);
  }
  // A literal (the pointer form above takes any other string) is looked up inline, where its
  // length, key and hash fold to constants and the lookup to one probe.
  template <size_t N>
  [[gnu::always_inline]] Text(const char (&s)[N]) : inline_{} {  // NOLINT(google-explicit-constructor)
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
      std::memcpy(static_cast<void*>(this), &other, sizeof(Text));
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
    ptr_ = word.data();
    size_ = static_cast<uint32_t>(word.size());
    code_ = code;
  }
  // Looks s up and takes the word or a copy of s; this text holds nothing.
  void Init(std::string_view s);
  [[gnu::always_inline]] void InitInline(std::string_view s) {
    if (const token::detail::Slot* slot = token::detail::FindSlot(s)) {
      ptr_ = slot->word;
      size_ = slot->len;
      code_ = slot->code;
    } else {
      Own(s);
    }
  }
  // Copies s into inline or heap storage; this text holds nothing.
  void Own(std::string_view s);
  // Takes other's text, leaving other empty; this text holds nothing. Every form moves as its
  // bytes: the inline text is the object itself, the others are pointers.
  void Steal(Text& other) noexcept {
    std::memcpy(static_cast<void*>(this), &other, sizeof(Text));
    other.size_ = 0;
    other.code_ = -1;
  }

  union {
    const char* ptr_;
    char inline_[kInline];
  };
  uint32_t size_ = 0;
  int32_t code_ = -1;
};

std::ostream& operator<<(std::ostream& os, const Text& t);

}  // namespace orvane::binary

template <>
struct fmt::formatter<orvane::binary::Text> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const orvane::binary::Text& t, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(t.view(), ctx);
  }
};
