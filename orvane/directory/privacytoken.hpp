// Privacy tokens: the tokens contacts grant this account (kept, checked, expired), the tokens this
// account issues once per week bucket, and the contact-salt token sent when no token is held.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <unordered_map>

#include "orvane/binary/node.hpp"
#include "orvane/core/core.hpp"
#include "orvane/types/events/events.hpp"
#include "orvane/types/jid.hpp"
#include "orvane/util/base/mutex.hpp"
#include "orvane/util/base/result.hpp"

namespace orvane::directory {

// Whether a contact takes tokens at all (phone-number or LID users, not the announcements
// account, not bots).
bool shouldSendTCTokenInChatAction(const types::JID& jid);
inline bool shouldSendCsToken(const types::JID& jid) { return shouldSendTCTokenInChatAction(jid); }

// Safe from any thread.
class PrivacyTokens {
 public:
  // Registers the purge of expired tokens that follows each login.
  explicit PrivacyTokens(core::Core& core);
  PrivacyTokens(const PrivacyTokens&) = delete;
  PrivacyTokens& operator=(const PrivacyTokens&) = delete;

  // The stored token of a contact when it is still valid; none otherwise. ErrNotLoggedIn without
  // an own ID.
  base::Result<std::optional<std::string>> ensureTCToken(const base::Context& ctx, const types::JID& jid);
  // The contact-salt token for a contact without a token: none without salt or known LID.
  std::optional<std::string> generateCsToken(const base::Context& ctx, const types::JID& jid);
  // The address tokens of jid are kept under: its user address, the LID for a mapped phone number.
  types::JID tcTokenStorageJID(const base::Context& ctx, const types::JID& jid);
  // Whether a token issued at `issued` (epoch: never) is older than the current week bucket.
  bool shouldSendNewTCToken(events::Time issued) const;
  // When a token was last issued to the contact stored under storageJID; epoch when unknown.
  events::Time getTCTokenSenderTS(const types::JID& storageJID) ORV_EXCLUDES(senderTSLock_);
  // Takes a stored issue time unless one is remembered or it has expired; true when a time is
  // remembered for the JID afterwards.
  bool validateAndSetTCTokenSenderTS(const types::JID& storageJID, events::Time ts) ORV_EXCLUDES(senderTSLock_);
  void setTCTokenSenderTS(const types::JID& storageJID, events::Time ts) ORV_EXCLUDES(senderTSLock_);
  // Issues a token to the contact and records the issue time (meant for a background task).
  void issuePrivacyTokenAndSave(const types::JID& storageJID, events::Time ts);
  // For a direct message to `to`: the <tctoken> child, else the <cstoken> child, else nothing.
  binary::Nodes privacyTokenNodes(const base::Context& ctx, const types::JID& to);
  // After a direct message to `to` was sent: issues a token in the background when none was
  // issued to that contact in the current week bucket. True when an issue was started.
  bool issuePrivacyTokenIfDue(const base::Context& ctx, const types::JID& to);
  // The privacy_token notification: stores the tokens a contact granted.
  void handlePrivacyTokenNotification(const base::Context& ctx, const binary::Node& node);
  // Deletes expired tokens in the background, at most once a day.
  void pruneExpiredPrivacyTokens() ORV_EXCLUDES(pruneLock_);

 private:
  friend struct PrivacyTokensTestPeer;

  core::Core& core_;

  base::Mutex senderTSLock_;
  std::unordered_map<types::JID, events::Time> senderTS_ ORV_GUARDED_BY(senderTSLock_);
  events::Time lastSenderTSCleanup_ ORV_GUARDED_BY(senderTSLock_){};

  // Taken without waiting by whoever starts a purge and released when the purge ends, on
  // whichever thread that is (hence a flag rather than a mutex).
  std::atomic<bool> pruning_{false};
  base::Mutex pruneLock_;
  events::Time lastDBPrune_ ORV_GUARDED_BY(pruneLock_){};
};

}  // namespace orvane::directory
