// NoiseSocket: the encrypted frame channel over a frame socket, after the handshake.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "orvane/socket/framesocket.hpp"
#include "orvane/util/gcmutil/gcmutil.hpp"

namespace orvane::socket {

// The per-frame transport crypto, shared by the socket and its benchmark.
// Seals plaintext with nonce(counter) into a new buffer that starts with FrameLengthSize bytes of
// room for the length prefix (see FrameSocket::QueueFrame).
base::Result<Bytes> SealFrame(gcmutil::Cipher& key, uint32_t counter, ByteView plaintext);
// Opens a received frame's payload where it lies with nonce(counter); its payload is then the
// plaintext.
base::Error OpenFrame(gcmutil::Cipher& key, uint32_t counter, ReceivedFrame& frame);

class NoiseSocket : public std::enable_shared_from_this<NoiseSocket> {
 public:
  // Called on the frame socket's read pump for each decrypted frame, in arrival order; the
  // plaintext is the frame's payload.
  using FrameHandler = std::function<void(const base::Context& ctx, ReceivedFrame plaintext)>;
  // Called on a background task when the frame socket closes (unless Stop suppressed it).
  using DisconnectHandler =
      std::function<void(const base::Context& ctx, const std::shared_ptr<NoiseSocket>& socket, bool remote)>;

  // Takes over fs: sets its disconnect callback and its frame sink (nothing may read fs's Frames
  // any more).
  // ErrSocketClosed when fs is not open (then the handler is never called); once New succeeded,
  // a loss of fs calls the handler.
  static base::Result<std::shared_ptr<NoiseSocket>> New(std::shared_ptr<FrameSocket> fs, gcmutil::Cipher writeKey,
                                                        gcmutil::Cipher readKey, FrameHandler frameHandler,
                                                        DisconnectHandler disconnectHandler);
  // Stops the consumer (no further frame handler calls start); does not close the connection.
  ~NoiseSocket();

  // Encrypts and sends one frame, waiting until it is written, ctx ends (ctx's error) or the
  // socket closes (ErrSocketClosed). Frames go out in counter order: the counter is taken and
  // the frame queued on the connection under one lock, so a caller that stops waiting cannot
  // let a later frame overtake its own. The lock is not held while waiting for the wire.
  base::Error SendFrame(const base::Context& ctx, ByteView plaintext);
  // SendFrame for several frames, in order, with one hand-over to the connection and one wait
  // (for the last). Nothing is sent when one fails to seal.
  base::Error SendFrames(const base::Context& ctx, std::span<const ByteView> plaintexts);
  // Only the first call acts. disconnect closes the frame socket with status 1000;
  // allowOnDisconnect keeps the disconnect callback armed.
  void Stop(bool disconnect, bool allowOnDisconnect);
  bool IsConnected() const { return fs_->IsConnected(); }
  const std::shared_ptr<FrameSocket>& FrameSock() const { return fs_; }

 private:
  struct Consumer;
  NoiseSocket(std::shared_ptr<FrameSocket> fs, gcmutil::Cipher writeKey);

  const std::shared_ptr<FrameSocket> fs_;
  std::mutex writeLock_;        // held while a frame is sealed and queued, never while it is written
  gcmutil::Cipher writeKey_;   // guarded by writeLock_
  uint32_t writeCounter_ = 0;  // guarded by writeLock_
  std::atomic<bool> destroyed_{false};
  base::CancelFunc stopConsumer_;  // constant after construction
};

}  // namespace orvane::socket
