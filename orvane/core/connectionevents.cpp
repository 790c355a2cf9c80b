// The login answer ("success", "failure"), stream errors and info broadcasts: what each does to
// the client's state and the device store, and the events it emits.
#include <chrono>
#include <memory>

#include "orvane/binary/attrs.hpp"
#include "orvane/core/clientcore.hpp"
#include "orvane/store/clientpayload.hpp"

namespace orvane::core {

namespace {

using events::ConnectFailureReason;

int64_t UnixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

bool IsCATFailure(ConnectFailureReason r) {
  return r == ConnectFailureReason::CATExpired || r == ConnectFailureReason::CATInvalid;
}

}  // namespace

void ClientCore::handleConnectSuccess(const Context& ctx, const Node& node) {
  // While pairing, the service answers the registration payload with pairing requests; a success
  // then would log in a device that has no identity yet.
  if (!IsPaired()) {
    log_->Warnf("Received connect success without pairing, ignoring");
    return;
  }
  log_->Infof("Successfully authenticated");
  const auto now = Time->SystemNow();
  lastSuccessfulConnect_.store(UnixNanos(now));
  AutoReconnectErrors.store(0);
  isLoggedIn_.store(true);

  auto ag = node.AttrGetter();
  const JID lid = ag.JID("lid");
  const binary::Time serverTime = ag.UnixTime("t");
  const auto offset = std::chrono::round<std::chrono::seconds>(serverTime - now);
  serverTimeOffset_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(offset).count());

  JID storedLID = store_->GetLID();
  if (!storedLID.IsEmpty() && !lid.IsEmpty() && storedLID != lid) {
    log_->Warnf("Stored LID doesn't match one in connect success: {} != {}", storedLID, lid);
    store_->LID.Store(JID{});
    storedLID = JID{};
  }
  if (storedLID.IsEmpty() && !lid.IsEmpty()) {
    store_->LID.Store(lid);
    if (Error err = store_->Save(ctx)) {
      log_->Warnf("Failed to save device after updating LID: {}", err);
    } else {
      log_->Infof("Updated LID to {}", lid);
    }
    StoreLIDPNMapping(*this, ctx, store_->GetLID(), store_->GetJID());
  }

  std::vector<std::function<void()>> onLogin;
  std::vector<std::function<void(const Context&)>> postLogin;
  {
    base::MutexLock lk(hooksMu_);
    onLogin = loginHooks_;
    postLogin = postLoginHooks_;
  }
  for (const auto& hook : onLogin) hook();

  goBackground("post-login", [this, ctx, postLogin = std::move(postLogin)] {
    for (const auto& hook : postLogin) hook(ctx);
    if (Error err = SetPassive(ctx, false)) log_->Warnf("Failed to send post-connect passive IQ: {}", err);
    // A stream error or drop meanwhile ended this login: announcing it now would undo what the
    // end reported (a logout, a replaced session).
    if (!IsLoggedIn()) return;
    (void)dispatchEvent(events::Connected{});
    replaceSocketWait();
  });
}

void ClientCore::handleConnectFailure(const Context& ctx, const Node& node) {
  handleConnectFailureReason(ctx, node, static_cast<ConnectFailureReason>(node.AttrGetter().Int("reason")));
}

void ClientCore::refreshTokenBeforeReconnect(const Context& ctx) {
  auto refreshing = std::make_shared<base::Event>();
  {
    base::WriterLock lk(socketLock_);
    tokenRefresh_ = refreshing;
  }
  if (Error err = RefreshCAT(ctx)) {
    log_->Errorf("Failed to refresh CAT: {}", err);
    forceAutoReconnect_.store(false);
    expectedDisconnect_.Set();
    auto ev = std::make_shared<events::CATRefreshError>();
    ev->Error = err;
    dispatchEventAsync(std::move(ev));
  }
  {
    base::WriterLock lk(socketLock_);
    if (tokenRefresh_ == refreshing) tokenRefresh_ = nullptr;
  }
  refreshing->Set();
}

void ClientCore::handleConnectFailureReason(const Context& ctx, const Node& node, ConnectFailureReason reason) {
  auto ag = node.AttrGetter();
  const std::string message = ag.OptionalString("message");
  bool transient = false;
  if (IsCATFailure(reason)) {
    transient = true;
  } else if (reason == ConnectFailureReason::InternalServerError ||
             reason == ConnectFailureReason::ServiceUnavailable) {
    transient = true;
  } else {
    // The service closes the stream after a failure; for a final one that close must neither be
    // reported as a loss nor reconnect.
    forceAutoReconnect_.store(false);
    expectedDisconnect_.Set();
  }

  if (reason == ConnectFailureReason::MainDeviceGone) {
    log_->Debugf("Message for 403 connect failure: {} / {}", ag.OptionalString("logout_message_header"),
                ag.OptionalString("logout_message_subtext"));
  }

  if (events::IsLoggedOut(reason)) {
    log_->Infof("Got {} connect failure, sending LoggedOut event and deleting session", events::String(reason));
    auto ev = std::make_shared<events::LoggedOut>();
    ev->OnConnect = true;
    ev->Reason = reason;
    dispatchEventAsync(std::move(ev));
    if (Error err = store_->Delete(ctx)) {
      log_->Warnf("Failed to delete store after {} failure: {}", static_cast<int>(reason), err);
    }
  } else if (reason == ConnectFailureReason::TempBanned) {
    log_->Warnf("Temporary ban connect failure: {}", node.XMLString());
    auto ev = std::make_shared<events::TemporaryBan>();
    ev->Code = static_cast<events::TempBanReason>(ag.Int("code"));
    ev->Expire = std::chrono::seconds(ag.Int("expire"));
    dispatchEventAsync(std::move(ev));
  } else if (reason == ConnectFailureReason::ClientOutdated) {
    log_->Errorf("Client outdated (405) connect failure (client version: {})", store::GetWAVersion().String());
    dispatchEventAsync(std::make_shared<events::ClientOutdated>());
  } else if (IsCATFailure(reason) && RefreshCAT) {
    log_->Infof("Got {}/{} connect failure, refreshing CAT before reconnecting...", static_cast<int>(reason), message);
    refreshTokenBeforeReconnect(ctx);
  } else if (transient) {
    log_->Warnf("Got {}/{} connect failure, assuming automatic reconnect will handle it", static_cast<int>(reason),
               message);
  } else {
    log_->Warnf("Unknown connect failure: {}", node.XMLString());
    auto ev = std::make_shared<events::ConnectFailure>();
    ev->Reason = reason;
    ev->Message = message;
    ev->Raw = node;
    dispatchEventAsync(std::move(ev));
  }
}

void ClientCore::handleStreamError(const Context& ctx, const Node& node) {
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
      log_->Infof("Got 515 code, but login autoreconnect is disabled, not reconnecting");
      (void)dispatchEvent(events::ManualLoginReconnect{});
      return;
    }
    log_->Infof("Got 515 code, reconnecting...");
    goBackground("reconnect-515", [this] {
      Disconnect();
      if (Error err = ConnectContext(BackgroundEventCtx))
        log_->Errorf("Failed to reconnect after 515 code: {}", err);
    });
  } else if (code == "401" && conflictType == "device_removed") {
    forceAutoReconnect_.store(false);
    expectedDisconnect_.Set();
    log_->Infof("Got device removed stream error, sending LoggedOut event and deleting session");
    auto ev = std::make_shared<events::LoggedOut>();
    ev->OnConnect = false;
    ev->Reason = ConnectFailureReason::LoggedOut;
    dispatchEventAsync(std::move(ev));
    if (Error err = store_->Delete(ctx)) log_->Warnf("Failed to delete store after device_removed error: {}", err);
  } else if (conflictType == "replaced") {
    forceAutoReconnect_.store(false);
    expectedDisconnect_.Set();
    log_->Infof("Got replaced stream error, sending StreamReplaced event");
    dispatchEventAsync(std::make_shared<events::StreamReplaced>());
  } else if (code == "503") {
    log_->Warnf("Got 503 stream error, assuming automatic reconnect will handle it");
  } else if ((code == events::NumberString(ConnectFailureReason::CATInvalid) ||
              code == events::NumberString(ConnectFailureReason::CATExpired)) &&
             RefreshCAT) {
    log_->Infof("Got {} stream error, refreshing CAT before reconnecting...", code);
    refreshTokenBeforeReconnect(ctx);
  } else {
    log_->Errorf("Unknown stream error: {}", node.XMLString());
    auto ev = std::make_shared<events::StreamError>();
    ev->Code = code;
    ev->Raw = node;
    dispatchEventAsync(std::move(ev));
  }
}

void ClientCore::handleIB(const Context& ctx, const Node& node) {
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

Error ClientCore::SetPassive(const Context& ctx, bool passive) {
  infoQuery q;
  q.Namespace = "passive";
  q.Type = "set";
  q.To = types::ServerJID;
  q.Content = binary::MakeNodes(Node(passive ? "passive" : "active"));
  auto resp = sendIQ(ctx, std::move(q));
  if (!resp.ok()) return resp.error();
  return nullptr;
}

void StoreLIDPNMapping(Core& core, const Context& ctx, const JID& first, const JID& second) {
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
  if (Error err = core.Store().LIDs.Load()->PutLIDMapping(ctx, lid, pn)) {
    core.Log()->Errorf("Failed to store LID-PN mapping for {} -> {}: {}", lid, pn, err);
  }
}

}  // namespace orvane::core
