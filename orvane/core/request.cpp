// Info queries: identifiers, response waiters, sending and waiting, one retry across a reconnect.
#include "orvane/core/request.hpp"

#include "orvane/binary/attrs.hpp"
#include "orvane/core/clientcore.hpp"

namespace orvane::core {

using base::Errorf;

namespace {

bool IsStreamEnd(const Node& n) { return n.Tag == "xmlstreamend" || n.Tag == "stream:error"; }

Result<std::optional<Node>> waitAnswer(const Context& ctx, responseWaiter& w, base::TimeSource& ts,
                                       std::chrono::nanoseconds d) {
  auto got = w.Wait(ctx, ts, d);
  if (!got.ok() && got.error() == base::ErrTimedOut) return ErrIQTimedOut;
  return got;
}

}  // namespace

bool responseWaiter::Put(Node n) {
  base::MutexLock lk(mu_);
  if (closed_ || node_) return false;
  node_ = std::move(n);
  cv_.notify_all();
  return true;
}

void responseWaiter::Close() {
  base::MutexLock lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

Result<std::optional<Node>> responseWaiter::Wait(const Context& ctx, base::TimeSource& ts,
                                                 std::chrono::nanoseconds d) {
  base::MutexLock lk(mu_);
  if (Error e = ts.WaitFor(
          ctx, lk.Native(), cv_,
          [this] {
            mu_.AssertHeld();
            return node_.has_value() || closed_;
          },
          d)) {
    return e;
  }
  if (!node_) return std::optional<Node>();
  std::optional<Node> out = std::move(node_);
  node_.reset();
  return out;
}

std::string ClientCore::generateRequestID() { return uniqueID_ + std::to_string(idCounter_.fetch_add(1) + 1); }

waiterPtr ClientCore::waitResponse(const std::string& id) {
  auto w = std::make_shared<responseWaiter>();
  base::MutexLock lk(responseWaitersLock_);
  responseWaiters_[id] = w;
  return w;
}

void ClientCore::cancelResponse(const std::string& id, const waiterPtr& ch) {
  ch->Close();
  base::MutexLock lk(responseWaitersLock_);
  auto it = responseWaiters_.find(id);
  if (it != responseWaiters_.end() && it->second == ch) responseWaiters_.erase(it);
}

bool ClientCore::receiveResponse(const Context&, const Node& node) {
  if (node.Tag != "iq" && node.Tag != "ack") return false;
  const binary::Value* idv = node.Attrs.Find("id");
  const binary::Text* id = idv ? idv->Get<binary::Text>() : nullptr;
  if (!id) return false;
  waiterPtr w;
  {
    base::MutexLock lk(responseWaitersLock_);
    auto it = responseWaiters_.find(std::string(id->view()));
    if (it == responseWaiters_.end()) return false;
    w = std::move(it->second);
    responseWaiters_.erase(it);
  }
  // The slot holds one node and each waiter gets one answer, so this never has to wait.
  (void)w->Put(node);
  return true;
}

void ClientCore::clearResponseWaiters(const Node& node) {
  base::MutexLock lk(responseWaitersLock_);
  for (auto& [id, w] : responseWaiters_) {
    // A slot that already holds its answer is closed instead; the answer is still read first.
    if (!w->Put(node)) w->Close();
  }
  responseWaiters_.clear();
}

Result<AsyncIQ> ClientCore::sendIQAsyncAndGetData(const Context& ctx, infoQuery query) {
  if (query.ID.empty()) query.ID = generateRequestID();
  waiterPtr waiter = waitResponse(query.ID);
  binary::AttrMap attrs{{"id", query.ID}, {"xmlns", query.Namespace}, {"type", query.Type}};
  if (!query.SMaxID.empty()) attrs.Set("smax_id", query.SMaxID);
  if (!query.To.IsEmpty()) attrs.Set("to", query.To);
  if (!query.Target.IsEmpty()) attrs.Set("target", query.Target);
  auto data = sendNodeAndGetData(ctx, Node("iq", std::move(attrs), std::move(query.Content)));
  if (!data.ok()) {
    cancelResponse(query.ID, waiter);
    return data.error();
  }
  return AsyncIQ{std::move(waiter), std::move(*data)};
}

Result<Node> ClientCore::sendIQ(const Context& ctx, infoQuery query) {
  if (query.Timeout.count() == 0) query.Timeout = defaultRequestTimeout;
  const std::string kind = "info query";
  const bool noRetry = query.NoRetry;
  const auto timeout = query.Timeout;
  if (query.ID.empty()) query.ID = generateRequestID();
  const std::string id = query.ID;
  ORV_TRY(AsyncIQ sent, sendIQAsyncAndGetData(ctx, std::move(query)));
  ORV_TRY(std::optional<Node> got, waitAnswer(ctx, *sent.waiter, *Time, timeout));
  if (!got) got = xmlStreamEndNode();
  Node resp = std::move(*got);
  if (IsStreamEnd(resp)) {
    if (noRetry) return base::MakeError<DisconnectedError>(kind, resp);
    ORV_TRY(Node retried, retryFrame(ctx, kind, id, sent.data, resp, timeout));
    resp = std::move(retried);
  }
  const binary::Value* typev = resp.Attrs.Find("type");
  const binary::Text* type = typev ? typev->Get<binary::Text>() : nullptr;
  if (resp.Tag == "iq" && type && *type == "result") return resp;
  if (resp.Tag == "iq" && type && *type == "error") return parseIQError(resp);
  auto err = std::make_shared<IQError>();
  err->RawNode = std::make_shared<const Node>(resp);
  return Error(std::move(err));
}

Result<Node> ClientCore::retryFrame(const Context& ctx, const std::string& reqType, const std::string& id,
                                const std::string& data, const Node& origResp, std::chrono::nanoseconds timeout) {
  if (isAuthErrorDisconnect(origResp)) {
    log_->Debugf("{} ({}) was interrupted by websocket disconnection ({}), not retrying as it looks like an auth error",
                id, reqType, origResp.XMLString());
    return base::MakeError<DisconnectedError>(reqType, origResp);
  }
  log_->Debugf("{} ({}) was interrupted by websocket disconnection ({}), waiting for reconnect to retry...", id,
              reqType, origResp.XMLString());
  if (!WaitForConnection(std::chrono::seconds(5))) {
    log_->Debugf("Websocket didn't reconnect within 5 seconds of failed {} ({})", reqType, id);
    return base::MakeError<DisconnectedError>(reqType, origResp);
  }
  std::shared_ptr<socket::NoiseSocket> ns = currentSocket();
  if (!ns) return ErrNotConnected;
  waiterPtr waiter = waitResponse(id);
  if (Error err = ns->SendFrame(ctx, {reinterpret_cast<const uint8_t*>(data.data()), data.size()})) {
    cancelResponse(id, waiter);
    return err;
  }
  // No limit when the caller gave none.
  const auto wait = timeout.count() > 0 ? timeout : std::chrono::nanoseconds(std::chrono::hours(24 * 365));
  ORV_TRY(std::optional<Node> got, waitAnswer(ctx, *waiter, *Time, wait));
  if (!got) got = xmlStreamEndNode();
  if (!IsStreamEnd(*got)) return std::move(*got);
  log_->Debugf("Retrying {} {} was interrupted by websocket disconnection ({}), not retrying anymore", reqType, id,
              got->XMLString());
  return base::MakeError<DisconnectedError>(fmt::format("{} (retry)", reqType), *got);
}

bool isAuthErrorDisconnect(const Node& node) {
  if (node.Tag != "stream:error") return false;
  auto ag = node.AttrGetter();
  if (ag.OptionalString("code") == "401") return true;
  const std::string conflict = node.GetChildByTag("conflict").AttrGetter().OptionalString("type");
  return conflict == "replaced" || conflict == "device_removed";
}

Error parseIQError(const Node& node) {
  auto err = std::make_shared<IQError>();
  err->RawNode = std::make_shared<const Node>(node);
  auto [child, ok] = node.GetOptionalChildByTag("error");
  if (ok) {
    err->ErrorNode = std::make_shared<const Node>(child);
    auto ag = child.AttrGetter();
    err->Code = static_cast<int>(ag.OptionalInt("code"));
    err->Text = ag.OptionalString("text");
  }
  return Error(std::move(err));
}

}  // namespace orvane::core
