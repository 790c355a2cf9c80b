// A loopback stand-in for the chat service: a TLS WebSocket server on 127.0.0.1 with a generated
// certificate, the Noise XX responder with a test root key and a chain it signs, the client
// payload decoded and exposed, and encrypted frames in both directions. It misbehaves on demand.
//
// Use: start it, point the client at URL() with CertificatePEM() trusted and RootKey() as the root,
// then take each connection whose handshake completed with NextConn.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvane/proto/WAWebProtobufsWa6.pb.h"
#include "orvane/socket/websocket.hpp"
#include "orvane/util/base/chan.hpp"
#include "orvane/util/keys/keypair.hpp"
#include "test/testservice/certchain.hpp"

namespace orvane::testservice {

using socket::Bytes;
using ByteView = std::span<const uint8_t>;

struct Behaviour {
  // Changes the certificate chain sent to the client (starting from DefaultChain of IssuedAt).
  std::function<void(ChainPlan&)> EditChain = nullptr;
  // Issue time of the chain, seconds since 1970; 0 means now.
  uint64_t IssuedAt = 0;
  // Sends a 31-byte server ephemeral key.
  bool ShortEphemeral = false;
  // Never answers the client hello (the connection stays open).
  bool NoHandshakeResponse = false;
};

// What the client sent in its upgrade request.
struct UpgradeInfo {
  std::string Target;
  socket::Headers Headers;
  bool DeflateNegotiated = false;
  std::string Header(std::string_view name) const;
};

// One client connection after a completed handshake. Thread-safe.
class ServerConn {
 public:
  struct State;
  explicit ServerConn(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~ServerConn();

  const WAWebProtobufsWa6::ClientPayload& Payload() const;
  const keys::Key& ClientStaticKey() const;
  const UpgradeInfo& Upgrade() const;

  // Encrypts with the next counter and sends as one WebSocket message.
  base::Error SendFrame(ByteView plaintext);
  // Encrypts each plaintext with the next counters and sends the framed bytes, concatenated and
  // cut at the given offsets into separate WebSocket messages (no cuts: all in one message).
  base::Error SendFramesSplit(const std::vector<Bytes>& plaintexts, const std::vector<size_t>& cuts);
  // Sends a frame that cannot be decrypted; it uses up the next counter as a real frame would.
  base::Error SendUndecryptable();
  // The next decrypted frame from the client.
  base::Result<Bytes> RecvFrame(const base::Context& ctx);
  // Drops the TCP connection without a closing handshake.
  void Drop();
  // Waits until the client's side has gone away (the read side ended).
  base::Error WaitClosed(const base::Context& ctx);

 private:
  std::shared_ptr<State> s_;
};

// A connection attempt that failed on the server side.
struct Failure {
  base::Error Err;
};

class TestService {
 public:
  struct Impl;
  static base::Result<std::unique_ptr<TestService>> Start(Behaviour behaviour = {});
  ~TestService();

  // "wss://127.0.0.1:<port>/ws/chat".
  std::string URL() const;
  // The self-signed server certificate, to be trusted by the client.
  const std::string& CertificatePEM() const;
  const keys::Key& RootKey() const;
  const keys::KeyPair& StaticKey() const;
  void SetBehaviour(Behaviour b);

  // The next connection whose handshake completed.
  base::Result<std::shared_ptr<ServerConn>> NextConn(const base::Context& ctx);
  // The next connection attempt that failed on the server side (bad header or prologue, broken
  // client messages), as its error.
  base::Result<Failure> NextFailure(const base::Context& ctx);

 private:
  explicit TestService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::testservice
