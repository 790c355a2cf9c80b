// The Boost.Beast WebSocket-over-TLS connection behind WebSocketConn. Included only by
// websocket_beast.cpp (the client's dial) and by the project's test service (the server side):
// Beast is slow to compile, so no other file of the product includes it.
//
// Threading: a Beast stream is not thread-safe, so every operation on it runs on the
// connection's single I/O thread. Other threads post work there and wait on results:
// reads are pulled one at a time (the next async_read is armed only when a reader asks, which
// lets the consumer pace the socket), writes go through a queue with one async_write in flight.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <functional>
#include <future>
#include <optional>

#include "orvane/socket/websocket.hpp"
#include "orvane/util/base/gofmt.hpp"
#include "orvane/util/base/tasks.hpp"

namespace orvane::socket::beastconn {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using base::Error;
using base::Result;

inline const Error ErrConnClosed = base::NewError("websocket connection closed");

inline Error FromEC(const beast::error_code& ec) { return base::NewError(ec.message()); }

inline bool IsIPLiteral(const std::string& host) {
  beast::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

class BeastConn final : public WebSocketConn {
 public:
  using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  explicit BeastConn(ssl::context sslctx) : sslctx_(std::move(sslctx)), ws_(ioc_, sslctx_) {}

  ~BeastConn() override {
    (void)Close(0);
    tasks_.Wait();
  }

  Error Dial(const base::Context& ctx, const WebSocketURL& u, const DialOptions& opts);

  // Server side (test service): the upgrade request as received.
  struct UpgradeRequest {
    std::string target;
    Headers headers;
    bool deflateNegotiated = false;
  };
  net::io_context& Ioc() { return ioc_; }
  // TLS and WebSocket handshakes on an accepted socket of Ioc(), on the calling thread; then
  // the I/O thread starts. Offers permessage-deflate to clients that ask for it.
  Error Accept(const base::Context& ctx, tcp::socket sock, UpgradeRequest* req);

  Result<WebSocketMessage> Read(const base::Context& ctx) override {
    std::unique_lock lk(mu_);
    if (closed_) return ErrConnClosed;
    if (!readArmed_) {
      readArmed_ = true;
      net::post(ioc_, [this] { StartRead(); });
    }
    if (Error e = ctx.Wait(lk, cv_, [&] { return readDone_ || closed_; })) return e;
    if (!readDone_) return ErrConnClosed;
    readArmed_ = readDone_ = false;
    if (readErr_) return std::exchange(readErr_, nullptr);
    return std::move(readMsg_);
  }

  std::shared_ptr<WriteResult> Write(Bytes message) override {
    auto result = std::make_shared<WriteResult>();
    std::unique_lock lk(mu_);
    if (closed_) {
      lk.unlock();
      result->Set(ErrConnClosed);
      return result;
    }
    // Posted under mu_ so that the I/O thread sees writes in the order callers queued them.
    net::post(ioc_, [this, m = std::move(message), result]() mutable {
      writeq_.emplace_back(std::move(m), std::move(result));
      if (writeq_.size() == 1) StartWrite();
    });
    return result;
  }

  Error Close(int code) override {
    {
      std::lock_guard lk(mu_);
      if (closing_) return nullptr;
      closing_ = true;
    }
    Error err;
    if (running_) {
      auto done = std::make_shared<std::promise<Error>>();
      auto fut = done->get_future();
      net::post(ioc_, [this, code, done] {
        if (code > 0) {
          // Bound the closing handshake: a peer that never answers must not hold us.
          websocket::stream_base::timeout t =
              websocket::stream_base::timeout::suggested(beast::role_type::client);
          t.handshake_timeout = std::chrono::seconds(5);
          ws_.set_option(t);
          ws_.async_close(websocket::close_reason(static_cast<uint16_t>(code)),
                          [this, done](beast::error_code ec) {
                            DropSocket();
                            done->set_value(ec ? FromEC(ec) : Error());
                          });
        } else {
          beast::error_code ec = DropSocket();
          done->set_value(ec ? FromEC(ec) : Error());
        }
      });
      err = fut.get();
      work_.reset();
      ioc_.stop();
      tasks_.Wait();
    }
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    // Writes still queued on the stopped I/O thread are answered here.
    for (auto& [m, r] : writeq_) r->Set(ErrConnClosed);
    writeq_.clear();
    return err;
  }

 private:
  // Reports the end of a handshake sequence: empty for success. Only the first call counts.
  using Done = std::function<void(Error)>;
  // Runs the handshake steps that `start` queues on the calling thread until they call done;
  // the context's deadline or cancellation cuts them short by dropping the socket, and then the
  // context's error is the result.
  Error RunHandshake(const base::Context& ctx, const std::function<void(const Done&)>& start);
  // Hands the connection to its own I/O thread once the handshakes succeeded.
  void StartIOThread();

  beast::error_code DropSocket() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::error_code closeEC;
    beast::get_lowest_layer(ws_).socket().close(closeEC);
    return closeEC;
  }

  void StartRead() {
    rbuf_ = std::make_unique<Bytes>();
    rdyn_.emplace(*rbuf_, readLimit_);
    ws_.async_read(*rdyn_, [this](beast::error_code ec, size_t) {
      std::lock_guard lk(mu_);
      if (ec) {
        readErr_ = FromEC(ec);
      } else {
        readMsg_.binary = ws_.got_binary();
        rdyn_.reset();
        readMsg_.data = std::move(*rbuf_);
      }
      readDone_ = true;
      cv_.notify_all();
    });
  }

  void StartWrite() {
    ws_.async_write(net::buffer(writeq_.front().first), [this](beast::error_code ec, size_t) {
      auto result = std::move(writeq_.front().second);
      writeq_.pop_front();
      result->Set(ec ? FromEC(ec) : Error());
      if (!writeq_.empty()) StartWrite();
    });
  }

  net::io_context ioc_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  ssl::context sslctx_;
  Stream ws_;  // I/O thread only (and the dialing thread before the I/O thread starts)
  size_t readLimit_ = 1 << 24;
  bool running_ = false;  // set once before the I/O thread starts

  // I/O thread only.
  std::deque<std::pair<Bytes, std::shared_ptr<WriteResult>>> writeq_;
  std::unique_ptr<Bytes> rbuf_;
  std::optional<net::dynamic_vector_buffer<uint8_t, std::allocator<uint8_t>>> rdyn_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;      // guarded by mu_
  bool closed_ = false;       // guarded by mu_
  bool readArmed_ = false;    // guarded by mu_
  bool readDone_ = false;     // guarded by mu_
  WebSocketMessage readMsg_;  // guarded by mu_
  Error readErr_;             // guarded by mu_

  base::TaskGroup tasks_;  // the I/O thread
};

inline Error BeastConn::Dial(const base::Context& ctx, const WebSocketURL& u, const DialOptions& opts) {
  readLimit_ = opts.readLimit;
  tcp::resolver resolver(ioc_);
  http::response<http::string_body> upgradeResponse;
  Error result = RunHandshake(ctx, [&](const Done& fail) {
    resolver.async_resolve(u.host, u.port, [&](beast::error_code ec, tcp::resolver::results_type results) {
      if (ec) return fail(FromEC(ec));
      beast::get_lowest_layer(ws_).async_connect(results, [&](beast::error_code ec, const tcp::endpoint&) {
        if (ec) return fail(FromEC(ec));
        if (!IsIPLiteral(u.host) &&
            !SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), u.host.c_str()))
          return fail(base::NewError("failed to set TLS server name"));
        ws_.next_layer().set_verify_callback(ssl::host_name_verification(u.host));
        ws_.next_layer().async_handshake(ssl::stream_base::client, [&](beast::error_code ec) {
          if (ec) return fail(base::Errorf("tls handshake: {}", FromEC(ec)));
          // From here Beast's own timeouts apply instead of the raw TCP ones.
          beast::get_lowest_layer(ws_).expires_never();
          ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
          websocket::permessage_deflate pmd;
          pmd.client_enable = true;
          pmd.server_enable = false;
          // Every frame after the handshake is ciphertext, which does not compress: keep it cheap.
          pmd.compLevel = 1;
          ws_.set_option(pmd);
          ws_.read_message_max(readLimit_);
          ws_.binary(true);
          ws_.set_option(
              websocket::stream_base::decorator([headers = opts.headers](websocket::request_type& req) {
                for (const auto& [k, v] : headers) req.set(k, v);
              }));
          std::string hostHeader = u.host;
          if (u.port != "443") hostHeader += ":" + u.port;
          ws_.async_handshake(upgradeResponse, hostHeader, u.target, [&](beast::error_code ec) {
            if (ec) {
              Error e = FromEC(ec);
              if (ec == websocket::error::upgrade_declined && upgradeResponse.result_int() != 0)
                e = base::MakeError<ErrWithStatusCode>(
                    base::NewError(fmt::format("websocket upgrade refused with HTTP status {}",
                                               upgradeResponse.result_int())),
                    static_cast<int>(upgradeResponse.result_int()));
              return fail(e);
            }
            fail(nullptr);
          });
        });
      });
    });
  });
  if (result) return result;
  StartIOThread();
  return nullptr;
}

inline Error BeastConn::Accept(const base::Context& ctx, tcp::socket sock, UpgradeRequest* out) {
  beast::get_lowest_layer(ws_).socket() = std::move(sock);
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  Error result = RunHandshake(ctx, [&](const Done& fail) {
    ws_.next_layer().async_handshake(ssl::stream_base::server, [&](beast::error_code ec) {
      if (ec) return fail(base::Errorf("tls handshake: {}", FromEC(ec)));
      http::async_read(ws_.next_layer(), buf, req, [&](beast::error_code ec, size_t) {
        if (ec) return fail(base::Errorf("reading upgrade request: {}", FromEC(ec)));
        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        websocket::permessage_deflate pmd;
        pmd.server_enable = true;
        pmd.compLevel = 1;
        ws_.set_option(pmd);
        ws_.read_message_max(readLimit_);
        ws_.binary(true);
        ws_.async_accept(req, [&](beast::error_code ec) {
          if (ec) return fail(base::Errorf("websocket accept: {}", FromEC(ec)));
          fail(nullptr);
        });
      });
    });
  });
  if (out) {
    out->target = std::string(req.target());
    for (const auto& f : req) out->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    // Beast answers with the extension exactly when the client offered it and the server enabled it.
    const std::string ext(req[http::field::sec_websocket_extensions]);
    out->deflateNegotiated = !result && ext.find("permessage-deflate") != std::string::npos;
  }
  if (result) return result;
  StartIOThread();
  return nullptr;
}

inline Error BeastConn::RunHandshake(const base::Context& ctx,
                                     const std::function<void(const Done&)>& start) {
  Error result;
  bool finished = false;
  net::steady_timer deadline(ioc_);
  const Done done = [&](Error e) {
    if (!finished) result = std::move(e);
    finished = true;
    deadline.cancel();
  };
  if (auto d = ctx.Deadline()) {
    deadline.expires_at(*d);
    deadline.async_wait([this](beast::error_code ec) {
      if (!ec) DropSocket();
    });
  }
  auto cancelReg = ctx.OnCancel([this] { net::post(ioc_, [this] { DropSocket(); }); });
  start(done);
  ioc_.run();
  deadline.cancel();
  cancelReg.Reset();
  // A handshake cut short by the context reports the context's error, not the aborted operation's.
  if (Error e = ctx.Err()) result = e;
  return result;
}

inline void BeastConn::StartIOThread() {
  ioc_.restart();
  work_.emplace(ioc_.get_executor());
  running_ = true;
  tasks_.Go("ws-io", [this] { ioc_.run(); });
}

}  // namespace orvane::socket::beastconn
