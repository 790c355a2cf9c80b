// HKDF with SHA-256 (RFC 5869).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orvane/util/base/result.hpp"

namespace orvane::hkdfutil {

// Extract-then-expand to `length` bytes. An empty salt means a zero salt of hash length.
base::Result<std::vector<uint8_t>> SHA256(std::span<const uint8_t> key, std::span<const uint8_t> salt,
                                          std::span<const uint8_t> info, size_t length);

}  // namespace orvane::hkdfutil
