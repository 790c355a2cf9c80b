// The QR channel on a client that is not connected: the events that reach it are dispatched by
// the test, and the codes' time runs on a clock the test moves.
#include "orvane/pairing/qrchan.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvane/core/clientcore.hpp"
#include "orvane/core/errors.hpp"
#include "orvane/pairing/pairing.hpp"

namespace orvane::pairing {
namespace {

using namespace std::chrono_literals;
using base::Error;
using binary::Node;
using core::ClientCore;
using core::ErrPairInvalidDeviceIdentityHMAC;
using core::ErrPairRejectedLocally;

// A bound on waits that should end at once, so that a hang fails one test instead of the run.
constexpr auto kBound = 30s;

// Keeps every line, at every level, and lets a test wait for one.
class Lines final : public log::Logger, public std::enable_shared_from_this<Lines> {
 public:
  void Log(log::Level level, std::string_view text) override {
    std::lock_guard lk(mu_);
    lines_.push_back({level, std::string(text)});
    cv_.notify_all();
  }
  log::LoggerPtr Sub(std::string_view) override { return shared_from_this(); }

  bool WaitFor(log::Level level, const std::string& text) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kBound, [&] {
      for (const auto& [l, t] : lines_)
        if (l == level && t == text) return true;
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<log::Level, std::string>> lines_;  // guarded by mu_
};

std::shared_ptr<store::Device> NewDevice() {
  auto dev = std::make_shared<store::Device>();
  dev->NoiseKey = keys::NewKeyPair();
  dev->IdentityKey = keys::NewKeyPair();
  std::string secret(32, '\0');
  for (size_t i = 0; i < secret.size(); i++) secret[i] = static_cast<char>(0xA0 + i);
  dev->AdvSecretKey.Store(secret);
  return dev;
}

std::vector<std::string> Codes(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; i++) out.push_back("code-" + std::to_string(i + 1));
  return out;
}

events::QR QREvent(std::vector<std::string> codes) {
  events::QR ev;
  ev.Codes = std::move(codes);
  return ev;
}

// One client core (never connected) with the pairing component and one QR channel open on it.
struct QRRig {
  QRRig() {
    client = std::make_unique<ClientCore>(device, log);
    client->Time = &clock;
    pairing = std::make_unique<Pairing>(*client);
    auto opened = GetQRChannel(client.get(), runCtx);
    EXPECT_TRUE(opened.ok()) << opened.error().Message();
    if (opened.ok()) qr = *opened;
  }
  ~QRRig() {
    cancelRun();
    EXPECT_TRUE(client->Close(10s));
  }

  base::Result<QRChannelItem> Next() {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), kBound);
    auto item = qr->Recv(ctx);
    cancel();
    return item;
  }
  // Waits until the emitter sleeps on the clock.
  void AwaitEmitter() {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), kBound);
    ASSERT_FALSE(clock.AwaitWaiters(ctx, 1));
    cancel();
  }
  // Waits until the client was told to go offline.
  bool AwaitDisconnect() {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), kBound);
    Error err = client->ExpectedDisconnect().Wait(ctx);
    cancel();
    return !err;
  }

  std::shared_ptr<store::Device> device = NewDevice();
  std::shared_ptr<Lines> log = std::make_shared<Lines>();
  base::FakeTime clock;
  std::unique_ptr<ClientCore> client;
  std::unique_ptr<Pairing> pairing;
  std::pair<base::Context, base::CancelFunc> run = base::WithCancel(base::Context());
  base::Context& runCtx = run.first;
  base::CancelFunc& cancelRun = run.second;
  QRChannel qr;
};

void ExpectCode(const base::Result<QRChannelItem>& item, const std::string& code,
                std::chrono::nanoseconds timeout) {
  ASSERT_TRUE(item.ok()) << item.error().Message();
  EXPECT_EQ(item->Event, "code");
  EXPECT_EQ(item->Code, code);
  EXPECT_EQ(item->Timeout, timeout);
  EXPECT_FALSE(item->Error);
}

void ExpectClosed(const base::Result<QRChannelItem>& item) {
  ASSERT_FALSE(item.ok()) << "got " << item->Event;
  EXPECT_EQ(item.error(), base::ErrChanClosed);
}

TEST(QRChannel, ShowsEachCodeForItsTimeThenTimesOutClosesAndDisconnects) {
  struct Case {
    size_t refs;
    std::vector<std::chrono::seconds> shown;
  };
  const std::vector<Case> cases = {
      {6, {60s, 20s, 20s, 20s, 20s, 20s}},
      {5, {20s, 20s, 20s, 20s, 20s}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.refs);
    QRRig rig;
    const auto codes = Codes(tc.refs);
    EXPECT_FALSE(rig.client->dispatchEvent(QREvent(codes)));
    for (size_t i = 0; i < codes.size(); i++) {
      SCOPED_TRACE(i);
      ExpectCode(rig.Next(), codes[i], tc.shown[i]);
      // A second short of its time the code is still the current one: an item put now comes
      // before the next code. (The scanned-without-multidevice item keeps the channel open.)
      rig.AwaitEmitter();
      rig.clock.Advance(tc.shown[i] - 1s);
      rig.AwaitEmitter();
      EXPECT_FALSE(rig.client->dispatchEvent(events::QRScannedWithoutMultidevice{}));
      auto probe = rig.Next();
      ASSERT_TRUE(probe.ok());
      EXPECT_EQ(probe->Event, "err-scanned-without-multidevice");
      rig.clock.Advance(1s);
    }
    auto last = rig.Next();
    ASSERT_TRUE(last.ok());
    EXPECT_EQ(last->Event, "timeout");
    ExpectClosed(rig.Next());
    // Offline before the queue closed, so a reader that starts over finds the client free.
    EXPECT_TRUE(rig.client->ExpectedDisconnect().IsSet());
    EXPECT_TRUE(rig.log->WaitFor(
        log::Level::kDebug,
        "Ran out of QR codes, closing channel with status timeout and disconnecting client"));
  }
}

TEST(QRChannel, AReaderThatStopsTakingCodesLosesTheChannelAfterEightItems) {
  QRRig rig;
  const auto codes = Codes(10);
  EXPECT_FALSE(rig.client->dispatchEvent(QREvent(codes)));
  for (int i = 0; i < 8; i++) {
    rig.AwaitEmitter();
    rig.clock.Advance(60s);
  }
  ASSERT_TRUE(rig.AwaitDisconnect());
  ASSERT_TRUE(rig.log->WaitFor(log::Level::kDebug, "Output channel didn't accept code, exiting QR emitter"));
  // The eight codes it did take, and no final item.
  for (size_t i = 0; i < 8; i++) {
    auto item = rig.Next();
    ASSERT_TRUE(item.ok()) << i;
    EXPECT_EQ(item->Event, "code");
    EXPECT_EQ(item->Code, codes[i]);
  }
  ExpectClosed(rig.Next());
}

TEST(QRChannel, ARotatedSecretRewritesTheShownCodeAndEveryLaterOne) {
  QRRig rig;
  std::vector<events::RotateADVSecret> rotations;
  std::mutex mu;
  rig.client->AddEventHandler([&](const events::Event& ev) {
    if (auto* r = events::As<events::RotateADVSecret>(ev)) {
      std::lock_guard lk(mu);
      rotations.push_back(*r);
    }
  });
  const std::string first = rig.device->AdvSecretKey.Load();
  const auto code = [&](const std::string& ref, const std::string& secret) {
    return MakeQRText("wa.me", ref, rig.device->NoiseKey.Pub, rig.device->IdentityKey.Pub, secret, "9");
  };
  std::vector<std::string> codes;
  for (int i = 1; i <= 6; i++) codes.push_back(code("2@ref" + std::to_string(i), first));
  EXPECT_FALSE(rig.client->dispatchEvent(QREvent(codes)));
  ExpectCode(rig.Next(), codes[0], 60s);

  // Both forms of the server's refresh replace the secret; the code on show comes again.
  rig.pairing->handleCompanionRegRefresh(Node("notification", {{"type", "companion_reg_refresh"}},
                                             binary::MakeNodes(Node("companion_reg_refresh"))));
  const std::string second = rig.device->AdvSecretKey.Load();
  ASSERT_EQ(second.size(), 32u);
  ASSERT_NE(second, first);
  ExpectCode(rig.Next(), code("2@ref1", second), 60s);

  rig.pairing->handleCompanionRegRefresh(Node("notification", {{"type", "companion_reg_refresh"}},
                                             binary::MakeNodes(Node("pair-device-rotate-qr"))));
  const std::string third = rig.device->AdvSecretKey.Load();
  ASSERT_NE(third, second);
  ExpectCode(rig.Next(), code("2@ref1", third), 60s);

  rig.AwaitEmitter();
  rig.clock.Advance(60s);
  ExpectCode(rig.Next(), code("2@ref2", third), 20s);
  rig.AwaitEmitter();
  rig.clock.Advance(20s);
  ExpectCode(rig.Next(), code("2@ref3", third), 20s);

  std::lock_guard lk(mu);
  ASSERT_EQ(rotations.size(), 2u);
  EXPECT_EQ(rotations[0].OldSecret, Base64(first));
  EXPECT_EQ(rotations[0].NewSecret, Base64(second));
  EXPECT_EQ(rotations[1].OldSecret, Base64(second));
  EXPECT_EQ(rotations[1].NewSecret, Base64(third));
}

TEST(QRChannel, ARefreshWithoutARotationChildChangesNothing) {
  QRRig rig;
  const std::string before = rig.device->AdvSecretKey.Load();
  const Node n("notification", {{"type", "companion_reg_refresh"}},
               binary::MakeNodes(Node("something_else")));
  rig.pairing->handleCompanionRegRefresh(n);
  EXPECT_EQ(rig.device->AdvSecretKey.Load(), before);
  EXPECT_TRUE(rig.log->WaitFor(log::Level::kDebug,
                               "Unrecognized companion reg refresh notification: " + n.XMLString()));
}

TEST(QRChannel, ClosingEventsPutTheirFinalItemAndStopTheEmitter) {
  struct Case {
    std::string name;
    std::function<std::unique_ptr<events::Event>()> event;
    std::string item;
  };
  const std::vector<Case> cases = {
      {"PairSuccess", [] { return std::make_unique<events::PairSuccess>(); }, "success"},
      {"PairError",
       [] {
         auto ev = std::make_unique<events::PairError>();
         ev->Error = ErrPairInvalidDeviceIdentityHMAC;
         return ev;
       },
       "error"},
      {"Disconnected", [] { return std::make_unique<events::Disconnected>(); }, "timeout"},
      {"Connected", [] { return std::make_unique<events::Connected>(); }, "err-unexpected-state"},
      {"LoggedOut", [] { return std::make_unique<events::LoggedOut>(); }, "err-unexpected-state"},
      {"TemporaryBan", [] { return std::make_unique<events::TemporaryBan>(); }, "err-unexpected-state"},
      {"ConnectFailure", [] { return std::make_unique<events::ConnectFailure>(); }, "err-unexpected-state"},
      {"ClientOutdated", [] { return std::make_unique<events::ClientOutdated>(); }, "err-client-outdated"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    QRRig rig;
    const auto codes = Codes(6);
    EXPECT_FALSE(rig.client->dispatchEvent(QREvent(codes)));
    ExpectCode(rig.Next(), codes[0], 60s);
    rig.AwaitEmitter();
    EXPECT_FALSE(rig.client->dispatchEvent(*tc.event()));
    auto item = rig.Next();
    ASSERT_TRUE(item.ok());
    EXPECT_EQ(item->Event, tc.item);
    EXPECT_TRUE(item->Code.empty());
    if (tc.item == "error") {
      EXPECT_EQ(item->Error, ErrPairInvalidDeviceIdentityHMAC);
    } else {
      EXPECT_FALSE(item->Error);
    }
    ExpectClosed(rig.Next());
    EXPECT_TRUE(rig.log->WaitFor(log::Level::kDebug, "Got signal to stop QR emitter"));
    EXPECT_TRUE(rig.log->WaitFor(log::Level::kDebug, "Closing channel with status " + item->String()));
    // Closing on an event leaves the connection to whoever handles that event.
    EXPECT_FALSE(rig.client->ExpectedDisconnect().IsSet());
  }
}

TEST(QRChannel, AConnectionLostBeforeTheFirstCodeFailsTheRunWithItsCause) {
  struct Case {
    std::string name;
    Error cause;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"read error", base::NewError("connection reset by peer"),
       "connection lost before the first code: connection reset by peer"},
      {"no error", nullptr, "connection lost before the first code: closed by the service"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    QRRig rig;
    events::Disconnected lost;
    lost.Cause = tc.cause;
    EXPECT_FALSE(rig.client->dispatchEvent(lost));
    auto item = rig.Next();
    ASSERT_TRUE(item.ok()) << item.error().Message();
    EXPECT_EQ(item->Event, "error");
    EXPECT_EQ(item->Error.Message(), tc.want);
    ExpectClosed(rig.Next());
  }
}

TEST(QRChannel, ItemsPrintFieldByField) {
  QRChannelItem failed{.Event = "error", .Error = ErrPairRejectedLocally};
  EXPECT_EQ(QRChannelSuccess.String(), "{Event:success Error:<nil> Code: Timeout:0s}");
  EXPECT_EQ(failed.String(), "{Event:error Error:local PrePairCallback rejected pairing Code: Timeout:0s}");
}

TEST(QRChannel, AnExpectedDisconnectStopsTheEmitterButLeavesTheChannelOpen) {
  QRRig rig;
  const auto codes = Codes(6);
  EXPECT_FALSE(rig.client->dispatchEvent(QREvent(codes)));
  ExpectCode(rig.Next(), codes[0], 60s);
  rig.AwaitEmitter();
  rig.client->Disconnect();
  ASSERT_TRUE(rig.log->WaitFor(log::Level::kDebug, "Client is expected to disconnect, stopping QR emitter"));
  EXPECT_FALSE(rig.qr->Closed());
  // The channel still reports how the pairing ends.
  EXPECT_FALSE(rig.client->dispatchEvent(events::PairSuccess{}));
  auto item = rig.Next();
  ASSERT_TRUE(item.ok());
  EXPECT_EQ(item->Event, "success");
  ExpectClosed(rig.Next());
}

TEST(QRChannel, EndingTheContextWhileACodeIsShownClosesWithoutAFinalItem) {
  QRRig rig;
  const auto codes = Codes(6);
  EXPECT_FALSE(rig.client->dispatchEvent(QREvent(codes)));
  ExpectCode(rig.Next(), codes[0], 60s);
  rig.AwaitEmitter();
  rig.cancelRun();
  ExpectClosed(rig.Next());
  EXPECT_TRUE(rig.client->ExpectedDisconnect().IsSet());
  EXPECT_TRUE(rig.log->WaitFor(log::Level::kDebug, "Context is done, stopping QR emitter"));
}

TEST(QRChannel, EndingTheContextBeforeTheFirstCodeStillClosesTheQueue) {
  QRRig rig;
  rig.cancelRun();
  ExpectClosed(rig.Next());
  EXPECT_TRUE(rig.client->ExpectedDisconnect().IsSet());
  // Codes that come later are not shown.
  EXPECT_FALSE(rig.client->dispatchEvent(QREvent(Codes(6))));
  ExpectClosed(rig.Next());
}

TEST(QRChannel, EachRunEndsOnlyItsOwnQueue) {
  QRRig rig;
  auto [secondCtx, cancelSecond] = base::WithCancel(base::Context());
  rig.cancelRun();
  ExpectClosed(rig.Next());
  auto second = GetQRChannel(rig.client.get(), secondCtx);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  rig.cancelRun();
  const auto codes = Codes(6);
  EXPECT_FALSE(rig.client->dispatchEvent(QREvent(codes)));
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kBound);
  auto item = (*second)->Recv(ctx);
  ExpectCode(item, codes[0], 60s);
  EXPECT_FALSE((*second)->Closed());
  cancelSecond();
  ExpectClosed((*second)->Recv(ctx));
  cancel();
}

TEST(QRChannel, ClosingTheClientClosesTheQueue) {
  QRRig rig;
  EXPECT_TRUE(rig.client->Close(10s));
  ExpectClosed(rig.Next());
}

TEST(QRChannel, OpensOnlyOnAnUnconnectedClientWithoutIdentity) {
  auto got = GetQRChannel(nullptr, base::Context());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), core::ErrClientIsNil);
  EXPECT_EQ(got.error().Message(), "client is nil");

  auto dev = NewDevice();
  dev->ID.Store(*types::ParseJID("5511999990000:9@s.whatsapp.net"));
  ClientCore client(dev, nullptr);
  got = GetQRChannel(&client, base::Context());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), core::ErrQRStoreContainsID);
  EXPECT_EQ(got.error().Message(),
            "GetQRChannel can only be called when there's no user ID in the client's Store");
}

TEST(QRText, CarriesTheKeysAndSecretInBase64AndTheClientType) {
  keys::Key noise{}, identity{};
  for (size_t i = 0; i < 32; i++) {
    noise[i] = static_cast<uint8_t>(i);
    identity[i] = static_cast<uint8_t>(0xFF - i);
  }
  const std::string secret(32, '\x7f');
  EXPECT_EQ(MakeQRText("wa.me", "2@abc+/=", noise, identity, secret, "9"),
            "https://wa.me/settings/linked_devices#2@abc+/=,"
            "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=,"
            "//79/Pv6+fj39vX08/Lx8O/u7ezr6uno5+bl5OPi4eA=,"
            "f39/f39/f39/f39/f39/f39/f39/f39/f39/f39/f38=,9");
}

TEST(QRText, ClientTypeFollowsTheOverrideThenThePlatformThenTheUserAgent) {
  using PT = WACompanionReg::DeviceProps;
  using UA = WAWebProtobufsWa6::ClientPayload::UserAgent;
  struct Case {
    std::string override;
    PT::PlatformType platform;
    UA::Platform ua;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", PT::UNKNOWN, UA::WEB, "9"},
      {"", PT::UNKNOWN, UA::MACOS, "c"},
      {"", PT::UNKNOWN, UA::Platform(0), "0"},
      {"", PT::CHROME, UA::WEB, "1"},
      {"", PT::EDGE, UA::WEB, "2"},
      {"", PT::FIREFOX, UA::WEB, "3"},
      {"", PT::IE, UA::WEB, "4"},
      {"", PT::OPERA, UA::WEB, "5"},
      {"", PT::SAFARI, UA::WEB, "6"},
      {"", PT::UWP, UA::WEB, "8"},
      {"", PT::ANDROID_PHONE, UA::WEB, "e"},
      {"x", PT::CHROME, UA::MACOS, "x"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(QRClientTypeFor(tc.override, tc.platform, tc.ua), tc.want)
        << tc.override << " " << PT::PlatformType_Name(tc.platform) << " " << int(tc.ua);
  }
}

}  // namespace
}  // namespace orvane::pairing
