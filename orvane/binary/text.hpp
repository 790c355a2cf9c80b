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

#include "orvane/binary/token/token.hpp"

namespace orvane::binary {

class Text {
 public:
  Text() noexcept = default;
  // Copies s and looks it up in the dictionary. Implicit on purpose, so nodes read like
  // Node{"iq", {{"type", "get"}}}.
  Text(std::string_view s);   // NOLINT(google-explicit-constructor)
  Text(const std::string& s) : Text(std::string_view(s)) {}  // NOLINT
  Text(const char* s) : Text(std::string_view(s)) {}         // NOLINT
  // The dictionary word with that code (as token::TokenCode gives it), which must be a valid one.
  static Text Word(int code) noexcept {
    Text t;
    std::string_view word = token::Word(code);
    t.data_ = word.data();
    t.size_ = static_cast<uint32_t>(word.size());
    t.code_ = code;
    return t;
  }

  // Makes this text a copy of s, which the caller knows is no dictionary word (the decoder's path
  // for long packed texts), without the lookup.
  void AssignNonWord(std::string_view s) {
    if (IsHeap()) delete[] data_;
    Own(s);
  }
  // Makes this text the dictionary word with that code, in place (the decoder's path).
  void AssignWord(int code) noexcept {
    if (IsHeap()) delete[] data_;
    std::string_view word = token::Word(code);
    data_ = word.data();
    size_ = static_cast<uint32_t>(word.size());
    code_ = code;
  }

  Text(const Text& other);
  Text(Text&& other) noexcept { Steal(other); }
  Text& operator=(const Text& other);
  Text& operator=(Text&& other) noexcept {
    if (this != &other) {
      if (IsHeap()) delete[] data_;
      Steal(other);
    }
    return *this;
  }
  ~Text() {
    if (IsHeap()) delete[] data_;
  }

  std::string_view view() const noexcept { return {data_, size_}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  const char* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  char operator[](size_t i) const { return data_[i]; }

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

  // Dictionary words are never owned; other texts live in inline_ or, when longer, on the heap.
  bool IsHeap() const noexcept { return code_ < 0 && size_ > kInline; }
  // Copies s into inline or heap storage; this text holds nothing.
  void Own(std::string_view s);
  // Takes other's text, leaving other empty; this text holds nothing.
  void Steal(Text& other) noexcept {
    size_ = other.size_;
    code_ = other.code_;
    if (other.data_ == other.inline_) {
      std::memcpy(inline_, other.inline_, kInline);
      data_ = inline_;
    } else {
      data_ = other.data_;
    }
    other.data_ = other.inline_;
    other.size_ = 0;
    other.code_ = -1;
  }

  const char* data_ = inline_;
  uint32_t size_ = 0;
  int32_t code_ = -1;
  char inline_[kInline] = {};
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
