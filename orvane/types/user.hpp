// What user queries tell about a user: verified business names and profile facts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvane/proto/WAWebProtobufsVnameCert.pb.h"
#include "orvane/types/jid.hpp"

namespace orvane::types {

// A business account's verified name: the certificate as sent and its decoded details.
struct VerifiedName {
  WAWebProtobufsVnameCert::VerifiedNameCertificate Certificate;
  WAWebProtobufsVnameCert::VerifiedNameCertificate::Details Details;
  std::string VerifiedLevel;
  int64_t Version = 0;
  int64_t HostStorage = 0;
  int64_t ActualActors = 0;
  std::chrono::system_clock::time_point PrivacyModeTS{};  // epoch when absent
};

// One user's answer to a full user query.
struct UserInfo {
  std::optional<types::VerifiedName> VerifiedName;
  std::string Status;
  std::string PictureID;
  std::vector<JID> Devices;
  JID LID;  // empty when the service sent none
};

// Which persona a bot user in a query should answer as.
struct BotListInfo {
  JID BotJID;
  std::string PersonaID;
};

}  // namespace orvane::types
