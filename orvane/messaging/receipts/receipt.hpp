// Receipts and retries: acknowledgements of incoming stanzas, delivery receipts, incoming receipts
// as events, retry receipts for what this device could not decrypt, answers to other devices'
// retry requests, and requests to the own phone for a message's content.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "orvane/binary/node.hpp"
#include "orvane/core/core.hpp"
#include "orvane/groups/group.hpp"
#include "orvane/messaging/send/send.hpp"
#include "orvane/prekeys/prekeys.hpp"
#include "orvane/proto/WAWebProtobufsE2E.pb.h"
#include "orvane/types/events/message.hpp"
#include "orvane/types/message.hpp"
#include "orvane/util/base/mutex.hpp"
#include "orvane/util/base/timesource.hpp"

namespace orvane::messaging {

// Counters by key that hold at most `capacity` keys and forget a key `maxAge` after it was first
// counted, so a long-running client does not keep one entry per message it ever saw. Forgetting
// only ever lowers a count, which lets a peer ask again: better than growing without end.
// Not thread-safe; its owner guards it with a mutex.
class BoundedCounter {
 public:
  BoundedCounter(size_t capacity, base::Duration maxAge) : capacity_(capacity), maxAge_(maxAge) {}

  // The count after adding one.
  int Increment(const std::string& key, base::TimePoint now) { return Add(key, 1, now); }
  // Replaces the count of a key.
  void Set(const std::string& key, int value, base::TimePoint now) {
    Prune(now);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      Insert(key, value, now);
    } else {
      it->second.count = value;
    }
  }
  // 0 for an unknown or forgotten key.
  int Get(const std::string& key, base::TimePoint now) {
    Prune(now);
    auto it = entries_.find(key);
    return it == entries_.end() ? 0 : it->second.count;
  }
  size_t Size() const { return entries_.size(); }

 private:
  struct Entry {
    int count = 0;
    base::TimePoint first;
  };
  int Add(const std::string& key, int n, base::TimePoint now) {
    Prune(now);
    auto it = entries_.find(key);
    if (it == entries_.end()) return Insert(key, n, now);
    it->second.count += n;
    return it->second.count;
  }
  int Insert(const std::string& key, int value, base::TimePoint now) {
    while (entries_.size() >= capacity_ && !order_.empty()) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
    entries_[key] = Entry{value, now};
    order_.push_back(key);
    return value;
  }
  // Keys are in insertion order, so the old ones are at the front.
  void Prune(base::TimePoint now) {
    while (!order_.empty()) {
      auto it = entries_.find(order_.front());
      if (it != entries_.end() && now - it->second.first <= maxAge_) break;
      if (it != entries_.end()) entries_.erase(it);
      order_.pop_front();
    }
  }

  const size_t capacity_;
  const base::Duration maxAge_;
  std::unordered_map<std::string, Entry> entries_;
  std::deque<std::string> order_;
};

// Safe from any thread; the settings are set before the first Connect (atomics at any time).
class Receipts {
 public:
  // Registers the "receipt" node handler, and the end of delayed phone requests on disconnect.
  Receipts(core::Core& core, Sessions& sessions, Sender& sender, prekeys::PreKeys& prekeys, groups::Groups& groups);
  Receipts(const Receipts&) = delete;
  Receipts& operator=(const Receipts&) = delete;

  // Acknowledgements, receipts, retry receipts and phone requests are sent before the stanza's
  // handler returns instead of in background tasks.
  std::atomic<bool> SynchronousAck{false};
  // Asks the own phone for a message that failed to decrypt, RequestFromPhoneDelay after the
  // first retry receipt, unless it was decrypted in the meantime.
  std::atomic<bool> AutomaticMessageRerequestFromPhone{false};
  base::Duration RequestFromPhoneDelay = std::chrono::seconds(5);
  // How long such a request may take, waiting for the send lock and the acknowledgement
  // included: nobody waits for it, and a phone that does not answer must not hold up the sends
  // someone does wait for.
  base::Duration PhoneRequestTimeout = std::chrono::seconds(20);
  // Finds a sent message for a retry request the recent-message ring no longer has; none by default.
  std::function<std::optional<WAWebProtobufsE2E::Message>(const types::JID& requester, const types::JID& chat,
                                                          const std::string& id)>
      GetMessageForRetry;
  // May veto the answer to a retry request (false: not answered).
  std::function<bool(const events::Receipt& receipt, const std::string& id, int count,
                     const WAWebProtobufsE2E::Message& message)>
      PreRetryCallback;

  // The "receipt" node handler.
  void handleReceipt(const base::Context& ctx, const binary::Node& node);

  // Acknowledgements and receipts.
  void sendAck(const base::Context& ctx, const binary::Node& node, int code);
  void sendMessageReceipt(const base::Context& ctx, const types::MessageInfo& info, const binary::Node& node);
  // What sendAck and sendMessageReceipt send.
  binary::Node ackNode(const binary::Node& node, int code) const;
  binary::Node messageReceiptNode(const types::MessageInfo& info, const binary::Node& node) const;
  // Sends acknowledgements and receipts in order, with one wait for the connection.
  void sendAcks(const base::Context& ctx, std::span<const binary::Node> acks);
  base::Error SendProtocolMessageReceipt(const base::Context& ctx, const std::string& id, const std::string& type);
  // Runs fn now under SynchronousAck, else in a background task.
  void backgroundIfAsyncAck(std::function<void()> fn);
  // Without SynchronousAck the ack goes out at once (in the background) and the completion does
  // nothing; with it, the completion sends the ack unless told the handling was cancelled.
  std::function<void(bool cancelled)> maybeDeferredAck(const base::Context& ctx, const binary::Node& node);
  base::Result<events::Receipt> parseReceipt(const binary::Node& node);

  // Retries.
  void sendRetryReceipt(const base::Context& ctx, const binary::Node& node, const types::MessageInfo& info,
                        bool forceIncludeIdentity) ORV_EXCLUDES(messageRetriesLock_);
  void tryHandleRetryReceipt(const base::Context& ctx, const events::Receipt& receipt, const binary::Node& node);
  base::Error handleRetryReceipt(const base::Context& ctx, const events::Receipt& receipt, const binary::Node& node)
      ORV_EXCLUDES(incomingRetryRequestCounterLock_);
  // The message and, when it came from the recent sends, the devices it was addressed to.
  struct retryMessage {
    WAWebProtobufsE2E::Message message;
    std::optional<std::vector<types::JID>> recipients;
  };
  base::Result<std::optional<retryMessage>> getMessageForRetry(const base::Context& ctx,
                                                               const events::Receipt& receipt,
                                                               const std::string& id);
  // Why a new session should be forced before answering a retry request; empty: none.
  std::string shouldRecreateSession(const base::Context& ctx, int retryCount, const types::JID& device)
      ORV_EXCLUDES(sessionRecreateHistoryLock_);
  void immediateRequestMessageFromPhone(const base::Context& ctx, const types::MessageInfo& info);
  void delayedRequestMessageFromPhone(const types::MessageInfo& info) ORV_EXCLUDES(pendingPhoneRerequestsLock_);
  void cancelDelayedRequestFromPhone(const std::string& id) ORV_EXCLUDES(pendingPhoneRerequestsLock_);
  void clearDelayedMessageRequests() ORV_EXCLUDES(pendingPhoneRerequestsLock_);

  // Retry receipts sent per message id (at most 4 per id) and retry requests answered per
  // requesting device and id (at most 9); both bounded in size and age.
  static constexpr size_t retryCounterCapacity = 4096;
  static constexpr std::chrono::hours retryCounterMaxAge{24};

 private:
  core::Core& core_;
  Sessions& sessions_;
  Sender& sender_;
  prekeys::PreKeys& prekeys_;
  groups::Groups& groups_;

  base::Mutex messageRetriesLock_;
  BoundedCounter messageRetries_ ORV_GUARDED_BY(messageRetriesLock_){retryCounterCapacity, retryCounterMaxAge};
  base::Mutex incomingRetryRequestCounterLock_;
  BoundedCounter incomingRetryRequestCounter_ ORV_GUARDED_BY(incomingRetryRequestCounterLock_){
      retryCounterCapacity, retryCounterMaxAge};
  base::Mutex sessionRecreateHistoryLock_;
  std::unordered_map<types::JID, base::TimePoint> sessionRecreateHistory_ ORV_GUARDED_BY(sessionRecreateHistoryLock_);
  base::SharedMutex pendingPhoneRerequestsLock_;
  std::unordered_map<std::string, base::CancelFunc> pendingPhoneRerequests_ ORV_GUARDED_BY(pendingPhoneRerequestsLock_);
};

}  // namespace orvane::messaging
