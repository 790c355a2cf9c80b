#include "orvane/types/jid.hpp"

#include <fmt/format.h>

#include <charconv>
#include <vector>

namespace orvane::types {
namespace {

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Decimal integer with an optional sign. Its errors take the same form as those of the stanza
// attribute parser (binary/attrs.cpp): the conversion, the quoted text and the reason, so that a
// bad device number in an address reads like any other bad number in the logs.
base::Result<int64_t> Atoi(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto syntax = [&] {
    return base::Errorf("strconv.Atoi: parsing {}: invalid syntax", base::Quote(s));
  };
  if (digits.empty()) return syntax();
  uint64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return syntax();
    if (v > (UINT64_MAX - 9) / 10) overflow = true;
    if (!overflow) v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (overflow || v > limit) {
    return base::Errorf("strconv.Atoi: parsing {}: value out of range", base::Quote(s));
  }
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

base::Error ParseDevicePart(std::string_view text, uint64_t* out) {
  auto n = Atoi(text);
  if (!n.ok()) return base::Errorf("failed to parse device from JID: {}", n.error());
  *out = static_cast<uint64_t>(*n);
  return nullptr;
}

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string SignalProtocolAddress::String() const { return fmt::format("{}:{}", Name, DeviceID); }

uint8_t JID::ActualAgent() const {
  if (Server == PhoneNumberServer) return WhatsAppDomain;
  if (Server == LIDServer) return LIDDomain;
  if (Server == HostedPhoneServer) return HostedDomain;
  if (Server == HostedLIDUserServer) return HostedLIDDomain;
  return RawAgent;
}

std::string JID::SignalAddressUser() const {
  uint8_t agent = ActualAgent();
  if (agent == 0) return User;
  return fmt::format("{}_{}", User, agent);
}

SignalProtocolAddress JID::SignalAddress() const { return {SignalAddressUser(), Device}; }

uint64_t JID::UserInt() const {
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(User.data(), User.data() + User.size(), v);
  if (ec != std::errc() || ptr != User.data() + User.size()) return 0;
  return v;
}

JID JID::ToNonAD() const {
  JID out = *this;
  out.RawAgent = 0;
  out.Device = 0;
  return out;
}

bool JID::IsBot() const {
  if (Server == BotAccountServer) return true;
  return Server == PhoneNumberServer && Device == 0 && IsBotPhoneNumber(User);
}

std::string JID::String() const {
  if (Server.empty()) return "";
  if (RawAgent != 0) return fmt::format("{}.{}:{}@{}", User, RawAgent, Device, Server);
  if (Device != 0) return fmt::format("{}:{}@{}", User, Device, Server);
  if (User.empty()) return Server;
  return fmt::format("{}@{}", User, Server);
}

std::string JID::ADString() const {
  return fmt::format("{}.{}:{}@{}", User, RawAgent, Device, Server);
}

base::Error JID::UnmarshalText(std::string_view text) {
  auto parsed = ParseJID(text);
  if (!parsed.ok()) return parsed.error();
  *this = std::move(parsed).value();
  return nullptr;
}

JID NewJID(std::string_view user, std::string_view server) {
  JID j;
  j.User = std::string(user);
  j.Server = std::string(server);
  return j;
}

JID NewADJID(std::string_view user, uint8_t agent, uint8_t device) {
  JID j;
  j.User = std::string(user);
  j.Device = device;
  switch (agent) {
    case LIDDomain:
      j.Server = std::string(LIDServer);
      break;
    case HostedDomain:
      j.Server = std::string(HostedPhoneServer);
      break;
    case HostedLIDDomain:
      j.Server = std::string(HostedLIDUserServer);
      break;
    default:
      j.Server = std::string(PhoneNumberServer);
      j.RawAgent = agent;
      break;
  }
  return j;
}

base::Result<JID> ParseJID(std::string_view text) {
  auto parts = Split(text, '@');
  JID j;
  if (parts.size() == 1) {
    j.Server = std::string(parts[0]);
    return j;
  }
  std::string_view user = parts[0];
  j.Server = std::string(parts[1]);
  if (user.find('.') != std::string_view::npos) {
    auto dots = Split(user, '.');
    if (dots.size() != 2) return base::NewError("unexpected number of dots in JID");
    user = dots[0];
    auto colons = Split(dots[1], ':');
    if (colons.size() > 2) return base::NewError("unexpected number of colons in JID");
    uint64_t agent = 0;
    ORV_CHECK(ParseDevicePart(colons[0], &agent));
    j.RawAgent = static_cast<uint8_t>(agent);
    if (colons.size() == 2) {
      uint64_t device = 0;
      ORV_CHECK(ParseDevicePart(colons[1], &device));
      j.Device = static_cast<uint16_t>(device);
    }
  } else if (user.find(':') != std::string_view::npos) {
    auto colons = Split(user, ':');
    if (colons.size() != 2) return base::NewError("unexpected number of colons in JID");
    user = colons[0];
    uint64_t device = 0;
    ORV_CHECK(ParseDevicePart(colons[1], &device));
    j.Device = static_cast<uint16_t>(device);
  }
  j.User = std::string(user);
  return j;
}

const JID EmptyJID{};
const JID ServerJID = NewJID("", PhoneNumberServer);
const JID StatusBroadcastJID = NewJID("status", BroadcastListServer);
const JID PSAJID = NewJID("0", PhoneNumberServer);
const JID MuseJID = NewJID("1807055946647697", BotAccountServer);

size_t JIDHash::operator()(const JID& j) const noexcept {
  size_t h = std::hash<std::string>()(j.User);
  auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<std::string>()(j.Server));
  mix((size_t{j.RawAgent} << 32) | (size_t{j.Device} << 16) | j.Integrator);
  return h;
}

bool IsBotPhoneNumber(std::string_view user) {
  // ^1313555\d{4}$|^131655500\d{2}$
  if (user.size() == 11 && user.substr(0, 7) == "1313555") return AllDigits(user.substr(7));
  if (user.size() == 11 && user.substr(0, 9) == "131655500") return AllDigits(user.substr(9));
  return false;
}

const std::unordered_map<JID, JID, JIDHash>& BotJIDMap() {
  // NB: only the rows known to this client; the service's table is longer, so a miss is normal.
  static const std::unordered_map<JID, JID, JIDHash> map{
      {NewJID("867051314767696", BotAccountServer), NewJID("13135550002", PhoneNumberServer)},
      {NewJID("1061492271844689", BotAccountServer), NewJID("13135550005", PhoneNumberServer)},
  };
  return map;
}

}  // namespace orvane::types
