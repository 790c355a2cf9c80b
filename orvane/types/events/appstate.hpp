// App state events: what a sync of the account's collections changed. Every record that names a
// chat carries its address; Timestamp is the action's own time; FromFullSync tells a change
// replayed by a full sync (or a recovery) from one that just happened.
#pragma once

#include <string>
#include <vector>

#include "orvane/proto/WASyncAction.pb.h"
#include "orvane/types/events/events.hpp"
#include "orvane/types/jid.hpp"

namespace orvane::events {

// Each SET mutation, whatever it holds.
struct AppState final : Event {
  ORV_EVENT_TYPE(AppState)
  std::vector<std::string> Index;
  WASyncAction::SyncActionValue SyncActionValue;
};

// A full sync (or a recovery) of a collection ended at Version.
struct AppStateSyncComplete final : Event {
  ORV_EVENT_TYPE(AppStateSyncComplete)
  std::string Name;
  uint64_t Version = 0;
  bool Recovery = false;
};

// A collection failed to verify or decode; it stays at its last good version.
struct AppStateSyncError final : Event {
  ORV_EVENT_TYPE(AppStateSyncError)
  std::string Name;
  base::Error Error;
  bool FullSync = false;
};

// The fields every per-action event has.
template <class A>
struct ChatAction {
  types::JID JID;
  Time Timestamp{};
  A Action;
  bool FromFullSync = false;
};

#define ORV_CHAT_ACTION_EVENT(Name, ActionType)                     \
  struct Name final : Event, ChatAction<WASyncAction::ActionType> { \
    ORV_EVENT_TYPE(Name)                                            \
  };

ORV_CHAT_ACTION_EVENT(Mute, MuteAction)
ORV_CHAT_ACTION_EVENT(Pin, PinAction)
ORV_CHAT_ACTION_EVENT(Archive, ArchiveChatAction)
ORV_CHAT_ACTION_EVENT(Contact, ContactAction)
ORV_CHAT_ACTION_EVENT(ClearChat, ClearChatAction)
ORV_CHAT_ACTION_EVENT(DeleteChat, DeleteChatAction)
ORV_CHAT_ACTION_EVENT(MarkChatAsRead, MarkChatAsReadAction)
ORV_CHAT_ACTION_EVENT(UserStatusMute, UserStatusMuteAction)
ORV_CHAT_ACTION_EVENT(UnarchiveChatsSetting, UnarchiveChatsSetting)
ORV_CHAT_ACTION_EVENT(LabelEdit, LabelEditAction)
#undef ORV_CHAT_ACTION_EVENT

// A message-level action: the index also names the message.
template <class A>
struct MessageAction : ChatAction<A> {
  types::JID SenderJID;
  bool IsFromMe = false;
  std::string MessageID;
};

struct Star final : Event, MessageAction<WASyncAction::StarAction> {
  ORV_EVENT_TYPE(Star)
};
struct DeleteForMe final : Event, MessageAction<WASyncAction::DeleteMessageForMeAction> {
  ORV_EVENT_TYPE(DeleteForMe)
};

// A label given to or taken from a chat, or a message.
struct LabelAssociationChat final : Event, ChatAction<WASyncAction::LabelAssociationAction> {
  ORV_EVENT_TYPE(LabelAssociationChat)
  std::string LabelID;
};
struct LabelAssociationMessage final : Event, ChatAction<WASyncAction::LabelAssociationAction> {
  ORV_EVENT_TYPE(LabelAssociationMessage)
  std::string LabelID;
  std::string MessageID;
};

}  // namespace orvane::events
