#include "orvane/calls/calls.hpp"

#include <memory>
#include <string_view>

#include "orvane/binary/attrs.hpp"
#include "orvane/messaging/msginfo.hpp"
#include "orvane/types/events/call.hpp"

namespace orvane::calls {

using base::Context;
using binary::Node;

Calls::Calls(core::Core& core, messaging::Receipts& receipts) : core_(core), receipts_(receipts) {
  core_.SetNodeHandler("call", [this](const Context& c, const Node& n) { handleCallEvent(c, n); });
  core_.SetNodeHandler("presence", [this](const Context& c, const Node& n) { handlePresence(c, n); });
  core_.SetNodeHandler("chatstate", [this](const Context& c, const Node& n) { handleChatState(c, n); });
}

namespace {

template <class T>
std::unique_ptr<T> WithMeta(const types::BasicCallMeta& meta, const Node& child) {
  auto ev = std::make_unique<T>();
  ev->BasicCallMeta = meta;
  ev->Data = child;
  return ev;
}

template <class T>
std::unique_ptr<T> WithRemote(const types::BasicCallMeta& meta, const types::CallRemoteMeta& remote,
                              const Node& child) {
  auto ev = WithMeta<T>(meta, child);
  ev->CallRemoteMeta = remote;
  return ev;
}

}  // namespace

void Calls::handleCallEvent(const Context& ctx, const Node& node) {
  // Acknowledged whatever the event handlers say: the client takes no part in the call, so there
  // is nothing a redelivery could put right.
  auto done = receipts_.maybeDeferredAck(ctx, node);
  const binary::Nodes& children = node.GetChildren();
  if (children.size() != 1) {
    events::UnknownCallEvent ev;
    ev.Node = node;
    (void)core_.dispatchEvent(ev);
    done(false);
    return;
  }
  const Node& child = children[0];
  // Missing or malformed attributes leave empty values: a call stanza is never refused.
  auto ag = node.AttrGetter();
  auto cag = child.AttrGetter();
  types::BasicCallMeta meta;
  meta.From = ag.OptionalJIDOrEmpty("from");
  meta.Timestamp = ag.OptionalUnixTime("t");
  meta.CallCreator = cag.OptionalJIDOrEmpty("call-creator");
  meta.CallCreatorAlt =
      cag.OptionalJIDOrEmpty(meta.CallCreator.Server == types::LIDServer ? "caller_pn" : "caller_lid");
  meta.CallID = cag.OptionalString("call-id");
  meta.GroupJID = cag.OptionalJIDOrEmpty("group-jid");
  types::CallRemoteMeta remote;
  remote.RemotePlatform = ag.OptionalString("platform");
  remote.RemoteVersion = ag.OptionalString("version");

  const std::string_view tag = child.Tag.view();
  std::unique_ptr<events::Event> ev;
  if (tag == "offer") {
    ev = WithRemote<events::CallOffer>(meta, remote, child);
  } else if (tag == "accept") {
    ev = WithRemote<events::CallAccept>(meta, remote, child);
  } else if (tag == "preaccept") {
    ev = WithRemote<events::CallPreAccept>(meta, remote, child);
  } else if (tag == "transport") {
    ev = WithRemote<events::CallTransport>(meta, remote, child);
  } else if (tag == "offer_notice") {
    auto notice = WithMeta<events::CallOfferNotice>(meta, child);
    notice->Media = cag.OptionalString("media");
    notice->Type = cag.OptionalString("type");
    ev = std::move(notice);
  } else if (tag == "relaylatency") {
    ev = WithMeta<events::CallRelayLatency>(meta, child);
  } else if (tag == "terminate") {
    auto terminate = WithMeta<events::CallTerminate>(meta, child);
    terminate->Reason = cag.OptionalString("reason");
    ev = std::move(terminate);
  } else if (tag == "reject") {
    ev = WithMeta<events::CallReject>(meta, child);
  } else {
    auto unknown = std::make_unique<events::UnknownCallEvent>();
    unknown->Node = node;
    ev = std::move(unknown);
  }
  (void)core_.dispatchEvent(*ev);
  done(false);
}

void Calls::handlePresence(const Context& ctx, const Node& node) {
  (void)ctx;
  auto ag = node.AttrGetter();
  events::Presence ev;
  ev.From = ag.JID("from");
  const std::string type = ag.OptionalString("type");
  if (type == "unavailable") {
    ev.Unavailable = true;
  } else if (!type.empty()) {
    core_.Log()->Debugf("Unrecognized presence type '{}' in presence event from {}", type, ev.From);
  }
  const std::string last = ag.OptionalString("last");
  if (!last.empty() && last != "deny") ev.LastSeen = ag.UnixTime("last");
  if (!ag.OK()) {
    core_.Log()->Warnf("Error parsing presence event: {}", ag.Error());
    return;
  }
  (void)core_.dispatchEvent(ev);
}

void Calls::handleChatState(const Context& ctx, const Node& node) {
  (void)ctx;
  auto source = messaging::parseMessageSource(core_.Store(), node, true);
  if (!source.ok()) {
    core_.Log()->Warnf("Failed to parse chat state update: {}", source.error());
    return;
  }
  const binary::Nodes& children = node.GetChildren();
  if (children.size() != 1) {
    core_.Log()->Warnf("Failed to parse chat state update: unexpected number of children in element ({})",
                       children.size());
    return;
  }
  const Node& child = children[0];
  events::ChatPresence ev;
  ev.MessageSource = std::move(*source);
  ev.State = std::string(child.Tag.view());
  if (ev.State != "composing" && ev.State != "paused") {
    core_.Log()->Warnf("Unrecognized chat presence state {}", ev.State);
  }
  ev.Media = child.AttrGetter().OptionalString("media");
  (void)core_.dispatchEvent(ev);
}

}  // namespace orvane::calls
