// The dictionary of the binary stanza format (version 3) and its tag bytes.
//
// Common words are written as one byte (single-byte tokens) or as a dictionary byte followed by
// an index (double-byte tokens). The lists must match the service's dictionary exactly.
#pragma once

#include <array>
#include <cstdint>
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

// The word's place in the dictionary, if it has one. The empty word has none.
std::optional<TokenIndex> IndexOfToken(std::string_view word);
std::optional<uint8_t> IndexOfSingleToken(std::string_view word);
// The same as one integer, for the encoder's hot path: -1 when the word has no place, the index
// for a single-byte token, else 256 * (dictionary + 1) + index.
int TokenCode(std::string_view word);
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
