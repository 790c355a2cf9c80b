// Info queries ("iq" requests) and the slots their answers arrive in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <string>

#include "orvane/binary/node.hpp"
#include "orvane/types/jid.hpp"
#include "orvane/util/base/context.hpp"
#include "orvane/util/base/mutex.hpp"
#include "orvane/util/base/result.hpp"
#include "orvane/util/base/timesource.hpp"

namespace orvane::core {

using base::Context;
using base::Error;
using base::Result;
using binary::Node;
using types::JID;

// One info query.
struct infoQuery {
  std::string Namespace;
  std::string Type;  // "get" or "set"
  JID To;
  JID Target;
  std::string ID;  // generated when empty
  std::string SMaxID;
  binary::Value Content;
  std::chrono::nanoseconds Timeout{0};  // 0: defaultRequestTimeout
  bool NoRetry = false;
};

inline constexpr std::chrono::seconds defaultRequestTimeout{75};

// The node that every waiter gets when its connection ends.
const Node& xmlStreamEndNode();

// A request's answer slot: room for one node; closed when the connection ended with it full.
class responseWaiter {
 public:
  // Puts n unless the slot is full or closed; false when it did not.
  bool Put(Node n) ORV_EXCLUDES(mu_);
  void Close() ORV_EXCLUDES(mu_);
  // The node, nullopt once closed and empty; ErrTimedOut after d on ts; ctx's error when it ends.
  Result<std::optional<Node>> Wait(const Context& ctx, base::TimeSource& ts, std::chrono::nanoseconds d)
      ORV_EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  std::condition_variable cv_;
  std::optional<Node> node_ ORV_GUARDED_BY(mu_);
  bool closed_ ORV_GUARDED_BY(mu_) = false;
};
using waiterPtr = std::shared_ptr<responseWaiter>;

// A sent request: its answer slot and the encoded stanza (for a resend after a reconnect).
struct AsyncIQ {
  waiterPtr waiter;
  std::string data;
};

// Whether a stream end says the login itself is refused (401, replaced, removed), so that a
// request is not sent again after the reconnect.
bool isAuthErrorDisconnect(const Node& node);
// The IQError of an answer of type "error".
Error parseIQError(const Node& node);

}  // namespace orvane::core
