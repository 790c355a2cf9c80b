// The people of the loopback service that end-to-end tests write with and hear from: the
// sidecar's own account, two others and a group, by their phone-number and LID addresses.
#pragma once

#include <cstdint>

#include "orvane/types/jid.hpp"

namespace e2e::people {

using orvane::types::JID;

inline JID J(const char* s) { return *orvane::types::ParseJID(s); }
inline JID Dev(JID user, uint16_t device) {
  user.Device = device;
  return user;
}

inline const JID kOwnPN = J("5511999990000@s.whatsapp.net");
inline const JID kOwnLID = J("100000000000001@lid");
inline const JID kAnn = J("5511988880000@s.whatsapp.net");
inline const JID kAnnLID = J("100000000000002@lid");
inline const JID kBob = J("5511977770000@s.whatsapp.net");
inline const JID kBobLID = J("100000000000003@lid");
inline const JID kGroup = J("120363000000000001@g.us");

}  // namespace e2e::people
