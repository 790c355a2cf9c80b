// Client: the one object a program uses for the WhatsApp connection. It builds the client core
// (core/clientcore.hpp), which owns the connection and the dispatch, and the feature components
// on it (pairing, pre-keys, directory, groups, messaging, media), wires them together and offers
// the calls a program needs. doc/architecture.md shows the parts and which way they call.
//
// Threads: every method is safe from any thread, including the client's own event handlers
// (Disconnect from a handler never joins the thread it runs on).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/core/core.hpp"
#include "orvane/core/settings.hpp"
#include "orvane/media/media.hpp"
#include "orvane/messaging/send/send.hpp"
#include "orvane/pairing/qrchan.hpp"
#include "orvane/proto/WAWebProtobufsE2E.pb.h"
#include "orvane/store/device.hpp"
#include "orvane/types/group.hpp"
#include "orvane/types/jid.hpp"
#include "orvane/util/base/context.hpp"
#include "orvane/util/base/result.hpp"
#include "orvane/util/log/log.hpp"

namespace google::protobuf {
class Message;
}

namespace orvane {

class Client {
 private:
  struct Parts;
  // First: the settings below refer into it.
  std::unique_ptr<Parts> parts_;

 public:
  // Uses a logger that discards everything when log is null.
  Client(std::shared_ptr<store::Device> deviceStore, log::LoggerPtr log, core::ServiceSettings settings = {});
  // Close(), then the parts are freed once every thread of the client has ended.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // --- Settings: plain fields with fixed defaults, set before the first Connect. ---

  // A first connect that fails for a passing reason (no network, the service busy) goes on in
  // the background instead of returning the error.
  std::atomic<bool>& InitialAutoReconnect;
  // Keeps every decrypted plaintext in the store until its handlers succeeded, so a message
  // delivered again after a crash or a failed handler is read from the store instead of failing
  // on a key already used up.
  std::atomic<bool>& EnableDecryptedEventBuffer;
  // Raise events for what a full app state sync replays, not only for later changes.
  std::atomic<bool>& EmitAppStateEventsOnFullSync;
  // Leave the history the own phone announces to the program instead of downloading it.
  std::atomic<bool>& ManualHistorySyncDownload;
  // Blobs the client reads itself (history, app state snapshots and mutation lists, recovery
  // payloads) above this many bytes, compressed or inflated, are refused and nothing of them is
  // stored. 256 MiB unless set.
  void SetMaxBlobSize(uint64_t bytes);
  // Where downloads into memory (history, app state blobs) stage their bytes while they run: a
  // private folder the program owns. Unset: the system's temporary folder.
  void SetScratchDir(const std::filesystem::path& dir);

  // --- Lifecycle ---

  // Connects and logs in with the device, or registers it for pairing when it has no identity.
  base::Error Connect();
  base::Error ConnectContext(const base::Context& ctx);
  // Closes the connection on purpose: no Disconnected event, no reconnect.
  void Disconnect();
  bool IsConnected() const;
  bool IsLoggedIn() const;
  // Until connected and logged in (true), a wanted disconnect, or the timeout.
  bool WaitForConnection(std::chrono::nanoseconds timeout);
  // Unlinks the device at the service, disconnects and deletes the device from its store.
  base::Error Logout(const base::Context& ctx);
  // Disconnects, stops reconnecting and background work, and joins the client's threads, waiting
  // at most `grace` for handlers that are still running. Returns false when some did not end in
  // time (they keep running; the process should then exit without destroying the client).
  bool Close(std::chrono::nanoseconds grace = std::chrono::seconds(5));

  // --- Events ---

  uint32_t AddEventHandler(core::EventHandler handler);
  // A handler that returns false stops the dispatch and withholds the acknowledgement of what the
  // event stands for (a message is then delivered again).
  uint32_t AddEventHandlerWithSuccessStatus(core::EventHandlerWithSuccessStatus handler);
  // NB: waits for a dispatch in progress; never call it from an event handler.
  bool RemoveEventHandler(uint32_t id);

  // --- Messages ---

  // Sends an end-to-end encrypted message to a user or group (no device part) and waits for the
  // server's acknowledgement. Sends run one at a time.
  base::Result<messaging::SendResponse> SendMessage(const base::Context& ctx, const types::JID& to,
                                                    const WAWebProtobufsE2E::Message& message,
                                                    const std::vector<messaging::SendRequestExtra>& extra = {});
  // An empty reaction removes one.
  WAWebProtobufsE2E::Message BuildReaction(const types::JID& chat, const types::JID& sender, const std::string& id,
                                           const std::string& reaction) const;
  WAWebProtobufsE2E::Message BuildRevoke(const types::JID& chat, const types::JID& sender,
                                         const std::string& id) const;

  // --- App state ---

  // Syncs one app state collection ("critical_block", "critical_unblock_low", "regular_high",
  // "regular", "regular_low") and dispatches what changed. Key shares of the own phone start
  // this for all five by themselves.
  base::Error FetchAppState(const base::Context& ctx, std::string_view name, bool fullSync,
                            bool onlyIfNotSynced);

  // --- Groups ---

  // The group's metadata from the server.
  base::Result<types::GroupInfo> GetGroupInfo(const base::Context& ctx, const types::JID& jid);

  // --- Media ---

  // Encrypts a local file and uploads the blob; the result carries what the message needs.
  base::Result<media::UploadResponse> UploadFile(const base::Context& ctx, const std::filesystem::path& file,
                                                 const media::MediaType& mediaType);
  // Downloads, checks and decrypts a media message's blob into dest (replaced only when every
  // check passed). Returns the plaintext length.
  base::Result<uint64_t> DownloadToFile(const base::Context& ctx, const google::protobuf::Message& message,
                                        const std::filesystem::path& dest);

 private:
  friend base::Result<pairing::QRChannel> GetQRChannel(Client* cli, const base::Context& ctx);
};

// Opens the QR channel through which a device without an identity offers its pairing codes
// (pairing/qrchan.hpp); before connecting. ErrClientIsNil for a null cli.
base::Result<pairing::QRChannel> GetQRChannel(Client* cli, const base::Context& ctx);

// A client on the device store with the default settings (the real service).
std::unique_ptr<Client> NewClient(std::shared_ptr<store::Device> deviceStore, log::LoggerPtr log);

}  // namespace orvane
