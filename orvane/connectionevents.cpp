// The login answer ("success", "failure"), stream errors and info broadcasts: what each does to
// the client's state and the device store, and the events it emits.
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "orvane/binary/attrs.hpp"
#include "orvane/client.hpp"
#include "orvane/prekeys.hpp"
#include "orvane/store/clientpayload.hpp"

namespace orvane {

namespace {

using events::ConnectFailureReason;

int64_t UnixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

bool IsCATFailure(ConnectFailureReason r) {
  return r == ConnectFailureReason::CATExpired || r == ConnectFailureReason::CATInvalid;
}

}  // namespace

void Client::handleConnectSuccess(const Context& ctx, const Node& node) {
  // While pairing, the service answers the registration payload with pairing requests; a success
  // then would log in a device that has no identity yet.
  if (!IsPaired()) {
    Log->Warnf("Received connect success without pairing, ignoring");
    return;
  }
  Log->Infof("Successfully authenticated");
  const auto now = Time->SystemNow();
  lastSuccessfulConnect_.store(UnixNanos(now));
  AutoReconnectErrors.store(0);
  isLoggedIn_.store(true);

  auto ag = node.AttrGetter();
  const JID lid = ag.JID("lid");
  const binary::Time serverTime = ag.UnixTime("t");
  const auto offset = std::chrono::round<std::chrono::seconds>(serverTime - now);
  serverTimeOffset_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(offset).count());

  JID storedLID = Store->GetLID();
  if (!storedLID.IsEmpty() && !lid.IsEmpty() && storedLID != lid) {
    Log->Warnf("Stored LID doesn't match one in connect success: {} != {}", storedLID, lid);
    Store->LID.Store(JID{});
    storedLID = JID{};
  }
  if (storedLID.IsEmpty() && !lid.IsEmpty()) {
    Store->LID.Store(lid);
    if (Error err = Store->Save(ctx)) {
      Log->Warnf("Failed to save device after updating LID: {}", err);
    } else {
      Log->Infof("Updated LID to {}", lid);
    }
    StoreLIDPNMapping(ctx, Store->GetLID(), Store->GetJID());
  }

  pruneExpiredPrivacyTokens();

  goBackground("post-login", [this, ctx] {
    // The server's stock of one-time keys runs down while this device is away; a peer that finds
    // none left cannot start a session with it.
    auto dbCount = Store->PreKeys.Load()->UploadedPreKeyCount(ctx);
    if (!dbCount.ok()) {
      Log->Errorf("Failed to get number of prekeys in database: {}", dbCount.error());
    } else if (auto serverCount = getServerPreKeyCount(ctx); !serverCount.ok()) {
      Log->Warnf("Failed to get number of prekeys on server: {}", serverCount.error());
    } else {
      Log->Debugf("Database has {} prekeys, server says we have {}", *dbCount, *serverCount);
      if (*serverCount < MinPreKeyCount || *dbCount < MinPreKeyCount) {
        uploadPreKeys(ctx, *serverCount == 0 && *dbCount == 0);
        auto after = getServerPreKeyCount(ctx);
        Log->Debugf("Prekey count after upload: {}", after.ok() ? *after : 0);
      }
    }
    if (Error err = SetPassive(ctx, false)) Log->Warnf("Failed to send post-connect passive IQ: {}", err);
    // A stream error or drop meanwhile ended this login: announcing it now would undo what the
    // end reported (a logout, a replaced session).
    if (!IsLoggedIn()) return;
    (void)dispatchEvent(events::Connected{});
    replaceSocketWait();
  });
}

void Client::handleConnectFailure(const Context& ctx, const Node& node) {
  auto ag = node.AttrGetter();
  const auto reason = static_cast<ConnectFailureReason>(ag.Int("reason"));
  const std::string message = ag.OptionalString("message");

  // The token refresh keeps reconnects out until it is done: a reconnect with the old token would
  // fail the same way.
  std::shared_lock<std::shared_mutex> refreshing(socketLock_, std::defer_lock);
  bool transient = false;
  if (IsCATFailure(reason)) {
    refreshing.lock();
    transient = true;
  } else if (reason == ConnectFailureReason::InternalServerError ||
             reason == ConnectFailureReason::ServiceUnavailable) {
    transient = true;
  } else {
    // The service closes the stream after a failure; for a final one that close must neither be
    // reported as a loss nor reconnect.
    forceAutoReconnect.store(false);
    expectedDisconnect.Set();
  }

  if (reason == ConnectFailureReason::MainDeviceGone) {
    Log->Debugf("Message for 403 connect failure: {} / {}", ag.OptionalString("logout_message_header"),
                ag.OptionalString("logout_message_subtext"));
  }

  if (events::IsLoggedOut(reason)) {
    Log->Infof("Got {} connect failure, sending LoggedOut event and deleting session", events::String(reason));
    auto ev = std::make_shared<events::LoggedOut>();
    ev->OnConnect = true;
    ev->Reason = reason;
    dispatchEventAsync(std::move(ev));
    if (Error err = Store->Delete(ctx)) {
      Log->Warnf("Failed to delete store after {} failure: {}", static_cast<int>(reason), err);
    }
  } else if (reason == ConnectFailureReason::TempBanned) {
    Log->Warnf("Temporary ban connect failure: {}", node.XMLString());
    auto ev = std::make_shared<events::TemporaryBan>();
    ev->Code = static_cast<events::TempBanReason>(ag.Int("code"));
    ev->Expire = std::chrono::seconds(ag.Int("expire"));
    dispatchEventAsync(std::move(ev));
  } else if (reason == ConnectFailureReason::ClientOutdated) {
    Log->Errorf("Client outdated (405) connect failure (client version: {})", store::GetWAVersion().String());
    dispatchEventAsync(std::make_shared<events::ClientOutdated>());
  } else if (IsCATFailure(reason) && RefreshCAT) {
    Log->Infof("Got {}/{} connect failure, refreshing CAT before reconnecting...", static_cast<int>(reason), message);
    if (Error err = RefreshCAT(ctx)) {
      Log->Errorf("Failed to refresh CAT: {}", err);
      forceAutoReconnect.store(false);
      expectedDisconnect.Set();
      auto ev = std::make_shared<events::CATRefreshError>();
      ev->Error = err;
      dispatchEventAsync(std::move(ev));
    }
  } else if (transient) {
    Log->Warnf("Got {}/{} connect failure, assuming automatic reconnect will handle it", static_cast<int>(reason),
               message);
  } else {
    Log->Warnf("Unknown connect failure: {}", node.XMLString());
    auto ev = std::make_shared<events::ConnectFailure>();
    ev->Reason = reason;
    ev->Message = message;
    ev->Raw = node;
    dispatchEventAsync(std::move(ev));
  }
}

void Client::handleStreamError(const Context& ctx, const Node& node) {
  isLoggedIn_.store(false);
  clearResponseWaiters(node);

  std::string code;
  if (const binary::Value* v = node.Attrs.Find("code")) {
    if (const binary::Text* t = v->Get<binary::Text>()) code = t->str();
  }
  // Without a "conflict" child this reads the stream error's own type attribute.
  const std::string conflictType = node.GetChildByTag("conflict").AttrGetter().OptionalString("type");

  if (code == "515") {
    // Sent right after pairing: the service wants a fresh login with the new identity.
    if (DisableLoginAutoReconnect.load()) {
      Log->Infof("Got 515 code, but login autoreconnect is disabled, not reconnecting");
      (void)dispatchEvent(events::ManualLoginReconnect{});
      return;
    }
    Log->Infof("Got 515 code, reconnecting...");
    goBackground("reconnect-515", [this, ctx] {
      Disconnect();
      if (Error err = ConnectContext(ctx)) Log->Errorf("Failed to reconnect after 515 code: {}", err);
    });
  } else if (code == "401" && conflictType == "device_removed") {
    forceAutoReconnect.store(false);
    expectedDisconnect.Set();
    Log->Infof("Got device removed stream error, sending LoggedOut event and deleting session");
    auto ev = std::make_shared<events::LoggedOut>();
    ev->OnConnect = false;
    ev->Reason = ConnectFailureReason::LoggedOut;
    dispatchEventAsync(std::move(ev));
    if (Error err = Store->Delete(ctx)) Log->Warnf("Failed to delete store after device_removed error: {}", err);
  } else if (conflictType == "replaced") {
    forceAutoReconnect.store(false);
    expectedDisconnect.Set();
    Log->Infof("Got replaced stream error, sending StreamReplaced event");
    dispatchEventAsync(std::make_shared<events::StreamReplaced>());
  } else if (code == "503") {
    Log->Warnf("Got 503 stream error, assuming automatic reconnect will handle it");
  } else if ((code == events::NumberString(ConnectFailureReason::CATInvalid) ||
              code == events::NumberString(ConnectFailureReason::CATExpired)) &&
             RefreshCAT) {
    Log->Infof("Got {} stream error, refreshing CAT before reconnecting...", code);
    std::shared_lock<std::shared_mutex> refreshing(socketLock_);
    if (Error err = RefreshCAT(ctx)) {
      Log->Errorf("Failed to refresh CAT: {}", err);
      forceAutoReconnect.store(false);
      expectedDisconnect.Set();
      auto ev = std::make_shared<events::CATRefreshError>();
      ev->Error = err;
      dispatchEventAsync(std::move(ev));
    }
  } else {
    Log->Errorf("Unknown stream error: {}", node.XMLString());
    auto ev = std::make_shared<events::StreamError>();
    ev->Code = code;
    ev->Raw = node;
    dispatchEventAsync(std::move(ev));
  }
}

void Client::handleIB(const Context& ctx, const Node& node) {
  for (const Node& child : node.GetChildren()) {
    auto ag = child.AttrGetter();
    if (child.Tag == "offline") {
      events::OfflineSyncCompleted ev;
      ev.Count = static_cast<int>(ag.OptionalInt("count"));
      (void)dispatchEvent(ev);
    } else if (child.Tag == "offline_preview") {
      events::OfflineSyncPreview ev;
      ev.Total = static_cast<int>(ag.OptionalInt("count"));
      ev.AppDataChanges = static_cast<int>(ag.OptionalInt("appdata"));
      ev.Messages = static_cast<int>(ag.OptionalInt("message"));
      ev.Notifications = static_cast<int>(ag.OptionalInt("notification"));
      ev.Receipts = static_cast<int>(ag.OptionalInt("receipt"));
      (void)dispatchEvent(ev);
    } else if (child.Tag == "downgrade_webclient") {
      dispatchEventAsync(std::make_shared<events::QRScannedWithoutMultidevice>());
    }
  }
}

Error Client::SetPassive(const Context& ctx, bool passive) {
  infoQuery q;
  q.Namespace = "passive";
  q.Type = "set";
  q.To = types::ServerJID;
  q.Content = binary::MakeNodes(Node(passive ? "passive" : "active"));
  auto resp = sendIQ(ctx, std::move(q));
  if (!resp.ok()) return resp.error();
  return nullptr;
}

void Client::StoreLIDPNMapping(const Context& ctx, const JID& first, const JID& second) {
  JID lid;
  JID pn;
  if (first.Server == types::LIDServer && second.Server == types::PhoneNumberServer) {
    lid = first;
    pn = second;
  } else if (first.Server == types::PhoneNumberServer && second.Server == types::LIDServer) {
    lid = second;
    pn = first;
  } else {
    return;
  }
  if (Error err = Store->LIDs.Load()->PutLIDMapping(ctx, lid, pn)) {
    Log->Errorf("Failed to store LID-PN mapping for {} -> {}: {}", lid, pn, err);
  }
}

}  // namespace orvane
