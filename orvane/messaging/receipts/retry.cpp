// Retries: asking a sender to send again what this device could not decrypt, answering other
// devices that ask the same of this one, and asking the own phone for a message's content.
#include <signal/group_session_builder.h>
#include <signal/protocol.h>
#include <signal/signal_protocol.h>

#include <algorithm>

#include "orvane/binary/attrs.hpp"
#include "orvane/core/errors.hpp"
#include "orvane/messaging/receipts/receipt.hpp"
#include "orvane/store/signalstore.hpp"
#include "orvane/util/keys/signal_context.hpp"

namespace orvane::messaging {

using base::Context;
using base::Error;
using base::Errorf;
using base::Result;
using binary::Node;
using prekeys::PreKeyBundle;
using types::JID;
using WAWebProtobufsE2E::Message;

namespace {

binary::Bytes BigEndian(uint32_t v, size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i++) out[n - 1 - i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return binary::Bytes(std::move(out));
}

binary::Bytes KeyBytes(const keys::Key& k) {
  return binary::Bytes::Copy(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

void CopyAttr(const Node& from, Node& to, std::string_view key) {
  if (const binary::Value* v = from.Attrs.Find(key)) to.Attrs.Set(key, *v);
}

bool SameUser(const JID& a, const JID& b) { return !a.IsEmpty() && !b.IsEmpty() && a.User == b.User; }

}  // namespace

// --- Outgoing retry receipts ---

void Receipts::sendRetryReceipt(const Context& ctx, const Node& node, const types::MessageInfo& info,
                              bool forceIncludeIdentity) {
  auto ag = node.AttrGetter();
  const std::string id = ag.OptionalString("id");
  int senderRetryCount = 0;
  const auto& children = node.GetChildren();
  if (children.size() == 1 && children[0].Tag == "enc") {
    // Anything from 5 on means the same (no more receipts); the clamp keeps the sum below in range.
    senderRetryCount = static_cast<int>(std::clamp<int64_t>(children[0].AttrGetter().OptionalInt("count"), 0, 100));
  }
  int count;
  {
    base::MutexLock lk(messageRetriesLock_);
    count = messageRetries_.Increment(id, core_.Clock().Now());
    if (count == 1 && senderRetryCount > 0) {
      count = senderRetryCount + 1;
      messageRetries_.Set(id, count, core_.Clock().Now());
    }
  }
  if (count >= 5) {
    core_.Log()->Warnf("Not sending any more retry receipts for {}", id);
    return;
  }
  if (count == 1) {
    if (SynchronousAck.load()) {
      immediateRequestMessageFromPhone(ctx, info);
    } else {
      core_.goBackground("phone-rerequest", [this, info] { delayedRequestMessageFromPhone(info); });
    }
  }

  Node receipt("receipt", {{"id", id}, {"type", "retry"}});
  if (const binary::Value* from = node.Attrs.Find("from")) receipt.Attrs.Set("to", *from);
  CopyAttr(node, receipt, "recipient");
  CopyAttr(node, receipt, "participant");
  if (info.Type == "peer_msg" && info.IsFromMe) receipt.Attrs.Set("category", "peer");

  Node retry("retry", {{"count", count}, {"id", id}, {"v", 1}});
  if (const binary::Value* t = node.Attrs.Find("t")) retry.Attrs.Set("t", *t);
  binary::Nodes content =
      binary::MakeNodes(std::move(retry), Node("registration", {}, BigEndian(core_.Store().RegistrationID, 4)));
  if (count > 1 || forceIncludeIdentity) {
    auto preKeys = core_.Store().PreKeys.Load();
    auto preKey = preKeys ? preKeys->GenOnePreKey(ctx) : Result<keys::PreKey>(store::ErrDeviceDeleted);
    if (!preKey.ok()) {
      core_.Log()->Errorf("Failed to get prekey for retry receipt: {}", preKey.error());
    } else {
      auto account = core_.Store().Account.Load();
      std::string accountBytes;
      if (!account || !account->SerializeToString(&accountBytes)) {
        core_.Log()->Errorf("Failed to marshal account info: {}", account ? "proto: encoding failed" : "no account record");
        return;
      }
      content.push_back(Node("keys", {},
                             binary::MakeNodes(Node("type", {}, binary::Bytes::Copy("\x05")),
                                               Node("identity", {}, KeyBytes(core_.Store().IdentityKey.Pub)),
                                               prekeys::preKeyToNode(*preKey), prekeys::preKeyToNode(core_.Store().SignedPreKey),
                                               Node("device-identity", {}, binary::Bytes(std::move(accountBytes))))));
    }
  }
  receipt.Content = std::move(content);
  if (Error err = core_.sendNode(ctx, receipt)) core_.Log()->Errorf("Failed to send retry receipt for {}: {}", id, err);
}

// --- Incoming retry receipts ---

void Receipts::tryHandleRetryReceipt(const Context& ctx, const events::Receipt& receipt, const Node& node) {
  auto done = maybeDeferredAck(ctx, node);
  bool cancelled = false;
  try {
    Error err = handleRetryReceipt(ctx, receipt, node);
    if (err) {
      core_.Log()->Errorf("Failed to handle retry receipt for {}/{} from {}: {}", receipt.Chat,
                  receipt.MessageIDs.empty() ? std::string() : receipt.MessageIDs[0], receipt.Sender, err);
      cancelled = base::Is(err, base::ErrCanceled) || base::Is(err, core::ErrNotConnected);
    }
  } catch (const std::exception& e) {
    core_.Log()->Errorf("Retry receipt handler panicked: {}\n{}", e.what(), "");
  }
  done(cancelled);
}

Result<std::optional<Receipts::retryMessage>> Receipts::getMessageForRetry(const Context& ctx,
                                                                           const events::Receipt& receipt,
                                                                           const std::string& id) {
  if (auto msg = sender_.getRecentMessage(receipt.Chat, id)) {
    core_.Log()->Debugf("Found message in local cache to accept retry receipt for {}/{} from {}", receipt.Chat, id,
                receipt.Sender);
    return retryMessage{std::move(*msg), sender_.getRecentRecipients(receipt.Chat, id)};
  }
  auto alt = core_.Store().GetAltJID(ctx, receipt.Chat);
  if (!alt.ok()) return Errorf("failed to get alternate JID for {}: {}", receipt.Chat, alt.error());
  if (!alt->IsEmpty()) {
    if (auto msg = sender_.getRecentMessage(*alt, id)) {
      core_.Log()->Debugf("Found message in local cache with alternate chat JID {} to accept retry receipt for {}/{} from {}",
                  *alt, receipt.Chat, id, receipt.Sender);
      return retryMessage{std::move(*msg), sender_.getRecentRecipients(*alt, id)};
    }
  }
  if (GetMessageForRetry) {
    if (auto msg = GetMessageForRetry(receipt.Sender, receipt.Chat, id)) {
      core_.Log()->Debugf("Found message in GetMessageForRetry to accept retry receipt for {}/{} from {}", receipt.Chat, id,
                  receipt.Sender);
      return retryMessage{std::move(*msg), std::nullopt};
    }
  }
  return std::optional<retryMessage>();
}

Error Receipts::handleRetryReceipt(const Context& ctx, const events::Receipt& receipt, const Node& node) {
  auto [retryNode, ok] = node.GetOptionalChildByTag("retry");
  if (!ok) return base::MakeError<core::ElementMissingError>("retry", "retry receipt");
  auto rag = retryNode.AttrGetter();
  const std::string id = rag.String("id");
  const auto t = rag.UnixTime("t");
  const int count = static_cast<int>(rag.Int("count"));
  if (!rag.OK()) return rag.Error();

  ORV_TRY(std::optional<retryMessage> found, getMessageForRetry(ctx, receipt, id));
  if (!found) return base::NewError(fmt::format("couldn't find message {}", id));
  Message message = std::move(found->message);

  // The receipt carries the key bundle to encrypt to, so answering anyone who asks would hand
  // the message to whoever can put a receipt on the wire: only the users it went to get it.
  const JID requester = receipt.Sender;
  const JID ownPN = core_.Store().GetJID();
  const JID ownLID = core_.Store().GetLID();
  bool allowed = SameUser(requester, ownPN) || SameUser(requester, ownLID);
  if (!allowed && found->recipients) {
    // A sent message goes again only to a device it was addressed to: a member who joined since,
    // or a device added since, never had it.
    auto requesterAlt = core_.Store().GetAltJID(ctx, requester.ToNonAD());
    auto isRequester = [&](const JID& d) {
      if (d.Device != requester.Device) return false;
      return SameUser(d, requester) || (requesterAlt.ok() && SameUser(d, *requesterAlt));
    };
    allowed = std::any_of(found->recipients->begin(), found->recipients->end(), isRequester);
  } else if (!allowed) {
    auto requesterAlt = core_.Store().GetAltJID(ctx, requester.ToNonAD());
    auto isUser = [&](const JID& u) {
      return SameUser(u, requester) || (requesterAlt.ok() && SameUser(u, *requesterAlt));
    };
    if (receipt.IsGroup) {
      auto group = groups_.getCachedGroupData(ctx, receipt.Chat);
      if (group.ok()) {
        for (const JID& m : group->Members) allowed = allowed || isUser(m);
      }
    } else {
      allowed = isUser(receipt.Chat);
      if (auto chatAlt = core_.Store().GetAltJID(ctx, receipt.Chat); !allowed && chatAlt.ok()) allowed = isUser(*chatAlt);
    }
  }
  if (!allowed) {
    core_.Log()->Warnf("Ignoring retry receipt for {}/{} from {}: the message was not sent to them", receipt.Chat, id,
               requester);
    return nullptr;
  }

  int handled;
  {
    base::MutexLock lk(incomingRetryRequestCounterLock_);
    handled = incomingRetryRequestCounter_.Increment(requester.String() + "|" + id, core_.Clock().Now());
  }
  if (handled > 9) {
    core_.Log()->Warnf("Dropping retry request from {} for {}: already answered {} times", requester, id, handled - 1);
    return nullptr;
  }

  if (receipt.IsGroup) {
    const std::string group = receipt.Chat.String();
    const types::SignalProtocolAddress own = (ownLID.IsEmpty() ? ownPN : ownLID).SignalAddress();
    std::string skdm;
    int rc = 0;
    Error err;
    {
      base::MutexLock lk(sessions_.Lock());
      store::SignalStore signal(core_.Store(), ctx);
      signal_protocol_sender_key_name name{group.c_str(), group.size(),
                                           {own.Name.c_str(), own.Name.size(), static_cast<int32_t>(own.DeviceID)}};
      std::lock_guard<std::recursive_mutex> g(keys::SignalMutex());
      group_session_builder* builder = nullptr;
      sender_key_distribution_message* msg = nullptr;
      rc = group_session_builder_create(&builder, signal.Get(), keys::SignalContext());
      if (rc >= 0) {
        rc = group_session_builder_create_session(builder, &msg, &name);
        group_session_builder_free(builder);
      }
      if (rc >= 0) {
        signal_buffer* buf = ciphertext_message_get_serialized(reinterpret_cast<ciphertext_message*>(msg));
        skdm.assign(reinterpret_cast<const char*>(signal_buffer_data(buf)), signal_buffer_len(buf));
        SIGNAL_UNREF(msg);
      } else {
        err = signal.Wrap(rc);
      }
    }
    if (err) {
      core_.Log()->Warnf("Failed to create sender key distribution message to include in retry of {} in {} to {}: {}", id,
                 receipt.Chat, requester, err);
    } else {
      message.mutable_senderkeydistributionmessage()->set_groupid(group);
      message.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(skdm);
    }
  } else if (receipt.IsFromMe) {
    Message wrapped;
    wrapped.mutable_devicesentmessage()->set_destinationjid(receipt.Chat.String());
    *wrapped.mutable_devicesentmessage()->mutable_message() = std::move(message);
    message = std::move(wrapped);
  }

  if (PreRetryCallback && !PreRetryCallback(receipt, id, count, message)) {
    core_.Log()->Debugf("Cancelled retry receipt in PreRetryCallback");
    return nullptr;
  }

  std::string plaintext;
  if (!message.SerializeToString(&plaintext)) {
    return Errorf("failed to prepare message for retry: {}", base::NewError("proto: encoding failed"));
  }

  // Sessions of phone-number devices live under their LID, so that is where one is looked for.
  JID encIdentity = requester;
  bool migrate = false;
  if (requester.Server == types::PhoneNumberServer) {
    auto lids = core_.Store().LIDs.Load();
    auto lid = lids ? lids->GetLIDForPN(ctx, requester) : Result<JID>(store::ErrDeviceDeleted);
    if (!lid.ok()) {
      core_.Log()->Warnf("Failed to get LID for {}: {}", requester, lid.error());
    } else if (!lid->IsEmpty()) {
      encIdentity = *lid;
      migrate = true;
    }
  }

  std::optional<PreKeyBundle> bundle;
  if (auto [keysNode, hasKeys] = node.GetOptionalChildByTag("keys"); hasKeys) {
    auto b = prekeys::nodeToPreKeyBundle(requester.Device, node);
    if (!b.ok()) return Errorf("failed to read prekey bundle in retry receipt: {}", b.error());
    bundle = std::move(*b);
  } else if (std::string reason = shouldRecreateSession(ctx, count, encIdentity); !reason.empty()) {
    core_.Log()->Debugf("Fetching prekeys for {} for handling retry receipt with no prekey bundle because {}", requester,
                reason);
    ORV_TRY(auto keys, prekeys_.fetchPreKeys(ctx, {requester}));
    auto it = keys.find(requester);
    if (it == keys.end() || !it->second.Bundle) {
      if (it != keys.end() && it->second.Err) return Errorf("failed to fetch prekeys: {}", it->second.Err);
      return base::NewError(
          fmt::format("didn't get prekey bundle for {} (response size: {})", requester, keys.size()));
    }
    bundle = it->second.Bundle;
  }

  binary::AttrMap encAttrs;
  if (std::string mt = getMediaTypeFromMessage(message); !mt.empty()) encAttrs.Set("mediatype", mt);
  Result<Sessions::EncryptedNode> enc = base::NewError("unencrypted");
  {
    base::MutexLock lk(sessions_.Lock());
    if (migrate) sessions_.migrateSessionStore(ctx, requester, encIdentity);
    enc = sessions_.encryptMessageForDevice(ctx, plaintext, encIdentity, bundle, encAttrs, nullptr);
  }
  if (!enc.ok()) return Errorf("failed to encrypt message for retry: {}", enc.error());
  enc->node.Attrs.Set("count", count);

  binary::AttrMap attrs{{"type", getTypeFromMessage(message)}, {"id", id},
                        {"t", std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count()}};
  if (const binary::Value* from = node.Attrs.Find("from")) attrs.Set("to", *from);
  if (!receipt.IsGroup) attrs.Set("device_fanout", false);
  for (std::string_view key : {"participant", "recipient", "edit"}) {
    if (const binary::Value* v = node.Attrs.Find(key)) attrs.Set(key, *v);
  }
  binary::Nodes content = sender_.getMessageContent(std::move(enc->node), message, attrs, enc->includeIdentity, {});
  if (Error err = core_.sendNode(ctx, Node("message", std::move(attrs), std::move(content)))) {
    return Errorf("failed to send retry message: {}", err);
  }
  core_.Log()->Debugf("Sent retry #{} for {}/{} to {}", count, receipt.Chat, id, requester);
  return nullptr;
}

std::string Receipts::shouldRecreateSession(const Context& ctx, int retryCount, const JID& device) {
  base::MutexLock lk(sessionRecreateHistoryLock_);
  auto sessions = core_.Store().Sessions.Load();
  if (!sessions) return "";
  auto has = sessions->HasSession(ctx, device.SignalAddress().String());
  if (!has.ok()) return "";
  const base::TimePoint now = core_.Clock().Now();
  if (!*has) {
    sessionRecreateHistory_[device] = now;
    return "we don't have a Signal session with them";
  }
  if (retryCount < 2) return "";
  auto it = sessionRecreateHistory_.find(device);
  if (it == sessionRecreateHistory_.end() || now - it->second > std::chrono::hours(1)) {
    sessionRecreateHistory_[device] = now;
    return "retry count > 1 and over an hour since last recreation";
  }
  return "";
}

// --- Phone requests ---

void Receipts::immediateRequestMessageFromPhone(const Context& parent, const types::MessageInfo& info) {
  auto [ctx, cancel] = base::WithTimeout(parent, PhoneRequestTimeout);
  auto own = core_.Store().ID.Load();
  if (!own) return;
  SendRequestExtra extra;
  extra.Peer = true;
  extra.Timeout = PhoneRequestTimeout;
  auto resp = sender_.SendMessage(
      ctx, own->ToNonAD(), sender_.BuildUnavailableMessageRequest(info.Chat, info.Sender, info.ID), {extra});
  cancel();
  if (!resp.ok()) {
    core_.Log()->Warnf("Failed to send request for unavailable message {} to phone: {}", info.ID, resp.error());
  } else {
    core_.Log()->Debugf("Requested message {} from phone", info.ID);
  }
}

void Receipts::delayedRequestMessageFromPhone(const types::MessageInfo& info) {
  if (!AutomaticMessageRerequestFromPhone.load()) return;
  Context ctx;
  {
    base::WriterLock lk(pendingPhoneRerequestsLock_);
    if (pendingPhoneRerequests_.count(info.ID)) return;
    auto [c, cancel] = base::WithCancel(core_.BackgroundContext());
    ctx = c;
    pendingPhoneRerequests_[info.ID] = cancel;
  }
  Error err = core_.Clock().Sleep(ctx, RequestFromPhoneDelay);
  if (!err) {
    immediateRequestMessageFromPhone(ctx, info);
  } else {
    core_.Log()->Debugf("Cancelled delayed request for message {} from phone", info.ID);
  }
  base::WriterLock lk(pendingPhoneRerequestsLock_);
  pendingPhoneRerequests_.erase(info.ID);
}

void Receipts::cancelDelayedRequestFromPhone(const std::string& id) {
  if (!AutomaticMessageRerequestFromPhone.load()) return;
  base::ReaderLock lk(pendingPhoneRerequestsLock_);
  if (auto it = pendingPhoneRerequests_.find(id); it != pendingPhoneRerequests_.end()) it->second();
}

void Receipts::clearDelayedMessageRequests() {
  base::ReaderLock lk(pendingPhoneRerequestsLock_);
  for (auto& [id, cancel] : pendingPhoneRerequests_) cancel();
}

}  // namespace orvane::messaging
