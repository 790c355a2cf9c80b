#include "orvane/socket/noisesocket.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "orvane/socket/fakeconn_test.hpp"
#include "orvane/socket/noisehandshake.hpp"

namespace orvane::socket {
namespace {

using base::Error;
using testing::B;
using testing::FakeConn;
using testing::Frame;

const Bytes kWriteKey(32, 0x11), kReadKey(32, 0x22);

TEST(NoiseNonceTest, CounterInTheLastFourBytes) {
  EXPECT_EQ(GenerateIV(0), (std::array<uint8_t, 12>{}));
  EXPECT_EQ(GenerateIV(1), (std::array<uint8_t, 12>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(GenerateIV(0x01020304), (std::array<uint8_t, 12>{0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}));
}

gcmutil::Cipher Key(const Bytes& k) { return std::move(gcmutil::Cipher::Prepare(k).value()); }

// Strips the length prefix (and the connection header on the first frame) of a written message.
Bytes Payload(const Bytes& message, bool first) {
  const size_t skip = (first ? 4 : 0) + 3;
  return Bytes(message.begin() + skip, message.end());
}

class NoiseSocketTest : public ::testing::Test {
 protected:
  void Start(std::shared_ptr<FakeConn> conn) {
    conn_ = conn;
    FrameSocket::Options o;
    o.URL = "wss://example.invalid/ws/chat";
    o.DialFunc = testing::DialTo(conn);
    fs_ = std::make_shared<FrameSocket>(tasks_, log::Noop(), std::move(o));
    ASSERT_FALSE(fs_->Connect(base::Context()));
    auto ns = NoiseSocket::New(
        fs_, Key(kWriteKey), Key(kReadKey),
        [this](const base::Context&, ReceivedFrame f) { (void)received_.TrySend(std::move(f).Take()); },
        [this](const base::Context&, const std::shared_ptr<NoiseSocket>& s, bool remote) {
          EXPECT_EQ(s, ns_);
          (void)disconnects_.TrySend(remote);
        });
    ASSERT_TRUE(ns.ok());
    ns_ = *ns;
  }
  void TearDown() override {
    if (ns_) ns_->Stop(true, false);
    tasks_.Wait();
    ns_.reset();
  }
  base::Context Deadline() { return base::WithTimeout(base::Context(), std::chrono::seconds(30)).first; }

  base::TaskGroup tasks_;
  std::shared_ptr<FakeConn> conn_;
  std::shared_ptr<FrameSocket> fs_;
  std::shared_ptr<NoiseSocket> ns_;
  base::Chan<Bytes> received_;
  base::Chan<bool> disconnects_;
};

TEST_F(NoiseSocketTest, SendsWithTheWriteKeyFromCounterZero) {
  Start(std::make_shared<FakeConn>());
  ASSERT_FALSE(ns_->SendFrame(base::Context(), B("first")));
  ASSERT_FALSE(ns_->SendFrame(base::Context(), B("second")));
  const auto w = conn_->Written();
  ASSERT_EQ(w.size(), 2u);
  auto c = Key(kWriteKey);
  auto one = c.Open(GenerateIV(0), Payload(w[0], true));
  auto two = c.Open(GenerateIV(1), Payload(w[1], false));
  ASSERT_TRUE(one.ok() && two.ok());
  EXPECT_EQ(*one, B("first"));
  EXPECT_EQ(*two, B("second"));
}

// A run of frames goes out as one message each, in counter order, and the counter carries on
// after it; a frame too large for the wire, alone or in a run, is not sent (nor is the rest of its
// run) and takes no counter, so the peer stays in step.
TEST_F(NoiseSocketTest, RunOfFramesKeepsTheCounterInStep) {
  Start(std::make_shared<FakeConn>());
  const Bytes lost = B("lost"), tooLarge(FrameMaxSize, 0);
  const std::vector<ByteView> refused = {lost, tooLarge};
  EXPECT_TRUE(base::Is(ns_->SendFrames(base::Context(), refused), ErrFrameTooLarge));
  EXPECT_TRUE(base::Is(ns_->SendFrame(base::Context(), tooLarge), ErrFrameTooLarge));
  EXPECT_TRUE(conn_->Written().empty());
  const Bytes a = B("a"), b = B("b");
  const std::vector<ByteView> run = {a, b};
  ASSERT_FALSE(ns_->SendFrames(base::Context(), run));
  ASSERT_FALSE(ns_->SendFrame(base::Context(), B("c")));
  const auto w = conn_->Written();
  ASSERT_EQ(w.size(), 3u);
  auto c = Key(kWriteKey);
  for (uint32_t i = 0; i < w.size(); i++) {
    auto got = c.Open(GenerateIV(i), Payload(w[i], i == 0));
    ASSERT_TRUE(got.ok()) << i;
    EXPECT_EQ(*got, Bytes{uint8_t('a' + i)});
  }
}

TEST_F(NoiseSocketTest, UndecryptableFrameIsDroppedAndTheCounterMovesOn) {
  Start(std::make_shared<FakeConn>());
  auto c = Key(kReadKey);
  Bytes bad = c.Seal(GenerateIV(1), B("broken")).value();
  bad[0] ^= 1;
  conn_->Push(Frame(c.Seal(GenerateIV(0), B("zero")).value()));
  conn_->Push(Frame(bad));
  // Shorter than a tag: opened behind its length prefix, it must not eat into it.
  conn_->Push(Frame(B("short")));
  conn_->Push(Frame(c.Seal(GenerateIV(3), B("two")).value()));
  auto ctx = Deadline();
  for (const char* want : {"zero", "two"}) {
    auto got = received_.Recv(ctx);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, B(want));
  }
  EXPECT_TRUE(ns_->IsConnected());
}

// A caller whose deadline ends while its frame is still being written must not let the next
// frame reach the wire first: the peer decrypts by counter, so it would lose both and every
// frame after them.
TEST_F(NoiseSocketTest, AbandonedWriteKeepsCounterOrder) {
  Start(std::make_shared<FakeConn>(/*completeWrites=*/false));
  auto [ctx, cancel] = base::WithCancel(base::Context());
  struct Res {
    Error err;
  };
  base::Chan<Res> firstResult;
  tasks_.Go("first-sender", [&, ctx = ctx] { (void)firstResult.TrySend(Res{ns_->SendFrame(ctx, B("first"))}); });
  ASSERT_FALSE(conn_->WaitWritten(Deadline(), 1));
  cancel();
  auto r = firstResult.Recv(Deadline());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->err, base::ErrCanceled);
  base::Chan<Res> secondResult;
  tasks_.Go("second-sender", [&] { (void)secondResult.TrySend(Res{ns_->SendFrame(base::Context(), B("second"))}); });
  ASSERT_FALSE(conn_->WaitWritten(Deadline(), 2));
  conn_->CompleteWrites();
  auto r2 = secondResult.Recv(Deadline());
  ASSERT_TRUE(r2.ok());
  EXPECT_FALSE(r2->err);
  const auto w = conn_->Written();
  ASSERT_EQ(w.size(), 2u);
  auto c = Key(kWriteKey);
  auto one = c.Open(GenerateIV(0), Payload(w[0], true));
  auto two = c.Open(GenerateIV(1), Payload(w[1], false));
  ASSERT_TRUE(one.ok() && two.ok());
  EXPECT_EQ(*one, B("first"));
  EXPECT_EQ(*two, B("second"));
}

TEST_F(NoiseSocketTest, SendWithEndedContextSendsNothing) {
  Start(std::make_shared<FakeConn>());
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  EXPECT_EQ(ns_->SendFrame(ctx, B("x")), base::ErrCanceled);
  EXPECT_TRUE(conn_->Written().empty());
  // The counter was not used: the next frame still opens with counter 0.
  ASSERT_FALSE(ns_->SendFrame(base::Context(), B("y")));
  auto c = Key(kWriteKey);
  EXPECT_TRUE(c.Open(GenerateIV(0), Payload(conn_->Written().at(0), true)).ok());
}

TEST_F(NoiseSocketTest, StopActsOnceAndSilencesTheCallback) {
  Start(std::make_shared<FakeConn>());
  ns_->Stop(true, false);
  ns_->Stop(true, true);
  tasks_.Wait();
  EXPECT_EQ(conn_->Closes(), 1);
  EXPECT_EQ(conn_->CloseCode(), 1000);
  EXPECT_EQ(disconnects_.Size(), 0u);
  EXPECT_FALSE(ns_->IsConnected());
}

TEST_F(NoiseSocketTest, RemoteLossCallsTheDisconnectHandler) {
  Start(std::make_shared<FakeConn>());
  conn_->Hangup();
  auto remote = disconnects_.Recv(Deadline());
  ASSERT_TRUE(remote.ok());
  EXPECT_TRUE(*remote);
  EXPECT_TRUE(fs_->Context().Done());
}

TEST_F(NoiseSocketTest, StopKeepingTheCallbackStillReportsTheLoss) {
  Start(std::make_shared<FakeConn>());
  ns_->Stop(false, true);
  EXPECT_TRUE(ns_->IsConnected());
  conn_->Hangup();
  auto remote = disconnects_.Recv(Deadline());
  ASSERT_TRUE(remote.ok());
  EXPECT_TRUE(*remote);
}

// A frame stuck on the wire (a keepalive sent as the connection drops) must neither hold up the
// senders behind it nor outlive the connection, even when the connection never answers it.
TEST_F(NoiseSocketTest, StalledSendNeitherBlocksOthersNorOutlivesTheSocket) {
  Start(std::make_shared<FakeConn>(/*completeWrites=*/false, /*answerOnClose=*/false));
  struct Res {
    Error err;
  };
  base::Chan<Res> results;
  tasks_.Go("first-sender", [&] { (void)results.TrySend(Res{ns_->SendFrame(base::Context(), B("first"))}); });
  ASSERT_FALSE(conn_->WaitWritten(Deadline(), 1));
  tasks_.Go("second-sender", [&] { (void)results.TrySend(Res{ns_->SendFrame(base::Context(), B("second"))}); });
  ASSERT_FALSE(conn_->WaitWritten(Deadline(), 2));
  const auto w = conn_->Written();
  auto c = Key(kWriteKey);
  EXPECT_EQ(c.Open(GenerateIV(0), Payload(w.at(0), true)).value(), B("first"));
  EXPECT_EQ(c.Open(GenerateIV(1), Payload(w.at(1), false)).value(), B("second"));
  conn_->Hangup();
  for (int i = 0; i < 2; i++) {
    auto r = results.Recv(Deadline());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->err, ErrSocketClosed);
  }
  EXPECT_EQ(ns_->SendFrame(base::Context(), B("third")), ErrSocketClosed);
}

// A loss that races New is never missed: either New fails, or the handler hears of the loss.
TEST(NoiseSocketNewTest, LossRacingNewIsNeverMissed) {
  // The loss starts after a delay that follows the outcomes: later when New lost the race,
  // earlier when New won it, so that the rounds keep landing where the two meet.
  int delay = 0;
  for (int round = 0; round < 500; round++) {
    base::TaskGroup tasks;
    auto conn = std::make_shared<FakeConn>();
    FrameSocket::Options o;
    o.URL = "wss://example.invalid/ws/chat";
    o.DialFunc = testing::DialTo(conn);
    auto fs = std::make_shared<FrameSocket>(tasks, log::Noop(), std::move(o));
    ASSERT_FALSE(fs->Connect(base::Context()));
    std::atomic<bool> go{false};
    std::atomic<int> calls{0};
    tasks.Go("loss", [&] {
      while (!go.load()) {
      }
      std::atomic<int> spin{0};
      while (spin.fetch_add(1, std::memory_order_relaxed) < delay) {
      }
      fs->Close(0);
    });
    go = true;
    auto ns = NoiseSocket::New(fs, Key(kWriteKey), Key(kReadKey), nullptr,
                               [&](const base::Context&, const std::shared_ptr<NoiseSocket>&, bool remote) {
                                 EXPECT_TRUE(remote);
                                 calls++;
                               });
    // Joins the loss, the callback it may start, and the socket's own tasks.
    tasks.Wait();
    if (ns.ok()) {
      ASSERT_EQ(calls.load(), 1) << "round " << round;
      delay = std::max(0, delay - 5);
    } else {
      ASSERT_EQ(ns.error(), ErrSocketClosed) << "round " << round;
      ASSERT_EQ(calls.load(), 0) << "round " << round;
      delay += 5;
    }
  }
}

// Both ends of the XX pattern derive the same transport keys when run against each other.
TEST(NoiseHandshakeTest, BothSidesAgree) {
  const Bytes prologue = WAConnHeader;
  NoiseHandshake client, server;
  ASSERT_FALSE(client.Start(NoiseStartPattern, prologue));
  ASSERT_FALSE(server.Start(NoiseStartPattern, prologue));
  const Bytes ce(32, 1), se(32, 2), ss(32, 3);
  // Public keys are not needed for this check: the exchange is symmetric over the mixed secrets,
  // so mix the same secrets on both sides.
  for (auto* h : {&client, &server}) {
    h->Authenticate(ce);
    h->Authenticate(se);
    ASSERT_FALSE(h->MixIntoKey(B("ephemeral-ephemeral")));
  }
  auto staticCT = server.Encrypt(ss);
  ASSERT_TRUE(staticCT.ok());
  auto staticPT = client.Decrypt(*staticCT);
  ASSERT_TRUE(staticPT.ok());
  EXPECT_EQ(*staticPT, ss);
  EXPECT_EQ(client.Hash(), server.Hash());
  // A tampered message fails and leaves the hashes apart.
  Bytes tampered = server.Encrypt(B("cert")).value();
  tampered[0] ^= 1;
  EXPECT_TRUE(base::Is(client.Decrypt(tampered).error(), gcmutil::ErrOpenFailed));
  EXPECT_NE(client.Hash(), server.Hash());
}

TEST(NoiseHandshakeTest, StartHashesLongNamesAndKeepsExactOnes) {
  NoiseHandshake exact, hashed;
  ASSERT_FALSE(exact.Start(NoiseStartPattern, {}));
  ASSERT_FALSE(hashed.Start("Noise_XX_25519_AESGCM_SHA256 and more", {}));
  // With an empty header the hash is SHA-256 of the name (or of the name's hash).
  EXPECT_NE(exact.Hash(), hashed.Hash());
  EXPECT_EQ(NoiseStartPattern.size(), 32u);
  EXPECT_EQ(exact.Salt(), (std::array<uint8_t, 32>{'N', 'o', 'i', 's', 'e', '_', 'X', 'X', '_', '2', '5', '5', '1', '9', '_', 'A',
                                                   'E', 'S', 'G', 'C', 'M', '_', 'S', 'H', 'A', '2', '5', '6', 0, 0, 0, 0}));
}

}  // namespace
}  // namespace orvane::socket
