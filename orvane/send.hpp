// Sending end-to-end encrypted messages: the records of a send (options, response, timings), the
// padding every plaintext gets, and the tables that read a message's stanza type, media type,
// button type and edit attribute. The sending itself is on Client (client.hpp, send.cpp and
// sendfanout.cpp).
//
// Everything here is pure and safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/binary/node.hpp"
#include "orvane/proto/WAWebProtobufsE2E.pb.h"
#include "orvane/types/events/events.hpp"
#include "orvane/types/jid.hpp"
#include "orvane/types/message.hpp"
#include "orvane/util/base/error.hpp"
#include "orvane/util/base/result.hpp"

namespace orvane {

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

}  // namespace orvane
