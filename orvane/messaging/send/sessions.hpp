// This device's Signal sessions and sender keys as sends, decryptions and retries change them,
// and the per-device encryption they share.
//
// Every read-modify-write of a session or sender key (sending, decrypting, answering retries) runs
// under Lock(), so no update is lost to another that started from the same record. Lock order:
// the sender's send lock, then this lock, then any database transaction of the store
// (DoDecryptionTxn), then keys::SignalMutex (taken inside every library call). Never take it
// while holding the Signal library's lock or inside a store transaction; never do network round
// trips while holding it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "orvane/binary/node.hpp"
#include "orvane/core/core.hpp"
#include "orvane/prekeys/prekeys.hpp"
#include "orvane/types/jid.hpp"
#include "orvane/util/base/mutex.hpp"
#include "orvane/util/base/result.hpp"

namespace orvane::store {
class SignalStore;
}

namespace orvane::messaging {

// Safe from any thread; the operations below that change sessions require Lock().
class Sessions {
 public:
  explicit Sessions(core::Core& core);
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // A peer's changed identity key is taken at once (its old key and session are dropped) instead
  // of failing the encryption or decryption. Set before the first Connect.
  bool AutoTrustIdentity = true;
  // Told, under Lock(), of each address whose changed identity clearUntrustedIdentity took, before
  // the change's event goes out in the background. Set once before the first Connect.
  std::function<void(const types::JID&)> OnIdentityCleared;

  base::Mutex& Lock() ORV_RETURN_CAPABILITY(mu_) { return mu_; }
  // Tells the analysis the caller holds Lock(), for code it analyses apart from its caller.
  void AssertLocked() const ORV_ASSERT_CAPABILITY(mu_) {}

  struct EncryptedNode {
    binary::Node node;
    bool includeIdentity = false;
  };
  // The ciphertext of plaintext for one device, under the session with encryptionIdentity (built
  // from the bundle when one is given), wrapped in a <to> node for wireIdentity.
  // existingSessions: what a prefetch found per address text (may be null); ctx carries that
  // prefetch's session cache.
  base::Result<EncryptedNode> encryptMessageForDeviceAndWrap(const base::Context& ctx, const std::string& plaintext,
                                                             const types::JID& wireIdentity,
                                                             const types::JID& encryptionIdentity,
                                                             const std::optional<prekeys::PreKeyBundle>& bundle,
                                                             const binary::AttrMap& encAttrs,
                                                             const std::map<std::string, bool>* existingSessions)
      ORV_REQUIRES(mu_);
  base::Result<EncryptedNode> encryptMessageForDevice(const base::Context& ctx, const std::string& plaintext,
                                                      const types::JID& to,
                                                      const std::optional<prekeys::PreKeyBundle>& bundle,
                                                      const binary::AttrMap& extraAttrs,
                                                      const std::map<std::string, bool>* existingSessions)
      ORV_REQUIRES(mu_);
  // The same for a fan-out, which makes the store context and pads the plaintext once for all its
  // devices. hasSession: whether the prefetch found a session (null: not prefetched, ask the store).
  base::Result<EncryptedNode> encryptPaddedForDevice(store::SignalStore& signal, std::string_view padded,
                                                     const types::JID& to,
                                                     const std::optional<prekeys::PreKeyBundle>& bundle,
                                                     const binary::AttrMap& extraAttrs,
                                                     const bool* hasSession) ORV_REQUIRES(mu_);
  // Moves the sessions kept under a phone number to its LID; a failure is logged.
  void migrateSessionStore(const base::Context& ctx, const types::JID& pn, const types::JID& lid) ORV_REQUIRES(mu_);
  // Forgets a peer's identity key and session and reports the change as an implicit IdentityChange.
  base::Error clearUntrustedIdentity(const base::Context& ctx, const types::JID& jid) ORV_REQUIRES(mu_);

 private:
  core::Core& core_;
  base::Mutex mu_;
};

}  // namespace orvane::messaging
