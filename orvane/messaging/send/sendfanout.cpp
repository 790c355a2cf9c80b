// Fan-out encryption: one message stanza with a separate ciphertext for each receiving device,
// the padding, and the tables that classify a message for the stanza's attributes.

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>

#include "orvane/messaging/send/send.hpp"
#include "orvane/store/signalstore.hpp"
#include "orvane/util/keys/random.hpp"

namespace orvane::messaging {

const base::Error ErrNoRecipientDevice = base::NewError("no recipient device can be written to");

using base::Context;
using base::Error;
using base::Errorf;
using base::Result;
using binary::Node;
using prekeys::PreKeyBundle;
using types::JID;
using WAWebProtobufsE2E::Message;

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::nanoseconds Since(Clock::time_point start) { return Clock::now() - start; }

// The message inside the wrappers every classification looks through.
const Message& Unwrap(const Message& msg, bool buttonsOnly) {
  const Message* m = &msg;
  for (;;) {
    if (m->has_viewoncemessage() && m->viewoncemessage().has_message()) {
      m = &m->viewoncemessage().message();
    } else if (m->has_viewoncemessagev2() && m->viewoncemessagev2().has_message()) {
      m = &m->viewoncemessagev2().message();
    } else if (m->has_ephemeralmessage() && m->ephemeralmessage().has_message()) {
      m = &m->ephemeralmessage().message();
    } else if (buttonsOnly) {
      return *m;
    } else if (m->has_viewoncemessagev2extension() && m->viewoncemessagev2extension().has_message()) {
      m = &m->viewoncemessagev2extension().message();
    } else if (m->has_lottiestickermessage() && m->lottiestickermessage().has_message()) {
      m = &m->lottiestickermessage().message();
    } else if (m->has_documentwithcaptionmessage() && m->documentwithcaptionmessage().has_message()) {
      m = &m->documentwithcaptionmessage().message();
    } else {
      return *m;
    }
  }
}

bool SameUser(const JID& a, const JID& b) { return !a.IsEmpty() && a.User == b.User; }

}  // namespace

// --- Padding and classification ---

namespace {

// One random byte per padded message, drawn from a per-thread pool: a fan-out pads once per
// device, and a generator call for a single byte costs more than the encryption's own hashing
// (the generator's fork check is a system call). The padding length shows in the ciphertext's
// size anyway, so bytes kept in memory until used reveal nothing.
uint8_t PaddingByte() {
  thread_local std::array<uint8_t, 256> pool;
  thread_local size_t used = pool.size();
  if (used == pool.size()) {
    keys::SecureRandom(pool.data(), pool.size());
    used = 0;
  }
  return pool[used++];
}

}  // namespace

std::string padMessage(std::string_view plaintext) {
  uint8_t n = PaddingByte() & 0x0F;
  if (n == 0) n = 0x0F;
  std::string out;
  out.reserve(plaintext.size() + n);
  out.append(plaintext);
  out.append(n, static_cast<char>(n));
  return out;
}

base::Result<std::string> unpadMessage(std::string plaintext, int version) {
  if (version == 3) return plaintext;
  if (plaintext.empty()) return base::NewError("plaintext is empty");
  const auto n = static_cast<uint8_t>(plaintext.back());
  if (n > plaintext.size()) return base::NewError("plaintext doesn't have expected padding");
  for (size_t i = plaintext.size() - n; i < plaintext.size(); i++) {
    if (static_cast<uint8_t>(plaintext[i]) != n)
      return base::NewError("plaintext doesn't have expected padding");
  }
  plaintext.resize(plaintext.size() - n);
  return plaintext;
}

std::string getTypeFromMessage(const Message& msg) {
  const Message& m = Unwrap(msg, false);
  if (m.has_reactionmessage() || m.has_encreactionmessage()) return "reaction";
  if (m.has_pollcreationmessage() || m.has_pollupdatemessage()) return "poll";
  if (!getMediaTypeFromMessage(m).empty()) return "media";
  return "text";
}

std::string getMediaTypeFromMessage(const Message& msg) {
  const Message& m = Unwrap(msg, false);
  if (m.has_extendedtextmessage() && m.extendedtextmessage().has_title()) return "url";
  if (m.has_imagemessage()) return "image";
  if (m.has_stickermessage()) return "sticker";
  if (m.has_documentmessage()) return "document";
  if (m.has_audiomessage()) return m.audiomessage().ptt() ? "ptt" : "audio";
  if (m.has_videomessage()) return m.videomessage().gifplayback() ? "gif" : "video";
  if (m.has_contactmessage()) return "vcard";
  if (m.has_contactsarraymessage()) return "contact_array";
  if (m.has_listmessage()) return "list";
  if (m.has_listresponsemessage()) return "list_response";
  if (m.has_buttonsresponsemessage()) return "buttons_response";
  if (m.has_ordermessage()) return "order";
  if (m.has_productmessage()) return "product";
  if (m.has_interactiveresponsemessage()) return "native_flow_response";
  return "";
}

std::string getButtonTypeFromMessage(const Message& msg) {
  const Message& m = Unwrap(msg, true);
  if (m.has_buttonsmessage()) return "buttons";
  if (m.has_buttonsresponsemessage()) return "buttons_response";
  if (m.has_listmessage()) return "list";
  if (m.has_listresponsemessage()) return "list_response";
  if (m.has_interactiveresponsemessage()) return "interactive_response";
  return "";
}

binary::AttrMap getButtonAttributes(const Message& msg) {
  const Message& m = Unwrap(msg, true);
  binary::AttrMap attrs;
  if (m.has_listmessage() && !m.has_templatemessage()) {
    attrs.Set("v", "2");
    std::string type = WAWebProtobufsE2E::ListMessage::ListType_Name(m.listmessage().listtype());
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    attrs.Set("type", type);
  }
  return attrs;
}

std::string getEditAttribute(const Message& msg) {
  if (msg.has_editedmessage() && msg.editedmessage().has_message()) {
    return getEditAttribute(msg.editedmessage().message());
  }
  if (msg.has_protocolmessage() && msg.protocolmessage().has_key()) {
    const auto& pm = msg.protocolmessage();
    if (pm.type() == WAWebProtobufsE2E::ProtocolMessage::MESSAGE_EDIT && pm.has_editedmessage()) return "1";
    if (pm.type() != WAWebProtobufsE2E::ProtocolMessage::REVOKE) return "";
    return pm.key().fromme() ? "7" : "8";
  }
  if (msg.has_reactionmessage() && msg.reactionmessage().text().empty()) return "7";
  if (msg.has_keepinchatmessage() && msg.keepinchatmessage().key().fromme() &&
      msg.keepinchatmessage().keeptype() == WAWebProtobufsE2E::UNDO_KEEP_FOR_ALL) {
    return "7";
  }
  if (msg.has_pininchatmessage()) return "2";
  return "";
}

// --- The stanza ---

Result<Sender::MarshalledMessage> Sender::marshalMessage(const JID& to, const Message& message) {
  MarshalledMessage out;
  if (!message.SerializeToString(&out.plaintext)) {
    return Errorf("failed to marshal message: {}", base::NewError("proto: encoding failed"));
  }
  if (to.Server != types::GroupChatServer && to.Server != types::ChannelServer) {
    Message dsm;
    auto* wrapper = dsm.mutable_devicesentmessage();
    wrapper->set_destinationjid(to.String());
    *wrapper->mutable_message() = message;
    if (message.has_messagecontextinfo()) *dsm.mutable_messagecontextinfo() = message.messagecontextinfo();
    std::string bytes;
    if (!dsm.SerializeToString(&bytes)) {
      return Errorf("failed to marshal message (for own devices): {}",
                    base::NewError("proto: encoding failed"));
    }
    out.dsmPlaintext = std::move(bytes);
  }
  return out;
}

Result<Sender::PreparedNode> Sender::prepareMessageNode(const Context& ctx, const JID& to,
                                                        const std::string& id, const Message& message,
                                                        const std::vector<JID>& participants,
                                                        const std::string& plaintext,
                                                        const std::optional<std::string>& dsmPlaintext,
                                                        MessageDebugTimings& timings,
                                                        const nodeExtraParams& extra,
                                                        const DevicePredicate& mustReach) {
  const auto start = Clock::now();
  auto devices = users_.GetUserDevices(ctx, participants);
  timings.GetDevices = Since(start);
  if (!devices.ok()) return Errorf("failed to get device list: {}", devices.error());
  if (to.Server == types::GroupChatServer) {
    std::erase_if(*devices, [](const JID& d) {
      return d.Server == types::HostedPhoneServer || d.Server == types::HostedLIDUserServer;
    });
  }
  std::vector<JID> encryptFor = *devices;
  return prepareMessageNodeForDevices(ctx, to, id, message, std::move(*devices), encryptFor, plaintext,
                                      dsmPlaintext, timings, extra, mustReach);
}

Result<Sender::PreparedNode> Sender::prepareMessageNodeForDevices(
    const Context& ctx, const JID& to, const std::string& id, const Message& message,
    std::vector<JID> devices, const std::vector<JID>& encryptFor, const std::string& plaintext,
    const std::optional<std::string>& dsmPlaintext, MessageDebugTimings& timings,
    const nodeExtraParams& extra, const DevicePredicate& mustReach) {
  binary::AttrMap attrs{{"id", id}, {"type", getTypeFromMessage(message)}, {"to", to}};
  if (!extra.peerRecipientPN.IsEmpty()) attrs.Set("peer_recipient_pn", extra.peerRecipientPN);
  if (!extra.addressingMode.empty()) attrs.Set("addressing_mode", extra.addressingMode);
  const std::string edit = getEditAttribute(message);
  if (!edit.empty()) attrs.Set("edit", edit);

  binary::AttrMap encAttrs;
  if (dsmPlaintext) {
    if (std::string mt = getMediaTypeFromMessage(message); !mt.empty()) encAttrs.Set("mediatype", mt);
  }
  if (!edit.empty() || getTypeFromMessage(message) == "reaction" || message.has_pollupdatemessage()) {
    encAttrs.Set("decrypt-fail", "hide");
  }

  const auto start = Clock::now();
  ORV_TRY(EncryptedDevices enc,
          encryptMessageForDevices(ctx, encryptFor, id, plaintext, dsmPlaintext, encAttrs, mustReach));
  timings.PeerEncrypt = Since(start);

  PreparedNode out;
  out.allDevices = std::move(devices);
  out.encryptedDevices = std::move(enc.devices);
  binary::Nodes children = getMessageContent(Node("participants", {}, std::move(enc.toNodes)), message, attrs,
                                             enc.includeIdentity, extra);
  // A group send whose every device already holds the sender key carries only the group
  // ciphertext.
  if (encryptFor.empty()) children.erase(children.begin());
  out.node = Node("message", std::move(attrs), std::move(children));
  return out;
}

binary::Nodes Sender::getMessageContent(Node baseNode, const Message& message, const binary::AttrMap& attrs,
                                        bool includeIdentity, const nodeExtraParams& extra) {
  binary::Nodes content;
  content.push_back(std::move(baseNode));
  if (includeIdentity) {
    auto identity = makeDeviceIdentityNode();
    if (identity.ok()) {
      content.push_back(std::move(*identity));
    } else {
      core_.Log()->Warnf("Failed to make device identity node: {}", identity.error());
    }
  }
  const binary::Value* type = attrs.Find("type");
  const binary::Text* typeText = type ? type->Get<binary::Text>() : nullptr;
  if (typeText && *typeText == "poll") {
    content.push_back(Node("meta", {{"polltype", message.has_pollupdatemessage() ? "vote" : "creation"}}));
  }
  if (extra.botNode) content.push_back(*extra.botNode);
  if (extra.metaNode) content.push_back(*extra.metaNode);
  if (extra.additionalNodes) {
    for (const Node& n : *extra.additionalNodes) content.push_back(n);
  }
  if (std::string buttonType = getButtonTypeFromMessage(message); !buttonType.empty()) {
    content.push_back(Node("biz", {}, binary::MakeNodes(Node(buttonType, getButtonAttributes(message)))));
  }
  return content;
}

Result<Node> Sender::makeDeviceIdentityNode() {
  auto account = core_.Store().Account.Load();
  if (!account) return base::NewError("no account record to put in device-identity");
  std::string bytes;
  if (!account->SerializeToString(&bytes)) return base::NewError("failed to marshal account info");
  return Node("device-identity", {}, binary::Bytes(std::move(bytes)));
}

// --- Encryption ---

Result<Sender::EncryptedDevices> Sender::encryptMessageForDevices(
    const Context& ctx, const std::vector<JID>& devices, const std::string& id, const std::string& plaintext,
    const std::optional<std::string>& dsmPlaintext, const binary::AttrMap& encAttrs,
    const DevicePredicate& mustReach) {
  const JID ownJID = core_.Store().GetJID();
  const JID ownLID = core_.Store().GetLID();
  auto isOwnDevice = [&](const JID& d) {
    return (!ownJID.IsEmpty() && d == ownJID) || (!ownLID.IsEmpty() && d == ownLID);
  };

  std::vector<JID> pns;
  for (const JID& d : devices) {
    if (d.Server == types::PhoneNumberServer) pns.push_back(d);
  }
  std::unordered_map<JID, JID> lids;
  if (!pns.empty()) {
    auto lidStore = core_.Store().LIDs.Load();
    if (!lidStore) return Errorf("failed to fetch LID mappings: {}", store::ErrDeviceDeleted);
    auto got = lidStore->GetManyLIDsForPNs(ctx, pns);
    if (!got.ok()) return Errorf("failed to fetch LID mappings: {}", got.error());
    lids = std::move(*got);
  }

  struct Target {
    JID wire;
    JID encryption;
    std::string address;
  };
  std::vector<Target> targets;
  std::vector<std::string> addresses;
  std::vector<std::pair<JID, JID>> migrations;
  for (const JID& d : devices) {
    if (isOwnDevice(d)) continue;
    Target t{d, d, {}};
    if (d.Server == types::PhoneNumberServer) {
      if (auto it = lids.find(d); it != lids.end() && !it->second.IsEmpty()) {
        t.encryption = it->second;
        migrations.emplace_back(d, it->second);
      }
    }
    t.address = t.encryption.SignalAddress().String();
    addresses.push_back(t.address);
    targets.push_back(std::move(t));
  }
  EncryptedDevices out;
  if (targets.empty()) {
    if (mustReach) return ErrNoRecipientDevice;
    return out;
  }

  // Which devices lack a session is read under the lock; the bundles for them are fetched
  // without it, since a receive must not wait on the network. Whatever a receive changes in
  // between is read again before encrypting.
  base::MutexLock lk(sessions_.Lock());
  for (const auto& [pn, lid] : migrations) sessions_.migrateSessionStore(ctx, pn, lid);
  ORV_TRY(store::CachedSessions cached, core_.Store().WithCachedSessions(ctx, addresses));
  std::vector<JID> missing;
  for (const Target& t : targets) {
    if (!cached.Found[t.address]) missing.push_back(t.wire);
  }
  std::unordered_map<JID, std::optional<PreKeyBundle>> bundles;
  if (!missing.empty()) {
    lk.Unlock();
    bundles = prekeys_.fetchPreKeysNoError(ctx, missing);
    lk.Lock();
    ORV_TRY(cached, core_.Store().WithCachedSessions(ctx, addresses));
  }
  // A message that would reach only the sender's own devices would be reported as sent while no
  // recipient has it: refuse it before any session advances.
  if (mustReach) {
    const bool reachable = std::any_of(targets.begin(), targets.end(), [&](const Target& t) {
      if (!mustReach(t.wire)) return false;
      if (cached.Found[t.address]) return true;
      const auto it = bundles.find(t.wire);
      return it != bundles.end() && it->second.has_value();
    });
    if (!reachable) return ErrNoRecipientDevice;
  }

  // One store context and one padding for every device: each device's session is its own, the
  // plaintext is the same.
  store::SignalStore signal(core_.Store(), cached.Ctx);
  const std::string padded = padMessage(plaintext);
  std::optional<std::string> dsmPadded;
  if (dsmPlaintext) dsmPadded = padMessage(*dsmPlaintext);
  out.toNodes.reserve(targets.size());
  out.devices.reserve(targets.size());
  for (const Target& t : targets) {
    const std::string* pt = &padded;
    if (dsmPadded && (SameUser(t.wire, ownJID) || SameUser(t.wire, ownLID))) pt = &*dsmPadded;
    // Every address was prefetched; one the prefetch left out had no session it could use.
    const auto found = cached.Found.find(t.address);
    const bool has = found != cached.Found.end() && found->second;
    std::optional<PreKeyBundle> bundle;
    if (!has) {
      if (auto it = bundles.find(t.wire); it != bundles.end()) bundle = it->second;
    }
    auto enc = sessions_.encryptPaddedForDevice(signal, *pt, t.encryption, bundle, encAttrs, &has);
    if (!enc.ok()) {
      if (Error ctxErr = ctx.Err()) return ctxErr;
      core_.Log()->Warnf("Failed to encrypt {} for {}: {}", id, t.wire, enc.error());
      continue;
    }
    out.toNodes.push_back(Node("to", {{"jid", t.wire}}, binary::MakeNodes(std::move(enc->node))));
    out.devices.push_back(t.wire);
    out.includeIdentity = out.includeIdentity || enc->includeIdentity;
  }
  if (Error err = core_.Store().PutCachedSessions(cached.Ctx))
    return Errorf("failed to save cached sessions: {}", err);
  if (mustReach && std::none_of(out.devices.begin(), out.devices.end(), mustReach)) return ErrNoRecipientDevice;
  return out;
}

}  // namespace orvane::messaging
