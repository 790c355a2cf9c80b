// Privacy tokens: the tokens contacts grant this account (kept, checked, expired), the tokens this
// account issues once per week bucket, and the contact-salt token sent when no token is held.
#include <fmt/chrono.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "orvane/binary/attrs.hpp"
#include "orvane/client.hpp"

namespace orvane {

using base::Errorf;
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

bool Client::shouldSendTCTokenInChatAction(const JID& jid) {
  if (jid.Server != types::PhoneNumberServer && jid.Server != types::LIDServer) return false;
  if (jid.User == types::PSAJID.User) return false;
  return !jid.ToNonAD().IsBot();
}

JID Client::tcTokenStorageJID(const Context& ctx, const JID& jid) {
  JID nonAD = jid.ToNonAD();
  if (nonAD.Server != types::PhoneNumberServer) return nonAD;
  auto lids = Store->LIDs.Load();
  if (!lids) return nonAD;
  auto lid = lids->GetLIDForPN(ctx, nonAD);
  if (!lid.ok()) {
    Log->Debugf("Failed to resolve LID for tctoken JID {}: {}", jid, lid.error());
    return nonAD;
  }
  if (lid->IsEmpty()) return nonAD;
  return lid->ToNonAD();
}

bool Client::shouldSendNewTCToken(SysTime issued) const {
  return issued == SysTime{} || bucketOf(issued) < bucketOf(Time->SystemNow());
}

SysTime Client::getTCTokenSenderTS(const JID& storageJID) {
  std::lock_guard lk(tcTokenSenderTSLock);
  auto it = tcTokenSenderTS.find(storageJID.ToNonAD());
  return it == tcTokenSenderTS.end() ? SysTime{} : it->second;
}

namespace {

// Requires tcTokenSenderTSLock.
void cleanupSenderTS(std::unordered_map<JID, SysTime>& m, SysTime& lastCleanup, SysTime now) {
  if (now - lastCleanup < kSenderTSCleanupInterval) return;
  lastCleanup = now;
  const SysTime cutoff = cutoffAt(now);
  std::erase_if(m, [&](const auto& e) { return e.second < cutoff; });
}

}  // namespace

bool Client::validateAndSetTCTokenSenderTS(const JID& storageJID, SysTime ts) {
  const SysTime now = Time->SystemNow();
  std::lock_guard lk(tcTokenSenderTSLock);
  const JID key = storageJID.ToNonAD();
  if (tcTokenSenderTS.contains(key)) return true;
  if (isExpired(ts, now)) return false;
  tcTokenSenderTS[key] = ts;
  cleanupSenderTS(tcTokenSenderTS, lastTCTokenSenderTSCleanup, now);
  return true;
}

void Client::setTCTokenSenderTS(const JID& storageJID, SysTime ts) {
  const SysTime now = Time->SystemNow();
  std::lock_guard lk(tcTokenSenderTSLock);
  tcTokenSenderTS[storageJID.ToNonAD()] = ts;
  cleanupSenderTS(tcTokenSenderTS, lastTCTokenSenderTSCleanup, now);
}

void Client::pruneExpiredPrivacyTokens() {
  if (tcTokenDBPruneLock.exchange(true)) return;
  const SysTime now = Time->SystemNow();
  if (lastTCTokenDBPrune != SysTime{} && now - lastTCTokenDBPrune < kPruneInterval) {
    tcTokenDBPruneLock.store(false);
    return;
  }
  lastTCTokenDBPrune = now;
  const SysTime cutoff = cutoffAt(now);
  const bool started = goBackground("tctoken-prune", [this, cutoff] {
    if (auto tokens = Store->PrivacyTokens.Load()) {
      auto removed = tokens->DeleteExpiredPrivacyTokens(BackgroundEventCtx, cutoff);
      if (!removed.ok()) {
        Log->Warnf("Failed to remove expired tctokens from DB: {}", removed.error());
      } else if (*removed > 0) {
        Log->Debugf("Removed {} expired tctokens from DB", *removed);
      }
    }
    tcTokenDBPruneLock.store(false);
  });
  if (!started) tcTokenDBPruneLock.store(false);
}

Result<std::optional<std::string>> Client::ensureTCToken(const Context& ctx, const JID& jid) {
  if (!Store->ID.Load()) return ErrNotLoggedIn;
  pruneExpiredPrivacyTokens();
  const JID storage = tcTokenStorageJID(ctx, jid);
  auto tokens = Store->PrivacyTokens.Load();
  if (!tokens) return std::optional<std::string>();
  auto stored = tokens->GetPrivacyToken(ctx, storage);
  if (!stored.ok()) return Errorf("failed to get privacy token: {}", stored.error());
  if (!*stored) return std::optional<std::string>();
  (void)validateAndSetTCTokenSenderTS(storage, (*stored)->SenderTimestamp);
  if ((*stored)->Token.empty() || isExpired((*stored)->Timestamp, Time->SystemNow()))
    return std::optional<std::string>();
  return std::optional<std::string>((*stored)->Token);
}

std::optional<std::string> Client::generateCsToken(const Context& ctx, const JID& jid) {
  if (!shouldSendCsToken(jid)) return std::nullopt;
  auto saltStore = Store->NCTSalt.Load();
  if (!saltStore) return std::nullopt;
  auto salt = saltStore->GetNCTSalt(ctx);
  if (!salt.ok()) {
    Log->Debugf("Failed to load NCT salt for cstoken: {}", salt.error());
    return std::nullopt;
  }
  if (!*salt) return std::nullopt;
  JID lid;
  if (jid.Server == types::LIDServer) {
    lid = jid.ToNonAD();
  } else {
    auto lids = Store->LIDs.Load();
    if (!lids) return std::nullopt;
    auto mapped = lids->GetLIDForPN(ctx, jid.ToNonAD());
    if (!mapped.ok()) {
      Log->Debugf("Failed to resolve LID for cstoken JID {}: {}", jid, mapped.error());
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

void Client::issuePrivacyTokenAndSave(const JID& storageJID, SysTime ts) {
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
  if (auto resp = sendIQ(BackgroundEventCtx, std::move(q)); !resp.ok()) {
    Log->Errorf("Failed to issue privacy token for {}: {}", user, resp.error());
    return;
  }
  setTCTokenSenderTS(user, ts);
  auto tokens = Store->PrivacyTokens.Load();
  if (!tokens) return;
  auto stored = tokens->GetPrivacyToken(BackgroundEventCtx, user);
  if (!stored.ok()) {
    Log->Errorf("Failed to load tctoken while persisting sender timestamp for {}: {}", user, stored.error());
    return;
  }
  if (!*stored || (*stored)->Token.empty()) return;
  store::PrivacyToken updated = **stored;
  updated.SenderTimestamp = ts;
  if (Error err = tokens->PutPrivacyTokens(BackgroundEventCtx, {updated})) {
    Log->Errorf("Failed to persist privacy token sender timestamp for {}: {}", user, err);
  }
}

binary::Nodes Client::privacyTokenNodes(const Context& ctx, const JID& to) {
  auto token = ensureTCToken(ctx, to);
  if (!token.ok()) {
    Log->Warnf("Failed to get privacy token for {}: {}", to, token.error());
  } else if (*token && !(*token)->empty()) {
    return binary::MakeNodes(Node("tctoken", {}, binary::Bytes(std::string(**token))));
  }
  if (auto cs = generateCsToken(ctx, to); cs && !cs->empty()) {
    return binary::MakeNodes(Node("cstoken", {}, binary::Bytes(std::move(*cs))));
  }
  return {};
}

bool Client::issuePrivacyTokenIfDue(const Context& ctx, const JID& to) {
  if (!shouldSendTCTokenInChatAction(to)) return false;
  const JID storage = tcTokenStorageJID(ctx, to);
  if (!shouldSendNewTCToken(getTCTokenSenderTS(storage))) return false;
  const SysTime now = std::chrono::floor<seconds>(Time->SystemNow());
  return goBackground("tctoken-issue", [this, storage, now] { issuePrivacyTokenAndSave(storage, now); });
}

void Client::handlePrivacyTokenNotification(const Context& ctx, const Node& node) {
  if (!Store->ID.Load()) {
    Log->Debugf("Ignoring privacy token notification, session was deleted");
    return;
  }
  auto [tokensNode, ok] = node.GetOptionalChildByTag("tokens");
  if (!ok) {
    Log->Warnf("privacy_token notification didn't contain <tokens> tag");
    return;
  }
  auto ag = node.AttrGetter();
  JID owner;
  if (auto senderLID = ag.OptionalJID("sender_lid")) {
    owner = senderLID->ToNonAD();
  } else {
    JID from = ag.JID("from");
    if (!ag.OK()) {
      Log->Warnf("privacy_token notification didn't have a sender ({})", ag.Error());
      return;
    }
    owner = tcTokenStorageJID(ctx, from);
  }
  auto tokens = Store->PrivacyTokens.Load();
  for (const Node& child : tokensNode.GetChildren()) {
    if (child.Tag != "token") {
      Log->Warnf("privacy_token notification contained unexpected <{}> tag", child.Tag.view());
      continue;
    }
    auto cag = child.AttrGetter();
    const std::string type = cag.OptionalString("type");
    if (type != "trusted_contact") {
      Log->Warnf("privacy_token notification contained unexpected token type {}", type);
      continue;
    }
    auto content = bytesContent(child);
    if (!content) {
      Log->Warnf("privacy_token notification contained non-binary token");
      continue;
    }
    const SysTime ts = cag.UnixTime("t");
    if (!cag.OK()) Log->Warnf("privacy_token notification is missing some fields: {}", cag.Error());
    if (!tokens) continue;
    if (Error err =
            tokens->PutPrivacyTokens(ctx, {store::PrivacyToken{owner, std::move(*content), ts, SysTime{}}})) {
      Log->Errorf("Failed to save privacy token from {}: {}", owner, err);
    } else {
      Log->Debugf("Received privacy token from {} (ts: {})", owner, formatTime(ts));
    }
  }
}

}  // namespace orvane
