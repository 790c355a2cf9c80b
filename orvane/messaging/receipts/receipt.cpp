// Acknowledgements of incoming stanzas, delivery receipts, and incoming receipts as events.
#include "orvane/binary/attrs.hpp"
#include "orvane/core/errors.hpp"
#include "orvane/messaging/msginfo.hpp"
#include "orvane/messaging/receipts/receipt.hpp"

namespace orvane::messaging {

using base::Context;
using base::Error;
using base::Errorf;
using base::Result;
using binary::Node;
using types::JID;

Receipts::Receipts(core::Core& core, Sessions& sessions, Sender& sender, prekeys::PreKeys& prekeys,
                   groups::Groups& groups)
    : core_(core), sessions_(sessions), sender_(sender), prekeys_(prekeys), groups_(groups) {
  core_.SetNodeHandler("receipt", [this](const Context& c, const Node& n) { handleReceipt(c, n); });
  core_.AfterDisconnect([this] { clearDelayedMessageRequests(); });
}

void Receipts::backgroundIfAsyncAck(std::function<void()> fn) {
  if (SynchronousAck.load()) {
    fn();
  } else {
    // Short and one per stanza: the bounded pool, so a burst of stanzas is not a burst of threads.
    core_.goPool(std::move(fn));
  }
}

Node Receipts::ackNode(const Node& node, int code) const {
  auto ag = node.AttrGetter();
  Node ack("ack");
  ack.Attrs.Set("class", node.Tag);
  ack.Attrs.Set("id", ag.OptionalString("id"));
  if (const binary::Value* from = node.Attrs.Find("from")) ack.Attrs.Set("to", *from);
  if (const binary::Value* participant = node.Attrs.Find("participant")) ack.Attrs.Set("participant", *participant);
  if (auto recipient = ag.OptionalJID("recipient")) {
    JID to = *recipient;
    if (node.Tag == "message" && to.Server == types::BotAccountServer) {
      const auto& bots = types::BotJIDMap();
      if (auto it = bots.find(to); it != bots.end()) to = it->second;
    }
    ack.Attrs.Set("recipient", to);
  }
  if (node.Tag != "message") {
    if (const binary::Value* type = node.Attrs.Find("type")) ack.Attrs.Set("type", *type);
  }
  if (code != 0) ack.Attrs.Set("error", code);
  return ack;
}

void Receipts::sendAck(const Context& ctx, const Node& node, int code) {
  if (Error err = core_.sendNode(ctx, ackNode(node, code))) {
    core_.Log()->Warnf("Failed to send acknowledgement for {} {}: {}", node.Tag.view(),
                       node.AttrGetter().OptionalString("id"), err);
  }
}

Node Receipts::messageReceiptNode(const types::MessageInfo& info, const Node& node) const {
  Node receipt("receipt");
  receipt.Attrs.Set("id", info.ID);
  if (const binary::Value* from = node.Attrs.Find("from")) receipt.Attrs.Set("to", *from);
  if (info.IsFromMe) {
    receipt.Attrs.Set("type", info.Type == "peer_msg" ? "peer_msg" : "sender");
  } else {
    // This client never announces itself active, so the phone keeps showing messages as unread.
    receipt.Attrs.Set("type", "inactive");
  }
  if (const binary::Value* recipient = node.Attrs.Find("recipient")) receipt.Attrs.Set("recipient", *recipient);
  if (const binary::Value* participant = node.Attrs.Find("participant")) {
    receipt.Attrs.Set("participant", *participant);
  }
  return receipt;
}

void Receipts::sendMessageReceipt(const Context& ctx, const types::MessageInfo& info, const Node& node) {
  if (Error err = core_.sendNode(ctx, messageReceiptNode(info, node))) {
    core_.Log()->Warnf("Failed to send receipt for {}: {}", info.ID, err);
  }
}

void Receipts::sendAcks(const Context& ctx, std::span<const Node> acks) {
  if (acks.empty()) return;
  if (Error err = core_.sendNodes(ctx, acks)) {
    core_.Log()->Warnf("Failed to send {} acknowledgements and receipts (from {} {}): {}", acks.size(),
                       acks.front().Tag.view(), acks.front().AttrGetter().OptionalString("id"), err);
  }
}

Error Receipts::SendProtocolMessageReceipt(const Context& ctx, const std::string& id, const std::string& type) {
  if (id.empty()) return nullptr;
  auto own = core_.Store().ID.Load();
  if (!own) return core::ErrNotLoggedIn;
  return core_.sendNode(ctx, Node("receipt", {{"id", id}, {"type", type}, {"to", own->ToNonAD()}}));
}

std::function<void(bool)> Receipts::maybeDeferredAck(const Context& ctx, const Node& node) {
  if (!SynchronousAck.load()) {
    core_.goPool([this, ctx, node] { sendAck(ctx, node, 0); });
    return [](bool) {};
  }
  return [this, ctx, node](bool cancelled) {
    if (cancelled || ctx.Err()) {
      core_.Log()->Debugf("Not sending ack for node (ctx_err: {}, cancelled: {}, node_tag: {})",
                  ctx.Err() ? ctx.Err().Message() : std::string("<nil>"), cancelled, node.Tag.view());
      return;
    }
    sendAck(ctx, node, 0);
  };
}

Result<events::Receipt> Receipts::parseReceipt(const Node& node) {
  ORV_TRY(types::MessageSource source, parseMessageSource(core_.Store(), node, false));
  events::Receipt receipt;
  static_cast<types::MessageSource&>(receipt) = std::move(source);
  auto ag = node.AttrGetter();
  receipt.Timestamp = ag.UnixTime("t");
  receipt.Type = ag.OptionalString("type");
  receipt.MessageSender = ag.OptionalJIDOrEmpty("recipient");
  if (receipt.IsGroup && receipt.Sender.IsEmpty()) {
    bool any = false;
    for (const Node& c : node.GetChildren()) any = any || c.Tag == "participants";
    if (!any) return base::MakeError<core::ElementMissingError>("participants", "grouped receipt");
    if (!ag.OK()) return Errorf("failed to parse read receipt attrs: {}", ag.Error());
    return receipt;
  }
  const std::string id = ag.String("id");
  if (!ag.OK()) return Errorf("failed to parse read receipt attrs: {}", ag.Error());
  receipt.MessageIDs.push_back(id);
  const auto& children = node.GetChildren();
  if (children.size() == 1 && children[0].Tag == "list") {
    for (const Node& item : children[0].GetChildren()) {
      if (item.Tag != "item") continue;
      auto iag = item.AttrGetter();
      if (auto [itemID, ok] = iag.GetString("id", false); ok) receipt.MessageIDs.push_back(std::move(itemID));
    }
  }
  return receipt;
}

void Receipts::handleReceipt(const Context& ctx, const Node& node) {
  auto parsed = parseReceipt(node);
  if (!parsed.ok()) {
    core_.Log()->Warnf("Failed to parse receipt: {}", parsed.error());
    core_.goPool([this, ctx, node] { sendAck(ctx, node, 487); });
    return;
  }
  events::Receipt& receipt = *parsed;
  if (receipt.IsGroup && receipt.Sender.IsEmpty()) {
    auto done = maybeDeferredAck(ctx, node);
    bool failed = false;
    for (const Node& participants : node.GetChildren()) {
      if (participants.Tag != "participants") continue;
      auto pag = participants.AttrGetter();
      const std::string key = pag.String("key");
      failed = false;
      for (const Node& user : participants.GetChildren()) {
        if (user.Tag != "user") {
          core_.Log()->Warnf("Unexpected node in grouped receipt participants: {}", user.XMLString());
          continue;
        }
        auto uag = user.AttrGetter();
        events::Receipt one = receipt;
        one.MessageIDs = {key};
        one.Timestamp = uag.UnixTime("t");
        one.Sender = uag.JID("jid");
        if (!pag.OK() || !uag.OK()) {
          Error err = !pag.OK() ? pag.Error() : uag.Error();
          core_.Log()->Warnf("Failed to parse user node {} in grouped receipt: {}", user.XMLString(), err);
          continue;
        }
        failed = core_.dispatchEvent(one) || failed;
      }
    }
    done(failed);
    return;
  }
  if (receipt.Type == "retry") {
    auto r = std::make_shared<events::Receipt>(receipt);
    backgroundIfAsyncAck([this, ctx, r, node] { tryHandleRetryReceipt(ctx, *r, node); });
    (void)core_.dispatchEvent(receipt);
    return;
  }
  auto done = maybeDeferredAck(ctx, node);
  done(core_.dispatchEvent(receipt));
}

}  // namespace orvane::messaging
