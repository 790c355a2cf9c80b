#include "orvane/core/errors.hpp"

#include <gtest/gtest.h>

#include "orvane/core/request.hpp"
#include "orvane/types/events/events.hpp"

namespace orvane::core {
namespace {

using binary::MakeNodes;

TEST(IQErrors, ParseAndMatch) {
  Node forbidden("iq", {{"id", "1"}, {"type", "error"}},
                 MakeNodes(Node("error", {{"code", "403"}, {"text", "forbidden"}})));
  Error err = parseIQError(forbidden);
  EXPECT_EQ(err.Message(), "info query returned status 403: forbidden");
  EXPECT_TRUE(base::Is(err, ErrIQForbidden));
  EXPECT_FALSE(base::Is(err, ErrIQNotFound));
  EXPECT_TRUE(base::Is(base::Errorf("failed to get group info: {}", err), ErrIQForbidden));

  // Without a code, two errors match by their error nodes.
  Node odd("iq", {{"id", "2"}, {"type", "error"}}, MakeNodes(Node("error", {{"text", "odd"}})));
  Error a = parseIQError(odd);
  EXPECT_EQ(a.Message(), "info query returned unknown error: <error text=\"odd\"/>");
  EXPECT_TRUE(base::Is(a, parseIQError(odd)));
  EXPECT_FALSE(base::Is(a, ErrIQForbidden));

  // An error answer without an error child: only the raw node.
  Node bare("iq", {{"id", "3"}, {"type", "error"}});
  EXPECT_EQ(parseIQError(bare).Message(),
            "info query returned unexpected response: <iq id=\"3\" type=\"error\"/>");
  EXPECT_EQ(base::MakeError<IQError>().Message(), "unknown info query error");
}

TEST(IQErrors, DisconnectedMatchesByAction) {
  Error first = base::MakeError<DisconnectedError>("info query", xmlStreamEndNode());
  Error retry = base::MakeError<DisconnectedError>("info query (retry)", xmlStreamEndNode());
  EXPECT_EQ(first.Message(), "websocket disconnected before info query returned response");
  EXPECT_TRUE(base::Is(first, ErrIQDisconnected));
  EXPECT_FALSE(base::Is(retry, ErrIQDisconnected));
}

TEST(IQErrors, AuthDisconnects) {
  struct Case {
    Node node;
    bool auth;
  };
  const Case cases[] = {
      {Node("stream:error", {{"code", "401"}}), true},
      {Node("stream:error", binary::AttrMap{}, MakeNodes(Node("conflict", {{"type", "replaced"}}))), true},
      {Node("stream:error", {{"code", "401"}}, MakeNodes(Node("conflict", {{"type", "device_removed"}}))), true},
      // Without a conflict child the stream error's own type counts.
      {Node("stream:error", {{"type", "device_removed"}}), true},
      {Node("stream:error", {{"code", "515"}}), false},
      {Node("stream:error", {{"code", "503"}}), false},
      {xmlStreamEndNode(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(isAuthErrorDisconnect(c.node), c.auth) << c.node.XMLString();
}

TEST(Events, ReasonTexts) {
  using events::ConnectFailureReason;
  EXPECT_EQ(events::String(ConnectFailureReason::BadUserAgent), "409: client user agent was rejected");
  EXPECT_EQ(events::String(ConnectFailureReason::ServiceUnavailable), "unknown error");
  EXPECT_EQ(events::String(ConnectFailureReason(999)), "unknown error");
  EXPECT_TRUE(events::IsLoggedOut(ConnectFailureReason::MainDeviceGone));
  EXPECT_FALSE(events::IsLoggedOut(ConnectFailureReason::TempBanned));
  EXPECT_EQ(events::NumberString(ConnectFailureReason::CATInvalid), "414");

  events::TemporaryBan ban;
  ban.Code = events::TempBanReason::BlockedByUsers;
  EXPECT_EQ(ban.String(), "You've been temporarily banned: 102: too many people blocked you");
  ban.Code = events::TempBanReason(7);
  ban.Expire = std::chrono::seconds(3600);
  EXPECT_EQ(ban.String(),
            "You've been temporarily banned: 7: you may have violated the terms of service (unknown error). The "
            "ban expires in 1h0m0s");
}

}  // namespace
}  // namespace orvane::core
