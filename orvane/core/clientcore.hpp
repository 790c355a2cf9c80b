// ClientCore: the connection and the dispatch, the core every component of the client is built on.
//
// It owns at most one connection at a time. Each connection has its own frame socket, noise
// socket, handler queue and loops (read pump, frame consumer, handler-queue loop, keepalive),
// all started on the connection's own task group and ended with the connection context; node
// handlers and background work (event dispatch, sends, reconnects) run on the core's worker pool
// and background task group. Disconnect waits (bounded) for the connection's loops and nothing
// else; Close ends everything.
//
// Threads: every public method is safe from any thread, including the core's own handlers and
// event handlers (Disconnect from a handler never joins the thread it runs on).
//
// Locks, taken in this order when nested: socketLock_ (the connection; never held across the dial
// or the handshake), then responseWaitersLock_, retiredMu_ or liveMu_. eventHandlersLock_
// and nodeHandlersLock_ are never held while another is taken, and none is held while a handler
// runs, except that a dispatch holds eventHandlersLock_ (shared) while it calls the handlers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvane/core/core.hpp"
#include "orvane/core/errors.hpp"
#include "orvane/core/handshake.hpp"
#include "orvane/socket/noisesocket.hpp"
#include "orvane/util/base/mutex.hpp"
#include "orvane/util/base/pool.hpp"
#include "orvane/util/base/tasks.hpp"

namespace orvane::core {

inline constexpr std::chrono::seconds KeepAliveIntervalMin{20};
inline constexpr std::chrono::seconds KeepAliveIntervalMax{30};
inline constexpr std::chrono::seconds KeepAliveResponseDeadline{10};
inline constexpr std::chrono::seconds KeepAliveMaxFailTime{180};

struct MessengerConfig {
  std::string UserAgent;
  std::string BaseURL;
  std::string WebsocketURL;
};

// The node's XML for logs, with the media connection's upload credential masked.
std::string loggableNodeXML(const Node& node);

class ClientCore final : public Core {
 public:
  // Uses a logger that discards everything when log is null.
  ClientCore(std::shared_ptr<store::Device> deviceStore, log::LoggerPtr log, ServiceSettings settings = {});
  // Close().
  ~ClientCore() override;
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;

  // --- Settings: plain fields with fixed defaults, set before the first Connect (atomics may
  //     change at any time). ---
  std::atomic<bool> EnableAutoReconnect{true};
  std::atomic<bool> InitialAutoReconnect{false};
  std::atomic<bool> DisableLoginAutoReconnect{false};
  std::atomic<int> AutoReconnectErrors{0};
  std::function<bool(const Error&)> AutoReconnectHook;
  std::string UserAgent;
  socket::Headers WebSocketHeaders;
  std::optional<core::MessengerConfig> MessengerConfig;
  std::function<Error(const Context&)> RefreshCAT;
  std::function<Result<std::shared_ptr<WAWebProtobufsWa6::ClientPayload>>()> GetClientPayload;
  Context BackgroundEventCtx;
  base::TimeSource* Time = &base::RealTime();

  // --- Lifecycle ---
  Error Connect();
  Error ConnectContext(const Context& ctx);
  void Disconnect() override;
  bool IsConnected() const override;
  bool IsLoggedIn() const override { return isLoggedIn_.load(); }
  // Until the client is connected and logged in (true), a wanted disconnect, or the timeout.
  bool WaitForConnection(std::chrono::nanoseconds timeout);
  Error Logout(const Context& ctx);
  // Disconnects, stops reconnecting and background work, and joins the core's threads, waiting
  // at most `grace` for handlers that are still running. Returns false when some did not end in
  // time (they keep running; the process should then exit without destroying the client).
  bool Close(std::chrono::nanoseconds grace = std::chrono::seconds(5));
  // Point in time of the last "success".
  events::Time LastSuccessfulConnect() const;
  bool IsPaired() const { return paired_.load(); }
  std::chrono::nanoseconds ServerTimeOffset() const override {
    return std::chrono::nanoseconds(serverTimeOffset_.load());
  }
  Error SetPassive(const Context& ctx, bool passive);

  // --- Core ---
  store::Device& Store() override { return *store_; }
  const log::LoggerPtr& Log() override { return log_; }
  base::TimeSource& Clock() override { return *Time; }
  const Context& BackgroundContext() override { return BackgroundEventCtx; }
  const ServiceSettings& Service() override { return settings_; }
  const std::string& GetUserAgent() override { return UserAgent; }
  bool HasMessengerConfig() override { return MessengerConfig.has_value(); }

  Error sendNode(const Context& ctx, const Node& node) override;
  Result<std::string> sendNodeAndGetData(const Context& ctx, const Node& node) override;
  Error sendNodes(const Context& ctx, std::span<const Node> nodes) override;
  std::string generateRequestID() override;
  Result<Node> sendIQ(const Context& ctx, infoQuery query) override;
  Result<AsyncIQ> sendIQAsyncAndGetData(const Context& ctx, infoQuery query) override;
  waiterPtr waitResponse(const std::string& id) override;
  void cancelResponse(const std::string& id, const waiterPtr& waiter) override;
  Result<Node> retryFrame(const Context& ctx, const std::string& reqType, const std::string& id,
                          const std::string& data, const Node& origResp, std::chrono::nanoseconds timeout) override;

  void SetNodeHandler(const std::string& tag, NodeHandler handler) override;
  void SetNodeBatchHandler(const std::string& tag, NodeBatchHandler handler) override;
  uint32_t AddEventHandler(EventHandler handler) override;
  uint32_t AddEventHandlerWithSuccessStatus(EventHandlerWithSuccessStatus handler);
  bool RemoveEventHandler(uint32_t id) override;
  bool dispatchEvent(const events::Event& ev) override;
  void dispatchEventAsync(std::shared_ptr<const events::Event> ev) override;

  bool goBackground(std::string name, std::function<void()> fn) override;
  bool goPool(std::function<void()> fn) override;

  void OnLogin(std::function<void()> fn) override;
  void OnPostLogin(std::function<void(const Context&)> fn) override;
  void AfterDisconnect(std::function<void()> fn) override;

  void SetPaired(bool paired) override { paired_.store(paired); }
  void SetServerTimeOffset(std::chrono::nanoseconds offset) override { serverTimeOffset_.store(offset.count()); }
  void ExpectDisconnect() override;
  base::Event& ExpectedDisconnect() override { return expectedDisconnect_; }
  void sendUnifiedSession() override;

  // --- Connection events (connectionevents.cpp): the node handlers of "success", "failure",
  //     "stream:error" and "ib" ---
  void handleConnectSuccess(const Context& ctx, const Node& node);
  void handleConnectFailure(const Context& ctx, const Node& node);
  void handleStreamError(const Context& ctx, const Node& node);
  void handleIB(const Context& ctx, const Node& node);

  // --- Keepalive (keepalive.cpp) ---
  struct KeepAliveResult {
    bool ok = false;
    bool cont = true;
  };
  KeepAliveResult sendKeepAlive(const Context& connCtx);

 private:
  struct connection;

  struct pendingConnect {
    base::CancelFunc cancel;  // ends the connect's context; constant once published
    base::Event done;
  };

  // Dials and logs in without holding socketLock_, which is taken only to claim the connect and
  // to install the finished connection.
  Error connect(const Context& ctx) ORV_EXCLUDES(socketLock_);
  Error dialAndInstall(const std::shared_ptr<connection>& conn) ORV_EXCLUDES(socketLock_);
  // Stops the current socket and hands back its connection for joining.
  std::shared_ptr<connection> stopSocketLocked() ORV_REQUIRES(socketLock_);
  void finishStoppedConnection(const std::shared_ptr<connection>& conn);
  // Keeps a stopped connection until its tasks are joined; reapRetired joins the finished ones
  // (all of them with all = true), always from outside their own tasks.
  void retire(const std::shared_ptr<connection>& conn) ORV_EXCLUDES(retiredMu_);
  void reapRetired(bool all) ORV_EXCLUDES(retiredMu_);
  void handleFrame(const std::shared_ptr<connection>& conn, const Context& ctx, socket::ReceivedFrame frame);
  void queueNode(const std::shared_ptr<connection>& conn, Node node);
  void handlerQueueLoop(std::shared_ptr<connection> conn);
  // Handles the stream errors and login failures left in a finished connection's queue.
  void handleFinalNodes(const std::shared_ptr<connection>& conn);
  void runNodeHandler(const Context& ctx, const Node& node) ORV_EXCLUDES(nodeHandlersLock_);
  void runNodeHandlers(const Context& ctx, std::span<const Node> nodes) ORV_EXCLUDES(nodeHandlersLock_);
  bool batchesNodes(std::string_view tag) ORV_EXCLUDES(nodeHandlersLock_);
  void onDisconnect(const Context& ctx, const std::shared_ptr<socket::NoiseSocket>& ns, bool remote);
  void autoReconnect(const Context& ctx);
  // E: the connect context; C: the connection context.
  void keepAliveLoop(const Context& E, const Context& C);
  void replaceSocketWait() ORV_EXCLUDES(socketLock_);
  std::shared_ptr<socket::NoiseSocket> currentSocket() const ORV_EXCLUDES(socketLock_);
  bool isRetryableConnectError(const Error& err) const;
  bool receiveResponse(const Context& connCtx, const Node& node) ORV_EXCLUDES(responseWaitersLock_);
  void clearResponseWaiters(const Node& node) ORV_EXCLUDES(responseWaitersLock_);
  void handleConnectFailureReason(const Context& ctx, const Node& node, events::ConnectFailureReason reason);
  // Refreshes the access token after the service refused it; a failure ends reconnecting.
  void refreshTokenBeforeReconnect(const Context& ctx) ORV_EXCLUDES(socketLock_);

  // Constant after construction.
  const std::shared_ptr<store::Device> store_;
  const log::LoggerPtr log_;
  const ServiceSettings settings_;
  const log::LoggerPtr recvLog_;
  const log::LoggerPtr sendLog_;
  const log::LoggerPtr socketLog_;
  const std::string uniqueID_;
  Context lifeCtx_;  // constant after construction; ends at Close: stops reconnect loops and background work
  base::CancelFunc lifeCancel_;  // constant after construction

  std::atomic<uint64_t> idCounter_{0};
  std::atomic<int64_t> serverTimeOffset_{0};
  std::atomic<int64_t> lastSuccessfulConnect_{0};  // system_clock nanoseconds since 1970
  std::atomic<bool> isLoggedIn_{false};
  std::atomic<bool> paired_{false};
  std::atomic<bool> closed_{false};
  // Set when the coming close is wanted; suppresses the Disconnected event and reconnects.
  base::Event expectedDisconnect_;
  std::atomic<bool> forceAutoReconnect_{false};

  mutable base::SharedMutex socketLock_;
  std::shared_ptr<connection> conn_ ORV_GUARDED_BY(socketLock_);
  // The connect in progress, if any: a second connect waits for it, Disconnect cancels it.
  std::shared_ptr<pendingConnect> connecting_ ORV_GUARDED_BY(socketLock_);
  // The token refresh in progress, set when it ends: connects wait for it (the old token would
  // be refused the same way), nothing else does.
  std::shared_ptr<base::Event> tokenRefresh_ ORV_GUARDED_BY(socketLock_);
  // Set and replaced per login and per lost connection; WaitForConnection sleeps on it.
  std::shared_ptr<base::Event> socketWait_ ORV_GUARDED_BY(socketLock_);

  // The installed connection's frame socket, so IsConnected never waits behind socketLock_.
  mutable base::Mutex liveMu_;
  std::shared_ptr<socket::FrameSocket> liveSocket_ ORV_GUARDED_BY(liveMu_);

  mutable base::SharedMutex eventHandlersLock_;
  std::vector<std::pair<uint32_t, EventHandlerWithSuccessStatus>> eventHandlers_ ORV_GUARDED_BY(eventHandlersLock_);

  base::Mutex responseWaitersLock_;
  std::unordered_map<std::string, waiterPtr> responseWaiters_ ORV_GUARDED_BY(responseWaitersLock_);

  base::Mutex nodeHandlersLock_;
  std::map<std::string, NodeHandler, std::less<>> nodeHandlers_ ORV_GUARDED_BY(nodeHandlersLock_);
  std::map<std::string, NodeBatchHandler, std::less<>> nodeBatchHandlers_ ORV_GUARDED_BY(nodeHandlersLock_);

  base::Mutex hooksMu_;
  std::vector<std::function<void()>> loginHooks_ ORV_GUARDED_BY(hooksMu_);
  std::vector<std::function<void(const Context&)>> postLoginHooks_ ORV_GUARDED_BY(hooksMu_);
  std::vector<std::function<void()>> disconnectHooks_ ORV_GUARDED_BY(hooksMu_);

  // Connections stopped while some of their loops were still running; joined by Close.
  base::Mutex retiredMu_;
  std::vector<std::shared_ptr<connection>> retired_ ORV_GUARDED_BY(retiredMu_);

  base::WorkerPool pool_{"client-pool", 16};
  base::TaskGroup background_;
};

}  // namespace orvane::core
