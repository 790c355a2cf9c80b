// Events of server notifications about contacts and the account: profile pictures, about texts
// and the block list.
#pragma once

#include <string>
#include <vector>

#include "orvane/types/events/events.hpp"
#include "orvane/types/jid.hpp"

namespace orvane::events {

// A profile picture was set or removed.
struct Picture final : Event {
  ORV_EVENT_TYPE(Picture)
  types::JID JID;
  types::JID Author;  // empty when the notification names none
  Time Timestamp{};
  bool Remove = false;
  std::string PictureID;
};

// A contact changed the about text.
struct UserAbout final : Event {
  ORV_EVENT_TYPE(UserAbout)
  types::JID JID;
  std::string Status;
  Time Timestamp{};
};

struct BlocklistChange {
  types::JID JID;
  std::string Action;
};

// The account's block list changed.
struct Blocklist final : Event {
  ORV_EVENT_TYPE(Blocklist)
  std::string Action;
  std::string DHash;
  std::string PrevDHash;
  std::vector<BlocklistChange> Changes;
};

}  // namespace orvane::events
