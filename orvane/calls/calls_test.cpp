// Calls, presence and typing through a logged-in client on the scripted service: each stanza's
// event, the call's acknowledgement, and no acknowledgement or queue growth for presence and typing.
#include "orvane/calls/calls.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "orvane/messaging/receive/messagingrig_test.hpp"
#include "orvane/types/events/call.hpp"

namespace orvane::calls {
namespace {

using binary::MakeNodes;
using binary::Node;
using clientrig::Attr;
using clientrig::Dev;
using clientrig::J;
using clientrig::kNow;
using clientrig::MessagingRig;
using types::JID;
using namespace clientrig::people;
using namespace std::chrono_literals;

struct CallsRig : MessagingRig {
  CallsRig() : MessagingRig(true) {}
  Calls& calls = Add<Calls>(*client, receipts);
};

// Every event of these stanzas, as copies, in order.
class Seen {
 public:
  void Add(const events::Event& ev) {
    std::lock_guard lk(mu_);
    Keep<events::CallOffer, events::CallAccept, events::CallPreAccept, events::CallTransport,
         events::CallOfferNotice, events::CallRelayLatency, events::CallTerminate, events::CallReject,
         events::UnknownCallEvent, events::Presence, events::ChatPresence>(ev);
  }
  std::vector<std::shared_ptr<const events::Event>> All() {
    std::lock_guard lk(mu_);
    return events_;
  }
  template <class T>
  std::vector<T> Of() {
    std::vector<T> out;
    for (const auto& e : All())
      if (auto* t = events::As<T>(*e)) out.push_back(*t);
    return out;
  }

 private:
  template <class... T>
  void Keep(const events::Event& ev) {
    (void)((events::As<T>(ev) ? (events_.push_back(std::make_shared<T>(*events::As<T>(ev))), true) : false) ||
           ...);
  }
  std::mutex mu_;
  std::vector<std::shared_ptr<const events::Event>> events_;
};

class CallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.client->AddEventHandler([this](const events::Event& ev) { seen.Add(ev); });
    ASSERT_FALSE(rig.client->Connect());
    conn = rig.NextConn();
    ASSERT_TRUE(rig.events.Wait<events::Connected>());
  }
  void TearDown() override { rig.CloseClient(); }

  // Sends stanzas, then a call with a fresh id, and waits for that call's ack: everything before
  // it has been handled. Counts the acks of other classes seen meanwhile.
  Node Through(std::vector<Node> stanzas, int* otherAcks = nullptr) {
    for (const Node& n : stanzas) EXPECT_FALSE(conn->SendNode(n));
    const std::string id = "MARK" + std::to_string(++seq);
    EXPECT_FALSE(conn->SendNode(Node("call", {{"from", kBob}, {"id", id}, {"t", kNow}})));
    return rig.WaitNode(*conn, [&](const Node& a) {
      if (a.Tag != "ack") return false;
      if (Attr(a, "id") == id) return true;
      if (otherAcks && Attr(a, "class") != "call") ++*otherAcks;
      return false;
    });
  }

  CallsRig rig;
  Seen seen;
  std::shared_ptr<testservice::ServerConn> conn;
  int seq = 0;
};

Node Call(binary::Nodes children, binary::AttrMap extra = {}) {
  Node n("call",
         {{"from", Dev(kBob, 3)}, {"id", "C1"}, {"t", kNow}, {"platform", "android"}, {"version", "2.24"}});
  for (const auto& [k, v] : extra) n.Attrs.Set(k, v);
  n.Content = std::move(children);
  return n;
}

Node Child(const std::string& tag, binary::AttrMap extra = {}) {
  Node c(tag, {{"call-id", "CALL1"}, {"call-creator", Dev(kBob, 3)}, {"caller_lid", Dev(kBobLID, 3)}});
  for (const auto& [k, v] : extra) c.Attrs.Set(k, v);
  return c;
}

TEST_F(CallsTest, EveryCallChildGivesItsEventAndOneAck) {
  struct Case {
    Node stanza;
    std::string event;
    bool remote;  // carries platform and version
  };
  const Case cases[] = {
      {Call(MakeNodes(Child("offer"))), "*events.CallOffer", true},
      {Call(MakeNodes(Child("accept"))), "*events.CallAccept", true},
      {Call(MakeNodes(Child("preaccept"))), "*events.CallPreAccept", true},
      {Call(MakeNodes(Child("transport"))), "*events.CallTransport", true},
      {Call(MakeNodes(Child("offer_notice", {{"media", "video"}, {"type", "group"}}))),
       "*events.CallOfferNotice", false},
      {Call(MakeNodes(Child("relaylatency"))), "*events.CallRelayLatency", false},
      {Call(MakeNodes(Child("terminate", {{"reason", "timeout"}}))), "*events.CallTerminate", false},
      {Call(MakeNodes(Child("reject"))), "*events.CallReject", false},
      {Call(MakeNodes(Child("mute_v2"))), "*events.UnknownCallEvent", false},
      {Call(MakeNodes(Child("offer"), Child("accept"))), "*events.UnknownCallEvent", false},
      {Call({}), "*events.UnknownCallEvent", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stanza.XMLString());
    const size_t before = seen.All().size();
    EXPECT_FALSE(conn->SendNode(c.stanza));
    Node ack = rig.WaitNode(*conn, [](const Node& a) { return a.Tag == "ack" && Attr(a, "id") == "C1"; });
    EXPECT_EQ(Attr(ack, "class"), "call");
    EXPECT_EQ(Attr(ack, "to"), Dev(kBob, 3).String());
    Through({});
    auto all = seen.All();
    ASSERT_GT(all.size(), before);  // the marker's ack may come before its own event
    EXPECT_EQ(all[before]->TypeName(), c.event);
    if (auto* offer = events::As<events::CallOffer>(*all[before])) {
      EXPECT_EQ(offer->BasicCallMeta.CallID, "CALL1");
      EXPECT_EQ(offer->BasicCallMeta.CallCreatorAlt, Dev(kBobLID, 3));
      EXPECT_TRUE(offer->BasicCallMeta.GroupJID.IsEmpty());
      EXPECT_EQ(offer->Data.Tag, "offer");
    }
    if (auto* notice = events::As<events::CallOfferNotice>(*all[before])) EXPECT_EQ(notice->Media, "video");
    if (auto* end = events::As<events::CallTerminate>(*all[before])) EXPECT_EQ(end->Reason, "timeout");
    if (c.remote) {
      const auto* accept = events::As<events::CallAccept>(*all[before]);
      if (accept) EXPECT_EQ(accept->CallRemoteMeta.RemotePlatform, "android");
    }
  }
}

TEST_F(CallsTest, CallMetaFromTheStanzaAndItsChild) {
  // A group call by a creator on the LID server names her phone number as the other identity.
  Through({Call(MakeNodes(Node("offer", {{"call-id", "G1"},
                                         {"call-creator", Dev(kBobLID, 3)},
                                         {"caller_pn", Dev(kBob, 3)},
                                         {"caller_lid", Dev(kAnnLID, 1)},
                                         {"group-jid", kGroup}}))),
           // Missing and malformed attributes leave empty values; the call is still told.
           Node("call", {{"id", "C2"}, {"t", "soon"}}, MakeNodes(Node("offer", {{"call-creator", "@@"}})))});
  const auto offers = seen.Of<events::CallOffer>();
  ASSERT_EQ(offers.size(), 2u);
  EXPECT_EQ(offers[0].BasicCallMeta.GroupJID, kGroup);
  EXPECT_EQ(offers[0].BasicCallMeta.CallCreatorAlt, Dev(kBob, 3));
  EXPECT_EQ(offers[0].CallRemoteMeta.RemoteVersion, "2.24");
  EXPECT_EQ(offers[0].BasicCallMeta.Timestamp, events::Time(std::chrono::seconds(kNow)));
  EXPECT_TRUE(offers[1].BasicCallMeta.From.IsEmpty());
  EXPECT_TRUE(offers[1].BasicCallMeta.CallCreator.IsEmpty());
  EXPECT_EQ(offers[1].BasicCallMeta.CallID, "");
  EXPECT_EQ(offers[1].BasicCallMeta.Timestamp, events::Time{});
}

TEST_F(CallsTest, PresenceLastSeen) {
  struct Case {
    binary::AttrMap attrs;
    bool dispatched;
    bool unavailable;
    events::Time last;
  };
  const Case cases[] = {
      {{{"from", kBob}}, true, false, {}},
      {{{"from", kBob}, {"type", "unavailable"}, {"last", "deny"}}, true, true, {}},
      {{{"from", kBob}, {"type", "unavailable"}, {"last", "1690000000"}},
       true,
       true,
       events::Time(std::chrono::seconds(1690000000))},
      {{{"from", kBob}, {"last", "99999999999999999999"}}, false, false, {}},
      {{{"from", kBob}, {"last", "yesterday"}}, false, false, {}},
      {{{"type", "unavailable"}}, false, false, {}},
  };
  int acks = 0;
  for (const Case& c : cases) {
    const size_t before = seen.Of<events::Presence>().size();
    Through({Node("presence", c.attrs)}, &acks);
    const auto got = seen.Of<events::Presence>();
    ASSERT_EQ(got.size(), before + (c.dispatched ? 1 : 0));
    if (!c.dispatched) continue;
    EXPECT_EQ(got.back().From, kBob);
    EXPECT_EQ(got.back().Unavailable, c.unavailable);
    EXPECT_EQ(got.back().LastSeen, c.last);
  }
  EXPECT_EQ(acks, 0);
}

TEST_F(CallsTest, ChatStates) {
  struct Case {
    Node stanza;
    std::string state;  // empty: nothing dispatched
  };
  const Case cases[] = {
      {Node("chatstate", {{"from", kBob}}, MakeNodes(Node("composing"))), "composing"},
      {Node("chatstate", {{"from", kGroup}, {"participant", Dev(kBob, 3)}},
            MakeNodes(Node("paused", {{"media", "audio"}}))),
       "paused"},
      {Node("chatstate", {{"from", kBob}}, MakeNodes(Node("recording"))), "recording"},
      {Node("chatstate", {{"from", kBob}}), ""},
      {Node("chatstate", {{"from", kBob}}, MakeNodes(Node("composing"), Node("paused"))), ""},
      {Node("chatstate", {{"from", kGroup}}, MakeNodes(Node("composing"))), ""},
  };
  int acks = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stanza.XMLString());
    const size_t before = seen.Of<events::ChatPresence>().size();
    Through({c.stanza}, &acks);
    const auto got = seen.Of<events::ChatPresence>();
    ASSERT_EQ(got.size(), before + (c.state.empty() ? 0 : 1));
    if (c.state.empty()) continue;
    EXPECT_EQ(got.back().State, c.state);
  }
  const auto all = seen.Of<events::ChatPresence>();
  EXPECT_TRUE(all[1].MessageSource.IsGroup);
  EXPECT_EQ(all[1].MessageSource.Sender, Dev(kBob, 3));
  EXPECT_EQ(all[1].Media, "audio");
  EXPECT_EQ(acks, 0);
  EXPECT_TRUE(rig.log->Has(log::Level::kWarn, "Unrecognized chat presence state recording"));
  EXPECT_TRUE(rig.log->Has(
      log::Level::kWarn, "Failed to parse chat state update: unexpected number of children in element (2)"));
}

TEST_F(CallsTest, FloodOfUpdatesIsDroppedBehindAFullQueue) {
  // The first presence holds the handler queue until the flood has arrived.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  rig.client->AddEventHandler([&](const events::Event& ev) {
    if (!events::As<events::Presence>(ev)) return;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
  });
  constexpr int kFlood = 5000;
  constexpr size_t kQueue = 2048;  // the core's handler queue
  for (int i = 0; i < kFlood; i++) {
    Node n = i % 2 ? Node("chatstate", {{"from", kBob}}, MakeNodes(Node("composing")))
                   : Node("presence", {{"from", kBob}, {"last", std::to_string(kNow + i)}});
    ASSERT_FALSE(conn->SendNode(n));
  }
  ASSERT_TRUE(
      rig.log->WaitFor(log::Level::kWarn, "Handler queue is full, dropping presence and chat state updates"));
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  // The queue drains before the marker goes: it is no update and must not meet a full queue.
  auto handledNow = [&] {
    return seen.Of<events::Presence>().size() + seen.Of<events::ChatPresence>().size();
  };
  for (auto until = std::chrono::steady_clock::now() + clientrig::kBound;
       handledNow() < kQueue && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  int acks = 0;
  Node ack = Through({}, &acks);
  EXPECT_EQ(Attr(ack, "class"), "call");
  EXPECT_EQ(acks, 0);
  const size_t handled = seen.Of<events::Presence>().size() + seen.Of<events::ChatPresence>().size();
  EXPECT_GT(handled, 0u);
  EXPECT_LT(handled, static_cast<size_t>(kFlood));
  // One warning for the burst, and nothing queued past the handler queue.
  int warnings = 0;
  for (const std::string& line : rig.log->Lines()) {
    warnings += line == "Handler queue is full, dropping presence and chat state updates";
    EXPECT_NE(line, "Handler queue is full, message ordering is no longer guaranteed");
  }
  EXPECT_EQ(warnings, 1);
}

}  // namespace
}  // namespace orvane::calls
