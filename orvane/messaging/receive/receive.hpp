// Receiving messages: the stanza's addressing, decryption of each part (pairwise, group and bot
// secret), the protocol parts the client keeps for itself, dispatch as events, and the
// acknowledgement that tells the service how it went (through the receipts component).
#pragma once

#include <atomic>
#include <span>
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

// What becomes of a decrypted message once its protocol parts were handled.
enum class ProtocolOutcome {
  Dispatch,  // dispatch it as content
  Consumed,  // handled here: not dispatched, acknowledged
  Failed,    // a handler failed: not acknowledged, so that the service delivers it again
};

// Takes the protocol parts of decrypted messages (history, app state keys, LID mappings, answers
// of the own phone). Given by a component above this one; runs on the handler's thread.
class ProtocolMessageHandler {
 public:
  virtual ~ProtocolMessageHandler() = default;
  virtual ProtocolOutcome HandleProtocolMessage(const base::Context& ctx, const types::MessageInfo& info,
                                                const WAWebProtobufsE2E::Message& message) = 0;
};

// What the stanzas of one batch leave for after its end.
struct MessageBatch;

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

  // Set before the first Connect; the handler must outlive the core's threads.
  void SetProtocolMessageHandler(ProtocolMessageHandler* handler) { protocolHandler_.store(handler); }

  // Node handlers. Within a batch (handleEncryptedMessages), the acknowledgements of the stanzas
  // that were handled wait for the batch's end.
  void handleEncryptedMessage(const base::Context& ctx, const binary::Node& node,
                              MessageBatch* batch = nullptr);
  void handleEncryptedMessages(const base::Context& ctx, std::span<const binary::Node> nodes);
  void handleUnencryptedMessage(const base::Context& ctx, const binary::Node& node);

  void decryptMessages(const base::Context& ctx, const types::MessageInfo& info, const binary::Node& node,
                       MessageBatch* batch = nullptr) ORV_EXCLUDES(decryptedBufferCleanupLock_);
  // True when a handler reported failure.
  bool handleDecryptedMessage(const base::Context& ctx, const types::MessageInfo& info,
                              const WAWebProtobufsE2E::Message& message, int retryCount);
  // Dispatch unless the message was consumed here or a handler failed.
  ProtocolOutcome processProtocolParts(const base::Context& ctx, const types::MessageInfo& info,
                                       const WAWebProtobufsE2E::Message& message);
  // Keeps the message's secret for later messages that refer to it (reactions, poll votes).
  void storeMessageSecret(const base::Context& ctx, const types::MessageInfo& info,
                          const WAWebProtobufsE2E::Message& message, const WAWebProtobufsE2E::Message& inner);
  void updatePushName(const base::Context& ctx, const types::JID& user, const types::JID& userAlt,
                      const types::MessageInfo& info, const std::string& name);
  void updateBusinessName(const base::Context& ctx, const types::JID& user, const types::JID& userAlt,
                          const types::MessageInfo& info, const std::string& name);

 private:
  core::Core& core_;
  Sessions& sessions_;
  Receipts& receipts_;
  std::atomic<ProtocolMessageHandler*> protocolHandler_{nullptr};

  base::Mutex decryptedBufferCleanupLock_;
  base::TimePoint lastDecryptedBufferClear_ ORV_GUARDED_BY(decryptedBufferCleanupLock_){};
};

}  // namespace orvane::messaging
