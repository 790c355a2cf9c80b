#include "orvane/binary/text.hpp"

#include <cstring>
#include <limits>
#include <ostream>
#include <stdexcept>

namespace orvane::binary {

void Text::Init(std::string_view s) { InitInline(s); }

void Text::Own(std::string_view s) {
  if (s.size() > std::numeric_limits<uint32_t>::max()) throw std::length_error("text too long");
  const size_t n = s.size();
  const char* p = s.data();
  if (n <= kInline) {
    // Assembled in registers and stored as words (see detail::CopyWords); bytes past the text
    // are never read.
    uint64_t w0 = 0, w1 = 0;
    if (n >= 8) {
      std::memcpy(&w0, p, 8);
      if (n > 8) {
        std::memcpy(&w1, p + n - 8, 8);
        w1 >>= 8 * (16 - n);
      }
    } else if (n >= 4) {
      uint32_t lo, hi;
      std::memcpy(&lo, p, 4);
      std::memcpy(&hi, p + n - 4, 4);
      w0 = lo | uint64_t{hi} << (8 * (n - 4));
    } else if (n > 0) {
      // The first, middle and last bytes cover every length up to three.
      w0 = uint64_t{static_cast<uint8_t>(p[0])} | uint64_t{static_cast<uint8_t>(p[n / 2])} << (8 * (n / 2)) |
           uint64_t{static_cast<uint8_t>(p[n - 1])} << (8 * (n - 1));
    }
    SetWords(w0, w1, static_cast<uint32_t>(n), -1);
  } else {
    char* heap = new char[n];
    std::memcpy(heap, p, n);
    SetWords(reinterpret_cast<uintptr_t>(heap), 0, static_cast<uint32_t>(n), -1);
  }
}

std::ostream& operator<<(std::ostream& os, const Text& t) { return os << t.view(); }

}  // namespace orvane::binary
