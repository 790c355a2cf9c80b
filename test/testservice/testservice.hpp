// A loopback stand-in for the chat service: a TLS WebSocket server on 127.0.0.1 with a generated
// certificate, the Noise XX responder with a test root key and a chain it signs, the client
// payload decoded and exposed, and encrypted frames in both directions. It misbehaves on demand.
//
// Use: start it, point the client at URL() with CertificatePEM() trusted and RootKey() as the root,
// then take each connection whose handshake completed with NextConn.
//
// Two modes, chosen per service by Behaviour::Scripted:
//  - raw: a test reads and writes the connection's frames (or nodes) itself;
//  - scripted: the service plays the chat server for the client core. It answers a login with
//    <success> or <failure>, answers the requests the core makes on every connection (ping,
//    passive, pre-key count, upload and fetch, companion removal), keeps the pre-keys devices
//    upload, and records every node the client sent, in order, for the test to read (NextNode,
//    WaitNode). Requests it does not know stay unanswered unless the test answers them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvane/binary/node.hpp"
#include "orvane/proto/WAWebProtobufsWa6.pb.h"
#include "orvane/socket/websocket.hpp"
#include "orvane/types/jid.hpp"
#include "orvane/util/base/chan.hpp"
#include "orvane/util/keys/keypair.hpp"
#include "test/testservice/certchain.hpp"

namespace orvane::testservice {

using socket::Bytes;
using ByteView = std::span<const uint8_t>;

// What a scripted connection does with the answers to one request namespace (xmlns).
enum class Answer {
  Reply,   // answers at once
  Ignore,  // carries the request out but never answers it
  Hold,    // carries it out and keeps the answer until the namespace is set to Reply again
};

struct Behaviour {
  // Changes the certificate chain sent to the client (starting from DefaultChain of IssuedAt).
  std::function<void(ChainPlan&)> EditChain = nullptr;
  // Issue time of the chain, seconds since 1970; 0 means now.
  uint64_t IssuedAt = 0;
  // Sends a 31-byte server ephemeral key.
  bool ShortEphemeral = false;
  // Never answers the client hello (the connection stays open).
  bool NoHandshakeResponse = false;

  // Plays the chat server on every connection after its handshake (see the top of this file).
  bool Scripted = false;
  // A scripted login of a known device is answered with <success>; when this is not 0 it is
  // answered with <failure reason="LoginFailure"/> instead and the connection is closed. A device
  // the service does not know always gets reason 401.
  int LoginFailure = 0;
  // The t attribute of <success>, seconds since 1970; 0 means now.
  uint64_t LoginTime = 0;
  // How each new scripted connection starts answering, by xmlns; unlisted namespaces: Reply.
  std::map<std::string, Answer> Answers = {};
};

// What the client sent in its upgrade request.
struct UpgradeInfo {
  std::string Target;
  socket::Headers Headers;
  bool DeflateNegotiated = false;
  std::string Header(std::string_view name) const;
};

// The keys a device publishes, as a pre-key fetch hands them out.
struct OneTimeKey {
  uint32_t ID = 0;
  keys::Key Public{};
  friend bool operator==(const OneTimeKey&, const OneTimeKey&) = default;
};
struct SignedKey {
  uint32_t ID = 0;
  keys::Key Public{};
  keys::Signature Signature{};
  friend bool operator==(const SignedKey&, const SignedKey&) = default;
};
struct DeviceKeys {
  uint32_t RegistrationID = 0;
  keys::Key Identity{};
  SignedKey Signed;
  // Handed out one per fetch, lowest ID first; a fetch when none are left gives none.
  std::vector<OneTimeKey> OneTime;
};

// One pre-key upload the service accepted: the uploading device and the one-time key IDs in the
// order they came.
struct Upload {
  types::JID Device;
  std::vector<uint32_t> IDs;
};

// One remove-companion-device request: the device named and the reason given.
struct RemoveRequest {
  types::JID Device;
  std::string Reason;
};

// Frames a client cannot use.
enum class Garbage {
  Undecryptable,     // fails authentication (and uses up its counter, as a real frame would)
  Undecompressable,  // decrypts, flagged compressed, but is no zlib stream
  Undecodable,       // decrypts to a node cut short
};

// "connection ended": NextNode after the last node of a closed connection.
extern const base::Error ErrConnEnded;

using NodePredicate = std::function<bool(const binary::Node&)>;
// Matches <iq> nodes with this xmlns and, when type is not empty, this type.
NodePredicate IsIQ(std::string xmlns, std::string type = "");

// One client connection after a completed handshake. Thread-safe: frames leave in the order the
// calls that send them were made.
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
  base::Error SendGarbage(Garbage kind);
  // Encodes and sends one node.
  base::Error SendNode(const binary::Node& node);
  // The next decrypted frame from the client. Raw connections only: on a scripted one the service
  // reads every frame itself (read its nodes with NextNode).
  base::Result<Bytes> RecvFrame(const base::Context& ctx);
  // The next node from the client, decoded. Raw connections only.
  base::Result<binary::Node> RecvNode(const base::Context& ctx);
  // Drops the TCP connection without a closing handshake.
  void Drop();
  // Closes with a WebSocket closing handshake with this status.
  void Close(int code = 1000);
  // Waits until the client's side has gone away (the read side ended).
  base::Error WaitClosed(const base::Context& ctx);

  // --- Scripted connections ---

  // The device whose login the service accepted on this connection, if any.
  std::optional<types::JID> LoggedInDevice() const;
  // The next node the client sent, in order, once the service has acted on it (answered it and
  // stored what it carried). A frame that did not decode comes as its error. After the last
  // node of a closed connection: ErrConnEnded.
  base::Result<binary::Node> NextNode(const base::Context& ctx);
  // Takes nodes as NextNode does until one matches pred, and returns it.
  base::Result<binary::Node> WaitNode(const base::Context& ctx, const NodePredicate& pred);
  // Sets how answers to requests of this namespace are given from now on; Reply sends the
  // answers held so far first, in order.
  base::Error SetAnswer(const std::string& xmlns, Answer mode);
  // <stream:error code=".."> (no code attribute when empty) holding <conflict type=".."/> when
  // conflictType is not empty; then closes the connection.
  base::Error SendStreamError(const std::string& code, const std::string& conflictType = "");
  // <failure reason=".." ...extra/>; then closes the connection.
  base::Error SendFailure(int reason, const binary::AttrMap& extra = {});
  // <ib> holding these children.
  base::Error SendIB(binary::Nodes children);

 private:
  std::shared_ptr<State> s_;
};

// The account's primary phone, which pairs new devices (phone.hpp).
class Phone;

// A connection attempt that failed on the server side.
struct Failure {
  base::Error Err;
};

class World;
class Peers;
class PeerSenders;
class MediaHost;
class AppStateServer;
struct Account;

class TestService {
 public:
  struct Impl;
  // Listens on port, or on a free one when port is 0.
  static base::Result<std::unique_ptr<TestService>> Start(Behaviour behaviour = {}, uint16_t port = 0);
  ~TestService();

  // "wss://127.0.0.1:<port>/ws/chat".
  std::string URL() const;
  uint16_t Port() const;
  // The self-signed server certificate, to be trusted by the client.
  const std::string& CertificatePEM() const;
  const keys::Key& RootKey() const;
  const keys::KeyPair& StaticKey() const;
  void SetBehaviour(Behaviour b);

  // Goes down: stops listening (connection attempts are refused) and drops every open
  // connection. What the service knows (devices, keys, counters) is kept.
  void Stop();
  // Comes up again on the same port.
  base::Error Restart();

  // The next connection whose handshake completed (for scripted connections: after the login
  // answer went out).
  base::Result<std::shared_ptr<ServerConn>> NextConn(const base::Context& ctx);
  // The next connection attempt that failed on the server side (bad header or prologue, broken
  // client messages), as its error.
  base::Result<Failure> NextFailure(const base::Context& ctx);

  // --- What the scripted service knows ---

  // A paired device of an account, by its phone-number device address and its LID device
  // address: its login succeeds, and <success> carries lid.
  void AddDevice(const types::JID& id, const types::JID& lid);
  // Publishes keys for a device (by either address), replacing what it had: a peer the client
  // may fetch a bundle of.
  void SetDeviceKeys(const types::JID& device, DeviceKeys keys);
  // The one-time pre-keys the service still holds for a device.
  size_t PreKeyCount(const types::JID& device) const;
  // Hands out the device's one-time keys, lowest first, as fetches by others would, until n are
  // left.
  void LeavePreKeys(const types::JID& device, size_t n);
  // The service's count of the device's one-time keys, as it tells the device when they run low.
  binary::Node PreKeyCountNotification(const types::JID& device) const;
  std::vector<Upload> Uploads() const;
  std::vector<RemoveRequest> RemoveRequests() const;
  // TCP connections accepted so far, across restarts.
  size_t Accepted() const;
  // The accounts, groups and tokens the service answers user, group and token requests from.
  testservice::World& World();
  // Adds an account to the world and makes each of its devices a Signal peer that publishes a
  // bundle and reads what it is sent (devices that log in as clients are left to them).
  void AddPeerAccount(const Account& account);
  // Adds a device to a world account and makes it a peer.
  void AddPeerDevice(const types::JID& user, uint16_t device);
  // The peer device was installed anew: a new identity and fresh pre-keys, no sessions.
  void ReinstallPeer(const types::JID& device);
  // The peer device was installed anew and writes to the client (Senders()) with its new
  // identity; it is no longer a peer that reads (its old keys are gone from the service).
  void ReinstallAsSender(const types::JID& device);
  // The peer devices: what they received, the acknowledgements and their plans.
  testservice::Peers& Peers();
  // The devices that write to the client (peersend.hpp): what they send, the client's acks and
  // receipts, redelivery and retry answers.
  testservice::PeerSenders& Senders();
  // The phone of the accounts the service knows: it offers pairing references to devices that
  // register and links the one whose QR text a test scans.
  Phone& PrimaryPhone();
  // The media host the service names in its answers to the media connection query (HTTPS on
  // loopback with CertificatePEM()); started on first use.
  MediaHost& Media();
  // The account's app state collections and how app state requests are answered; their blobs
  // go to Media().
  AppStateServer& AppState();

 private:
  explicit TestService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::testservice
