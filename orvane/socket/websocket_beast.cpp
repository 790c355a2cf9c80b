// The WebSocket connection: URL parsing, the dial and the connection's own I/O. With
// beastaccept.cpp the only translation units that compile Beast's stream operations.

#include "orvane/socket/beastconn.hpp"

namespace orvane::socket::beastconn {

BeastConn::BeastConn(ssl::context sslctx) : sslctx_(std::move(sslctx)), ws_(ioc_, sslctx_) {}

BeastConn::~BeastConn() {
  (void)Close(0);
  tasks_.Wait();
}

Result<WebSocketMessage> BeastConn::Read(const base::Context& ctx) {
  std::unique_lock lk(mu_);
  if (closed_) return ErrConnClosed;
  if (!reading_ && readq_.empty() && !readErr_) {
    reading_ = true;
    net::post(ioc_, [this] { StartRead(); });
  }
  if (Error e = ctx.Wait(lk, cv_, [&] { return !readq_.empty() || readErr_ || closed_; })) return e;
  if (closed_) return ErrConnClosed;
  if (readq_.empty()) return std::exchange(readErr_, nullptr);
  WebSocketMessage msg = std::move(readq_.front());
  readq_.pop_front();
  readAheadBytes_ -= msg.data.size();
  // A full read-ahead stopped reading; taking from it resumes.
  if (!reading_ && !readErr_ && ReadAheadHasRoom()) {
    reading_ = true;
    net::post(ioc_, [this] { StartRead(); });
  }
  return msg;
}

std::shared_ptr<WriteResult> BeastConn::Write(Bytes message) {
  std::vector<Bytes> one;
  one.push_back(std::move(message));
  return WriteAll(std::move(one));
}

std::shared_ptr<WriteResult> BeastConn::WriteAll(std::vector<Bytes> messages) {
  auto result = std::make_shared<WriteResult>();
  std::lock_guard lk(mu_);
  // A write is either refused here or sits in pending_ until the I/O thread takes it; Close
  // answers whatever is still queued once that thread has stopped, so none goes unanswered.
  if (closing_ || !running_) {
    result->Set(ErrConnClosed);
    return result;
  }
  if (messages.empty()) {
    result->Set(nullptr);
    return result;
  }
  for (size_t i = 0; i < messages.size(); i++) {
    pending_.push_back(PendingWrite{std::move(messages[i]), result, i + 1 == messages.size()});
  }
  if (!takePosted_) {
    takePosted_ = true;
    net::post(ioc_, [this] { TakePending(); });
  }
  return result;
}

Error BeastConn::Close(int code) {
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

BeastConn::Steps::Steps(BeastConn& conn, const base::Context& ctx)
    : conn_(conn), stageTimer_(conn.ioc_), deadline_(conn.ioc_) {
  if (auto d = ctx.Deadline()) {
    deadline_.expires_at(*d);
    deadline_.async_wait([this](beast::error_code ec) {
      if (!ec) Done(base::ErrDeadlineExceeded);
    });
  }
}

void BeastConn::Steps::Done(Error e) {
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
  conn_.ws_.set_option(
      websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
}

void BeastConn::Steps::Stage(std::string name, std::optional<std::chrono::nanoseconds> bound) {
  stage_ = std::move(name);
  if (!bound) return;
  const uint64_t gen = ++timerGen_;
  stageTimer_.expires_after(*bound);
  // The generation check ignores a previous step's timer that fired just as its step ended.
  stageTimer_.async_wait([this, gen](beast::error_code ec) {
    if (!ec && gen == timerGen_) Done(base::Errorf("{}: {}", stage_, ErrDialTimeout));
  });
}

beast::error_code BeastConn::DropSocket() {
  beast::error_code ec;
  beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
  beast::error_code closeEC;
  beast::get_lowest_layer(ws_).socket().close(closeEC);
  return closeEC;
}

void BeastConn::StartRead() {
  rbuf_ = std::make_unique<Bytes>();
  rdyn_.emplace(*rbuf_, readLimit_);
  ws_.async_read(*rdyn_, [this](beast::error_code ec, size_t) {
    bool more = false;
    {
      std::lock_guard lk(mu_);
      if (ec) {
        readErr_ = FromEC(ec);
      } else {
        WebSocketMessage msg;
        msg.binary = ws_.got_binary();
        rdyn_.reset();
        msg.data = std::move(*rbuf_);
        readAheadBytes_ += msg.data.size();
        readq_.push_back(std::move(msg));
        more = ReadAheadHasRoom();
      }
      reading_ = more;
      cv_.notify_all();
    }
    // Read on without a hand-over per message: a reader that keeps up never waits for this
    // thread, and one that does not stops it at the bound.
    if (more) StartRead();
  });
}

void BeastConn::TakePending() {
  {
    std::lock_guard lk(mu_);
    takePosted_ = false;
    for (auto& w : pending_) writeq_.push_back(std::move(w));
    pending_.clear();
  }
  if (!writing_ && !closeSent_ && !writeq_.empty()) StartWrite();
}

void BeastConn::StartWrite() {
  writing_ = true;
  ws_.async_write(net::buffer(writeq_.front().data), [this](beast::error_code ec, size_t) {
    writing_ = false;
    PendingWrite w = std::move(writeq_.front());
    writeq_.pop_front();
    // A write cut off by our own close reads as the close, not as the socket error it caused.
    if (ec) {
      w.result->Set(closeCode_ >= 0 ? ErrConnClosed : FromEC(ec));
    } else if (w.answers) {
      w.result->Set(nullptr);
    }
    if (!writeq_.empty()) {
      StartWrite();
    } else if (closeCode_ > 0 && !closeSent_) {
      StartClose();
    }
  });
}

void BeastConn::BeginClose(int code) {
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

void BeastConn::StartClose() {
  closeSent_ = true;
  ws_.async_close(websocket::close_reason(static_cast<uint16_t>(closeCode_)), [this](beast::error_code ec) {
    DropSocket();
    FinishClose(ec ? FromEC(ec) : Error());
  });
}

void BeastConn::FinishClose(Error err) {
  if (!closeDone_) return;
  closeTimer_.cancel();
  closeDone_->set_value(std::move(err));
  closeDone_.reset();
}

Error BeastConn::Dial(const base::Context& ctx, const WebSocketURL& u, const DialOptions& opts) {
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

Error BeastConn::RunHandshake(const base::Context& ctx, const std::function<void(Steps&)>& start) {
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

void BeastConn::StartIOThread() {
  ioc_.restart();
  work_.emplace(ioc_.get_executor());
  {
    std::lock_guard lk(mu_);
    running_ = true;
  }
  tasks_.Go("ws-io", [this] { ioc_.run(); });
}

}  // namespace orvane::socket::beastconn

namespace orvane::socket {

using namespace beastconn;  // NOLINT: one file, one purpose

Result<WebSocketURL> ParseWebSocketURL(std::string_view url) {
  constexpr std::string_view kScheme = "wss://";
  if (url.substr(0, kScheme.size()) != kScheme)
    return base::NewError(fmt::format("unsupported websocket URL {} (need wss://)", base::Quote(url)));
  std::string_view rest = url.substr(kScheme.size());
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  WebSocketURL u;
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos)
      return base::NewError(fmt::format("bad host in URL {}", base::Quote(url)));
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    u.port = after.size() > 1 && after[0] == ':' ? std::string(after.substr(1)) : "443";
  } else {
    size_t colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    u.port = colon == std::string_view::npos ? "443" : std::string(authority.substr(colon + 1));
  }
  if (u.host.empty() || u.port.empty() || u.port.find_first_not_of("0123456789") != std::string::npos)
    return base::NewError(fmt::format("bad host or port in URL {}", base::Quote(url)));
  return u;
}

Result<std::shared_ptr<WebSocketConn>> DialWebSocket(const base::Context& ctx, const DialOptions& opts) {
  ORV_TRY(WebSocketURL u, ParseWebSocketURL(opts.url));
  ssl::context sslctx(ssl::context::tls_client);
  beast::error_code ec;
  sslctx.set_default_verify_paths(ec);
  if (!opts.caFile.empty()) {
    sslctx.load_verify_file(opts.caFile, ec);
    if (ec)
      return base::NewError(
          fmt::format("failed to load CA file {}: {}", base::Quote(opts.caFile), ec.message()));
  }
  if (!opts.caPEM.empty()) {
    sslctx.add_certificate_authority(net::buffer(opts.caPEM), ec);
    if (ec) return base::NewError(fmt::format("failed to load CA certificate: {}", ec.message()));
  }
  sslctx.set_verify_mode(ssl::verify_peer);
  auto conn = std::make_shared<BeastConn>(std::move(sslctx));
  ORV_CHECK(conn->Dial(ctx, u, opts));
  return std::shared_ptr<WebSocketConn>(std::move(conn));
}

}  // namespace orvane::socket
