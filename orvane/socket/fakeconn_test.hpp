// An in-memory WebSocket connection for socket tests: the test feeds incoming messages and
// inspects (and, when asked, holds back) the written ones.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "orvane/socket/websocket.hpp"
#include "orvane/util/base/chan.hpp"

namespace orvane::socket::testing {

class FakeConn : public WebSocketConn {
 public:
  // completeWrites: writes are answered at once (else the test completes them);
  // answerOnClose: Close answers the writes still open (else it loses them, as a connection that
  // breaks its promise would).
  explicit FakeConn(bool completeWrites = true, bool answerOnClose = true)
      : completeWrites_(completeWrites), answerOnClose_(answerOnClose) {}

  base::Result<WebSocketMessage> Read(const base::Context& ctx) override {
    auto m = incoming.Recv(ctx);
    if (!m.ok() && base::Is(m.error(), base::ErrChanClosed)) return base::NewError("connection reset by peer");
    return m;
  }

  std::shared_ptr<WriteResult> Write(Bytes message) override {
    auto r = std::make_shared<WriteResult>();
    std::lock_guard lk(mu_);
    if (closeCode_ >= 0) {
      r->Set(base::NewError("write on closed connection"));
      return r;
    }
    writes_.push_back({std::move(message), r});
    if (completeWrites_) r->Set(nullptr);
    cv_.notify_all();
    return r;
  }

  // As Write for each message, all answered by one result.
  std::shared_ptr<WriteResult> WriteAll(std::vector<Bytes> messages) override {
    auto r = std::make_shared<WriteResult>();
    std::lock_guard lk(mu_);
    if (closeCode_ >= 0) {
      r->Set(base::NewError("write on closed connection"));
      return r;
    }
    for (Bytes& m : messages) writes_.push_back({std::move(m), r});
    if (completeWrites_) r->Set(nullptr);
    cv_.notify_all();
    return r;
  }

  base::Error Close(int code) override {
    std::lock_guard lk(mu_);
    closes_++;
    if (closeCode_ < 0) closeCode_ = code;
    incoming.Close();
    if (answerOnClose_)
      for (auto& w : writes_) w.result->Set(base::NewError("connection closed"));
    return nullptr;
  }

  // Feeds one incoming message (binary unless told otherwise).
  void Push(Bytes data, bool binary = true) { (void)incoming.TrySend(WebSocketMessage{binary, std::move(data)}); }
  // The remote end goes away: reads fail.
  void Hangup() { incoming.Close(); }

  std::vector<Bytes> Written() {
    std::lock_guard lk(mu_);
    std::vector<Bytes> out;
    for (auto& w : writes_) out.push_back(w.data);
    return out;
  }
  // Waits until n messages were written.
  base::Error WaitWritten(const base::Context& ctx, size_t n) {
    std::unique_lock lk(mu_);
    return ctx.Wait(lk, cv_, [&] { return writes_.size() >= n; });
  }
  // Completes every held-back write.
  void CompleteWrites() {
    std::lock_guard lk(mu_);
    for (auto& w : writes_) w.result->Set(nullptr);
  }
  int CloseCode() {
    std::lock_guard lk(mu_);
    return closeCode_;
  }
  int Closes() {
    std::lock_guard lk(mu_);
    return closes_;
  }

  base::Chan<WebSocketMessage> incoming;

 private:
  struct Written_ {
    Bytes data;
    std::shared_ptr<WriteResult> result;
  };
  const bool completeWrites_;
  const bool answerOnClose_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Written_> writes_;  // guarded by mu_
  int closeCode_ = -1;            // guarded by mu_
  int closes_ = 0;                // guarded by mu_
};

// A dialer that hands out the given connection.
inline Dialer DialTo(std::shared_ptr<FakeConn> conn) {
  return [conn](const base::Context&, const DialOptions&) -> base::Result<std::shared_ptr<WebSocketConn>> {
    return std::shared_ptr<WebSocketConn>(conn);
  };
}

// Length-prefixed frame bytes.
inline Bytes Frame(const Bytes& payload) {
  Bytes out = {static_cast<uint8_t>(payload.size() >> 16), static_cast<uint8_t>(payload.size() >> 8),
               static_cast<uint8_t>(payload.size())};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace orvane::socket::testing
