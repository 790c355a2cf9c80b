// The test service's server side. Includes the Beast connection (slow to compile): keep the rest
// of the test service out of this file where it can be.

#include "test/testservice/testservice.hpp"

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <strings.h>

#include "orvane/socket/beastconn.hpp"
#include "orvane/socket/framesocket.hpp"
#include "orvane/socket/noisehandshake.hpp"
#include "orvane/util/gcmutil/gcmutil.hpp"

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
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                               -1, 0);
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

Bytes Framed(ByteView payload) {
  Bytes out;
  out.reserve(3 + payload.size());
  out.push_back(static_cast<uint8_t>(payload.size() >> 16));
  out.push_back(static_cast<uint8_t>(payload.size() >> 8));
  out.push_back(static_cast<uint8_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace

std::string UpgradeInfo::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return "";
}

struct ServerConn::State {
  std::shared_ptr<socket::WebSocketConn> conn;
  UpgradeInfo upgrade;
  base::Chan<Bytes> frames;  // raw frames from the client, in order
  Bytes prologue;            // the connection header the client sent; set before the first frame

  Wa6::ClientPayload payload;
  keys::Key clientStatic{};

  std::mutex mu;
  std::optional<gcmutil::Cipher> writeKey, readKey;  // guarded by mu
  uint32_t writeCounter = 0, readCounter = 0;        // guarded by mu

  std::mutex closedMu;
  std::condition_variable closedCv;
  bool closed = false;  // guarded by closedMu

  // Seals the next frame and returns it framed; breaks its tag when asked.
  Result<Bytes> Seal(ByteView plaintext, bool corrupt = false) {
    std::lock_guard lk(mu);
    auto ct = writeKey->Seal(socket::GenerateIV(writeCounter++), plaintext);
    if (!ct.ok()) return ct.error();
    if (corrupt) ct->back() ^= 0x01;
    return Framed(*ct);
  }

  Error Write(Bytes message) { return conn->Write(std::move(message))->Wait(base::Context()); }

  void MarkClosed() {
    frames.Close();
    std::lock_guard lk(closedMu);
    closed = true;
    closedCv.notify_all();
  }
};

ServerConn::~ServerConn() = default;

const Wa6::ClientPayload& ServerConn::Payload() const { return s_->payload; }
const keys::Key& ServerConn::ClientStaticKey() const { return s_->clientStatic; }
const UpgradeInfo& ServerConn::Upgrade() const { return s_->upgrade; }

Error ServerConn::SendFrame(ByteView plaintext) {
  ORV_TRY(Bytes framed, s_->Seal(plaintext));
  return s_->Write(std::move(framed));
}

Error ServerConn::SendFramesSplit(const std::vector<Bytes>& plaintexts, const std::vector<size_t>& cuts) {
  Bytes wire;
  for (const Bytes& p : plaintexts) {
    ORV_TRY(Bytes framed, s_->Seal(p));
    wire.insert(wire.end(), framed.begin(), framed.end());
  }
  size_t start = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(wire.size());
  for (size_t end : ends) {
    if (end < start || end > wire.size()) return base::NewError("cut outside the frames");
    if (end == start) continue;
    ORV_CHECK(s_->Write(Bytes(wire.begin() + start, wire.begin() + end)));
    start = end;
  }
  return nullptr;
}

Error ServerConn::SendUndecryptable() {
  static const uint8_t kText[] = "this frame will not open";
  ORV_TRY(Bytes framed, s_->Seal(kText, /*corrupt=*/true));
  return s_->Write(std::move(framed));
}

Result<Bytes> ServerConn::RecvFrame(const base::Context& ctx) {
  ORV_TRY(Bytes frame, s_->frames.Recv(ctx));
  std::lock_guard lk(s_->mu);
  ORV_CHECK(s_->readKey->OpenInPlace(socket::GenerateIV(s_->readCounter++), frame));
  return frame;
}

void ServerConn::Drop() { (void)s_->conn->Close(0); }

Error ServerConn::WaitClosed(const base::Context& ctx) {
  std::unique_lock lk(s_->closedMu);
  return ctx.Wait(lk, s_->closedCv, [&] { return s_->closed; });
}

struct TestService::Impl {
  keys::KeyPair root = keys::NewKeyPair();
  keys::KeyPair intermediate = keys::NewKeyPair();
  keys::KeyPair staticKey = keys::NewKeyPair();
  std::string certPEM, keyPEM;
  uint16_t port = 0;

  std::mutex mu;
  Behaviour behaviour;                                       // guarded by mu
  std::vector<std::weak_ptr<ServerConn::State>> live;        // guarded by mu

  base::Chan<std::shared_ptr<ServerConn>> conns;
  base::Chan<Failure> failures;

  base::Context ctx;
  base::CancelFunc cancel;
  net::io_context acceptIoc;
  tcp::acceptor acceptor{acceptIoc};
  base::TaskGroup tasks;

  ssl::context ServerTLS() {
    ssl::context c(ssl::context::tls_server);
    c.use_certificate_chain(net::buffer(certPEM));
    c.use_private_key(net::buffer(keyPEM), ssl::context::pem);
    return c;
  }

  void AcceptNext() {
    auto conn = std::make_shared<BeastConn>(ServerTLS());
    acceptor.async_accept(conn->Ioc(), [this, conn](boost::system::error_code ec, tcp::socket sock) {
      if (ec) return;  // closed on shutdown
      auto s = std::make_shared<tcp::socket>(std::move(sock));
      tasks.Go("testsvc-conn", [this, conn, s] { Serve(conn, std::move(*s)); });
      AcceptNext();
    });
  }

  void Serve(std::shared_ptr<BeastConn> conn, tcp::socket sock) {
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
    {
      std::lock_guard lk(mu);
      live.push_back(st);
    }
    tasks.Go("testsvc-read", [this, st] { ReadLoop(st); });
    if (Error e = Handshake(*st)) {
      (void)failures.TrySend(Failure{e});
      (void)st->conn->Close(0);
      return;
    }
    (void)conns.TrySend(std::make_shared<ServerConn>(st));
  }

  void ReadLoop(std::shared_ptr<ServerConn::State> st) {
    socket::FrameReassembler reassembler;
    bool first = true;
    const auto sink = [&](Bytes frame) { return !st->frames.Send(ctx, std::move(frame)); };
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

  Error Handshake(ServerConn::State& st) {
    ORV_TRY(Wa6::HandshakeMessage hello, NextHandshakeMessage(st));
    if (st.prologue != socket::WAConnHeader) return base::NewError("bad connection header");
    const std::string& ce = hello.clienthello().ephemeral();
    if (ce.size() != 32) return base::NewError("bad client ephemeral key");
    keys::Key clientEphemeral;
    std::copy(ce.begin(), ce.end(), clientEphemeral.begin());

    Behaviour b;
    {
      std::lock_guard lk(mu);
      b = behaviour;
    }
    const uint64_t now = b.IssuedAt ? b.IssuedAt : static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    ChainPlan plan = DefaultChain(now);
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
    std::lock_guard lk(st.mu);
    st.readKey.emplace(std::move(read));
    st.writeKey.emplace(std::move(write));
    return nullptr;
  }
};

TestService::TestService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<TestService>> TestService::Start(Behaviour behaviour) {
  auto impl = std::make_unique<Impl>();
  impl->behaviour = std::move(behaviour);
  ORV_TRY(auto cert, MakeCertificate());
  impl->certPEM = cert.first;
  impl->keyPEM = cert.second;
  std::tie(impl->ctx, impl->cancel) = base::WithCancel(base::Context());
  boost::system::error_code ec;
  const tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return base::NewError("test service listen: " + ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  impl->AcceptNext();
  Impl* p = impl.get();
  impl->tasks.Go("testsvc-accept", [p] { p->acceptIoc.run(); });
  return std::unique_ptr<TestService>(new TestService(std::move(impl)));
}

TestService::~TestService() {
  Impl& s = *impl_;
  s.cancel();
  net::post(s.acceptIoc, [&s] {
    boost::system::error_code ec;
    s.acceptor.close(ec);
  });
  std::vector<std::shared_ptr<ServerConn::State>> live;
  {
    std::lock_guard lk(s.mu);
    for (auto& w : s.live)
      if (auto st = w.lock()) live.push_back(st);
  }
  for (auto& st : live) (void)st->conn->Close(0);
  live.clear();
  s.tasks.Wait();
  // Connections never taken by a test hold their states; release them before the group goes.
  while (s.conns.TryRecv()) {
  }
}

std::string TestService::URL() const { return fmt::format("wss://127.0.0.1:{}/ws/chat", impl_->port); }
const std::string& TestService::CertificatePEM() const { return impl_->certPEM; }
const keys::Key& TestService::RootKey() const { return impl_->root.Pub; }
const keys::KeyPair& TestService::StaticKey() const { return impl_->staticKey; }

void TestService::SetBehaviour(Behaviour b) {
  std::lock_guard lk(impl_->mu);
  impl_->behaviour = std::move(b);
}

Result<std::shared_ptr<ServerConn>> TestService::NextConn(const base::Context& ctx) { return impl_->conns.Recv(ctx); }

Result<Failure> TestService::NextFailure(const base::Context& ctx) { return impl_->failures.Recv(ctx); }

}  // namespace orvane::testservice
