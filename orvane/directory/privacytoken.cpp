#include "orvane/directory/privacytoken.hpp"

#include <fmt/chrono.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "orvane/binary/attrs.hpp"
#include "orvane/core/errors.hpp"

namespace orvane::directory {

using base::Context;
using base::Error;
using base::Errorf;
using base::Result;
using binary::Node;
using core::infoQuery;
using types::JID;
using std::chrono::seconds;
using SysTime = events::Time;

namespace {

constexpr seconds kWeek{604800};
constexpr seconds kTokenLifetime{21 * 24 * 3600};
constexpr seconds kSenderTSCleanupInterval{7 * 24 * 3600};
constexpr seconds kPruneInterval{24 * 3600};

int64_t bucketOf(SysTime t) {
  return std::chrono::duration_cast<seconds>(t.time_since_epoch()).count() / kWeek.count();
}

// Tokens dated before this are expired: three weeks before the start of the current bucket.
SysTime cutoffAt(SysTime now) { return SysTime(seconds(bucketOf(now) * kWeek.count())) - kTokenLifetime; }

bool isExpired(SysTime ts, SysTime now) { return ts == SysTime{} || ts < cutoffAt(now); }

std::string formatTime(SysTime t) {
  // Formatted from the UTC calendar time explicitly: the library renders a bare time point in the
  // local zone, which would put local hours in front of the "UTC" label.
  return fmt::format("{:%Y-%m-%d %H:%M:%S} +0000 UTC", fmt::gmtime(std::chrono::system_clock::to_time_t(t)));
}

// Token contents are opaque bytes; short ones may decode as text.
std::optional<std::string> bytesContent(const Node& n) {
  if (const auto* b = n.Content.Get<binary::Bytes>()) return b->str();
  if (const auto* t = n.Content.Get<binary::Text>()) return std::string(t->view());
  return std::nullopt;
}

}  // namespace

bool shouldSendTCTokenInChatAction(const JID& jid) {
  if (jid.Server != types::PhoneNumberServer && jid.Server != types::LIDServer) return false;
  if (jid.User == types::PSAJID.User) return false;
  return !jid.ToNonAD().IsBot();
}

JID PrivacyTokens::tcTokenStorageJID(const Context& ctx, const JID& jid) {
  JID nonAD = jid.ToNonAD();
  if (nonAD.Server != types::PhoneNumberServer) return nonAD;
  auto lids = core_.Store().LIDs.Load();
  if (!lids) return nonAD;
  auto lid = lids->GetLIDForPN(ctx, nonAD);
  if (!lid.ok()) {
    core_.Log()->Debugf("Failed to resolve LID for tctoken JID {}: {}", jid, lid.error());
    return nonAD;
  }
  if (lid->IsEmpty()) return nonAD;
  return lid->ToNonAD();
}

bool PrivacyTokens::shouldSendNewTCToken(SysTime issued) const {
  return issued == SysTime{} || bucketOf(issued) < bucketOf(core_.Clock().SystemNow());
}

SysTime PrivacyTokens::getTCTokenSenderTS(const JID& storageJID) {
  base::MutexLock lk(senderTSLock_);
  auto it = senderTS_.find(storageJID.ToNonAD());
  return it == senderTS_.end() ? SysTime{} : it->second;
}

namespace {

// Requires the lock of m.
void cleanupSenderTS(std::unordered_map<JID, SysTime>& m, SysTime& lastCleanup, SysTime now) {
  if (now - lastCleanup < kSenderTSCleanupInterval) return;
  lastCleanup = now;
  const SysTime cutoff = cutoffAt(now);
  std::erase_if(m, [&](const auto& e) { return e.second < cutoff; });
}

}  // namespace

bool PrivacyTokens::validateAndSetTCTokenSenderTS(const JID& storageJID, SysTime ts) {
  const SysTime now = core_.Clock().SystemNow();
  base::MutexLock lk(senderTSLock_);
  const JID key = storageJID.ToNonAD();
  if (senderTS_.contains(key)) return true;
  if (isExpired(ts, now)) return false;
  senderTS_[key] = ts;
  cleanupSenderTS(senderTS_, lastSenderTSCleanup_, now);
  return true;
}

void PrivacyTokens::setTCTokenSenderTS(const JID& storageJID, SysTime ts) {
  const SysTime now = core_.Clock().SystemNow();
  base::MutexLock lk(senderTSLock_);
  senderTS_[storageJID.ToNonAD()] = ts;
  cleanupSenderTS(senderTS_, lastSenderTSCleanup_, now);
}

PrivacyTokens::PrivacyTokens(core::Core& core) : core_(core) {
  core_.OnLogin([this] { pruneExpiredPrivacyTokens(); });
}

void PrivacyTokens::pruneExpiredPrivacyTokens() {
  if (pruning_.exchange(true)) return;
  const SysTime now = core_.Clock().SystemNow();
  {
    base::MutexLock lk(pruneLock_);
    if (lastDBPrune_ != SysTime{} && now - lastDBPrune_ < kPruneInterval) {
      pruning_.store(false);
      return;
    }
    lastDBPrune_ = now;
  }
  const SysTime cutoff = cutoffAt(now);
  const bool started = core_.goBackground("tctoken-prune", [this, cutoff] {
    if (auto tokens = core_.Store().PrivacyTokens.Load()) {
      auto removed = tokens->DeleteExpiredPrivacyTokens(core_.BackgroundContext(), cutoff);
      if (!removed.ok()) {
        core_.Log()->Warnf("Failed to remove expired tctokens from DB: {}", removed.error());
      } else if (*removed > 0) {
        core_.Log()->Debugf("Removed {} expired tctokens from DB", *removed);
      }
    }
    pruning_.store(false);
  });
  if (!started) pruning_.store(false);
}

Result<std::optional<std::string>> PrivacyTokens::ensureTCToken(const Context& ctx, const JID& jid) {
  if (!core_.Store().ID.Load()) return core::ErrNotLoggedIn;
  pruneExpiredPrivacyTokens();
  const JID storage = tcTokenStorageJID(ctx, jid);
  auto tokens = core_.Store().PrivacyTokens.Load();
  if (!tokens) return std::optional<std::string>();
  auto stored = tokens->GetPrivacyToken(ctx, storage);
  if (!stored.ok()) return Errorf("failed to get privacy token: {}", stored.error());
  if (!*stored) return std::optional<std::string>();
  (void)validateAndSetTCTokenSenderTS(storage, (*stored)->SenderTimestamp);
  if ((*stored)->Token.empty() || isExpired((*stored)->Timestamp, core_.Clock().SystemNow()))
    return std::optional<std::string>();
  return std::optional<std::string>((*stored)->Token);
}

std::optional<std::string> PrivacyTokens::generateCsToken(const Context& ctx, const JID& jid) {
  if (!shouldSendCsToken(jid)) return std::nullopt;
  auto saltStore = core_.Store().NCTSalt.Load();
  if (!saltStore) return std::nullopt;
  auto salt = saltStore->GetNCTSalt(ctx);
  if (!salt.ok()) {
    core_.Log()->Debugf("Failed to load NCT salt for cstoken: {}", salt.error());
    return std::nullopt;
  }
  if (!*salt) return std::nullopt;
  JID lid;
  if (jid.Server == types::LIDServer) {
    lid = jid.ToNonAD();
  } else {
    auto lids = core_.Store().LIDs.Load();
    if (!lids) return std::nullopt;
    auto mapped = lids->GetLIDForPN(ctx, jid.ToNonAD());
    if (!mapped.ok()) {
      core_.Log()->Debugf("Failed to resolve LID for cstoken JID {}: {}", jid, mapped.error());
      return std::nullopt;
    }
    if (mapped->IsEmpty()) return std::nullopt;
    lid = mapped->ToNonAD();
  }
  const std::string msg = lid.String();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (HMAC(EVP_sha256(), (*salt)->data(), static_cast<int>((*salt)->size()),
           reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &macLen) == nullptr)
    return std::nullopt;
  return std::string(reinterpret_cast<const char*>(mac), macLen);
}

void PrivacyTokens::issuePrivacyTokenAndSave(const JID& storageJID, SysTime ts) {
  const JID user = storageJID.ToNonAD();
  const int64_t unix = std::chrono::duration_cast<seconds>(ts.time_since_epoch()).count();
  infoQuery q;
  q.Namespace = "privacy";
  q.Type = "set";
  q.To = types::ServerJID;
  q.Content = binary::MakeNodes(
      Node("tokens", {},
           binary::MakeNodes(
               Node("token", {{"jid", user}, {"t", std::to_string(unix)}, {"type", "trusted_contact"}}))));
  if (auto resp = core_.sendIQ(core_.BackgroundContext(), std::move(q)); !resp.ok()) {
    core_.Log()->Errorf("Failed to issue privacy token for {}: {}", user, resp.error());
    return;
  }
  setTCTokenSenderTS(user, ts);
  auto tokens = core_.Store().PrivacyTokens.Load();
  if (!tokens) return;
  auto stored = tokens->GetPrivacyToken(core_.BackgroundContext(), user);
  if (!stored.ok()) {
    core_.Log()->Errorf("Failed to load tctoken while persisting sender timestamp for {}: {}", user, stored.error());
    return;
  }
  if (!*stored || (*stored)->Token.empty()) return;
  store::PrivacyToken updated = **stored;
  updated.SenderTimestamp = ts;
  if (Error err = tokens->PutPrivacyTokens(core_.BackgroundContext(), {updated})) {
    core_.Log()->Errorf("Failed to persist privacy token sender timestamp for {}: {}", user, err);
  }
}

binary::Nodes PrivacyTokens::privacyTokenNodes(const Context& ctx, const JID& to) {
  auto token = ensureTCToken(ctx, to);
  if (!token.ok()) {
    core_.Log()->Warnf("Failed to get privacy token for {}: {}", to, token.error());
  } else if (*token && !(*token)->empty()) {
    return binary::MakeNodes(Node("tctoken", {}, binary::Bytes(std::string(**token))));
  }
  if (auto cs = generateCsToken(ctx, to); cs && !cs->empty()) {
    return binary::MakeNodes(Node("cstoken", {}, binary::Bytes(std::move(*cs))));
  }
  return {};
}

bool PrivacyTokens::issuePrivacyTokenIfDue(const Context& ctx, const JID& to) {
  if (!shouldSendTCTokenInChatAction(to)) return false;
  const JID storage = tcTokenStorageJID(ctx, to);
  if (!shouldSendNewTCToken(getTCTokenSenderTS(storage))) return false;
  const SysTime now = std::chrono::floor<seconds>(core_.Clock().SystemNow());
  return core_.goBackground("tctoken-issue", [this, storage, now] { issuePrivacyTokenAndSave(storage, now); });
}

void PrivacyTokens::handlePrivacyTokenNotification(const Context& ctx, const Node& node) {
  if (!core_.Store().ID.Load()) {
    core_.Log()->Debugf("Ignoring privacy token notification, session was deleted");
    return;
  }
  auto [tokensNode, ok] = node.GetOptionalChildByTag("tokens");
  if (!ok) {
    core_.Log()->Warnf("privacy_token notification didn't contain <tokens> tag");
    return;
  }
  auto ag = node.AttrGetter();
  JID owner;
  if (auto senderLID = ag.OptionalJID("sender_lid")) {
    owner = senderLID->ToNonAD();
  } else {
    JID from = ag.JID("from");
    if (!ag.OK()) {
      core_.Log()->Warnf("privacy_token notification didn't have a sender ({})", ag.Error());
      return;
    }
    owner = tcTokenStorageJID(ctx, from);
  }
  auto tokens = core_.Store().PrivacyTokens.Load();
  for (const Node& child : tokensNode.GetChildren()) {
    if (child.Tag != "token") {
      core_.Log()->Warnf("privacy_token notification contained unexpected <{}> tag", child.Tag.view());
      continue;
    }
    auto cag = child.AttrGetter();
    const std::string type = cag.OptionalString("type");
    if (type != "trusted_contact") {
      core_.Log()->Warnf("privacy_token notification contained unexpected token type {}", type);
      continue;
    }
    auto content = bytesContent(child);
    if (!content) {
      core_.Log()->Warnf("privacy_token notification contained non-binary token");
      continue;
    }
    const SysTime ts = cag.UnixTime("t");
    if (!cag.OK()) core_.Log()->Warnf("privacy_token notification is missing some fields: {}", cag.Error());
    if (!tokens) continue;
    if (Error err =
            tokens->PutPrivacyTokens(ctx, {store::PrivacyToken{owner, std::move(*content), ts, SysTime{}}})) {
      core_.Log()->Errorf("Failed to save privacy token from {}: {}", owner, err);
    } else {
      core_.Log()->Debugf("Received privacy token from {} (ts: {})", owner, formatTime(ts));
    }
  }
}

}  // namespace orvane::directory
