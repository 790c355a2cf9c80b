// Messages between the account's own devices: history the phone pushes after linking, app state
// keys, LID mappings, the phone's answers to resend requests and app state recovery. The receive
// component hands each decrypted protocol message here (messaging::ProtocolMessageHandler); only
// messages whose decrypted sender is the account itself are acted on, the others are content.
//
// Threads: safe from any thread. History chunks are handled by one background task at a time,
// which ends after kHistoryIdle without work; key shares, receipts and the task run on the
// client's background task group, which Close joins.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "orvane/appstatesync/appstatesync.hpp"
#include "orvane/core/core.hpp"
#include "orvane/media/media.hpp"
#include "orvane/messaging/receipts/receipt.hpp"
#include "orvane/messaging/receive/receive.hpp"
#include "orvane/proto/WAWebProtobufsHistorySync.pb.h"
#include "orvane/proto/WAWebProtobufsWeb.pb.h"
#include "orvane/types/events/history.hpp"
#include "orvane/types/events/message.hpp"
#include "orvane/util/base/chan.hpp"

namespace orvane::protocol {

inline constexpr size_t kHistoryQueueSize = 32;
inline constexpr std::chrono::seconds kHistoryIdle{60};

// Inflates (zlib) and decodes one history chunk as the phone seals it; nothing is stored. More
// than maxSize inflated bytes are refused.
base::Result<std::shared_ptr<WAWebProtobufsHistorySync::HistorySync>> ReadHistoryChunk(
    std::string_view compressed, uint64_t maxSize);

class ProtocolMessages final : public messaging::ProtocolMessageHandler {
 public:
  ProtocolMessages(core::Core& core, media::Media& media, messaging::Receipts& receipts,
                   appstatesync::AppStateSync& appState);
  ProtocolMessages(const ProtocolMessages&) = delete;
  ProtocolMessages& operator=(const ProtocolMessages&) = delete;

  // --- Settings, set before the first Connect. ---

  // Leave announced history to the program (no download, and with the next setting no receipt).
  std::atomic<bool> ManualHistorySyncDownload{false};
  std::atomic<bool> DisableManualHistorySyncReceipt{false};
  // History blobs and recovery payloads above this many bytes (compressed or inflated) are
  // refused and nothing of them is stored.
  std::atomic<uint64_t> MaxBlobSize{appstatesync::kDefaultMaxBlobSize};

  messaging::ProtocolOutcome HandleProtocolMessage(const base::Context& ctx, const types::MessageInfo& info,
                                                   const WAWebProtobufsE2E::Message& message) override;

  // The chunk an announcement points to (inline or on the media host), inflated and decoded, with
  // its side data stored: NCT salt, phone-number/LID pairs, push names or message secrets and
  // privacy tokens, the LID migration time and the companion nonce.
  base::Result<std::shared_ptr<WAWebProtobufsHistorySync::HistorySync>> DownloadHistorySync(
      const base::Context& ctx, const WAWebProtobufsE2E::HistorySyncNotification& notification);

  // A message the own phone sent in its stored form as a Message event. chat may be empty: the
  // key's remote address is taken then.
  base::Result<std::shared_ptr<events::Message>> ParseWebMessage(
      const types::JID& chat, const WAWebProtobufsWeb::WebMessageInfo& web);

 private:
  void queueHistory(const WAWebProtobufsE2E::HistorySyncNotification& n);
  void startHistoryTask();
  void historyLoop();
  void storeHistorySideData(const base::Context& ctx, const WAWebProtobufsHistorySync::HistorySync& hs);
  void storeLIDSync(const base::Context& ctx, const std::string& encoded);
  void setLIDMigrationTimestamp(const base::Context& ctx, int64_t ts);
  void handleKeyShare(const base::Context& ctx, const WAWebProtobufsE2E::AppStateSyncKeyShare& share);
  messaging::ProtocolOutcome handlePlaceholderResend(
      const base::Context& ctx, const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage& r);
  void handleRecovery(const base::Context& ctx,
                      const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage& r);
  void sendReceiptInBackground(const std::string& id, const std::string& type);

  core::Core& core_;
  media::Media& media_;
  messaging::Receipts& receipts_;
  appstatesync::AppStateSync& appState_;

  base::Chan<WAWebProtobufsE2E::HistorySyncNotification> historyQueue_{kHistoryQueueSize};
  std::atomic<bool> historyTaskRunning_{false};
};

}  // namespace orvane::protocol
