// What the client does on the service's login answer, stream errors and info broadcasts, through
// a real connection to the loopback test service.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "orvane/binary/attrs.hpp"
#include "orvane/core/clientcore.hpp"
#include "orvane/core/clientrig_test.hpp"
#include "orvane/store/clientpayload.hpp"

namespace orvane::core {
namespace {

using namespace std::chrono_literals;
using binary::MakeNodes;
using clientrig::kNow;
using clientrig::Rig;
using log::Level;

const base::Context kCtx;

// --- success ---

TEST(ConnectSuccess, ADifferentStoredLIDIsReplacedSavedAndMapped) {
  Rig rig(true);
  const JID stale = *types::ParseJID("999:7@lid");
  rig.device->LID.Store(stale);
  ASSERT_FALSE(rig.device->Save(kCtx));
  ASSERT_TRUE(rig.db->Exec(kCtx, "DELETE FROM orvane_lid_map").ok());

  ASSERT_FALSE(rig.client->Connect());
  ASSERT_TRUE(rig.events.Wait<events::Connected>());
  EXPECT_EQ(rig.device->GetLID(), rig.paired.LID);
  auto row = rig.db->QueryRow(kCtx, "SELECT lid FROM orvane_device");
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ((*row)->Text(0), rig.paired.LID.String());
  auto pn = rig.device->LIDs.Load()->GetPNForLID(kCtx, rig.paired.LID);
  ASSERT_TRUE(pn.ok()) << pn.error().Message();
  EXPECT_EQ(pn->User, rig.paired.ID.User);
  EXPECT_TRUE(rig.log->Has(Level::kWarn, "Stored LID doesn't match one in connect success: 999:7@lid != " +
                                             rig.paired.LID.String()));
  EXPECT_TRUE(rig.log->Has(Level::kInfo, "Updated LID to " + rig.paired.LID.String()));
}

TEST(ConnectSuccess, IsIgnoredWithoutPairing) {
  Rig rig(false);
  auto fresh = rig.container->NewDevice();
  clientrig::EventLog seen;
  {
    ClientCore client(fresh, rig.log, {});
    client.Time = &rig.clock;
    client.AddEventHandler([&](const events::Event& ev) { seen.Add(ev); });
    client.handleConnectSuccess(kCtx, Node("success", {{"t", "1700000000"}, {"lid", rig.paired.LID}}));
    EXPECT_FALSE(client.IsLoggedIn());
    EXPECT_EQ(client.LastSuccessfulConnect(), events::Time{});
    EXPECT_TRUE(client.Close(10s));
  }
  EXPECT_TRUE(fresh->GetLID().IsEmpty());
  EXPECT_TRUE(seen.Names().empty());
  EXPECT_TRUE(rig.log->Has(Level::kWarn, "Received connect success without pairing, ignoring"));
}

// --- failure ---

// A node from the service that ends the connection's use, and what must follow.
struct EndCase {
  const char* name;
  Node node;
  // Every event up to the client's close, in order. Without Disconnected the failure is final:
  // the coming close is wanted and nothing reconnects.
  std::vector<std::string> events;
  // The account removed the device: its record is gone once the client has finished.
  bool deletes;
  // Runs before the service closes the connection.
  std::function<void(Rig&, const Node&)> check;
};

void CheckLoggedOut(Rig& rig, events::ConnectFailureReason reason) {
  auto ev = rig.events.Wait<events::LoggedOut>();
  ASSERT_TRUE(ev);
  EXPECT_TRUE(ev->OnConnect);
  EXPECT_EQ(ev->Reason, reason);
  EXPECT_TRUE(rig.log->WaitFor(Level::kInfo, "Got " + events::String(reason) +
                                                 " connect failure, sending LoggedOut event and deleting session"));
}

// Sends the node on a raw connection, runs the case's check, closes the connection from the
// service's side and checks what followed.
void RunEndCase(const EndCase& tc) {
  SCOPED_TRACE(tc.name);
  Rig rig(false);
  ASSERT_FALSE(rig.client->Connect());
  auto conn = rig.NextConn();
  ASSERT_TRUE(conn);
  ASSERT_FALSE(conn->SendNode(tc.node));
  tc.check(rig, tc.node);
  const bool final = std::find(tc.events.begin(), tc.events.end(), "*events.Disconnected") == tc.events.end();
  EXPECT_EQ(rig.client->ExpectedDisconnect().IsSet(), final);

  conn->Close();
  if (final) {
    EXPECT_TRUE(rig.log->WaitFor(Level::kDebug, "OnDisconnect() called, but it was expected, so not emitting event"));
  } else {
    // The first reconnect comes at once: the test clock never moves.
    EXPECT_TRUE(rig.events.Wait<events::Disconnected>());
    EXPECT_TRUE(rig.NextConn());
  }
  rig.CloseClient();
  EXPECT_EQ(rig.events.Names(), tc.events);
  EXPECT_EQ(rig.service->Accepted(), final ? 1u : 2u);
  EXPECT_EQ(rig.device->ID.Load().has_value(), !tc.deletes);
  EXPECT_EQ(rig.DeviceRows(), tc.deletes ? 0 : 1);
}

TEST(ConnectFailure, EachReasonHasItsEventAndOnlyTransientOnesReconnect) {
  using R = events::ConnectFailureReason;
  const std::vector<std::string> loggedOut = {"*events.LoggedOut"};
  const std::vector<std::string> disconnected = {"*events.Disconnected"};
  const EndCase cases[] = {
      {"401", Node("failure", {{"reason", "401"}}), loggedOut, true,
       [](Rig& rig, const Node&) { CheckLoggedOut(rig, R::LoggedOut); }},
      {"403", Node("failure", {{"reason", "403"}, {"logout_message_header", "h"}, {"logout_message_subtext", "s"}}),
       loggedOut, true,
       [](Rig& rig, const Node&) {
         CheckLoggedOut(rig, R::MainDeviceGone);
         EXPECT_TRUE(rig.log->Has(Level::kDebug, "Message for 403 connect failure: h / s"));
       }},
      {"406", Node("failure", {{"reason", "406"}}), loggedOut, true,
       [](Rig& rig, const Node&) { CheckLoggedOut(rig, R::UnknownLogout); }},
      {"402", Node("failure", {{"reason", "402"}, {"code", "101"}, {"expire", "3600"}}), {"*events.TemporaryBan"},
       false,
       [](Rig& rig, const Node& sent) {
         auto ev = rig.events.Wait<events::TemporaryBan>();
         ASSERT_TRUE(ev);
         EXPECT_EQ(ev->Code, events::TempBanReason::SentToTooManyPeople);
         EXPECT_EQ(ev->Expire, 3600s);
         EXPECT_EQ(ev->String(),
                   "You've been temporarily banned: 101: you sent too many messages to people who don't have you in "
                   "their address books. The ban expires in 1h0m0s");
         EXPECT_TRUE(rig.log->Has(Level::kWarn, "Temporary ban connect failure: " + sent.XMLString()));
       }},
      {"405", Node("failure", {{"reason", "405"}}), {"*events.ClientOutdated"}, false,
       [](Rig& rig, const Node&) {
         ASSERT_TRUE(rig.events.Wait<events::ClientOutdated>());
         EXPECT_TRUE(rig.log->Has(Level::kError, "Client outdated (405) connect failure (client version: " +
                                                     store::GetWAVersion().String() + ")"));
       }},
      {"409", Node("failure", {{"reason", "409"}, {"message", "bad agent"}}), {"*events.ConnectFailure"}, false,
       [](Rig& rig, const Node& sent) {
         auto ev = rig.events.Wait<events::ConnectFailure>();
         ASSERT_TRUE(ev);
         EXPECT_EQ(ev->Reason, R::BadUserAgent);
         EXPECT_EQ(events::String(ev->Reason), "409: client user agent was rejected");
         EXPECT_EQ(ev->Message, "bad agent");
         EXPECT_EQ(ev->Raw, sent);
         EXPECT_TRUE(rig.log->Has(Level::kWarn, "Unknown connect failure: " + sent.XMLString()));
       }},
      {"500", Node("failure", {{"reason", "500"}}), disconnected, false,
       [](Rig& rig, const Node&) {
         EXPECT_TRUE(rig.log->WaitFor(Level::kWarn,
                                      "Got 500/ connect failure, assuming automatic reconnect will handle it"));
       }},
      {"503", Node("failure", {{"reason", "503"}, {"message", "later"}}), disconnected, false,
       [](Rig& rig, const Node&) {
         EXPECT_TRUE(rig.log->WaitFor(Level::kWarn,
                                      "Got 503/later connect failure, assuming automatic reconnect will handle it"));
       }},
      // Without a way to refresh the token, an expired one is left to the reconnect.
      {"413 without RefreshCAT", Node("failure", {{"reason", "413"}}), disconnected, false,
       [](Rig& rig, const Node&) {
         EXPECT_TRUE(rig.log->WaitFor(Level::kWarn,
                                      "Got 413/ connect failure, assuming automatic reconnect will handle it"));
       }},
  };
  for (const auto& tc : cases) RunEndCase(tc);
}

TEST(ConnectFailure, CATFailureRefreshesTheTokenAndReconnects) {
  Rig rig(false);
  base::Event refreshed;
  rig.client->RefreshCAT = [&](const Context&) -> Error {
    refreshed.Set();
    return nullptr;
  };
  ASSERT_FALSE(rig.client->Connect());
  auto conn = rig.NextConn();
  ASSERT_TRUE(conn);
  ASSERT_FALSE(conn->SendNode(Node("failure", {{"reason", "414"}, {"message", "bad token"}})));
  auto [ctx, cancel] = base::WithTimeout(kCtx, clientrig::kBound);
  ASSERT_FALSE(refreshed.Wait(ctx));
  cancel();
  EXPECT_TRUE(rig.log->Has(Level::kInfo, "Got 414/bad token connect failure, refreshing CAT before reconnecting..."));
  conn->Close();
  EXPECT_TRUE(rig.events.Wait<events::Disconnected>());
  EXPECT_TRUE(rig.NextConn());
  rig.CloseClient();
  EXPECT_EQ(rig.events.Names(), std::vector<std::string>{"*events.Disconnected"});
}

TEST(ConnectFailure, AFailedTokenRefreshStopsReconnecting) {
  Rig rig(false);
  const Error boom = base::NewError("boom");
  rig.client->RefreshCAT = [&](const Context&) -> Error { return boom; };
  ASSERT_FALSE(rig.client->Connect());
  auto conn = rig.NextConn();
  ASSERT_TRUE(conn);
  ASSERT_FALSE(conn->SendNode(Node("failure", {{"reason", "413"}})));
  auto ev = rig.events.Wait<events::CATRefreshError>();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Error, boom);
  EXPECT_TRUE(rig.log->Has(Level::kError, "Failed to refresh CAT: boom"));
  EXPECT_TRUE(rig.client->ExpectedDisconnect().IsSet());
  conn->Close();
  EXPECT_TRUE(rig.log->WaitFor(Level::kDebug, "OnDisconnect() called, but it was expected, so not emitting event"));
  rig.CloseClient();
  EXPECT_EQ(rig.events.Names(), std::vector<std::string>{"*events.CATRefreshError"});
}

// --- stream:error ---

TEST(StreamError, EachKindHasItsEventAndOnlyUnwantedClosesReconnect) {
  const EndCase cases[] = {
      {"device removed",
       Node("stream:error", {{"code", "401"}}, MakeNodes(Node("conflict", {{"type", "device_removed"}}))),
       {"*events.LoggedOut"}, true,
       [](Rig& rig, const Node&) {
         auto ev = rig.events.Wait<events::LoggedOut>();
         ASSERT_TRUE(ev);
         EXPECT_FALSE(ev->OnConnect);
         EXPECT_EQ(ev->Reason, events::ConnectFailureReason::LoggedOut);
         EXPECT_TRUE(rig.log->WaitFor(
             Level::kInfo, "Got device removed stream error, sending LoggedOut event and deleting session"));
       }},
      {"replaced", Node("stream:error", {}, MakeNodes(Node("conflict", {{"type", "replaced"}}))),
       {"*events.StreamReplaced"}, false,
       [](Rig& rig, const Node&) {
         ASSERT_TRUE(rig.events.Wait<events::StreamReplaced>());
         EXPECT_TRUE(rig.log->Has(Level::kInfo, "Got replaced stream error, sending StreamReplaced event"));
       }},
      // Without a conflict child the stream error's own type attribute is read.
      {"replaced without conflict child", Node("stream:error", {{"type", "replaced"}}), {"*events.StreamReplaced"},
       false, [](Rig& rig, const Node&) { ASSERT_TRUE(rig.events.Wait<events::StreamReplaced>()); }},
      {"401 without device_removed", Node("stream:error", {{"code", "401"}}),
       {"*events.StreamError", "*events.Disconnected"}, false,
       [](Rig& rig, const Node& sent) {
         auto ev = rig.events.Wait<events::StreamError>();
         ASSERT_TRUE(ev);
         EXPECT_EQ(ev->Code, "401");
         EXPECT_EQ(ev->Raw, sent);
         EXPECT_TRUE(rig.log->Has(Level::kError, "Unknown stream error: " + sent.XMLString()));
       }},
      {"503", Node("stream:error", {{"code", "503"}}), {"*events.Disconnected"}, false,
       [](Rig& rig, const Node&) {
         EXPECT_TRUE(
             rig.log->WaitFor(Level::kWarn, "Got 503 stream error, assuming automatic reconnect will handle it"));
       }},
      {"413 without RefreshCAT", Node("stream:error", {{"code", "413"}}),
       {"*events.StreamError", "*events.Disconnected"}, false,
       [](Rig& rig, const Node&) {
         auto ev = rig.events.Wait<events::StreamError>();
         ASSERT_TRUE(ev);
         EXPECT_EQ(ev->Code, "413");
       }},
  };
  for (const auto& tc : cases) RunEndCase(tc);
}

TEST(StreamError, RestartRequiredReconnectsAtOnce) {
  Rig rig(false);
  ASSERT_FALSE(rig.client->Connect());
  auto first = rig.NextConn();
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->SendNode(Node("stream:error", {{"code", "515"}})));
  // The client closes the old connection itself and dials again without waiting for the clock.
  auto second = rig.NextConn();
  ASSERT_TRUE(second);
  auto [ctx, cancel] = base::WithTimeout(kCtx, clientrig::kBound);
  EXPECT_FALSE(first->WaitClosed(ctx));
  cancel();
  // IsConnected does not wait for a connect in progress: the client installs the connection just
  // after the service has finished its side of the handshake.
  for (int i = 0; i < 2000 && !rig.client->IsConnected(); i++) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(rig.client->IsConnected());
  EXPECT_TRUE(rig.log->Has(Level::kInfo, "Got 515 code, reconnecting..."));
  rig.CloseClient();
  EXPECT_TRUE(rig.events.Names().empty());
}

TEST(StreamError, RestartRequiredWithLoginReconnectDisabledLeavesItToTheApplication) {
  Rig rig(false);
  rig.client->DisableLoginAutoReconnect.store(true);
  ASSERT_FALSE(rig.client->Connect());
  auto conn = rig.NextConn();
  ASSERT_TRUE(conn);
  ASSERT_FALSE(conn->SendNode(Node("stream:error", {{"code", "515"}})));
  ASSERT_TRUE(rig.events.Wait<events::ManualLoginReconnect>());
  EXPECT_TRUE(rig.log->Has(Level::kInfo, "Got 515 code, but login autoreconnect is disabled, not reconnecting"));
  EXPECT_TRUE(rig.client->IsConnected());
  EXPECT_EQ(rig.service->Accepted(), 1u);
}

TEST(StreamError, AFailedTokenRefreshStopsReconnecting) {
  Rig rig(false);
  const Error boom = base::NewError("boom");
  int calls = 0;
  rig.client->RefreshCAT = [&](const Context&) -> Error {
    calls++;
    return boom;
  };
  ASSERT_FALSE(rig.client->Connect());
  auto conn = rig.NextConn();
  ASSERT_TRUE(conn);
  ASSERT_FALSE(conn->SendNode(Node("stream:error", {{"code", "414"}})));
  auto ev = rig.events.Wait<events::CATRefreshError>();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Error, boom);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(rig.log->Has(Level::kInfo, "Got 414 stream error, refreshing CAT before reconnecting..."));
  EXPECT_TRUE(rig.client->ExpectedDisconnect().IsSet());
}

// The refresh runs outside the connection's lock: only a connect waits for it, since the old
// token would be refused again.
TEST(StreamError, ATokenRefreshHoldsBackConnectsOnly) {
  Rig rig(false);
  base::Event refreshing, release;
  rig.client->RefreshCAT = [&](const Context&) -> Error {
    refreshing.Set();
    (void)release.Wait(kCtx);
    return nullptr;
  };
  ASSERT_FALSE(rig.client->Connect());
  auto conn = rig.NextConn();
  ASSERT_TRUE(conn);
  ASSERT_FALSE(conn->SendNode(Node("stream:error", {{"code", "414"}})));
  ASSERT_FALSE(refreshing.WaitFor(kCtx, base::RealTime(), clientrig::kBound));

  base::Event disconnected, reconnected;
  std::thread disconnect([&] {
    rig.client->Disconnect();
    disconnected.Set();
  });
  EXPECT_FALSE(disconnected.WaitFor(kCtx, base::RealTime(), clientrig::kBound)) << "waited for the refresh";
  Error connectErr = base::NewError("not run");
  std::thread reconnect([&] {
    connectErr = rig.client->Connect();
    reconnected.Set();
  });
  EXPECT_EQ(reconnected.WaitFor(kCtx, base::RealTime(), std::chrono::milliseconds(200)), base::ErrTimedOut);
  EXPECT_EQ(rig.service->Accepted(), 1u);
  release.Set();
  disconnect.join();
  reconnect.join();
  EXPECT_FALSE(connectErr) << connectErr.Message();
  EXPECT_TRUE(rig.NextConn());
}

// A request waiting on the connection learns at once that the stream ended; an authentication
// error is not worth a retry.
TEST(StreamError, EndsPendingRequests) {
  Rig rig(false);
  ASSERT_FALSE(rig.client->Connect());
  auto conn = rig.NextConn();
  ASSERT_TRUE(conn);
  Error passiveErr;
  std::thread request([&] { passiveErr = rig.client->SetPassive(kCtx, true); });
  Node iq = rig.Recv(*conn);
  EXPECT_EQ(iq.Tag, "iq");
  const Node streamError("stream:error", {{"code", "401"}});
  ASSERT_FALSE(conn->SendNode(streamError));
  request.join();
  EXPECT_TRUE(base::Is(passiveErr, ErrIQDisconnected)) << passiveErr.Message();
  const auto* disconnected = base::As<DisconnectedError>(passiveErr);
  ASSERT_TRUE(disconnected);
  EXPECT_EQ(*disconnected->Node, streamError);
}

TEST(StreamError, EndsTheLogin) {
  Rig rig(true);
  ASSERT_FALSE(rig.client->Connect());
  ASSERT_TRUE(rig.events.Wait<events::Connected>());
  ASSERT_TRUE(rig.client->IsLoggedIn());
  rig.client->handleStreamError(kCtx, Node("stream:error", {{"code", "503"}}));
  EXPECT_FALSE(rig.client->IsLoggedIn());
}

// --- ib ---

TEST(InfoBroadcast, OfflineQueueChildrenBecomeEvents) {
  Rig rig(false);
  ASSERT_FALSE(rig.client->Connect());
  auto conn = rig.NextConn();
  ASSERT_TRUE(conn);
  ASSERT_FALSE(conn->SendNode(
      Node("ib", {},
           MakeNodes(Node("offline_preview", {{"count", "10"}, {"appdata", "1"}, {"message", "5"},
                                              {"notification", "3"}, {"receipt", "1"}}),
                     Node("unknown"), Node("offline", {{"count", "7"}}), Node("downgrade_webclient")))));
  ASSERT_TRUE(rig.events.Wait<events::QRScannedWithoutMultidevice>());
  auto preview = rig.events.Wait<events::OfflineSyncPreview>();
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->Total, 10);
  EXPECT_EQ(preview->AppDataChanges, 1);
  EXPECT_EQ(preview->Messages, 5);
  EXPECT_EQ(preview->Notifications, 3);
  EXPECT_EQ(preview->Receipts, 1);
  auto done = rig.events.Wait<events::OfflineSyncCompleted>();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Count, 7);
  EXPECT_EQ(rig.events.Names(), (std::vector<std::string>{"*events.OfflineSyncPreview", "*events.OfflineSyncCompleted",
                                                          "*events.QRScannedWithoutMultidevice"}));

  // Missing or malformed numbers read as 0.
  ASSERT_FALSE(conn->SendNode(
      Node("ib", {}, MakeNodes(Node("offline", {{"count", "many"}}), Node("offline_preview", {{"count", "2"}})))));
  auto malformed = rig.events.Wait<events::OfflineSyncCompleted>(2);
  ASSERT_TRUE(malformed);
  EXPECT_EQ(malformed->Count, 0);
  auto partial = rig.events.Wait<events::OfflineSyncPreview>(2);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->Total, 2);
  EXPECT_EQ(partial->Messages, 0);
}

// --- passive ---

TEST(SetPassive, SendsTheModeAndReportsTheAnswer) {
  Rig rig(false);
  ASSERT_FALSE(rig.client->Connect());
  auto conn = rig.NextConn();
  ASSERT_TRUE(conn);
  for (bool passive : {true, false}) {
    SCOPED_TRACE(passive);
    Error err;
    std::thread request([&] { err = rig.client->SetPassive(kCtx, passive); });
    Node iq = rig.Recv(*conn);
    const std::string id = iq.AttrGetter().String("id");
    EXPECT_EQ(iq, Node("iq", {{"id", id}, {"xmlns", "passive"}, {"type", "set"}, {"to", types::ServerJID}},
                       MakeNodes(Node(passive ? "passive" : "active"))));
    if (passive) {
      ASSERT_FALSE(conn->SendNode(Node("iq", {{"id", id}, {"type", "result"}, {"from", types::ServerJID}})));
      request.join();
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_FALSE(conn->SendNode(Node("iq", {{"id", id}, {"type", "error"}, {"from", types::ServerJID}},
                                       MakeNodes(Node("error", {{"code", "500"}, {"text", "internal-server-error"}})))));
      request.join();
      EXPECT_TRUE(base::Is(err, base::MakeError<IQError>(500, "internal-server-error"))) << err.Message();
    }
  }
}

// --- LID to phone-number mappings ---

TEST(StoreLIDPNMapping, StoresOnlyALIDAndAPhoneNumberInEitherOrder) {
  Rig rig(false);
  ASSERT_TRUE(rig.db->Exec(kCtx, "DELETE FROM orvane_lid_map").ok());
  const JID lid = *types::ParseJID("200:3@lid");
  const JID pn = *types::ParseJID("300:3@s.whatsapp.net");
  const JID lid2 = *types::ParseJID("201@lid");
  const JID pn2 = *types::ParseJID("301@s.whatsapp.net");
  const JID group = *types::ParseJID("400@g.us");
  StoreLIDPNMapping(*rig.client, kCtx, lid, pn);
  StoreLIDPNMapping(*rig.client, kCtx, pn2, lid2);
  StoreLIDPNMapping(*rig.client, kCtx, pn, pn2);
  StoreLIDPNMapping(*rig.client, kCtx, lid, group);
  auto rows = rig.db->Query(kCtx, "SELECT lid, pn FROM orvane_lid_map ORDER BY lid");
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : *rows) got.emplace_back(r.Text(0), r.Text(1));
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"200", "300"}, {"201", "301"}}));

  // A store failure is logged and goes no further.
  rig.container->Close();
  const JID lid3 = *types::ParseJID("202@lid");
  const JID pn3 = *types::ParseJID("302@s.whatsapp.net");
  StoreLIDPNMapping(*rig.client, kCtx, pn3, lid3);
  EXPECT_TRUE(rig.log->Has(Level::kError, "Failed to store LID-PN mapping for 202@lid -> 302@s.whatsapp.net: " +
                                              sqldb::ErrClosed.Message()));
}

}  // namespace
}  // namespace orvane::core
