// Events of stanzas without message content: call signalling, a contact's presence, typing.
// The client takes no part in calls and announces no presence of its own.
#pragma once

#include <string>

#include "orvane/binary/node.hpp"
#include "orvane/types/call.hpp"
#include "orvane/types/events/events.hpp"
#include "orvane/types/message.hpp"

namespace orvane::events {

struct CallOffer final : Event {
  ORV_EVENT_TYPE(CallOffer)
  types::BasicCallMeta BasicCallMeta;
  types::CallRemoteMeta CallRemoteMeta;
  binary::Node Data;  // the call's child node
};
struct CallAccept final : Event {
  ORV_EVENT_TYPE(CallAccept)
  types::BasicCallMeta BasicCallMeta;
  types::CallRemoteMeta CallRemoteMeta;
  binary::Node Data;
};
struct CallPreAccept final : Event {
  ORV_EVENT_TYPE(CallPreAccept)
  types::BasicCallMeta BasicCallMeta;
  types::CallRemoteMeta CallRemoteMeta;
  binary::Node Data;
};
struct CallTransport final : Event {
  ORV_EVENT_TYPE(CallTransport)
  types::BasicCallMeta BasicCallMeta;
  types::CallRemoteMeta CallRemoteMeta;
  binary::Node Data;
};
struct CallOfferNotice final : Event {
  ORV_EVENT_TYPE(CallOfferNotice)
  types::BasicCallMeta BasicCallMeta;
  std::string Media;  // "audio" or "video"
  std::string Type;
  binary::Node Data;
};
struct CallRelayLatency final : Event {
  ORV_EVENT_TYPE(CallRelayLatency)
  types::BasicCallMeta BasicCallMeta;
  binary::Node Data;
};
struct CallTerminate final : Event {
  ORV_EVENT_TYPE(CallTerminate)
  types::BasicCallMeta BasicCallMeta;
  std::string Reason;
  binary::Node Data;
};
struct CallReject final : Event {
  ORV_EVENT_TYPE(CallReject)
  types::BasicCallMeta BasicCallMeta;
  binary::Node Data;
};
// A call stanza this client does not know the shape of.
struct UnknownCallEvent final : Event {
  ORV_EVENT_TYPE(UnknownCallEvent)
  binary::Node Node;  // the whole stanza
};

// A contact's online state.
struct Presence final : Event {
  ORV_EVENT_TYPE(Presence)
  types::JID From;
  bool Unavailable = false;
  Time LastSeen{};  // zero when unknown or withheld
};

// Someone is typing or recording in a chat, or stopped.
struct ChatPresence final : Event {
  ORV_EVENT_TYPE(ChatPresence)
  types::MessageSource MessageSource;
  std::string State;  // "composing" or "paused"; another tag as the service sent it
  std::string Media;  // the child's media attribute; empty when absent
};

}  // namespace orvane::events
