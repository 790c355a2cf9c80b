// What every call signalling stanza says about its call.
#pragma once

#include <chrono>
#include <string>

#include "orvane/types/jid.hpp"

namespace orvane::types {

struct BasicCallMeta {
  JID From;
  std::chrono::system_clock::time_point Timestamp{};
  JID CallCreator;
  JID CallCreatorAlt;  // the creator's other identity, when the stanza names it
  std::string CallID;
  JID GroupJID;  // empty for one-to-one calls
};

struct CallRemoteMeta {
  std::string RemotePlatform;
  std::string RemoteVersion;
};

}  // namespace orvane::types
