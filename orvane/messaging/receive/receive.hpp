// Receiving messages: the stanza's addressing, decryption of each part (pairwise, group and bot
// secret), the protocol parts the client keeps for itself, dispatch as events, and the
// acknowledgement that tells the service how it went (through the receipts component).
#pragma once

#include <atomic>
#include <string>

#include "orvane/binary/node.hpp"
#include "orvane/core/core.hpp"
#include "orvane/messaging/receipts/receipt.hpp"
#include "orvane/messaging/send/sessions.hpp"
#include "orvane/proto/WAWebProtobufsE2E.pb.h"
#include "orvane/types/jid.hpp"
#include "orvane/types/message.hpp"
#include "orvane/util/base/mutex.hpp"
#include "orvane/util/base/timesource.hpp"

namespace orvane::messaging {

// Safe from any thread; the handlers run on the core's worker pool.
class Receiver {
 public:
  // Registers the node handlers of "message", "appdata" and "status".
  Receiver(core::Core& core, Sessions& sessions, Receipts& receipts);
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Keeps every decrypted plaintext in the store (in the same transaction as the session change)
  // until its handlers succeeded, so a stanza delivered again after a crash or a failed handler is
  // handled from the stored plaintext instead of failing on a key already used up.
  std::atomic<bool> EnableDecryptedEventBuffer{false};

  // Node handlers.
  void handleEncryptedMessage(const base::Context& ctx, const binary::Node& node);
  void handleUnencryptedMessage(const base::Context& ctx, const binary::Node& node);

  void decryptMessages(const base::Context& ctx, const types::MessageInfo& info, const binary::Node& node)
      ORV_EXCLUDES(decryptedBufferCleanupLock_);
  // True when a handler reported failure.
  bool handleDecryptedMessage(const base::Context& ctx, const types::MessageInfo& info,
                              const WAWebProtobufsE2E::Message& message, int retryCount);
  // False: the message was consumed here and nothing is dispatched.
  bool processProtocolParts(const base::Context& ctx, const types::MessageInfo& info,
                            const WAWebProtobufsE2E::Message& message);
  void updatePushName(const base::Context& ctx, const types::JID& user, const types::JID& userAlt,
                      const types::MessageInfo& info, const std::string& name);
  void updateBusinessName(const base::Context& ctx, const types::JID& user, const types::JID& userAlt,
                          const types::MessageInfo& info, const std::string& name);

 private:
  core::Core& core_;
  Sessions& sessions_;
  Receipts& receipts_;

  base::Mutex decryptedBufferCleanupLock_;
  base::TimePoint lastDecryptedBufferClear_ ORV_GUARDED_BY(decryptedBufferCleanupLock_){};
};

}  // namespace orvane::messaging
