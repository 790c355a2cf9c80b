#include "orvane/binary/text.hpp"

#include <cstring>
#include <limits>
#include <ostream>
#include <stdexcept>


namespace orvane::binary {

Text::Text(std::string_view s) {
  int code = token::TokenCode(s);
  if (code >= 0) {
    std::string_view word = token::Word(code);
    data_ = word.data();
    size_ = static_cast<uint32_t>(word.size());
    code_ = code;
    return;
  }
  Own(s);
}

void Text::Own(std::string_view s) {
  if (s.size() > std::numeric_limits<uint32_t>::max()) throw std::length_error("text too long");
  if (s.size() <= kInline) {
    if (!s.empty()) std::memcpy(inline_, s.data(), s.size());
    data_ = inline_;
  } else {
    char* heap = new char[s.size()];
    std::memcpy(heap, s.data(), s.size());
    data_ = heap;
  }
  size_ = static_cast<uint32_t>(s.size());
  code_ = -1;
}

Text::Text(const Text& other) {
  if (other.code_ >= 0) {
    data_ = other.data_;
    size_ = other.size_;
    code_ = other.code_;
  } else {
    Own(other.view());
  }
}

Text& Text::operator=(const Text& other) {
  if (this != &other) *this = Text(other);
  return *this;
}

std::ostream& operator<<(std::ostream& os, const Text& t) { return os << t.view(); }

}  // namespace orvane::binary
