#include "orvane/notifications/notifications.hpp"

#include <array>
#include <set>
#include <string_view>

#include "orvane/binary/attrs.hpp"
#include "orvane/core/errors.hpp"
#include "orvane/types/events/notification.hpp"

namespace orvane::notifications {

using base::Context;
using base::Error;
using binary::Node;
using types::JID;

namespace {

// The app-state collections the service keeps; a notification naming anything else is not
// fetched (each name would otherwise cost a request).
constexpr std::array<std::string_view, 5> kCollections = {"critical_block", "critical_unblock_low",
                                                          "regular_high", "regular", "regular_low"};

bool IsUserAddress(const JID& jid) {
  return !jid.User.empty() && (jid.Server == types::PhoneNumberServer || jid.Server == types::LIDServer);
}

}  // namespace

Notifications::Notifications(core::Core& core, messaging::Receipts& receipts, messaging::Sessions& sessions,
                             messaging::Sender& sender, prekeys::PreKeys& prekeys, directory::Users& users,
                             directory::PrivacyTokens& tokens, groups::Groups& groups, media::Media& media,
                             pairing::Pairing& pairing)
    : core_(core),
      receipts_(receipts),
      sessions_(sessions),
      sender_(sender),
      prekeys_(prekeys),
      users_(users),
      tokens_(tokens),
      groups_(groups),
      media_(media),
      pairing_(pairing) {
  core_.SetNodeHandler("notification", [this](const Context& c, const Node& n) { handleNotification(c, n); });
  core_.OnLogin([this] { endLane(); });
  core_.AfterDisconnect([this] { endLane(); });
}

// --- The lane and the acknowledgement ---

std::shared_ptr<Notifications::Lane> Notifications::currentLane() {
  base::MutexLock lk(laneMu_);
  if (lane_) return lane_;
  auto lane = std::make_shared<Lane>();
  auto [ctx, cancel] = base::WithCancel(core_.BackgroundContext());
  lane->ctx = ctx;
  lane->cancel = cancel;
  if (!core_.goBackground("notification-lane", [lane] {
        for (;;) {
          auto fn = lane->queue.Recv(lane->ctx);
          if (!fn.ok()) return;
          (*fn)();
        }
      })) {
    lane->cancel();
    return nullptr;
  }
  lane_ = lane;
  return lane;
}

void Notifications::endLane() {
  std::shared_ptr<Lane> lane;
  {
    base::MutexLock lk(laneMu_);
    generation_.fetch_add(1);
    lane = std::move(lane_);
    lane_ = nullptr;
  }
  if (!lane) return;
  // What is still queued belongs to a connection that is gone; unacknowledged, it comes again.
  lane->cancel();
  lane->queue.Close();
}

bool Notifications::runInLane(std::function<void()> fn) {
  std::shared_ptr<Lane> lane = currentLane();
  if (!lane) return false;
  return !lane->queue.Send(lane->ctx, std::move(fn));
}

void Notifications::handleInLane(const Context& ctx, const Node& node, uint64_t generation,
                                 std::function<bool(const Context&, const Node&)> handler) {
  if (!runInLane([this, ctx, node, generation, handler = std::move(handler)] {
        finish(ctx, node, generation, handler(ctx, node));
      })) {
    core_.Log()->Debugf("Not handling {} notification {}: the connection ended",
                        node.AttrGetter().OptionalString("type"), node.AttrGetter().OptionalString("id"));
  }
}

void Notifications::finish(const Context& ctx, const Node& node, uint64_t generation, bool ack) {
  const bool sameConnection = generation == generation_.load() && core_.IsConnected();
  if (!ack || ctx.Err() || !sameConnection) {
    core_.Log()->Debugf(
        "Not sending ack for node (ctx_err: {}, cancelled: {}, connection ended: {}, node_tag: {})",
        ctx.Err() ? ctx.Err().Message() : std::string("<nil>"), !ack, !sameConnection, node.Tag.view());
    return;
  }
  receipts_.sendAck(ctx, node, 0);
}

// --- Dispatch ---

void Notifications::handleNotification(const Context& ctx, const Node& node) {
  const uint64_t generation = generation_.load();
  auto ag = node.AttrGetter();
  auto [type, ok] = ag.GetString("type", true);
  if (!ok) {
    finish(ctx, node, generation, true);
    return;
  }
  auto log = core_.Log();
  bool ack = true;
  if (type == "encrypt") {
    if (ag.OptionalJIDOrEmpty("from") == types::ServerJID) {
      handleInLane(ctx, node, generation,
                   [this](const Context& c, const Node& n) { return handlePreKeyCount(c, n); });
      return;
    }
    // In order with the messages around it: a message from the new install that came after the
    // change must find the old sessions already gone.
    ack = handleEncryptNotification(ctx, node);
  } else if (type == "server_sync") {
    handleInLane(ctx, node, generation,
                 [this](const Context& c, const Node& n) { return handleAppStateNotification(c, n); });
    return;
  } else if (type == "account_sync") {
    handleInLane(ctx, node, generation,
                 [this](const Context& c, const Node& n) { return handleAccountSyncNotification(c, n); });
    return;
  } else if (type == "devices") {
    ack = handleDeviceNotification(ctx, node);
  } else if (type == "w:gp2") {
    ack = handleGroupNotification(ctx, node);
  } else if (type == "picture") {
    ack = handlePictureNotification(ctx, node);
  } else if (type == "status") {
    ack = handleStatusNotification(ctx, node);
  } else if (type == "mediaretry") {
    media_.handleMediaRetryNotification(ctx, node);
  } else if (type == "companion_reg_refresh") {
    pairing_.handleCompanionRegRefresh(node);
  } else if (type == "privacy_token") {
    tokens_.handlePrivacyTokenNotification(ctx, node);
  } else if (type == "link_code_companion_reg") {
    handleInLane(ctx, node, generation, [this](const Context&, const Node& n) {
      pairing_.handleCodePairNotification(n);
      return true;
    });
    return;
  } else if (type == "fbid:devices" || type == "newsletter" || type == "mex" ||
             type == "passkey_prologue_request" || type == "crsc_continuation") {
    log->Debugf("Ignoring {} notification, a feature this client does not use", type);
  } else {
    log->Debugf("Unhandled notification with type {}", type);
  }
  finish(ctx, node, generation, ack);
}

// --- Pre-keys and identities ---

bool Notifications::handlePreKeyCount(const Context& ctx, const Node& node) {
  auto [count, found] = node.GetOptionalChildByTag("count");
  int64_t left = 0;
  bool ok = false;
  if (found) std::tie(left, ok) = count.AttrGetter().GetInt64("value", true);
  if (!ok) {
    core_.Log()->Warnf("Didn't get number of OTKs left in encryption notification {}", node.XMLString());
    return true;
  }
  core_.Log()->Infof("Got prekey count from server: {}", left);
  if (left < prekeys::MinPreKeyCount) prekeys_.uploadPreKeys(ctx, false);
  return true;
}

bool Notifications::handleEncryptNotification(const Context& ctx, const Node& node) {
  auto ag = node.AttrGetter();
  const JID from = ag.JID("from");
  if (!ag.OK()) {
    core_.Log()->Warnf("Failed to parse encryption notification: {}", ag.Error());
    return true;
  }
  if (node.GetOptionalChildByTag("identity").ok) return handleIdentityChange(ctx, node, from);
  core_.Log()->Debugf("Got unknown encryption notification from server: {}", node.XMLString());
  return true;
}

bool Notifications::handleIdentityChange(const Context& ctx, const Node& node, const JID& from) {
  auto log = core_.Log();
  auto ag = node.AttrGetter();
  const events::Time t = ag.UnixTime("t");
  if (!ag.OK()) {
    log->Warnf("Failed to parse identity change notification: {}", ag.Error());
    return true;
  }
  if (!IsUserAddress(from)) {
    log->Warnf("Ignoring identity change from {}: not a user address", from);
    return true;
  }
  const JID sender = from.ToNonAD();
  log->Debugf("Got identity change for {}: {}, deleting all identities/sessions for that number", sender,
              node.XMLString());
  // A phone-number contact's sessions move to her LID once it is known, so both addresses go.
  std::vector<JID> addresses{sender};
  auto alt = core_.Store().GetAltJID(ctx, sender);
  if (!alt.ok()) {
    log->Warnf("Failed to get the other address of {} after identity change: {}", sender, alt.error());
    return false;
  }
  if (!alt->IsEmpty()) addresses.push_back(alt->ToNonAD());
  bool deleted = true;
  {
    base::MutexLock lk(sessions_.Lock());
    auto identities = core_.Store().Identities.Load();
    auto sessions = core_.Store().Sessions.Load();
    if (!identities || !sessions) {
      log->Warnf("Failed to delete all identities/sessions of {} after identity change: {}", sender,
                 store::ErrDeviceDeleted);
      return false;
    }
    for (const JID& a : addresses) {
      const std::string user = a.SignalAddressUser();
      if (Error err = identities->DeleteAllIdentities(ctx, user)) {
        log->Warnf("Failed to delete all identities of {} from store after identity change: {}", a, err);
        deleted = false;
      }
      if (Error err = sessions->DeleteAllSessions(ctx, user)) {
        log->Warnf("Failed to delete all sessions of {} from store after identity change: {}", a, err);
        deleted = false;
      }
    }
  }
  // Come again: the event and the token follow the deletion that a redelivery retries.
  if (!deleted) return false;
  sender_.ForgetSenderKeyHolders(addresses);

  const JID storage = tokens_.tcTokenStorageJID(ctx, sender);
  events::Time issued{};
  if (auto store = core_.Store().PrivacyTokens.Load()) {
    auto token = store->GetPrivacyToken(ctx, storage);
    if (!token.ok()) {
      log->Debugf("Failed to load tctoken for identity change re-issue {}: {}", sender, token.error());
    } else if (*token) {
      issued = (*token)->SenderTimestamp;
    }
  }
  if (tokens_.validateAndSetTCTokenSenderTS(storage, issued)) {
    const events::Time remembered = tokens_.getTCTokenSenderTS(storage);
    if (remembered != events::Time{}) {
      log->Debugf("Identity changed for {}, re-issuing tctoken", sender);
      if (!runInLane(
              [this, storage, remembered] { tokens_.issuePrivacyTokenAndSave(storage, remembered); })) {
        log->Debugf("Not re-issuing tctoken to {}: the connection ended", sender);
      }
    }
  }
  events::IdentityChange ev;
  ev.JID = sender;
  ev.Timestamp = t;
  ev.Implicit = false;
  (void)core_.dispatchEvent(ev);
  return true;
}

// --- App state and the account ---

bool Notifications::handleAppStateNotification(const Context& ctx, const Node& node) {
  auto log = core_.Log();
  std::set<std::string, std::less<>> fetched;
  for (const Node& child : node.GetChildren()) {
    if (child.Tag != "collection") continue;
    auto cag = child.AttrGetter();
    const std::string name = cag.String("name");
    const uint64_t version = cag.Uint64("version");
    if (!cag.OK()) {
      log->Warnf("Failed to parse app state collection in server sync notification: {}", cag.Error());
      continue;
    }
    log->Debugf("Got server sync notification that app state {} has updated to version {}", name, version);
    if (std::find(kCollections.begin(), kCollections.end(), name) == kCollections.end()) {
      log->Warnf("Ignoring server sync notification for unknown app state {}", name);
      continue;
    }
    if (!fetched.insert(name).second) continue;
    AppStateFetcher* fetcher = appState_.load();
    if (!fetcher) continue;
    Error err = fetcher->FetchAppState(ctx, name);
    if (!err) continue;
    if (base::Is(err, core::ErrIQDisconnected) || base::Is(err, core::ErrNotConnected)) {
      log->Debugf("Failed to sync app state after notification: {}, not trying to sync other states", err);
      return false;
    }
    log->Errorf("Failed to sync app state after notification: {}", err);
  }
  return true;
}

bool Notifications::handleAccountSyncNotification(const Context& ctx, const Node& node) {
  auto log = core_.Log();
  auto ag = node.AttrGetter();
  const JID from = ag.OptionalJIDOrEmpty("from");
  const events::Time t = ag.OptionalUnixTime("t");
  bool ack = true;
  for (const Node& child : node.GetChildren()) {
    const std::string_view tag = child.Tag.view();
    if (tag == "devices") {
      ack = handleOwnDeviceNotification(ctx, from, child) && ack;
    } else if (tag == "picture") {
      events::Picture ev;
      ev.JID = core_.Store().GetJID().ToNonAD();
      ev.Timestamp = t;
      (void)core_.dispatchEvent(ev);
    } else if (tag == "privacy") {
      log->Debugf("Ignoring privacy settings change, a feature this client does not use");
    } else if (tag == "blocklist") {
      auto bag = child.AttrGetter();
      events::Blocklist ev;
      ev.Action = bag.OptionalString("action");
      ev.DHash = bag.String("dhash");
      ev.PrevDHash = bag.OptionalString("prev_dhash");
      if (!bag.OK()) {
        log->Warnf("Unexpected data in blocklist event {}: {}", child.XMLString(), bag.Error());
        continue;
      }
      for (const Node& item : child.GetChildren()) {
        auto iag = item.AttrGetter();
        events::BlocklistChange change{iag.JID("jid"), iag.String("action")};
        if (!iag.OK()) {
          log->Warnf("Unexpected data in blocklist event child {}: {}", item.XMLString(), iag.Error());
          continue;
        }
        ev.Changes.push_back(std::move(change));
      }
      (void)core_.dispatchEvent(ev);
    } else {
      log->Debugf("Unhandled account sync item {}", tag);
    }
  }
  return ack;
}

// --- Groups and profiles ---

bool Notifications::handleGroupNotification(const Context& ctx, const Node& node) {
  auto log = core_.Log();
  auto parsed = groups_.parseGroupNotification(node);
  if (!parsed.ok()) {
    log->Errorf("Failed to parse group notification: {}", parsed.error());
    return true;
  }
  if (!parsed->lidPairs.empty()) {
    if (Error err = core_.Store().LIDs.Load()->PutManyLIDMappings(ctx, parsed->lidPairs)) {
      log->Errorf("Failed to store LID mappings from group notification: {}", err);
    }
  }
  if (!parsed->redactedPhones.empty()) {
    if (Error err = core_.Store().Contacts.Load()->PutManyRedactedPhones(ctx, parsed->redactedPhones)) {
      log->Warnf("Failed to store redacted phones from group notification: {}", err);
    }
  }
  // A handler that failed to record the change gets it again.
  return !core_.dispatchEvent(*parsed->event);
}

bool Notifications::handlePictureNotification(const Context& ctx, const Node& node) {
  (void)ctx;
  auto log = core_.Log();
  auto ag = node.AttrGetter();
  const events::Time t = ag.UnixTime("t");
  if (!ag.OK()) {
    log->Debugf("Ignoring picture change notification with unexpected attributes: {}", ag.Error());
    return true;
  }
  for (const Node& child : node.GetChildren()) {
    const std::string_view tag = child.Tag.view();
    if (tag != "delete" && tag != "add" && tag != "set") continue;
    auto cag = child.AttrGetter();
    events::Picture ev;
    ev.Timestamp = t;
    ev.JID = cag.JID("jid");
    ev.Author = cag.OptionalJIDOrEmpty("author");
    if (tag == "delete") {
      ev.Remove = true;
    } else {
      ev.PictureID = cag.String("id");
    }
    if (!cag.OK()) {
      log->Debugf("Ignoring picture change notification with unexpected attributes: {}", cag.Error());
      continue;
    }
    (void)core_.dispatchEvent(ev);
  }
  return true;
}

bool Notifications::handleStatusNotification(const Context& ctx, const Node& node) {
  (void)ctx;
  auto log = core_.Log();
  auto [set, ok] = node.GetOptionalChildByTag("set");
  if (!ok) {
    log->Debugf("Status notifcation did not contain child with tag 'set'");
    return true;
  }
  const auto* text = set.Content.Get<binary::Bytes>();
  if (!text) {
    log->Warnf("Set status notification has unexpected content ({})", binary::TypeName(set.Content));
    return true;
  }
  auto ag = node.AttrGetter();
  events::UserAbout ev;
  ev.JID = ag.JID("from");
  ev.Timestamp = ag.UnixTime("t");
  if (!ag.OK()) {
    log->Warnf("Failed to parse status notification: {}", ag.Error());
    return true;
  }
  ev.Status = text->str();
  (void)core_.dispatchEvent(ev);
  return true;
}

}  // namespace orvane::notifications
