// What every device of the test service with a Signal identity of its own has in common, whether
// it receives what the client sends (Peers) or writes to the client (PeerSenders): its identity
// and registration id, an in-memory Signal store behind one set of callbacks, and the pairwise
// and group operations over that store, plus the message padding both directions use.
//
// Not thread-safe: the owner serializes every call on one device (the store callbacks run inside
// those calls, under the Signal library's lock).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvane/binary/node.hpp"
#include "orvane/types/jid.hpp"
#include "orvane/util/base/result.hpp"
#include "test/testservice/peer.hpp"
#include "test/testservice/testservice.hpp"

namespace orvane::testservice {

// Whether two addresses name the same device; an empty address names none.
bool SameAddress(const types::JID& a, const types::JID& b);

// The bytes a node carries, whether encoded as bytes or as text; none when it carries neither.
std::optional<std::string_view> ContentOf(const binary::Node& n);

// Appends 1 to 15 bytes (a random count), each equal to the count.
std::string Pad(std::string plaintext);
// Strips that padding, checking every padding byte.
base::Result<std::string> Unpad(std::string plaintext);

class SignalPeer {
 public:
  // A device known under both addresses (lid may be empty) with a fresh identity and
  // registration id; it holds no pre-keys until MakePreKeys.
  SignalPeer(types::JID pn, types::JID lid);
  ~SignalPeer();
  SignalPeer(const SignalPeer&) = delete;
  SignalPeer& operator=(const SignalPeer&) = delete;

  const types::JID& PN() const { return pn_; }
  const types::JID& LID() const { return lid_; }
  // Whether jid is one of the device's two addresses.
  bool Is(const types::JID& jid) const { return SameAddress(pn_, jid) || SameAddress(lid_, jid); }

  // Makes a signed pre-key (id 1) and `oneTime` one-time pre-keys (ids from 100); returns the
  // bundle to publish.
  DeviceKeys MakePreKeys(int oneTime);

  // Pairwise sessions, by the other device's Signal address.
  bool HasSession(const types::JID& with) const;
  void ForgetSessions();
  // Starts a session with `to` from its published bundle (its first one-time key, if any).
  base::Error ProcessBundle(const types::JID& to, const DeviceKeys& bundle);
  base::Result<PeerCiphertext> Encrypt(const types::JID& to, std::string_view padded);
  // Decrypts a "pkmsg" or "msg" from `from`; returns the still padded plaintext.
  base::Result<std::string> Decrypt(const types::JID& from, std::string_view type, std::string_view bytes);

  // Sender keys, by group text and the sending device's address.
  base::Error ProcessDistribution(const std::string& group, const types::JID& from, std::string_view bytes);
  base::Result<std::string> DecryptGroup(const std::string& group, const types::JID& from,
                                         std::string_view bytes);
  // This device's own sender key in the group under address `as`, made on first use: its
  // distribution message.
  base::Result<std::string> Distribution(const std::string& group, const types::JID& as);
  base::Result<std::string> EncryptGroup(const std::string& group, const types::JID& as,
                                         std::string_view padded);

  struct Store;

 private:
  const types::JID pn_;
  const types::JID lid_;
  // Heap-held so that the address given to the library's callbacks stays put.
  const std::unique_ptr<Store> store_;
};

}  // namespace orvane::testservice
