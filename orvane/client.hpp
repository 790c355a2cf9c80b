// Client: the one object through which the program uses the WhatsApp connection. It builds the
// core (core/clientcore.hpp), which owns the connection and the dispatch, and runs the client's
// features on it.
//
// Threads: every public method is safe from any thread, including the client's own handlers
// and event handlers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "orvane/binary/node.hpp"
#include "orvane/core/clientcore.hpp"
#include "orvane/core/errors.hpp"
#include "orvane/media/media.hpp"
#include "orvane/messaging/msginfo.hpp"
#include "orvane/pairing/pairing.hpp"
#include "orvane/pairing/qrchan.hpp"
#include "orvane/directory/privacytoken.hpp"
#include "orvane/directory/usync.hpp"
#include "orvane/groups/group.hpp"
#include "orvane/prekeys/prekeys.hpp"
#include "orvane/messaging/receipts/receipt.hpp"
#include "orvane/messaging/receive/receive.hpp"
#include "orvane/messaging/send/send.hpp"
#include "orvane/store/device.hpp"
#include "orvane/types/events/events.hpp"
#include "orvane/types/events/group.hpp"
#include "orvane/types/events/message.hpp"
#include "orvane/types/group.hpp"
#include "orvane/types/message.hpp"
#include "orvane/types/user.hpp"
#include "orvane/types/jid.hpp"
#include "orvane/util/base/context.hpp"
#include "orvane/util/base/event.hpp"
#include "orvane/util/log/log.hpp"

namespace orvane {

using namespace core;
using namespace prekeys;
using namespace directory;
using namespace groups;
using namespace media;
using namespace messaging;
using base::Context;
using base::Error;
using base::Result;
using binary::Node;
using types::JID;

class Client {
 public:
  // Uses a logger that discards everything when log is null.
  Client(std::shared_ptr<store::Device> deviceStore, log::LoggerPtr log, ServiceSettings settings = {});
  // Closes the core, then frees the rest.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

 public:
  std::unique_ptr<core::ClientCore> core_;  // first: the settings below refer to it
  prekeys::PreKeys prekeys_{*core_};
  directory::PrivacyTokens tokens_{*core_};
  directory::Users users_{*core_, tokens_};
  groups::Groups groups_{*core_};
  media::Media media_{*core_};
  pairing::Pairing pairing_{*core_};
  messaging::Sessions sessions_{*core_};
  messaging::Sender sender_{*core_, sessions_, prekeys_, users_, tokens_, groups_};
  messaging::Receipts receipts_{*core_, sessions_, sender_, prekeys_, groups_};
  messaging::Receiver receiver_{*core_, sessions_, receipts_};

 public:
  // --- Settings: plain fields with fixed defaults, set before the first Connect. ---
  const std::shared_ptr<store::Device> Store;
  const log::LoggerPtr Log;
  const ServiceSettings& Settings;
  std::atomic<bool>& EnableAutoReconnect;
  std::atomic<bool>& InitialAutoReconnect;
  std::atomic<bool>& DisableLoginAutoReconnect;
  std::atomic<int>& AutoReconnectErrors;
  std::string& UserAgent;
  std::optional<core::MessengerConfig>& MessengerConfig;
  std::function<Error(const Context&)>& RefreshCAT;
  Context& BackgroundEventCtx;
  // Where waits and periods take their time from; tests drive a FakeTime.
  base::TimeSource*& Time;
  // Set when the coming close is wanted; suppresses the Disconnected event and reconnects.
  base::Event& expectedDisconnect;
  // Set after each successful pre-key upload.
  base::Event& PreKeysUploaded;

  core::ClientCore& Core() { return *core_; }

  // --- The core's ---
  events::Time LastSuccessfulConnect() const { return core_->LastSuccessfulConnect(); }
  Error Connect() { return core_->Connect(); }
  Error ConnectContext(const Context& ctx) { return core_->ConnectContext(ctx); }
  void Disconnect() { core_->Disconnect(); }
  bool IsConnected() const { return core_->IsConnected(); }
  bool IsLoggedIn() const { return core_->IsLoggedIn(); }
  bool WaitForConnection(std::chrono::nanoseconds timeout) { return core_->WaitForConnection(timeout); }
  Error Logout(const Context& ctx) { return core_->Logout(ctx); }
  bool Close(std::chrono::nanoseconds grace = std::chrono::seconds(5)) { return core_->Close(grace); }
  uint32_t AddEventHandler(EventHandler handler) { return core_->AddEventHandler(std::move(handler)); }
  uint32_t AddEventHandlerWithSuccessStatus(EventHandlerWithSuccessStatus handler) {
    return core_->AddEventHandlerWithSuccessStatus(std::move(handler));
  }
  bool RemoveEventHandler(uint32_t id) { return core_->RemoveEventHandler(id); }
  bool dispatchEvent(const events::Event& ev) { return core_->dispatchEvent(ev); }
  void dispatchEventAsync(std::shared_ptr<const events::Event> ev) { core_->dispatchEventAsync(std::move(ev)); }
  Error sendNode(const Context& ctx, const Node& node) { return core_->sendNode(ctx, node); }
  Result<std::string> sendNodeAndGetData(const Context& ctx, const Node& node) {
    return core_->sendNodeAndGetData(ctx, node);
  }
  std::string generateRequestID() { return core_->generateRequestID(); }
  Result<Node> sendIQ(const Context& ctx, infoQuery query) { return core_->sendIQ(ctx, std::move(query)); }
  waiterPtr waitResponse(const std::string& id) { return core_->waitResponse(id); }
  void cancelResponse(const std::string& id, const waiterPtr& ch) { core_->cancelResponse(id, ch); }
  Result<Node> retryFrame(const Context& ctx, const std::string& reqType, const std::string& id,
                          const std::string& data, const Node& origResp, std::chrono::nanoseconds timeout) {
    return core_->retryFrame(ctx, reqType, id, data, origResp, timeout);
  }
  void sendUnifiedSession() { core_->sendUnifiedSession(); }
  std::chrono::nanoseconds ServerTimeOffset() const { return core_->ServerTimeOffset(); }
  Error SetPassive(const Context& ctx, bool passive) { return core_->SetPassive(ctx, passive); }
  void StoreLIDPNMapping(const Context& ctx, const JID& first, const JID& second) {
    core::StoreLIDPNMapping(*core_, ctx, first, second);
  }
  bool goBackground(std::string name, std::function<void()> fn) {
    return core_->goBackground(std::move(name), std::move(fn));
  }
  bool goPool(std::function<void()> fn) { return core_->goPool(std::move(fn)); }
  bool IsPaired() const { return core_->IsPaired(); }
  void SetPaired(bool v) { core_->SetPaired(v); }
  void SetNodeHandler(const std::string& tag, NodeHandler handler) { core_->SetNodeHandler(tag, std::move(handler)); }

  // The group's metadata from the server; refreshes the group cache.
  Result<types::GroupInfo> GetGroupInfo(const Context& ctx, const JID& jid) { return groups_.GetGroupInfo(ctx, jid); }

  // Encrypts a local file and uploads the blob (media::Media::UploadFile).
  Result<UploadResponse> UploadFile(const Context& ctx, const std::filesystem::path& file,
                                    const MediaType& mediaType) {
    return media_.UploadFile(ctx, file, mediaType);
  }
  // Downloads, checks and decrypts a message's blob into dest (media::Media::DownloadToFile).
  Result<uint64_t> DownloadToFile(const Context& ctx, const google::protobuf::Message& message,
                                  const std::filesystem::path& dest) {
    return media_.DownloadToFile(ctx, message, dest);
  }

  // Sends and waits for the acknowledgement (messaging::Sender::SendMessage).
  Result<SendResponse> SendMessage(const Context& ctx, const JID& to, const WAWebProtobufsE2E::Message& message,
                                   const std::vector<SendRequestExtra>& extra = {}) {
    return sender_.SendMessage(ctx, to, message, extra);
  }
  WAWebProtobufsE2E::Message BuildReaction(const JID& chat, const JID& sender, const std::string& id,
                                           const std::string& reaction) const {
    return sender_.BuildReaction(chat, sender, id, reaction);
  }
  WAWebProtobufsE2E::Message BuildRevoke(const JID& chat, const JID& sender, const std::string& id) const {
    return sender_.BuildRevoke(chat, sender, id);
  }

  // The receipts component's (messaging::Receipts::SynchronousAck).
  std::atomic<bool>& SynchronousAck;
  // The receiver's (messaging::Receiver::EnableDecryptedEventBuffer).
  std::atomic<bool>& EnableDecryptedEventBuffer;
};

// Opens a QR channel on cli (pairing::GetQRChannel); ErrClientIsNil for a null cli.
Result<pairing::QRChannel> GetQRChannel(Client* cli, const Context& ctx);

// A client on the device store with the default settings (the real service).
std::unique_ptr<Client> NewClient(std::shared_ptr<store::Device> deviceStore, log::LoggerPtr log);

}  // namespace orvane
