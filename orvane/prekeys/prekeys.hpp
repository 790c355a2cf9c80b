// Pre-keys: the node forms of this device's keys, the stanzas of the count, upload and fetch
// requests, the bundles of other devices that a fetch answers with (all pure and safe from any
// thread), and the PreKeys component that sends those requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvane/binary/node.hpp"
#include "orvane/core/core.hpp"
#include "orvane/types/jid.hpp"
#include "orvane/util/base/error.hpp"
#include "orvane/util/base/event.hpp"
#include "orvane/util/base/mutex.hpp"
#include "orvane/util/base/result.hpp"
#include "orvane/util/base/timesource.hpp"
#include "orvane/util/keys/keypair.hpp"

namespace orvane::prekeys {

// Below this many keys on the server, or uploaded keys in the local store, an upload starts.
inline constexpr int64_t MinPreKeyCount = 5;
// Keys per ordinary upload; also the server count above which a repeated upload is called off.
inline constexpr int64_t WantedPreKeyCount = 50;
// Keys uploaded when neither the server nor the local store has any.
inline constexpr int64_t InitialPreKeyCount = 812;
// A second upload this soon after the last successful one first asks the server for its count.
inline constexpr std::chrono::minutes PreKeyUploadGuard{10};

// The public half of a pre-key as another device's bundle carries it.
struct PublicPreKey {
  uint32_t KeyID = 0;  // 24 bits
  keys::Key Pub{};
  std::optional<keys::Signature> Sig;  // signed pre-keys only

  friend bool operator==(const PublicPreKey&, const PublicPreKey&) = default;
};

// What a peer device publishes for starting a session with it.
struct PreKeyBundle {
  uint32_t RegistrationID = 0;
  uint16_t DeviceID = 0;
  // The one-time pre-key; absent once the server has run out of them for that device.
  std::optional<PublicPreKey> PreKey;
  PublicPreKey SignedPreKey;  // Sig always set
  keys::Key IdentityKey{};

  friend bool operator==(const PreKeyBundle&, const PreKeyBundle&) = default;
};

// One device's part of a fetch answer: a bundle, or why there is none.
struct PreKeyResp {
  std::optional<PreKeyBundle> Bundle;
  base::Error Err;
};

// "key" for a one-time pre-key, "skey" (with a "signature" child) for a signed one; "id" holds the
// low 24 bits of the number, big-endian.
binary::Node preKeyToNode(const keys::PreKey& key);
binary::Nodes preKeysToNodes(const std::vector<keys::PreKey>& keys);

// Reads a "key" or "skey" node; an "skey" node must carry a signature.
base::Result<PublicPreKey> nodeToPreKey(const binary::Node& node);
// Reads one "user" entry of a fetch answer for the device deviceID.
base::Result<PreKeyBundle> nodeToPreKeyBundle(uint16_t deviceID, const binary::Node& node);

// The content of the upload request: registration number, key type, identity key, the one-time
// keys in ascending number order and the signed pre-key.
binary::Nodes preKeyUploadContent(uint32_t registrationID, const keys::Key& identityPub,
                                  std::vector<keys::PreKey> preKeys, const keys::PreKey& signedPreKey);
// The content of the fetch request: one "key" node with a "user" node per device.
binary::Nodes preKeyFetchContent(const std::vector<types::JID>& users);
// The answer to a fetch: one entry per "user" node of its "list", keyed by the node's jid.
base::Result<std::unordered_map<types::JID, PreKeyResp>> parsePreKeyFetchResponse(const binary::Node& resp);

// This device's stock of one-time keys on the server, kept above MinPreKeyCount from every login
// on, and the bundles of other devices. Safe from any thread.
class PreKeys {
 public:
  // Registers the stock check that follows each login.
  explicit PreKeys(core::Core& core);
  PreKeys(const PreKeys&) = delete;
  PreKeys& operator=(const PreKeys&) = delete;

  base::Result<int64_t> getServerPreKeyCount(const base::Context& ctx);
  // Uploads the next batch (InitialPreKeyCount keys for an initial upload, else WantedPreKeyCount)
  // and marks it uploaded; failures are logged. Uploads run one at a time.
  void uploadPreKeys(const base::Context& ctx, bool initialUpload) ORV_EXCLUDES(uploadLock_);
  // Bundles of the given devices; per device either a bundle or why there is none.
  base::Result<std::unordered_map<types::JID, PreKeyResp>> fetchPreKeys(const base::Context& ctx,
                                                                         const std::vector<types::JID>& users);
  // fetchPreKeys with failures only logged: every requested device that did not fail, with its
  // bundle (none when the server did not answer for it); empty for no devices or a failed request.
  std::unordered_map<types::JID, std::optional<PreKeyBundle>> fetchPreKeysNoError(
      const base::Context& ctx, const std::vector<types::JID>& devices);

  // Set after each successful upload.
  base::Event PreKeysUploaded;

 private:
  // The check after a login: an upload when the server or the local store runs low.
  void checkStock(const base::Context& ctx);

  core::Core& core_;
  // Held for a whole upload, network included, so concurrent requests for one queue behind it.
  base::Mutex uploadLock_;
  base::TimePoint lastUpload_ ORV_GUARDED_BY(uploadLock_){};
};

}  // namespace orvane::prekeys
