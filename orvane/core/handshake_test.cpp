#include "orvane/core/handshake.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>

#include <unistd.h>

#include "orvane/binary/codec.hpp"
#include "orvane/proto/WACert.pb.h"
#include "orvane/core/settings.hpp"
#include "orvane/socket/fakeconn_test.hpp"
#include "orvane/store/clientpayload.hpp"
#include "orvane/store/device.hpp"
#include "test/testservice/testservice.hpp"

namespace orvane::core {
namespace {

using base::Error;
using socket::Bytes;
using std::chrono::seconds;
using std::chrono::system_clock;
using testservice::ChainPlan;

// A fixed clock (2023-11-14 22:13:20 UTC) so that validity texts are exact.
constexpr uint64_t kNow = 1700000000;
const system_clock::time_point kNowPoint{seconds(kNow)};

std::span<const uint8_t> View(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Certificate chain checks on their own, against a chain built by the test service's signer.
TEST(VerifyServerCertTest, Failures) {
  setenv("TZ", "America/Sao_Paulo", 1);
  tzset();
  const keys::KeyPair root = keys::NewKeyPair(), inter = keys::NewKeyPair(), leaf = keys::NewKeyPair();
  const keys::KeyPair otherRoot = keys::NewKeyPair();
  struct Case {
    const char* name;
    std::function<void(ChainPlan&)> edit;
    std::string want;  // empty: valid
    const keys::KeyPair* verifyRoot = nullptr;
    const keys::Key* staticKey = nullptr;
  };
  const keys::Key otherStatic = keys::NewKeyPair().Pub;
  const std::vector<Case> cases = {
      {"valid chain", nullptr, ""},
      {"missing leaf details", [](ChainPlan& s) { s.Leaf.OmitDetails = true; }, "missing parts of noise certificate"},
      {"missing intermediate signature", [](ChainPlan& s) { s.Intermediate.OmitSignature = true; },
       "missing parts of noise certificate"},
      {"short intermediate signature", [](ChainPlan& s) { s.Intermediate.SignatureLength = 63; },
       "unexpected length of intermediate cert signature 63 (expected 64)"},
      {"long leaf signature", [](ChainPlan& s) { s.Leaf.SignatureLength = 65; },
       "unexpected length of leaf cert signature 65 (expected 64)"},
      {"bad intermediate signature", [](ChainPlan& s) { s.Intermediate.CorruptSignature = true; },
       "failed to verify intermediate cert signature"},
      {"other root key", nullptr, "failed to verify intermediate cert signature", &otherRoot},
      {"intermediate issued by another serial", [](ChainPlan& s) { s.Intermediate.IssuerSerial = 5; },
       "unexpected intermediate issuer serial 5 (expected 0)"},
      {"short intermediate key", [](ChainPlan& s) { s.Intermediate.Key = std::string(31, 'k'); },
       "unexpected length of intermediate cert key 31 (expected 32)"},
      {"bad leaf signature", [](ChainPlan& s) { s.Leaf.CorruptSignature = true; },
       "failed to verify intermediate cert signature"},
      {"expired intermediate", [](ChainPlan& s) { s.Intermediate.NotAfter = kNow - 1; },
       "intermediate cert certificate expired (current time 2023-11-14 19:13:20 -0300 -03 is after 2023-11-14 "
       "19:13:19 -0300 -03)"},
      {"intermediate not valid yet", [](ChainPlan& s) { s.Intermediate.NotBefore = kNow + 60; },
       "intermediate cert certificate not valid yet (current time 2023-11-14 19:13:20 -0300 -03 is before "
       "2023-11-14 19:14:20 -0300 -03)"},
      {"leaf issued by another serial", [](ChainPlan& s) { s.Leaf.IssuerSerial = 7; },
       "unexpected leaf issuer serial 7 (expected 1)"},
      {"wrong leaf key", nullptr, "cert key doesn't match decrypted static", nullptr, &otherStatic},
      {"expired leaf", [](ChainPlan& s) { s.Leaf.NotAfter = kNow - 3600; },
       "leaf cert cert certificate expired (current time 2023-11-14 19:13:20 -0300 -03 is after 2023-11-14 "
       "18:13:20 -0300 -03)"},
      {"leaf without end of validity", [](ChainPlan& s) { s.Leaf.NotAfter.reset(); },
       "leaf cert cert certificate expired (current time 2023-11-14 19:13:20 -0300 -03 is after 1969-12-31 "
       "21:00:00 -0300 -03)"},
      {"leaf valid until the end of time", [](ChainPlan& s) { s.Leaf.NotAfter = UINT64_MAX; }, ""},
      {"leaf not valid for ages", [](ChainPlan& s) { s.Leaf.NotBefore = UINT64_MAX; },
       "leaf cert cert certificate not valid yet (current time 2023-11-14 19:13:20 -0300 -03 is before "
       "@9223372036854775807)"},
      {"leaf not valid yet", [](ChainPlan& s) { s.Leaf.NotBefore = kNow + 1; },
       "leaf cert cert certificate not valid yet (current time 2023-11-14 19:13:20 -0300 -03 is before "
       "2023-11-14 19:13:21 -0300 -03)"},
  };
  for (const Case& tc : cases) {
    ChainPlan plan = testservice::DefaultChain(kNow);
    if (tc.edit) tc.edit(plan);
    const std::string chain = testservice::BuildCertChain(plan, root, inter, leaf.Pub);
    const keys::Key& rootKey = tc.verifyRoot ? tc.verifyRoot->Pub : root.Pub;
    const keys::Key& staticKey = tc.staticKey ? *tc.staticKey : leaf.Pub;
    Error err = VerifyServerCert(View(chain), staticKey, rootKey, kNowPoint);
    if (tc.want.empty()) {
      EXPECT_FALSE(err) << tc.name << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), tc.want) << tc.name;
    }
  }
  EXPECT_EQ(VerifyServerCert(View("\xff\xff"), leaf.Pub, root.Pub, kNowPoint).Message().rfind(
                "failed to unmarshal noise certificate: ", 0),
            0u);
}

std::unique_ptr<store::Device> NewDevice() {
  auto d = std::make_unique<store::Device>();
  d->NoiseKey = keys::NewKeyPair();
  d->IdentityKey = keys::NewKeyPair();
  d->SignedPreKey = d->IdentityKey.CreateSignedPreKey(1);
  d->RegistrationID = 0x01020304;
  return d;
}

struct Received {
  Bytes plaintext;
};
struct Disconnect {
  bool remote;
};

// The client side of one connection to the test service.
class HandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto svc = testservice::TestService::Start();
    ASSERT_TRUE(svc.ok()) << svc.error().Message();
    svc_ = std::move(*svc);
    settings_.ChatURL = svc_->URL();
    settings_.Origin = "https://127.0.0.1";
    settings_.RootKey = svc_->RootKey();
  }
  void TearDown() override {
    if (ns_) ns_->Stop(true, false);
    if (fs_) fs_->Close(0);
    tasks_.Wait();
  }

  base::Context Deadline() { return base::WithTimeout(base::Context(), seconds(30)).first; }

  // Dials and runs the handshake; keeps the noise socket on success.
  Error Connect(const store::Device& dev, HandshakeParams params = {}, Bytes header = socket::WAConnHeader) {
    auto opts = settings_.FrameSocketOptions();
    opts.CAPEM = svc_->CertificatePEM();
    opts.Header = header;
    fs_ = std::make_shared<socket::FrameSocket>(tasks_, log::Noop(), opts);
    ORV_CHECK(fs_->Connect(base::Context()));
    params.NoiseKey = dev.NoiseKey;
    params.RootKey = settings_.RootKey;
    if (!params.GetClientPayload)
      params.GetClientPayload = [&dev]() -> base::Result<std::shared_ptr<WAWebProtobufsWa6::ClientPayload>> {
        ORV_TRY(auto p, store::GetClientPayload(dev));
        return std::make_shared<WAWebProtobufsWa6::ClientPayload>(std::move(p));
      };
    params.FrameHandler = [this](const base::Context&, socket::ReceivedFrame p) {
      (void)frames_.TrySend(Received{std::move(p).Take()});
    };
    params.DisconnectHandler = [this](const base::Context&, const std::shared_ptr<socket::NoiseSocket>&,
                                      bool remote) { (void)disconnects_.TrySend(Disconnect{remote}); };
    auto ns = DoHandshake(base::Context(), fs_, keys::NewKeyPair(), params);
    if (!ns.ok()) return ns.error();
    ns_ = *ns;
    return nullptr;
  }

  Bytes RecvClient() {
    auto r = frames_.Recv(Deadline());
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->plaintext : Bytes{};
  }

  // Both directions carry encoded stanzas that decode to what was sent.
  void ExchangeStanzas(testservice::ServerConn& conn) {
    binary::Node ping{"iq", {{"id", "1"}, {"type", "get"}, {"xmlns", "w:p"}}, binary::Nodes{{"ping", {}, nullptr}}};
    auto out = binary::Marshal(ping);
    ASSERT_TRUE(out.ok());
    ASSERT_FALSE(ns_->SendFrame(Deadline(), View(*out)));
    auto atServer = conn.RecvFrame(Deadline());
    ASSERT_TRUE(atServer.ok()) << atServer.error().Message();
    auto unpacked = binary::Unpack(binary::Bytes(*atServer));
    ASSERT_TRUE(unpacked.ok());
    auto node = binary::Unmarshal(*unpacked);
    ASSERT_TRUE(node.ok()) << node.error().Message();
    EXPECT_EQ(*node, ping);

    binary::Node success{"success", {{"t", "1700000000"}, {"location", "test"}}, nullptr};
    auto back = binary::Marshal(success);
    ASSERT_TRUE(back.ok());
    ASSERT_FALSE(conn.SendFrame(View(*back)));
    auto atClient = binary::Unpack(binary::Bytes(RecvClient()));
    ASSERT_TRUE(atClient.ok());
    auto clientNode = binary::Unmarshal(*atClient);
    ASSERT_TRUE(clientNode.ok());
    EXPECT_EQ(*clientNode, success);
  }

  base::TaskGroup tasks_;
  std::unique_ptr<testservice::TestService> svc_;
  ServiceSettings settings_;
  std::shared_ptr<socket::FrameSocket> fs_;
  std::shared_ptr<socket::NoiseSocket> ns_;
  base::Chan<Received> frames_;
  base::Chan<Disconnect> disconnects_;
};

TEST_F(HandshakeTest, RegistersDeviceWithoutIdentity) {
  auto dev = NewDevice();
  ASSERT_FALSE(Connect(*dev));
  auto conn = svc_->NextConn(Deadline());
  ASSERT_TRUE(conn.ok());

  const auto& up = (*conn)->Upgrade();
  EXPECT_TRUE(up.DeflateNegotiated);
  EXPECT_EQ(up.Target, "/ws/chat");
  EXPECT_EQ(up.Header("Origin"), "https://127.0.0.1");
  EXPECT_EQ(up.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(up.Header("Pragma"), "no-cache");
  EXPECT_EQ((*conn)->ClientStaticKey(), dev->NoiseKey.Pub);

  const auto& p = (*conn)->Payload();
  EXPECT_FALSE(p.has_username());
  EXPECT_FALSE(p.passive());
  EXPECT_FALSE(p.pull());
  ASSERT_TRUE(p.has_devicepairingdata());
  const auto& reg = p.devicepairingdata();
  EXPECT_EQ(reg.eregid(), std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(reg.ekeytype(), "\x05");
  EXPECT_EQ(reg.eident(), std::string(dev->IdentityKey.Pub.begin(), dev->IdentityKey.Pub.end()));
  EXPECT_EQ(reg.eskeyid(), std::string("\x00\x00\x01", 3));
  EXPECT_EQ(reg.eskeyval(), std::string(dev->SignedPreKey.Pair.Pub.begin(), dev->SignedPreKey.Pair.Pub.end()));
  EXPECT_EQ(reg.eskeysig(), std::string(dev->SignedPreKey.Sig->begin(), dev->SignedPreKey.Sig->end()));
  EXPECT_EQ(p.useragent().appversion().tertiary(), 1049294120u);

  ExchangeStanzas(**conn);
}

TEST_F(HandshakeTest, LogsInDeviceWithIdentity) {
  auto dev = NewDevice();
  types::JID id;
  id.User = "12345";
  id.Server = "s.whatsapp.net";
  id.Device = 3;
  dev->ID.Store(id);
  ASSERT_FALSE(Connect(*dev));
  auto conn = svc_->NextConn(Deadline());
  ASSERT_TRUE(conn.ok());
  const auto& p = (*conn)->Payload();
  EXPECT_EQ(p.username(), 12345u);
  EXPECT_EQ(p.device(), 3u);
  EXPECT_TRUE(p.passive());
  EXPECT_TRUE(p.pull());
  EXPECT_TRUE(p.liddbmigrated());
  EXPECT_EQ(p.lc(), 1);
  EXPECT_FALSE(p.has_devicepairingdata());
  ExchangeStanzas(**conn);
}

TEST_F(HandshakeTest, FailuresOfTheServerHello) {
  setenv("TZ", "America/Sao_Paulo", 1);
  tzset();
  struct Case {
    const char* name;
    testservice::Behaviour behaviour;
    std::string want;
    bool otherRoot = false;
  };
  const std::vector<Case> cases = {
      {"short ephemeral key", {.ShortEphemeral = true}, "missing parts of handshake response"},
      {"wrong leaf key",
       {.EditChain = [](ChainPlan& s) { s.Leaf.Key = std::string(32, 'x'); }},
       "failed to verify server cert: cert key doesn't match decrypted static"},
      {"bad intermediate signature",
       {.EditChain = [](ChainPlan& s) { s.Intermediate.CorruptSignature = true; }},
       "failed to verify server cert: failed to verify intermediate cert signature"},
      {"untrusted root", {}, "failed to verify server cert: failed to verify intermediate cert signature", true},
      {"expired leaf",
       {.EditChain = [](ChainPlan& s) { s.Leaf.NotAfter = kNow - 1; }},
       "failed to verify server cert: leaf cert cert certificate expired (current time 2023-11-14 19:13:20 -0300 "
       "-03 is after 2023-11-14 19:13:19 -0300 -03)"},
      {"intermediate not valid yet",
       {.EditChain = [](ChainPlan& s) { s.Intermediate.NotBefore = kNow + 1; }},
       "failed to verify server cert: intermediate cert certificate not valid yet (current time 2023-11-14 "
       "19:13:20 -0300 -03 is before 2023-11-14 19:13:21 -0300 -03)"},
  };
  for (Case tc : cases) {
    tc.behaviour.IssuedAt = kNow;
    svc_->SetBehaviour(tc.behaviour);
    settings_.RootKey = tc.otherRoot ? keys::NewKeyPair().Pub : svc_->RootKey();
    HandshakeParams params;
    params.Now = [] { return kNowPoint; };
    auto dev = NewDevice();
    Error err = Connect(*dev, params);
    EXPECT_EQ(err.Message(), tc.want) << tc.name;
    fs_->Close(0);
  }
}

TEST_F(HandshakeTest, MissingResponseTimesOut) {
  svc_->SetBehaviour({.NoHandshakeResponse = true});
  HandshakeParams params;
  params.ResponseTimeout = std::chrono::milliseconds(50);
  auto dev = NewDevice();
  EXPECT_EQ(Connect(*dev, params).Message(), "timed out waiting for handshake response");
}

TEST_F(HandshakeTest, PayloadHookWithoutPayload) {
  HandshakeParams params;
  params.GetClientPayload = [] { return base::Result<std::shared_ptr<WAWebProtobufsWa6::ClientPayload>>(nullptr); };
  auto dev = NewDevice();
  EXPECT_EQ(Connect(*dev, params).Message(), "got nil client payload");
}

TEST_F(HandshakeTest, ServiceRefusesAWrongConnectionHeader) {
  auto dev = NewDevice();
  Error err = Connect(*dev, {}, Bytes{'W', 'A', 5, 2});
  EXPECT_TRUE(err);
  auto failure = svc_->NextFailure(Deadline());
  ASSERT_TRUE(failure.ok());
  EXPECT_EQ(failure->Err.Message(), "bad connection header");
}

TEST_F(HandshakeTest, FramesAfterTheHandshake) {
  auto dev = NewDevice();
  ASSERT_FALSE(Connect(*dev));
  auto conn = svc_->NextConn(Deadline());
  ASSERT_TRUE(conn.ok());
  auto b = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  // Framed stream cut inside the first length prefix, inside a payload, and packed.
  ASSERT_FALSE((*conn)->SendFramesSplit({b("alpha"), b("beta"), b("gamma")}, {1, 2, 10, 30}));
  for (const char* want : {"alpha", "beta", "gamma"}) EXPECT_EQ(RecvClient(), b(want));
  ASSERT_FALSE((*conn)->SendUndecryptable());
  ASSERT_FALSE((*conn)->SendFrame(b("after the broken one")));
  EXPECT_EQ(RecvClient(), b("after the broken one"));
  (*conn)->Drop();
  auto d = disconnects_.Recv(Deadline());
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->remote);
  EXPECT_FALSE(ns_->IsConnected());
}

TEST_F(HandshakeTest, LocalStopClosesNormally) {
  auto dev = NewDevice();
  ASSERT_FALSE(Connect(*dev));
  auto conn = svc_->NextConn(Deadline());
  ASSERT_TRUE(conn.ok());
  ns_->Stop(true, false);
  ASSERT_FALSE((*conn)->WaitClosed(Deadline()));
  tasks_.Wait();
  EXPECT_EQ(disconnects_.Size(), 0u);
}

// Every wait of the handshake ends with the caller's context (a client told to disconnect while
// the server is silent must not sit out the response timeout), or with the connection.
TEST(DoHandshakeTest, WaitsEndWithTheCallerOrTheConnection) {
  enum class End { CancelledBefore, CancelledWhileSending, CancelledWhileWaiting, ConnectionLost };
  struct Case {
    const char* name;
    End end;
    std::string want;
    base::Error is;
  };
  const Case cases[] = {
      {"cancelled before the start", End::CancelledBefore, "failed to send handshake message: context canceled",
       base::ErrCanceled},
      {"cancelled while the hello is being written", End::CancelledWhileSending,
       "failed to send handshake message: context canceled", base::ErrCanceled},
      {"cancelled while waiting for the response", End::CancelledWhileWaiting,
       "failed to receive handshake response: context canceled", base::ErrCanceled},
      {"connection lost while waiting for the response", End::ConnectionLost,
       "failed to receive handshake response: frame socket is closed", socket::ErrSocketClosed},
  };
  for (const Case& tc : cases) {
    base::TaskGroup tasks;
    auto conn = std::make_shared<socket::testing::FakeConn>(/*completeWrites=*/tc.end != End::CancelledWhileSending);
    socket::FrameSocket::Options o;
    o.URL = "wss://example.invalid/ws/chat";
    o.DialFunc = socket::testing::DialTo(conn);
    auto fs = std::make_shared<socket::FrameSocket>(tasks, log::Noop(), std::move(o));
    ASSERT_FALSE(fs->Connect(base::Context()));
    auto [ctx, cancel] = base::WithCancel(base::Context());
    if (tc.end == End::CancelledBefore) cancel();
    HandshakeParams params;
    params.NoiseKey = keys::NewKeyPair();
    params.ResponseTimeout = std::chrono::hours(1);
    struct Res {
      Error err;
    };
    base::Chan<Res> result;
    tasks.Go("handshake", [&, ctx = ctx] {
      auto ns = DoHandshake(ctx, fs, keys::NewKeyPair(), params);
      (void)result.TrySend(Res{ns.ok() ? base::NewError("handshake succeeded") : ns.error()});
    });
    // The guard only keeps a broken build from hanging the test.
    auto guard = base::WithTimeout(base::Context(), seconds(60)).first;
    if (tc.end != End::CancelledBefore) {
      ASSERT_FALSE(conn->WaitWritten(guard, 1)) << tc.name;
      if (tc.end == End::ConnectionLost) {
        conn->Hangup();
      } else {
        cancel();
      }
    }
    auto r = result.Recv(guard);
    fs->Close(0);  // frees a handshake that missed its end, so that the tasks can be joined
    tasks.Wait();
    ASSERT_TRUE(r.ok()) << tc.name << ": the handshake did not end";
    EXPECT_TRUE(base::Is(r->err, tc.is)) << tc.name << ": " << r->err.Message();
    EXPECT_EQ(r->err.Message(), tc.want) << tc.name;
    if (tc.end == End::CancelledBefore) {
      EXPECT_TRUE(conn->Written().empty());
    }
  }
}

TEST(ServiceSettingsTest, FromEnvironment) {
  static std::map<std::string, std::string> env;
  auto lookup = [](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  env.clear();
  auto defaults = ServiceSettingsFrom(lookup);
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->ChatURL, "wss://web.whatsapp.com/ws/chat");
  EXPECT_EQ(defaults->Origin, "https://web.whatsapp.com");
  EXPECT_EQ(defaults->RootKey[0], 0x14);
  EXPECT_EQ(defaults->CAFile, "");

  char caPath[] = "/tmp/orvane-ca-XXXXXX";
  const int fd = mkstemp(caPath);
  ASSERT_GE(fd, 0);
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMII=\n-----END CERTIFICATE-----\n";
  ASSERT_EQ(write(fd, pem.data(), pem.size()), static_cast<ssize_t>(pem.size()));
  close(fd);

  env = {{"WHATSAPP_SIDECAR_CHAT_URL", "wss://127.0.0.1:8443/ws/chat"},
         {"WHATSAPP_SIDECAR_ROOT_KEY", std::string(62, '0') + "Ff"},
         {"WHATSAPP_SIDECAR_CA_FILE", caPath}};
  auto set = ServiceSettingsFrom(lookup);
  ASSERT_TRUE(set.ok()) << set.error().Message();
  EXPECT_EQ(set->ChatURL, "wss://127.0.0.1:8443/ws/chat");
  EXPECT_EQ(set->Origin, "https://127.0.0.1:8443");
  EXPECT_EQ(set->RootKey[31], 0xff);
  EXPECT_EQ(set->RootKey[0], 0x00);
  EXPECT_EQ(set->CAFile, caPath);

  char notPemPath[] = "/tmp/orvane-notpem-XXXXXX";
  const int fd2 = mkstemp(notPemPath);
  ASSERT_GE(fd2, 0);
  ASSERT_EQ(write(fd2, "hello\n", 6), 6);
  close(fd2);
  const std::string notPem = notPemPath;

  struct Case {
    const char* var;
    std::string value;
    std::string want;
  };
  const Case bad[] = {
      {"WHATSAPP_SIDECAR_CHAT_URL", "https://example.com/ws/chat",
       "invalid WHATSAPP_SIDECAR_CHAT_URL \"https://example.com/ws/chat\": expected a wss:// URL with a host, such "
       "as wss://host:port/ws/chat"},
      {"WHATSAPP_SIDECAR_CHAT_URL", "wss:///ws/chat",
       "invalid WHATSAPP_SIDECAR_CHAT_URL \"wss:///ws/chat\": expected a wss:// URL with a host, such as "
       "wss://host:port/ws/chat"},
      {"WHATSAPP_SIDECAR_ROOT_KEY", std::string(63, 'a'),
       "invalid WHATSAPP_SIDECAR_ROOT_KEY: expected 64 hexadecimal characters (a 32-byte public key), got 63 "
       "characters"},
      {"WHATSAPP_SIDECAR_ROOT_KEY", std::string(63, 'a') + "g",
       "invalid WHATSAPP_SIDECAR_ROOT_KEY: expected 64 hexadecimal characters (a 32-byte public key), got 64 "
       "characters"},
      {"WHATSAPP_SIDECAR_CA_FILE", "/nonexistent/ca.pem",
       "invalid WHATSAPP_SIDECAR_CA_FILE: \"/nonexistent/ca.pem\" is not a readable file"},
      {"WHATSAPP_SIDECAR_CA_FILE", "/tmp", "invalid WHATSAPP_SIDECAR_CA_FILE: \"/tmp\" is not a readable file"},
      {"WHATSAPP_SIDECAR_CA_FILE", notPem, "invalid WHATSAPP_SIDECAR_CA_FILE: \"" + notPem + "\" holds no PEM certificate"},
  };
  for (const Case& tc : bad) {
    env = {{tc.var, tc.value}};
    auto r = ServiceSettingsFrom(lookup);
    ASSERT_FALSE(r.ok()) << tc.var << "=" << tc.value;
    EXPECT_EQ(r.error().Message(), tc.want);
  }
  unlink(caPath);
  unlink(notPemPath);
}

}  // namespace
}  // namespace orvane::core
