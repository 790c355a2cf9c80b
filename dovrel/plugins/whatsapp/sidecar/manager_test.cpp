#include "dovrel/plugins/whatsapp/sidecar/manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "dovrel/plugins/whatsapp/sidecar/testutil.hpp"
#include "orvane/util/base/tasks.hpp"

namespace dovrel::plugins::whatsapp::sidecar {
namespace {

using orvane::base::NewError;
namespace ev = sessionevents;

// A device and client whose answers the test sets, and whose calls it sees.
struct FakeWorld {
  std::mutex mu;
  bool has_id = false;
  std::string own_address;
  std::string push_name;
  Error delete_error;
  int deletes = 0;

  bool connected = false;
  bool logged_in = false;
  Error connect_error;
  Error logout_error;
  int connects = 0;
  int disconnects = 0;
  int logouts = 0;
  bool db_closed = false;
  int store_closes = 0;
  int client_closes = 0;
  Error close_error;
  // What Close did, in order: "client closed", "store closed".
  std::vector<std::string> order;
  std::function<void(const SessionEvent&)> handler;
  // The client emits events from a thread of its own, from the moment it has a handler until it
  // is closed, as a connected client does.
  bool background_events = false;
  bool background_emitted = false;
  bool event_after_store_close = false;
  std::condition_variable cv;

  Error upgrade_error;
  Error device_error;
  // The client reports one more event while it is being destroyed, as a client whose threads are
  // still winding down does.
  bool emit_on_destroy = false;

  void Emit(const SessionEvent& e) {
    std::function<void(const SessionEvent&)> h;
    {
      std::lock_guard lk(mu);
      h = handler;
    }
    h(e);
  }

  void WaitForBackgroundEvent() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return background_emitted; });
  }
};

class FakeDevice : public SessionDevice {
 public:
  explicit FakeDevice(FakeWorld* w) : w_(w) {}
  bool HasID() const override {
    std::lock_guard lk(w_->mu);
    return w_->has_id;
  }
  std::string OwnAddress() const override {
    std::lock_guard lk(w_->mu);
    return w_->has_id ? w_->own_address : "";
  }
  std::string PushName() const override {
    std::lock_guard lk(w_->mu);
    return w_->push_name;
  }
  Error Delete(const Context& ctx) override {
    std::lock_guard lk(w_->mu);
    EXPECT_TRUE(ctx.Deadline().has_value());
    w_->deletes++;
    if (w_->delete_error) return w_->delete_error;
    w_->has_id = false;
    return nullptr;
  }

 private:
  FakeWorld* w_;
};

class FakeClient : public SessionClient {
 public:
  explicit FakeClient(FakeWorld* w) : w_(w) {}
  ~FakeClient() override {
    StopEvents();
    if (w_->emit_on_destroy) w_->Emit(ev::StreamReplaced{});
  }
  Error Close(const Context& ctx) override {
    EXPECT_TRUE(ctx.Deadline().has_value());
    StopEvents();
    std::lock_guard lk(w_->mu);
    w_->client_closes++;
    w_->order.push_back("client closed");
    w_->connected = w_->logged_in = false;
    return w_->close_error;
  }
  Error Connect() override {
    std::lock_guard lk(w_->mu);
    w_->connects++;
    return w_->connect_error;
  }
  bool IsConnected() const override {
    std::lock_guard lk(w_->mu);
    return w_->connected;
  }
  bool IsLoggedIn() const override {
    std::lock_guard lk(w_->mu);
    return w_->logged_in;
  }
  void Disconnect() override {
    std::lock_guard lk(w_->mu);
    w_->disconnects++;
    w_->connected = w_->logged_in = false;
  }
  Error Logout(const Context& ctx) override {
    std::lock_guard lk(w_->mu);
    EXPECT_TRUE(ctx.Deadline().has_value());
    w_->logouts++;
    if (w_->logout_error) return w_->logout_error;
    w_->has_id = false;
    w_->connected = w_->logged_in = false;
    return nullptr;
  }
  void AddEventHandler(std::function<void(const SessionEvent&)> handler) override {
    std::lock_guard lk(w_->mu);
    w_->handler = std::move(handler);
    if (w_->background_events) events_ = std::thread([this] { EmitUntilStopped(); });
  }

 private:
  void EmitUntilStopped() {
    while (true) {
      {
        std::lock_guard lk(w_->mu);
        if (stop_) return;
        if (w_->store_closes > 0) w_->event_after_store_close = true;
      }
      w_->Emit(ev::Connected{});
      std::lock_guard lk(w_->mu);
      w_->background_emitted = true;
      w_->cv.notify_all();
    }
  }
  void StopEvents() {
    {
      std::lock_guard lk(w_->mu);
      stop_ = true;
    }
    if (events_.joinable()) events_.join();
  }

  FakeWorld* w_;
  std::thread events_;
  bool stop_ = false;  // guarded by w_->mu
};

class FakeStore : public SessionStore {
 public:
  FakeStore(FakeWorld* w, std::shared_ptr<orvane::sqldb::DB> db) : w_(w), db_(std::move(db)) {}
  Error Upgrade(const Context& ctx) override {
    EXPECT_TRUE(ctx.Deadline().has_value());
    return w_->upgrade_error;
  }
  Result<std::shared_ptr<SessionDevice>> GetFirstDevice(const Context&) override {
    if (w_->device_error) return w_->device_error;
    return std::shared_ptr<SessionDevice>(std::make_shared<FakeDevice>(w_));
  }
  Error Close() override {
    db_->Close();
    std::lock_guard lk(w_->mu);
    w_->store_closes++;
    w_->order.push_back("store closed");
    return nullptr;
  }

 private:
  FakeWorld* w_;
  std::shared_ptr<orvane::sqldb::DB> db_;
};

Manager::Options FakeOptions(FakeWorld* w) {
  Manager::Options o;
  o.backend.NewStore = [w](std::shared_ptr<orvane::sqldb::DB> db,
                           orvane::log::LoggerPtr) -> Result<std::unique_ptr<SessionStore>> {
    return std::unique_ptr<SessionStore>(std::make_unique<FakeStore>(w, std::move(db)));
  };
  o.backend.NewClient = [w](std::shared_ptr<SessionDevice>, orvane::log::LoggerPtr) -> std::unique_ptr<SessionClient> {
    return std::make_unique<FakeClient>(w);
  };
  return o;
}

class ManagerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Manager> Open() {
    auto m = Manager::New(dir_.path(), logs_.func(), FakeOptions(&world_));
    EXPECT_TRUE(m.ok()) << m.error().Message();
    return m.ok() ? std::move(*m) : nullptr;
  }
  void Pair(std::string address, std::string name) {
    std::lock_guard lk(world_.mu);
    world_.has_id = true;
    world_.own_address = std::move(address);
    world_.push_name = std::move(name);
  }

  testing::TempDir dir_;
  testing::LogSink logs_;
  FakeWorld world_;
};

TEST_F(ManagerTest, NewCreatesDatabaseAndMediaFolderOwnerOnly) {
  auto m = Open();
  ASSERT_TRUE(m);
  struct stat st {};
  ASSERT_EQ(stat((dir_.path() + "/whatsapp.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const char* d : {"/media", "/media/whatsapp"}) {
    ASSERT_EQ(stat((dir_.path() + d).c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  EXPECT_EQ(m->mediaDir(), dir_.path() + "/media/whatsapp");
}

TEST_F(ManagerTest, StartingTwiceKeepsTheArchive) {
  {
    auto m = Open();
    ASSERT_TRUE(m);
    Message msg;
    msg.ID = "A";
    msg.TS = "2024-05-01T10:00:00Z";
    ASSERT_FALSE(m->storeMessage(msg));
  }
  auto m = Open();
  ASSERT_TRUE(m);
  auto r = m->Messages({});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].ID, "A");
}

TEST_F(ManagerTest, NewFailures) {
  struct Case {
    const char* name;
    std::function<void(FakeWorld&)> setup;
    std::string state_dir;  // empty: the test's directory
    std::string want_prefix;
  };
  testing::TempDir other;
  const Case cases[] = {
      {"missing directory", nullptr, other.path() + "/missing", "whatsapp: open db: "},
      {"upgrade", [](FakeWorld& w) { w.upgrade_error = NewError("boom"); }, "", "whatsapp: migrate session store: boom"},
      {"device", [](FakeWorld& w) { w.device_error = NewError("bad row"); }, "", "whatsapp: load device: bad row"},
  };
  for (const auto& c : cases) {
    FakeWorld w;
    if (c.setup) c.setup(w);
    auto m = Manager::New(c.state_dir.empty() ? dir_.path() : c.state_dir, nullptr, FakeOptions(&w));
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_EQ(m.error().Message().rfind(c.want_prefix, 0), 0u) << c.name << ": " << m.error().Message();
  }
  // A file where the media folder belongs.
  testing::TempDir blocked;
  std::filesystem::create_directories(blocked.path() + "/media");
  { FILE* f = fopen((blocked.path() + "/media/whatsapp").c_str(), "w"); fclose(f); }
  FakeWorld w;
  auto m = Manager::New(blocked.path(), nullptr, FakeOptions(&w));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message().rfind("whatsapp: create media dir: ", 0), 0u) << m.error().Message();
}

TEST_F(ManagerTest, StatusComputesPairedAndConnection) {
  Pair("123@s.whatsapp.net", "Me");
  auto m = Open();
  ASSERT_TRUE(m);
  Status s = m->Status();
  EXPECT_TRUE(s.Available);
  EXPECT_TRUE(s.Paired);
  EXPECT_FALSE(s.Connected);
  EXPECT_FALSE(s.LoggedIn);
  EXPECT_EQ(s.JID, "123@s.whatsapp.net");
  EXPECT_EQ(s.PushName, "Me");

  // Connected but not yet logged in counts as not connected.
  {
    std::lock_guard lk(world_.mu);
    world_.connected = true;
  }
  EXPECT_FALSE(m->Status().Connected);
  {
    std::lock_guard lk(world_.mu);
    world_.logged_in = true;
  }
  EXPECT_TRUE(m->Status().Connected);
  EXPECT_TRUE(m->Status().LoggedIn);
}

TEST_F(ManagerTest, ConnectOnlyWhenPaired) {
  auto m = Open();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->Connect());
  EXPECT_EQ(world_.connects, 0);
  Pair("1@s.whatsapp.net", "");
  world_.connect_error = NewError("dial failed");
  // The connect runs in the background: start-up never waits for the network.
  EXPECT_FALSE(m->Connect());
  EXPECT_FALSE(m->Close());
  EXPECT_EQ(world_.connects, 1);
  EXPECT_TRUE(logs_.Contains("whatsapp: connect: dial failed"));
}

TEST_F(ManagerTest, EventsWriteTheStatus) {
  Pair("1@s.whatsapp.net", "Me");
  auto m = Open();
  ASSERT_TRUE(m);

  world_.Emit(ev::StreamReplaced{});
  EXPECT_EQ(m->Status().Error,
            "another device is using this WhatsApp session — re-pair this machine as its own linked device, or stop the "
            "other one");
  EXPECT_TRUE(logs_.Contains("whatsapp: stream replaced (session in use elsewhere)"));

  // Disconnected changes nothing but the log.
  world_.Emit(ev::Disconnected{});
  EXPECT_NE(m->Status().Error, "");
  EXPECT_TRUE(logs_.Contains("whatsapp: disconnected (auto-reconnect will retry unless the session was replaced)"));

  {
    std::lock_guard lk(world_.mu);
    world_.push_name = "New name";
  }
  world_.Emit(ev::Connected{});
  Status s = m->Status();
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(s.PushName, "New name");
  EXPECT_TRUE(logs_.Contains("whatsapp: connected as 1@s.whatsapp.net"));

  {
    std::lock_guard lk(world_.mu);
    world_.push_name = "Renamed";
  }
  world_.Emit(ev::PushNameSetting{});
  EXPECT_EQ(m->Status().PushName, "Renamed");

  // The client deletes the identity before it reports the remote logout.
  {
    std::lock_guard lk(world_.mu);
    world_.has_id = false;
  }
  world_.Emit(ev::LoggedOut{});
  s = m->Status();
  EXPECT_FALSE(s.Paired);
  EXPECT_EQ(s.JID, "");
  EXPECT_EQ(s.PushName, "");
  EXPECT_EQ(s.Error, "logged out (unlinked from phone) — re-pair to reconnect");
  EXPECT_TRUE(logs_.Contains("whatsapp: logged out by remote"));

  world_.Emit(ev::PairSuccess{"2@s.whatsapp.net"});
  EXPECT_EQ(m->Status().JID, "2@s.whatsapp.net");
}

TEST_F(ManagerTest, LogoutPaths) {
  struct Case {
    const char* name;
    bool paired;
    Error logout_error;
    Error delete_error;
    std::string want_error;
    int want_logouts, want_deletes, want_disconnects;
  };
  const Error server = NewError("server said no");
  const Error disk = NewError("disk full");
  const Case cases[] = {
      {"unpaired", false, nullptr, nullptr, "", 0, 0, 1},
      {"server ok", true, nullptr, nullptr, "", 1, 0, 0},
      {"server fails", true, server, nullptr, "", 1, 1, 1},
      {"both fail", true, server, disk, "whatsapp: logout: server said no; local session delete: disk full", 1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    FakeWorld w;
    w.has_id = c.paired;
    w.own_address = "1@s.whatsapp.net";
    w.push_name = "Me";
    w.logout_error = c.logout_error;
    w.delete_error = c.delete_error;
    testing::LogSink logs;
    auto m = Manager::New(dir.path(), logs.func(), FakeOptions(&w));
    ASSERT_TRUE(m.ok());
    w.Emit(ev::StreamReplaced{});
    const int disconnects_before = w.disconnects;
    Error e = (*m)->Logout();
    EXPECT_EQ(w.logouts, c.want_logouts);
    EXPECT_EQ(w.deletes, c.want_deletes);
    EXPECT_EQ(w.disconnects - disconnects_before, c.want_disconnects);
    Status s = (*m)->Status();
    if (c.want_error.empty()) {
      EXPECT_FALSE(e) << e.Message();
      EXPECT_EQ(s.JID, "");
      EXPECT_EQ(s.PushName, "");
      EXPECT_EQ(s.Error, "");
    } else {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.Message(), c.want_error);
      EXPECT_TRUE(orvane::base::Is(e, disk));
      // Nothing changed.
      EXPECT_EQ(s.JID, "1@s.whatsapp.net");
      EXPECT_NE(s.Error, "");
    }
    if (c.logout_error) {
      EXPECT_TRUE(logs.Contains("whatsapp: server logout failed (server said no); deleting local session anyway"));
    }
  }
}

TEST_F(ManagerTest, CloseOnceAndAfterward) {
  auto m = Open();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->Close());
  EXPECT_FALSE(m->Close());
  EXPECT_EQ(world_.store_closes, 1);
  EXPECT_EQ(world_.client_closes, 1);
  EXPECT_FALSE(m->Status().Available);
  EXPECT_EQ(m->StartPairing().Message(), "whatsapp: manager closed");
  // The database is closed: queries fail instead of touching freed state.
  EXPECT_FALSE(m->Messages({}).ok());
  m.reset();
  EXPECT_EQ(world_.store_closes, 1);
}

TEST_F(ManagerTest, CloseStopsTheClientBeforeTheDatabase) {
  Pair("1@s.whatsapp.net", "Me");
  world_.background_events = true;
  auto m = Open();
  ASSERT_TRUE(m);
  world_.WaitForBackgroundEvent();
  Error e = m->Close();
  EXPECT_FALSE(e) << e.Message();
  std::lock_guard lk(world_.mu);
  EXPECT_EQ(world_.order, (std::vector<std::string>{"client closed", "store closed"}));
  EXPECT_FALSE(world_.event_after_store_close);
}

TEST_F(ManagerTest, ClientThatDoesNotStopIsReportedAndTheDatabaseStillCloses) {
  world_.close_error = orvane::base::ErrDeadlineExceeded;
  auto m = Open();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Close(), orvane::base::ErrDeadlineExceeded);
  EXPECT_TRUE(logs_.Contains("whatsapp: client did not stop: context deadline exceeded"));
  EXPECT_EQ(world_.order, (std::vector<std::string>{"client closed", "store closed"}));
  EXPECT_FALSE(m->Close()) << "reported once";
}

TEST_F(ManagerTest, StateDirectoryBelongsToOneManagerAtATime) {
  auto first = Open();
  ASSERT_TRUE(first);
  auto second = Manager::New(dir_.path(), logs_.func(), FakeOptions(&world_));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "state directory " + dir_.path() + " is in use by another process");
  struct stat st {};
  ASSERT_EQ(stat((dir_.path() + "/whatsapp.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The failed start changed nothing of the running one.
  EXPECT_TRUE(first->Status().Available);
  EXPECT_TRUE(first->Messages({}).ok());

  EXPECT_FALSE(first->Close());
  auto third = Manager::New(dir_.path(), logs_.func(), FakeOptions(&world_));
  ASSERT_TRUE(third.ok()) << third.error().Message();
}

TEST_F(ManagerTest, ClientMayDeliverEventsUntilDestroyed) {
  world_.emit_on_destroy = true;
  auto m = Open();
  ASSERT_TRUE(m);
  m.reset();
  EXPECT_TRUE(logs_.Contains("whatsapp: stream replaced (session in use elsewhere)"));
}

TEST_F(ManagerTest, SubscribeAndDispatch) {
  auto m = Open();
  ASSERT_TRUE(m);
  std::vector<std::string> got;
  auto unsub_a = m->Subscribe([&](const Message& msg) { got.push_back("a:" + msg.ID); });
  std::function<void()> unsub_b;
  // A subscriber may unsubscribe itself while being called.
  unsub_b = m->Subscribe([&](const Message& msg) {
    got.push_back("b:" + msg.ID);
    unsub_b();
  });
  Message msg;
  msg.ID = "1";
  m->dispatch(msg);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a:1", "b:1"}));
  got.clear();
  msg.ID = "2";
  m->dispatch(msg);
  EXPECT_EQ(got, (std::vector<std::string>{"a:2"}));
  unsub_a();
  got.clear();
  m->dispatch(msg);
  EXPECT_TRUE(got.empty());
}

TEST_F(ManagerTest, ConcurrentEventsStatusAndDispatch) {
  Pair("1@s.whatsapp.net", "Me");
  auto m = Open();
  ASSERT_TRUE(m);
  std::atomic<int> delivered{0};
  auto unsub = m->Subscribe([&](const Message&) { delivered++; });
  constexpr int kRounds = 200;
  {
    orvane::base::TaskGroup tasks;
    tasks.Go("events-a", [&] {
      for (int i = 0; i < kRounds; i++) {
        world_.Emit(ev::Connected{});
        world_.Emit(ev::StreamReplaced{});
      }
    });
    tasks.Go("events-b", [&] {
      for (int i = 0; i < kRounds; i++) {
        world_.Emit(ev::PushNameSetting{});
        world_.Emit(ev::PairSuccess{"1@s.whatsapp.net"});
      }
    });
    tasks.Go("dispatch", [&] {
      Message msg;
      for (int i = 0; i < kRounds; i++) m->dispatch(msg);
    });
    tasks.Go("subscribe", [&] {
      for (int i = 0; i < kRounds; i++) m->Subscribe([](const Message&) {})();
    });
    for (int i = 0; i < kRounds; i++) {
      Status s = m->Status();
      EXPECT_EQ(s.JID, "1@s.whatsapp.net");
    }
    tasks.Wait();
  }
  EXPECT_EQ(delivered.load(), kRounds);
}

TEST(QuietLogger, ForwardsOnlyWarningsAndErrors) {
  testing::LogSink sink;
  auto root = std::make_shared<quietLogger>(sink.func(), "client");
  auto sub = root->Sub("QRChannel");
  root->Infof("hidden {}", 1);
  root->Debugf("hidden {}", 2);
  root->Warnf("careful {}", 3);
  sub->Errorf("broken {}", "x");
  sub->Sub("Deep")->Warnf("deep");
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{"whatsapp[client] WARN: careful 3",
                                                    "whatsapp[client/QRChannel] ERROR: broken x",
                                                    "whatsapp[client/QRChannel/Deep] WARN: deep"}));
}

}  // namespace
}  // namespace dovrel::plugins::whatsapp::sidecar
