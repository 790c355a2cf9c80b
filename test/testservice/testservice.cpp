// The test service's server side. Includes the Beast connection (slow to compile): keep the rest
// of the test service out of this file where it can be.

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <future>

#include "orvane/socket/beastconn.hpp"
#include "orvane/socket/framesocket.hpp"
#include "orvane/socket/noisehandshake.hpp"
#include "test/testservice/conn.hpp"
#include "test/testservice/mediahost.hpp"
#include "test/testservice/phone.hpp"

namespace orvane::testservice {

using base::Error;
using base::Result;
using socket::beastconn::BeastConn;
namespace net = socket::beastconn::net;
namespace ssl = socket::beastconn::ssl;
using tcp = socket::beastconn::tcp;
namespace Wa6 = WAWebProtobufsWa6;

namespace {

constexpr auto kHandshakeStepTimeout = std::chrono::seconds(30);

std::span<const uint8_t> View(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A self-signed P-256 certificate for localhost and 127.0.0.1, valid for a day.
Result<std::pair<std::string, std::string>> MakeCertificate() {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  X509* x = X509_new();
  std::string certPEM, keyPEM;
  bool ok = pkey && x;
  if (ok) {
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, pkey);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                               -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      ok = ok && ext && X509_add_ext(x, ext, -1) == 1;
      X509_EXTENSION_free(ext);
    }
    ok = ok && X509_sign(x, pkey, EVP_sha256()) > 0;
  }
  if (ok) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    certPEM.assign(data, n);
    BIO_free(b);
    b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    n = BIO_get_mem_data(b, &data);
    keyPEM.assign(data, n);
    BIO_free(b);
  }
  X509_free(x);
  EVP_PKEY_free(pkey);
  if (!ok) return base::NewError("failed to generate the test certificate");
  return std::pair{certPEM, keyPEM};
}

}  // namespace

struct TestService::Impl {
  keys::KeyPair root = keys::NewKeyPair();
  keys::KeyPair intermediate = keys::NewKeyPair();
  keys::KeyPair staticKey = keys::NewKeyPair();
  std::string certPEM, keyPEM;
  uint16_t port = 0;  // constant after Start
  mutable std::atomic<uint64_t> nextNotification{0};
  const std::shared_ptr<Registry> registry = std::make_shared<Registry>();
  const std::shared_ptr<Phone> phone = [this] {
    auto p = std::make_shared<Phone>();
    p->registry = registry;
    return p;
  }();

  std::mutex mu;
  Behaviour behaviour;                                 // guarded by mu
  std::vector<std::weak_ptr<ServerConn::State>> live;  // guarded by mu
  // Goes up with every Stop: a connection accepted before a Stop that registers after it is
  // dropped instead.
  uint64_t generation = 0;  // guarded by mu

  base::Chan<std::shared_ptr<ServerConn>> conns;
  base::Chan<Failure> failures;

  std::mutex mediaMu;
  std::unique_ptr<MediaHost> media;  // guarded by mediaMu; started on first use

  MediaHost& Media() {
    std::lock_guard lk(mediaMu);
    if (!media) {
      auto m = MediaHost::Start(certPEM, keyPEM);
      if (!m.ok()) throw std::runtime_error("start media host: " + m.error().Message());
      media = std::move(*m);
    }
    return *media;
  }

  base::Context ctx;
  base::CancelFunc cancel;
  net::io_context acceptIoc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> acceptWork;
  tcp::acceptor acceptor{acceptIoc};  // the accept thread only, once it runs
  base::TaskGroup tasks;

  ssl::context ServerTLS() {
    ssl::context c(ssl::context::tls_server);
    c.use_certificate_chain(net::buffer(certPEM));
    c.use_private_key(net::buffer(keyPEM), ssl::context::pem);
    return c;
  }

  // Runs fn on the accept thread and waits for its result.
  template <class F>
  auto OnAcceptThread(F fn) {
    std::promise<decltype(fn())> result;
    auto done = result.get_future();
    net::post(acceptIoc, [&] { result.set_value(fn()); });
    return done.get();
  }

  // Opens the listening socket on port (any free one when 0) and starts accepting. Reusing the
  // address lets a restart take the port back while closed connections linger in TIME_WAIT.
  Error Listen() {
    boost::system::error_code ec;
    const tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port);
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      boost::system::error_code ignored;
      acceptor.close(ignored);
      return base::NewError("test service listen: " + ec.message());
    }
    if (port == 0) port = acceptor.local_endpoint().port();
    AcceptNext();
    return nullptr;
  }

  void AcceptNext() {
    auto conn = std::make_shared<BeastConn>(ServerTLS());
    acceptor.async_accept(conn->Ioc(), [this, conn](boost::system::error_code ec, tcp::socket sock) {
      if (ec) return;  // closed by Stop or on shutdown
      registry->accepted++;
      uint64_t gen;
      {
        std::lock_guard lk(mu);
        gen = generation;
      }
      auto s = std::make_shared<tcp::socket>(std::move(sock));
      tasks.Go("testsvc-conn", [this, conn, s, gen] { Serve(conn, std::move(*s), gen); });
      AcceptNext();
    });
  }

  void Stop() {
    OnAcceptThread([this] {
      boost::system::error_code ec;
      acceptor.close(ec);
      return true;
    });
    std::vector<std::shared_ptr<ServerConn::State>> open;
    {
      std::lock_guard lk(mu);
      generation++;
      for (auto& w : live)
        if (auto st = w.lock()) open.push_back(st);
      live.clear();
    }
    for (auto& st : open) (void)st->conn->Close(0);
  }

  void Serve(std::shared_ptr<BeastConn> conn, tcp::socket sock, uint64_t gen) {
    BeastConn::UpgradeRequest req;
    auto [actx, acancel] = base::WithTimeout(ctx, kHandshakeStepTimeout);
    Error err = conn->Accept(actx, std::move(sock), &req);
    acancel();
    if (err) {
      (void)failures.TrySend(Failure{base::Errorf("upgrade failed: {}", err)});
      return;
    }
    auto st = std::make_shared<ServerConn::State>();
    st->conn = conn;
    st->upgrade = UpgradeInfo{req.target, req.headers, req.deflateNegotiated};
    Behaviour b;
    {
      std::lock_guard lk(mu);
      if (gen != generation) {
        (void)conn->Close(0);
        return;
      }
      std::erase_if(live, [](const auto& w) { return w.expired(); });
      live.push_back(st);
      b = behaviour;
    }
    tasks.Go("testsvc-read", [this, st] { ReadLoop(st); });
    if (Error e = Handshake(*st, b)) {
      (void)failures.TrySend(Failure{e});
      (void)st->conn->Close(0);
      return;
    }
    if (!b.Scripted) {
      (void)conns.TrySend(std::make_shared<ServerConn>(st));
      return;
    }
    st->scripted = true;
    st->registry = registry;
    st->phone = phone;
    st->answerModes.insert(b.Answers.begin(), b.Answers.end());
    AnswerLogin(*st, b);
    registry->senders->OnLogin(st);
    if (!st->payload.has_username()) phone->Offer(st);
    (void)conns.TrySend(std::make_shared<ServerConn>(st));
    ServeScripted(ctx, *st);
  }

  void ReadLoop(std::shared_ptr<ServerConn::State> st) {
    socket::FrameReassembler reassembler;
    bool first = true;
    const auto sink = [&](socket::ReceivedFrame frame) {
      return !st->frames.Send(ctx, std::move(frame).Take());
    };
    while (true) {
      auto msg = st->conn->Read(ctx);
      if (!msg.ok()) break;
      Bytes data = std::move(msg->data);
      if (first) {
        first = false;
        if (data.size() < socket::WAConnHeader.size()) break;
        st->prologue.assign(data.begin(), data.begin() + socket::WAConnHeader.size());
        data.erase(data.begin(), data.begin() + socket::WAConnHeader.size());
      }
      if (!reassembler.Process(std::move(data), sink)) break;
    }
    st->MarkClosed();
  }

  Result<Wa6::HandshakeMessage> NextHandshakeMessage(ServerConn::State& st) {
    auto [hctx, hcancel] = base::WithTimeout(ctx, kHandshakeStepTimeout);
    auto frame = st.frames.Recv(hctx);
    hcancel();
    if (!frame.ok()) return base::Errorf("waiting for a handshake message: {}", frame.error());
    Wa6::HandshakeMessage m;
    if (!m.ParseFromArray(frame->data(), static_cast<int>(frame->size())))
      return base::NewError("undecodable handshake message");
    return m;
  }

  Error Handshake(ServerConn::State& st, const Behaviour& b) {
    ORV_TRY(Wa6::HandshakeMessage hello, NextHandshakeMessage(st));
    if (st.prologue != socket::WAConnHeader) return base::NewError("bad connection header");
    const std::string& ce = hello.clienthello().ephemeral();
    if (ce.size() != 32) return base::NewError("bad client ephemeral key");
    keys::Key clientEphemeral;
    std::copy(ce.begin(), ce.end(), clientEphemeral.begin());

    ChainPlan plan = DefaultChain(b.IssuedAt ? b.IssuedAt : UnixNow());
    if (b.EditChain) b.EditChain(plan);
    const std::string chain = BuildCertChain(plan, root, intermediate, staticKey.Pub);

    socket::NoiseHandshake nh;
    ORV_CHECK(nh.Start(socket::NoiseStartPattern, st.prologue));
    nh.Authenticate(clientEphemeral);
    const keys::KeyPair ephemeral = keys::NewKeyPair();
    nh.Authenticate(ephemeral.Pub);
    ORV_CHECK(nh.MixSharedSecretIntoKey(ephemeral.Priv, clientEphemeral));
    ORV_TRY(Bytes staticCT, nh.Encrypt(staticKey.Pub));
    ORV_CHECK(nh.MixSharedSecretIntoKey(staticKey.Priv, clientEphemeral));
    ORV_TRY(Bytes chainCT, nh.Encrypt(View(chain)));

    if (b.NoHandshakeResponse) {
      std::unique_lock lk(st.closedMu);
      (void)ctx.Wait(lk, st.closedCv, [&] { return st.closed; });
      return base::NewError("handshake response withheld");
    }
    Wa6::HandshakeMessage resp;
    auto* sh = resp.mutable_serverhello();
    sh->set_ephemeral(std::string(ephemeral.Pub.begin(), ephemeral.Pub.end() - (b.ShortEphemeral ? 1 : 0)));
    sh->set_static_(std::string(staticCT.begin(), staticCT.end()));
    sh->set_payload(std::string(chainCT.begin(), chainCT.end()));
    const std::string respBytes = resp.SerializeAsString();
    ORV_CHECK(st.Write(Framed(View(respBytes))));

    ORV_TRY(Wa6::HandshakeMessage finish, NextHandshakeMessage(st));
    ORV_TRY(Bytes clientStatic, nh.Decrypt(View(finish.clientfinish().static_())));
    if (clientStatic.size() != 32) return base::NewError("bad client static key");
    std::copy(clientStatic.begin(), clientStatic.end(), st.clientStatic.begin());
    ORV_CHECK(nh.MixSharedSecretIntoKey(ephemeral.Priv, st.clientStatic));
    ORV_TRY(Bytes payload, nh.Decrypt(View(finish.clientfinish().payload())));
    if (!st.payload.ParseFromArray(payload.data(), static_cast<int>(payload.size())))
      return base::NewError("undecodable client payload");
    ORV_TRY(auto split, socket::ExtractAndExpand(nh.Salt(), {}));
    // The client writes with the first key and reads with the second.
    ORV_TRY(gcmutil::Cipher read, gcmutil::Cipher::Prepare(split.first));
    ORV_TRY(gcmutil::Cipher write, gcmutil::Cipher::Prepare(split.second));
    {
      std::lock_guard lk(st.readMu);
      st.readKey.emplace(std::move(read));
    }
    std::lock_guard lk(st.writeMu);
    st.writeKey.emplace(std::move(write));
    return nullptr;
  }
};

TestService::TestService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<TestService>> TestService::Start(Behaviour behaviour, uint16_t port) {
  auto impl = std::make_unique<Impl>();
  impl->behaviour = std::move(behaviour);
  impl->port = port;
  ORV_TRY(auto cert, MakeCertificate());
  impl->certPEM = cert.first;
  impl->keyPEM = cert.second;
  Impl* media = impl.get();
  impl->registry->mediaConn = [media] { return media->Media().MediaConnNode(); };
  impl->registry->appState->SetBlobStore(
      [media](std::string blob) { return media->Media().PutBlob(std::move(blob)); });
  std::tie(impl->ctx, impl->cancel) = base::WithCancel(base::Context());
  ORV_CHECK(impl->Listen());
  impl->acceptWork.emplace(impl->acceptIoc.get_executor());
  Impl* p = impl.get();
  impl->tasks.Go("testsvc-accept", [p] { p->acceptIoc.run(); });
  return std::unique_ptr<TestService>(new TestService(std::move(impl)));
}

TestService::~TestService() {
  Impl& s = *impl_;
  s.cancel();
  s.Stop();
  s.acceptWork.reset();
  s.tasks.Wait();
  // Connections never taken by a test hold their states; release them before the group goes.
  while (s.conns.TryRecv()) {
  }
}

std::string TestService::URL() const { return fmt::format("wss://127.0.0.1:{}/ws/chat", impl_->port); }
uint16_t TestService::Port() const { return impl_->port; }
const std::string& TestService::CertificatePEM() const { return impl_->certPEM; }
const keys::Key& TestService::RootKey() const { return impl_->root.Pub; }
const keys::KeyPair& TestService::StaticKey() const { return impl_->staticKey; }

void TestService::SetBehaviour(Behaviour b) {
  std::lock_guard lk(impl_->mu);
  impl_->behaviour = std::move(b);
}

void TestService::Stop() { impl_->Stop(); }

Error TestService::Restart() {
  return impl_->OnAcceptThread([this]() -> Error {
    if (impl_->acceptor.is_open()) return nullptr;
    return impl_->Listen();
  });
}

Result<std::shared_ptr<ServerConn>> TestService::NextConn(const base::Context& ctx) {
  return impl_->conns.Recv(ctx);
}

Result<Failure> TestService::NextFailure(const base::Context& ctx) { return impl_->failures.Recv(ctx); }

void TestService::AddDevice(const types::JID& id, const types::JID& lid) {
  impl_->registry->AddDevice(id, lid);
}
void TestService::SetDeviceKeys(const types::JID& device, DeviceKeys keys) {
  impl_->registry->SetDeviceKeys(device, std::move(keys));
}
size_t TestService::PreKeyCount(const types::JID& device) const {
  return impl_->registry->PreKeyCount(device);
}
void TestService::LeavePreKeys(const types::JID& device, size_t n) {
  impl_->registry->LeavePreKeys(device, n);
}
binary::Node TestService::PreKeyCountNotification(const types::JID& device) const {
  const auto n = static_cast<uint64_t>(impl_->registry->PreKeyCount(device));
  return binary::Node{"notification",
                      {{"from", types::ServerJID},
                       {"type", "encrypt"},
                       {"id", fmt::format("prekeys-{}", ++impl_->nextNotification)},
                       {"t", UnixNow()}},
                      binary::MakeNodes(binary::Node{"count", {{"value", n}}})};
}
std::vector<Upload> TestService::Uploads() const { return impl_->registry->Uploads(); }
std::vector<RemoveRequest> TestService::RemoveRequests() const { return impl_->registry->RemoveRequests(); }
size_t TestService::Accepted() const { return impl_->registry->accepted.load(); }
World& TestService::World() { return *impl_->registry->world; }

namespace {
void MakePeer(Registry& r, const Account& a, uint16_t device) {
  types::JID pn = a.PN;
  pn.Device = device;
  types::JID lid;
  if (!a.LID.IsEmpty()) {
    lid = a.LID;
    lid.Device = device;
  }
  // A device that logs in is the client under test, not a peer.
  if (r.LoginLID(pn)) return;
  r.AddPeer(pn, lid, r.peers->AddDevice(pn, lid));
}
}  // namespace

void TestService::AddPeerAccount(const Account& account) {
  auto& r = *impl_->registry;
  r.world->AddAccount(account);
  for (const WorldDevice& d : account.Devices) {
    if (!d.Hosted) MakePeer(r, account, d.ID);
  }
}
void TestService::AddPeerDevice(const types::JID& user, uint16_t device) {
  auto& r = *impl_->registry;
  if (!r.world->AddAccountDevice(user, WorldDevice{device})) return;
  if (auto a = r.world->GetAccount(user)) MakePeer(r, *a, device);
}
void TestService::ReinstallPeer(const types::JID& device) {
  auto& r = *impl_->registry;
  if (auto a = r.world->GetAccount(device)) MakePeer(r, *a, device.Device);
}
void TestService::ReinstallAsSender(const types::JID& device) {
  auto& r = *impl_->registry;
  auto a = r.world->GetAccount(device);
  if (!a) return;
  types::JID pn = a->PN;
  pn.Device = device.Device;
  types::JID lid;
  if (!a->LID.IsEmpty()) {
    lid = a->LID;
    lid.Device = device.Device;
  }
  r.peers->RemoveDevice(pn);
  r.ForgetKeys(pn);
  r.senders->AddSender(pn, lid);
}
Peers& TestService::Peers() { return *impl_->registry->peers; }
PeerSenders& TestService::Senders() { return *impl_->registry->senders; }
Phone& TestService::PrimaryPhone() { return *impl_->phone; }
MediaHost& TestService::Media() { return impl_->Media(); }
AppStateServer& TestService::AppState() { return *impl_->registry->appState; }

}  // namespace orvane::testservice
