// App state keys, MACs and the LT-hash: pure functions over bytes.
//
// One app state sync key (shared by the account's primary device) expands to five keys. Every
// record of a collection carries an index MAC (which record) and a value MAC (what it holds); a
// collection's state is a version and a 128-byte LT-hash, the sum of its live records' value
// MACs, each expanded to 128 bytes, as 64 little-endian 16-bit words modulo 2^16. The sum does
// not depend on the order of the records, so a patch moves it by subtracting what it replaces
// and adding what it sets; snapshot and patch MACs then prove that both sides hold the same set.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "orvane/store/store.hpp"
#include "orvane/util/base/result.hpp"

namespace orvane::appstate {

using Key = std::array<uint8_t, 32>;
using MAC = std::array<uint8_t, 32>;
using store::AppStateHash;

struct ExpandedAppStateKeys {
  Key Index;
  Key ValueEncryption;
  Key ValueMAC;
  Key SnapshotMAC;
  Key PatchMAC;
};

// HKDF-SHA256 of the key data, no salt, info "WhatsApp Mutation Keys", 160 bytes split in
// this order.
base::Result<ExpandedAppStateKeys> ExpandAppStateKeys(std::string_view keyData);

// The operation byte of the value MAC is the record operation plus one.
enum class Operation : uint8_t { Set = 0, Remove = 1 };

// HMAC-SHA256 of the record's index bytes (a JSON array of texts).
base::Result<MAC> IndexMAC(const Key& indexKey, std::string_view index);
// HMAC-SHA512 over operation + 1, key id, IV and ciphertext, and the key id's length + 1 as 8
// big-endian bytes; the first 32 bytes. A value blob ends with it.
base::Result<MAC> ValueMAC(const Key& valueMACKey, Operation op, std::string_view keyID,
                           std::string_view ivAndCiphertext);
// HMAC-SHA256 over the LT-hash, the version as 8 big-endian bytes and the collection name.
base::Result<MAC> SnapshotMAC(const Key& snapshotMACKey, const AppStateHash& hash, uint64_t version,
                              std::string_view name);
// HMAC-SHA256 over the patch's snapshot MAC, the value MAC of each of its mutations in order,
// the version as 8 big-endian bytes and the collection name.
base::Result<MAC> PatchMAC(const Key& patchMACKey, std::string_view snapshotMAC,
                           std::span<const std::string_view> valueMACs, uint64_t version,
                           std::string_view name);

// Constant-time comparison of a received MAC with the expected one; a MAC of another length
// (an absent one included) never matches.
bool EqualMAC(std::string_view received, const MAC& expected);

// HKDF-SHA256 of a value MAC, no salt, info "WhatsApp Patch Integrity", 128 bytes: what the
// LT-hash adds for one record.
base::Result<AppStateHash> ExpandValueMAC(std::string_view valueMAC);

// Word-wise sum and difference modulo 2^16 of 64 little-endian 16-bit words.
void LTHashAdd(AppStateHash& hash, const AppStateHash& item);
void LTHashSubtract(AppStateHash& hash, const AppStateHash& item);

}  // namespace orvane::appstate
