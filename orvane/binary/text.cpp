#include "orvane/binary/text.hpp"

#include <cstring>
#include <limits>
#include <ostream>
#include <stdexcept>

namespace orvane::binary {

void Text::Init(std::string_view s) { InitInline(s); }

void Text::Own(std::string_view s) {
  if (s.size() > std::numeric_limits<uint32_t>::max()) throw std::length_error("text too long");
  if (s.size() <= kInline) {
    if (!s.empty()) std::memcpy(inline_, s.data(), s.size());
  } else {
    char* heap = new char[s.size()];
    std::memcpy(heap, s.data(), s.size());
    ptr_ = heap;
  }
  size_ = static_cast<uint32_t>(s.size());
  code_ = -1;
}

std::ostream& operator<<(std::ostream& os, const Text& t) { return os << t.view(); }

}  // namespace orvane::binary
