#include "orvane/client.hpp"

#include "orvane/appstatesync/appstatesync.hpp"
#include "orvane/calls/calls.hpp"
#include "orvane/core/clientcore.hpp"
#include "orvane/core/errors.hpp"
#include "orvane/directory/privacytoken.hpp"
#include "orvane/directory/usync.hpp"
#include "orvane/groups/group.hpp"
#include "orvane/messaging/receipts/receipt.hpp"
#include "orvane/messaging/receive/receive.hpp"
#include "orvane/notifications/notifications.hpp"
#include "orvane/pairing/pairing.hpp"
#include "orvane/prekeys/prekeys.hpp"
#include "orvane/protocol/protocol.hpp"

namespace orvane {

// The core and the components, each built on the core and on the few components it calls.
namespace {

// A "server_sync" notification names collections that changed on another device: their new
// patches are fetched as any sync does.
class ServerSyncFetcher final : public notifications::AppStateFetcher {
 public:
  explicit ServerSyncFetcher(appstatesync::AppStateSync& sync) : sync_(sync) {}
  base::Error FetchAppState(const base::Context& ctx, const std::string& name) override {
    return sync_.FetchAppState(ctx, name, false, false);
  }

 private:
  appstatesync::AppStateSync& sync_;
};

}  // namespace

struct Client::Parts {
  Parts(std::shared_ptr<store::Device> device, log::LoggerPtr log, core::ServiceSettings settings)
      : core(std::make_unique<core::ClientCore>(std::move(device), std::move(log), std::move(settings))),
        prekeys(*core),
        tokens(*core),
        users(*core, tokens),
        groups(*core),
        media(*core),
        pairing(*core),
        sessions(*core),
        sender(*core, sessions, prekeys, users, tokens, groups),
        receipts(*core, sessions, sender, prekeys, groups),
        receiver(*core, sessions, receipts),
        appState(*core, media, sender),
        protocol(*core, media, receipts, appState),
        serverSync(appState),
        notifications(*core, receipts, sessions, sender, prekeys, users, tokens, groups, media, pairing),
        calls(*core, receipts) {
    receiver.SetProtocolMessageHandler(&protocol);
    notifications.SetAppStateFetcher(&serverSync);
  }

  // The core's threads run the components' handlers: they are joined, by destroying the core,
  // before the components go.
  ~Parts() { core.reset(); }

  std::unique_ptr<core::ClientCore> core;
  prekeys::PreKeys prekeys;
  directory::PrivacyTokens tokens;
  directory::Users users;
  groups::Groups groups;
  media::Media media;
  pairing::Pairing pairing;
  messaging::Sessions sessions;
  messaging::Sender sender;
  messaging::Receipts receipts;
  messaging::Receiver receiver;
  appstatesync::AppStateSync appState;
  protocol::ProtocolMessages protocol;
  ServerSyncFetcher serverSync;
  notifications::Notifications notifications;
  calls::Calls calls;
};

Client::Client(std::shared_ptr<store::Device> deviceStore, log::LoggerPtr log, core::ServiceSettings settings)
    : parts_(std::make_unique<Parts>(std::move(deviceStore), std::move(log), std::move(settings))),
      InitialAutoReconnect(parts_->core->InitialAutoReconnect),
      EnableDecryptedEventBuffer(parts_->receiver.EnableDecryptedEventBuffer),
      EmitAppStateEventsOnFullSync(parts_->appState.EmitAppStateEventsOnFullSync),
      ManualHistorySyncDownload(parts_->protocol.ManualHistorySyncDownload) {}

Client::~Client() { parts_.reset(); }

base::Error Client::Connect() { return parts_->core->Connect(); }
base::Error Client::ConnectContext(const base::Context& ctx) { return parts_->core->ConnectContext(ctx); }
void Client::Disconnect() { parts_->core->Disconnect(); }
bool Client::IsConnected() const { return parts_->core->IsConnected(); }
bool Client::IsLoggedIn() const { return parts_->core->IsLoggedIn(); }
bool Client::WaitForConnection(std::chrono::nanoseconds timeout) { return parts_->core->WaitForConnection(timeout); }
base::Error Client::Logout(const base::Context& ctx) { return parts_->core->Logout(ctx); }
bool Client::Close(std::chrono::nanoseconds grace) { return parts_->core->Close(grace); }

uint32_t Client::AddEventHandler(core::EventHandler handler) {
  return parts_->core->AddEventHandler(std::move(handler));
}
uint32_t Client::AddEventHandlerWithSuccessStatus(core::EventHandlerWithSuccessStatus handler) {
  return parts_->core->AddEventHandlerWithSuccessStatus(std::move(handler));
}
bool Client::RemoveEventHandler(uint32_t id) { return parts_->core->RemoveEventHandler(id); }

base::Result<messaging::SendResponse> Client::SendMessage(const base::Context& ctx, const types::JID& to,
                                                          const WAWebProtobufsE2E::Message& message,
                                                          const std::vector<messaging::SendRequestExtra>& extra) {
  return parts_->sender.SendMessage(ctx, to, message, extra);
}
WAWebProtobufsE2E::Message Client::BuildReaction(const types::JID& chat, const types::JID& sender,
                                                 const std::string& id, const std::string& reaction) const {
  return parts_->sender.BuildReaction(chat, sender, id, reaction);
}
WAWebProtobufsE2E::Message Client::BuildRevoke(const types::JID& chat, const types::JID& sender,
                                               const std::string& id) const {
  return parts_->sender.BuildRevoke(chat, sender, id);
}

base::Error Client::FetchAppState(const base::Context& ctx, std::string_view name, bool fullSync,
                                  bool onlyIfNotSynced) {
  return parts_->appState.FetchAppState(ctx, name, fullSync, onlyIfNotSynced);
}

void Client::SetMaxBlobSize(uint64_t bytes) {
  parts_->appState.MaxBlobSize = bytes;
  parts_->protocol.MaxBlobSize = bytes;
}

void Client::SetScratchDir(const std::filesystem::path& dir) { parts_->media.MediaTempDir = dir; }

base::Result<types::GroupInfo> Client::GetGroupInfo(const base::Context& ctx, const types::JID& jid) {
  return parts_->groups.GetGroupInfo(ctx, jid);
}

base::Result<media::UploadResponse> Client::UploadFile(const base::Context& ctx, const std::filesystem::path& file,
                                                       const media::MediaType& mediaType) {
  return parts_->media.UploadFile(ctx, file, mediaType);
}
base::Result<uint64_t> Client::DownloadToFile(const base::Context& ctx, const google::protobuf::Message& message,
                                              const std::filesystem::path& dest) {
  return parts_->media.DownloadToFile(ctx, message, dest);
}

base::Result<pairing::QRChannel> GetQRChannel(Client* cli, const base::Context& ctx) {
  if (cli == nullptr) return core::ErrClientIsNil;
  return pairing::GetQRChannel(cli->parts_->core.get(), ctx);
}

std::unique_ptr<Client> NewClient(std::shared_ptr<store::Device> deviceStore, log::LoggerPtr log) {
  return std::make_unique<Client>(std::move(deviceStore), std::move(log));
}

}  // namespace orvane
