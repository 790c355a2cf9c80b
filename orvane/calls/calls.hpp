// Stanzas without message content: call signalling, a contact's presence and typing, turned into
// events. The client never answers, accepts or rejects a call and never sends presence; it only
// acknowledges call stanzas. Presence and typing keep no state and are never acknowledged.
#pragma once

#include "orvane/binary/node.hpp"
#include "orvane/core/core.hpp"
#include "orvane/messaging/receipts/receipt.hpp"

namespace orvane::calls {

// Safe from any thread.
class Calls {
 public:
  // Registers the "call", "presence" and "chatstate" node handlers.
  Calls(core::Core& core, messaging::Receipts& receipts);
  Calls(const Calls&) = delete;
  Calls& operator=(const Calls&) = delete;

  void handleCallEvent(const base::Context& ctx, const binary::Node& node);
  void handlePresence(const base::Context& ctx, const binary::Node& node);
  void handleChatState(const base::Context& ctx, const binary::Node& node);

 private:
  core::Core& core_;
  messaging::Receipts& receipts_;
};

}  // namespace orvane::calls
