// The client core as its components see it: the one way a feature component (pairing, pre-keys,
// directory, groups, messaging, media) reaches the connection, the dispatch, the background work
// and the device, and nothing else of the core's state. ClientCore (clientcore.hpp) implements
// it; a component test may implement it with a small fake.
//
// Threads: every call is safe from any thread, including node handlers and event handlers.
// Components register their node handlers and hooks while they are built, before the first
// Connect.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "orvane/binary/node.hpp"
#include "orvane/core/request.hpp"
#include "orvane/core/settings.hpp"
#include "orvane/store/device.hpp"
#include "orvane/types/events/events.hpp"
#include "orvane/util/base/context.hpp"
#include "orvane/util/base/event.hpp"
#include "orvane/util/base/timesource.hpp"
#include "orvane/util/log/log.hpp"

namespace orvane::core {

using EventHandler = std::function<void(const events::Event&)>;
// Returns whether the event was handled; false stops the dispatch and withholds acknowledgements.
using EventHandlerWithSuccessStatus = std::function<bool(const events::Event&)>;
// Runs on the worker pool, one node at a time per connection, in arrival order.
using NodeHandler = std::function<void(const Context&, const Node&)>;
// Takes consecutive nodes of one tag, in arrival order.
using NodeBatchHandler = std::function<void(const Context&, std::span<const Node>)>;

class Core {
 public:
  virtual ~Core() = default;

  // --- The device, the log, the clock and the settings ---
  // Constant after construction, or (clock, contexts, user agent) set before the first Connect.

  // The device store; it outlives the client.
  virtual store::Device& Store() = 0;
  virtual const log::LoggerPtr& Log() = 0;
  // Where waits and periods take their time from; tests drive a FakeTime.
  virtual base::TimeSource& Clock() = 0;
  // The context of work that belongs to no caller (token issues, delayed requests); ends at Close.
  virtual const Context& BackgroundContext() = 0;
  virtual const ServiceSettings& Service() = 0;
  // The user agent the program set; empty when it set none.
  virtual const std::string& GetUserAgent() = 0;
  // Whether the client logs in with Messenger credentials.
  virtual bool HasMessengerConfig() = 0;

  // --- Sending and requests ---

  // ErrNotConnected without a connection.
  virtual Error sendNode(const Context& ctx, const Node& node) = 0;
  // The same, giving back the encoded stanza (for a resend after a reconnect).
  virtual Result<std::string> sendNodeAndGetData(const Context& ctx, const Node& node) = 0;
  // Sends the nodes in order, each its own frame, handing them to the connection at once and
  // waiting only for the last to be written (or the first failure). Nothing is sent when one
  // fails to encode.
  virtual Error sendNodes(const Context& ctx, std::span<const Node> nodes) = 0;
  virtual std::string generateRequestID() = 0;
  // Sends the query and waits for its answer: the "result" node; an IQError for an "error" one;
  // ErrIQTimedOut after the query's timeout. One resend when the connection drops meanwhile,
  // unless the query says NoRetry.
  virtual Result<Node> sendIQ(const Context& ctx, infoQuery query) = 0;
  // Sends without waiting; the answer comes in the returned slot.
  virtual Result<AsyncIQ> sendIQAsyncAndGetData(const Context& ctx, infoQuery query) = 0;
  // The answer slot of an id: the first "iq" or "ack" node with that id fills it, and a lost
  // connection puts the stream end in it. cancelResponse drops a slot that is no longer awaited.
  virtual waiterPtr waitResponse(const std::string& id) = 0;
  virtual void cancelResponse(const std::string& id, const waiterPtr& waiter) = 0;
  // After a stream end in the answer slot of a sent stanza (`data`): waits a little for the
  // reconnect and sends it once more, then waits for its answer (no limit for a zero timeout).
  // A DisconnectedError naming reqType when the login was refused or no reconnect came.
  virtual Result<Node> retryFrame(const Context& ctx, const std::string& reqType, const std::string& id,
                                  const std::string& data, const Node& origResp,
                                  std::chrono::nanoseconds timeout) = 0;

  // --- Dispatch ---

  // Registers (or replaces) the handler of a node tag.
  virtual void SetNodeHandler(const std::string& tag, NodeHandler handler) = 0;
  // Registers (or replaces) a handler that is given the node of the tag together with those
  // queued right behind it (up to a bound), so that their cost per call is shared; it takes the
  // place of the tag's single handler.
  virtual void SetNodeBatchHandler(const std::string& tag, NodeBatchHandler handler) = 0;
  virtual uint32_t AddEventHandler(EventHandler handler) = 0;
  // NB: waits for a dispatch in progress; never call it from an event handler.
  virtual bool RemoveEventHandler(uint32_t id) = 0;
  // Calls the event handlers in registration order on this thread; true when one reported
  // failure (the rest are then skipped). A crashing handler is contained, logged, and counts as
  // a failure.
  virtual bool dispatchEvent(const events::Event& ev) = 0;
  // dispatchEvent on the worker pool.
  virtual void dispatchEventAsync(std::shared_ptr<const events::Event> ev) = 0;

  // --- Work ---

  // Runs fn on the client's background task group (joined by Close); false after Close began.
  virtual bool goBackground(std::string name, std::function<void()> fn) = 0;
  // Runs fn on the worker pool; false after Close began.
  virtual bool goPool(std::function<void()> fn) = 0;

  // --- The connection ---

  virtual bool IsConnected() const = 0;
  virtual bool IsLoggedIn() const = 0;
  // Server time minus local time, as of the last login or pairing.
  virtual std::chrono::nanoseconds ServerTimeOffset() const = 0;
  // Closes the connection on purpose (no Disconnected event, no reconnect).
  virtual void Disconnect() = 0;

  // fn runs in the "success" handler once the login is recorded; it must not block.
  virtual void OnLogin(std::function<void()> fn) = 0;
  // fn runs in the task that follows each login, in registration order, before the client goes
  // active and emits Connected.
  virtual void OnPostLogin(std::function<void(const Context&)> fn) = 0;
  // fn runs at the end of every Disconnect (Close included).
  virtual void AfterDisconnect(std::function<void()> fn) = 0;

  // --- What pairing changes of the login ---

  // Whether the device has an identity to log in with; a login "success" is ignored without one.
  virtual void SetPaired(bool paired) = 0;
  virtual void SetServerTimeOffset(std::chrono::nanoseconds offset) = 0;
  // The coming close is wanted: it emits no Disconnected event and starts no reconnect.
  virtual void ExpectDisconnect() = 0;
  // Set while the coming close is wanted; cleared by the next connect.
  virtual base::Event& ExpectedDisconnect() = 0;
  // Sends the "unified_session" telemetry node.
  virtual void sendUnifiedSession() = 0;
};

// Records that the two addresses (a LID and a phone number, in either order) are one user;
// anything else is ignored, and a store failure only logged.
void StoreLIDPNMapping(Core& core, const Context& ctx, const JID& first, const JID& second);

}  // namespace orvane::core
