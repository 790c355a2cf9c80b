// The client core against the project's scripted test service: connecting, dispatch, requests,
// keepalive and reconnecting, through a real socket.
#include "orvane/core/clientcore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "orvane/binary/attrs.hpp"
#include "orvane/store/sqlstore/container.hpp"
#include "orvane/util/base/capturelog_test.hpp"
#include "test/testservice/blackhole.hpp"
#include "test/testservice/pairedstate.hpp"
#include "test/testservice/testservice.hpp"

namespace orvane::core {
namespace {

using namespace std::chrono_literals;
using testservice::TestService;

// A real-time bound for waits that should end quickly; a hang fails the test instead of the run.
base::Context Soon(std::chrono::seconds d = 20s) {
  static std::vector<base::CancelFunc> keep;
  static std::mutex mu;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), d);
  std::lock_guard lk(mu);
  keep.push_back(cancel);
  return ctx;
}

// Collects the events a client dispatches.
class Recorder {
 public:
  void Add(const events::Event& ev) {
    std::lock_guard lk(mu_);
    names_.emplace_back(ev.TypeName());
    cv_.notify_all();
  }
  // Waits until `name` has been seen n times.
  bool WaitFor(std::string_view name, int n = 1, std::chrono::seconds d = 20s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return Count(name) >= n; });
  }
  int Count(std::string_view name) const {
    int n = 0;
    for (const auto& s : names_) n += s == name;
    return n;
  }
  int Seen(std::string_view name) {
    std::lock_guard lk(mu_);
    return Count(name);
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> names_;
};

// Waits (on real time) until at least n waits are pending on the clock and their number has
// stayed the same for a moment: loops that have just been woken may still be leaving their waits.
void Settle(base::FakeTime& clock, size_t n) {
  int steady = 0;
  size_t last = 0;
  for (int i = 0; i < 2000 && steady < 5; i++) {
    const size_t now = clock.Waiters();
    steady = (now >= n && now == last) ? steady + 1 : 0;
    last = now;
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_GE(clock.Waiters(), n);
}

infoQuery Ping() {
  infoQuery q;
  q.Namespace = "w:p";
  q.Type = "get";
  q.To = types::ServerJID;
  return q;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testservice::Behaviour b;
    b.Scripted = true;
    auto svc = TestService::Start(b);
    ASSERT_TRUE(svc.ok()) << svc.error().Message();
    service_ = std::move(*svc);
    dir_ = std::filesystem::temp_directory_path() /
           ("orvane-client-test-" + std::to_string(::getpid()) + "-" + std::to_string(seq_++));
    std::filesystem::remove_all(dir_);
    const auto paired = testservice::DefaultPairedDevice();
    ASSERT_FALSE(testservice::CreatePairedState(dir_.string(), paired));
    service_->AddDevice(paired.ID, paired.LID);
    auto db = sqldb::DB::Open((dir_ / "whatsapp.db").string());
    ASSERT_TRUE(db.ok());
    db_ = *db;
    auto container = store::sqlstore::Container::NewWithDB(db_, "sqlite", log::Noop());
    ASSERT_TRUE(container.ok());
    container_ = *container;
    auto device = container_->GetFirstDevice(base::Context());
    ASSERT_TRUE(device.ok());
    device_ = *device;
    ASSERT_TRUE(device_->ID.Load().has_value());
  }

  void TearDown() override {
    if (client_) {
      EXPECT_TRUE(client_->Close(10s));
    }
    client_.reset();
    if (container_) container_->Close();
    service_.reset();
    std::filesystem::remove_all(dir_);
  }

  ServiceSettings Settings() const {
    ServiceSettings s;
    s.ChatURL = service_->URL();
    s.RootKey = service_->RootKey();
    s.CAPEM = service_->CertificatePEM();
    return s;
  }

  ClientCore& NewClient(base::TimeSource* time = nullptr) {
    client_ = std::make_unique<ClientCore>(device_, log_, Settings());
    if (time) client_->Time = time;
    client_->AddEventHandler([this](const events::Event& ev) { events_.Add(ev); });
    return *client_;
  }

  std::shared_ptr<testservice::ServerConn> NextConn() {
    auto c = service_->NextConn(Soon());
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? *c : nullptr;
  }

  static inline int seq_ = 0;
  // Outlives the client, which TearDown closes.
  base::FakeTime clock_;
  std::unique_ptr<TestService> service_;
  std::filesystem::path dir_;
  std::shared_ptr<sqldb::DB> db_;
  std::shared_ptr<store::sqlstore::Container> container_;
  std::shared_ptr<store::Device> device_;
  std::shared_ptr<base::testutil::CaptureLogger> log_ = std::make_shared<base::testutil::CaptureLogger>();
  Recorder events_;
  std::unique_ptr<ClientCore> client_;
};

TEST_F(ClientTest, ConnectLoginDisconnectAndConnectAgain) {
  ClientCore& cli = NewClient();
  ASSERT_FALSE(cli.Connect());
  ASSERT_TRUE(cli.WaitForConnection(20s));
  EXPECT_TRUE(cli.IsConnected());
  EXPECT_TRUE(cli.IsLoggedIn());
  ASSERT_TRUE(events_.WaitFor("*events.Connected"));
  auto first = NextConn();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->LoggedInDevice(), device_->ID.Load());

  EXPECT_EQ(cli.Connect().Message(), "websocket is already connected");

  cli.Disconnect();
  EXPECT_FALSE(cli.IsConnected());
  EXPECT_FALSE(cli.IsLoggedIn());
  EXPECT_FALSE(cli.WaitForConnection(10s));  // at once: the disconnect was wanted
  EXPECT_FALSE(first->WaitClosed(Soon()));
  EXPECT_EQ(events_.Seen("*events.Disconnected"), 0);

  ASSERT_FALSE(cli.Connect());
  ASSERT_TRUE(cli.WaitForConnection(20s));
  EXPECT_TRUE(NextConn());
  EXPECT_EQ(cli.sendNode(base::Context(), Node("presence")), nullptr);
}

TEST_F(ClientTest, RemoteDropEmitsOneDisconnectedAndReconnectsWithGrowingDelays) {
  base::FakeTime& clock = clock_;
  ClientCore& cli = NewClient(&clock);
  ASSERT_FALSE(cli.Connect());
  ASSERT_TRUE(events_.WaitFor("*events.Connected"));
  auto conn = NextConn();

  // The service goes down: the first attempt comes at once and fails, then 2 s, then 4 s.
  service_->Stop();
  ASSERT_TRUE(events_.WaitFor("*events.Disconnected"));
  for (auto delay : {2s, 4s}) {
    Settle(clock, 1);
    clock.Advance(delay - 1ms);
    EXPECT_EQ(service_->Accepted(), 1u);  // nothing before the delay has passed
    clock.Advance(1ms);
  }
  ASSERT_FALSE(service_->Restart());
  Settle(clock, 1);
  clock.Advance(6s);
  ASSERT_TRUE(events_.WaitFor("*events.Connected", 2));
  EXPECT_TRUE(NextConn());
  EXPECT_EQ(events_.Seen("*events.Disconnected"), 1);
  EXPECT_EQ(cli.AutoReconnectErrors.load(), 0);  // reset by the login
}

TEST_F(ClientTest, InitialAutoReconnectConnectsOnceTheServiceIsUp) {
  service_->Stop();
  ClientCore& cli = NewClient();
  cli.InitialAutoReconnect = true;
  ASSERT_FALSE(cli.Connect());  // a retryable failure goes to the background
  ASSERT_TRUE(events_.WaitFor("*events.Disconnected"));
  ASSERT_FALSE(service_->Restart());
  ASSERT_TRUE(cli.WaitForConnection(30s));
}

TEST_F(ClientTest, FailedConnectWithoutInitialAutoReconnectReturnsTheError) {
  service_->Stop();
  ClientCore& cli = NewClient();
  Error err = cli.Connect();
  EXPECT_TRUE(base::Is(err, socket::ErrDialFailed)) << err.Message();
  EXPECT_FALSE(cli.IsConnected());
}

TEST_F(ClientTest, AnUnpairedDeviceGetsItsConnectErrorDespiteInitialAutoReconnect) {
  service_->Stop();
  device_ = container_->NewDevice();
  ClientCore& cli = NewClient();
  cli.InitialAutoReconnect = true;
  // Without an identity there is no login to retry for: the caller (a pairing run) hears why.
  Error err = cli.Connect();
  EXPECT_TRUE(base::Is(err, socket::ErrDialFailed)) << err.Message();
  EXPECT_EQ(events_.Seen("*events.Disconnected"), 0);
}

TEST_F(ClientTest, AConnectInItsHandshakeHoldsUpNoStateQueryAndDisconnectEndsIt) {
  testservice::BlackHole hole;
  ServiceSettings settings = Settings();
  settings.ChatURL = hole.URL();
  client_ = std::make_unique<ClientCore>(device_, log_, settings);
  ClientCore& cli = *client_;
  auto returned = std::make_shared<base::Event>();
  Error connectErr;
  std::thread connecting([&] {
    connectErr = cli.Connect();
    returned->Set();
  });
  ASSERT_TRUE(hole.WaitAccepted(1, 20s));
  EXPECT_FALSE(cli.IsConnected());
  EXPECT_FALSE(cli.IsLoggedIn());
  EXPECT_EQ(cli.sendNode(Soon(), Node("presence")), ErrNotConnected);
  EXPECT_FALSE(returned->IsSet());  // the answers above came while the handshake still waits
  cli.Disconnect();
  EXPECT_FALSE(returned->Wait(Soon()));
  connecting.join();
  EXPECT_TRUE(connectErr);
  EXPECT_FALSE(cli.IsConnected());
}

TEST_F(ClientTest, AReconnectedConnectionOutlivesTheFirstConnectsContext) {
  ClientCore& cli = NewClient();
  auto [callerCtx, endCaller] = base::WithCancel(base::Context());
  ASSERT_FALSE(cli.ConnectContext(callerCtx));
  ASSERT_TRUE(cli.WaitForConnection(20s));
  NextConn()->Drop();
  ASSERT_TRUE(events_.WaitFor("*events.Disconnected"));
  ASSERT_TRUE(NextConn());
  ASSERT_TRUE(cli.WaitForConnection(20s));
  // The reconnect belongs to the client, not to whoever made the first connect.
  endCaller();
  auto pong = cli.sendIQ(Soon(), Ping());
  EXPECT_TRUE(pong.ok()) << pong.error().Message();
  EXPECT_TRUE(cli.IsConnected());
  EXPECT_EQ(events_.Seen("*events.Disconnected"), 1);
}

TEST_F(ClientTest, QueriesAnswersErrorsTimeoutsAndOneRetryAcrossAReconnect) {
  ClientCore& cli = NewClient();
  ASSERT_FALSE(cli.Connect());
  ASSERT_TRUE(cli.WaitForConnection(20s));
  auto conn = NextConn();

  infoQuery ping = Ping();
  auto pong = cli.sendIQ(Soon(), ping);
  ASSERT_TRUE(pong.ok()) << pong.error().Message();
  EXPECT_EQ(pong->Tag, "iq");

  // A request the service never answers times out, and its waiter stays registered.
  ASSERT_FALSE(conn->SetAnswer("w:p", testservice::Answer::Hold));
  infoQuery slow = ping;
  slow.Timeout = 200ms;
  EXPECT_EQ(cli.sendIQ(Soon(), slow).error(), ErrIQTimedOut);

  // A query interrupted by a drop without retry ends with the disconnect error.
  infoQuery noRetry = ping;
  noRetry.NoRetry = true;
  std::thread drop([&] {
    // The answered ping, the timed-out one, then this one.
    for (int i = 0; i < 3; i++) ASSERT_FALSE(conn->WaitNode(Soon(), testservice::IsIQ("w:p")).error());
    conn->Drop();
  });
  Error dropped = cli.sendIQ(Soon(), noRetry).error();
  drop.join();
  EXPECT_TRUE(base::Is(dropped, ErrIQDisconnected)) << dropped.Message();

  // With retry, the same request goes out again once the client is back, and gets its answer.
  ASSERT_TRUE(cli.WaitForConnection(20s));
  auto second = NextConn();
  ASSERT_FALSE(second->SetAnswer("w:p", testservice::Answer::Hold));
  std::thread drop2([&] {
    ASSERT_FALSE(second->WaitNode(Soon(), testservice::IsIQ("w:p")).error());
    second->Drop();
  });
  auto retried = cli.sendIQ(Soon(), ping);
  drop2.join();
  EXPECT_TRUE(retried.ok()) << retried.error().Message();
}

TEST_F(ClientTest, KeepaliveFailuresEmitEventsAndForceAReconnectAfterThreeMinutes) {
  base::FakeTime& clock = clock_;
  testservice::Behaviour b;
  b.Scripted = true;
  b.Answers = {{"w:p", testservice::Answer::Ignore}};
  service_->SetBehaviour(b);
  ClientCore& cli = NewClient(&clock);
  ASSERT_FALSE(cli.Connect());
  ASSERT_TRUE(cli.WaitForConnection(20s));
  auto conn = NextConn();

  // Each round: up to 30 s of sleep, then the 10 s answer deadline.
  ASSERT_TRUE(events_.WaitFor("*events.Connected"));
  int rounds = 0;
  while (rounds < 10) {
    Settle(clock, 1);
    clock.Advance(30s);
    ASSERT_FALSE(conn->WaitNode(Soon(), testservice::IsIQ("w:p")).error());
    Settle(clock, 1);
    clock.Advance(10s);
    rounds++;
    ASSERT_TRUE(events_.WaitFor("*events.KeepAliveTimeout", rounds));
    if (rounds * 40 > 180) break;
  }
  // Five failures (200 s) pass the three-minute mark: the client reconnects by itself.
  EXPECT_EQ(rounds, 5);
  ASSERT_FALSE(conn->WaitClosed(Soon()));
  auto next = NextConn();
  ASSERT_TRUE(next);
  ASSERT_TRUE(cli.WaitForConnection(20s));
}

TEST_F(ClientTest, HandlerQueueWatchdogLetsTheNextNodeGoAfterFiveMinutes) {
  base::FakeTime& clock = clock_;
  ClientCore& cli = NewClient(&clock);
  // Shared with the handlers: the slow one may still be finishing when the test body returns.
  auto release = std::make_shared<base::Event>();
  auto handled = std::make_shared<std::atomic<int>>(0);
  cli.SetNodeHandler("slow", [release, handled](const Context&, const Node&) {
    (void)release->Wait(Soon(60s));
    (*handled)++;
  });
  cli.SetNodeHandler("quick", [handled](const Context&, const Node&) { *handled += 10; });
  // Five minutes of fake time pass; pings answered late must not force a reconnect meanwhile.
  cli.EnableAutoReconnect = false;
  ASSERT_FALSE(cli.Connect());
  ASSERT_TRUE(cli.WaitForConnection(20s));
  auto conn = NextConn();
  ASSERT_FALSE(conn->SendNode(Node("slow")));
  ASSERT_FALSE(conn->SendNode(Node("quick")));
  // The keepalive loop sleeps on the clock too: two waits in each period.
  for (int period = 0; period < 10; period++) {
    Settle(clock, 2);
    EXPECT_EQ(handled->load(), 0);
    // Past the keepalive's sleep as well would start pings; they are answered at once.
    clock.Advance(30s);
  }
  for (int i = 0; i < 200 && handled->load() < 10; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(handled->load(), 10);  // the quick node ran while the slow one still blocks
  release->Set();
  int longWarnings = 0;
  for (const auto& line : log_->Lines()) longWarnings += line.rfind("Node handling is taking long for <slow/>", 0) == 0;
  EXPECT_EQ(longWarnings, 10);
}

TEST_F(ClientTest, AReplacedStreamErrorBehindAFullHandlerQueueSurvivesTheClose) {
  ClientCore& cli = NewClient();
  auto release = std::make_shared<base::Event>();
  // A login failure whose handling outlasts the connection: the close waits (bounded) for it.
  cli.SetNodeHandler("failure", [release](const Context&, const Node&) { (void)release->Wait(Soon(60s)); });
  cli.SetNodeHandler("fill", [](const Context&, const Node&) {});
  ASSERT_FALSE(cli.Connect());
  ASSERT_TRUE(cli.WaitForConnection(20s));
  auto conn = NextConn();
  // The queue fills behind it; the rest and then the stream error wait in the overflow when the
  // service closes (its close comes after every node, so all of them are read).
  ASSERT_FALSE(conn->SendNode(Node("failure", {{"reason", int64_t(503)}})));
  for (int i = 0; i < 2048 + 100; i++) ASSERT_FALSE(conn->SendNode(Node("fill")));
  ASSERT_FALSE(conn->SendStreamError("", "replaced"));
  conn->Close();
  EXPECT_TRUE(events_.WaitFor("*events.StreamReplaced"));
  release->Set();
  // The other session took over: no loss reported, no reconnect to kick it back.
  EXPECT_EQ(events_.Seen("*events.Disconnected"), 0);
  EXPECT_EQ(service_->Accepted(), 1u);
}

TEST_F(ClientTest, ABurstBeyondTheOverflowHoldsUpTheReadingAndLosesNothing) {
  ClientCore& cli = NewClient();
  auto release = std::make_shared<base::Event>();
  auto mu = std::make_shared<std::mutex>();
  auto seen = std::make_shared<std::vector<int64_t>>();
  cli.SetNodeHandler("slow", [release](const Context&, const Node&) { (void)release->Wait(Soon(60s)); });
  cli.SetNodeHandler("fill", [mu, seen](const Context&, const Node& n) {
    std::lock_guard lk(*mu);
    seen->push_back(n.AttrGetter().Int("n"));
  });
  cli.EnableAutoReconnect = false;
  ASSERT_FALSE(cli.Connect());
  ASSERT_TRUE(cli.WaitForConnection(20s));
  auto conn = NextConn();
  // More than the handler queue and the overflow hold together.
  constexpr int64_t kBurst = 2048 + 8192 + 500;
  ASSERT_FALSE(conn->SendNode(Node("slow")));
  for (int64_t i = 0; i < kBurst; i++) ASSERT_FALSE(conn->SendNode(Node("fill", {{"n", i}})));
  // The answer to a query sits behind the burst on the wire: it is not read while the reading
  // waits for room.
  auto answered = std::make_shared<base::Event>();
  Error pingErr;
  std::thread ping([&] {
    pingErr = cli.sendIQ(Soon(60s), Ping()).error();
    answered->Set();
  });
  EXPECT_EQ(answered->WaitFor(Soon(), base::RealTime(), 1s), base::ErrTimedOut);
  release->Set();
  EXPECT_FALSE(answered->Wait(Soon(60s)));
  ping.join();
  EXPECT_FALSE(pingErr) << pingErr.Message();
  for (int i = 0; i < 3000; i++) {
    {
      std::lock_guard lk(*mu);
      if (seen->size() >= size_t(kBurst)) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lk(*mu);
  ASSERT_EQ(seen->size(), size_t(kBurst));
  for (int64_t i = 0; i < kBurst; i++) ASSERT_EQ((*seen)[size_t(i)], i);  // each once, in order
  EXPECT_TRUE(cli.IsConnected());
}

TEST_F(ClientTest, QueuedNodesOfABatchingTagAreHandledTogetherInOrder) {
  ClientCore& cli = NewClient();
  auto release = std::make_shared<base::Event>();
  auto mu = std::make_shared<std::mutex>();
  auto calls = std::make_shared<std::vector<std::vector<int64_t>>>();  // n of each call's nodes; -1: "other"
  cli.SetNodeHandler("slow", [release](const Context&, const Node&) { (void)release->Wait(Soon(60s)); });
  cli.SetNodeBatchHandler("fill", [mu, calls](const Context&, std::span<const Node> nodes) {
    std::lock_guard lk(*mu);
    calls->emplace_back();
    for (const Node& n : nodes) calls->back().push_back(n.AttrGetter().Int("n"));
  });
  cli.SetNodeHandler("other", [mu, calls](const Context&, const Node&) {
    std::lock_guard lk(*mu);
    calls->push_back({-1});
  });
  cli.EnableAutoReconnect = false;
  ASSERT_FALSE(cli.Connect());
  ASSERT_TRUE(cli.WaitForConnection(20s));
  auto conn = NextConn();
  ASSERT_FALSE(conn->SendNode(Node("slow")));
  for (int64_t i = 0; i < 600; i++) ASSERT_FALSE(conn->SendNode(Node("fill", {{"n", i}})));
  ASSERT_FALSE(conn->SendNode(Node("other")));
  for (int64_t i = 600; i < 610; i++) ASSERT_FALSE(conn->SendNode(Node("fill", {{"n", i}})));
  // The answer comes behind every node on the wire: once it is read, all of them are queued.
  ASSERT_TRUE(cli.sendIQ(Soon(60s), Ping()).ok());
  release->Set();
  for (int i = 0; i < 3000; i++) {
    {
      std::lock_guard lk(*mu);
      if (!calls->empty() && calls->back().back() == 609) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lk(*mu);
  std::vector<size_t> sizes;
  std::vector<int64_t> order;
  for (const auto& c : *calls) {
    sizes.push_back(c.size());
    order.insert(order.end(), c.begin(), c.end());
  }
  // Up to the bound per call, never across another tag.
  EXPECT_EQ(sizes, (std::vector<size_t>{256, 256, 88, 1, 10}));
  ASSERT_EQ(order.size(), 611u);
  for (int64_t i = 0; i < 610; i++) EXPECT_EQ(order[size_t(i < 600 ? i : i + 1)], i);
  EXPECT_EQ(order[600], -1);
}

TEST_F(ClientTest, HostileInputIsDroppedAndTheConnectionStays) {
  ClientCore& cli = NewClient();
  ASSERT_FALSE(cli.Connect());
  ASSERT_TRUE(cli.WaitForConnection(20s));
  auto conn = NextConn();
  for (auto g : {testservice::Garbage::Undecryptable, testservice::Garbage::Undecompressable,
                 testservice::Garbage::Undecodable}) {
    ASSERT_FALSE(conn->SendGarbage(g));
  }
  ASSERT_FALSE(conn->SendNode(Node("no-such-tag", {{"id", "x"}})));
  ASSERT_FALSE(conn->SendNode(Node("iq", {{"id", "nobody-waits"}, {"type", "result"}})));
  ASSERT_FALSE(conn->SendNode(Node("ack", {{"id", "nobody-waits-either"}})));
  infoQuery ping = Ping();
  auto pong = cli.sendIQ(Soon(), ping);
  EXPECT_TRUE(pong.ok()) << pong.error().Message();
  // A stream error the client does not know ends the login state and is reported, nothing more.
  ASSERT_FALSE(conn->SendNode(Node("stream:error", binary::AttrMap{},
                                   binary::MakeNodes(Node("weird", {{"x", int64_t(5)}})))));
  ASSERT_TRUE(events_.WaitFor("*events.StreamError"));
  EXPECT_TRUE(cli.IsConnected());
}

// Cycle counts: small in the regular run; ORV_STRESS_CYCLES=1000 for the long run.
int StressCycles() {
  const char* v = std::getenv("ORV_STRESS_CYCLES");
  return v ? std::atoi(v) : 10;
}

// A number from /proc/self/status ("Threads", "VmRSS" in KiB).
int64_t SelfStatus(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::atoll(line.c_str() + key.size() + 1);
  }
  return -1;
}

// The names of this process's threads and how many have each, for a report of what was left.
std::string ThreadNames() {
  std::map<std::string, int> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    names[name]++;
  }
  std::string out;
  for (const auto& [name, n] : names) out += name + " x" + std::to_string(n) + " ";
  return out;
}

TEST_F(ClientTest, DropReconnectCyclesAndConnectDisconnectRaces) {
  ClientCore& cli = NewClient();
  ASSERT_FALSE(cli.Connect());
  ASSERT_TRUE(cli.WaitForConnection(20s));
  auto conn = NextConn();
  const int cycles = StressCycles();
  const int64_t threadsBefore = SelfStatus("Threads");
  const int64_t rssBefore = SelfStatus("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < cycles; i++) {
    conn->Drop();
    conn = NextConn();
    ASSERT_TRUE(conn) << "cycle " << i;
    ASSERT_TRUE(cli.WaitForConnection(20s)) << "cycle " << i;
  }
  // Connect and Disconnect from two threads at once: whichever wins, nothing hangs or leaks.
  for (int i = 0; i < cycles; i++) {
    std::thread a([&] { (void)cli.Connect(); });
    std::thread b([&] { cli.Disconnect(); });
    a.join();
    b.join();
  }
  cli.Disconnect();
  EXPECT_FALSE(cli.IsConnected());
  EXPECT_TRUE(cli.Close(20s));  // every thread of every connection joined
  // The service keeps each connection whose handshake completed until it is taken; the races
  // leave some there, each with the I/O thread of its end. Release them, then count.
  conn.reset();
  for (;;) {
    auto [short_, cancel] = base::WithTimeout(base::Context(), 300ms);
    auto left = service_->NextConn(short_);
    if (!left.ok()) break;
    (*left)->Drop();
  }
  // The client's threads are gone (the service's own stay), none left over from any cycle.
  const int64_t threadsAfter = SelfStatus("Threads");
  EXPECT_LE(threadsAfter, threadsBefore) << ThreadNames();
  const std::string figures =
      "cycles=" + std::to_string(cycles) + " seconds=" +
      std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()) +
      " threads before/after=" + std::to_string(threadsBefore) + "/" + std::to_string(threadsAfter) +
      " rss KiB before/after=" + std::to_string(rssBefore) + "/" + std::to_string(SelfStatus("VmRSS"));
  RecordProperty("figures", figures);
  std::printf("stress: %s\n", figures.c_str());
}

TEST(ClientEvents, FailureStopsTheDispatchAndACrashIsContained) {
  auto dev = std::make_shared<store::Device>();
  auto log = std::make_shared<base::testutil::CaptureLogger>();
  ClientCore cli(dev, log);
  std::vector<int> calls;
  const uint32_t first = cli.AddEventHandler([&](const events::Event&) { calls.push_back(1); });
  const uint32_t failing = cli.AddEventHandlerWithSuccessStatus([&](const events::Event&) {
    calls.push_back(2);
    return false;
  });
  cli.AddEventHandler([&](const events::Event&) { calls.push_back(3); });
  EXPECT_TRUE(cli.dispatchEvent(events::Connected{}));
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));

  EXPECT_TRUE(cli.RemoveEventHandler(failing));
  EXPECT_FALSE(cli.RemoveEventHandler(failing));
  calls.clear();
  EXPECT_FALSE(cli.dispatchEvent(events::Connected{}));
  EXPECT_EQ(calls, (std::vector<int>{1, 3}));

  EXPECT_TRUE(cli.RemoveEventHandler(first));
  cli.AddEventHandler([](const events::Event&) { throw std::runtime_error("boom"); });
  EXPECT_TRUE(cli.dispatchEvent(events::StreamReplaced{}));  // counted as a failed handler
  bool logged = false;
  for (const auto& l : log->Lines()) {
    logged |= l == "Event handler panicked while handling a *events.StreamReplaced: boom";
  }
  EXPECT_TRUE(logged);
  EXPECT_GT(cli.AddEventHandler([](const events::Event&) {}), failing);
}

TEST(ClientRequests, IDsAndLogoutWithoutDevice) {
  auto dev = std::make_shared<store::Device>();
  ClientCore cli(dev, nullptr);
  const std::string a = cli.generateRequestID();
  const std::string b = cli.generateRequestID();
  ASSERT_EQ(a.back(), '1');
  EXPECT_EQ(a.substr(0, a.size() - 1), b.substr(0, b.size() - 1));
  EXPECT_EQ(b.back(), '2');
  EXPECT_EQ(a.find('.') != std::string::npos && a[a.size() - 2] == '-', true);
  EXPECT_EQ(cli.Logout(base::Context()), ErrNotLoggedIn);
  EXPECT_EQ(cli.sendNode(base::Context(), Node("presence")), ErrNotConnected);
}

}  // namespace
}  // namespace orvane::core
