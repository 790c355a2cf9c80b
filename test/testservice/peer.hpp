// The people on the other end: every device of the scripted service's accounts (other than the
// client under test) is a real Signal peer. It holds an identity, a signed pre-key and one-time
// pre-keys made with the same Signal library the client uses, publishes them as its pre-key
// bundle, decrypts what the client sends it (pairwise pkmsg/msg and group skmsg after a sender
// key distribution), checks and strips the padding, parses the content and records it, so a
// test asserts on what a person's phone would show. It also answers each message stanza with the
// service's acknowledgement (t, phash, server_id; errors or silence on demand), and can encrypt
// to the client in turn.
//
// Thread-safe: one lock serializes every peer operation (it is taken before the Signal library's
// own lock, never inside it).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvane/binary/node.hpp"
#include "orvane/proto/WAWebProtobufsE2E.pb.h"
#include "orvane/types/jid.hpp"
#include "orvane/util/base/result.hpp"
#include "test/testservice/testservice.hpp"

namespace orvane::testservice {

class World;

// One ciphertext a peer device received, as its phone would take it.
struct Delivery {
  types::JID Device;    // the receiving device, as the stanza (or the group fan-out) named it
  types::JID Chat;      // the stanza's `to`
  types::JID Sender;    // the sending device, as the service knows it
  std::string ID;       // message id
  std::string EncType;  // "pkmsg", "msg" or "skmsg"
  // The decrypted, unpadded content; none when Error is set.
  std::optional<WAWebProtobufsE2E::Message> Message;
  std::string Error;  // why the device could not read it
};

// How the service acknowledges the next message stanza.
struct AckPlan {
  bool Withhold = false;             // no acknowledgement at all
  int Error = 0;                     // an `error` attribute when not 0
  std::optional<std::string> PHash;  // replaces the computed participant hash
  uint64_t ServerID = 0;             // a `server_id` attribute when not 0
};

// What a peer encrypted for the client.
struct PeerCiphertext {
  std::string Type;  // "pkmsg" or "msg"
  std::string Bytes;
};

class Peers {
 public:
  explicit Peers(std::shared_ptr<World> world);
  ~Peers();
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;

  // Makes a peer device known under both addresses (lid may be empty) with fresh keys and
  // `oneTimeKeys` one-time pre-keys; returns what it publishes. Replaces an earlier peer.
  DeviceKeys AddDevice(const types::JID& pn, const types::JID& lid, int oneTimeKeys = 20);
  bool Has(const types::JID& device) const;
  // Forgets the peer device (by either address); what it received stays recorded.
  void RemoveDevice(const types::JID& device);

  // The stanza the client sent, from the logged-in device (sender: its phone-number and LID
  // device addresses): decrypts every part for the peer devices it reaches and records the
  // deliveries. Returns the acknowledgement to send, or none when withheld.
  std::optional<binary::Node> OnMessage(const binary::Node& message, const types::JID& senderID,
                                        const types::JID& senderLID);

  // Every delivery so far to the device (by either address), in order.
  std::vector<Delivery> DeliveriesTo(const types::JID& device) const;
  std::vector<Delivery> Deliveries() const;
  // The acknowledgements sent so far, in order.
  std::vector<binary::Node> Acks() const;

  // Acknowledgements from now on follow these plans, one per stanza, then the normal form.
  void PlanAcks(std::vector<AckPlan> plans);

  // The participant hash the service expects for a stanza to `chat` from `sender` (a user).
  std::string ExpectedPHash(const types::JID& chat, const types::JID& sender) const;

  // Encrypts plaintext (unpadded; padding is added) from the peer device to the client device
  // `to`, over the session the client's messages built.
  base::Result<PeerCiphertext> EncryptTo(const types::JID& peerDevice, const types::JID& to,
                                         const std::string& plaintext);

  struct Device;

 private:
  Device* FindLocked(const types::JID& jid) const;
  std::vector<types::JID> DevicesForHashLocked(const types::JID& chat, const types::JID& sender) const;

  const std::shared_ptr<World> world_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Device>> devices_;  // guarded by mu_
  std::vector<Delivery> deliveries_;              // guarded by mu_
  std::vector<binary::Node> acks_;                // guarded by mu_
  std::deque<AckPlan> plans_;                     // guarded by mu_
  uint64_t nextServerID_ = 0;                     // guarded by mu_
};

// "2:" and the first six bytes of SHA-256 over the sorted device texts, in base64: the hash the
// service compares with the one the client computed for the same devices.
std::string ParticipantHash(const std::vector<types::JID>& devices);

}  // namespace orvane::testservice
