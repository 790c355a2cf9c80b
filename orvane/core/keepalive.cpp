// The keepalive loop of each connection and the "unified_session" telemetry node.
#include <random>

#include "orvane/core/clientcore.hpp"

namespace orvane::core {

void ClientCore::keepAliveLoop(const Context& E, const Context& C) {
  std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> interval(
      std::chrono::milliseconds(KeepAliveIntervalMin).count(),
      std::chrono::milliseconds(KeepAliveIntervalMax).count() - 1);
  int errorCount = 0;
  base::TimePoint lastSuccess = Time->Now();
  events::Time lastSuccessWall = Time->SystemNow();
  for (;;) {
    if (Time->Sleep(C, std::chrono::milliseconds(interval(rng)))) return;
    const KeepAliveResult r = sendKeepAlive(C);
    if (!r.cont) return;
    if (r.ok) {
      if (errorCount > 0) {
        errorCount = 0;
        dispatchEventAsync(std::make_shared<events::KeepAliveRestored>());
      }
      lastSuccess = Time->Now();
      lastSuccessWall = Time->SystemNow();
      continue;
    }
    errorCount++;
    auto timeout = std::make_shared<events::KeepAliveTimeout>();
    timeout->ErrorCount = errorCount;
    timeout->LastSuccess = lastSuccessWall;
    dispatchEventAsync(std::move(timeout));
    if (EnableAutoReconnect.load() && Time->Now() - lastSuccess > KeepAliveMaxFailTime) {
      log_->Debugf("Forcing reconnect due to keepalive failure");
      Disconnect();
      forceAutoReconnect_.store(false);
      expectedDisconnect_.Clear();
      goBackground("reconnect", [this] { autoReconnect(BackgroundEventCtx); });
    }
  }
}

ClientCore::KeepAliveResult ClientCore::sendKeepAlive(const Context& connCtx) {
  infoQuery q;
  q.Namespace = "w:p";
  q.Type = "get";
  q.To = types::ServerJID;
  q.NoRetry = true;
  auto sent = sendIQAsyncAndGetData(connCtx, std::move(q));
  if (connCtx.Done()) return {false, false};
  if (!sent.ok()) {
    log_->Warnf("Failed to send keepalive: {}", sent.error());
    return {false, true};
  }
  auto got = sent->waiter->Wait(connCtx, *Time, KeepAliveResponseDeadline);
  if (got.ok()) return {true, true};
  if (got.error() == base::ErrTimedOut) {
    log_->Warnf("Keepalive timed out");
    return {false, true};
  }
  return {false, false};
}

void ClientCore::sendUnifiedSession() {
  constexpr int64_t kWeekMs = 7LL * 24 * 3600 * 1000;
  constexpr int64_t kUnifiedOffsetMs = 3LL * 24 * 3600 * 1000;
  const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            (Time->SystemNow() + ServerTimeOffset()).time_since_epoch())
                            .count();
  const int64_t id = ((nowMs + kUnifiedOffsetMs) % kWeekMs + kWeekMs) % kWeekMs;
  Node node("ib", binary::AttrMap{},
            binary::MakeNodes(Node("unified_session", {{"id", std::to_string(id)}})));
  if (Error err = sendNode(BackgroundEventCtx, node)) {
    log_->Debugf("Failed to send unified_session telemetry: {}", err);
  }
}

}  // namespace orvane::core
