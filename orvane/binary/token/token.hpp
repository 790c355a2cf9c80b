// The dictionary of the binary stanza format (version 3) and its tag bytes.
//
// Common words are written as one byte (single-byte tokens) or as a dictionary byte followed by
// an index (double-byte tokens). The lists must match the service's dictionary exactly.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "orvane/util/base/result.hpp"

namespace orvane::binary::token {

// The dictionary version sent in the connection header.
inline constexpr uint8_t DictVersion = 3;

// Tag bytes.
inline constexpr uint8_t ListEmpty = 0;
inline constexpr uint8_t Dictionary0 = 236;
inline constexpr uint8_t Dictionary1 = 237;
inline constexpr uint8_t Dictionary2 = 238;
inline constexpr uint8_t Dictionary3 = 239;
inline constexpr uint8_t InteropJID = 245;
inline constexpr uint8_t FBJID = 246;
inline constexpr uint8_t ADJID = 247;
inline constexpr uint8_t List8 = 248;
inline constexpr uint8_t List16 = 249;
inline constexpr uint8_t JIDPair = 250;
inline constexpr uint8_t Hex8 = 251;
inline constexpr uint8_t Binary8 = 252;
inline constexpr uint8_t Binary20 = 253;
inline constexpr uint8_t Binary32 = 254;
inline constexpr uint8_t Nibble8 = 255;

// Most characters in one packed (nibble or hex) string.
inline constexpr size_t PackedMax = 127;
inline constexpr size_t SingleByteMax = 256;

// Index 0 is empty and never written; 1..235 are written as that byte.
extern const std::array<std::string_view, 236> SingleByteTokens;
// Four dictionaries, written as byte 236 + dictionary, then the index.
extern const std::array<std::array<std::string_view, 256>, 4> DoubleByteTokens;

// Where a word sits in the dictionary.
struct TokenIndex {
  // -1 for a single-byte token, else the double-byte dictionary (0..3).
  int8_t Dictionary;
  uint8_t Index;
};

namespace detail {

// The lookup table, built at compile time: every text set on a node is looked up, so the first
// probe is inline, where the key and hash of a literal fold to constants.
//
// A word of up to 16 bytes as two integers: with the length they identify it exactly (longer
// words also compare the middle).
struct Key {
  uint64_t a = 0;
  uint64_t b = 0;
};
struct Slot {
  Key key;
  const char* word = nullptr;
  uint32_t len = 0;
  int32_t code = -1;  // as TokenCode returns it
};
inline constexpr size_t kSlotBits = 12;  // 4096 slots for ~1260 words
inline constexpr size_t kSlotMask = (size_t{1} << kSlotBits) - 1;
// The longest word; checked against the table where it is built.
inline constexpr size_t kMaxWordLen = 48;
extern const std::array<Slot, kSlotMask + 1> kSlots;

constexpr size_t HashKey(const Key& k, size_t n) {
  uint64_t h = (k.a ^ (n * 0x9E3779B97F4A7C15ULL)) * 0xBF58476D1CE4E5B9ULL;
  h = (h ^ (h >> 29) ^ k.b) * 0x94D049BB133111EBULL;
  return static_cast<size_t>(h >> (64 - kSlotBits));
}

// The key of a word of 1 to 48 bytes (the table's builder makes the same with constexpr loads).
[[gnu::always_inline]] inline Key MakeKeyFast(std::string_view w) {
  size_t n = w.size();
  const char* p = w.data();
  uint64_t a = 0, b = 0;
  if (n >= 8) {
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + n - 8, 8);
  } else if (n >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    a = lo | static_cast<uint64_t>(hi) << 32;
  } else {
    a = static_cast<uint8_t>(p[0]) | static_cast<uint64_t>(static_cast<uint8_t>(p[n / 2])) << 8 |
        static_cast<uint64_t>(static_cast<uint8_t>(p[n - 1])) << 16;
  }
  return {a, b};
}

// The probes after the first, from slot i on.
const Slot* FindSlotFrom(std::string_view word, const Key& k, size_t i);

// The word's slot, or null. Forced inline where a literal is looked up, since the compiler
// otherwise calls it out of line, and the key and hash are then computed at run time.
[[gnu::always_inline]] inline const Slot* FindSlotInline(std::string_view word) {
  size_t n = word.size();
  if (n - 1 >= kMaxWordLen) return nullptr;  // also the empty word, through the wrap-around
  Key k = MakeKeyFast(word);
  size_t i = HashKey(k, n);
  const Slot& s = kSlots[i];
  // An empty slot has length 0 and never matches.
  if (n <= 16 && s.len == n && s.key.a == k.a && s.key.b == k.b) return &s;
  if (s.word == nullptr) return nullptr;
  return FindSlotFrom(word, k, i);
}
inline const Slot* FindSlot(std::string_view word) { return FindSlotInline(word); }

}  // namespace detail

// The word's place in the dictionary, if it has one. The empty word has none.
std::optional<TokenIndex> IndexOfToken(std::string_view word);
std::optional<uint8_t> IndexOfSingleToken(std::string_view word);
// The same as one integer, for the encoder's hot path: -1 when the word has no place, the index
// for a single-byte token, else 256 * (dictionary + 1) + index.
inline int TokenCode(std::string_view word) {
  const detail::Slot* s = detail::FindSlot(word);
  return s != nullptr ? s->code : -1;
}
std::optional<std::pair<uint8_t, uint8_t>> IndexOfDoubleByteToken(std::string_view word);
// The length of the longest word made only of characters that pack (digits, '-', '.', 'A'-'F'):
// a packable text longer than this is no word, and needs no lookup.
extern const size_t LongestPackableWord;

// The word with that code; code must be one TokenCode can give.
inline std::string_view Word(int code) {
  return code < 256 ? SingleByteTokens[static_cast<size_t>(code)]
                    : DoubleByteTokens[static_cast<size_t>((code >> 8) - 1)][static_cast<size_t>(code & 0xFF)];
}

// The word of a double-byte token. Errors: "index out of double byte token bounds %d-%d" for a
// dictionary above 3, "index out of double byte token index %d bounds %d" for an index past the
// end of the dictionary.
base::Result<std::string_view> GetDoubleToken(int dictionary, int index);

}  // namespace orvane::binary::token
