// Pairing a new device by QR code, with a real client and SQL store, against the loopback test
// service playing the server and the account's phone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvane/binary/attrs.hpp"
#include "orvane/core/clientcore.hpp"
#include "orvane/pairing/pairing.hpp"
#include "orvane/pairing/qrchan.hpp"
#include "orvane/proto/WAAdv.pb.h"
#include "orvane/store/sqlstore/container.hpp"
#include "test/testservice/phone.hpp"
#include "test/testservice/testservice.hpp"

namespace orvane::pairing {
namespace {

using namespace std::chrono_literals;
using base::Error;
using binary::Node;
using core::ClientCore;
using core::ErrPairInvalidDeviceIdentityHMAC;
using core::ErrPairInvalidDeviceSignature;
using core::ErrPairRejectedLocally;
using core::ErrQRAlreadyConnected;
using core::ErrQRStoreContainsID;
using core::PairDatabaseError;
using core::PairProtoError;
using types::JID;
using testservice::PairAccount;
using testservice::PairFault;
using testservice::PairReply;

constexpr auto kBound = 30s;
// The fake clock's wall time: 2023-11-14 22:13:20 UTC.
constexpr int64_t kNow = 1700000000;
const base::Context kCtx;

// Keeps every line at every level; a test waits for one or searches them all.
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
  std::vector<std::string> All() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& [l, t] : lines_) out.push_back(t);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<log::Level, std::string>> lines_;  // guarded by mu_
};

// Copies of the pairing and connection events a client dispatched.
class Events {
 public:
  void Add(const events::Event& ev) {
    std::lock_guard lk(mu_);
    if (auto* e = events::As<events::PairSuccess>(ev)) success_.push_back(*e);
    if (auto* e = events::As<events::PairError>(ev)) errors_.push_back(*e);
    if (events::As<events::Connected>(ev)) connected_++;
    cv_.notify_all();
  }
  std::optional<events::PairSuccess> WaitSuccess() { return WaitOne(success_); }
  std::optional<events::PairError> WaitError() { return WaitOne(errors_); }
  bool WaitConnected() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kBound, [&] { return connected_ > 0; });
  }

 private:
  template <class T>
  std::optional<T> WaitOne(const std::vector<T>& seen) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, kBound, [&] { return !seen.empty(); })) return std::nullopt;
    return seen.front();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<events::PairSuccess> success_;  // guarded by mu_
  std::vector<events::PairError> errors_;     // guarded by mu_
  int connected_ = 0;                         // guarded by mu_
};

// A scripted service, a fresh (unpaired) device in a SQL store, and a client core with the pairing
// component on them.
class PairRig {
 public:
  explicit PairRig(testservice::Behaviour behaviour = {.Scripted = true}) {
    static std::atomic<int> seq{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("orvane-pair-" + std::to_string(::getpid()) + "-" + std::to_string(seq.fetch_add(1)));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto svc = testservice::TestService::Start(behaviour);
    if (!svc.ok()) throw std::runtime_error("start test service: " + svc.error().Message());
    service = std::move(*svc);
    auto opened = sqldb::DB::Open((dir_ / "whatsapp.db").string());
    if (!opened.ok()) throw std::runtime_error("open database: " + opened.error().Message());
    db = *opened;
    auto c = store::sqlstore::Container::NewWithDB(db, "sqlite", log);
    if (!c.ok()) throw std::runtime_error("open container: " + c.error().Message());
    container = *c;
    if (Error err = container->Upgrade(kCtx)) throw std::runtime_error("upgrade: " + err.Message());
    device = container->NewDevice();

    core::ServiceSettings settings;
    settings.ChatURL = service->URL();
    settings.RootKey = service->RootKey();
    settings.CAPEM = service->CertificatePEM();
    client = std::make_unique<ClientCore>(device, log, settings);
    client->Time = &clock;
    client->AddEventHandler([this](const events::Event& ev) { events.Add(ev); });
    pairing = std::make_unique<Pairing>(*client);
  }
  ~PairRig() {
    EXPECT_TRUE(client->Close(10s));
    pairing.reset();
    client.reset();
    container->Close();
    service.reset();
    std::filesystem::remove_all(dir_);
  }

  // Opens the QR channel, connects, and returns the first code.
  QRChannelItem Start() {
    auto opened = GetQRChannel(client.get(), kCtx);
    EXPECT_TRUE(opened.ok()) << opened.error().Message();
    if (!opened.ok()) return {};
    qr = *opened;
    EXPECT_FALSE(client->Connect());
    conn = NextConn();
    auto item = Next();
    EXPECT_TRUE(item.ok()) << item.error().Message();
    return item.ok() ? *item : QRChannelItem{};
  }

  base::Result<QRChannelItem> Next() {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), kBound);
    auto item = qr->Recv(ctx);
    cancel();
    return item;
  }

  std::shared_ptr<testservice::ServerConn> NextConn() {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), kBound);
    auto c = service->NextConn(ctx);
    cancel();
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? *c : nullptr;
  }

  base::Result<PairReply> Scan(const std::string& code, const PairAccount& account,
                               PairFault fault = PairFault::None) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), kBound);
    auto reply = service->PrimaryPhone().ScanQR(ctx, code, account, fault);
    cancel();
    return reply;
  }

  int64_t DeviceRows() {
    auto row = db->QueryRow(kCtx, "SELECT COUNT(*) FROM orvane_device");
    EXPECT_TRUE(row.ok());
    return row.ok() && *row ? (*row)->Int(0) : -1;
  }

  std::unique_ptr<testservice::TestService> service;
  std::shared_ptr<sqldb::DB> db;
  std::shared_ptr<store::sqlstore::Container> container;
  std::shared_ptr<store::Device> device;
  base::FakeTime clock{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
  std::shared_ptr<Lines> log = std::make_shared<Lines>();
  Events events;
  std::unique_ptr<ClientCore> client;
  std::unique_ptr<Pairing> pairing;
  QRChannel qr;
  std::shared_ptr<testservice::ServerConn> conn;

 private:
  std::filesystem::path dir_;
};

std::string_view Str(const keys::Key& k) { return {reinterpret_cast<const char*>(k.data()), k.size()}; }

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t at; (at = s.find(sep, start)) != std::string::npos; start = at + 1)
    out.push_back(s.substr(start, at - start));
  out.push_back(s.substr(start));
  return out;
}

std::string Hex(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : data) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

TEST(PairDevice, EachReferenceBecomesACodeAndOtherChildrenAreSkipped) {
  auto dev = std::make_shared<store::Device>();
  dev->NoiseKey = keys::NewKeyPair();
  dev->IdentityKey = keys::NewKeyPair();
  dev->AdvSecretKey.Store(std::string(32, '\x11'));
  auto log = std::make_shared<Lines>();
  ClientCore client(dev, log);
  Pairing pairing(client);
  pairing.QRClientType = "x";
  std::vector<std::vector<std::string>> offered;
  client.AddEventHandler([&](const events::Event& ev) {
    if (auto* qr = events::As<events::QR>(ev)) offered.push_back(qr->Codes);
  });
  const auto request = [](JID from, binary::Nodes children) {
    return Node("iq", {{"from", from}, {"id", "42"}, {"type", "set"}, {"xmlns", "md"}},
                binary::MakeNodes(Node("pair-device", {}, std::move(children))));
  };
  const auto refs = [] {
    return binary::MakeNodes(Node("ref", {}, binary::Bytes::Copy("2@one")), Node("ref", {}, "2@text"),
                             Node("reff", {}, binary::Bytes::Copy("2@two")),
                             Node("ref", {}, binary::Bytes::Copy("2@three")));
  };

  // Not from the server, or not alone in its request: not a pairing request.
  pairing.handleIQ(kCtx, request(*types::ParseJID("123@s.whatsapp.net"), refs()));
  Node two = request(types::ServerJID, refs());
  two.Content.Get<binary::Nodes>()->push_back(Node("pair-device"));
  pairing.handleIQ(kCtx, two);
  EXPECT_TRUE(offered.empty());

  pairing.handleIQ(kCtx, request(types::ServerJID, refs()));
  const std::string keys = "," + Base64(Str(dev->NoiseKey.Pub)) + "," + Base64(Str(dev->IdentityKey.Pub)) +
                           "," + Base64(std::string(32, '\x11')) + ",x";
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0], (std::vector<std::string>{"https://wa.me/settings/linked_devices#2@one" + keys,
                                                  "https://wa.me/settings/linked_devices#2@three" + keys}));
  EXPECT_TRUE(log->WaitFor(log::Level::kWarn,
                           "pair-device node contains unexpected child content type string at index 1"));
  EXPECT_TRUE(
      log->WaitFor(log::Level::kWarn, "pair-device node contains unexpected child tag reff at index 2"));
  EXPECT_TRUE(log->WaitFor(
      log::Level::kWarn, "Failed to send acknowledgement for pair-device request: websocket not connected"));
  EXPECT_TRUE(client.Close(10s));
}

TEST(Pairing, AScannedCodeLinksTheDeviceWhichStoresItsIdentityAndLogsInAgain) {
  // The login after pairing sets the server time too; both say the same here.
  PairRig rig({.Scripted = true, .LoginTime = kNow + 42});
  const QRChannelItem first = rig.Start();
  EXPECT_EQ(first.Event, "code");
  EXPECT_EQ(first.Timeout, 60s);

  // What the phone reads: the device's two public keys, its pairing secret and the client type.
  const auto [link, fields] = [&] {
    const size_t hash = first.Code.find('#');
    return std::pair{first.Code.substr(0, hash), Split(first.Code.substr(hash + 1), ',')};
  }();
  EXPECT_EQ(link, "https://wa.me/settings/linked_devices");
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_TRUE(fields[0].starts_with("2@"));
  EXPECT_EQ(fields[1], Base64(Str(rig.device->NoiseKey.Pub)));
  EXPECT_EQ(fields[2], Base64(Str(rig.device->IdentityKey.Pub)));
  EXPECT_EQ(fields[3], Base64(rig.device->AdvSecretKey.Load()));
  EXPECT_EQ(fields[4], "9");

  // The request was acknowledged, and a connected client cannot open another channel.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kBound);
  auto ack = rig.conn->WaitNode(ctx, [](const Node& n) { return n.Tag == "iq"; });
  ASSERT_TRUE(ack.ok()) << ack.error().Message();
  EXPECT_EQ(*ack, Node("iq", {{"to", types::ServerJID}, {"id", "pair-device-1"}, {"type", "result"}}));
  auto again = GetQRChannel(rig.client.get(), kCtx);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), ErrQRAlreadyConnected);
  EXPECT_EQ(again.error().Message(), "GetQRChannel must be called before connecting");

  PairAccount account = testservice::DefaultPairAccount();
  account.Time = kNow + 42;
  auto reply = rig.Scan(first.Code, account);
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_TRUE(reply->Accepted);

  auto done = rig.Next();
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->Event, "success");
  EXPECT_EQ(rig.Next().error(), base::ErrChanClosed);

  auto ev = rig.events.WaitSuccess();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->ID, account.ID);
  EXPECT_EQ(ev->LID, account.LID);
  EXPECT_EQ(ev->BusinessName, "Ann's Bakery");
  EXPECT_EQ(ev->Platform, "android");
  EXPECT_TRUE(ev->Props.ischatdblidmigrated());
  EXPECT_TRUE(ev->Props.issyncdpurelidsession());
  EXPECT_FALSE(ev->Props.has_issyncdsnapshotrecoveryenabled());
  EXPECT_TRUE(rig.client->IsPaired());
  EXPECT_EQ(rig.client->ServerTimeOffset(), 42s);
  EXPECT_TRUE(rig.log->WaitFor(log::Level::kInfo, "Successfully paired " + account.ID.String()));

  // Stored as the database now holds it.
  auto stored = rig.container->GetFirstDevice(kCtx);
  ASSERT_TRUE(stored.ok()) << stored.error().Message();
  const auto& dev = *stored;
  EXPECT_EQ(dev->ID.Load(), account.ID);
  EXPECT_EQ(dev->LID.Load(), account.LID);
  EXPECT_EQ(dev->Platform.Load(), "android");
  EXPECT_EQ(dev->BusinessName.Load(), "Ann's Bakery");
  const auto signedIdentity = dev->Account.Load();
  ASSERT_TRUE(signedIdentity);
  const std::string accountKey(Str(rig.service->PrimaryPhone().AccountKey().Pub));
  EXPECT_EQ(signedIdentity->accountsignaturekey(), accountKey);
  WAAdv::ADVDeviceIdentity details;
  ASSERT_TRUE(details.ParseFromString(signedIdentity->details()));
  EXPECT_EQ(details.keyindex(), account.KeyIndex);
  const std::string own(Str(rig.device->IdentityKey.Pub));
  const std::string accountMsg = std::string("\x06\x00", 2) + signedIdentity->details() + own;
  const std::string deviceMsg = std::string("\x06\x01", 2) + signedIdentity->details() + own + accountKey;
  const auto span = [](const std::string& s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  EXPECT_TRUE(keys::VerifySignature(rig.service->PrimaryPhone().AccountKey().Pub, span(accountMsg),
                                    span(signedIdentity->accountsignature())));
  EXPECT_TRUE(keys::VerifySignature(rig.device->IdentityKey.Pub, span(deviceMsg),
                                    span(signedIdentity->devicesignature())));

  // The primary's identity under its LID address, device 0, and the own LID mapping.
  auto identity =
      rig.db->QueryRow(kCtx, "SELECT identity FROM orvane_identity_keys WHERE our_jid=$1 AND their_id=$2",
                       account.ID.String(), account.LID.ToNonAD().SignalAddress().String());
  ASSERT_TRUE(identity.ok() && *identity) << (identity.ok() ? "no row" : identity.error().Message());
  EXPECT_EQ((*identity)->Bytes(0), accountKey);
  auto pn = dev->LIDs.Load()->GetPNForLID(kCtx, account.LID);
  ASSERT_TRUE(pn.ok()) << pn.error().Message();
  EXPECT_EQ(pn->User, account.ID.User);

  // The service ended the stream; the client logs in with its new identity.
  auto next = rig.NextConn();
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->Payload().has_username());
  EXPECT_EQ(next->LoggedInDevice(), account.ID);
  ASSERT_TRUE(rig.events.WaitConnected());
  EXPECT_TRUE(rig.client->IsLoggedIn());
  EXPECT_TRUE(rig.service->PrimaryPhone().Refusals().empty());

  rig.client->Disconnect();
  auto paired = GetQRChannel(rig.client.get(), kCtx);
  ASSERT_FALSE(paired.ok());
  EXPECT_EQ(paired.error(), ErrQRStoreContainsID);
  cancel();
}

TEST(Pairing, AHostedAccountSignsWithItsOwnPrefix) {
  PairRig rig;
  const QRChannelItem first = rig.Start();
  PairAccount account = testservice::DefaultPairAccount();
  account.Hosted = true;
  auto reply = rig.Scan(first.Code, account);
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_TRUE(reply->Accepted);
  ASSERT_TRUE(rig.events.WaitSuccess());
  EXPECT_EQ(rig.device->ID.Load(), account.ID);
}

TEST(Pairing, EveryBrokenOrRejectedStatementIsRefusedAndTheDeviceStaysUnpaired) {
  struct Case {
    std::string name;
    PairFault fault;
    bool reject;  // the local callback says no
    int code;
    std::string text;
    Error want;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"wrong HMAC", PairFault::WrongHMAC, false, 401, "hmac-mismatch", ErrPairInvalidDeviceIdentityHMAC,
       "invalid device identity HMAC in pair success message"},
      {"short account signature", PairFault::ShortAccountSignature, false, 401, "signature-mismatch",
       ErrPairInvalidDeviceSignature, "invalid device signature in pair success message"},
      {"wrong account signature", PairFault::WrongAccountSignature, false, 401, "signature-mismatch",
       ErrPairInvalidDeviceSignature, "invalid device signature in pair success message"},
      {"key index changed after signing", PairFault::WrongKeyIndex, false, 401, "signature-mismatch",
       ErrPairInvalidDeviceSignature, "invalid device signature in pair success message"},
      {"undecodable container", PairFault::UndecodableIdentity, false, 500, "internal-error", nullptr,
       "failed to parse device identity container in pair success message: invalid protobuf"},
      {"rejected locally", PairFault::None, true, 500, "internal-error", ErrPairRejectedLocally,
       "local PrePairCallback rejected pairing"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    PairRig rig;
    const PairAccount account = testservice::DefaultPairAccount();
    std::vector<std::string> asked;
    if (tc.reject) {
      rig.pairing->PrePairCallback = [&](const JID& id, const std::string& platform, const std::string& biz) {
        asked = {id.String(), platform, biz};
        return false;
      };
    }
    const QRChannelItem first = rig.Start();
    auto reply = rig.Scan(first.Code, account, tc.fault);
    ASSERT_TRUE(reply.ok()) << reply.error().Message();
    EXPECT_FALSE(reply->Accepted);
    EXPECT_EQ(reply->Code, tc.code);
    EXPECT_EQ(reply->Text, tc.text);
    EXPECT_EQ(reply->Node.AttrGetter().OptionalString("type"), "error");
    ASSERT_EQ(rig.service->PrimaryPhone().Refusals().size(), 1u);

    auto ev = rig.events.WaitError();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->Error.Message(), tc.message);
    if (tc.want) {
      EXPECT_TRUE(base::Is(ev->Error, tc.want));
    }
    if (tc.fault == PairFault::UndecodableIdentity) {
      const auto* proto = base::As<PairProtoError>(ev->Error);
      ASSERT_TRUE(proto);
      EXPECT_EQ(proto->Msg, "failed to parse device identity container in pair success message");
    }
    EXPECT_EQ(ev->ID, account.ID);
    EXPECT_EQ(ev->LID, account.LID);
    EXPECT_EQ(ev->BusinessName, account.BusinessName);
    if (tc.reject) {
      EXPECT_EQ(asked, (std::vector<std::string>{account.ID.String(), "android", "Ann's Bakery"}));
    }

    auto item = rig.Next();
    ASSERT_TRUE(item.ok());
    EXPECT_EQ(item->Event, "error");
    EXPECT_EQ(item->Error, ev->Error);
    EXPECT_EQ(rig.Next().error(), base::ErrChanClosed);

    EXPECT_TRUE(rig.log->WaitFor(log::Level::kError, "Failed to pair device: " + tc.message));
    EXPECT_FALSE(rig.device->ID.Load());
    EXPECT_FALSE(rig.device->Account.Load());
    EXPECT_FALSE(rig.client->IsPaired());
    EXPECT_EQ(rig.DeviceRows(), 0);
    EXPECT_TRUE(rig.client->ExpectedDisconnect().IsSet());
    if (tc.fault == PairFault::WrongHMAC) {
      EXPECT_TRUE(rig.log->WaitFor(log::Level::kWarn, "Invalid HMAC from pair success message"));
    }
  }
}

TEST(Pairing, AStoreThatFailsLeavesNoDeviceBehind) {
  struct Case {
    std::string name;
    std::string trigger;
    std::string message;
    bool deleted;
  };
  const std::vector<Case> cases = {
      {"device not saved",
       "CREATE TRIGGER refuse BEFORE INSERT ON orvane_device BEGIN SELECT RAISE(ABORT, 'disk full'); END",
       "failed to save device store", false},
      {"primary identity not stored",
       "CREATE TRIGGER refuse BEFORE INSERT ON orvane_identity_keys BEGIN SELECT RAISE(ABORT, 'disk full'); "
       "END",
       "failed to store main device identity", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    PairRig rig;
    ASSERT_TRUE(rig.db->Exec(kCtx, tc.trigger).ok());
    const QRChannelItem first = rig.Start();
    auto reply = rig.Scan(first.Code, testservice::DefaultPairAccount());
    ASSERT_TRUE(reply.ok()) << reply.error().Message();
    EXPECT_EQ(reply->Code, 500);
    EXPECT_EQ(reply->Text, "internal-error");

    auto ev = rig.events.WaitError();
    ASSERT_TRUE(ev);
    const auto* dbErr = base::As<PairDatabaseError>(ev->Error);
    ASSERT_TRUE(dbErr) << ev->Error.Message();
    EXPECT_EQ(dbErr->Msg, tc.message);
    EXPECT_NE(dbErr->DBErr.Message().find("disk full"), std::string::npos) << dbErr->DBErr.Message();
    EXPECT_EQ(ev->Error.Message(), tc.message + ": " + dbErr->DBErr.Message());

    auto item = rig.Next();
    ASSERT_TRUE(item.ok());
    EXPECT_EQ(item->Event, "error");
    EXPECT_EQ(rig.DeviceRows(), 0);
    EXPECT_FALSE(rig.device->ID.Load());
    // A device deleted after its save cannot pair again; the next pairing needs a new one.
    EXPECT_EQ(rig.device->Deleted.Load(), tc.deleted);
  }
}

TEST(Pairing, OnlyTheCodeWithTheCurrentSecretPairs) {
  struct Case {
    std::string name;
    bool scanRewritten;
  };
  for (const Case& tc : {Case{"code shown before the rotation", false}, Case{"rewritten code", true}}) {
    SCOPED_TRACE(tc.name);
    PairRig rig;
    const QRChannelItem before = rig.Start();
    rig.pairing->handleCompanionRegRefresh(Node("notification", {{"type", "companion_reg_refresh"}},
                                               binary::MakeNodes(Node("companion_reg_refresh"))));
    auto rewritten = rig.Next();
    ASSERT_TRUE(rewritten.ok());
    ASSERT_NE(rewritten->Code, before.Code);
    EXPECT_EQ(Split(rewritten->Code, ',')[3], Base64(rig.device->AdvSecretKey.Load()));

    auto reply =
        rig.Scan(tc.scanRewritten ? rewritten->Code : before.Code, testservice::DefaultPairAccount());
    ASSERT_TRUE(reply.ok()) << reply.error().Message();
    EXPECT_EQ(reply->Accepted, tc.scanRewritten);
    if (!tc.scanRewritten) {
      EXPECT_EQ(reply->Text, "hmac-mismatch");
    }
  }
}

TEST(Pairing, NoCodeSecretOrPrivateKeyReachesTheLog) {
  PairRig rig;
  std::vector<std::string> secrets = {rig.device->AdvSecretKey.Load()};
  const QRChannelItem first = rig.Start();
  rig.pairing->handleCompanionRegRefresh(Node("notification", {{"type", "companion_reg_refresh"}},
                                             binary::MakeNodes(Node("companion_reg_refresh"))));
  auto rewritten = rig.Next();
  ASSERT_TRUE(rewritten.ok());
  secrets.push_back(rig.device->AdvSecretKey.Load());
  auto reply = rig.Scan(rewritten->Code, testservice::DefaultPairAccount());
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  ASSERT_TRUE(reply->Accepted);
  (void)rig.NextConn();
  ASSERT_TRUE(rig.events.WaitConnected());
  rig.client->Disconnect();

  std::vector<std::string> forbidden = {first.Code, rewritten->Code};
  for (const keys::Key* k :
       {&rig.device->IdentityKey.Priv, &rig.device->NoiseKey.Priv, &rig.device->SignedPreKey.Pair.Priv}) {
    secrets.emplace_back(Str(*k));
  }
  for (const std::string& s : secrets) {
    forbidden.push_back(s);
    forbidden.push_back(Base64(s));
    forbidden.push_back(Hex(s));
  }
  const auto lines = rig.log->All();
  // Every level was captured: the received and sent nodes are there, at debug level.
  ASSERT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("<pair-device-sign>") != std::string::npos;
  }));
  for (const std::string& line : lines) {
    for (const std::string& secret : forbidden) {
      ASSERT_EQ(line.find(secret), std::string::npos) << "secret in log line: " << line;
    }
  }
}

}  // namespace
}  // namespace orvane::pairing
