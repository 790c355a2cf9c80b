#include "orvane/prekeys/prekeys.hpp"

#include <algorithm>
#include <cstring>

#include "orvane/binary/attrs.hpp"

namespace orvane::prekeys {

using base::Context;
using base::Error;
using base::Errorf;
using base::Result;
using binary::Bytes;
using binary::Node;
using core::infoQuery;
using types::JID;

namespace {

Bytes BigEndian(uint32_t v, size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i++) out[n - 1 - i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return Bytes(std::move(out));
}

template <size_t N>
Bytes BytesOf(const std::array<uint8_t, N>& a) {
  return Bytes(std::string(reinterpret_cast<const char*>(a.data()), N));
}

// The byte content of child `tag`, of exactly `want` bytes; `name` is how the texts call it
// ("ID", "value", "signature").
base::Result<Bytes> FixedBytesChild(const Node& node, std::string_view tag, std::string_view name, size_t want) {
  auto child = node.GetOptionalChildByTag(tag);
  if (!child.ok) return Errorf("prekey node doesn't contain {} tag", name);
  const Bytes* b = child.node.Content.Get<Bytes>();
  if (b == nullptr) return Errorf("prekey {} has unexpected content ({})", name, binary::TypeName(child.node.Content));
  if (b->size() != want) return Errorf("prekey {} has unexpected number of bytes ({}, expected {})", name, b->size(), want);
  return *b;
}

template <size_t N>
std::array<uint8_t, N> ToArray(const Bytes& b) {
  std::array<uint8_t, N> out{};
  std::memcpy(out.data(), b.data(), N);
  return out;
}

uint32_t ReadBigEndian(const Bytes& b) {
  uint32_t v = 0;
  for (size_t i = 0; i < b.size(); i++) v = (v << 8) | b[i];
  return v;
}

base::Result<PublicPreKey> ReadPreKey(const binary::Node& node, bool requireSignature) {
  PublicPreKey key;
  ORV_TRY(Bytes id, FixedBytesChild(node, "id", "ID", 3));
  key.KeyID = ReadBigEndian(id);
  ORV_TRY(Bytes value, FixedBytesChild(node, "value", "value", 32));
  key.Pub = ToArray<32>(value);
  if (requireSignature) {
    ORV_TRY(Bytes sig, FixedBytesChild(node, "signature", "signature", 64));
    key.Sig = ToArray<64>(sig);
  }
  return key;
}

}  // namespace

binary::Node preKeyToNode(const keys::PreKey& key) {
  binary::Nodes children = binary::MakeNodes(Node("id", {}, BigEndian(key.KeyID & 0xFFFFFF, 3)),
                                             Node("value", {}, BytesOf(key.Pair.Pub)));
  if (key.Sig) {
    children.push_back(Node("signature", {}, BytesOf(*key.Sig)));
    return Node("skey", {}, std::move(children));
  }
  return Node("key", {}, std::move(children));
}

binary::Nodes preKeysToNodes(const std::vector<keys::PreKey>& keys) {
  binary::Nodes out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(preKeyToNode(k));
  return out;
}

base::Result<PublicPreKey> nodeToPreKey(const binary::Node& node) { return ReadPreKey(node, node.Tag == "skey"); }

base::Result<PreKeyBundle> nodeToPreKeyBundle(uint16_t deviceID, const binary::Node& node) {
  if (auto errorNode = node.GetOptionalChildByTag("error"); errorNode.ok) {
    return Errorf("got error getting prekeys: {}", errorNode.node.XMLString());
  }
  PreKeyBundle bundle;
  bundle.DeviceID = deviceID;

  auto reg = node.GetOptionalChildByTag("registration");
  const Bytes* regBytes = reg.ok ? reg.node.Content.Get<Bytes>() : nullptr;
  if (regBytes == nullptr || regBytes->size() != 4) return base::NewError("invalid registration ID in prekey response");
  bundle.RegistrationID = ReadBigEndian(*regBytes);

  auto keysChild = node.GetOptionalChildByTag("keys");
  const Node& keysNode = keysChild.ok ? keysChild.node : node;

  auto identity = keysNode.GetOptionalChildByTag("identity");
  const Bytes* identityBytes = identity.ok ? identity.node.Content.Get<Bytes>() : nullptr;
  if (identityBytes == nullptr || identityBytes->size() != 32) {
    return base::NewError("invalid identity key in prekey response");
  }
  bundle.IdentityKey = ToArray<32>(*identityBytes);

  if (auto key = keysNode.GetOptionalChildByTag("key"); key.ok) {
    auto pre = nodeToPreKey(key.node);
    if (!pre.ok()) return Errorf("invalid prekey in prekey response: {}", pre.error());
    bundle.PreKey = std::move(*pre);
  }

  auto signedKey = ReadPreKey(keysNode.GetChildByTag("skey"), true);
  if (!signedKey.ok()) return Errorf("invalid signed prekey in prekey response: {}", signedKey.error());
  bundle.SignedPreKey = std::move(*signedKey);
  return bundle;
}

binary::Nodes preKeyUploadContent(uint32_t registrationID, const keys::Key& identityPub,
                                  std::vector<keys::PreKey> preKeys, const keys::PreKey& signedPreKey) {
  std::sort(preKeys.begin(), preKeys.end(),
            [](const keys::PreKey& a, const keys::PreKey& b) { return a.KeyID < b.KeyID; });
  return binary::MakeNodes(Node("registration", {}, BigEndian(registrationID, 4)),
                           Node("type", {}, Bytes(std::string(1, static_cast<char>(keys::DjbType)))),
                           Node("identity", {}, BytesOf(identityPub)),
                           Node("list", {}, preKeysToNodes(preKeys)), preKeyToNode(signedPreKey));
}

binary::Nodes preKeyFetchContent(const std::vector<types::JID>& users) {
  binary::Nodes list;
  list.reserve(users.size());
  for (const auto& jid : users) list.push_back(Node("user", {{"jid", jid}, {"reason", "identity"}}));
  return binary::MakeNodes(Node("key", {}, std::move(list)));
}

base::Result<std::unordered_map<types::JID, PreKeyResp>> parsePreKeyFetchResponse(const binary::Node& resp) {
  if (resp.GetChildren().empty()) return base::NewError("got empty response to prekey request");
  std::unordered_map<types::JID, PreKeyResp> out;
  auto list = resp.GetOptionalChildByTag("list");
  if (!list.ok) return out;
  for (const Node& child : list.node.GetChildren()) {
    if (child.Tag != "user") continue;
    const types::JID jid = child.AttrGetter().OptionalJIDOrEmpty("jid");
    auto bundle = nodeToPreKeyBundle(jid.Device, child);
    PreKeyResp entry;
    if (bundle.ok()) {
      entry.Bundle = std::move(*bundle);
    } else {
      entry.Err = bundle.error();
    }
    out[jid] = std::move(entry);
  }
  return out;
}

// --- PreKeys ---

PreKeys::PreKeys(core::Core& core) : core_(core) {
  core_.OnPostLogin([this](const Context& ctx) { checkStock(ctx); });
}

void PreKeys::checkStock(const Context& ctx) {
  // The server's stock of one-time keys runs down while this device is away; a peer that finds
  // none left cannot start a session with it.
  const log::LoggerPtr& log = core_.Log();
  auto dbCount = core_.Store().PreKeys.Load()->UploadedPreKeyCount(ctx);
  if (!dbCount.ok()) {
    log->Errorf("Failed to get number of prekeys in database: {}", dbCount.error());
  } else if (auto serverCount = getServerPreKeyCount(ctx); !serverCount.ok()) {
    log->Warnf("Failed to get number of prekeys on server: {}", serverCount.error());
  } else {
    log->Debugf("Database has {} prekeys, server says we have {}", *dbCount, *serverCount);
    if (*serverCount < MinPreKeyCount || *dbCount < MinPreKeyCount) {
      uploadPreKeys(ctx, *serverCount == 0 && *dbCount == 0);
      auto after = getServerPreKeyCount(ctx);
      log->Debugf("Prekey count after upload: {}", after.ok() ? *after : 0);
    }
  }
}

Result<int64_t> PreKeys::getServerPreKeyCount(const Context& ctx) {
  infoQuery q;
  q.Namespace = "encrypt";
  q.Type = "get";
  q.To = types::ServerJID;
  q.Content = binary::MakeNodes(Node("count"));
  auto resp = core_.sendIQ(ctx, std::move(q));
  if (!resp.ok()) return Errorf("failed to get prekey count on server: {}", resp.error());
  auto ag = resp->GetChildByTag("count").AttrGetter();
  const int64_t value = ag.Int("value");
  if (!ag.OK()) return ag.Error();
  return value;
}

void PreKeys::uploadPreKeys(const Context& ctx, bool initialUpload) {
  base::MutexLock lk(uploadLock_);
  const log::LoggerPtr& log = core_.Log();
  store::Device& device = core_.Store();
  // Login, an "encrypt" notification and a retry may all ask for an upload at once; the ones
  // that queued behind a fresh upload would only send a needless batch.
  if (lastUpload_ != base::TimePoint{} && core_.Clock().Now() - lastUpload_ < PreKeyUploadGuard) {
    auto count = getServerPreKeyCount(ctx);
    if (count.ok() && *count >= WantedPreKeyCount) {
      log->Debugf("Canceling prekey upload request due to likely race condition");
      return;
    }
  }
  const uint32_t wanted = static_cast<uint32_t>(initialUpload ? InitialPreKeyCount : WantedPreKeyCount);
  auto preKeys = device.PreKeys.Load()->GetOrGenPreKeys(ctx, wanted);
  if (!preKeys.ok()) {
    log->Errorf("Failed to get prekeys to upload: {}", preKeys.error());
    return;
  }
  log->Infof("Uploading {} new prekeys to server", preKeys->size());
  uint32_t highest = 0;
  for (const auto& k : *preKeys) highest = std::max(highest, k.KeyID);

  infoQuery q;
  q.Namespace = "encrypt";
  q.Type = "set";
  q.To = types::ServerJID;
  q.Content = preKeyUploadContent(device.RegistrationID, device.IdentityKey.Pub, *preKeys, device.SignedPreKey);
  auto resp = core_.sendIQ(ctx, std::move(q));
  if (!resp.ok()) {
    log->Errorf("Failed to send request to upload prekeys: {}", resp.error());
    return;
  }
  log->Debugf("Got response to uploading prekeys");
  // The batch is the lowest-numbered keys not yet uploaded, so everything up to its highest
  // number has now been sent.
  if (Error err = device.PreKeys.Load()->MarkPreKeysAsUploaded(ctx, highest)) {
    log->Warnf("Failed to mark prekeys as uploaded: {}", err);
    return;
  }
  lastUpload_ = core_.Clock().Now();
  PreKeysUploaded.Set();
}

Result<std::unordered_map<JID, PreKeyResp>> PreKeys::fetchPreKeys(const Context& ctx,
                                                                  const std::vector<JID>& users) {
  infoQuery q;
  q.Namespace = "encrypt";
  q.Type = "get";
  q.To = types::ServerJID;
  q.Content = preKeyFetchContent(users);
  auto resp = core_.sendIQ(ctx, std::move(q));
  if (!resp.ok()) return Errorf("failed to send prekey request: {}", resp.error());
  return parsePreKeyFetchResponse(*resp);
}

std::unordered_map<JID, std::optional<PreKeyBundle>> PreKeys::fetchPreKeysNoError(const Context& ctx,
                                                                                const std::vector<JID>& devices) {
  std::unordered_map<JID, std::optional<PreKeyBundle>> out;
  if (devices.empty()) return out;
  auto resp = fetchPreKeys(ctx, devices);
  if (!resp.ok()) {
    std::string list;
    for (const JID& d : devices) list += (list.empty() ? "" : " ") + d.String();
    core_.Log()->Warnf("Failed to fetch prekeys for [{}] with no existing session: {}", list, resp.error());
    return out;
  }
  for (const JID& device : devices) {
    auto it = resp->find(device);
    if (it != resp->end() && it->second.Err) {
      core_.Log()->Warnf("Failed to fetch prekey for {}: {}", device, it->second.Err);
      continue;
    }
    out[device] = it != resp->end() ? it->second.Bundle : std::nullopt;
  }
  return out;
}

}  // namespace orvane::prekeys
