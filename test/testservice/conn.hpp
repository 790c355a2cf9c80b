// Inside the test service: the state of one connection and what the scripted service knows
// across connections. Shared by the server (testservice.cpp), the connection (conn.cpp) and the
// scripted service (script.cpp); free of the WebSocket library.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvane/util/gcmutil/gcmutil.hpp"
#include "test/testservice/appstateserver.hpp"
#include "test/testservice/peer.hpp"
#include "test/testservice/peersend.hpp"
#include "test/testservice/testservice.hpp"
#include "test/testservice/world.hpp"

namespace orvane::testservice {

// The devices, keys and requests the scripted service has seen. Thread-safe.
class Registry {
 public:
  void AddDevice(const types::JID& id, const types::JID& lid);
  void SetDeviceKeys(const types::JID& device, DeviceKeys keys);
  // A peer device known under both addresses, publishing keys; it never logs in.
  void AddPeer(const types::JID& id, const types::JID& lid, DeviceKeys keys);
  // The LID device address of a device whose login is accepted.
  std::optional<types::JID> LoginLID(const types::JID& id) const;
  // Replaces the device's identity, registration ID and signed key, and adds the one-time keys
  // (an ID uploaded again replaces the earlier key).
  void StoreUpload(const types::JID& device, const DeviceKeys& uploaded);
  // The device's bundle with at most one one-time key, which it no longer holds afterwards;
  // none for a device that never published keys.
  std::optional<DeviceKeys> TakeBundle(const types::JID& device);
  // Records the request and forgets the device: its next login fails.
  void RemoveDevice(const types::JID& device, const std::string& reason);

  size_t PreKeyCount(const types::JID& device) const;
  void LeavePreKeys(const types::JID& device, size_t n);
  // Forgets the keys a device published (it keeps its addresses and its login).
  void ForgetKeys(const types::JID& device);
  std::vector<Upload> Uploads() const;
  std::vector<RemoveRequest> RemoveRequests() const;

  std::atomic<size_t> accepted{0};
  // Accounts, groups and tokens; answers the requests the registry does not know.
  const std::shared_ptr<testservice::World> world = std::make_shared<testservice::World>();
  // The accounts' devices as Signal peers; they read and acknowledge the client's messages.
  const std::shared_ptr<testservice::Peers> peers = std::make_shared<testservice::Peers>(world);
  // The devices that write to the client; they see its acks and receipts.
  const std::shared_ptr<testservice::PeerSenders> senders = std::make_shared<testservice::PeerSenders>(*this);
  // The <media_conn> answer to the media connection query; set at start, before any connection.
  std::function<binary::Node()> mediaConn;
  // The account's app state collections; answers app state requests.
  const std::shared_ptr<AppStateServer> appState = std::make_shared<AppStateServer>();

 private:
  struct Record {
    types::JID id;
    types::JID lid;
    bool loginAllowed = false;
    std::optional<DeviceKeys> keys;
  };
  // The record known under either address; null when there is none.
  Record* Find(const types::JID& jid);
  const Record* Find(const types::JID& jid) const;
  Record& FindOrAdd(const types::JID& jid);

  mutable std::mutex mu_;
  std::vector<Record> records_;         // guarded by mu_
  std::vector<Upload> uploads_;         // guarded by mu_
  std::vector<RemoveRequest> removes_;  // guarded by mu_
};

struct ServerConn::State {
  std::shared_ptr<socket::WebSocketConn> conn;
  UpgradeInfo upgrade;
  base::Chan<Bytes> frames;  // raw frames from the client, in order
  Bytes prologue;            // the connection header the client sent; set before the first frame

  // Set by the handshake, before the connection is handed out; constant afterwards.
  WAWebProtobufsWa6::ClientPayload payload;
  keys::Key clientStatic{};
  bool scripted = false;
  std::shared_ptr<Registry> registry;  // scripted connections only
  std::shared_ptr<Phone> phone;        // scripted connections only

  // The write side: a frame is sealed with the next counter and queued on the connection under
  // writeMu, so frames reach the wire in counter order whichever threads send them.
  std::mutex writeMu;
  std::optional<gcmutil::Cipher> writeKey;  // guarded by writeMu
  uint32_t writeCounter = 0;                // guarded by writeMu

  // The read side: one reader at a time (the test, or the scripted loop).
  std::mutex readMu;
  std::optional<gcmutil::Cipher> readKey;  // guarded by readMu
  uint32_t readCounter = 0;                // guarded by readMu

  std::mutex closedMu;
  std::condition_variable closedCv;
  bool closed = false;  // guarded by closedMu

  // Scripted connections: the nodes received, in order, and the test's place in them.
  mutable std::mutex nodesMu;
  std::condition_variable nodesCv;
  std::optional<types::JID> device;               // guarded by nodesMu
  std::vector<base::Result<binary::Node>> nodes;  // guarded by nodesMu
  size_t nextNode = 0;                            // guarded by nodesMu
  bool nodesEnded = false;                        // guarded by nodesMu

  // Scripted connections: answer modes by xmlns, and answers held back. Sending an answer happens
  // under answerMu, so held answers go out before any later one of their namespace.
  std::mutex answerMu;
  std::map<std::string, Answer, std::less<>> answerModes;              // guarded by answerMu
  std::map<std::string, std::vector<binary::Node>, std::less<>> held;  // guarded by answerMu

  // Seals and queues plaintext as the next frame (breaking its tag when asked), then waits for
  // the write.
  base::Error Send(ByteView plaintext, bool corrupt = false);
  base::Error Write(Bytes message) { return conn->Write(std::move(message))->Wait(base::Context()); }
  // The next decrypted frame.
  base::Result<Bytes> Recv(const base::Context& ctx);
  base::Error SendNode(const binary::Node& node);
  // Sends an answer to a request of namespace xmlns, as its mode says.
  base::Error SendAnswer(const std::string& xmlns, binary::Node answer);
  void Record(base::Result<binary::Node> node);
  void MarkClosed();
};

// The 3-byte length and payload.
Bytes Framed(ByteView payload);
// Seconds since 1970.
uint64_t UnixNow();

// The scripted service on one connection: answers the login at once (closing the connection
// after a failure), then serves the client's nodes until the connection ends.
void AnswerLogin(ServerConn::State& st, const Behaviour& b);
void ServeScripted(const base::Context& ctx, ServerConn::State& st);

}  // namespace orvane::testservice
