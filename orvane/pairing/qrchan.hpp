// The QR channel: the queue through which a device without an identity offers its pairing codes
// to the application, one after another, until the phone scans one or the codes run out.
//
//   auto qr = GetQRChannel(&core, ctx);    // before connecting
//   client->Connect();
//   while (auto item = (*qr)->Recv(ctx); item.ok()) { ... item->Event == "code": show item->Code ... }
//
// The queue ends (is closed) once: after one final item ("success", "timeout", "error" or one of
// the "err-..." items), or without one when ctx ends, when the client is closed, or when the
// application stopped taking codes and the queue ran full. The application must keep reading
// until it is closed: the final item is put with waiting.
//
// NB: a "code" item's text holds the device's pairing secret while it is on show; it must never
// reach a log.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "orvane/core/core.hpp"
#include "orvane/proto/WACompanionReg.pb.h"
#include "orvane/proto/WAWebProtobufsWa6.pb.h"
#include "orvane/util/base/chan.hpp"
#include "orvane/util/base/context.hpp"
#include "orvane/util/base/result.hpp"
#include "orvane/util/keys/keypair.hpp"

namespace orvane::pairing {

struct QRChannelItem {
  // "code", "success", "timeout", "error", "err-unexpected-state", "err-client-outdated" or
  // "err-scanned-without-multidevice".
  std::string Event{};
  base::Error Error{};                  // "error" only
  std::string Code{};                   // "code" only: the QR text
  std::chrono::nanoseconds Timeout{0};  // "code" only: how long this code is offered

  // Field by field, for logs: "{Event:success Error:<nil> Code: Timeout:0s}". Only ever used on
  // final items, which carry no code.
  std::string String() const;
};

inline constexpr std::string_view QRChannelEventCode = "code";
inline constexpr std::string_view QRChannelEventError = "error";

inline const QRChannelItem QRChannelSuccess{.Event = "success"};
inline const QRChannelItem QRChannelTimeout{.Event = "timeout"};
inline const QRChannelItem QRChannelErrUnexpectedEvent{.Event = "err-unexpected-state"};
inline const QRChannelItem QRChannelClientOutdated{.Event = "err-client-outdated"};
inline const QRChannelItem QRChannelScannedWithoutMultidevice{.Event = "err-scanned-without-multidevice"};

using QRChannel = std::shared_ptr<base::Chan<QRChannelItem>>;

// Opens a QR channel on cli, which must not be connected yet and whose device has no ID:
// ErrClientIsNil, ErrQRAlreadyConnected, ErrQRStoreContainsID otherwise. The channel follows the
// client's events until it closes; ctx ending closes it (without a final item) and disconnects
// the client, whether or not a code was offered yet.
base::Result<QRChannel> GetQRChannel(core::Core* cli, const base::Context& ctx);

// The client-type character that ends a QR text: override when not empty, otherwise the one of
// the device's platform type, or for other platform types the one of the user agent's platform.
std::string QRClientTypeFor(std::string_view override, WACompanionReg::DeviceProps::PlatformType platform,
                            WAWebProtobufsWa6::ClientPayload::UserAgent::Platform uaPlatform);

// "https://<shortLinkHost>/settings/linked_devices#ref,noise,identity,secret,type": the two public
// keys and the pairing secret in standard base64 with padding.
std::string MakeQRText(std::string_view shortLinkHost, std::string_view ref, const keys::Key& noisePub,
                       const keys::Key& identityPub, std::string_view advSecret, std::string_view clientType);

// Standard base64 with padding.
std::string Base64(std::string_view data);

}  // namespace orvane::pairing
