// FrameSocket: the service's length-prefixed frames over one WebSocket connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "orvane/socket/websocket.hpp"
#include "orvane/util/base/chan.hpp"
#include "orvane/util/base/context.hpp"
#include "orvane/util/base/tasks.hpp"
#include "orvane/util/log/log.hpp"

namespace orvane::socket {

using ByteView = std::span<const uint8_t>;

// Largest frame payload plus one: a payload must be smaller.
inline constexpr size_t FrameMaxSize = size_t{1} << 24;
inline constexpr size_t FrameLengthSize = 3;
inline constexpr uint8_t WAMagicValue = 6;
inline constexpr uint8_t DictVersion = 3;
inline const Bytes WAConnHeader = {'W', 'A', WAMagicValue, DictVersion};

extern const base::Error ErrFrameTooLarge;
extern const base::Error ErrSocketClosed;
extern const base::Error ErrSocketAlreadyOpen;
extern const base::Error ErrDialFailed;

// A received frame: its payload is buf[off, end). A message that holds exactly one frame, the
// common case, is handed on as it came, length prefix and all, so its payload is never moved.
struct ReceivedFrame {
  Bytes buf;
  size_t off = 0;

  ByteView Payload() const { return ByteView(buf).subspan(off); }
  // The payload at the start of a buffer of its own.
  Bytes Take() && {
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(off));
    off = 0;
    return std::move(buf);
  }
};

// Splits the byte stream of received WebSocket messages back into frames. Frames may be split
// across messages, packed several to a message, and the 3-byte length itself may be split.
// Pure state machine; the caller supplies where complete frames go.
class FrameReassembler {
 public:
  // Called for each complete frame in order; returning false stops processing (the rest of the
  // message is dropped, as when the connection is going away).
  using Sink = std::function<bool(ReceivedFrame frame)>;
  // Invoked when fewer than three bytes of a length prefix arrived.
  using PartialHeaderHook = std::function<void()>;

  explicit FrameReassembler(PartialHeaderHook onPartialHeader = nullptr)
      : onPartialHeader_(std::move(onPartialHeader)) {}

  // Consumes one message. A message holding exactly one whole frame is handed on in its own
  // buffer, behind its prefix. sink is a Sink or any callable of its form; that common case calls
  // it directly.
  template <class F>
  bool Process(Bytes message, F&& sink) {
    if (!inProgress_ && partialHeader_.empty() && message.size() >= FrameLengthSize) {
      const size_t len = (size_t{message[0]} << 16) | (size_t{message[1]} << 8) | message[2];
      if (message.size() == FrameLengthSize + len)
        return sink(ReceivedFrame{std::move(message), FrameLengthSize});
    }
    return ProcessSlow(std::move(message), Sink(std::ref(sink)));
  }

 private:
  bool ProcessSlow(Bytes message, const Sink& sink);

  PartialHeaderHook onPartialHeader_;
  size_t incomingLength_ = 0;
  size_t receivedLength_ = 0;
  bool inProgress_ = false;
  Bytes incoming_;
  Bytes partialHeader_;
};

// Connect/Close, the read pump and SendFrame of one connection. Created per connection and not
// reused after Close. All methods are thread-safe.
//
// Background work (the read pump, the closing after a lost connection, the disconnect callback)
// runs on tasks of the TaskGroup given at construction, which must outlive the socket's tasks;
// each task keeps the socket alive while it runs.
class FrameSocket : public std::enable_shared_from_this<FrameSocket> {
 public:
  using DisconnectHandler = std::function<void(const base::Context& ctx, bool remote)>;
  // Takes each received frame on the read pump's thread, in order.
  using FrameSink = std::function<void(ReceivedFrame frame)>;

  struct Options {
    std::string URL;
    Headers HTTPHeaders;
    // Extra trusted CA certificates for the TLS connection (file path and/or PEM text).
    std::string CAFile;
    std::string CAPEM;
    // Sent in front of the first frame.
    Bytes Header = WAConnHeader;
    // Opens the connection; DialWebSocket when empty. Tests plug in their own.
    Dialer DialFunc;
  };

  FrameSocket(base::TaskGroup& tasks, log::LoggerPtr log, Options opts);
  ~FrameSocket();
  FrameSocket(const FrameSocket&) = delete;
  FrameSocket& operator=(const FrameSocket&) = delete;

  // Received frames in order, until a sink is set. Holds one frame: the read pump waits until the
  // consumer takes each frame, so the consumer paces the reading.
  base::Chan<ReceivedFrame> Frames{1};

  // The connection header, or the prologue of the handshake: sent in front of the first frame.
  Bytes Header() const;

  // Dials and starts the read pump. Each dial step is bounded by ctx and by its own timeout; a
  // Close meanwhile cancels the dial, and Connect then fails.
  base::Error Connect(const base::Context& ctx);
  // Sends one frame and waits until it is written or the socket closes (ErrSocketClosed).
  base::Error SendFrame(ByteView payload);
  // As SendFrame, also ending when ctx does (with ctx's error). A frame already queued when ctx
  // ends still goes out.
  base::Error SendFrame(const base::Context& ctx, ByteView payload);
  // Waits for the answer to a queued frame until ctx ends (ctx's error) or the socket closes
  // (ErrSocketClosed), so that no caller outlives the connection it wrote to.
  base::Error WaitWritten(const base::Context& ctx, WriteResult& result) const;
  // Takes the next received frame, waiting until ctx ends (ctx's error) or the socket closes
  // (ErrSocketClosed; frames received before the close are still handed out first).
  base::Result<Bytes> RecvFrame(const base::Context& ctx);
  // Queues one frame behind every frame queued before it, without blocking. Frames reach the
  // wire in the order of these calls even when a caller stops waiting for its result.
  base::Result<std::shared_ptr<WriteResult>> SendFrameAsync(ByteView payload);
  // As SendFrameAsync, for a buffer whose first FrameLengthSize bytes are room for the length
  // and the rest is the payload (saves a copy of large frames).
  base::Result<std::shared_ptr<WriteResult>> QueueFrame(Bytes framed);
  // QueueFrame for several frames in one hand-over, each its own WebSocket message; the result
  // is answered once the last is written, or with the first failure.
  base::Result<std::shared_ptr<WriteResult>> QueueFrames(std::vector<Bytes> framed);
  // code > 0 sends a WebSocket close with that status; 0 drops the connection. Only the first
  // call on an open socket acts.
  void Close(int code);
  bool IsConnected() const { return conn_.load() != nullptr; }
  // Ends when the socket closes (or the context given to Connect ends).
  base::Context Context() const;
  // The read error that closed the socket, once its read pump has ended on one; empty otherwise
  // (still open, or closed from this side).
  base::Error CloseCause() const;

  // From now on the read pump hands every frame to sink itself, on its own thread, and no longer
  // to Frames: first the frames still in Frames or held by a pump waiting for room there, then
  // the rest. Set once, when nothing reads Frames any more; the sink paces the reading.
  void SetFrameSink(FrameSink sink);

  void SetOnDisconnect(DisconnectHandler handler);
  // Sets the disconnect callback only while the socket is open, in one step with that check:
  // false (and nothing set) once it has closed, so that a caller cannot miss a loss that
  // happened before its callback was in place.
  bool SetOnDisconnectIfOpen(DisconnectHandler handler);

  base::TaskGroup& Tasks() const { return tasks_; }
  const log::LoggerPtr& Log() const { return log_; }

 private:
  void ReadPump(std::shared_ptr<WebSocketConn> conn, base::Context ctx, base::Context untilSink);

  base::TaskGroup& tasks_;
  const log::LoggerPtr log_;
  const Options opts_;

  mutable std::mutex lock_;  // serialises Connect and Close; guards the fields below
  bool dialing_ = false;     // a Connect is dialing (without holding lock_)
  base::Context parentCtx_;
  base::Context cancelCtx_;
  base::CancelFunc cancel_;
  DisconnectHandler onDisconnect_;
  base::Error closeCause_;
  // Ends a pump's wait for a message once a sink is set, so that frames it left in Frames do not
  // wait for the next message.
  base::CancelFunc sinkSet_;

  // The sink until the pump takes it, and the frames taken out of Frames for it meanwhile (they
  // go first).
  std::mutex sinkMu_;
  FrameSink sink_;                         // guarded by sinkMu_
  std::vector<ReceivedFrame> handedOver_;  // guarded by sinkMu_

  // The open connection, or null. A mutex rather than std::atomic<std::shared_ptr>: this
  // standard library guards the atomic form with a lock bit that ThreadSanitizer cannot see, so
  // every concurrent use would be reported as a race.
  class ConnSlot {
   public:
    std::shared_ptr<WebSocketConn> load() const {
      std::lock_guard lk(mu_);
      return p_;
    }
    void store(std::shared_ptr<WebSocketConn> p) {
      std::lock_guard lk(mu_);
      p_ = std::move(p);
    }
    std::shared_ptr<WebSocketConn> exchange(std::shared_ptr<WebSocketConn> p) {
      std::lock_guard lk(mu_);
      std::swap(p_, p);
      return p;
    }

   private:
    mutable std::mutex mu_;
    std::shared_ptr<WebSocketConn> p_;  // guarded by mu_
  };
  ConnSlot conn_;
  std::atomic<bool> closed_{false};

  // Guards header_ and the hand-over of frames to the connection, so that the header goes out
  // in front of the first frame queued and frames are queued in call order.
  mutable std::mutex writeMu_;
  Bytes header_;
};

}  // namespace orvane::socket
