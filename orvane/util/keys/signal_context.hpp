// The process-wide context of the Signal-protocol library.
//
// The library needs one context with a crypto provider and locking functions, and it must
// outlive every library object; this is the one place that creates it. It is made on first use
// and never destroyed.
#pragma once

#include <mutex>

struct signal_context;
struct signal_crypto_provider;

namespace orvane::keys {

// The context: a crypto provider (random from SecureRandom; HMAC-SHA256, SHA-512, AES-CBC/PKCS#5 and
// AES-CTR from OpenSSL) and a recursive mutex as the library's lock. Safe to call from any thread.
signal_context* SignalContext();

// The crypto provider installed in the context (exposed for tests of its vectors).
const signal_crypto_provider& CryptoProvider();

// The library's lock (the same recursive mutex it takes around every cipher and builder call),
// for callers that need several library calls to run as one.
std::recursive_mutex& SignalMutex();

}  // namespace orvane::keys
