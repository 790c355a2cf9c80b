// Message sending: ids, validation, destination resolution, the direct-chat, group and own-phone
// paths, the server's acknowledgement, the recent-message ring and the message builders.
#include "orvane/messaging/send/send.hpp"

#include <openssl/sha.h>
#include <signal/group_cipher.h>
#include <signal/group_session_builder.h>
#include <signal/protocol.h>
#include <signal/signal_protocol.h>

#include <algorithm>

#include "orvane/binary/attrs.hpp"
#include "orvane/core/errors.hpp"
#include "orvane/store/signalstore.hpp"
#include "orvane/util/keys/random.hpp"
#include "orvane/util/keys/signal_context.hpp"

namespace orvane::messaging {

using base::Context;
using base::Error;
using base::Errorf;
using base::Result;
using binary::Node;
using core::ErrBroadcastListUnsupported;
using core::ErrInvalidInlineBotID;
using core::ErrMessageTimedOut;
using core::ErrNotLoggedIn;
using core::ErrRecipientADJID;
using core::ErrServerReturnedError;
using core::ErrUnknownServer;
using core::waiterPtr;
using directory::participantListHashV2;
using types::JID;
using WAWebProtobufsE2E::Message;

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::nanoseconds Since(Clock::time_point start) { return Clock::now() - start; }

bool IsStreamEnd(const Node& n) { return n.Tag == "xmlstreamend" || n.Tag == "stream:error"; }

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  keys::SecureRandom(out.data(), n);
  return out;
}

}  // namespace

Sender::Sender(core::Core& core, Sessions& sessions, prekeys::PreKeys& prekeys, directory::Users& users,
               directory::PrivacyTokens& tokens, groups::Groups& groups)
    : core_(core), sessions_(sessions), prekeys_(prekeys), users_(users), tokens_(tokens), groups_(groups) {
  // A change noticed on a session holds up the next group send, not the decryption it was found
  // in: the other address is looked up there, outside the session lock.
  sessions_.OnIdentityCleared = [this](const JID& jid) {
    base::MutexLock lk(changedIdentitiesLock_);
    changedIdentities_.insert(jid.ToNonAD().String());
  };
}

void Sender::ForgetSenderKeyHolders(const std::vector<JID>& users) {
  std::unordered_set<std::string> gone;
  for (const JID& u : users) gone.insert(u.ToNonAD().String());
  base::MutexLock lk(senderKeyHoldersLock_);
  for (auto& [group, holders] : senderKeyHolders_) {
    std::erase_if(holders, [&](const std::string& device) {
      auto jid = types::ParseJID(device);
      return jid.ok() && gone.count(jid->ToNonAD().String()) != 0;
    });
  }
}

void Sender::forgetChangedIdentities(const Context& ctx) {
  std::set<std::string> changed;
  {
    base::MutexLock lk(changedIdentitiesLock_);
    changed.swap(changedIdentities_);
  }
  // The session's address is the LID once known, while a group that lists members by number
  // recorded the holder under the number: both go.
  std::vector<JID> users;
  for (const std::string& text : changed) {
    auto user = types::ParseJID(text);
    if (!user.ok()) continue;
    users.push_back(*user);
    auto alt = core_.Store().GetAltJID(ctx, *user);
    if (!alt.ok()) {
      core_.Log()->Warnf("Failed to get the other address of {} to forget its sender keys: {}", *user,
                         alt.error());
    } else if (!alt->IsEmpty()) {
      users.push_back(alt->ToNonAD());
    }
  }
  if (!users.empty()) ForgetSenderKeyHolders(users);
}

// --- Ids and builders ---

std::string Sender::GenerateMessageID() {
  std::string data;
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(core_.Clock().SystemNow().time_since_epoch()).count();
  for (int i = 7; i >= 0; i--)
    data.push_back(static_cast<char>((static_cast<uint64_t>(secs) >> (8 * i)) & 0xFF));
  if (auto id = core_.Store().ID.Load()) {
    data += id->User;
    data += "@";
    data += types::LegacyPhoneServer;
  }
  data += RandomBytes(16);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "3EB0";
  for (int i = 0; i < 9; i++) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

WACommon::MessageKey Sender::BuildMessageKey(const JID& chat, const JID& sender,
                                             const std::string& id) const {
  WACommon::MessageKey key;
  key.set_remotejid(chat.String());
  key.set_fromme(true);
  key.set_id(id);
  if (!sender.IsEmpty()) {
    const JID own = core_.Store().GetJID();
    const JID ownLID = core_.Store().GetLID();
    if (sender.User != own.User && sender.User != ownLID.User) {
      key.set_fromme(false);
      if (chat.Server != types::PhoneNumberServer && chat.Server != types::LIDServer &&
          chat.Server != types::MessengerUserServer) {
        key.set_participant(sender.ToNonAD().String());
      }
    }
  }
  return key;
}

Message Sender::BuildReaction(const JID& chat, const JID& sender, const std::string& id,
                              const std::string& reaction) const {
  Message msg;
  auto* r = msg.mutable_reactionmessage();
  *r->mutable_key() = BuildMessageKey(chat, sender, id);
  r->set_text(reaction);
  r->set_sendertimestampms(
      std::chrono::duration_cast<std::chrono::milliseconds>(core_.Clock().SystemNow().time_since_epoch()).count());
  return msg;
}

Message Sender::BuildRevoke(const JID& chat, const JID& sender, const std::string& id) const {
  Message msg;
  auto* p = msg.mutable_protocolmessage();
  *p->mutable_key() = BuildMessageKey(chat, sender, id);
  p->set_type(WAWebProtobufsE2E::ProtocolMessage::REVOKE);
  return msg;
}

Message Sender::BuildUnavailableMessageRequest(const JID& chat, const JID& sender,
                                               const std::string& id) const {
  Message msg;
  auto* p = msg.mutable_protocolmessage();
  p->set_type(WAWebProtobufsE2E::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_MESSAGE);
  auto* req = p->mutable_peerdataoperationrequestmessage();
  req->set_peerdataoperationrequesttype(WAWebProtobufsE2E::PLACEHOLDER_MESSAGE_RESEND);
  *req->add_placeholdermessageresendrequest()->mutable_messagekey() = BuildMessageKey(chat, sender, id);
  return msg;
}

// --- Recent messages ---

void Sender::addRecentMessage(const JID& to, const std::string& id, const Message& message) {
  base::WriterLock lk(recentLock_);
  recentMessageKey& slot = recentList_[recentPtr_];
  if (!slot.id.empty()) recentMap_.erase({slot.to.String(), slot.id});
  recentMap_[{to.String(), id}] = recentMessage{message, core_.Clock().Now(), {}};
  slot = recentMessageKey{to, id};
  recentPtr_ = (recentPtr_ + 1) % recentMessagesSize;
}

std::optional<Message> Sender::getRecentMessage(const JID& to, const std::string& id) {
  base::ReaderLock lk(recentLock_);
  auto it = recentMap_.find({to.String(), id});
  if (it == recentMap_.end()) return std::nullopt;
  // A retry for something this old would only resend what the peer has long given up on.
  if (core_.Clock().Now() - it->second.at > recentMessageMaxAge) return std::nullopt;
  return it->second.message;
}

void Sender::setRecentRecipients(const JID& to, const std::string& id, const std::vector<JID>& devices) {
  base::WriterLock lk(recentLock_);
  if (auto it = recentMap_.find({to.String(), id}); it != recentMap_.end()) it->second.recipients = devices;
}

std::optional<std::vector<JID>> Sender::getRecentRecipients(const JID& to, const std::string& id) {
  base::ReaderLock lk(recentLock_);
  auto it = recentMap_.find({to.String(), id});
  if (it == recentMap_.end()) return std::nullopt;
  return it->second.recipients;
}

// --- SendMessage ---

Result<SendResponse> Sender::SendPeerMessage(const Context& ctx, const Message& message) {
  auto id = core_.Store().ID.Load();
  if (!id) return ErrNotLoggedIn;
  SendRequestExtra extra;
  extra.Peer = true;
  return SendMessage(ctx, id->ToNonAD(), message, {extra});
}

Result<SendResponse> Sender::SendMessage(const Context& ctx, const JID& toIn, const Message& messageIn,
                                         const std::vector<SendRequestExtra>& extras) {
  if (extras.size() > 1) return base::NewError("only one extra parameter may be provided to SendMessage");
  SendRequestExtra extra = extras.empty() ? SendRequestExtra{} : extras[0];
  JID to = toIn;
  Message message = messageIn;
  if (to.Device != 0 && !extra.Peer) return ErrRecipientADJID;
  auto ownIDOpt = core_.Store().ID.Load();
  if (!ownIDOpt) return ErrNotLoggedIn;
  JID ownID = *ownIDOpt;

  if (extra.Timeout.count() == 0) extra.Timeout = defaultSendTimeout;
  if (extra.ID.empty()) extra.ID = GenerateMessageID();
  const std::string id = extra.ID;
  SendResponse resp;
  resp.ID = id;

  if (!extra.InlineBotJID.IsEmpty() && !extra.InlineBotJID.IsBot()) return ErrInvalidInlineBotID;
  if (!extra.InlineBotJID.IsEmpty() || to.IsBot()) {
    auto* mci = message.mutable_messagecontextinfo();
    if (!mci->has_messagesecret()) mci->set_messagesecret(RandomBytes(32));
    if (!mci->has_botmetadata()) {
      mci->mutable_botmetadata()->set_personaid(to == types::MuseJID ? "1807055946647697$1"
                                                                     : "867051314767696$760019659443059");
    }
    if (!extra.InlineBotJID.IsEmpty()) return base::NewError("inline bot invocations are not supported");
  }

  nodeExtraParams params;
  std::vector<JID> groupParticipants;
  if (to.Server == types::GroupChatServer) {
    const auto start = Clock::now();
    auto group = groups_.getCachedGroupData(ctx, to);
    if (!group.ok()) return Errorf("failed to get group members: {}", group.error());
    groupParticipants = group->Members;
    if (group->AddressingMode == "lid") {
      ownID = core_.Store().GetLID();
      params.addressingMode = "lid";
    } else if (group->CommunityAnnouncementGroup && extra.Meta) {
      ownID = core_.Store().GetLID();
      params.addressingMode = "pn";
    }
    resp.DebugTimings.GetParticipants = Since(start);
  } else if (to.Server == types::BroadcastListServer) {
    return Errorf("failed to get broadcast list members: {}", ErrBroadcastListUnsupported);
  } else if (to.Server == types::LIDServer) {
    ownID = core_.Store().GetLID();
    auto lids = core_.Store().LIDs.Load();
    auto pn = lids ? lids->GetPNForLID(ctx, to) : Result<JID>(store::ErrDeviceDeleted);
    if (!pn.ok()) {
      core_.Log()->Warnf("Failed to get peer recipient PN for {}: {}", to, pn.error());
    } else {
      params.peerRecipientPN = *pn;
    }
  } else if (to.Server == types::PhoneNumberServer && !extra.Peer) {
    const auto start = Clock::now();
    auto lids = core_.Store().LIDs.Load();
    auto lid = lids ? lids->GetLIDForPN(ctx, to) : Result<JID>(store::ErrDeviceDeleted);
    if (!lid.ok()) return Errorf("failed to get LID for PN {}: {}", to, lid.error());
    JID found = *lid;
    if (found.IsEmpty()) {
      core_.Log()->Debugf("LID for {} not found, fetching user info", to);
      auto info = users_.GetUserInfo(ctx, {to});
      if (!info.ok()) return Errorf("failed to get user info for {} to fill LID cache: {}", to, info.error());
      if (auto it = info->find(to); it != info->end()) found = it->second.LID;
      if (found.IsEmpty()) return base::NewError(fmt::format("no LID found for {} from server", to));
    }
    params.peerRecipientPN = to;
    core_.Log()->Debugf("Replacing SendMessage destination with LID {} -> {}", to, found);
    to = found;
    ownID = core_.Store().GetLID();
    resp.DebugTimings.LIDFetch = Since(start);
  }

  if (extra.Meta) {
    Node meta("meta");
    if (extra.Meta->DeprecatedLIDSession)
      meta.Attrs.Set("deprecated_lid_session", *extra.Meta->DeprecatedLIDSession);
    if (!extra.Meta->ThreadMessageID.empty()) {
      meta.Attrs.Set("thread_msg_id", extra.Meta->ThreadMessageID);
      meta.Attrs.Set("thread_msg_sender_jid", extra.Meta->ThreadMessageSenderJID);
    }
    params.metaNode = std::move(meta);
  }
  params.additionalNodes = extra.AdditionalNodes;
  resp.Sender = ownID;
  resp.Chat = to;

  const auto queueStart = Clock::now();
  if (!sendLock_.LockFor(ctx)) return Errorf("waiting for an earlier send to finish: {}", ctx.Err());
  resp.DebugTimings.Queue = Since(queueStart);
  Result<SendResponse> result =
      sendLocked(ctx, ownID, to, message, extra, std::move(groupParticipants), params, std::move(resp));
  sendLock_.Unlock();
  return result;
}

Result<SendResponse> Sender::sendLocked(const Context& ctx, const JID& ownID, const JID& to,
                                        const Message& message, const SendRequestExtra& extra,
                                        std::vector<JID> groupParticipants, const nodeExtraParams& params,
                                        SendResponse resp) {
  const std::string& id = extra.ID;

  if (!extra.Peer) addRecentMessage(to, id, message);
  if (message.has_messagecontextinfo() && message.messagecontextinfo().has_messagesecret()) {
    auto secrets = core_.Store().MsgSecrets.Load();
    Error err =
        secrets ? secrets->PutMessageSecret(ctx, to, ownID, id, message.messagecontextinfo().messagesecret())
                : store::ErrDeviceDeleted;
    if (err) {
      core_.Log()->Warnf("Failed to store message secret key for outgoing message {}: {}", id, err);
    } else {
      core_.Log()->Debugf("Stored message secret key for outgoing message {}", id);
    }
  }

  waiterPtr waiter = core_.waitResponse(id);
  Result<sentStanza> sent = base::NewError("unrouted");
  const std::string_view server = to.Server;
  if (server == types::BotAccountServer || server == types::LIDServer || server == types::PhoneNumberServer) {
    sent = extra.Peer ? sendPeerMessage(ctx, to, id, message, resp.DebugTimings)
                      : sendDM(ctx, ownID, to, id, message, resp.DebugTimings, params);
  } else if (server == types::GroupChatServer || server == types::BroadcastListServer) {
    sent = sendGroup(ctx, ownID, to, groupParticipants, id, message, resp.DebugTimings, params);
  } else if (server == types::ChannelServer) {
    sent = base::NewError("sending to channels is not supported");
  } else {
    sent = Errorf("{} {}", ErrUnknownServer, server);
  }
  if (!sent.ok()) {
    core_.cancelResponse(id, waiter);
    return sent.error();
  }

  const auto respStart = Clock::now();
  const auto wait =
      extra.Timeout.count() > 0 ? extra.Timeout : std::chrono::nanoseconds(std::chrono::hours(24 * 365));
  auto got = waiter->Wait(ctx, core_.Clock(), wait);
  if (!got.ok()) {
    core_.cancelResponse(id, waiter);
    Error cause = got.error() == base::ErrTimedOut ? ErrMessageTimedOut : got.error();
    return base::MakeError<SendUnconfirmedError>(std::move(cause), id);
  }
  resp.DebugTimings.Resp = Since(respStart);
  Node ack = got->has_value() ? std::move(**got) : core::xmlStreamEndNode();
  if (IsStreamEnd(ack)) {
    const auto retryStart = Clock::now();
    auto retried = core_.retryFrame(ctx, "message send", id, sent->data, ack, extra.Timeout);
    if (!retried.ok()) return base::MakeError<SendUnconfirmedError>(retried.error(), id);
    ack = std::move(*retried);
    resp.DebugTimings.Retry = Since(retryStart);
  }

  auto ag = ack.AttrGetter();
  resp.ServerID = ag.OptionalInt("server_id");
  resp.Timestamp = ag.OptionalUnixTime("t");
  if (const int64_t code = ag.OptionalInt("error"); code != 0) {
    return base::MakeError<SendAckError>(Errorf("{} {}", ErrServerReturnedError, code), resp);
  }
  if (!sent->keyRecipients.empty()) {
    // A change noticed while this send was under way (its own bundles included) is older than the
    // keys it just handed out.
    forgetChangedIdentities(ctx);
    base::MutexLock lk(senderKeyHoldersLock_);
    auto& holders = senderKeyHolders_[to.String()];
    for (const JID& d : sent->keyRecipients) holders.insert(d.String());
  }
  const std::string phash = ag.OptionalString("phash");
  if (!phash.empty() && phash != sent->phash) {
    core_.Log()->Warnf(
        "Server returned different participant list hash ({} != {}) when sending to {}. Some devices may not "
        "have "
        "received the message.",
        phash, sent->phash, to);
    if (server == types::GroupChatServer) {
      const std::vector<JID> members = groups_.ForgetGroup(to);
      // A member's new device shows only in its own device list, so those go too.
      users_.ForgetDevices(members);
    } else if (server == types::BotAccountServer || server == types::LIDServer ||
               server == types::HostedPhoneServer || server == types::HostedLIDUserServer ||
               server == types::PhoneNumberServer) {
      users_.ForgetDevices({to});
    }
  }
  return resp;
}

// --- The paths ---

Result<Sender::sentStanza> Sender::sendDM(const Context& ctx, const JID& ownID, const JID& to,
                                          const std::string& id, const Message& message,
                                          MessageDebugTimings& timings, const nodeExtraParams& extra) {
  const auto start = Clock::now();
  ORV_TRY(MarshalledMessage m, marshalMessage(to, message));
  timings.Marshal = Since(start);
  const JID recipient = to;
  auto preparedOr = prepareMessageNode(ctx, to, id, message, {to, ownID.ToNonAD()}, m.plaintext, m.dsmPlaintext,
                                       timings, extra, [&](const JID& d) { return d.User == recipient.User; });
  if (!preparedOr.ok()) {
    if (preparedOr.error() == ErrNoRecipientDevice) {
      // Named as the caller addressed the chat.
      return Errorf("{}: {}", ErrNoRecipientDevice, extra.peerRecipientPN.IsEmpty() ? to : extra.peerRecipientPN);
    }
    return preparedOr.error();
  }
  PreparedNode prepared = std::move(*preparedOr);
  setRecentRecipients(to, id, prepared.allDevices);
  sentStanza out;
  out.phash = participantListHashV2(prepared.allDevices);
  for (Node& token : tokens_.privacyTokenNodes(ctx, to)) {
    auto* children = prepared.node.Content.Get<binary::Nodes>();
    if (children) children->push_back(std::move(token));
  }
  const auto sendStart = Clock::now();
  auto data = core_.sendNodeAndGetData(ctx, prepared.node);
  timings.Send = Since(sendStart);
  if (!data.ok()) return Errorf("failed to send message node: {}", data.error());
  out.data = std::move(*data);
  (void)tokens_.issuePrivacyTokenIfDue(ctx, to);
  return out;
}

Result<Sender::sentStanza> Sender::sendGroup(const Context& ctx, const JID& ownID, const JID& to,
                                             const std::vector<JID>& participants, const std::string& id,
                                             const Message& message, MessageDebugTimings& timings,
                                             const nodeExtraParams& extra) {
  auto start = Clock::now();
  ORV_TRY(MarshalledMessage m, marshalMessage(to, message));
  timings.Marshal = Since(start);

  const std::string group = to.String();
  JID senderJID = core_.Store().GetLID();
  if (senderJID.IsEmpty()) senderJID = ownID;
  const types::SignalProtocolAddress sender = senderJID.SignalAddress();
  std::string skdmBytes;
  std::string ciphertext;
  bool freshKey = false;
  start = Clock::now();
  {
    base::MutexLock lk(sessions_.Lock());
    auto senderKeys = core_.Store().SenderKeys.Load();
    if (!senderKeys) {
      return Errorf("failed to create sender key distribution message to send {} to {}: {}", id, to,
                    store::ErrDeviceDeleted);
    }
    auto existing = senderKeys->GetSenderKey(ctx, group, sender.String());
    if (!existing.ok()) {
      return Errorf("failed to create sender key distribution message to send {} to {}: {}", id, to,
                    existing.error());
    }
    freshKey = !existing->has_value();
    store::SignalStore signal(core_.Store(), ctx);
    signal_protocol_sender_key_name name{
        group.c_str(),
        group.size(),
        {sender.Name.c_str(), sender.Name.size(), static_cast<int32_t>(sender.DeviceID)}};
    std::lock_guard<std::recursive_mutex> g(keys::SignalMutex());
    group_session_builder* builder = nullptr;
    sender_key_distribution_message* skdm = nullptr;
    int rc = group_session_builder_create(&builder, signal.Get(), keys::SignalContext());
    if (rc >= 0) {
      rc = group_session_builder_create_session(builder, &skdm, &name);
      group_session_builder_free(builder);
    }
    if (rc < 0) {
      return Errorf("failed to create sender key distribution message to send {} to {}: {}", id, to,
                    signal.Wrap(rc));
    }
    signal_buffer* skdmBuf = ciphertext_message_get_serialized(reinterpret_cast<ciphertext_message*>(skdm));
    skdmBytes.assign(reinterpret_cast<const char*>(signal_buffer_data(skdmBuf)), signal_buffer_len(skdmBuf));
    SIGNAL_UNREF(skdm);

    group_cipher* cipher = nullptr;
    ciphertext_message* enc = nullptr;
    const std::string padded = padMessage(m.plaintext);
    rc = group_cipher_create(&cipher, signal.Get(), &name, keys::SignalContext());
    if (rc >= 0) {
      rc = group_cipher_encrypt(cipher, reinterpret_cast<const uint8_t*>(padded.data()), padded.size(), &enc);
      group_cipher_free(cipher);
    }
    if (rc < 0)
      return Errorf("failed to encrypt group message to send {} to {}: {}", id, to, signal.Wrap(rc));
    signal_buffer* encBuf = ciphertext_message_get_serialized(enc);
    ciphertext.assign(reinterpret_cast<const char*>(signal_buffer_data(encBuf)), signal_buffer_len(encBuf));
    SIGNAL_UNREF(enc);
  }
  timings.GroupEncrypt = Since(start);

  Message skdmMessage;
  skdmMessage.mutable_senderkeydistributionmessage()->set_groupid(group);
  skdmMessage.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(skdmBytes);
  std::string skdmPlaintext;
  if (!skdmMessage.SerializeToString(&skdmPlaintext)) {
    return Errorf("failed to marshal sender key distribution message to send {} to {}: {}", id, to,
                  base::NewError("proto: encoding failed"));
  }

  start = Clock::now();
  auto devices = users_.GetUserDevices(ctx, participants);
  timings.GetDevices = Since(start);
  if (!devices.ok()) return Errorf("failed to get device list: {}", devices.error());
  std::erase_if(*devices, [](const JID& d) {
    return d.Server == types::HostedPhoneServer || d.Server == types::HostedLIDUserServer;
  });
  forgetChangedIdentities(ctx);
  // Only devices that do not hold the current key yet get it; a fresh key is news to all.
  std::vector<JID> needKey;
  {
    base::MutexLock lk(senderKeyHoldersLock_);
    if (freshKey) senderKeyHolders_.erase(group);
    const auto it = senderKeyHolders_.find(group);
    for (const JID& d : *devices) {
      if (it == senderKeyHolders_.end() || !it->second.count(d.String())) needKey.push_back(d);
    }
  }
  const JID ownJID = core_.Store().GetJID();
  const JID ownLID = core_.Store().GetLID();
  std::erase_if(needKey, [&](const JID& d) { return d == ownJID || d == ownLID; });

  // Someone else must be able to read it: a member's device that holds the key already, or one the
  // key can be sent to now. A group of the account alone has nobody else to reach.
  auto isOther = [&](const JID& d) { return d.User != ownJID.User && d.User != ownLID.User; };
  DevicePredicate mustReach;
  if (std::any_of(participants.begin(), participants.end(), isOther) &&
      std::none_of(devices->begin(), devices->end(), [&](const JID& d) {
        return isOther(d) && std::find(needKey.begin(), needKey.end(), d) == needKey.end();
      })) {
    mustReach = isOther;
  }
  auto preparedOr = prepareMessageNodeForDevices(ctx, to, id, message, *devices, needKey, skdmPlaintext,
                                                 std::nullopt, timings, extra, mustReach);
  if (!preparedOr.ok()) {
    if (preparedOr.error() == ErrNoRecipientDevice) return Errorf("{}: {}", ErrNoRecipientDevice, to);
    return preparedOr.error();
  }
  PreparedNode prepared = std::move(*preparedOr);
  setRecentRecipients(to, id, prepared.allDevices);
  sentStanza out;
  out.phash = participantListHashV2(prepared.allDevices);
  out.keyRecipients = std::move(prepared.encryptedDevices);
  prepared.node.Attrs.Set("phash", out.phash);
  binary::AttrMap encAttrs{{"v", "2"}, {"type", "skmsg"}};
  if (std::string mt = getMediaTypeFromMessage(message); !mt.empty()) encAttrs.Set("mediatype", mt);
  if (auto* children = prepared.node.Content.Get<binary::Nodes>()) {
    children->push_back(Node("enc", std::move(encAttrs), binary::Bytes(std::move(ciphertext))));
  } else {
    prepared.node.Content =
        binary::MakeNodes(Node("enc", std::move(encAttrs), binary::Bytes(std::move(ciphertext))));
  }

  start = Clock::now();
  auto data = core_.sendNodeAndGetData(ctx, prepared.node);
  timings.Send = Since(start);
  if (!data.ok()) return Errorf("failed to send message node: {}", data.error());
  out.data = std::move(*data);
  return out;
}

Result<Sender::sentStanza> Sender::sendPeerMessage(const Context& ctx, const JID& to, const std::string& id,
                                                   const Message& message, MessageDebugTimings& timings) {
  binary::AttrMap attrs{{"id", id}, {"type", "text"}, {"category", "peer"}, {"to", to}};
  const auto& pm = message.protocolmessage();
  if (message.has_protocolmessage() &&
      pm.type() == WAWebProtobufsE2E::ProtocolMessage::APP_STATE_SYNC_KEY_REQUEST) {
    attrs.Set("push_priority", "high");
  } else if (pm.peerdataoperationrequestmessage().has_peerdataoperationrequesttype() &&
             pm.peerdataoperationrequestmessage().peerdataoperationrequesttype() ==
                 WAWebProtobufsE2E::HISTORY_SYNC_ON_DEMAND) {
    attrs.Set("push_priority", "high_force");
    attrs.Set("privacy_sensitive", "1");
  }
  auto start = Clock::now();
  std::string plaintext;
  if (!message.SerializeToString(&plaintext)) {
    return Errorf("failed to marshal message: {}", base::NewError("proto: encoding failed"));
  }
  timings.Marshal = Since(start);
  JID encIdentity = to;
  if (to.Server == types::PhoneNumberServer) {
    auto lids = core_.Store().LIDs.Load();
    auto lid = lids ? lids->GetLIDForPN(ctx, to) : Result<JID>(store::ErrDeviceDeleted);
    if (!lid.ok()) return Errorf("failed to get LID for PN {}: {}", to, lid.error());
    if (!lid->IsEmpty()) encIdentity = *lid;
  }
  start = Clock::now();
  Result<Sessions::EncryptedNode> enc = base::NewError("unencrypted");
  {
    base::MutexLock lk(sessions_.Lock());
    enc = sessions_.encryptMessageForDevice(ctx, plaintext, encIdentity, std::nullopt, {}, nullptr);
  }
  timings.PeerEncrypt = Since(start);
  if (!enc.ok())
    return base::NewError(fmt::format("failed to encrypt peer message for {}: {}", to, enc.error()));
  binary::Nodes children = binary::MakeNodes(Node("meta", {{"appdata", "default"}}), std::move(enc->node));
  if (enc->includeIdentity) {
    ORV_TRY(Node identity, makeDeviceIdentityNode());
    children.push_back(std::move(identity));
  }
  start = Clock::now();
  auto data = core_.sendNodeAndGetData(ctx, Node("message", std::move(attrs), std::move(children)));
  timings.Send = Since(start);
  if (!data.ok()) return Errorf("failed to send message node: {}", data.error());
  sentStanza out;
  out.data = std::move(*data);
  return out;
}

}  // namespace orvane::messaging
