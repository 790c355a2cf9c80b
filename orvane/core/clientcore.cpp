#include "orvane/core/clientcore.hpp"

#include <strings.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>

#include "orvane/binary/codec.hpp"
#include "orvane/store/clientpayload.hpp"
#include "orvane/util/base/chan.hpp"
#include "orvane/util/base/event.hpp"
#include "orvane/util/base/gofmt.hpp"
#include "orvane/util/keys/random.hpp"

namespace orvane::core {

using base::Errorf;

namespace {

std::atomic<uint32_t> nextHandlerID{0};

// How long Disconnect waits for the handler-queue loop of the stopped connection.
constexpr auto kHandlerQueueStopWait = std::chrono::seconds(5);
constexpr size_t kHandlerQueueSize = 2048;
// Nodes that may wait behind a full handler queue; beyond them the read pump stops reading until
// there is room, and the socket's own buffers make the service wait. Answers to queries wait on
// the wire too then, so the bound is far above any burst the handlers keep up with.
constexpr size_t kOverflowLimit = 8192;
// The handler-queue watchdog: ten warnings, one per period, then the next node goes ahead.
constexpr auto kNodeHandlingWarnPeriod = std::chrono::seconds(30);
constexpr int kNodeHandlingPeriods = 10;
constexpr auto kSlowNodeHandling = std::chrono::seconds(5);
// Nodes given to a batch handler at once: enough to share a durable commit among many messages,
// few enough that the first of them is not kept waiting long.
constexpr size_t kMaxNodeBatch = 256;

std::string Hex(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string MakeUniqueID() {
  uint8_t r[2];
  keys::SecureRandom(r, sizeof r);
  return fmt::format("{}.{}-", r[0], r[1]);
}

// A child of ctx that also ends when life ends; the registration must live as long as the child.
struct Merged {
  Context ctx;
  base::CancelFunc cancel;
  base::CancelRegistration reg;
};
Merged MergeWith(const Context& ctx, const Context& life) {
  auto [child, cancel] = base::WithCancel(ctx);
  Merged m{child, cancel, {}};
  m.reg = life.OnCancel([cancel = cancel] { cancel(); });
  return m;
}

void SetHeader(socket::Headers& headers, const std::string& name, const std::string& value) {
  for (auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) {
      v = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

}  // namespace

const Node& xmlStreamEndNode() {
  static const Node* node = new Node("xmlstreamend");
  return *node;
}

std::string loggableNodeXML(const Node& node) {
  std::string xml = node.XMLString();
  if (node.Tag != "iq" || !node.GetOptionalChildByTag("media_conn").ok) return xml;
  const size_t tag = xml.find("<media_conn");
  const size_t end = tag == std::string::npos ? tag : xml.find('>', tag);
  const size_t attr = tag == std::string::npos ? tag : xml.find(" auth=\"", tag);
  if (attr == std::string::npos || attr > end) return xml;
  const size_t from = attr + 7;
  const size_t to = xml.find('"', from);
  if (to == std::string::npos) return xml;
  xml.replace(from, to - from, "[redacted]");
  return xml;
}

// One connection: its sockets, its loops and its handler queue. The sockets and contexts are set
// before the connection is published and constant afterwards.
struct ClientCore::connection {
  base::TaskGroup tasks;  // read pump, frame consumer, handler-queue loop, keepalive, overflow
  std::shared_ptr<socket::FrameSocket> fs;
  std::shared_ptr<socket::NoiseSocket> ns;
  Merged event;      // E: the connect context, ended also by Close
  Context connCtx;   // C: ends when the frame socket closes
  base::Chan<Node> handlerQueue{kHandlerQueueSize};
  base::Event handlerQueueDone;

  base::Mutex overflowMu;
  std::condition_variable overflowChanged;               // room in the overflow, or its drainer stopped
  std::deque<Node> overflow ORV_GUARDED_BY(overflowMu);  // at most kOverflowLimit, plus final nodes
  // The connection's last words (stream errors, login failures) that came or were left after its
  // end: kept for handleFinalNodes, whatever else is dropped.
  std::deque<Node> finals ORV_GUARDED_BY(overflowMu);
  bool overflowDraining ORV_GUARDED_BY(overflowMu) = false;
  // Final nodes taken by a handleFinalNodes and not yet handled: the handler queue's end and the
  // lost connection's reconnect both run it, and neither may decide on a loss while the other is
  // still handling the stream error that explains it.
  int finalsHandling ORV_GUARDED_BY(overflowMu) = 0;
  // Set from the first presence or typing update dropped on a full queue until the queue is half
  // empty again: one warning per burst.
  bool droppingUpdates ORV_GUARDED_BY(overflowMu) = false;
};

ClientCore::ClientCore(std::shared_ptr<store::Device> deviceStore, log::LoggerPtr log, ServiceSettings settings)
    : store_(std::move(deviceStore)),
      log_(log ? std::move(log) : log::Noop()),
      settings_(std::move(settings)),
      recvLog_(log_->Sub("Recv")),
      sendLog_(log_->Sub("Send")),
      socketLog_(log_->Sub("Socket")),
      uniqueID_(MakeUniqueID()),
      socketWait_(std::make_shared<base::Event>()) {
  auto [life, cancel] = base::WithCancel(Context::Background());
  lifeCtx_ = life;
  lifeCancel_ = cancel;
  BackgroundEventCtx = lifeCtx_;
  paired_.store(store_ && store_->ID.Load().has_value());
  base::MutexLock lk(nodeHandlersLock_);
  nodeHandlers_ = {
      {"success", [this](const Context& c, const Node& n) { handleConnectSuccess(c, n); }},
      {"failure", [this](const Context& c, const Node& n) { handleConnectFailure(c, n); }},
      {"stream:error", [this](const Context& c, const Node& n) { handleStreamError(c, n); }},
      {"ib", [this](const Context& c, const Node& n) { handleIB(c, n); }},
  };
}

ClientCore::~ClientCore() { Close(); }

events::Time ClientCore::LastSuccessfulConnect() const {
  return events::Time(std::chrono::duration_cast<events::Time::duration>(
      std::chrono::nanoseconds(lastSuccessfulConnect_.load())));
}

void ClientCore::SetNodeHandler(const std::string& tag, NodeHandler handler) {
  base::MutexLock lk(nodeHandlersLock_);
  nodeHandlers_[tag] = std::move(handler);
}

void ClientCore::SetNodeBatchHandler(const std::string& tag, NodeBatchHandler handler) {
  base::MutexLock lk(nodeHandlersLock_);
  nodeBatchHandlers_[tag] = std::move(handler);
}

bool ClientCore::goBackground(std::string name, std::function<void()> fn) {
  if (closed_.load()) return false;
  return background_.Go(std::move(name), std::move(fn));
}

bool ClientCore::goPool(std::function<void()> fn) {
  if (closed_.load()) return false;
  return pool_.Submit(std::move(fn));
}

// --- Events ---

uint32_t ClientCore::AddEventHandler(EventHandler handler) {
  return AddEventHandlerWithSuccessStatus([h = std::move(handler)](const events::Event& ev) {
    h(ev);
    return true;
  });
}

uint32_t ClientCore::AddEventHandlerWithSuccessStatus(EventHandlerWithSuccessStatus handler) {
  const uint32_t id = nextHandlerID.fetch_add(1) + 1;
  base::WriterLock lk(eventHandlersLock_);
  eventHandlers_.emplace_back(id, std::move(handler));
  return id;
}

bool ClientCore::RemoveEventHandler(uint32_t id) {
  base::WriterLock lk(eventHandlersLock_);
  for (auto it = eventHandlers_.begin(); it != eventHandlers_.end(); ++it) {
    if (it->first == id) {
      eventHandlers_.erase(it);
      return true;
    }
  }
  return false;
}

bool ClientCore::dispatchEvent(const events::Event& ev) {
  base::ReaderLock lk(eventHandlersLock_);
  for (const auto& [id, handler] : eventHandlers_) {
    try {
      if (!handler(ev)) return true;
    } catch (const std::exception& e) {
      lk.Unlock();
      log_->Errorf("Event handler panicked while handling a {}: {}", ev.TypeName(), e.what());
      // Counted as a failed handler: whatever the event stands for must not be acknowledged.
      return true;
    } catch (...) {
      lk.Unlock();
      log_->Errorf("Event handler panicked while handling a {}: {}", ev.TypeName(), "unknown exception");
      return true;
    }
  }
  return false;
}

void ClientCore::dispatchEventAsync(std::shared_ptr<const events::Event> ev) {
  goPool([this, ev = std::move(ev)] { (void)dispatchEvent(*ev); });
}

// --- Lifecycle ---

Error ClientCore::Connect() { return ConnectContext(BackgroundEventCtx); }

Error ClientCore::ConnectContext(const Context& ctx) {
  Error err = connect(ctx);
  // Only a paired device has a login to come back to; a pairing run must hear why its connect
  // failed instead of waiting on a retry that never starts. A connect that Disconnect cancelled
  // was not lost either.
  if (err && isRetryableConnectError(err) && InitialAutoReconnect.load() && EnableAutoReconnect.load() &&
      store_->ID.Load() && !expectedDisconnect_.IsSet()) {
    log_->Errorf("Initial connection failed but reconnecting in background ({})", err);
    goBackground("reconnect", [this, ctx] {
      (void)dispatchEvent(events::Disconnected{});
      autoReconnect(ctx);
    });
    return nullptr;
  }
  return err;
}

bool ClientCore::isRetryableConnectError(const Error& err) const {
  if (const auto* status = base::As<socket::ErrWithStatusCode>(err)) {
    return status->StatusCode == 408 || (status->StatusCode >= 500 && status->StatusCode <= 504);
  }
  // Every dial failure without an HTTP answer is wrapped in ErrDialFailed; a connection lost during
  // the handshake is a network failure too.
  return base::Is(err, socket::ErrDialFailed) || base::Is(err, socket::ErrSocketClosed);
}

Error ClientCore::connect(const Context& ctx) {
  static const Error errClosed = base::NewError("client is closed");
  std::shared_ptr<pendingConnect> mine;
  std::shared_ptr<connection> stale;
  std::shared_ptr<connection> conn;
  for (;;) {
    std::shared_ptr<base::Event> other;
    {
      base::WriterLock lk(socketLock_);
      if (closed_.load()) return errClosed;
      if (store_->Deleted.Load()) return store::ErrDeviceDeleted;
      if (conn_ && conn_->fs->IsConnected()) return ErrAlreadyConnected;
      if (tokenRefresh_) {
        other = tokenRefresh_;
      } else if (!connecting_) {
        stale = stopSocketLocked();
        conn = std::make_shared<connection>();
        conn->event = MergeWith(ctx, lifeCtx_);
        mine = std::make_shared<pendingConnect>();
        mine->cancel = conn->event.cancel;
        connecting_ = mine;
        forceAutoReconnect_.store(false);
        expectedDisconnect_.Clear();
        isLoggedIn_.store(false);
        break;
      } else {
        other = std::shared_ptr<base::Event>(connecting_, &connecting_->done);
      }
    }
    // One connect at a time, and none during a token refresh: wait for it to end, then look again.
    if (Error err = other->Wait(ctx)) return err;
  }
  finishStoppedConnection(stale);
  reapRetired(false);
  Error err = dialAndInstall(conn);
  {
    base::WriterLock lk(socketLock_);
    if (connecting_ == mine) connecting_ = nullptr;
  }
  mine->done.Set();
  return err;
}

Error ClientCore::dialAndInstall(const std::shared_ptr<connection>& conn) {
  socket::FrameSocket::Options opts = settings_.FrameSocketOptions();
  std::string userAgent = UserAgent;
  if (MessengerConfig) {
    opts.URL = MessengerConfig->WebsocketURL;
    SetHeader(opts.HTTPHeaders, "Origin", MessengerConfig->BaseURL);
    userAgent = MessengerConfig->UserAgent;
  }
  if (!userAgent.empty()) SetHeader(opts.HTTPHeaders, "User-Agent", userAgent);
  for (const auto& [k, v] : WebSocketHeaders) SetHeader(opts.HTTPHeaders, k, v);
  opts.Header = socket::WAConnHeader;

  const Context& E = conn->event.ctx;
  conn->fs = std::make_shared<socket::FrameSocket>(conn->tasks, socketLog_, std::move(opts));
  if (Error err = conn->fs->Connect(E)) {
    conn->fs->Close(0);
    retire(conn);
    return err;
  }
  conn->connCtx = conn->fs->Context();

  HandshakeParams params;
  params.NoiseKey = store_->NoiseKey;
  params.RootKey = settings_.RootKey;
  if (GetClientPayload) {
    params.GetClientPayload = GetClientPayload;
  } else {
    params.GetClientPayload = [dev = store_]() -> Result<std::shared_ptr<WAWebProtobufsWa6::ClientPayload>> {
      ORV_TRY(auto payload, store::GetClientPayload(*dev));
      return std::make_shared<WAWebProtobufsWa6::ClientPayload>(std::move(payload));
    };
  }
  std::weak_ptr<connection> weak = conn;
  params.FrameHandler = [this, weak](const Context& c, socket::ReceivedFrame frame) {
    if (auto self = weak.lock()) handleFrame(self, c, std::move(frame));
  };
  params.DisconnectHandler = [this](const Context& c, const std::shared_ptr<socket::NoiseSocket>& ns, bool remote) {
    onDisconnect(c, ns, remote);
  };
  auto ns = DoHandshake(E, conn->fs, keys::NewKeyPair(), params);
  if (!ns.ok()) {
    conn->fs->Close(0);
    retire(conn);
    return Errorf("noise handshake failed: {}", ns.error());
  }
  conn->ns = *ns;
  Error refused;
  {
    base::WriterLock lk(socketLock_);
    // Checked where Disconnect and a lost socket look for the connection: a connection cancelled
    // or lost during the handshake is never installed, and one installed is seen by both.
    if (closed_.load()) {
      refused = base::NewError("client is closed");
    } else if (Error err = E.Err()) {
      refused = err;
    } else if (!conn->fs->IsConnected()) {
      refused = socket::ErrSocketClosed;
    } else {
      conn_ = conn;
      {
        base::MutexLock live(liveMu_);
        liveSocket_ = conn->fs;
      }
      conn->tasks.Go("handler-queue", [this, conn] { handlerQueueLoop(conn); });
      conn->tasks.Go("keepalive", [this, E = conn->event.ctx, C = conn->connCtx] { keepAliveLoop(E, C); });
      return nullptr;
    }
  }
  conn->ns->Stop(true, false);
  retire(conn);
  return refused;
}

std::shared_ptr<ClientCore::connection> ClientCore::stopSocketLocked() {
  std::shared_ptr<connection> conn = std::move(conn_);
  conn_ = nullptr;
  isLoggedIn_.store(false);
  {
    base::MutexLock live(liveMu_);
    liveSocket_ = nullptr;
  }
  if (conn) {
    conn->ns->Stop(true, false);
    clearResponseWaiters(xmlStreamEndNode());
    // Wakes WaitForConnection, which then sees the disconnect.
    socketWait_->Set();
    socketWait_ = std::make_shared<base::Event>();
  }
  return conn;
}

void ClientCore::finishStoppedConnection(const std::shared_ptr<connection>& conn) {
  if (!conn) return;
  if (conn->handlerQueueDone.WaitFor(Context::Background(), base::RealTime(), kHandlerQueueStopWait)) {
    log_->Warnf("Handler queue wait channel not closed after 5 seconds");
  }
  retire(conn);
}

void ClientCore::retire(const std::shared_ptr<connection>& conn) {
  base::MutexLock lk(retiredMu_);
  retired_.push_back(conn);
}

void ClientCore::reapRetired(bool all) {
  std::vector<std::shared_ptr<connection>> done;
  {
    base::MutexLock lk(retiredMu_);
    for (auto it = retired_.begin(); it != retired_.end();) {
      if (all || (*it)->tasks.Running() == 0) {
        done.push_back(std::move(*it));
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined here, outside every task of theirs, so no connection is ever destroyed by its own task.
  for (auto& c : done) c->tasks.Wait();
}

void ClientCore::Disconnect() {
  std::shared_ptr<connection> conn;
  {
    base::WriterLock lk(socketLock_);
    forceAutoReconnect_.store(false);
    expectedDisconnect_.Set();
    if (connecting_) connecting_->cancel();
    conn = stopSocketLocked();
  }
  finishStoppedConnection(conn);
  std::vector<std::function<void()>> hooks;
  {
    base::MutexLock lk(hooksMu_);
    hooks = disconnectHooks_;
  }
  for (const auto& hook : hooks) hook();
}

void ClientCore::ExpectDisconnect() {
  forceAutoReconnect_.store(false);
  expectedDisconnect_.Set();
}

void ClientCore::OnLogin(std::function<void()> fn) {
  base::MutexLock lk(hooksMu_);
  loginHooks_.push_back(std::move(fn));
}

void ClientCore::OnPostLogin(std::function<void(const Context&)> fn) {
  base::MutexLock lk(hooksMu_);
  postLoginHooks_.push_back(std::move(fn));
}

void ClientCore::AfterDisconnect(std::function<void()> fn) {
  base::MutexLock lk(hooksMu_);
  disconnectHooks_.push_back(std::move(fn));
}

bool ClientCore::IsConnected() const {
  std::shared_ptr<socket::FrameSocket> fs;
  {
    base::MutexLock live(liveMu_);
    fs = liveSocket_;
  }
  return fs && fs->IsConnected();
}

std::shared_ptr<socket::NoiseSocket> ClientCore::currentSocket() const {
  base::ReaderLock lk(socketLock_);
  return conn_ ? conn_->ns : nullptr;
}

bool ClientCore::WaitForConnection(std::chrono::nanoseconds timeout) {
  const base::TimePoint deadline = Time->Now() + timeout;
  for (;;) {
    std::shared_ptr<base::Event> wait;
    bool connected;
    {
      base::ReaderLock lk(socketLock_);
      wait = socketWait_;
      connected = conn_ && conn_->fs->IsConnected();
    }
    if (connected && isLoggedIn_.load()) return true;
    if (expectedDisconnect_.IsSet()) return false;
    const auto left = deadline - Time->Now();
    if (left <= base::Duration::zero()) return false;
    if (wait->WaitFor(lifeCtx_, *Time, left) && !wait->IsSet()) return false;
  }
}

void ClientCore::replaceSocketWait() {
  base::WriterLock lk(socketLock_);
  socketWait_->Set();
  socketWait_ = std::make_shared<base::Event>();
}

Error ClientCore::Logout(const Context& ctx) {
  if (MessengerConfig) return base::NewError("can't logout with Messenger credentials");
  const std::optional<JID> own = store_->ID.Load();
  if (!own) return ErrNotLoggedIn;
  infoQuery q;
  q.Namespace = "md";
  q.Type = "set";
  q.To = types::ServerJID;
  q.Content = binary::MakeNodes(Node("remove-companion-device", {{"jid", *own}, {"reason", "user_initiated"}}));
  auto resp = sendIQ(ctx, std::move(q));
  if (!resp.ok()) return Errorf("error sending logout request: {}", resp.error());
  Disconnect();
  if (Error err = store_->Delete(ctx)) return Errorf("error deleting data from store: {}", err);
  return nullptr;
}

bool ClientCore::Close(std::chrono::nanoseconds grace) {
  const base::TimePoint deadline = base::Clock::now() + grace;
  if (!closed_.exchange(true)) {
    // Cancelled first: it also ends a connect in progress, and no reconnect starts after it.
    lifeCancel_();
    Disconnect();
    background_.Close();
    pool_.Close();
  }
  const auto left = [&] { return std::max<base::Duration>(deadline - base::Clock::now(), base::Duration::zero()); };
  bool ok = background_.WaitFor(left());
  ok = pool_.WaitFor(left()) && ok;
  std::vector<std::shared_ptr<connection>> retired;
  {
    base::MutexLock lk(retiredMu_);
    retired = retired_;
  }
  for (auto& c : retired) ok = c->tasks.WaitFor(left()) && ok;
  if (ok) reapRetired(true);
  return ok;
}

// --- Sending ---

Result<std::string> ClientCore::sendNodeAndGetData(const Context& ctx, const Node& node) {
  std::shared_ptr<socket::NoiseSocket> ns = currentSocket();
  if (!ns) return ErrNotConnected;
  ORV_TRY(std::string data, binary::Marshal(node));
  if (sendLog_->Enabled(log::Level::kDebug)) sendLog_->Debugf("{}", node.XMLString());
  ORV_CHECK(ns->SendFrame(ctx, {reinterpret_cast<const uint8_t*>(data.data()), data.size()}));
  return data;
}

Error ClientCore::sendNode(const Context& ctx, const Node& node) { return sendNodeAndGetData(ctx, node).error(); }

Error ClientCore::sendNodes(const Context& ctx, std::span<const Node> nodes) {
  std::shared_ptr<socket::NoiseSocket> ns = currentSocket();
  if (!ns) return ErrNotConnected;
  std::vector<std::string> data;
  data.reserve(nodes.size());
  std::vector<socket::ByteView> views;
  views.reserve(nodes.size());
  const bool debug = sendLog_->Enabled(log::Level::kDebug);
  for (const Node& node : nodes) {
    ORV_TRY(std::string d, binary::Marshal(node));
    if (debug) sendLog_->Debugf("{}", node.XMLString());
    data.push_back(std::move(d));
    views.emplace_back(reinterpret_cast<const uint8_t*>(data.back().data()), data.back().size());
  }
  return ns->SendFrames(ctx, views);
}

// --- Receiving ---

void ClientCore::handleFrame(const std::shared_ptr<connection>& conn, const Context& ctx,
                             socket::ReceivedFrame frame) {
  // Taken as a slice behind the frame's offset: the decoded node refers into the buffer anyway,
  // so the payload is never moved to its start.
  const size_t off = frame.off;
  binary::Bytes raw(std::move(frame.buf));
  if (off > 0) raw = raw.Slice(off);
  auto unpacked = binary::Unpack(raw);
  if (!unpacked.ok()) {
    log_->Warnf("Failed to decompress frame: {}", unpacked.error());
    if (log_->Enabled(log::Level::kDebug)) log_->Debugf("Errored frame hex: {}", Hex(raw.view()));
    return;
  }
  auto node = binary::Unmarshal(*unpacked);
  if (!node.ok()) {
    log_->Warnf("Failed to decode node in frame: {}", node.error());
    if (log_->Enabled(log::Level::kDebug)) log_->Debugf("Errored frame hex: {}", Hex(unpacked->view()));
    return;
  }
  if (recvLog_->Enabled(log::Level::kDebug)) recvLog_->Debugf("{}", loggableNodeXML(*node));
  if (node->Tag == "xmlstreamend") {
    if (!expectedDisconnect_.IsSet()) log_->Warnf("Received stream end frame");
    return;
  }
  if (receiveResponse(conn->connCtx, *node)) return;
  bool handled;
  {
    base::MutexLock lk(nodeHandlersLock_);
    handled = nodeHandlers_.count(node->Tag.view()) != 0 || nodeBatchHandlers_.count(node->Tag.view()) != 0;
  }
  if (handled) {
    queueNode(conn, std::move(*node));
  } else if (node->Tag != "ack") {
    log_->Debugf("Didn't handle WhatsApp node {}", node->Tag.view());
  }
}

namespace {
// Nodes that say why a connection ends; they decide whether a reconnect follows, so they are
// handled even when they arrive as the connection closes.
bool IsFinalNode(const Node& n) { return n.Tag == "stream:error" || n.Tag == "failure"; }
// Presence and typing keep no state and are never acknowledged: behind a full handler queue they
// are stale by the time they would be handled, and a flood of them must not grow memory.
bool IsDroppableNode(const Node& n) { return n.Tag == "presence" || n.Tag == "chatstate"; }
}  // namespace

void ClientCore::queueNode(const std::shared_ptr<connection>& conn, Node node) {
  const bool final = IsFinalNode(node);
  {
    base::MutexLock lk(conn->overflowMu);
    if (conn->connCtx.Done()) {
      if (final) conn->finals.push_back(std::move(node));
      return;
    }
    // Once nodes overflow, later ones queue behind them (and behind the one the drainer carries)
    // so the overflow drains in order. Room is checked first: a refused TrySend would consume
    // the node. Only the drainer adds to the queue besides this, and it is not running here.
    const auto queueHasRoom = [&] {
      conn->overflowMu.AssertHeld();
      return conn->overflow.empty() && !conn->overflowDraining &&
             conn->handlerQueue.Size() < conn->handlerQueue.Capacity();
    };
    if (IsDroppableNode(node)) {
      // Presence and chat state are worth nothing late: behind a full queue they are dropped
      // rather than held, and the burst is over once the queue has room again, not when a
      // single slot frees up.
      if (queueHasRoom()) {
        (void)conn->handlerQueue.TrySend(std::move(node));
        if (conn->handlerQueue.Size() < kHandlerQueueSize / 2) conn->droppingUpdates = false;
      } else if (!conn->droppingUpdates) {
        conn->droppingUpdates = true;
        log_->Warnf("Handler queue is full, dropping presence and chat state updates");
      }
      return;
    }
    if (queueHasRoom()) {
      (void)conn->handlerQueue.TrySend(std::move(node));
      return;
    }
    if (!final) {
      // This runs on the frame consumer: waiting here stops the read pump. A final node never
      // waits, since it decides what follows the connection.
      Error ended = conn->connCtx.Wait(lk.Native(), conn->overflowChanged, [&] {
        conn->overflowMu.AssertHeld();
        return conn->overflow.size() < kOverflowLimit;
      });
      if (ended) return;
      if (queueHasRoom()) {
        (void)conn->handlerQueue.TrySend(std::move(node));
        return;
      }
    }
    if (conn->overflow.empty()) log_->Warnf("Handler queue is full, message ordering is no longer guaranteed");
    conn->overflow.push_back(std::move(node));
    if (conn->overflowDraining) return;
    conn->overflowDraining = true;
  }
  // One task per connection carries the overflow into the queue as room appears.
  conn->tasks.Go("handler-overflow", [conn] {
    for (;;) {
      Node next;
      {
        base::MutexLock lk(conn->overflowMu);
        if (conn->overflow.empty()) {
          conn->overflowDraining = false;
          conn->overflowChanged.notify_all();
          return;
        }
        next = std::move(conn->overflow.front());
        conn->overflow.pop_front();
        conn->overflowChanged.notify_all();
      }
      std::optional<Node> kept;
      if (IsFinalNode(next)) kept = next;
      if (conn->handlerQueue.Send(conn->connCtx, std::move(next))) {
        // The connection ended: its final nodes stay for the final handling, the rest goes.
        base::MutexLock lk(conn->overflowMu);
        if (kept) conn->finals.push_back(std::move(*kept));
        for (Node& left : conn->overflow) {
          if (IsFinalNode(left)) conn->finals.push_back(std::move(left));
        }
        conn->overflow.clear();
        conn->overflowDraining = false;
        conn->overflowChanged.notify_all();
        return;
      }
    }
  });
}

void ClientCore::runNodeHandler(const Context& ctx, const Node& node) {
  NodeHandler handler;
  {
    base::MutexLock lk(nodeHandlersLock_);
    auto it = nodeHandlers_.find(node.Tag.view());
    if (it == nodeHandlers_.end()) return;
    handler = it->second;
  }
  try {
    handler(ctx, node);
  } catch (const std::exception& e) {
    log_->Errorf("Node handler for {} crashed: {}", node.Tag.view(), e.what());
  } catch (...) {
    log_->Errorf("Node handler for {} crashed", node.Tag.view());
  }
}

bool ClientCore::batchesNodes(std::string_view tag) {
  base::MutexLock lk(nodeHandlersLock_);
  return nodeBatchHandlers_.count(tag) != 0;
}

void ClientCore::runNodeHandlers(const Context& ctx, std::span<const Node> nodes) {
  NodeBatchHandler handler;
  {
    base::MutexLock lk(nodeHandlersLock_);
    auto it = nodeBatchHandlers_.find(nodes.front().Tag.view());
    if (it != nodeBatchHandlers_.end()) handler = it->second;
  }
  if (!handler) {
    for (const Node& n : nodes) runNodeHandler(ctx, n);
    return;
  }
  try {
    handler(ctx, nodes);
  } catch (const std::exception& e) {
    log_->Errorf("Node handler for {} crashed: {}", nodes.front().Tag.view(), e.what());
  } catch (...) {
    log_->Errorf("Node handler for {} crashed", nodes.front().Tag.view());
  }
}

void ClientCore::handlerQueueLoop(std::shared_ptr<connection> conn) {
  const Context& E = conn->event.ctx;
  const Context& C = conn->connCtx;
  log_->Debugf("Starting handler queue loop");
  // Taken from the queue behind a batch without belonging to it; handled next.
  std::optional<Node> carried;
  for (;;) {
    Result<Node> next = base::NewError("unset");
    if (carried) {
      next = std::move(*carried);
      carried.reset();
    } else {
      next = conn->handlerQueue.Recv(C);
    }
    if (!next.ok()) {
      log_->Debugf("Closing handler queue loop");
      break;
    }
    if (C.Done()) {
      log_->Debugf("Closing handler queue loop before node handling");
      // The stream error that came just before the close is what says whether to reconnect.
      if (IsFinalNode(*next)) {
        base::MutexLock lk(conn->overflowMu);
        conn->finals.push_front(std::move(*next));
      }
      break;
    }
    auto nodes = std::make_shared<std::vector<Node>>();
    nodes->push_back(std::move(*next));
    if (batchesNodes(nodes->front().Tag.view())) {
      while (nodes->size() < kMaxNodeBatch) {
        std::optional<Node> more = conn->handlerQueue.TryRecv();
        if (!more) break;
        if (more->Tag != nodes->front().Tag) {
          carried = std::move(more);
          break;
        }
        nodes->push_back(std::move(*more));
      }
    }
    const Node* node = &nodes->front();
    auto done = std::make_shared<base::Event>();
    const base::TimePoint start = Time->Now();
    if (!goPool([this, E, nodes, done, start] {
          runNodeHandlers(E, *nodes);
          const auto took = Time->Now() - start;
          if (took > kSlowNodeHandling) {
            log_->Warnf("Node handling took {} for {} ({} nodes)", base::FormatDuration(took),
                        nodes->front().XMLString(), nodes->size());
          }
          done->Set();
        })) {
      break;
    }
    bool finished = false;
    for (int period = 0; period < kNodeHandlingPeriods && !finished; period++) {
      Error err = done->WaitFor(C, *Time, kNodeHandlingWarnPeriod);
      if (!err) {
        finished = true;
      } else if (err == base::ErrTimedOut) {
        log_->Warnf("Node handling is taking long for {} (started {} ago)", node->XMLString(),
                   base::FormatDuration(Time->Now() - start));
      } else {
        log_->Warnf("Closing handler queue loop in the middle of handling {}", node->XMLString());
        // A login failure or stream error in progress decides whether the close that ended the
        // connection is followed by a reconnect, so it gets to finish first (bounded).
        if (IsFinalNode(*node)) {
          (void)done->WaitFor(Context::Background(), base::RealTime(), kHandlerQueueStopWait);
        }
        goto finish;
      }
    }
    if (!finished) {
      log_->Warnf("Continuing handling of {} in background as it's taking too long", node->XMLString());
    }
  }
finish:
  if (carried && IsFinalNode(*carried)) {
    base::MutexLock lk(conn->overflowMu);
    conn->finals.push_front(std::move(*carried));
  }
  handleFinalNodes(conn);
  conn->handlerQueueDone.Set();
}

void ClientCore::handleFinalNodes(const std::shared_ptr<connection>& conn) {
  // A stream error or login failure that arrived just before the end still decides what happens
  // next (logout, replaced session), so it is handled; everything else is dropped with the
  // connection. The overflow's drainer first sets aside the final nodes it still holds; it stops
  // at once on an ended connection, so the wait is only a bound.
  {
    base::MutexLock lk(conn->overflowMu);
    conn->overflowChanged.wait_for(lk.Native(), kHandlerQueueStopWait, [&] {
      conn->overflowMu.AssertHeld();
      return !conn->overflowDraining;
    });
  }
  for (;;) {
    std::optional<Node> left;
    {
      base::MutexLock lk(conn->overflowMu);
      left = conn->handlerQueue.TryRecv();
      if (!left) {
        std::deque<Node>& from = conn->finals.empty() ? conn->overflow : conn->finals;
        if (from.empty()) break;
        left = std::move(from.front());
        from.pop_front();
        conn->overflowChanged.notify_all();
      }
      conn->finalsHandling++;
    }
    if (left->Tag == "stream:error") {
      log_->Debugf("Handling stream:error node in handler queue loop after context cancellation");
      handleStreamError(conn->event.ctx, *left);
    } else if (left->Tag == "failure") {
      handleConnectFailure(conn->event.ctx, *left);
    }
    base::MutexLock lk(conn->overflowMu);
    conn->finalsHandling--;
    conn->overflowChanged.notify_all();
  }
  // Nothing is left to take, but the other caller may still be handling what it took (bounded).
  base::MutexLock lk(conn->overflowMu);
  conn->overflowChanged.wait_for(lk.Native(), kHandlerQueueStopWait, [&] {
    conn->overflowMu.AssertHeld();
    return conn->finalsHandling == 0;
  });
}

void ClientCore::onDisconnect(const Context&, const std::shared_ptr<socket::NoiseSocket>& ns, bool remote) {
  ns->Stop(false, false);
  std::shared_ptr<connection> conn;
  {
    base::WriterLock lk(socketLock_);
    if (!conn_ || conn_->ns != ns) {
      log_->Debugf("Ignoring OnDisconnect on different socket");
      return;
    }
    conn = std::move(conn_);
    conn_ = nullptr;
    isLoggedIn_.store(false);
    {
      base::MutexLock live(liveMu_);
      liveSocket_ = nullptr;
    }
    clearResponseWaiters(xmlStreamEndNode());
    socketWait_->Set();
    socketWait_ = std::make_shared<base::Event>();
    retire(conn);
  }
  if (!expectedDisconnect_.IsSet()) {
    const bool forced = forceAutoReconnect_.exchange(false);
    if (remote || forced) {
      goBackground("reconnect", [this, conn] {
        // The service sends its reason (a stream error, a login failure) just before it closes;
        // the connection's last nodes are handled first, so a replaced or removed session is
        // known before a loss is reported and a reconnect started.
        (void)conn->tasks.WaitFor(kHandlerQueueStopWait);
        handleFinalNodes(conn);
        if (expectedDisconnect_.IsSet()) {
          log_->Debugf("OnDisconnect() called, but it was expected, so not emitting event");
          return;
        }
        log_->Debugf("Emitting Disconnected event");
        events::Disconnected lost;
        lost.Cause = conn->fs->CloseCause();
        (void)dispatchEvent(lost);
        // From the client's own context: deriving from the lost connection's would nest every
        // connection under all the earlier ones, and a caller's connect context that ends would
        // end every later connection.
        autoReconnect(BackgroundEventCtx);
      });
    }
  } else if (remote) {
    log_->Debugf("OnDisconnect() called, but it was expected, so not emitting event");
  } else {
    log_->Debugf("OnDisconnect() called after manual disconnection");
  }
}

void ClientCore::autoReconnect(const Context& parent) {
  if (!EnableAutoReconnect.load() || !store_->ID.Load()) return;
  Merged m = MergeWith(parent, lifeCtx_);
  const Context& ctx = m.ctx;
  for (;;) {
    const auto delay = std::chrono::seconds(2) * AutoReconnectErrors.load();
    log_->Debugf("Automatically reconnecting after {}", base::FormatDuration(delay));
    AutoReconnectErrors.fetch_add(1);
    Error waited = expectedDisconnect_.WaitFor(ctx, *Time, delay);
    if (!waited) {
      log_->Debugf("Cancelling automatic reconnect due to expected disconnect");
      return;
    }
    if (waited != base::ErrTimedOut) {
      log_->Debugf("Cancelling automatic reconnect due to context cancellation");
      return;
    }
    Error err = connect(parent);
    if (base::Is(err, ErrAlreadyConnected)) {
      log_->Debugf("Connect() said we're already connected after autoreconnect sleep");
      return;
    }
    if (!err) return;
    if (expectedDisconnect_.IsSet()) {
      log_->Debugf("Autoreconnect failed, but disconnect was expected, not reconnecting");
      return;
    }
    if (closed_.load()) return;
    log_->Errorf("Error reconnecting after autoreconnect sleep: {}", err);
    if (AutoReconnectHook && !AutoReconnectHook(err)) {
      log_->Debugf("AutoReconnectHook returned false, not reconnecting");
      return;
    }
  }
}

}  // namespace orvane::core
