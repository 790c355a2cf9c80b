#include "orvane/messaging/msginfo.hpp"

#include "orvane/binary/attrs.hpp"
#include "orvane/core/errors.hpp"
#include "orvane/directory/usync.hpp"

namespace orvane::messaging {

using base::Error;
using base::Result;
using binary::Node;
using types::JID;

namespace {

// Hosted devices are the same users as far as chats go.
JID normalizeHosted(JID jid) {
  if (jid.Server == types::HostedPhoneServer) {
    jid.Server = std::string(types::PhoneNumberServer);
  } else if (jid.Server == types::HostedLIDUserServer) {
    jid.Server = std::string(types::LIDServer);
  }
  return jid;
}

bool isOwnUser(const std::string& user, const JID& ownPN, const JID& ownLID) {
  if (user.empty()) return false;
  return user == ownPN.User || (!ownLID.IsEmpty() && user == ownLID.User);
}

void appendErrors(binary::AttrUtility& into, const binary::AttrUtility& from) {
  into.Errors.insert(into.Errors.end(), from.Errors.begin(), from.Errors.end());
}

// The values read so far come back even when some attribute was malformed.
std::pair<types::MsgBotInfo, Error> parseMsgBotInfo(const Node& node) {
  types::MsgBotInfo bot;
  auto ag = node.AttrGetter();
  bot.EditType = ag.OptionalString("edit");
  if (bot.EditType == "inner" || bot.EditType == "last" || bot.EditType == "full") {
    bot.EditTargetID = ag.String("edit_target_id");
    bot.EditSenderTimestampMS = ag.UnixMilli("sender_timestamp_ms");
  }
  bot.ClientThreadID = ag.OptionalString("client_thread_id");
  return {std::move(bot), ag.Error()};
}

std::pair<types::MsgMetaInfo, Error> parseMsgMetaInfo(const Node& node) {
  types::MsgMetaInfo meta;
  auto ag = node.AttrGetter();
  meta.TargetID = ag.OptionalString("target_id");
  meta.TargetSender = ag.OptionalJIDOrEmpty("target_sender_jid");
  meta.TargetChat = ag.OptionalJIDOrEmpty("target_chat_jid");
  if (auto [v, ok] = ag.GetBool("deprecated_lid_session", false); ok) meta.DeprecatedLIDSession = v;
  meta.ThreadMessageID = ag.OptionalString("thread_msg_id");
  meta.ThreadMessageSenderJID = ag.OptionalJIDOrEmpty("thread_msg_sender_jid");
  return {std::move(meta), ag.Error()};
}

}  // namespace

Result<types::MessageSource> parseMessageSource(const store::Device& device, const Node& node,
                                                bool requireParticipant) {
  const std::optional<JID> ownID = device.ID.Load();
  if (!ownID) return core::ErrNotLoggedIn;
  const JID ownLID = device.GetLID();
  types::MessageSource src;
  auto ag = node.AttrGetter();
  const JID from = ag.JID("from");
  src.AddressingMode = ag.OptionalString("addressing_mode");
  if (!ag.OK()) return ag.Error();

  if (from.Server == types::GroupChatServer || from.Server == types::BroadcastListServer) {
    src.IsGroup = true;
    src.Chat = from;
    src.Sender = requireParticipant ? ag.JID("participant") : ag.OptionalJIDOrEmpty("participant");
    if (auto pn = ag.OptionalJID("participant_pn")) {
      src.SenderAlt = *pn;
    } else if (src.AddressingMode != "lid") {
      src.SenderAlt = ag.OptionalJIDOrEmpty("participant_lid");
    }
    src.IsFromMe = isOwnUser(src.Sender.User, *ownID, ownLID);
    if (from.Server == types::BroadcastListServer) {
      src.BroadcastListOwner = ag.OptionalJIDOrEmpty("recipient");
      auto [participants, ok] = node.GetOptionalChildByTag("participants");
      if (src.IsFromMe && ok) {
        for (const Node& to : participants.GetChildren()) {
          if (to.Tag != "to") continue;
          auto tag = to.AttrGetter();
          const JID jid = tag.JID("jid");
          types::BroadcastRecipient r;
          if (jid.Server == types::LIDServer) {
            r.LID = jid;
            r.PN = tag.OptionalJIDOrEmpty("peer_recipient_pn");
          } else {
            r.PN = jid;
            r.LID = tag.OptionalJIDOrEmpty("peer_recipient_lid");
          }
          if (tag.OK()) src.BroadcastRecipients.push_back(std::move(r));
          appendErrors(ag, tag);
        }
      }
    }
  } else if (from.Server == types::ChannelServer) {
    src.Chat = from;
    src.Sender = from;
  } else if (isOwnUser(from.User, *ownID, ownLID)) {
    src.IsFromMe = true;
    src.Sender = normalizeHosted(from);
    auto recipient = ag.OptionalJID("recipient");
    src.Chat = recipient ? *recipient : src.Sender.ToNonAD();
    if (src.Chat.Server == types::LIDServer || src.Chat.Server == types::HostedLIDUserServer) {
      src.RecipientAlt = ag.OptionalJIDOrEmpty("peer_recipient_pn");
    } else {
      src.RecipientAlt = ag.OptionalJIDOrEmpty("peer_recipient_lid");
    }
  } else if (from.IsBot()) {
    src.Sender = from;
    src.Chat = from;
    if (auto [meta, ok] = node.GetOptionalChildByTag("meta"); ok) {
      auto mag = meta.AttrGetter();
      if (auto target = mag.OptionalJID("target_chat_jid")) src.Chat = target->ToNonAD();
      appendErrors(ag, mag);
    }
  } else {
    src.Sender = normalizeHosted(from);
    src.Chat = src.Sender.ToNonAD();
    src.SenderAlt = src.Sender.Server == types::LIDServer ? ag.OptionalJIDOrEmpty("sender_pn")
                                                          : ag.OptionalJIDOrEmpty("sender_lid");
  }
  if (!src.SenderAlt.IsEmpty() && src.SenderAlt.Device == 0) src.SenderAlt.Device = src.Sender.Device;
  if (!ag.OK()) return ag.Error();
  return src;
}

Result<types::MessageInfo> parseMessageInfo(const store::Device& device, log::Logger& log, const Node& node) {
  ORV_TRY(types::MessageSource src, parseMessageSource(device, node, true));
  types::MessageInfo info;
  static_cast<types::MessageSource&>(info) = std::move(src);
  auto ag = node.AttrGetter();
  info.ID = ag.String("id");
  info.ServerID = ag.OptionalInt("server_id");
  info.Timestamp = ag.UnixTime("t");
  info.PushName = ag.OptionalString("notify");
  info.Category = ag.OptionalString("category");
  info.Type = ag.OptionalString("type");
  info.Edit = ag.OptionalString("edit");
  if (!ag.OK()) return ag.Error();

  for (const Node& child : node.GetChildren()) {
    const std::string_view tag = child.Tag.view();
    if (tag == "bot") {
      auto [bot, err] = parseMsgBotInfo(child);
      info.MsgBotInfo = std::move(bot);
      if (err) log.Warnf("Failed to parse <bot> node in {}: {}", info.ID, err);
    } else if (tag == "meta") {
      auto [meta, err] = parseMsgMetaInfo(child);
      info.MsgMetaInfo = std::move(meta);
      if (err) log.Warnf("Failed to parse <meta> node in {}: {}", info.ID, err);
    } else if (tag == "verified_name") {
      auto vn = directory::parseVerifiedNameContent(child);
      if (!vn.ok()) {
        log.Warnf("Failed to parse verified_name node in {}: {}", info.ID, vn.error());
      } else {
        info.VerifiedName = std::move(*vn);
      }
    } else if (tag == "multicast") {
      info.Multicast = true;
    } else if (tag == "trace" || tag == "franking") {
      // Not used by this client.
    } else if (auto [mediatype, ok] = child.AttrGetter().GetString("mediatype", false); ok) {
      info.MediaType = std::move(mediatype);
    }
  }
  return info;
}

}  // namespace orvane::messaging
