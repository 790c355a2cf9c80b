// Events: what the client tells its event handlers. Handlers receive `const Event&` and tell the
// records apart by type (`As<T>`); every record names its type for logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/binary/node.hpp"
#include "orvane/proto/WACompanionReg.pb.h"
#include "orvane/util/base/error.hpp"

namespace orvane::events {

class Event {
 public:
  virtual ~Event() = default;
  // The record's type as logs print it ("*events.Connected").
  virtual std::string_view TypeName() const = 0;
};

// The record if ev is a T, else null.
template <class T>
const T* As(const Event& ev) {
  return dynamic_cast<const T*>(&ev);
}

#define ORV_EVENT_TYPE(Name) \
  std::string_view TypeName() const override { return "*events." #Name; }

using Time = std::chrono::system_clock::time_point;

// Why the service refused a login.
enum class ConnectFailureReason : int {
  Generic = 400,
  LoggedOut = 401,
  TempBanned = 402,
  MainDeviceGone = 403,
  ClientOutdated = 405,
  UnknownLogout = 406,
  BadUserAgent = 409,
  CATExpired = 413,
  CATInvalid = 414,
  NotFound = 415,
  ClientUnknown = 418,
  InternalServerError = 500,
  Experimental = 501,
  ServiceUnavailable = 503,
};
// "%d: %s" with the code and its description, or "unknown error" when it has none.
std::string String(ConnectFailureReason r);
// 401, 403 and 406: the account removed this device.
bool IsLoggedOut(ConnectFailureReason r);
std::string NumberString(ConnectFailureReason r);

enum class TempBanReason : int {
  SentToTooManyPeople = 101,
  BlockedByUsers = 102,
  CreatedTooManyGroups = 103,
  SentTooManySameMessage = 104,
  BroadcastList = 106,
};
std::string String(TempBanReason r);

// Login completed and the post-login steps are done.
struct Connected final : Event {
  ORV_EVENT_TYPE(Connected)
};
// The connection was lost without being asked to close.
struct Disconnected final : Event {
  ORV_EVENT_TYPE(Disconnected)
  base::Error Cause;  // the read error that ended the connection, when there was one
};
// The account removed this device; its data has been deleted.
struct LoggedOut final : Event {
  ORV_EVENT_TYPE(LoggedOut)
  bool OnConnect = false;
  ConnectFailureReason Reason{};
};
// Another connection of the same device took over.
struct StreamReplaced final : Event {
  ORV_EVENT_TYPE(StreamReplaced)
};
struct TemporaryBan final : Event {
  ORV_EVENT_TYPE(TemporaryBan)
  TempBanReason Code{};
  std::chrono::seconds Expire{0};
  std::string String() const;
};
struct ClientOutdated final : Event {
  ORV_EVENT_TYPE(ClientOutdated)
};
struct ConnectFailure final : Event {
  ORV_EVENT_TYPE(ConnectFailure)
  ConnectFailureReason Reason{};
  std::string Message;
  binary::Node Raw;
};
struct StreamError final : Event {
  ORV_EVENT_TYPE(StreamError)
  std::string Code;
  binary::Node Raw;
};
struct CATRefreshError final : Event {
  ORV_EVENT_TYPE(CATRefreshError)
  base::Error Error;
};
struct ManualLoginReconnect final : Event {
  ORV_EVENT_TYPE(ManualLoginReconnect)
};
struct OfflineSyncPreview final : Event {
  ORV_EVENT_TYPE(OfflineSyncPreview)
  int Total = 0;
  int AppDataChanges = 0;
  int Messages = 0;
  int Notifications = 0;
  int Receipts = 0;
};
struct OfflineSyncCompleted final : Event {
  ORV_EVENT_TYPE(OfflineSyncCompleted)
  int Count = 0;
};
struct QRScannedWithoutMultidevice final : Event {
  ORV_EVENT_TYPE(QRScannedWithoutMultidevice)
};
// Keepalive pings have failed ErrorCount times in a row.
struct KeepAliveTimeout final : Event {
  ORV_EVENT_TYPE(KeepAliveTimeout)
  int ErrorCount = 0;
  Time LastSuccess{};
};
struct KeepAliveRestored final : Event {
  ORV_EVENT_TYPE(KeepAliveRestored)
};
// The account's push name became known or changed (the device already holds the new one).
struct PushNameSetting final : Event {
  ORV_EVENT_TYPE(PushNameSetting)
  std::string Action;  // the new name
  Time Timestamp{};
  bool FromFullSync = false;
};
// The server offered pairing references; each became one QR text, in the server's order.
struct QR final : Event {
  ORV_EVENT_TYPE(QR)
  std::vector<std::string> Codes;
};
// The account accepted this device: it is stored with its new identity.
struct PairSuccess final : Event {
  ORV_EVENT_TYPE(PairSuccess)
  types::JID ID;   // own phone-number device address
  types::JID LID;  // own LID device address
  std::string BusinessName;
  std::string Platform;
  WACompanionReg::ClientPairingProps Props;
};
// A pairing answer was refused or could not be completed; the device stays unpaired.
struct PairError final : Event {
  ORV_EVENT_TYPE(PairError)
  types::JID ID;
  types::JID LID;
  std::string BusinessName;
  std::string Platform;
  WACompanionReg::ClientPairingProps Props;
  base::Error Error;
};
// The pairing secret was replaced while QR codes may be on show; base64 texts of both secrets.
struct RotateADVSecret final : Event {
  ORV_EVENT_TYPE(RotateADVSecret)
  std::string OldSecret;
  std::string NewSecret;
};
// A contact's identity key changed; Implicit: noticed while sending, not announced.
struct IdentityChange final : Event {
  ORV_EVENT_TYPE(IdentityChange)
  types::JID JID;
  Time Timestamp{};
  bool Implicit = false;
};

}  // namespace orvane::events
