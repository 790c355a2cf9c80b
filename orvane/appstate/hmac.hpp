// A keyed HMAC context that is reused for many messages: keying costs more than hashing a short
// record, and app state work is thousands of short records under a handful of keys.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "orvane/store/store.hpp"
#include "orvane/util/base/result.hpp"

namespace orvane::appstate {

class Hmac {
 public:
  enum class Digest { SHA256, SHA512 };

  static base::Result<Hmac> New(Digest digest, std::span<const uint8_t> key);
  Hmac(Hmac&&) noexcept;
  Hmac& operator=(Hmac&&) noexcept;
  ~Hmac();

  // Replaces the key (and drops any message in progress).
  base::Error Rekey(std::span<const uint8_t> key);
  base::Error Update(std::span<const uint8_t> data);
  base::Error Update(std::string_view data) {
    return Update(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  // Writes the whole MAC (32 or 64 bytes) to out and starts over with the same key.
  base::Error Final(std::span<uint8_t> out);
  size_t Size() const;

 private:
  struct Impl;
  explicit Hmac(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// HKDF-SHA256 of value MACs into the LT-hash's 128-byte items, with two reused contexts: the
// extract step's (keyed with the zero salt) and the expand step's (keyed anew per value MAC).
class IntegrityExpander {
 public:
  static base::Result<IntegrityExpander> New();
  base::Result<store::AppStateHash> Expand(std::string_view valueMAC);

 private:
  IntegrityExpander(Hmac extract, Hmac expand) : extract_(std::move(extract)), expand_(std::move(expand)) {}
  Hmac extract_;
  Hmac expand_;
};

}  // namespace orvane::appstate
