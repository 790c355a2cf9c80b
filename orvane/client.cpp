#include "orvane/client.hpp"

namespace orvane {

Client::Client(std::shared_ptr<store::Device> deviceStore, log::LoggerPtr log, ServiceSettings settings)
    : core_(std::make_unique<core::ClientCore>(deviceStore, log, std::move(settings))),
      Store(std::move(deviceStore)),
      Log(core_->Log()),
      Settings(core_->Service()),
      EnableAutoReconnect(core_->EnableAutoReconnect),
      InitialAutoReconnect(core_->InitialAutoReconnect),
      DisableLoginAutoReconnect(core_->DisableLoginAutoReconnect),
      AutoReconnectErrors(core_->AutoReconnectErrors),
      UserAgent(core_->UserAgent),
      MessengerConfig(core_->MessengerConfig),
      RefreshCAT(core_->RefreshCAT),
      BackgroundEventCtx(core_->BackgroundEventCtx),
      Time(core_->Time),
      expectedDisconnect(core_->ExpectedDisconnect()),
      PreKeysUploaded(prekeys_.PreKeysUploaded),
      SynchronousAck(receipts_.SynchronousAck),
      EnableDecryptedEventBuffer(receiver_.EnableDecryptedEventBuffer) {
}

Client::~Client() {
  // The core's threads run the handlers above: they end before what the handlers use is freed.
  core_.reset();
}

Result<pairing::QRChannel> GetQRChannel(Client* cli, const Context& ctx) {
  if (cli == nullptr) return ErrClientIsNil;
  return pairing::GetQRChannel(&cli->Core(), ctx);
}

std::unique_ptr<Client> NewClient(std::shared_ptr<store::Device> deviceStore, log::LoggerPtr log) {
  return std::make_unique<Client>(std::move(deviceStore), std::move(log));
}

}  // namespace orvane
