// The secure random source of keys, secrets and identifiers.
#pragma once

#include <cstddef>

namespace orvane::keys {

// n bytes from the kernel's secure random source (the one OpenSSL's generator seeds from), without
// the set-up of OpenSSL's generator (its own cipher, seeding and locks), which a start would
// otherwise pay for a handful of bytes; aborts if the source fails.
void SecureRandom(void* out, size_t n);

}  // namespace orvane::keys
