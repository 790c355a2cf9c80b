// TEMPORARY: the product's backend until the SQL device store and the client are wired in. It
// keeps no device: the device is never paired, the client never connects, and everything that
// would need a session answers as an unpaired device does. Replace this file with the binding to
// the real container and client; nothing else in the sidecar has to change.
#include "dovrel/plugins/whatsapp/sidecar/session_backend.hpp"

namespace dovrel::plugins::whatsapp::sidecar {

namespace {

const Error ErrNotLoggedIn = orvane::base::NewError("whatsapp: not logged in");

class UnpairedDevice : public SessionDevice {
 public:
  bool HasID() const override { return false; }
  std::string OwnAddress() const override { return ""; }
  std::string PushName() const override { return ""; }
  Error Delete(const Context&) override { return nullptr; }
};

class UnpairedClient : public SessionClient {
 public:
  Error Connect() override { return ErrNotLoggedIn; }
  bool IsConnected() const override { return false; }
  bool IsLoggedIn() const override { return false; }
  void Disconnect() override {}
  Error Logout(const Context&) override { return ErrNotLoggedIn; }
  void AddEventHandler(std::function<void(const SessionEvent&)>) override {}
};

class UnpairedStore : public SessionStore {
 public:
  explicit UnpairedStore(std::shared_ptr<orvane::sqldb::DB> db) : db_(std::move(db)) {}
  Error Upgrade(const Context& ctx) override {
    // Touch the file so that an unusable state directory fails here, as the real upgrade would.
    auto r = db_->Exec(ctx, "PRAGMA user_version");
    return r.error();
  }
  Result<std::shared_ptr<SessionDevice>> GetFirstDevice(const Context&) override {
    return std::shared_ptr<SessionDevice>(std::make_shared<UnpairedDevice>());
  }
  Error Close() override {
    db_->Close();
    return nullptr;
  }

 private:
  std::shared_ptr<orvane::sqldb::DB> db_;
};

}  // namespace

SessionBackend DefaultSessionBackend() {
  SessionBackend b;
  b.NewStore = [](std::shared_ptr<orvane::sqldb::DB> db,
                  orvane::log::LoggerPtr) -> Result<std::unique_ptr<SessionStore>> {
    return std::unique_ptr<SessionStore>(std::make_unique<UnpairedStore>(std::move(db)));
  };
  b.NewClient = [](std::shared_ptr<SessionDevice>, orvane::log::LoggerPtr) -> std::unique_ptr<SessionClient> {
    return std::make_unique<UnpairedClient>();
  };
  return b;
}

}  // namespace dovrel::plugins::whatsapp::sidecar
