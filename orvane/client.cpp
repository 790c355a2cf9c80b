#include "orvane/client.hpp"

#include <openssl/rand.h>
#include <strings.h>

#include <cstdio>
#include <exception>

#include "orvane/binary/codec.hpp"
#include "orvane/store/clientpayload.hpp"
#include "orvane/util/base/gofmt.hpp"

namespace orvane {

using base::Errorf;

namespace {

std::atomic<uint32_t> nextHandlerID{0};

// How long Disconnect waits for the handler-queue loop of the stopped connection.
constexpr auto kHandlerQueueStopWait = std::chrono::seconds(5);
constexpr size_t kHandlerQueueSize = 2048;
// The handler-queue watchdog: ten warnings, one per period, then the next node goes ahead.
constexpr auto kNodeHandlingWarnPeriod = std::chrono::seconds(30);
constexpr int kNodeHandlingPeriods = 10;
constexpr auto kSlowNodeHandling = std::chrono::seconds(5);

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
  if (RAND_bytes(r, sizeof r) != 1) {
    std::fputs("whatsapp client: secure random source failed\n", stderr);
    std::abort();
  }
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

// One connection: its sockets, its loops and its handler queue.
struct Client::connection {
  base::TaskGroup tasks;  // read pump, frame consumer, handler-queue loop, keepalive, overflow
  std::shared_ptr<socket::FrameSocket> fs;
  std::shared_ptr<socket::NoiseSocket> ns;
  Merged event;      // E: the connect context, ended also by Close
  Context connCtx;   // C: ends when the frame socket closes
  base::Chan<Node> handlerQueue{kHandlerQueueSize};
  base::Event handlerQueueDone;

  std::mutex overflowMu;
  std::deque<Node> overflow;     // guarded by overflowMu
  bool overflowDraining = false;  // guarded by overflowMu
};

Client::Client(std::shared_ptr<store::Device> deviceStore, log::LoggerPtr log, ServiceSettings settings)
    : Store(std::move(deviceStore)),
      Log(log ? std::move(log) : log::Noop()),
      Settings(std::move(settings)),
      recvLog_(Log->Sub("Recv")),
      sendLog_(Log->Sub("Send")),
      socketLog_(Log->Sub("Socket")),
      uniqueID_(MakeUniqueID()),
      socketWait_(std::make_shared<base::Event>()) {
  auto [life, cancel] = base::WithCancel(Context::Background());
  lifeCtx_ = life;
  lifeCancel_ = cancel;
  BackgroundEventCtx = lifeCtx_;
  paired_.store(Store && Store->ID.Load().has_value());
  nodeHandlers_ = {
      {"success", [this](const Context& c, const Node& n) { handleConnectSuccess(c, n); }},
      {"failure", [this](const Context& c, const Node& n) { handleConnectFailure(c, n); }},
      {"stream:error", [this](const Context& c, const Node& n) { handleStreamError(c, n); }},
      {"ib", [this](const Context& c, const Node& n) { handleIB(c, n); }},
      {"iq", [this](const Context& c, const Node& n) { handleIQ(c, n); }},
      {"message", [this](const Context& c, const Node& n) { handleEncryptedMessage(c, n); }},
      {"appdata", [this](const Context& c, const Node& n) { handleEncryptedMessage(c, n); }},
      {"status", [this](const Context& c, const Node& n) { handleUnencryptedMessage(c, n); }},
      {"receipt", [this](const Context& c, const Node& n) { handleReceipt(c, n); }},
  };
}

std::unique_ptr<Client> NewClient(std::shared_ptr<store::Device> deviceStore, log::LoggerPtr log) {
  return std::make_unique<Client>(std::move(deviceStore), std::move(log));
}

Client::~Client() { Close(); }

events::Time Client::LastSuccessfulConnect() const {
  return events::Time(std::chrono::duration_cast<events::Time::duration>(
      std::chrono::nanoseconds(lastSuccessfulConnect_.load())));
}

void Client::SetNodeHandler(const std::string& tag, std::function<void(const Context&, const Node&)> handler) {
  std::lock_guard lk(nodeHandlersLock_);
  nodeHandlers_[tag] = std::move(handler);
}

bool Client::goBackground(std::string name, std::function<void()> fn) {
  if (closed_.load()) return false;
  return background_.Go(std::move(name), std::move(fn));
}

bool Client::goPool(std::function<void()> fn) {
  if (closed_.load()) return false;
  return pool_.Submit(std::move(fn));
}

// --- Events ---

uint32_t Client::AddEventHandler(EventHandler handler) {
  return AddEventHandlerWithSuccessStatus([h = std::move(handler)](const events::Event& ev) {
    h(ev);
    return true;
  });
}

uint32_t Client::AddEventHandlerWithSuccessStatus(EventHandlerWithSuccessStatus handler) {
  const uint32_t id = nextHandlerID.fetch_add(1) + 1;
  std::unique_lock lk(eventHandlersLock_);
  eventHandlers_.emplace_back(id, std::move(handler));
  return id;
}

bool Client::RemoveEventHandler(uint32_t id) {
  std::unique_lock lk(eventHandlersLock_);
  for (auto it = eventHandlers_.begin(); it != eventHandlers_.end(); ++it) {
    if (it->first == id) {
      eventHandlers_.erase(it);
      return true;
    }
  }
  return false;
}

bool Client::dispatchEvent(const events::Event& ev) {
  std::shared_lock lk(eventHandlersLock_);
  for (const auto& [id, handler] : eventHandlers_) {
    try {
      if (!handler(ev)) return true;
    } catch (const std::exception& e) {
      lk.unlock();
      Log->Errorf("Event handler panicked while handling a {}: {}", ev.TypeName(), e.what());
      // Counted as a failed handler: whatever the event stands for must not be acknowledged.
      return true;
    } catch (...) {
      lk.unlock();
      Log->Errorf("Event handler panicked while handling a {}: {}", ev.TypeName(), "unknown exception");
      return true;
    }
  }
  return false;
}

void Client::dispatchEventAsync(std::shared_ptr<const events::Event> ev) {
  goPool([this, ev = std::move(ev)] { (void)dispatchEvent(*ev); });
}

// --- Lifecycle ---

Error Client::Connect() { return ConnectContext(BackgroundEventCtx); }

Error Client::ConnectContext(const Context& ctx) {
  Error err;
  {
    std::unique_lock lk(socketLock_);
    err = connectLocked(ctx);
  }
  if (err && isRetryableConnectError(err) && InitialAutoReconnect.load() && EnableAutoReconnect.load()) {
    Log->Errorf("Initial connection failed but reconnecting in background ({})", err);
    goBackground("reconnect", [this, ctx] {
      (void)dispatchEvent(events::Disconnected{});
      autoReconnect(ctx);
    });
    return nullptr;
  }
  return err;
}

bool Client::isRetryableConnectError(const Error& err) const {
  if (const auto* status = base::As<socket::ErrWithStatusCode>(err)) {
    return status->StatusCode == 408 || (status->StatusCode >= 500 && status->StatusCode <= 504);
  }
  // Every dial failure without an HTTP answer is wrapped in ErrDialFailed; a connection lost during
  // the handshake is a network failure too.
  return base::Is(err, socket::ErrDialFailed) || base::Is(err, socket::ErrSocketClosed);
}

Error Client::connectLocked(const Context& ctx) {
  static const Error errClosed = base::NewError("client is closed");
  if (closed_.load()) return errClosed;
  if (Store->Deleted.Load()) return store::ErrDeviceDeleted;
  if (conn_) {
    if (conn_->fs->IsConnected()) return ErrAlreadyConnected;
    finishStoppedConnection(stopSocketLocked());
  }
  reapRetired(false);
  forceAutoReconnect.store(false);
  expectedDisconnect.Clear();
  isLoggedIn_.store(false);

  socket::FrameSocket::Options opts = Settings.FrameSocketOptions();
  std::string userAgent = UserAgent;
  if (MessengerConfig) {
    opts.URL = MessengerConfig->WebsocketURL;
    SetHeader(opts.HTTPHeaders, "Origin", MessengerConfig->BaseURL);
    userAgent = MessengerConfig->UserAgent;
  }
  if (!userAgent.empty()) SetHeader(opts.HTTPHeaders, "User-Agent", userAgent);
  for (const auto& [k, v] : WebSocketHeaders) SetHeader(opts.HTTPHeaders, k, v);
  opts.Header = socket::WAConnHeader;

  auto conn = std::make_shared<connection>();
  conn->event = MergeWith(ctx, lifeCtx_);
  const Context& E = conn->event.ctx;
  conn->fs = std::make_shared<socket::FrameSocket>(conn->tasks, socketLog_, std::move(opts));
  if (Error err = conn->fs->Connect(E)) {
    conn->fs->Close(0);
    retire(conn);
    return err;
  }
  conn->connCtx = conn->fs->Context();

  HandshakeParams params;
  params.NoiseKey = Store->NoiseKey;
  params.RootKey = Settings.RootKey;
  if (GetClientPayload) {
    params.GetClientPayload = GetClientPayload;
  } else {
    params.GetClientPayload = [dev = Store]() -> Result<std::shared_ptr<WAWebProtobufsWa6::ClientPayload>> {
      ORV_TRY(auto payload, store::GetClientPayload(*dev));
      return std::make_shared<WAWebProtobufsWa6::ClientPayload>(std::move(payload));
    };
  }
  std::weak_ptr<connection> weak = conn;
  params.FrameHandler = [this, weak](const Context& c, socket::Bytes frame) {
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
  conn_ = conn;
  conn->tasks.Go("handler-queue", [this, conn] { handlerQueueLoop(conn); });
  conn->tasks.Go("keepalive", [this, E = conn->event.ctx, C = conn->connCtx] { keepAliveLoop(E, C); });
  return nullptr;
}

std::shared_ptr<Client::connection> Client::stopSocketLocked() {
  std::shared_ptr<connection> conn = std::move(conn_);
  conn_ = nullptr;
  isLoggedIn_.store(false);
  if (conn) {
    conn->ns->Stop(true, false);
    clearResponseWaiters(xmlStreamEndNode());
    // Wakes WaitForConnection, which then sees the disconnect.
    socketWait_->Set();
    socketWait_ = std::make_shared<base::Event>();
  }
  return conn;
}

void Client::finishStoppedConnection(const std::shared_ptr<connection>& conn) {
  if (!conn) return;
  if (conn->handlerQueueDone.WaitFor(Context::Background(), base::RealTime(), kHandlerQueueStopWait)) {
    Log->Warnf("Handler queue wait channel not closed after 5 seconds");
  }
  retire(conn);
}

void Client::retire(const std::shared_ptr<connection>& conn) {
  std::lock_guard lk(retiredMu_);
  retired_.push_back(conn);
}

void Client::reapRetired(bool all) {
  std::vector<std::shared_ptr<connection>> done;
  {
    std::lock_guard lk(retiredMu_);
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

void Client::Disconnect() {
  std::shared_ptr<connection> conn;
  {
    std::unique_lock lk(socketLock_);
    forceAutoReconnect.store(false);
    expectedDisconnect.Set();
    conn = stopSocketLocked();
  }
  finishStoppedConnection(conn);
  clearDelayedMessageRequests();
}

bool Client::IsConnected() const {
  std::shared_lock lk(socketLock_);
  return conn_ && conn_->fs->IsConnected();
}

std::shared_ptr<socket::NoiseSocket> Client::currentSocket() const {
  std::shared_lock lk(socketLock_);
  return conn_ ? conn_->ns : nullptr;
}

bool Client::WaitForConnection(std::chrono::nanoseconds timeout) {
  const base::TimePoint deadline = Time->Now() + timeout;
  for (;;) {
    std::shared_ptr<base::Event> wait;
    bool connected;
    {
      std::shared_lock lk(socketLock_);
      wait = socketWait_;
      connected = conn_ && conn_->fs->IsConnected();
    }
    if (connected && isLoggedIn_.load()) return true;
    if (expectedDisconnect.IsSet()) return false;
    const auto left = deadline - Time->Now();
    if (left <= base::Duration::zero()) return false;
    if (wait->WaitFor(lifeCtx_, *Time, left) && !wait->IsSet()) return false;
  }
}

void Client::replaceSocketWait() {
  std::unique_lock lk(socketLock_);
  socketWait_->Set();
  socketWait_ = std::make_shared<base::Event>();
}

Error Client::Logout(const Context& ctx) {
  if (MessengerConfig) return base::NewError("can't logout with Messenger credentials");
  const std::optional<JID> own = Store->ID.Load();
  if (!own) return ErrNotLoggedIn;
  infoQuery q;
  q.Namespace = "md";
  q.Type = "set";
  q.To = types::ServerJID;
  q.Content = binary::MakeNodes(Node("remove-companion-device", {{"jid", *own}, {"reason", "user_initiated"}}));
  auto resp = sendIQ(ctx, std::move(q));
  if (!resp.ok()) return Errorf("error sending logout request: {}", resp.error());
  Disconnect();
  if (Error err = Store->Delete(ctx)) return Errorf("error deleting data from store: {}", err);
  return nullptr;
}

bool Client::Close(std::chrono::nanoseconds grace) {
  const base::TimePoint deadline = base::Clock::now() + grace;
  if (!closed_.exchange(true)) {
    // Cancelled first: a connect in progress holds the socket lock that Disconnect needs.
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
    std::lock_guard lk(retiredMu_);
    retired = retired_;
  }
  for (auto& c : retired) ok = c->tasks.WaitFor(left()) && ok;
  if (ok) reapRetired(true);
  return ok;
}

// --- Sending ---

Result<std::string> Client::sendNodeAndGetData(const Context& ctx, const Node& node) {
  std::shared_ptr<socket::NoiseSocket> ns = currentSocket();
  if (!ns) return ErrNotConnected;
  ORV_TRY(std::string data, binary::Marshal(node));
  if (sendLog_->Enabled(log::Level::kDebug)) sendLog_->Debugf("{}", node.XMLString());
  ORV_CHECK(ns->SendFrame(ctx, {reinterpret_cast<const uint8_t*>(data.data()), data.size()}));
  return data;
}

Error Client::sendNode(const Context& ctx, const Node& node) { return sendNodeAndGetData(ctx, node).error(); }

// --- Receiving ---

void Client::handleFrame(const std::shared_ptr<connection>& conn, const Context& ctx, socket::Bytes frame) {
  binary::Bytes raw(std::move(frame));
  auto unpacked = binary::Unpack(raw);
  if (!unpacked.ok()) {
    Log->Warnf("Failed to decompress frame: {}", unpacked.error());
    if (Log->Enabled(log::Level::kDebug)) Log->Debugf("Errored frame hex: {}", Hex(raw.view()));
    return;
  }
  auto node = binary::Unmarshal(*unpacked);
  if (!node.ok()) {
    Log->Warnf("Failed to decode node in frame: {}", node.error());
    if (Log->Enabled(log::Level::kDebug)) Log->Debugf("Errored frame hex: {}", Hex(unpacked->view()));
    return;
  }
  if (recvLog_->Enabled(log::Level::kDebug)) recvLog_->Debugf("{}", loggableNodeXML(*node));
  if (node->Tag == "xmlstreamend") {
    if (!expectedDisconnect.IsSet()) Log->Warnf("Received stream end frame");
    return;
  }
  if (receiveResponse(conn->connCtx, *node)) return;
  bool handled;
  {
    std::lock_guard lk(nodeHandlersLock_);
    handled = nodeHandlers_.count(node->Tag.view()) != 0;
  }
  if (handled) {
    queueNode(conn, std::move(*node));
  } else if (node->Tag != "ack") {
    Log->Debugf("Didn't handle WhatsApp node {}", node->Tag.view());
  }
}

namespace {
// Nodes that say why a connection ends; they decide whether a reconnect follows, so they are
// handled even when they arrive as the connection closes.
bool IsFinalNode(const Node& n) { return n.Tag == "stream:error" || n.Tag == "failure"; }
}  // namespace

void Client::queueNode(const std::shared_ptr<connection>& conn, Node node) {
  if (conn->connCtx.Done()) {
    if (IsFinalNode(node)) {
      std::lock_guard lk(conn->overflowMu);
      conn->overflow.push_back(std::move(node));
    }
    return;
  }
  {
    std::lock_guard lk(conn->overflowMu);
    // Once nodes overflow, later ones queue behind them so the overflow drains in order.
    if (conn->overflow.empty() && conn->handlerQueue.TrySend(std::move(node))) return;
    if (conn->overflow.empty()) Log->Warnf("Handler queue is full, message ordering is no longer guaranteed");
    conn->overflow.push_back(std::move(node));
    if (conn->overflowDraining) return;
    conn->overflowDraining = true;
  }
  // One task per connection carries the overflow into the queue as room appears.
  conn->tasks.Go("handler-overflow", [conn] {
    for (;;) {
      Node next;
      {
        std::lock_guard lk(conn->overflowMu);
        if (conn->overflow.empty()) {
          conn->overflowDraining = false;
          return;
        }
        next = std::move(conn->overflow.front());
        conn->overflow.pop_front();
      }
      if (conn->handlerQueue.Send(conn->connCtx, std::move(next))) {
        std::lock_guard lk(conn->overflowMu);
        conn->overflow.clear();
        conn->overflowDraining = false;
        return;
      }
    }
  });
}

void Client::runNodeHandler(const Context& ctx, const Node& node) {
  std::function<void(const Context&, const Node&)> handler;
  {
    std::lock_guard lk(nodeHandlersLock_);
    auto it = nodeHandlers_.find(node.Tag.view());
    if (it == nodeHandlers_.end()) return;
    handler = it->second;
  }
  try {
    handler(ctx, node);
  } catch (const std::exception& e) {
    Log->Errorf("Node handler for {} crashed: {}", node.Tag.view(), e.what());
  } catch (...) {
    Log->Errorf("Node handler for {} crashed", node.Tag.view());
  }
}

void Client::handlerQueueLoop(std::shared_ptr<connection> conn) {
  const Context& E = conn->event.ctx;
  const Context& C = conn->connCtx;
  Log->Debugf("Starting handler queue loop");
  for (;;) {
    auto next = conn->handlerQueue.Recv(C);
    if (!next.ok()) {
      Log->Debugf("Closing handler queue loop");
      break;
    }
    if (C.Done()) {
      Log->Debugf("Closing handler queue loop before node handling");
      // The stream error that came just before the close is what says whether to reconnect.
      if (IsFinalNode(*next)) {
        std::lock_guard lk(conn->overflowMu);
        conn->overflow.push_front(std::move(*next));
      }
      break;
    }
    auto node = std::make_shared<const Node>(std::move(*next));
    auto done = std::make_shared<base::Event>();
    const base::TimePoint start = Time->Now();
    if (!goPool([this, E, node, done, start] {
          runNodeHandler(E, *node);
          const auto took = Time->Now() - start;
          if (took > kSlowNodeHandling) {
            Log->Warnf("Node handling took {} for {}", base::FormatDuration(took), node->XMLString());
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
        Log->Warnf("Node handling is taking long for {} (started {} ago)", node->XMLString(),
                   base::FormatDuration(Time->Now() - start));
      } else {
        Log->Warnf("Closing handler queue loop in the middle of handling {}", node->XMLString());
        // A login failure or stream error in progress decides whether the close that ended the
        // connection is followed by a reconnect, so it gets to finish first (bounded).
        if (IsFinalNode(*node)) {
          (void)done->WaitFor(Context::Background(), base::RealTime(), kHandlerQueueStopWait);
        }
        goto finish;
      }
    }
    if (!finished) {
      Log->Warnf("Continuing handling of {} in background as it's taking too long", node->XMLString());
    }
  }
finish:
  handleFinalNodes(conn);
  conn->handlerQueueDone.Set();
}

void Client::handleFinalNodes(const std::shared_ptr<connection>& conn) {
  // A stream error or login failure that arrived just before the end still decides what happens
  // next (logout, replaced session), so it is handled; everything else is dropped with the
  // connection.
  for (;;) {
    std::optional<Node> left = conn->handlerQueue.TryRecv();
    if (!left) {
      std::lock_guard lk(conn->overflowMu);
      if (conn->overflow.empty()) break;
      left = std::move(conn->overflow.front());
      conn->overflow.pop_front();
    }
    if (left->Tag == "stream:error") {
      Log->Debugf("Handling stream:error node in handler queue loop after context cancellation");
      handleStreamError(conn->event.ctx, *left);
    } else if (left->Tag == "failure") {
      handleConnectFailure(conn->event.ctx, *left);
    }
  }
}

void Client::onDisconnect(const Context& ctx, const std::shared_ptr<socket::NoiseSocket>& ns, bool remote) {
  ns->Stop(false, false);
  std::shared_ptr<connection> conn;
  {
    std::unique_lock lk(socketLock_);
    if (!conn_ || conn_->ns != ns) {
      Log->Debugf("Ignoring OnDisconnect on different socket");
      return;
    }
    conn = std::move(conn_);
    conn_ = nullptr;
    isLoggedIn_.store(false);
    clearResponseWaiters(xmlStreamEndNode());
    socketWait_->Set();
    socketWait_ = std::make_shared<base::Event>();
    retire(conn);
  }
  if (!expectedDisconnect.IsSet()) {
    const bool forced = forceAutoReconnect.exchange(false);
    if (remote || forced) {
      goBackground("reconnect", [this, ctx, conn] {
        // The service sends its reason (a stream error, a login failure) just before it closes;
        // the connection's last nodes are handled first, so a replaced or removed session is
        // known before a loss is reported and a reconnect started.
        (void)conn->tasks.WaitFor(kHandlerQueueStopWait);
        handleFinalNodes(conn);
        if (expectedDisconnect.IsSet()) {
          Log->Debugf("OnDisconnect() called, but it was expected, so not emitting event");
          return;
        }
        Log->Debugf("Emitting Disconnected event");
        (void)dispatchEvent(events::Disconnected{});
        autoReconnect(ctx);
      });
    }
  } else if (remote) {
    Log->Debugf("OnDisconnect() called, but it was expected, so not emitting event");
  } else {
    Log->Debugf("OnDisconnect() called after manual disconnection");
  }
}

void Client::autoReconnect(const Context& parent) {
  if (!EnableAutoReconnect.load() || !Store->ID.Load()) return;
  Merged m = MergeWith(parent, lifeCtx_);
  const Context& ctx = m.ctx;
  for (;;) {
    const auto delay = std::chrono::seconds(2) * AutoReconnectErrors.load();
    Log->Debugf("Automatically reconnecting after {}", base::FormatDuration(delay));
    AutoReconnectErrors.fetch_add(1);
    Error waited = expectedDisconnect.WaitFor(ctx, *Time, delay);
    if (!waited) {
      Log->Debugf("Cancelling automatic reconnect due to expected disconnect");
      return;
    }
    if (waited != base::ErrTimedOut) {
      Log->Debugf("Cancelling automatic reconnect due to context cancellation");
      return;
    }
    Error err;
    {
      std::unique_lock lk(socketLock_);
      err = connectLocked(parent);
    }
    if (base::Is(err, ErrAlreadyConnected)) {
      Log->Debugf("Connect() said we're already connected after autoreconnect sleep");
      return;
    }
    if (!err) return;
    if (expectedDisconnect.IsSet()) {
      Log->Debugf("Autoreconnect failed, but disconnect was expected, not reconnecting");
      return;
    }
    if (closed_.load()) return;
    Log->Errorf("Error reconnecting after autoreconnect sleep: {}", err);
    if (AutoReconnectHook && !AutoReconnectHook(err)) {
      Log->Debugf("AutoReconnectHook returned false, not reconnecting");
      return;
    }
  }
}

}  // namespace orvane
