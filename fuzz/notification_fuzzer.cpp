// Feeds notification, call, presence and chat-state stanzas to the handlers of a logged-in client
// whose stores all fail and which has no connection: whatever the stanza holds, handling must end
// without crashing, and no cached device list may hold a device of another user than its own.
//
// An input that decodes to a node is handed over as it is; any other input fills one of a few
// stanza templates (its first byte picks one, the rest becomes an address, a count or a hash), so
// the handlers' deeper paths are reached without a seed corpus. Handlers that the client runs on
// its background lane are called here directly, so each input is done when its call returns.
#include <cstdint>
#include <memory>
#include <string>

#include "orvane/binary/attrs.hpp"
#include "orvane/binary/codec.hpp"
#include "orvane/calls/calls.hpp"
#include "orvane/core/clientcore.hpp"
#include "orvane/notifications/notifications.hpp"
#include "orvane/store/device.hpp"

namespace {

using orvane::binary::Bytes;
using orvane::binary::MakeNodes;
using orvane::binary::Node;
using orvane::types::JID;

JID Parse(const char* text) { return *orvane::types::ParseJID(text); }

const JID kBob = Parse("5511888880002@s.whatsapp.net");
const JID kBobLID = Parse("200000000000002@lid");
const JID kOwn = Parse("5511999990000@s.whatsapp.net");

struct Client {
  explicit Client(std::shared_ptr<orvane::store::Device> device)
      : core(std::move(device), nullptr),
        prekeys(core),
        tokens(core),
        users(core, tokens),
        groups(core),
        media(core),
        pairing(core),
        sessions(core),
        sender(core, sessions, prekeys, users, tokens, groups),
        receipts(core, sessions, sender, prekeys, groups),
        notifications(core, receipts, sessions, sender, prekeys, users, tokens, groups, media, pairing),
        calls(core, receipts) {}

  orvane::core::ClientCore core;
  orvane::prekeys::PreKeys prekeys;
  orvane::directory::PrivacyTokens tokens;
  orvane::directory::Users users;
  orvane::groups::Groups groups;
  orvane::media::Media media;
  orvane::pairing::Pairing pairing;
  orvane::messaging::Sessions sessions;
  orvane::messaging::Sender sender;
  orvane::messaging::Receipts receipts;
  orvane::notifications::Notifications notifications;
  orvane::calls::Calls calls;
};

Client& TheClient() {
  static Client* client = [] {
    auto device = std::make_shared<orvane::store::Device>();
    device->ID.Store(Parse("5511999990000:7@s.whatsapp.net"));
    device->LID.Store(Parse("100000000000001:7@lid"));
    auto failing = std::make_shared<orvane::store::NoopStore>(orvane::base::NewError("fuzz store"));
    device->SetAllStores(failing);
    device->LIDs.Store(failing);
    // Leaked on purpose: the process ends with the fuzzer, and joining its pools is not tested here.
    auto* c = new Client(device);
    c->receipts.SynchronousAck.store(true);
    return c;
  }();
  return *client;
}

// Bob's and the own lists cached afresh before each input, so device changes have lists to edit.
void SeedCaches(Client& c) {
  using Cache = orvane::directory::Users::deviceCache;
  c.users.EditCachedDevices({kBob, kBobLID, kOwn}, [](auto& lists) {
    JID b0 = kBob, l0 = kBobLID, o0 = kOwn;
    lists[0] = Cache{{b0}, ""};
    lists[1] = Cache{{l0}, ""};
    lists[2] = Cache{{o0}, ""};
  });
}

// Every cached list holds only devices of its user.
void CheckCaches(Client& c) {
  c.users.EditCachedDevices({kBob, kBobLID, kOwn}, [](auto& lists) {
    const JID users[] = {kBob, kBobLID, kOwn};
    for (size_t i = 0; i < lists.size(); i++) {
      if (!lists[i]) continue;
      for (const JID& d : lists[i]->devices) {
        if (d.ToNonAD() != users[i]) __builtin_trap();
      }
      if (lists[i]->devices.size() > orvane::notifications::MaxCachedDevices) __builtin_trap();
    }
  });
}

Node Template(uint8_t which, const std::string& rest) {
  const int64_t t = 1700000000;
  auto jid = orvane::types::ParseJID(rest);
  const JID some = jid.ok() ? *jid : kBob;
  switch (which % 8) {
    case 0:
      return Node(
          "notification", {{"from", kBob}, {"type", "devices"}, {"lid", kBobLID}, {"t", t}},
          MakeNodes(Node(which & 0x10 ? "remove" : "add", {{"device_hash", rest}, {"device_lid_hash", rest}},
                         MakeNodes(Node("device", {{"jid", some}, {"lid", some}})))));
    case 1:
      return Node("notification", {{"from", orvane::types::ServerJID}, {"type", "encrypt"}, {"t", t}},
                  MakeNodes(Node("count", {{"value", rest}})));
    case 2:
      return Node("notification", {{"from", some}, {"type", "encrypt"}, {"t", rest}},
                  MakeNodes(Node("identity")));
    case 3:
      return Node("notification", {{"from", kOwn}, {"type", "account_sync"}, {"t", t}},
                  MakeNodes(Node("devices", {{"dhash", rest}}, MakeNodes(Node("device", {{"jid", some}})))));
    case 4:
      return Node("notification", {{"from", Parse("120363000000000001@g.us")}, {"type", "w:gp2"}, {"t", t}},
                  MakeNodes(Node(which & 0x10 ? "add" : "subject", {{"subject", rest}, {"s_t", t}},
                                 MakeNodes(Node("participant", {{"jid", some}})))));
    case 5:
      return Node("call", {{"from", some}, {"id", rest}, {"t", rest}},
                  MakeNodes(Node("offer", {{"call-creator", some}, {"call-id", rest}, {"group-jid", some}})));
    case 6:
      return Node("presence", {{"from", some}, {"last", rest}, {"type", rest}});
    default:
      return Node("chatstate", {{"from", some}, {"participant", some}},
                  MakeNodes(Node(rest.empty() ? "x" : rest)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Client& c = TheClient();
  const std::string input(reinterpret_cast<const char*>(data), size);
  Node node;
  if (orvane::binary::Unmarshal(Bytes(input), &node) || node.Tag.empty())
    node = Template(data[0], input.substr(1));
  const orvane::base::Context ctx;
  SeedCaches(c);
  if (node.Tag == "notification") {
    const std::string type = node.AttrGetter().OptionalString("type");
    if (type == "account_sync") {
      (void)c.notifications.handleAccountSyncNotification(ctx, node);
    } else if (type == "server_sync") {
      (void)c.notifications.handleAppStateNotification(ctx, node);
    } else if (type == "encrypt" &&
               node.AttrGetter().OptionalJIDOrEmpty("from") == orvane::types::ServerJID) {
      (void)c.notifications.handlePreKeyCount(ctx, node);
    } else if (type != "link_code_companion_reg") {
      c.notifications.handleNotification(ctx, node);
    }
  } else if (node.Tag == "call") {
    c.calls.handleCallEvent(ctx, node);
  } else if (node.Tag == "presence") {
    c.calls.handlePresence(ctx, node);
  } else if (node.Tag == "chatstate") {
    c.calls.handleChatState(ctx, node);
  }
  CheckCaches(c);
  return 0;
}
