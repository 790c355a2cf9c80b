// What the session manager needs of the device store and the WhatsApp client, and nothing more.
//
// The manager is written against these few operations only; `NewSessionStore` and
// `NewSessionClient` bind them to the real container and client, so those can change without the
// manager changing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <variant>

#include "orvane/media/media.hpp"
#include "orvane/messaging/send/send.hpp"
#include "orvane/proto/WAWebProtobufsE2E.pb.h"
#include "orvane/pairing/qrchan.hpp"
#include "orvane/core/settings.hpp"
#include "orvane/store/store.hpp"
#include "orvane/types/jid.hpp"
#include "orvane/util/base/context.hpp"
#include "orvane/util/base/result.hpp"
#include "orvane/util/log/log.hpp"
#include "orvane/util/sqldb/sqldb.hpp"

namespace dovrel::plugins::whatsapp::sidecar {

using orvane::base::Context;
using orvane::base::Error;
using orvane::base::Result;
using orvane::types::JID;

// The linked device's record. Safe to read from any thread while pairing or login write it.
class SessionDevice {
 public:
  virtual ~SessionDevice() = default;
  // Whether the device has an identity (its `ID` is set), i.e. it is paired.
  virtual bool HasID() const = 0;
  // Text of the `ToNonAD` form of the device's `ID`; empty without identity.
  virtual std::string OwnAddress() const = 0;
  virtual std::string PushName() const = 0;
  // Removes the device's data from the store and clears its identity.
  virtual Error Delete(const Context& ctx) = 0;
  // Whether the device was deleted (by logout or by the account removing it). A deleted device
  // stays unusable: pairing again needs a fresh one.
  virtual bool Deleted() const = 0;
  // The stored contact of jid (its non-AD form); an error when the device keeps no contacts.
  virtual Result<orvane::store::ContactInfo> GetContact(const Context& ctx, const JID& jid) = 0;
  // The phone-number address the LID map gives the user address lid (a "lid" server address),
  // without agent and device; none when the map does not know it or lid is no LID.
  virtual std::optional<JID> PhoneNumberOf(const Context& ctx, const JID& lid) = 0;
};

// Session-level client events, as the manager tells them apart.
namespace sessionevents {
struct Connected {};
struct PairSuccess {
  std::string ID;  // text of the ToNonAD form of the paired address
};
struct PushNameSetting {};
struct LoggedOut {};
struct Disconnected {};
struct StreamReplaced {};
// A decrypted incoming message.
struct Message {
  std::string ID;
  JID Chat;
  JID Sender;
  bool IsFromMe = false;
  bool IsGroup = false;
  std::string PushName;
  std::chrono::system_clock::time_point Timestamp;
  WAWebProtobufsE2E::Message Content;
};
// Around the messages the client handles together: none of them is acknowledged before the end
// was handled, and none whose Message was taken is when the end reports failure.
struct MessageBatchBegin {};
struct MessageBatchEnd {};
// A group's name became known: the account joined it, or its subject changed.
struct GroupNamed {
  std::string JID;  // text of the group address
  std::string Name;
};
}  // namespace sessionevents

using SessionEvent =
    std::variant<sessionevents::Connected, sessionevents::PairSuccess, sessionevents::PushNameSetting,
                 sessionevents::LoggedOut, sessionevents::Disconnected, sessionevents::StreamReplaced,
                 sessionevents::GroupNamed, sessionevents::Message, sessionevents::MessageBatchBegin,
                 sessionevents::MessageBatchEnd>;

// What the service acknowledged of a sent message.
struct SentMessage {
  std::string ID;
  std::chrono::system_clock::time_point Timestamp;
};

// The WhatsApp client of one device.
class SessionClient {
 public:
  virtual ~SessionClient() = default;
  // Starts the connection (`ConnectContext` with the client's `BackgroundEventCtx`).
  virtual Error Connect() = 0;
  virtual bool IsConnected() const = 0;
  virtual bool IsLoggedIn() const = 0;
  // Closes the socket; safe when not connected. The client may connect again afterwards, and its
  // threads may still deliver events.
  virtual void Disconnect() = 0;
  // Stops the client for good: disconnects, stops reconnecting and background work, and joins its
  // threads. Once it returns, no event handler call is running and none will start, and the
  // client no longer uses the device store: its owner may close the database and free what the
  // handler reaches. ctx bounds the wait; when the client's threads did not all end in time,
  // Close returns an error and some may still run and deliver events, so the owner must then
  // keep everything the handler reaches alive until the process exits. Idempotent.
  virtual Error Close(const Context& ctx) = 0;
  // Tells the server to remove this companion, disconnects and deletes the device's data.
  virtual Error Logout(const Context& ctx) = 0;
  // Opens the pairing queue of a device without identity, before connecting; ctx ending stops the
  // run. The producer closes the queue when the run ends, with or without a final item. Fails
  // while the client is connected or the device has an identity.
  virtual Result<orvane::pairing::QRChannel> GetQRChannel(const Context& ctx) = 0;
  // Encrypts and sends message to a user or group and waits for the service's acknowledgement.
  virtual Result<SentMessage> SendMessage(const Context& ctx, const JID& to,
                                          const WAWebProtobufsE2E::Message& message) = 0;
  // A reaction (an empty one removes it) and a revocation of the message chat/sender/id.
  virtual WAWebProtobufsE2E::Message BuildReaction(const JID& chat, const JID& sender, const std::string& id,
                                                   const std::string& reaction) = 0;
  virtual WAWebProtobufsE2E::Message BuildRevoke(const JID& chat, const JID& sender, const std::string& id) = 0;
  // Downloads the media of part (an image, video, audio or document message), verifies and
  // decrypts it into dest, and returns the number of bytes written. Nothing is left at dest when
  // it fails; the error tells a passing failure (network, 5xx) from a permanent one
  // (orvane::media::ErrMediaDownloadFailedWith403/404/410, a hash or MAC mismatch).
  virtual Result<uint64_t> DownloadToFile(const Context& ctx, const google::protobuf::Message& part,
                                          const std::filesystem::path& dest) = 0;
  // Encrypts the file with a fresh media key for mediaType and uploads it.
  virtual Result<orvane::media::UploadResponse> UploadFile(const Context& ctx, const std::filesystem::path& file,
                                                    const orvane::media::MediaType& mediaType) = 0;
  // The group's name, as the service has it.
  virtual Result<std::string> GroupName(const Context& ctx, const JID& group) = 0;
  // Every event reaches `handler` on the thread that emits it; two may arrive at once. A handler
  // that returns false did not keep the event: a message is then not acknowledged, so the service
  // delivers it again.
  virtual void AddEventHandler(std::function<bool(const SessionEvent&)> handler) = 0;
};

// The device store container on the shared database handle.
class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // Brings the device-store schema up to date.
  virtual Error Upgrade(const Context& ctx) = 0;
  // The stored device, or a fresh one without identity; never none.
  virtual Result<std::shared_ptr<SessionDevice>> GetFirstDevice(const Context& ctx) = 0;
  // A fresh device without identity, stored on the same database once it pairs.
  virtual std::shared_ptr<SessionDevice> NewDevice() = 0;
  // Closes the shared database handle.
  virtual Error Close() = 0;
};

// Creates the parts above. The default binds them to the product's store and client; tests give
// their own.
struct SessionBackend {
  // `NewWithDB` with the "sqlite" dialect and the given logger (module "db").
  std::function<Result<std::unique_ptr<SessionStore>>(std::shared_ptr<orvane::sqldb::DB>, orvane::log::LoggerPtr)>
      NewStore;
  // `NewClient` on the device with the given logger (module "client").
  std::function<std::unique_ptr<SessionClient>(std::shared_ptr<SessionDevice>, orvane::log::LoggerPtr)>
      NewClient;
};

// Binds the seam to the product's store and client; the client reaches the service that
// `settings` names (the real one by default) and stages the blobs it reads itself in scratchDir
// (ScratchDir of the state directory; empty: the system's temporary folder).
SessionBackend DefaultSessionBackend(orvane::core::ServiceSettings settings = {},
                                     std::string scratchDir = {});

// The private folder of a state directory where the client stages downloads.
inline std::string ScratchDir(const std::string& stateDir) { return stateDir + "/tmp"; }

}  // namespace dovrel::plugins::whatsapp::sidecar
