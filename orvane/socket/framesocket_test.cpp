#include "orvane/socket/framesocket.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "orvane/socket/fakeconn_test.hpp"

namespace orvane::socket {
namespace {

using base::Error;
using testing::B;
using testing::FakeConn;
using testing::Frame;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

// An operation's outcome passed between threads.
struct Res {
  Error err;
};

TEST(FrameReassemblerTest, SplitsAndJoinsFrames) {
  const Bytes one = Frame(B("hello")), two = Frame(B("second frame")), empty = Frame({});
  const Bytes both = Cat({one, two});
  struct Case {
    const char* name;
    std::vector<Bytes> messages;
    std::vector<Bytes> want;
    int partialHeaders;
  };
  const Case cases[] = {
      {"one frame per message", {one, two}, {B("hello"), B("second frame")}, 0},
      {"two frames in one message", {both}, {B("hello"), B("second frame")}, 0},
      {"frame split over three messages", {Slice(two, 0, 5), Slice(two, 5, 9), Slice(two, 9, two.size())},
       {B("second frame")}, 0},
      {"one-byte message is a partial header", {Slice(one, 0, 1), Slice(one, 1, one.size())}, {B("hello")}, 1},
      {"two-byte message is a partial header", {Slice(one, 0, 2), Slice(one, 2, one.size())}, {B("hello")}, 1},
      {"partial header after a whole frame",
       {Slice(both, 0, one.size() + 1), Slice(both, one.size() + 1, one.size() + 2),
        Slice(both, one.size() + 2, both.size())},
       {B("hello"), B("second frame")},
       2},
      {"frame completed together with the next one", {Slice(both, 0, 4), Slice(both, 4, both.size())},
       {B("hello"), B("second frame")}, 0},
      {"empty frame", {Cat({empty, one})}, {Bytes{}, B("hello")}, 0},
  };
  for (const Case& tc : cases) {
    int partial = 0;
    FrameReassembler r([&] { partial++; });
    std::vector<Bytes> got;
    for (const Bytes& m : tc.messages)
      ASSERT_TRUE(r.Process(m, [&](ReceivedFrame f) {
        got.push_back(std::move(f).Take());
        return true;
      }));
    EXPECT_EQ(got, tc.want) << tc.name;
    EXPECT_EQ(partial, tc.partialHeaders) << tc.name;
  }
}

TEST(FrameReassemblerTest, StopsWhenTheSinkRefuses) {
  FrameReassembler r;
  int calls = 0;
  EXPECT_FALSE(r.Process(Cat({Frame(B("a")), Frame(B("b"))}), [&](ReceivedFrame) { return ++calls < 1; }));
  EXPECT_EQ(calls, 1);
}

class FrameSocketTest : public ::testing::Test {
 protected:
  std::shared_ptr<FrameSocket> NewSocket(Dialer dial) {
    FrameSocket::Options o;
    o.URL = "wss://example.invalid/ws/chat";
    o.DialFunc = std::move(dial);
    return std::make_shared<FrameSocket>(tasks_, log::Noop(), std::move(o));
  }
  void TearDown() override { tasks_.Wait(); }

  base::TaskGroup tasks_;
  std::shared_ptr<FakeConn> conn_ = std::make_shared<FakeConn>();
};

TEST_F(FrameSocketTest, HeaderGoesOnTheFirstFrameOnly) {
  auto fs = NewSocket(testing::DialTo(conn_));
  ASSERT_FALSE(fs->Connect(base::Context()));
  ASSERT_FALSE(fs->SendFrame(B("abc")));
  ASSERT_FALSE(fs->SendFrame(B("de")));
  const auto w = conn_->Written();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0], (Bytes{0x57, 0x41, 0x06, 0x03, 0, 0, 3, 'a', 'b', 'c'}));
  EXPECT_EQ(w[1], (Bytes{0, 0, 2, 'd', 'e'}));
  EXPECT_TRUE(fs->Header().empty());
  fs->Close(0);
}

TEST_F(FrameSocketTest, FrameSizeLimit) {
  auto fs = NewSocket(testing::DialTo(conn_));
  ASSERT_FALSE(fs->Connect(base::Context()));
  Error err = fs->SendFrame(Bytes(FrameMaxSize));
  EXPECT_TRUE(base::Is(err, ErrFrameTooLarge));
  EXPECT_EQ(err.Message(), "frame too large (got 16777216 bytes, max 16777216 bytes)");
  EXPECT_TRUE(conn_->Written().empty());
  // The refused frame did not use up the connection header either.
  ASSERT_FALSE(fs->SendFrame(Bytes(FrameMaxSize - 1)));
  const auto w = conn_->Written();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].size(), 4 + 3 + FrameMaxSize - 1);
  EXPECT_EQ(Bytes(w[0].begin(), w[0].begin() + 7), (Bytes{0x57, 0x41, 0x06, 0x03, 0xff, 0xff, 0xff}));
  fs->Close(0);
}

TEST_F(FrameSocketTest, StateErrors) {
  auto fs = NewSocket(testing::DialTo(conn_));
  EXPECT_EQ(fs->SendFrame(B("x")), ErrSocketClosed);
  EXPECT_FALSE(fs->IsConnected());
  ASSERT_FALSE(fs->Connect(base::Context()));
  EXPECT_TRUE(fs->IsConnected());
  EXPECT_EQ(fs->Connect(base::Context()), ErrSocketAlreadyOpen);
  fs->Close(1000);
  EXPECT_FALSE(fs->IsConnected());
  EXPECT_EQ(fs->SendFrame(B("x")), ErrSocketClosed);
  EXPECT_TRUE(fs->Context().Done());
}

TEST_F(FrameSocketTest, DialFailureKeepsTheStatus) {
  auto fs = NewSocket([](const base::Context&, const DialOptions&) -> base::Result<std::shared_ptr<WebSocketConn>> {
    return base::MakeError<ErrWithStatusCode>(base::NewError("bad status"), 503);
  });
  Error err = fs->Connect(base::Context());
  EXPECT_TRUE(base::Is(err, ErrDialFailed));
  EXPECT_EQ(err.Message(), "failed to dial whatsapp web websocket: bad status");
  const auto* status = base::As<ErrWithStatusCode>(err);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->StatusCode, 503);
  EXPECT_FALSE(fs->IsConnected());
  EXPECT_TRUE(fs->Context().Done());
}

TEST_F(FrameSocketTest, ReadPumpDeliversBinaryFramesOnly) {
  auto fs = NewSocket(testing::DialTo(conn_));
  ASSERT_FALSE(fs->Connect(base::Context()));
  conn_->Push(B("text is ignored"), /*binary=*/false);
  conn_->Push(Cat({Frame(B("one")), Frame(B("two"))}));
  auto ctx = base::WithTimeout(base::Context(), std::chrono::seconds(30)).first;
  for (const char* want : {"one", "two"}) {
    auto f = fs->Frames.Recv(ctx);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    EXPECT_EQ(std::move(*f).Take(), B(want));
  }
  fs->Close(0);
}

// Frames received before the sink is set reach it first and without waiting for another message,
// whether the pump was waiting for room in Frames or for the next message.
TEST_F(FrameSocketTest, SinkTakesTheFramesReceivedBeforeIt) {
  struct Case {
    const char* name;
    std::vector<Bytes> pushed;
    size_t leftUnread;  // messages the pump has not read when the sink is set
  };
  const Case cases[] = {
      {"pump waiting for room", {B("one"), B("two"), B("three")}, 1},
      {"pump waiting for a message", {B("one")}, 0},
  };
  for (const Case& tc : cases) {
    auto conn = std::make_shared<FakeConn>();
    auto fs = NewSocket(testing::DialTo(conn));
    ASSERT_FALSE(fs->Connect(base::Context()));
    for (const Bytes& p : tc.pushed) conn->Push(Frame(p));
    auto ctx = base::WithTimeout(base::Context(), std::chrono::seconds(30)).first;
    while (!(fs->Frames.Size() == 1 && conn->incoming.Size() == tc.leftUnread) && !ctx.Done())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    base::Chan<Bytes> got;
    fs->SetFrameSink([&](ReceivedFrame f) { (void)got.TrySend(std::move(f).Take()); });
    // Checked in a call of its own, so that the socket closes (and the pump ends) however it
    // fails.
    [&] {
      for (const Bytes& want : tc.pushed) {
        auto f = got.Recv(ctx);
        ASSERT_TRUE(f.ok()) << tc.name;
        EXPECT_EQ(*f, want) << tc.name;
      }
      conn->Push(Frame(B("after")));
      auto after = got.Recv(ctx);
      ASSERT_TRUE(after.ok()) << tc.name;
      EXPECT_EQ(*after, B("after")) << tc.name;
    }();
    fs->Close(0);
    tasks_.Wait();
  }
}

TEST_F(FrameSocketTest, CloseReportsWhoEndedTheConnection) {
  struct Case {
    const char* name;
    int code;  // -1: the remote end hangs up
    bool remote;
    int wantCloseCode;
  };
  const Case cases[] = {
      {"remote hangup", -1, true, 0},
      {"local close with status", 1000, false, 1000},
      {"local drop", 0, true, 0},
  };
  for (const Case& tc : cases) {
    auto conn = std::make_shared<FakeConn>();
    auto fs = NewSocket(testing::DialTo(conn));
    ASSERT_FALSE(fs->Connect(base::Context()));
    base::Chan<bool> calls;
    fs->SetOnDisconnect([&](const base::Context&, bool remote) { (void)calls.TrySend(remote); });
    if (tc.code < 0) {
      conn->Hangup();
    } else {
      fs->Close(tc.code);
    }
    auto ctx = base::WithTimeout(base::Context(), std::chrono::seconds(30)).first;
    auto remote = calls.Recv(ctx);
    ASSERT_TRUE(remote.ok()) << tc.name;
    EXPECT_EQ(*remote, tc.remote) << tc.name;
    // Closing again does nothing: no second close, no second callback.
    fs->Close(1000);
    tasks_.Wait();
    EXPECT_EQ(conn->Closes(), 1) << tc.name;
    EXPECT_EQ(conn->CloseCode(), tc.wantCloseCode) << tc.name;
    EXPECT_EQ(calls.Size(), 0u) << tc.name;
    EXPECT_TRUE(fs->Context().Done()) << tc.name;
  }
}

// A dial that only its context can end (a server that accepted TCP and stalls TLS) must not
// hold Close: Close cancels it, and Connect fails with the cancellation.
TEST_F(FrameSocketTest, CloseEndsAPendingDial) {
  base::Chan<bool> dialing;
  auto fs = NewSocket([&](const base::Context& ctx, const DialOptions&) -> base::Result<std::shared_ptr<WebSocketConn>> {
    (void)dialing.TrySend(true);
    // The guard only keeps a broken Close from hanging the test; the expected end is ctx's.
    auto guard = base::WithTimeout(ctx, std::chrono::seconds(30)).first;
    base::Chan<bool> never;
    return never.Recv(guard).error();
  });
  base::Chan<Res> connected;
  tasks_.Go("connect", [&] { (void)connected.TrySend(Res{fs->Connect(base::Context())}); });
  auto ctx = base::WithTimeout(base::Context(), std::chrono::seconds(60)).first;
  ASSERT_TRUE(dialing.Recv(ctx).ok());
  fs->Close(1000);
  auto r = connected.Recv(ctx);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(base::Is(r->err, ErrDialFailed));
  EXPECT_TRUE(base::Is(r->err, base::ErrCanceled)) << r->err.Message();
  EXPECT_FALSE(fs->IsConnected());
  EXPECT_TRUE(fs->Context().Done());
}

// Waits on a frame socket end with the caller's context or with the socket, whichever ends
// first, even when the connection never answers a write.
TEST_F(FrameSocketTest, WaitsEndWithTheCallerOrTheSocket) {
  auto conn = std::make_shared<FakeConn>(/*completeWrites=*/false, /*answerOnClose=*/false);
  auto fs = NewSocket(testing::DialTo(conn));
  ASSERT_FALSE(fs->Connect(base::Context()));
  base::Chan<bool> lost;
  fs->SetOnDisconnect([&](const base::Context&, bool) { (void)lost.TrySend(true); });
  auto guard = base::WithTimeout(base::Context(), std::chrono::seconds(30)).first;

  // The caller gives up: its own error.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  base::Chan<Res> first;
  tasks_.Go("sender", [&, ctx = ctx] { (void)first.TrySend(Res{fs->SendFrame(ctx, B("a"))}); });
  ASSERT_FALSE(conn->WaitWritten(guard, 1));
  cancel();
  auto r1 = first.Recv(guard);
  ASSERT_TRUE(r1.ok());
  EXPECT_EQ(r1->err, base::ErrCanceled);

  // The socket ends under a sender and a receiver that would otherwise wait for ever.
  base::Chan<Res> second, received;
  tasks_.Go("sender", [&] { (void)second.TrySend(Res{fs->SendFrame(base::Context(), B("b"))}); });
  tasks_.Go("receiver", [&] {
    auto f = fs->RecvFrame(base::Context());
    (void)received.TrySend(Res{f.ok() ? base::NewError("got a frame") : f.error()});
  });
  ASSERT_FALSE(conn->WaitWritten(guard, 2));
  conn->Hangup();
  for (auto* ch : {&second, &received}) {
    auto r = ch->Recv(guard);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->err, ErrSocketClosed);
  }
  ASSERT_TRUE(lost.Recv(guard).ok());
  EXPECT_EQ(fs->SendFrame(base::Context(), B("c")), ErrSocketClosed);
}

TEST_F(FrameSocketTest, FramesReceivedBeforeTheLossAreStillHandedOut) {
  auto fs = NewSocket(testing::DialTo(conn_));
  ASSERT_FALSE(fs->Connect(base::Context()));
  base::Chan<bool> lost;
  fs->SetOnDisconnect([&](const base::Context&, bool) { (void)lost.TrySend(true); });
  conn_->Push(Frame(B("last words")));
  conn_->Hangup();
  auto guard = base::WithTimeout(base::Context(), std::chrono::seconds(30)).first;
  ASSERT_TRUE(lost.Recv(guard).ok());
  auto f = fs->RecvFrame(base::Context());
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_EQ(*f, B("last words"));
  auto after = fs->RecvFrame(base::Context());
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), ErrSocketClosed);
}

TEST_F(FrameSocketTest, DisconnectCallbackIsOnlySetOnAnOpenSocket) {
  auto fs = NewSocket(testing::DialTo(conn_));
  base::Chan<bool> calls;
  const auto cb = [&](const base::Context&, bool remote) { (void)calls.TrySend(remote); };
  EXPECT_FALSE(fs->SetOnDisconnectIfOpen(cb));
  ASSERT_FALSE(fs->Connect(base::Context()));
  EXPECT_TRUE(fs->SetOnDisconnectIfOpen(cb));
  fs->Close(1000);
  auto remote = calls.Recv(base::WithTimeout(base::Context(), std::chrono::seconds(30)).first);
  ASSERT_TRUE(remote.ok());
  EXPECT_FALSE(*remote);
  EXPECT_FALSE(fs->SetOnDisconnectIfOpen(cb));
  tasks_.Wait();
  EXPECT_EQ(calls.Size(), 0u);
}

}  // namespace
}  // namespace orvane::socket
