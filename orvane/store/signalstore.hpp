// The Signal-protocol library's store, answered by a Device's own stores.
//
// The library reaches its store only through callbacks with fixed user data, so the state of one
// operation (the cancellation context, which carries a database transaction or a session cache,
// and the error a callback met) lives in one SignalStore made per operation:
//
//   store::SignalStore signal(device, ctx);
//   session_cipher* cipher = nullptr;
//   int rc = session_cipher_create(&cipher, signal.Get(), &address, keys::SignalContext());
//   ...
//   if (rc < 0) return signal.Wrap(rc);   // the store's own error when a callback failed
//
// The library runs every callback under its global lock (keys::SignalMutex), so one SignalStore
// is used by one operation at a time; making one is cheap. The Device must outlive it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvane/store/device.hpp"

struct signal_protocol_store_context;
struct signal_protocol_address;

namespace orvane::store {

// The code the store's callbacks return to the library when a store operation failed; below
// every code the library itself uses, so it is passed through unchanged.
inline constexpr int kSignalStoreFailed = -10000;

// "signal error <code>" for a library return code; codes are those of signal_protocol.h.
class SignalError final : public base::ErrorValue {
 public:
  explicit SignalError(int code) : Code(code) {}
  std::string Message() const override;
  bool Is(const base::ErrorValue& target) const override;
  const int Code;
};
Error NewSignalError(int code);

// The peer address text: Signal address name, a colon and the device number.
std::string AddressText(const signal_protocol_address& address);

class SignalStore {
 public:
  SignalStore(Device& device, Context ctx);
  ~SignalStore();
  SignalStore(const SignalStore&) = delete;
  SignalStore& operator=(const SignalStore&) = delete;

  signal_protocol_store_context* Get() const { return store_; }
  const Context& Ctx() const { return ctx_; }

  // The error of the first callback that failed since the last call, and clears it.
  Error TakeError();
  // For a failed library call (rc < 0): the callback's error when one failed, else a SignalError
  // with rc. Empty for rc >= 0.
  Error Wrap(int rc);

  // What the callbacks do; public so that tests and callers outside the library can use them.
  // Library return conventions: loads answer 1 found / 0 missing, contains 1/0, others 0 or a
  // negative code.
  int LoadSession(const std::string& address, std::string* record);
  int StoreSession(const std::string& address, std::string_view record);
  int ContainsSession(const std::string& address);
  int SaveIdentity(const std::string& address, std::string_view key);
  int IsTrustedIdentity(const std::string& address, std::string_view key);
  int LoadPreKey(uint32_t id, std::string* record);
  int RemovePreKey(uint32_t id);
  int LoadSignedPreKey(uint32_t id, std::string* record);
  int StoreSenderKey(const std::string& group, const std::string& sender, std::string_view record);
  int LoadSenderKey(const std::string& group, const std::string& sender, std::string* record);

  Device& device() { return device_; }

 private:
  int Fail(Error err);

  Device& device_;
  const Context ctx_;
  signal_protocol_store_context* store_ = nullptr;
  Error error_;
};

}  // namespace orvane::store
