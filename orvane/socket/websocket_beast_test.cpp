// The Beast connection against loopback peers that misbehave on purpose: a listener whose accept
// queue is full (the TCP connect stalls), one that accepts and never speaks TLS, one that
// completes TLS and never answers the upgrade, and a WebSocket peer that may stop reading.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "orvane/socket/beastconn.hpp"
#include "orvane/util/base/chan.hpp"

namespace orvane::socket {
namespace {

using base::Error;
using beastconn::BeastConn;
using beastconn::ErrConnClosed;
namespace net = beastconn::net;
namespace beast = beastconn::beast;
namespace ssl = beastconn::ssl;
using tcp = beastconn::tcp;
using std::chrono::seconds;

// An operation's outcome passed between threads.
struct Res {
  Error err;
};

// A self-signed certificate for 127.0.0.1 (its own trust anchor) and its key, as PEM.
struct Certificate {
  std::string certPEM, keyPEM;
};

Certificate MakeCertificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                             0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  };
  Certificate c;
  c.certPEM = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  c.keyPEM = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

const Certificate& TestCertificate() {
  static const Certificate c = MakeCertificate();
  return c;
}

ssl::context ServerTLS() {
  ssl::context c(ssl::context::tls_server);
  c.use_certificate_chain(net::buffer(TestCertificate().certPEM));
  c.use_private_key(net::buffer(TestCertificate().keyPEM), ssl::context::pem);
  return c;
}

// SYN cookies let the first connection into a zero-length accept queue; without them the kernel
// drops every connection attempt to such a listener.
bool SynCookies() {
  std::ifstream f("/proc/sys/net/ipv4/tcp_syncookies");
  int v = 0;
  return (f >> v) && v != 0;
}

// A loopback listener with its own I/O thread.
class Listener {
 public:
  enum class Mode {
    FullQueue,  // never accepts, and its accept queue is full: connecting stalls
    HoldTCP,    // accepts, then never speaks: the TLS handshake stalls
    HoldTLS,    // completes TLS, then never answers: the WebSocket upgrade stalls
    WebSocket,  // accepts WebSocket connections and hands them to the test
  };

  // receiveBuffer > 0 shrinks the accepted sockets' receive buffers, so that a peer that stops
  // reading fills the sender's buffers quickly.
  explicit Listener(Mode mode, int receiveBuffer = 0) : mode_(mode) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context());
    const tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    if (receiveBuffer > 0) acceptor_.set_option(net::socket_base::receive_buffer_size(receiveBuffer));
    acceptor_.bind(ep);
    acceptor_.listen(mode == Mode::FullQueue ? 0 : net::socket_base::max_listen_connections);
    port_ = acceptor_.local_endpoint().port();
    if (mode == Mode::FullQueue) {
      // The one connection that a zero-length queue admits, left there unaccepted.
      if (SynCookies()) filler_.connect(acceptor_.local_endpoint());
    } else {
      AcceptNext();
    }
    tasks_.Go("test-listener", [this] { ioc_.run(); });
  }

  ~Listener() {
    cancel_();
    net::post(ioc_, [this] {
      beast::error_code ec;
      acceptor_.close(ec);
      for (auto& s : held_) s->close(ec);
      for (auto& s : heldTLS_) beast::get_lowest_layer(*s).socket().close(ec);
      work_.reset();
    });
    tasks_.Wait();
  }

  std::string URL() const { return fmt::format("wss://127.0.0.1:{}/ws/chat", port_); }
  // TLS handshakes the listener completed (HoldTLS).
  int TLSCompleted() const { return tlsCompleted_.load(); }

  // Accepted TCP connections, one entry each, in HoldTCP and HoldTLS mode.
  base::Chan<bool> accepted;
  // Upgraded connections in WebSocket mode, with the client's port.
  struct Upgraded {
    std::shared_ptr<BeastConn> conn;
    uint16_t clientPort = 0;
  };
  base::Chan<Upgraded> conns;

 private:
  void AcceptNext() {
    if (mode_ == Mode::WebSocket) {
      auto conn = std::make_shared<BeastConn>(ServerTLS());
      acceptor_.async_accept(conn->Ioc(), [this, conn](beast::error_code ec, tcp::socket sock) {
        if (ec) return;
        beast::error_code portEC;
        const uint16_t clientPort = sock.remote_endpoint(portEC).port();
        auto s = std::make_shared<tcp::socket>(std::move(sock));
        tasks_.Go("test-accept", [this, conn, s, clientPort] {
          if (!conn->Accept(ctx_, std::move(*s), nullptr)) (void)conns.TrySend(Upgraded{conn, clientPort});
        });
        AcceptNext();
      });
      return;
    }
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket sock) {
      if (ec) return;
      if (mode_ == Mode::HoldTCP) {
        held_.push_back(std::make_shared<tcp::socket>(std::move(sock)));
      } else {
        auto s = std::make_shared<beast::ssl_stream<beast::tcp_stream>>(beast::tcp_stream(std::move(sock)), tls_);
        heldTLS_.push_back(s);
        s->async_handshake(ssl::stream_base::server, [this](beast::error_code ec) {
          if (!ec) tlsCompleted_++;
        });
      }
      (void)accepted.TrySend(true);
      AcceptNext();
    });
  }

  const Mode mode_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  net::io_context ioc_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_{ioc_.get_executor()};
  ssl::context tls_ = ServerTLS();
  tcp::acceptor acceptor_{ioc_};
  tcp::socket filler_{ioc_};
  uint16_t port_ = 0;
  std::vector<std::shared_ptr<tcp::socket>> held_;                                 // I/O thread
  std::vector<std::shared_ptr<beast::ssl_stream<beast::tcp_stream>>> heldTLS_;     // I/O thread
  std::atomic<int> tlsCompleted_{0};
  base::TaskGroup tasks_;
};

DialOptions Options(const Listener& l) {
  DialOptions o;
  o.url = l.URL();
  o.caPEM = TestCertificate().certPEM;
  return o;
}

// A guard for waits that only a broken build would let run on; never the expected end.
base::Context Guard() { return base::WithTimeout(base::Context(), seconds(60)).first; }

// Dials on a task and waits for the outcome. When the guard ends first, the test fails and the
// listener is torn down (by the caller's scope) to free the dial.
Error DialOnTask(base::TaskGroup& tasks, const base::Context& ctx, const DialOptions& opts) {
  // Shared with the task, which may outlive this call when the guard ends first.
  auto done = std::make_shared<base::Chan<Res>>();
  tasks.Go("test-dial", [done, ctx, opts] {
    auto conn = DialWebSocket(ctx, opts);
    (void)done->TrySend(Res{conn.ok() ? Error() : conn.error()});
  });
  auto r = done->Recv(Guard());
  if (!r.ok()) {
    ADD_FAILURE() << "the dial did not end";
    return r.error();
  }
  return r->err;
}

const char* StageName(DialStage s) {
  switch (s) {
    case DialStage::Resolve: return "resolve";
    case DialStage::Connect: return "connect";
    case DialStage::TLSHandshake: return "tls handshake";
    case DialStage::Upgrade: return "upgrade";
  }
  return "?";
}

// A cancel that lands in any step ends the dial there, including during the name lookup, where
// there is no socket to drop yet. Only the cancel can end these dials: every step's own bound is
// far away and the server stalls the upgrade.
TEST(DialTest, CancelEndsEveryStep) {
  for (DialStage stage : {DialStage::Resolve, DialStage::Connect, DialStage::TLSHandshake, DialStage::Upgrade}) {
    base::TaskGroup tasks;
    Listener server(Listener::Mode::HoldTLS);
    auto [ctx, cancel] = base::WithCancel(base::Context());
    DialOptions o = Options(server);
    o.connectTimeout = o.tlsHandshakeTimeout = o.upgradeTimeout = std::chrono::hours(1);
    o.onStage = [stage, cancel = cancel](DialStage s) {
      if (s == stage) cancel();
    };
    Error err = DialOnTask(tasks, ctx, o);
    EXPECT_EQ(err, base::ErrCanceled) << StageName(stage) << ": " << err.Message();
    // A cancel before the TLS step is not lost: the dial never gets as far as a TLS session.
    if (stage != DialStage::Upgrade) EXPECT_EQ(server.TLSCompleted(), 0) << StageName(stage);
  }
}

// The caller's deadline ends a step that no bound of its own would end soon.
TEST(DialTest, DeadlineEndsAStalledStep) {
  base::TaskGroup tasks;
  Listener server(Listener::Mode::HoldTCP);
  DialOptions o = Options(server);
  o.connectTimeout = o.tlsHandshakeTimeout = o.upgradeTimeout = std::chrono::hours(1);
  auto ctx = base::WithTimeout(base::Context(), std::chrono::milliseconds(200)).first;
  EXPECT_EQ(DialOnTask(tasks, ctx, o), base::ErrDeadlineExceeded);
}

// Each step has its own bound: a server that stalls one step fails the dial at that step's
// bound, with no deadline from the caller.
TEST(DialTest, EveryStepHasItsOwnBound) {
  struct Case {
    Listener::Mode mode;
    std::chrono::nanoseconds DialOptions::*bound;
    const char* want;
  };
  const Case cases[] = {
      {Listener::Mode::FullQueue, &DialOptions::connectTimeout, "tcp connect: timed out"},
      {Listener::Mode::HoldTCP, &DialOptions::tlsHandshakeTimeout, "tls handshake: timed out"},
      {Listener::Mode::HoldTLS, &DialOptions::upgradeTimeout, "websocket upgrade: timed out"},
  };
  for (const Case& tc : cases) {
    base::TaskGroup tasks;
    Listener server(tc.mode);
    DialOptions o = Options(server);
    o.connectTimeout = o.tlsHandshakeTimeout = o.upgradeTimeout = std::chrono::hours(1);
    o.*tc.bound = std::chrono::milliseconds(200);
    Error err = DialOnTask(tasks, base::Context(), o);
    EXPECT_TRUE(base::Is(err, ErrDialTimeout)) << tc.want << ": " << err.Message();
    EXPECT_EQ(err.Message(), tc.want);
  }
}

// A connected pair: the client end dialled, the server end accepted by the listener.
struct Pair {
  std::shared_ptr<WebSocketConn> client;
  std::shared_ptr<BeastConn> server;
  uint16_t clientPort = 0;
};

Pair Connect(Listener& server, const DialOptions& o) {
  Pair p;
  auto conn = DialWebSocket(Guard(), o);
  EXPECT_TRUE(conn.ok()) << conn.error().Message();
  if (!conn.ok()) return p;
  p.client = *conn;
  auto s = server.conns.Recv(Guard());
  EXPECT_TRUE(s.ok());
  if (s.ok()) {
    p.server = s->conn;
    p.clientPort = s->clientPort;
  }
  return p;
}

Bytes Message(uint32_t writer, uint32_t seq) {
  Bytes m(8);
  for (int i = 0; i < 4; i++) {
    m[i] = static_cast<uint8_t>(writer >> (24 - 8 * i));
    m[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
  }
  return m;
}

// A close racing writers from several threads: every write is answered, as written or refused
// with ErrConnClosed, including the ones queued or posted while the close runs. With a status,
// everything answered as written reaches the peer, in each writer's order.
TEST(BeastConnTest, CloseAnswersEveryWrite) {
  Listener server(Listener::Mode::WebSocket);
  const base::Context polled = [] {
    auto [c, cancel] = base::WithCancel(base::Context());
    cancel();
    return c;
  }();
  for (int code : {1000, 0}) {
    for (int round = 0; round < 5; round++) {
      SCOPED_TRACE(fmt::format("close code {}, round {}", code, round));
      Pair p = Connect(server, Options(server));
      ASSERT_TRUE(p.client && p.server);
      constexpr uint32_t kWriters = 4;
      constexpr uint32_t kOutstanding = 64;
      std::vector<Bytes> received;
      std::vector<std::vector<std::shared_ptr<WriteResult>>> results(kWriters);
      base::Chan<bool> started;
      const base::Context guard = Guard();
      // Declared after what its tasks use, so that an early return joins them first.
      base::TaskGroup tasks;
      tasks.Go("test-peer", [&] {
        while (true) {
          auto m = p.server->Read(base::Context());
          if (!m.ok()) break;
          received.push_back(std::move(m->data));
        }
      });
      for (uint32_t w = 0; w < kWriters; w++) {
        tasks.Go("test-writer", [&, w] {
          // Writes until refused, with a few writes in flight; the cap only stops a broken build
          // from writing for ever.
          for (uint32_t seq = 0; seq < 10'000'000; seq++) {
            if (seq >= kOutstanding && results[w][seq - kOutstanding]->Wait(guard) == ErrConnClosed) break;
            auto r = p.client->Write(Message(w, seq));
            results[w].push_back(r);
            if (seq == kOutstanding) (void)started.TrySend(true);
            if (r->Wait(polled) == ErrConnClosed) break;
          }
        });
      }
      for (uint32_t w = 0; w < kWriters; w++) ASSERT_TRUE(started.Recv(guard).ok());
      (void)p.client->Close(code);
      // The writers stop at their first refused write; the peer at the end of the connection.
      tasks.Wait();
      (void)p.server->Close(0);
      std::vector<std::map<uint32_t, bool>> written(kWriters);
      for (uint32_t w = 0; w < kWriters; w++) {
        for (uint32_t seq = 0; seq < results[w].size(); seq++) {
          Error err = results[w][seq]->Wait(guard);
          ASSERT_TRUE(!err || err == ErrConnClosed) << "writer " << w << " write " << seq << ": " << err.Message();
          if (!err) written[w][seq] = true;
        }
      }
      // The peer got each writer's messages in order; with a status, every write answered as
      // written got there.
      std::vector<int64_t> last(kWriters, -1);
      for (const Bytes& m : received) {
        ASSERT_EQ(m.size(), 8u);
        const uint32_t w = (uint32_t{m[0]} << 24) | (uint32_t{m[1]} << 16) | (uint32_t{m[2]} << 8) | m[3];
        const uint32_t seq = (uint32_t{m[4]} << 24) | (uint32_t{m[5]} << 16) | (uint32_t{m[6]} << 8) | m[7];
        ASSERT_LT(w, kWriters);
        EXPECT_GT(int64_t{seq}, last[w]) << "writer " << w;
        last[w] = seq;
        written[w].erase(seq);
      }
      if (code > 0)
        for (uint32_t w = 0; w < kWriters; w++)
          EXPECT_TRUE(written[w].empty()) << "writer " << w << ": write " << written[w].begin()->first
                                          << " was answered as written but never arrived";
    }
  }
}

// The descriptor of this process's TCP socket bound to a local port, or -1.
int SocketWithLocalPort(uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sin_family == AF_INET &&
        ntohs(addr.sin_port) == port)
      return fd;
  }
  return -1;
}

// The socket's send buffer is full: with a peer that reads nothing, no write on it can make
// progress any more.
bool SendBufferFull(int fd) {
  uint32_t mem[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof mem;
  if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, mem, &len) != 0) return false;
  return mem[SK_MEMINFO_WMEM_QUEUED] >= mem[SK_MEMINFO_SNDBUF];
}

// A peer that stopped reading leaves a write stuck on a full send buffer; a close with a status
// must still end within its bound, drop the connection, and answer the stuck write.
TEST(BeastConnTest, CloseIsBoundedWhenThePeerStopsReading) {
  Listener server(Listener::Mode::WebSocket, /*receiveBuffer=*/4096);
  DialOptions o = Options(server);
  o.closeTimeout = std::chrono::milliseconds(200);
  Pair p = Connect(server, o);
  ASSERT_TRUE(p.client && p.server);
  const int fd = SocketWithLocalPort(p.clientPort);
  ASSERT_GE(fd, 0);
  // More than the peer's receive buffer and our send buffer can take; random, so that
  // permessage-deflate cannot shrink it.
  Bytes big(16 << 20);
  uint64_t x = 0x9e3779b97f4a7c15;
  for (auto& b : big) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x);
  }
  auto stuck = p.client->Write(std::move(big));
  // The close must come while the write is stuck: a close queued earlier would slip in between
  // two fragments of the message, before the buffer filled.
  const base::Context guard = Guard();
  while (!SendBufferFull(fd) && !guard.Done()) std::this_thread::yield();
  ASSERT_TRUE(SendBufferFull(fd));
  base::TaskGroup tasks;
  base::Chan<Res> closed;
  tasks.Go("test-close", [&] { (void)closed.TrySend(Res{p.client->Close(1000)}); });
  auto r = closed.Recv(guard);
  if (!r.ok()) {
    ADD_FAILURE() << "Close did not end";
    (void)p.server->Close(0);  // frees the stuck write, and with it the close
    tasks.Wait();
    return;
  }
  EXPECT_EQ(r->err, ErrCloseTimeout) << r->err.Message();
  Error stuckErr = stuck->Wait(guard);
  EXPECT_EQ(stuckErr, ErrConnClosed) << stuckErr.Message();
  Error laterErr = p.client->Write(Bytes{1})->Wait(guard);
  EXPECT_EQ(laterErr, ErrConnClosed) << laterErr.Message();
  tasks.Wait();
}

}  // namespace
}  // namespace orvane::socket
