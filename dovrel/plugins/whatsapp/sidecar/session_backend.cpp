// The product's binding of the session seam: the SQL device store on the shared database handle,
// and the WhatsApp client of the loaded device.
#include "dovrel/plugins/whatsapp/sidecar/session_backend.hpp"

#include <optional>

#include "orvane/client.hpp"
#include "orvane/store/device.hpp"
#include "orvane/store/sqlstore/container.hpp"
#include "orvane/types/events/group.hpp"
#include "orvane/types/events/message.hpp"

namespace dovrel::plugins::whatsapp::sidecar {

namespace {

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
  bool Deleted() const override { return device_->Deleted.Load(); }
  Result<orvane::store::ContactInfo> GetContact(const Context& ctx, const JID& jid) override {
    auto contacts = device_->Contacts.Load();
    if (!contacts) return orvane::base::NewError("the device keeps no contacts");
    return contacts->GetContact(ctx, jid.ToNonAD());
  }
  std::optional<JID> PhoneNumberOf(const Context& ctx, const JID& lid) override {
    if (lid.Server != orvane::types::LIDServer) return std::nullopt;
    auto lids = device_->LIDs.Load();
    if (!lids) return std::nullopt;
    auto pn = lids->GetPNForLID(ctx, lid.ToNonAD());
    if (!pn.ok() || pn->IsEmpty()) return std::nullopt;
    return pn->ToNonAD();
  }
  const std::shared_ptr<orvane::store::Device>& Device() const { return device_; }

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
  std::shared_ptr<SessionDevice> NewDevice() override { return std::make_shared<StoreDevice>(container_->NewDevice()); }
  Error Close() override {
    container_->Close();
    return nullptr;
  }

 private:
  const std::shared_ptr<orvane::store::sqlstore::Container> container_;
};

// The product's client, seen through the seam.
class WhatsAppClient : public SessionClient {
 public:
  WhatsAppClient(std::shared_ptr<orvane::store::Device> device, orvane::log::LoggerPtr logger,
                 orvane::core::ServiceSettings settings, const std::string& scratchDir)
      : client_(std::make_unique<orvane::Client>(std::move(device), std::move(logger), std::move(settings))) {
    if (!scratchDir.empty()) client_->SetScratchDir(scratchDir);
    // The sidecar starts unattended, often before the network is up: a first connect that fails
    // for a passing reason goes on in the background instead of leaving the device offline.
    client_->InitialAutoReconnect = true;
    // A message is acknowledged only once the sidecar kept it; one delivered again after a crash or
    // a failed handler must then be readable again although its keys were used up.
    client_->EnableDecryptedEventBuffer = true;
  }
  ~WhatsAppClient() override { client_->Close(); }

  Error Connect() override { return client_->Connect(); }
  bool IsConnected() const override { return client_->IsConnected(); }
  bool IsLoggedIn() const override { return client_->IsLoggedIn(); }
  void Disconnect() override { client_->Disconnect(); }
  Error Close(const Context& ctx) override {
    if (client_->Close(ctx.Remaining().value_or(std::chrono::seconds(5)))) return nullptr;
    return orvane::base::NewError("whatsapp: the client's threads did not all end in time");
  }
  Error Logout(const Context& ctx) override { return client_->Logout(ctx); }
  Result<orvane::pairing::QRChannel> GetQRChannel(const Context& ctx) override {
    return orvane::GetQRChannel(client_.get(), ctx);
  }
  Result<SentMessage> SendMessage(const Context& ctx, const JID& to,
                                  const WAWebProtobufsE2E::Message& message) override {
    ORV_TRY(auto resp, client_->SendMessage(ctx, to, message));
    return SentMessage{resp.ID, resp.Timestamp};
  }
  WAWebProtobufsE2E::Message BuildReaction(const JID& chat, const JID& sender, const std::string& id,
                                           const std::string& reaction) override {
    return client_->BuildReaction(chat, sender, id, reaction);
  }
  WAWebProtobufsE2E::Message BuildRevoke(const JID& chat, const JID& sender, const std::string& id) override {
    return client_->BuildRevoke(chat, sender, id);
  }
  Result<uint64_t> DownloadToFile(const Context& ctx, const google::protobuf::Message& part,
                                  const std::filesystem::path& dest) override {
    return client_->DownloadToFile(ctx, part, dest);
  }
  Result<orvane::media::UploadResponse> UploadFile(const Context& ctx, const std::filesystem::path& file,
                                            const orvane::media::MediaType& mediaType) override {
    return client_->UploadFile(ctx, file, mediaType);
  }
  Result<std::string> GroupName(const Context& ctx, const JID& group) override {
    ORV_TRY(auto info, client_->GetGroupInfo(ctx, group));
    return info.GroupName.Name;
  }
  void AddEventHandler(std::function<bool(const SessionEvent&)> handler) override {
    client_->AddEventHandlerWithSuccessStatus([handler = std::move(handler)](const orvane::events::Event& ev) {
      if (auto se = ToSessionEvent(ev)) return handler(*se);
      return true;
    });
  }

 private:
  static std::optional<SessionEvent> ToSessionEvent(const orvane::events::Event& ev) {
    namespace events = orvane::events;
    if (events::As<events::Connected>(ev)) return sessionevents::Connected{};
    if (events::As<events::LoggedOut>(ev)) return sessionevents::LoggedOut{};
    if (events::As<events::Disconnected>(ev)) return sessionevents::Disconnected{};
    if (events::As<events::MessageBatchBegin>(ev)) return sessionevents::MessageBatchBegin{};
    if (events::As<events::MessageBatchEnd>(ev)) return sessionevents::MessageBatchEnd{};
    if (events::As<events::StreamReplaced>(ev)) return sessionevents::StreamReplaced{};
    if (events::As<events::PushNameSetting>(ev)) return sessionevents::PushNameSetting{};
    if (const auto* ps = events::As<events::PairSuccess>(ev)) return sessionevents::PairSuccess{ps->ID.ToNonAD().String()};
    if (const auto* m = events::As<events::Message>(ev)) {
      return sessionevents::Message{m->Info.ID,       m->Info.Chat,     m->Info.Sender,    m->Info.IsFromMe,
                                    m->Info.IsGroup, m->Info.PushName, m->Info.Timestamp, m->Message};
    }
    if (const auto* jg = events::As<events::JoinedGroup>(ev)) {
      return sessionevents::GroupNamed{jg->GroupInfo.JID.String(), jg->GroupInfo.GroupName.Name};
    }
    if (const auto* gi = events::As<events::GroupInfo>(ev); gi && gi->Name) {
      return sessionevents::GroupNamed{gi->JID.String(), gi->Name->Name};
    }
    return std::nullopt;
  }

  const std::unique_ptr<orvane::Client> client_;
};

}  // namespace

SessionBackend DefaultSessionBackend(orvane::core::ServiceSettings settings, std::string scratchDir) {
  SessionBackend b;
  b.NewStore = [](std::shared_ptr<orvane::sqldb::DB> db,
                  orvane::log::LoggerPtr logger) -> Result<std::unique_ptr<SessionStore>> {
    ORV_TRY(auto container, orvane::store::sqlstore::Container::NewWithDB(std::move(db), "sqlite", std::move(logger)));
    return std::unique_ptr<SessionStore>(std::make_unique<SQLSessionStore>(std::move(container)));
  };
  b.NewClient = [settings = std::move(settings), scratchDir = std::move(scratchDir)](
                    std::shared_ptr<SessionDevice> device,
                    orvane::log::LoggerPtr logger) -> std::unique_ptr<SessionClient> {
    auto stored = std::dynamic_pointer_cast<StoreDevice>(device);
    return std::make_unique<WhatsAppClient>(
        stored ? stored->Device() : std::make_shared<orvane::store::Device>(), std::move(logger), settings,
        scratchDir);
  };
  return b;
}

}  // namespace dovrel::plugins::whatsapp::sidecar
