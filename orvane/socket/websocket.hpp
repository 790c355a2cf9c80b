// The WebSocket connection under the frame socket, kept behind a small interface so that the
// TLS/WebSocket library is confined to one translation unit and tests can plug in their own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "orvane/util/base/context.hpp"
#include "orvane/util/base/result.hpp"

namespace orvane::socket {

using Bytes = std::vector<uint8_t>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A failed WebSocket upgrade that got an HTTP response: the status is kept so that the caller can
// decide whether to retry. Its text is the wrapped error's text.
class ErrWithStatusCode : public base::ErrorValue {
 public:
  ErrWithStatusCode(base::Error err, int statusCode) : Err(std::move(err)), StatusCode(statusCode) {}
  std::string Message() const override { return Err.Message(); }
  const std::vector<base::Error>* Causes() const override { return &causes_; }

  base::Error Err;
  int StatusCode;

 private:
  std::vector<base::Error> causes_{Err};
};

// The result of one queued write, filled by the connection's I/O thread.
class WriteResult {
 public:
  void Set(base::Error err) {
    std::lock_guard lk(mu_);
    if (done_) return;
    done_ = true;
    err_ = std::move(err);
    cv_.notify_all();
  }
  // The write's error, or the context's error when it ends first (the write then still happens).
  base::Error Wait(const base::Context& ctx) {
    std::unique_lock lk(mu_);
    if (base::Error e = ctx.Wait(lk, cv_, [&] { return done_; })) return e;
    return err_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;   // guarded by mu_
  base::Error err_;     // guarded by mu_
};

struct WebSocketMessage {
  bool binary = false;
  Bytes data;
};

// The steps of a dial, in order.
enum class DialStage { Resolve, Connect, TLSHandshake, Upgrade };

// A dial step that ran out of its own time bound; the error text names the step
// ("tls handshake: timed out").
inline const base::Error ErrDialTimeout = base::NewError("timed out");
// A closing handshake that did not finish within its bound; the connection was dropped instead.
inline const base::Error ErrCloseTimeout = base::NewError("websocket close timed out");

// TLS and upgrade settings of a dial.
struct DialOptions {
  std::string url;  // ws:// is refused; only wss:// is dialled
  Headers headers;
  // Largest accepted message; larger ones end the connection.
  size_t readLimit = 1 << 24;
  // Extra trusted CA certificates, as a PEM file path and/or PEM text, on top of the system store.
  std::string caFile;
  std::string caPEM;
  // Each step has its own bound, on top of the caller's context: a server that accepts TCP and
  // then stalls must not hold the dial. The connect bound covers name resolution too.
  std::chrono::nanoseconds connectTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds tlsHandshakeTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds upgradeTimeout = std::chrono::seconds(30);
  // Bounds Close with a status as a whole (flushing queued writes and the closing handshake);
  // after it the connection is dropped.
  std::chrono::nanoseconds closeTimeout = std::chrono::seconds(5);
  // Called on the dialing thread as each step starts (its operation is already under way); a
  // trace of the dial's progress. NB: runs on the dial's I/O loop, so it must not block.
  std::function<void(DialStage)> onStage;
};

// One open WebSocket connection. Safe to use from several threads: one reader at a time, any
// number of writers (writes go out in the order Write was called), Close from anywhere but the
// connection's own callbacks.
class WebSocketConn {
 public:
  virtual ~WebSocketConn() = default;
  // Waits for the next message. After a read abandoned by its context, the next Read picks up
  // the message that the abandoned one was waiting for.
  virtual base::Result<WebSocketMessage> Read(const base::Context& ctx) = 0;
  // Queues one binary message behind all earlier ones without blocking. Every write is answered
  // exactly once: written, failed, or refused because the connection is closing.
  virtual std::shared_ptr<WriteResult> Write(Bytes message) = 0;
  // Queues the messages, each its own WebSocket message, behind all earlier ones in one
  // hand-over to the writer. The one result is answered when the last is written, or with the
  // first failure.
  virtual std::shared_ptr<WriteResult> WriteAll(std::vector<Bytes> messages) = 0;
  // code > 0: writes queued before the call go out, then the closing handshake with that status,
  // all within a bound (after which the connection is dropped and the result is
  // ErrCloseTimeout); 0: drop the connection at once. Pending and later reads fail; every write
  // not written by then is answered with an error, and later writes are refused. Only the
  // first call acts.
  virtual base::Error Close(int code) = 0;
};

using Dialer =
    std::function<base::Result<std::shared_ptr<WebSocketConn>>(const base::Context&, const DialOptions&)>;

// Dials a wss:// URL over TLS (peer and host name verified) with permessage-deflate offered.
// An upgrade answered with an HTTP status fails with an ErrWithStatusCode in the chain. Every step
// ends with ctx (the result is then ctx's error) or at its own bound in opts (ErrDialTimeout).
// NB: a name lookup already running in the system resolver cannot be abandoned; a cancel waits
// for it to return, which the resolver's own timeouts bound.
base::Result<std::shared_ptr<WebSocketConn>> DialWebSocket(const base::Context& ctx, const DialOptions& opts);

// Parsed wss:// address.
struct WebSocketURL {
  std::string host;
  std::string port;
  std::string target;  // path and query, at least "/"
};
base::Result<WebSocketURL> ParseWebSocketURL(std::string_view url);

}  // namespace orvane::socket
