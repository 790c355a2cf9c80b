#include "orvane/socket/framesocket.hpp"

#include <cstring>

namespace orvane::socket {

using base::Error;
using base::Result;

const Error ErrFrameTooLarge = base::NewError("frame too large");
const Error ErrSocketClosed = base::NewError("frame socket is closed");
const Error ErrSocketAlreadyOpen = base::NewError("frame socket is already open");
const Error ErrDialFailed = base::NewError("failed to dial whatsapp web websocket");

bool FrameReassembler::ProcessSlow(Bytes message, const Sink& sink) {
  if (!partialHeader_.empty()) {
    message.insert(message.begin(), partialHeader_.begin(), partialHeader_.end());
    partialHeader_.clear();
  }
  size_t pos = 0;
  const size_t n = message.size();
  while (pos < n) {
    const size_t left = n - pos;
    if (!inProgress_) {
      if (left < FrameLengthSize) {
        if (onPartialHeader_) onPartialHeader_();
        partialHeader_.assign(message.begin() + pos, message.end());
        return true;
      }
      const size_t len = (size_t{message[pos]} << 16) | (size_t{message[pos + 1]} << 8) | message[pos + 2];
      pos += FrameLengthSize;
      if (n - pos >= len) {
        Bytes frame(message.begin() + pos, message.begin() + pos + len);
        pos += len;
        if (!sink(ReceivedFrame{std::move(frame)})) return false;
        continue;
      }
      incomingLength_ = len;
      incoming_.assign(message.begin() + pos, message.end());
      incoming_.reserve(len);
      receivedLength_ = incoming_.size();
      inProgress_ = true;
      return true;
    }
    const size_t missing = incomingLength_ - receivedLength_;
    if (left >= missing) {
      incoming_.insert(incoming_.end(), message.begin() + pos, message.begin() + pos + missing);
      pos += missing;
      inProgress_ = false;
      incomingLength_ = receivedLength_ = 0;
      if (!sink(ReceivedFrame{std::exchange(incoming_, Bytes())})) return false;
      continue;
    }
    incoming_.insert(incoming_.end(), message.begin() + pos, message.end());
    receivedLength_ += left;
    return true;
  }
  return true;
}

FrameSocket::FrameSocket(base::TaskGroup& tasks, log::LoggerPtr log, Options opts)
    : tasks_(tasks), log_(std::move(log)), opts_(std::move(opts)), header_(opts_.Header) {}

FrameSocket::~FrameSocket() {
  // Tasks hold a reference, so none is running; only a still-open connection is left to drop.
  if (auto conn = conn_.exchange(nullptr)) (void)conn->Close(0);
  cancel_();
}

Bytes FrameSocket::Header() const {
  std::lock_guard lk(writeMu_);
  return header_;
}

base::Context FrameSocket::Context() const {
  std::lock_guard lk(lock_);
  return cancelCtx_;
}

void FrameSocket::SetOnDisconnect(DisconnectHandler handler) {
  std::lock_guard lk(lock_);
  onDisconnect_ = std::move(handler);
}

bool FrameSocket::SetOnDisconnectIfOpen(DisconnectHandler handler) {
  std::lock_guard lk(lock_);
  // Close takes the connection and reads the callback under this lock: a socket that is open
  // here will find the callback when it closes.
  if (!conn_.load()) return false;
  onDisconnect_ = std::move(handler);
  return true;
}

Error FrameSocket::Connect(const base::Context& ctx) {
  std::unique_lock lk(lock_);
  if (conn_.load() || dialing_) return ErrSocketAlreadyOpen;
  parentCtx_ = ctx;
  std::tie(cancelCtx_, cancel_) = base::WithCancel(ctx);
  // The dial runs on the socket's own context without the lock, so that Close can end it.
  const base::Context dialCtx = cancelCtx_;
  dialing_ = true;
  lk.unlock();
  log_->Debugf("Dialing {}", opts_.URL);
  DialOptions dial;
  dial.url = opts_.URL;
  dial.headers = opts_.HTTPHeaders;
  dial.readLimit = FrameMaxSize;
  dial.caFile = opts_.CAFile;
  dial.caPEM = opts_.CAPEM;
  auto conn = opts_.DialFunc ? opts_.DialFunc(dialCtx, dial) : DialWebSocket(dialCtx, dial);
  lk.lock();
  dialing_ = false;
  std::shared_ptr<WebSocketConn> late;
  if (conn.ok() && dialCtx.Done()) {
    // Closed (or ctx ended) just as the dial succeeded: checked under the lock, so that a Close
    // either cancelled this dial or finds the connection in place.
    late = *conn;
    conn = dialCtx.Err();
  }
  if (!conn.ok()) {
    cancel_();
    lk.unlock();
    if (late) (void)late->Close(0);
    return base::Errorf("{}: {}", ErrDialFailed, conn.error());
  }
  conn_.store(*conn);
  closed_.store(false);
  base::Context pumpCtx = cancelCtx_;
  base::Context untilSink;
  std::tie(untilSink, sinkSet_) = base::WithCancel(pumpCtx);
  lk.unlock();
  tasks_.Go("ws-read-pump", [self = shared_from_this(), c = *conn, pumpCtx, untilSink] {
    self->ReadPump(c, pumpCtx, untilSink);
  });
  return nullptr;
}

void FrameSocket::SetFrameSink(FrameSink sink) {
  {
    std::lock_guard lk(sinkMu_);
    sink_ = std::move(sink);
    // Makes room for a pump waiting to queue a frame; it finds the sink before its next one. Only
    // the pump adds to Frames, so what is taken here came before anything it adds later.
    while (auto f = Frames.TryRecv()) handedOver_.push_back(std::move(*f));
  }
  base::CancelFunc wake;
  {
    std::lock_guard lk(lock_);
    wake = sinkSet_;
  }
  wake();
}

void FrameSocket::ReadPump(std::shared_ptr<WebSocketConn> conn, base::Context ctx, base::Context untilSink) {
  log_->Debugf("Frame websocket read pump starting {}", fmt::ptr(this));
  FrameReassembler reassembler(
      [this] { log_->Warnf("Received partial header (report if this happens often)"); });
  FrameSink sink;
  // Takes the sink once it is set, and hands it the frames received before it, in order: those
  // taken out of Frames when it was set, then any this pump queued there since.
  const auto takeSink = [&] {
    std::vector<ReceivedFrame> before;
    {
      std::lock_guard lk(sinkMu_);
      if (!sink_) return false;
      sink = std::move(sink_);
      before = std::move(handedOver_);
    }
    while (auto f = Frames.TryRecv()) before.push_back(std::move(*f));
    for (ReceivedFrame& f : before) sink(std::move(f));
    return true;
  };
  // The Connect context bounds reading; the socket's own context (its child) also ends it when
  // the socket is closed, so a pump never waits on a consumer that has gone away.
  const auto deliver = [&](ReceivedFrame frame) {
    if (!sink && !takeSink()) return !Frames.Send(ctx, std::move(frame));
    sink(std::move(frame));
    return true;
  };
  while (true) {
    auto msg = conn->Read(sink ? ctx : untilSink);
    if (!msg.ok()) {
      // Woken by the sink: the message waited for is picked up by the next read.
      if (!sink && !ctx.Done() && untilSink.Done() && base::Is(msg.error(), base::ErrCanceled) && takeSink())
        continue;
      if (!closed_.load() && !base::Is(msg.error(), base::ErrCanceled)) {
        log_->Errorf("Error reading from websocket: {}", msg.error());
        std::lock_guard lk(lock_);
        closeCause_ = msg.error();
      }
      break;
    }
    if (!msg->binary) {
      log_->Warnf("Got unexpected websocket message type {}", 1);
      continue;
    }
    if (!reassembler.Process(std::move(msg->data), deliver)) break;
  }
  log_->Debugf("Frame websocket read pump exiting {}", fmt::ptr(this));
  tasks_.Go("ws-close", [self = shared_from_this()] { self->Close(0); });
}

base::Error FrameSocket::CloseCause() const {
  std::lock_guard lk(lock_);
  return closeCause_;
}

Result<std::shared_ptr<WriteResult>> FrameSocket::SendFrameAsync(ByteView payload) {
  if (!conn_.load()) return ErrSocketClosed;
  if (payload.size() >= FrameMaxSize)
    return base::Errorf("{} (got {} bytes, max {} bytes)", ErrFrameTooLarge, payload.size(), FrameMaxSize);
  Bytes framed(FrameLengthSize + payload.size());
  std::copy(payload.begin(), payload.end(), framed.begin() + FrameLengthSize);
  return QueueFrame(std::move(framed));
}

namespace {

Error PutLength(Bytes& framed) {
  const size_t len = framed.size() - FrameLengthSize;
  if (framed.size() < FrameLengthSize || len >= FrameMaxSize)
    return base::Errorf("{} (got {} bytes, max {} bytes)", ErrFrameTooLarge, len, FrameMaxSize);
  framed[0] = static_cast<uint8_t>(len >> 16);
  framed[1] = static_cast<uint8_t>(len >> 8);
  framed[2] = static_cast<uint8_t>(len);
  return nullptr;
}

}  // namespace

Result<std::shared_ptr<WriteResult>> FrameSocket::QueueFrame(Bytes framed) {
  std::vector<Bytes> one;
  one.push_back(std::move(framed));
  return QueueFrames(std::move(one));
}

Result<std::shared_ptr<WriteResult>> FrameSocket::QueueFrames(std::vector<Bytes> framed) {
  auto conn = conn_.load();
  if (!conn) return ErrSocketClosed;
  for (Bytes& f : framed) ORV_CHECK(PutLength(f));
  std::lock_guard lk(writeMu_);
  if (!header_.empty() && !framed.empty()) {
    framed.front().insert(framed.front().begin(), header_.begin(), header_.end());
    header_.clear();
  }
  return conn->WriteAll(std::move(framed));
}

namespace {

// Runs wait(c) with a context c that ends with ctx and also when the socket's context is
// cancelled (Close cancels it, also after a lost connection). A wait that the socket ended
// reports ErrSocketClosed.
template <class F>
auto WaitWhileOpen(const base::Context& socketCtx, const base::Context& ctx, F&& wait) {
  auto [linked, cancel] = base::WithCancel(ctx);
  base::CancelRegistration reg = socketCtx.OnCancel(cancel);
  auto r = wait(linked);
  reg.Reset();
  cancel();
  return r;
}

Error EndedBy(const base::Context& ctx, Error err) {
  if (Error e = ctx.Err()) return e;
  return base::Is(err, base::ErrCanceled) ? ErrSocketClosed : err;
}

}  // namespace

Error FrameSocket::WaitWritten(const base::Context& ctx, WriteResult& result) const {
  Error err = WaitWhileOpen(Context(), ctx, [&](const base::Context& c) { return result.Wait(c); });
  // The write's own error stands; only an ended wait is put down to ctx or the socket.
  if (err && (base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded))) return EndedBy(ctx, err);
  return err;
}

Result<Bytes> FrameSocket::RecvFrame(const base::Context& ctx) {
  auto frame = WaitWhileOpen(Context(), ctx, [&](const base::Context& c) { return Frames.Recv(c); });
  if (!frame.ok()) return EndedBy(ctx, frame.error());
  return std::move(*frame).Take();
}

Error FrameSocket::SendFrame(ByteView payload) { return SendFrame(base::Context(), payload); }

Error FrameSocket::SendFrame(const base::Context& ctx, ByteView payload) {
  if (Error e = ctx.Err()) return e;
  ORV_TRY(auto result, SendFrameAsync(payload));
  return WaitWritten(ctx, *result);
}

void FrameSocket::Close(int code) {
  std::unique_lock lk(lock_);
  auto conn = conn_.exchange(nullptr);
  if (!conn) {
    // A dial in progress ends with the socket's context, and Connect fails.
    if (dialing_) cancel_();
    return;
  }
  closed_.store(true);
  if (code > 0) {
    if (Error e = conn->Close(code)) log_->Warnf("Error sending close to websocket: {}", e);
  } else {
    if (Error e = conn->Close(0)) log_->Debugf("Error force closing websocket: {}", e);
  }
  cancel_();
  cancel_ = base::CancelFunc();
  if (onDisconnect_) {
    tasks_.Go("ws-on-disconnect", [cb = onDisconnect_, ctx = parentCtx_, remote = code == 0] { cb(ctx, remote); });
  }
}

}  // namespace orvane::socket
