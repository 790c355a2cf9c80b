// The Boost.Beast WebSocket-over-TLS connection behind WebSocketConn. Included only by
// websocket_beast.cpp (the client's dial and the connection itself), beastaccept.cpp (the server
// side, which only the project's test service links) and tests: Beast is slow to compile, so its
// stream operations are instantiated once, in those two files, and no other file of the product
// includes it.
//
// Threading: a Beast stream is not thread-safe, so every operation on it runs on the
// connection's single I/O thread. Other threads post work there and wait on results:
// reading starts when a reader first asks and runs ahead of it by a bounded number of messages
// and bytes (so the consumer still paces the socket), writes go through a queue with one
// async_write in flight.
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

  explicit BeastConn(ssl::context sslctx);
  ~BeastConn() override;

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
  Result<WebSocketMessage> Read(const base::Context& ctx) override;

  std::shared_ptr<WriteResult> Write(Bytes message) override;
  std::shared_ptr<WriteResult> WriteAll(std::vector<Bytes> messages) override;

  Error Close(int code) override;

 private:
  struct PendingWrite {
    Bytes data;
    std::shared_ptr<WriteResult> result;
    // False for all but the last of a WriteAll, whose result only a failure answers early.
    bool answers = true;
  };

  // One handshake sequence (dial or accept), run on the calling thread by RunHandshake. The
  // first Done decides the result. A failure (including the context's end and a step's own
  // timeout) drops the socket, so that the operation in flight ends at once, and every step's
  // handler returns early once the sequence is over: a step that completes anyway does not
  // start the next one.
  class Steps {
   public:
    Steps(BeastConn& conn, const base::Context& ctx);
    bool Over() const { return over_; }
    const Error& Result() const { return result_; }

    void Done(Error e);

    // Names the step now under way; a bound, when given, replaces the previous step's bound.
    void Stage(std::string name, std::optional<std::chrono::nanoseconds> bound = std::nullopt);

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
  beast::error_code DropSocket();
  void StartRead();
  // Messages read ahead of Read are bounded in number and size; reading stops at the bound.
  static constexpr size_t kReadAheadMessages = 64;
  static constexpr size_t kReadAheadBytes = size_t{1} << 20;
  bool ReadAheadHasRoom() const {
    return readq_.size() < kReadAheadMessages && readAheadBytes_ < kReadAheadBytes;
  }

  // I/O thread: moves accepted writes into the write queue.
  void TakePending();
  void StartWrite();

  // I/O thread. With a status, the writes accepted before Close go out first, then the closing
  // handshake; the timer bounds all of it, because Beast's close waits for a write in flight
  // before its own timer starts, and a write stuck on a full send buffer would hold it until
  // TCP gives up.
  void BeginClose(int code);
  void StartClose();
  void FinishClose(Error err);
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
  bool reading_ = false;              // guarded by mu_: an async_read is in flight or posted
  std::deque<WebSocketMessage> readq_;  // guarded by mu_: read, not yet taken by Read
  size_t readAheadBytes_ = 0;           // guarded by mu_: the bytes in readq_
  Error readErr_;                       // guarded by mu_: the read error, handed to one Read

  base::TaskGroup tasks_;  // the I/O thread
};

}  // namespace orvane::socket::beastconn
