// Feeds message, receipt and status stanzas to the handlers of a logged-in client whose stores
// all fail and which has no connection: parsing, decryption of hostile ciphertexts, retry
// receipts and acknowledgements must end without crashing, whatever the stanza holds.
//
// An input that decodes to a node is handed over as it is; any other input fills one of a few
// stanza templates (its first byte picks one, the rest becomes the ciphertext or an attribute),
// so that the decryption paths are reached without a seed corpus.
#include <cstdint>
#include <memory>
#include <string>

#include "orvane/binary/codec.hpp"
#include "orvane/core/clientcore.hpp"
#include "orvane/messaging/receipts/receipt.hpp"
#include "orvane/messaging/receive/receive.hpp"
#include "orvane/store/device.hpp"

namespace {

using orvane::binary::Bytes;
using orvane::binary::MakeNodes;
using orvane::binary::Node;
using orvane::types::JID;

JID Parse(const char* text) { return *orvane::types::ParseJID(text); }

// The receiving side of a client: the core and the messaging components the handlers reach.
struct Client {
  explicit Client(std::shared_ptr<orvane::store::Device> device)
      : core(std::move(device), nullptr),
        prekeys(core),
        tokens(core),
        users(core, tokens),
        groups(core),
        sessions(core),
        sender(core, sessions, prekeys, users, tokens, groups),
        receipts(core, sessions, sender, prekeys, groups),
        receiver(core, sessions, receipts) {}

  orvane::core::ClientCore core;
  orvane::prekeys::PreKeys prekeys;
  orvane::directory::PrivacyTokens tokens;
  orvane::directory::Users users;
  orvane::groups::Groups groups;
  orvane::messaging::Sessions sessions;
  orvane::messaging::Sender sender;
  orvane::messaging::Receipts receipts;
  orvane::messaging::Receiver receiver;
};

Client& TheClient() {
  static Client* client = [] {
    auto device = std::make_shared<orvane::store::Device>();
    device->ID.Store(Parse("5511999990000:7@s.whatsapp.net"));
    device->LID.Store(Parse("100000000000001:7@lid"));
    device->SetAllStores(std::make_shared<orvane::store::NoopStore>(orvane::base::NewError("fuzz store")));
    // Leaked on purpose: the process ends with the fuzzer, and joining its pools is not tested here.
    auto* c = new Client(device);
    // Everything on this thread, so each input is done when its handler returns.
    c->receipts.SynchronousAck.store(true);
    return c;
  }();
  return *client;
}

Node Template(uint8_t which, std::string rest) {
  const int64_t t = 1700000000;
  const char* types[] = {"pkmsg", "msg", "skmsg", "msmsg"};
  switch (which % 7) {
    case 0:
    case 1:
    case 2:
    case 3:
      return Node("message",
                  {{"from", which % 7 == 2 ? Parse("120363000000000001@g.us") : Parse("5511888880002@s.whatsapp.net")},
                   {"participant", Parse("5511888880002:3@s.whatsapp.net")},
                   {"id", "FUZZ1"},
                   {"t", t},
                   {"notify", "Fuzz"}},
                  MakeNodes(Node("enc", {{"v", 2}, {"type", types[which % 7]}, {"count", 1}}, Bytes(std::move(rest)))));
    case 4:
      return Node("message", {{"from", Parse("5511888880002@s.whatsapp.net")}, {"id", "FUZZ2"}, {"t", t}},
                  MakeNodes(Node("unavailable", {{"type", rest}})));
    case 5:
      return Node("receipt", {{"from", Parse("5511888880002@s.whatsapp.net")}, {"id", "FUZZ3"}, {"t", t}, {"type", "retry"}},
                  MakeNodes(Node("retry", {{"count", 2}, {"id", "FUZZ3"}, {"t", t}, {"v", 1}}),
                            Node("registration", {}, Bytes(std::string(4, '\1'))),
                            Node("keys", {}, MakeNodes(Node("identity", {}, Bytes(rest))))));
    default:
      return Node("receipt", {{"from", Parse("120363000000000001@g.us")}, {"id", rest}, {"t", t}, {"type", "read"}},
                  MakeNodes(Node("participants", {{"key", rest}},
                                 MakeNodes(Node("user", {{"jid", Parse("5511888880002@s.whatsapp.net")}, {"t", t}})))));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Client& client = TheClient();
  const std::string input(reinterpret_cast<const char*>(data), size);
  Node node;
  if (orvane::binary::Unmarshal(Bytes(input), &node) || node.Tag.empty()) {
    node = Template(data[0], input.substr(1));
  }
  const orvane::base::Context ctx;
  if (node.Tag == "message" || node.Tag == "appdata") {
    client.receiver.handleEncryptedMessage(ctx, node);
  } else if (node.Tag == "receipt") {
    client.receipts.handleReceipt(ctx, node);
  } else if (node.Tag == "status") {
    client.receiver.handleUnencryptedMessage(ctx, node);
  }
  return 0;
}
