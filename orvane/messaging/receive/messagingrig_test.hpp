// The core rig with every messaging component on it, wired as the client wires them: for tests of
// what the client does with messages and receipts, received and sent.
#pragma once

#include "orvane/core/clientrig_test.hpp"
#include "orvane/directory/privacytoken.hpp"
#include "orvane/directory/usync.hpp"
#include "orvane/groups/group.hpp"
#include "orvane/messaging/receipts/receipt.hpp"
#include "orvane/messaging/receive/receive.hpp"
#include "orvane/messaging/send/send.hpp"
#include "orvane/prekeys/prekeys.hpp"

namespace orvane::clientrig {

struct MessagingRig : Rig {
  explicit MessagingRig(bool scripted) : Rig(scripted) {}
  prekeys::PreKeys& prekeys = Add<prekeys::PreKeys>(*client);
  directory::PrivacyTokens& tokens = Add<directory::PrivacyTokens>(*client);
  directory::Users& users = Add<directory::Users>(*client, tokens);
  groups::Groups& groups = Add<groups::Groups>(*client);
  messaging::Sessions& sessions = Add<messaging::Sessions>(*client);
  messaging::Sender& sender = Add<messaging::Sender>(*client, sessions, prekeys, users, tokens, groups);
  messaging::Receipts& receipts = Add<messaging::Receipts>(*client, sessions, sender, prekeys, groups);
  messaging::Receiver& receiver = Add<messaging::Receiver>(*client, sessions, receipts);
};

}  // namespace orvane::clientrig
