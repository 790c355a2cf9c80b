// Sending end-to-end encrypted messages: the records of a send (options, response, timings), the
// padding every plaintext gets, the tables that read a message's stanza type, media type, button
// type and edit attribute (all pure and safe from any thread), and the Sender that sends (send.cpp
// and sendfanout.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orvane/binary/node.hpp"
#include "orvane/core/core.hpp"
#include "orvane/directory/privacytoken.hpp"
#include "orvane/directory/usync.hpp"
#include "orvane/groups/group.hpp"
#include "orvane/messaging/send/sessions.hpp"
#include "orvane/prekeys/prekeys.hpp"
#include "orvane/proto/WAWebProtobufsE2E.pb.h"
#include "orvane/types/events/events.hpp"
#include "orvane/types/jid.hpp"
#include "orvane/types/message.hpp"
#include "orvane/util/base/error.hpp"
#include "orvane/util/base/mutex.hpp"
#include "orvane/util/base/result.hpp"

namespace orvane::messaging {

// Options of one send; at most one may be given.
struct SendRequestExtra {
  std::string ID;           // message id to use; empty: generated
  types::JID InlineBotJID;  // must be a bot when set
  bool Peer = false;        // to the account's own phone, as a peer message
  // How long to wait for the server's acknowledgement: 0 means 75 seconds, negative no limit.
  std::chrono::nanoseconds Timeout{0};
  std::string MediaHandle;
  std::optional<types::MsgMetaInfo> Meta;
  std::optional<binary::Nodes> AdditionalNodes;
};

inline constexpr std::chrono::seconds defaultSendTimeout{75};

struct MessageDebugTimings {
  std::chrono::nanoseconds LIDFetch{0};
  std::chrono::nanoseconds Queue{0};
  std::chrono::nanoseconds Marshal{0};
  std::chrono::nanoseconds GetParticipants{0};
  std::chrono::nanoseconds GetDevices{0};
  std::chrono::nanoseconds GroupEncrypt{0};
  std::chrono::nanoseconds PeerEncrypt{0};
  std::chrono::nanoseconds Send{0};
  std::chrono::nanoseconds Resp{0};
  std::chrono::nanoseconds Retry{0};
};

struct SendResponse {
  events::Time Timestamp{};  // server time of the message, from the acknowledgement
  std::string ID;
  int64_t ServerID = 0;  // 0 for ordinary chats
  MessageDebugTimings DebugTimings;
  types::JID Sender;  // the own address the message went out as
  types::JID Chat;    // the final destination (a direct chat's recipient LID)
};

// A send whose acknowledgement said it failed: the text is the cause's ("server returned error
// 479"); Response holds what the acknowledgement carried. Unwraps to the cause.
class SendAckError final : public base::ErrorValue {
 public:
  SendAckError(base::Error cause, SendResponse resp) : Cause(std::move(cause)), Response(std::move(resp)) {}
  std::string Message() const override { return Cause.Message(); }
  const std::vector<base::Error>* Causes() const override { return &causes_; }
  base::Error Cause;
  SendResponse Response;

 private:
  std::vector<base::Error> causes_{Cause};
};

// A send whose stanza was handed to the socket but whose acknowledgement never came (the wait
// timed out, the caller's context ended, or the resend after a reconnect failed): the message may
// well have arrived, so the caller keeps its id rather than sending it again. The text is the
// cause's followed by " (id <ID>)"; unwraps to the cause.
class SendUnconfirmedError final : public base::ErrorValue {
 public:
  SendUnconfirmedError(base::Error cause, std::string id) : Cause(std::move(cause)), ID(std::move(id)) {}
  std::string Message() const override { return Cause.Message() + " (id " + ID + ")"; }
  const std::vector<base::Error>* Causes() const override { return &causes_; }
  base::Error Cause;
  std::string ID;

 private:
  std::vector<base::Error> causes_{Cause};
};

// A send none of whose recipients' devices could be written to (no session and no bundle, or
// every encryption failed): it fails before anything goes out.
extern const base::Error ErrNoRecipientDevice;

// Which devices a send must reach at least one of; empty when any outcome will do.
using DevicePredicate = std::function<bool(const types::JID&)>;

// What the sender adds to a stanza beyond the encrypted parts.
struct nodeExtraParams {
  std::optional<binary::Node> botNode;
  std::optional<binary::Node> metaNode;
  std::optional<binary::Nodes> additionalNodes;
  std::string addressingMode;  // empty: not set
  types::JID peerRecipientPN;  // empty: not set
};

// Appends n bytes of value n, n from 1 to 15 (the low four bits of a random byte, 15 for 0).
std::string padMessage(std::string_view plaintext);
// Strips that padding; version 3 plaintexts carry none.
base::Result<std::string> unpadMessage(std::string plaintext, int version);

// The stanza `type`: "reaction", "poll", "media" or "text".
std::string getTypeFromMessage(const WAWebProtobufsE2E::Message& msg);
// The `mediatype` attribute; empty for messages without media.
std::string getMediaTypeFromMessage(const WAWebProtobufsE2E::Message& msg);
// The tag of the `biz` child; empty for none.
std::string getButtonTypeFromMessage(const WAWebProtobufsE2E::Message& msg);
binary::AttrMap getButtonAttributes(const WAWebProtobufsE2E::Message& msg);
// The stanza `edit` attribute: "1" edit, "7" sender revoke, "8" admin revoke, "2" pin; empty for
// ordinary messages.
std::string getEditAttribute(const WAWebProtobufsE2E::Message& msg);

// Safe from any thread. Sends run one at a time.
class Sender {
 public:
  Sender(core::Core& core, Sessions& sessions, prekeys::PreKeys& prekeys, directory::Users& users,
         directory::PrivacyTokens& tokens, groups::Groups& groups);
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Sends an end-to-end encrypted message to a user, group or broadcast JID (no device part) and
  // waits for the server's acknowledgement. Every error carries the texts callers match on; one
  // whose acknowledgement reported an error carries the filled response (SendAckError), and any
  // other failure after the stanza went out is a SendUnconfirmedError naming the message id. The
  // wait for an earlier send to finish ends with ctx.
  base::Result<SendResponse> SendMessage(const base::Context& ctx, const types::JID& to,
                                         const WAWebProtobufsE2E::Message& message,
                                         const std::vector<SendRequestExtra>& extra = {}) ORV_EXCLUDES(sendLock_);
  // Forgets that any device of these users holds a group's sender key, so the next group send
  // gives it to them again: after a reinstall or a device change the holder may be a new install.
  void ForgetSenderKeyHolders(const std::vector<types::JID>& users) ORV_EXCLUDES(senderKeyHoldersLock_);
  // To the account's own phone as a peer message; ErrNotLoggedIn without an ID.
  base::Result<SendResponse> SendPeerMessage(const base::Context& ctx, const WAWebProtobufsE2E::Message& message);
  // "3EB0" and 18 upper-case hex digits.
  std::string GenerateMessageID();
  WACommon::MessageKey BuildMessageKey(const types::JID& chat, const types::JID& sender,
                                       const std::string& id) const;
  // An empty reaction removes one.
  WAWebProtobufsE2E::Message BuildReaction(const types::JID& chat, const types::JID& sender, const std::string& id,
                                           const std::string& reaction) const;
  WAWebProtobufsE2E::Message BuildRevoke(const types::JID& chat, const types::JID& sender,
                                         const std::string& id) const;
  WAWebProtobufsE2E::Message BuildUnavailableMessageRequest(const types::JID& chat, const types::JID& sender,
                                                            const std::string& id) const;

  // The recent sends that retry receipts are answered from: the last 256, none older than
  // recentMessageMaxAge.
  void addRecentMessage(const types::JID& to, const std::string& id, const WAWebProtobufsE2E::Message& message)
      ORV_EXCLUDES(recentLock_);
  std::optional<WAWebProtobufsE2E::Message> getRecentMessage(const types::JID& to, const std::string& id)
      ORV_EXCLUDES(recentLock_);
  // The devices a recent message was addressed to, set just before its stanza goes out: only they
  // (and the account's own devices) may have it sent again. None for an unknown message; an empty
  // list for one that never went out.
  void setRecentRecipients(const types::JID& to, const std::string& id,
                           const std::vector<types::JID>& devices) ORV_EXCLUDES(recentLock_);
  std::optional<std::vector<types::JID>> getRecentRecipients(const types::JID& to, const std::string& id)
      ORV_EXCLUDES(recentLock_);
  static constexpr size_t recentMessagesSize = 256;
  static constexpr std::chrono::hours recentMessageMaxAge{24};

  // The children of a message stanza around its ciphertext part: the device identity when a
  // ciphertext starts a session, the poll, bot, meta and extra nodes, and the business child.
  binary::Nodes getMessageContent(binary::Node baseNode, const WAWebProtobufsE2E::Message& message,
                                  const binary::AttrMap& attrs, bool includeIdentity, const nodeExtraParams& extra);
  base::Result<binary::Node> makeDeviceIdentityNode();

  struct EncryptedDevices {
    binary::Nodes toNodes;
    bool includeIdentity = false;
    std::vector<types::JID> devices;  // wire identities, in node order
  };
  // Fetches bundles for devices without a session first (outside the session lock), then
  // encrypts for all under it. Devices that fail are logged and left out. With mustReach, a
  // device it accepts must have a session or a bundle before anything is encrypted, and one must
  // have been encrypted for at the end; else ErrNoRecipientDevice.
  base::Result<EncryptedDevices> encryptMessageForDevices(const base::Context& ctx,
                                                          const std::vector<types::JID>& devices,
                                                          const std::string& id, const std::string& plaintext,
                                                          const std::optional<std::string>& dsmPlaintext,
                                                          const binary::AttrMap& encAttrs,
                                                          const DevicePredicate& mustReach = nullptr);

 private:
  // The plaintext for the recipients, and for chats other than groups and channels the
  // device-sent plaintext for the sender's own other devices.
  struct MarshalledMessage {
    std::string plaintext;
    std::optional<std::string> dsmPlaintext;
  };
  base::Result<MarshalledMessage> marshalMessage(const types::JID& to, const WAWebProtobufsE2E::Message& message);
  struct PreparedNode {
    binary::Node node;
    std::vector<types::JID> allDevices;        // the devices the participant hash covers
    std::vector<types::JID> encryptedDevices;  // the devices that got a ciphertext
  };
  // Lists the participants' devices and builds the stanza with a ciphertext for each.
  base::Result<PreparedNode> prepareMessageNode(const base::Context& ctx, const types::JID& to,
                                                const std::string& id, const WAWebProtobufsE2E::Message& message,
                                                const std::vector<types::JID>& participants,
                                                const std::string& plaintext,
                                                const std::optional<std::string>& dsmPlaintext,
                                                MessageDebugTimings& timings, const nodeExtraParams& extra,
                                                const DevicePredicate& mustReach);
  // The same for a known device list, encrypting only for `encryptFor` (a subset of devices); no
  // participants child when that is empty.
  base::Result<PreparedNode> prepareMessageNodeForDevices(
      const base::Context& ctx, const types::JID& to, const std::string& id,
      const WAWebProtobufsE2E::Message& message, std::vector<types::JID> devices,
      const std::vector<types::JID>& encryptFor, const std::string& plaintext,
      const std::optional<std::string>& dsmPlaintext, MessageDebugTimings& timings, const nodeExtraParams& extra,
      const DevicePredicate& mustReach);

  // SendMessage from the recent-message record on: the part that runs under the send lock.
  base::Result<SendResponse> sendLocked(const base::Context& ctx, const types::JID& ownID,
                                        const types::JID& to, const WAWebProtobufsE2E::Message& message,
                                        const SendRequestExtra& extra,
                                        std::vector<types::JID> groupParticipants,
                                        const nodeExtraParams& params, SendResponse resp)
      ORV_REQUIRES(sendLock_);

  // The routed paths of SendMessage: the encoded stanza, the participant hash the server should
  // agree with, and the devices that were sent the group's sender key.
  struct sentStanza {
    std::string data;
    std::string phash;
    std::vector<types::JID> keyRecipients;
  };
  base::Result<sentStanza> sendDM(const base::Context& ctx, const types::JID& ownID, const types::JID& to,
                                  const std::string& id, const WAWebProtobufsE2E::Message& message,
                                  MessageDebugTimings& timings, const nodeExtraParams& extra);
  base::Result<sentStanza> sendGroup(const base::Context& ctx, const types::JID& ownID, const types::JID& to,
                                     const std::vector<types::JID>& participants, const std::string& id,
                                     const WAWebProtobufsE2E::Message& message, MessageDebugTimings& timings,
                                     const nodeExtraParams& extra) ORV_EXCLUDES(senderKeyHoldersLock_);
  base::Result<sentStanza> sendPeerMessage(const base::Context& ctx, const types::JID& to, const std::string& id,
                                           const WAWebProtobufsE2E::Message& message,
                                           MessageDebugTimings& timings);

  core::Core& core_;
  Sessions& sessions_;
  prekeys::PreKeys& prekeys_;
  directory::Users& users_;
  directory::PrivacyTokens& tokens_;
  groups::Groups& groups_;

  // Held by a whole SendMessage, from the recent-message record to the acknowledgement; waited
  // for only as long as the caller's context allows.
  base::ContextMutex sendLock_;

  // Group sender keys: the devices known to hold the current own sender key of each group, by
  // group text and device text. A device is added only after the server acknowledged the send
  // that carried the key to it; a group's entry is dropped when a fresh key is made.
  base::Mutex senderKeyHoldersLock_;
  std::unordered_map<std::string, std::unordered_set<std::string>> senderKeyHolders_
      ORV_GUARDED_BY(senderKeyHoldersLock_);

  // Users whose identity changed on a session since the last group send, by user text.
  base::Mutex changedIdentitiesLock_;
  std::set<std::string> changedIdentities_ ORV_GUARDED_BY(changedIdentitiesLock_);
  // Forgets the sender-key holders of those users under both their addresses.
  void forgetChangedIdentities(const base::Context& ctx)
      ORV_EXCLUDES(changedIdentitiesLock_, senderKeyHoldersLock_);

  // The recent-message ring.
  struct recentMessageKey {
    types::JID to;
    std::string id;
  };
  struct recentMessage {
    WAWebProtobufsE2E::Message message;
    base::TimePoint at;
    std::vector<types::JID> recipients;
  };
  base::SharedMutex recentLock_;
  std::map<std::pair<std::string, std::string>, recentMessage> recentMap_ ORV_GUARDED_BY(recentLock_);
  std::vector<recentMessageKey> recentList_ ORV_GUARDED_BY(recentLock_) =
      std::vector<recentMessageKey>(recentMessagesSize);
  size_t recentPtr_ ORV_GUARDED_BY(recentLock_) = 0;
};

}  // namespace orvane::messaging
