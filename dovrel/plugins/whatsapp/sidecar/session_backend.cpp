// The product's binding of the session seam: the SQL device store on the shared database handle,
// and the WhatsApp client of the loaded device.
#include "dovrel/plugins/whatsapp/sidecar/session_backend.hpp"

#include "orvane/store/device.hpp"
#include "orvane/store/sqlstore/container.hpp"

namespace dovrel::plugins::whatsapp::sidecar {

namespace {

const Error ErrNotLoggedIn = orvane::base::NewError("whatsapp: not logged in");

class StoreDevice : public SessionDevice {
 public:
  explicit StoreDevice(std::shared_ptr<orvane::store::Device> device) : device_(std::move(device)) {}
  bool HasID() const override { return device_->ID.Load().has_value(); }
  std::string OwnAddress() const override {
    auto id = device_->ID.Load();
    return id ? id->ToNonAD().String() : std::string();
  }
  std::string PushName() const override { return device_->PushName.Load(); }
  Error Delete(const Context& ctx) override { return device_->Delete(ctx); }

 private:
  const std::shared_ptr<orvane::store::Device> device_;
};

class SQLSessionStore : public SessionStore {
 public:
  explicit SQLSessionStore(std::shared_ptr<orvane::store::sqlstore::Container> c) : container_(std::move(c)) {}
  Error Upgrade(const Context& ctx) override { return container_->Upgrade(ctx); }
  Result<std::shared_ptr<SessionDevice>> GetFirstDevice(const Context& ctx) override {
    ORV_TRY(auto device, container_->GetFirstDevice(ctx));
    return std::shared_ptr<SessionDevice>(std::make_shared<StoreDevice>(std::move(device)));
  }
  Error Close() override {
    container_->Close();
    return nullptr;
  }

 private:
  const std::shared_ptr<orvane::store::sqlstore::Container> container_;
};

// TEMPORARY until the client core lands: a client that never connects, so a paired device
// answers as an unconnected one and logout still deletes the local session.
class OfflineClient : public SessionClient {
 public:
  Error Connect() override { return ErrNotLoggedIn; }
  bool IsConnected() const override { return false; }
  bool IsLoggedIn() const override { return false; }
  void Disconnect() override {}
  Error Close(const Context&) override { return nullptr; }
  Error Logout(const Context&) override { return ErrNotLoggedIn; }
  void AddEventHandler(std::function<void(const SessionEvent&)>) override {}
};

}  // namespace

SessionBackend DefaultSessionBackend(orvane::ServiceSettings settings) {
  SessionBackend b;
  b.NewStore = [](std::shared_ptr<orvane::sqldb::DB> db,
                  orvane::log::LoggerPtr logger) -> Result<std::unique_ptr<SessionStore>> {
    ORV_TRY(auto container, orvane::store::sqlstore::Container::NewWithDB(std::move(db), "sqlite", std::move(logger)));
    return std::unique_ptr<SessionStore>(std::make_unique<SQLSessionStore>(std::move(container)));
  };
  // The client core will dial settings.ChatURL and check the chain against settings.RootKey.
  b.NewClient = [settings = std::move(settings)](std::shared_ptr<SessionDevice>,
                                                 orvane::log::LoggerPtr) -> std::unique_ptr<SessionClient> {
    return std::make_unique<OfflineClient>();
  };
  return b;
}

}  // namespace dovrel::plugins::whatsapp::sidecar
