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

  // Each step is bounded by its own timeout in opts and by ctx; the result is ctx's error when
  // ctx ended the dial.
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
    std::lock_guard lk(mu_);
    // A write is either refused here or sits in pending_ until the I/O thread takes it; Close
    // answers whatever is still queued once that thread has stopped, so none goes unanswered.
    if (closing_ || !running_) {
      result->Set(ErrConnClosed);
      return result;
    }
    pending_.push_back(PendingWrite{std::move(message), result});
    if (!takePosted_) {
      takePosted_ = true;
      net::post(ioc_, [this] { TakePending(); });
    }
    return result;
  }

  Error Close(int code) override {
    bool running;
    {
      std::lock_guard lk(mu_);
      if (closing_) return nullptr;
      closing_ = true;
      running = running_;
    }
    Error err;
    if (running) {
      auto done = std::make_shared<std::promise<Error>>();
      auto fut = done->get_future();
      net::post(ioc_, [this, code, done] {
        closeDone_ = done;
        BeginClose(code);
      });
      err = fut.get();
      work_.reset();
      ioc_.stop();
      tasks_.Wait();
    }
    // The I/O thread has stopped: what it did not write is answered here.
    std::deque<PendingWrite> unanswered;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      cv_.notify_all();
      unanswered = std::move(writeq_);
      for (auto& w : pending_) unanswered.push_back(std::move(w));
      pending_.clear();
    }
    for (auto& w : unanswered) w.result->Set(ErrConnClosed);
    return err;
  }

 private:
  struct PendingWrite {
    Bytes data;
    std::shared_ptr<WriteResult> result;
  };

  // One handshake sequence (dial or accept), run on the calling thread by RunHandshake. The
  // first Done decides the result. A failure (including the context's end and a step's own
  // timeout) drops the socket, so that the operation in flight ends at once, and every step's
  // handler returns early once the sequence is over: a step that completes anyway does not
  // start the next one.
  class Steps {
   public:
    Steps(BeastConn& conn, const base::Context& ctx) : conn_(conn), stageTimer_(conn.ioc_), deadline_(conn.ioc_) {
      if (auto d = ctx.Deadline()) {
        deadline_.expires_at(*d);
        deadline_.async_wait([this](beast::error_code ec) {
          if (!ec) Done(base::ErrDeadlineExceeded);
        });
      }
    }
    bool Over() const { return over_; }
    const Error& Result() const { return result_; }

    void Done(Error e) {
      if (over_) return;
      over_ = true;
      result_ = std::move(e);
      stageTimer_.cancel();
      deadline_.cancel();
      if (!result_) return;
      // A socket that is not open yet does not stop a name lookup; the lookup is cancelled itself.
      if (onFail_) onFail_();
      conn_.DropSocket();
      // Beast's own handshake timer would otherwise keep the loop busy after a failure.
      conn_.ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                            websocket::stream_base::none(), false});
    }

    // Names the step now under way; a bound, when given, replaces the previous step's bound.
    void Stage(std::string name, std::optional<std::chrono::nanoseconds> bound = std::nullopt) {
      stage_ = std::move(name);
      if (!bound) return;
      const uint64_t gen = ++timerGen_;
      stageTimer_.expires_after(*bound);
      // The generation check ignores a previous step's timer that fired just as its step ended.
      stageTimer_.async_wait([this, gen](beast::error_code ec) {
        if (!ec && gen == timerGen_) Done(base::Errorf("{}: {}", stage_, ErrDialTimeout));
      });
    }

    void OnFail(std::function<void()> fn) { onFail_ = std::move(fn); }

   private:
    BeastConn& conn_;
    net::steady_timer stageTimer_;
    net::steady_timer deadline_;
    uint64_t timerGen_ = 0;
    std::string stage_;
    std::function<void()> onFail_;
    bool over_ = false;
    Error result_;
  };

  // Runs the steps that `start` queues on the calling thread until they are over, with ctx's
  // deadline and cancellation applied to every step; ctx's error wins over the steps' result.
  Error RunHandshake(const base::Context& ctx, const std::function<void(Steps&)>& start);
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

  // I/O thread: moves accepted writes into the write queue.
  void TakePending() {
    {
      std::lock_guard lk(mu_);
      takePosted_ = false;
      for (auto& w : pending_) writeq_.push_back(std::move(w));
      pending_.clear();
    }
    if (!writing_ && !closeSent_ && !writeq_.empty()) StartWrite();
  }

  void StartWrite() {
    writing_ = true;
    ws_.async_write(net::buffer(writeq_.front().data), [this](beast::error_code ec, size_t) {
      writing_ = false;
      PendingWrite w = std::move(writeq_.front());
      writeq_.pop_front();
      // A write cut off by our own close reads as the close, not as the socket error it caused.
      w.result->Set(!ec ? Error() : closeCode_ >= 0 ? ErrConnClosed : FromEC(ec));
      if (!writeq_.empty()) {
        StartWrite();
      } else if (closeCode_ > 0 && !closeSent_) {
        StartClose();
      }
    });
  }

  // I/O thread. With a status, the writes accepted before Close go out first, then the closing
  // handshake; the timer bounds all of it, because Beast's close waits for a write in flight
  // before its own timer starts, and a write stuck on a full send buffer would hold it until
  // TCP gives up.
  void BeginClose(int code) {
    closeCode_ = code;
    {
      std::lock_guard lk(mu_);
      for (auto& w : pending_) writeq_.push_back(std::move(w));
      pending_.clear();
    }
    if (code <= 0) {
      beast::error_code ec = DropSocket();
      FinishClose(ec ? FromEC(ec) : Error());
      return;
    }
    closeTimer_.expires_after(closeTimeout_);
    closeTimer_.async_wait([this](beast::error_code ec) {
      if (ec) return;  // cancelled: the close finished in time
      DropSocket();
      FinishClose(ErrCloseTimeout);
    });
    if (writing_) return;  // the write queue starts the close when it runs dry
    if (!writeq_.empty()) {
      StartWrite();
    } else {
      StartClose();
    }
  }

  void StartClose() {
    closeSent_ = true;
    ws_.async_close(websocket::close_reason(static_cast<uint16_t>(closeCode_)), [this](beast::error_code ec) {
      DropSocket();
      FinishClose(ec ? FromEC(ec) : Error());
    });
  }

  void FinishClose(Error err) {
    if (!closeDone_) return;
    closeTimer_.cancel();
    closeDone_->set_value(std::move(err));
    closeDone_.reset();
  }

  net::io_context ioc_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  ssl::context sslctx_;
  Stream ws_;  // I/O thread only (and the dialing thread before the I/O thread starts)
  size_t readLimit_ = 1 << 24;
  std::chrono::nanoseconds closeTimeout_ = std::chrono::seconds(5);
  Steps* steps_ = nullptr;  // the handshake sequence in progress; the handshake's thread only

  // I/O thread only (and the closing thread once the I/O thread has stopped).
  std::deque<PendingWrite> writeq_;  // front is in flight while writing_
  bool writing_ = false;
  int closeCode_ = -1;  // set when the close begins
  bool closeSent_ = false;
  std::shared_ptr<std::promise<Error>> closeDone_;
  net::steady_timer closeTimer_{ioc_};
  std::unique_ptr<Bytes> rbuf_;
  std::optional<net::dynamic_vector_buffer<uint8_t, std::allocator<uint8_t>>> rdyn_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;              // guarded by mu_; set once the I/O thread starts
  bool closing_ = false;              // guarded by mu_
  bool closed_ = false;               // guarded by mu_
  std::deque<PendingWrite> pending_;  // guarded by mu_: accepted, not yet taken by the I/O thread
  bool takePosted_ = false;           // guarded by mu_
  bool readArmed_ = false;            // guarded by mu_
  bool readDone_ = false;             // guarded by mu_
  WebSocketMessage readMsg_;          // guarded by mu_
  Error readErr_;                     // guarded by mu_

  base::TaskGroup tasks_;  // the I/O thread
};

inline Error BeastConn::Dial(const base::Context& ctx, const WebSocketURL& u, const DialOptions& opts) {
  readLimit_ = opts.readLimit;
  closeTimeout_ = opts.closeTimeout;
  tcp::resolver resolver(ioc_);
  http::response<http::string_body> upgradeResponse;
  const auto entered = [&](DialStage stage) {
    if (opts.onStage) opts.onStage(stage);
  };
  Error result = RunHandshake(ctx, [&](Steps& s) {
    s.OnFail([&resolver] { resolver.cancel(); });
    s.Stage("resolve", opts.connectTimeout);  // the connect bound covers the lookup too
    resolver.async_resolve(u.host, u.port, [&](beast::error_code ec, tcp::resolver::results_type results) {
      if (s.Over()) return;
      if (ec) return s.Done(FromEC(ec));
      s.Stage("tcp connect");
      beast::get_lowest_layer(ws_).async_connect(results, [&](beast::error_code ec, const tcp::endpoint&) {
        if (s.Over()) return;
        if (ec) return s.Done(FromEC(ec));
        if (!IsIPLiteral(u.host) &&
            !SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), u.host.c_str()))
          return s.Done(base::NewError("failed to set TLS server name"));
        ws_.next_layer().set_verify_callback(ssl::host_name_verification(u.host));
        s.Stage("tls handshake", opts.tlsHandshakeTimeout);
        ws_.next_layer().async_handshake(ssl::stream_base::client, [&](beast::error_code ec) {
          if (s.Over()) return;
          if (ec) return s.Done(base::Errorf("tls handshake: {}", FromEC(ec)));
          // The upgrade is bounded by the step timer; without a Beast timer of its own, a failed
          // upgrade leaves nothing pending, and a close is bounded by Close's own timer.
          ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                         websocket::stream_base::none(), false});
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
          s.Stage("websocket upgrade", opts.upgradeTimeout);
          ws_.async_handshake(upgradeResponse, hostHeader, u.target, [&](beast::error_code ec) {
            if (s.Over()) return;
            if (ec) {
              Error e = FromEC(ec);
              if (ec == websocket::error::upgrade_declined && upgradeResponse.result_int() != 0)
                e = base::MakeError<ErrWithStatusCode>(
                    base::NewError(fmt::format("websocket upgrade refused with HTTP status {}",
                                               upgradeResponse.result_int())),
                    static_cast<int>(upgradeResponse.result_int()));
              return s.Done(e);
            }
            s.Done(nullptr);
          });
          entered(DialStage::Upgrade);
        });
        entered(DialStage::TLSHandshake);
      });
      entered(DialStage::Connect);
    });
    entered(DialStage::Resolve);
  });
  if (result) return result;
  StartIOThread();
  return nullptr;
}

inline Error BeastConn::Accept(const base::Context& ctx, tcp::socket sock, UpgradeRequest* out) {
  beast::get_lowest_layer(ws_).socket() = std::move(sock);
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  Error result = RunHandshake(ctx, [&](Steps& s) {
    ws_.next_layer().async_handshake(ssl::stream_base::server, [&](beast::error_code ec) {
      if (s.Over()) return;
      if (ec) return s.Done(base::Errorf("tls handshake: {}", FromEC(ec)));
      http::async_read(ws_.next_layer(), buf, req, [&](beast::error_code ec, size_t) {
        if (s.Over()) return;
        if (ec) return s.Done(base::Errorf("reading upgrade request: {}", FromEC(ec)));
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        websocket::permessage_deflate pmd;
        pmd.server_enable = true;
        pmd.compLevel = 1;
        ws_.set_option(pmd);
        ws_.read_message_max(readLimit_);
        ws_.binary(true);
        ws_.async_accept(req, [&](beast::error_code ec) {
          if (s.Over()) return;
          if (ec) return s.Done(base::Errorf("websocket accept: {}", FromEC(ec)));
          s.Done(nullptr);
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

inline Error BeastConn::RunHandshake(const base::Context& ctx, const std::function<void(Steps&)>& start) {
  Steps steps(*this, ctx);
  steps_ = &steps;
  // A cancel arrives on another thread; it is handed to the loop, which applies it only while a
  // sequence runs (a late one finds steps_ empty, and ctx's error fails the dial anyway).
  auto cancelReg = ctx.OnCancel([this, ctx] {
    net::post(ioc_, [this, ctx] {
      if (steps_) steps_->Done(ctx.Err());
    });
  });
  if (Error e = ctx.Err()) {
    steps.Done(e);
  } else {
    start(steps);
  }
  // Returns once every step's handler has run: none is left holding this frame's locals.
  ioc_.run();
  cancelReg.Reset();
  steps_ = nullptr;
  Error result = steps.Result();
  // A sequence cut short by the context reports the context's error, not the aborted operation's.
  if (Error e = ctx.Err()) result = e;
  return result;
}

inline void BeastConn::StartIOThread() {
  ioc_.restart();
  work_.emplace(ioc_.get_executor());
  {
    std::lock_guard lk(mu_);
    running_ = true;
  }
  tasks_.Go("ws-io", [this] { ioc_.run(); });
}

}  // namespace orvane::socket::beastconn
