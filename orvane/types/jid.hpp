// JID: the address of every user, device, group, list, channel and the service itself.
//
// A JID is a plain value: copyable, compared field by field and hashable, so a device address and
// the same user's account address (device 0) are different map keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "orvane/util/base/gofmt.hpp"
#include "orvane/util/base/result.hpp"

namespace orvane::types {

// Server names. The first three are the service's domain names.
inline constexpr std::string_view PhoneNumberServer = "s.whatsapp.net";
inline constexpr std::string_view GroupChatServer = "g.us";
inline constexpr std::string_view LegacyPhoneServer = "c.us";
inline constexpr std::string_view BroadcastListServer = "broadcast";
inline constexpr std::string_view LIDServer = "lid";
inline constexpr std::string_view ChannelServer = "newsletter";
inline constexpr std::string_view HostedPhoneServer = "hosted";
inline constexpr std::string_view HostedLIDUserServer = "hosted.lid";
inline constexpr std::string_view BotAccountServer = "bot";
inline constexpr std::string_view MessengerUserServer = "msgr";
inline constexpr std::string_view InteropUserServer = "interop";

// Agent ("domain") numbers.
inline constexpr uint8_t WhatsAppDomain = 0;
inline constexpr uint8_t LIDDomain = 1;
inline constexpr uint8_t HostedDomain = 128;
inline constexpr uint8_t HostedLIDDomain = 129;

// The address the Signal-protocol library keys sessions and identities by. `String` is the peer
// address text the device store uses: name, a colon and the device number.
struct SignalProtocolAddress {
  std::string Name;
  uint32_t DeviceID = 0;

  std::string String() const;
  friend bool operator==(const SignalProtocolAddress&, const SignalProtocolAddress&) = default;
};

struct JID {
  std::string User;
  uint8_t RawAgent = 0;
  uint16_t Device = 0;
  uint16_t Integrator = 0;
  std::string Server;

  // The agent implied by the server (LID and hosted servers), else RawAgent.
  uint8_t ActualAgent() const;
  // User, plus "_<agent>" when the actual agent is not 0 (LID user 123 -> "123_1").
  std::string SignalAddressUser() const;
  SignalProtocolAddress SignalAddress() const;
  // User as an unsigned decimal number; 0 when it is not one.
  uint64_t UserInt() const;
  // A copy without agent and device.
  JID ToNonAD() const;

  // True when Server is empty, even when User is set.
  bool IsEmpty() const { return Server.empty(); }
  bool IsZero() const { return IsEmpty(); }
  bool IsBot() const;

  // The text form: "user@server", "user:device@server", "user.agent:device@server", "server",
  // or "" for an empty JID. Integrator is never printed.
  std::string String() const;
  // Always the full device form "user.agent:device@server".
  std::string ADString() const;

  // Text marshalling: the bytes of String; unmarshalling parses and leaves *this unchanged on
  // error.
  std::string MarshalText() const { return String(); }
  base::Error UnmarshalText(std::string_view text);

  friend bool operator==(const JID&, const JID&) = default;
};

// A JID with only User and Server set.
JID NewJID(std::string_view user, std::string_view server);
// The address of one device; the server follows from the agent (LID, hosted, hosted LID; any
// other agent is kept as RawAgent on the phone-number server).
JID NewADJID(std::string_view user, uint8_t agent, uint8_t device);

// Parses the text form. Errors: "unexpected number of dots in JID", "unexpected number of colons
// in JID", "failed to parse device from JID: <cause>".
base::Result<JID> ParseJID(std::string_view text);

// Predefined addresses.
extern const JID EmptyJID;
extern const JID ServerJID;
extern const JID StatusBroadcastJID;
extern const JID PSAJID;
extern const JID MuseJID;

struct JIDHash {
  size_t operator()(const JID& j) const noexcept;
};

// Bot address on BotAccountServer -> the same bot's phone-number address.
const std::unordered_map<JID, JID, JIDHash>& BotJIDMap();

// Whether a phone-number user is one of the service's bot numbers.
bool IsBotPhoneNumber(std::string_view user);

}  // namespace orvane::types

template <>
struct std::hash<orvane::types::JID> : orvane::types::JIDHash {};

template <>
struct fmt::formatter<orvane::types::JID> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const orvane::types::JID& jid, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(jid.String(), ctx);
  }
};
