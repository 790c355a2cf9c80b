// People writing to the client: sending devices with their own Signal identities that encrypt
// to the logged-in client device from the bundle it uploaded (a pkmsg first, then msg), send
// group messages with the sender key handed out pairwise first, and write from the account's own
// phone (device-sent). The service delivers each stanza on the client's connection, keeps it
// until the client acknowledges it (an ack or a receipt with its id) and delivers what is still
// unacknowledged again after the next login. It answers the client's retry receipts by
// encrypting the message again (to the bundle the receipt carries, when it carries one) and
// records every ack and receipt the client sent.
//
// A sending device must not also be a peer device of Peers: the two would hold different
// identities for one address.
//
// Thread-safe: one lock serializes every operation (taken before the Signal library's lock).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvane/binary/node.hpp"
#include "orvane/proto/WAWebProtobufsE2E.pb.h"
#include "orvane/types/jid.hpp"
#include "orvane/util/base/context.hpp"
#include "orvane/util/base/result.hpp"
#include "test/testservice/testservice.hpp"

namespace orvane::testservice {

class Registry;
class MediaHost;

struct PeerSendOptions {
  std::string ID{};        // empty: generated
  std::string Type{};      // the stanza's type; empty: "text", or "reaction" for reactions
  std::string PushName{};  // the notify attribute; none when empty
  // Names a direct sender by its LID (with sender_pn) instead of its phone number (with
  // sender_lid).
  bool FromLID = false;
  // Names the sender by that address alone, as for a sender whose other one the service does not
  // give.
  bool NoAltAddress = false;
  // Breaks the ciphertext so that the client cannot decrypt it (the MAC or signature fails).
  bool Corrupt = false;
  // A group message without the pairwise sender key, even when the client has not had it.
  bool SkipDistribution = false;
  // The enc's `count` (a sender's retry) when not 0.
  int Count = 0;
  // The enc's `v`; 2 unless set.
  int Version = 2;
  // Whether a retry receipt for this stanza is answered.
  bool AnswerRetries = true;
  // Replaces the padded plaintext (for hostile stanzas: bad padding, undecodable content).
  std::optional<std::string> RawPlaintext{};
  // A message between an account's own devices (category "peer"): to the account itself, not
  // wrapped as sent by the device, as the phone sends keys, history and resend answers.
  bool Peer = false;
};

// A file that a sending device shares, and what its message says of it.
struct PeerMedia {
  enum class Kind { Image, Video, Audio, Document, Sticker };
  Kind kind = Kind::Image;
  std::string Bytes{};     // the file as the sender has it
  std::string Mimetype{};  // none when empty
  std::string Caption{};   // image, video and document
  std::string FileName{};  // document
  bool PTT = false;        // audio: a voice note
};

// Seals media.Bytes as a phone does (a fresh media key for the kind's key label), stores the blob
// on host and returns the message that points at it: URL, direct path, media key, both hashes,
// file length and the fields above.
WAWebProtobufsE2E::Message SealedMediaMessage(MediaHost& host, const PeerMedia& media);

// What a sending device read of a message from the client.
struct ClientMessage {
  types::JID Device;
  std::string ID;
  WAWebProtobufsE2E::Message Message;
};

// One stanza the service delivered to the client.
struct PeerStanza {
  std::string ID;
  binary::Node Node;
  bool Acknowledged = false;
  std::optional<binary::Node> AckedBy;  // the client's ack or receipt
};

class PeerSenders {
 public:
  explicit PeerSenders(Registry& registry);
  ~PeerSenders();
  PeerSenders(const PeerSenders&) = delete;
  PeerSenders& operator=(const PeerSenders&) = delete;

  // Makes a sending device known under both addresses (lid may be empty) with a fresh identity;
  // replaces an earlier one.
  void AddSender(const types::JID& pn, const types::JID& lid);

  // A message from `from` (a device added with AddSender) to the client. chat: the client
  // account's user for a direct message, a group, or — when from is a device of the client's
  // own account — the user the own phone wrote to (it arrives as a device-sent message).
  // Returns the stanza as delivered.
  base::Result<binary::Node> Send(const types::JID& from, const types::JID& chat,
                                  const WAWebProtobufsE2E::Message& message, const PeerSendOptions& opts = {});
  base::Result<binary::Node> SendText(const types::JID& from, const types::JID& chat, const std::string& text,
                                      const PeerSendOptions& opts = {});
  // A media message (SealedMediaMessage) as a stanza of type "media" unless opts say otherwise.
  base::Result<binary::Node> SendMedia(MediaHost& host, const types::JID& from, const types::JID& chat,
                                       const PeerMedia& media, const PeerSendOptions& opts = {});
  // A reply quoting message `quotedID` of `quotedSender`.
  base::Result<binary::Node> SendReply(const types::JID& from, const types::JID& chat, const std::string& text,
                                       const std::string& quotedID, const types::JID& quotedSender,
                                       const std::string& quotedText, const PeerSendOptions& opts = {});
  base::Result<binary::Node> SendReaction(const types::JID& from, const types::JID& chat,
                                          const std::string& targetID, const types::JID& targetSender,
                                          const std::string& emoji, const PeerSendOptions& opts = {});
  base::Result<binary::Node> SendRevoke(const types::JID& from, const types::JID& chat, const std::string& targetID,
                                        const PeerSendOptions& opts = {});
  // The service's notice that a message exists but its content is not available to this device.
  base::Result<binary::Node> SendUnavailable(const types::JID& from, const types::JID& chat, const std::string& type,
                                             const PeerSendOptions& opts = {});
  // Any node, as given, tracked like a message stanza (for hostile stanzas, and notifications:
  // their ack of class "notification" counts, and until it comes they are delivered again after
  // each login).
  base::Error SendRaw(const binary::Node& node);

  // Delivers every stanza the client has not acknowledged again, in order; returns how many.
  size_t Redeliver();
  // Every stanza delivered, in order (a retry answer is a stanza of its own).
  std::vector<PeerStanza> Stanzas() const;
  // The acks and receipts the client sent, in order (retry receipts included).
  std::vector<binary::Node> Acks() const;
  std::vector<binary::Node> Receipts() const;
  // The retry answers sent, in order.
  std::vector<binary::Node> RetryAnswers() const;
  // The client's messages to sending devices (fan-out parts and retry answers), decrypted, in
  // order.
  std::vector<ClientMessage> FromClientMessages() const;
  // Waits until a stanza with this id has been acknowledged; the ack or receipt that did it.
  base::Result<binary::Node> WaitAcknowledged(const base::Context& ctx, const std::string& id);
  // Waits until the client sent a receipt or ack matching pred; it is returned.
  base::Result<binary::Node> WaitFromClient(const base::Context& ctx,
                                            const std::function<bool(const binary::Node&)>& pred);

  // --- Hooks of the scripted service ---
  // A client device logged in on st: it becomes the one delivered to; what it has not
  // acknowledged is delivered again.
  void OnLogin(const std::shared_ptr<ServerConn::State>& st);
  // An ack or receipt from the client.
  void OnClientNode(const binary::Node& node);
  // A message stanza from the client: the sending devices it reaches decrypt their msg parts
  // (fan-out parts, or the one part of a retry answer), which also confirms their sessions (their
  // next messages are msg rather than pkmsg).
  void OnClientMessage(const binary::Node& node);

  struct Sender;

 private:
  base::Result<binary::Node> SendLocked(const types::JID& from, const types::JID& chat,
                                        const WAWebProtobufsE2E::Message& message, const PeerSendOptions& opts);
  base::Error DeliverLocked(const binary::Node& node, const std::string& id);
  void AnswerRetryLocked(const binary::Node& receipt);
  Sender* FindLocked(const types::JID& jid) const;

  Registry& registry_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Sender>> senders_;   // guarded by mu_
  std::weak_ptr<ServerConn::State> conn_;          // guarded by mu_: the client's current connection
  types::JID client_;                              // guarded by mu_: the logged-in client device
  types::JID clientLID_;                           // guarded by mu_
  std::vector<PeerStanza> stanzas_;                // guarded by mu_
  struct Sent {
    types::JID from;
    types::JID chat;
    binary::Node node;
    WAWebProtobufsE2E::Message content;  // the pairwise plaintext of a retry answer
    bool answerRetries = true;
  };
  std::map<std::string, Sent> sent_;         // by id; guarded by mu_
  std::vector<binary::Node> fromClient_;     // guarded by mu_
  std::vector<binary::Node> retryAnswers_;   // guarded by mu_
  std::vector<ClientMessage> clientMessages_;  // guarded by mu_
  uint64_t nextID_ = 0;                      // guarded by mu_
};

}  // namespace orvane::testservice
