#include "orvane/socket/noisesocket.hpp"

#include <tuple>

#include "orvane/socket/noisehandshake.hpp"

namespace orvane::socket {

using base::Error;
using base::Result;

Result<Bytes> SealFrame(gcmutil::Cipher& key, uint32_t counter, ByteView plaintext) {
  // Sealed straight into the frame buffer, behind the room for the length prefix.
  Bytes framed(FrameLengthSize + plaintext.size() + gcmutil::kTagSize);
  ORV_CHECK(key.SealInto(GenerateIV(counter), plaintext, std::span<uint8_t>(framed).subspan(FrameLengthSize)));
  return framed;
}

Error OpenFrame(gcmutil::Cipher& key, uint32_t counter, ReceivedFrame& frame) {
  // Checked here, not left to the cipher: a short payload must not shrink the buffer into its
  // prefix.
  if (frame.buf.size() < frame.off + gcmutil::kTagSize) return gcmutil::ErrOpenFailed;
  ORV_CHECK(key.OpenInPlace(GenerateIV(counter), std::span<uint8_t>(frame.buf).subspan(frame.off)));
  frame.buf.resize(frame.buf.size() - gcmutil::kTagSize);
  return nullptr;
}

// The consumer's state lives apart from the socket so that the frame socket's sink never keeps
// the socket itself alive: dropping the socket stops its consumer.
struct NoiseSocket::Consumer {
  gcmutil::Cipher readKey;
  uint32_t readCounter = 0;
  FrameHandler onFrame;
};

NoiseSocket::NoiseSocket(std::shared_ptr<FrameSocket> fs, gcmutil::Cipher writeKey)
    : fs_(std::move(fs)), writeKey_(std::move(writeKey)) {}

NoiseSocket::~NoiseSocket() { stopConsumer_(); }

Result<std::shared_ptr<NoiseSocket>> NoiseSocket::New(std::shared_ptr<FrameSocket> fs, gcmutil::Cipher writeKey,
                                                      gcmutil::Cipher readKey, FrameHandler frameHandler,
                                                      DisconnectHandler disconnectHandler) {
  if (!fs) return ErrSocketClosed;
  std::shared_ptr<NoiseSocket> ns(new NoiseSocket(fs, std::move(writeKey)));
  std::weak_ptr<NoiseSocket> weak = ns;
  // Checked and set in one step: a loss before this point fails New, a loss after it calls the
  // handler.
  if (!fs->SetOnDisconnectIfOpen([weak, handler = std::move(disconnectHandler)](const base::Context& c, bool remote) {
        if (auto self = weak.lock(); self && handler) handler(c, self, remote);
      }))
    return ErrSocketClosed;
  base::Context ctx;
  std::tie(ctx, ns->stopConsumer_) = base::WithCancel(fs->Context());
  auto consumer = std::make_shared<Consumer>(Consumer{std::move(readKey), 0, std::move(frameHandler)});
  // Opened on the read pump's own thread: a hand-over to a consumer task per frame cost as much as
  // the opening itself. Only the pump calls this, so frames open in counter order.
  fs->SetFrameSink([consumer, ctx, log = fs->Log()](ReceivedFrame frame) {
    if (ctx.Done()) return;
    // Decrypted in place; the counter advances whether or not the frame opens.
    Error err = OpenFrame(consumer->readKey, consumer->readCounter++, frame);
    if (err) {
      log->Warnf("Failed to decrypt frame: {}", err);
      return;
    }
    if (consumer->onFrame) consumer->onFrame(ctx, std::move(frame));
  });
  return ns;
}

Error NoiseSocket::SendFrame(const base::Context& ctx, ByteView plaintext) {
  return SendFrames(ctx, std::span<const ByteView>(&plaintext, 1));
}

Error NoiseSocket::SendFrames(const base::Context& ctx, std::span<const ByteView> plaintexts) {
  if (plaintexts.empty()) return nullptr;
  std::shared_ptr<WriteResult> result;
  {
    std::lock_guard lk(writeLock_);
    if (Error e = ctx.Err()) return e;
    std::vector<Bytes> frames;
    frames.reserve(plaintexts.size());
    // Only frames handed to the connection take counters: the peer counts the frames it gets, and
    // one sealed but refused (too large) would put every later frame out of step.
    uint32_t counter = writeCounter_;
    for (ByteView p : plaintexts) {
      ORV_TRY(Bytes framed, SealFrame(writeKey_, counter++, p));
      frames.push_back(std::move(framed));
    }
    ORV_TRY(result, fs_->QueueFrames(std::move(frames)));
    writeCounter_ = counter;
  }
  // Waited for without the lock: the order on the wire was fixed when the frames were queued, and
  // a sender stuck behind a stalled write must not hold up every other sender.
  return fs_->WaitWritten(ctx, *result);
}

void NoiseSocket::Stop(bool disconnect, bool allowOnDisconnect) {
  if (destroyed_.exchange(true)) return;
  stopConsumer_();
  if (!allowOnDisconnect) fs_->SetOnDisconnect(nullptr);
  if (disconnect) fs_->Close(1000);
}

}  // namespace orvane::socket
