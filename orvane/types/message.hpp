// Who sent what where: the records every incoming message, receipt and app-data stanza is read
// into.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvane/types/jid.hpp"
#include "orvane/types/user.hpp"

namespace orvane::types {

// One recipient of a broadcast-list message the account sent, under both identities as known.
struct BroadcastRecipient {
  JID LID;
  JID PN;
  friend bool operator==(const BroadcastRecipient&, const BroadcastRecipient&) = default;
};

struct MessageSource {
  // The conversation: the group, broadcast list or channel; for direct chats the other party's
  // user address (or the recipient, for messages sent by the account's other devices).
  JID Chat;
  JID Sender;  // the sending device
  bool IsFromMe = false;
  bool IsGroup = false;        // a group or broadcast list
  std::string AddressingMode;  // "pn", "lid" or empty
  JID SenderAlt;               // the sender's other identity, when known
  JID RecipientAlt;            // own other devices in a direct chat: the recipient's other identity
  JID BroadcastListOwner;
  std::vector<BroadcastRecipient> BroadcastRecipients;  // own broadcast-list messages only

  // The origin as logs show it: the chat alone when the sender is the chat, else "sender in chat".
  std::string SourceString() const {
    if (Sender == Chat) return Chat.String();
    return Sender.String() + " in " + Chat.String();
  }
};

struct MsgBotInfo {
  std::string EditType;
  std::string EditTargetID;
  std::chrono::system_clock::time_point EditSenderTimestampMS{};
  std::string ClientThreadID;
};

struct MsgMetaInfo {
  std::string TargetID;
  JID TargetSender;
  JID TargetChat;
  std::optional<bool> DeprecatedLIDSession;  // set only when the stanza said
  std::string ThreadMessageID;
  JID ThreadMessageSenderJID;
};

struct DeviceSentMeta {
  std::string DestinationJID;
  std::string Phash;
};

struct MessageInfo : MessageSource {
  std::string ID;
  int64_t ServerID = 0;
  std::string Type;
  std::string PushName;
  std::chrono::system_clock::time_point Timestamp{};
  std::string Category;
  bool Multicast = false;
  std::string MediaType;
  std::string Edit;
  types::MsgBotInfo MsgBotInfo;
  types::MsgMetaInfo MsgMetaInfo;
  bool IsNewsletterStatus = false;
  std::optional<types::VerifiedName> VerifiedName;
  std::optional<types::DeviceSentMeta> DeviceSentMeta;
};

}  // namespace orvane::types
