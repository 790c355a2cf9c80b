// The login handshake: Noise XX over a fresh frame socket, authenticating the server by its
// certificate chain and sending the client payload. The client core runs it once per connection.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "orvane/proto/WAWebProtobufsWa6.pb.h"
#include "orvane/socket/noisesocket.hpp"
#include "orvane/util/keys/keypair.hpp"

namespace orvane::core {

// The serial the intermediate certificate must name as its issuer.
inline constexpr uint32_t WACertIssuerSerial = 0;
inline constexpr std::chrono::seconds NoiseHandshakeResponseTimeout{20};

using SystemClock = std::function<std::chrono::system_clock::time_point()>;

// Checks the decrypted certificate chain against the root key and the decrypted server static
// key, with validity periods judged at now.
base::Error VerifyServerCert(std::span<const uint8_t> certDecrypted, std::span<const uint8_t> staticDecrypted,
                             const keys::Key& rootKey, std::chrono::system_clock::time_point now);

struct HandshakeParams {
  // The device's long-term Noise key.
  keys::KeyPair NoiseKey;
  // The client payload; an absent result fails the handshake with "got nil client payload".
  std::function<base::Result<std::shared_ptr<WAWebProtobufsWa6::ClientPayload>>()> GetClientPayload;
  keys::Key RootKey;
  std::chrono::nanoseconds ResponseTimeout = NoiseHandshakeResponseTimeout;
  SystemClock Now = [] { return std::chrono::system_clock::now(); };
  socket::NoiseSocket::FrameHandler FrameHandler;
  socket::NoiseSocket::DisconnectHandler DisconnectHandler;
};

// Runs the handshake on a connected frame socket and returns the noise socket built on it. Every
// wait ends with ctx (the error then wraps ctx's error), the loss of the connection, or (for the
// server's answer) params.ResponseTimeout. The caller closes the frame socket when this fails.
base::Result<std::shared_ptr<socket::NoiseSocket>> DoHandshake(const base::Context& ctx,
                                                               const std::shared_ptr<socket::FrameSocket>& fs,
                                                               const keys::KeyPair& ephemeral,
                                                               const HandshakeParams& params);

}  // namespace orvane::core
