#include "orvane/store/device.hpp"

namespace orvane::store {

Error Device::Save(const Context& ctx) {
  std::lock_guard<std::mutex> g(lifecycle_mu_);
  if (Deleted.Load()) return ErrDeviceDeleted;
  auto container = Container.Load();
  if (!container) return base::NewError("device has no container");
  return container->PutDevice(ctx, *this);
}

Error Device::Delete(const Context& ctx) {
  std::lock_guard<std::mutex> g(lifecycle_mu_);
  if (Deleted.Load()) return nullptr;
  auto container = Container.Load();
  if (!container) return base::NewError("device has no container");
  ORV_CHECK(container->DeleteDevice(ctx, *this));
  ID.Store(std::nullopt);
  LID.Store(types::JID{});
  Deleted.Store(true);
  SetAllStores(std::make_shared<NoopStore>(ErrDeviceDeleted));
  return nullptr;
}

types::JID Device::GetJID() const {
  auto id = ID.Load();
  return id ? *id : types::JID{};
}

Result<types::JID> Device::GetAltJID(const Context& ctx, const types::JID& jid) {
  auto lids = LIDs.Load();
  if (!lids) return types::JID{};
  if (jid.Server == types::PhoneNumberServer) return lids->GetLIDForPN(ctx, jid);
  if (jid.Server == types::LIDServer) return lids->GetPNForLID(ctx, jid);
  return types::JID{};
}

void Device::SetAllStores(const std::shared_ptr<AllSessionSpecificStores>& s) {
  Identities.Store(s);
  Sessions.Store(s);
  PreKeys.Store(s);
  SenderKeys.Store(s);
  AppStateKeys.Store(s);
  AppState.Store(s);
  Contacts.Store(s);
  ChatSettings.Store(s);
  MsgSecrets.Store(s);
  PrivacyTokens.Store(s);
  NCTSalt.Store(s);
  EventBuffer.Store(s);
}

}  // namespace orvane::store
