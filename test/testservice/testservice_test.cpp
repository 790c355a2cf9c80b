#include "test/testservice/testservice.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "orvane/binary/attrs.hpp"
#include "orvane/binary/codec.hpp"
#include "orvane/core/handshake.hpp"
#include "orvane/core/settings.hpp"
#include "orvane/store/clientpayload.hpp"
#include "orvane/store/device.hpp"
#include "orvane/store/sqlstore/container.hpp"
#include "test/testservice/mediacrypt.hpp"
#include "test/testservice/pairedstate.hpp"

namespace orvane::testservice {
namespace {

using base::Error;
using binary::MakeNodes;
using binary::Node;
using binary::Nodes;
using types::JID;
using core::DoHandshake;
using core::HandshakeParams;
using core::ServiceSettings;

base::Context Deadline() { return base::WithTimeout(base::Context(), std::chrono::seconds(30)).first; }

JID J(std::string_view s) { return *types::ParseJID(s); }

const JID kID = J("5511999990000:7@s.whatsapp.net");
const JID kLID = J("100000000000001:7@lid");

std::unique_ptr<store::Device> NewDevice(const JID& id) {
  auto d = std::make_unique<store::Device>();
  d->NoiseKey = keys::NewKeyPair();
  d->IdentityKey = keys::NewKeyPair();
  d->SignedPreKey = d->IdentityKey.CreateSignedPreKey(1);
  d->RegistrationID = 0x01020304;
  d->ID.Store(id);
  return d;
}

binary::Bytes B(std::string s) { return binary::Bytes(std::move(s)); }
binary::Bytes B(std::span<const uint8_t> b) { return B(std::string(b.begin(), b.end())); }
std::string BigEndian(uint32_t v, size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i++) out[n - 1 - i] = static_cast<char>(v >> (8 * i));
  return out;
}
Node Leaf(const char* tag, binary::Bytes b) { return Node{tag, {}, std::move(b)}; }

Node IQ(const char* id, const char* xmlns, const char* type, binary::Value content = {}) {
  return Node{
      "iq", {{"id", id}, {"xmlns", xmlns}, {"type", type}, {"to", types::ServerJID}}, std::move(content)};
}
Node Result(const char* id, binary::Value content = {}) {
  return Node{"iq", {{"from", types::ServerJID}, {"id", id}, {"type", "result"}}, std::move(content)};
}

// The client side of one connection: dial, handshake, and nodes both ways.
class Client {
 public:
  explicit Client(TestService& svc) : svc_(svc) {}
  ~Client() { Close(); }

  Error Connect(const store::Device& dev) {
    ServiceSettings settings;
    settings.ChatURL = svc_.URL();
    settings.Origin = "https://127.0.0.1";
    settings.RootKey = svc_.RootKey();
    auto opts = settings.FrameSocketOptions();
    opts.CAPEM = svc_.CertificatePEM();
    fs_ = std::make_shared<socket::FrameSocket>(tasks_, log::Noop(), opts);
    ORV_CHECK(fs_->Connect(base::Context()));
    HandshakeParams params;
    params.NoiseKey = dev.NoiseKey;
    params.RootKey = svc_.RootKey();
    params.GetClientPayload = [&dev]() -> base::Result<std::shared_ptr<WAWebProtobufsWa6::ClientPayload>> {
      ORV_TRY(auto p, store::GetClientPayload(dev));
      return std::make_shared<WAWebProtobufsWa6::ClientPayload>(std::move(p));
    };
    params.FrameHandler = [this](const base::Context&, socket::ReceivedFrame p) {
      (void)frames_.TrySend(std::move(p).Take());
    };
    params.DisconnectHandler = [this](const base::Context&, const std::shared_ptr<socket::NoiseSocket>&,
                                      bool remote) { (void)disconnects_.TrySend(remote); };
    auto ns = DoHandshake(base::Context(), fs_, keys::NewKeyPair(), params);
    if (!ns.ok()) return ns.error();
    ns_ = *ns;
    return nullptr;
  }

  Error SendFrame(const std::string& plaintext) {
    return ns_->SendFrame(Deadline(), {reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size()});
  }
  Error Send(const Node& n) {
    ORV_TRY(std::string plain, binary::Marshal(n));
    return SendFrame(plain);
  }
  base::Result<socket::Bytes> RecvFrame() { return frames_.Recv(Deadline()); }
  base::Result<Node> Recv() {
    ORV_TRY(socket::Bytes frame, RecvFrame());
    ORV_TRY(binary::Bytes unpacked, binary::Unpack(binary::Bytes(std::move(frame))));
    return binary::Unmarshal(unpacked);
  }
  // Waits until the connection ends; true when the service ended it.
  base::Result<bool> Disconnected() { return disconnects_.Recv(Deadline()); }

  void Close() {
    if (ns_) ns_->Stop(true, false);
    if (fs_) fs_->Close(0);
    tasks_.Wait();
  }

 private:
  TestService& svc_;
  base::TaskGroup tasks_;
  std::shared_ptr<socket::FrameSocket> fs_;
  std::shared_ptr<socket::NoiseSocket> ns_;
  base::Chan<socket::Bytes> frames_;
  base::Chan<bool> disconnects_;
};

class ScriptedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto svc = TestService::Start({.Scripted = true});
    ASSERT_TRUE(svc.ok()) << svc.error().Message();
    svc_ = std::move(*svc);
    svc_->AddDevice(kID, kLID);
  }

  // Connects as the device, takes the service's side of the connection and the login answer.
  std::shared_ptr<ServerConn> LogIn(Client& c, const store::Device& dev, Node* answer) {
    Error err = c.Connect(dev);
    EXPECT_FALSE(err) << err.Message();
    auto conn = svc_->NextConn(Deadline());
    EXPECT_TRUE(conn.ok());
    auto n = c.Recv();
    EXPECT_TRUE(n.ok()) << n.error().Message();
    if (n.ok()) *answer = *n;
    return conn.ok() ? *conn : nullptr;
  }

  std::unique_ptr<TestService> svc_;
};

TEST_F(ScriptedTest, LogsInAKnownDeviceAndAnswersPingAndPassive) {
  auto dev = NewDevice(kID);
  Client c(*svc_);
  Node success;
  auto conn = LogIn(c, *dev, &success);
  ASSERT_TRUE(conn);
  EXPECT_EQ(success.Tag, "success");
  auto ag = success.AttrGetter();
  EXPECT_EQ(ag.JID("lid"), kLID);
  const auto t = ag.UnixTime("t");
  EXPECT_TRUE(ag.OK()) << ag.Error().Message();
  EXPECT_LE(std::chrono::abs(t - std::chrono::system_clock::now()), std::chrono::minutes(1));
  EXPECT_EQ(conn->LoggedInDevice(), kID);

  const Node ping = IQ("p1", "w:p", "get");
  const Node passive = IQ("p2", "passive", "set", MakeNodes(Node{"active"}));
  ASSERT_FALSE(c.Send(ping));
  ASSERT_FALSE(c.Send(passive));
  for (const Node& want : {Result("p1"), Result("p2")}) {
    auto got = c.Recv();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, want);
  }
  for (const Node& want : {ping, passive}) {
    auto got = conn->NextNode(Deadline());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, want);
  }
  // The service reads the frames itself.
  EXPECT_FALSE(conn->RecvNode(Deadline()).ok());
}

TEST_F(ScriptedTest, LoginFailures) {
  struct Case {
    const char* name;
    JID device;
    int loginFailure;
    const char* reason;
  };
  const Case cases[] = {
      {"unknown device", J("5511999990000:8@s.whatsapp.net"), 0, "401"},
      {"failure on request", kID, 403, "403"},
      {"transient failure", kID, 503, "503"},
  };
  for (const Case& tc : cases) {
    svc_->SetBehaviour({.Scripted = true, .LoginFailure = tc.loginFailure});
    auto dev = NewDevice(tc.device);
    Client c(*svc_);
    Node failure;
    auto conn = LogIn(c, *dev, &failure);
    ASSERT_TRUE(conn) << tc.name;
    EXPECT_EQ(failure, (Node{"failure", {{"reason", tc.reason}}})) << tc.name;
    auto remote = c.Disconnected();
    ASSERT_TRUE(remote.ok()) << tc.name;
    EXPECT_TRUE(*remote) << tc.name;
    EXPECT_EQ(conn->LoggedInDevice(), std::nullopt) << tc.name;
  }
}

// The parts of a pre-key upload as bytes, so that a case can break one.
struct UploadParts {
  std::string registration, type, identity, keyID, keyValue, skeyID, skeyValue, signature;

  static UploadParts Valid(const keys::KeyPair& identity, const keys::PreKey& oneTime,
                           const keys::PreKey& skey) {
    auto s = [](std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); };
    return {BigEndian(0x0a0b0c0d, 4), "\x05",
            s(identity.Pub),          BigEndian(oneTime.KeyID, 3),
            s(oneTime.Pair.Pub),      BigEndian(skey.KeyID, 3),
            s(skey.Pair.Pub),         s(*skey.Sig)};
  }
  Node Build(const char* id) const {
    return IQ(
        id, "encrypt", "set",
        MakeNodes(
            Leaf("registration", B(registration)), Leaf("type", B(type)), Leaf("identity", B(identity)),
            Node{"list",
                 {},
                 MakeNodes(Node{"key", {}, MakeNodes(Leaf("id", B(keyID)), Leaf("value", B(keyValue)))})},
            Node{"skey",
                 {},
                 MakeNodes(Leaf("id", B(skeyID)), Leaf("value", B(skeyValue)),
                           Leaf("signature", B(signature)))}));
  }
};

TEST_F(ScriptedTest, PreKeysAreCountedStoredAndHandedOutOnePerFetch) {
  auto dev = NewDevice(kID);
  Client c(*svc_);
  Node success;
  ASSERT_TRUE(LogIn(c, *dev, &success));
  auto request = [&](const Node& iq) {
    EXPECT_FALSE(c.Send(iq));
    auto got = c.Recv();
    EXPECT_TRUE(got.ok());
    return got.ok() ? *got : Node{};
  };
  const Node count = IQ("c1", "encrypt", "get", MakeNodes(Node{"count"}));
  EXPECT_EQ(request(count), Result("c1", MakeNodes(Node{"count", {{"value", "0"}}})));

  const keys::KeyPair identity = keys::NewKeyPair();
  const keys::PreKey skey = identity.CreateSignedPreKey(1);
  const std::vector<keys::PreKey> oneTime = {keys::NewPreKey(7), keys::NewPreKey(5), keys::NewPreKey(6)};
  Nodes list;
  for (const auto& k : oneTime)
    list.push_back(
        Node{"key", {}, MakeNodes(Leaf("id", B(BigEndian(k.KeyID, 3))), Leaf("value", B(k.Pair.Pub)))});
  const Node upload =
      IQ("u1", "encrypt", "set",
         MakeNodes(Leaf("registration", B(BigEndian(0x0a0b0c0d, 4))), Leaf("type", B("\x05")),
                   Leaf("identity", B(identity.Pub)), Node{"list", {}, std::move(list)},
                   Node{"skey",
                        {},
                        MakeNodes(Leaf("id", B(BigEndian(1, 3))), Leaf("value", B(skey.Pair.Pub)),
                                  Leaf("signature", B(*skey.Sig)))}));
  EXPECT_EQ(request(upload), Result("u1"));
  EXPECT_EQ(request(IQ("c2", "encrypt", "get", MakeNodes(Node{"count"}))),
            Result("c2", MakeNodes(Node{"count", {{"value", "3"}}})));
  ASSERT_EQ(svc_->Uploads().size(), 1u);
  EXPECT_EQ(svc_->Uploads()[0].Device, kID);
  EXPECT_EQ(svc_->Uploads()[0].IDs, (std::vector<uint32_t>{7, 5, 6}));

  auto bundle = [&](const JID& jid, const keys::PreKey* k) {
    Nodes parts = MakeNodes(Leaf("registration", B(BigEndian(0x0a0b0c0d, 4))), Leaf("type", B("\x05")),
                            Leaf("identity", B(identity.Pub)),
                            Node{"skey",
                                 {},
                                 MakeNodes(Leaf("id", B(BigEndian(1, 3))), Leaf("value", B(skey.Pair.Pub)),
                                           Leaf("signature", B(*skey.Sig)))});
    if (k != nullptr)
      parts.push_back(
          Node{"key", {}, MakeNodes(Leaf("id", B(BigEndian(k->KeyID, 3))), Leaf("value", B(k->Pair.Pub)))});
    return Node{"user", {{"jid", jid}}, std::move(parts)};
  };
  const JID stranger = J("5511888880000:1@s.whatsapp.net");
  auto fetch = [](const char* id, const JID& jid, const JID& other) {
    return IQ(id, "encrypt", "get",
              MakeNodes(Node{"key",
                             {},
                             MakeNodes(Node{"user", {{"jid", jid}, {"reason", "identity"}}},
                                       Node{"user", {{"jid", other}, {"reason", "identity"}}})}));
  };
  const Node notFound{
      "user", {{"jid", stranger}}, MakeNodes(Node{"error", {{"code", "404"}, {"text", "item-not-found"}}})};
  // Lowest ID first, whichever of the device's addresses is asked for; none once they are gone.
  EXPECT_EQ(request(fetch("f1", kID, stranger)),
            Result("f1", MakeNodes(Node{"list", {}, MakeNodes(bundle(kID, &oneTime[1]), notFound)})));
  EXPECT_EQ(request(fetch("f2", kLID, stranger)),
            Result("f2", MakeNodes(Node{"list", {}, MakeNodes(bundle(kLID, &oneTime[2]), notFound)})));
  EXPECT_EQ(svc_->PreKeyCount(kID), 1u);
  EXPECT_EQ(svc_->PreKeyCount(kLID), 1u);
  request(fetch("f3", kID, stranger));
  EXPECT_EQ(request(fetch("f4", kID, stranger)),
            Result("f4", MakeNodes(Node{"list", {}, MakeNodes(bundle(kID, nullptr), notFound)})));
}

TEST_F(ScriptedTest, MalformedUploadsAreRefusedAndStoreNothing) {
  auto dev = NewDevice(kID);
  Client c(*svc_);
  Node success;
  ASSERT_TRUE(LogIn(c, *dev, &success));
  const keys::KeyPair identity = keys::NewKeyPair();
  const keys::PreKey skey = identity.CreateSignedPreKey(3);
  const UploadParts valid = UploadParts::Valid(identity, keys::NewPreKey(1), skey);
  struct Case {
    const char* name;
    std::function<void(UploadParts&)> edit;
  };
  const Case cases[] = {
      {"registration of 3 bytes", [](UploadParts& p) { p.registration.resize(3); }},
      {"key type 6", [](UploadParts& p) { p.type = "\x06"; }},
      {"identity of 31 bytes", [](UploadParts& p) { p.identity.resize(31); }},
      {"one-time key ID of 4 bytes", [](UploadParts& p) { p.keyID = BigEndian(1, 4); }},
      {"one-time key of 33 bytes", [](UploadParts& p) { p.keyValue += 'x'; }},
      {"signed key ID of 2 bytes", [](UploadParts& p) { p.skeyID.resize(2); }},
      {"signature of 63 bytes", [](UploadParts& p) { p.signature.resize(63); }},
      {"signature by another identity",
       [&](UploadParts& p) {
         const keys::Signature other = keys::NewKeyPair().Sign(skey.Pair);
         p.signature.assign(other.begin(), other.end());
       }},
  };
  for (const Case& tc : cases) {
    UploadParts parts = valid;
    tc.edit(parts);
    ASSERT_FALSE(c.Send(parts.Build("bad")));
    auto got = c.Recv();
    ASSERT_TRUE(got.ok()) << tc.name;
    EXPECT_EQ(*got, (Node{"iq",
                          {{"from", types::ServerJID}, {"id", "bad"}, {"type", "error"}},
                          MakeNodes(Node{"error", {{"code", "400"}, {"text", "bad-request"}}})}))
        << tc.name;
  }
  EXPECT_EQ(svc_->PreKeyCount(kID), 0u);
  EXPECT_TRUE(svc_->Uploads().empty());
  ASSERT_FALSE(c.Send(valid.Build("good")));
  auto got = c.Recv();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, Result("good"));
  EXPECT_EQ(svc_->PreKeyCount(kID), 1u);
}

TEST_F(ScriptedTest, RecordsEveryNodeAndLeavesUnknownRequestsUnanswered) {
  auto dev = NewDevice(kID);
  Client c(*svc_);
  Node success;
  auto conn = LogIn(c, *dev, &success);
  ASSERT_TRUE(conn);
  const Node ping = IQ("1", "w:p", "get");
  const Node unknown = IQ("2", "w:stats", "get");
  const Node presence{"presence", {{"type", "available"}}};
  ASSERT_FALSE(c.Send(ping));
  ASSERT_FALSE(c.Send(unknown));
  ASSERT_FALSE(c.SendFrame(std::string("\x00\xf8\x05", 3)));
  ASSERT_FALSE(c.Send(presence));
  ASSERT_FALSE(c.Send(IQ("3", "w:p", "get")));
  // The unknown request got nothing: the answer after the first is the last ping's.
  for (const Node& want : {Result("1"), Result("3")}) {
    auto got = c.Recv();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, want);
  }
  for (const Node& want : {ping, unknown}) {
    auto got = conn->NextNode(Deadline());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, want);
  }
  auto broken = conn->NextNode(Deadline());
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(base::Is(broken.error(), binary::ErrEOF)) << broken.error().Message();
  auto last = conn->WaitNode(Deadline(), IsIQ("w:p", "get"));
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->AttrGetter().String("id"), "3");

  c.Close();
  auto ended = conn->NextNode(Deadline());
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().Message(), "connection ended");
}

TEST_F(ScriptedTest, HeldAnswersComeLaterAndIgnoredOnesNever) {
  auto dev = NewDevice(kID);
  Client c(*svc_);
  Node success;
  auto conn = LogIn(c, *dev, &success);
  ASSERT_TRUE(conn);
  auto expectNext = [&](const Node& want) {
    auto got = c.Recv();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, want);
  };
  const Node passive = IQ("a", "passive", "set", MakeNodes(Node{"active"}));
  ASSERT_FALSE(conn->SetAnswer("w:p", Answer::Hold));
  ASSERT_FALSE(c.Send(IQ("h1", "w:p", "get")));
  ASSERT_FALSE(c.Send(IQ("h2", "w:p", "get")));
  ASSERT_FALSE(c.Send(passive));
  // Nodes are recorded after they were acted on: both pings are held by now.
  ASSERT_TRUE(conn->WaitNode(Deadline(), IsIQ("passive")).ok());
  expectNext(Result("a"));
  ASSERT_FALSE(conn->SetAnswer("w:p", Answer::Reply));
  expectNext(Result("h1"));
  expectNext(Result("h2"));

  ASSERT_FALSE(conn->SetAnswer("w:p", Answer::Ignore));
  ASSERT_FALSE(c.Send(IQ("i1", "w:p", "get")));
  ASSERT_FALSE(c.Send(passive));
  ASSERT_TRUE(conn->WaitNode(Deadline(), IsIQ("passive")).ok());
  ASSERT_FALSE(conn->SetAnswer("w:p", Answer::Reply));
  ASSERT_FALSE(c.Send(IQ("r1", "w:p", "get")));
  expectNext(Result("a"));
  expectNext(Result("r1"));

  // The service-wide setting applies to connections made after it.
  svc_->SetBehaviour({.Scripted = true, .Answers = {{"w:p", Answer::Ignore}}});
  Client c2(*svc_);
  ASSERT_TRUE(LogIn(c2, *dev, &success));
  ASSERT_FALSE(c2.Send(IQ("x", "w:p", "get")));
  ASSERT_FALSE(c2.Send(passive));
  auto got = c2.Recv();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, Result("a"));
}

TEST_F(ScriptedTest, EndsConnectionsOnDemand) {
  struct Case {
    const char* name;
    std::function<Error(ServerConn&)> send;
    Node want;
  };
  const Case cases[] = {
      {"restart required", [](ServerConn& s) { return s.SendStreamError("515"); },
       Node{"stream:error", {{"code", "515"}}}},
      {"device removed", [](ServerConn& s) { return s.SendStreamError("401", "device_removed"); },
       Node{"stream:error", {{"code", "401"}}, MakeNodes(Node{"conflict", {{"type", "device_removed"}}})}},
      {"replaced", [](ServerConn& s) { return s.SendStreamError("", "replaced"); },
       Node{"stream:error", {}, MakeNodes(Node{"conflict", {{"type", "replaced"}}})}},
      {"temporary ban",
       [](ServerConn& s) {
         return s.SendFailure(402, {{"code", "101"}, {"expire", "3600"}});
       },
       Node{"failure", {{"reason", "402"}, {"code", "101"}, {"expire", "3600"}}}},
  };
  for (const Case& tc : cases) {
    auto dev = NewDevice(kID);
    Client c(*svc_);
    Node success;
    auto conn = LogIn(c, *dev, &success);
    ASSERT_TRUE(conn) << tc.name;
    EXPECT_FALSE(tc.send(*conn)) << tc.name;
    auto got = c.Recv();
    ASSERT_TRUE(got.ok()) << tc.name;
    EXPECT_EQ(*got, tc.want) << tc.name;
    auto remote = c.Disconnected();
    ASSERT_TRUE(remote.ok()) << tc.name;
    EXPECT_TRUE(*remote) << tc.name;
  }
}

TEST_F(ScriptedTest, SendsFramesTheClientCannotUse) {
  auto dev = NewDevice(kID);
  Client c(*svc_);
  Node success;
  auto conn = LogIn(c, *dev, &success);
  ASSERT_TRUE(conn);
  ASSERT_FALSE(conn->SendGarbage(Garbage::Undecryptable));
  ASSERT_FALSE(conn->SendGarbage(Garbage::Undecompressable));
  ASSERT_FALSE(conn->SendGarbage(Garbage::Undecodable));
  ASSERT_FALSE(conn->SendIB(MakeNodes(Node{"offline", {{"count", "3"}}})));
  // The undecryptable frame never reaches the client's frame handler.
  auto notZlib = c.RecvFrame();
  ASSERT_TRUE(notZlib.ok());
  auto unpacked = binary::Unpack(binary::Bytes(*notZlib));
  ASSERT_FALSE(unpacked.ok());
  EXPECT_EQ(unpacked.error().Message().rfind("failed to create zlib reader: ", 0), 0u)
      << unpacked.error().Message();
  auto cut = c.RecvFrame();
  ASSERT_TRUE(cut.ok());
  auto cutUnpacked = binary::Unpack(binary::Bytes(*cut));
  ASSERT_TRUE(cutUnpacked.ok());
  auto cutNode = binary::Unmarshal(*cutUnpacked);
  ASSERT_FALSE(cutNode.ok());
  EXPECT_TRUE(base::Is(cutNode.error(), binary::ErrEOF)) << cutNode.error().Message();
  auto ib = c.Recv();
  ASSERT_TRUE(ib.ok());
  EXPECT_EQ(*ib, (Node{"ib", {}, MakeNodes(Node{"offline", {{"count", "3"}}})}));
}

TEST_F(ScriptedTest, RemovedCompanionCannotLogInAgain) {
  auto dev = NewDevice(kID);
  Client c(*svc_);
  Node success;
  auto conn = LogIn(c, *dev, &success);
  ASSERT_TRUE(conn);
  ASSERT_FALSE(
      c.Send(IQ("rm", "md", "set",
                MakeNodes(Node{"remove-companion-device", {{"jid", kID}, {"reason", "user_initiated"}}}))));
  auto got = c.Recv();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, Result("rm"));
  ASSERT_EQ(svc_->RemoveRequests().size(), 1u);
  EXPECT_EQ(svc_->RemoveRequests()[0].Device, kID);
  EXPECT_EQ(svc_->RemoveRequests()[0].Reason, "user_initiated");
  c.Close();

  Client again(*svc_);
  Node failure;
  ASSERT_TRUE(LogIn(again, *dev, &failure));
  EXPECT_EQ(failure, (Node{"failure", {{"reason", "401"}}}));
}

TEST_F(ScriptedTest, GoesDownAndComesBackOnTheSamePort) {
  auto dev = NewDevice(kID);
  Client before(*svc_);
  Node success;
  ASSERT_TRUE(LogIn(before, *dev, &success));
  svc_->Stop();
  auto remote = before.Disconnected();
  ASSERT_TRUE(remote.ok());
  EXPECT_TRUE(*remote);

  Client whileDown(*svc_);
  Error refused = whileDown.Connect(*dev);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.Message().find("Connection refused"), std::string::npos) << refused.Message();

  {
    // Another service may take the free port meanwhile; it gives it back when it goes.
    auto other = TestService::Start({.Scripted = true}, svc_->Port());
    ASSERT_TRUE(other.ok()) << other.error().Message();
    EXPECT_EQ((*other)->URL(), svc_->URL());
    Client c(**other);
    ASSERT_FALSE(c.Connect(*dev));
    ASSERT_TRUE((*other)->NextConn(Deadline()).ok());
  }

  ASSERT_FALSE(svc_->Restart());
  Client after(*svc_);
  ASSERT_TRUE(LogIn(after, *dev, &success));
  EXPECT_EQ(success.Tag, "success");
  EXPECT_EQ(svc_->Accepted(), 2u);
}

TEST(RawServiceTest, NodesBothWaysWithoutAnyAnswer) {
  auto svc = TestService::Start();
  ASSERT_TRUE(svc.ok());
  auto dev = NewDevice(kID);
  Client c(**svc);
  ASSERT_FALSE(c.Connect(*dev));
  auto conn = (*svc)->NextConn(Deadline());
  ASSERT_TRUE(conn.ok());
  const Node ping = IQ("1", "w:p", "get");
  ASSERT_FALSE(c.Send(ping));
  auto atServer = (*conn)->RecvNode(Deadline());
  ASSERT_TRUE(atServer.ok()) << atServer.error().Message();
  EXPECT_EQ(*atServer, ping);
  // Nothing was sent before this: no login answer, no ping answer.
  const Node custom{"notification", {{"type", "server_sync"}}};
  ASSERT_FALSE((*conn)->SendNode(custom));
  auto atClient = c.Recv();
  ASSERT_TRUE(atClient.ok());
  EXPECT_EQ(*atClient, custom);
  EXPECT_FALSE((*conn)->NextNode(Deadline()).ok());
}

TEST(PairedStateTest, SidecarStateLogsIn) {
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("testservice-state-" + std::to_string(getpid()))).string();
  std::filesystem::remove_all(dir);
  const PairedDevice paired = DefaultPairedDevice();
  ASSERT_FALSE(CreatePairedState(dir + "/nested", paired));

  auto db = sqldb::DB::Open(dir + "/nested/whatsapp.db");
  ASSERT_TRUE(db.ok());
  auto container = store::sqlstore::Container::NewWithDB(*db, "sqlite", nullptr);
  ASSERT_TRUE(container.ok());
  ASSERT_FALSE((*container)->Upgrade(base::Context()));
  auto dev = (*container)->GetFirstDevice(base::Context());
  ASSERT_TRUE(dev.ok());
  EXPECT_EQ((*dev)->ID.Load(), paired.ID);
  EXPECT_EQ((*dev)->LID.Load(), paired.LID);
  const auto account = (*dev)->Account.Load();
  ASSERT_TRUE(account.has_value());
  const auto view = [](const std::string& s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  const std::string ownKey((*dev)->IdentityKey.Pub.begin(), (*dev)->IdentityKey.Pub.end());
  keys::Key primary;
  ASSERT_EQ(account->accountsignaturekey().size(), 32u);
  std::copy_n(account->accountsignaturekey().begin(), 32, primary.begin());
  EXPECT_TRUE(keys::VerifySignature(primary, view(std::string("\x06\x00", 2) + account->details() + ownKey),
                                    view(account->accountsignature())));
  EXPECT_TRUE(keys::VerifySignature(
      (*dev)->IdentityKey.Pub,
      view(std::string("\x06\x01", 2) + account->details() + ownKey + account->accountsignaturekey()),
      view(account->devicesignature())));
  auto pn = (*dev)->LIDs.Load()->GetPNForLID(base::Context(), paired.LID.ToNonAD());
  ASSERT_TRUE(pn.ok());
  EXPECT_EQ(*pn, paired.ID.ToNonAD());

  auto svc = TestService::Start({.Scripted = true});
  ASSERT_TRUE(svc.ok());
  (*svc)->AddDevice(paired.ID, paired.LID);
  Client c(**svc);
  ASSERT_FALSE(c.Connect(**dev));
  auto answer = c.Recv();
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->Tag, "success");
  EXPECT_EQ(answer->AttrGetter().JID("lid"), paired.LID);
  c.Close();
  (*db)->Close();
  std::filesystem::remove_all(dir);
}

TEST(MediaCryptTest, SealedBlobsOpenAndTamperedOnesDoNot) {
  for (size_t size : {0, 15, 16, 1000}) {
    const std::string plain(size, 'x');
    const SealedMedia s = SealMedia(plain, "WhatsApp Image Keys");
    EXPECT_EQ(s.Blob.size(), (size / 16 + 1) * 16 + 10);
    EXPECT_EQ(s.FileSHA256, SHA256Of(plain));
    auto opened = OpenMedia(s.Blob, s.MediaKey, "WhatsApp Image Keys");
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    EXPECT_EQ(*opened, plain);
    // Another media type expands the key differently, so its MAC does not match.
    EXPECT_FALSE(OpenMedia(s.Blob, s.MediaKey, "WhatsApp Video Keys").ok());
    std::string bad = s.Blob;
    bad[0] ^= 1;
    EXPECT_FALSE(OpenMedia(bad, s.MediaKey, "WhatsApp Image Keys").ok());
    EXPECT_FALSE(OpenMedia(s.Blob.substr(0, s.Blob.size() - 1), s.MediaKey, "WhatsApp Image Keys").ok());
  }
}

}  // namespace
}  // namespace orvane::testservice
