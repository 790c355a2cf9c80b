#include "orvane/types/events/events.hpp"

#include <fmt/format.h>

#include "orvane/util/base/gofmt.hpp"

namespace orvane::events {

namespace {

std::string_view Description(ConnectFailureReason r) {
  switch (r) {
    case ConnectFailureReason::LoggedOut: return "logged out from another device";
    case ConnectFailureReason::TempBanned: return "account temporarily banned";
    case ConnectFailureReason::MainDeviceGone: return "primary device was logged out";
    case ConnectFailureReason::ClientOutdated: return "client is out of date";
    case ConnectFailureReason::UnknownLogout: return "logged out for unknown reason";
    case ConnectFailureReason::BadUserAgent: return "client user agent was rejected";
    case ConnectFailureReason::CATExpired: return "messenger crypto auth token has expired";
    case ConnectFailureReason::CATInvalid: return "messenger crypto auth token is invalid";
    default: return "";
  }
}

std::string_view Description(TempBanReason r) {
  switch (r) {
    case TempBanReason::SentToTooManyPeople:
      return "you sent too many messages to people who don't have you in their address books";
    case TempBanReason::BlockedByUsers: return "too many people blocked you";
    case TempBanReason::CreatedTooManyGroups:
      return "you created too many groups with people who don't have you in their address books";
    case TempBanReason::SentTooManySameMessage: return "you sent the same message to too many people";
    case TempBanReason::BroadcastList: return "you sent too many messages to a broadcast list";
    default: return "";
  }
}

}  // namespace

std::string String(ConnectFailureReason r) {
  const std::string_view d = Description(r);
  if (d.empty()) return "unknown error";
  return fmt::format("{}: {}", int(r), d);
}

bool IsLoggedOut(ConnectFailureReason r) {
  return r == ConnectFailureReason::LoggedOut || r == ConnectFailureReason::MainDeviceGone ||
         r == ConnectFailureReason::UnknownLogout;
}

std::string NumberString(ConnectFailureReason r) { return std::to_string(int(r)); }

std::string String(TempBanReason r) {
  std::string_view d = Description(r);
  if (d.empty()) d = "you may have violated the terms of service (unknown error)";
  return fmt::format("{}: {}", int(r), d);
}

std::string TemporaryBan::String() const {
  if (Expire.count() != 0) {
    return fmt::format("You've been temporarily banned: {}. The ban expires in {}", events::String(Code),
                       base::FormatDuration(Expire));
  }
  return fmt::format("You've been temporarily banned: {}", events::String(Code));
}

}  // namespace orvane::events
