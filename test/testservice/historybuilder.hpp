// History chunks as the account's phone hands them to a newly linked device: conversations whose
// messages carry message secrets, privacy tokens, push names, phone-number/LID pairs, the NCT
// salt, account-wide settings and the companion nonce; deflated (zlib) and announced either with
// the blob sealed for the media host or inline in the announcement.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "orvane/proto/WAWebProtobufsE2E.pb.h"
#include "orvane/proto/WAWebProtobufsHistorySync.pb.h"

namespace orvane::testservice {

using HistoryType = WAWebProtobufsHistorySync::HistorySync::HistorySyncType;

class HistoryBuilder {
 public:
  explicit HistoryBuilder(HistoryType type = WAWebProtobufsHistorySync::HistorySync::INITIAL_BOOTSTRAP,
                          uint32_t chunkOrder = 1);

  // Starts a conversation; tokens are in seconds since 1970 (no token when empty).
  HistoryBuilder& Conversation(const std::string& chat, const std::string& tcToken = {},
                               uint64_t tokenTime = 0, uint64_t senderTime = 0);
  // A text message of the last conversation; the secret and participant are left out when empty.
  HistoryBuilder& Message(const std::string& id, bool fromMe, const std::string& text, uint64_t time,
                          const std::string& secret = {}, const std::string& participant = {},
                          const std::string& pushName = {});
  HistoryBuilder& PushName(const std::string& id, const std::string& name);
  HistoryBuilder& PNToLID(const std::string& pn, const std::string& lid);
  HistoryBuilder& NCTSalt(const std::string& salt);
  HistoryBuilder& LIDMigrationTime(int64_t seconds);
  HistoryBuilder& CompanionNonce(const std::string& nonce);

  WAWebProtobufsHistorySync::HistorySync& Proto() { return h_; }
  const WAWebProtobufsHistorySync::HistorySync& Proto() const { return h_; }
  // The encoded chunk, deflated as a zlib stream.
  std::string Deflated() const;

  // The announcement of a blob sealed as the phone does ("WhatsApp History Keys") and stored with
  // put, which answers its direct path. `deflated` replaces the chunk's own bytes when given (for
  // blobs that are not what they claim).
  WAWebProtobufsE2E::HistorySyncNotification OnHost(
      const std::function<std::string(std::string blob)>& put,
      const std::optional<std::string>& deflated = std::nullopt) const;
  // The announcement carrying the deflated chunk itself.
  WAWebProtobufsE2E::HistorySyncNotification Inline() const;

 private:
  WAWebProtobufsE2E::HistorySyncNotification Announcement() const;
  WAWebProtobufsHistorySync::HistorySync h_;
};

// A zlib stream of data.
std::string DeflateZlib(std::string_view data);

}  // namespace orvane::testservice
