#include "orvane/prekeys/prekeys.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "orvane/binary/attrs.hpp"
#include "orvane/core/clientrig_test.hpp"

namespace orvane::prekeys {
namespace {

using binary::Bytes;
using binary::MakeNodes;
using binary::Node;
using binary::Nodes;

Bytes Repeat(char c, size_t n) { return Bytes(std::string(n, c)); }
Bytes Raw(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return Bytes(std::move(s));
}

template <size_t N>
std::array<uint8_t, N> Filled(uint8_t b) {
  std::array<uint8_t, N> a;
  a.fill(b);
  return a;
}

keys::PreKey OneTimeKey(uint32_t id, uint8_t fill) {
  keys::PreKey k;
  k.KeyID = id;
  k.Pair.Pub = Filled<32>(fill);
  k.Pair.Priv = Filled<32>(0xEE);
  return k;
}

keys::PreKey SignedKey(uint32_t id, uint8_t fill) {
  keys::PreKey k = OneTimeKey(id, fill);
  k.Sig = Filled<64>(0x5A);
  return k;
}

Node KeyNode(const char* tag, Bytes id, Bytes value) {
  return Node(tag, {}, MakeNodes(Node("id", {}, std::move(id)), Node("value", {}, std::move(value))));
}

Node SkeyNode(Bytes id, Bytes value, Bytes sig) {
  return Node("skey", {},
              MakeNodes(Node("id", {}, std::move(id)), Node("value", {}, std::move(value)),
                        Node("signature", {}, std::move(sig))));
}

TEST(PreKeyNodes, KeysBecomeKeyAndSkeyNodesWithTheLow24BitsOfTheirNumber) {
  EXPECT_EQ(preKeyToNode(OneTimeKey(0x01020304, 0x11)),
            KeyNode("key", Raw({0x02, 0x03, 0x04}), Repeat('\x11', 32)));
  EXPECT_EQ(preKeyToNode(SignedKey(7, 0x22)), SkeyNode(Raw({0x00, 0x00, 0x07}), Repeat('\x22', 32),
                                                       Repeat('\x5A', 64)));
  Nodes two = preKeysToNodes({OneTimeKey(1, 1), OneTimeKey(2, 2)});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], preKeyToNode(OneTimeKey(1, 1)));
  EXPECT_EQ(two[1], preKeyToNode(OneTimeKey(2, 2)));
}

TEST(PreKeyNodes, NodesReadBackAsThePublicHalf) {
  auto one = nodeToPreKey(preKeyToNode(OneTimeKey(0xABCDEF, 0x33)));
  ASSERT_TRUE(one.ok()) << one.error().Message();
  EXPECT_EQ(*one, (PublicPreKey{0xABCDEF, Filled<32>(0x33), std::nullopt}));

  auto sig = nodeToPreKey(preKeyToNode(SignedKey(0xFFFFFF, 0x44)));
  ASSERT_TRUE(sig.ok()) << sig.error().Message();
  EXPECT_EQ(*sig, (PublicPreKey{0xFFFFFF, Filled<32>(0x44), Filled<64>(0x5A)}));
}

TEST(PreKeyNodes, MalformedKeyNodesAreRejectedWithTheirReason) {
  const Bytes id = Raw({0x00, 0x00, 0x01});
  const Bytes value = Repeat('\x01', 32);
  const Bytes sig = Repeat('\x02', 64);
  struct Case {
    const char* name;
    Node node;
    std::string error;
  };
  const Case cases[] = {
      {"no id", Node("key", {}, MakeNodes(Node("value", {}, value))), "prekey node doesn't contain ID tag"},
      {"empty id", KeyNode("key", Bytes(), value), "prekey ID has unexpected number of bytes (0, expected 3)"},
      {"id without bytes",
       Node("key", {}, MakeNodes(Node("id", {}, "123"), Node("value", {}, value))),
       "prekey ID has unexpected content (string)"},
      {"id of 4 bytes", KeyNode("key", Raw({0x00, 0x00, 0x00, 0x01}), value),
       "prekey ID has unexpected number of bytes (4, expected 3)"},
      {"no value", Node("key", {}, MakeNodes(Node("id", {}, id))), "prekey node doesn't contain value tag"},
      {"value without content", Node("key", {}, MakeNodes(Node("id", {}, id), Node("value"))),
       "prekey value has unexpected content (<nil>)"},
      {"value of 31 bytes", KeyNode("key", id, Repeat('\x01', 31)),
       "prekey value has unexpected number of bytes (31, expected 32)"},
      {"skey without signature", KeyNode("skey", id, value), "prekey node doesn't contain signature tag"},
      {"signature as children",
       Node("skey", {},
            MakeNodes(Node("id", {}, id), Node("value", {}, value), Node("signature", {}, MakeNodes(Node("x"))))),
       "prekey signature has unexpected content ([]binary.Node)"},
      {"signature of 65 bytes", SkeyNode(id, value, Repeat('\x02', 65)),
       "prekey signature has unexpected number of bytes (65, expected 64)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = nodeToPreKey(tc.node);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), tc.error);
  }
  // A one-time key does not need a signature, and one that has a signature child ignores it.
  EXPECT_TRUE(nodeToPreKey(KeyNode("key", id, value)).ok());
  auto withSig = nodeToPreKey(SkeyNode(id, value, sig));
  ASSERT_TRUE(withSig.ok());
  EXPECT_TRUE(withSig->Sig.has_value());
}

// A "user" entry of a fetch answer as the server sends it.
Node UserNode(bool inKeysChild, bool withOneTimeKey) {
  Nodes keyNodes = MakeNodes(Node("type", {}, Raw({0x05})), Node("identity", {}, Repeat('\x09', 32)));
  if (withOneTimeKey) keyNodes.push_back(KeyNode("key", Raw({0x00, 0x01, 0x02}), Repeat('\x0A', 32)));
  keyNodes.push_back(SkeyNode(Raw({0x00, 0x00, 0x03}), Repeat('\x0B', 32), Repeat('\x0C', 64)));
  Nodes children = MakeNodes(Node("registration", {}, Raw({0x12, 0x34, 0x56, 0x78})));
  if (inKeysChild) {
    children.push_back(Node("keys", {}, std::move(keyNodes)));
  } else {
    for (auto& n : keyNodes) children.push_back(std::move(n));
  }
  return Node("user", {{"jid", *types::ParseJID("123:4@s.whatsapp.net")}}, std::move(children));
}

PreKeyBundle WantBundle(bool withOneTimeKey) {
  PreKeyBundle b;
  b.RegistrationID = 0x12345678;
  b.DeviceID = 4;
  if (withOneTimeKey) b.PreKey = PublicPreKey{0x000102, Filled<32>(0x0A), std::nullopt};
  b.SignedPreKey = PublicPreKey{3, Filled<32>(0x0B), Filled<64>(0x0C)};
  b.IdentityKey = Filled<32>(0x09);
  return b;
}

TEST(PreKeyBundles, KeysAreReadFromTheKeysChildOrTheUserNode) {
  for (bool inKeys : {true, false}) {
    for (bool oneTime : {true, false}) {
      SCOPED_TRACE(testing::Message() << "in keys " << inKeys << ", one-time key " << oneTime);
      auto got = nodeToPreKeyBundle(4, UserNode(inKeys, oneTime));
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, WantBundle(oneTime));
    }
  }
}

// Replaces the first child with `tag` of n (searching one level of "keys" too) by repl, or
// removes it when repl is null.
void ReplaceChild(Node& n, std::string_view tag, std::optional<Node> repl) {
  auto& kids = *n.Content.Get<Nodes>();
  for (auto it = kids.begin(); it != kids.end(); ++it) {
    if (it->Tag == tag) {
      if (repl) {
        *it = std::move(*repl);
      } else {
        kids.erase(it);
      }
      return;
    }
    if (it->Tag == "keys") return ReplaceChild(*it, tag, std::move(repl));
  }
}

TEST(PreKeyBundles, BadEntriesAreRejectedWithTheirReason) {
  struct Case {
    const char* name;
    std::string tag;
    std::optional<Node> repl;
    std::string error;
  };
  const Case cases[] = {
      {"registration of 3 bytes", "registration", Node("registration", {}, Raw({0x01, 0x02, 0x03})),
       "invalid registration ID in prekey response"},
      {"no registration", "registration", std::nullopt, "invalid registration ID in prekey response"},
      {"identity of 33 bytes", "identity", Node("identity", {}, Repeat('\x05', 33)),
       "invalid identity key in prekey response"},
      {"no identity", "identity", std::nullopt, "invalid identity key in prekey response"},
      {"one-time key id of 4 bytes", "key", KeyNode("key", Raw({0x00, 0x00, 0x00, 0x01}), Repeat('\x0A', 32)),
       "invalid prekey in prekey response: prekey ID has unexpected number of bytes (4, expected 3)"},
      {"no signed key", "skey", std::nullopt,
       "invalid signed prekey in prekey response: prekey node doesn't contain ID tag"},
      {"signed key without signature", "skey", KeyNode("skey", Raw({0x00, 0x00, 0x03}), Repeat('\x0B', 32)),
       "invalid signed prekey in prekey response: prekey node doesn't contain signature tag"},
  };
  for (bool inKeys : {true, false}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(testing::Message() << tc.name << ", in keys " << inKeys);
      Node user = UserNode(inKeys, true);
      ReplaceChild(user, tc.tag, tc.repl);
      auto got = nodeToPreKeyBundle(4, user);
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), tc.error);
    }
  }
}

TEST(PreKeyBundles, AnErrorChildFailsTheEntry) {
  Node user = UserNode(true, true);
  user.Content.Get<Nodes>()->push_back(Node("error", {{"code", "406"}, {"text", "not-acceptable"}}));
  auto got = nodeToPreKeyBundle(4, user);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "got error getting prekeys: <error code=\"406\" text=\"not-acceptable\"/>");
}

TEST(PreKeyStanzas, UploadContentListsKeysInAscendingOrder) {
  // A batch that came round the 24-bit limit holds its newest keys with the lowest numbers.
  const std::vector<keys::PreKey> batch = {OneTimeKey(0xFFFFFF, 1), OneTimeKey(1, 2), OneTimeKey(0xFFFFFE, 3)};
  const keys::PreKey spk = SignedKey(9, 4);
  Nodes got = preKeyUploadContent(0x01020304, Filled<32>(0x77), batch, spk);
  Nodes want = MakeNodes(Node("registration", {}, Raw({0x01, 0x02, 0x03, 0x04})), Node("type", {}, Raw({0x05})),
                         Node("identity", {}, Repeat('\x77', 32)),
                         Node("list", {},
                              MakeNodes(preKeyToNode(batch[1]), preKeyToNode(batch[2]), preKeyToNode(batch[0]))),
                         preKeyToNode(spk));
  EXPECT_EQ(got, want);
}

TEST(PreKeyStanzas, FetchContentAsksForEachDevice) {
  const auto a = *types::ParseJID("1:2@s.whatsapp.net");
  const auto b = *types::ParseJID("3@lid");
  Nodes got = preKeyFetchContent({a, b});
  Nodes want = MakeNodes(Node("key", {},
                              MakeNodes(Node("user", {{"jid", a}, {"reason", "identity"}}),
                                        Node("user", {{"jid", b}, {"reason", "identity"}}))));
  EXPECT_EQ(got, want);
}

TEST(PreKeyStanzas, FetchAnswerGivesOneEntryPerUser) {
  Node good = UserNode(true, false);
  Node bad("user", {{"jid", *types::ParseJID("5:1@s.whatsapp.net")}},
           MakeNodes(Node("error", {{"code", "404"}, {"text", "item-not-found"}})));
  Node resp("iq", {{"type", "result"}},
            MakeNodes(Node("list", {}, MakeNodes(std::move(good), Node("other"), std::move(bad)))));
  auto got = parsePreKeyFetchResponse(resp);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  const auto& ok = got->at(*types::ParseJID("123:4@s.whatsapp.net"));
  EXPECT_FALSE(ok.Err) << ok.Err.Message();
  EXPECT_EQ(ok.Bundle, WantBundle(false));
  const auto& failed = got->at(*types::ParseJID("5:1@s.whatsapp.net"));
  EXPECT_FALSE(failed.Bundle.has_value());
  EXPECT_EQ(failed.Err.Message(), "got error getting prekeys: <error code=\"404\" text=\"item-not-found\"/>");

  auto empty = parsePreKeyFetchResponse(Node("iq", {{"type", "result"}}));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "got empty response to prekey request");
}

// --- The requests, against the loopback service ---

using namespace std::chrono_literals;
using base::Result;
using clientrig::kNow;
using clientrig::Rig;
using log::Level;

const base::Context kCtx;

// The rig with the pre-keys component on its core.
struct KeysRig : Rig {
  explicit KeysRig(bool scripted, const std::function<void(testservice::Behaviour&)>& behave = nullptr)
      : Rig(scripted, behave) {}
  PreKeys& keys = Add<PreKeys>(*client);
};

std::vector<uint32_t> Range(uint32_t from, uint32_t to) {
  std::vector<uint32_t> out;
  for (uint32_t i = from; i <= to; i++) out.push_back(i);
  return out;
}

// The service's stock of this device's one-time keys, n of them.
testservice::DeviceKeys ServerStock(uint32_t n) {
  testservice::DeviceKeys keys;
  for (uint32_t i = 1; i <= n; i++) keys.OneTime.push_back({i, Filled<32>(static_cast<uint8_t>(i))});
  return keys;
}

// --- After each login ---

TEST(ConnectSuccess, LogsInFillsTheServerStockGoesActiveAndThenEmitsConnected) {
  KeysRig rig(true, [](testservice::Behaviour& b) { b.LoginTime = kNow + 42; });
  rig.client->AutoReconnectErrors.store(3);
  ASSERT_FALSE(rig.client->Connect());
  auto conn = rig.NextConn();
  ASSERT_TRUE(conn);

  // The requests of the post-login task, in this order.
  rig.WaitNode(*conn, testservice::IsIQ("encrypt", "get"));
  Node upload = rig.WaitNode(*conn, testservice::IsIQ("encrypt", "set"));
  rig.WaitNode(*conn, testservice::IsIQ("encrypt", "get"));
  Node passive = rig.WaitNode(*conn, testservice::IsIQ("passive", "set"));
  EXPECT_EQ(passive.GetChildren(), MakeNodes(Node("active")));
  ASSERT_TRUE(rig.events.Wait<events::Connected>());

  EXPECT_TRUE(rig.client->IsLoggedIn());
  EXPECT_EQ(rig.client->ServerTimeOffset(), 42s);
  EXPECT_EQ(rig.client->LastSuccessfulConnect(), events::Time(std::chrono::seconds(kNow)));
  EXPECT_EQ(rig.client->AutoReconnectErrors.load(), 0);
  EXPECT_TRUE(rig.keys.PreKeysUploaded.IsSet());

  // Neither side had keys: the initial batch, numbered from 1, each key the one the store keeps.
  const auto uploads = rig.service->Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].Device, rig.paired.ID);
  EXPECT_EQ(uploads[0].IDs, Range(1, 812));
  auto prekeys = rig.device->PreKeys.Load();
  EXPECT_EQ(*prekeys->UploadedPreKeyCount(kCtx), 812);
  const auto& list = upload.GetChildByTag("list").GetChildren();
  ASSERT_EQ(list.size(), 812u);
  for (const Node& k : list) {
    auto pub = nodeToPreKey(k);
    ASSERT_TRUE(pub.ok()) << pub.error().Message();
    auto stored = prekeys->GetPreKey(kCtx, pub->KeyID);
    ASSERT_TRUE(stored.ok() && stored->has_value()) << pub->KeyID;
    ASSERT_EQ((*stored)->Pair.Pub, pub->Pub) << pub->KeyID;
  }
  EXPECT_EQ(upload.GetChildByTag("skey"), preKeyToNode(rig.device->SignedPreKey));

  EXPECT_TRUE(rig.log->Has(Level::kInfo, "Successfully authenticated"));
  EXPECT_TRUE(rig.log->Has(Level::kDebug, "Database has 0 prekeys, server says we have 0"));
  EXPECT_TRUE(rig.log->Has(Level::kInfo, "Uploading 812 new prekeys to server"));
  EXPECT_TRUE(rig.log->Has(Level::kDebug, "Prekey count after upload: 812"));
}

TEST(ConnectSuccess, AStockedServerGetsNoUpload) {
  KeysRig rig(true);
  ASSERT_FALSE(rig.client->Connect());
  ASSERT_TRUE(rig.events.Wait<events::Connected>());
  rig.client->Disconnect();
  ASSERT_FALSE(rig.client->Connect());
  ASSERT_TRUE(rig.events.Wait<events::Connected>(2));
  EXPECT_EQ(rig.service->Uploads().size(), 1u);
  EXPECT_TRUE(rig.log->Has(Level::kDebug, "Database has 812 prekeys, server says we have 812"));
}

TEST(PreKeyUpload, LowServerStockGetsWaitingKeysFirstThenNumbersNeverGivenBefore) {
  KeysRig rig(true);
  auto prekeys = rig.device->PreKeys.Load();
  ASSERT_TRUE(prekeys->GetOrGenPreKeys(kCtx, 10).ok());
  ASSERT_FALSE(prekeys->MarkPreKeysAsUploaded(kCtx, 8));
  // A peer used the highest uploaded key.
  ASSERT_FALSE(prekeys->RemovePreKey(kCtx, 8));
  rig.service->SetDeviceKeys(rig.paired.ID, ServerStock(3));

  ASSERT_FALSE(rig.client->Connect());
  ASSERT_TRUE(rig.events.Wait<events::Connected>());
  const auto uploads = rig.service->Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  std::vector<uint32_t> want = {9, 10};
  for (uint32_t id : Range(11, 58)) want.push_back(id);
  EXPECT_EQ(uploads[0].IDs, want);
  EXPECT_EQ(*prekeys->UploadedPreKeyCount(kCtx), 57);
  EXPECT_TRUE(rig.log->Has(Level::kDebug, "Database has 7 prekeys, server says we have 3"));
  EXPECT_TRUE(rig.log->Has(Level::kInfo, "Uploading 50 new prekeys to server"));
  EXPECT_TRUE(rig.log->Has(Level::kDebug, "Prekey count after upload: 53"));
}

TEST(PreKeyUpload, ASecondUploadSoonAfterIsCalledOffWhileTheServerIsStocked) {
  KeysRig rig(true);
  ASSERT_FALSE(rig.client->Connect());
  ASSERT_TRUE(rig.events.Wait<events::Connected>());
  ASSERT_EQ(rig.service->Uploads().size(), 1u);

  rig.keys.uploadPreKeys(kCtx, false);
  EXPECT_TRUE(rig.log->Has(Level::kDebug, "Canceling prekey upload request due to likely race condition"));
  EXPECT_EQ(rig.service->Uploads().size(), 1u);

  // Ten minutes on, the guard no longer asks.
  rig.clock.Advance(10min);
  rig.keys.uploadPreKeys(kCtx, false);
  const auto uploads = rig.service->Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1].IDs, Range(813, 862));
}

TEST(PreKeyUpload, AFailedUploadOffersTheSameKeysAgain) {
  KeysRig rig(true);
  auto prekeys = rig.device->PreKeys.Load();
  // Both sides stocked: the login uploads nothing.
  ASSERT_TRUE(prekeys->GetOrGenPreKeys(kCtx, 60).ok());
  ASSERT_FALSE(prekeys->MarkPreKeysAsUploaded(kCtx, 60));
  rig.service->SetDeviceKeys(rig.paired.ID, ServerStock(60));
  ASSERT_FALSE(rig.client->Connect());
  auto conn = rig.NextConn();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(rig.events.Wait<events::Connected>());
  ASSERT_TRUE(rig.service->Uploads().empty());

  ASSERT_FALSE(conn->SetAnswer("encrypt", testservice::Answer::Ignore));
  auto [ctx, cancel] = base::WithCancel(kCtx);
  std::thread upload([&, ctx = ctx] { rig.keys.uploadPreKeys(ctx, false); });
  rig.WaitNode(*conn, testservice::IsIQ("encrypt", "set"));
  cancel();
  upload.join();
  EXPECT_TRUE(rig.log->Has(Level::kError, "Failed to send request to upload prekeys: context canceled"));
  EXPECT_EQ(*prekeys->UploadedPreKeyCount(kCtx), 60);
  EXPECT_FALSE(rig.keys.PreKeysUploaded.IsSet());

  ASSERT_FALSE(conn->SetAnswer("encrypt", testservice::Answer::Reply));
  rig.keys.uploadPreKeys(kCtx, false);
  const auto uploads = rig.service->Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].IDs, Range(61, 110));
  EXPECT_EQ(uploads[1].IDs, uploads[0].IDs);
  EXPECT_EQ(*prekeys->UploadedPreKeyCount(kCtx), 110);
  EXPECT_TRUE(rig.keys.PreKeysUploaded.IsSet());
}

TEST(PreKeyCount, ReadsTheCountAndNamesTheRequestOnFailure) {
  KeysRig rig(false);
  auto offline = rig.keys.getServerPreKeyCount(kCtx);
  ASSERT_FALSE(offline.ok());
  EXPECT_TRUE(base::Is(offline.error(), core::ErrNotConnected));
  EXPECT_EQ(offline.error().Message(), "failed to get prekey count on server: websocket not connected");

  ASSERT_FALSE(rig.client->Connect());
  auto conn = rig.NextConn();
  ASSERT_TRUE(conn);
  struct Case {
    Node count;
    std::string error;  // empty: 17
  };
  const Case cases[] = {
      {Node("count", {{"value", "17"}}), ""},
      {Node("count"), "[didn't find required attribute 'value']"},
      {Node("count", {{"value", "many"}}),
       "[failed to parse int in attribute 'value': strconv.ParseInt: parsing \"many\": invalid syntax]"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.count.XMLString());
    Result<int64_t> got = base::NewError("not run");
    std::thread request([&] { got = rig.keys.getServerPreKeyCount(kCtx); });
    Node iq = rig.Recv(*conn);
    const std::string id = iq.AttrGetter().String("id");
    EXPECT_EQ(iq, Node("iq", {{"id", id}, {"xmlns", "encrypt"}, {"type", "get"}, {"to", types::ServerJID}},
                       MakeNodes(Node("count"))));
    ASSERT_FALSE(conn->SendNode(Node("iq", {{"id", id}, {"type", "result"}, {"from", types::ServerJID}},
                                     MakeNodes(Node(tc.count)))));
    request.join();
    if (tc.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, 17);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), tc.error);
    }
  }
}

}  // namespace
}  // namespace orvane::prekeys
